// The review queue: proposing edits as suggestions, reading them back, rendering them as texts
// and unified diffs, rejecting them and retiring the ones whose base has moved on.
#include <utility>
#include <vector>

#include "coedit/brought_rows.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "identity/acl.h"
#include "platform/textdiff/unified.h"
#include "versioning/take_back.h"

namespace vantrel {

namespace {

// The branch recorded with a suggestion or a review event: an unreadable HEAD counts as none.
std::optional<std::string> branch_or_none(const Fs& fs) {
  Result<std::optional<std::string>> branch = fs.current_branch();
  if (!branch.ok()) return std::nullopt;
  return std::move(branch.value());
}

std::string suggestion_detail(std::int64_t id) {
  return fmt("suggestion #{}", id);
}

// Whether two paths name the same place by the resolver's rules ("//d/doc" and "/d/doc" do). A
// malformed path is the same only as itself.
bool same_place(std::string_view a, std::string_view b) {
  if (a == b) return true;
  Result<std::vector<std::string_view>> pa = Fs::split(a);
  if (!pa.ok()) return false;
  Result<std::vector<std::string_view>> pb = Fs::split(b);
  return pb.ok() && pa.value() == pb.value();
}

// The base a bytes suggestion records was read when the call began, maybe long before (a large
// proposal uploads between): the file may have moved on since, and nothing else may name it. A
// collection whose mark began before the row lands would not see the row name it, so it is taken
// back into use right before the row is recorded; one collected meanwhile fails the call, naming
// it, and no row names it.
Result<void> take_back_base(const Fs& fs, const std::optional<std::string>& base_hex) {
  if (!base_hex) return {};
  const std::optional<Hash> base = Hash::from_hex(*base_hex);
  if (!base) return VantrelError::Metadata("bad base hash");
  versioning::TakeBack taken(fs, "suggestion");
  return taken.add_bodies(std::span(&*base, 1));
}

}  // namespace

namespace review {

// The event of a review step about suggestion s, by the given actor and session.
EventInit review_event(const Fs& fs, std::string_view kind, const Suggestion& s,
                       std::optional<std::int64_t> actor, std::optional<std::int64_t> session) {
  EventInit e;
  e.actor_id = actor;
  e.session_id = session;
  e.kind = std::string(kind);
  e.path = s.path;
  e.detail = suggestion_detail(s.id);
  e.branch = branch_or_none(fs);
  return e;
}

// Both absent, or both present and equal byte for byte.
bool same_base(const std::optional<std::string>& base, const std::optional<std::string>& current) {
  return base == current;
}

// The answer to an acceptance whose suggestion was marked superseded.
VantrelError superseded_conflict(const Suggestion& s) {
  return VantrelError::Conflict(
      fmt("suggestion #{}: {} changed since it was proposed; marked superseded \u2014 re-diff and "
          "re-suggest",
          s.id, s.path));
}

}  // namespace review

// ---- Proposing ---------------------------------------------------------------------------------

Result<std::optional<std::string>> Fs::current_content_hex(std::string_view path) const {
  // The entry and its inode are read together: a checkout that replaces the file between two
  // reads must not make it look missing.
  Result<Inode> inode = stat(path);
  if (!inode.ok()) {
    if (inode.error().kind() == ErrorKind::NotFound) return std::optional<std::string>();
    return std::move(inode).error();
  }
  if (!inode->content) return std::optional<std::string>();
  return std::optional<std::string>(inode->content->to_hex());
}

Result<std::int64_t> Fs::record_suggestion(const WriteCtx& ctx, std::string_view path,
                                           std::optional<std::string> base_hash,
                                           std::optional<std::string> proposed_hash,
                                           std::optional<std::string> summary, SuggestionKind kind,
                                           acl::Judged* routed, const TxnCheck& with) const {
  VANTREL_TRY(ensure_registered(ctx));
  // A proposal of a name no commit can record could never be accepted: refused as a write is.
  for (std::size_t from = 0; from <= path.size();) {
    const std::size_t to = std::min(path.find('/', from), path.size());
    if (to - from > engine::kMaxNameBytes)
      VANTREL_TRY(engine::validate_new_name(path.substr(from, to - from)));
    from = to + 1;
  }
  SuggestionInit init;
  init.actor_id = ctx.actor;
  init.session_id = ctx.session;
  init.branch = branch_or_none(*this);
  init.path = std::string(path);
  init.base_hash = std::move(base_hash);
  init.proposed_hash = std::move(proposed_hash);
  init.summary = std::move(summary);
  init.kind = kind;
  // The row lands only while the grants that allowed the proposal still hold in its transaction.
  auto store_row = [&](acl::Judged& judged) -> Result<std::int64_t> {
    VANTREL_TRY(engine::detail::checkpoint());
    VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY(judged.confirm(*txn));
    VANTREL_TRY_ASSIGN(const std::int64_t stored, txn->create_suggestion(init, clock->now_secs()));
    if (with) VANTREL_TRY(with(*txn));
    VANTREL_TRY(txn->commit());
    return stored;
  };
  std::int64_t id = 0;
  if (routed) {
    VANTREL_TRY_ASSIGN(id, store_row(*routed));
  } else {
    const auto proposed = [&](acl::Judged& judged) -> Result<std::int64_t> {
      VANTREL_TRY(ensure_may_propose_at(ctx, "propose changes to", path, &judged));
      return store_row(judged);
    };
    VANTREL_TRY_ASSIGN(id, acl::judged_afresh(proposed));
  }
  EventInit event;
  event.actor_id = ctx.actor;
  event.session_id = ctx.session;
  event.kind = "suggest";
  event.path = init.path;
  event.detail = suggestion_detail(id);
  event.branch = init.branch;
  // The row stays when its event cannot be appended; the caller learns of the failure.
  VANTREL_TRY(record_event(event));
  return id;
}

Result<std::int64_t> Fs::suggest(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                                 std::optional<std::string> summary, acl::Judged* routed) const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> base, current_content_hex(path));
  VANTREL_TRY_ASSIGN(const StoredBody stored, store_body(data));
  Hash proposed;
  if (stored.content) {
    proposed = *stored.content;
  } else {
    // An empty proposal names the empty manifest, so it is never mistaken for a deletion.
    VANTREL_TRY_ASSIGN(proposed, store_empty_manifest());
  }
  VANTREL_TRY(take_back_base(*this, base));
  return record_suggestion(ctx, path, std::move(base), proposed.to_hex(), std::move(summary),
                           SuggestionKind::Bytes, routed);
}

