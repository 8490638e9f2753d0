#include "coedit/live_hooks.h"

#include <string>

namespace vantrel::coedit::live {

Result<std::optional<LiveDoc>> marker(const Fs& fs, std::string_view path) {
  return fs.live_doc(path);
}

Result<void> mark(const Fs& fs, const WriteCtx& ctx, std::string_view path, bool checkpoint,
                  acl::Judged* judged) {
  return fs.set_live_marker(ctx, path, checkpoint, judged);
}

Result<std::optional<Hash>> current_content(const Fs& fs, std::string_view path) {
  // The entry and its inode are read together: a checkout that replaces the file between two
  // reads must not make it look missing.
  Result<Inode> inode = fs.stat(path);
  if (!inode.ok()) {
    if (inode.error().kind() == ErrorKind::NotFound) return std::optional<Hash>();
    return std::move(inode).error();
  }
  return inode->content;
}

}  // namespace vantrel::coedit::live
