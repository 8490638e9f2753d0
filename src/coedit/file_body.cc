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
    if (inode.error().kind() == ErrorKind::NotFound) return FileBody{};
    return std::move(inode).error();
  }
  if (inode->kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode->kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  if (!inode->content) return FileBody{Bytes(), std::nullopt, true};
  VANTREL_TRY_ASSIGN(Bytes body, fs.content_bytes(*inode->content));
  return FileBody{std::move(body), inode->content, true};
}

Result<std::optional<Bytes>> read_if_present(const Fs& fs, std::string_view path) {
  Result<Bytes> bytes = fs.read(path);
  if (!bytes.ok()) {
    if (bytes.error().kind() == ErrorKind::NotFound) return std::optional<Bytes>();
    return std::move(bytes).error();
  }
  return std::optional<Bytes>(std::move(bytes).value());
}

Result<void> write_sidecar(const Fs& fs, std::string_view document, std::string_view sidecar,
                           const Bytes& bytes) {
  const std::string what = fmt("{}: its sidecar {} was not written", document, sidecar);
  return engine::detail::until_settled(what, [&]() -> Result<bool> {
    VANTREL_TRY(fs.mkdir_p(kSidecarDir));
    Result<void> written = fs.write(sidecar, bytes);
    if (written.ok()) return true;
    // The directory went between the two steps: a stale look-up, made good by the next pass.
    if (written.error().kind() == ErrorKind::NotFound) return false;
    return std::move(written).error();
  });
}

}  // namespace vantrel::coedit::detail
