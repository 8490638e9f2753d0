/*
 * Implements the two-tier store. Whole-object reads try the cache tier and re-hash its copy,
 * falling back to the backend and refilling the cache. Writes go to the backend first and then,
 * best effort, to the cache. Store-wide queries and bookkeeping calls go to the backend alone. A
 * CacheIndex guarded by mu_ tracks cached sizes in recency order: record stamps an entry and then
 * runs enforce_limits, which picks the least recent entry under the lock and deletes it from the
 * cache tier outside the lock. Cache-tier failures are ignored or answered by evict, so only
 * backend errors reach callers.
 */
#include "content/tiered_store.h"

#include <limits>

#include "content/local_cas_store.h"
#include "core/log.h"

namespace vantrel::content {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Saturating add. With a = kU64Max - 5 and b = 10, b exceeds kU64Max - a = 5, so the result clamps
// at kU64Max instead of wrapping to a small number.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

// Saturating subtract, floored at zero. In the CacheIndex test, total 5 plus a max-size entry
// clamps to max, and forgetting that entry gives max - max = 0 rather than wrapping.
std::uint64_t sub_sat(std::uint64_t a, std::uint64_t b) {
  return b > a ? 0 : a - b;
}

}  // namespace

// ---- CacheIndex -------------------------------------------------------------------------------

void CacheIndex::touch(const Hash& hash, std::uint64_t size) {
  // Every touch takes a new, strictly increasing tick. Because order_ sorts by tick first, its
  // first element is always the least recently touched hash.
  const std::uint64_t t = ++tick_;
  // try_emplace inserts only a new hash. For an existing one, the old tick's key in order_ and the
  // old size in total_ are removed first; otherwise order_ would keep a stale position and total_
  // would count the hash twice.
  auto [it, inserted] = entries_.try_emplace(hash, Entry{size, t});
  if (!inserted) {
    order_.erase({it->second.tick, hash});
    total_ = sub_sat(total_, it->second.size);
    it->second = Entry{size, t};
  }
  order_.emplace(t, hash);
  total_ = add_sat(total_, size);
}

// Forgetting a hash the index doesn't hold changes nothing, so repeated forgets leave size and
// total as they were.
void CacheIndex::forget(const Hash& hash) {
  auto it = entries_.find(hash);
  if (it == entries_.end()) return;
  order_.erase({it->second.tick, hash});
  total_ = sub_sat(total_, it->second.size);
  entries_.erase(it);
}

// order_.begin() holds the smallest tick, which is the least recent touch. The size falls back to
// 0 when entries_ has no matching entry.
std::optional<std::pair<Hash, std::uint64_t>> CacheIndex::lru() const {
  if (order_.empty()) return std::nullopt;
  const Hash& hash = order_.begin()->second;
  auto it = entries_.find(hash);
  return std::make_pair(hash, it == entries_.end() ? 0 : it->second.size);
}

// ---- TieredStore: index and eviction ----------------------------------------------------------

std::shared_ptr<TieredStore> TieredStore::with_limits(ContentStoreRef cache,
                                                      ContentStoreRef backend, CacheLimits limits) {
  // The constructor is private, so this factory is the only way to build a TieredStore, and it
  // always yields a shared_ptr.
  return std::shared_ptr<TieredStore>(
      new TieredStore(std::move(cache), std::move(backend), std::move(limits)));
}

void TieredStore::record(const Hash& hash, std::uint64_t size) {
  // With no limit the index is never filled and nothing is ever evicted.
  if (!limited()) return;
  {
    // Only the index update is locked. The lock is released before enforce_limits, which locks per
    // pass itself and deletes from the cache tier with the lock released.
    std::lock_guard lk(mu_);
    index_.touch(hash, size);
  }
  enforce_limits();
}

// The cache delete runs before the lock is taken, keeping mu_ off tier calls. Its error is
// discarded because the entry is forgotten either way.
void TieredStore::evict(const Hash& hash) {
  (void)cache_->delete_(hash);
  std::lock_guard lk(mu_);
  index_.forget(hash);
}

