// SqliteMetadataStore: the permission grants and the trash of the handle's workspace, and the
// store-wide list of bodies the trash keeps alive.
#include "core/text.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

// Reads the columns in select_acl's order: actor_id, path_prefix, perms, granted_at, granted_by.
Result<AclGrant> read_grant(const Statement& row) {
  AclGrant g;
  VANTREL_TRY_ASSIGN(g.actor_id, row.int64(0));
  VANTREL_TRY_ASSIGN(g.path_prefix, rows::text(row, 1));
  VANTREL_TRY_ASSIGN(std::int64_t perms, row.int64(2));
  // Bits outside Perms::kAll are masked off before the value is narrowed to one byte, so a stored
  // value with unknown bits still reads as a known set.
  g.perms.bits = static_cast<std::uint8_t>(perms & Perms::kAll);
  VANTREL_TRY_ASSIGN(g.granted_at, row.int64(3));
  VANTREL_TRY_ASSIGN(g.granted_by, row.opt_int64(4));
  return g;
}

// A stored hash text that does not parse is an error, never "no content": an entry read as
// having no body would restore as an empty file, and its body would look dead to the collector.
Result<Hash> parse_trash_hash(const std::string& text, std::int64_t id) {
  auto hash = Hash::from_hex(text);
  // The entry id goes into the message so the bad row can be found.
  if (!hash)
    return VantrelError::Metadata(fmt("bad content hash {:?} in trash entry {}", text, id));
  return *hash;
}

// Reads one row selected with TRASH_COLS: all twelve columns first, then the kind and the hash.
Result<TrashEntry> read_trash(const Statement& row) {
  TrashEntry e;
  VANTREL_TRY_ASSIGN(e.id, row.int64(0));
  VANTREL_TRY_ASSIGN(e.path, rows::text(row, 1));
  VANTREL_TRY_ASSIGN(std::string kind, rows::text(row, 2));
  VANTREL_TRY_ASSIGN(std::int64_t mode, row.int64(3));
  VANTREL_TRY_ASSIGN(std::int64_t size, row.int64(4));
  VANTREL_TRY_ASSIGN(std::optional<std::string> hash, rows::opt_text(row, 5));
  VANTREL_TRY_ASSIGN(e.symlink_target, rows::opt_text(row, 6));
  VANTREL_TRY_ASSIGN(std::int64_t uid, row.int64(7));
  VANTREL_TRY_ASSIGN(std::int64_t gid, row.int64(8));
  VANTREL_TRY_ASSIGN(e.actor_id, row.opt_int64(9));
  VANTREL_TRY_ASSIGN(e.session_id, row.opt_int64(10));
  VANTREL_TRY_ASSIGN(e.deleted_at, row.int64(11));
  // The kind is checked only after every column has been read. Unknown kind text fails the row
  // instead of falling back to some default kind.
  const auto parsed = parse_inode_kind(kind);
  if (!parsed) return VantrelError::Metadata(fmt("unknown trash kind {:?}", kind));
  e.kind = *parsed;
  // A NULL hash leaves content_hash empty. Non-null text must parse, or reading the whole entry
  // fails.
  if (hash) {
    VANTREL_TRY_ASSIGN(e.content_hash, parse_trash_hash(*hash, e.id));
  }
  // The columns are signed 64-bit, so these casts narrow mode, uid and gid to 32 bits and turn
  // size into an unsigned value.
  e.mode = static_cast<std::uint32_t>(mode);
  e.size = static_cast<std::uint64_t>(size);
  e.uid = static_cast<std::uint32_t>(uid);
  e.gid = static_cast<std::uint32_t>(gid);
  return e;
}

}  // namespace

namespace stmt {

Result<void> set_acl(sqlite3* db, std::int64_t ws, std::int64_t actor, std::string_view path_prefix,
                     Perms perms, std::int64_t granted_at, std::optional<std::int64_t> granted_by) {
  // Upsert: a second grant for the same workspace, actor and prefix replaces perms, granted_at and
  // granted_by instead of failing on the key.
  VANTREL_TRY(exec(
      db,
      "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at, "
      "granted_by) VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(workspace_id, "
      "actor_id, path_prefix) DO UPDATE SET perms = excluded.perms, granted_at = "
      "excluded.granted_at, granted_by = excluded.granted_by",
      {ws, actor, path_prefix, static_cast<std::int64_t>(perms.bits), granted_at, granted_by}));
  return ok();
}

Result<bool> remove_acl(sqlite3* db, std::int64_t ws, std::int64_t actor,
                        std::string_view path_prefix) {
  VANTREL_TRY_ASSIGN(std::int64_t n, exec(db,
                                          "DELETE FROM acl WHERE workspace_id = ?1 AND "
                                          "actor_id = ?2 AND path_prefix = ?3",
                                          {ws, actor, path_prefix}));
  // True only when a row matched. Removing a grant that does not exist returns false, not an
  // error.
  return n > 0;
}

}  // namespace stmt

Result<void> SqliteMetadataStore::set_acl(std::int64_t actor, std::string_view path_prefix,
                                          Perms perms, std::int64_t granted_at,
                                          std::optional<std::int64_t> granted_by) {
  return with_db([&](sqlite3* db) {
    // Every grant is written under the handle's own workspace_id_.
    return stmt::set_acl(db, workspace_id_, actor, path_prefix, perms, granted_at, granted_by);
  });
}

