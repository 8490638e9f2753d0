// Checkout and working-tree materialisation: plan a tree from the content store, then replace the
// working tree with it inside one metadata transaction.
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/ordered_window.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel {

using namespace versioning;
using engine::detail::checkpoint;

namespace {

// An object the plan still needs after the tree walk: a file's manifest (for its size) or a
// link's target, and where its answer goes.
struct Pending {
  std::size_t dir;
  std::size_t entry;
  Hash hash;
  bool symlink;
};

// What one distinct object fetch gave: the manifest's total, or the target text.
struct Fetched {
  std::uint64_t size = 0;
  std::string target;
};

}  // namespace

Result<MaterializePlan> Fs::plan_materialize(const Hash& tree) const {
  MaterializePlan plan;
  std::vector<Pending> pending;
  // The walk stops at its first failure; objects met before it are still fetched below, since a
  // failure among them comes earlier in walk order and is the one to report.
  std::optional<VantrelError> walk_error;

  struct Frame {
    Tree tree;
    std::size_t dir;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  {
    Result<Tree> top = load_tree_opt(tree);
    if (!top.ok()) return std::move(top).error();
    plan.dirs.emplace_back();
    plan.dirs[0].reserve(top->entries.size());
    stack.push_back({std::move(top).value(), 0});
  }
  while (!stack.empty() && !walk_error) {
    Frame& f = stack.back();
    if (f.next == f.tree.entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t dir = f.dir;
    TreeEntry& e = f.tree.entries[f.next++];
    if (Result<void> ok = engine::validate_component(e.name); !ok.ok()) {
      walk_error = std::move(ok).error();
      break;
    }
    const std::size_t at = plan.dirs[dir].size();
    switch (e.kind) {
      case TreeEntry::kDir: {
        Result<Tree> child = load_tree_opt(e.hash);
        if (!child.ok()) {
          walk_error = std::move(child).error();
          break;
        }
        const std::size_t index = plan.dirs.size();
        plan.dirs[dir].push_back({std::move(e.name), e.mode, PlanDir{index}});
        plan.dirs.emplace_back();
        plan.dirs[index].reserve(child->entries.size());
        stack.push_back({std::move(child).value(), index});  // invalidates f
        break;
      }
      case TreeEntry::kSymlink:
        pending.push_back({dir, at, e.hash, true});
        plan.dirs[dir].push_back({std::move(e.name), e.mode, PlanSymlink{}});
        break;
      default:
        pending.push_back({dir, at, e.hash, false});
        plan.dirs[dir].push_back({std::move(e.name), e.mode, PlanFile{0, e.hash}});
        break;
    }
  }

  // Each distinct object once, several in flight, results taken in walk order.
  using Key = std::pair<Hash, bool>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<Hash>()(k.first) ^ static_cast<std::size_t>(k.second);
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> slot_of;
  std::vector<Key> order;
  for (const Pending& p : pending) {
    if (slot_of.emplace(Key{p.hash, p.symlink}, order.size()).second) {
      order.emplace_back(p.hash, p.symlink);
    }
  }
  std::vector<Fetched> fetched(order.size());
  {
    rt::OrderedWindow<Result<Fetched>> window(engine::fetch_concurrency(),
                                              [](const Result<Fetched>& r) { return !r.ok(); });
    auto fetch = [store = content](Key key) -> Result<Fetched> {
      VANTREL_TRY_ASSIGN(Bytes bytes, store->get(key.first));
      Fetched out;
      if (key.second) {
        out.target = text::utf8_lossy(bytes.span());
        // A history made elsewhere may hold such a link; refused before the transaction opens.
        VANTREL_TRY(engine::validate_symlink_target(out.target));
      } else {
        VANTREL_TRY_ASSIGN(Manifest m, Manifest::decode(bytes));
        out.size = m.total;
      }
      return out;
    };
    std::size_t taken = 0;
    auto take = [&]() -> Result<void> {
      std::optional<Result<Fetched>> r = window.pop();
      if (!r) return VantrelError::cancelled();
      if (!r->ok()) return std::move(*r).error();
      fetched[taken++] = std::move(*r).value();
      return {};
    };
    for (const Key& key : order) {
      if (window.full()) VANTREL_TRY(take());
      if (!window.push([fetch, key] { return fetch(key); })) break;
    }
    while (!window.empty())
      VANTREL_TRY(take());
    if (taken != order.size()) return VantrelError::cancelled();
  }
  if (walk_error) return std::move(*walk_error);

  for (const Pending& p : pending) {
    Fetched& got = fetched[slot_of.at(Key{p.hash, p.symlink})];
    PlanNode& node = plan.dirs[p.dir][p.entry].node;
    if (p.symlink) {
      std::get<PlanSymlink>(node).target = got.target;
    } else {
      std::get<PlanFile>(node).size = got.size;
    }
  }
  return plan;
}

Result<void> Fs::apply_plan_into_txn(MetaTxn& txn, const MaterializePlan& plan,
                                     std::int64_t parent) const {
  if (plan.dirs.empty()) return {};
  struct Frame {
    std::size_t dir;
    std::int64_t ino;
    std::size_t next = 0;
  };
  std::vector<Frame> stack{{0, parent}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const std::vector<PlanEntry>& entries = plan.dirs[f.dir];
    if (f.next == entries.size()) {
      stack.pop_back();
      continue;
    }
    const PlanEntry& e = entries[f.next++];
    const std::int64_t at = f.ino;
    if (const auto* file = std::get_if<PlanFile>(&e.node)) {
      VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::File, e.mode, 0, 0));
      VANTREL_TRY(txn.set_content(ino, file->hash, file->size));
      VANTREL_TRY(txn.add_dentry(at, e.name, ino));
    } else if (const auto* link = std::get_if<PlanSymlink>(&e.node)) {
      VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::Symlink, e.mode, 0, 0));
      VANTREL_TRY(txn.set_symlink(ino, link->target));
      VANTREL_TRY(txn.add_dentry(at, e.name, ino));
    } else {
      const std::size_t child = std::get<PlanDir>(e.node).index;
      VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::Dir, e.mode, 0, 0));
      VANTREL_TRY(txn.add_dentry(at, e.name, ino));
      stack.push_back({child, ino});  // invalidates f
    }
  }
  return {};
}

