// Acceptance of suggestions and write-policy routing. Acceptance lands the proposal attributed to
// its author, and the same transaction moves the row from pending to accepted and appends the
// "accept" event: of two reviewers racing, exactly one lands and resolves, and the other's landing
// rolls back. The supersede pass of the path's other suggestions follows on its own.
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace review {
EventInit review_event(const Fs& fs, std::string_view kind, const Suggestion& s,
                       std::optional<std::int64_t> actor, std::optional<std::int64_t> session);
bool same_base(const std::optional<std::string>& base, const std::optional<std::string>& current);
VantrelError superseded_conflict(const Suggestion& s);
}  // namespace review

namespace {

// Still pending right before landing: a suggestion that another reviewer resolved while this
// acceptance ran its checks does not even store its body.
Result<void> ensure_still_pending(const Fs& fs, const Suggestion& s) {
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, fs.get_suggestion(s.id));
  if (now && now->status == SuggestionStatus::Pending) return {};
  return fs.already_resolved(s.id);
}

// What one removal attempt of an accepted deletion found.
enum class Removal {
  Removed,
  Changed,  // the entry or the file's body moved on from what was read: nothing removed
  Moved,    // a directory on the way moved since the look-up: nothing removed, look it up again
};

// Removes the entry at path for ctx only while it still names inode, every entry walked to reach
// parent still stands (a directory moved elsewhere since, out of the reviewer's reach perhaps,
// keeps what it holds) and, for a regular file, its content is still the one read. A directory
// must still be empty (NotEmpty otherwise). The trash entry (when trash is on) is made in the
// removal's transaction, of what it removes; a "remove" edit row follows the removal. hooks run
// in the removal's transaction.
Result<Removal> remove_entry_if(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                                std::int64_t parent, std::string_view name,
                                std::span<const EntrySeen> walked, const Inode& inode,
                                const TxnHooks* hooks) {
  engine::detail::RemovalCapture capture;
  VANTREL_TRY_ASSIGN(capture.entry, fs.trash_entry_for(path, ctx));
  auto attempt = [&]() -> Result<Removal> {
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    if (hooks && hooks->first) VANTREL_TRY(hooks->first(*txn));
    VANTREL_TRY(txn->set_times(parent, std::nullopt));
    VANTREL_TRY_ASSIGN(const bool stands, txn->entries_stand(walked));
    if (!stands) {
      VANTREL_TRY(txn->rollback());
      return Removal::Moved;
    }
    if (inode.kind == InodeKind::File) {
      // A same-value compare-and-set: it holds the inode's row and tells whether the body is
      // still the one the suggestion was based on.
      VANTREL_TRY_ASSIGN(const bool same,
                         txn->set_content_if(inode.ino, inode.content, inode.content, inode.size));
      if (!same) {
        VANTREL_TRY(txn->rollback());
        return Removal::Changed;
      }
    }
    VANTREL_TRY_ASSIGN(const bool removed, txn->remove_dentry_if(parent, name, inode.ino));
    if (!removed) {
      VANTREL_TRY(txn->rollback());
      return Removal::Changed;
    }
    if (inode.kind == InodeKind::Dir) {
      VANTREL_TRY(engine::detail::capture_in(*txn, inode.ino, capture));
      VANTREL_TRY_ASSIGN(const bool deleted, txn->delete_inode_if_childless(inode.ino));
      if (!deleted) return VantrelError::NotEmpty(std::string(path));
    } else {
      VANTREL_TRY_ASSIGN(const std::int64_t left, txn->adjust_nlink(inode.ino, -1));
      VANTREL_TRY(engine::detail::capture_in(*txn, inode.ino, capture));
      if (left <= 0) {
        VANTREL_TRY(txn->delete_inode(inode.ino));
        // What an open kept of the file goes with its last name, as on every removal road.
        VANTREL_TRY(engine::detail::drop_document_rows(*txn, path));
      }
    }
    if (hooks && hooks->last) VANTREL_TRY(hooks->last(*txn));
    VANTREL_TRY(txn->commit());
    return Removal::Removed;
  };
  VANTREL_TRY_ASSIGN(const Removal done, attempt());
  if (done != Removal::Removed) return done;
  EditOpInit row;
  row.session_id = ctx.session;
  row.actor_id = ctx.actor;
  row.tool_call_id = ctx.tool_call;
  row.ino = inode.ino;
  row.path = std::string(path);
  row.op = "remove";
  if (inode.content) row.pre_hash = inode.content->to_hex();
  row.ts = fs.clock->now_secs();
  VANTREL_TRY(fs.meta->append_edit_op(row));
  return Removal::Removed;
}

