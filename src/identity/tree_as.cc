// Attributed tree operations: the plain engine change, then one edit-operation row for the actor.
// The row is appended after the change and outside its transaction, so a failure to append is
// reported with the change already made. Restoring from the trash recreates through the same
// attributed operations.
#include <utility>

#include "core/engine.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// The row of a tree change: whole object, no byte range.
EditOpInit tree_row(const Fs& fs, const WriteCtx& ctx, std::int64_t ino, std::string_view path,
                    std::string_view op, std::optional<Hash> pre, std::optional<Hash> post) {
  EditOpInit row;
  row.session_id = ctx.session;
  row.actor_id = ctx.actor;
  row.tool_call_id = ctx.tool_call;
  row.ino = ino;
  row.path = std::string(path);
  row.op = std::string(op);
  row.byte_start = 0;
  row.byte_len = 0;
  if (pre) row.pre_hash = pre->to_hex();
  if (post) row.post_hash = post->to_hex();
  row.ts = fs.clock->now_secs();
  return row;
}

}  // namespace

Result<void> Fs::remove_as_unchecked(const WriteCtx& ctx, std::string_view path,
                                     std::function<Result<void>(MetaTxn&)> confirm) const {
  // The trash entry and the row both describe what the removal's transaction removed: a write
  // landing between a look-up here and the removal would otherwise be lost with the trash and the
  // row naming the body before it.
  engine::detail::RemovalCapture capture;
  VANTREL_TRY_ASSIGN(capture.entry, trash_entry_for(path, ctx));
  capture.confirm = std::move(confirm);
  VANTREL_TRY(remove_capturing(path, &capture));
  // An entry that named no inode (left so by a fault) was removed alone: no object to name.
  if (!capture.removed) return {};
  const Inode& removed = *capture.removed;
  VANTREL_TRY(meta->append_edit_op(
      tree_row(*this, ctx, removed.ino, path, "remove", removed.content, std::nullopt)));
  return {};
}

Result<void> Fs::remove_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  // Removed only while the grants that allowed it still hold in the removal's transaction.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_at(ctx, "remove files", path, &judged));
    return remove_as_unchecked(ctx, path, judged.confirming());
  });
}

Result<std::int64_t> Fs::mkdir_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  // Every directory is made only while the grants that allowed it still hold in its transaction.
  VANTREL_TRY_ASSIGN(const std::int64_t ino,
                     acl::judged_afresh([&](acl::Judged& judged) -> Result<std::int64_t> {
                       VANTREL_TRY(ensure_may_write_at(ctx, "create directories", path, &judged));
                       return mkdir_p(path, judged.confirming());
                     }));
  VANTREL_TRY(
      meta->append_edit_op(tree_row(*this, ctx, ino, path, "mkdir", std::nullopt, std::nullopt)));
  return ino;
}

Result<std::int64_t> Fs::symlink_as(const WriteCtx& ctx, std::string_view target,
                                    std::string_view linkpath) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(const std::int64_t ino,
                     acl::judged_afresh([&](acl::Judged& judged) -> Result<std::int64_t> {
                       VANTREL_TRY(ensure_may_write_at(ctx, "create symlinks", linkpath, &judged));
                       return symlink(target, linkpath, judged.confirming());
                     }));
  VANTREL_TRY(meta->append_edit_op(
      tree_row(*this, ctx, ino, linkpath, "symlink", std::nullopt, std::nullopt)));
  return ino;
}

Result<void> Fs::rename_as(const WriteCtx& ctx, std::string_view from, std::string_view to) const {
  VANTREL_TRY(ensure_registered(ctx));
  // What depends on the tree is checked again with what the move's transaction carries, against
  // the grants as of that transaction (a change since the checks decides again), and the row
  // names what it moved, not what a look-up before it found.
  std::optional<Inode> moved;
  const Result<void> done = acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_rename(ctx, from, to, &judged));
    VANTREL_TRY_ASSIGN(const MoveCheck check, rename_check(ctx, from, to, judged));
    return rename_noting(from, to, &moved, &check);
  });
  VANTREL_TRY(done);
  if (!moved) {
    // Already there (the same entry, or another name of it): the row names what stands at to.
    VANTREL_TRY_ASSIGN(Inode there, stat(to));
    moved = std::move(there);
  }
  // A move changes no content: the same hash before and after.
  VANTREL_TRY(meta->append_edit_op(
      tree_row(*this, ctx, moved->ino, to, "rename", moved->content, moved->content)));
  return {};
}

