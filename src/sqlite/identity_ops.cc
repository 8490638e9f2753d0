// SqliteMetadataStore: the actor registry, sessions, tool calls, the edit-operation log and the
// blame runs of bodies. Actors, sessions and tool calls are global to the database file; edit
// operations and blame runs belong to the handle's workspace.
#include <charconv>

#include "core/clock.h"
#include "core/dump_tables.h"
#include "core/text.h"
#include "schema/migrations.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/statements.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

// The configuration keys the registry's id, and the newest session it held when drawn, are kept
// under.
constexpr std::string_view kRegistryIdKey = "registry-id";
// Holds, as decimal text, the largest session id at the moment the registry id was drawn, or 0
// with no session; registry_id parses it into sessions_before.
constexpr std::string_view kSessionsBeforeKey = "registry-id-after-session";
constexpr std::string_view kCopyKey = kRegistryCopyKey;
// Rewrites the copy mark under workspace 0 as a fresh random 16-byte value in hex, a colon and the
// largest session id, but only when the registry id (?2) is already drawn. With sessions up to 42
// the value ends in ':42'; a later copy replaces the mark instead of adding a second one.
constexpr std::string_view kNoteCopy =
    "INSERT INTO config(workspace_id, key, value) SELECT 0, ?1, lower(hex(randomblob(16))) || ':' "
    "|| CAST(COALESCE((SELECT max(id) FROM session), 0) AS TEXT) WHERE EXISTS (SELECT 1 FROM "
    "config WHERE workspace_id = 0 AND key = ?2) ON CONFLICT(workspace_id, key) DO UPDATE SET "
    "value = excluded.value";

// Draws the registry's id unless it has one, noting with it in one statement the newest session
// the registry holds then; with ?3 = 0, only when the registry holds a session.
constexpr std::string_view kDrawRegistryId =
    "INSERT INTO config(workspace_id, key, value) SELECT 0, k, v FROM (SELECT ?1 AS k, "
    "lower(hex(randomblob(16))) AS v UNION ALL SELECT ?2, CAST(COALESCE((SELECT max(id) FROM "
    "session), 0) AS TEXT)) WHERE NOT EXISTS (SELECT 1 FROM config WHERE workspace_id = 0 AND "
    "key = ?1) AND (?3 OR EXISTS (SELECT 1 FROM session)) ON CONFLICT(workspace_id, key) DO "
    "NOTHING";

// Column order must match read_actor; get_actor and list_actors append their own WHERE or ORDER
// BY.
constexpr std::string_view kActorSelect =
    "SELECT id, kind, display_name, auth_subject, agent_model, agent_vendor, controller_actor_id, "
    "created_at, write_policy FROM actor";

// Every column is read before the kind is judged, so a column of the wrong class is reported as
// such even on a row whose kind is also bad.
Result<Actor> read_actor(const Statement& row) {
  Actor a;
  VANTREL_TRY_ASSIGN(a.id, row.int64(0));
  VANTREL_TRY_ASSIGN(std::string kind, rows::text(row, 1));
  VANTREL_TRY_ASSIGN(a.display_name, rows::text(row, 2));
  VANTREL_TRY_ASSIGN(a.auth_subject, rows::opt_text(row, 3));
  VANTREL_TRY_ASSIGN(a.agent_model, rows::opt_text(row, 4));
  VANTREL_TRY_ASSIGN(a.agent_vendor, rows::opt_text(row, 5));
  VANTREL_TRY_ASSIGN(a.controller_actor_id, row.opt_int64(6));
  VANTREL_TRY_ASSIGN(a.created_at, row.int64(7));
  VANTREL_TRY_ASSIGN(std::int64_t policy, row.int64(8));
  // An unknown kind fails the row with a Metadata error, unlike the presence listing, which folds
  // it into System.
  const auto parsed = parse_actor_kind(kind);
  if (!parsed) return VantrelError::Metadata(fmt("bad actor kind {:?}", kind));
  a.kind = *parsed;
  // A stored policy of 0 reads as Direct, and any other value reads as Propose.
  a.write_policy = policy == 0 ? WritePolicy::Direct : WritePolicy::Propose;
  return a;
}

