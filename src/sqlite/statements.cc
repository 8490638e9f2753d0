/*
 * Reads and writes a filesystem-like metadata store held in SQLite: inodes, the directory entries
 * that name them, extended attributes, symlink targets, per-workspace refs and config keys,
 * workspaces, conflicts and path locks. Each function takes an open sqlite3 handle and runs one or
 * a few parameterised statements through exec or Statement::prepare. The anonymous-namespace
 * helpers turn rows into results, and build_inode decodes the columns listed in INODE_COLS.
 * Conditional writes report success by their changed-row count, so callers can do compare-and-set,
 * delete-if and acquire-if without reading first. Only create_workspace opens a transaction of its
 * own; the touch_inode probe holds its row only when the caller already has one open.
 */
#include "sqlite/statements.h"

#include <algorithm>

#include "core/clock.h"
#include "core/text.h"
#include "core/types.h"
#include "schema/migrations.h"
#include "sqlite/sqlite_store.h"

namespace vantrel::sqlite {

using namespace vantrel::schema;  // the migration ladder

namespace {

// Octal mode stored unchanged on every workspace root inode that create_workspace inserts;
// set_mode later replaces only its low twelve bits.
constexpr std::int64_t kRootMode = 040755;

// Steps a statement that must give one row (a RETURNING or aggregate statement), reads it with
// read, then runs the statement to its end.
template <class F>
auto exactly_one_row(Statement& st, F read) -> decltype(read(st)) {
  // A failed step or a failed read returns at once and never reaches the final run.
  VANTREL_TRY_ASSIGN(bool row, st.next());
  // An empty result set, such as a RETURNING update that matched no row, becomes a binding error
  // rather than an empty value.
  if (!row) return binding_error("query returned no rows");
  auto value = read(st);
  if (!value.ok()) return value;
  // Stepping the statement to its end makes any later row or completion error fail the call
  // instead of being dropped.
  VANTREL_TRY(st.run());
  return value;
}

// Turns the stored kind text into an InodeKind; unknown text is a Metadata error, so one bad row
// fails the whole listing that called this.
Result<DirEntry> dir_entry(std::string name, std::int64_t ino, const std::string& kind_text) {
  const auto kind = parse_inode_kind(kind_text);
  if (!kind) return VantrelError::Metadata(fmt("unknown inode kind {:?}", kind_text));
  return DirEntry{std::move(name), ino, *kind};
}

// Counts come back as signed 64-bit values; zero and negatives become 0, so -3 gives 0 and 42
// gives 42.
std::uint64_t clamp_count(std::int64_t v) {
  return v <= 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Column 0 is read as the inode count and column 1 as the byte total, and both are clamped to
// unsigned.
Result<Usage> read_usage(Statement& st) {
  return exactly_one_row(st, [](Statement& s) -> Result<Usage> {
    VANTREL_TRY_ASSIGN(std::int64_t inodes, s.int64(0));
    VANTREL_TRY_ASSIGN(std::int64_t bytes, s.int64(1));
    return Usage{clamp_count(inodes), clamp_count(bytes)};
  });
}

// Steps every row and collects two text columns. No rows gives an empty vector, and any column
// error aborts the whole read.
Result<std::vector<std::pair<std::string, std::string>>> read_pairs(Statement& st) {
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    VANTREL_TRY_ASSIGN(std::string a, st.text(0));
    VANTREL_TRY_ASSIGN(std::string b, st.text(1));
    out.emplace_back(std::move(a), std::move(b));
  }
}

// Reads only the first row and never steps further; no rows gives an empty optional rather than an
// error.
Result<std::optional<std::string>> read_opt_text_row(Statement& st) {
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<std::string>();
  VANTREL_TRY_ASSIGN(std::string v, st.text(0));
  return std::optional<std::string>(std::move(v));
}

// Same first-row rule as read_opt_text_row, for an integer in column 0.
Result<std::optional<std::int64_t>> read_opt_int_row(Statement& st) {
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<std::int64_t>();
  VANTREL_TRY_ASSIGN(std::int64_t v, st.int64(0));
  return std::optional<std::int64_t>(v);
}

// The existence probe: an update that writes the same value back, holding the row for the rest
// of the transaction; true when the inode exists.
Result<bool> touch_inode(sqlite3* db, std::int64_t ino) {
  // exec returns the changed-row count, and writing nlink back to itself changes nothing visible
  // while still counting the row as matched.
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db, "UPDATE inode SET nlink = nlink WHERE ino = ?1", {ino}));
  return n > 0;
}

}  // namespace

