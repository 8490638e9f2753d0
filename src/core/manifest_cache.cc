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
  auto it = slots_.find(hash);
  if (it == slots_.end()) return nullptr;
  lru_.splice(lru_.begin(), lru_, it->second.pos);
  return it->second.entry;
}

void ManifestCache::insert(const Hash& hash, std::shared_ptr<const CachedManifest> entry) {
  const std::size_t cost = entry->footprint();
  if (cost > budget_) return;
  std::lock_guard lk(mu_);
  auto it = slots_.find(hash);
  if (it != slots_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second.pos);
    return;
  }
  while (!lru_.empty() && used_ + cost > budget_) {
    auto victim = slots_.find(lru_.back());
    used_ -= victim->second.entry->footprint();
    slots_.erase(victim);
    lru_.pop_back();
  }
  lru_.push_front(hash);
  slots_.emplace(hash, Slot{std::move(entry), lru_.begin()});
  used_ += cost;
}

std::size_t ManifestCache::size() const {
  std::lock_guard lk(mu_);
  return slots_.size();
}

}  // namespace vantrel::engine
