// Trash: retention, the entries a removal keeps (made in its own transaction), the trashing
// removal, emptying.
#include <limits>
#include <string>

#include "core/engine.h"
#include "core/namespace_passes.h"
#include "core/text.h"

namespace vantrel {

namespace engine {

// Accepts an optional leading '+' and then decimal digits only, so a sign, a space or a unit
// suffix makes the text unparsable; "+30" gives 30, while "-5", " 5" and "5s" give nothing.
std::optional<std::int64_t> parse_retention(std::string_view text) {
  // A negative number is as off as one that does not parse, so only '+' needs reading.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // This catches both "" and a lone "+".
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::int64_t d = c - '0';
    // Rejects before the multiply can overflow: for "9223372036854775808", n is 922337203685477580
    // at the last digit and (kMax - 8) / 10 is 922337203685477579, so it fails; with a final 7 the
    // bound is 922337203685477580 and INT64_MAX is accepted.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // Zero means trash is off, the same as unparsable text.
  if (n == 0) return std::nullopt;
  return n;
}

}  // namespace engine

namespace {

// The entry of a removal of path, before what it removes is known.
TrashInit entry_of(std::string path, const std::optional<WriteCtx>& ctx, std::int64_t now) {
  TrashInit init;
  init.path = std::move(path);
  // Without a context the actor and session stay empty, which marks an unattributed removal.
  if (ctx) {
    init.actor_id = ctx->actor;
    init.session_id = ctx->session;
  }
  init.deleted_at = now;
  return init;
}

// Fills only the fields taken from the inode, leaving path, actor, session and deleted_at alone,
// so it can complete an entry that entry_of made before the inode was read.
void describe(TrashInit& init, const Inode& inode, std::optional<std::string> target) {
  init.kind = inode.kind;
  init.mode = inode.mode;
  init.size = inode.size;
  init.content_hash = inode.content;
  init.symlink_target = std::move(target);
  init.uid = inode.uid;
  init.gid = inode.gid;
}

TrashInit capture_of(std::string path, const Inode& inode, std::optional<std::string> target,
                     const std::optional<WriteCtx>& ctx, std::int64_t now) {
  TrashInit init = entry_of(std::move(path), ctx, now);
  describe(init, inode, std::move(target));
  return init;
}

}  // namespace

// A missing key, and any stored text parse_retention refuses, both mean off.
Result<std::optional<std::int64_t>> Fs::trash_retention() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> text, meta->get_config(engine::kTrashRetentionKey));
  if (!text) return std::optional<std::int64_t>();
  return engine::parse_retention(*text);
}

Result<void> Fs::set_trash_retention(std::optional<std::int64_t> secs) const {
  // Off, including a zero or negative value, is written as "0" rather than deleting the key;
  // trash_retention reads it back as off.
  const std::string text = secs && *secs > 0 ? std::to_string(*secs) : std::string("0");
  return meta->set_config(engine::kTrashRetentionKey, text);
}

// When off, this returns before stat, so a missing path is no error. Otherwise a stat failure such
// as NotFound is returned. The entry is pushed in its own store call and nothing is removed.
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

// The entry holds only the path here, or nothing when off; remove_capturing lets capture_in
// describe the inode inside the removal's transaction.
Result<void> Fs::remove_trashing(std::string_view path) const {
  engine::detail::RemovalCapture capture;
  VANTREL_TRY_ASSIGN(capture.entry, trash_entry_for(path, std::nullopt));
  return remove_capturing(path, &capture);
}

Result<std::optional<TrashInit>> Fs::trash_entry_for(std::string_view path,
                                                     const std::optional<WriteCtx>& ctx) const {
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> retention, trash_retention());
  if (!retention) return std::optional<TrashInit>();
  return std::optional<TrashInit>(entry_of(std::string(path), ctx, clock->now_secs()));
}

// Counts only the deletions the store reports as done, so an entry already gone is not counted;
// the first error stops the loop and leaves earlier deletions in place.
Result<std::uint64_t> Fs::empty_trash() const {
  VANTREL_TRY_ASSIGN(std::vector<TrashEntry> entries, meta->list_trash());
  std::uint64_t deleted = 0;
  for (const TrashEntry& e : entries) {
    VANTREL_TRY_ASSIGN(bool gone, meta->delete_trash(e.id));
    if (gone) ++deleted;
  }
  return deleted;
}

// Gives nothing when trash is off or when dir has no path, and is always unattributed.
Result<std::optional<TrashInit>> Fs::trash_entry_at(std::int64_t dir, std::string_view name) const {
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> retention, trash_retention());
  if (!retention) return std::optional<TrashInit>();
  VANTREL_TRY_ASSIGN(std::optional<std::string> found, vfs_path_of(dir));
  if (!found) return std::optional<TrashInit>();
  // Only the root's path is "/" alone; every other one takes a separator before the name.
  std::string path = std::move(*found);
  // "/" with "top" gives "/top"; "/a/b" with "f" gives "/a/b/f".
  if (path.size() > 1) path += '/';
  path += name;
  return std::optional<TrashInit>(entry_of(std::move(path), std::nullopt, clock->now_secs()));
}

namespace engine::detail {

// Runs inside the caller's transaction, so the pushed entry rolls back with a failed removal. The
// confirm hook runs first, and its error stops everything.
Result<void> capture_in(MetaTxn& txn, std::int64_t ino, RemovalCapture& capture) {
  if (capture.confirm) VANTREL_TRY(capture.confirm(txn));
  const std::int64_t one[] = {ino};
  VANTREL_TRY_ASSIGN(std::vector<Inode> found, txn.get_inodes(one));
  // The caller's transaction holds the entry naming ino: the inode is there.
  if (found.empty()) return VantrelError::Metadata(fmt("inode {} vanished while removed", ino));
  capture.removed = std::move(found.front());
  // With trash off, only the removed inode is recorded.
  if (!capture.entry) return {};
  std::optional<std::string> target;
  if (capture.removed->kind == InodeKind::Symlink) {
    VANTREL_TRY_ASSIGN(target, txn.get_symlink(ino));
  }
  // Works on a copy, so capture.entry keeps only its path-time fields.
  TrashInit init = *capture.entry;
  describe(init, *capture.removed, std::move(target));
  VANTREL_TRY(txn.push_trash(init));
  return {};
}

}  // namespace engine::detail

}  // namespace vantrel
