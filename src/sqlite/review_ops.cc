// SqliteMetadataStore: the review queue's suggestions of the handle's workspace.
#include <string>

#include "core/text.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

// read_suggestion reads these columns by position, 0 (id) to 12 (kind), so adding or moving one
// here means moving its index there. workspace_id and place are filtered on but never selected, so
// a Suggestion carries neither.
constexpr std::string_view kSuggestionSelect =
    "SELECT id, actor_id, session_id, branch, path, base_hash, proposed_hash, summary, status, "
    "created_ts, resolved_ts, resolved_by, kind FROM suggestion";

// An unknown status or kind is refused: read as bytes, a CRDT update would be applied as a whole
// file body, and a status guessed could put a resolved suggestion back in the queue.
Result<Suggestion> read_suggestion(const Statement& row) {
  Suggestion s;
  VANTREL_TRY_ASSIGN(s.id, row.int64(0));
  VANTREL_TRY_ASSIGN(s.actor_id, row.int64(1));
  VANTREL_TRY_ASSIGN(s.session_id, row.opt_int64(2));
  // NULL becomes none, but present text must pass the UTF-8 check in rows::opt_text, and a failure
  // ends the whole read as a Backend error.
  VANTREL_TRY_ASSIGN(s.branch, rows::opt_text(row, 3));
  VANTREL_TRY_ASSIGN(s.path, rows::text(row, 4));
  VANTREL_TRY_ASSIGN(s.base_hash, rows::opt_text(row, 5));
  VANTREL_TRY_ASSIGN(s.proposed_hash, rows::opt_text(row, 6));
  VANTREL_TRY_ASSIGN(s.summary, rows::opt_text(row, 7));
  VANTREL_TRY_ASSIGN(std::string status, rows::text(row, 8));
  VANTREL_TRY_ASSIGN(s.created_ts, row.int64(9));
  VANTREL_TRY_ASSIGN(s.resolved_ts, row.opt_int64(10));
  VANTREL_TRY_ASSIGN(s.resolved_by, row.opt_int64(11));
  VANTREL_TRY_ASSIGN(std::string kind, rows::text(row, 12));
  // A word that parse_suggestion_status does not know, such as 'Accepted' in the tests, ends the
  // read with a Metadata error instead of falling back to a default status.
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

namespace stmt {

// Works as a compare-and-set: the UPDATE only matches while the row is still 'pending' in
// workspace ws. An already resolved row, an unknown id or another workspace's id changes nothing
// and gives false, not an error. For example, Accepted at ts 10 and then Rejected at ts 20 leaves
// Accepted with resolved_ts 10. A resolved_by of none is stored as NULL.
Result<bool> resolve_suggestion(sqlite3* db, std::int64_t ws, std::int64_t id,
                                SuggestionStatus status, std::optional<std::int64_t> resolved_by,
                                std::int64_t ts) {
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "UPDATE suggestion SET status = ?1, resolved_by = ?2, resolved_ts = ?3 "
                          "WHERE id = ?4 AND workspace_id = ?5 AND status = 'pending'",
                          {to_string(status), resolved_by, ts, id, ws}));
  // id is the key, so at most one row changes; true means this call made the transition, and any
  // concurrent resolver got false.
  return n == 1;
}

// An unset filter binds NULL, which makes its 'IS NULL' arm true, so one statement covers every
// combination. path is matched as stored, not by place: '/dir' does not match '/dir/f'. Rows come
// newest first by id.
Result<std::vector<Suggestion>> list_suggestions(sqlite3* db, std::int64_t ws,
                                                 std::optional<SuggestionStatus> status,
                                                 std::optional<std::string_view> path) {
  std::optional<std::string_view> status_text;
  if (status) status_text = to_string(*status);
  VANTREL_TRY_ASSIGN(Statement st,
                     Statement::prepare(db,
                                        fmt("{} WHERE workspace_id = ?1 AND (?2 IS NULL OR "
                                            "status = ?2) AND (?3 IS NULL OR path = ?3) ORDER "
                                            "BY id DESC",
                                            kSuggestionSelect),
                                        {ws, status_text, path}));
  // One row that read_suggestion refuses fails the whole list.
  return rows::all<Suggestion>(st, read_suggestion);
}

}  // namespace stmt

