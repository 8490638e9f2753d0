/*
 * Stats a path before reading it so the content hash comes back with the bytes. A missing path
 * yields an empty, absent body, while directories and symlinks are refused.
 */
#include "coedit/file_body.h"

#include <string>
#include <utility>

#include "coedit/sidecar.h"
#include "core/namespace_passes.h"
#include "core/text.h"

namespace vantrel::coedit::detail {

Result<FileBody> read_versioned(const Fs& fs, std::string_view path) {
  Result<Inode> inode = fs.stat(path);
  if (!inode.ok()) {
    // Only NotFound becomes a body: the default FileBody has exists false and no hash. Other stat
    // errors pass up unchanged.
    if (inode.error().kind() == ErrorKind::NotFound) return FileBody{};
    return std::move(inode).error();
  }
  if (inode->kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode->kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  // An inode without a content hash is an existing empty file, so no bytes are fetched.
  if (!inode->content) return FileBody{Bytes(), std::nullopt, true};
  VANTREL_TRY_ASSIGN(Bytes body, fs.content_bytes(*inode->content));
  return FileBody{std::move(body), inode->content, true};
}

Result<std::optional<Bytes>> read_if_present(const Fs& fs, std::string_view path) {
  Result<Bytes> bytes = fs.read(path);
  if (!bytes.ok()) {
    // Any error other than NotFound still fails the call.
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<Bytes>();
    return std::move(bytes).error();
  }
  return std::optional<Bytes>(std::move(bytes).value());
}

}  // namespace vantrel::coedit::detail
