// PostgresMetadataStore: live-document markers and the review queue's suggestions of the handle's
// workspace, one autocommit statement each.
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// Callers append their WHERE clause straight after the trailing space. The six columns are in the
// order read_live_doc reads them by index (0 path through 5 checkpointed_at), so any change to
// this list must change that reader too.
constexpr std::string_view kLiveDocSelect =
    "SELECT path, session_id, actor_id, content_hash, since, checkpointed_at\n"
    "         FROM live_doc ";

// The thirteen columns are in the order read_suggestion reads them, from id at 0 to kind at 12.
// Callers append either "WHERE ..." after the trailing space or a clause that begins with its own
// newline.
constexpr std::string_view kSuggestionSelect =
    "SELECT id, actor_id, session_id, branch, path, base_hash, proposed_hash,\n"
    "         summary, status, created_ts, resolved_ts, resolved_by, kind\n"
    "         FROM suggestion ";

// session_id, content_hash and checkpointed_at may be NULL and come back as empty optionals. path,
// actor_id and since must be non-NULL: a failed read is lifted into an error and returned at once,
// so no half-filled LiveDoc escapes.
Result<LiveDoc> read_live_doc(const pg::Row& row) {
  LiveDoc d;
  VANTREL_TRY_ASSIGN(d.path, lift(row.text(0)));
  VANTREL_TRY_ASSIGN(d.session_id, lift(row.opt_int8(1)));
  VANTREL_TRY_ASSIGN(d.actor_id, lift(row.int8(2)));
  VANTREL_TRY_ASSIGN(d.content_hash, lift(row.opt_text(3)));
  VANTREL_TRY_ASSIGN(d.since, lift(row.int8(4)));
  VANTREL_TRY_ASSIGN(d.checkpointed_at, lift(row.opt_int8(5)));
  return d;
}

// An unknown status or kind is refused: read as bytes, a CRDT update would be applied as a whole
// file body, and a status guessed could put a resolved suggestion back in the queue.
Result<Suggestion> read_suggestion(const pg::Row& row) {
  Suggestion s;
  VANTREL_TRY_ASSIGN(s.id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(s.actor_id, lift(row.int8(1)));
  VANTREL_TRY_ASSIGN(s.session_id, lift(row.opt_int8(2)));
  VANTREL_TRY_ASSIGN(s.branch, lift(row.opt_text(3)));
  VANTREL_TRY_ASSIGN(s.path, lift(row.text(4)));
  VANTREL_TRY_ASSIGN(s.base_hash, lift(row.opt_text(5)));
  VANTREL_TRY_ASSIGN(s.proposed_hash, lift(row.opt_text(6)));
  VANTREL_TRY_ASSIGN(s.summary, lift(row.opt_text(7)));
  // status and kind are read as raw text first and parsed only after every column is read. By then
  // s.id is filled, so the error can name the row.
  VANTREL_TRY_ASSIGN(std::string status, lift(row.text(8)));
  VANTREL_TRY_ASSIGN(s.created_ts, lift(row.int8(9)));
  VANTREL_TRY_ASSIGN(s.resolved_ts, lift(row.opt_int8(10)));
  VANTREL_TRY_ASSIGN(s.resolved_by, lift(row.opt_int8(11)));
  VANTREL_TRY_ASSIGN(std::string kind, lift(row.text(12)));
  const auto known = parse_suggestion_status(status);
  if (!known) {
    return VantrelError::Metadata(
        fmt("unknown suggestion status {:?} in suggestion {}", status, s.id));
  }
  s.status = *known;
  const auto parsed = parse_suggestion_kind(kind);
  if (!parsed) {
    return VantrelError::Metadata(fmt("unknown suggestion kind {:?} in suggestion {}", kind, s.id));
  }
  s.kind = *parsed;
  return s;
}

}  // namespace

// The handle's own workspace_id_ is bound here, so a caller can mark only documents of its
// workspace. The SQL itself lives in upsert_live_doc, which takes the connection and workspace
// explicitly.
Result<void> PostgresMetadataStore::set_live_doc(std::string_view path,
                                                 std::optional<std::int64_t> session,
                                                 std::int64_t actor,
                                                 std::optional<std::string_view> content_hash,
                                                 std::int64_t since,
                                                 std::optional<std::int64_t> checkpointed_at) {
  return with_client([&](pg::Connection& c) {
    return upsert_live_doc(c, workspace_id_, path, session, actor, content_hash, since,
                           checkpointed_at);
  });
}

