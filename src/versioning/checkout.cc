// Checkout and working-tree materialisation: plan a tree from the content store, then replace the
// working tree with it inside one metadata transaction.
#include <algorithm>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/log.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/ordered_window.h"
#include "versioning/commit_object.h"
#include "versioning/exclusive_road.h"
#include "versioning/history.h"
#include "versioning/object_memo.h"
#include "versioning/plan_builder.h"
#include "versioning/refs.h"
#include "versioning/take_back.h"
#include "versioning/tree_generation.h"
#include "versioning/tree_object.h"

namespace vantrel {

using namespace versioning;
using engine::detail::checkpoint;

namespace versioning {

namespace {

// What one distinct object fetch gave: the manifest's total, or the target text.
struct Fetched {
  std::uint64_t size = 0;
  std::string target;
};

}  // namespace

std::optional<std::string_view> twice_named(const std::vector<TreeEntry>& entries) {
  bool sorted = true;
  for (std::size_t i = 1; i < entries.size() && sorted; ++i)
    sorted = entries[i - 1].name < entries[i].name;
  if (sorted) return std::nullopt;  // stored trees are: strictly ascending names differ
  std::unordered_set<std::string_view> seen;
  for (const TreeEntry& e : entries)
    if (!seen.insert(e.name).second) return std::string_view(e.name);
  return std::nullopt;
}

std::size_t PlanBuilder::add(std::vector<TreeEntry> entries) {
  const std::size_t first = plan_.dirs.size();
  plan_.dirs.emplace_back();
  plan_.dirs[first].reserve(entries.size());
  if (walk_error_) return first;

  // Trees are shared with the memo, so entries are copied out of them, never moved.
  struct Frame {
    std::shared_ptr<const Tree> tree;
    std::size_t dir;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::make_shared<const Tree>(Tree{std::move(entries)}), first});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.tree->entries.size()) {
      stack.pop_back();
      continue;
    }
    const std::size_t dir = f.dir;
    const TreeEntry& e = f.tree->entries[f.next++];
    if (Result<void> ok = engine::validate_component(e.name); !ok.ok()) {
      walk_error_ = std::move(ok).error();
      break;
    }
    const std::size_t at = plan_.dirs[dir].size();
    switch (e.kind) {
      case TreeEntry::kDir: {
        Result<std::shared_ptr<const Tree>> child = load(e.hash);
        if (!child.ok()) {
          walk_error_ = std::move(child).error();
          break;
        }
        if (const std::optional<std::string_view> name = twice_named((*child)->entries)) {
          walk_error_ = VantrelError::AlreadyExists(std::string(*name));
          break;
        }
        const std::size_t index = plan_.dirs.size();
        plan_.dirs[dir].push_back({e.name, e.mode, PlanDir{index}});
        plan_.dirs.emplace_back();
        plan_.dirs[index].reserve((*child)->entries.size());
        stack.push_back({std::move(*child), index});  // invalidates f and e
        break;
      }
      case TreeEntry::kSymlink:
        pending_.push_back({dir, at, e.hash, true});
        plan_.dirs[dir].push_back({e.name, e.mode, PlanSymlink{}});
        break;
      default:
        pending_.push_back({dir, at, e.hash, false});
        plan_.dirs[dir].push_back({e.name, e.mode, PlanFile{0, e.hash}});
        break;
    }
    if (walk_error_) break;
  }
  return first;
}

Result<std::shared_ptr<const Tree>> PlanBuilder::load(const Hash& tree) {
  if (memo_) return memo_->tree(fs_, tree);
  VANTREL_TRY_ASSIGN(Tree loaded, fs_.load_tree_opt(tree));
  return std::make_shared<const Tree>(std::move(loaded));
}

void PlanBuilder::fail(VantrelError error) {
  if (!walk_error_) walk_error_ = std::move(error);
}