// Columns come in the order used by list_edit_ops and first_edit_op; session, tool call and both
// hashes may be NULL.
Result<EditOp> read_edit_op(const Statement& row) {
  EditOp op;
  VANTREL_TRY_ASSIGN(op.id, row.int64(0));
  VANTREL_TRY_ASSIGN(op.session_id, row.opt_int64(1));
  VANTREL_TRY_ASSIGN(op.actor_id, row.int64(2));
  VANTREL_TRY_ASSIGN(op.tool_call_id, row.opt_int64(3));
  VANTREL_TRY_ASSIGN(op.ino, row.int64(4));
  VANTREL_TRY_ASSIGN(op.path, rows::text(row, 5));
  VANTREL_TRY_ASSIGN(op.op, rows::text(row, 6));
  VANTREL_TRY_ASSIGN(op.byte_start, row.int64(7));
  VANTREL_TRY_ASSIGN(op.byte_len, row.int64(8));
  VANTREL_TRY_ASSIGN(op.pre_hash, rows::opt_text(row, 9));
  VANTREL_TRY_ASSIGN(op.post_hash, rows::opt_text(row, 10));
  VANTREL_TRY_ASSIGN(op.ts, row.int64(11));
  return op;
}

// Shared by the locked store call and by write_policy_of inside a transaction; an unknown id gives
// an empty optional, not an error.
Result<std::optional<Actor>> get_actor(sqlite3* db, std::int64_t id) {
  VANTREL_TRY_ASSIGN(Statement st,
                     Statement::prepare(db, fmt("{} WHERE id = ?1", kActorSelect), {id}));
  return rows::first<Actor>(st, read_actor);
}

}  // namespace

namespace stmt {

// The row under ino 0 holds a body's runs apart from any file; this replaces that row's runs
// outright.
Result<void> set_blob_blame(sqlite3* db, std::int64_t ws, const Hash& content,
                            std::string_view runs) {
  VANTREL_TRY(exec(db,
                   "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) VALUES (?1, ?2, "
                   "0, ?3) ON CONFLICT(workspace_id, content_hash, ino) DO UPDATE SET runs = "
                   "excluded.runs",
                   {ws, content, runs}));
  return ok();
}

// Stores the runs under ino 0 when the body has no such row yet, and only when one already exists
// keeps them, or replaces them, under the file's own ino. The first file with a body thus sets the
// body-wide runs, and a later file with the same body gets its own row, which get_file_blame
// prefers.
Result<void> set_file_blame(sqlite3* db, std::int64_t ws, const Hash& content, std::int64_t ino,
                            std::string_view runs) {
  VANTREL_TRY_ASSIGN(const std::int64_t taken,
                     exec(db,
                          "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) VALUES "
                          "(?1, ?2, 0, ?3) ON CONFLICT(workspace_id, content_hash, ino) DO NOTHING",
                          {ws, content, runs}));
  // A nonzero change count means the ino 0 row was just created, so the file needs no row of its
  // own.
  if (taken != 0) return ok();
  VANTREL_TRY(exec(db,
                   "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) VALUES (?1, ?2, "
                   "?3, ?4) ON CONFLICT(workspace_id, content_hash, ino) DO UPDATE SET runs = "
                   "excluded.runs",
                   {ws, content, ino, runs}));
  return ok();
}

// Gives inode to the file-specific runs of inode from. It first removes to's rows for every body
// from has, and for body, then copies from's rows across, leaving from's own rows in place. Rows
// under ino 0 are never touched. With body empty the trailing SELECT yields NULL, which IN matches
// to no row.
Result<void> carry_file_blame(sqlite3* db, std::int64_t ws, std::int64_t from, std::int64_t to,
                              const std::optional<Hash>& body) {
  // Both sides are found by key: without statistics the planner would walk the workspace's rows.
  VANTREL_TRY(exec(db,
                   "DELETE FROM blob_blame WHERE workspace_id = ?1 AND ino = ?3 AND ino <> 0 AND "
                   "content_hash IN (SELECT content_hash FROM blob_blame INDEXED BY "
                   "idx_blob_blame_file WHERE workspace_id = ?1 AND ino = ?2 AND ino <> 0 UNION "
                   "ALL SELECT ?4)",
                   {ws, from, to, body}));
  // For a nonzero to, the delete above has cleared every key this copy writes, so the insert meets
  // no conflict.
  VANTREL_TRY(exec(db,
                   "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) SELECT "
                   "workspace_id, content_hash, ?3, runs FROM blob_blame WHERE workspace_id = ?1 "
                   "AND ino = ?2 AND ino <> 0",
                   {ws, from, to}));
  return ok();
}

// The timestamp comes from init, and the new row's id is returned.
Result<std::int64_t> append_edit_op(sqlite3* db, std::int64_t ws, const EditOpInit& init) {
  return rows::insert(
      db,
      "INSERT INTO edit_op(workspace_id, session_id, actor_id, tool_call_id, ino, "
      "path, op, byte_start, byte_len, pre_hash, post_hash, ts) VALUES (?1, ?2, "
      "?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {ws, init.session_id, init.actor_id, init.tool_call_id, init.ino, init.path, init.op,
       init.byte_start, init.byte_len, init.pre_hash, init.post_hash, init.ts});
}

