// Trash: retention, capture before a removal, the trashing removal, emptying.
#include <limits>
#include <string>

#include "core/engine.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/runtime/cancel.h"

namespace vantrel {

namespace engine {

std::optional<std::int64_t> parse_retention(std::string_view text) {
  // A negative number is as off as one that does not parse, so only '+' needs reading.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::int64_t d = c - '0';
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace engine

namespace {

TrashInit capture_of(std::string path, const Inode& inode, std::optional<std::string> target,
                     const std::optional<WriteCtx>& ctx, std::int64_t now) {
  TrashInit init;
  init.path = std::move(path);
  init.kind = inode.kind;
  init.mode = inode.mode;
  init.size = inode.size;
  init.content_hash = inode.content;
  init.symlink_target = std::move(target);
  init.uid = inode.uid;
  init.gid = inode.gid;
  if (ctx) {
    init.actor_id = ctx->actor;
    init.session_id = ctx->session;
  }
  init.deleted_at = now;
  return init;
}

}  // namespace

Result<std::optional<std::int64_t>> Fs::trash_retention() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> text, meta->get_config(engine::kTrashRetentionKey));
  if (!text) return std::optional<std::int64_t>();
  return engine::parse_retention(*text);
}

Result<void> Fs::set_trash_retention(std::optional<std::int64_t> secs) const {
  const std::string text = secs && *secs > 0 ? std::to_string(*secs) : std::string("0");
  return meta->set_config(engine::kTrashRetentionKey, text);
}

Result<std::optional<std::int64_t>> Fs::trash_capture(std::string_view path,
                                                      const std::optional<WriteCtx>& ctx) const {
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> retention, trash_retention());
  if (!retention) return std::optional<std::int64_t>();
  VANTREL_TRY_ASSIGN(Inode inode, stat(path));
  std::optional<std::string> target;
  if (inode.kind == InodeKind::Symlink) {
    VANTREL_TRY_ASSIGN(target, meta->get_symlink(inode.ino));
  }
  VANTREL_TRY_ASSIGN(std::int64_t id,
                     meta->push_trash(capture_of(std::string(path), inode, std::move(target), ctx,
                                                 clock->now_secs())));
  return std::optional<std::int64_t>(id);
}

Result<void> Fs::remove_trashing(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> captured, trash_capture(path, std::nullopt));
  Result<void> removed = remove(path);
  if (!removed.ok()) forget_capture(captured);
  return removed;
}

Result<std::uint64_t> Fs::empty_trash() const {
  VANTREL_TRY_ASSIGN(std::vector<TrashEntry> entries, meta->list_trash());
  std::uint64_t deleted = 0;
  for (const TrashEntry& e : entries) {
    VANTREL_TRY_ASSIGN(bool gone, meta->delete_trash(e.id));
    if (gone) ++deleted;
  }
  return deleted;
}

Result<std::optional<std::int64_t>> Fs::trash_capture_inode(std::int64_t dir, std::string_view name,
                                                            const Inode& inode) const {
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> retention, trash_retention());
  if (!retention) return std::optional<std::int64_t>();
  VANTREL_TRY_ASSIGN(std::optional<std::string> found, vfs_path_of(dir));
  if (!found) return std::optional<std::int64_t>();
  // Only the root's path is "/" alone; every other one takes a separator before the name.
  std::string path = std::move(*found);
  if (path.size() > 1) path += '/';
  path += name;
  std::optional<std::string> target;
  if (inode.kind == InodeKind::Symlink) {
    VANTREL_TRY_ASSIGN(target, meta->get_symlink(inode.ino));
  }
  VANTREL_TRY_ASSIGN(std::int64_t id,
                     meta->push_trash(capture_of(std::move(path), inode, std::move(target),
                                                 std::nullopt, clock->now_secs())));
  return std::optional<std::int64_t>(id);
}

void Fs::forget_capture(std::optional<std::int64_t> id) const {
  if (!id) return;
  // The removal's own error is what the caller needs; a capture left behind is only noise in
  // the list, so its failure is logged, not returned. The removal may have failed because the
  // caller was cancelled: the clean-up runs all the same, outside that cancellation.
  const rt::CancelScope uncancelled(rt::CancelToken::none());
  Result<bool> deleted = meta->delete_trash(*id);
  if (!deleted.ok()) {
    log::warn("could not delete the trash capture of a failed removal",
              {{"trash_id", *id}, {"error", deleted.error().message()}});
  }
}

}  // namespace vantrel
