// SqliteMetadataStore: the change feed (one sequence for the whole database), session presence
// and the live co-editing markers, all confined to the handle's workspace.
#include "core/text.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

// Reads a row in the column order of the events_since query; actor, session, detail and branch may
// be NULL and come back empty. The first column of the wrong class ends the read with its error,
// so an event whose ts is stored as text cannot be read.
Result<Event> read_event(const Statement& row) {
  Event e;
  VANTREL_TRY_ASSIGN(e.seq, row.int64(0));
  VANTREL_TRY_ASSIGN(e.actor_id, row.opt_int64(1));
  VANTREL_TRY_ASSIGN(e.session_id, row.opt_int64(2));
  VANTREL_TRY_ASSIGN(e.kind, rows::text(row, 3));
  VANTREL_TRY_ASSIGN(e.path, rows::text(row, 4));
  VANTREL_TRY_ASSIGN(e.detail, rows::opt_text(row, 5));
  VANTREL_TRY_ASSIGN(e.ts, row.int64(6));
  VANTREL_TRY_ASSIGN(e.branch, rows::opt_text(row, 7));
  return e;
}

// The presence listing only shows who is there: an actor kind it does not know reads as system.
Result<Presence> read_presence(const Statement& row) {
  Presence p;
  VANTREL_TRY_ASSIGN(p.session_id, row.int64(0));
  VANTREL_TRY_ASSIGN(p.actor_id, row.int64(1));
  VANTREL_TRY_ASSIGN(p.display_name, rows::text(row, 2));
  VANTREL_TRY_ASSIGN(std::string kind, rows::text(row, 3));
  VANTREL_TRY_ASSIGN(p.path, rows::opt_text(row, 4));
  VANTREL_TRY_ASSIGN(p.last_seen, row.int64(5));
  // Kinds are matched exactly, so a stored 'Robot' or 'Human' falls through to System; read_actor
  // refuses such a kind instead.
  if (kind == "human") {
    p.kind = ActorKind::Human;
  } else if (kind == "agent") {
    p.kind = ActorKind::Agent;
  } else {
    p.kind = ActorKind::System;
  }
  return p;
}

// Columns come in the order of kLiveDocSelect; session, content hash and checkpoint time may be
// NULL, while path, actor and since may not.
Result<LiveDoc> read_live_doc(const Statement& row) {
  LiveDoc d;
  VANTREL_TRY_ASSIGN(d.path, rows::text(row, 0));
  VANTREL_TRY_ASSIGN(d.session_id, row.opt_int64(1));
  VANTREL_TRY_ASSIGN(d.actor_id, row.int64(2));
  VANTREL_TRY_ASSIGN(d.content_hash, rows::opt_text(row, 3));
  VANTREL_TRY_ASSIGN(d.since, row.int64(4));
  VANTREL_TRY_ASSIGN(d.checkpointed_at, row.opt_int64(5));
  return d;
}

// Shared by get_live_doc and list_live_docs, which append their own WHERE and ORDER BY; a column
// added here must be read at the same index in read_live_doc.
constexpr std::string_view kLiveDocSelect =
    "SELECT path, session_id, actor_id, content_hash, since, checkpointed_at FROM live_doc";

}  // namespace

namespace stmt {

// The seq comes from one sequence over the whole table, not one per workspace: appends through two
// workspaces in turn get 1, 2 and 3, so each workspace's feed has gaps. The timestamp is the
// caller's, not part of init.
Result<std::int64_t> append_event(sqlite3* db, std::int64_t ws, const EventInit& init,
                                  std::int64_t ts) {
  return rows::insert(
      db,
      "INSERT INTO fs_event(workspace_id, actor_id, session_id, kind, path, "
      "detail, ts, branch) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {ws, init.actor_id, init.session_id, init.kind, init.path, init.detail, ts, init.branch});
}

}  // namespace stmt

Result<std::int64_t> SqliteMetadataStore::append_event(const EventInit& init, std::int64_t ts) {
  // An event follows the change it reports, which was synced by its own commit; the event itself
  // becomes durable with the next synced commit (or checkpoint), or with the read that first hands
  // it out (events_since), instead of paying a sync of its own.
  return with_db_sync(false,
                      [&](sqlite3* db) { return stmt::append_event(db, workspace_id_, init, ts); });
}

// Returns this workspace's events with seq above after, in ascending order, at most limit of them;
// a poller resumes by passing the last seq it got. Over seqs 1 to 5, after 2 with limit 2 gives 3
// and 4, after 5 gives nothing, a negative after reads from the start, and limit 0 gives an empty
// batch.
Result<std::vector<Event>> SqliteMetadataStore::events_since(std::int64_t after,
                                                             std::int64_t limit) {
  // Refused before the lock: a bad argument never waits behind an open transaction.
  if (limit < 0) {
    // SQLite reads a negative LIMIT as no limit at all, so passing one through would hand out the
    // whole rest of the feed.
    return VantrelError::InvalidArgument(fmt("row limit must not be negative (got {})", limit));
  }
  // An event is handed out only once durable: a sequence number lost in a crash after a poller
  // saw it would be given to another event, which that poller would then skip.
  return with_db_durable_read(
      [&](sqlite3* db) -> Result<std::vector<Event>> {
        VANTREL_TRY_ASSIGN(
            Statement st,
            Statement::prepare(
                db,
                "SELECT seq, actor_id, session_id, kind, path, detail, ts, branch FROM "
                "fs_event WHERE workspace_id = ?1 AND seq > ?2 ORDER BY seq LIMIT ?3",
                {workspace_id_, after, limit}));
        // One unreadable row fails the whole batch, even after good rows; a smaller limit that
        // stops before that row still succeeds. The check passed next reports whether the batch
        // hands out any event at all.
        return rows::all<Event>(st, read_event);
      },
      [](const std::vector<Event>& rows) { return !rows.empty(); });
}

// Upserts by session id alone: a beat through another workspace moves the session's row there.
// Each beat replaces actor, path and last_seen, so a beat without a path clears the stored one.
// The actor id is stored without being checked against the actor table.
Result<void> SqliteMetadataStore::touch_presence(std::int64_t session, std::int64_t actor,
                                                 std::optional<std::string_view> path,
                                                 std::int64_t now) {
  return with_db([&](sqlite3* db) -> Result<void> {
    VANTREL_TRY(exec(db,
                     "INSERT INTO presence(session_id, workspace_id, actor_id, path, last_seen) "
                     "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT(session_id) DO UPDATE SET "
                     "workspace_id = excluded.workspace_id, actor_id = excluded.actor_id, path = "
                     "excluded.path, last_seen = excluded.last_seen",
                     {session, workspace_id_, actor, path, now}));
    return ok();
  });
}

// Lists sessions seen at or after since, newest first. The inner join drops any session whose
// actor has no row, so such a session is stored but never listed.
Result<std::vector<Presence>> SqliteMetadataStore::active_presence(std::int64_t since) {
  return with_db([&](sqlite3* db) -> Result<std::vector<Presence>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db,
                           "SELECT p.session_id, p.actor_id, a.display_name, a.kind, p.path, "
                           "p.last_seen FROM presence p JOIN actor a ON a.id = p.actor_id WHERE "
                           "p.workspace_id = ?1 AND p.last_seen >= ?2 ORDER BY p.last_seen DESC",
                           {workspace_id_, since}));
    return rows::all<Presence>(st, read_presence);
  });
}

