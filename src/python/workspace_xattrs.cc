// Workspace methods for extended attributes: named byte values kept on an inode (a file, a
// directory or a symbolic link, never followed) in the metadata store. No event, no retry.
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

constexpr auto kGetxattr = awaitable(
    "getxattr($self, path, name)",
    "The value of the extended attribute name of the inode at path, as bytes, or None when it "
    "has none.",
    [](sdk::Workspace ws, std::string path, std::string name) -> Result<std::optional<Bytes>> {
      VANTREL_TRY_ASSIGN(Inode inode, ws.stat(path));
      return engine::vfs_getxattr(ws.fs, inode.ino, name);
    });

constexpr auto kSetxattr = awaitable(
    "setxattr($self, path, name, value)",
    "Sets the extended attribute name of the inode at path to value (bytes-like, at most 65536 "
    "bytes), replacing an earlier value. An empty name raises ValueError.",
    [](sdk::Workspace ws, std::string path, std::string name, Bytes value) -> Result<void> {
      VANTREL_TRY_ASSIGN(Inode inode, ws.stat(path));
      return engine::vfs_setxattr(ws.fs, inode.ino, name, value);
    });

constexpr auto kListxattr =
    awaitable("listxattr($self, path)",
              "The names of the extended attributes of the inode at path, in ascending order.",
              [](sdk::Workspace ws, std::string path) -> Result<std::vector<std::string>> {
                VANTREL_TRY_ASSIGN(Inode inode, ws.stat(path));
                return engine::vfs_listxattr(ws.fs, inode.ino);
              });

constexpr auto kRemovexattr =
    awaitable("removexattr($self, path, name)",
              "Removes the extended attribute name of the inode at path: True when it was there.",
              [](sdk::Workspace ws, std::string path, std::string name) -> Result<bool> {
                VANTREL_TRY_ASSIGN(Inode inode, ws.stat(path));
                return engine::vfs_removexattr(ws.fs, inode.ino, name);
              });

}  // namespace

void add_xattr_methods(WorkspaceClass& cls) {
  cls.def<kGetxattr>().def<kSetxattr>().def<kListxattr>().def<kRemovexattr>();
}

}  // namespace vantrel::py
