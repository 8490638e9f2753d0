// PostgresMetadataStore: the actor registry, sessions and tool calls (global to the database),
// the edit-operation log and the blame runs of bodies (the handle's workspace's).
#include <charconv>

#include "core/clock.h"
#include "core/dump_tables.h"
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// The configuration keys the registry's id, and the newest session it held when drawn, are kept
// under.
constexpr std::string_view kRegistryIdKey = "registry-id";
// Stores, as decimal text, the highest session id the registry held when its id was drawn;
// registry_id parses it into sessions_before.
constexpr std::string_view kSessionsBeforeKey = "registry-id-after-session";
constexpr std::string_view kCopyKey = kRegistryCopyKey;
// Writes the copy mark: a random md5 hex value, a colon, and the highest session id at this moment
// (0 when there is none), replacing any earlier mark. The write happens only when the registry id
// ($2) already exists, so copying a registry that has no id records nothing.
constexpr std::string_view kNoteCopy =
    "INSERT INTO config(workspace_id, key, value) SELECT 0, $1::text, md5(random()::text || "
    "clock_timestamp()::text || pg_backend_pid()::text) || ':' || (SELECT COALESCE(max(id), 0) "
    "FROM session)::text WHERE EXISTS (SELECT 1 FROM config WHERE workspace_id = 0 AND key = "
    "$2::text) ON CONFLICT (workspace_id, key) DO UPDATE SET value = excluded.value";

// Draws the registry's id unless it has one, noting with it in one statement the newest session
// the registry holds then; with $3 = 0, only when the registry holds a session.
constexpr std::string_view kDrawRegistryId =
    "INSERT INTO config(workspace_id, key, value) SELECT 0, k, v FROM (VALUES ($1::text, "
    "md5(random()::text || clock_timestamp()::text || pg_backend_pid()::text)), ($2::text, "
    "(SELECT COALESCE(max(id), 0) FROM session)::text)) AS drawn(k, v) WHERE NOT EXISTS (SELECT "
    "1 FROM config WHERE workspace_id = 0 AND key = $1::text) AND ($3::bigint = 1 OR EXISTS "
    "(SELECT 1 FROM session)) ON CONFLICT (workspace_id, key) DO NOTHING";

// The text ends with a space so callers can append WHERE or ORDER BY directly. The column order is
// the one read_actor reads by index.
constexpr std::string_view kActorSelect =
    "SELECT id, kind, display_name, auth_subject, agent_model, agent_vendor, controller_actor_id, "
    "created_at, write_policy\n"
    "         FROM actor ";

// Every column is read before the kind is judged, as the SQLite store does.
Result<Actor> read_actor(const pg::Row& row) {
  Actor a;
  VANTREL_TRY_ASSIGN(a.id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(std::string kind, lift(row.text(1)));
  VANTREL_TRY_ASSIGN(a.display_name, lift(row.text(2)));
  VANTREL_TRY_ASSIGN(a.auth_subject, lift(row.opt_text(3)));
  VANTREL_TRY_ASSIGN(a.agent_model, lift(row.opt_text(4)));
  VANTREL_TRY_ASSIGN(a.agent_vendor, lift(row.opt_text(5)));
  VANTREL_TRY_ASSIGN(a.controller_actor_id, lift(row.opt_int8(6)));
  VANTREL_TRY_ASSIGN(a.created_at, lift(row.int8(7)));
  VANTREL_TRY_ASSIGN(std::int64_t policy, lift(row.int8(8)));
  // An unknown kind is a Metadata error here, whereas read_presence folds it into System.
  const auto parsed = parse_actor_kind(kind);
  if (!parsed) return VantrelError::Metadata(fmt("bad actor kind {:?}", kind));
  a.kind = *parsed;
  // Only a stored 0 reads as Direct; every other value, including ones outside the enum, reads as
  // Propose.
  a.write_policy = policy == 0 ? WritePolicy::Direct : WritePolicy::Propose;
  return a;
}

// Columns are read by index in the order of the select lists of list_edit_ops and first_edit_op.
// session_id, tool_call_id and both hashes may be NULL.
Result<EditOp> read_edit_op(const pg::Row& row) {
  EditOp op;
  VANTREL_TRY_ASSIGN(op.id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(op.session_id, lift(row.opt_int8(1)));
  VANTREL_TRY_ASSIGN(op.actor_id, lift(row.int8(2)));
  VANTREL_TRY_ASSIGN(op.tool_call_id, lift(row.opt_int8(3)));
  VANTREL_TRY_ASSIGN(op.ino, lift(row.int8(4)));
  VANTREL_TRY_ASSIGN(op.path, lift(row.text(5)));
  VANTREL_TRY_ASSIGN(op.op, lift(row.text(6)));
  VANTREL_TRY_ASSIGN(op.byte_start, lift(row.int8(7)));
  VANTREL_TRY_ASSIGN(op.byte_len, lift(row.int8(8)));
  VANTREL_TRY_ASSIGN(op.pre_hash, lift(row.opt_text(9)));
  VANTREL_TRY_ASSIGN(op.post_hash, lift(row.opt_text(10)));
  VANTREL_TRY_ASSIGN(op.ts, lift(row.int8(11)));
  return op;
}

}  // namespace

// created_at comes from this process's clock rather than from the caller. write_policy is not set
// by this insert.
Result<std::int64_t> PostgresMetadataStore::create_actor(const ActorInit& init) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        lift(c.query_one(
            "INSERT INTO actor(kind, display_name, auth_subject, agent_model, "
            "agent_vendor, controller_actor_id, created_at)\n"
            "         VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
            {p_text(to_string(init.kind)), p_text(init.display_name), p_opt_text(init.auth_subject),
             p_opt_text(init.agent_model), p_opt_text(init.agent_vendor),
             p_opt_int(init.controller_actor_id), p_int(util::now_secs())})));
    return lift(row.int8(0));
  });
}