Result<void> PlanBuilder::finish(const std::unordered_map<Hash, std::uint64_t>& known) {
  // What the caller or the memo already knows is taken from there.
  auto known_size = [&](const Hash& manifest) -> std::optional<std::uint64_t> {
    if (auto it = known.find(manifest); it != known.end()) return it->second;
    if (memo_) return memo_->size(manifest);
    return std::nullopt;
  };
  auto known_target = [&](const Hash& link) -> const std::string* {
    return memo_ ? memo_->target(link) : nullptr;
  };
  // Each distinct object once, several in flight, results taken in walk order.
  using Key = std::pair<Hash, bool>;
  struct KeyHash {
    std::size_t operator()(const Key& k) const {
      return std::hash<Hash>()(k.first) ^ static_cast<std::size_t>(k.second);
    }
  };
  std::unordered_map<Key, std::size_t, KeyHash> slot_of;
  std::vector<Key> order;
  for (const Pending& p : pending_) {
    if (p.symlink ? known_target(p.hash) != nullptr : known_size(p.hash).has_value()) continue;
    if (slot_of.emplace(Key{p.hash, p.symlink}, order.size()).second) {
      order.emplace_back(p.hash, p.symlink);
    }
  }
  std::vector<Fetched> fetched(order.size());
  {
    // Objects are small, so each task fetches a run of them in order: thousands of one-object
    // tasks would spend more on handing work between threads than on the reads.
    const std::size_t width = engine::fetch_concurrency();
    const std::size_t run = std::clamp<std::size_t>(order.size() / (4 * width), 1, 64);
    using Batch = Result<std::vector<Fetched>>;
    rt::OrderedWindow<Batch> window(width, [](const Batch& r) { return !r.ok(); });
    auto fetch = [store = fs_.content](std::span<const Key> keys) -> Batch {
      std::vector<Fetched> out(keys.size());
      for (std::size_t i = 0; i < keys.size(); ++i) {
        VANTREL_TRY_ASSIGN(Bytes bytes, store->get(keys[i].first));
        if (keys[i].second) {
          out[i].target = text::utf8_lossy(bytes.span());
          // A history made elsewhere may hold such a link; refused before the transaction opens.
          VANTREL_TRY(engine::validate_symlink_target(out[i].target));
        } else {
          VANTREL_TRY_ASSIGN(Manifest m, Manifest::decode(bytes));
          out[i].size = m.total;
        }
      }
      return out;
    };
    std::size_t taken = 0;
    auto take = [&]() -> Result<void> {
      std::optional<Batch> r = window.pop();
      if (!r) return VantrelError::cancelled();
      if (!r->ok()) return std::move(*r).error();
      for (Fetched& f : r->value())
        fetched[taken++] = std::move(f);
      return {};
    };
    const std::span<const Key> keys(order);
    for (std::size_t at = 0; at < keys.size(); at += run) {
      if (window.full()) VANTREL_TRY(take());
      const std::span<const Key> part = keys.subspan(at, std::min(run, keys.size() - at));
      if (!window.push([fetch, part] { return fetch(part); })) break;
    }
    while (!window.empty())
      VANTREL_TRY(take());
    if (taken != order.size()) return VantrelError::cancelled();
  }
  if (walk_error_) return std::move(*walk_error_);
  if (memo_) {
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (order[i].second) {
        memo_->keep_target(order[i].first, fetched[i].target);
      } else {
        memo_->keep_size(order[i].first, fetched[i].size);
      }
    }
  }

  for (const Pending& p : pending_) {
    PlanNode& node = plan_.dirs[p.dir][p.entry].node;
    if (p.symlink) {
      if (const std::string* target = known_target(p.hash)) {
        std::get<PlanSymlink>(node).target = *target;
        continue;
      }
    } else if (const std::optional<std::uint64_t> size = known_size(p.hash)) {
      std::get<PlanFile>(node).size = *size;
      continue;
    }
    Fetched& got = fetched[slot_of.at(Key{p.hash, p.symlink})];
    if (p.symlink) {
      std::get<PlanSymlink>(node).target = got.target;
    } else {
      std::get<PlanFile>(node).size = got.size;
    }
  }
  return {};
}

}  // namespace versioning

Result<MaterializePlan> Fs::plan_materialize(const Hash& tree) const {
  MaterializePlan plan;
  VANTREL_TRY_ASSIGN(Tree top, load_tree_opt(tree));
  PlanBuilder builder(*this, plan);
  builder.add(std::move(top.entries));
  VANTREL_TRY(builder.finish({}));
  return plan;
}

Result<void> Fs::apply_plan_into_txn(MetaTxn& txn, const MaterializePlan& plan, std::int64_t parent,
                                     std::size_t list, std::vector<MadeFile>* made,
                                     std::string_view at_path) const {
  if (list >= plan.dirs.size()) return {};
  struct Frame {
    std::size_t dir;
    std::int64_t ino;
    std::size_t next = 0;
    std::string path;  // kept only for made
  };
  const bool paths = made != nullptr;
  std::vector<Frame> stack{{list, parent, 0, paths ? std::string(at_path) : std::string()}};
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
      if (made) made->push_back({f.path + "/" + e.name, ino, file->hash});
    } else if (const auto* link = std::get_if<PlanSymlink>(&e.node)) {
      VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::Symlink, e.mode, 0, 0));
      VANTREL_TRY(txn.set_symlink(ino, link->target));
      VANTREL_TRY(txn.add_dentry(at, e.name, ino));
    } else {
      const std::size_t child = std::get<PlanDir>(e.node).index;
      VANTREL_TRY_ASSIGN(std::int64_t ino, txn.create_inode(InodeKind::Dir, e.mode, 0, 0));
      VANTREL_TRY(txn.add_dentry(at, e.name, ino));
      std::string path = paths ? f.path + "/" + e.name : std::string();
      stack.push_back({child, ino, 0, std::move(path)});  // invalidates f
    }
  }
  return {};
}

