// MetadataStore and MetaTxn: the two interfaces through which every piece of metadata is read and
// written (the inode tree, refs, configuration, workspaces, conflicts, locks, identities, the
// change feed, review, co-editing markers, permission grants, the trash and whole-table dumps).
//
// Ownership. A store is held as std::shared_ptr<MetadataStore>; a handle is one database seen
// through one workspace id, and with_workspace() derives a handle on the same database for another
// workspace. The database connection (or pool) lives until the last handle and the last open
// transaction that share it are gone; there is no close. A transaction is owned by the caller of
// begin() as std::unique_ptr<MetaTxn>; commit() and rollback() finish it, and destroying it while
// open rolls it back (a failure of that rollback is ignored).
//
// Threads. Every operation is a plain synchronous call that blocks its thread (run it on a worker
// thread). A store handle may be used by any number of threads at once. A transaction lives on the
// thread that began it until it is finished, and is used by that one thread. While a thread holds
// an open transaction it makes every write of that change through the transaction and calls no
// store operation on the same database before finishing it: the SQLite store serialises all use of
// its one connection, and refuses such a call with a fatal Backend error instead of waiting for
// itself. Other threads' calls wait until the transaction is finished.
//
// Scope. Operations addressed by inode number (inodes, directory entries, symbolic links, extended
// attributes, usage of a subtree) ignore the workspace: inode numbers are unique across a database.
// Refs, configuration, counters, conflicts, locks, grants, trash, edit ops, blame, events,
// presence, live documents and suggestions are scoped to the handle's workspace. The workspace
// registry, actors, sessions, tool calls, schema, dumps and backup act on the whole database.
//
// Errors. Besides the outcomes named per operation, every operation may fail with a Backend error
// of origin metadata, classed retryable, unavailable or fatal; callers retry whole attempts on the
// first two (retry::retrying). Stored times named "now" are the store's own wall clock in whole
// Unix seconds (0 before 1970); every other time is passed in by the caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/hash.h"
#include "core/records.h"
#include "core/result.h"
#include "core/trash.h"
#include "core/types.h"

namespace vantrel {

// Inode count and byte total of a workspace or a subtree.
struct Usage {
  std::uint64_t inodes = 0;
  std::uint64_t bytes = 0;

  friend bool operator==(const Usage&, const Usage&) = default;
};

// A workspace as create_workspace and lookup_workspace give it.
struct WorkspaceRoot {
  std::int64_t id = 0;
  std::int64_t root_ino = 0;

  friend bool operator==(const WorkspaceRoot&, const WorkspaceRoot&) = default;
};

// One row of list_workspaces.
struct WorkspaceInfo {
  std::int64_t id = 0;
  std::string name;
  std::int64_t root_ino = 0;

  friend bool operator==(const WorkspaceInfo&, const WorkspaceInfo&) = default;
};

// One advisory path lock.
struct LockInfo {
  std::string path;
  std::string owner;
  std::int64_t acquired_at = 0;

  friend bool operator==(const LockInfo&, const LockInfo&) = default;
};

// One table's rows as a load hands them to reset_and_import: the table name and its rows in
// insertion order.
using TableRows = std::pair<std::string, std::vector<Row>>;

class MetaTxn;
class MetaSnapshot;

// The key under which the blame maps of the file a checkout removed from path are kept while no
// file is there (blob_blame rows whose ino is negative): a file the checkout makes there again
// takes them. Derived from the path alone, so that it names the same place in every checkout.
inline std::int64_t path_blame_key(std::string_view path) {
  const Hash hash = Hash::of(path);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < 8; ++i)
    v = (v << 8) | hash.bytes()[i];
  return -static_cast<std::int64_t>(v >> 1) - 1;
}

// One hand-over of blame maps (MetaTxn::carry_file_blame).
struct BlameCarry {
  std::int64_t from = 0;
  std::int64_t to = 0;
  std::optional<Hash> body;
};

class MetadataStore {
 public:
  virtual ~MetadataStore() = default;

  // ---- Lifecycle and handles -----------------------------------------------------------------

