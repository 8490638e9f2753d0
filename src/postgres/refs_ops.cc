// PostgresMetadataStore: refs and configuration of the handle's workspace, the counter on a
// configuration key, and the database's registry of workspaces. Every operation is one statement
// in autocommit but create_workspace, whose three statements share one transaction.
#include "core/clock.h"
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// The SQLSTATE for unique_violation.
constexpr const char* kUniqueViolation = "23505";
// The SQLSTATE for invalid_text_representation, raised when the counter's stored text will not
// cast to bigint.
constexpr const char* kInvalidTextRepresentation = "22P02";
// The SQLSTATE for numeric_value_out_of_range, raised when the bump overflows bigint.
constexpr const char* kNumericValueOutOfRange = "22003";
// Octal mode: the directory type bit with permissions rwxr-xr-x.
constexpr std::int64_t kRootMode = 040755;

// No row gives an empty optional rather than an error. Otherwise it reads column 0 as text, and a
// failed read is returned.
Result<std::optional<std::string>> opt_first_text(std::optional<pg::Row> row) {
  if (!row) return std::optional<std::string>();
  VANTREL_TRY_ASSIGN(std::string v, lift(row->text(0)));
  return std::optional<std::string>(std::move(v));
}

}  // namespace

// A name with no row in this workspace gives nullopt.
Result<std::optional<std::string>> PostgresMetadataStore::get_ref(std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT value FROM ref WHERE workspace_id = $1 AND name = $2",
                         {p_int(workspace_id_), p_text(name)})));
    return opt_first_text(std::move(row));
  });
}

// An upsert: it creates the ref or overwrites its value, whatever was there.
Result<void> PostgresMetadataStore::set_ref(std::string_view name, std::string_view value) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(lift(
        c.execute("INSERT INTO ref(workspace_id, name, value) VALUES ($1, $2, $3)\n"
                  "         ON CONFLICT (workspace_id, name) DO UPDATE SET value = EXCLUDED.value",
                  {p_int(workspace_id_), p_text(name), p_text(value)})));
    return ok();
  });
}

// Reports whether the swap happened, never an error for a mismatch. With `expected`, a ref whose
// stored value differs, or that is missing, changes 0 rows and gives false. Without it, the insert
// only succeeds if the name is absent: a name that already exists gives false. Statement errors
// are returned as errors.
Result<bool> PostgresMetadataStore::cas_ref(std::string_view name,
                                            std::optional<std::string_view> expected,
                                            std::string_view new_value) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    Result<std::uint64_t> n =
        expected ? lift(c.execute(
                       "UPDATE ref SET value = $1\n"
                       "         WHERE workspace_id = $2 AND name = $3 AND value = $4",
                       {p_text(new_value), p_int(workspace_id_), p_text(name), p_text(*expected)}))
                 : lift(c.execute("INSERT INTO ref(workspace_id, name, value) VALUES ($1, $2, $3)\n"
                                  "         ON CONFLICT (workspace_id, name) DO NOTHING",
                                  {p_int(workspace_id_), p_text(name), p_text(new_value)}));
    VANTREL_TRY_ASSIGN(std::uint64_t changed, std::move(n));
    // Both statements touch at most one row, matched by (workspace_id, name), so 1 means the swap
    // took place.
    return changed == 1;
  });
}

// Deleting a name that does not exist succeeds and changes nothing.
Result<void> PostgresMetadataStore::delete_ref(std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(lift(c.execute("DELETE FROM ref WHERE workspace_id = $1 AND name = $2",
                               {p_int(workspace_id_), p_text(name)})));
    return ok();
  });
}

// A free function taking the connection and workspace id explicitly, with results ordered by name.
// A single unreadable column fails the whole list.
Result<std::vector<std::pair<std::string, std::string>>> select_refs(pg::Connection& c,
                                                                     std::int64_t workspace_id) {
  using Out = std::vector<std::pair<std::string, std::string>>;
  VANTREL_TRY_ASSIGN(
      pg::Rows rows,
      lift(c.query("SELECT name, value FROM ref WHERE workspace_id = $1 ORDER BY name",
                   {p_int(workspace_id)})));
  Out out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const pg::Row& row : rows) {
    VANTREL_TRY_ASSIGN(std::string name, lift(row.text(0)));
    VANTREL_TRY_ASSIGN(std::string value, lift(row.text(1)));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// Like get_ref but on the config table; a missing key gives nullopt.
Result<std::optional<std::string>> select_config(pg::Connection& c, std::int64_t workspace_id,
                                                 std::string_view key) {
  VANTREL_TRY_ASSIGN(
      std::optional<pg::Row> row,
      lift(c.query_opt("SELECT value FROM config WHERE workspace_id = $1 AND key = $2",
                       {p_int(workspace_id), p_text(key)})));
  return opt_first_text(std::move(row));
}

Result<std::vector<std::pair<std::string, std::string>>> PostgresMetadataStore::list_refs() {
  return with_client([&](pg::Connection& c) { return select_refs(c, workspace_id_); });
}

Result<std::optional<std::string>> PostgresMetadataStore::get_config(std::string_view key) {
  return with_client([&](pg::Connection& c) { return select_config(c, workspace_id_, key); });
}

// An upsert, as set_ref is for refs.
Result<void> PostgresMetadataStore::set_config(std::string_view key, std::string_view value) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(lift(
        c.execute("INSERT INTO config(workspace_id, key, value) VALUES ($1, $2, $3)\n"
                  "         ON CONFLICT (workspace_id, key) DO UPDATE SET value = EXCLUDED.value",
                  {p_int(workspace_id_), p_text(key), p_text(value)})));
    return ok();
  });
}

