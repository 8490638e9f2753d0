// The ref names and workspace configuration keys that versioning reads and writes.
#pragma once

#include <string_view>

namespace vantrel::versioning {

// The workspace's position: "ref:" + branch name, or a bare commit hash when detached.
inline constexpr std::string_view kHeadRef = "HEAD";
// The commit a conflicted merge is bringing in; exists only until the next commit or checkout.
inline constexpr std::string_view kMergeHeadRef = "MERGE_HEAD";
// What a symbolic ref value starts with; the branch name follows directly.
inline constexpr std::string_view kBranchPrefix = "ref:";
// The branch a fresh workspace's HEAD names.
inline constexpr std::string_view kDefaultBranch = "main";

// "off", "native" or "git".
inline constexpr std::string_view kVersioningKey = "versioning";
// Counter: the generation of the newest ref snapshot (first value 1).
inline constexpr std::string_view kRefsMirrorGenKey = "refs_mirror_gen";
// Hex hash of the ref snapshot written last.
inline constexpr std::string_view kRefsMirrorKey = "refs_mirror";
// The retry helper's label for the mirror.
inline constexpr std::string_view kMirrorOp = "mirror_refs";

}  // namespace vantrel::versioning
