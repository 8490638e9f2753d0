// ManifestCache: decoded manifests kept by their content hash, so that repeated reads of one body
// (range reads above all) neither fetch nor decode its manifest again.
//
// A manifest is an immutable object under the BLAKE3 hash of its bytes, so an entry can never go
// stale: what is cached under a hash is what any later fetch of that hash would decode. Entries
// also carry the body offset where each chunk begins, so a range finds its first chunk by binary
// search. The cache is bounded by an estimate of the memory its entries hold and evicts the least
// recently used entry first. One mutex guards it, held for map and list work only (never across a
// fetch); entries are shared read-only with the readers holding them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "core/byte_lru.h"
#include "core/format.h"
#include "core/hash.h"

namespace vantrel::engine {

// A decoded manifest with the body offset where each of its chunks begins.
struct CachedManifest {
  Manifest manifest;
  std::vector<std::uint64_t> starts;  // starts[i]: where chunk i begins in the body

  explicit CachedManifest(Manifest m);
  // The memory this entry holds, roughly, for the cache's bound.
  std::size_t footprint() const;
  // The index of the chunk holding body offset `offset` (< manifest.total).
  std::size_t chunk_at(std::uint64_t offset) const;
};

class ManifestCache {
 public:
  // The default bound: 64 MiB of entries (about 1.5 million chunks, some 100 GiB of bodies).
  static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;

  explicit ManifestCache(std::size_t budget = kDefaultBudget) : entries_(budget) {}

  // The entry under hash (now the most recently used), or null.
  std::shared_ptr<const CachedManifest> find(const Hash& hash);
  // Keeps entry under hash, evicting least recently used entries past the budget. An entry
  // larger than the whole budget is not kept.
  void insert(const Hash& hash, std::shared_ptr<const CachedManifest> entry);

  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  ByteLru<std::shared_ptr<const CachedManifest>> entries_;
};

}  // namespace vantrel::engine
