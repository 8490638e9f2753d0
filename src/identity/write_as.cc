// Attributed writes: the body goes to the content store first, the old body and its blame map are
// read and the new map computed outside any transaction; one short transaction then sets the
// content by the write base's rule, stores the map under the new content hash and appends the
// edit-operation rows, so all of it lands or none of it does.
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/log.h"
#include "core/retry.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

using attribution::BlameMap;
using attribution::BlameRun;
using engine::detail::checkpoint;

namespace {

// The most "coedit" rows one write appends beyond the first row of each contributor.
constexpr std::size_t kCoeditRowCap = 256;

std::optional<std::string> hex_of(const std::optional<Hash>& hash) {
  if (!hash) return std::nullopt;
  return hash->to_hex();
}

// Errors that mean the stored body itself cannot be had, as opposed to a store that is briefly
// unreachable (which the caller's retry should see).
bool body_unreadable(const VantrelError& error) {
  switch (error.kind()) {
    case ErrorKind::ContentMissing:
    case ErrorKind::Corrupt:
    case ErrorKind::Content:
    case ErrorKind::UnsupportedFormat:
      return true;
    default:
      return false;
  }
}

// What the write replaces: the old content's body (when the carry needs it) and its map.
struct OldState {
  std::optional<Hash> content;
  std::optional<Bytes> body;  // none: not needed, or unreadable (nothing is carried)
  BlameMap map;
};

// The new body's map: explicit, else carried line by line when both bodies are text, else wholly
// the writer's.
BlameMap new_map_for(const WriteCtx& ctx, const Bytes& data, const OldState& old,
                     const std::optional<BlameMap>& explicit_map) {
  if (explicit_map) return *explicit_map;
  const std::int64_t session = ctx.session.value_or(0);
  if (attribution::is_text(data.view())) {
    const std::string_view old_text = old.body ? old.body->view() : std::string_view();
    if (attribution::is_text(old_text)) {
      return attribution::diff_spans(old_text, old.map, data.view(), ctx.actor, session);
    }
  }
  const BlameRun whole{ctx.actor, session, data.size()};
  return BlameMap::from_spans(std::span<const BlameRun>(&whole, 1));
}

// The "coedit" rows of an explicit-span write: the first changed run of every contributor, then
// as many of the other changed runs, in order, as the cap leaves room for.
std::vector<attribution::ChangedRun> coedit_rows(const BlameMap& new_map, const BlameMap& old_map,
                                                 std::string_view path) {
  std::vector<attribution::ChangedRun> firsts;
  std::vector<attribution::ChangedRun> others;
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  for (attribution::ChangedRun& changed : new_map.changed_since(old_map)) {
    if (seen.emplace(changed.run.actor, changed.run.session).second) {
      firsts.push_back(changed);
    } else {
      others.push_back(changed);
    }
  }
  const std::size_t room = firsts.size() > kCoeditRowCap ? 0 : kCoeditRowCap - firsts.size();
  if (others.size() > room) {
    log::warn(
        "coedit checkpoint: op-log rows capped; every contributor is still recorded, but some of "
        "their individual runs are not",
        {{"path", path},
         {"contributors", firsts.size()},
         {"dropped", others.size() - room},
         {"cap", kCoeditRowCap}});
    others.resize(room);
  }
  firsts.insert(firsts.end(), others.begin(), others.end());
  return firsts;
}

// Where a write puts its file: the deepest existing directory on the way, the directories still
// to be made below it (none unless the base makes parents), the file's name, and the entries the
// look-up read to reach parent.
struct Place {
  std::int64_t parent = 0;
  std::vector<std::string_view> missing;
  std::string_view name;
  std::vector<EntrySeen> walked;
};

Result<Place> locate(const Fs& fs, std::string_view path, bool make_parents) {
  if (!make_parents) {
    Place place;
    VANTREL_TRY_ASSIGN(const ParentName at,
                       engine::detail::resolve_parent_noting(fs, path, place.walked));
    VANTREL_TRY(fs.ensure_dir(at.parent));
    place.parent = at.parent;
    place.name = at.name;
    return place;
  }
  VANTREL_TRY_ASSIGN(const std::vector<std::string_view> parts, Fs::split(path));
  if (parts.empty()) return VantrelError::InvalidPath(fmt("no basename in {}", path));
  // Errors name the parents as making them would: the text before the last component.
  auto parents_text = [&] {
    std::string_view text = path;
    while (text.size() > 1 && text.back() == '/')
      text.remove_suffix(1);
    return std::string(text.substr(0, text.rfind('/')));
  };
  Place place{fs.root, {}, parts.back(), {}};
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> child,
                       fs.meta->lookup(place.parent, parts[i]));
    if (!child) {
      place.missing.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end() - 1);
      return place;
    }
    VANTREL_TRY_ASSIGN(const std::optional<Inode> inode, fs.meta->get_inode(*child));
    if (!inode) return VantrelError::NotFound(parents_text());
    if (inode->kind != InodeKind::Dir) return VantrelError::NotADirectory(parents_text());
    place.walked.push_back(EntrySeen{place.parent, parts[i], *child});
    place.parent = *child;
  }
  VANTREL_TRY(fs.ensure_dir(place.parent));
  return place;
}

