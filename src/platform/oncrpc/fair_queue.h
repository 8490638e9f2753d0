// FairQueue: items queued by key (the server queues calls by connection) and taken in turns: one
// item of each key that has some, round and round, each key's items in the order they came. An
// item waits behind at most one item of every other key queued before it, however many those
// keys have queued: a client that pipelines many slow calls does not hold back a client with one.
//
// Not synchronised: its owner holds a lock around every call.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vantrel::oncrpc {

template <class T>
class FairQueue {
 public:
  void push(uint64_t key, T item) {
    std::deque<T>& q = queues_[key];
    if (q.empty()) turns_.push_back(key);
    q.push_back(std::move(item));
    ++size_;
  }

  // The oldest item of the key whose turn it is; that key's next turn comes after every other
  // key's. None when nothing is queued.
  std::optional<T> pop() {
    if (turns_.empty()) return std::nullopt;
    const uint64_t key = turns_.front();
    turns_.pop_front();
    auto it = queues_.find(key);
    T item = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty()) {
      queues_.erase(it);
    } else {
      turns_.push_back(key);
    }
    --size_;
    return item;
  }

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }

  void clear() {
    queues_.clear();
    turns_.clear();
    size_ = 0;
  }

 private:
  std::unordered_map<uint64_t, std::deque<T>> queues_;  // keys with items only
  std::deque<uint64_t> turns_;                          // those keys, whose turn first
  size_t size_ = 0;
};

}  // namespace vantrel::oncrpc
