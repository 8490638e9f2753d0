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
#include "core/text.h"
#include "versioning/commit_object.h"
#include "versioning/exclusive_road.h"
#include "versioning/history.h"
#include "versioning/object_memo.h"
#include "versioning/refs.h"
#include "versioning/take_back.h"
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

// What merging theirs into one head comes to, worked out from the content store alone (merged
// trees, bodies and the merge commit stored); the working tree is then updated to tree.
struct MergeWork {
  Hash head;
  MergeOutcome::Kind kind = MergeOutcome::Kind::AlreadyUpToDate;
  Hash tree;
  std::optional<Hash> left;         // fast-forward: the tree left, whose bodies are not lost
  std::optional<Hash> commit;       // fast-forward: theirs; merged: the merge commit
  std::vector<Conflict> conflicts;  // conflicts: in the order the tree merge met them
  std::vector<Hash> written;        // conflicts: the merged texts' bodies the working tree takes
  std::vector<LiveDoc> live;        // the live markers on paths the merge changes
};

namespace {

// The commits one working-out of a merge read, each read once: its ancestry questions, its merge
// base and its trees all ask the same history.
class ReadHistory {
 public:
  explicit ReadHistory(const Fs& fs) : fs_(fs) {}

  Result<const Commit*> at(const Hash& hash) {
    if (auto it = read_.find(hash); it != read_.end()) return &it->second;
    VANTREL_TRY_ASSIGN(Commit c, fs_.commit_at(hash));
    return &read_.emplace(hash, std::move(c)).first->second;
  }

  // Whether ancestor is descendant or one of its ancestors; the walk stops once it meets it.
  Result<bool> reaches(const Hash& descendant, const Hash& ancestor) {
    std::unordered_set<Hash> seen;
    std::vector<Hash> stack{descendant};
    while (!stack.empty()) {
      VANTREL_TRY(checkpoint());
      const Hash h = stack.back();
      stack.pop_back();
      if (h == ancestor) return true;
      if (!seen.insert(h).second) continue;
      VANTREL_TRY_ASSIGN(const Commit* c, at(h));
      stack.insert(stack.end(), c->parents.begin(), c->parents.end());
    }
    return false;
  }

  // Every commit start reaches, start included.
  Result<std::unordered_set<Hash>> ancestors(const Hash& start) {
    std::unordered_set<Hash> seen;
    std::vector<Hash> stack{start};
    while (!stack.empty()) {
      VANTREL_TRY(checkpoint());
      const Hash h = stack.back();
      stack.pop_back();
      if (!seen.insert(h).second) continue;
      VANTREL_TRY_ASSIGN(const Commit* c, at(h));
      stack.insert(stack.end(), c->parents.begin(), c->parents.end());
    }
    return seen;
  }