Result<void> upsert_live_doc(pg::Connection& c, std::int64_t workspace_id, std::string_view path,
                             std::optional<std::int64_t> session, std::int64_t actor,
                             std::optional<std::string_view> content_hash, std::int64_t since,
                             std::optional<std::int64_t> checkpointed_at) {
  // The upsert is keyed on (workspace_id, path). A conflict replaces session, actor and hash but
  // never writes since, so since keeps the value of the first insert for as long as the row lives.
  // checkpointed_at goes through COALESCE, so an empty optional keeps the recorded value: stored
  // 500 and passed nullopt leaves 500, passed 700 gives 700. An empty content_hash, by contrast,
  // does overwrite the stored hash with NULL.
  VANTREL_TRY(lift(c.execute(
      "INSERT INTO live_doc(workspace_id, path, session_id, actor_id, content_hash, since, "
      "checkpointed_at)\n"
      "         VALUES ($1, $2, $3, $4, $5, $6, $7)\n"
      "         ON CONFLICT (workspace_id, path) DO UPDATE SET\n"
      "         session_id = EXCLUDED.session_id,\n"
      "         actor_id = EXCLUDED.actor_id,\n"
      "         content_hash = EXCLUDED.content_hash,\n"
      "         checkpointed_at = COALESCE(EXCLUDED.checkpointed_at, live_doc.checkpointed_at)",
      {p_int(workspace_id), p_text(path), p_opt_int(session), p_int(actor),
       p_opt_text(content_hash), p_int(since), p_opt_int(checkpointed_at)})));
  return ok();
}

Result<std::optional<LiveDoc>> PostgresMetadataStore::get_live_doc(std::string_view path) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<LiveDoc>> {
    // query_opt yields no row for an unknown path, and read_opt turns that into an empty optional
    // rather than an error.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kLiveDocSelect) + "WHERE workspace_id = $1 AND path = $2",
                         {p_int(workspace_id_), p_text(path)})));
    return read_opt<LiveDoc>(row, read_live_doc);
  });
}

Result<std::vector<LiveDoc>> PostgresMetadataStore::list_live_docs() {
  return with_client([&](pg::Connection& c) -> Result<std::vector<LiveDoc>> {
    // Ordering by path makes the listing repeatable between calls.
    VANTREL_TRY_ASSIGN(pg::Rows rows, lift(c.query(std::string(kLiveDocSelect) +
                                                       "WHERE workspace_id = $1 ORDER BY path",
                                                   {p_int(workspace_id_)})));
    return read_all<LiveDoc>(rows, read_live_doc);
  });
}

Result<void> PostgresMetadataStore::clear_live_doc(std::string_view path) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // The affected-row count is ignored, so clearing a path that has no marker still returns ok.
    VANTREL_TRY(lift(c.execute("DELETE FROM live_doc WHERE workspace_id = $1 AND path = $2",
                               {p_int(workspace_id_), p_text(path)})));
    return ok();
  });
}

Result<std::int64_t> insert_suggestion(pg::Connection& c, std::int64_t workspace_id,
                                       const SuggestionInit& init, std::int64_t created_ts) {
  // status is always written as "pending", whatever init holds. place is derived from the path by
  // engine::suggestion_place; list_pending_suggestions_at and select_pending_proposes filter on
  // that column. RETURNING id hands back the generated id in the same round trip.
  VANTREL_TRY_ASSIGN(
      pg::Row row,
      lift(c.query_one(
          "INSERT INTO suggestion(workspace_id, actor_id, session_id, branch, path, base_hash,\n"
          "         proposed_hash, summary, status, created_ts, kind, place)\n"
          "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
          {p_int(workspace_id), p_int(init.actor_id), p_opt_int(init.session_id),
           p_opt_text(init.branch), p_text(init.path), p_opt_text(init.base_hash),
           p_opt_text(init.proposed_hash), p_opt_text(init.summary), p_text("pending"),
           p_int(created_ts), p_text(to_string(init.kind)),
           p_text(engine::suggestion_place(init.path))})));
  return lift(row.int8(0));
}

Result<std::int64_t> PostgresMetadataStore::create_suggestion(const SuggestionInit& init,
                                                              std::int64_t created_ts) {
  return with_client(
      [&](pg::Connection& c) { return insert_suggestion(c, workspace_id_, init, created_ts); });
}

