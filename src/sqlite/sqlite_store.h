// SqliteMetadataStore: MetadataStore over one SQLite database file holding every workspace;
// SqliteTxn: its MetaTxn, one "BEGIN IMMEDIATE" write transaction.
//
// One open() makes one connection (write-ahead log, foreign keys on, 5000 ms busy timeout) behind
// one exclusive lock, shared by every handle derived from it with with_workspace() and by the open
// transaction; it closes when the last of them goes. A plain operation holds the lock for all of
// its statements, a transaction from begin() until commit, rollback or destruction, the backup for
// its whole copy: the operations of one open run one at a time. A call made by the thread that
// holds the open transaction is refused with a fatal Backend error instead of waiting for itself.
// Separate opens of one file (or other processes) are arbitrated by SQLite's file locking and the
// busy timeout; a database still locked after it gives a retryable Backend error.
//
// Every statement is prepared afresh, takes its values as bound parameters (never formatted into
// the text) and reads its columns by storage class: a value of an unexpected class is a fatal
// Backend error, never silently converted. Handles are thread-safe; a SqliteTxn is used by the
// thread that began it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/metadata.h"
#include "core/util.h"
#include "sqlite/connection.h"

namespace vantrel::sqlite {

// The column list of every inode read, in the order build_inode reads it.
inline constexpr std::string_view INODE_COLS =
    "ino, kind, mode, nlink, size, content_hash, mtime, ctime, uid, gid";
// get_inodes puts at most this many numbers into one statement.
inline constexpr std::size_t kInodeBatch = 500;

// Reads one row selected with INODE_COLS. A kind other than "file", "dir", "symlink": Metadata
// "unknown inode kind {:?}"; a content hash that is not 64 lower-case hex characters: Metadata
// "bad content hash {:?}" (the kind is tested first).
Result<Inode> build_inode(const Statement& row);

// Empties a workspace's tree on db: its entries, link targets, attributes and every inode but its
// root, in that order, stopping at the first failure. Opens no transaction of its own.
Result<void> truncate_workspace_tree(sqlite3* db, std::int64_t workspace_id);

class SqliteMetadataStore final : public MetadataStore {
 public:
  // Opens (creating when missing) the database at path, bound to workspace 1. Missing parent
  // directories of a plain path are created; a "file:" URI is passed to SQLite as it is. No
  // migration runs here: init() does that.
  static Result<std::shared_ptr<SqliteMetadataStore>> open(const std::string& path);

  SqliteMetadataStore(std::shared_ptr<Connection> conn, std::int64_t workspace_id)
      : conn_(std::move(conn)), workspace_id_(workspace_id) {}

  std::int64_t workspace_id() const { return workspace_id_; }

  // Applies the migrations up to and including last_version (recorded ones are skipped), without
  // the root inode of init(). init() is migrate_to(20) followed by that insert; tests use it to
  // build databases at an intermediate version.
  Result<void> migrate_to(std::int64_t last_version);

  // ---- Lifecycle -----------------------------------------------------------------------------
  Result<void> init() override;
  Result<std::int64_t> schema_version() override;
  Result<std::string> backup_to(const std::string& dest) override;
  Result<std::unique_ptr<MetaTxn>> begin() override;
  // A read transaction on a connection of its own to the file, so that writers go on beside it;
  // a database without a log of its own (in memory, or not in write-ahead-log mode) reads on the
  // shared connection instead, holding it until the snapshot ends.
  Result<std::unique_ptr<MetaSnapshot>> begin_snapshot() override;
  std::shared_ptr<MetadataStore> with_workspace(std::int64_t workspace_id) override;

