// Records read from rows of the PostgreSQL store, shared by the store's operations and its
// transaction: inodes, directory entries, trash entries. A stored value of another type, a NULL
// where a value belongs, an unknown kind word or an unparsable content hash fails the read with an
// error, never the process.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"
#include "core/trash.h"
#include "core/types.h"
#include "platform/pg/connection.h"
#include "platform/pg/types.h"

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
// A stored trash content hash; text that does not parse is a Metadata error naming the entry.
Result<Hash> parse_trash_hash(std::string_view text, std::int64_t id);

// The link target, the attributes and the inode row of ino, in this order, on conn; the caller
// holds the transaction that makes them one change.
Result<void> delete_inode_rows(pg::Connection& conn, std::int64_t ino);

}  // namespace vantrel::postgres
