/*
 * Keeps decoded manifests as runs of repeated chunks and shares them through a byte-bounded cache.
 * add() extends the last run or opens a new one, tracking entry count and body length, and both
 * builders end with seal(). run_at binary-searches runs by start offset; chunk_at and entries_in
 * then divide by the run's chunk length. get_or_load lets callers of one hash share one load
 * through a Flight in flights_, which a guard resolves and signals however load() ends.
 */
#include "core/manifest_cache.h"

#include <algorithm>
#include <utility>

#include "core/error.h"
#include "core/text.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"

namespace vantrel::engine {

// A run costs less than the entry and offset it replaces would.
static_assert(sizeof(CachedManifest::Run) == 48);

namespace {

std::uint32_t u32le(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint64_t u64le(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(u32le(p)) | static_cast<std::uint64_t>(u32le(p + 4)) << 32;
}

}  // namespace

// Equal nonzero-length chunks extend the last run; anything else opens one at the current count
// and total. A(10), A(10), B(5) gives {A, first 0, start 0} and {B, first 2, start 20}, count 3,
// total 25.
void CachedManifest::add(const ChunkRef& c) {
  // Empty entries stay runs of their own: a run's entries are found by dividing by its length.
  if (!runs.empty() && c.len != 0 && runs.back().chunk == c) {
    ++count;
    total += c.len;
    return;
  }
  runs.push_back(Run{c, static_cast<std::uint32_t>(count), total});
  ++count;
  total += c.len;
}

CachedManifest::CachedManifest(const Manifest& m) {
  for (const ChunkRef& c : m.chunks)
    add(c);
  seal();
}

Result<CachedManifest> CachedManifest::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kManifest;
  VANTREL_TRY(kind.check_header(bytes));
  if (bytes.size() < Manifest::kHeaderSize) return kind.malformed();
  const std::uint64_t n = u32le(bytes.data() + Manifest::kCountOffset);
  // The body must hold exactly n entries, no more and no less, which also keeps every read in the
  // loop below inside bytes.
  if (bytes.size() - Manifest::kHeaderSize != Manifest::kEntrySize * n) return kind.malformed();
  const std::uint64_t declared = u64le(bytes.data() + Manifest::kTotalOffset);
  CachedManifest out;
  const std::uint8_t* p = bytes.data() + Manifest::kHeaderSize;
  for (std::uint64_t i = 0; i < n; ++i, p += Manifest::kEntrySize) {
    ChunkRef c;
    c.hash =
        Hash(std::span<const std::uint8_t, Manifest::kEntryHashSize>(p, Manifest::kEntryHashSize));
    c.len = u32le(p + Manifest::kEntryHashSize);
    out.add(c);
  }
  if (out.total != declared) {
    return VantrelError::Corrupt(
        fmt("manifest size {} != sum of chunk lengths {}", declared, out.total));
  }
  out.seal();
  return out;
}

std::size_t CachedManifest::footprint() const {
  return sizeof(CachedManifest) + 128 + runs.capacity() * sizeof(Run);
}

std::size_t CachedManifest::run_at(std::uint64_t offset) const {
  // upper_bound finds the first run starting after offset, and the run before it holds offset:
  // with starts 0 and 20, offset 19 gives run 0 and offset 20 gives run 1.
  auto it = std::upper_bound(runs.begin(), runs.end(), offset,
                             [](std::uint64_t at, const Run& r) { return at < r.start; });
  return it == runs.begin() ? 0 : static_cast<std::size_t>(it - runs.begin() - 1);
}

std::size_t CachedManifest::chunk_at(std::uint64_t offset) const {
  if (runs.empty()) return 0;
  const Run& r = runs[run_at(offset)];
  // A zero-length run has no length to divide by, so it answers with its own entry.
  if (r.chunk.len == 0 || offset < r.start) return static_cast<std::size_t>(r.first);
  const std::size_t end = &r == &runs.back() ? count : (&r + 1)->first;
  const std::uint64_t k = (offset - r.start) / r.chunk.len;
  // The clamp keeps an offset at or past total inside the run: with the runs above, offset 30
  // gives k 2, yet index 2 is returned.
  return static_cast<std::size_t>(std::min<std::uint64_t>(r.first + k, end - 1));
}

std::vector<CachedManifest::Entry> CachedManifest::entries_in(std::uint64_t from,
                                                              std::uint64_t to) const {
  std::vector<Entry> out;
  if (runs.empty() || from >= to) return out;
  for (std::size_t i = run_at(from); i < runs.size() && runs[i].start < to; ++i) {
    const Run& r = runs[i];
    const std::uint64_t n = (i + 1 < runs.size() ? runs[i + 1].first : count) - r.first;
    // The first entry of the run that ends after from.
    std::uint64_t k = 0;
    // With the runs above, [15, 22) starts at k 1 in A, giving (A, 10), then (B, 20) from B, which
    // starts before 22.
    if (r.chunk.len != 0 && from > r.start) k = (from - r.start) / r.chunk.len;
    for (; k < n; ++k) {
      const std::uint64_t s = r.start + k * r.chunk.len;
      if (s >= to) break;
      out.push_back(Entry{r.chunk, s});
    }
  }
  return out;
}

ManifestCache::Entry ManifestCache::find(const Hash& hash) {
  std::lock_guard lk(mu_);
  auto* entry = entries_.find(hash);
  return entry == nullptr ? nullptr : *entry;
}

void ManifestCache::insert(const Hash& hash, Entry entry) {
  // Measured before locking, so only the LRU update runs under mu_.
  const std::size_t cost = entry->footprint();
  std::lock_guard lk(mu_);
  entries_.insert(hash, std::move(entry), cost);
}

Result<ManifestCache::Entry> ManifestCache::get_or_load(const Hash& hash, const Loader& load) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock lk(mu_);
    // Each pass returns a cached entry, waits on a flight already under way for hash, or leaves
    // the loop to run the load itself; waiters is counted only around the wait, for waiting().
    for (;;) {
      if (auto* entry = entries_.find(hash)) return *entry;
      auto it = flights_.find(hash);
      if (it == flights_.end()) break;
      std::shared_ptr<Flight> theirs = it->second;
      ++theirs->waiters;
      const bool landed =
          rt::wait(lk, landed_, rt::CancelToken::current(), [&] { return theirs->done; });
      --theirs->waiters;
      if (!landed) return VantrelError::cancelled();
      // Its answer is this caller's too, a failure included: a store that hangs and then fails
      // fails the callers together, not one after another. Only a load its own caller stopped
      // (cancelled, or unwound without an answer) is tried again by this caller.
      if (theirs->answer && (theirs->answer->ok() || !theirs->answer->error().is_cancelled())) {
        return *theirs->answer;
      }
    }
    flight = std::make_shared<Flight>();
    flights_.emplace(hash, flight);
  }
  // Whatever way the load ends, its waiters are let go.
  struct Land {
    ManifestCache& cache;
    const Hash& hash;
    Flight& flight;
    std::optional<Result<Entry>> answer;
    // Runs on return and on unwinding: if load() throws, answer stays empty, nothing is inserted
    // and waiters try again. Inserting, erasing the flight and setting done under one lock means a
    // waiter woken by a success finds the entry already cached.
    ~Land() {
      std::size_t cost = 0;
      if (answer && answer->ok()) cost = (**answer)->footprint();
      {
        std::lock_guard lk(cache.mu_);
        if (cost != 0) cache.entries_.insert(hash, **answer, cost);
        cache.flights_.erase(hash);
        flight.answer = std::move(answer);
        flight.done = true;
      }
      // landed_ is shared by all flights, so every waiter wakes and checks its own flight's done.
      cache.landed_.notify_all();
    }
  } land{*this, hash, *flight, std::nullopt};
  Result<Entry> answer = load();
  land.answer.emplace(answer);
  return answer;
}

std::size_t ManifestCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

std::size_t ManifestCache::waiting(const Hash& hash) const {
  std::lock_guard lk(mu_);
  const auto it = flights_.find(hash);
  return it == flights_.end() ? 0 : it->second->waiters;
}

}  // namespace vantrel::engine
