// PostgresMetadataStore: usage figures, extended attributes and the trash, each one statement on
// one pooled connection. Attributes and subtree usage address inodes by number (unique across the
// database); workspace usage and the trash are the handle's workspace's, except that
// trash_content_hashes reads the trash of every workspace.
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// Both figures of a usage row, a negative count or sum read as 0.
Result<Usage> read_usage(const pg::Row& row) {
  // Both columns arrive as BIGINT because the queries cast COUNT and SUM.
  VANTREL_TRY_ASSIGN(std::int64_t inodes, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(std::int64_t bytes, lift(row.int8(1)));
  // Clamping comes before the unsigned cast; otherwise -5 would become a value near 2^64.
  return Usage{static_cast<std::uint64_t>(inodes < 0 ? 0 : inodes),
               static_cast<std::uint64_t>(bytes < 0 ? 0 : bytes)};
}

}  // namespace

// Counts every inode row of the workspace and sums their sizes; for an empty workspace COUNT gives
// 0 and COALESCE turns the null SUM into 0.
Result<Usage> PostgresMetadataStore::workspace_usage() {
  return with_client([&](pg::Connection& c) -> Result<Usage> {
    VANTREL_TRY_ASSIGN(pg::Row row,
                       lift(c.query_one("SELECT COUNT(*)::BIGINT, COALESCE(SUM(size), 0)::BIGINT\n"
                                        "         FROM inode WHERE workspace_id = $1",
                                        {p_int(workspace_id_)})));
    return read_usage(row);
  });
}

// Covers ino itself and every inode reached below it through dentry.parent_ino. UNION discards
// inos already produced, so an inode reached by two entries is counted once and a cycle ends the
// recursion. The join drops inos with no inode row, so an unknown ino yields zero inodes and zero
// bytes.
Result<Usage> PostgresMetadataStore::subtree_usage(std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<Usage> {
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        // Each step looks its directory's entries up by their parent (OFFSET 0 keeps the
        // subquery a per-row lookup): left to a join, a planner whose statistics predate the
        // rows may scan every entry of the table at every level, quadratic in the depth.
        lift(c.query_one(
            "WITH RECURSIVE sub(ino) AS (\n"
            "           SELECT $1::BIGINT\n"
            "           UNION\n"
            "           SELECT e.ino FROM sub, LATERAL (\n"
            "             SELECT d.ino FROM dentry d WHERE d.parent_ino = sub.ino OFFSET 0) e\n"
            "         )\n"
            "         SELECT COUNT(*)::BIGINT, COALESCE(SUM(i.size), 0)::BIGINT\n"
            "         FROM inode i JOIN sub ON i.ino = sub.ino",
            {p_int(ino)})));
    return read_usage(row);
  });
}

Result<std::optional<Bytes>> PostgresMetadataStore::get_xattr(std::int64_t ino,
                                                              std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<Bytes>> {
    VANTREL_TRY_ASSIGN(std::optional<pg::Row> row,
                       lift(c.query_opt("SELECT value FROM xattr WHERE ino = $1 AND name = $2",
                                        {p_int(ino), p_text(name)})));
    // A missing attribute gives an empty optional, which stays distinct from an attribute whose
    // value is empty.
    if (!row) return std::optional<Bytes>();
    VANTREL_TRY_ASSIGN(std::vector<std::uint8_t> value, lift(row->bytea(0)));
    return std::optional<Bytes>(Bytes::copy_of(std::span<const std::uint8_t>(value)));
  });
}

// Keeps one value per inode and name; setting it again replaces the value.
Result<void> PostgresMetadataStore::set_xattr(std::int64_t ino, std::string_view name,
                                              std::span<const std::uint8_t> value) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO xattr(ino, name, value) VALUES ($1, $2, $3)\n"
                       "         ON CONFLICT (ino, name) DO UPDATE SET value = EXCLUDED.value",
                       {p_int(ino), p_text(name), pg::Param::bytea(value)})));
    return ok();
  });
}