Result<bool> SqliteMetadataStore::remove_acl(std::int64_t actor, std::string_view path_prefix) {
  return with_db(
      [&](sqlite3* db) { return stmt::remove_acl(db, workspace_id_, actor, path_prefix); });
}

namespace {

Result<std::vector<AclGrant>> select_acl(sqlite3* db, std::int64_t ws,
                                         std::optional<std::int64_t> actor) {
  // The ?2 IS NULL test makes the actor filter optional. Grants come back longest prefix first, so
  // '/docs/private' precedes '/docs'; prefixes of equal length come back in no set order.
  VANTREL_TRY_ASSIGN(Statement st,
                     Statement::prepare(db,
                                        "SELECT actor_id, path_prefix, perms, granted_at, "
                                        "granted_by FROM acl WHERE workspace_id = ?1 AND (?2 IS "
                                        "NULL OR actor_id = ?2) ORDER BY LENGTH(path_prefix) DESC",
                                        {ws, actor}));
  return rows::all<AclGrant>(st, read_grant);
}

}  // namespace

Result<std::vector<AclGrant>> SqliteMetadataStore::list_acl(std::optional<std::int64_t> actor) {
  return with_db([&](sqlite3* db) { return select_acl(db, workspace_id_, actor); });
}

Result<std::vector<AclGrant>> SqliteTxn::list_acl(std::int64_t actor) {
  sqlite3* c = db();
  // Unlike the store method, this runs on the transaction's own connection, taken before the
  // lambda, and always filters to one actor.
  return util::blocking_section([&] { return select_acl(c, workspace_id_, actor); });
}

Result<std::int64_t> SqliteMetadataStore::push_trash(const TrashInit& init) {
  return with_db([&](sqlite3* db) { return stmt::push_trash(db, workspace_id_, init); });
}

// The workspace filter means an id that belongs to another workspace's entry yields no entry.
Result<std::optional<TrashEntry>> SqliteMetadataStore::get_trash(std::int64_t id) {
  return with_db([&](sqlite3* db) -> Result<std::optional<TrashEntry>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(
            db, fmt("SELECT {} FROM trash WHERE id = ?1 AND workspace_id = ?2", TRASH_COLS),
            {id, workspace_id_}));
    return rows::first<TrashEntry>(st, read_trash);
  });
}

// Newest first. id DESC orders entries that share a deleted_at.
Result<std::vector<TrashEntry>> SqliteMetadataStore::list_trash() {
  return with_db([&](sqlite3* db) -> Result<std::vector<TrashEntry>> {
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(
            db,
            fmt("SELECT {} FROM trash WHERE workspace_id = ?1 ORDER BY deleted_at DESC, id DESC",
                TRASH_COLS),
            {workspace_id_}));
    return rows::all<TrashEntry>(st, read_trash);
  });
}

Result<bool> SqliteMetadataStore::delete_trash(std::int64_t id) {
  return with_db([&](sqlite3* db) -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::int64_t n,
        exec(db, "DELETE FROM trash WHERE id = ?1 AND workspace_id = ?2", {id, workspace_id_}));
    // True only when an entry of this workspace was removed.
    return n > 0;
  });
}

// The comparison is strict. With t = 100, an entry deleted at 99 is removed and one deleted at 100
// is kept. Returns the number of rows removed.
Result<std::uint64_t> SqliteMetadataStore::purge_trash_before(std::int64_t t) {
  return with_db([&](sqlite3* db) -> Result<std::uint64_t> {
    VANTREL_TRY_ASSIGN(std::int64_t n,
                       exec(db, "DELETE FROM trash WHERE workspace_id = ?1 AND deleted_at < ?2",
                            {workspace_id_, t}));
    return static_cast<std::uint64_t>(n);
  });
}

Result<std::vector<Hash>> SqliteMetadataStore::trash_content_hashes() {
  return with_db([&](sqlite3* db) { return stmt::trash_content_hashes(db); });
}

namespace stmt {

// Has no workspace filter, so the list covers the trash of every workspace. Rows with a NULL hash
// are skipped in SQL. The id is selected only so that parse_trash_hash can name a bad row.
Result<std::vector<Hash>> trash_content_hashes(sqlite3* db) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT id, content_hash FROM trash WHERE content_hash IS NOT NULL"));
  return rows::all<Hash>(st, [](const Statement& row) -> Result<Hash> {
    VANTREL_TRY_ASSIGN(std::int64_t id, row.int64(0));
    VANTREL_TRY_ASSIGN(std::string text, rows::text(row, 1));
    return parse_trash_hash(text, id);
  });
}

// The kind is stored as its to_string text, which read_trash turns back with parse_inode_kind. The
// workspace comes from the caller as ?1, not from init.
Result<std::int64_t> push_trash(sqlite3* db, std::int64_t ws, const TrashInit& init) {
  return rows::insert(
      db,
      "INSERT INTO trash(workspace_id, path, kind, mode, size, content_hash, "
      "symlink_target, uid, gid, actor_id, session_id, deleted_at) VALUES (?1, "
      "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
      {ws, init.path, to_string(init.kind), init.mode, Param::bits(init.size), init.content_hash,
       init.symlink_target, init.uid, init.gid, init.actor_id, init.session_id, init.deleted_at});
}

}  // namespace stmt

}  // namespace vantrel::sqlite