  // 0. Applies every schema migration not yet recorded, in order, then makes sure root inode 1
  // of workspace 1 exists (a directory, mode 0o40755, times now). Idempotent.
  virtual Result<void> init() = 0;
  // 1. The highest applied migration version; 0 before the first init.
  virtual Result<std::int64_t> schema_version() = 0;
  // 2. Readiness probe. Default: schema_version(), its number dropped.
  virtual Result<void> ping();
  // 3. Writes a consistent copy of the database to a new file and returns a one-line report.
  // Default: refuses with InvalidArgument and touches nothing.
  virtual Result<std::string> backup_to(const std::string& dest);
  // 4. Opens one transaction bound to this handle's workspace.
  virtual Result<std::unique_ptr<MetaTxn>> begin() = 0;
  // A transaction that no other transaction of this workspace runs beside: it starts once those
  // open have ended, and those begun later wait until it ends. Reads outside transactions go on.
  // A checkout, a merge or a commit takes it when writers keep changing what it reads: it lands
  // there what it planned just before, and reads, plans and applies inside it only when a writer
  // got in between. Default: begin(), for a store whose every transaction already excludes the
  // others.
  virtual Result<std::unique_ptr<MetaTxn>> begin_exclusive();
  // A read-only view of this handle's workspace as of one moment (see MetaSnapshot). It takes no
  // lock that writers wait for, except where noted by the backend.
  virtual Result<std::unique_ptr<MetaSnapshot>> begin_snapshot() = 0;

  // ---- Inodes --------------------------------------------------------------------------------