Result<void> Fs::replace_working_tree_in(MetaTxn& txn, const MaterializePlan& plan) const {
  VANTREL_TRY(txn.truncate_tree());
  VANTREL_TRY(apply_plan_into_txn(txn, plan, root));
  // The root's listing changed: stamp it like every other change of a directory's entries.
  return txn.set_times(root, std::nullopt);
}

Result<void> Fs::replace_working_tree(const Hash& tree) const {
  VANTREL_TRY_ASSIGN(MaterializePlan plan, plan_materialize(tree));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
  VANTREL_TRY(replace_working_tree_in(*txn, plan));
  VANTREL_TRY(checkpoint());
  return txn->commit();
}

namespace {

Result<void> ensure_checkout_name(std::string_view name) {
  VANTREL_TRY(engine::validate_ref_name(name));
  // HEAD would end up naming itself, MERGE_HEAD a ref this very checkout deletes.
  if (name == kHeadRef || name == kMergeHeadRef) {
    return VantrelError::InvalidArgument(fmt("cannot check out {:?}: it is not a branch", name));
  }
  return {};
}

// The rest of a checkout once the branch is settled inside txn: the working tree, the merge
// state and HEAD.
Result<void> switch_in(const Fs& fs, MetaTxn& txn, std::string_view name,
                       const MaterializePlan& plan) {
  VANTREL_TRY(fs.replace_working_tree_in(txn, plan));
  VANTREL_TRY(txn.delete_ref(kMergeHeadRef));
  VANTREL_TRY(txn.clear_conflicts());
  return txn.set_ref(kHeadRef, fmt("{}{}", kBranchPrefix, name));
}

}  // namespace

Result<void> Fs::checkout(std::string_view name) const {
  return retry::retrying("checkout", [&]() -> Result<void> {
    VANTREL_TRY(ensure_checkout_name(name));
    VANTREL_TRY(ensure_commits_enabled());
    VANTREL_TRY_ASSIGN(std::optional<std::string> value, meta->get_ref(name));
    if (!value) return VantrelError::NotFound(fmt("branch {}", name));
    const std::optional<Hash> target = Hash::from_hex(*value);
    if (!target) return VantrelError::Metadata("bad ref value");
    VANTREL_TRY_ASSIGN(Commit commit, commit_at(*target));
    VANTREL_TRY_ASSIGN(MaterializePlan plan, plan_materialize(commit.tree));

    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    // The branch must still hold the commit just planned, or HEAD would name a branch whose
    // commit is not the working tree's.
    VANTREL_TRY_ASSIGN(bool same, txn->cas_ref(name, *value, *value));
    if (!same) {
      (void)txn->rollback();
      return VantrelError::Conflict(fmt("branch {} moved concurrently; retry the checkout", name));
    }
    VANTREL_TRY(switch_in(*this, *txn, name, plan));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    return mirror_refs_post_commit();
  });
}

Result<bool> Fs::cas_branch_checkout(std::string_view name, const std::optional<Hash>& expected,
                                     const Hash& next) const {
  VANTREL_TRY(ensure_checkout_name(name));
  VANTREL_TRY(ensure_commits_enabled());
  VANTREL_TRY_ASSIGN(Commit commit, commit_at(next));
  VANTREL_TRY_ASSIGN(MaterializePlan plan, plan_materialize(commit.tree));
  std::optional<std::string> expected_hex;
  if (expected) expected_hex = expected->to_hex();
  const std::string next_hex = next.to_hex();
  return retry::retrying("checkout", [&]() -> Result<bool> {
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    // A branch moved apart from its working tree leaves a workspace whose every committed file
    // reads as deleted: both change in this one transaction or neither does.
    VANTREL_TRY_ASSIGN(bool swapped, txn->cas_ref(name, expected_hex, next_hex));
    if (!swapped) {
      (void)txn->rollback();
      return false;
    }
    VANTREL_TRY(switch_in(*this, *txn, name, plan));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    VANTREL_TRY(mirror_refs_post_commit());
    return true;
  });
}

}  // namespace vantrel