// Makes the directories names (each inside the one before, the first in parent) in txn; the
// innermost one, or parent when there are none. A taken name fails with AlreadyExists.
Result<std::int64_t> make_dirs_in(MetaTxn& txn, std::int64_t parent,
                                  const std::vector<std::string_view>& names) {
  for (const std::string_view name : names) {
    VANTREL_TRY(engine::validate_new_name(name));
    VANTREL_TRY_ASSIGN(const std::int64_t made, txn.create_inode(InodeKind::Dir, kDirMode, 0, 0));
    VANTREL_TRY(txn.add_dentry(parent, name, made));
    VANTREL_TRY(txn.set_times(parent, std::nullopt));
    parent = made;
  }
  return parent;
}

}  // namespace

Result<void> Fs::write_as_inner(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                                const std::optional<BlameMap>& explicit_map,
                                const WriteBase& base) const {
  VANTREL_TRY_ASSIGN(Place at, locate(*this, path, base.make_parents));
  if (at.missing.empty()) {
    VANTREL_TRY(check_quota_for_path(path, data.size()));
  } else {
    // Below directories still to be made the file is new too.
    VANTREL_TRY(check_quota(data.size(), at.missing.size() + 1));
  }
  const std::int64_t kept_at = clock->now_secs();
  VANTREL_TRY_ASSIGN(StoredBody stored, store_body(data));

  for (int pass = 0; pass < engine::kCreatorPasses; ++pass) {
    // A pass lost to a concurrent creator of a directory on the way adopts what it made; one that
    // found the way moved since it looked follows it as it is now.
    if (pass > 0) {
      VANTREL_TRY_ASSIGN(at, locate(*this, path, base.make_parents));
    }
    std::optional<Inode> existing;
    if (at.missing.empty()) {
      VANTREL_TRY_ASSIGN(existing, lookup_file_inode(at.parent, at.name, path));
    }
    if (existing && existing->kind == InodeKind::Symlink) {
      return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
    }
    if (existing && base.rule == WriteBase::Rule::Create) {
      return VantrelError::AlreadyExists(std::string(path));
    }

    OldState old;
    if (existing) old.content = existing->content;
    // The old body matters only to the line carry, which runs for text only; the old map also to
    // the changed runs of an explicit map.
    const bool carry = !explicit_map && attribution::is_text(data.view());
    if (old.content && (carry || explicit_map)) {
      VANTREL_TRY_ASSIGN(std::optional<std::string> runs,
                         meta->get_file_blame(*old.content, existing->ino));
      if (runs) old.map = BlameMap::decode(*runs);
    }
    if (old.content && carry) {
      Result<Bytes> body = read_body(*old.content);
      if (body.ok()) {
        old.body = std::move(body).value();
      } else if (body_unreadable(body.error())) {
        // A body that is gone or damaged must not pin the file forever: the new body is written
        // and attributed wholly to the writer, since nothing can be carried from it.
        log::warn(
            "the previous body cannot be read; the new body is attributed wholly to the "
            "writer",
            {{"path", path}, {"error", body.error().message()}});
        // No old body: the carry finds no line to keep.
      } else {
        return std::move(body).error();
      }
    }
    BlameMap new_map = new_map_for(ctx, data, old, explicit_map);
    // The observed content stays what the inode held, also when its body could not be read.
    const std::optional<Hash> observed = existing ? existing->content : std::nullopt;

    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    if (base.hooks && base.hooks->first) VANTREL_TRY(base.hooks->first(*txn));
    // The write lands where the path leads as it commits: a file or directory on the way moved
    // elsewhere since the look-up (out of the writer's reach, perhaps) takes nothing meant for it.
    if (existing) at.walked.push_back(EntrySeen{at.parent, at.name, existing->ino});
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(at.walked));
    if (existing) at.walked.pop_back();
    if (!stands) {
      VANTREL_TRY(txn->rollback());
      continue;
    }
    std::int64_t ino;
    if (existing) {
      ino = existing->ino;
    } else {
      Result<std::int64_t> dir = make_dirs_in(*txn, at.parent, at.missing);
      if (!dir.ok()) {
        if (dir.error().kind() != ErrorKind::AlreadyExists) return std::move(dir).error();
        VANTREL_TRY(txn->rollback());
        continue;  // another writer made a directory on the way: the next pass adopts it
      }
      Result<std::int64_t> created = create_file_in(*txn, *dir, at.name);
      if (!created.ok()) {
        if (created.error().kind() != ErrorKind::AlreadyExists) return std::move(created).error();
        VANTREL_TRY(txn->rollback());
        if (base.rule == WriteBase::Rule::Expected && !base.expected) {
          return VantrelError::Conflict(fmt("{} was created concurrently", path));
        }
        if (base.rule == WriteBase::Rule::Create) {
          return VantrelError::AlreadyExists(std::string(path));
        }
        continue;  // another writer created the name: the next pass reads what it wrote
      }
      ino = *created;
    }

    if (stored.content) VANTREL_TRY(txn->set_file_blame(*stored.content, ino, new_map.encode()));
    // A compare-and-set that missed: a file replaced since the lookup (a checkout, a remove and
    // a create) is no conflict, and the next pass compares with whatever holds the path now.
    auto replaced = [&]() -> Result<bool> {
      VANTREL_TRY(txn->rollback());
      if (!existing) return false;
      VANTREL_TRY_ASSIGN(const std::optional<Inode> still, meta->get_inode(ino));
      return !still;
    };
    switch (base.rule) {
      case WriteBase::Rule::Observed: {
        VANTREL_TRY_ASSIGN(const bool set,
                           txn->set_content_if(ino, observed, stored.content, stored.size));
        if (!set) {
          VANTREL_TRY_ASSIGN(const bool again, replaced());
          if (again) continue;
          return VantrelError::Conflict(
              fmt("{} was written concurrently; re-read it and write again", path));
        }
        break;
      }
      case WriteBase::Rule::Expected: {
        VANTREL_TRY_ASSIGN(const bool set,
                           txn->set_content_if(ino, base.expected, stored.content, stored.size));
        if (!set) {
          VANTREL_TRY_ASSIGN(const bool again, replaced());
          if (again) continue;
          return VantrelError::Conflict(fmt("{} changed since the write was based on it", path));
        }
        break;
      }
      case WriteBase::Rule::Overwrite:
      case WriteBase::Rule::Create: {
        Result<void> set = txn->set_content(ino, stored.content, stored.size);
        if (existing && !set.ok() && set.error().kind() == ErrorKind::NotFound) {
          VANTREL_TRY(txn->rollback());
          continue;  // replaced since the lookup: the next pass writes what holds the path now
        }
        VANTREL_TRY(std::move(set));
        break;
      }
    }

    EditOpInit row;
    row.session_id = ctx.session;
    row.actor_id = ctx.actor;
    row.tool_call_id = ctx.tool_call;
    row.ino = ino;
    row.path = std::string(path);
    row.op = "write";
    row.byte_start = 0;
    row.byte_len = static_cast<std::int64_t>(data.size());
    row.pre_hash = hex_of(observed);
    row.post_hash = hex_of(stored.content);
    row.ts = clock->now_secs();
    VANTREL_TRY(txn->append_edit_op(row));
    if (explicit_map) {
      for (const attribution::ChangedRun& changed : coedit_rows(new_map, old.map, path)) {
        EditOpInit coedit = row;
        coedit.session_id = changed.run.session == 0
                                ? std::nullopt
                                : std::optional<std::int64_t>(changed.run.session);
        coedit.actor_id = changed.run.actor;
        coedit.op = "coedit";
        coedit.byte_start = static_cast<std::int64_t>(changed.offset);
        coedit.byte_len = static_cast<std::int64_t>(changed.run.len);
        VANTREL_TRY(txn->append_edit_op(coedit));
      }
    }
    if (base.hooks && base.hooks->landed) VANTREL_TRY(base.hooks->landed(*txn, ino));
    if (base.hooks && base.hooks->last) VANTREL_TRY(base.hooks->last(*txn));
    VANTREL_TRY(engine::detail::confirm_body(*this, stored, kept_at));
    VANTREL_TRY(checkpoint());
    return txn->commit();
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent creators", path));
}

