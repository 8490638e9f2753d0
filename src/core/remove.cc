// Remove: one name out of the tree, by path (remove) or by directory and name (vfs_unlink).
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/sidecar_names.h"
#include "core/text.h"

namespace vantrel {

using engine::detail::checkpoint;

namespace engine::detail {

namespace {

// One entry out in txn, only while it still names ino; lower_count: the inode loses that link too
// (and goes with its last), else it is gone already and the entry named nothing.
Result<bool> take_entry_in(MetaTxn& txn, std::int64_t parent, std::string_view name,
                           std::int64_t ino, bool lower_count, RemovalCapture* capture,
                           std::string_view path = {}) {
  // Only the entry that was read goes: a second remover of the same name must not lower the
  // count of an inode that its other names still hold.
  VANTREL_TRY_ASSIGN(bool removed, txn.remove_dentry_if(parent, name, ino));
  if (!removed) return false;
  if (lower_count) {
    VANTREL_TRY_ASSIGN(std::int64_t left, txn.adjust_nlink(ino, -1));
    // Read after the count's change holds the inode's row: the body kept is the body removed.
    if (capture) VANTREL_TRY(capture_in(txn, ino, *capture));
    if (left <= 0) {
      VANTREL_TRY(txn.delete_inode(ino));
      VANTREL_TRY(drop_document_rows(txn, path));
    }
  }
  return true;
}

Result<bool> take_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                        std::int64_t ino, bool lower_count, RemovalCapture* capture,
                        std::string_view path = {}) {
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta.begin());
  // The directory first: every transaction takes a parent's row before a child's.
  VANTREL_TRY(txn->set_times(parent, std::nullopt));
  VANTREL_TRY_ASSIGN(const bool stands, walk_stands(*txn, capture));
  if (!stands) {
    VANTREL_TRY(txn->rollback());
    return false;
  }
  VANTREL_TRY_ASSIGN(const bool removed,
                     take_entry_in(*txn, parent, name, ino, lower_count, capture, path));
  if (!removed) {
    VANTREL_TRY(txn->rollback());
    return false;
  }
  VANTREL_TRY(drop_opened_rows(*txn, path));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  return true;
}

}  // namespace

Result<bool> walk_stands(MetaTxn& txn, const RemovalCapture* capture) {
  if (!capture || capture->walked.empty()) return true;
  return txn.entries_stand(capture->walked);
}

Result<ParentName> removal_parent(const Fs& fs, std::string_view path, RemovalCapture* capture) {
  if (capture && capture->confirm) return resolve_parent_noting(fs, path, capture->walked);
  return fs.resolve_parent(path);
}

Result<void> drop_opened_row(MetaTxn& txn, const std::string& key) {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn.get_config(key));
  if (!row || sidecar::opened_row_holds_state(*row)) return {};
  return txn.delete_config(key);
}

Result<void> drop_opened_rows(MetaTxn& txn, std::string_view path) {
  if (path.empty()) return {};
  const std::optional<std::string> key = sidecar::opened_key_of_sidecar(path);
  if (!key) return {};
  return drop_opened_row(txn, *key);
}

Result<void> drop_document_rows(MetaTxn& txn, std::string_view path) {
  if (path.empty() || path.starts_with(sidecar::kDir)) return {};
  // Who started each client of the file's document: it judges nothing once the file is gone.
  VANTREL_TRY(txn.delete_config_prefix(sidecar::started_prefix(path)));
  const std::string side = std::string(sidecar::kDir) + "/" + sidecar::flat_name(path);
  // The index before the row, as every transaction that changes them takes them.
  const std::string index_key = sidecar::opened_index_key(side);
  VANTREL_TRY_ASSIGN(const std::optional<std::string> index, txn.get_config(index_key));
  const std::string key = sidecar::opened_key(side);
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row, txn.get_config(key));
  if (!row || !sidecar::opened_row_over_nothing(*row)) return {};
  VANTREL_TRY(txn.delete_config(key));
  if (!index) return {};
  const std::size_t head = index->find(' ');
  if (head == std::string::npos) return {};
  const std::size_t parked = index->find(' ', head + 1);
  if (parked == std::string::npos) return txn.delete_config(index_key);
  return txn.set_config(index_key, index->substr(0, head + 1) + "-" + index->substr(parked));
}