Result<std::optional<Actor>> PostgresMetadataStore::get_actor(std::int64_t id) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<Actor>> {
    VANTREL_TRY_ASSIGN(std::optional<pg::Row> row,
                       lift(c.query_opt(std::string(kActorSelect) + "WHERE id = $1", {p_int(id)})));
    return read_opt<Actor>(row, read_actor);
  });
}

// Runs on the transaction's own connection rather than a pooled one, so it sees that transaction's
// uncommitted writes. An unknown actor is not an error and reads as Direct.
Result<WritePolicy> PostgresTxn::write_policy_of(std::int64_t actor) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<WritePolicy> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kActorSelect) + "WHERE id = $1", {p_int(actor)})));
    VANTREL_TRY_ASSIGN(const std::optional<Actor> found, read_opt<Actor>(row, read_actor));
    return found ? found->write_policy : WritePolicy::Direct;
  });
}

// The policy is stored as its enum's integer value. n is the number of affected rows, and zero
// means no actor has that id, reported as NotFound.
Result<void> update_write_policy(pg::Connection& c, std::int64_t actor, WritePolicy policy) {
  VANTREL_TRY_ASSIGN(std::uint64_t n,
                     lift(c.execute("UPDATE actor SET write_policy = $1 WHERE id = $2",
                                    {p_int(static_cast<std::int64_t>(policy)), p_int(actor)})));
  if (n == 0) return VantrelError::NotFound(fmt("actor #{}", actor));
  return ok();
}

Result<void> PostgresMetadataStore::set_write_policy(std::int64_t actor, WritePolicy policy) {
  return with_client([&](pg::Connection& c) { return update_write_policy(c, actor, policy); });
}

// Takes two round trips, possibly on different pooled clients: the id lookup, then get_actor. The
// two reads are therefore not one snapshot, and a row that disappears in between yields an empty
// result.
Result<std::optional<Actor>> PostgresMetadataStore::actor_by_subject(std::string_view subject) {
  auto id = with_client([&](pg::Connection& c) -> Result<std::optional<std::int64_t>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT id FROM actor WHERE auth_subject = $1", {p_text(subject)})));
    if (!row) return std::optional<std::int64_t>();
    VANTREL_TRY_ASSIGN(std::int64_t found, lift(row->int8(0)));
    return std::optional<std::int64_t>(found);
  });
  // An error from the lookup is passed on, and a missing row means no actor.
  if (!id.ok()) return std::move(id).error();
  if (!*id) return std::optional<Actor>();
  return get_actor(**id);
}

Result<std::vector<Actor>> PostgresMetadataStore::list_actors() {
  return with_client([&](pg::Connection& c) -> Result<std::vector<Actor>> {
    VANTREL_TRY_ASSIGN(pg::Rows rows, lift(c.query(std::string(kActorSelect) + "ORDER BY id")));
    return read_all<Actor>(rows, read_actor);
  });
}