// Leaves config unchanged while the registry has no id yet.
Result<void> note_registry_copy(sqlite3* db) {
  VANTREL_TRY(exec(db, kNoteCopy, {kCopyKey, kRegistryIdKey}));
  return ok();
}

}  // namespace stmt

// The kind is stored in its text form, which read_actor parses back; write_policy is not set here.
Result<std::int64_t> SqliteMetadataStore::create_actor(const ActorInit& init) {
  return with_db([&](sqlite3* db) {
    // The clock is read under the lock, so created_at follows the order of the inserts.
    return rows::insert(
        db,
        "INSERT INTO actor(kind, display_name, auth_subject, agent_model, "
        "agent_vendor, controller_actor_id, created_at) VALUES (?1, ?2, ?3, ?4, "
        "?5, ?6, ?7)",
        {to_string(init.kind), init.display_name, init.auth_subject, init.agent_model,
         init.agent_vendor, init.controller_actor_id, util::now_secs()});
  });
}

Result<std::optional<Actor>> SqliteMetadataStore::get_actor(std::int64_t id) {
  return with_db([&](sqlite3* db) { return sqlite::get_actor(db, id); });
}

// Reads through the transaction's own connection instead of with_db; an actor with no row counts
// as Direct.
Result<WritePolicy> SqliteTxn::write_policy_of(std::int64_t actor) {
  sqlite3* c = db();
  return util::blocking_section([&]() -> Result<WritePolicy> {
    VANTREL_TRY_ASSIGN(const std::optional<Actor> found, sqlite::get_actor(c, actor));
    return found ? found->write_policy : WritePolicy::Direct;
  });
}

Result<void> stmt::set_write_policy(sqlite3* db, std::int64_t actor, WritePolicy policy) {
  VANTREL_TRY_ASSIGN(std::int64_t n, exec(db, "UPDATE actor SET write_policy = ?1 WHERE id = ?2",
                                          {static_cast<std::int64_t>(policy), actor}));
  // SQLite counts a matched row as changed even when its value stays the same, so zero means no
  // actor has this id.
  if (n == 0) return VantrelError::NotFound(fmt("actor #{}", actor));
  return ok();
}

Result<void> SqliteMetadataStore::set_write_policy(std::int64_t actor, WritePolicy policy) {
  return with_db([&](sqlite3* db) { return stmt::set_write_policy(db, actor, policy); });
}

// Finds the id in one locked call, then loads the actor through get_actor in a second; a subject
// that matches no actor gives an empty optional, not an error.
Result<std::optional<Actor>> SqliteMetadataStore::actor_by_subject(std::string_view subject) {
  auto id = with_db([&](sqlite3* db) -> Result<std::optional<std::int64_t>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db, "SELECT id FROM actor WHERE auth_subject = ?1", {subject}));
    return rows::first<std::int64_t>(st, [](const Statement& s) { return s.int64(0); });
  });
  if (!id.ok()) return std::move(id).error();
  if (!*id) return std::optional<Actor>();
  return get_actor(**id);
}