  // 5. None when no inode has that number.
  virtual Result<std::optional<Inode>> get_inode(std::int64_t ino) = 0;
  // 6. The existing inodes among those asked for, in no defined order (index them by ino).
  virtual Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) = 0;
  // 7. A new inode of this workspace: nlink 1, size 0, no content, mtime = ctime = now. The mode
  // is stored as given. No directory entry is made.
  virtual Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                            std::uint32_t gid) = 0;
  // 8. Sets content and size; mtime and ctime now. No such inode: NotFound "inode {} was removed
  // before its content could be written".
  virtual Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                                   std::uint64_t size) = 0;
  // 9. An unknown ino is no error.
  virtual Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) = 0;
  // 10. Replaces the low 12 bits of the mode with those of perms (the type bits stay); ctime now.
  virtual Result<void> set_mode(std::int64_t ino, std::uint32_t perms) = 0;
  // 11. Changes uid and gid only where given; ctime now even when neither is.
  virtual Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                 std::optional<std::uint32_t> gid) = 0;
  // 12. Deletes the inode with its symbolic-link target and extended attributes, all or nothing.
  // Directory entries naming it or inside it are not touched. An unknown ino is no error.
  virtual Result<void> delete_inode(std::int64_t ino) = 0;

  // ---- Directory entries ---------------------------------------------------------------------

  // 13. The inode the entry names.
  virtual Result<std::optional<std::int64_t>> lookup(std::int64_t parent,
                                                     std::string_view name) = 0;
  // The inode the entry names, read together with the entry (one statement or round trip where
  // the backend can): none when there is no entry, or when the inode it names is gone. The
  // default is lookup then get_inode, looking the entry up again when its inode went between
  // the two (a name whose inode was replaced meanwhile answers with the new one).
  virtual Result<std::optional<Inode>> lookup_inode(std::int64_t parent, std::string_view name);
  // 14. A name already present: AlreadyExists carrying the name. The parent is not checked.
  virtual Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) = 0;
  // 15. A missing entry is no error.
  virtual Result<void> remove_dentry(std::int64_t parent, std::string_view name) = 0;
  // 16. Every entry whose inode exists, with its kind, ordered by name (byte order).
  virtual Result<std::vector<DirEntry>> list_dir(std::int64_t dir) = 0;
  // 17. As list_dir, names strictly after `after` (from the first when none), at most limit.
  virtual Result<std::vector<DirEntry>> list_dir_page(std::int64_t dir,
                                                      std::optional<std::string_view> after,
                                                      std::uint64_t limit) = 0;
  // 18. The smallest name in the directory whose entry names ino.
  virtual Result<std::optional<std::string>> dentry_name(std::int64_t parent, std::int64_t ino) = 0;
  // Every entry of the directory that names one of inos, as (ino, name), in no particular order.
  virtual Result<std::vector<std::pair<std::int64_t, std::string>>> dentry_names(
      std::int64_t parent, std::span<const std::int64_t> inos) = 0;
  // 19. The directory of one entry that names ino (any one when there are several).
  virtual Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) = 0;
  // 20. Number of entries in the directory.
  virtual Result<std::uint64_t> child_count(std::int64_t dir) = 0;

  // ---- Usage and extended attributes ---------------------------------------------------------

  // 21. Inodes of this workspace and the sum of their sizes.
  virtual Result<Usage> workspace_usage() = 0;
  // 22. The inode plus everything reachable from it through entries, each counted once.
  virtual Result<Usage> subtree_usage(std::int64_t ino) = 0;
  // 23.
  virtual Result<std::optional<Bytes>> get_xattr(std::int64_t ino, std::string_view name) = 0;
  // 24. Inserts or replaces (an empty value is stored as an empty value, not absent).
  virtual Result<void> set_xattr(std::int64_t ino, std::string_view name,
                                 std::span<const std::uint8_t> value) = 0;
  // 25. Whether an attribute was removed.
  virtual Result<bool> remove_xattr(std::int64_t ino, std::string_view name) = 0;
  // 26. Attribute names ordered by name.
  virtual Result<std::vector<std::string>> list_xattrs(std::int64_t ino) = 0;

  // ---- Dump and load (whole database) --------------------------------------------------------

  // 27. Every row of one of the 18 dumpable tables; another name: InvalidArgument
  // "{:?} is not a dumpable table".
  virtual Result<std::vector<Row>> export_table(std::string_view table) = 0;
  // 28. Inserts the rows as given, all or none; later ids continue above the imported ones.
  virtual Result<void> import_table(std::string_view table, const std::vector<Row>& rows) = 0;
  // 29. Deletes every row of every dumpable table, in reverse dump order, in one transaction.
  virtual Result<void> reset_for_load() = 0;
  // reset_for_load and then import_table of each (table, rows) in the order given, all in one
  // transaction: on any failure (a name outside the dumpable tables, checked before anything is
  // touched, or a refused row) the store is left exactly as it was. A load uses it so that a dump
  // the store refuses part-way never leaves it emptied or half restored. Inside that transaction,
  // before it deletes anything and with every writer of the dumpable tables held off until it
  // ends, it reads the store's LoadTargetHoldings and refuses (refuse_to_load_over) a store that
  // is no longer pristine: what a call wrote while the load read its dump is never erased.
  virtual Result<void> reset_and_import(const std::vector<TableRows>& tables) = 0;

  // ---- Permission grants and trash -----------------------------------------------------------

  // 30. Inserts the grant of (workspace, actor, prefix) or replaces its perms and grant fields.
  virtual Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                               std::int64_t granted_at, std::optional<std::int64_t> granted_by) = 0;
  // 31. Whether a grant was removed.
  virtual Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) = 0;
  // 32. This workspace's grants (one actor's when given), longest path prefix first.
  virtual Result<std::vector<AclGrant>> list_acl(std::optional<std::int64_t> actor) = 0;
  // 33. Stores one trash entry in this workspace; returns its id.
  virtual Result<std::int64_t> push_trash(const TrashInit& init) = 0;
  // 34. None also for an id of another workspace.
  virtual Result<std::optional<TrashEntry>> get_trash(std::int64_t id) = 0;
  // 35. Newest first: deleted_at descending, then id descending.
  virtual Result<std::vector<TrashEntry>> list_trash() = 0;
  // 36. Whether an entry of this workspace was deleted.
  virtual Result<bool> delete_trash(std::int64_t id) = 0;
  // 37. Deletes this workspace's entries with deleted_at < t; returns how many.
  virtual Result<std::uint64_t> purge_trash_before(std::int64_t t) = 0;
  // 38. The content hash of every trash entry that has one, across all workspaces.
  virtual Result<std::vector<Hash>> trash_content_hashes() = 0;

  // ---- Symbolic links ------------------------------------------------------------------------

  // 39. Inserts or replaces the target.
  virtual Result<void> set_symlink(std::int64_t ino, std::string_view target) = 0;
  // 40.
  virtual Result<std::optional<std::string>> get_symlink(std::int64_t ino) = 0;

  // ---- Refs and configuration ----------------------------------------------------------------

  // 41.
  virtual Result<std::optional<std::string>> get_ref(std::string_view name) = 0;
  // 42. Inserts or replaces.
  virtual Result<void> set_ref(std::string_view name, std::string_view value) = 0;
  // 43. Compare-and-set in one statement. expected none: creates the ref only if absent.
  // expected given: replaces the value only while it still equals expected.
  virtual Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                               std::string_view new_value) = 0;
  // 44. A missing ref is no error.
  virtual Result<void> delete_ref(std::string_view name) = 0;
  // 45. (name, value), ordered by name.
  virtual Result<std::vector<std::pair<std::string, std::string>>> list_refs() = 0;
  // 46.
  virtual Result<std::optional<std::string>> get_config(std::string_view key) = 0;
  // 47. Inserts or replaces.
  virtual Result<void> set_config(std::string_view key, std::string_view value) = 0;
  // In one view of the database (as one moment of it): the value of configuration key, and
  // whether everything seen still stands: each entry names the same inode, each inode row is the
  // same, each directory of listings holds exactly the listing seen (false at once when
  // seen.moved). A checked read asks it after it read, so
  // that its judgement (the grant generation under key) and what it walked are confirmed together:
  // a path that led elsewhere for a moment while it walked is seen. Takes no lock writers wait for.
  struct SeenConfirmed {
    std::optional<std::string> value;
    bool stands = true;
  };
  virtual Result<SeenConfirmed> confirm_seen(std::string_view key, const ReadSeen& seen) = 0;
  // In one view of the database: the listing of dir (as list_dir) while every entry of walked
  // still names the inode it named (none when one does not), and the value of configuration key.
  // Takes no lock writers wait for.
  struct WalkedListing {
    std::optional<std::vector<DirEntry>> listing;
    std::optional<std::string> value;
  };
  virtual Result<WalkedListing> list_dir_walked(std::string_view key, std::int64_t dir,
                                                std::span<const ReadSeen::Entry> walked) = 0;
  // 48. Atomically: an absent key becomes "1" (returns 1); a key holding the canonical decimal
  // text of an integer becomes the next integer (returned). Any other value: InvalidArgument
  // "config key {:?} does not hold an integer, so it cannot be used as a counter", value kept.
  virtual Result<std::int64_t> bump_counter(std::string_view key) = 0;

  // ---- Workspaces ----------------------------------------------------------------------------

  // 49. A handle on the same database bound to another workspace id (not checked). Cannot fail.
  virtual std::shared_ptr<MetadataStore> with_workspace(std::int64_t workspace_id) = 0;
  // 50. Atomically creates the workspace row and its root directory (mode 0o40755, nlink 1, times
  // now). A name already used: AlreadyExists "workspace {}".
  virtual Result<WorkspaceRoot> create_workspace(std::string_view name) = 0;
  // 51.
  virtual Result<std::optional<WorkspaceRoot>> lookup_workspace(std::string_view name) = 0;
  // 52. Ordered by id.
  virtual Result<std::vector<WorkspaceInfo>> list_workspaces() = 0;
  // 53. Atomically empties this workspace's tree: entries, link targets, attributes and every
  // inode but the root. The root stays, without entries; other tables are untouched.
  virtual Result<void> truncate_tree() = 0;

  // ---- Merge conflicts and advisory locks ----------------------------------------------------

  // 54. Inserts or replaces the conflict at path.
  virtual Result<void> set_conflict(std::string_view path, std::string_view kind) = 0;
  // 55. (path, kind), ordered by path.
  virtual Result<std::vector<std::pair<std::string, std::string>>> list_conflicts() = 0;
  // 56.
  virtual Result<void> clear_conflicts() = 0;
  // The lock operations below (57, 58 and claim_lock) are how maintenance jobs hold and renew
  // their leases: a store that may not answer (a remote server) gives each of them up after
  // kLockCallDeadlineSecs and fails it unavailable, so that a job can judge whether it still
  // holds its lease well before another may take it over.
  static constexpr std::int64_t kLockCallDeadlineSecs = 5;
  // 57. Creates the lock only if the path holds none (the same owner's included). No expiry.
  virtual Result<bool> acquire_lock(std::string_view path, std::string_view owner,
                                    std::int64_t now) = 0;
  // 58. Deletes the lock only when its owner matches.
  virtual Result<bool> release_lock(std::string_view path, std::string_view owner) = 0;
  // 59. Ordered by path.
  virtual Result<std::vector<LockInfo>> list_locks() = 0;

  // ---- Identity and attribution (global unless noted) ----------------------------------------

  // 60. created_at now; write policy direct.
  virtual Result<std::int64_t> create_actor(const ActorInit& init) = 0;
  // 61.
  virtual Result<std::optional<Actor>> get_actor(std::int64_t id) = 0;
  // 62. No such actor: NotFound "actor #{}".
  virtual Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) = 0;
  // 63. The actor registered with that authentication subject (exact match).
  virtual Result<std::optional<Actor>> actor_by_subject(std::string_view subject) = 0;
  // 64. Ordered by id.
  virtual Result<std::vector<Actor>> list_actors() = 0;
  // 65. Opens a session row; returns its id.
  virtual Result<std::int64_t> create_session(std::int64_t actor,
                                              std::optional<std::string_view> client,
                                              std::int64_t started_at) = 0;
  // The session's row; none when the registry has no such session.
  virtual Result<std::optional<SessionRecord>> get_session(std::int64_t id) = 0;
  // The oldest session of actor with exactly this client label (or the older label, when given)
  // and start, made under client first when there is none: callers at once for one label get one
  // session.
  virtual Result<std::int64_t> find_or_create_session(std::int64_t actor, std::string_view client,
                                                      std::int64_t started_at,
                                                      std::optional<std::string_view> older) = 0;
  // What tells this store's actor and session registry from every other: drawn the first time it
  // is asked for or a session is opened, then kept (a copy of the database keeps it too).
  virtual Result<RegistryId> registry_id() = 0;
  // Draws that id now when the registry holds sessions and has none yet (a store older than these
  // ids): a copy made next carries it, and holds those sessions as the same ones. An empty
  // registry is left as it is.
  virtual Result<void> draw_registry_id_before_copy() = 0;
  // 66.
  virtual Result<std::int64_t> record_tool_call(const ToolCallInit& init) = 0;
  // 67. Appends to this workspace's edit-operation log.
  virtual Result<std::int64_t> append_edit_op(const EditOpInit& init) = 0;
  // 68. This workspace's ops of the actor (and session when given), ordered by id.
  virtual Result<std::vector<EditOp>> list_edit_ops(std::int64_t actor,
                                                    std::optional<std::int64_t> session) = 0;
  // This workspace's oldest op of the actor in session; none when it has none.
  virtual Result<std::optional<EditOp>> first_edit_op(std::int64_t actor, std::int64_t session) = 0;
  // 69. Inserts or replaces the blame-run text that body carries in this workspace: the map of
  // every file holding it that has none of its own.
  virtual Result<void> set_blob_blame(const Hash& content, std::string_view runs) = 0;
  // 70.
  virtual Result<std::optional<std::string>> get_blob_blame(const Hash& content) = 0;
  // The map of file ino while it holds that body: its own when a write gave it one, otherwise
  // the body's.
  virtual Result<std::optional<std::string>> get_file_blame(const Hash& content,
                                                            std::int64_t ino) = 0;

  // ---- Change feed and presence (this workspace) ---------------------------------------------

  // 71. Appends one event stamped ts; seq is shared by all workspaces of the database.
  virtual Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) = 0;
  // 72. Events with seq > after, ascending, at most limit. A negative limit: InvalidArgument
  // "row limit must not be negative (got {})".
  virtual Result<std::vector<Event>> events_since(std::int64_t after, std::int64_t limit) = 0;
  // 73. Upsert keyed by the session alone.
  virtual Result<void> touch_presence(std::int64_t session, std::int64_t actor,
                                      std::optional<std::string_view> path, std::int64_t now) = 0;
  // 74. Rows with last_seen >= since whose actor exists, newest first.
  virtual Result<std::vector<Presence>> active_presence(std::int64_t since) = 0;
  // 75. Deletes rows with last_seen < before; returns how many.
  virtual Result<std::uint64_t> reap_presence(std::int64_t before) = 0;

  // ---- Live co-editing markers (this workspace) ----------------------------------------------

  // 76. Creates the path's marker, or updates session, actor and content hash keeping its since;
  // checkpointed_at is replaced only when given.
  virtual Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                    std::int64_t actor,
                                    std::optional<std::string_view> content_hash,
                                    std::int64_t since,
                                    std::optional<std::int64_t> checkpointed_at) = 0;
  // 77.
  virtual Result<std::optional<LiveDoc>> get_live_doc(std::string_view path) = 0;
  // 78. Ordered by path.
  virtual Result<std::vector<LiveDoc>> list_live_docs() = 0;
  // 79. A missing marker is no error.
  virtual Result<void> clear_live_doc(std::string_view path) = 0;

  // ---- Suggestions (this workspace) ----------------------------------------------------------

  // 80. Stored with status pending.
  virtual Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                                 std::int64_t created_ts) = 0;
  // 81. None also for an id of another workspace.
  virtual Result<std::optional<Suggestion>> get_suggestion(std::int64_t id) = 0;
  // 82. Matching the given filters, newest id first.
  virtual Result<std::vector<Suggestion>> list_suggestions(
      std::optional<SuggestionStatus> status, std::optional<std::string_view> path) = 0;
  // 83. Sets status, resolved_by and resolved_ts only while still pending; true when it changed.
  virtual Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                          std::optional<std::int64_t> resolved_by,
                                          std::int64_t ts) = 0;
  // The pending suggestions whose place (engine::suggestion_place of their path) is `place`,
  // newest id first, found by place rather than by reading every pending one; also those stored
  // without a place (rows older than it that the schema could not give one), which the caller
  // compares by place itself. Default: every pending suggestion.
  virtual Result<std::vector<Suggestion>> list_pending_suggestions_at(std::string_view place) {
    (void)place;
    return list_suggestions(SuggestionStatus::Pending, std::nullopt);
  }
  // Whether a pending suggestion other than `except`, with `path` spelled as given, proposes the
  // object `proposed`: answered by the store among the pending rows of path's place (and those
  // without a place), none of them read back. Default: from list_pending_suggestions_at.
  virtual Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                                   std::string_view proposed, std::int64_t except) {
    VANTREL_TRY_ASSIGN(const std::vector<Suggestion> pending, list_pending_suggestions_at(place));
    for (const Suggestion& s : pending)
      if (s.id != except && s.path == path && s.proposed_hash == proposed) return true;
    return false;
  }

  // ---- Blame carried from another workspace ---------------------------------------------------

  // Writes the blame-run text of that body in this workspace only when it has none, in one
  // statement; true when written, false when a text was already there (left unchanged).
  virtual Result<bool> create_blob_blame(const Hash& content, std::string_view runs) = 0;
  // Removes, in every workspace, the blame maps of bodies a collection deleted: the body's own,
  // its files' and those kept under a path. A body some inode holds keeps them all (a write that
  // landed it again since the deletion wrote its map with it).
  virtual Result<void> drop_collected_blame(std::span<const Hash> bodies) = 0;

  // ---- Leases kept in the lock table ----------------------------------------------------------

  // Makes the lock at path owner's, dated now, in one statement, when it is owner's already or
  // dated before stale_before (another owner's included); false when it is neither or absent.
  // A holder renews with stale_before at its minimum; a taker passes the age past which a holder
  // counts as dead, so a holder that renewed meanwhile keeps its lock.
  virtual Result<bool> claim_lock(std::string_view path, std::string_view owner, std::int64_t now,
                                  std::int64_t stale_before) = 0;
};