// Deletes this workspace's rows seen strictly before the cutoff and returns how many went: with
// rows at 90, 105 and 200, a cutoff of 90 removes none and 201 removes all three.
Result<std::uint64_t> SqliteMetadataStore::reap_presence(std::int64_t before) {
  return with_db([&](sqlite3* db) -> Result<std::uint64_t> {
    VANTREL_TRY_ASSIGN(std::int64_t n,
                       exec(db, "DELETE FROM presence WHERE workspace_id = ?1 AND last_seen < ?2",
                            {workspace_id_, before}));
    return static_cast<std::uint64_t>(n);
  });
}

Result<void> SqliteMetadataStore::set_live_doc(std::string_view path,
                                               std::optional<std::int64_t> session,
                                               std::int64_t actor,
                                               std::optional<std::string_view> content_hash,
                                               std::int64_t since,
                                               std::optional<std::int64_t> checkpointed_at) {
  return with_db([&](sqlite3* db) {
    return stmt::set_live_doc(db, workspace_id_, path, session, actor, content_hash, since,
                              checkpointed_at);
  });
}

// Keeps one marker per workspace and path. On conflict, session, actor and hash take the call's
// values even when empty, since keeps its first value, and checkpointed_at changes only when a
// value is passed. Since 100, then since 200 with checkpoint 150, then no checkpoint, leaves since
// 100 and checkpoint 150.
Result<void> stmt::set_live_doc(sqlite3* db, std::int64_t ws, std::string_view path,
                                std::optional<std::int64_t> session, std::int64_t actor,
                                std::optional<std::string_view> content_hash, std::int64_t since,
                                std::optional<std::int64_t> checkpointed_at) {
  VANTREL_TRY(exec(db,
                   "INSERT INTO live_doc(workspace_id, path, session_id, actor_id, content_hash, "
                   "since, checkpointed_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON "
                   "CONFLICT(workspace_id, path) DO UPDATE SET session_id = excluded.session_id, "
                   "actor_id = excluded.actor_id, content_hash = excluded.content_hash, "
                   "checkpointed_at = COALESCE(excluded.checkpointed_at, "
                   "live_doc.checkpointed_at)",
                   {ws, path, session, actor, content_hash, since, checkpointed_at}));
  return ok();
}

// Gives an empty optional when this workspace has no marker at the path, even if another workspace
// has one there.
Result<std::optional<LiveDoc>> SqliteMetadataStore::get_live_doc(std::string_view path) {
  return with_db([&](sqlite3* db) -> Result<std::optional<LiveDoc>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db, fmt("{} WHERE workspace_id = ?1 AND path = ?2", kLiveDocSelect),
                           {workspace_id_, path}));
    return rows::first<LiveDoc>(st, read_live_doc);
  });
}

// Ordered by path under SQLite's default byte comparison, so '/B' lists before '/a'.
Result<std::vector<LiveDoc>> SqliteMetadataStore::list_live_docs() {
  return with_db([&](sqlite3* db) -> Result<std::vector<LiveDoc>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(db, fmt("{} WHERE workspace_id = ?1 ORDER BY path", kLiveDocSelect),
                           {workspace_id_}));
    return rows::all<LiveDoc>(st, read_live_doc);
  });
}

// Removing a marker that is not there is not an error, so clearing the same path twice succeeds.
Result<void> SqliteMetadataStore::clear_live_doc(std::string_view path) {
  return with_db([&](sqlite3* db) -> Result<void> {
    VANTREL_TRY(exec(db, "DELETE FROM live_doc WHERE workspace_id = ?1 AND path = ?2",
                     {workspace_id_, path}));
    return ok();
  });
}

}  // namespace vantrel::sqlite