  // ---- Inodes, entries, links, attributes, usage ---------------------------------------------
  Result<std::optional<Inode>> get_inode(std::int64_t ino) override;
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override;
  Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                    std::uint32_t gid) override;
  Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                           std::uint64_t size) override;
  Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) override;
  Result<void> set_mode(std::int64_t ino, std::uint32_t perms) override;
  Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) override;
  Result<void> delete_inode(std::int64_t ino) override;
  Result<std::optional<std::int64_t>> lookup(std::int64_t parent, std::string_view name) override;
  Result<std::optional<Inode>> lookup_inode(std::int64_t parent, std::string_view name) override;
  Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) override;
  Result<void> remove_dentry(std::int64_t parent, std::string_view name) override;
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override;
  Result<std::vector<DirEntry>> list_dir_page(std::int64_t dir,
                                              std::optional<std::string_view> after,
                                              std::uint64_t limit) override;
  Result<std::optional<std::string>> dentry_name(std::int64_t parent, std::int64_t ino) override;
  Result<std::vector<std::pair<std::int64_t, std::string>>> dentry_names(
      std::int64_t parent, std::span<const std::int64_t> inos) override;
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override;
  Result<std::uint64_t> child_count(std::int64_t dir) override;
  Result<Usage> workspace_usage() override;
  Result<Usage> subtree_usage(std::int64_t ino) override;
  Result<std::optional<Bytes>> get_xattr(std::int64_t ino, std::string_view name) override;
  Result<void> set_xattr(std::int64_t ino, std::string_view name,
                         std::span<const std::uint8_t> value) override;
  Result<bool> remove_xattr(std::int64_t ino, std::string_view name) override;
  Result<std::vector<std::string>> list_xattrs(std::int64_t ino) override;
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override;
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override;

  // ---- Refs, configuration, workspaces, conflicts, locks -------------------------------------
  Result<std::optional<std::string>> get_ref(std::string_view name) override;
  Result<void> set_ref(std::string_view name, std::string_view value) override;
  Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                       std::string_view new_value) override;
  Result<void> delete_ref(std::string_view name) override;
  Result<std::vector<std::pair<std::string, std::string>>> list_refs() override;
  Result<std::optional<std::string>> get_config(std::string_view key) override;
  Result<SeenConfirmed> confirm_seen(std::string_view key, const ReadSeen& seen) override;
  Result<WalkedListing> list_dir_walked(std::string_view key, std::int64_t dir,
                                        std::span<const ReadSeen::Entry> walked) override;
  Result<void> set_config(std::string_view key, std::string_view value) override;
  Result<std::int64_t> bump_counter(std::string_view key) override;
  Result<WorkspaceRoot> create_workspace(std::string_view name) override;
  Result<std::optional<WorkspaceRoot>> lookup_workspace(std::string_view name) override;
  Result<std::vector<WorkspaceInfo>> list_workspaces() override;
  Result<void> truncate_tree() override;
  Result<void> set_conflict(std::string_view path, std::string_view kind) override;
  Result<std::vector<std::pair<std::string, std::string>>> list_conflicts() override;
  Result<void> clear_conflicts() override;
  Result<bool> acquire_lock(std::string_view path, std::string_view owner,
                            std::int64_t now) override;
  Result<bool> release_lock(std::string_view path, std::string_view owner) override;
  Result<std::vector<LockInfo>> list_locks() override;
  Result<bool> claim_lock(std::string_view path, std::string_view owner, std::int64_t now,
                          std::int64_t stale_before) override;

  // ---- Dumps, grants, trash, identity, feed, presence, live documents, suggestions -----------
  // (store_pending.cc until their bodies land)
  Result<std::vector<Row>> export_table(std::string_view table) override;
  Result<void> import_table(std::string_view table, const std::vector<Row>& rows) override;
  Result<void> reset_for_load() override;
  Result<void> reset_and_import(const std::vector<TableRows>& tables) override;
  Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::int64_t granted_at, std::optional<std::int64_t> granted_by) override;
  Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) override;
  Result<std::vector<AclGrant>> list_acl(std::optional<std::int64_t> actor) override;
  Result<std::int64_t> push_trash(const TrashInit& init) override;
  Result<std::optional<TrashEntry>> get_trash(std::int64_t id) override;
  Result<std::vector<TrashEntry>> list_trash() override;
  Result<bool> delete_trash(std::int64_t id) override;
  Result<std::uint64_t> purge_trash_before(std::int64_t t) override;
  Result<std::vector<Hash>> trash_content_hashes() override;
  Result<std::int64_t> create_actor(const ActorInit& init) override;
  Result<std::optional<Actor>> get_actor(std::int64_t id) override;
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) override;
  Result<std::optional<Actor>> actor_by_subject(std::string_view subject) override;
  Result<std::vector<Actor>> list_actors() override;
  Result<std::int64_t> create_session(std::int64_t actor, std::optional<std::string_view> client,
                                      std::int64_t started_at) override;
  Result<std::optional<SessionRecord>> get_session(std::int64_t id) override;
  Result<std::int64_t> find_or_create_session(std::int64_t actor, std::string_view client,
                                              std::int64_t started_at,
                                              std::optional<std::string_view> older) override;
  Result<RegistryId> registry_id() override;
  Result<void> draw_registry_id_before_copy() override;
  Result<std::int64_t> record_tool_call(const ToolCallInit& init) override;
  Result<std::int64_t> append_edit_op(const EditOpInit& init) override;
  Result<std::vector<EditOp>> list_edit_ops(std::int64_t actor,
                                            std::optional<std::int64_t> session) override;
  Result<std::optional<EditOp>> first_edit_op(std::int64_t actor, std::int64_t session) override;
  Result<void> set_blob_blame(const Hash& content, std::string_view runs) override;
  Result<std::optional<std::string>> get_blob_blame(const Hash& content) override;
  Result<std::optional<std::string>> get_file_blame(const Hash& content, std::int64_t ino) override;
  Result<bool> create_blob_blame(const Hash& content, std::string_view runs) override;
  Result<void> drop_collected_blame(std::span<const Hash> bodies) override;
  Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) override;
  Result<std::vector<Event>> events_since(std::int64_t after, std::int64_t limit) override;
  Result<void> touch_presence(std::int64_t session, std::int64_t actor,
                              std::optional<std::string_view> path, std::int64_t now) override;
  Result<std::vector<Presence>> active_presence(std::int64_t since) override;
  Result<std::uint64_t> reap_presence(std::int64_t before) override;
  Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                            std::int64_t actor, std::optional<std::string_view> content_hash,
                            std::int64_t since,
                            std::optional<std::int64_t> checkpointed_at) override;
  Result<std::optional<LiveDoc>> get_live_doc(std::string_view path) override;
  Result<std::vector<LiveDoc>> list_live_docs() override;
  Result<void> clear_live_doc(std::string_view path) override;
  Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                         std::int64_t created_ts) override;
  Result<std::optional<Suggestion>> get_suggestion(std::int64_t id) override;
  Result<std::vector<Suggestion>> list_pending_suggestions_at(std::string_view place) override;
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed, std::int64_t except) override;
  Result<std::vector<Suggestion>> list_suggestions(std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) override;
  Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                  std::optional<std::int64_t> resolved_by,
                                  std::int64_t ts) override;

  // Runs f(db) in a blocking section while holding the connection's lock (the statement road of
  // every operation). f returns a Result. When f changed rows, the write-ahead log is synced after
  // the lock is released and before the result is returned (Connection::sync_log). Once a sync of
  // the connection failed, a write of f is refused (fatal Backend error) before it begins.
  template <class F>
  auto with_db(F&& f) -> std::invoke_result_t<F&, sqlite3*> {
    return with_db_sync(true, std::forward<F>(f));
  }
  // The same, leaving the sync to the next synced commit when `durable` is false (records that
  // may be lost with the last moments before a crash, such as change-feed events; a read that
  // hands such a record out makes it durable first, see with_db_durable_read).
  template <class F>
  auto with_db_sync(bool durable, F&& f) -> std::invoke_result_t<F&, sqlite3*> {
    using R = std::invoke_result_t<F&, sqlite3*>;
    return util::blocking_section([&]() -> R {
      std::uint64_t ticket = 0;
      R out = [&]() -> R {
        VANTREL_TRY_ASSIGN(ConnGuard guard, ConnGuard::acquire(conn_));
        R r = f(guard.db());
        if (conn_->changed_since_lock()) ticket = conn_->note_commit();
        return r;
      }();
      if (!out.ok() && primary_code(out.error()) == SQLITE_READONLY) {
        if (std::optional<VantrelError> refusal = conn_->write_refusal()) return *refusal;
      }
      if (durable) {
        Result<void> synced = conn_->sync_log(ticket);
        if (!synced.ok() && out.ok()) return std::move(synced).error();
      }
      return out;
    });
  }
  // A read whose rows must be durable before they are returned: f reads them under the lock;
  // when it found any (`found` says so) that this connection cannot prove durable (commits not
  // yet synced, its own or another connection's), the log is synced first, sharing the sync with
  // concurrent committers.
  template <class F, class Found>
  auto with_db_durable_read(F&& f, Found&& found) -> std::invoke_result_t<F&, sqlite3*> {
    using R = std::invoke_result_t<F&, sqlite3*>;
    return util::blocking_section([&]() -> R {
      Connection::ReadTicket ticket;
      R out = [&]() -> R {
        VANTREL_TRY_ASSIGN(ConnGuard guard, ConnGuard::acquire(conn_));
        R r = f(guard.db());
        if (r.ok() && found(r.value())) {
          VANTREL_TRY_ASSIGN(ticket, conn_->read_ticket());
        }
        return r;
      }();
      if (!out.ok()) return out;
      VANTREL_TRY(conn_->sync_for_read(ticket));
      return out;
    });
  }

  // Test seam: see Connection::set_sync_hook (it applies to every handle of this open).
  void set_sync_hook(std::function<Result<void>()> hook) { conn_->set_sync_hook(std::move(hook)); }

 private:
  std::shared_ptr<Connection> conn_;
  std::int64_t workspace_id_;
};

