// Inode changes and reads by path: the file API's chmod, chown, hard link and extended attributes.
// Each looks its paths up and then acts on the inodes found in a later statement or transaction;
// when one of them went in between (a checkout replaced it, a remover took it) the call looks the
// paths up again instead of failing on an inode the caller never named.
#include <algorithm>

#include "core/engine.h"
#include "core/namespace_passes.h"
#include "core/retry.h"

namespace vantrel {

namespace engine::detail {

Result<bool> any_gone(MetadataStore& meta, const LookedUp& seen) {
  std::vector<std::int64_t> inos = seen;
  std::sort(inos.begin(), inos.end());
  inos.erase(std::unique(inos.begin(), inos.end()), inos.end());
  VANTREL_TRY_ASSIGN(std::vector<Inode> found, meta.get_inodes(inos));
  return found.size() < inos.size();
}

}  // namespace engine::detail

namespace engine {

namespace {

using detail::LookedUp;

// The inode path names now, noted in seen.
Result<Inode> looked_up(const Fs& fs, std::string_view path, LookedUp& seen) {
  VANTREL_TRY_ASSIGN(Inode inode, fs.stat(path));
  seen.push_back(inode.ino);
  return inode;
}

}  // namespace

Result<Inode> chmod(const Fs& fs, std::string_view path, std::uint32_t mode) {
  return retry::retrying("chmod", [&] {
    return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<Inode> {
      VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
      // The store itself, not vfs_chmod: that one retries on its own, inside this retry.
      VANTREL_TRY(fs.meta->set_mode(inode.ino, mode & 07777u));
      return fs.vfs_getattr(inode.ino);
    });
  });
}

Result<Inode> chown(const Fs& fs, std::string_view path, std::optional<std::uint32_t> uid,
                    std::optional<std::uint32_t> gid) {
  return retry::retrying("chown", [&] {
    return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<Inode> {
      VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
      VANTREL_TRY(fs.meta->set_owner(inode.ino, uid, gid));
      return fs.vfs_getattr(inode.ino);
    });
  });
}

Result<Inode> link(const Fs& fs, std::string_view existing_path, std::string_view parent_path,
                   std::string_view name) {
  // Retried: a linker that loses a deadlock to a concurrent transaction runs again.
  return retry::retrying("link", [&] {
    return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<Inode> {
      VANTREL_TRY_ASSIGN(const Inode source, looked_up(fs, existing_path, seen));
      VANTREL_TRY_ASSIGN(const Inode parent, looked_up(fs, parent_path, seen));
      return vfs_link(fs, source.ino, parent.ino, name);
    });
  });
}

Result<std::optional<Bytes>> getxattr(const Fs& fs, std::string_view path, std::string_view name) {
  return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<std::optional<Bytes>> {
    VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
    return vfs_getxattr(fs, inode.ino, name);
  });
}

Result<void> setxattr(const Fs& fs, std::string_view path, std::string_view name,
                      std::span<const std::uint8_t> value) {
  return retry::retrying("setxattr", [&] {
    return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<void> {
      VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
      return vfs_setxattr(fs, inode.ino, name, value);
    });
  });
}

Result<std::vector<std::string>> listxattr(const Fs& fs, std::string_view path) {
  return detail::with_fresh_lookups(
      *fs.meta, [&](LookedUp& seen) -> Result<std::vector<std::string>> {
        VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
        return vfs_listxattr(fs, inode.ino);
      });
}

Result<bool> removexattr(const Fs& fs, std::string_view path, std::string_view name) {
  return retry::retrying("removexattr", [&] {
    return detail::with_fresh_lookups(*fs.meta, [&](LookedUp& seen) -> Result<bool> {
      VANTREL_TRY_ASSIGN(const Inode inode, looked_up(fs, path, seen));
      return vfs_removexattr(fs, inode.ino, name);
    });
  });
}

}  // namespace engine

}  // namespace vantrel