Result<void> Fs::settle_made_files(MetaTxn& txn, const std::vector<MadeFile>& made,
                                   const FilePlaced* placed) const {
  // The maps go first: what placed writes for a file is its own, never replaced by a kept one.
  std::vector<BlameCarry> carries;
  carries.reserve(made.size());
  for (const MadeFile& m : made)
    carries.push_back({path_blame_key(m.path), m.ino, std::nullopt});
  if (!carries.empty()) VANTREL_TRY(txn.carry_file_blame(carries));
  if (placed) {
    for (const MadeFile& m : made)
      VANTREL_TRY((*placed)(txn, m.path, m.ino, m.content));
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

Result<void> Fs::keep_discarded(MetaTxn& txn,
                                const std::optional<std::vector<TrashInit>>& discarded) const {
  if (!discarded) return {};
  for (const TrashInit& init : *discarded)
    VANTREL_TRY(txn.push_trash(init));
  return {};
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
                       const WorkingTreeUpdate& update, const Fs::FilePlaced* placed = nullptr) {
  VANTREL_TRY(fs.apply_working_tree_update(txn, update, placed));
  VANTREL_TRY(txn.delete_ref(kMergeHeadRef));
  VANTREL_TRY(txn.clear_conflicts());
  return txn.set_ref(kHeadRef, fmt("{}{}", kBranchPrefix, name));
}

VantrelError switched_meanwhile() {
  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                               "another checkout or merge changed the working tree meanwhile");
}

// A commit landed on the branch while the checkout planned: the next attempt plans against it.
VantrelError branch_moved(std::string_view name) {
  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                               fmt("branch {} moved while the checkout planned it", name));
}

}  // namespace

Result<void> Fs::checkout(std::string_view name) const {
  return checkout_checked(name, nullptr);
}

Result<void> Fs::checkout_checked(std::string_view name, PlanCheck* check) const {
  ObjectMemo memo;
  return exclusive_road(
      "checkout", [&](bool exclusive) { return checkout_attempt(name, exclusive, memo, check); });
}

Result<void> Fs::checkout_attempt(std::string_view name, bool exclusive, ObjectMemo& memo,
                                  PlanCheck* check) const {
  VANTREL_TRY(ensure_checkout_name(name));
  if (check) VANTREL_TRY(check->refresh());
  VANTREL_TRY(ensure_commits_enabled());
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> retention, trash_retention());

  // Optimistic: read and planned outside any transaction, then applied in one that checks every
  // planned removal and that nothing read has moved. Exclusive: planned outside as well, from the
  // objects earlier attempts fetched, and landed the same way in a transaction that no writer's
  // runs beside, so that writers wait only for the landing; only when a writer got in between is
  // it read, planned and applied again inside a second such transaction, where nothing moves.
  auto once = [&](bool plan_inside, bool land_exclusive) -> Result<void> {
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, begin_attempt(*meta, plan_inside, &memo));
    // Read before HEAD and the tree: if another switch lands after this, the swap below fails.
    VANTREL_TRY_ASSIGN(const TreeGen generation, read_tree_gen(*meta, txn.get()));
    VANTREL_TRY_ASSIGN(const std::optional<std::string> value, read_ref(*meta, txn.get(), name));
    if (!value) return VantrelError::NotFound(fmt("branch {}", name));
    const std::optional<Hash> target = Hash::from_hex(*value);
    if (!target) return VantrelError::Metadata("bad ref value");
    VANTREL_TRY_ASSIGN(const Commit commit, memo.commit(*this, *target));
    VANTREL_TRY_ASSIGN(const HeadRead head, read_head(*meta, txn.get()));
    std::optional<Hash> left;
    if (head.commit) {
      VANTREL_TRY_ASSIGN(const Commit leaving, memo.commit(*this, *head.commit));
      left = leaving.tree;
    }
    // A checked checkout judges the plan it is about to apply, inside the transaction that
    // applies it: a path written since an earlier attempt's plan (or since the call began) is
    // judged as it now stands, against the grants as they stand for that transaction.
    std::vector<std::string> changed;
    VANTREL_TRY_ASSIGN(
        const WorkingTreeUpdate update,
        plan_working_tree_update(commit.tree, left, retention.has_value(), txn.get(), &memo,
                                 check && check->judges_paths() ? &changed : nullptr));
    const std::optional<std::vector<TrashInit>>& discarded = update.discarded;
    if (!txn && land_exclusive) {
      VANTREL_TRY_ASSIGN(txn, begin_attempt(*meta, true, &memo));
    } else if (!txn) {
      VANTREL_TRY(checkpoint());
      VANTREL_TRY_ASSIGN(txn, meta->begin());
    }
    if (check) VANTREL_TRY(check->judge(*txn, changed));
    // The branch must still hold the commit just planned, or HEAD would name a branch whose
    // commit is not the working tree's.
    VANTREL_TRY_ASSIGN(bool same, txn->cas_ref(name, *value, *value));
    if (!same) {
      (void)txn->rollback();
      return branch_moved(name);
    }
    VANTREL_TRY_ASSIGN(const bool ours, advance_tree_gen(*txn, generation));
    if (!ours) {
      (void)txn->rollback();
      return switched_meanwhile();
    }
    VANTREL_TRY(keep_discarded(*txn, discarded));
    VANTREL_TRY(switch_in(*this, *txn, name, update));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    if (discarded) {
      log::emit(log::Level::Info, "checkout kept the bodies it discarded in the trash",
                {{"branch", name}, {"kept", discarded->size()}});
    }
    return {};
  };
  if (!exclusive) {
    VANTREL_TRY(once(false, false));
  } else {
    memo.serve();
    Result<void> landed = once(false, true);
    if (!landed.ok() && lost_a_race(landed.error())) landed = once(true, true);
    VANTREL_TRY(std::move(landed));
  }
  return mirror_refs_post_commit();
}