// Column order must match INODE_COLS: ino, kind, mode, nlink, size, content hash, mtime, ctime,
// uid, gid. Unknown kind text or a content hash that does not parse from hex fails with a Metadata
// error.
Result<Inode> build_inode(const Statement& row) {
  Inode inode;
  VANTREL_TRY_ASSIGN(inode.ino, row.int64(0));
  VANTREL_TRY_ASSIGN(std::string kind_text, row.text(1));
  const auto kind = parse_inode_kind(kind_text);
  if (!kind) return VantrelError::Metadata(fmt("unknown inode kind {:?}", kind_text));
  inode.kind = *kind;
  VANTREL_TRY_ASSIGN(std::int64_t mode, row.int64(2));
  // The stored 64-bit mode is narrowed to 32 bits.
  inode.mode = static_cast<std::uint32_t>(mode);
  VANTREL_TRY_ASSIGN(inode.nlink, row.int64(3));
  VANTREL_TRY_ASSIGN(std::int64_t size, row.int64(4));
  // Size is stored signed and cast back to unsigned here.
  inode.size = static_cast<std::uint64_t>(size);
  VANTREL_TRY_ASSIGN(std::optional<std::string> hash_text, row.opt_text(5));
  // A NULL hash column leaves inode.content empty, meaning the inode has no content.
  if (hash_text) {
    inode.content = Hash::from_hex(*hash_text);
    if (!inode.content) return VantrelError::Metadata(fmt("bad content hash {:?}", *hash_text));
  }
  VANTREL_TRY_ASSIGN(inode.mtime, row.int64(6));
  VANTREL_TRY_ASSIGN(inode.ctime, row.int64(7));
  VANTREL_TRY_ASSIGN(std::int64_t uid, row.int64(8));
  inode.uid = static_cast<std::uint32_t>(uid);
  VANTREL_TRY_ASSIGN(std::int64_t gid, row.int64(9));
  inode.gid = static_cast<std::uint32_t>(gid);
  return inode;
}

// Empties a workspace down to its root directory. Dentries, symlinks and xattrs are removed first
// because their subselects find the workspace's inodes through the inode table; deleting inodes
// first would leave those rows unmatched. The root's own xattrs and symlink row go too, because
// the root is one of the workspace's inodes.
Result<void> truncate_workspace_tree(sqlite3* db, std::int64_t workspace_id) {
  VANTREL_TRY(exec(db,
                   "DELETE FROM dentry WHERE parent_ino IN (SELECT ino FROM inode WHERE "
                   "workspace_id = ?1)",
                   {workspace_id}));
  VANTREL_TRY(exec(db,
                   "DELETE FROM symlink WHERE ino IN (SELECT ino FROM inode WHERE workspace_id = "
                   "?1)",
                   {workspace_id}));
  VANTREL_TRY(exec(db,
                   "DELETE FROM xattr WHERE ino IN (SELECT ino FROM inode WHERE workspace_id = ?1)",
                   {workspace_id}));
  // Excluding root_ino keeps the workspace row pointing at an inode that still exists.
  VANTREL_TRY(exec(db,
                   "DELETE FROM inode WHERE workspace_id = ?1\n"
                   "           AND ino <> (SELECT root_ino FROM workspace WHERE id = ?1)",
                   {workspace_id}));
  return ok();
}

namespace stmt {

// ---- Inodes ------------------------------------------------------------------------------------

Result<std::optional<Inode>> get_inode(sqlite3* db, std::int64_t ino) {
  // Built once, on first call, because INODE_COLS does not change.
  static const std::string sql = fmt("SELECT {} FROM inode WHERE ino = ?1", INODE_COLS);
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, {ino}));
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<Inode>();
  VANTREL_TRY_ASSIGN(Inode inode, build_inode(st));
  return std::optional<Inode>(std::move(inode));
}

// Fetches inodes in chunks of kInodeBatch ids per statement, which bounds the number of
// placeholders in one query. Rows come back in the order SQLite returns them, not input order. Ids
// with no row are left out, and an id repeated inside one chunk gives one row. An empty span runs
// no query and returns an empty vector.
Result<std::vector<Inode>> get_inodes(sqlite3* db, std::span<const std::int64_t> inos) {
  std::vector<Inode> out;
  out.reserve(inos.size());
  std::vector<Param> params;
  for (std::size_t at = 0; at < inos.size(); at += kInodeBatch) {
    const std::size_t n = std::min(kInodeBatch, inos.size() - at);
    std::string list;
    // One placeholder per id in this chunk, joined with commas for the IN list.
    for (const std::string& p : sql_placeholders(1, static_cast<std::int64_t>(n))) {
      if (!list.empty()) list += ',';
      list += p;
    }
    const std::string sql = fmt("SELECT {} FROM inode WHERE ino IN ({})", INODE_COLS, list);
    // The parameter vector is reused across chunks, so it is cleared before each one is filled.
    params.clear();
    for (std::size_t i = 0; i < n; ++i)
      params.emplace_back(inos[at + i]);
    VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, params));
    for (;;) {
      VANTREL_TRY_ASSIGN(bool row, st.next());
      if (!row) break;
      VANTREL_TRY_ASSIGN(Inode inode, build_inode(st));
      out.push_back(std::move(inode));
    }
  }
  return out;
}