Result<void> Fs::write_as(const WriteCtx& ctx, std::string_view path, const Bytes& data) const {
  // An id that names no actor stored in a blame map would fail every later blame of the file.
  VANTREL_TRY(ensure_registered(ctx));
  return retry::retrying("write_as", [&] {
    return write_as_inner(ctx, path, data, std::nullopt, WriteBase::observed());
  });
}

Result<void> Fs::write_as_blamed(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                                 std::span<const BlameRun> spans) const {
  VANTREL_TRY(ensure_registered(ctx));
  if (!attribution::is_text(data.view())) {
    return VantrelError::InvalidArgument("write_as_blamed requires UTF-8 text");
  }
  std::uint64_t covered = 0;
  for (const BlameRun& span : spans) {
    if (span.len > std::numeric_limits<std::uint64_t>::max() - covered) {
      // A sum past 64 bits can cover no real body; it must not wrap round to the body's length.
      covered = std::numeric_limits<std::uint64_t>::max();
      break;
    }
    covered += span.len;
  }
  if (covered != data.size()) {
    return VantrelError::InvalidArgument(
        fmt("write_as_blamed: spans cover {} bytes for {}-byte content", covered, data.size()));
  }
  // Every author the map will name must be registered (a span of no bytes names nobody).
  std::set<std::int64_t> authors;
  for (const BlameRun& span : spans) {
    if (span.len > 0 && span.actor != ctx.actor) authors.insert(span.actor);
  }
  for (const std::int64_t author : authors) {
    VANTREL_TRY(ensure_registered(WriteCtx{author, std::nullopt, std::nullopt}));
  }
  return write_as_inner(ctx, path, data, BlameMap::from_spans(spans), WriteBase::overwrite());
}

}  // namespace vantrel

