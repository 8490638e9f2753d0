// SqliteMetadataStore: the namespace, ref, configuration, workspace, conflict and lock operations,
// each on the statement road (blocking section, the connection's lock, fresh statements).
#include <algorithm>

#include "sqlite/sqlite_store.h"
#include "sqlite/statements.h"

namespace vantrel::sqlite {

// Every wrapper here passes its arguments unchanged to the stmt function of the same name inside
// with_db. The workspace-scoped ones add workspace_id_, so handles made by with_workspace differ
// only in that id.
Result<std::optional<Inode>> SqliteMetadataStore::get_inode(std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::get_inode(db, ino); });
}

Result<std::vector<Inode>> SqliteMetadataStore::get_inodes(std::span<const std::int64_t> inos) {
  // An empty request returns an empty vector without taking the connection or running any SQL.
  if (inos.empty()) return std::vector<Inode>();
  return with_db([&](sqlite3* db) { return stmt::get_inodes(db, inos); });
}

Result<std::int64_t> SqliteMetadataStore::create_inode(InodeKind kind, std::uint32_t mode,
                                                       std::uint32_t uid, std::uint32_t gid) {
  // The inode is recorded under this handle's workspace, which is what workspace_usage later
  // counts.
  return with_db(
      [&](sqlite3* db) { return stmt::create_inode(db, workspace_id_, kind, mode, uid, gid); });
}

Result<void> SqliteMetadataStore::set_content(std::int64_t ino, const std::optional<Hash>& content,
                                              std::uint64_t size) {
  return with_db([&](sqlite3* db) { return stmt::set_content(db, ino, content, size); });
}

Result<void> SqliteMetadataStore::set_nlink(std::int64_t ino, std::int64_t nlink) {
  return with_db([&](sqlite3* db) { return stmt::set_nlink(db, ino, nlink); });
}

Result<void> SqliteMetadataStore::set_mode(std::int64_t ino, std::uint32_t perms) {
  return with_db([&](sqlite3* db) { return stmt::set_mode(db, ino, perms); });
}

Result<void> SqliteMetadataStore::set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                            std::optional<std::uint32_t> gid) {
  return with_db([&](sqlite3* db) { return stmt::set_owner(db, ino, uid, gid); });
}

Result<void> SqliteMetadataStore::delete_inode(std::int64_t ino) {
  // One transaction, so a failure part-way never leaves an inode without its link target.
  return with_db([&](sqlite3* db) {
    // BEGIN IMMEDIATE takes the write lock before the first deletion, and in_transaction ends the
    // transaction whether the deletions succeed or fail.
    return in_transaction(db, "BEGIN IMMEDIATE", [&] { return stmt::delete_inode(db, ino); });
  });
}

Result<std::optional<std::int64_t>> SqliteMetadataStore::lookup(std::int64_t parent,
                                                                std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::lookup(db, parent, name); });
}

Result<std::optional<Inode>> SqliteMetadataStore::lookup_inode(std::int64_t parent,
                                                               std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::lookup_inode(db, parent, name); });
}

Result<void> SqliteMetadataStore::add_dentry(std::int64_t parent, std::string_view name,
                                             std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::add_dentry(db, parent, name, ino); });
}

Result<void> SqliteMetadataStore::remove_dentry(std::int64_t parent, std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::remove_dentry(db, parent, name); });
}

Result<std::vector<DirEntry>> SqliteMetadataStore::list_dir(std::int64_t dir) {
  return with_db([&](sqlite3* db) { return stmt::list_dir(db, dir); });
}

Result<std::vector<DirEntry>> SqliteMetadataStore::list_dir_page(
    std::int64_t dir, std::optional<std::string_view> after, std::uint64_t limit) {
  return with_db([&](sqlite3* db) { return stmt::list_dir_page(db, dir, after, limit); });
}

Result<std::optional<std::string>> SqliteMetadataStore::dentry_name(std::int64_t parent,
                                                                    std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::dentry_name(db, parent, ino); });
}

Result<std::vector<std::pair<std::int64_t, std::string>>> SqliteMetadataStore::dentry_names(
    std::int64_t parent, std::span<const std::int64_t> inos) {
  return with_db([&](sqlite3* db) { return stmt::dentry_names(db, parent, inos); });
}

Result<std::optional<std::int64_t>> SqliteMetadataStore::parent_of(std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::parent_of(db, ino); });
}

Result<std::uint64_t> SqliteMetadataStore::child_count(std::int64_t dir) {
  return with_db([&](sqlite3* db) { return stmt::child_count(db, dir); });
}

Result<Usage> SqliteMetadataStore::workspace_usage() {
  return with_db([&](sqlite3* db) { return stmt::workspace_usage(db, workspace_id_); });
}

Result<Usage> SqliteMetadataStore::subtree_usage(std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::subtree_usage(db, ino); });
}

Result<std::optional<Bytes>> SqliteMetadataStore::get_xattr(std::int64_t ino,
                                                            std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::get_xattr(db, ino, name); });
}