Result<std::optional<Suggestion>> PostgresMetadataStore::get_suggestion(std::int64_t id) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<Suggestion>> {
    // Filtering on workspace_id as well as id makes a suggestion of another workspace read as
    // absent instead of leaking.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kSuggestionSelect) + "WHERE id = $1 AND workspace_id = $2",
                         {p_int(id), p_int(workspace_id_)})));
    return read_opt<Suggestion>(row, read_suggestion);
  });
}

Result<std::vector<Suggestion>> select_suggestions(pg::Connection& c, std::int64_t workspace_id,
                                                   std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) {
  // Each filter is optional through the "$n::text IS NULL OR" pattern: an empty status binds NULL,
  // and the predicate then holds for every row. With status nullopt and path "/a.md", every
  // suggestion of /a.md comes back, whatever its status. The ::text casts give the untyped NULL
  // parameters a type. Newest first, by id DESC.
  VANTREL_TRY_ASSIGN(
      pg::Rows rows,
      lift(c.query(std::string(kSuggestionSelect) +
                       "\n         WHERE workspace_id = $1 AND ($2::text IS NULL OR status = "
                       "$2) AND ($3::text IS NULL OR path = $3)\n"
                       "         ORDER BY id DESC",
                   {p_int(workspace_id), status ? p_text(to_string(*status)) : pg::Param::null(),
                    p_opt_text(path)})));
  return read_all<Suggestion>(rows, read_suggestion);
}

Result<std::vector<Suggestion>> PostgresMetadataStore::list_pending_suggestions_at(
    std::string_view place) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<Suggestion>> {
    // Rows whose place is NULL match every place, so they show in each place's pending list.
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(
            c.query(std::string(kSuggestionSelect) +
                        "\n         WHERE workspace_id = $1 AND status = 'pending' AND (place = $2 "
                        "OR place IS NULL)\n         ORDER BY id DESC",
                    {p_int(workspace_id_), p_text(place)})));
    return read_all<Suggestion>(rows, read_suggestion);
  });
}

Result<bool> select_pending_proposes(pg::Connection& c, std::int64_t workspace_id,
                                     std::string_view place, std::string_view path,
                                     std::string_view proposed, std::int64_t except) {
  // This asks whether some other pending suggestion for the same path already proposes the same
  // hash. except is left out, so the caller can pass the id of the suggestion being checked and it
  // will not match itself. LIMIT 1 suffices because only existence matters.
  VANTREL_TRY_ASSIGN(
      std::optional<pg::Row> row,
      lift(c.query_opt(
          "SELECT 1 FROM suggestion WHERE workspace_id = $1 AND status = 'pending' "
          "AND (place = $2 OR place IS NULL) AND path = $3 AND proposed_hash = $4 "
          "AND id <> $5 LIMIT 1",
          {p_int(workspace_id), p_text(place), p_text(path), p_text(proposed), p_int(except)})));
  return row.has_value();
}

Result<bool> PostgresMetadataStore::pending_suggestion_proposes(std::string_view place,
                                                                std::string_view path,
                                                                std::string_view proposed,
                                                                std::int64_t except) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    return select_pending_proposes(c, workspace_id_, place, path, proposed, except);
  });
}

Result<std::vector<Suggestion>> PostgresMetadataStore::list_suggestions(
    std::optional<SuggestionStatus> status, std::optional<std::string_view> path) {
  return with_client(
      [&](pg::Connection& c) { return select_suggestions(c, workspace_id_, status, path); });
}

Result<bool> PostgresMetadataStore::resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                                       std::optional<std::int64_t> resolved_by,
                                                       std::int64_t ts) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    // The status = 'pending' guard means only a pending row changes. A second resolve, an unknown
    // id, or an id from another workspace matches nothing and returns false, so the first
    // resolution's resolved_by and resolved_ts are never overwritten.
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute("UPDATE suggestion SET status = $1, resolved_by = $2, resolved_ts = $3\n"
                       "         WHERE id = $4 AND workspace_id = $5 AND status = 'pending'",
                       {p_text(to_string(status)), p_opt_int(resolved_by), p_int(ts), p_int(id),
                        p_int(workspace_id_)})));
    return n == 1;
  });
}

}  // namespace vantrel::postgres