Result<std::int64_t> PostgresMetadataStore::create_session(std::int64_t actor,
                                                           std::optional<std::string_view> client,
                                                           std::int64_t started_at) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    // A registry holding sessions has its id before any copy of it is made: the copy then
    // carries it, and its sessions stay the same ones on both sides.
    VANTREL_TRY(lift(c.execute(kDrawRegistryId,
                               {p_text(kRegistryIdKey), p_text(kSessionsBeforeKey), p_int(1)})));
    // The id is drawn first with $3 = 1, so even the first session of an empty registry comes
    // after an id. For example, the id is drawn noting 0, and then this session gets an id above
    // 0. The draw and this insert are separate statements without an explicit transaction.
    VANTREL_TRY_ASSIGN(
        pg::Row row, lift(c.query_one("INSERT INTO session(actor_id, client, started_at, ended_at) "
                                      "VALUES ($1, $2, $3, NULL) RETURNING id",
                                      {p_int(actor), p_opt_text(client), p_int(started_at)})));
    return lift(row.int8(0));
  });
}

Result<std::optional<SessionRecord>> PostgresMetadataStore::get_session(std::int64_t id) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<SessionRecord>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT id, actor_id, client, started_at FROM session WHERE id = $1",
                         {p_int(id)})));
    return read_opt<SessionRecord>(row, [](const pg::Row& r) -> Result<SessionRecord> {
      SessionRecord s;
      VANTREL_TRY_ASSIGN(s.id, lift(r.int8(0)));
      VANTREL_TRY_ASSIGN(s.actor_id, lift(r.int8(1)));
      VANTREL_TRY_ASSIGN(s.client, lift(r.opt_text(2)));
      VANTREL_TRY_ASSIGN(s.started_at, lift(r.int8(3)));
      return s;
    });
  });
}

Result<std::int64_t> PostgresMetadataStore::find_or_create_session(
    std::int64_t actor, std::string_view client, std::int64_t started_at,
    std::optional<std::string_view> older) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    // A row another caller inserted but has not committed yet is not seen, and its id may be
    // the older one: callers for one label take turns, each looking once the one before is in.
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // The lock key hashes actor, client and started_at, but not older. Collisions of hashtext only
    // make unrelated callers wait. The lock is held until commit or rollback.
    VANTREL_TRY(lift(c.execute("SELECT pg_advisory_xact_lock(hashtext($1))",
                               {p_text(fmt("session {} {} {}", actor, client, started_at))})));
    // older lets a session recorded under a previous client label be reused. When older is null,
    // client = NULL is never true, so only the current label matches. If both labels have rows,
    // the lowest id wins.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT id FROM session WHERE actor_id = $1 AND (client = "
                         "$2 OR client = $4) AND started_at = $3 ORDER BY id LIMIT 1",
                         {p_int(actor), p_text(client), p_int(started_at), p_opt_text(older)})));
    std::int64_t id = 0;
    if (row) {
      VANTREL_TRY_ASSIGN(id, lift(row->int8(0)));
    } else {
      // A new row always takes the current label, never older.
      VANTREL_TRY_ASSIGN(
          pg::Row made,
          lift(c.query_one("INSERT INTO session(actor_id, client, started_at, ended_at) "
                           "VALUES ($1, $2, $3, NULL) RETURNING id",
                           {p_int(actor), p_text(client), p_int(started_at)})));
      VANTREL_TRY_ASSIGN(id, lift(made.int8(0)));
    }
    // The commit releases the advisory lock, so the next caller for this label sees the row
    // inserted here.
    VANTREL_TRY(lift(txn.commit()));
    return id;
  });
}

Result<void> PostgresMetadataStore::draw_registry_id_before_copy() {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // Looked at first with a read: a copy of a registry that has its id (or holds no session)
    // writes nothing.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> undrawn,
        lift(c.query_opt("SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM config WHERE workspace_id = 0 "
                         "AND key = $1) AND EXISTS (SELECT 1 FROM session)",
                         {p_text(kRegistryIdKey)})));
    // undrawn holds a row only when no id exists and some session does; in every other case
    // nothing is written.
    if (!undrawn) return ok();
    // With $3 = 0, the insert repeats the session check itself, so it draws nothing if sessions
    // vanished after the read. ON CONFLICT DO NOTHING lets a concurrent drawer's row stand.
    VANTREL_TRY(lift(c.execute(kDrawRegistryId,
                               {p_text(kRegistryIdKey), p_text(kSessionsBeforeKey), p_int(0)})));
    return ok();
  });
}

