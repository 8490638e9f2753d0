// The tables a portable metadata dump carries, shared by both metadata stores (their whole-table
// export, import and reset) and by the dump and load operations of the engine.
#pragma once

#include <array>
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

// The list's own entry equal to name byte for byte (a view of static text, never of the caller's);
// otherwise InvalidArgument "{:?} is not a dumpable table".
Result<std::string_view> validated_dump_table(std::string_view name);

}  // namespace vantrel