class SqliteTxn final : public MetaTxn {
 public:
  SqliteTxn(ConnGuard guard, std::int64_t workspace_id)
      : guard_(std::move(guard)), workspace_id_(workspace_id) {}
  // Rolls back when still open; the outcome is ignored.
  ~SqliteTxn() override;

  std::int64_t workspace_id() const { return workspace_id_; }

  Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                    std::uint32_t gid) override;
  Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                           std::uint64_t size) override;
  Result<bool> set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                              const std::optional<Hash>& content, std::uint64_t size) override;
  Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) override;
  Result<std::int64_t> adjust_nlink(std::int64_t ino, std::int64_t delta) override;
  Result<bool> delete_inode_if_childless(std::int64_t ino) override;
  Result<void> delete_inode(std::int64_t ino) override;
  Result<bool> delete_inode_if_unnamed(std::int64_t ino,
                                       const std::optional<Hash>& content) override;
  Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) override;
  Result<void> remove_dentry(std::int64_t parent, std::string_view name) override;
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override;
  Result<void> set_blob_blame(const Hash& content, std::string_view runs) override;
  Result<void> set_file_blame(const Hash& content, std::int64_t ino,
                              std::string_view runs) override;
  Result<void> carry_file_blame(std::span<const BlameCarry> carries) override;
  Result<std::int64_t> append_edit_op(const EditOpInit& init) override;
  Result<void> truncate_tree() override;
  Result<void> set_ref(std::string_view name, std::string_view value) override;
  Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                       std::string_view new_value) override;
  Result<void> delete_ref(std::string_view name) override;
  Result<void> set_conflict(std::string_view path, std::string_view kind) override;
  Result<void> clear_conflicts() override;
  Result<void> set_config(std::string_view key, std::string_view value) override;
  Result<void> delete_config(std::string_view key) override;
  Result<void> delete_config_prefix(std::string_view prefix) override;
  Result<bool> cas_config(std::string_view key, std::optional<std::string_view> expected,
                          std::string_view new_value) override;
  Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) override;
  Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                  std::optional<std::int64_t> resolved_by,
                                  std::int64_t ts) override;
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed, std::int64_t except) override;
  Result<void> refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                std::int64_t actor, std::optional<std::string_view> content_hash,
                                std::int64_t checkpointed_at) override;
  Result<void> commit() override;
  Result<void> rollback() override;
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override;
  Result<bool> remove_dentry_if(std::int64_t parent, std::string_view name,
                                std::int64_t ino) override;
  Result<bool> entries_stand(std::span<const EntrySeen> seen) override;
  Result<void> set_times(std::int64_t ino, std::optional<std::int64_t> mtime) override;
  Result<void> set_mode(std::int64_t ino, std::uint32_t perms) override;
  Result<std::int64_t> push_trash(const TrashInit& init) override;
  Result<bool> delete_trash(std::int64_t id) override;
  Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) override;
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override;
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override;
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override;
  Result<std::vector<Inode>> hold_inodes(std::span<const std::int64_t> inos) override;
  Result<std::optional<std::string>> get_ref(std::string_view name) override;
  Result<std::optional<std::string>> get_config(std::string_view key) override;
  Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::int64_t granted_at, std::optional<std::int64_t> granted_by) override;
  Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) override;
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) override;
  Result<std::vector<AclGrant>> list_acl(std::int64_t actor) override;
  Result<WritePolicy> write_policy_of(std::int64_t actor) override;
  Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                         std::int64_t created_ts) override;
  Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                            std::int64_t actor, std::optional<std::string_view> content_hash,
                            std::int64_t since,
                            std::optional<std::int64_t> checkpointed_at) override;

  // The connection of the open transaction; throws std::logic_error once it is finished.
  sqlite3* db() const;

 private:
  // Runs "COMMIT" or "ROLLBACK" and releases the connection whatever the outcome.
  Result<void> finish(const char* sql);

  std::optional<ConnGuard> guard_;
  std::int64_t workspace_id_;
};

// One read transaction ("BEGIN" and a first read that fixes what it sees), held with its
// connection's lock until destroyed, when it rolls back.
class SqliteSnapshot final : public MetaSnapshot {
 public:
  SqliteSnapshot(ConnGuard guard, std::int64_t workspace_id)
      : guard_(std::move(guard)), workspace_id_(workspace_id) {}
  ~SqliteSnapshot() override;
  SqliteSnapshot(const SqliteSnapshot&) = delete;
  SqliteSnapshot& operator=(const SqliteSnapshot&) = delete;

  Result<std::vector<std::pair<std::string, std::string>>> list_refs() override;
  Result<std::optional<std::string>> get_config(std::string_view key) override;
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override;
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override;
  Result<std::vector<Suggestion>> list_suggestions(std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) override;
  Result<std::vector<Hash>> trash_content_hashes() override;

 private:
  ConnGuard guard_;
  std::int64_t workspace_id_;
};

}  // namespace vantrel::sqlite
