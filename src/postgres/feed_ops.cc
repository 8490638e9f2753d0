// PostgresMetadataStore: the change feed and presence of the handle's workspace. An append runs in
// a transaction of its own under the feed's advisory lock, so seqs commit in order, and notifies
// listeners on commit.
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// The presence listing only shows who is there: an actor kind it does not know reads as system.
Result<Presence> read_presence(const pg::Row& row) {
  // Columns are read by index in the order of active_presence's select list, and path may be NULL.
  Presence p;
  VANTREL_TRY_ASSIGN(p.session_id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(p.actor_id, lift(row.int8(1)));
  VANTREL_TRY_ASSIGN(p.display_name, lift(row.text(2)));
  VANTREL_TRY_ASSIGN(std::string kind, lift(row.text(3)));
  VANTREL_TRY_ASSIGN(p.path, lift(row.opt_text(4)));
  VANTREL_TRY_ASSIGN(p.last_seen, lift(row.int8(5)));
  // Only the exact lowercase strings match. Any other stored kind, such as "Agent", reads as
  // System instead of failing, unlike read_actor, which rejects an unknown kind.
  if (kind == "human") {
    p.kind = ActorKind::Human;
  } else if (kind == "agent") {
    p.kind = ActorKind::Agent;
  } else {
    p.kind = ActorKind::System;
  }
  return p;
}

}  // namespace

// The seq is returned only after the commit succeeds, so callers never hold the seq of a row that
// was not committed. If insert_event fails, the transaction object is dropped without a commit.
Result<std::int64_t> PostgresMetadataStore::append_event(const EventInit& init, std::int64_t ts) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    VANTREL_TRY_ASSIGN(std::int64_t seq, insert_event(c, workspace_id_, init, ts));
    VANTREL_TRY(lift(txn.commit()));
    return seq;
  });
}

Result<std::vector<Event>> PostgresMetadataStore::events_since(std::int64_t after,
                                                               std::int64_t limit) {
  // A negative limit is rejected before any round trip. A limit of zero passes and yields an empty
  // list.
  if (limit < 0) {
    return VantrelError::InvalidArgument(fmt("row limit must not be negative (got {})", limit));
  }
  // This is the same statement as the unbranched subscription drain, but it runs on a pooled
  // client with a caller-given limit, and it returns events of every branch.
  return with_client([&](pg::Connection& c) -> Result<std::vector<Event>> {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT seq, actor_id, session_id, kind, path, detail, ts, branch FROM "
                     "fs_event\n"
                     "         WHERE workspace_id = $1 AND seq > $2 ORDER BY seq LIMIT $3",
                     {p_int(workspace_id_), p_int(after), p_int(limit)})));
    return read_all<Event>(rows, row_to_event);
  });
}

Result<void> PostgresMetadataStore::touch_presence(std::int64_t session, std::int64_t actor,
                                                   std::optional<std::string_view> path,
                                                   std::int64_t now) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // The upsert is keyed on session_id alone: a session last touched in another workspace moves
    // to this one. Each call overwrites path and last_seen, so a call with no path clears the
    // previous path.
    VANTREL_TRY(lift(c.execute(
        "INSERT INTO presence(session_id, workspace_id, actor_id, path, last_seen) "
        "VALUES ($1, $2, $3, $4, $5)\n"
        "         ON CONFLICT (session_id) DO UPDATE SET\n"
        "         workspace_id = EXCLUDED.workspace_id, actor_id = EXCLUDED.actor_id,\n"
        "         path = EXCLUDED.path, last_seen = EXCLUDED.last_seen",
        {p_int(session), p_int(workspace_id_), p_int(actor), p_opt_text(path), p_int(now)})));
    return ok();
  });
}

Result<std::vector<Presence>> PostgresMetadataStore::active_presence(std::int64_t since) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<Presence>> {
    // The bound since is inclusive, and the newest sighting comes first. The inner join drops
    // presence rows whose actor_id has no actor row.
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT p.session_id, p.actor_id, a.display_name, a.kind, p.path, "
                     "p.last_seen\n"
                     "         FROM presence p JOIN actor a ON a.id = p.actor_id\n"
                     "         WHERE p.workspace_id = $1 AND p.last_seen >= $2 ORDER BY "
                     "p.last_seen DESC",
                     {p_int(workspace_id_), p_int(since)})));
    return read_all<Presence>(rows, read_presence);
  });
}

Result<std::uint64_t> PostgresMetadataStore::reap_presence(std::int64_t before) {
  return with_client([&](pg::Connection& c) -> Result<std::uint64_t> {
    // The bound before is exclusive, so a row with last_seen equal to before survives the reap
    // while active_presence(before) still lists it. The result is the number of rows deleted.
    return lift(c.execute("DELETE FROM presence WHERE workspace_id = $1 AND last_seen < $2",
                          {p_int(workspace_id_), p_int(before)}));
  });
}

}  // namespace vantrel::postgres
