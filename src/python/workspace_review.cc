// Workspace methods of the review queue (proposing, reading, rendering and reviewing suggestions),
// the change feed (record_event, watch), presence and the live-document markers. Suggestions,
// events, presence rows and markers come back as dicts with their keys in a fixed order.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/text.h"
#include "python/errors.h"
#include "python/values.h"
#include "python/workspace.h"

namespace vantrel::py {

// Takes the Event by value so that its string fields can be moved into the dict rather than
// copied. It sits outside the anonymous namespace, so other translation units can call it. The
// keys match the list in the watch docstring.
Dict event_dict(Event e) {
  Dict d;
  // The keys go in a fixed order, which is the order callers see when they iterate the dict.
  d.set("seq", e.seq)
      .set("actor_id", e.actor_id)
      .set("session_id", e.session_id)
      .set("kind", std::move(e.kind))
      .set("path", std::move(e.path))
      .set("detail", std::move(e.detail))
      .set("ts", e.ts)
      .set("branch", std::move(e.branch));
  return d;
}

namespace {

// Copies fields from a const Suggestion. kind and status become strings through to_string rather
// than enum values.
Dict suggestion_dict(const Suggestion& s) {
  Dict d;
  d.set("id", s.id)
      .set("actor_id", s.actor_id)
      .set("session_id", s.session_id)
      .set("branch", s.branch)
      .set("path", s.path)
      .set("base_hash", s.base_hash)
      .set("proposed_hash", s.proposed_hash)
      .set("summary", s.summary)
      .set("kind", std::string(to_string(s.kind)))
      .set("status", std::string(to_string(s.status)))
      .set("created_ts", s.created_ts)
      .set("resolved_ts", s.resolved_ts)
      .set("resolved_by", s.resolved_by);
  return d;
}

// Reserves space first, then converts each row in order, so the order the store returned is kept.
std::vector<Dict> suggestion_dicts(const std::vector<Suggestion>& rows) {
  std::vector<Dict> out;
  out.reserve(rows.size());
  for (const Suggestion& s : rows)
    out.push_back(suggestion_dict(s));
  return out;
}

// An absent suggestion stays absent, so the Python caller gets None rather than an empty dict.
std::optional<Dict> optional_suggestion_dict(const std::optional<Suggestion>& s) {
  if (!s) return std::nullopt;
  return suggestion_dict(*s);
}

// Presence kind is turned into a string in the same way as a suggestion's kind and status.
Dict presence_dict(const Presence& p) {
  Dict d;
  d.set("session_id", p.session_id)
      .set("actor_id", p.actor_id)
      .set("display_name", p.display_name)
      .set("kind", std::string(to_string(p.kind)))
      .set("path", p.path)
      .set("last_seen", p.last_seen);
  return d;
}

std::vector<Dict> presence_dicts(const std::vector<Presence>& rows) {
  std::vector<Dict> out;
  out.reserve(rows.size());
  for (const Presence& p : rows)
    out.push_back(presence_dict(p));
  return out;
}

// One live-document marker as a dict; the key order matches the live_doc docstring.
Dict live_doc_dict(const LiveDoc& m) {
  Dict d;
  d.set("path", m.path)
      .set("session_id", m.session_id)
      .set("actor_id", m.actor_id)
      .set("content_hash", m.content_hash)
      .set("since", m.since)
      .set("checkpointed_at", m.checkpointed_at);
  return d;
}

// An absent marker stays empty rather than becoming an empty dict.
std::optional<Dict> optional_live_doc_dict(const std::optional<LiveDoc>& m) {
  if (!m) return std::nullopt;
  return live_doc_dict(*m);
}

// Keeps the row order the store returned; for live_paths that order is by path.
std::vector<Dict> live_doc_dicts(const std::vector<LiveDoc>& rows) {
  std::vector<Dict> out;
  out.reserve(rows.size());
  for (const LiveDoc& m : rows)
    out.push_back(live_doc_dict(m));
  return out;
}

// The status filter of the listing methods: checked before the store is read.
PyResult<std::optional<SuggestionStatus>> status_filter(const std::optional<std::string>& text) {
  // No status argument means no filter, which is returned as an empty optional.
  if (!text) return std::optional<SuggestionStatus>();
  const std::optional<SuggestionStatus> status = parse_suggestion_status(*text);
  // Any text that parse_suggestion_status does not accept raises a ValueError naming that text.
  if (!status) return PyError::value_error(fmt("unknown status {:?}", *text));
  return status;
}

// The row limit of one watch call.
constexpr std::int64_t kWatchLimit = 1000;

// ---- Suggestions -------------------------------------------------------------------------------

constexpr auto kSuggest = awaitable(
    "suggest($self, ctx, path, data, summary=None)",
    "Propose an edit to `path` for review (does not touch the working tree).\n\nWhen the "
    "\"suggest\" event cannot be appended the error is raised, but the suggestion is kept and "
    "stays pending.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes data,
       std::optional<std::string> summary) {
      // Forwards to the filesystem. Per the docstring, a failure to append the event is raised
      // while the suggestion itself is kept.
      return ws.fs.suggest(ctx, path, data, std::move(summary));
    });

constexpr auto kSuggestDelete = awaitable(
    "suggest_delete($self, ctx, path, summary=None)",
    "Propose deleting `path`.\n\nWhen the \"suggest\" event cannot be appended the error is "
    "raised, but the suggestion is kept and stays pending.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> summary) {
      // Same contract as suggest, with no data argument because the proposal is a deletion.
      return ws.fs.suggest_delete(ctx, path, std::move(summary));
    });