Result<std::int64_t> create_inode(sqlite3* db, std::int64_t ws, InodeKind kind, std::uint32_t mode,
                                  std::uint32_t uid, std::uint32_t gid) {
  // New inodes start with one link, size 0, no content hash, and mtime and ctime both set to the
  // same current time.
  VANTREL_TRY(exec(db,
                   "INSERT INTO inode(workspace_id, kind, mode, nlink, size, content_hash, mtime, "
                   "ctime, uid, gid)\n"
                   "                 VALUES (?1, ?2, ?3, 1, 0, NULL, ?4, ?4, ?5, ?6)",
                   {ws, to_string(kind), mode, util::now_secs(), uid, gid}));
  // The new inode number is the rowid this connection just inserted.
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

// Replaces content hash and size and stamps both mtime and ctime. A changed-row count of 0 means
// no inode has this number, which is reported as NotFound.
Result<void> set_content(sqlite3* db, std::int64_t ino, const std::optional<Hash>& content,
                         std::uint64_t size) {
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "UPDATE inode SET content_hash = ?1, size = ?2, mtime = ?3, ctime = ?3 "
                          "WHERE ino = ?4",
                          {content, Param::bits(size), util::now_secs(), ino}));
  if (n == 0) {
    return VantrelError::NotFound(
        fmt("inode {} was removed before its content could be written", ino));
  }
  return ok();
}

// Compare-and-set on the content hash. SQL IS makes an empty expected match a NULL hash, which
// plain = would not. Returns false when the hash has moved on or the inode is gone.
Result<bool> set_content_if(sqlite3* db, std::int64_t ino, const std::optional<Hash>& expected,
                            const std::optional<Hash>& content, std::uint64_t size) {
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "UPDATE inode SET content_hash = ?1, size = ?2, mtime = ?3, ctime = ?3\n"
                          "                 WHERE ino = ?4 AND content_hash IS ?5",
                          {content, Param::bits(size), util::now_secs(), ino, expected}));
  return n == 1;
}

// Unconditional and silent when the inode does not exist; ctime is left unchanged.
Result<void> set_nlink(sqlite3* db, std::int64_t ino, std::int64_t nlink) {
  VANTREL_TRY(exec(db, "UPDATE inode SET nlink = ?1 WHERE ino = ?2", {nlink, ino}));
  return ok();
}

// Applies a relative change and reads the new count back with RETURNING; nlink 2 with delta -1
// returns 1. A missing inode yields no row, which exactly_one_row turns into an error.
Result<std::int64_t> adjust_nlink(sqlite3* db, std::int64_t ino, std::int64_t delta) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "UPDATE inode SET nlink = nlink + ?1 WHERE ino = ?2 RETURNING nlink",
                         {delta, ino}));
  return exactly_one_row(st, [](Statement& s) { return s.int64(0); });
}

Result<void> set_mode(sqlite3* db, std::int64_t ino, std::uint32_t perms) {
  // 07777 and the 4095 in the SQL are the same twelve-bit mask: stored 0170644 with perms 010755
  // becomes 0170755. Higher bits in perms are dropped.
  const std::int64_t bits = perms & 07777u;
  VANTREL_TRY(exec(db, "UPDATE inode SET mode = (mode & ~4095) | ?1, ctime = ?2 WHERE ino = ?3",
                   {bits, util::now_secs(), ino}));
  return ok();
}

Result<void> set_owner(sqlite3* db, std::int64_t ino, std::optional<std::uint32_t> uid,
                       std::optional<std::uint32_t> gid) {
  // An empty uid or gid binds NULL, so COALESCE keeps the stored value; ctime is bumped even when
  // both are empty.
  VANTREL_TRY(exec(db,
                   "UPDATE inode SET uid = COALESCE(?1, uid), gid = COALESCE(?2, gid), ctime = ?3 "
                   "WHERE ino = ?4",
                   {uid, gid, util::now_secs(), ino}));
  return ok();
}

Result<void> set_times(sqlite3* db, std::int64_t ino, std::optional<std::int64_t> mtime) {
  // An empty mtime falls back to the current time bound as ?2, which is also written to ctime.
  VANTREL_TRY(exec(db, "UPDATE inode SET mtime = COALESCE(?1, ?2), ctime = ?2 WHERE ino = ?3",
                   {mtime, util::now_secs(), ino}));
  return ok();
}

// Removes the inode's own rows only; dentries that name it, or that sit under it, are left for the
// caller.
Result<void> delete_inode(sqlite3* db, std::int64_t ino) {
  VANTREL_TRY(exec(db, "DELETE FROM symlink WHERE ino = ?1", {ino}));
  VANTREL_TRY(exec(db, "DELETE FROM xattr WHERE ino = ?1", {ino}));
  VANTREL_TRY(exec(db, "DELETE FROM inode WHERE ino = ?1", {ino}));
  return ok();
}

// The probe runs first so a missing inode returns false without attempting the delete. The delete
// then succeeds only while no dentry has this inode as its parent.
Result<bool> delete_inode_if_childless(sqlite3* db, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(bool exists, touch_inode(db, ino));
  if (!exists) return false;
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "DELETE FROM inode WHERE ino = ?1\n"
                          "                   AND NOT EXISTS (SELECT 1 FROM dentry WHERE "
                          "parent_ino = ?1)",
                          {ino}));
  if (n != 1) return false;
  // Symlink and xattr rows are cleared only after the inode row is confirmed deleted.
  VANTREL_TRY(exec(db, "DELETE FROM symlink WHERE ino = ?1", {ino}));
  VANTREL_TRY(exec(db, "DELETE FROM xattr WHERE ino = ?1", {ino}));
  return true;
}