Result<std::int64_t> PostgresMetadataStore::bump_counter(std::string_view key) {
  // One statement: concurrent bumps of one key serialise on its row and none is lost. A stored
  // text the bigint cast refuses, or an overflow, fails the statement and leaves the value; it is
  // refused as the SQLite store refuses it, so callers that fall back to a lenient reading (the
  // permission generation, the ref mirror) behave alike on both stores.
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    // The first bump inserts '1' and returns 1. Later bumps cast the stored text, add one and
    // store it as text again; a stored "41" becomes "42" and 42 is returned.
    auto bumped = c.query_one(
        "INSERT INTO config(workspace_id, key, value) VALUES ($1, $2, '1')\n"
        "         ON CONFLICT (workspace_id, key) DO UPDATE SET value = (config.value::bigint "
        "+ 1)::text\n"
        "         RETURNING value::bigint",
        {p_int(workspace_id_), p_text(key)});
    // Only these two SQLSTATEs become InvalidArgument; any other failure passes through lift
    // unchanged.
    if (!bumped.ok() && (bumped.error().sqlstate == kInvalidTextRepresentation ||
                         bumped.error().sqlstate == kNumericValueOutOfRange)) {
      return VantrelError::InvalidArgument(
          fmt("config key {:?} does not hold an integer, so it cannot be used as a counter", key));
    }
    VANTREL_TRY_ASSIGN(pg::Row row, lift(std::move(bumped)));
    return lift(row.int8(0));
  });
}

Result<WorkspaceRoot> PostgresMetadataStore::create_workspace(std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<WorkspaceRoot> {
    // Read once, so the workspace's created_at and the root's mtime and ctime all match.
    const std::int64_t now = util::now_secs();
    // Rolled back as it goes out of scope unless committed: no workspace without its root.
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // root_ino starts at 0 because the root inode needs the new workspace's id first; the UPDATE
    // below fills it in.
    auto inserted = c.query_one(
        "INSERT INTO workspace(name, root_ino, created_at) VALUES ($1, 0, $2) "
        "RETURNING id",
        {p_text(name), p_int(now)});
    if (!inserted.ok()) {
      // A name that is already taken becomes AlreadyExists. The early return drops txn, which
      // rolls it back.
      if (inserted.error().sqlstate == kUniqueViolation) {
        return VantrelError::AlreadyExists(fmt("workspace {}", name));
      }
      return pg_error(std::move(inserted).error());
    }
    VANTREL_TRY_ASSIGN(std::int64_t id, lift(inserted->int8(0)));
    // The root is a directory with nlink 1, size 0, no content hash, and mtime and ctime both set
    // to now.
    VANTREL_TRY_ASSIGN(
        pg::Row root,
        lift(c.query_one(
            "INSERT INTO inode(workspace_id, kind, mode, nlink, size, content_hash, mtime, ctime)\n"
            "         VALUES ($1, 'dir', $2, 1, 0, NULL, $3, $3) RETURNING ino",
            {p_int(id), p_int(kRootMode), p_int(now)})));
    VANTREL_TRY_ASSIGN(std::int64_t root_ino, lift(root.int8(0)));
    // Points the workspace at its root. Any failure up to the commit returns early and rolls back
    // all three statements.
    VANTREL_TRY(lift(c.execute("UPDATE workspace SET root_ino = $1 WHERE id = $2",
                               {p_int(root_ino), p_int(id)})));
    VANTREL_TRY(lift(txn.commit()));
    return WorkspaceRoot{id, root_ino};
  });
}

Result<std::optional<WorkspaceRoot>> PostgresMetadataStore::lookup_workspace(
    std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<WorkspaceRoot>> {
    // Matches by name across the whole database, not just this handle's workspace; an unknown name
    // gives nullopt.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT id, root_ino FROM workspace WHERE name = $1", {p_text(name)})));
    if (!row) return std::optional<WorkspaceRoot>();
    VANTREL_TRY_ASSIGN(std::int64_t id, lift(row->int8(0)));
    VANTREL_TRY_ASSIGN(std::int64_t root, lift(row->int8(1)));
    return std::optional<WorkspaceRoot>(WorkspaceRoot{id, root});
  });
}

Result<std::vector<WorkspaceInfo>> PostgresMetadataStore::list_workspaces() {
  return with_client([&](pg::Connection& c) -> Result<std::vector<WorkspaceInfo>> {
    // Every workspace in the database, ordered by id; a row with an unreadable column fails the
    // whole list.
    VANTREL_TRY_ASSIGN(pg::Rows rows,
                       lift(c.query("SELECT id, name, root_ino FROM workspace ORDER BY id")));
    std::vector<WorkspaceInfo> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
      WorkspaceInfo w;
      VANTREL_TRY_ASSIGN(w.id, lift(row.int8(0)));
      VANTREL_TRY_ASSIGN(w.name, lift(row.text(1)));
      VANTREL_TRY_ASSIGN(w.root_ino, lift(row.int8(2)));
      out.push_back(std::move(w));
    }
    return out;
  });
}

}  // namespace vantrel::postgres