Result<RegistryId> PostgresMetadataStore::registry_id() {
  return with_client([&](pg::Connection& c) -> Result<RegistryId> {
    // Kept under no workspace: every workspace of the store reads one registry. Its id, the
    // session noted with it and a copy's mark are read at once: one round trip, as callers ask
    // for it on every co-editing open and landing.
    std::optional<std::string> id, before, copy;
    // The three scalar subqueries always yield exactly one row, with NULL for any absent key.
    const auto read = [&]() -> Result<void> {
      VANTREL_TRY_ASSIGN(
          pg::Row row,
          lift(
              c.query_one("SELECT (SELECT value FROM config WHERE workspace_id = 0 AND key = $1), "
                          "(SELECT value FROM config WHERE workspace_id = 0 AND key = $2), "
                          "(SELECT value FROM config WHERE workspace_id = 0 AND key = $3)",
                          {p_text(kRegistryIdKey), p_text(kSessionsBeforeKey), p_text(kCopyKey)})));
      VANTREL_TRY_ASSIGN(id, lift(row.opt_text(0)));
      VANTREL_TRY_ASSIGN(before, lift(row.opt_text(1)));
      VANTREL_TRY_ASSIGN(copy, lift(row.opt_text(2)));
      return ok();
    };
    VANTREL_TRY(read());
    // The draw uses $3 = 1, so a registry without sessions still gets an id. If a concurrent
    // caller drew first, the insert does nothing, and the re-read returns that caller's id.
    if (!id) {
      VANTREL_TRY(lift(c.execute(kDrawRegistryId,
                                 {p_text(kRegistryIdKey), p_text(kSessionsBeforeKey), p_int(1)})));
      VANTREL_TRY(read());
      // Reached only if the re-read still finds no id after the insert.
      if (!id) return VantrelError::Metadata("the registry id vanished as it was drawn");
    }
    RegistryId out;
    out.id = std::move(*id);
    // An id drawn by a build that noted no session with it was drawn with the first session.
    if (before) {
      out.sessions_noted = true;
      const char* end = before->data() + before->size();
      // The whole value must parse as a decimal integer. For example, "42" gives 42, while "42 "
      // stops before the space (ptr != end) and is a Metadata error.
      const auto [ptr, ec] = std::from_chars(before->data(), end, out.sessions_before);
      if (ec != std::errc() || ptr != end) {
        return VantrelError::Metadata(fmt("bad {} {:?}", kSessionsBeforeKey, *before));
      }
    }
    // A mark exists only once note_registry_copy has written one; read_registry_copy_mark parses
    // it into out.
    if (copy) VANTREL_TRY(read_registry_copy_mark(*copy, out));
    return out;
  });
}

// Timings and the optional ids are stored as the caller gives them, and the new row's id is
// returned.
Result<std::int64_t> PostgresMetadataStore::record_tool_call(const ToolCallInit& init) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        lift(c.query_one(
            "INSERT INTO tool_calls(session_id, actor_id, name, parameters, result, "
            "error, started_at, completed_at, duration_ms)\n"
            "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) RETURNING id",
            {p_opt_int(init.session_id), p_opt_int(init.actor_id), p_text(init.name),
             p_opt_text(init.parameters), p_opt_text(init.result), p_opt_text(init.error),
             p_int(init.started_at), p_int(init.completed_at), p_int(init.duration_ms)})));
    return lift(row.int8(0));
  });
}

// insert_edit_op is given this handle's workspace id, so ops always land in the handle's
// workspace.
Result<std::int64_t> PostgresMetadataStore::append_edit_op(const EditOpInit& init) {
  return with_client([&](pg::Connection& c) { return insert_edit_op(c, workspace_id_, init); });
}

// A null session matches every session of the actor, because $3 IS NULL is then true for every
// row. Results are ordered by id.
Result<std::vector<EditOp>> PostgresMetadataStore::list_edit_ops(
    std::int64_t actor, std::optional<std::int64_t> session) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<EditOp>> {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT id, session_id, actor_id, tool_call_id, ino, path, op, byte_start, "
                     "byte_len, pre_hash, post_hash, ts\n"
                     "         FROM edit_op WHERE workspace_id = $1 AND actor_id = $2 AND "
                     "($3::bigint IS NULL OR session_id = $3::bigint) ORDER BY id",
                     {p_int(workspace_id_), p_int(actor), p_opt_int(session)})));
    return read_all<EditOp>(rows, read_edit_op);
  });
}