constexpr auto kGetSuggestion =
    awaitable("get_suggestion($self, id)", "A single suggestion by id, or `None`.",
              [](sdk::Workspace ws, std::int64_t id) -> Result<std::optional<Dict>> {
                // Looks the id up without any permission check; the _as variant below does the
                // read check.
                VANTREL_TRY_ASSIGN(const std::optional<Suggestion> s, ws.fs.get_suggestion(id));
                return optional_suggestion_dict(s);
              });

constexpr auto kGetSuggestionAs = awaitable(
    "get_suggestion_as($self, ctx, id)",
    "`get_suggestion`, answering `None` for a proposal against a path the actor may not read.\n\n"
    "It answers not-found rather than denied because a suggestion id is a guessable, "
    "workspace-global handle: a refusal would confirm that a suggestion exists at that id.",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t id) -> Result<std::optional<Dict>> {
      // Registers the actor of ctx first, so that the permission-filtered lookup that follows has
      // that actor on record.
      VANTREL_TRY(ws.fs.ensure_registered(ctx));
      // Returns empty, not an error, when the path is unreadable; this keeps hidden ids
      // indistinguishable from ids that do not exist.
      VANTREL_TRY_ASSIGN(const std::optional<Suggestion> s, ws.fs.get_suggestion_as(ctx, id));
      return optional_suggestion_dict(s);
    });

constexpr auto kListSuggestions =
    awaitable("list_suggestions($self, status=None, path=None)",
              "Suggestions, optionally filtered by `status` and/or `path`, newest first.",
              [](sdk::Workspace ws, std::optional<std::string> status,
                 std::optional<std::string> path) -> PyResult<std::vector<Dict>> {
                // The status is validated before the store is read, so an unknown status raises
                // ValueError without any query.
                PyResult<std::optional<SuggestionStatus>> filter = status_filter(status);
                if (!filter.ok()) return filter.error();
                // The view points into path, which stays alive for the whole call; when path is
                // absent no path filter is applied.
                Result<std::vector<Suggestion>> rows = ws.fs.list_suggestions(
                    filter.value(), path ? std::optional<std::string_view>(*path) : std::nullopt);
                // A store error is returned as it is, and no dicts are built.
                if (!rows.ok()) return rows.error();
                return suggestion_dicts(rows.value());
              });

constexpr auto kListSuggestionsAs = awaitable(
    "list_suggestions_as($self, ctx, status=None, path=None)",
    "`list_suggestions`, with proposals against unreadable paths removed.",
    [](sdk::Workspace ws, WriteCtx ctx, std::optional<std::string> status,
       std::optional<std::string> path) -> PyResult<std::vector<Dict>> {
      // Same order as list_suggestions: the status is validated first, then the store is read,
      // with removal by permission done in list_suggestions_as.
      PyResult<std::optional<SuggestionStatus>> filter = status_filter(status);
      if (!filter.ok()) return filter.error();
      Result<std::vector<Suggestion>> rows = ws.fs.list_suggestions_as(
          ctx, filter.value(), path ? std::optional<std::string_view>(*path) : std::nullopt);
      if (!rows.ok()) return rows.error();
      return suggestion_dicts(rows.value());
    });

// ---- Texts and diffs ---------------------------------------------------------------------------

constexpr auto kSuggestionDiff =
    awaitable("suggestion_diff($self, id)", "Render a suggestion as a unified line diff.",
              [](sdk::Workspace ws, std::int64_t id) { return ws.fs.suggestion_diff(id); });

