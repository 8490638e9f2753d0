// Directories and symbolic links: mkdir_p, symlink, rmdir.
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"

namespace vantrel {

using engine::detail::checkpoint;

namespace {

// The directory an existing entry of a mkdir_p path names; path names the errors.
Result<std::int64_t> adopt_dir(MetadataStore& meta, std::int64_t ino, std::string_view path) {
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta.get_inode(ino));
  if (!inode) return VantrelError::NotFound(std::string(path));
  if (inode->kind != InodeKind::Dir) return VantrelError::NotADirectory(std::string(path));
  return ino;
}

// Runs pass() again while it reports, through moved, that a directory on its way moved before its
// transaction (a bounded number of times; the last outcome stands).
template <class F>
Result<std::int64_t> until_unmoved(bool& moved, F&& pass) {
  for (int n = 1;; ++n) {
    moved = false;
    Result<std::int64_t> out = pass();
    if (!moved || n == engine::kCreatorPasses) return out;
  }
}

// The transaction a checked call writes in: check has run in it, and the way walked down still
// stands there. When it does not, moved is set and the call fails as a conflict.
Result<std::unique_ptr<MetaTxn>> begin_checked(MetadataStore& meta, const TxnCheck& check,
                                               std::span<const EntrySeen> walked, bool& moved,
                                               std::string_view path) {
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta.begin());
  if (check) {
    VANTREL_TRY(check(*txn));
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(walked));
    if (!stands) {
      VANTREL_TRY(txn->rollback());
      moved = true;
      return VantrelError::Conflict(fmt("{}: too many concurrent changes", path));
    }
  }
  return txn;
}

}  // namespace

Result<std::int64_t> Fs::mkdir_p(std::string_view path, const TxnCheck& check,
                                 const TxnMade& made_hook) const {
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, split(path));
  // A checked call makes a directory only while the way down to it still stands as it was read:
  // a directory on it moved elsewhere since (out of the caller's reach, perhaps) gains nothing,
  // and the walk starts again from the root.
  bool moved = false;
  auto pass = [&]() {
    // A directory on the way that goes meanwhile (a checkout replaces it) sends the walk back to
    // the root; what it made before stays.
    return engine::detail::with_fresh_lookups(
        *meta, [&](engine::detail::LookedUp& seen) -> Result<std::int64_t> {
          std::int64_t current = root;
          std::vector<EntrySeen> walked;
          for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string_view part = parts[i];
            const bool last = i + 1 == parts.size();
            seen.push_back(current);
            VANTREL_TRY_ASSIGN(std::optional<std::int64_t> found, meta->lookup(current, part));
            if (found && last && made_hook) return VantrelError::AlreadyExists(std::string(path));
            if (found) {
              seen.push_back(*found);
              walked.push_back(EntrySeen{current, part, *found});
              VANTREL_TRY_ASSIGN(current, adopt_dir(*meta, *found, path));
              continue;
            }
            VANTREL_TRY(engine::validate_new_name(part));
            VANTREL_TRY(check_quota(0, 1));
            // Each directory commits on its own, so a long path never holds the database for long.
            VANTREL_TRY(checkpoint());
            VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn,
                               begin_checked(*meta, check, walked, moved, path));
            VANTREL_TRY_ASSIGN(std::int64_t made,
                               txn->create_inode(InodeKind::Dir, kDirMode, 0, 0));
            Result<void> entered = txn->add_dentry(current, part, made);
            if (!entered.ok()) {
              if (entered.error().kind() != ErrorKind::AlreadyExists) {
                return std::move(entered).error();
              }
              // Another writer made this component first: adopt theirs, once.
              VANTREL_TRY(txn->rollback());
              if (last && made_hook) return VantrelError::AlreadyExists(std::string(path));
              VANTREL_TRY_ASSIGN(std::optional<std::int64_t> winner, meta->lookup(current, part));
              if (!winner) return VantrelError::NotFound(std::string(path));
              seen.push_back(*winner);
              walked.push_back(EntrySeen{current, part, *winner});
              VANTREL_TRY_ASSIGN(current, adopt_dir(*meta, *winner, path));
              continue;
            }
            VANTREL_TRY(txn->set_times(current, std::nullopt));
            if (last && made_hook) VANTREL_TRY(made_hook(*txn, made));
            VANTREL_TRY(checkpoint());
            VANTREL_TRY(txn->commit());
            walked.push_back(EntrySeen{current, part, made});
            current = made;
          }
          return current;
        });
  };
  return until_unmoved(moved, pass);
}