// One open metadata transaction. Every operation acts inside it and is seen by others only after
// commit(). An operation that fails leaves the transaction open (PostgreSQL may have aborted it):
// the caller rolls back or drops it. commit() and rollback() finish the transaction whatever their
// outcome; any call after that is a programming error and throws std::logic_error
// ("transaction already finished"). Destroying an open transaction rolls it back.
class MetaTxn {
 public:
  virtual ~MetaTxn() = default;

  // 0-1. As the store's.
  virtual Result<std::int64_t> create_inode(InodeKind kind, std::uint32_t mode, std::uint32_t uid,
                                            std::uint32_t gid) = 0;
  virtual Result<void> set_content(std::int64_t ino, const std::optional<Hash>& content,
                                   std::uint64_t size) = 0;
  // 2. As set_content, only while the current content equals expected (none matches only no
  // content); false when it differs or the inode is gone.
  virtual Result<bool> set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                                      const std::optional<Hash>& content, std::uint64_t size) = 0;
  // 3.
  virtual Result<void> set_nlink(std::int64_t ino, std::int64_t nlink) = 0;
  // 4. Adds delta and returns the new count (not clamped). A missing inode: fatal Backend error.
  virtual Result<std::int64_t> adjust_nlink(std::int64_t ino, std::int64_t delta) = 0;
  // 5. Holds the inode's row, then deletes it (with link target and attributes) only if no entry
  // has it as parent. False when it is gone or still has entries. Its own entry stays.
  virtual Result<bool> delete_inode_if_childless(std::int64_t ino) = 0;
  // 6.
  virtual Result<void> delete_inode(std::int64_t ino) = 0;
  // Holds the inode's row, then deletes it (with link target and attributes) only while its
  // content still equals content (none matches only no content) and no directory entry names it.
  // False when it is gone, holds another body, or is still named. A checkout removes what it
  // replaces this way, so a body written or a link made since it planned is never lost with it.
  virtual Result<bool> delete_inode_if_unnamed(std::int64_t ino,
                                               const std::optional<Hash>& content) = 0;
  // 7. Holds the parent's row first; a parent that no longer exists: NotFound "parent inode {} no
  // longer exists". A taken name: AlreadyExists carrying the name.
  virtual Result<void> add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) = 0;
  // 8.
  virtual Result<void> remove_dentry(std::int64_t parent, std::string_view name) = 0;
  // 9.
  virtual Result<void> set_symlink(std::int64_t ino, std::string_view target) = 0;
  // 10.
  virtual Result<void> set_blob_blame(const Hash& content, std::string_view runs) = 0;
  // The map a write gave file ino with that body. The body takes it as its own when it carries
  // none yet; otherwise it is kept for that file alone, so the blame of the other files holding
  // the same bytes stays theirs.
  virtual Result<void> set_file_blame(const Hash& content, std::int64_t ino,
                                      std::string_view runs) = 0;
  // For each carry in order: hands to the maps from kept of its own, for every body it held;
  // where to already keeps one for such a body, or for body, it is replaced (none stays for body
  // when from has no map of its own for it, so that the body's map answers). Either side may be a
  // file or the key of a path (path_blame_key): a checkout keeps there the maps of the files it
  // removes from those paths, and gives them to the files it makes there again. A store may do
  // carries together whose targets are distinct and none of which another one reads.
  virtual Result<void> carry_file_blame(std::span<const BlameCarry> carries) = 0;
  // 11.
  virtual Result<std::int64_t> append_edit_op(const EditOpInit& init) = 0;
  // 12.
  virtual Result<void> truncate_tree() = 0;
  // 13-15.
  virtual Result<void> set_ref(std::string_view name, std::string_view value) = 0;
  virtual Result<bool> cas_ref(std::string_view name, std::optional<std::string_view> expected,
                               std::string_view new_value) = 0;
  virtual Result<void> delete_ref(std::string_view name) = 0;
  // 16-18.
  virtual Result<void> set_conflict(std::string_view path, std::string_view kind) = 0;
  virtual Result<void> clear_conflicts() = 0;
  virtual Result<void> set_config(std::string_view key, std::string_view value) = 0;
  // As cas_ref, on a configuration key: expected none creates the key only if absent; given,
  // replaces the value only while it still equals expected. Whether it did.
  virtual Result<bool> cas_config(std::string_view key, std::optional<std::string_view> expected,
                                  std::string_view new_value) = 0;
  // Removes a configuration key; a missing key is no error.
  virtual Result<void> delete_config(std::string_view key) = 0;
  // Removes every configuration key that begins with prefix (a range of the key column).
  virtual Result<void> delete_config_prefix(std::string_view prefix) = 0;
  // 19.
  virtual Result<std::int64_t> append_event(const EventInit& init, std::int64_t ts) = 0;
  // 20.
  virtual Result<bool> resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                          std::optional<std::int64_t> resolved_by,
                                          std::int64_t ts) = 0;
  // As the store's pending_suggestion_proposes, as this transaction sees the rows (on
  // PostgreSQL each statement sees what committed before it ran: asked once the transaction holds
  // a row every storing of such a suggestion takes too, it sees every one stored before it).
  virtual Result<bool> pending_suggestion_proposes(std::string_view place, std::string_view path,
                                                   std::string_view proposed,
                                                   std::int64_t except) = 0;
  // 21. Commits and finishes the transaction.
  virtual Result<void> commit() = 0;
  // 22. Rolls back and finishes the transaction.
  virtual Result<void> rollback() = 0;

  // Updates the path's live marker, when there is one, as set_live_doc updates an existing one
  // (checkpointed_at given); creates none. A co-editing checkpoint refreshes its marker in the
  // transaction that lands the body.
  virtual Result<void> refresh_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                        std::int64_t actor,
                                        std::optional<std::string_view> content_hash,
                                        std::int64_t checkpointed_at) = 0;

  // Removes the entry (parent, name) only while it still names ino; true when exactly one entry
  // went. Remove and rename use it to re-check, inside their transaction, the entry they read
  // before it began, so a concurrent change of that name is seen instead of dropping a link.
  virtual Result<bool> remove_dentry_if(std::int64_t parent, std::string_view name,
                                        std::int64_t ino) = 0;

  // The directory of one entry that names ino, as this transaction sees the tree. A directory
  // move walks it again inside its transaction: two crossed moves (a into b, b into a) each pass
  // the walk made before their transactions, and committing both would cut both off the root.
  // Default: none, for a store that cannot read inside its transaction; the walk made before the
  // transaction then stands alone.
  virtual Result<std::optional<std::int64_t>> parent_of(std::int64_t ino);

  // Whether every entry of seen still names the inode it named, holding each of them until the
  // transaction ends, so none is moved or removed before this one commits. A checked write looks
  // its path up before its transaction and lands only while the path still leads where it looked:
  // a file, or a directory above it, moved elsewhere since then takes no write meant for the path.
  virtual Result<bool> entries_stand(std::span<const EntrySeen> seen) = 0;

  // Stores one trash entry in the transaction's workspace; returns its id. A replacement of the
  // working tree keeps the bodies it discards this way, so they are kept exactly when it commits.
  virtual Result<std::int64_t> push_trash(const TrashInit& init) = 0;
  // As the store's: removes the trash entry id of the transaction's workspace; whether there was
  // one. A restore drops its entry in the transaction that puts the entry back.
  virtual Result<bool> delete_trash(std::int64_t id) = 0;
  // As the store's set_owner: each id given replaces the inode's; ctime now.
  virtual Result<void> set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                 std::optional<std::uint32_t> gid) = 0;

  // ---- Reads of the tree, as this transaction sees it ----------------------------------------
  //
  // As the store's. A checkout that plans inside its transaction reads the tree through them.

  virtual Result<std::vector<DirEntry>> list_dir(std::int64_t dir) = 0;
  virtual Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) = 0;
  virtual Result<std::optional<std::string>> get_symlink(std::int64_t ino) = 0;
  // As get_inodes, holding each row found until the transaction ends, so that no other
  // transaction changes or removes one of them before this one commits. A commit that lands
  // long after its walk relies on the bodies the files it walked still hold.
  virtual Result<std::vector<Inode>> hold_inodes(std::span<const std::int64_t> inos) = 0;

  // ---- Reads of refs and configuration, held until the transaction ends ----------------------
  //
  // As the store's. A call that plans and applies inside an exclusive transaction reads what it
  // acts on (the working tree's generation, HEAD, a branch) through these, so nothing it read can
  // move before it commits: besides the transaction's own exclusion, the row read stays locked
  // (where the backend locks rows), so a compare-and-set made outside transactions waits for it.

  virtual Result<std::optional<std::string>> get_ref(std::string_view name) = 0;
  virtual Result<std::optional<std::string>> get_config(std::string_view key) = 0;
  // As get_config, holding nothing beyond what the transaction itself holds: for a value whose
  // every writer changes it only in an exclusive transaction (begin_exclusive), which no other
  // transaction of the workspace runs beside, so it cannot move while this one is open. The
  // permission generation is read this way, so checked writes never queue on its row.
  virtual Result<std::optional<std::string>> read_config(std::string_view key);

  // ---- Grants, write policies, suggestions and live markers, as the store's ------------------
  //
  // A change to grants is judged and stored in one transaction (a granter who just lost the right
  // hands nothing on), and a checked proposal or co-editing open lands in the transaction that
  // confirms the grants it was judged under.

  virtual Result<void> set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                               std::int64_t granted_at, std::optional<std::int64_t> granted_by) = 0;
  virtual Result<bool> remove_acl(std::int64_t actor, std::string_view path_prefix) = 0;
  virtual Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) = 0;
  // What decides one actor's permissions, as this transaction sees it: its grants in this
  // workspace and its write policy (Direct for no such actor). A checked call whose grant
  // generation moved judges its decision again from them inside the transaction that acts.
  virtual Result<std::vector<AclGrant>> list_acl(std::int64_t actor) = 0;
  virtual Result<WritePolicy> write_policy_of(std::int64_t actor) = 0;
  virtual Result<std::int64_t> create_suggestion(const SuggestionInit& init,
                                                 std::int64_t created_ts) = 0;
  virtual Result<void> set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                    std::int64_t actor,
                                    std::optional<std::string_view> content_hash,
                                    std::int64_t since,
                                    std::optional<std::int64_t> checkpointed_at) = 0;

  // ---- Inode times ---------------------------------------------------------------------------

  // Sets the inode's mtime to the given Unix seconds, or to now when none, and its ctime to now.
  // Adding, removing or renaming an entry stamps its directory this way in the same transaction,
  // so clients that cache listings by the directory's times see the change. An unknown ino is no
  // error.
  virtual Result<void> set_times(std::int64_t ino, std::optional<std::int64_t> mtime) = 0;
  // As the store's set_mode: the low 12 bits of the mode become those of perms; ctime now. A
  // checkout that keeps a directory gives it the tree's permission bits this way.
  virtual Result<void> set_mode(std::int64_t ino, std::uint32_t perms) = 0;
};

