// Checked reads: the read check at the path as given, before any lookup, then the plain read. The
// check refuses only while the workspace enforces reads; otherwise these answer as their plain
// twins do. A listing also drops the entries the actor may not read, so that it never shows a
// child that a checked stat would refuse. Each answer stands only while the grant generation read
// after the read is the one the check decided under (acl::judged_read): a withdrawal committed
// before the read is honoured.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// The file a checked read of a body reads, looked up under the grants that allowed it. Only the
// look-up needs to be judged: the body it names never changes, so fetching it (however long that
// takes, and whatever grants change meanwhile) reads what the actor was allowed to read.
Result<Inode> judged_file(const Fs& fs, const WriteCtx& ctx, std::string_view path) {
  return acl::judged_read(fs, [&](acl::Judged& judged) -> Result<Inode> {
    VANTREL_TRY(fs.ensure_may_read_at(ctx, "read", path, &judged));
    return fs.stat(path);
  });
}

}  // namespace

Result<Bytes> Fs::read_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(const Inode inode, judged_file(*this, ctx, path));
  return read_file(inode, path, heap_body_buffer);
}

Result<Bytes> Fs::read_range_as(const WriteCtx& ctx, std::string_view path, std::uint64_t offset,
                                std::uint64_t length) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(const Inode inode, judged_file(*this, ctx, path));
  return read_file_range(inode, path, offset, length, heap_body_buffer);
}

Result<Inode> Fs::stat_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<Inode> {
    VANTREL_TRY(ensure_may_read_at(ctx, "stat", path, &judged));
    return stat(path);
  });
}

Result<std::string> Fs::readlink_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<std::string> {
    VANTREL_TRY(ensure_may_read_at(ctx, "read", path, &judged));
    judged.unnoted = true;  // the target
    return readlink(path);
  });
}

Result<std::vector<DirEntry>> Fs::ls_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<std::vector<DirEntry>> {
    VANTREL_TRY(ensure_may_read_at(ctx, "list", path, &judged));
    VANTREL_TRY_ASSIGN(std::vector<DirEntry> entries, ls(path));
    // The check noted whether reads are enforced; without enforcement every entry is kept.
    const bool enforced = std::any_of(judged.asked.begin(), judged.asked.end(), [](const auto& a) {
      return a.kind == acl::Asked::Kind::Reads && a.on;
    });
    if (!enforced) return entries;
    // Each entry is kept or dropped under the generation judged, its answer noted with the rest.
    std::vector<DirEntry> kept;
    kept.reserve(entries.size());
    for (DirEntry& entry : entries) {
      Result<Perms> perms = checked_perms_under(judged.generation, ctx.actor,
                                                acl::join_child(path, entry.name), &judged);
      if (!perms.ok() && perms.error().kind() == ErrorKind::InvalidPath) continue;
      if (!perms.ok()) return std::move(perms).error();
      if (perms.value().read()) kept.push_back(std::move(entry));
    }
    return kept;
  });
}

Result<std::vector<BlameRange>> Fs::blame_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<std::vector<BlameRange>> {
    VANTREL_TRY(ensure_may_read_at(ctx, "read blame for", path, &judged));
    judged.unnoted = true;  // the inode blame reads, and its map
    return blame(path);
  });
}

Result<std::vector<EditOp>> Fs::edit_ops(std::int64_t actor,
                                         std::optional<std::int64_t> session) const {
  return meta->list_edit_ops(actor, session);
}

}  // namespace vantrel