 private:
  const Fs& fs_;
  std::unordered_map<Hash, Commit> read_;
};

Result<std::optional<Hash>> merge_base_in(ReadHistory& history, const Hash& head,
                                          const Hash& theirs);

Result<MergeWork> work_out_merge(const Fs& fs, const Hash& head, const Hash& theirs,
                                 std::string_view author, std::string_view message,
                                 const LiveMap& live) {
  MergeWork work;
  work.head = head;
  if (theirs == head) return work;
  ReadHistory history(fs);
  VANTREL_TRY_ASSIGN(bool contained, history.reaches(head, theirs));
  if (contained) return work;

  VANTREL_TRY_ASSIGN(bool fast_forward, history.reaches(theirs, head));
  if (fast_forward) {
    VANTREL_TRY_ASSIGN(const Commit* target, history.at(theirs));
    VANTREL_TRY_ASSIGN(work.live, fs.live_changed_between(live, head, theirs));
    VANTREL_TRY_ASSIGN(const Commit* ours, history.at(head));
    work.kind = MergeOutcome::Kind::FastForward;
    work.tree = target->tree;
    work.left = ours->tree;
    work.commit = theirs;
    return work;
  }

  VANTREL_TRY_ASSIGN(std::optional<Hash> base, merge_base_in(history, head, theirs));
  std::optional<Hash> base_tree;
  if (base) {
    VANTREL_TRY_ASSIGN(const Commit* base_commit, history.at(*base));
    base_tree = base_commit->tree;
  }
  VANTREL_TRY_ASSIGN(const Commit* ours_commit, history.at(head));
  VANTREL_TRY_ASSIGN(const Commit* theirs_commit, history.at(theirs));
  VANTREL_TRY_ASSIGN(work.tree, fs.merge_trees(base_tree, ours_commit->tree, theirs_commit->tree,
                                               "", work.conflicts, live, work.live, &work.written));
  if (!work.conflicts.empty()) {
    work.kind = MergeOutcome::Kind::Conflicts;
    return work;
  }
  Commit merged{
      work.tree, {head, theirs}, fs.clock->now_secs(), std::string(author), std::string(message)};
  VANTREL_TRY_ASSIGN(Bytes bytes, merged.encode());
  VANTREL_TRY_ASSIGN(work.commit, fs.put_object(bytes));
  work.kind = MergeOutcome::Kind::Merged;
  return work;
}

}  // namespace

Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> Fs::merge_live(
    const Hash& theirs, std::string_view author, std::string_view message, TakeBack* taken,
    const FilePlaced* placed) const {
  ObjectMemo memo;
  std::optional<MergeWork> last;
  std::optional<TakeBack> own;
  if (taken == nullptr) taken = &own.emplace(*this, "merge");
  // The confirmations before the landing date what the walk meets, as a commit's do: a long walk
  // of the merged history costs one dating of each object, not one in the walk and another after.
  taken->date_at_confirm();
  return exclusive_road("merge_live", [&](bool exclusive) {
    return merge_live_attempt(theirs, author, message, exclusive, memo, last, *taken, placed);
  });
}

Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> Fs::merge_live_attempt(
    const Hash& theirs, std::string_view author, std::string_view message, bool exclusive,
    ObjectMemo& memo, std::optional<MergeWork>& last, TakeBack& taken,
    const FilePlaced* placed) const {
  using Out = std::pair<MergeOutcome, std::vector<LiveDoc>>;
  using Kind = MergeOutcome::Kind;
  VANTREL_TRY(ensure_commits_enabled());
  VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> retention, trash_retention());
  LiveMap live;
  {
    VANTREL_TRY_ASSIGN(std::vector<LiveDoc> docs, live_paths());
    for (LiveDoc& doc : docs) {
      std::string path = doc.path;
      live.insert_or_assign(std::move(path), std::move(doc));
    }
  }

  // Optimistic: planned outside any transaction and landed in one that checks what it read.
  // Exclusive: planned outside as well, from what earlier attempts fetched and worked out, and
  // landed the same way in a transaction that no writer's runs beside, so that writers wait only
  // for the landing; only when a writer got in between is it planned again inside a second such
  // transaction, where nothing moves. Returns whether it landed (not when already up to date).
  auto once = [&](bool plan_inside, bool land_exclusive) -> Result<bool> {
    // What earlier attempts took back is dated again before an exclusive transaction opens.
    if (plan_inside) VANTREL_TRY(taken.confirm());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, begin_attempt(*meta, plan_inside, &memo));
    // Read before the branch and the tree; each outcome moves it on from this value, or reads
    // again.
    VANTREL_TRY_ASSIGN(const TreeGen generation, read_tree_gen(*meta, txn.get()));
    VANTREL_TRY_ASSIGN(const HeadRead head_read, read_head(*meta, txn.get()));
    if (!head_read.branch)
      return VantrelError::InvalidArgument("cannot merge with a detached HEAD");
    const std::string& branch = *head_read.branch;
    if (!head_read.commit) {
      return VantrelError::InvalidArgument("cannot merge before the first commit");
    }
    const Hash head = *head_read.commit;
    // Each optimistic attempt works the merge out afresh; the exclusive one reuses the last unless
    // a commit or a switch moved the head since (it then works it out inside its transaction).
    if (!exclusive || !last || last->head != head) {
      VANTREL_TRY_ASSIGN(MergeWork work,
                         work_out_merge(*this, head, theirs, author, message, live));
      last = std::move(work);
    }
    const MergeWork& work = *last;
    if (work.kind == Kind::AlreadyUpToDate) return false;
    // The branch comes to name theirs or the merge commit (whose parents include theirs); with
    // conflicts MERGE_HEAD names theirs and the working tree takes bodies of it.
    if (work.kind == Kind::Merged) taken.made(*work.commit);
    VANTREL_TRY(taken.add(work.commit.value_or(theirs)));
    // Without a merge commit nothing walked names the merged texts: they are taken back themselves,
    // so that the confirmation before the commit covers them too.
    if (work.kind == Kind::Conflicts) VANTREL_TRY(taken.add_bodies(work.written));

    const bool ff = work.kind == Kind::FastForward;
    VANTREL_TRY_ASSIGN(const WorkingTreeUpdate update,
                       plan_working_tree_update(work.tree, ff ? work.left : std::nullopt,
                                                ff && retention.has_value(), txn.get(), &memo));
    const std::optional<std::vector<TrashInit>>& discarded = update.discarded;
    if (!txn) {
      // Dated again before the transaction, so that the one inside it asks the store nothing
      // unless the transaction waited long at its start.
      VANTREL_TRY(taken.confirm());
      if (land_exclusive) {
        VANTREL_TRY_ASSIGN(txn, begin_attempt(*meta, true, &memo));
      } else {
        VANTREL_TRY(checkpoint());
        VANTREL_TRY_ASSIGN(txn, meta->begin());
      }
    }
    // The branch moves to theirs or to the merge commit. With conflicts it stays, but the merged
    // tree was worked out from this head: if a commit moved the branch meanwhile, writing it with
    // MERGE_HEAD would make the next commit drop that commit's changes.
    const std::string head_hex = head.to_hex();
    const std::string next_hex = work.commit ? work.commit->to_hex() : head_hex;
    VANTREL_TRY_ASSIGN(bool swapped, txn->cas_ref(branch, head_hex, next_hex));
    if (!swapped) {
      (void)txn->rollback();
      // A plan made outside meets a commit that landed after it: the exclusive attempt plans
      // again inside its transaction rather than refuse what it would then carry out.
      if (land_exclusive && !plan_inside) {
        return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                     fmt("branch {} moved while the merge planned it", branch));
      }
      return VantrelError::Conflict(fmt("branch {} moved concurrently; retry the merge", branch));
    }
    // The working tree this merge planned against is still the one HEAD's branch goes with.
    VANTREL_TRY_ASSIGN(const bool ours, advance_tree_gen(*txn, generation));
    if (!ours) {
      (void)txn->rollback();
      return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                   "another checkout or merge changed the working tree meanwhile");
    }
    VANTREL_TRY(keep_discarded(*txn, discarded));
    VANTREL_TRY(apply_working_tree_update(*txn, update, placed));
    VANTREL_TRY(txn->clear_conflicts());
    if (work.kind == Kind::Conflicts) {
      for (const Conflict& c : work.conflicts)
        VANTREL_TRY(txn->set_conflict(c.path, c.kind));
      VANTREL_TRY(txn->set_ref(kMergeHeadRef, theirs.to_hex()));
    } else {
      // The branch now holds theirs or the merge: a merge still pending from before is over.
      VANTREL_TRY(txn->delete_ref(kMergeHeadRef));
    }
    // Dated again right before the commit: the transaction may have waited at its start.
    VANTREL_TRY(taken.confirm_at_commit());
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    if (discarded) {
      log::emit(log::Level::Info, "fast-forward merge kept the bodies it discarded in the trash",
                {{"branch", branch}, {"kept", discarded->size()}});
    }
    return true;
  };
  Result<bool> landed = false;
  if (!exclusive) {
    landed = once(false, false);
  } else {
    memo.serve();
    landed = once(false, true);
    if (!landed.ok() && lost_a_race(landed.error())) landed = once(true, true);
  }
  VANTREL_TRY_ASSIGN(const bool merged, std::move(landed));
  if (!merged) return Out{};
  const MergeWork& work = *last;
  VANTREL_TRY(mirror_refs_post_commit());
  return Out{MergeOutcome{work.kind, work.commit, work.conflicts}, work.live};
}

Result<std::optional<Hash>> Fs::merge_base(const Hash& head, const Hash& theirs) const {
  ReadHistory history(*this);
  return merge_base_in(history, head, theirs);
}

namespace {

Result<std::optional<Hash>> merge_base_in(ReadHistory& history, const Hash& head,
                                          const Hash& theirs) {
  // Breadth first from head: the first time a commit is reached is by the fewest parent steps,
  // so each commit is read once and its distance is final when it is reached.
  std::unordered_map<Hash, std::uint32_t> distance;
  std::unordered_map<Hash, std::vector<Hash>> parents;
  std::deque<Hash> queue{head};
  distance.emplace(head, 0);
  while (!queue.empty()) {
    const Hash h = queue.front();
    queue.pop_front();
    VANTREL_TRY_ASSIGN(const Commit* c, history.at(h));
    const std::uint32_t d = distance.at(h);
    for (const Hash& p : c->parents) {
      if (distance.emplace(p, d + 1).second) queue.push_back(p);
    }
    parents.emplace(h, c->parents);
  }

  VANTREL_TRY_ASSIGN(std::unordered_set<Hash> theirs_history, history.ancestors(theirs));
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

}  // namespace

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
