// SqliteTxn: one "BEGIN IMMEDIATE" transaction holding the connection's lock until it ends.
#include <stdexcept>

#include "sqlite/sqlite_store.h"
#include "sqlite/statements.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

// Runs only when neither commit() nor rollback() emptied guard_. Unlike finish(), it skips
// note_commit and the log sync, since nothing is committed here.
SqliteTxn::~SqliteTxn() {
  if (guard_) {
    (void)sqlite3_exec(guard_->db(), "ROLLBACK", nullptr, nullptr, nullptr);
    // The ROLLBACK must run before this reset: resetting releases the connection's lock, and the
    // next holder would otherwise find the connection still inside this transaction.
    guard_.reset();
  }
}

// Every operation of the transaction starts here, so a call after the transaction ended throws on
// the caller's thread before any statement is prepared.
sqlite3* SqliteTxn::db() const {
  if (!guard_) throw std::logic_error("transaction already finished");
  return guard_->db();
}

Result<void> SqliteTxn::finish(const char* sql) {
  // Called while guard_ is still set, so a second commit() or rollback() throws here instead of
  // reading an empty guard.
  sqlite3* conn = db();
  // Keeps the Connection alive past guard.release(), because note_commit and sync_log run on it
  // after this transaction has let go of the lock.
  std::shared_ptr<Connection> connection = guard_->connection();
  // Moving the guard out and resetting guard_ marks the transaction finished whatever happens
  // next, so neither a later call nor the destructor runs SQL on it again.
  ConnGuard guard = std::move(*guard_);
  guard_.reset();
  return util::blocking_section([&]() -> Result<void> {
    auto done = exec_batch(conn, sql);
    // A COMMIT that fails without SQLite rolling back by itself (a deferred constraint, say)
    // would leave the connection inside the transaction for the next holder of the lock.
    if (!done.ok()) rollback_if_open(conn);
    // Only a COMMIT that succeeded counts. A ROLLBACK, or a COMMIT that failed, leaves committed
    // false and ticket 0.
    const bool committed = done.ok() && std::string_view(sql) == "COMMIT";
    // The ticket is taken while the lock is still held, so it places this commit in order among
    // the connection's other commits.
    const std::uint64_t ticket = committed ? connection->note_commit() : 0;
    // Gives up the lock here, so other callers can run their statements while this commit's log
    // sync is in progress.
    guard.release();
    // The commit is durable once the log is synced, which happens without the lock.
    VANTREL_TRY(connection->sync_log(ticket));
    // The sync error is returned first, even when done failed too. A successful sync returns done,
    // which carries the COMMIT or ROLLBACK error, if any.
    return done;
  });
}

Result<void> SqliteTxn::commit() {
  return finish("COMMIT");
}

// Goes through the same path as commit(), so the lock is released even when ROLLBACK itself fails.
Result<void> SqliteTxn::rollback() {
  return finish("ROLLBACK");
}

// Each operation below follows the same pattern. It fetches the connection through db() outside
// the blocking section, then runs one statement without acquiring any lock, since the guard has
// held it since BEGIN. create_inode tags the new inode with this transaction's workspace.
Result<std::int64_t> SqliteTxn::create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                             std::uint32_t gid) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::create_inode(c, workspace_id_, kind, mode, uid, gid); });
}

// Inode-level statements such as this one take no workspace id: they address the row by inode
// number alone.
Result<void> SqliteTxn::set_content(std::int64_t ino, const std::optional<Hash>& content,
                                    std::uint64_t size) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_content(c, ino, content, size); });
}

// The bool comes straight from stmt::set_content_if. This layer adds nothing to it.
Result<bool> SqliteTxn::set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                                       const std::optional<Hash>& content, std::uint64_t size) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::set_content_if(c, ino, expected, content, size); });
}

Result<void> SqliteTxn::set_nlink(std::int64_t ino, std::int64_t nlink) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_nlink(c, ino, nlink); });
}

// Returns whatever stmt::adjust_nlink reports. Nothing is computed here.
Result<std::int64_t> SqliteTxn::adjust_nlink(std::int64_t ino, std::int64_t delta) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::adjust_nlink(c, ino, delta); });
}

Result<bool> SqliteTxn::delete_inode_if_childless(std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::delete_inode_if_childless(c, ino); });
}

Result<void> SqliteTxn::delete_inode(std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::delete_inode(c, ino); });
}

Result<bool> SqliteTxn::delete_inode_if_unnamed(std::int64_t ino,
                                                const std::optional<Hash>& content) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::delete_inode_if_unnamed(c, ino, content); });
}

// Uses the probed variant of the entry insert, not a plain add_dentry statement.
Result<void> SqliteTxn::add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::add_dentry_probed(c, parent, name, ino); });
}

Result<void> SqliteTxn::remove_dentry(std::int64_t parent, std::string_view name) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::remove_dentry(c, parent, name); });
}

