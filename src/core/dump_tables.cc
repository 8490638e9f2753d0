/*
 * Checks a requested table name against the fixed dump list, and decides whether a store is empty
 * enough to take a load. validated_dump_table hands back the list's own entry rather than the
 * caller's text. refuse_to_load_over tests inodes, branches, actors, grants and then written rows,
 * in that order, and returns the first refusal it meets.
 */
#include "core/dump_tables.h"

#include "core/text.h"

namespace vantrel {

Result<std::string_view> validated_dump_table(std::string_view name) {
  for (std::string_view table : DUMP_TABLES) {
    // Returns the list's static view, not name, so the result stays valid after the caller's text
    // is gone.
    if (table == name) return table;
  }
  return VantrelError::InvalidArgument(fmt("{:?} is not a dumpable table", name));
}

Result<void> refuse_to_load_over(const LoadTargetHoldings& held) {
  // A workspace holding only its root inode counts as empty: the holdings query gives 0 when no
  // workspace has more than one inode, and 1 would mean a root alone.
  if (held.inodes > 1) {
    return VantrelError::InvalidArgument(
        fmt("refusing to load into a store that already holds {} inodes; a load restores into an "
            "empty store, it does not merge (use `resync` to combine two live workspaces)",
            held.inodes));
  }
  if (held.branches > 0) {
    return VantrelError::InvalidArgument(
        "refusing to load into a store that already has branches; a load restores into an empty "
        "store, it does not merge");
  }
  if (held.actors > 0) {
    return VantrelError::InvalidArgument(fmt(
        "refusing to load into a store that already has {} registered actor(s); a load replaces "
        "the whole identity registry and every ACL grant with the dump's, so restoring over a "
        "configured store would silently hand it the dump author's permissions. Load into a store "
        "that has not been set up yet, or use `resync` to combine two live workspaces",
        held.actors));
  }
  if (held.grants > 0) {
    return VantrelError::InvalidArgument(
        fmt("refusing to load into a store that already has {} ACL grant(s); a load replaces "
            "them with the dump's",
            held.grants));
  }
  // written names the first table that holds a row, or is empty when none does. A trashed file
  // leaves no inode but still lands here.
  if (!held.written.empty()) {
    return VantrelError::InvalidArgument(
        fmt("refusing to load into a store that already holds {} rows; a load restores into an "
            "empty store, it does not merge",
            held.written));
  }
  return ok();
}

}  // namespace vantrel
