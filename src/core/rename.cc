// Rename: moves one directory entry, by path (rename) or by directory and name (vfs_rename).
#include <algorithm>
#include <span>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"

namespace vantrel {

using engine::detail::checkpoint;

namespace {

// One move after its source and destination directory are known. The labels are what the
// caller's errors name: the paths of a path rename, the names of an inode-addressed one.
struct Move {
  std::int64_t root = 0;
  std::int64_t from_dir = 0;
  std::string_view from_name;
  std::int64_t moved = 0;
  std::int64_t to_dir = 0;
  std::string_view to_name;
  std::string_view from_label;
  std::string_view to_label;
  // Where a path rename notes the inodes its look-ups found (see namespace_passes.h).
  std::vector<std::int64_t>* seen = nullptr;
  // Where the move tells the inode it moved, as its transaction read it.
  std::optional<Inode>* moved_as = nullptr;
  // A checked move's check, run inside the move's transaction.
  const Fs::MoveCheck* check = nullptr;
  // A checked move's look-ups of both directories, entry by entry from the root: it moves only
  // while each still stands, so neither end has been carried elsewhere (out of the mover's reach,
  // perhaps) since.
  std::span<const EntrySeen> walked = {};
  // A path rename: from_label and to_label are paths; a sidecar moved or replaced takes the row
  // an open kept over it along.
  bool by_path = false;
};

// The cycle check of a move: walks parent_of from start towards the root. An explicit walk with a
// fixed bound: the depth is the caller's to choose, and a damaged tree may loop.
template <class ParentOf>
Result<void> walk_ancestry(std::int64_t moved, std::int64_t start, std::int64_t root,
                           ParentOf&& parent_of) {
  std::int64_t current = start;
  for (std::uint64_t steps = 1;; ++steps) {
    if (current == moved) {
      return VantrelError::InvalidArgument("cannot move a directory inside itself");
    }
    if (current == root) return {};
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> parent, parent_of(current));
    if (!parent) return {};
    current = *parent;
    if (steps >= engine::kMaxAncestry) {
      return VantrelError::Corrupt(
          fmt("directory ancestry from inode {} exceeds {} levels (cycle?)", start,
              engine::kMaxAncestry));
    }
  }
}

// Checks what the destination holds, then moves in one transaction; false when an entry read
// here changed before the transaction (the destination's included: gone, replaced, or made).
Result<bool> commit_move(MetadataStore& meta, const Move& m) {
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> dest, meta.lookup(m.to_dir, m.to_name));
  if (dest && *dest == m.moved) return true;  // already there, under this or another name
  // A source gone since its lookup is no directory: the transaction finds its entry changed.
  VANTREL_TRY_ASSIGN(std::optional<Inode> source, meta.get_inode(m.moved));
  const bool source_dir = source && source->kind == InodeKind::Dir;
  std::optional<Inode> replaced;
  if (dest) {
    if (m.seen) m.seen->push_back(*dest);
    VANTREL_TRY_ASSIGN(replaced, meta.get_inode(*dest));
    if (!replaced) return VantrelError::NotFound(std::string(m.to_label));
    if (!source) return VantrelError::NotFound(std::string(m.from_label));
    if (replaced->kind == InodeKind::Dir) {
      if (!source_dir) return VantrelError::IsADirectory(std::string(m.to_label));
      VANTREL_TRY_ASSIGN(std::uint64_t children, meta.child_count(*dest));
      if (children > 0) return VantrelError::NotEmpty(std::string(m.to_label));
    } else if (source_dir) {
      return VantrelError::NotADirectory(std::string(m.to_label));
    }
  }

  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta.begin());
  auto stale = [&]() -> Result<bool> {
    VANTREL_TRY(txn->rollback());
    return false;
  };
  // Only a directory can end up above itself. The walk before the transaction may be stale: a
  // crossed move may have committed since, so the tree the commit will see is walked again.
  if (source_dir) {
    VANTREL_TRY(walk_ancestry(m.moved, m.to_dir, m.root,
                              [&](std::int64_t ino) { return txn->parent_of(ino); }));
  }
  // Both directories change, stamped first and in one order, so two crossed moves take their
  // rows in the same order.
  VANTREL_TRY(txn->set_times(std::min(m.from_dir, m.to_dir), std::nullopt));
  if (m.from_dir != m.to_dir) {
    VANTREL_TRY(txn->set_times(std::max(m.from_dir, m.to_dir), std::nullopt));
  }
  // After the directories' rows, as a move of one of the entries takes them.
  if (!m.walked.empty()) {
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(m.walked));
    if (!stands) return stale();
  }
  if (replaced) {
    VANTREL_TRY_ASSIGN(bool gone, txn->remove_dentry_if(m.to_dir, m.to_name, replaced->ino));
    if (!gone) return stale();
    if (replaced->kind == InodeKind::Dir) {
      VANTREL_TRY_ASSIGN(bool deleted, txn->delete_inode_if_childless(replaced->ino));
      if (!deleted) return VantrelError::NotEmpty(std::string(m.to_label));
    } else {
      VANTREL_TRY_ASSIGN(std::int64_t left, txn->adjust_nlink(replaced->ino, -1));
      if (left <= 0) VANTREL_TRY(txn->delete_inode(replaced->ino));
    }
  }
  VANTREL_TRY_ASSIGN(bool moved_out, txn->remove_dentry_if(m.from_dir, m.from_name, m.moved));
  if (!moved_out) return stale();
  if (m.moved_as) {
    const std::int64_t one[] = {m.moved};
    VANTREL_TRY_ASSIGN(std::vector<Inode> found, txn->get_inodes(one));
    if (!found.empty()) *m.moved_as = std::move(found.front());
  }
  if (m.check) VANTREL_TRY((*m.check)(*txn, m.moved));
  if (m.by_path) {
    VANTREL_TRY(engine::detail::drop_opened_rows(*txn, m.from_label));
    VANTREL_TRY(engine::detail::drop_opened_rows(*txn, m.to_label));
  }
  // A name made since the look-up (another writer removed and made it again, a checkout put it
  // there): the next pass reads what it names now and replaces it, or refuses, as a rename after
  // that writer would.
  Result<void> added = txn->add_dentry(m.to_dir, m.to_name, m.moved);
  if (!added.ok()) {
    if (added.error().kind() == ErrorKind::AlreadyExists) return stale();
    return std::move(added).error();
  }
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  return true;
}

}  // namespace