constexpr auto kSuggestionDiffAs = awaitable(
    "suggestion_diff_as($self, ctx, id)",
    "`suggestion_diff`, raising the ordinary not-found (`FileNotFoundError`) for a proposal "
    "against a path the actor may not read, exactly as for an id that does not exist.",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t id) {
      // The filesystem method is what makes an unreadable proposal raise the same not-found as a
      // missing id.
      return ws.fs.suggestion_diff_as(ctx, id);
    });

constexpr auto kSuggestionContent = awaitable(
    "suggestion_content($self, id)",
    "A suggestion's base and proposed content, read from the store, so that a reviewer interface "
    "can render an inline diff without keeping the proposed bytes itself: a dict with the keys "
    "\"base\" (str) and \"proposed\" (str, or None when the suggestion proposes a deletion).",
    [](sdk::Workspace ws, std::int64_t id) -> Result<Dict> {
      // The lookup has no permission check. A missing id becomes a NotFound error naming
      // "suggestion #<id>", and texts are never read for it.
      VANTREL_TRY_ASSIGN(const std::optional<Suggestion> s, ws.fs.get_suggestion(id));
      if (!s) return VantrelError::NotFound(fmt("suggestion #{}", id));
      // Reads the base and proposed content back from the store using the suggestion's recorded
      // data.
      VANTREL_TRY_ASSIGN(SuggestionTexts texts, ws.fs.suggestion_texts(*s));
      Dict d;
      // For a deletion, proposed is expected to be empty, which the docstring says reaches Python
      // as None.
      d.set("base", std::move(texts.base)).set("proposed", std::move(texts.proposed));
      return d;
    });

// ---- Review ------------------------------------------------------------------------------------

constexpr auto kAcceptSuggestion = awaitable(
    "accept_suggestion($self, id, approver)",
    "Accept a pending suggestion, attributed to `approver`.\n\nThe proposal lands attributed to "
    "its author (blame and the edit log credit the author); `approver` is recorded as the "
    "resolver and as the actor of the \"accept\" event. The landing, the resolution and the "
    "event commit together: of two approvers racing, one succeeds and the other gets "
    "`ValueError` \"suggestion #{} is already accepted\", with nothing landed twice. A suggestion "
    "whose base has moved on is marked superseded and raises `ConflictError`. When the pass that "
    "supersedes other stale suggestions fails, the error is raised but the change is kept: the "
    "suggestion stays accepted and its content landed.",
    [](sdk::Workspace ws, std::int64_t id, WriteCtx approver) {
      // approver is the WriteCtx recorded as resolver. The landing, the resolution and the event
      // are handled inside accept_suggestion, per the docstring.
      return ws.fs.accept_suggestion(id, approver);
    });

constexpr auto kRejectSuggestion = awaitable(
    "reject_suggestion($self, id, approver)",
    "Reject a pending suggestion.\n\nIts author may always withdraw it; anyone else needs write "
    "permission at its path. When the \"reject\" event cannot be appended the error is raised, "
    "but the suggestion stays rejected.",
    [](sdk::Workspace ws, std::int64_t id, WriteCtx approver) {
      // Whether the approver may reject, as author or with write permission, is decided inside
      // reject_suggestion.
      return ws.fs.reject_suggestion(id, approver);
    });

constexpr auto kSupersedeStaleSuggestions = awaitable(
    "supersede_stale_suggestions($self, path)",
    "Retire pending suggestions for `path` whose base content has already moved\non, returning "
    "how many were superseded. Without this they sit in the review\nqueue looking actionable and "
    "fail on accept.",
    [](sdk::Workspace ws, std::string path) {
      // Forwards path with an empty second argument and returns the superseded count.
      return ws.fs.supersede_stale_byte_suggestions(path, std::nullopt);
    });

// ---- Write-policy routing ----------------------------------------------------------------------

WriteOutcome outcome_of(const RoutedEdit& routed) {
  // Reduces a routed edit to whether it wrote directly, plus the suggestion id when it was queued
  // instead.
  return WriteOutcome{routed.wrote(), routed.suggestion_id};
}

constexpr auto kWriteOrPropose = awaitable(
    "write_or_propose($self, ctx, path, data, summary=None)",
    "Submit an edit governed by the actor's write policy: a direct actor writes\nstraight to the "
    "working tree; a propose-only actor's edit is queued as a\nsuggestion for review. Returns a "
    "`WriteOutcome`. The entry point an untrusted\nsurface routes writes through so a "
    "propose-only actor can't land an\nunreviewed edit.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes data,
       std::optional<std::string> summary) -> Result<WriteOutcome> {
      // Routing by the actor's write policy happens in ws.write_or_propose; an error is returned
      // before any outcome is built.
      VANTREL_TRY_ASSIGN(const RoutedEdit routed,
                         ws.write_or_propose(ctx, path, data, std::move(summary)));
      return outcome_of(routed);
    });