Result<bool> delete_inode_if_unnamed(sqlite3* db, std::int64_t ino,
                                     const std::optional<Hash>& content) {
  // Deletes only while the content hash still matches (NULL-aware through IS) and no dentry uses
  // this inode as its target. A false result means either check failed or the inode was already
  // gone.
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "DELETE FROM inode WHERE ino = ?1 AND content_hash IS ?2\n"
                          "                   AND NOT EXISTS (SELECT 1 FROM dentry WHERE ino = ?1)",
                          {ino, content}));
  if (n != 1) return false;
  VANTREL_TRY(exec(db, "DELETE FROM symlink WHERE ino = ?1", {ino}));
  VANTREL_TRY(exec(db, "DELETE FROM xattr WHERE ino = ?1", {ino}));
  return true;
}

// ---- Directory entries -------------------------------------------------------------------------

Result<std::optional<std::int64_t>> lookup(sqlite3* db, std::int64_t parent,
                                           std::string_view name) {
  // At most one row can match for a given parent and name.
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT ino FROM dentry WHERE parent_ino = ?1 AND name = ?2",
                         {parent, name}));
  return read_opt_int_row(st);
}

Result<std::optional<Inode>> lookup_inode(sqlite3* db, std::int64_t parent, std::string_view name) {
  // Resolves the name and loads the inode in one statement. A missing name makes the subquery
  // NULL, so no row matches and an empty optional is returned.
  static const std::string sql =
      fmt("SELECT {} FROM inode WHERE ino = (SELECT ino FROM dentry WHERE parent_ino = ?1 AND "
          "name = ?2)",
          INODE_COLS);
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, {parent, name}));
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<Inode>();
  VANTREL_TRY_ASSIGN(Inode inode, build_inode(st));
  return std::optional<Inode>(std::move(inode));
}

Result<void> add_dentry(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t ino) {
  // Any constraint failure on insert is reported as AlreadyExists carrying the entry name; every
  // other error passes through unchanged.
  auto inserted = exec(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (?1, ?2, ?3)",
                       {parent, name, ino});
  if (!inserted.ok()) {
    if (primary_code(inserted.error()) == SQLITE_CONSTRAINT) {
      return VantrelError::AlreadyExists(std::string(name));
    }
    return std::move(inserted).error();
  }
  return ok();
}

Result<void> add_dentry_probed(sqlite3* db, std::int64_t parent, std::string_view name,
                               std::int64_t ino) {
  // The parent's row is touched first, so a parent removed meanwhile gives NotFound instead of an
  // entry under a vanished directory.
  VANTREL_TRY_ASSIGN(bool exists, touch_inode(db, parent));
  if (!exists) return VantrelError::NotFound(fmt("parent inode {} no longer exists", parent));
  return add_dentry(db, parent, name, ino);
}

Result<void> remove_dentry(sqlite3* db, std::int64_t parent, std::string_view name) {
  // Removing a name that is not there is not an error.
  VANTREL_TRY(exec(db, "DELETE FROM dentry WHERE parent_ino = ?1 AND name = ?2", {parent, name}));
  return ok();
}

Result<bool> remove_dentry_if(sqlite3* db, std::int64_t parent, std::string_view name,
                              std::int64_t ino) {
  // Removes the name only while it still points at ino; false means it is gone or now points
  // elsewhere.
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db, "DELETE FROM dentry WHERE parent_ino = ?1 AND name = ?2 AND ino = ?3",
                          {parent, name, ino}));
  return n == 1;
}

Result<std::vector<DirEntry>> list_dir(sqlite3* db, std::int64_t dir) {
  // Sorted by name. The inner join drops any dentry whose inode row is missing.
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db,
                                                      "SELECT d.name, d.ino, i.kind\n"
                                                      "                 FROM dentry d JOIN inode i "
                                                      "ON i.ino = d.ino\n"
                                                      "                 WHERE d.parent_ino = ?1\n"
                                                      "                 ORDER BY d.name",
                                                      {dir}));
  std::vector<DirEntry> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    VANTREL_TRY_ASSIGN(std::string name, st.text(0));
    VANTREL_TRY_ASSIGN(std::int64_t ino, st.int64(1));
    VANTREL_TRY_ASSIGN(std::string kind, st.text(2));
    VANTREL_TRY_ASSIGN(DirEntry e, dir_entry(std::move(name), ino, kind));
    out.push_back(std::move(e));
  }
}