Result<void> Fs::rename(std::string_view from, std::string_view to) const {
  return rename_noting(from, to, nullptr);
}

Result<void> Fs::rename_noting(std::string_view from, std::string_view to,
                               std::optional<Inode>* moved, const MoveCheck* check) const {
  return retry::retrying("rename", [&] {
    return engine::detail::until_settled(from, [&] {
      return engine::detail::with_fresh_lookups(*meta, [&](engine::detail::LookedUp& seen) {
        return rename_attempt(from, to, seen, moved, check);
      });
    });
  });
}

Result<bool> Fs::rename_attempt(std::string_view from, std::string_view to,
                                engine::detail::LookedUp& seen, std::optional<Inode>* moved_as,
                                const MoveCheck* check) const {
  if (moved_as) moved_as->reset();
  // A checked move notes the way to both of its directories (Move::walked).
  std::vector<EntrySeen> walked, to_walked;
  auto parent_of_path = [&](std::string_view path, std::vector<EntrySeen>& noted) {
    return check ? engine::detail::resolve_parent_noting(*this, path, noted) : resolve_parent(path);
  };
  VANTREL_TRY_ASSIGN(ParentName src, parent_of_path(from, walked));
  seen.push_back(src.parent);
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> moved, meta->lookup(src.parent, src.name));
  if (!moved) return VantrelError::NotFound(std::string(from));
  seen.push_back(*moved);
  VANTREL_TRY_ASSIGN(ParentName dst, parent_of_path(to, to_walked));
  // Once each: the ways share their start from the root, and a store counts the entries it finds.
  for (const EntrySeen& e : to_walked) {
    const bool known = std::any_of(walked.begin(), walked.end(), [&](const EntrySeen& w) {
      return w.parent == e.parent && w.name == e.name && w.ino == e.ino;
    });
    if (!known) walked.push_back(e);
  }
  VANTREL_TRY(engine::validate_new_name(dst.name));
  seen.push_back(dst.parent);
  VANTREL_TRY(ensure_dir(dst.parent));
  VANTREL_TRY(ensure_not_own_descendant(*moved, dst.parent));
  return commit_move(*meta, Move{root, src.parent, src.name, *moved, dst.parent, dst.name, from, to,
                                 &seen, moved_as, check, walked, true});
}

Result<void> Fs::vfs_rename(std::int64_t from_dir, std::string_view from_name, std::int64_t to_dir,
                            std::string_view to_name) const {
  return retry::retrying("rename", [&] {
    return engine::detail::until_settled(from_name, [&] {
      return engine::detail::with_fresh_lookups(*meta, [&](engine::detail::LookedUp& seen) {
        return vfs_rename_attempt(from_dir, from_name, to_dir, to_name, seen);
      });
    });
  });
}

Result<bool> Fs::vfs_rename_attempt(std::int64_t from_dir, std::string_view from_name,
                                    std::int64_t to_dir, std::string_view to_name,
                                    engine::detail::LookedUp& seen) const {
  VANTREL_TRY(engine::validate_new_name(to_name));
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> moved, meta->lookup(from_dir, from_name));
  if (!moved) return VantrelError::NotFound(std::string(from_name));
  // Not the directories: they are the caller's handles, and one that went is the answer.
  seen.push_back(*moved);
  // Entries live only in directories.
  VANTREL_TRY(ensure_dir(to_dir));
  VANTREL_TRY(ensure_not_own_descendant(*moved, to_dir));
  return commit_move(
      *meta, Move{root, from_dir, from_name, *moved, to_dir, to_name, from_name, to_name, &seen});
}

Result<void> Fs::ensure_not_own_descendant(std::int64_t moved, std::int64_t start) const {
  return walk_ancestry(moved, start, root, [&](std::int64_t ino) { return meta->parent_of(ino); });
}

}  // namespace vantrel
