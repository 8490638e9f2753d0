// Records read from rows of the PostgreSQL store, shared by the store's operations, its
// transaction and its read snapshot: inodes, directory entries, trash entries, and the reads the
// snapshot makes. A stored value of another type, a NULL
// where a value belongs, an unknown kind word or an unparsable content hash fails the read with an
// error, never the process.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "core/trash.h"
#include "core/types.h"
#include "platform/pg/connection.h"
#include "platform/pg/types.h"
#include "postgres/pg_error.h"

namespace vantrel::postgres {

// The columns row_to_inode reads, in its order, followed by the table; callers append the WHERE.
inline constexpr std::string_view kSelectInode =
    "SELECT ino, kind, mode, nlink, size, content_hash, mtime, ctime, uid, gid\n"
    "         FROM inode ";

// The columns row_to_trash reads, in its order, followed by the table.
inline constexpr std::string_view kSelectTrash =
    "SELECT id, path, kind, mode, size, content_hash, symlink_target,\n"
    "         uid, gid, actor_id, session_id, deleted_at\n"
    "         FROM trash ";

Result<Inode> row_to_inode(const pg::Row& row);
// From "name, ino, kind".
Result<DirEntry> row_to_dir_entry(const pg::Row& row);
Result<TrashEntry> row_to_trash(const pg::Row& row);
// From "seq, actor_id, session_id, kind, path, detail, ts, branch" (further columns ignored).
Result<Event> row_to_event(const pg::Row& row);
// Stores one trash entry of workspace_id on conn; returns its id.
Result<std::int64_t> insert_trash(pg::Connection& conn, std::int64_t workspace_id,
                                  const TrashInit& init);

// A stored trash content hash; text that does not parse is a Metadata error naming the entry.
Result<Hash> parse_trash_hash(std::string_view text, std::int64_t id);

// Each row through read, in the server's order; the first failing row fails the whole list.
template <class T, class F>
Result<std::vector<T>> read_all(const pg::Rows& rows, F read) {
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const pg::Row& row : rows) {
    VANTREL_TRY_ASSIGN(T value, read(row));
    out.push_back(std::move(value));
  }
  return out;
}

// The row through read, or none without a row.
template <class T, class F>
Result<std::optional<T>> read_opt(const std::optional<pg::Row>& row, F read) {
  if (!row) return std::optional<T>();
  VANTREL_TRY_ASSIGN(T value, read(*row));
  return std::optional<T>(std::move(value));
}

// Statements shared by the store and its transaction, run on conn as they stand (the caller holds
// whatever transaction they belong to).
Result<std::int64_t> insert_edit_op(pg::Connection& conn, std::int64_t workspace_id,
                                    const EditOpInit& init);
Result<void> set_file_blame(pg::Connection& conn, std::int64_t workspace_id, const Hash& content,
                            std::int64_t ino, std::string_view runs);
Result<void> upsert_blob_blame(pg::Connection& conn, std::int64_t workspace_id, const Hash& content,
                               std::string_view runs);
// Takes the change-feed lock (held to the end of conn's transaction), inserts the event and
// queues its notification; the new seq.
Result<std::int64_t> insert_event(pg::Connection& conn, std::int64_t workspace_id,
                                  const EventInit& init, std::int64_t ts);

// Grants, write policies, suggestions and live markers, as the store's operations of those names.
Result<void> upsert_acl(pg::Connection& conn, std::int64_t workspace_id, std::int64_t actor,
                        std::string_view path_prefix, Perms perms, std::int64_t granted_at,
                        std::optional<std::int64_t> granted_by);
Result<bool> delete_acl(pg::Connection& conn, std::int64_t workspace_id, std::int64_t actor,
                        std::string_view path_prefix);
Result<void> update_write_policy(pg::Connection& conn, std::int64_t actor, WritePolicy policy);
Result<std::int64_t> insert_suggestion(pg::Connection& conn, std::int64_t workspace_id,
                                       const SuggestionInit& init, std::int64_t created_ts);
Result<void> upsert_live_doc(pg::Connection& conn, std::int64_t workspace_id, std::string_view path,
                             std::optional<std::int64_t> session, std::int64_t actor,
                             std::optional<std::string_view> content_hash, std::int64_t since,
                             std::optional<std::int64_t> checkpointed_at);

// The link target, the attributes and the inode row of ino, in this order, on conn; the caller
// holds the transaction that makes them one change.
Result<void> delete_inode_rows(pg::Connection& conn, std::int64_t ino);

// Reads of the tree shared by the store, its transaction and its read snapshot: a directory's
// entries whose inode exists, ordered by name; the existing inodes among inos; a link's target.
Result<std::vector<DirEntry>> select_dir(pg::Connection& conn, std::int64_t dir);
// hold: FOR SHARE, the rows held until the transaction ends.
Result<std::vector<Inode>> select_inodes(pg::Connection& conn, std::span<const std::int64_t> inos,
                                         bool hold = false);
Result<std::optional<std::string>> select_symlink(pg::Connection& conn, std::int64_t ino);

// Reads shared by the store and its read snapshot, as the store's list_refs, get_config,
// list_suggestions and trash_content_hashes.
Result<std::vector<std::pair<std::string, std::string>>> select_refs(pg::Connection& conn,
                                                                     std::int64_t workspace_id);
// Whether a pending suggestion other than except, of path at place, proposes proposed.
Result<bool> select_pending_proposes(pg::Connection& conn, std::int64_t workspace_id,
                                     std::string_view place, std::string_view path,
                                     std::string_view proposed, std::int64_t except);
Result<std::optional<std::string>> select_config(pg::Connection& conn, std::int64_t workspace_id,
                                                 std::string_view key);
Result<std::vector<Suggestion>> select_suggestions(pg::Connection& conn, std::int64_t workspace_id,
                                                   std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path);
Result<std::vector<Hash>> select_trash_hashes(pg::Connection& conn);

}  // namespace vantrel::postgres
