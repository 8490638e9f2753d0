/*
 * Turns rows of the metadata database into inode, directory-entry, trash and event values, and
 * holds statement helpers that run on a connection handed in by the caller. Each reader depends on
 * the column positions of the SELECT that feeds it. Kinds and hashes stored as text are parsed
 * there, and an unknown word or bad hex becomes a Metadata error instead of a guessed value.
 * Writers take the workspace id explicitly and return generated ids through RETURNING.
 * insert_event also takes a database-wide advisory lock and notifies listeners of each new
 * sequence number.
 */
#include "postgres/row_readers.h"

#include "core/text.h"
#include "postgres/params.h"
#include "postgres/pg_error.h"
#include "postgres/postgres_store.h"

namespace vantrel::postgres {

namespace {

// what only labels the error message, as in "unknown trash kind ...". The same parser serves
// inode, directory and trash rows.
Result<InodeKind> inode_kind(const pg::Row& row, int col, std::string_view what) {
  VANTREL_TRY_ASSIGN(std::string word, lift(row.text(col)));
  std::optional<InodeKind> kind = parse_inode_kind(word);
  if (!kind) return VantrelError::Metadata(fmt("unknown {} kind {:?}", what, word));
  return *kind;
}

}  // namespace

// Column layout: 0 ino, 1 kind, 2 mode, 3 nlink, 4 size, 5 content hash, 6 mtime, 7 ctime, 8 uid,
// 9 gid. A NULL hash leaves content empty, while a hash that is not valid hex fails the whole row.
Result<Inode> row_to_inode(const pg::Row& row) {
  Inode n;
  VANTREL_TRY_ASSIGN(n.kind, inode_kind(row, 1, "inode"));
  VANTREL_TRY_ASSIGN(std::optional<std::string> hash, lift(row.opt_text(5)));
  if (hash) {
    n.content = Hash::from_hex(*hash);
    if (!n.content) return VantrelError::Metadata(fmt("bad content hash {:?}", *hash));
  }
  VANTREL_TRY_ASSIGN(n.ino, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(std::int64_t mode, lift(row.int8(2)));
  VANTREL_TRY_ASSIGN(n.nlink, lift(row.int8(3)));
  VANTREL_TRY_ASSIGN(std::int64_t size, lift(row.int8(4)));
  VANTREL_TRY_ASSIGN(n.mtime, lift(row.int8(6)));
  VANTREL_TRY_ASSIGN(n.ctime, lift(row.int8(7)));
  VANTREL_TRY_ASSIGN(std::int64_t uid, lift(row.int8(8)));
  VANTREL_TRY_ASSIGN(std::int64_t gid, lift(row.int8(9)));
  // The int8 columns are read as signed 64-bit values and then cast to the struct's unsigned
  // widths.
  n.mode = static_cast<std::uint32_t>(mode);
  n.size = static_cast<std::uint64_t>(size);
  n.uid = static_cast<std::uint32_t>(uid);
  n.gid = static_cast<std::uint32_t>(gid);
  return n;
}

// Column layout comes from select_dir: 0 name, 1 ino, 2 kind joined from inode.
Result<DirEntry> row_to_dir_entry(const pg::Row& row) {
  DirEntry e;
  VANTREL_TRY_ASSIGN(e.kind, inode_kind(row, 2, "inode"));
  VANTREL_TRY_ASSIGN(e.name, lift(row.text(0)));
  VANTREL_TRY_ASSIGN(e.ino, lift(row.int8(1)));
  return e;
}

// id is used only to name the trash entry in the error message.
Result<Hash> parse_trash_hash(std::string_view text, std::int64_t id) {
  std::optional<Hash> hash = Hash::from_hex(text);
  if (!hash) {
    return VantrelError::Metadata(fmt("bad content hash {:?} in trash entry {}", text, id));
  }
  return *hash;
}

// Column layout: 0 id, 1 path, 2 kind, 3 mode, 4 size, 5 content hash, 6 symlink target, 7 uid, 8
// gid, 9 actor, 10 session, 11 deleted_at. A NULL hash leaves content_hash empty.
Result<TrashEntry> row_to_trash(const pg::Row& row) {
  TrashEntry e;
  VANTREL_TRY_ASSIGN(e.kind, inode_kind(row, 2, "trash"));
  VANTREL_TRY_ASSIGN(e.id, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(e.path, lift(row.text(1)));
  VANTREL_TRY_ASSIGN(std::int64_t mode, lift(row.int8(3)));
  VANTREL_TRY_ASSIGN(std::int64_t size, lift(row.int8(4)));
  VANTREL_TRY_ASSIGN(std::optional<std::string> hash, lift(row.opt_text(5)));
  if (hash) {
    VANTREL_TRY_ASSIGN(e.content_hash, parse_trash_hash(*hash, e.id));
  }
  VANTREL_TRY_ASSIGN(e.symlink_target, lift(row.opt_text(6)));
  VANTREL_TRY_ASSIGN(std::int64_t uid, lift(row.int8(7)));
  VANTREL_TRY_ASSIGN(std::int64_t gid, lift(row.int8(8)));
  VANTREL_TRY_ASSIGN(e.actor_id, lift(row.opt_int8(9)));
  VANTREL_TRY_ASSIGN(e.session_id, lift(row.opt_int8(10)));
  VANTREL_TRY_ASSIGN(e.deleted_at, lift(row.int8(11)));
  e.mode = static_cast<std::uint32_t>(mode);
  e.size = static_cast<std::uint64_t>(size);
  e.uid = static_cast<std::uint32_t>(uid);
  e.gid = static_cast<std::uint32_t>(gid);
  return e;
}

// Returns the generated edit_op id. Optional fields bind as SQL NULL when empty.
Result<std::int64_t> insert_edit_op(pg::Connection& c, std::int64_t workspace_id,
                                    const EditOpInit& init) {
  VANTREL_TRY_ASSIGN(
      pg::Row row,
      lift(c.query_one("INSERT INTO edit_op(workspace_id, session_id, actor_id, tool_call_id, "
                       "ino, path, op, byte_start, byte_len, pre_hash, post_hash, ts)\n"
                       "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) "
                       "RETURNING id",
                       {p_int(workspace_id), p_opt_int(init.session_id), p_int(init.actor_id),
                        p_opt_int(init.tool_call_id), p_int(init.ino), p_text(init.path),
                        p_text(init.op), p_int(init.byte_start), p_int(init.byte_len),
                        p_opt_text(init.pre_hash), p_opt_text(init.post_hash), p_int(init.ts)})));
  return lift(row.int8(0));
}

Result<void> upsert_blob_blame(pg::Connection& c, std::int64_t workspace_id, const Hash& content,
                               std::string_view runs) {
  // ino 0 marks the row keyed by content alone, shared by every file with that body. Calling again
  // for the same hash overwrites its runs.
  VANTREL_TRY(lift(c.execute(
      "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs) VALUES ($1, $2, 0, $3)\n"
      "         ON CONFLICT (workspace_id, content_hash, ino) DO UPDATE SET runs = EXCLUDED.runs",
      {p_int(workspace_id), p_hash(content), p_text(runs)})));
  return ok();
}

Result<void> set_file_blame(pg::Connection& c, std::int64_t workspace_id, const Hash& content,
                            std::int64_t ino, std::string_view runs) {
  // One round trip: the file's own row is written only when the body already carried a map.
  VANTREL_TRY(lift(c.execute(
      "WITH body AS (INSERT INTO blob_blame(workspace_id, content_hash, ino, runs)\n"
      "                VALUES ($1, $2, 0, $4)\n"
      "                ON CONFLICT (workspace_id, content_hash, ino) DO NOTHING RETURNING 1)\n"
      "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs)\n"
      "  SELECT $1, $2, $3, $4 WHERE NOT EXISTS (SELECT 1 FROM body)\n"
      "  ON CONFLICT (workspace_id, content_hash, ino) DO UPDATE SET runs = EXCLUDED.runs",
      {p_int(workspace_id), p_hash(content), p_int(ino), p_text(runs)})));
  return ok();
}

// Column layout: 0 seq, 1 actor, 2 session, 3 kind, 4 path, 5 detail, 6 ts, 7 branch.
Result<Event> row_to_event(const pg::Row& row) {
  Event e;
  VANTREL_TRY_ASSIGN(e.seq, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(e.actor_id, lift(row.opt_int8(1)));
  VANTREL_TRY_ASSIGN(e.session_id, lift(row.opt_int8(2)));
  VANTREL_TRY_ASSIGN(e.kind, lift(row.text(3)));
  VANTREL_TRY_ASSIGN(e.path, lift(row.text(4)));
  VANTREL_TRY_ASSIGN(e.detail, lift(row.opt_text(5)));
  VANTREL_TRY_ASSIGN(e.ts, lift(row.int8(6)));
  VANTREL_TRY_ASSIGN(e.branch, lift(row.opt_text(7)));
  return e;
}

Result<std::int64_t> insert_event(pg::Connection& c, std::int64_t workspace_id,
                                  const EventInit& init, std::int64_t ts) {
  // Every appender of the database takes the key until its transaction ends, so sequence
  // numbers become visible in increasing order.
  VANTREL_TRY(lift(c.execute("SELECT pg_advisory_xact_lock($1)", {p_int(kChangeFeedLockKey)})));
  VANTREL_TRY_ASSIGN(
      pg::Row row,
      lift(c.query_one("INSERT INTO fs_event(workspace_id, actor_id, session_id, kind, path, "
                       "detail, ts, branch)\n"
                       "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8) RETURNING seq",
                       {p_int(workspace_id), p_opt_int(init.actor_id), p_opt_int(init.session_id),
                        p_text(init.kind), p_text(init.path), p_opt_text(init.detail), p_int(ts),
                        p_opt_text(init.branch)})));
  VANTREL_TRY_ASSIGN(std::int64_t seq, lift(row.int8(0)));
  // The payload is the new seq as decimal text on kEventsChannel. Postgres delivers a notification
  // only when the transaction commits, by which time the row is visible to the listener.
  VANTREL_TRY(lift(c.execute("SELECT pg_notify($1, $2)",
                             {p_text(kEventsChannel), p_text(std::to_string(seq))})));
  return seq;
}

Result<std::int64_t> insert_trash(pg::Connection& c, std::int64_t workspace_id,
                                  const TrashInit& init) {
  // kind is stored through to_string and read back by inode_kind in row_to_trash. mode, size, uid
  // and gid bind through unsigned-width helpers.
  VANTREL_TRY_ASSIGN(
      pg::Row row,
      lift(c.query_one(
          "INSERT INTO trash(workspace_id, path, kind, mode, size, content_hash,\n"
          "         symlink_target, uid, gid, actor_id, session_id, deleted_at)\n"
          "         VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12) RETURNING id",
          {p_int(workspace_id), p_text(init.path), p_text(to_string(init.kind)), p_u32(init.mode),
           p_u64(init.size), p_opt_hash(init.content_hash), p_opt_text(init.symlink_target),
           p_u32(init.uid), p_u32(init.gid), p_opt_int(init.actor_id), p_opt_int(init.session_id),
           p_int(init.deleted_at)})));
  return lift(row.int8(0));
}

Result<std::vector<DirEntry>> select_dir(pg::Connection& c, std::int64_t dir) {
  // The join to inode supplies each entry's kind. Entries come back sorted by name, and an empty
  // directory gives an empty vector.
  VANTREL_TRY_ASSIGN(pg::Rows rows,
                     lift(c.query("SELECT d.name, d.ino, i.kind\n"
                                  "         FROM dentry d JOIN inode i ON i.ino = d.ino\n"
                                  "         WHERE d.parent_ino = $1\n"
                                  "         ORDER BY d.name",
                                  {p_int(dir)})));
  return read_all<DirEntry>(rows, row_to_dir_entry);
}

Result<std::vector<Inode>> select_inodes(pg::Connection& c, std::span<const std::int64_t> inos,
                                         bool hold) {
  // An empty span returns at once, without a round trip.
  if (inos.empty()) return std::vector<Inode>();
  // hold adds FOR SHARE, which keeps the rows from being updated or deleted by other transactions
  // until the caller's transaction ends. Rows come back in no promised order, and an ino that has
  // no row is simply absent.
  VANTREL_TRY_ASSIGN(pg::Rows rows, lift(c.query(std::string(kSelectInode) + "WHERE ino = ANY($1)" +
                                                     (hold ? " FOR SHARE" : ""),
                                                 {pg::Param::int8_array(inos)})));
  return read_all<Inode>(rows, row_to_inode);
}

Result<std::optional<std::string>> select_symlink(pg::Connection& c, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(std::optional<pg::Row> row,
                     lift(c.query_opt("SELECT target FROM symlink WHERE ino = $1", {p_int(ino)})));
  // A missing symlink row becomes an empty optional, not an error.
  return read_opt<std::string>(row, [](const pg::Row& r) { return lift(r.text(0)); });
}

Result<void> delete_inode_rows(pg::Connection& c, std::int64_t ino) {
  // This removes the inode's symlink, xattr and inode rows in that order. Directory entries
  // pointing at the ino are not touched here.
  VANTREL_TRY(lift(c.execute("DELETE FROM symlink WHERE ino = $1", {p_int(ino)})));
  VANTREL_TRY(lift(c.execute("DELETE FROM xattr WHERE ino = $1", {p_int(ino)})));
  VANTREL_TRY(lift(c.execute("DELETE FROM inode WHERE ino = $1", {p_int(ino)})));
  return ok();
}

}  // namespace vantrel::postgres
