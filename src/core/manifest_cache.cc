#include "core/manifest_cache.h"

#include <algorithm>
#include <utility>

namespace vantrel::engine {

CachedManifest::CachedManifest(Manifest m) : manifest(std::move(m)) {
  starts.reserve(manifest.chunks.size());
  std::uint64_t at = 0;
  for (const ChunkRef& c : manifest.chunks) {
    starts.push_back(at);
    at += c.len;
  }
}

std::size_t CachedManifest::footprint() const {
  return sizeof(CachedManifest) + 128 + manifest.chunks.capacity() * sizeof(ChunkRef) +
         starts.capacity() * sizeof(std::uint64_t);
}

std::size_t CachedManifest::chunk_at(std::uint64_t offset) const {
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  return it == starts.begin() ? 0 : static_cast<std::size_t>(it - starts.begin() - 1);
}

std::shared_ptr<const CachedManifest> ManifestCache::find(const Hash& hash) {
  std::lock_guard lk(mu_);
  auto* entry = entries_.find(hash);
  return entry == nullptr ? nullptr : *entry;
}

void ManifestCache::insert(const Hash& hash, std::shared_ptr<const CachedManifest> entry) {
  const std::size_t cost = entry->footprint();
  std::lock_guard lk(mu_);
  entries_.insert(hash, std::move(entry), cost);
}

std::size_t ManifestCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vantrel::engine
