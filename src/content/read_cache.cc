/*
 * Opens the local store at config.dir, layers it under the remote store in a tiered store bounded
 * by the configured limits, warms its index, and wraps the result in a verifying store.
 */
#include "content/read_cache.h"

#include "content/local_cas_store.h"
#include "content/tiered_store.h"
#include "content/verifying_store.h"

namespace vantrel::content {

Result<ContentStoreRef> cached_content(ContentStoreRef remote, const CacheConfig& config) {
  VANTREL_TRY_ASSIGN(std::shared_ptr<LocalCasStore> cache, LocalCasStore::open(config.dir));
  CacheLimits limits;
  limits.max_bytes = config.max_bytes;
  limits.min_free_bytes = config.min_free_bytes;
  limits.dir = config.dir;
  std::shared_ptr<TieredStore> tiered =
      TieredStore::with_limits(std::move(cache), std::move(remote), std::move(limits));
  // If the warm-up fails, its error is returned and no store is handed out.
  VANTREL_TRY(tiered->warm_index());
  return ContentStoreRef(std::make_shared<VerifyingStore>(std::move(tiered)));
}

}  // namespace vantrel::content
