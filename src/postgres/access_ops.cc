// PostgresMetadataStore: path-prefix permission grants, merge-conflict markers and advisory path
// locks of the handle's workspace, one autocommit statement each.
#include <chrono>

#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// Reads one row in select_acl's column order: actor, prefix, perms, granted_at, granted_by. The
// first column that fails to read ends the call with that error.
Result<AclGrant> read_grant(const pg::Row& row) {
  AclGrant g;
  VANTREL_TRY_ASSIGN(g.actor_id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(g.path_prefix, lift(row.text(1)));
  VANTREL_TRY_ASSIGN(std::int64_t perms, lift(row.int8(2)));
  VANTREL_TRY_ASSIGN(g.granted_at, lift(row.int8(3)));
  VANTREL_TRY_ASSIGN(g.granted_by, lift(row.opt_int8(4)));
  // Bits outside Perms::kAll are masked off before narrowing to eight bits, so a stored value with
  // extra high bits yields only known permissions.
  g.perms.bits = static_cast<std::uint8_t>(perms & Perms::kAll);
  return g;
}

// Reads the first two columns as text, matching list_conflicts' path and kind.
Result<std::pair<std::string, std::string>> read_text_pair(const pg::Row& row) {
  VANTREL_TRY_ASSIGN(std::string a, lift(row.text(0)));
  VANTREL_TRY_ASSIGN(std::string b, lift(row.text(1)));
  return std::pair<std::string, std::string>(std::move(a), std::move(b));
}

// Reads path, owner and acquired_at in the order list_locks selects them.
Result<LockInfo> read_lock(const pg::Row& row) {
  LockInfo l;
  VANTREL_TRY_ASSIGN(l.path, lift(row.text(0)));
  VANTREL_TRY_ASSIGN(l.owner, lift(row.text(1)));
  VANTREL_TRY_ASSIGN(l.acquired_at, lift(row.int8(2)));
  return l;
}

}  // namespace

// Keeps at most one grant per workspace, actor and exact prefix. Granting again on the same key
// replaces perms, granted_at and granted_by outright rather than merging the bits.
Result<void> upsert_acl(pg::Connection& c, std::int64_t workspace_id, std::int64_t actor,
                        std::string_view path_prefix, Perms perms, std::int64_t granted_at,
                        std::optional<std::int64_t> granted_by) {
  VANTREL_TRY(lift(c.execute(
      "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at, granted_by)\n"
      "         VALUES ($1, $2, $3, $4, $5, $6)\n"
      "         ON CONFLICT (workspace_id, actor_id, path_prefix)\n"
      "         DO UPDATE SET perms = EXCLUDED.perms,\n"
      "         granted_at = EXCLUDED.granted_at,\n"
      "         granted_by = EXCLUDED.granted_by",
      {p_int(workspace_id), p_int(actor), p_text(path_prefix),
       p_int(static_cast<std::int64_t>(perms.bits)), p_int(granted_at), p_opt_int(granted_by)})));
  return ok();
}

// Matches the prefix exactly, so longer or shorter prefixes of the same actor stay. The result is
// whether a row went; removing a grant that does not exist gives false, not an error.
Result<bool> delete_acl(pg::Connection& c, std::int64_t workspace_id, std::int64_t actor,
                        std::string_view path_prefix) {
  VANTREL_TRY_ASSIGN(
      std::uint64_t n,
      lift(c.execute(
          "DELETE FROM acl WHERE workspace_id = $1 AND actor_id = $2 AND path_prefix = $3",
          {p_int(workspace_id), p_int(actor), p_text(path_prefix)})));
  return n != 0;
}

// Runs upsert_acl for the handle's workspace on a connection borrowed through with_client.
Result<void> PostgresMetadataStore::set_acl(std::int64_t actor, std::string_view path_prefix,
                                            Perms perms, std::int64_t granted_at,
                                            std::optional<std::int64_t> granted_by) {
  return with_client([&](pg::Connection& c) {
    return upsert_acl(c, workspace_id_, actor, path_prefix, perms, granted_at, granted_by);
  });
}

Result<bool> PostgresMetadataStore::remove_acl(std::int64_t actor, std::string_view path_prefix) {
  return with_client(
      [&](pg::Connection& c) { return delete_acl(c, workspace_id_, actor, path_prefix); });
}

namespace {

// A null actor lists the grants of every actor in the workspace; a given actor lists only that
// actor's. The longest prefixes come first, and prefixes of equal length have no defined order
// among themselves.
Result<std::vector<AclGrant>> select_acl(pg::Connection& c, std::int64_t workspace_id,
                                         std::optional<std::int64_t> actor) {
  VANTREL_TRY_ASSIGN(
      pg::Rows rows,
      lift(c.query("SELECT actor_id, path_prefix, perms, granted_at, granted_by FROM acl\n"
                   "         WHERE workspace_id = $1 AND ($2::BIGINT IS NULL OR actor_id = $2)\n"
                   "         ORDER BY LENGTH(path_prefix) DESC",
                   {p_int(workspace_id), p_opt_int(actor)})));
  return read_all<AclGrant>(rows, read_grant);
}

}  // namespace

