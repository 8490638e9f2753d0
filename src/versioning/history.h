// The values of the history views and of branch work: changed paths, log rows, the planned working
// tree of a checkout, merge conflicts and merge outcomes. Plain values: any thread may copy them;
// nothing here touches a store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/hash.h"
#include "core/records.h"
#include "core/trash.h"
#include "versioning/tree_object.h"

namespace vantrel {

// How a path differs between an old and a new side.
enum class DiffStatus : std::uint8_t { Added = 0, Modified = 1, Deleted = 2 };

// "added", "modified", "deleted".
std::string_view to_string(DiffStatus status);

// One changed file or symbolic link: "/" and the names from the root joined by "/".
struct DiffEntry {
  std::string path;
  DiffStatus status = DiffStatus::Added;

  friend bool operator==(const DiffEntry&, const DiffEntry&) = default;
};

// One row of the log.
struct CommitInfo {
  Hash hash;
  std::string author;
  std::string message;
  std::int64_t timestamp = 0;
  std::vector<Hash> parents;

  friend bool operator==(const CommitInfo&, const CommitInfo&) = default;
};

// The planned working tree of one tree object. The plan is flat: dirs[0] lists the root's
// entries in the tree's order, and a directory entry names the listing of its own entries by
// index, so neither building nor dropping a plan recurses however deep the tree is.
struct PlanDir {
  std::size_t index = 0;  // into MaterializePlan::dirs
  friend bool operator==(const PlanDir&, const PlanDir&) = default;
};
struct PlanFile {
  std::uint64_t size = 0;  // the manifest's total
  Hash hash;               // the manifest, which becomes the inode's content
  friend bool operator==(const PlanFile&, const PlanFile&) = default;
};
struct PlanSymlink {
  std::string target;
  friend bool operator==(const PlanSymlink&, const PlanSymlink&) = default;
};
using PlanNode = std::variant<PlanDir, PlanFile, PlanSymlink>;

struct PlanEntry {
  std::string name;
  std::uint32_t mode = 0;
  PlanNode node;
  friend bool operator==(const PlanEntry&, const PlanEntry&) = default;
};

struct MaterializePlan {
  std::vector<std::vector<PlanEntry>> dirs;
};

// What turns the working tree into a target tree, read outside any transaction: only what differs.
// An entry whose kind, mode and body (a link's target) match the target's keeps its inode; a
// directory that stays a directory keeps its inode too (taking the target's permission bits) and
// is compared entry by entry. Everything else at a path is unlinked with its whole subtree and the
// target's entry is created afresh.
struct WorkingTreeUpdate {
  // An entry to unlink, as read: its inode and, for a directory, every inode below it are deleted.
  struct Unlink {
    std::int64_t parent = 0;
    std::string name;
    std::int64_t ino = 0;
    bool dir = false;
    bool linked = false;          // the inode had more than one name when read
    std::optional<Hash> content;  // a file's body as read; the inode goes only while it holds it
    bool gone = false;  // the entry named an inode that no longer exists: only the entry goes
    std::string path;   // a file's: its blame maps are kept under it (path_blame_key)
  };
  // One list of `fresh` created under an existing directory.
  struct Graft {
    std::int64_t parent = 0;
    std::size_t list = 0;
    std::string path;  // parent's ("" for the root)
  };
  std::vector<Unlink> unlinks;  // a directory's entry before the entries inside it
  std::vector<std::pair<std::int64_t, std::uint32_t>> modes;  // kept directories: new perm bits
  MaterializePlan fresh;
  std::vector<Graft> grafts;
  std::vector<std::int64_t> stamped;  // directories whose entries change, each once
  // The rows kept over the flat sidecars the update unlinks (replaced or removed): those with no
  // state go with their sidecar; one holding an open's state stays for the sidecar's return.
  std::vector<std::string> opened_rows;
  // While trash is on: the bodies the update loses, in working-tree walk order.
  std::optional<std::vector<TrashInit>> discarded;

  bool empty() const { return unlinks.empty() && modes.empty() && grafts.empty(); }
};

// One unresolved merge path: "content", "symlink", "type", "modify/delete" or "delete/modify".
struct Conflict {
  std::string path;
  std::string kind;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// How a merge ended: the branch already held theirs; it fast-forwarded to commit; a merge commit
// was written; or the merged tree was written with its conflicts and MERGE_HEAD.
struct MergeOutcome {
  enum class Kind : std::uint8_t { AlreadyUpToDate, FastForward, Merged, Conflicts };
  Kind kind = Kind::AlreadyUpToDate;
  std::optional<Hash> commit;       // FastForward and Merged
  std::vector<Conflict> conflicts;  // Conflicts, in the order the tree merge met them

  friend bool operator==(const MergeOutcome&, const MergeOutcome&) = default;
};

// "already_up_to_date", "fast_forward", "merged", "conflicts".
std::string_view to_string(MergeOutcome::Kind kind);

namespace version {

// The changed paths between two path maps, sorted by path bytes.
std::vector<DiffEntry> diff_maps(const std::map<std::string, Hash>& old_map,
                                 const std::map<std::string, Hash>& new_map);

}  // namespace version

namespace merge {

// Each entry by name; a later entry of one name replaces an earlier one.
std::map<std::string, TreeEntry> entry_map(const std::vector<TreeEntry>& entries);

}  // namespace merge

}  // namespace vantrel
