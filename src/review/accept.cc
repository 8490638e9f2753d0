// Acceptance of suggestions and write-policy routing. Acceptance lands the proposal first,
// attributed to its author, and resolves the row afterwards; the conditional resolution alone
// decides between concurrent reviewers, so a reviewer that loses after landing is told that the
// content has landed. No two steps share a metadata transaction.
#include <memory>
#include <utility>

#include "core/engine.h"
#include "core/text.h"

namespace vantrel {

namespace review {
EventInit review_event(const Fs& fs, std::string_view kind, const Suggestion& s,
                       std::optional<std::int64_t> actor, std::optional<std::int64_t> session);
bool same_base(const std::optional<std::string>& base, const std::optional<std::string>& current);
}  // namespace review

namespace {

// Still pending right before landing: a suggestion that another reviewer resolved while this
// acceptance ran its checks must not land.
Result<void> ensure_still_pending(const Fs& fs, const Suggestion& s) {
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, fs.get_suggestion(s.id));
  if (!now) return VantrelError::NotFound(fmt("suggestion #{}", s.id));
  if (now->status != SuggestionStatus::Pending) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} is already {}", s.id, to_string(now->status)));
  }
  return {};
}

// Removes the regular file at path for ctx only while its content is still expected: false when
// the file changed or its entry moved since it was read (nothing removed then). The trash capture
// (when trash is on) comes first and is dropped again when nothing was removed; a "remove" edit
// row follows the removal.
Result<bool> remove_file_if(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                            std::int64_t parent, std::string_view name, const Inode& inode) {
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> captured, fs.trash_capture(path, ctx));
  auto attempt = [&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    VANTREL_TRY(txn->set_times(parent, std::nullopt));
    // A same-value compare-and-set: it holds the inode's row and tells whether the body is still
    // the one the suggestion was based on.
    VANTREL_TRY_ASSIGN(const bool same,
                       txn->set_content_if(inode.ino, inode.content, inode.content, inode.size));
    if (!same) {
      VANTREL_TRY(txn->rollback());
      return false;
    }
    VANTREL_TRY_ASSIGN(const bool removed, txn->remove_dentry_if(parent, name, inode.ino));
    if (!removed) {
      VANTREL_TRY(txn->rollback());
      return false;
    }
    VANTREL_TRY_ASSIGN(const std::int64_t left, txn->adjust_nlink(inode.ino, -1));
    if (left <= 0) VANTREL_TRY(txn->delete_inode(inode.ino));
    VANTREL_TRY(txn->commit());
    return true;
  };
  Result<bool> removed = attempt();
  if ((!removed.ok() || !removed.value()) && captured) {
    // Nothing was removed: an entry would offer to restore a path that is still there.
    (void)fs.meta->delete_trash(*captured);
  }
  VANTREL_TRY_ASSIGN(const bool done, std::move(removed));
  if (!done) return false;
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
  return true;
}

// The removal of an accepted deletion, conditional on the suggestion's base: a regular file goes
// only while it still holds the base content (false otherwise). Directories and links carry no
// content, so the base check already made is all there is to compare: they go by the ordinary
// attributed removal.
Result<bool> remove_at_base(const Fs& fs, const WriteCtx& ctx, const Suggestion& s) {
  VANTREL_TRY_ASSIGN(const ParentName at, fs.resolve_parent(s.path));
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> ino, fs.meta->lookup(at.parent, at.name));
  if (!ino) return false;  // gone since the base was compared
  VANTREL_TRY_ASSIGN(const std::optional<Inode> inode, fs.meta->get_inode(*ino));
  if (!inode) return false;
  if (inode->kind != InodeKind::File) {
    VANTREL_TRY(fs.remove_as_unchecked(ctx, s.path));
    return true;
  }
  const std::optional<std::string> hex =
      inode->content ? std::optional<std::string>(inode->content->to_hex()) : std::nullopt;
  if (!review::same_base(s.base_hash, hex)) return false;
  return remove_file_if(fs, ctx, s.path, at.parent, at.name, *inode);
}

}  // namespace

