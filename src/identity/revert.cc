// Session revert: removes, from every file one session touched, exactly the lines that session
// wrote wholly, and keeps everything else with its blame. Candidates come from the session's
// edit-operation rows; each file is decided from its current blame map and rewritten in a
// transaction of its own, compare-and-set on the content that was read, so a write that lands
// meanwhile is kept (the file is skipped) instead of being overwritten by the revert.
#include <functional>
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

// The reviewer of a checked revert: its context, and the checks that admit the revert at all
// (noting the generation they decided under in the Judged given).
struct Reviewer {
  const WriteCtx& ctx;
  std::function<Result<void>(acl::Judged&)> admit;
};

// Reverts one candidate file: whether it was rewritten. A reviewer's right there is decided under
// judged's generation and confirmed in the rewrite's transaction, with the path it was decided at
// (moved: that path no longer led to the file when the rewrite came to land).
Result<bool> revert_file(const Fs& fs, std::int64_t actor, std::int64_t session,
                         const std::optional<Scope>& scope, const Reviewer* reviewer,
                         acl::Judged& judged, const Candidate& c, bool* moved) {
  VANTREL_TRY_ASSIGN(const std::optional<Inode> inode, fs.meta->get_inode(c.ino));
  if (!inode || !inode->content) return false;  // removed, empty, or not a file

  // The entries that lead to where the reviewer's right was checked; the rewrite lands only while
  // they stand.
  std::optional<std::string> now;
  std::vector<EntrySeen> walked;
  if (reviewer) {
    // The recorded path is where the session wrote; the reviewer's right is checked where the
    // file is now, so a file moved out of the reviewer's reach stays as it is.
    VANTREL_TRY_ASSIGN(now, fs.vfs_path_of(c.ino));
    bool allowed = now.has_value() && (!scope || in_scope(*scope, *now));
    if (allowed) {
      VANTREL_TRY_ASSIGN(
          const Perms perms,
          fs.checked_perms_under(judged.generation, reviewer->ctx.actor, *now, &judged));
      allowed = perms.write();
    }
    if (!allowed) {
      log::warn("revert skipped a file outside the reviewer's reach",
                {{"path", c.path}, {"ino", c.ino}, {"reviewer", reviewer->ctx.actor}});
      return false;
    }
    Result<ParentName> at = engine::detail::resolve_parent_noting(fs, *now, walked);
    if (!at.ok() && at.error().kind() != ErrorKind::NotFound) return std::move(at).error();
    // Moved since its path was read: the walk of the path judged leads elsewhere.
    if (!at.ok()) {
      *moved = true;
      return false;
    }
    walked.push_back(EntrySeen{at->parent, at->name, c.ino});
  }

  VANTREL_TRY_ASSIGN(const std::optional<std::string> runs,
                     fs.meta->get_file_blame(*inode->content, c.ino));
  if (!runs) return false;
  const BlameMap map = BlameMap::decode(*runs);
  VANTREL_TRY_ASSIGN(const Bytes body, fs.read_body(*inode->content));
  const std::string_view text = body.view();
  if (!attribution::is_text(text)) return false;
  if (map.total() != body.size()) return false;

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
  if (!dropped) return false;

  const std::int64_t kept_at = fs.clock->now_secs();
  VANTREL_TRY_ASSIGN(const StoredBody stored, fs.store_body(Bytes(std::move(kept))));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
  if (reviewer) {
    VANTREL_TRY(judged.confirm(*txn));
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(walked));
    if (!stands) {
      VANTREL_TRY(txn->rollback());
      *moved = true;
      return false;
    }
  }
  VANTREL_TRY_ASSIGN(const bool set,
                     txn->set_content_if(c.ino, inode->content, stored.content, stored.size));
  if (!set) {
    VANTREL_TRY(txn->rollback());
    log::warn("revert skipped a file that changed after it was read; the newer write is kept",
              {{"path", c.path}, {"ino", c.ino}});
    return false;
  }
  if (stored.content) {
    VANTREL_TRY(
        txn->set_file_blame(*stored.content, c.ino, BlameMap::from_spans(kept_runs).encode()));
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
  return true;
}

// reviewer: the context of a checked revert, which touches only files whose current path lies
// inside the scope and where it holds write, each as of the transaction that rewrites it; null for
// the unchecked one.
Result<std::vector<std::string>> revert(const Fs& fs, std::int64_t actor, std::int64_t session,
                                        const std::optional<Scope>& scope,
                                        const Reviewer* reviewer) {
  acl::Judged judged;
  if (reviewer) VANTREL_TRY(reviewer->admit(judged));
  VANTREL_TRY_ASSIGN(const std::vector<EditOp> ops, fs.meta->list_edit_ops(actor, session));
  std::vector<Candidate> candidates;
  std::unordered_set<std::int64_t> seen;
  for (const EditOp& op : ops) {
    if (scope && !in_scope(*scope, op.path)) continue;
    if (seen.insert(op.ino).second) candidates.push_back({op.ino, op.path});
  }

  std::vector<std::string> changed;
  for (const Candidate& c : candidates) {
    for (int round = 1;; ++round) {
      bool moved = false;
      Result<bool> done = revert_file(fs, actor, session, scope, reviewer, judged, c, &moved);
      if ((judged.moved || moved) && round < acl::kJudgedRounds) {
        // The grants, or the file's place, moved before the rewrite's transaction: decided again
        // from what they are now.
        judged = acl::Judged{};
        VANTREL_TRY(reviewer->admit(judged));
        continue;
      }
      VANTREL_TRY_ASSIGN(const bool rewritten, std::move(done));
      if (rewritten) changed.push_back(c.path);
      break;
    }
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
    const Reviewer reviewer{ctx, [&](acl::Judged& judged) {
                              return ensure_may_write_workspace(
                                  ctx, "revert a session across every path", &judged);
                            }};
    return revert(*this, actor, session, std::nullopt, &reviewer);
  }
  VANTREL_TRY(ensure_may_write_at(ctx, "revert edits under", *prefix));
  VANTREL_TRY_ASSIGN(const Scope scope, Scope::at(*prefix));
  // The scope decides which files are reverted, so the reviewer must hold write at the scope as
  // normalised too, not only at the text it gave; both under one generation.
  const std::string scope_path = scope.is_whole() ? std::string("/") : scope.root();
  VANTREL_TRY_ASSIGN(const std::string raw_normal, acl::normalise(*prefix));
  const Reviewer reviewer{
      ctx, [&](acl::Judged& judged) -> Result<void> {
        VANTREL_TRY(ensure_may_write_at(ctx, "revert edits under", *prefix, &judged));
        if (raw_normal == scope_path) return {};
        const std::uint64_t generation = judged.generation;
        VANTREL_TRY(ensure_may_write_at(ctx, "revert edits under", scope_path, &judged));
        // The first reading is what is confirmed: a change between the
        // two readings then moves it, and both are decided again.
        judged.generation = generation;
        return {};
      }};
  return revert(*this, actor, session, normal_scope(scope), &reviewer);
}

}  // namespace vantrel