Result<std::vector<AclGrant>> PostgresMetadataStore::list_acl(std::optional<std::int64_t> actor) {
  return with_client([&](pg::Connection& c) { return select_acl(c, workspace_id_, actor); });
}

// Runs select_acl on conn(), the connection this transaction object holds, inside
// util::blocking_section, instead of borrowing one through with_client.
Result<std::vector<AclGrant>> PostgresTxn::list_acl(std::int64_t actor) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_acl(c, workspace_id_, actor); });
}

// Keeps one marker per path; setting a marker again replaces its kind.
Result<void> PostgresMetadataStore::set_conflict(std::string_view path, std::string_view kind) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO conflict(workspace_id, path, kind) VALUES ($1, $2, $3)\n"
                       "         ON CONFLICT (workspace_id, path) DO UPDATE SET kind = "
                       "EXCLUDED.kind",
                       {p_int(workspace_id_), p_text(path), p_text(kind)})));
    return ok();
  });
}

// Returns the workspace's markers as path and kind pairs, sorted by path.
Result<std::vector<std::pair<std::string, std::string>>> PostgresMetadataStore::list_conflicts() {
  using Pair = std::pair<std::string, std::string>;
  return with_client([&](pg::Connection& c) -> Result<std::vector<Pair>> {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT path, kind FROM conflict WHERE workspace_id = $1 ORDER BY path",
                     {p_int(workspace_id_)})));
    return read_all<Pair>(rows, read_text_pair);
  });
}

// Removes every marker of the workspace at once; there is no per-path removal here.
Result<void> PostgresMetadataStore::clear_conflicts() {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("DELETE FROM conflict WHERE workspace_id = $1", {p_int(workspace_id_)})));
    return ok();
  });
}

namespace {

// Each lock statement gets an absolute deadline of now plus kLockCallDeadlineSecs, computed when
// that statement is issued.
pg::Connection::Deadline lock_deadline() {
  return std::chrono::steady_clock::now() +
         std::chrono::seconds(MetadataStore::kLockCallDeadlineSecs);
}

}  // namespace

// Succeeds only when no lock row exists for the path. Because of DO NOTHING, an existing lock,
// even one the caller already owns, affects 0 rows and gives false; renewing an owned lock goes
// through claim_lock.
Result<bool> PostgresMetadataStore::acquire_lock(std::string_view path, std::string_view owner,
                                                 std::int64_t now) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute_until(
            lock_deadline(),
            "INSERT INTO file_lock(workspace_id, path, owner, acquired_at) VALUES ($1, "
            "$2, $3, $4)\n"
            "         ON CONFLICT (workspace_id, path) DO NOTHING",
            {p_int(workspace_id_), p_text(path), p_text(owner), p_int(now)})));
    return n == 1;
  });
}

// Deletes the lock only when owner matches. A lock held by someone else, or no lock at all, gives
// false rather than an error.
Result<bool> PostgresMetadataStore::release_lock(std::string_view path, std::string_view owner) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute_until(
            lock_deadline(),
            "DELETE FROM file_lock WHERE workspace_id = $1 AND path = $2 AND owner = $3",
            {p_int(workspace_id_), p_text(path), p_text(owner)})));
    return n == 1;
  });
}

// Takes over an existing lock row when the caller already owns it, which refreshes acquired_at, or
// when it was acquired before stale_before. With now 1000 and stale_before 700, a lock taken at
// 650 passes to the caller and one taken at 800 does not. It never creates a missing lock: the
// UPDATE then matches nothing and gives false.
Result<bool> PostgresMetadataStore::claim_lock(std::string_view path, std::string_view owner,
                                               std::int64_t now, std::int64_t stale_before) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute_until(
            lock_deadline(),
            "UPDATE file_lock SET owner = $3, acquired_at = $4 WHERE workspace_id = $1 "
            "AND path = $2 AND (owner = $3 OR acquired_at < $5)",
            {p_int(workspace_id_), p_text(path), p_text(owner), p_int(now), p_int(stale_before)})));
    return n == 1;
  });
}

// Lists the workspace's locks sorted by path.
Result<std::vector<LockInfo>> PostgresMetadataStore::list_locks() {
  return with_client([&](pg::Connection& c) -> Result<std::vector<LockInfo>> {
    VANTREL_TRY_ASSIGN(pg::Rows rows, lift(c.query("SELECT path, owner, acquired_at FROM file_lock "
                                                   "WHERE workspace_id = $1 ORDER BY path",
                                                   {p_int(workspace_id_)})));
    return read_all<LockInfo>(rows, read_lock);
  });
}

}  // namespace vantrel::postgres