Result<void> SqliteMetadataStore::set_xattr(std::int64_t ino, std::string_view name,
                                            std::span<const std::uint8_t> value) {
  return with_db([&](sqlite3* db) { return stmt::set_xattr(db, ino, name, value); });
}

Result<bool> SqliteMetadataStore::remove_xattr(std::int64_t ino, std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::remove_xattr(db, ino, name); });
}

Result<std::vector<std::string>> SqliteMetadataStore::list_xattrs(std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::list_xattrs(db, ino); });
}

Result<void> SqliteMetadataStore::set_symlink(std::int64_t ino, std::string_view target) {
  return with_db([&](sqlite3* db) { return stmt::set_symlink(db, ino, target); });
}

Result<std::optional<std::string>> SqliteMetadataStore::get_symlink(std::int64_t ino) {
  return with_db([&](sqlite3* db) { return stmt::get_symlink(db, ino); });
}

// ---- Refs, configuration, workspaces, conflicts, locks -----------------------------------------

Result<std::optional<std::string>> SqliteMetadataStore::get_ref(std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::get_ref(db, workspace_id_, name); });
}

Result<void> SqliteMetadataStore::set_ref(std::string_view name, std::string_view value) {
  return with_db([&](sqlite3* db) { return stmt::set_ref(db, workspace_id_, name, value); });
}

Result<bool> SqliteMetadataStore::cas_ref(std::string_view name,
                                          std::optional<std::string_view> expected,
                                          std::string_view new_value) {
  // expected and new_value pass through unchanged. The compare and the write happen in the one
  // stmt call under the connection's lock, which is what lets exactly one of several racing
  // threads win.
  return with_db(
      [&](sqlite3* db) { return stmt::cas_ref(db, workspace_id_, name, expected, new_value); });
}

Result<void> SqliteMetadataStore::delete_ref(std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::delete_ref(db, workspace_id_, name); });
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteMetadataStore::list_refs() {
  return with_db([&](sqlite3* db) { return stmt::list_refs(db, workspace_id_); });
}

Result<std::optional<std::string>> SqliteMetadataStore::get_config(std::string_view key) {
  return with_db([&](sqlite3* db) { return stmt::get_config(db, workspace_id_, key); });
}

Result<MetadataStore::SeenConfirmed> SqliteMetadataStore::confirm_seen(std::string_view key,
                                                                       const ReadSeen& seen) {
  // Checks that everything an earlier read saw still holds. It also reads the config value at key
  // from the same snapshot, first, so the value is filled in even when stands comes back false.
  // The checks run cheapest first: named entries, then inodes, then whole listings. The first
  // mismatch returns at once.
  return with_db([&](sqlite3* db) -> Result<SeenConfirmed> {
    // One read transaction: its statements see one state of the file, whatever other processes
    // commit meanwhile; writers of this process wait for the connection.
    VANTREL_TRY(exec_batch(db, "BEGIN"));
    // An immediately invoked lambda, so every early return, whether a mismatch or a failed
    // VANTREL_TRY, ends up at the one place that decides between rollback and commit.
    Result<SeenConfirmed> out = [&]() -> Result<SeenConfirmed> {
      SeenConfirmed confirmed;
      VANTREL_TRY_ASSIGN(confirmed.value, stmt::get_config(db, workspace_id_, key));
      for (const ReadSeen::Entry& entry : seen.entries) {
        VANTREL_TRY_ASSIGN(const bool stands,
                           stmt::entry_names(db, entry.parent, entry.name, entry.ino));
        if (!stands) {
          confirmed.stands = false;
          return confirmed;
        }
      }
      // With no seen inodes there is nothing to fetch, so the query is skipped.
      if (!seen.inodes.empty()) {
        std::vector<std::int64_t> inos;
        inos.reserve(seen.inodes.size());
        for (const Inode& inode : seen.inodes)
          inos.push_back(inode.ino);
        VANTREL_TRY_ASSIGN(const std::vector<Inode> now, stmt::get_inodes(db, inos));
        for (const Inode& inode : seen.inodes) {
          // Found by ino, not by index, because the order of get_inodes' result is not relied on.
          // For example, seen inodes 5 and 9 against a result holding only 9: 5 is not found, so
          // stands becomes false.
          const auto found = std::find_if(now.begin(), now.end(),
                                          [&](const Inode& n) { return n.ino == inode.ino; });
          // Compares the whole Inode with ==, so any difference its operator== detects counts as a
          // change, not only a change of content.
          if (found == now.end() || !(*found == inode)) {
            confirmed.stands = false;
            return confirmed;
          }
        }
      }
      for (const auto& [dir, listing] : seen.listings) {
        VANTREL_TRY_ASSIGN(const std::vector<DirEntry> now, stmt::list_dir(db, dir));
        // Compares the whole vector, so an added, removed or reordered entry all mean the listing
        // no longer stands.
        if (now != listing) {
          confirmed.stands = false;
          return confirmed;
        }
      }
      return confirmed;
    }();
    // On any error, rollback_if_open ends the read transaction so the connection is not left
    // inside it, and the error is returned unchanged.
    if (!out.ok()) {
      rollback_if_open(db);
      return out;
    }
    // COMMIT here only ends the read snapshot. If it fails, that error replaces an otherwise good
    // result.
    VANTREL_TRY(exec_batch(db, "COMMIT"));
    return out;
  });
}