// Ordered by id; one row with a bad kind or a column of the wrong class fails the whole list.
Result<std::vector<Actor>> SqliteMetadataStore::list_actors() {
  return with_db([&](sqlite3* db) -> Result<std::vector<Actor>> {
    VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, fmt("{} ORDER BY id", kActorSelect)));
    return rows::all<Actor>(st, read_actor);
  });
}

// The draw runs with ?3 = 1, so a registry without an id draws one even for its first session. It
// notes the largest session id before this insert, which is 0 on a fresh file.
Result<std::int64_t> SqliteMetadataStore::create_session(std::int64_t actor,
                                                         std::optional<std::string_view> client,
                                                         std::int64_t started_at) {
  return with_db([&](sqlite3* db) -> Result<std::int64_t> {
    // A registry holding sessions has its id before any copy of it is made: the copy then
    // carries it, and its sessions stay the same ones on both sides.
    VANTREL_TRY(exec(db, kDrawRegistryId, {kRegistryIdKey, kSessionsBeforeKey, std::int64_t{1}}));
    return rows::insert(db,
                        "INSERT INTO session(actor_id, client, started_at, ended_at) VALUES (?1, "
                        "?2, ?3, NULL)",
                        {actor, client, started_at});
  });
}

// Reads four columns; ended_at is not part of the record.
Result<std::optional<SessionRecord>> SqliteMetadataStore::get_session(std::int64_t id) {
  return with_db([&](sqlite3* db) -> Result<std::optional<SessionRecord>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db, "SELECT id, actor_id, client, started_at FROM session WHERE id = ?1",
                           {id}));
    return rows::first<SessionRecord>(st, [](const Statement& s) -> Result<SessionRecord> {
      SessionRecord r;
      VANTREL_TRY_ASSIGN(r.id, s.int64(0));
      VANTREL_TRY_ASSIGN(r.actor_id, s.int64(1));
      VANTREL_TRY_ASSIGN(r.client, rows::opt_text(s, 2));
      VANTREL_TRY_ASSIGN(r.started_at, s.int64(3));
      return r;
    });
  });
}

// BEGIN IMMEDIATE takes the write lock before the lookup, so two callers with the same actor,
// client and start time cannot both miss and insert two sessions. A session stored under the older
// client name also matches; with older empty, client = NULL is never true and only the current
// name counts. The lowest id wins, and a new row is stored under client.
Result<std::int64_t> SqliteMetadataStore::find_or_create_session(
    std::int64_t actor, std::string_view client, std::int64_t started_at,
    std::optional<std::string_view> older) {
  return with_db([&](sqlite3* db) {
    return in_transaction(db, "BEGIN IMMEDIATE", [&]() -> Result<std::int64_t> {
      VANTREL_TRY_ASSIGN(Statement st,
                         Statement::prepare(db,
                                            "SELECT id FROM session WHERE actor_id = ?1 AND "
                                            "(client = ?2 OR client = ?4) AND started_at = ?3 "
                                            "ORDER BY id LIMIT 1",
                                            {actor, client, started_at, older}));
      VANTREL_TRY_ASSIGN(
          std::optional<std::int64_t> found,
          rows::first<std::int64_t>(st, [](const Statement& s) { return s.int64(0); }));
      if (found) return *found;
      return rows::insert(db,
                          "INSERT INTO session(actor_id, client, started_at, ended_at) VALUES "
                          "(?1, ?2, ?3, NULL)",
                          {actor, client, started_at});
    });
  });
}

Result<void> SqliteMetadataStore::draw_registry_id_before_copy() {
  return with_db([&](sqlite3* db) -> Result<void> {
    // Looked at first with a read: a copy is a read, and one of a registry that has its id (or
    // holds no session) takes no write lock, so it never waits behind a writer.
    VANTREL_TRY_ASSIGN(Statement st,
                       Statement::prepare(db,
                                          "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM config WHERE "
                                          "workspace_id = 0 AND key = ?1) AND EXISTS (SELECT 1 "
                                          "FROM session)",
                                          {kRegistryIdKey}));
    VANTREL_TRY_ASSIGN(
        std::optional<std::int64_t> undrawn,
        rows::first<std::int64_t>(st, [](const Statement& s) { return s.int64(0); }));
    if (!undrawn) return ok();
    // With ?3 = 0 the statement checks again for the missing id and for a session, since the read
    // above and this write are separate statements.
    VANTREL_TRY(exec(db, kDrawRegistryId, {kRegistryIdKey, kSessionsBeforeKey, std::int64_t{0}}));
    return ok();
  });
}