Result<std::int64_t> Fs::suggest_delete(const WriteCtx& ctx, std::string_view path,
                                        std::optional<std::string> summary,
                                        acl::Judged* routed) const {
  VANTREL_TRY(resolve(path));
  VANTREL_TRY_ASSIGN(std::optional<std::string> base, current_content_hex(path));
  VANTREL_TRY(take_back_base(*this, base));
  return record_suggestion(ctx, path, std::move(base), std::nullopt, std::move(summary),
                           SuggestionKind::Bytes, routed);
}

// ---- Reading -----------------------------------------------------------------------------------

Result<std::optional<Suggestion>> Fs::get_suggestion(std::int64_t id) const {
  return meta->get_suggestion(id);
}

Result<std::vector<Suggestion>> Fs::list_suggestions(std::optional<SuggestionStatus> status,
                                                     std::optional<std::string_view> path) const {
  return meta->list_suggestions(status, path);
}

Result<std::vector<Suggestion>> Fs::list_suggestions_as(
    const WriteCtx& ctx, std::optional<SuggestionStatus> status,
    std::optional<std::string_view> path) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(std::vector<Suggestion> all, list_suggestions(status, path));
  return retain_readable(ctx, std::move(all),
                         [](const Suggestion& s) -> std::string_view { return s.path; });
}

// ---- Texts and diffs ---------------------------------------------------------------------------

Result<std::string> Fs::hex_to_text(const std::optional<std::string>& hex) const {
  if (!hex) return std::string();
  const std::optional<Hash> hash = Hash::from_hex(*hex);
  if (!hash) return VantrelError::Metadata("bad content hash");
  VANTREL_TRY_ASSIGN(const Bytes body, content_bytes(*hash));
  return text::utf8_lossy(body.view());
}