Result<void> Fs::apply_byte_suggestion(const Suggestion& s, const WriteCtx& landing) const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> current, current_content_hex(s.path));
  if (!review::same_base(s.base_hash, current)) return mark_superseded(s);
  std::optional<Hash> expected;
  if (s.base_hash) {
    expected = Hash::from_hex(*s.base_hash);
    if (!expected) return VantrelError::Metadata("bad base hash");
  }
  if (!s.proposed_hash) {
    VANTREL_TRY(ensure_still_pending(*this, s));
    VANTREL_TRY_ASSIGN(const bool removed, remove_at_base(*this, landing, s));
    if (!removed) return mark_superseded(s);
    return {};
  }
  const std::optional<Hash> proposed = Hash::from_hex(*s.proposed_hash);
  if (!proposed) return VantrelError::Metadata("bad proposed hash");
  VANTREL_TRY_ASSIGN(const Bytes body, content_bytes(*proposed));
  VANTREL_TRY(ensure_still_pending(*this, s));
  Result<void> written =
      write_as_inner(landing, s.path, body, std::nullopt, WriteBase::expecting(expected));
  if (!written.ok() && written.error().kind() == ErrorKind::Conflict) return mark_superseded(s);
  return written;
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
  VANTREL_TRY(ensure_may_write_at(reviewer, "accept suggestions for", s.path));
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
  if (s.kind == SuggestionKind::Crdt) {
    VANTREL_TRY(apply_coedit_suggestion(s, landing));
  } else {
    VANTREL_TRY(apply_byte_suggestion(s, landing));
  }
  VANTREL_TRY_ASSIGN(const bool won, meta->resolve_suggestion(id, SuggestionStatus::Accepted,
                                                              reviewer.actor, clock->now_secs()));
  if (!won) {
    VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, get_suggestion(id));
    const std::string_view status = now ? to_string(now->status) : std::string_view("deleted");
    return VantrelError::Conflict(
        fmt("suggestion #{} was resolved as {} by another reviewer while                  this "
            "acceptance was being applied; {} now holds the proposed                  content and "
            "should be reviewed directly",
            id, status, s.path));
  }
  // From here on the suggestion stays accepted and its content landed, whatever fails.
  VANTREL_TRY(
      record_event(review::review_event(*this, "accept", s, reviewer.actor, reviewer.session)));
  VANTREL_TRY(supersede_stale_byte_suggestions(s.path, id));
  return {};
}

// ---- Write-policy routing ----------------------------------------------------------------------

namespace {

// The actor's permissions at the path as checks see it (its syntactic normal form).
Result<Perms> routing_perms(const Fs& fs, const WriteCtx& ctx, std::string_view path) {
  VANTREL_TRY(fs.ensure_registered(ctx));
  return fs.checked_perms(ctx.actor, path);
}

}  // namespace

Result<RoutedEdit> Fs::write_or_propose(const WriteCtx& ctx, std::string_view path,
                                        const Bytes& data,
                                        std::optional<std::string> summary) const {
  VANTREL_TRY_ASSIGN(const Perms perms, routing_perms(*this, ctx, path));
  if (perms.write()) {
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash != 0) VANTREL_TRY(mkdir_p(path.substr(0, slash)));
    VANTREL_TRY(write_as(ctx, path, data));
    return RoutedEdit{};
  }
  if (perms.propose()) {
    VANTREL_TRY_ASSIGN(const std::int64_t id, suggest(ctx, path, data, std::move(summary)));
    return RoutedEdit{id};
  }
  return VantrelError::Denied(
      fmt("actor {} may not write or propose at {} (effective permissions: {})", ctx.actor, path,
          perms.to_string()));
}

Result<RoutedEdit> Fs::remove_or_propose(const WriteCtx& ctx, std::string_view path,
                                         std::optional<std::string> summary) const {
  VANTREL_TRY_ASSIGN(const Perms perms, routing_perms(*this, ctx, path));
  if (perms.write()) {
    VANTREL_TRY(remove_as(ctx, path));
    return RoutedEdit{};
  }
  if (perms.propose()) {
    VANTREL_TRY_ASSIGN(const std::int64_t id, suggest_delete(ctx, path, std::move(summary)));
    return RoutedEdit{id};
  }
  return VantrelError::Denied(
      fmt("actor {} may not remove or propose removal at {} (effective permissions: {})", ctx.actor,
          path, perms.to_string()));
}

}  // namespace vantrel