namespace vantrel::engine {

namespace {

// The streamed body's file landing, judged by the grants in judged. Each pass looks the path up
// afresh and lands only while every entry it read still stands.
Result<void> land_streamed(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                           const StoredBody& stored, std::int64_t kept_at, const std::string& runs,
                           acl::Judged& judged) {
  std::vector<EntrySeen> walked;
  for (int pass = 0; pass < kCreatorPasses; ++pass) {
    VANTREL_TRY_ASSIGN(const ParentName at, detail::resolve_parent_noting(fs, path, walked));
    VANTREL_TRY(fs.ensure_dir(at.parent));
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> existing,
                       fs.lookup_file(at.parent, at.name, path));
    std::optional<Hash> pre;
    if (existing) {
      VANTREL_TRY_ASSIGN(std::optional<Inode> inode, fs.meta->get_inode(*existing));
      if (inode && inode->kind == InodeKind::Symlink) {
        return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
      }
      if (inode) pre = inode->content;
    }
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    VANTREL_TRY(judged.confirm(*txn));
    if (existing) walked.push_back(EntrySeen{at.parent, at.name, *existing});
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(walked));
    if (!stands) {
      // Moved since the look-up: the next pass follows the path as it is now.
      VANTREL_TRY(txn->rollback());
      continue;
    }
    std::int64_t ino;
    if (existing) {
      ino = *existing;
    } else {
      Result<std::int64_t> created = fs.create_file_in(*txn, at.parent, at.name);
      if (!created.ok()) {
        if (created.error().kind() != ErrorKind::AlreadyExists) return std::move(created).error();
        VANTREL_TRY(txn->rollback());
        continue;
      }
      ino = *created;
    }
    if (stored.content) VANTREL_TRY(txn->set_file_blame(*stored.content, ino, runs));
    Result<void> set = txn->set_content(ino, stored.content, stored.size);
    if (existing && !set.ok() && set.error().kind() == ErrorKind::NotFound) {
      // Replaced since the lookup: the next pass writes whatever holds the path now.
      VANTREL_TRY(txn->rollback());
      continue;
    }
    VANTREL_TRY(std::move(set));
    EditOpInit row;
    row.session_id = ctx.session;
    row.actor_id = ctx.actor;
    row.tool_call_id = ctx.tool_call;
    row.ino = ino;
    row.path = std::string(path);
    row.op = "write";
    row.byte_start = 0;
    constexpr std::uint64_t kI64Max = std::numeric_limits<std::int64_t>::max();
    row.byte_len = static_cast<std::int64_t>(stored.size > kI64Max ? kI64Max : stored.size);
    row.pre_hash = hex_of(pre);
    row.post_hash = hex_of(stored.content);
    row.ts = fs.clock->now_secs();
    VANTREL_TRY(txn->append_edit_op(row));
    VANTREL_TRY(detail::confirm_body(fs, stored, kept_at));
    VANTREL_TRY(checkpoint());
    return txn->commit();
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent creators", path));
}

}  // namespace