// Returns whether a row was deleted; a missing attribute gives false.
Result<bool> PostgresMetadataStore::remove_xattr(std::int64_t ino, std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::uint64_t n,
                       lift(c.execute("DELETE FROM xattr WHERE ino = $1 AND name = $2",
                                      {p_int(ino), p_text(name)})));
    return n > 0;
  });
}

// Returns only the names, sorted, without their values.
Result<std::vector<std::string>> PostgresMetadataStore::list_xattrs(std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<std::string>> {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT name FROM xattr WHERE ino = $1 ORDER BY name", {p_int(ino)})));
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
      VANTREL_TRY_ASSIGN(std::string name, lift(row.text(0)));
      out.push_back(std::move(name));
    }
    return out;
  });
}

// Hands the insert to insert_trash with the handle's workspace and returns its result.
Result<std::int64_t> PostgresMetadataStore::push_trash(const TrashInit& init) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    return insert_trash(c, workspace_id_, init);
  });
}

// The workspace filter makes an id belonging to another workspace read as absent.
Result<std::optional<TrashEntry>> PostgresMetadataStore::get_trash(std::int64_t id) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<TrashEntry>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kSelectTrash) + "WHERE id = $1 AND workspace_id = $2",
                         {p_int(id), p_int(workspace_id_)})));
    if (!row) return std::optional<TrashEntry>();
    VANTREL_TRY_ASSIGN(TrashEntry e, row_to_trash(*row));
    return std::optional<TrashEntry>(std::move(e));
  });
}

// Newest first; id breaks ties between entries deleted in the same second.
Result<std::vector<TrashEntry>> PostgresMetadataStore::list_trash() {
  return with_client([&](pg::Connection& c) -> Result<std::vector<TrashEntry>> {
    VANTREL_TRY_ASSIGN(pg::Rows rows,
                       lift(c.query(std::string(kSelectTrash) +
                                        "WHERE workspace_id = $1 ORDER BY deleted_at DESC, id DESC",
                                    {p_int(workspace_id_)})));
    std::vector<TrashEntry> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
      VANTREL_TRY_ASSIGN(TrashEntry e, row_to_trash(row));
      out.push_back(std::move(e));
    }
    return out;
  });
}

// An id from another workspace, like a missing one, deletes nothing and gives false.
Result<bool> PostgresMetadataStore::delete_trash(std::int64_t id) {
  return with_client([&](pg::Connection& c) -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::uint64_t n,
                       lift(c.execute("DELETE FROM trash WHERE id = $1 AND workspace_id = $2",
                                      {p_int(id), p_int(workspace_id_)})));
    return n > 0;
  });
}

// Removes entries deleted strictly before t and returns the number of rows removed.
Result<std::uint64_t> PostgresMetadataStore::purge_trash_before(std::int64_t t) {
  return with_client([&](pg::Connection& c) -> Result<std::uint64_t> {
    return lift(c.execute("DELETE FROM trash WHERE workspace_id = $1 AND deleted_at < $2",
                          {p_int(workspace_id_), p_int(t)}));
  });
}

// Has no workspace filter, so it gathers hashes from the trash of every workspace, skips rows with
// a null hash and keeps duplicates. Each id is passed to parse_trash_hash along with its text. The
// first hash that fails to parse ends the call with that error, and no partial list is returned.
Result<std::vector<Hash>> select_trash_hashes(pg::Connection& c) {
  VANTREL_TRY_ASSIGN(
      pg::Rows rows,
      lift(c.query("SELECT id, content_hash FROM trash WHERE content_hash IS NOT NULL")));
  std::vector<Hash> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const pg::Row& row : rows) {
    VANTREL_TRY_ASSIGN(std::int64_t id, lift(row.int8(0)));
    VANTREL_TRY_ASSIGN(std::string text, lift(row.text(1)));
    VANTREL_TRY_ASSIGN(Hash hash, parse_trash_hash(text, id));
    out.push_back(hash);
  }
  return out;
}

Result<std::vector<Hash>> PostgresMetadataStore::trash_content_hashes() {
  return with_client([&](pg::Connection& c) { return select_trash_hashes(c); });
}

}  // namespace vantrel::postgres