Result<std::int64_t> Fs::symlink(std::string_view target, std::string_view path,
                                 const TxnCheck& check, const TxnMade& made) const {
  VANTREL_TRY(engine::validate_symlink_target(target));
  // As mkdir_p: a checked call links only while the way to the parent stands as it was read.
  bool moved = false;
  return retry::retrying("symlink", [&] {
    return until_unmoved(moved, [&] {
      return engine::detail::with_fresh_lookups(
          *meta, [&](engine::detail::LookedUp& seen) -> Result<std::int64_t> {
            std::vector<EntrySeen> walked;
            VANTREL_TRY_ASSIGN(ParentName at,
                               engine::detail::resolve_parent_noting(*this, path, walked));
            seen.push_back(at.parent);
            VANTREL_TRY(ensure_dir(at.parent));
            VANTREL_TRY_ASSIGN(std::optional<std::int64_t> taken, meta->lookup(at.parent, at.name));
            if (taken) return VantrelError::AlreadyExists(std::string(path));
            VANTREL_TRY(engine::validate_new_name(at.name));
            VANTREL_TRY(check_quota(0, 1));
            VANTREL_TRY(checkpoint());
            VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn,
                               begin_checked(*meta, check, walked, moved, path));
            VANTREL_TRY_ASSIGN(std::int64_t ino,
                               txn->create_inode(InodeKind::Symlink, kSymlinkMode, 0, 0));
            VANTREL_TRY(txn->set_symlink(ino, target));
            VANTREL_TRY(txn->add_dentry(at.parent, at.name, ino));
            VANTREL_TRY(txn->set_times(at.parent, std::nullopt));
            if (made) VANTREL_TRY(made(*txn, ino));
            VANTREL_TRY(checkpoint());
            VANTREL_TRY(txn->commit());
            return ino;
          });
    });
  });
}

Result<void> Fs::rmdir(std::string_view path) const {
  // The road of remove: retried as a whole when the backend asks, looked up again when a noted
  // inode went.
  return retry::retrying("rmdir", [&] {
    return engine::detail::until_settled(path, [&] {
      return engine::detail::with_fresh_lookups(
          *meta, [&](engine::detail::LookedUp& seen) { return rmdir_attempt(path, seen); });
    });
  });
}

Result<bool> Fs::rmdir_attempt(std::string_view path, engine::detail::LookedUp& seen,
                               engine::detail::RemovalCapture* capture) const {
  VANTREL_TRY_ASSIGN(ParentName at, engine::detail::removal_parent(*this, path, capture));
  // The parent too: one replaced since its look-up (a checkout) names no entry, and the NotFound
  // that follows is a stale look-up, not the answer.
  seen.push_back(at.parent);
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> ino, meta->lookup(at.parent, at.name));
  if (!ino) return VantrelError::NotFound(std::string(path));
  seen.push_back(*ino);
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(*ino));
  if (!inode) return VantrelError::NotFound(std::string(path));
  if (inode->kind != InodeKind::Dir) return VantrelError::NotADirectory(std::string(path));
  VANTREL_TRY_ASSIGN(std::uint64_t children, meta->child_count(*ino));
  if (children > 0) return VantrelError::NotEmpty(std::string(path));
  return engine::detail::rmdir_entry(*meta, at.parent, at.name, *ino, path, capture);
}

Result<void> Fs::vfs_rmdir(std::int64_t dir, std::string_view name) const {
  return retry::retrying("rmdir", [&] {
    return engine::detail::until_settled(name, [&] { return vfs_rmdir_attempt(dir, name); });
  });
}

Result<bool> Fs::vfs_rmdir_attempt(std::int64_t dir, std::string_view name) const {
  // The kind is judged on the inode the transaction removes (its entry must still name it), and
  // an inode keeps its kind: a name replaced by a file since is the next pass's NotADirectory.
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, vfs_lookup(dir, name));
  if (!inode) return VantrelError::NotFound(std::string(name));
  if (inode->kind != InodeKind::Dir) return VantrelError::NotADirectory(std::string(name));
  VANTREL_TRY_ASSIGN(std::uint64_t children, meta->child_count(inode->ino));
  if (children > 0) return VantrelError::NotEmpty(std::string(name));
  return engine::detail::rmdir_entry(*meta, dir, name, inode->ino, name);
}

namespace engine::detail {

Result<bool> rmdir_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                         std::int64_t ino, std::string_view label, RemovalCapture* capture) {
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta.begin());
  // The directory first: every transaction takes a parent's row before a child's.
  VANTREL_TRY(txn->set_times(parent, std::nullopt));
  VANTREL_TRY_ASSIGN(const bool stands, walk_stands(*txn, capture));
  if (!stands) {
    VANTREL_TRY(txn->rollback());
    return false;
  }
  VANTREL_TRY_ASSIGN(bool removed, txn->remove_dentry_if(parent, name, ino));
  if (!removed) {
    VANTREL_TRY(txn->rollback());
    return false;
  }
  if (capture) VANTREL_TRY(capture_in(*txn, ino, *capture));
  // The count the caller read was taken outside the transaction; this deletion looks again.
  VANTREL_TRY_ASSIGN(bool deleted, txn->delete_inode_if_childless(ino));
  if (!deleted) return VantrelError::NotEmpty(std::string(label));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  return true;
}

Result<std::unordered_map<std::int64_t, Inode>> listed_inodes(MetadataStore& meta,
                                                              const std::vector<DirEntry>& listing,
                                                              std::optional<InodeKind> only) {
  std::vector<std::int64_t> inos;
  inos.reserve(listing.size());
  for (const DirEntry& e : listing)
    if (!only || e.kind == *only) inos.push_back(e.ino);
  std::unordered_map<std::int64_t, Inode> by_ino;
  if (inos.empty()) return by_ino;
  VANTREL_TRY_ASSIGN(std::vector<Inode> found, meta.get_inodes(inos));
  by_ino.reserve(found.size());
  for (Inode& inode : found) {
    const std::int64_t ino = inode.ino;
    by_ino.emplace(ino, std::move(inode));
  }
  return by_ino;
}

}  // namespace engine::detail

}  // namespace vantrel
