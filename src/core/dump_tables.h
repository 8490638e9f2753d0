// The tables a portable metadata dump carries, shared by both metadata stores (their whole-table
// export, import and reset) and by the dump and load operations of the engine.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vantrel {

// The dumpable tables in dump order, which is also the load order (workspaces before inodes,
// actors before sessions, and so on); a reset empties them in reverse. The allow-list of every
// whole-table operation: no other table name ever reaches a statement.
inline constexpr std::array<std::string_view, 18> DUMP_TABLES = {
    "workspace",  "config",     "ref",      "actor",      "session", "inode",
    "dentry",     "symlink",    "xattr",    "tool_calls", "edit_op", "blob_blame",
    "line_blame", "suggestion", "conflict", "file_lock",  "trash",   "acl"};

// The config row a copy of the registry (a backup, a store loaded) keeps of itself: each copy
// writes its own, so a dump leaves it out and a dump of a loaded store is the dump it came from.
inline constexpr std::string_view kRegistryCopyKey = "registry-copy";
// What a whole-table export of table reads: every row but that one.
inline std::string dump_table_select(std::string_view table) {
  std::string out = "SELECT * FROM \"" + std::string(table) + "\"";
  if (table == "config") {
    out += " WHERE NOT (workspace_id = 0 AND key = '" + std::string(kRegistryCopyKey) + "')";
  }
  return out;
}

// The list's own entry equal to name byte for byte (a view of static text, never of the caller's);
// otherwise InvalidArgument "{:?} is not a dumpable table".
Result<std::string_view> validated_dump_table(std::string_view name);

// What a store holds that a load would replace: the inodes of the first workspace (by id) that
// holds more than its root (0 when none does), the branches (refs other than HEAD that name a
// commit), the registered actors and the grants of every workspace; and the first of the tables a
// store nobody wrote to leaves empty that holds a row (empty when none does): a file written and
// removed into the trash meanwhile adds no inode, but its trash entry and attribution rows are
// the caller's as much as a file is. Locks are not counted: a collection beside the load holds
// its lease there.
struct LoadTargetHoldings {
  std::int64_t inodes = 0;
  std::int64_t branches = 0;
  std::int64_t actors = 0;
  std::int64_t grants = 0;
  std::string written;
};

// The five figures as one row, in the order of LoadTargetHoldings, in SQL both metadata stores
// run: a load checks them again inside the transaction that resets the store.
inline constexpr std::string_view kLoadTargetHoldingsSql =
    "SELECT COALESCE((SELECT COUNT(*) FROM inode GROUP BY workspace_id HAVING COUNT(*) > 1 "
    "ORDER BY workspace_id LIMIT 1), 0), "
    "(SELECT COUNT(*) FROM ref WHERE name <> 'HEAD' AND value NOT LIKE 'ref:%'), "
    "(SELECT COUNT(*) FROM actor), (SELECT COUNT(*) FROM acl), "
    "COALESCE((SELECT 'trash' WHERE EXISTS (SELECT 1 FROM trash)), "
    "(SELECT 'edit_op' WHERE EXISTS (SELECT 1 FROM edit_op)), "
    "(SELECT 'tool_calls' WHERE EXISTS (SELECT 1 FROM tool_calls)), "
    "(SELECT 'suggestion' WHERE EXISTS (SELECT 1 FROM suggestion)), "
    "(SELECT 'session' WHERE EXISTS (SELECT 1 FROM session)), "
    "(SELECT 'xattr' WHERE EXISTS (SELECT 1 FROM xattr)), "
    "(SELECT 'symlink' WHERE EXISTS (SELECT 1 FROM symlink)), "
    "(SELECT 'dentry' WHERE EXISTS (SELECT 1 FROM dentry)), "
    "(SELECT 'blob_blame' WHERE EXISTS (SELECT 1 FROM blob_blame)), "
    "(SELECT 'line_blame' WHERE EXISTS (SELECT 1 FROM line_blame)), "
    "(SELECT 'conflict' WHERE EXISTS (SELECT 1 FROM conflict)), '')";

// Ok when a load may restore into a store holding held; otherwise InvalidArgument saying what the
// store already holds ("refusing to load into a store that already ...").
Result<void> refuse_to_load_over(const LoadTargetHoldings& held);

}  // namespace vantrel