// Every row starts as 'pending', the only status resolve_suggestion moves. place comes from
// engine::suggestion_place: the schema tests show path '//e//' stored with place '/e', the key
// that list_pending_suggestions_at searches. The returned id is the connection's last inserted
// rowid.
Result<std::int64_t> stmt::create_suggestion(sqlite3* db, std::int64_t ws,
                                             const SuggestionInit& init, std::int64_t created_ts) {
  return rows::insert(
      db,
      "INSERT INTO suggestion(workspace_id, actor_id, session_id, branch, path, "
      "base_hash, proposed_hash, summary, status, created_ts, kind, place) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {ws, init.actor_id, init.session_id, init.branch, init.path, init.base_hash,
       init.proposed_hash, init.summary, "pending", created_ts, to_string(init.kind),
       engine::suggestion_place(init.path)});
}

Result<std::int64_t> SqliteMetadataStore::create_suggestion(const SuggestionInit& init,
                                                            std::int64_t created_ts) {
  return with_db(
      [&](sqlite3* db) { return stmt::create_suggestion(db, workspace_id_, init, created_ts); });
}

// The workspace clause makes another workspace's id look absent, so the answer is none rather than
// an error.
Result<std::optional<Suggestion>> SqliteMetadataStore::get_suggestion(std::int64_t id) {
  return with_db([&](sqlite3* db) -> Result<std::optional<Suggestion>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db, fmt("{} WHERE id = ?1 AND workspace_id = ?2", kSuggestionSelect),
                           {id, workspace_id_}));
    return rows::first<Suggestion>(st, read_suggestion);
  });
}

// Returns the pending rows whose place equals place, plus every pending row with no place, newest
// first; rows without a place are left for the caller to compare. ORDER BY sorts the whole UNION
// ALL, and both arms share ?1 and ?2. For example, paths '/d/doc', '//d/doc', '/d/doc/' and '/e'
// as ids 1 to 4 give ids 3, 2, 1 for place '/d/doc'.
Result<std::vector<Suggestion>> SqliteMetadataStore::list_pending_suggestions_at(
    std::string_view place) {
  return with_db([&](sqlite3* db) -> Result<std::vector<Suggestion>> {
    // Two index look-ups (the place, and rows without one), not a scan of the pending rows.
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db,
                           std::string(kSuggestionSelect) +
                               " WHERE workspace_id = ?1 AND status = 'pending' AND place = ?2 "
                               "UNION ALL " +
                               std::string(kSuggestionSelect) +
                               " WHERE workspace_id = ?1 AND status = 'pending' AND place IS NULL "
                               "ORDER BY id DESC",
                           {workspace_id_, place}));
    return rows::all<Suggestion>(st, read_suggestion);
  });
}

// True when another pending suggestion in ws already proposes the same proposed hash for the same
// path, at this place or with no place. except is the one id left out, and an id that does not
// exist leaves out nothing. base_hash and kind are not compared, and LIMIT 1 stops at the first
// match.
Result<bool> stmt::pending_suggestion_proposes(sqlite3* db, std::int64_t ws, std::string_view place,
                                               std::string_view path, std::string_view proposed,
                                               std::int64_t except) {
  // The columns compared come before the summary: a long summary's pages are not read.
  VANTREL_TRY_ASSIGN(Statement st,
                     Statement::prepare(db,
                                        "SELECT 1 FROM suggestion WHERE workspace_id = ?1 AND "
                                        "status = 'pending' AND (place = ?2 OR place IS NULL) AND "
                                        "path = ?3 AND proposed_hash = ?4 AND id <> ?5 LIMIT 1",
                                        {ws, place, path, proposed, except}));
  return st.next();
}

Result<bool> SqliteMetadataStore::pending_suggestion_proposes(std::string_view place,
                                                              std::string_view path,
                                                              std::string_view proposed,
                                                              std::int64_t except) {
  return with_db([&](sqlite3* db) -> Result<bool> {
    return stmt::pending_suggestion_proposes(db, workspace_id_, place, path, proposed, except);
  });
}

Result<std::vector<Suggestion>> SqliteMetadataStore::list_suggestions(
    std::optional<SuggestionStatus> status, std::optional<std::string_view> path) {
  return with_db(
      [&](sqlite3* db) { return stmt::list_suggestions(db, workspace_id_, status, path); });
}

// Each wrapper runs its stmt:: statement alone on the handle's workspace; the stmt:: forms also
// run inside a caller's own transaction, as the tests show.
Result<bool> SqliteMetadataStore::resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                                     std::optional<std::int64_t> resolved_by,
                                                     std::int64_t ts) {
  return with_db([&](sqlite3* db) {
    return stmt::resolve_suggestion(db, workspace_id_, id, status, resolved_by, ts);
  });
}

}  // namespace vantrel::sqlite
