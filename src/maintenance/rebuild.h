// Recovery from the content store alone: the scan of every object, the decisions that turn it
// into branches and a checkout, and the report both scan() and rebuild() return.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/hash.h"
#include "versioning/commit_object.h"
#include "versioning/ref_snapshot.h"

namespace vantrel {

// The workspace a ref snapshot without the workspace pseudo-ref belongs to.
inline constexpr std::string_view kDefaultWorkspaceName = "default";

struct RebuildReport {
  std::uint64_t objects_scanned = 0;
  std::uint64_t corrupt = 0;  // listed objects whose read failed
  std::uint64_t commits_found = 0;
  bool used_mirror = false;
  // (branch, tip commit's hex), every workspace in one list, in the order written.
  std::vector<std::pair<std::string, std::string>> branches;
  std::optional<std::string> checked_out;
  std::uint64_t dirs = 0;
  std::uint64_t files = 0;
  std::uint64_t symlinks = 0;
  std::uint64_t unsupported = 0;
  // Distinct (kind name, version) pairs of the newer-format objects, sorted.
  std::vector<std::pair<std::string, std::uint8_t>> unsupported_kinds;

  friend bool operator==(const RebuildReport&, const RebuildReport&) = default;
};

struct ContentScan {
  // Every decodable commit whose tree object is present.
  std::map<Hash, Commit> commits;
  // Per workspace name, the decodable snapshot with the highest generation (the first listed on
  // a tie).
  std::map<std::string, RefSnapshot> snapshots;
  // The version byte of each newer-format commit, and of each newer-format snapshot in listing
  // order.
  std::map<Hash, std::uint8_t> unsupported_commits;
  std::vector<std::uint8_t> unsupported_snapshots;

  // UnsupportedFormat when a rebuild would lose objects of a newer format: any such snapshot, or
  // a such commit that a kept snapshot names (any such commit when no snapshot was kept).
  std::optional<VantrelError> blocking_unsupported() const;
};

using BranchList = std::vector<std::pair<std::string, Hash>>;

struct MirrorBranches {
  BranchList branches;
  std::optional<std::string> head;  // the branch HEAD names, when it names a valid one
};

// The branches of a snapshot's refs that survive in commits, and the branch HEAD names.
MirrorBranches resolve_mirror(const std::vector<std::pair<std::string, std::string>>& refs,
                              const std::map<Hash, Commit>& commits);
// The commits nothing kept names as a parent: one is "main"; several are "recovered-1", ... in
// the order of their hex text.
BranchList infer_heads(const std::map<Hash, Commit>& commits);
// The HEAD branch when it is among the branches, else "main" when present, else the first.
std::optional<std::string> pick_checkout(const BranchList& branches,
                                         const std::optional<std::string>& head);

}  // namespace vantrel
