// Branch merge: bring one commit into the current branch, choosing the merge base and one of the
// four outcomes.
#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/log.h"
#include "core/retry.h"
#include "core/text.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/refs.h"
#include "versioning/tree_generation.h"

namespace vantrel {

using namespace versioning;
using engine::detail::checkpoint;

Result<MergeOutcome> Fs::merge(const Hash& theirs, std::string_view author,
                               std::string_view message) const {
  VANTREL_TRY_ASSIGN(auto merged, merge_live(theirs, author, message));
  for (const LiveDoc& doc : merged.second) {
    log::warn(
        "merged a path with an open live co-editing document; its durable bytes may lag the "
        "Y.Doc \u2014 checkpoint the co-editing room and re-check",
        {{"path", doc.path}});
  }
  return std::move(merged.first);
}

Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> Fs::merge_live(
    const Hash& theirs, std::string_view author, std::string_view message) const {
  return retry::retrying("merge_live", [&] { return merge_live_attempt(theirs, author, message); });
}

Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> Fs::merge_live_attempt(
    const Hash& theirs, std::string_view author, std::string_view message) const {
  using Out = std::pair<MergeOutcome, std::vector<LiveDoc>>;
  VANTREL_TRY(ensure_commits_enabled());
  // Read before the branch and the tree; each outcome moves it on from this value, or reads again.
  VANTREL_TRY_ASSIGN(const TreeGen generation, read_tree_gen(*meta));
  VANTREL_TRY_ASSIGN(std::optional<std::string> branch, current_branch());
  if (!branch) return VantrelError::InvalidArgument("cannot merge with a detached HEAD");
  VANTREL_TRY_ASSIGN(std::optional<Hash> head_opt, head_commit());
  if (!head_opt) return VantrelError::InvalidArgument("cannot merge before the first commit");
  const Hash head = *head_opt;
  if (theirs == head) return Out{};
  VANTREL_TRY_ASSIGN(bool contained, is_ancestor(theirs, head));
  if (contained) return Out{};

  LiveMap live;
  {
    VANTREL_TRY_ASSIGN(std::vector<LiveDoc> docs, live_paths());
    for (LiveDoc& doc : docs) {
      std::string path = doc.path;
      live.insert_or_assign(std::move(path), std::move(doc));
    }
  }
  const std::string head_hex = head.to_hex();
  auto moved = [&] {
    return VantrelError::Conflict(fmt("branch {} moved concurrently; retry the merge", *branch));
  };
  // The working tree this merge planned against is still the one HEAD's branch goes with.
  auto take_tree = [&](MetaTxn& txn) -> Result<void> {
    VANTREL_TRY_ASSIGN(const bool ours, advance_tree_gen(txn, generation));
    if (ours) return {};
    (void)txn.rollback();
    return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                 "another checkout or merge changed the working tree meanwhile");
  };

