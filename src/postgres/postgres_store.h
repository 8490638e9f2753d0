// PostgresMetadataStore: MetadataStore over one PostgreSQL database holding every workspace;
// PostgresTxn: its MetaTxn, one READ COMMITTED transaction on one pooled connection.
//
// connect() parses the connection string, builds the TLS trust store and an empty connection pool
// (sized and timed by the VANTREL_PG_* variables, read once there) and dials nothing. Handles
// derived with for_workspace()/with_workspace() share that pool, which lives until the last
// handle and the last connection lent from it are gone.
//
// The statement road of every operation: take a connection from the pool (waiting at most the
// wait timeout, waking on the body's cancellation), run statements with $n placeholders and typed
// binary parameters (never formatted into the text), read columns with type-checked getters, give
// the connection back. Several statements of one operation outside a transaction each commit by
// themselves. A transaction's connection comes from the transactions' share of the pool
// (pg::Pool::acquire_for_transaction), so transactions waiting at BEGIN for the workspace's lock
// never take every connection. Errors convert through pg_error(): SQLSTATE 40001/40P01
// retryable, other SQLSTATEs fatal, a lost connection or an exhausted pool unavailable; a BEGIN
// whose wait for the workspace's lock a session timeout ended is retryable too.
//
// Threads: a store handle may be used by any number of threads at once; every call blocks its
// thread (run it on a worker). A PostgresTxn is used by one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "core/metadata.h"
#include "core/util.h"
#include "platform/pg/pool.h"
#include "platform/pg/tls.h"
#include "postgres/coedit_relay.h"
#include "postgres/pg_error.h"

namespace vantrel::postgres {

// Transaction-scoped advisory-lock keys, one per purpose for the whole database.
inline constexpr std::int64_t kMigrationsLockKey = 0x5B170000DBDB;
inline constexpr std::int64_t kChangeFeedLockKey = 0x5B170000FEED;
inline constexpr std::int64_t kRelayLockKey = 0x5B170000C0ED;
// The class of the per-workspace transaction lock (the workspace id is the second key): every
// transaction holds it shared, one begun with begin_exclusive holds it alone.
inline constexpr std::int32_t kWorkspaceTxnLockClass = 0x5B177EEE;

// The channel append_event notifies, with the new seq as decimal text.
inline constexpr std::string_view kEventsChannel = "vantrel_events";

// The client TLS trust store: the operating system's roots plus the PEM certificates of
// VANTREL_PG_CA_FILE. Failures are Metadata errors naming the variable (and path).
Result<std::shared_ptr<const pg::TlsConfig>> tls_connector();

// Empties a workspace's working tree on conn: every inode but the workspace's root, their link
// targets and attributes (the root's too), then the entries under the root and under the inodes
// deleted, stopping at the first failure. Holds the root's row until the caller's transaction
// ends. Opens no transaction of its own.
Result<void> truncate_workspace_tree(pg::Connection& conn, std::int64_t workspace_id);

// Marks the registry conn's database holds (when it has an id) as a copy made now, replacing the
// mark of any copy it was made from. Opens no transaction of its own.
Result<void> note_registry_copy(pg::Connection& conn);

class PostgresMetadataStore final : public MetadataStore {
 public:
  // Builds the handle bound to workspace 1. Errors: a connection string that does not parse
  // (fatal Backend carrying the client's redacted text); the trust store (Metadata).
  static Result<std::shared_ptr<PostgresMetadataStore>> connect(const std::string& url);

  PostgresMetadataStore(std::string url, std::shared_ptr<pg::Pool> pool,
                        std::shared_ptr<const pg::TlsConfig> tls, std::int64_t workspace_id)
      : url_(std::move(url)),
        pool_(std::move(pool)),
        tls_(std::move(tls)),
        workspace_id_(workspace_id) {}

  // A new handle on the same pool bound to workspace_id. Checks and dials nothing.
  std::shared_ptr<PostgresMetadataStore> for_workspace(std::int64_t workspace_id) const;

  // The connection string exactly as given to connect (without the statement-timeout option).
  const std::string& url() const { return url_; }
  std::int64_t workspace_id() const { return workspace_id_; }
  const std::shared_ptr<pg::Pool>& pool() const { return pool_; }
  // The trust store built by connect, for connections opened outside the pool (listeners).
  const std::shared_ptr<const pg::TlsConfig>& tls() const { return tls_; }

  // One pooled connection; it goes back to the pool when the returned value is destroyed.
  Result<pg::PooledConnection> client();

  // Runs f(pg::Connection&) on a pooled connection (the statement road); f returns a Result.
  template <class F>
  auto with_client(F&& f) -> std::invoke_result_t<F&, pg::Connection&> {
    using R = std::invoke_result_t<F&, pg::Connection&>;
    return util::blocking_section([&]() -> R {
      VANTREL_TRY_ASSIGN(pg::PooledConnection conn, client());
      return f(conn.get());
    });
  }

  // ---- Lifecycle -----------------------------------------------------------------------------
  Result<void> init() override;
  Result<std::int64_t> schema_version() override;
  Result<std::unique_ptr<MetaTxn>> begin() override;
  // Waits for the workspace's open transactions to end; those begun later wait for this one.
  Result<std::unique_ptr<MetaTxn>> begin_exclusive() override;
  // A REPEATABLE READ READ ONLY transaction on a connection of the transactions' share of the
  // pool. It takes no workspace lock: writers and exclusive transactions go on beside it.
  Result<std::unique_ptr<MetaSnapshot>> begin_snapshot() override;
  std::shared_ptr<MetadataStore> with_workspace(std::int64_t workspace_id) override;
  // ping and backup_to: the interface defaults (schema_version; the refusal of built-in backup).

