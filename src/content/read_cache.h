// Assembly of a cached workspace's content store: a local directory store in the cache directory
// as the cache tier of a TieredStore over the remote store, its index rebuilt from what the
// directory already holds, trimmed to the limits, and wrapped in the VerifyingStore. The
// workspace handle's cached openers call cached_content with the object store they built.
//
// Synchronous; runs on the calling worker thread. Nothing is written to the cache directory but
// the store's own layout; the index lives in memory and is rebuilt at every assembly.
#pragma once

#include <cstdint>
#include <filesystem>

#include "core/content_store.h"

namespace vantrel::content {

// The read-cache settings as they reach the assembly (the host fills absent bounds with 8 GiB
// and 2 GiB).
struct CacheConfig {
  static constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{8} << 30;
  static constexpr std::uint64_t kDefaultMinFreeBytes = std::uint64_t{2} << 30;

  std::filesystem::path dir;
  std::uint64_t max_bytes = kDefaultMaxBytes;
  std::uint64_t min_free_bytes = kDefaultMinFreeBytes;
};

// The verifying store over a tiered store (cache tier: a LocalCasStore at config.dir, created with
// its parents; backend: remote; both limits set, the free-space probe on config.dir), after the
// warm-up and the initial eviction. The error of opening the cache directory (Io) or of listing
// it; the remote store is not contacted.
Result<ContentStoreRef> cached_content(ContentStoreRef remote, const CacheConfig& config);

}  // namespace vantrel::content