Result<std::vector<DirEntry>> list_dir_page(sqlite3* db, std::int64_t dir,
                                            std::optional<std::string_view> after,
                                            std::uint64_t limit) {
  // Keyset paging: after is exclusive, so with names a, b, c, d, after "b" and limit 2 the page is
  // c and d. Passing the last name of one page as after fetches the next.
  auto prepared =
      after
          ? Statement::prepare(db,
                               "SELECT d.name, d.ino, i.kind\n"
                               "                     FROM dentry d JOIN inode i ON i.ino = d.ino\n"
                               "                     WHERE d.parent_ino = ?1 AND d.name > ?2\n"
                               "                     ORDER BY d.name LIMIT ?3",
                               {dir, *after, Param::bits(limit)})
          : Statement::prepare(db,
                               "SELECT d.name, d.ino, i.kind\n"
                               "                     FROM dentry d JOIN inode i ON i.ino = d.ino\n"
                               "                     WHERE d.parent_ino = ?1\n"
                               "                     ORDER BY d.name LIMIT ?2",
                               {dir, Param::bits(limit)});
  VANTREL_TRY_ASSIGN(Statement st, std::move(prepared));
  // Rows are kept raw so the statement is stepped to its end before any kind text is parsed; a bad
  // kind then fails only after reading is complete.
  struct RawRow {
    std::string name;
    std::int64_t ino;
    std::string kind;
  };
  std::vector<RawRow> rows;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) break;
    VANTREL_TRY_ASSIGN(std::string name, st.text(0));
    VANTREL_TRY_ASSIGN(std::int64_t ino, st.int64(1));
    VANTREL_TRY_ASSIGN(std::string kind, st.text(2));
    rows.push_back({std::move(name), ino, std::move(kind)});
  }
  std::vector<DirEntry> out;
  out.reserve(rows.size());
  for (RawRow& r : rows) {
    VANTREL_TRY_ASSIGN(DirEntry e, dir_entry(std::move(r.name), r.ino, r.kind));
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::optional<std::string>> dentry_name(sqlite3* db, std::int64_t parent, std::int64_t ino) {
  // When several names under one parent link the same inode, the smallest by name is returned.
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db,
                                                      "SELECT name FROM dentry WHERE parent_ino = "
                                                      "?1 AND ino = ?2\n"
                                                      "                 ORDER BY name LIMIT 1",
                                                      {parent, ino}));
  return read_opt_text_row(st);
}

// Same chunking as get_inodes, but ?1 holds parent, so the id placeholders start at 2. Each
// matching dentry gives one pair, so an inode with two names under parent appears twice, and ids
// with no entry are left out.
Result<std::vector<std::pair<std::int64_t, std::string>>> dentry_names(
    sqlite3* db, std::int64_t parent, std::span<const std::int64_t> inos) {
  std::vector<std::pair<std::int64_t, std::string>> out;
  std::vector<Param> params;
  for (std::size_t at = 0; at < inos.size(); at += kInodeBatch) {
    const std::size_t n = std::min(kInodeBatch, inos.size() - at);
    std::string list;
    // With n ids the placeholders run from 2 to n + 1.
    for (const std::string& p : sql_placeholders(2, static_cast<std::int64_t>(n) + 1)) {
      if (!list.empty()) list += ',';
      list += p;
    }
    params.clear();
    params.emplace_back(parent);
    for (std::size_t i = 0; i < n; ++i)
      params.emplace_back(inos[at + i]);
    VANTREL_TRY_ASSIGN(
        Statement st,
        Statement::prepare(
            db, fmt("SELECT ino, name FROM dentry WHERE parent_ino = ?1 AND ino IN ({})", list),
            params));
    for (;;) {
      VANTREL_TRY_ASSIGN(bool row, st.next());
      if (!row) break;
      VANTREL_TRY_ASSIGN(std::int64_t ino, st.int64(0));
      VANTREL_TRY_ASSIGN(std::string name, st.text(1));
      out.emplace_back(ino, std::move(name));
    }
  }
  return out;
}

Result<std::optional<std::int64_t>> parent_of(sqlite3* db, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT parent_ino FROM dentry WHERE ino = ?1 LIMIT 1", {ino}));
  return read_opt_int_row(st);
}

Result<bool> entry_names(sqlite3* db, std::int64_t parent, std::string_view name,
                         std::int64_t ino) {
  // True only when exactly this parent, name and inode triple exists; the constant 1 is read
  // through the integer helper just to detect a row.
  VANTREL_TRY_ASSIGN(
      Statement st, Statement::prepare(
                        db, "SELECT 1 FROM dentry WHERE parent_ino = ?1 AND name = ?2 AND ino = ?3",
                        {parent, name, ino}));
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> row, read_opt_int_row(st));
  return row.has_value();
}

Result<std::uint64_t> child_count(sqlite3* db, std::int64_t dir) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT COUNT(*) FROM dentry WHERE parent_ino = ?1", {dir}));
  VANTREL_TRY_ASSIGN(std::int64_t n, exactly_one_row(st, [](Statement& s) { return s.int64(0); }));
  return clamp_count(n);
}

// ---- Usage, attributes, links ------------------------------------------------------------------

Result<Usage> workspace_usage(sqlite3* db, std::int64_t ws) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(
          db, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM inode WHERE workspace_id = ?1", {ws}));
  return read_usage(st);
}

Result<Usage> subtree_usage(sqlite3* db, std::int64_t ino) {
  // Walks down from ino through dentries; UNION drops repeated inode numbers, so an inode reached
  // twice is counted once and a cycle terminates. The start inode is counted too: directory 5
  // holding file 6 and subdirectory 7 with file 8 gives four inodes.
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db,
                         "WITH RECURSIVE sub(ino) AS (\n"
                         "                     SELECT ?1\n"
                         "                     UNION\n"
                         "                     SELECT d.ino FROM dentry d JOIN sub ON "
                         "d.parent_ino = sub.ino\n"
                         "                 )\n"
                         "                 SELECT COUNT(*), COALESCE(SUM(i.size), 0)\n"
                         "                 FROM inode i JOIN sub ON i.ino = sub.ino",
                         {ino}));
  return read_usage(st);
}