bool TieredStore::needs_eviction_locked() const {
  // Exactly at the budget is within it. With max_bytes 300, a total of 300 passes and 401 is over.
  const bool over_budget = limits_.max_bytes && index_.total() > *limits_.max_bytes;
  bool low_on_space = false;
  if (limits_.min_free_bytes && limits_.dir) {
    // The probe runs on every pass, under the lock, so each pass sees the space just freed.
    const std::optional<std::uint64_t> free = free_bytes(*limits_.dir);
    low_on_space = free && *free < *limits_.min_free_bytes;
  }
  // Eviction stops at one entry. A single object larger than the budget, or a floor that can never
  // be met, still leaves the newest entry cached.
  return (over_budget || low_on_space) && index_.size() >= 2;
}

void TieredStore::enforce_limits() {
  // Each pass re-checks the limits under the lock, takes the current least recent entry, and
  // deletes it after releasing the lock. With budget 300 and total 401, the first pass drops 100
  // bytes (301, still over), the second another 100 (201), and the third check returns.
  for (;;) {
    std::optional<std::pair<Hash, std::uint64_t>> victim;
    {
      std::lock_guard lk(mu_);
      if (!needs_eviction_locked()) return;
      victim = index_.lru();
    }
    if (!victim) return;
    (void)cache_->delete_(victim->first);
    std::lock_guard lk(mu_);
    index_.forget(victim->first);
  }
}

// Touches each listed object in listing order, so the first listed become the least recent and go
// first in the single enforce_limits at the end. A failed or empty size_of skips the object. The
// lock is taken per object so other operations can run between the size calls.
Result<void> TieredStore::warm_index() {
  if (!limited()) return ok();
  // A listing failure returns before any entry is touched, leaving the index as it was.
  VANTREL_TRY_ASSIGN(const std::vector<Hash> listed, cache_->list());
  for (const Hash& hash : listed) {
    Result<std::optional<std::uint64_t>> size = cache_->size_of(hash);
    if (!size.ok() || !size->has_value()) continue;
    std::lock_guard lk(mu_);
    index_.touch(hash, **size);
  }
  enforce_limits();
  return ok();
}

std::size_t TieredStore::indexed_count() const {
  // Each test accessor takes mu_, so it reads a consistent view while other threads update the
  // index.
  std::lock_guard lk(mu_);
  return index_.size();
}

std::uint64_t TieredStore::indexed_bytes() const {
  std::lock_guard lk(mu_);
  return index_.total();
}

bool TieredStore::indexed(const Hash& hash) const {
  std::lock_guard lk(mu_);
  return index_.contains(hash);
}

// ---- TieredStore: content-store operations ----------------------------------------------------

Result<Hash> TieredStore::put(const Bytes& data) {
  // The backend write must succeed first. Its hash is returned even when the cache write fails,
  // and only a successful cache write is recorded, with the byte count as the size.
  VANTREL_TRY_ASSIGN(const Hash hash, backend_->put(data));
  if (cache_->put(data).ok()) record(hash, data.size());
  return hash;
}

Result<void> TieredStore::put_keyed(const Hash& key, const Bytes& data) {
  VANTREL_TRY(backend_->put_keyed(key, data));
  if (cache_->put_keyed(key, data).ok()) record(key, data.size());
  return ok();
}

Result<void> TieredStore::replace_keyed(const Hash& key, const Bytes& data) {
  VANTREL_TRY(backend_->replace_keyed(key, data));
  if (cache_->replace_keyed(key, data).ok()) {
    record(key, data.size());
  } else {
    // An older copy under the key must not be served from the cache.
    evict(key);
  }
  return ok();
}

Result<void> TieredStore::put_meta(std::string_view name, const Bytes& data) {
  return backend_->put_meta(name, data);
}

Result<std::optional<Bytes>> TieredStore::get_meta(std::string_view name) {
  return backend_->get_meta(name);
}

Result<Bytes> TieredStore::get(const Hash& hash) {
  // Both a failed cache read and a copy whose bytes don't hash to the address fall through to the
  // backend. Only a verified copy counts as a hit and refreshes recency, so an object stored under
  // a key that isn't its digest is never a cache hit.
  Result<Bytes> cached = cache_->get(hash);
  if (cached.ok()) {
    if (Hash::of(cached->span()) == hash) {
      record(hash, cached->size());
      return *std::move(cached);
    }
    log::warn("cached object failed verification; evicting and refetching from the backend",
              {{"hash", hash.to_hex()}});
  }
  // A miss also evicts: whatever the cache holds under the address goes, and the entry with it.
  evict(hash);
  // A backend error such as ContentMissing is returned as is, after the cache has already been
  // cleared for the address.
  VANTREL_TRY_ASSIGN(Bytes bytes, backend_->get(hash));
  // The refill uses put, which stores under the digest of the bytes, while the entry is recorded
  // under the requested address.
  if (cache_->put(bytes).ok()) record(hash, bytes.size());
  return bytes;
}