// The removal of an accepted deletion, conditional on the suggestion's base: a regular file goes
// only while it still holds the base content (false otherwise). Directories and links carry no
// content, so the base check already made is all there is to compare. The path is looked up again
// while a directory on the way moves under the removal.
Result<bool> remove_at_base(const Fs& fs, const WriteCtx& ctx, const Suggestion& s,
                            const TxnHooks* hooks) {
  for (int pass = 0; pass < engine::kCreatorPasses; ++pass) {
    std::vector<EntrySeen> walked;
    VANTREL_TRY_ASSIGN(const ParentName at,
                       engine::detail::resolve_parent_noting(fs, s.path, walked));
    VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> ino, fs.meta->lookup(at.parent, at.name));
    if (!ino) return false;  // gone since the base was compared
    VANTREL_TRY_ASSIGN(const std::optional<Inode> inode, fs.meta->get_inode(*ino));
    if (!inode) return false;
    if (inode->kind == InodeKind::File) {
      const std::optional<std::string> hex =
          inode->content ? std::optional<std::string>(inode->content->to_hex()) : std::nullopt;
      if (!review::same_base(s.base_hash, hex)) return false;
    }
    VANTREL_TRY_ASSIGN(const Removal done,
                       remove_entry_if(fs, ctx, s.path, at.parent, at.name, walked, *inode, hooks));
    if (done != Removal::Moved) return done == Removal::Removed;
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent changes", s.path));
}

// A landing that cannot happen because the file moved on from the suggestion's base marks the row
// superseded (mark_superseded), unless the row is no longer pending: the move is then most likely
// another reviewer's landing of this very suggestion, and the answer is the status it left.
Result<void> supersede_unless_resolved(const Fs& fs, const Suggestion& s) {
  Result<bool> won = fs.meta->resolve_suggestion(s.id, SuggestionStatus::Superseded, std::nullopt,
                                                 fs.clock->now_secs());
  if (won.ok() && !won.value()) return fs.already_resolved(s.id);
  // Only the resolution that retired the row appends the event; failures are dropped, as
  // mark_superseded drops them.
  if (won.ok()) {
    (void)fs.record_event(review::review_event(fs, "supersede", s, s.actor_id, s.session_id));
  }
  return review::superseded_conflict(s);
}

}  // namespace

Result<void> Fs::apply_byte_suggestion(const Suggestion& s, const WriteCtx& landing,
                                       const TxnHooks* hooks) const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> current, current_content_hex(s.path));
  if (!review::same_base(s.base_hash, current)) return supersede_unless_resolved(*this, s);
  std::optional<Hash> expected;
  if (s.base_hash) {
    expected = Hash::from_hex(*s.base_hash);
    if (!expected) return VantrelError::Metadata("bad base hash");
  }
  if (!s.proposed_hash) {
    VANTREL_TRY(ensure_still_pending(*this, s));
    VANTREL_TRY_ASSIGN(const bool removed, remove_at_base(*this, landing, s, hooks));
    if (!removed) return supersede_unless_resolved(*this, s);
    return {};
  }
  const std::optional<Hash> proposed = Hash::from_hex(*s.proposed_hash);
  if (!proposed) return VantrelError::Metadata("bad proposed hash");
  VANTREL_TRY_ASSIGN(const Bytes body, content_bytes(*proposed));
  VANTREL_TRY(ensure_still_pending(*this, s));
  Result<void> written = write_as_inner(landing, s.path, body, std::nullopt,
                                        WriteBase::expecting(expected).with(hooks));
  if (!written.ok() && written.error().kind() == ErrorKind::Conflict) {
    // Only a file that moved on from the base retires the suggestion: a landing refused for
    // another reason (the reviewer's grants changed under it, a directory on the way kept moving)
    // leaves it pending, and the caller decides again.
    VANTREL_TRY_ASSIGN(const std::optional<std::string> now, current_content_hex(s.path));
    if (!review::same_base(s.base_hash, now)) return supersede_unless_resolved(*this, s);
  }
  return written;
}

