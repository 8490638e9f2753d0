// ManifestCache: decoded manifests kept by their content hash, so that repeated reads of one body
// (range reads above all) neither fetch nor decode its manifest again.
//
// A manifest is an immutable object under the BLAKE3 hash of its bytes, so an entry can never go
// stale: what is cached under a hash is what any later fetch of that hash would decode. An entry
// keeps the manifest as runs of equal entries (the same chunk, again and again: a hole's zero
// blocks), each with the body offset where it begins, so a hole of a tebibyte costs a few runs and
// a range finds its first chunk by binary search. The cache is bounded by an estimate of the
// memory its entries hold and evicts the least recently used entry first. Callers wanting one
// manifest at once share one fetch and decode (get_or_load). One mutex guards it, held for map and
// list work only (never across a fetch); entries are shared read-only with the readers holding
// them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/byte_lru.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::engine {

// A decoded manifest, entries equal to the one before them folded into runs.
struct CachedManifest {
  struct Run {
    ChunkRef chunk;
    std::uint32_t first = 0;  // the index of the run's first entry (a manifest holds < 2^32)
    std::uint64_t start = 0;  // where it begins in the body
  };
  // One entry and where it begins in the body.
  struct Entry {
    ChunkRef chunk;
    std::uint64_t start = 0;
  };

  std::uint64_t total = 0;  // the body's length
  std::uint64_t count = 0;  // entries
  std::vector<Run> runs;

  explicit CachedManifest(const Manifest& m);
  // The manifest held in object bytes, checked as Manifest::decode checks it (with its errors),
  // without ever holding an entry per chunk.
  static Result<CachedManifest> decode(std::span<const std::uint8_t> bytes);

  // The memory this entry holds, roughly, for the cache's bound.
  std::size_t footprint() const;
  // The index of the chunk holding body offset `offset` (< total).
  std::size_t chunk_at(std::uint64_t offset) const;
  // The entries that hold bytes of [from, to), in body order (with an empty entry among them).
  std::vector<Entry> entries_in(std::uint64_t from, std::uint64_t to) const;

 private:
  CachedManifest() = default;
  void add(const ChunkRef& c);
  void seal() { runs.shrink_to_fit(); }
  // The run holding body offset `offset`.
  std::size_t run_at(std::uint64_t offset) const;
};

class ManifestCache {
 public:
  // The default bound: 64 MiB of entries (about 1.2 million distinct chunks, some 100 GiB of
  // bodies; a hole, however long, takes a few runs).
  static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;

  using Entry = std::shared_ptr<const CachedManifest>;
  using Loader = std::function<Result<Entry>()>;

  explicit ManifestCache(std::size_t budget = kDefaultBudget) : entries_(budget) {}

  // The entry under hash (now the most recently used), or null.
  Entry find(const Hash& hash);
  // Keeps entry under hash, evicting least recently used entries past the budget. An entry
  // larger than the whole budget is not kept.
  void insert(const Hash& hash, Entry entry);
  // The entry under hash, else what load() gives (kept as insert keeps it). Callers asking for one
  // hash while it loads wait for that load (cancellably) and share its answer, failure included
  // (a load stopped by its own caller's cancellation is tried again).
  Result<Entry> get_or_load(const Hash& hash, const Loader& load);

  std::size_t size() const;
  // How many callers wait now for the load of hash under way: a test starts the load's ending
  // only once they do, as no other sign of it can be seen from outside.
  std::size_t waiting(const Hash& hash) const;

 private:
  struct Flight {
    bool done = false;
    std::size_t waiters = 0;
    std::optional<Result<Entry>> answer;
  };

  mutable std::mutex mu_;
  std::condition_variable landed_;
  ByteLru<Entry> entries_;
  std::unordered_map<Hash, std::shared_ptr<Flight>> flights_;
};

}  // namespace vantrel::engine