// Re-checks each step of walked. If every step still stands, it reads the config value at key and
// the listing of dir, all in one snapshot.
Result<MetadataStore::WalkedListing> SqliteMetadataStore::list_dir_walked(
    std::string_view key, std::int64_t dir, std::span<const ReadSeen::Entry> walked) {
  return with_db([&](sqlite3* db) -> Result<WalkedListing> {
    // One read transaction, as confirm_seen: the walk, the listing and the value are of one state
    // of the file.
    VANTREL_TRY(exec_batch(db, "BEGIN"));
    Result<WalkedListing> out = [&]() -> Result<WalkedListing> {
      WalkedListing read;
      for (const ReadSeen::Entry& entry : walked) {
        VANTREL_TRY_ASSIGN(const bool stands,
                           stmt::entry_names(db, entry.parent, entry.name, entry.ino));
        // A step that no longer stands returns before the value or the listing is read, so both
        // stay as WalkedListing default-constructs them.
        if (!stands) return read;
      }
      VANTREL_TRY_ASSIGN(read.value, stmt::get_config(db, workspace_id_, key));
      VANTREL_TRY_ASSIGN(read.listing, stmt::list_dir(db, dir));
      return read;
    }();
    if (!out.ok()) {
      rollback_if_open(db);
      return out;
    }
    VANTREL_TRY(exec_batch(db, "COMMIT"));
    return out;
  });
}

Result<void> SqliteMetadataStore::set_config(std::string_view key, std::string_view value) {
  return with_db([&](sqlite3* db) { return stmt::set_config(db, workspace_id_, key, value); });
}

Result<std::int64_t> SqliteMetadataStore::bump_counter(std::string_view key) {
  // The read, the integer check and the write back all happen inside one stmt call. Even so, bumps
  // from a second open of the same file can meet SQLite's busy locking, which the concurrency test
  // absorbs with retry::retrying.
  return with_db([&](sqlite3* db) { return stmt::bump_counter(db, workspace_id_, key); });
}

Result<WorkspaceRoot> SqliteMetadataStore::create_workspace(std::string_view name) {
  // There is no transaction at this level. Even so, a refused duplicate name leaves no new inode
  // in the file, as the Workspaces test checks.
  return with_db([&](sqlite3* db) { return stmt::create_workspace(db, name); });
}

Result<std::optional<WorkspaceRoot>> SqliteMetadataStore::lookup_workspace(std::string_view name) {
  return with_db([&](sqlite3* db) { return stmt::lookup_workspace(db, name); });
}

Result<std::vector<WorkspaceInfo>> SqliteMetadataStore::list_workspaces() {
  return with_db([&](sqlite3* db) { return stmt::list_workspaces(db); });
}

Result<void> SqliteMetadataStore::truncate_tree() {
  // One transaction: another connection never sees a half-emptied tree, and a failure keeps it.
  return with_db([&](sqlite3* db) {
    // truncate_workspace_tree empties only this workspace's tree. The root inode stays, but its
    // entries and attributes go, while refs and configuration are kept.
    return in_transaction(db, "BEGIN IMMEDIATE",
                          [&] { return truncate_workspace_tree(db, workspace_id_); });
  });
}

Result<void> SqliteMetadataStore::set_conflict(std::string_view path, std::string_view kind) {
  return with_db([&](sqlite3* db) { return stmt::set_conflict(db, workspace_id_, path, kind); });
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteMetadataStore::list_conflicts() {
  return with_db([&](sqlite3* db) { return stmt::list_conflicts(db, workspace_id_); });
}

Result<void> SqliteMetadataStore::clear_conflicts() {
  return with_db([&](sqlite3* db) { return stmt::clear_conflicts(db, workspace_id_); });
}

Result<bool> SqliteMetadataStore::acquire_lock(std::string_view path, std::string_view owner,
                                               std::int64_t now) {
  // The caller supplies now; this store reads no clock of its own for locks.
  return with_db(
      [&](sqlite3* db) { return stmt::acquire_lock(db, workspace_id_, path, owner, now); });
}

Result<bool> SqliteMetadataStore::release_lock(std::string_view path, std::string_view owner) {
  return with_db([&](sqlite3* db) { return stmt::release_lock(db, workspace_id_, path, owner); });
}

Result<bool> SqliteMetadataStore::claim_lock(std::string_view path, std::string_view owner,
                                             std::int64_t now, std::int64_t stale_before) {
  return with_db([&](sqlite3* db) {
    return stmt::claim_lock(db, workspace_id_, path, owner, now, stale_before);
  });
}

Result<std::vector<LockInfo>> SqliteMetadataStore::list_locks() {
  return with_db([&](sqlite3* db) { return stmt::list_locks(db, workspace_id_); });
}

}  // namespace vantrel::sqlite