  // ---- Data operations: namespace_ops.cc, attr_trash_ops.cc, refs_ops.cc, table_ops.cc,
  // identity_ops.cc, feed_ops.cc, review_ops.cc, access_ops.cc ----------------------------------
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
  Result<void> set_symlink(std::int64_t ino, std::string_view target) override;
  Result<std::optional<std::string>> get_symlink(std::int64_t ino) override;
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

  // ---- Co-editing relay: coedit_relay.cc -----------------------------------------------------
  // Creates the relay table and its indexes when missing, under the table-creation lock; a
  // failure is a Metadata error with the client's message.
  Result<void> coedit_relay_init();
  // Stores one frame of path under origin for this handle's workspace and notifies at the commit;
  // every kRelayPruneEvery-th seq also prunes rows past the retention that a landed state of
  // their path holds (coedit_covered; failures dropped). `applied`: the last seq the worker's
  // document had applied when it made the frame (CoeditRelayNote::applied).
  Result<void> coedit_publish(std::string_view path, std::string_view origin,
                              std::span<const std::uint8_t> delta,
                              std::optional<std::int64_t> applied = std::nullopt);
  // Records that a state of path landed in this workspace holds every row of path up to seq (the
  // worker applied them before it checkpointed or persisted); a lower seq than one recorded
  // already changes nothing.
  Result<void> coedit_covered(std::string_view path, std::int64_t seq);
  // Every row held for path in this workspace, oldest first (the caller's own included).
  Result<std::vector<CoeditRelayNote>> coedit_replay(std::string_view path);
  // coedit_relay_init, then a subscription on a connection of its own with cursor 0.
  Result<CoeditRelaySub> coedit_subscribe();

 private:
  // A pooled connection (for_transaction: within the transactions' share of the pool), the wait
  // ending early when the calling body is cancelled.
  Result<pg::PooledConnection> acquire(bool for_transaction);
  // BEGIN with the workspace's transaction lock, shared or alone. A BEGIN whose wait for the lock
  // a session timeout cancelled is retryable.
  Result<std::unique_ptr<MetaTxn>> begin_with(bool exclusive);

  std::string url_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<const pg::TlsConfig> tls_;
  std::int64_t workspace_id_;
};

// One open transaction. It owns its pooled connection from begin() until commit() or rollback()
// hands it back. Destroying it while open never blocks: the connection goes to a task on the
// runtime's io pool that sends ROLLBACK and returns it to the pool, or closes it (taking it out of
// the pool for good) when that fails; the server ends the transaction either way, and its locks are
// released once it has. When the runtime refuses the task (shut down), the connection is closed.
class PostgresTxn final : public MetaTxn {
 public:
  PostgresTxn(pg::PooledConnection client, std::int64_t workspace_id)
      : client_(std::move(client)), workspace_id_(workspace_id) {}
  ~PostgresTxn() override;
  PostgresTxn(const PostgresTxn&) = delete;
  PostgresTxn& operator=(const PostgresTxn&) = delete;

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
  Result<void> refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                std::int64_t actor, std::optional<std::string_view> content_hash,
                                std::int64_t checkpointed_at) override;
  Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                           std::string_view proposed, std::int64_t except) override;
  Result<void> commit() override;
  Result<void> rollback() override;
  Result<bool> remove_dentry_if(std::int64_t parent, std::string_view name,
                                std::int64_t ino) override;
  Result<bool> entries_stand(std::span<const EntrySeen> seen) override;
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) override;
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
  Result<std::optional<std::string>> read_config(std::string_view key) override;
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

 private:
  // The connection of the open transaction; throws std::logic_error once it is finished.
  pg::Connection& conn();
  // Sends "COMMIT" or "ROLLBACK" and gives the connection back whatever the outcome.
  Result<void> finish(std::string_view sql);

  std::optional<pg::PooledConnection> client_;
  std::int64_t workspace_id_;
};

// Ends an open transaction on client without making its thread wait: ROLLBACK on the runtime's io
// pool, then the connection back to the pool (or closed, when that fails or the runtime refuses).
void abandon_transaction(pg::PooledConnection client);

// One REPEATABLE READ READ ONLY transaction, its snapshot taken when it began; destroying it ends
// it (abandon_transaction).
class PostgresSnapshot final : public MetaSnapshot {
 public:
  PostgresSnapshot(pg::PooledConnection client, std::int64_t workspace_id)
      : client_(std::move(client)), workspace_id_(workspace_id) {}
  ~PostgresSnapshot() override { abandon_transaction(std::move(client_)); }
  PostgresSnapshot(const PostgresSnapshot&) = delete;
  PostgresSnapshot& operator=(const PostgresSnapshot&) = delete;

  Result<std::vector<std::pair<std::string, std::string>>> list_refs() override;
  Result<std::optional<std::string>> get_config(std::string_view key) override;
  Result<std::vector<DirEntry>> list_dir(std::int64_t dir) override;
  Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) override;
  Result<std::vector<Suggestion>> list_suggestions(std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) override;
  Result<std::vector<Hash>> trash_content_hashes() override;

 private:
  pg::PooledConnection client_;
  std::int64_t workspace_id_;
};

}  // namespace vantrel::postgres
