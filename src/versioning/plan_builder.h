// Builds a MaterializePlan from tree objects: the lists of entries to create, each directory with
// its own list, and the sizes and link targets the entries need. Used by planning a whole tree and
// by the planning of a working-tree update, which asks it for the new subtrees only. One builder
// belongs to one planning call on one thread. Given a memo, it reads trees, manifest totals and
// link targets through it and records there what it fetched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine.h"
#include "versioning/history.h"
#include "versioning/object_memo.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning {

// The first name that a tree's directory holds twice, if any: creating it would be refused, so
// planning refuses it first, and a name found taken while applying was taken since.
std::optional<std::string_view> twice_named(const std::vector<TreeEntry>& entries);

class PlanBuilder {
 public:
  PlanBuilder(const Fs& fs, MaterializePlan& plan, ObjectMemo* memo = nullptr)
      : fs_(fs), plan_(plan), memo_(memo) {}

  // Appends a list holding entries, each directory planned completely (trees read depth first)
  // before its next sibling; the list's index in the plan. After the first failure (a name that
  // is not a path component, a tree that cannot be read) the walk stops and later calls add
  // nothing.
  std::size_t add(std::vector<TreeEntry> entries);
  // Records a failure met by the caller's own walk, as if the walk had met it here.
  void fail(VantrelError error);
  bool failed() const { return walk_error_.has_value(); }

  // Fetches the manifests of files whose size is not in known (by manifest address) and the
  // targets of links, several at a time, and fills them in; what the memo serves is not fetched.
  // The first failure in walk order: a fetch met before the walk's failure, else the walk's
  // failure.
  Result<void> finish(const std::unordered_map<Hash, std::uint64_t>& known);

 private:
  struct Pending {
    std::size_t dir;
    std::size_t entry;
    Hash hash;
    bool symlink;
  };

  Result<std::shared_ptr<const Tree>> load(const Hash& tree);

  const Fs& fs_;
  MaterializePlan& plan_;
  ObjectMemo* memo_;
  std::vector<Pending> pending_;
  std::optional<VantrelError> walk_error_;
};

}  // namespace vantrel::versioning