// Draws the id if it is missing, with ?3 = 1, so a registry that holds no session gets one too.
Result<RegistryId> SqliteMetadataStore::registry_id() {
  return with_db([&](sqlite3* db) -> Result<RegistryId> {
    // Kept under no workspace: every workspace of the store reads one registry.
    VANTREL_TRY_ASSIGN(std::optional<std::string> id, stmt::get_config(db, 0, kRegistryIdKey));
    if (!id) {
      VANTREL_TRY(exec(db, kDrawRegistryId, {kRegistryIdKey, kSessionsBeforeKey, std::int64_t{1}}));
      VANTREL_TRY_ASSIGN(id, stmt::get_config(db, 0, kRegistryIdKey));
      // The draw does nothing on conflict, so a second read that still finds no id is reported as
      // an error instead of returning an empty one.
      if (!id) return VantrelError::Metadata("the registry id vanished as it was drawn");
    }
    RegistryId out;
    out.id = std::move(*id);
    // An id drawn by a build that noted no session with it was drawn with the first session.
    VANTREL_TRY_ASSIGN(std::optional<std::string> before,
                       stmt::get_config(db, 0, kSessionsBeforeKey));
    if (before) {
      out.sessions_noted = true;
      const char* end = before->data() + before->size();
      // from_chars must consume the whole value: '42' gives 42, while '42x' stops early and is
      // reported as a Metadata error.
      const auto [ptr, ec] = std::from_chars(before->data(), end, out.sessions_before);
      if (ec != std::errc() || ptr != end) {
        return VantrelError::Metadata(fmt("bad {} {:?}", kSessionsBeforeKey, *before));
      }
    }
    // A copy mark, when present, is parsed into out by read_registry_copy_mark, and a failure
    // there fails the whole call.
    VANTREL_TRY_ASSIGN(std::optional<std::string> copy, stmt::get_config(db, 0, kCopyKey));
    if (copy) VANTREL_TRY(read_registry_copy_mark(*copy, out));
    return out;
  });
}

// Returns the new row's id; times, duration, result and error are stored as given.
Result<std::int64_t> SqliteMetadataStore::record_tool_call(const ToolCallInit& init) {
  return with_db([&](sqlite3* db) {
    return rows::insert(db,
                        "INSERT INTO tool_calls(session_id, actor_id, name, parameters, result, "
                        "error, started_at, completed_at, duration_ms) VALUES (?1, ?2, ?3, ?4, "
                        "?5, ?6, ?7, ?8, ?9)",
                        {init.session_id, init.actor_id, init.name, init.parameters, init.result,
                         init.error, init.started_at, init.completed_at, init.duration_ms});
  });
}

Result<std::int64_t> SqliteMetadataStore::append_edit_op(const EditOpInit& init) {
  return with_db([&](sqlite3* db) { return stmt::append_edit_op(db, workspace_id_, init); });
}

// With no session, ?3 IS NULL holds and every op of the actor in this workspace is listed; with a
// session, only that session's ops are listed. Either way they come in id order.
Result<std::vector<EditOp>> SqliteMetadataStore::list_edit_ops(
    std::int64_t actor, std::optional<std::int64_t> session) {
  return with_db([&](sqlite3* db) -> Result<std::vector<EditOp>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db,
                           "SELECT id, session_id, actor_id, tool_call_id, ino, path, op, "
                           "byte_start, byte_len, pre_hash, post_hash, ts FROM edit_op WHERE "
                           "workspace_id = ?1 AND actor_id = ?2 AND (?3 IS NULL OR session_id = "
                           "?3) ORDER BY id",
                           {workspace_id_, actor, session}));
    return rows::all<EditOp>(st, read_edit_op);
  });
}

