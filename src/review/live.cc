// Live-document markers: one row per path open in a co-editing session, recording who last opened
// or checkpointed it and the file's content hash at that moment, so that readers of bytes can tell
// when an open document may be ahead of the file.
#include <algorithm>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "identity/acl.h"

namespace vantrel {

Result<void> Fs::set_live_marker(const WriteCtx& ctx, std::string_view path, bool checkpoint,
                                 acl::Judged* judged) const {
  // The file is found first; its content is read inside the transaction that writes the marker,
  // once more after the marker's row is taken. A document of the path that landed meanwhile has
  // refreshed the marker by then, and one still landing waits for the row and refreshes it after:
  // noted before either, the marker would name a body that landing replaced, and every tree
  // checkpoint of the path would take the landing for a write made elsewhere.
  std::optional<std::int64_t> ino;
  if (Result<Inode> inode = stat(path); inode.ok()) {
    ino = inode->ino;
  } else if (inode.error().kind() != ErrorKind::NotFound) {
    return std::move(inode).error();
  }
  const std::int64_t now = clock->now_secs();
  const std::optional<std::int64_t> checkpointed =
      checkpoint ? std::optional<std::int64_t>(now) : std::nullopt;
  VANTREL_TRY(engine::detail::checkpoint());
  VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, meta->begin());
  if (judged) VANTREL_TRY(judged->confirm(*txn));
  auto content_hex = [&]() -> Result<std::optional<std::string>> {
    if (!ino) return std::optional<std::string>();
    const std::int64_t one[] = {*ino};
    VANTREL_TRY_ASSIGN(const std::vector<Inode> found, txn->get_inodes(one));
    if (found.empty() || !found.front().content) return std::optional<std::string>();
    return std::optional<std::string>(found.front().content->to_hex());
  };
  auto write = [&](const std::optional<std::string>& hash) -> Result<void> {
    std::optional<std::string_view> hash_view;
    if (hash) hash_view = *hash;
    return txn->set_live_doc(path, ctx.session, ctx.actor, hash_view, now, checkpointed);
  };
  VANTREL_TRY_ASSIGN(const std::optional<std::string> hash, content_hex());
  VANTREL_TRY(write(hash));
  VANTREL_TRY_ASSIGN(const std::optional<std::string> held, content_hex());
  if (held != hash) VANTREL_TRY(write(held));
  return txn->commit();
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
  // Decided after the marker is looked up, as of that moment (a change committed before the look-up
  // is seen); an unreadable path answers none either way.
  VANTREL_TRY_ASSIGN(std::optional<LiveDoc> marker, live_doc(path));
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, path));
  if (!readable) return std::optional<LiveDoc>();
  return marker;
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