constexpr auto kRemoveOrPropose = awaitable(
    "remove_or_propose($self, ctx, path, summary=None)",
    "Remove `path`, attributed to `ctx` and governed by its write policy: a\n`Direct` actor "
    "removes it; a propose-only actor's removal is queued for\nreview. Returns a "
    "[`WriteOutcome`].",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path,
       std::optional<std::string> summary) -> Result<WriteOutcome> {
      // Removal goes through the same routing; only path and summary are forwarded.
      VANTREL_TRY_ASSIGN(const RoutedEdit routed,
                         ws.remove_or_propose(ctx, path, std::move(summary)));
      return outcome_of(routed);
    });

// ---- Change feed -------------------------------------------------------------------------------

constexpr auto kRecordEvent = awaitable(
    "record_event($self, kind, path, actor_id=None, session_id=None, detail=None, branch=None)",
    "Append a host event (a milestone the system cannot see itself) to the change feed, so it "
    "interleaves with file changes in one ordered stream. Stored as given; the branch is not "
    "looked up. Returns the event's seq.",
    [](sdk::Workspace ws, std::string kind, std::string path, std::optional<std::int64_t> actor,
       std::optional<std::int64_t> session, std::optional<std::string> detail,
       std::optional<std::string> branch) {
      // Copies the arguments into an EventInit as given. The docstring states that the branch is
      // not looked up.
      EventInit e;
      e.kind = std::move(kind);
      e.path = std::move(path);
      e.actor_id = actor;
      e.session_id = session;
      e.detail = std::move(detail);
      e.branch = std::move(branch);
      // Returns the seq that record_event assigns to the new event.
      return ws.fs.record_event(e);
    });

constexpr auto kWatch = awaitable(
    "watch($self, after_seq=0)",
    "Events with a seq greater than `after_seq`, oldest first, at most 1000: dicts with the keys "
    "\"seq\", \"actor_id\", \"session_id\", \"kind\", \"path\", \"detail\", \"ts\" and "
    "\"branch\". Page by passing the last seq received.",
    [](sdk::Workspace ws, std::int64_t after_seq) -> Result<std::vector<Dict>> {
      // Reads at most kWatchLimit rows after after_seq. A caller that gets exactly 1000 rows
      // should call again with the last seq to get the rest.
      VANTREL_TRY_ASSIGN(std::vector<Event> rows, ws.fs.meta->events_since(after_seq, kWatchLimit));
      std::vector<Dict> out;
      out.reserve(rows.size());
      // The loop uses a non-const reference so that event_dict can take each event by move.
      for (Event& e : rows)
        out.push_back(event_dict(std::move(e)));
      return out;
    });

// ---- Presence ----------------------------------------------------------------------------------

constexpr auto kTouch = awaitable(
    "touch($self, actor_id, session_id, path=None)",
    "Heartbeat a session, optionally naming the path it is at (a heartbeat without a path clears "
    "it). Nothing is checked.",
    [](sdk::Workspace ws, std::int64_t actor, std::int64_t session,
       std::optional<std::string> path) {
      // A path that is present is passed as a view into the local string; absent, it is empty,
      // which clears the session's path.
      return ws.fs.touch(actor, session,
                         path ? std::optional<std::string_view>(*path) : std::nullopt);
    });

constexpr auto kPresence = awaitable(
    "presence($self, window_secs=60)",
    "Sessions whose last heartbeat falls within the last `window_secs` seconds, newest first: "
    "dicts with the keys \"session_id\", \"actor_id\", \"display_name\", \"kind\", \"path\" and "
    "\"last_seen\".",
    [](sdk::Workspace ws, std::int64_t window) -> Result<std::vector<Dict>> {
      // window is passed in seconds; the rows come back converted in the order the store gives
      // them.
      VANTREL_TRY_ASSIGN(const std::vector<Presence> rows, ws.fs.presence(window));
      return presence_dicts(rows);
    });

constexpr auto kPresenceAs = awaitable(
    "presence_as($self, ctx, window_secs)",
    "`presence` as the actor may see it: with read enforcement on, only sessions at a path the "
    "actor may read (a session without a path is hidden too).",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t window) -> Result<std::vector<Dict>> {
      // Filtering by read permission, including hiding sessions with no path, happens in
      // presence_as.
      VANTREL_TRY_ASSIGN(const std::vector<Presence> rows, ws.fs.presence_as(ctx, window));
      return presence_dicts(rows);
    });