Result<bool> Fs::cas_branch_checkout(std::string_view name, const std::optional<Hash>& expected,
                                     const Hash& next, versioning::TakeBack* taken,
                                     const FilePlaced* placed) const {
  VANTREL_TRY(ensure_checkout_name(name));
  VANTREL_TRY(ensure_commits_enabled());
  std::optional<TakeBack> own;
  if (taken == nullptr) taken = &own.emplace(*this, "checkout");
  VANTREL_TRY(taken->add(next));
  ObjectMemo memo;
  VANTREL_TRY_ASSIGN(Commit commit, memo.commit(*this, next));
  std::optional<std::string> expected_hex;
  if (expected) expected_hex = expected->to_hex();
  const std::string next_hex = next.to_hex();
  // Planned outside any transaction on every attempt, the exclusive one landing where no writer
  // runs beside; only when a writer got in between does that one plan inside a second such
  // transaction (as checkout_attempt).
  auto once = [&](bool plan_inside, bool land_exclusive) -> Result<bool> {
    // Dated again before the transaction, so that the one inside it asks the store nothing
    // unless the transaction waited long at its start.
    if (plan_inside) VANTREL_TRY(taken->confirm());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, begin_attempt(*meta, plan_inside, &memo));
    VANTREL_TRY_ASSIGN(const TreeGen generation, read_tree_gen(*meta, txn.get()));
    // Planned in each attempt: an attempt lost to a write in the working tree reads it again.
    VANTREL_TRY_ASSIGN(
        const WorkingTreeUpdate update,
        plan_working_tree_update(commit.tree, std::nullopt, false, txn.get(), &memo));
    if (!txn) {
      VANTREL_TRY(taken->confirm());
      if (land_exclusive) {
        VANTREL_TRY_ASSIGN(txn, begin_attempt(*meta, true, &memo));
      } else {
        VANTREL_TRY(checkpoint());
        VANTREL_TRY_ASSIGN(txn, meta->begin());
      }
    }
    // A branch moved apart from its working tree leaves a workspace whose every committed file
    // reads as deleted: both change in this one transaction or neither does.
    VANTREL_TRY_ASSIGN(bool swapped, txn->cas_ref(name, expected_hex, next_hex));
    if (!swapped) {
      (void)txn->rollback();
      return false;
    }
    VANTREL_TRY_ASSIGN(const bool ours, advance_tree_gen(*txn, generation));
    if (!ours) {
      (void)txn->rollback();
      return switched_meanwhile();
    }
    VANTREL_TRY(switch_in(*this, *txn, name, update, placed));
    // Dated again right before the commit: the transaction may have waited at its start.
    VANTREL_TRY(taken->confirm_at_commit());
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    return true;
  };
  return exclusive_road("checkout", [&](bool exclusive) -> Result<bool> {
    Result<bool> landed = false;
    if (!exclusive) {
      landed = once(false, false);
    } else {
      memo.serve();
      landed = once(false, true);
      if (!landed.ok() && lost_a_race(landed.error())) landed = once(true, true);
    }
    if (!landed.ok() || !*landed) return landed;
    VANTREL_TRY(mirror_refs_post_commit());
    return true;
  });
}

}  // namespace vantrel