namespace {

// One side of a bytes suggestion as a reviewer reads it: its text when the body is UTF-8, else
// the one line "binary body: {size} bytes, content {hash}" (a lossy decoding could make two
// different bodies read the same). None: the side has no body.
struct Side {
  std::optional<std::string> text;
  bool binary = false;
};

Result<Side> read_side(const Fs& fs, const std::optional<std::string>& hex) {
  if (!hex) return Side{};
  const std::optional<Hash> hash = Hash::from_hex(*hex);
  if (!hash) return VantrelError::Metadata("bad content hash");
  VANTREL_TRY_ASSIGN(const Bytes body, fs.content_bytes(*hash));
  if (text::valid_utf8(body.view())) return Side{std::string(body.view()), false};
  return Side{fmt("binary body: {} bytes, content {}\n", body.size(), hash->to_hex()), true};
}

// Opposite a binary side a missing body reads as this line rather than as nothing.
constexpr std::string_view kNoBody = "no body\n";

// The texts of a bytes suggestion, and what its diff shows for a missing proposal.
struct ByteTexts {
  SuggestionTexts texts;
  std::string deleted;
};

Result<ByteTexts> byte_texts(const Fs& fs, const Suggestion& s) {
  VANTREL_TRY_ASSIGN(Side base, read_side(fs, s.base_hash));
  VANTREL_TRY_ASSIGN(Side proposed, read_side(fs, s.proposed_hash));
  const bool binary = base.binary || proposed.binary;
  const std::string_view missing = binary ? kNoBody : std::string_view();
  ByteTexts out;
  out.texts.base = base.text ? std::move(*base.text) : std::string(missing);
  out.texts.proposed = std::move(proposed.text);  // none stays none: it tells of a deletion
  out.deleted = std::string(missing);
  return out;
}

}  // namespace

Result<SuggestionTexts> Fs::suggestion_texts(const Suggestion& s) const {
  if (s.kind != SuggestionKind::Bytes) {
    // The base of a co-editing proposal is what the path's document holds now, not the text at
    // the proposer's state vector.
    VANTREL_TRY_ASSIGN(auto pair, s.kind == SuggestionKind::Crdt
                                      ? preview_coedit_suggestion(s)
                                      : preview_coedit_tree_suggestion(s));
    SuggestionTexts texts;
    texts.base = std::move(pair.first);
    texts.proposed = std::move(pair.second);
    return texts;
  }
  VANTREL_TRY_ASSIGN(ByteTexts bytes, byte_texts(*this, s));
  return std::move(bytes.texts);
}

Result<std::string> Fs::suggestion_diff(std::int64_t id) const {
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> s, get_suggestion(id));
  if (!s) return VantrelError::NotFound(suggestion_detail(id));
  if (s->kind == SuggestionKind::Bytes) {
    VANTREL_TRY_ASSIGN(const ByteTexts bytes, byte_texts(*this, *s));
    return textdiff::unified_diff(bytes.texts.base, bytes.texts.proposed.value_or(bytes.deleted));
  }
  VANTREL_TRY_ASSIGN(const SuggestionTexts texts, suggestion_texts(*s));
  return textdiff::unified_diff(texts.base, texts.proposed.value_or(std::string()));
}

Result<std::string> Fs::suggestion_diff_as(const WriteCtx& ctx, std::int64_t id) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> s, get_suggestion(id));
  // A hidden suggestion answers exactly as a missing one: ids are guessable.
  if (!s) return VantrelError::NotFound(suggestion_detail(id));
  // A co-editing proposal renders the path's document as it is now: the check and that rendering
  // are one judged read, so a document rendered while the reader had lost the path is never shown.
  return acl::judged_read(*this, [&](acl::Judged& judged) -> Result<std::string> {
    Result<void> may = ensure_may_read_at(ctx, "read", s->path, &judged);
    if (!may.ok()) {
      const ErrorKind kind = may.error().kind();
      if (kind == ErrorKind::Denied || kind == ErrorKind::InvalidPath) {
        return VantrelError::NotFound(suggestion_detail(id));
      }
      return std::move(may).error();
    }
    return suggestion_diff(id);
  });
}

// ---- Rejection and supersession ----------------------------------------------------------------