// Returns the actor's lowest-id op in that session, or none. A session here is required, unlike in
// list_edit_ops.
Result<std::optional<EditOp>> PostgresMetadataStore::first_edit_op(std::int64_t actor,
                                                                   std::int64_t session) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<EditOp>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT id, session_id, actor_id, tool_call_id, ino, path, op, "
                         "byte_start, byte_len, pre_hash, post_hash, ts FROM edit_op WHERE "
                         "workspace_id = $1 AND actor_id = $2 AND session_id = $3 ORDER BY id "
                         "LIMIT 1",
                         {p_int(workspace_id_), p_int(actor), p_int(session)})));
    return read_opt<EditOp>(row, read_edit_op);
  });
}

Result<void> PostgresMetadataStore::set_blob_blame(const Hash& content, std::string_view runs) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    return upsert_blob_blame(c, workspace_id_, content, runs);
  });
}

Result<std::optional<std::string>> PostgresMetadataStore::get_blob_blame(const Hash& content) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(
            c.query_opt("SELECT runs FROM blob_blame WHERE workspace_id = $1 AND content_hash = $2 "
                        "AND ino = 0",
                        {p_int(workspace_id_), p_hash(content)})));
    // Only the row with ino 0, the runs shared by the content, is read; per-file rows are ignored.
    return read_opt<std::string>(row, [](const pg::Row& r) { return lift(r.text(0)); });
  });
}

// ino IN ($3, 0) with ORDER BY ino DESC prefers the file's own row over the shared one. For
// example, ino 17 with both rows present returns the row for 17. Passing 0 reads the shared row
// alone.
Result<std::optional<std::string>> PostgresMetadataStore::get_file_blame(const Hash& content,
                                                                         std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT runs FROM blob_blame WHERE workspace_id = $1 AND content_hash = "
                         "$2 AND ino IN ($3, 0) ORDER BY ino DESC LIMIT 1",
                         {p_int(workspace_id_), p_hash(content), p_int(ino)})));
    return read_opt<std::string>(row, [](const pg::Row& r) { return lift(r.text(0)); });
  });
}

Result<bool> PostgresMetadataStore::create_blob_blame(const Hash& content, std::string_view runs) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::uint64_t n,
                       lift(c.execute("INSERT INTO blob_blame(workspace_id, content_hash, ino, "
                                      "runs) VALUES ($1, $2, 0, $3) "
                                      "ON CONFLICT (workspace_id, content_hash, ino) DO NOTHING",
                                      {p_int(workspace_id_), p_hash(content), p_text(runs)})));
    // DO NOTHING makes n zero when shared runs already exist for this content. So true means this
    // call created them, and existing runs are never replaced.
    return n != 0;
  });
}

Result<void> PostgresMetadataStore::drop_collected_blame(std::span<const Hash> bodies) {
  // An empty span returns before building the literal or using a client.
  if (bodies.empty()) return ok();
  // The hashes as one array literal: hex digits need no quoting.
  std::string list = "{";
  // A comma goes before every hash except the first, since list.size() is 1 only while the list
  // holds just the opening brace. For example, two hashes give {h1,h2}.
  for (const Hash& h : bodies)
    list += (list.size() == 1 ? "" : ",") + h.to_hex();
  list += "}";
  return with_client([&](pg::Connection& c) -> Result<void> {
    // Deletes across every workspace, not just the handle's. A hash is kept while any inode, in
    // any workspace, still refers to it.
    VANTREL_TRY(lift(
        c.execute("DELETE FROM blob_blame b WHERE b.workspace_id IN (SELECT id FROM workspace)\n"
                  "  AND b.content_hash = ANY($1::TEXT[])\n"
                  "  AND NOT EXISTS (SELECT 1 FROM inode i WHERE i.content_hash = b.content_hash)",
                  {p_text(list)})));
    return ok();
  });
}

// Takes a caller's connection instead of a pooled one, so the mark is written within whatever
// transaction that connection has open. It writes nothing unless the registry already has an id.
Result<void> note_registry_copy(pg::Connection& conn) {
  VANTREL_TRY(lift(conn.execute(kNoteCopy, {p_text(kCopyKey), p_text(kRegistryIdKey)})));
  return ok();
}

}  // namespace vantrel::postgres