Result<bool> SqliteTxn::remove_dentry_if(std::int64_t parent, std::string_view name,
                                         std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::remove_dentry_if(c, parent, name, ino); });
}

// Checks the entries in span order and stops at the first that no longer stands. An empty span
// yields true. Example: of three entries, if the second is gone, two lookups run and the result is
// false.
Result<bool> SqliteTxn::entries_stand(std::span<const EntrySeen> seen) {
  sqlite3* c = db();
  // The transaction holds the database's write lock from its BEGIN: no entry moves before it ends.
  return util::blocking_section([&]() -> Result<bool> {
    for (const EntrySeen& entry : seen) {
      VANTREL_TRY_ASSIGN(const bool stands,
                         stmt::entry_names(c, entry.parent, entry.name, entry.ino));
      if (!stands) return false;
    }
    return true;
  });
}

Result<void> SqliteTxn::set_times(std::int64_t ino, std::optional<std::int64_t> mtime) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_times(c, ino, mtime); });
}

Result<void> SqliteTxn::set_mode(std::int64_t ino, std::uint32_t perms) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_mode(c, ino, perms); });
}

Result<std::optional<std::int64_t>> SqliteTxn::parent_of(std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::parent_of(c, ino); });
}

Result<void> SqliteTxn::set_symlink(std::int64_t ino, std::string_view target) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_symlink(c, ino, target); });
}

// truncate_workspace_tree opens no transaction of its own and stops at the first failure. Rows it
// already deleted stay pending inside this transaction until the caller commits or rolls back, or
// the destructor rolls back.
Result<void> SqliteTxn::truncate_tree() {
  sqlite3* c = db();
  return util::blocking_section([&] { return truncate_workspace_tree(c, workspace_id_); });
}

// Refs, conflicts and configuration below are keyed by workspace_id_, so the same name in another
// workspace is a separate row.
Result<void> SqliteTxn::set_ref(std::string_view name, std::string_view value) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_ref(c, workspace_id_, name, value); });
}

Result<bool> SqliteTxn::cas_ref(std::string_view name, std::optional<std::string_view> expected,
                                std::string_view new_value) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::cas_ref(c, workspace_id_, name, expected, new_value); });
}

Result<void> SqliteTxn::delete_ref(std::string_view name) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::delete_ref(c, workspace_id_, name); });
}

Result<void> SqliteTxn::set_conflict(std::string_view path, std::string_view kind) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_conflict(c, workspace_id_, path, kind); });
}

Result<void> SqliteTxn::clear_conflicts() {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::clear_conflicts(c, workspace_id_); });
}

Result<void> SqliteTxn::set_config(std::string_view key, std::string_view value) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_config(c, workspace_id_, key, value); });
}

Result<void> SqliteTxn::delete_config(std::string_view key) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::delete_config(c, workspace_id_, key); });
}

// Removes the keys under prefix in this transaction's workspace only.
Result<void> SqliteTxn::delete_config_prefix(std::string_view prefix) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::delete_config_prefix(c, workspace_id_, prefix); });
}

// The bool comes from stmt::cas_config. An empty expected value is passed through unchanged to the
// statement.
Result<bool> SqliteTxn::cas_config(std::string_view key, std::optional<std::string_view> expected,
                                   std::string_view new_value) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::cas_config(c, workspace_id_, key, expected, new_value); });
}

// The transaction holds the connection, so these see exactly what it has written so far and
// nothing another caller could change before it ends.

Result<std::vector<DirEntry>> SqliteTxn::list_dir(std::int64_t dir) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::list_dir(c, dir); });
}

// The lock this transaction already holds is what keeps the rows fixed, so no extra statement is
// needed beyond the plain read.
Result<std::vector<Inode>> SqliteTxn::hold_inodes(std::span<const std::int64_t> inos) {
  // The transaction holds the database's write lock from its BEGIN: no row changes before it ends.
  return get_inodes(inos);
}

// The whole span is handed to stmt::get_inodes in one call. Any batching is up to that statement.
Result<std::vector<Inode>> SqliteTxn::get_inodes(std::span<const std::int64_t> inos) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::get_inodes(c, inos); });
}

Result<std::optional<std::string>> SqliteTxn::get_symlink(std::int64_t ino) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::get_symlink(c, ino); });
}

Result<std::optional<std::string>> SqliteTxn::get_ref(std::string_view name) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::get_ref(c, workspace_id_, name); });
}

Result<std::optional<std::string>> SqliteTxn::get_config(std::string_view key) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::get_config(c, workspace_id_, key); });
}

}  // namespace vantrel::sqlite

namespace vantrel::sqlite {

// The transaction twins of the attribution, feed and review tables run the store's statements.

Result<void> SqliteTxn::set_blob_blame(const Hash& content, std::string_view runs) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::set_blob_blame(c, workspace_id_, content, runs); });
}

