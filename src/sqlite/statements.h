// The statements of the store's operations, as functions of a connection whose lock the caller
// holds. SqliteMetadataStore runs them under the lock of one operation, SqliteTxn inside its open
// transaction, so both forms of an operation run exactly the same SQL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/metadata.h"
#include "sqlite/connection.h"

namespace vantrel::sqlite::stmt {

// Inodes.
Result<std::optional<Inode>> get_inode(sqlite3* db, std::int64_t ino);
// Callers match the result back to the request by ino, not by position: confirm_seen looks each
// seen inode up with find_if and treats one missing from the result as gone.
// SqliteMetadataStore::get_inodes skips this call for an empty span.
Result<std::vector<Inode>> get_inodes(sqlite3* db, std::span<const std::int64_t> inos);
// The new inode belongs to ws, so workspace_usage of ws counts it even after another workspace
// names it in a directory. The mode carries the type bits as well as the permissions (0100644 for
// a file, 040755 for a directory). The result is the new ino.
Result<std::int64_t> create_inode(sqlite3* db, std::int64_t ws, InodeKind kind, std::uint32_t mode,
                                  std::uint32_t uid, std::uint32_t gid);
Result<void> set_content(sqlite3* db, std::int64_t ino, const std::optional<Hash>& content,
                         std::uint64_t size);
Result<bool> set_content_if(sqlite3* db, std::int64_t ino, const std::optional<Hash>& expected,
                            const std::optional<Hash>& content, std::uint64_t size);
Result<void> set_nlink(sqlite3* db, std::int64_t ino, std::int64_t nlink);
Result<std::int64_t> adjust_nlink(sqlite3* db, std::int64_t ino, std::int64_t delta);
Result<void> set_mode(sqlite3* db, std::int64_t ino, std::uint32_t perms);
Result<void> set_owner(sqlite3* db, std::int64_t ino, std::optional<std::uint32_t> uid,
                       std::optional<std::uint32_t> gid);
// mtime as given (now when none), ctime now.
Result<void> set_times(sqlite3* db, std::int64_t ino, std::optional<std::int64_t> mtime);
// The three deletions (link target, attributes, inode); the caller decides the transaction.
Result<void> delete_inode(sqlite3* db, std::int64_t ino);
Result<bool> delete_inode_if_childless(sqlite3* db, std::int64_t ino);
Result<bool> delete_inode_if_unnamed(sqlite3* db, std::int64_t ino,
                                     const std::optional<Hash>& content);

// Directory entries.
Result<std::optional<std::int64_t>> lookup(sqlite3* db, std::int64_t parent, std::string_view name);
Result<std::optional<Inode>> lookup_inode(sqlite3* db, std::int64_t parent, std::string_view name);
// Directory entries are not scoped to a workspace. An entry added through one workspace's handle
// under root 1 is found by lookup through a handle of workspace 7.
Result<void> add_dentry(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t ino);
// The transaction form: holds the parent's row first; NotFound when it is gone.
Result<void> add_dentry_probed(sqlite3* db, std::int64_t parent, std::string_view name,
                               std::int64_t ino);
Result<void> remove_dentry(sqlite3* db, std::int64_t parent, std::string_view name);
Result<bool> remove_dentry_if(sqlite3* db, std::int64_t parent, std::string_view name,
                              std::int64_t ino);
Result<std::vector<DirEntry>> list_dir(sqlite3* db, std::int64_t dir);
Result<std::vector<DirEntry>> list_dir_page(sqlite3* db, std::int64_t dir,
                                            std::optional<std::string_view> after,
                                            std::uint64_t limit);
Result<std::optional<std::string>> dentry_name(sqlite3* db, std::int64_t parent, std::int64_t ino);
Result<std::vector<std::pair<std::int64_t, std::string>>> dentry_names(
    sqlite3* db, std::int64_t parent, std::span<const std::int64_t> inos);
Result<std::optional<std::int64_t>> parent_of(sqlite3* db, std::int64_t ino);
// True only while parent still names ino under name. confirm_seen and list_dir_walked use it to
// re-check each step of an earlier walk inside their read transaction.
Result<bool> entry_names(sqlite3* db, std::int64_t parent, std::string_view name, std::int64_t ino);
Result<std::uint64_t> child_count(sqlite3* db, std::int64_t dir);

// Usage, attributes, links.
Result<Usage> workspace_usage(sqlite3* db, std::int64_t ws);
Result<Usage> subtree_usage(sqlite3* db, std::int64_t ino);
Result<std::optional<Bytes>> get_xattr(sqlite3* db, std::int64_t ino, std::string_view name);
Result<void> set_xattr(sqlite3* db, std::int64_t ino, std::string_view name,
                       std::span<const std::uint8_t> value);
Result<bool> remove_xattr(sqlite3* db, std::int64_t ino, std::string_view name);
Result<std::vector<std::string>> list_xattrs(sqlite3* db, std::int64_t ino);
Result<void> set_symlink(sqlite3* db, std::int64_t ino, std::string_view target);
Result<std::optional<std::string>> get_symlink(sqlite3* db, std::int64_t ino);

// Refs and configuration.
Result<std::optional<std::string>> get_ref(sqlite3* db, std::int64_t ws, std::string_view name);
// Keyed by (ws, name). A second set for the same name overwrites the value, so "a" then "b" leaves
// "b".
Result<void> set_ref(sqlite3* db, std::int64_t ws, std::string_view name, std::string_view value);
// With expected empty, it only creates: it returns false when the name already exists. With
// expected given, it swaps only while the stored value equals it, and never creates a missing ref.
// A swap to the same value still returns true. Among concurrent callers expecting one value,
// exactly one wins and the others get false, not an error.
Result<bool> cas_ref(sqlite3* db, std::int64_t ws, std::string_view name,
                     std::optional<std::string_view> expected, std::string_view new_value);
// Deleting a name that is not there succeeds without error.
Result<void> delete_ref(sqlite3* db, std::int64_t ws, std::string_view name);
// Ordered by name in byte order, so "HEAD" comes before "main" because uppercase letters sort
// below lowercase.
Result<std::vector<std::pair<std::string, std::string>>> list_refs(sqlite3* db, std::int64_t ws);
Result<std::optional<std::string>> get_config(sqlite3* db, std::int64_t ws, std::string_view key);
Result<void> set_config(sqlite3* db, std::int64_t ws, std::string_view key, std::string_view value);
Result<void> delete_config(sqlite3* db, std::int64_t ws, std::string_view key);
Result<void> delete_config_prefix(sqlite3* db, std::int64_t ws, std::string_view prefix);
// Marks the registry db holds (when it has an id) as a copy made now, replacing the mark of any
// copy it was made from.
Result<void> note_registry_copy(sqlite3* db);
Result<bool> cas_config(sqlite3* db, std::int64_t ws, std::string_view key,
                        std::optional<std::string_view> expected, std::string_view new_value);
// An absent key counts as 0, so the first bump returns 1. The stored text must be a canonical
// decimal integer: "-1" bumps to 0, but "007", "+5", " 5", "5.0", "" and out-of-range text are
// refused with InvalidArgument and left unchanged. The largest int64 is refused because it has no
// successor. The result is written back as text, and bumps from separate connections never return
// the same value.
Result<std::int64_t> bump_counter(sqlite3* db, std::int64_t ws, std::string_view key);

// Workspaces, conflicts, locks.
Result<WorkspaceRoot> create_workspace(sqlite3* db, std::string_view name);
// Empty for an unknown name. A root_ino stored with the wrong storage class is a fatal Backend
// error whose message names root_ino; it is not converted.
Result<std::optional<WorkspaceRoot>> lookup_workspace(sqlite3* db, std::string_view name);
Result<std::vector<WorkspaceInfo>> list_workspaces(sqlite3* db);
// Keyed by (ws, path), and paths are compared byte for byte, so "/b" and "/B" are distinct.
// Setting the same path again replaces its kind, and list_conflicts returns the paths in byte
// order.
Result<void> set_conflict(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view kind);
Result<std::vector<std::pair<std::string, std::string>>> list_conflicts(sqlite3* db,
                                                                        std::int64_t ws);
// Removes the conflicts of ws only; another workspace's conflicts stay.
Result<void> clear_conflicts(sqlite3* db, std::int64_t ws);
// True only when no one holds path in ws. A second acquire fails even for the same owner. now is
// stored as the lock's time, and list_locks reports the time of the acquire that won.
Result<bool> acquire_lock(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view owner, std::int64_t now);
// True only when owner holds the lock. A wrong owner, or a lock already released, gets false and
// leaves things as they are.
Result<bool> release_lock(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::string_view owner);
Result<std::vector<LockInfo>> list_locks(sqlite3* db, std::int64_t ws);
Result<bool> claim_lock(sqlite3* db, std::int64_t ws, std::string_view path, std::string_view owner,
                        std::int64_t now, std::int64_t stale_before);

}  // namespace vantrel::sqlite::stmt
