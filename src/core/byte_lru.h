// ByteLru: values kept by hash and bounded by the sum of their costs in bytes, the least recently
// used evicted first. The engine's caches (manifests, verified chunks) keep their entries in one.
//
// Threads: none of its own; the owning cache guards it with its lock.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <utility>

#include "core/hash.h"

namespace vantrel::engine {

template <class V>
class ByteLru {
 public:
  explicit ByteLru(std::size_t budget) : budget_(budget) {}

  // The value under hash, now the most recently used; null when there is none.
  V* find(const Hash& hash) {
    auto it = slots_.find(hash);
    if (it == slots_.end()) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second.pos);
    return &it->second.value;
  }
  bool contains(const Hash& hash) const { return slots_.contains(hash); }

  // Keeps value, costing `cost` bytes, under hash (a hash already kept is only touched), evicting
  // least recently used values past the budget. A value costing more than the whole budget is not
  // kept.
  void insert(const Hash& hash, V value, std::size_t cost) {
    if (cost > budget_) return;
    if (find(hash) != nullptr) return;
    while (!lru_.empty() && used_ + cost > budget_) {
      auto victim = slots_.find(lru_.back());
      used_ -= victim->second.cost;
      slots_.erase(victim);
      lru_.pop_back();
    }
    lru_.push_front(hash);
    slots_.emplace(hash, Slot{std::move(value), cost, lru_.begin()});
    used_ += cost;
  }

  std::size_t size() const { return slots_.size(); }
  std::size_t used_bytes() const { return used_; }

 private:
  struct Slot {
    V value;
    std::size_t cost;
    std::list<Hash>::iterator pos;
  };

  const std::size_t budget_;
  std::unordered_map<Hash, Slot> slots_;
  std::list<Hash> lru_;  // front: most recently used
  std::size_t used_ = 0;
};

}  // namespace vantrel::engine