Result<bool> unlink_in(MetaTxn& txn, std::int64_t parent, std::string_view name, std::int64_t ino) {
  return take_entry_in(txn, parent, name, ino, true, nullptr);
}

Result<bool> unlink_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                          std::int64_t ino, RemovalCapture* capture, std::string_view path) {
  return take_entry(meta, parent, name, ino, true, capture, path);
}

Result<bool> drop_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                        std::int64_t ino) {
  // Inode numbers are never reused: while the entry still names ino, it names nothing.
  return take_entry(meta, parent, name, ino, false, nullptr);
}

}  // namespace engine::detail

Result<void> Fs::remove(std::string_view path) const {
  return remove_capturing(path, nullptr);
}

Result<void> Fs::remove_capturing(std::string_view path,
                                  engine::detail::RemovalCapture* capture) const {
  return retry::retrying("remove", [&] {
    return engine::detail::until_settled(path, [&] {
      return engine::detail::with_fresh_lookups(*meta, [&](engine::detail::LookedUp& seen) {
        return remove_attempt(path, seen, capture);
      });
    });
  });
}

Result<bool> Fs::remove_attempt(std::string_view path, engine::detail::LookedUp& seen,
                                engine::detail::RemovalCapture* capture) const {
  // Each pass tells only what its own transaction removed.
  if (capture) capture->removed.reset();
  VANTREL_TRY_ASSIGN(ParentName at, engine::detail::removal_parent(*this, path, capture));
  seen.push_back(at.parent);
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> ino, meta->lookup(at.parent, at.name));
  if (!ino) return VantrelError::NotFound(std::string(path));
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(*ino));
  // An entry naming an inode that is gone: either it was replaced since the look-up (the entry
  // no longer names that inode, and the next pass reads it again), or it was left naming nothing
  // by an earlier fault. Such an entry stands for no file; removing it is how it is repaired.
  if (!inode) return engine::detail::drop_entry(*meta, at.parent, at.name, *ino);
  if (inode->kind == InodeKind::Dir) return rmdir_attempt(path, seen, capture);
  return engine::detail::unlink_entry(*meta, at.parent, at.name, *ino, capture, path);
}

Result<void> Fs::vfs_unlink(std::int64_t dir, std::string_view name) const {
  return retry::retrying("remove", [&] {
    return engine::detail::until_settled(name, [&] { return vfs_unlink_attempt(dir, name); });
  });
}

Result<bool> Fs::vfs_unlink_attempt(std::int64_t dir, std::string_view name) const {
  // The kind is judged on the inode the transaction removes (its entry must still name it), and
  // an inode keeps its kind: a name replaced by a directory since is the next pass's IsADirectory.
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, vfs_lookup(dir, name));
  if (!inode) return VantrelError::NotFound(std::string(name));
  if (inode->kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(name));
  // The trash entry is made in the removal's transaction, of what it removes.
  engine::detail::RemovalCapture capture;
  VANTREL_TRY_ASSIGN(capture.entry, trash_entry_at(dir, name));
  // What an open kept of the file goes with its last name: the path names it.
  std::optional<std::string> path;
  if (capture.entry) {
    path = capture.entry->path;
  } else if (inode->nlink <= 1) {
    VANTREL_TRY_ASSIGN(path, vfs_path_of(dir));
    if (path) *path += (path->size() > 1 ? "/" : "") + std::string(name);
  }
  return engine::detail::unlink_entry(*meta, dir, name, inode->ino, &capture,
                                      path ? std::string_view(*path) : std::string_view());
}

}  // namespace vantrel
