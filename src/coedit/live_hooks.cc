#include "coedit/live_hooks.h"

#include <string>

namespace vantrel::coedit::live {

Result<std::optional<LiveDoc>> marker(const Fs& fs, std::string_view path) {
  return fs.live_doc(path);
}

Result<void> mark(const Fs& fs, const WriteCtx& ctx, std::string_view path, bool checkpoint) {
  return fs.set_live_marker(ctx, path, checkpoint);
}

Result<std::optional<Hash>> current_content(const Fs& fs, std::string_view path) {
  Result<std::int64_t> ino = fs.resolve(path);
  if (!ino.ok()) {
    if (ino.error().kind() == ErrorKind::NotFound) return std::optional<Hash>();
    return std::move(ino).error();
  }
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, fs.meta->get_inode(*ino));
  if (!inode) return std::optional<Hash>();
  return inode->content;
}

}  // namespace vantrel::coedit::live
