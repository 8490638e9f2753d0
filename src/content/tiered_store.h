// TieredStore: a bounded local read cache (the cache tier) in front of a slower backend store.
//
// Whole-object reads are served from the cache tier when its copy hashes to the requested
// address, otherwise from the backend, after which the bytes are copied into the cache tier.
// Writes go to the backend, then (best effort) to the cache tier. Everything about the store as a
// whole (presence, listings, ages, meta slots, sidecars, flush, repack, ping) is the backend's:
// the cache tier alone never answers `has`. Errors of the cache tier are dropped; errors of the
// backend reach the caller unchanged.
//
// An in-memory LRU index (CacheIndex) counts what the cache tier holds; eviction keeps the cache
// within a byte budget and above a free-space floor of the filesystem holding the cache directory,
// always leaving at least one entry. The index may name objects the cache lacks and miss objects
// it holds; every path tolerates both, since every cache hit of `get` is re-hashed.
//
// Threads: any number of operations at once. The index mutex is held only for in-memory work and
// the free-space probe, never across a call into either tier.
#pragma once

#include <span>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "core/content_store.h"

namespace vantrel::content {

struct CacheLimits {
  std::optional<std::uint64_t> max_bytes;       // budget for the recorded sizes
  std::optional<std::uint64_t> min_free_bytes;  // floor for the free space of dir's filesystem
  std::optional<std::filesystem::path> dir;     // used only for the free-space probe
};

// Least-recently-used bookkeeping of the cache tier. Not thread-safe: the store's mutex guards it.
class CacheIndex {
 public:
  // Stamps hash as the most recent entry with this size (replacing an earlier size).
  void touch(const Hash& hash, std::uint64_t size);
  // Drops the entry; nothing when absent.
  void forget(const Hash& hash);
  // The least recently used entry and its size.
  std::optional<std::pair<Hash, std::uint64_t>> lru() const;

  std::size_t size() const { return entries_.size(); }
  std::uint64_t total() const { return total_; }
  bool contains(const Hash& hash) const { return entries_.count(hash) != 0; }

 private:
  struct Entry {
    std::uint64_t size;
    std::uint64_t tick;
  };
  std::unordered_map<Hash, Entry> entries_;
  std::set<std::pair<std::uint64_t, Hash>> order_;
  std::uint64_t tick_ = 0;
  std::uint64_t total_ = 0;  // saturating
};

class TieredStore final : public ContentStore {
 public:
  static std::shared_ptr<TieredStore> with_limits(ContentStoreRef cache, ContentStoreRef backend,
                                                  CacheLimits limits);

  const ContentStoreRef& cache() const { return cache_; }
  const ContentStoreRef& backend() const { return backend_; }
  const CacheLimits& limits() const { return limits_; }

  // Touches the entry and runs the eviction it calls for (nothing when no limit is set).
  void record(const Hash& hash, std::uint64_t size);
  // Deletes the cache copy (result ignored) and forgets the entry; checks no limit.
  void evict(const Hash& hash);
  // Evicts least-recently-used entries while over budget or below the free-space floor, keeping
  // at least one entry.
  void enforce_limits();
  // Rebuilds the index from the cache tier's listing (entries stamped in listing order, sizes
  // from the cache tier's size_of; objects without a size are left out), then enforces the
  // limits. Only the listing's error is returned. Nothing when no limit is set.
  Result<void> warm_index();

  // Test view of the index.
  std::size_t indexed_count() const;
  std::uint64_t indexed_bytes() const;
  bool indexed(const Hash& hash) const;

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  Result<Bytes> get(const Hash& hash) override;
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  Result<bool> reuse(const Hash& hash) override;
  bool known_held(const Hash& hash) override { return backend_->known_held(hash); }
  Result<void> see_removals() override { return backend_->see_removals(); }
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  Result<void> declare_sweep(std::span<const Hash> next) override;
  Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes) override;
  Result<bool> reuse_with(const Hash& hash, const Bytes& bytes) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  Result<std::uint64_t> delete_(const Hash& hash) override;
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  Result<void> flush() override;
  Result<void> barrier() override;
  Result<std::uint64_t> repack() override;
  Result<void> ping() override;
  // A miss costs a request to the backend, and the cache tier may hold anything or nothing.
  ReadCost read_cost() const override { return backend_->read_cost(); }
  // Evicts the cache copy, then sets the backend's object aside.
  Result<void> set_aside(const Hash& hash) override;

 private:
  TieredStore(ContentStoreRef cache, ContentStoreRef backend, CacheLimits limits)
      : limits_(std::move(limits)), cache_(std::move(cache)), backend_(std::move(backend)) {}

  bool limited() const { return limits_.max_bytes || limits_.min_free_bytes; }
  // One limit check; called with mu_ held.
  bool needs_eviction_locked() const;

  const CacheLimits limits_;
  const ContentStoreRef cache_;
  const ContentStoreRef backend_;
  mutable std::mutex mu_;
  CacheIndex index_;
};

}  // namespace vantrel::content