Result<std::string> Fs::restore_trash(std::int64_t id, const WriteCtx& ctx) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(std::optional<TrashEntry> found, meta->get_trash(id));
  if (!found) return VantrelError::NotFound(fmt("trash entry #{}", id));
  const TrashEntry& entry = *found;
  const std::string& path = entry.path;
  const auto occupied = [&] {
    return VantrelError::AlreadyExists(
        fmt("{} already exists; restoring would overwrite it", path));
  };

  // Only a path that is not there is free: any other failure to look (a store error) says nothing
  // about what stands there, and writing over it could destroy it.
  Result<Inode> there = stat(path);
  if (there.ok()) return occupied();
  if (there.error().kind() != ErrorKind::NotFound) return std::move(there).error();

  // The entry comes back whole or not at all: its mode, its owner and the trash entry's removal
  // land in the transaction that makes it (a restore cut short between them would leave a file
  // readable by anyone, or the same entry restorable twice). An entry another restore took since
  // the read above rolls this one back.
  const auto finish = [&](MetaTxn& txn, std::int64_t ino) -> Result<void> {
    VANTREL_TRY(txn.set_mode(ino, entry.mode));
    VANTREL_TRY(txn.set_owner(ino, entry.uid, entry.gid));
    VANTREL_TRY_ASSIGN(const bool taken, txn.delete_trash(id));
    if (!taken) return VantrelError::NotFound(fmt("trash entry #{}", id));
    return ok();
  };
  // A directory or link's attribution row lands with it too.
  const auto finish_with_row = [&](std::string_view op) {
    return [&, op](MetaTxn& txn, std::int64_t ino) -> Result<void> {
      VANTREL_TRY(finish(txn, ino));
      VANTREL_TRY(
          txn.append_edit_op(tree_row(*this, ctx, ino, path, op, std::nullopt, std::nullopt)));
      return ok();
    };
  };

  Result<void> restored = ok();
  switch (entry.kind) {
    case InodeKind::Dir:
      restored = acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
        VANTREL_TRY(ensure_may_write_at(ctx, "create directories", path, &judged));
        VANTREL_TRY(mkdir_p(path, judged.confirming(), finish_with_row("mkdir")));
        return ok();
      });
      break;
    case InodeKind::Symlink:
      if (!entry.symlink_target) {
        return VantrelError::Metadata(fmt("trash entry #{} is a symlink with no target", id));
      }
      restored = acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
        VANTREL_TRY(ensure_may_write_at(ctx, "create symlinks", path, &judged));
        VANTREL_TRY(
            symlink(*entry.symlink_target, path, judged.confirming(), finish_with_row("symlink")));
        return ok();
      });
      break;
    case InodeKind::File: {
      // A restore creates: it never replaces what another writer put at the path meanwhile. The
      // early check spares reading the body for a refused actor; the file lands only while the
      // grants still hold in its transaction.
      VANTREL_TRY(ensure_may_write_at(ctx, "write a file", path));
      Bytes body;
      if (entry.content_hash) {
        VANTREL_TRY_ASSIGN(body, read_body(*entry.content_hash));
      }
      restored = acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
        VANTREL_TRY(ensure_may_write_at(ctx, "write a file", path, &judged));
        TxnHooks hooks;
        hooks.first = judged.confirming();
        hooks.landed = finish;
        return retry::retrying("write_as", [&] {
          return write_as_inner(ctx, path, body, std::nullopt, WriteBase::create().with(&hooks));
        });
      });
      break;
    }
  }
  if (!restored.ok() && restored.error().kind() == ErrorKind::AlreadyExists) return occupied();
  if (!restored.ok() && restored.error().kind() == ErrorKind::NotFound &&
      entry.kind != InodeKind::Dir) {
    // A file or link comes back only into its own directory: when that went (renamed or removed)
    // the refusal names it, so the user knows what to make again; the entry stays.
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
    if (Result<Inode> d = stat(dir); !d.ok() && d.error().kind() == ErrorKind::NotFound) {
      return VantrelError::NotFound(
          fmt("cannot restore {}: its directory {} no longer exists (renamed or removed); make {} "
              "again, then restore trash entry #{}",
              path, dir, dir, id));
    }
  }
  VANTREL_TRY(std::move(restored));
  return path;
}

}  // namespace vantrel