Result<std::optional<Bytes>> get_xattr(sqlite3* db, std::int64_t ino, std::string_view name) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT value FROM xattr WHERE ino = ?1 AND name = ?2", {ino, name}));
  // No row means the attribute is absent, which is an empty optional rather than an error.
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<Bytes>();
  VANTREL_TRY_ASSIGN(Bytes value, st.blob(0));
  return std::optional<Bytes>(std::move(value));
}

Result<void> set_xattr(sqlite3* db, std::int64_t ino, std::string_view name,
                       std::span<const std::uint8_t> value) {
  // Upsert on (ino, name): an existing attribute's value is replaced.
  VANTREL_TRY(exec(db,
                   "INSERT INTO xattr(ino, name, value) VALUES (?1, ?2, ?3)\n"
                   "                 ON CONFLICT(ino, name) DO UPDATE SET value = excluded.value",
                   {ino, name, Param::blob(value)}));
  return ok();
}

Result<bool> remove_xattr(sqlite3* db, std::int64_t ino, std::string_view name) {
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db, "DELETE FROM xattr WHERE ino = ?1 AND name = ?2", {ino, name}));
  // True only when an attribute was actually removed.
  return n > 0;
}

Result<std::vector<std::string>> list_xattrs(sqlite3* db, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT name FROM xattr WHERE ino = ?1 ORDER BY name", {ino}));
  std::vector<std::string> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    VANTREL_TRY_ASSIGN(std::string name, st.text(0));
    out.push_back(std::move(name));
  }
}

Result<void> set_symlink(sqlite3* db, std::int64_t ino, std::string_view target) {
  // SQLite would keep it, but no other store can: the same refusal everywhere.
  VANTREL_TRY(engine::validate_symlink_target(target));
  // Upsert: an inode keeps one target, and a second call replaces it.
  VANTREL_TRY(exec(db,
                   "INSERT INTO symlink(ino, target) VALUES (?1, ?2)\n"
                   "                 ON CONFLICT(ino) DO UPDATE SET target = excluded.target",
                   {ino, target}));
  return ok();
}

Result<std::optional<std::string>> get_symlink(sqlite3* db, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(Statement st,
                     Statement::prepare(db, "SELECT target FROM symlink WHERE ino = ?1", {ino}));
  return read_opt_text_row(st);
}

// ---- Refs and configuration --------------------------------------------------------------------

Result<std::optional<std::string>> get_ref(sqlite3* db, std::int64_t ws, std::string_view name) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT value FROM ref WHERE workspace_id = ?1 AND name = ?2",
                         {ws, name}));
  return read_opt_text_row(st);
}

Result<void> set_ref(sqlite3* db, std::int64_t ws, std::string_view name, std::string_view value) {
  // Upsert on (workspace, name); the previous value is overwritten without a check.
  VANTREL_TRY(
      exec(db,
           "INSERT INTO ref(workspace_id, name, value) VALUES (?1, ?2, ?3)\n"
           "                 ON CONFLICT(workspace_id, name) DO UPDATE SET value = excluded.value",
           {ws, name, value}));
  return ok();
}

Result<bool> cas_ref(sqlite3* db, std::int64_t ws, std::string_view name,
                     std::optional<std::string_view> expected, std::string_view new_value) {
  // With expected, the update applies only while the stored value equals it. Without expected, the
  // insert applies only when no ref of that name exists, since DO NOTHING leaves the changed-row
  // count at 0. Writing the same value back still counts as one change.
  auto changed =
      expected ? exec(db,
                      "UPDATE ref SET value = ?1 WHERE workspace_id = ?2 AND name = ?3 AND value = "
                      "?4",
                      {new_value, ws, name, *expected})
               : exec(db,
                      "INSERT INTO ref(workspace_id, name, value) VALUES (?1, ?2, ?3)\n"
                      "                     ON CONFLICT(workspace_id, name) DO NOTHING",
                      {ws, name, new_value});
  VANTREL_TRY_ASSIGN(std::int64_t n, std::move(changed));
  return n == 1;
}

Result<void> delete_ref(sqlite3* db, std::int64_t ws, std::string_view name) {
  VANTREL_TRY(exec(db, "DELETE FROM ref WHERE workspace_id = ?1 AND name = ?2", {ws, name}));
  return ok();
}

Result<std::vector<std::pair<std::string, std::string>>> list_refs(sqlite3* db, std::int64_t ws) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT name, value FROM ref WHERE workspace_id = ?1 ORDER BY name",
                         {ws}));
  // Sorted by name.
  return read_pairs(st);
}

Result<std::optional<std::string>> get_config(sqlite3* db, std::int64_t ws, std::string_view key) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT value FROM config WHERE workspace_id = ?1 AND key = ?2",
                         {ws, key}));
  return read_opt_text_row(st);
}