  VANTREL_TRY_ASSIGN(bool fast_forward, is_ancestor(head, theirs));
  if (fast_forward) {
    VANTREL_TRY_ASSIGN(Commit target, commit_at(theirs));
    VANTREL_TRY_ASSIGN(std::vector<LiveDoc> touched, live_changed_between(live, head, theirs));
    VANTREL_TRY_ASSIGN(Commit ours, commit_at(head));
    VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> retention, trash_retention());
    VANTREL_TRY_ASSIGN(const WorkingTreeUpdate update,
                       plan_working_tree_update(target.tree, ours.tree, retention.has_value()));
    const std::optional<std::vector<TrashInit>>& discarded = update.discarded;
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY_ASSIGN(bool swapped, txn->cas_ref(*branch, head_hex, theirs.to_hex()));
    if (!swapped) {
      (void)txn->rollback();
      return moved();
    }
    VANTREL_TRY(take_tree(*txn));
    VANTREL_TRY(keep_discarded(*txn, discarded));
    VANTREL_TRY(apply_working_tree_update(*txn, update));
    // The branch now holds theirs: a merge still pending from before is over.
    VANTREL_TRY(txn->delete_ref(kMergeHeadRef));
    VANTREL_TRY(txn->clear_conflicts());
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    if (discarded) {
      log::emit(log::Level::Info, "fast-forward merge kept the bodies it discarded in the trash",
                {{"branch", *branch}, {"kept", discarded->size()}});
    }
    VANTREL_TRY(mirror_refs_post_commit());
    MergeOutcome outcome{MergeOutcome::Kind::FastForward, theirs, {}};
    return Out{std::move(outcome), std::move(touched)};
  }

  VANTREL_TRY_ASSIGN(std::optional<Hash> base, merge_base(head, theirs));
  std::optional<Hash> base_tree;
  if (base) {
    VANTREL_TRY_ASSIGN(Commit base_commit, commit_at(*base));
    base_tree = base_commit.tree;
  }
  VANTREL_TRY_ASSIGN(Commit ours_commit, commit_at(head));
  VANTREL_TRY_ASSIGN(Commit theirs_commit, commit_at(theirs));
  std::vector<Conflict> conflicts;
  std::vector<LiveDoc> hits;
  VANTREL_TRY_ASSIGN(Hash merged_tree, merge_trees(base_tree, ours_commit.tree, theirs_commit.tree,
                                                   "", conflicts, live, hits));

  if (conflicts.empty()) {
    Commit merged{
        merged_tree, {head, theirs}, clock->now_secs(), std::string(author), std::string(message)};
    VANTREL_TRY_ASSIGN(Bytes bytes, merged.encode());
    VANTREL_TRY_ASSIGN(Hash commit_hash, put_object(bytes));
    VANTREL_TRY_ASSIGN(const WorkingTreeUpdate update,
                       plan_working_tree_update(merged_tree, std::nullopt, false));
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY_ASSIGN(bool swapped, txn->cas_ref(*branch, head_hex, commit_hash.to_hex()));
    if (!swapped) {
      (void)txn->rollback();
      return moved();
    }
    VANTREL_TRY(take_tree(*txn));
    VANTREL_TRY(apply_working_tree_update(*txn, update));
    VANTREL_TRY(txn->delete_ref(kMergeHeadRef));
    VANTREL_TRY(txn->clear_conflicts());
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    VANTREL_TRY(mirror_refs_post_commit());
    MergeOutcome outcome{MergeOutcome::Kind::Merged, commit_hash, {}};
    return Out{std::move(outcome), std::move(hits)};
  }

  VANTREL_TRY_ASSIGN(const WorkingTreeUpdate update,
                     plan_working_tree_update(merged_tree, std::nullopt, false));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
  // The merged tree was computed from this head: if a commit moved the branch meanwhile, writing
  // it with MERGE_HEAD would make the next commit drop that commit's changes.
  VANTREL_TRY_ASSIGN(bool same, txn->cas_ref(*branch, head_hex, head_hex));
  if (!same) {
    (void)txn->rollback();
    return moved();
  }
  VANTREL_TRY(take_tree(*txn));
  VANTREL_TRY(apply_working_tree_update(*txn, update));
  VANTREL_TRY(txn->clear_conflicts());
  for (const Conflict& c : conflicts)
    VANTREL_TRY(txn->set_conflict(c.path, c.kind));
  VANTREL_TRY(txn->set_ref(kMergeHeadRef, theirs.to_hex()));
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  VANTREL_TRY(mirror_refs_post_commit());
  MergeOutcome outcome{MergeOutcome::Kind::Conflicts, std::nullopt, std::move(conflicts)};
  return Out{std::move(outcome), std::move(hits)};
}

Result<std::optional<Hash>> Fs::merge_base(const Hash& head, const Hash& theirs) const {
  // Breadth first from head: the first time a commit is reached is by the fewest parent steps,
  // so each commit is read once and its distance is final when it is reached.
  std::unordered_map<Hash, std::uint32_t> distance;
  std::unordered_map<Hash, std::vector<Hash>> parents;
  std::deque<Hash> queue{head};
  distance.emplace(head, 0);
  while (!queue.empty()) {
    const Hash h = queue.front();
    queue.pop_front();
    VANTREL_TRY_ASSIGN(Commit c, commit_at(h));
    const std::uint32_t d = distance.at(h);
    for (const Hash& p : c.parents) {
      if (distance.emplace(p, d + 1).second) queue.push_back(p);
    }
    parents.emplace(h, std::move(c.parents));
  }

  VANTREL_TRY_ASSIGN(std::unordered_set<Hash> theirs_history, ancestors(theirs));
  std::vector<Hash> candidates;
  for (const Hash& h : theirs_history)
    if (distance.contains(h)) candidates.push_back(h);

  std::unordered_set<Hash> below;
  std::vector<Hash> work;
  for (const Hash& c : candidates) {
    const std::vector<Hash>& ps = parents.at(c);
    work.insert(work.end(), ps.begin(), ps.end());
  }
  while (!work.empty()) {
    const Hash h = work.back();
    work.pop_back();
    if (!below.insert(h).second) continue;
    auto it = parents.find(h);
    if (it != parents.end()) work.insert(work.end(), it->second.begin(), it->second.end());
  }

  std::optional<Hash> best;
  std::uint32_t best_distance = 0;
  for (const Hash& c : candidates) {
    if (below.contains(c)) continue;
    const std::uint32_t d = distance.at(c);
    if (!best || d < best_distance || (d == best_distance && c < *best)) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

Result<std::vector<LiveDoc>> Fs::live_changed_between(const LiveMap& live, const Hash& from,
                                                      const Hash& to) const {
  std::vector<LiveDoc> out;
  if (live.empty()) return out;
  VANTREL_TRY_ASSIGN(std::vector<DiffEntry> changed, diff(from.to_hex(), to.to_hex()));
  for (const DiffEntry& e : changed) {
    if (auto it = live.find(e.path); it != live.end()) out.push_back(it->second);
  }
  return out;
}

}  // namespace vantrel
