// Session revert: removes, from every file one session touched, exactly the lines that session
// wrote wholly, and keeps everything else with its blame. Candidates come from the session's
// edit-operation rows; each file is decided from its current blame map and rewritten in a
// transaction of its own, compare-and-set on the content that was read, so a write that lands
// meanwhile is kept (the file is skipped) instead of being overwritten by the revert.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

using attribution::BlameMap;
using attribution::BlameRun;
using engine::detail::checkpoint;

namespace {

struct Candidate {
  std::int64_t ino = 0;
  std::string path;  // as the session's first qualifying row recorded it
};

// Paths are recorded as their writers spelled them ("//tenant-a//x"), so the scope compares normal
// forms: its root's and the path's. A recorded path that has none (a row from elsewhere) is in no
// bounded scope.
Scope normal_scope(Scope scope) {
  if (scope.is_whole()) return scope;
  Result<std::string> normal = acl::normalise(scope.root());
  if (!normal.ok()) return scope;  // names nothing a write could have made
  Result<Scope> rebuilt = Scope::at(normal.value());
  return rebuilt.ok() ? std::move(rebuilt).value() : scope;
}

bool in_scope(const Scope& scope, std::string_view path) {
  if (scope.is_whole()) return true;
  Result<std::string> normal = acl::normalise(path);
  return normal.ok() && scope.contains(normal.value());
}

// reviewer: the context of a checked revert, which touches only files whose current path lies
// inside the scope and where it holds write; null for the unchecked one.
Result<std::vector<std::string>> revert(const Fs& fs, std::int64_t actor, std::int64_t session,
                                        const std::optional<Scope>& scope,
                                        const WriteCtx* reviewer) {
  VANTREL_TRY_ASSIGN(const std::vector<EditOp> ops, fs.meta->list_edit_ops(actor, session));
  std::vector<Candidate> candidates;
  std::unordered_set<std::int64_t> seen;
  for (const EditOp& op : ops) {
    if (scope && !in_scope(*scope, op.path)) continue;
    if (seen.insert(op.ino).second) candidates.push_back({op.ino, op.path});
  }

  std::vector<std::string> changed;
  for (const Candidate& c : candidates) {
    VANTREL_TRY_ASSIGN(const std::optional<Inode> inode, fs.meta->get_inode(c.ino));
    if (!inode || !inode->content) continue;  // removed, empty, or not a file

    if (reviewer) {
      // The recorded path is where the session wrote; the reviewer's right is checked where the
      // file is now, so a file moved out of the reviewer's reach stays as it is.
      VANTREL_TRY_ASSIGN(const std::optional<std::string> now, fs.vfs_path_of(c.ino));
      bool allowed = now.has_value() && (!scope || in_scope(*scope, *now));
      if (allowed) {
        VANTREL_TRY_ASSIGN(const Perms perms, fs.checked_perms(reviewer->actor, *now));
        allowed = perms.write();
      }
      if (!allowed) {
        log::warn("revert skipped a file outside the reviewer's reach",
                  {{"path", c.path}, {"ino", c.ino}, {"reviewer", reviewer->actor}});
        continue;
      }
    }

    VANTREL_TRY_ASSIGN(const std::optional<std::string> runs,
                       fs.meta->get_blob_blame(*inode->content));
    if (!runs) continue;
    const BlameMap map = BlameMap::decode(*runs);
    VANTREL_TRY_ASSIGN(const Bytes body, fs.read_body(*inode->content));
    const std::string_view text = body.view();
    if (!attribution::is_text(text)) continue;
    if (map.total() != body.size()) continue;

    std::string kept;
    kept.reserve(text.size());
    std::vector<BlameRun> kept_runs;
    bool dropped = false;
    std::uint64_t offset = 0;
    for (std::string_view line : attribution::split_lines(text)) {
      std::vector<BlameRun> slice = map.slice(offset, line.size());
      offset += line.size();
      bool wholly_session = !slice.empty();
      for (const BlameRun& run : slice) {
        if (run.actor != actor || run.session != session) {
          wholly_session = false;
          break;
        }
      }
      if (wholly_session) {
        dropped = true;
        continue;
      }
      kept.append(line);
      kept_runs.insert(kept_runs.end(), slice.begin(), slice.end());
    }
    if (!dropped) continue;

    const std::int64_t kept_at = fs.clock->now_secs();
    VANTREL_TRY_ASSIGN(const StoredBody stored, fs.store_body(Bytes(std::move(kept))));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    VANTREL_TRY_ASSIGN(const bool set,
                       txn->set_content_if(c.ino, inode->content, stored.content, stored.size));
    if (!set) {
      VANTREL_TRY(txn->rollback());
      log::warn("revert skipped a file that changed after it was read; the newer write is kept",
                {{"path", c.path}, {"ino", c.ino}});
      continue;
    }
    if (stored.content) {
      VANTREL_TRY(txn->set_blob_blame(*stored.content, BlameMap::from_spans(kept_runs).encode()));
    }
    EditOpInit row;
    row.actor_id = actor;
    row.ino = c.ino;
    row.path = c.path;
    row.op = "revert";
    row.byte_start = 0;
    row.byte_len = static_cast<std::int64_t>(stored.size);
    if (stored.content) row.post_hash = stored.content->to_hex();
    row.ts = fs.clock->now_secs();
    VANTREL_TRY(txn->append_edit_op(row));
    VANTREL_TRY(engine::detail::confirm_body(fs, stored, kept_at, "revert"));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    changed.push_back(c.path);
  }
  return changed;
}

}  // namespace

Result<std::vector<std::string>> Fs::revert_session(std::int64_t actor, std::int64_t session,
                                                    std::optional<std::string_view> prefix) const {
  std::optional<Scope> scope;
  if (prefix) {
    VANTREL_TRY_ASSIGN(scope, Scope::at(*prefix));
  }
  if (scope) scope = normal_scope(std::move(*scope));
  return revert(*this, actor, session, scope, nullptr);
}

Result<std::vector<std::string>> Fs::revert_session_as(
    const WriteCtx& ctx, std::int64_t actor, std::int64_t session,
    std::optional<std::string_view> prefix) const {
  VANTREL_TRY(ensure_registered(ctx));
  if (!prefix) {
    VANTREL_TRY(ensure_may_write_workspace(ctx, "revert a session across every path"));
    return revert(*this, actor, session, std::nullopt, &ctx);
  }
  VANTREL_TRY(ensure_may_write_at(ctx, "revert edits under", *prefix));
  VANTREL_TRY_ASSIGN(const Scope scope, Scope::at(*prefix));
  // The scope decides which files are reverted, so the reviewer must hold write at the scope as
  // normalised too, not only at the text it gave.
  const std::string scope_path = scope.is_whole() ? std::string("/") : scope.root();
  VANTREL_TRY_ASSIGN(const std::string raw_normal, acl::normalise(*prefix));
  if (raw_normal != scope_path) {
    VANTREL_TRY(ensure_may_write_at(ctx, "revert edits under", scope_path));
  }
  return revert(*this, actor, session, normal_scope(scope), &ctx);
}

}  // namespace vantrel
