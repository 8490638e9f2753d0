// Live-document markers: one row per path open in a co-editing session, recording who last opened
// or checkpointed it and the file's content hash at that moment, so that readers of bytes can tell
// when an open document may be ahead of the file.
#include <algorithm>

#include "core/engine.h"

namespace vantrel {

Result<void> Fs::set_live_marker(const WriteCtx& ctx, std::string_view path,
                                 bool checkpoint) const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> hash, current_content_hex(path));
  const std::int64_t now = clock->now_secs();
  std::optional<std::string_view> hash_view;
  if (hash) hash_view = *hash;
  return meta->set_live_doc(path, ctx.session, ctx.actor, hash_view, now,
                            checkpoint ? std::optional<std::int64_t>(now) : std::nullopt);
}

Result<std::optional<LiveDoc>> Fs::live_doc(std::string_view path) const {
  return meta->get_live_doc(path);
}

Result<std::vector<LiveDoc>> Fs::live_paths() const {
  VANTREL_TRY_ASSIGN(std::vector<LiveDoc> docs, meta->list_live_docs());
  std::stable_sort(docs.begin(), docs.end(),
                   [](const LiveDoc& a, const LiveDoc& b) { return a.path < b.path; });
  return docs;
}

Result<std::optional<LiveDoc>> Fs::live_doc_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  // Decided before the marker is looked up, so an unreadable path answers none either way.
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, path));
  if (!readable) return std::optional<LiveDoc>();
  return live_doc(path);
}

Result<std::vector<LiveDoc>> Fs::live_paths_as(const WriteCtx& ctx) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(std::vector<LiveDoc> all, live_paths());
  return retain_readable(ctx, std::move(all),
                         [](const LiveDoc& d) -> std::string_view { return d.path; });
}

Result<std::pair<Bytes, std::optional<LiveDoc>>> Fs::read_live(std::string_view path) const {
  VANTREL_TRY_ASSIGN(Bytes body, read(path));
  VANTREL_TRY_ASSIGN(std::optional<LiveDoc> marker, live_doc(path));
  return std::make_pair(std::move(body), std::move(marker));
}

}  // namespace vantrel