Result<void> SqliteTxn::set_file_blame(const Hash& content, std::int64_t ino,
                                       std::string_view runs) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::set_file_blame(c, workspace_id_, content, ino, runs); });
}

// An empty span returns before db(), so this even succeeds on a finished transaction. Otherwise
// the carries run in order. On a failure, the carries already applied stay pending in the
// transaction.
Result<void> SqliteTxn::carry_file_blame(std::span<const BlameCarry> carries) {
  if (carries.empty()) return ok();
  sqlite3* c = db();
  return util::blocking_section([&]() -> Result<void> {
    for (const BlameCarry& carry : carries)
      VANTREL_TRY(stmt::carry_file_blame(c, workspace_id_, carry.from, carry.to, carry.body));
    return ok();
  });
}

Result<std::int64_t> SqliteTxn::append_edit_op(const EditOpInit& init) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::append_edit_op(c, workspace_id_, init); });
}

Result<std::int64_t> SqliteTxn::append_event(const EventInit& init, std::int64_t ts) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::append_event(c, workspace_id_, init, ts); });
}

Result<std::int64_t> SqliteTxn::push_trash(const TrashInit& init) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::push_trash(c, workspace_id_, init); });
}

// Matching on both id and workspace_id_ means an id from another workspace deletes nothing and
// yields false. The result is true when the count exec reports is above zero.
Result<bool> SqliteTxn::delete_trash(std::int64_t id) {
  sqlite3* c = db();
  return util::blocking_section([&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::int64_t n,
        exec(c, "DELETE FROM trash WHERE id = ?1 AND workspace_id = ?2", {id, workspace_id_}));
    return n > 0;
  });
}

// Both uid and gid are passed through as optionals to stmt::set_owner. No value is filled in here.
Result<void> SqliteTxn::set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                  std::optional<std::uint32_t> gid) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_owner(c, ino, uid, gid); });
}

Result<bool> SqliteTxn::resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                           std::optional<std::int64_t> resolved_by,
                                           std::int64_t ts) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::resolve_suggestion(c, workspace_id_, id, status, resolved_by, ts); });
}

Result<void> SqliteTxn::set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                                std::int64_t granted_at, std::optional<std::int64_t> granted_by) {
  sqlite3* c = db();
  return util::blocking_section([&] {
    return stmt::set_acl(c, workspace_id_, actor, path_prefix, perms, granted_at, granted_by);
  });
}

Result<bool> SqliteTxn::remove_acl(std::int64_t actor, std::string_view path_prefix) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::remove_acl(c, workspace_id_, actor, path_prefix); });
}

// Takes no workspace id: the write policy is set per actor.
Result<void> SqliteTxn::set_write_policy(std::int64_t actor, WritePolicy policy) {
  sqlite3* c = db();
  return util::blocking_section([&] { return stmt::set_write_policy(c, actor, policy); });
}

Result<bool> SqliteTxn::pending_suggestion_proposes(std::string_view place, std::string_view path,
                                                    std::string_view proposed,
                                                    std::int64_t except) {
  sqlite3* c = db();
  return util::blocking_section([&] {
    return stmt::pending_suggestion_proposes(c, workspace_id_, place, path, proposed, except);
  });
}

Result<std::int64_t> SqliteTxn::create_suggestion(const SuggestionInit& init,
                                                  std::int64_t created_ts) {
  sqlite3* c = db();
  return util::blocking_section(
      [&] { return stmt::create_suggestion(c, workspace_id_, init, created_ts); });
}

// Unlike refresh_live_doc below, this one also passes since.
Result<void> SqliteTxn::set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                     std::int64_t actor,
                                     std::optional<std::string_view> content_hash,
                                     std::int64_t since,
                                     std::optional<std::int64_t> checkpointed_at) {
  sqlite3* c = db();
  return util::blocking_section([&] {
    return stmt::set_live_doc(c, workspace_id_, path, session, actor, content_hash, since,
                              checkpointed_at);
  });
}

// An UPDATE only. When the workspace has no live_doc row for path, no row changes and the call
// still succeeds. The since column is left as it was. Parameters ?1 to ?6 bind in the order of the
// value list: workspace_id_, path, session, actor, content_hash, checkpointed_at.
Result<void> SqliteTxn::refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                         std::int64_t actor,
                                         std::optional<std::string_view> content_hash,
                                         std::int64_t checkpointed_at) {
  sqlite3* c = db();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(exec(c,
                     "UPDATE live_doc SET session_id = ?3, actor_id = ?4, content_hash = ?5, "
                     "checkpointed_at = ?6 WHERE workspace_id = ?1 AND path = ?2",
                     {workspace_id_, path, session, actor, content_hash, checkpointed_at}));
    return ok();
  });
}

}  // namespace vantrel::sqlite