// A read-only view of the metadata as of the moment it began: every read through it sees the
// database as it was then, whatever commits meanwhile. Reads are addressed as the store's (inodes
// by number alone, the rest by the workspace of the handle that began it). The garbage collector's
// mark reads a workspace's roots through one, so that a file moved, linked, committed or checked
// out beside it is met at one place or the other, never missed between two reads.
//
// Writers go on beside it (SQLite: a read transaction on a connection of its own, in write-ahead
// log mode; a database without a log of its own, in memory, holds the shared connection instead,
// so its writers wait; PostgreSQL: a REPEATABLE READ READ ONLY transaction, which takes no lock a
// writer waits for). What it costs them is what the backend keeps for it until it ends: SQLite
// cannot restart its log while the view reads from it (the log grows by what is committed
// meanwhile), PostgreSQL cannot vacuum row versions it may still see. Destroying it ends it. It is
// used by the thread that began it, which calls no other operation of an in-memory SQLite
// database before ending it.
class MetaSnapshot {
 public:
  virtual ~MetaSnapshot() = default;

  virtual Result<std::vector<std::pair<std::string, std::string>>> list_refs() = 0;
  virtual Result<std::optional<std::string>> get_config(std::string_view key) = 0;
  virtual Result<std::vector<DirEntry>> list_dir(std::int64_t dir) = 0;
  virtual Result<std::vector<Inode>> get_inodes(std::span<const std::int64_t> inos) = 0;
  virtual Result<std::vector<Suggestion>> list_suggestions(
      std::optional<SuggestionStatus> status, std::optional<std::string_view> path) = 0;
  // The content hash of every trash entry that has one, across all workspaces.
  virtual Result<std::vector<Hash>> trash_content_hashes() = 0;
};

}  // namespace vantrel