TxnHooks Fs::acceptance_hooks(std::int64_t id, std::int64_t reviewer,
                              std::optional<EventInit> event, bool* lost,
                              acl::Judged* judged) const {
  TxnHooks hooks;
  // The resolution and its event share one time stamp, read when the landing's transaction runs.
  auto ts = std::make_shared<std::int64_t>(0);
  // First, so that a reviewer that lost learns it before a compare-and-set of the landing fails
  // on the winner's content (which would read as a stale base).
  hooks.first = [this, id, reviewer, ts, lost, judged](MetaTxn& txn) -> Result<void> {
    if (judged) VANTREL_TRY(judged->confirm(txn));
    *ts = clock->now_secs();
    VANTREL_TRY_ASSIGN(const bool won,
                       txn.resolve_suggestion(id, SuggestionStatus::Accepted, reviewer, *ts));
    if (won) return {};
    *lost = true;
    // Not a Conflict: a landing maps those to a stale base. The caller answers already_resolved.
    return VantrelError::InvalidArgument(fmt("suggestion #{} is no longer pending", id));
  };
  if (event) {
    hooks.last = [event = std::move(*event), ts](MetaTxn& txn) -> Result<void> {
      VANTREL_TRY(txn.append_event(event, *ts));
      return {};
    };
  }
  return hooks;
}

Result<void> Fs::already_resolved(std::int64_t id) const {
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, get_suggestion(id));
  if (!now) return VantrelError::NotFound(fmt("suggestion #{}", id));
  return VantrelError::InvalidArgument(
      fmt("suggestion #{} is already {}", id, to_string(now->status)));
}

Result<void> Fs::accept_suggestion(std::int64_t id, const WriteCtx& reviewer) const {
  VANTREL_TRY(ensure_registered(reviewer));
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> found, get_suggestion(id));
  if (!found) return VantrelError::NotFound(fmt("suggestion #{}", id));
  const Suggestion& s = *found;
  if (s.status != SuggestionStatus::Pending) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} is already {}", id, to_string(s.status)));
  }
  // The landing goes through only while the grants that let the reviewer accept still hold in
  // its transaction; a change committed before it decides again.
  return acl::judged_afresh(
      [&](acl::Judged& judged) -> Result<void> { return accept_judged(s, reviewer, judged); });
}