Result<Bytes> TieredStore::get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) {
  // A range served from the cache tier is never recorded, so it neither refreshes recency nor
  // changes the index. A failed or false has goes straight to the backend, which fills nothing
  // into the cache.
  Result<bool> present = cache_->has(hash);
  if (present.ok() && *present) {
    Result<Bytes> part = cache_->get_range(hash, offset, length);
    if (part.ok()) return part;
    // A failed cache range read evicts the copy before the backend answers.
    evict(hash);
  }
  return backend_->get_range(hash, offset, length);
}

Result<bool> TieredStore::has(const Hash& hash) {
  // The cache may still hold an object the backend has lost or deleted: only the backend knows.
  return backend_->has(hash);
}

Result<std::vector<Hash>> TieredStore::list() {
  return backend_->list();
}

Result<std::vector<AgedHash>> TieredStore::list_with_age() {
  return backend_->list_with_age();
}

Result<void> TieredStore::touch(const Hash& hash) {
  return backend_->touch(hash);
}

Result<bool> TieredStore::reuse(const Hash& hash) {
  return backend_->reuse(hash);
}

Result<bool> TieredStore::reuse_with(const Hash& hash, const Bytes& bytes) {
  return backend_->reuse_with(hash, bytes);
}

Result<std::optional<Bytes>> TieredStore::get_sidecar(std::string_view name) {
  return backend_->get_sidecar(name);
}

Result<Bytes> TieredStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  return backend_->put_sidecar_if_absent(name, data);
}

Result<std::uint64_t> TieredStore::delete_(const Hash& hash) {
  // The cache copy is deleted only after the backend delete succeeds, and the freed count is the
  // backend's. The index entry stays until a later get misses and evicts it.
  VANTREL_TRY_ASSIGN(const std::uint64_t freed, backend_->delete_(hash));
  (void)cache_->delete_(hash);
  return freed;
}

Result<Swept> TieredStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  VANTREL_TRY_ASSIGN(const Swept swept, backend_->sweep_if_older_than(hash, min_age));
  // Only an actual backend deletion removes the cache copy. A sweep that leaves the object, for
  // example because it is too young, leaves the cache untouched.
  if (swept.outcome == Swept::Outcome::Deleted) (void)cache_->delete_(hash);
  return swept;
}

Result<std::optional<std::uint64_t>> TieredStore::age_of(const Hash& hash) {
  return backend_->age_of(hash);
}

Result<void> TieredStore::flush() {
  return backend_->flush();
}

Result<void> TieredStore::barrier() {
  return backend_->barrier();
}

Result<std::uint64_t> TieredStore::repack() {
  return backend_->repack();
}

Result<void> TieredStore::ping() {
  return backend_->ping();
}

Result<void> TieredStore::set_aside(const Hash& hash) {
  // Evicting first clears the cache even when setting aside in the backend then fails.
  evict(hash);
  return backend_->set_aside(hash);
}

Result<void> TieredStore::mark_collection(bool done) {
  return backend_->mark_collection(done);
}

Result<void> TieredStore::see_collections() {
  return backend_->see_collections();
}

Result<void> TieredStore::declare_sweep(std::span<const Hash> next) {
  return backend_->declare_sweep(next);
}

Result<std::vector<std::size_t>> TieredStore::settle(std::span<const Hash> hashes) {
  // Only the positions the backend reports are evicted; each is an index into hashes.
  VANTREL_TRY_ASSIGN(std::vector<std::size_t> gone, backend_->settle(hashes));
  // A copy a collection took from the backend must not go on being served from here: the caller
  // puts it again, or fails naming it.
  for (const std::size_t i : gone)
    evict(hashes[i]);
  return gone;
}

}  // namespace vantrel::content
