/*
 * Builds Fs handles, splits absolute paths, runs first-open initialisation and probes both stores.
 * Each new handle gets fresh manifest and chunk caches. rebind shares the source handle's caches,
 * since their content-addressed entries never go stale, but gives the new handle an empty
 * permission cache. init stamps or checks the content format first, then refuses a too-new
 * metadata schema before meta->init migrates, and finishes with init_versioning.
 */
#include "core/engine.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "platform/runtime/pool.h"

namespace vantrel {

namespace {

// The content store's metadata slot that holds the encoded StoreDescriptor.
constexpr std::string_view kFormatSlot = "format";

}  // namespace

Fs::Fs(std::shared_ptr<MetadataStore> meta_store, content::ContentStoreRef content_store,
       std::shared_ptr<const Clock> clock_source, std::shared_ptr<AclCache> acl_cache,
       std::int64_t root_ino)
    : meta(std::move(meta_store)),
      content(std::move(content_store)),
      clock(std::move(clock_source)),
      acl(std::move(acl_cache)),
      root(root_ino),
      manifests(std::make_shared<engine::ManifestCache>()),
      chunk_cache(std::make_shared<engine::ChunkCache>()) {}

Fs Fs::new_(std::shared_ptr<MetadataStore> meta_store, content::ContentStoreRef content_store) {
  return Fs(std::move(meta_store), std::move(content_store), std::make_shared<SystemClock>(),
            std::make_shared<AclCache>(), kRootIno);
}

Fs Fs::rebind(std::shared_ptr<MetadataStore> meta_store, std::int64_t root_ino) const {
  Fs out(std::move(meta_store), content, clock, std::make_shared<AclCache>(), root_ino);
  out.manifests = manifests;
  out.chunk_cache = chunk_cache;
  return out;
}

// Runs of '/' are skipped, so "//a//b/" gives {"a", "b"} and "/" gives none. The pieces are views
// into path, so they are valid only while path is.
Result<std::vector<std::string_view>> Fs::split(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return VantrelError::InvalidPath(fmt("path must be absolute: {}", path));
  }
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    // find gives npos for the last component; min clamps it to the end of the text.
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view piece = path.substr(i, end - i);
    VANTREL_TRY(engine::validate_component(piece));
    parts.push_back(piece);
    i = end;
  }
  return parts;
}

Result<void> Fs::check_store_format() const {
  const StoreDescriptor current = StoreDescriptor::current();
  VANTREL_TRY_ASSIGN(std::optional<Bytes> stored, content->get_meta(kFormatSlot));
  // First open of this content store: no descriptor yet, so the current one is written.
  if (!stored) return content->put_meta(kFormatSlot, current.encode());
  VANTREL_TRY_ASSIGN(StoreDescriptor found, StoreDescriptor::decode(*stored));
  VANTREL_TRY(found.check_readable());
  // The stored write version is only ever raised. A newer descriptor that passed check_readable is
  // left as it was.
  if (found.write_version < current.write_version) {
    return content->put_meta(kFormatSlot, current.encode());
  }
  return {};
}

Result<void> Fs::init() const {
  VANTREL_TRY(check_store_format());
  VANTREL_TRY_ASSIGN(std::int64_t version, meta->schema_version());
  if (version > engine::kMaxSchemaVersion) {
    // Clamps to 255 before narrowing to uint8_t, so that a schema of 300 is reported as 255 rather
    // than wrapping to 44.
    const auto found = static_cast<std::uint8_t>(std::min<std::int64_t>(version, 255));
    return VantrelError::UnsupportedFormat("metadata schema", found,
                                           static_cast<std::uint8_t>(engine::kMaxSchemaVersion));
  }
  VANTREL_TRY(meta->init());
  return init_versioning();
}

ProbeReport Fs::probe() const {
  // The content ping runs on the io pool while this thread pings the metadata store; waiting on a
  // ping no io thread has started runs it here, so the probe always finishes.
  auto content_ping = rt::io().submit([store = content] { return store->ping(); });
  // The metadata ping runs on this thread while the content ping may be running on the io pool.
  ProbeReport report{meta->ping(), Result<void>()};
  std::optional<Result<void>> c = content_ping.wait(rt::CancelToken::none());
  // If the wait yields no result, only the content side is reported as cancelled; the metadata
  // outcome stands.
  report.content = c ? std::move(*c) : Result<void>(VantrelError::cancelled());
  return report;
}

}  // namespace vantrel