Result<void> Fs::reject_suggestion(std::int64_t id, const WriteCtx& reviewer) const {
  VANTREL_TRY(ensure_registered(reviewer));
  VANTREL_TRY_ASSIGN(const std::optional<Suggestion> found, get_suggestion(id));
  if (!found) return VantrelError::NotFound(suggestion_detail(id));
  const Suggestion& s = *found;
  if (s.status != SuggestionStatus::Pending) {
    return VantrelError::InvalidArgument(
        fmt("suggestion #{} is already {}", id, to_string(s.status)));
  }
  // A co-editing proposal's note row goes with the last pending proposal that names it, in the
  // resolution's transaction.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> row,
                     coedit::detail::brought_row_of(*this, s));
  auto drop_row = [&](MetaTxn& txn) -> Result<void> {
    if (row) VANTREL_TRY(coedit::detail::drop_brought_row_if_last(txn, s, *row));
    return {};
  };
  // Withdrawing one's own proposal needs no grant. Another's is rejected only while the grants
  // that allowed it still hold in the rejection's transaction.
  bool won = false;
  if (reviewer.actor == s.actor_id && !row) {
    VANTREL_TRY_ASSIGN(won, meta->resolve_suggestion(id, SuggestionStatus::Rejected, reviewer.actor,
                                                     clock->now_secs()));
  } else if (reviewer.actor == s.actor_id) {
    VANTREL_TRY(engine::detail::checkpoint());
    VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY_ASSIGN(won, txn->resolve_suggestion(id, SuggestionStatus::Rejected, reviewer.actor,
                                                    clock->now_secs()));
    if (won) VANTREL_TRY(drop_row(*txn));
    VANTREL_TRY(txn->commit());
  } else {
    const Result<void> judged_rejection =
        acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
          VANTREL_TRY(
              ensure_may_write_at(reviewer, "reject others' suggestions for", s.path, &judged));
          VANTREL_TRY(engine::detail::checkpoint());
          VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, meta->begin());
          VANTREL_TRY(judged.confirm(*txn));
          VANTREL_TRY_ASSIGN(won, txn->resolve_suggestion(id, SuggestionStatus::Rejected,
                                                          reviewer.actor, clock->now_secs()));
          if (won) VANTREL_TRY(drop_row(*txn));
          return txn->commit();
        });
    VANTREL_TRY(judged_rejection);
  }
  if (!won) {
    VANTREL_TRY_ASSIGN(const std::optional<Suggestion> now, get_suggestion(id));
    const std::string_view status = now ? to_string(now->status) : std::string_view("deleted");
    return VantrelError::Conflict(
        fmt("suggestion #{} was already resolved as {} by another reviewer", id, status));
  }
  // The suggestion stays rejected when its event cannot be appended.
  VANTREL_TRY(
      record_event(review::review_event(*this, "reject", s, reviewer.actor, reviewer.session)));
  return {};
}

Result<void> Fs::mark_superseded(const Suggestion& s) const {
  Result<bool> won =
      meta->resolve_suggestion(s.id, SuggestionStatus::Superseded, std::nullopt, clock->now_secs());
  // The event tells that this suggestion was retired, so only the resolution that retired it
  // appends one; both failures are dropped, the caller's answer is the Conflict below.
  if (won.ok() && won.value()) {
    (void)record_event(review::review_event(*this, "supersede", s, s.actor_id, s.session_id));
  }
  return review::superseded_conflict(s);
}

Result<std::uint64_t> Fs::supersede_stale_byte_suggestions(
    std::string_view path, std::optional<std::int64_t> leave_alone) const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> current, current_content_hex(path));
  // Suggestions keep their path as proposed: the store finds the pending ones by place (their
  // path's normal form), and those it holds without one are compared by place here.
  VANTREL_TRY_ASSIGN(const std::vector<Suggestion> rows,
                     meta->list_pending_suggestions_at(engine::suggestion_place(path)));
  std::uint64_t count = 0;
  for (const Suggestion& s : rows) {
    if (!same_place(s.path, path)) continue;
    if (leave_alone && s.id == *leave_alone) continue;
    if (s.kind != SuggestionKind::Bytes) continue;
    if (review::same_base(s.base_hash, current)) continue;
    VANTREL_TRY_ASSIGN(const bool won, meta->resolve_suggestion(s.id, SuggestionStatus::Superseded,
                                                                std::nullopt, clock->now_secs()));
    if (!won) continue;  // resolved by someone else meanwhile
    ++count;
    VANTREL_TRY(
        record_event(review::review_event(*this, "supersede", s, s.actor_id, s.session_id)));
  }
  return count;
}

}  // namespace vantrel
