// Workspace methods for extended attributes: named byte values kept on an inode (a file, a
// directory or a symbolic link, never followed) in the metadata store. No event; changes are
// retried on transient backend errors.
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
      return engine::getxattr(ws.fs, path, name);
    });

constexpr auto kSetxattr = awaitable(
    "setxattr($self, path, name, value)",
    "Sets the extended attribute name of the inode at path to value (bytes-like, at most 65536 "
    "bytes), replacing an earlier value. An empty name raises ValueError.",
    [](sdk::Workspace ws, std::string path, std::string name, Bytes value) -> Result<void> {
      return engine::setxattr(ws.fs, path, name, value);
    });

constexpr auto kListxattr =
    awaitable("listxattr($self, path)",
              "The names of the extended attributes of the inode at path, in ascending order.",
              [](sdk::Workspace ws, std::string path) -> Result<std::vector<std::string>> {
                return engine::listxattr(ws.fs, path);
              });

constexpr auto kRemovexattr =
    awaitable("removexattr($self, path, name)",
              "Removes the extended attribute name of the inode at path: True when it was there.",
              [](sdk::Workspace ws, std::string path, std::string name) -> Result<bool> {
                return engine::removexattr(ws.fs, path, name);
              });

}  // namespace

void add_xattr_methods(WorkspaceClass& cls) {
  cls.def<kGetxattr>().def<kSetxattr>().def<kListxattr>().def<kRemovexattr>();
}

}  // namespace vantrel::py