Result<void> write_reader_as(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                             HostFile source) {
  VANTREL_TRY(fs.ensure_registered(ctx));
  // The check before the upload spares a refused actor the upload; the decision that counts is
  // confirmed in the transaction that lands the file, however long the upload took.
  acl::Judged before_upload;
  VANTREL_TRY(fs.ensure_may_write_at(ctx, "write a file", path, &before_upload));
  // A path that leads nowhere is refused before the upload; the landing looks it up again.
  VANTREL_TRY_ASSIGN(const ParentName at, fs.resolve_parent(path));
  VANTREL_TRY(fs.ensure_dir(at.parent));
  const std::int64_t kept_at = fs.clock->now_secs();
  VANTREL_TRY_ASSIGN(StoredBody stored, fs.stream_body(std::move(source), path));
  VANTREL_TRY(fs.check_quota_for_path(path, stored.size));
  // A streamed import replaces wholesale: nothing of an old body is read or carried.
  const BlameRun whole{ctx.actor, ctx.session.value_or(0), stored.size};
  const std::string runs = BlameMap::from_spans(std::span<const BlameRun>(&whole, 1)).encode();

  bool first_round = true;
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    if (first_round) {
      first_round = false;
      judged = before_upload;
    } else {
      VANTREL_TRY(fs.ensure_may_write_at(ctx, "write a file", path, &judged));
    }
    return land_streamed(fs, ctx, path, stored, kept_at, runs, judged);
  });
}

}  // namespace vantrel::engine