// Nothing calls this on a schedule; the row count it returns comes from reap_presence.
constexpr auto kReapPresence = awaitable(
    "reap_presence($self, grace_secs)",
    "Delete the presence rows of sessions not seen for more than `grace_secs` seconds; returns "
    "how many went. Nothing reaps on its own: call it periodically.",
    [](sdk::Workspace ws, std::int64_t grace) { return ws.fs.reap_presence(grace); });

// ---- Live-document markers ---------------------------------------------------------------------

constexpr auto kLiveDoc = awaitable(
    "live_doc($self, path)",
    "The live co-editing marker of `path` (a dict with the keys \"path\", \"session_id\", "
    "\"actor_id\", \"content_hash\", \"since\" and \"checkpointed_at\"), or None.",
    [](sdk::Workspace ws, std::string path) -> Result<std::optional<Dict>> {
      // A missing marker becomes None in Python through optional_live_doc_dict.
      VANTREL_TRY_ASSIGN(const std::optional<LiveDoc> m, ws.fs.live_doc(path));
      return optional_live_doc_dict(m);
    });

constexpr auto kLiveDocAs =
    awaitable("live_doc_as($self, ctx, path)",
              "`live_doc`, answering None for a path the actor may not read.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string path) -> Result<std::optional<Dict>> {
                // An unreadable path yields an empty result from live_doc_as, so it looks the same
                // as a path with no marker.
                VANTREL_TRY_ASSIGN(const std::optional<LiveDoc> m, ws.fs.live_doc_as(ctx, path));
                return optional_live_doc_dict(m);
              });

constexpr auto kLivePaths = awaitable(
    "live_paths($self)", "Every live co-editing marker of the workspace, ordered by path.",
    [](sdk::Workspace ws) -> Result<std::vector<Dict>> {
      // Every marker, converted in the order live_paths returns them.
      VANTREL_TRY_ASSIGN(const std::vector<LiveDoc> rows, ws.fs.live_paths());
      return live_doc_dicts(rows);
    });

constexpr auto kLivePathsAs =
    awaitable("live_paths_as($self, ctx)", "`live_paths` without the paths the actor may not read.",
              [](sdk::Workspace ws, WriteCtx ctx) -> Result<std::vector<Dict>> {
                // Paths the actor may not read are removed in live_paths_as, before conversion.
                VANTREL_TRY_ASSIGN(const std::vector<LiveDoc> rows, ws.fs.live_paths_as(ctx));
                return live_doc_dicts(rows);
              });

constexpr auto kReadLive = awaitable(
    "read_live($self, path)",
    "The file's bytes with its live marker (or None) as a tuple. The bytes may lag an open "
    "document: checkpoint first for the freshest ones.",
    [](sdk::Workspace ws, std::string path) -> Result<std::pair<Bytes, std::optional<Dict>>> {
      // got pairs the file's bytes with its optional marker, read in one call.
      VANTREL_TRY_ASSIGN(auto got, ws.fs.read_live(path));
      // The bytes are moved out of got, and the marker, if any, is converted to a dict; the pair
      // becomes a Python tuple.
      return std::make_pair(std::move(got.first), optional_live_doc_dict(got.second));
    });

// Goes straight to the metadata store's clear_live_doc; the file contents are not touched.
constexpr auto kEndCoedit = awaitable(
    "end_coedit($self, path)",
    "Clear the live marker of `path` (no error when there is none). It neither checkpoints nor "
    "touches the file: checkpoint first.",
    [](sdk::Workspace ws, std::string path) { return ws.fs.meta->clear_live_doc(path); });

}  // namespace

// Registers all of the review-queue, routing, change-feed, presence and live-document methods on
// the Workspace class in one chain.
void add_review_methods(WorkspaceClass& cls) {
  cls.def<kSuggest>()
      .def<kSuggestDelete>()
      .def<kGetSuggestion>()
      .def<kGetSuggestionAs>()
      .def<kListSuggestions>()
      .def<kListSuggestionsAs>()
      .def<kSuggestionDiff>()
      .def<kSuggestionDiffAs>()
      .def<kSuggestionContent>()
      .def<kAcceptSuggestion>()
      .def<kRejectSuggestion>()
      .def<kSupersedeStaleSuggestions>()
      .def<kWriteOrPropose>()
      .def<kRemoveOrPropose>()
      .def<kRecordEvent>()
      .def<kWatch>()
      .def<kTouch>()
      .def<kPresence>()
      .def<kPresenceAs>()
      .def<kReapPresence>()
      .def<kLiveDoc>()
      .def<kLiveDocAs>()
      .def<kLivePaths>()
      .def<kLivePathsAs>()
      .def<kReadLive>()
      .def<kEndCoedit>();
}

}  // namespace vantrel::py
