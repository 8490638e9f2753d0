#include "coedit/live_hooks.h"

#include <string>

namespace vantrel::coedit::live {

Result<std::optional<LiveDoc>> marker(const Fs& fs, std::string_view path) {
  return fs.meta->get_live_doc(path);
}

Result<void> mark(const Fs& fs, const WriteCtx& ctx, std::string_view path, bool checkpoint) {
  VANTREL_TRY_ASSIGN(std::optional<Hash> content, current_content(fs, path));
  std::optional<std::string> hex;
  if (content) hex = content->to_hex();
  const std::int64_t now = fs.clock->now_secs();
  return fs.meta->set_live_doc(path, ctx.session, ctx.actor,
                               hex ? std::optional<std::string_view>(*hex) : std::nullopt, now,
                               checkpoint ? std::optional<std::int64_t>(now) : std::nullopt);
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