Result<void> set_config(sqlite3* db, std::int64_t ws, std::string_view key,
                        std::string_view value) {
  // Upsert on (workspace, key).
  VANTREL_TRY(
      exec(db,
           "INSERT INTO config(workspace_id, key, value) VALUES (?1, ?2, ?3)\n"
           "                 ON CONFLICT(workspace_id, key) DO UPDATE SET value = excluded.value",
           {ws, key, value}));
  return ok();
}

Result<void> delete_config(sqlite3* db, std::int64_t ws, std::string_view key) {
  VANTREL_TRY(exec(db, "DELETE FROM config WHERE workspace_id = ?1 AND key = ?2", {ws, key}));
  return ok();
}

Result<void> delete_config_prefix(sqlite3* db, std::int64_t ws, std::string_view prefix) {
  // Keys compare as bytes: those beginning with the prefix run from it up to the first string
  // past every extension of it (the prefix without its trailing 0xff bytes, its last byte one up).
  std::string past(prefix);
  // Example: prefix "ab" gives bound "ac" and deletes keys in ["ab", "ac"). Prefix "a" followed by
  // byte 0xff strips to "a", then bumps to "b".
  while (!past.empty() && static_cast<unsigned char>(past.back()) == 0xff)
    past.pop_back();
  // An empty prefix, or one made only of 0xff bytes, has no upper bound, so every key from the
  // prefix upward is deleted; an empty prefix clears all of the workspace's keys.
  if (past.empty()) {
    VANTREL_TRY(exec(db, "DELETE FROM config WHERE workspace_id = ?1 AND key >= ?2", {ws, prefix}));
    return ok();
  }
  past.back() = static_cast<char>(static_cast<unsigned char>(past.back()) + 1);
  VANTREL_TRY(exec(db, "DELETE FROM config WHERE workspace_id = ?1 AND key >= ?2 AND key < ?3",
                   {ws, prefix, std::string_view(past)}));
  return ok();
}

Result<bool> cas_config(sqlite3* db, std::int64_t ws, std::string_view key,
                        std::optional<std::string_view> expected, std::string_view new_value) {
  // Same compare-and-set rules as cas_ref, applied to config values.
  auto changed = expected
                     ? exec(db,
                            "UPDATE config SET value = ?1 WHERE workspace_id = ?2 AND key = ?3 AND "
                            "value = ?4",
                            {new_value, ws, key, *expected})
                     : exec(db,
                            "INSERT INTO config(workspace_id, key, value) VALUES (?1, ?2, ?3)\n"
                            "                     ON CONFLICT(workspace_id, key) DO NOTHING",
                            {ws, key, new_value});
  VANTREL_TRY_ASSIGN(std::int64_t n, std::move(changed));
  return n == 1;
}

Result<std::int64_t> bump_counter(sqlite3* db, std::int64_t ws, std::string_view key) {
  // A missing key is created holding '1', and 1 is returned. An existing key is bumped only when
  // its text survives an integer round trip unchanged, so values such as "007", "1.5" or "abc" are
  // refused.
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(
          db,
          "INSERT INTO config(workspace_id, key, value) VALUES (?1, ?2, '1')\n"
          "                     ON CONFLICT(workspace_id, key) DO UPDATE SET value = CAST(value AS "
          "INTEGER) + 1\n"
          "                       WHERE CAST(CAST(value AS INTEGER) AS TEXT) = value\n"
          // The largest integer has no successor (SQLite would store a real number instead).
          "                         AND CAST(value AS INTEGER) < 9223372036854775807\n"
          "                     RETURNING CAST(value AS INTEGER)",
          {ws, key}));
  VANTREL_TRY_ASSIGN(bool row, st.next());
  // When the DO UPDATE condition fails, nothing is written and RETURNING gives no row, which is
  // reported as a value that is not an integer.
  if (!row) {
    return VantrelError::InvalidArgument(
        fmt("config key {:?} does not hold an integer, so it cannot be used as a counter", key));
  }
  VANTREL_TRY_ASSIGN(std::int64_t value, st.int64(0));
  // Runs the statement to its end after the value is read, so completion errors still fail the
  // call.
  VANTREL_TRY(st.run());
  return value;
}

// ---- Workspaces, conflicts, locks --------------------------------------------------------------

Result<WorkspaceRoot> create_workspace(sqlite3* db, std::string_view name) {
  // One timestamp serves as created_at and as the root's mtime and ctime.
  const std::int64_t now = util::now_secs();
  return in_transaction(db, "BEGIN DEFERRED", [&]() -> Result<WorkspaceRoot> {
    // The workspace row is inserted with root_ino 0 because the root inode needs the workspace id
    // first; root_ino is patched in below, inside the same transaction.
    auto inserted = exec(db, "INSERT INTO workspace(name, root_ino, created_at) VALUES (?1, 0, ?2)",
                         {name, now});
    if (!inserted.ok()) {
      // Any constraint failure here is reported as the workspace already existing.
      if (primary_code(inserted.error()) == SQLITE_CONSTRAINT) {
        return VantrelError::AlreadyExists(fmt("workspace {}", name));
      }
      return std::move(inserted).error();
    }
    WorkspaceRoot out;
    out.id = sqlite3_last_insert_rowid(db);
    // uid and gid are left out, so the root inode takes the table's defaults for them.
    VANTREL_TRY(exec(db,
                     "INSERT INTO inode(workspace_id, kind, mode, nlink, size, content_hash, "
                     "mtime, ctime)\n"
                     "                 VALUES (?1, 'dir', ?2, 1, 0, NULL, ?3, ?3)",
                     {out.id, kRootMode, now}));
    out.root_ino = sqlite3_last_insert_rowid(db);
    VANTREL_TRY(
        exec(db, "UPDATE workspace SET root_ino = ?1 WHERE id = ?2", {out.root_ino, out.id}));
    return out;
  });
}

