// Hard links and extended attributes, addressed by inode number. No permission check, no retry:
// a backend error reaches the caller at once.
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"

namespace vantrel::engine {

Result<Inode> vfs_link(const Fs& fs, std::int64_t source, std::int64_t parent,
                       std::string_view name) {
  VANTREL_TRY(validate_new_name(name));
  VANTREL_TRY_ASSIGN(Inode inode, fs.vfs_getattr(source));
  // The tree stays a tree: a directory has exactly one name.
  if (inode.kind == InodeKind::Dir) {
    return VantrelError::Denied(fmt("hard links to directories are not allowed (ino {})", source));
  }
  // Refused before the transaction, so no entry is ever added under a file or a link.
  VANTREL_TRY(fs.ensure_dir(parent));
  VANTREL_TRY_ASSIGN(std::optional<std::int64_t> taken, fs.meta->lookup(parent, name));
  if (taken) return VantrelError::AlreadyExists(std::string(name));
  VANTREL_TRY(detail::checkpoint());
  Result<void> linked = [&]() -> Result<void> {
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    // The insert decides a race for the name: the loser's AlreadyExists rolls back with txn.
    VANTREL_TRY(txn->add_dentry(parent, name, source));
    VANTREL_TRY(txn->set_times(parent, std::nullopt));
    VANTREL_TRY(txn->adjust_nlink(source, 1));
    VANTREL_TRY(detail::checkpoint());
    return txn->commit();
  }();
  if (!linked.ok()) {
    // A remover may have taken the source away since it was read: the store then fails on the
    // missing row, which is the source's NotFound (looked up again once the transaction is gone).
    // A transient failure (a deadlock, a serialization failure) stays as it is, to be retried.
    if (linked.error().kind() == ErrorKind::Backend &&
        linked.error().error_class() == ErrorClass::Fatal) {
      VANTREL_TRY(fs.vfs_getattr(source));
    }
    return std::move(linked).error();
  }
  return fs.vfs_getattr(source);
}

Result<std::optional<Bytes>> vfs_getxattr(const Fs& fs, std::int64_t ino, std::string_view name) {
  VANTREL_TRY(fs.vfs_getattr(ino));
  return fs.meta->get_xattr(ino, name);
}

Result<void> vfs_setxattr(const Fs& fs, std::int64_t ino, std::string_view name,
                          std::span<const std::uint8_t> value) {
  if (name.empty()) return VantrelError::InvalidArgument("xattr name must not be empty");
  if (value.size() > kMaxXattrValue) {
    return VantrelError::TooLarge(
        fmt("xattr {:?} is {} bytes; the limit is {} — extended attributes live in the metadata "
            "store, which never holds large bytes",
            name, value.size(), kMaxXattrValue));
  }
  VANTREL_TRY(fs.vfs_getattr(ino));
  return fs.meta->set_xattr(ino, name, value);
}

Result<std::vector<std::string>> vfs_listxattr(const Fs& fs, std::int64_t ino) {
  VANTREL_TRY(fs.vfs_getattr(ino));
  return fs.meta->list_xattrs(ino);
}

Result<bool> vfs_removexattr(const Fs& fs, std::int64_t ino, std::string_view name) {
  VANTREL_TRY(fs.vfs_getattr(ino));
  return fs.meta->remove_xattr(ino, name);
}

}  // namespace vantrel::engine