// The + before workspace_id and actor_id stops SQLite from using an index on those columns, so the
// session's index drives the scan while they still filter the rows. An op of another actor in the
// session gives an empty optional.
Result<std::optional<EditOp>> SqliteMetadataStore::first_edit_op(std::int64_t actor,
                                                                 std::int64_t session) {
  return with_db([&](sqlite3* db) -> Result<std::optional<EditOp>> {
    // Read through the session's index, which holds its ops in id order: the workspace's index
    // the planner picks otherwise walks every op of the workspace.
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db,
                           "SELECT id, session_id, actor_id, tool_call_id, ino, path, op, "
                           "byte_start, byte_len, pre_hash, post_hash, ts FROM edit_op WHERE "
                           "+workspace_id = ?1 AND +actor_id = ?2 AND session_id = ?3 ORDER BY id "
                           "LIMIT 1",
                           {workspace_id_, actor, session}));
    return rows::first<EditOp>(st, read_edit_op);
  });
}

Result<void> SqliteMetadataStore::set_blob_blame(const Hash& content, std::string_view runs) {
  return with_db(
      [&](sqlite3* db) { return stmt::set_blob_blame(db, workspace_id_, content, runs); });
}

// Reads only the body-wide row under ino 0, never a file's own runs.
Result<std::optional<std::string>> SqliteMetadataStore::get_blob_blame(const Hash& content) {
  return with_db([&](sqlite3* db) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db,
                                                        "SELECT runs FROM blob_blame WHERE "
                                                        "workspace_id = ?1 AND content_hash = ?2 "
                                                        "AND ino = 0",
                                                        {workspace_id_, content}));
    return rows::first<std::string>(st, [](const Statement& s) { return rows::text(s, 0); });
  });
}

// IN (?3, 0) with ino descending takes the file's own row first for a positive ino and falls back
// to the body-wide row; when neither exists the result is an empty optional.
Result<std::optional<std::string>> SqliteMetadataStore::get_file_blame(const Hash& content,
                                                                       std::int64_t ino) {
  return with_db([&](sqlite3* db) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(Statement st,
                       Statement::prepare(db,
                                          "SELECT runs FROM blob_blame WHERE workspace_id = ?1 AND "
                                          "content_hash = ?2 AND ino IN (?3, 0) ORDER BY ino DESC "
                                          "LIMIT 1",
                                          {workspace_id_, content, ino}));
    return rows::first<std::string>(st, [](const Statement& s) { return rows::text(s, 0); });
  });
}

// Returns true only when it made the row; runs already stored for the body stay as they were.
Result<bool> SqliteMetadataStore::create_blob_blame(const Hash& content, std::string_view runs) {
  return with_db([&](sqlite3* db) -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::int64_t n,
                       exec(db,
                            "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) VALUES "
                            "(?1, ?2, 0, ?3) ON CONFLICT(workspace_id, content_hash, ino) DO "
                            "NOTHING",
                            {workspace_id_, content, runs}));
    return n != 0;
  });
}

Result<void> SqliteMetadataStore::drop_collected_blame(std::span<const Hash> bodies) {
  // An empty list returns before the database is touched.
  if (bodies.empty()) return ok();
  const std::vector<std::string> marks =
      schema::sql_placeholders(1, static_cast<std::int64_t>(bodies.size()));
  std::string list;
  // The joined list goes into both IN clauses, bound against one parameter per body.
  for (const std::string& m : marks)
    list += (list.empty() ? "" : ", ") + m;
  // The inodes are read once for the whole list; the rows are found by their key, workspace by
  // workspace.
  const std::string sql =
      "DELETE FROM blob_blame WHERE workspace_id IN (SELECT id FROM workspace) AND content_hash "
      "IN (" +
      list + ") AND content_hash NOT IN (SELECT content_hash FROM inode WHERE content_hash IN (" +
      list + "))";
  std::vector<Param> params(bodies.begin(), bodies.end());
  // Rows go in every workspace, ino 0 and file rows alike, for any listed hash that no inode row
  // still holds; an inode in any workspace keeps that hash's blame everywhere.
  return with_db([&](sqlite3* db) -> Result<void> {
    VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, params));
    VANTREL_TRY(st.run());
    return ok();
  });
}

}  // namespace vantrel::sqlite