Result<void> Fs::accept_judged(const Suggestion& s, const WriteCtx& reviewer,
                               acl::Judged& judged) const {
  const std::int64_t id = s.id;
  VANTREL_TRY(ensure_may_write_at(reviewer, "accept suggestions for", s.path, &judged));
  if (reviewer.actor == s.actor_id) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} cannot be accepted by its author (actor {}); acceptance requires a "
            "different reviewer",
            id, s.actor_id));
  }
  switch (s.kind) {
    case SuggestionKind::CrdtTree:
      return VantrelError::InvalidArgument(
          fmt("suggestion #{} is a tree-shaped co-edit proposal; vantrel cannot serialize a tree "
              "to bytes, so accept it with accept_coedit_tree_suggestion (which takes the host's "
              "body and spans, like checkpoint_coedit_tree does)",
              id));
    case SuggestionKind::Crdt:
      break;
    case SuggestionKind::Bytes:
      break;
  }
  const WriteCtx landing{s.actor_id, s.session_id, std::nullopt};
  bool lost = false;
  const TxnHooks hooks = acceptance_hooks(
      id, reviewer.actor,
      review::review_event(*this, "accept", s, reviewer.actor, reviewer.session), &lost, &judged);
  Result<void> landed = ok();
  if (s.kind == SuggestionKind::Crdt) {
    landed = apply_coedit_suggestion(s, landing, &hooks);
  } else {
    // The landing, the resolution and the event are one transaction: a backend that asks for a
    // retry has rolled all of it back, so the whole acceptance runs again from its base check.
    landed = retry::retrying(s.proposed_hash ? "write_as" : "remove",
                             [&] { return apply_byte_suggestion(s, landing, &hooks); });
  }
  if (lost) return already_resolved(id);
  if (!landed.ok() && s.kind == SuggestionKind::Crdt) {
    // The document may have failed to take the proposal because another reviewer landed it
    // meanwhile (after this one loaded the document): that reviewer's outcome is the answer.
    VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, get_suggestion(id));
    if (!now || now->status != SuggestionStatus::Pending) return already_resolved(id);
  }
  VANTREL_TRY(std::move(landed));
  // From here on the suggestion stays accepted and its content landed, whatever fails.
  VANTREL_TRY(supersede_stale_byte_suggestions(s.path, id));
  return {};
}

// ---- Write-policy routing ----------------------------------------------------------------------

namespace {

// The actor's permissions at the path as checks see it (its syntactic normal form), under the
// generation noted in judged.
Result<Perms> routing_perms(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                            acl::Judged& judged) {
  VANTREL_TRY_ASSIGN(judged.generation, fs.acl_generation());
  return fs.checked_perms_under(judged.generation, ctx.actor, path, &judged);
}

}  // namespace

Result<RoutedEdit> Fs::write_or_propose(const WriteCtx& ctx, std::string_view path,
                                        const Bytes& data,
                                        std::optional<std::string> summary) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<RoutedEdit> {
    VANTREL_TRY_ASSIGN(const Perms perms, routing_perms(*this, ctx, path, judged));
    if (perms.write()) {
      // The missing parents come into being with the file, in its transaction: a write that
      // fails leaves no directory behind, and the parents are the path's components before its
      // name (a trailing '/' names no directory, as on every write road).
      TxnHooks hooks;
      hooks.first = judged.confirming();
      VANTREL_TRY(retry::retrying("write_as", [&] {
        return write_as_inner(ctx, path, data, std::nullopt,
                              WriteBase::observed().making_parents().with(&hooks));
      }));
      return RoutedEdit{};
    }
    if (perms.propose()) {
      VANTREL_TRY_ASSIGN(const std::int64_t id, suggest(ctx, path, data, summary, &judged));
      return RoutedEdit{id};
    }
    return VantrelError::Denied(
        fmt("actor {} may not write or propose at {} (effective permissions: {})", ctx.actor, path,
            perms.to_string()));
  });
}

Result<RoutedEdit> Fs::remove_or_propose(const WriteCtx& ctx, std::string_view path,
                                         std::optional<std::string> summary) const {
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<RoutedEdit> {
    VANTREL_TRY_ASSIGN(const Perms perms, routing_perms(*this, ctx, path, judged));
    if (perms.write()) {
      VANTREL_TRY(remove_as_unchecked(ctx, path, judged.confirming()));
      return RoutedEdit{};
    }
    if (perms.propose()) {
      VANTREL_TRY_ASSIGN(const std::int64_t id, suggest_delete(ctx, path, summary, &judged));
      return RoutedEdit{id};
    }
    return VantrelError::Denied(
        fmt("actor {} may not remove or propose removal at {} (effective permissions: {})",
            ctx.actor, path, perms.to_string()));
  });
}

}  // namespace vantrel