Result<std::optional<WorkspaceRoot>> lookup_workspace(sqlite3* db, std::string_view name) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(db, "SELECT id, root_ino FROM workspace WHERE name = ?1", {name}));
  // No row means no workspace has that name.
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<WorkspaceRoot>();
  WorkspaceRoot w;
  VANTREL_TRY_ASSIGN(w.id, st.int64(0));
  VANTREL_TRY_ASSIGN(w.root_ino, st.int64(1));
  return std::optional<WorkspaceRoot>(w);
}

Result<std::vector<WorkspaceInfo>> list_workspaces(sqlite3* db) {
  // Ordered by id, which is creation order for rowid-assigned ids.
  VANTREL_TRY_ASSIGN(
      Statement st, Statement::prepare(db, "SELECT id, name, root_ino FROM workspace ORDER BY id"));
  std::vector<WorkspaceInfo> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    WorkspaceInfo w;
    VANTREL_TRY_ASSIGN(w.id, st.int64(0));
    VANTREL_TRY_ASSIGN(w.name, st.text(1));
    VANTREL_TRY_ASSIGN(w.root_ino, st.int64(2));
    out.push_back(std::move(w));
  }
}

Result<void> set_conflict(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view kind) {
  // One conflict per path; setting it again replaces its kind.
  VANTREL_TRY(
      exec(db,
           "INSERT INTO conflict(workspace_id, path, kind) VALUES (?1, ?2, ?3)\n"
           "                 ON CONFLICT(workspace_id, path) DO UPDATE SET kind = excluded.kind",
           {ws, path, kind}));
  return ok();
}

Result<std::vector<std::pair<std::string, std::string>>> list_conflicts(sqlite3* db,
                                                                        std::int64_t ws) {
  VANTREL_TRY_ASSIGN(
      Statement st,
      Statement::prepare(
          db, "SELECT path, kind FROM conflict WHERE workspace_id = ?1 ORDER BY path", {ws}));
  return read_pairs(st);
}

Result<void> clear_conflicts(sqlite3* db, std::int64_t ws) {
  // Removes every conflict of the workspace at once.
  VANTREL_TRY(exec(db, "DELETE FROM conflict WHERE workspace_id = ?1", {ws}));
  return ok();
}

Result<bool> acquire_lock(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view owner, std::int64_t now) {
  // True only when a new lock row was inserted. An existing lock, even one held by the same owner,
  // gives false; claim_lock is the call that refreshes or takes over.
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "INSERT INTO file_lock(workspace_id, path, owner, acquired_at) VALUES "
                          "(?1, ?2, ?3, ?4)\n"
                          "                 ON CONFLICT(workspace_id, path) DO NOTHING",
                          {ws, path, owner, now}));
  return n == 1;
}

Result<bool> release_lock(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view owner) {
  // Only the holder can release a lock; a wrong owner or a missing lock gives false.
  VANTREL_TRY_ASSIGN(
      std::int64_t n,
      exec(db, "DELETE FROM file_lock WHERE workspace_id = ?1 AND path = ?2 AND owner = ?3",
           {ws, path, owner}));
  return n == 1;
}

Result<bool> claim_lock(sqlite3* db, std::int64_t ws, std::string_view path, std::string_view owner,
                        std::int64_t now, std::int64_t stale_before) {
  // Takes an existing lock when the caller already owns it, which refreshes acquired_at, or when
  // it was acquired before stale_before: acquired_at 100 and stale_before 150 let any owner claim
  // it. It never creates a lock, so a path with no lock gives false.
  VANTREL_TRY_ASSIGN(std::int64_t n,
                     exec(db,
                          "UPDATE file_lock SET owner = ?3, acquired_at = ?4 WHERE workspace_id = "
                          "?1 AND path = ?2 AND (owner = ?3 OR acquired_at < ?5)",
                          {ws, path, owner, now, stale_before}));
  return n == 1;
}

Result<std::vector<LockInfo>> list_locks(sqlite3* db, std::int64_t ws) {
  // Sorted by path; acquired_at is returned as stored, without any staleness check.
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db,
                                                      "SELECT path, owner, acquired_at FROM "
                                                      "file_lock WHERE workspace_id = ?1 ORDER BY "
                                                      "path",
                                                      {ws}));
  std::vector<LockInfo> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    LockInfo l;
    VANTREL_TRY_ASSIGN(l.path, st.text(0));
    VANTREL_TRY_ASSIGN(l.owner, st.text(1));
    VANTREL_TRY_ASSIGN(l.acquired_at, st.int64(2));
    out.push_back(std::move(l));
  }
}

}  // namespace stmt

}  // namespace vantrel::sqlite
