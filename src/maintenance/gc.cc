// Garbage collection: the lease, the mark phase over every workspace and the age-gated sweep.
//
// Every walk uses an explicit work list and the mark set as its visited set: a hash enters the set
// before its object is read, so each object is read at most once per run, and the order in which
// objects are read (and errors met) is that of a depth-first walk in stored order.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/log.h"
#include "platform/runtime/cancel.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

// The workspace whose lock table holds the lease: the store's first, so that runs through
// handles bound to any workspace exclude each other.
constexpr std::int64_t kLeaseWorkspace = 1;

constexpr std::string_view kRetentionKey = "trash.retention_secs";
constexpr std::string_view kMirrorKey = "refs_mirror";

// Objects a sweep declares at once: a call that dated one of them waits for the whole batch.
constexpr std::size_t kSweepBatch = 100;

// How long a run goes, by the engine's clock or by a monotonic one, between renewals of its lease.
// The lease is kept before each age check, so a DELETE goes out less than this long after a
// renewal began plus what the store allows between the call's start and its DELETE (an object
// store sends none once its declaration, written before the call or within it, is two minutes
// old): far inside the takeover age, so no other run can have taken the lease over by then.
constexpr std::int64_t kLeaseRenewSecs = 60;

// A release the store did not answer is tried again for this long (a database restarting answers
// again within seconds); one still unanswered is noted, as is a take given up unanswered (its
// statement may land later), and every later take in this process releases the noted rows first. At
// most kUnreleasedKept are noted, each for no longer than a collection's takeover age, past which
// any run takes the row over anyway.
constexpr auto kReleaseRetryFor = std::chrono::seconds(10);
constexpr auto kReleaseRetryEvery = std::chrono::milliseconds(250);
constexpr std::size_t kUnreleasedKept = 16;

struct Unreleased {
  std::string owner;
  std::chrono::steady_clock::time_point since;
};

struct UnreleasedLeases {
  std::mutex mu;
  std::vector<Unreleased> rows;
};

UnreleasedLeases& unreleased_leases() {
  static UnreleasedLeases leases;
  return leases;
}

// The run's hold on the lease row. Its token is its own (two runs of one process never share
// one), and every renewal is a compare-and-set on it: a run whose row another has taken over
// learns so before it deletes anything more or writes a marker. A collection renews every
// kLeaseRenewSecs and is taken for dead once unrenewed for kGcLeaseStaleSecs; a repack, which has
// no steps of its own to renew between, is renewed beside its run every kRepackLeaseRenewSecs and
// taken for dead much sooner (kRepackLeaseStaleSecs), so that one killed mid-run holds up later
// repacks and collections for minutes rather than an hour.
class Lease {
 public:
  enum class Kind : std::uint8_t { Collection, Repack };

  Lease(const Fs& fs, std::shared_ptr<MetadataStore> rows, Kind kind)
      : fs_(fs),
        rows_(std::move(rows)),
        owner_(token(kind)),
        renew_every_(kind == Kind::Repack ? kRepackLeaseRenewSecs : kLeaseRenewSecs) {}

  // Takes the row when none holds it, or over one whose holder stopped renewing longer ago than
  // its kind allows; false when a live run holds it (refused() then names it). Rows this process
  // could not release before are released first.
  Result<bool> take() {
    release_unreleased();
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t now = fs_.clock->now_secs();
    Result<bool> held = rows_->acquire_lock(kGcLeasePath, owner_, now);
    if (held.ok() && !*held) {
      VANTREL_TRY_ASSIGN(const std::vector<LockInfo> rows, rows_->list_locks());
      for (const LockInfo& row : rows)
        if (row.path == kGcLeasePath) holder_ = row;
      // Should the row change hands between the read and the claim, its new holder dated it
      // just now, well inside either age, so the claim leaves it alone.
      held = rows_->claim_lock(kGcLeasePath, owner_, now, now - holder_stale_after());
    }
    // A statement given up unanswered may still land and leave the row this run's: noted, so
    // that this process's next take releases it.
    if (!held.ok()) note_unreleased(owner_);
    if (held.ok() && *held) noted(started, now);
    return held;
  }

  // The refusal of a take that found a live holder: text, then who holds the row and how long
  // ago it last renewed it.
  VantrelError refused(std::string text) const {
    if (holder_) {
      text += " (held by " + holder_->owner + ", renewed " +
              std::to_string(std::max<std::int64_t>(0, dated_now() - holder_->acquired_at)) +
              " s ago; taken over once unrenewed for " + std::to_string(holder_stale_after()) +
              " s)";
    }
    return VantrelError::Conflict(std::move(text));
  }

  // Renews the row once either clock says the renewal interval went by since the last renewal
  // began; Conflict once it is no longer this run's. Call before every step that must not follow
  // a takeover, and often during long work, so that a live run never looks dead.
  Result<void> keep() {
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t now = fs_.clock->now_secs();
    if (started - renewed_ < std::chrono::seconds(renew_every_) && now - dated_ < renew_every_) {
      return ok();
    }
    VANTREL_TRY_ASSIGN(
        const bool held,
        rows_->claim_lock(kGcLeasePath, owner_, now, std::numeric_limits<std::int64_t>::min()));
    if (!held) {
      return VantrelError::Conflict(
          "another garbage collection took over this one's lease; it stopped without deleting "
          "anything more");
    }
    noted(started, now);
    return ok();
  }

  // Whether a run whose last keep() returned kept can no longer count on the row: another took it
  // over, or it went unrenewed by either clock for kRepackLeaseGiveUpSecs, so that another may
  // soon take it for dead.
  bool lost(const Result<void>& kept) const {
    if (!kept.ok() && kept.error().kind() == ErrorKind::Conflict) return true;
    return std::chrono::steady_clock::now() - renewed_ >=
               std::chrono::seconds(kRepackLeaseGiveUpSecs) ||
           fs_.clock->now_secs() - dated_ >= kRepackLeaseGiveUpSecs;
  }

  // Releases the row (owner-matched: a row another took over stays its own), trying again for a
  // while when the store does not answer, also for a run that was cancelled. A release that still
  // failed is noted for this process's next take, and its error returned.
  Result<void> release() {
    rt::CancelScope uncancelled(rt::CancelToken::none());
    const auto until = std::chrono::steady_clock::now() + kReleaseRetryFor;
    for (;;) {
      Result<bool> released = rows_->release_lock(kGcLeasePath, owner_);
      if (released.ok()) return ok();
      if (std::chrono::steady_clock::now() >= until) {
        note_unreleased(owner_);
        return std::move(released).error();
      }
      std::this_thread::sleep_for(kReleaseRetryEvery);
    }
  }

 private:
  static std::string token(Kind kind) {
    std::random_device rd;
    const std::uint64_t r = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    return std::string(kind == Kind::Repack ? kRepackOwnerPrefix : "gc-") +
           std::to_string(::getpid()) + "-" + std::to_string(r);
  }
  // How long the row's present holder may go unrenewed before it counts as dead.
  std::int64_t holder_stale_after() const {
    return holder_ && holder_->owner.starts_with(kRepackOwnerPrefix) ? kRepackLeaseStaleSecs
                                                                     : kGcLeaseStaleSecs;
  }
  std::int64_t dated_now() const { return fs_.clock->now_secs(); }
  static void note_unreleased(const std::string& owner) {
    UnreleasedLeases& leases = unreleased_leases();
    std::lock_guard lk(leases.mu);
    if (leases.rows.size() >= kUnreleasedKept) leases.rows.erase(leases.rows.begin());
    leases.rows.push_back({owner, std::chrono::steady_clock::now()});
  }
  // Releases the rows this process noted as unreleased, dropping the notes of those released and
  // of those old enough to be taken over by anyone. Best effort: a failure keeps the note.
  void release_unreleased() {
    UnreleasedLeases& leases = unreleased_leases();
    std::vector<Unreleased> noted;
    {
      std::lock_guard lk(leases.mu);
      if (leases.rows.empty()) return;
      noted = leases.rows;
    }
    std::vector<std::string> done;
    for (const Unreleased& row : noted) {
      const Result<bool> released = rows_->release_lock(kGcLeasePath, row.owner);
      if ((released.ok() && *released) ||
          std::chrono::steady_clock::now() - row.since > std::chrono::seconds(kGcLeaseStaleSecs))
        done.push_back(row.owner);
    }
    std::lock_guard lk(leases.mu);
    std::erase_if(leases.rows, [&](const Unreleased& row) {
      return std::find(done.begin(), done.end(), row.owner) != done.end();
    });
  }
  void noted(std::chrono::steady_clock::time_point started, std::int64_t now) {
    renewed_ = started;
    dated_ = now;
  }

  static constexpr std::string_view kRepackOwnerPrefix = "repack-";

  const Fs& fs_;
  std::shared_ptr<MetadataStore> rows_;
  std::string owner_;
  std::int64_t renew_every_;
  std::chrono::steady_clock::time_point renewed_{};
  std::int64_t dated_ = 0;
  std::optional<LockInfo> holder_;  // the row's holder as a take that did not get it found it
};

// The failure of a run that did its work but could not release its lease.
VantrelError unreleased(std::string_view run, const VantrelError& cause, std::int64_t stale_secs) {
  return VantrelError::Metadata(
      "the " + std::string(run) + " ran but could not release its lease (" + cause.message() +
      "); this process releases it before its next collection or repack, and any run takes it "
      "over once it is unrenewed for " +
      std::to_string(stale_secs) + " s");
}

// Keeps the lease when there is one (a run through gc_locked alone has none).
Result<void> keep(Lease* lease) {
  return lease ? lease->keep() : ok();
}

enum class Walk : std::uint8_t { Commit, Tree, Manifest };

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// Marks from one root, depth first. Commit: the commit, its tree, then its parents in stored
// order. Tree: the tree and everything below it; a symbolic link's target object is marked
// without being read. Manifest: the manifest and its chunk hashes (chunks are never read).
Result<void> mark_from(const Fs& fs, Walk kind, const Hash& root, std::unordered_set<Hash>& set,
                       Lease* lease) {
  std::vector<std::pair<Walk, Hash>> work{{kind, root}};
  while (!work.empty()) {
    auto [k, h] = work.back();
    work.pop_back();
    if (!set.insert(h).second) continue;
    VANTREL_TRY(keep(lease));  // a mark of a large history reads for a long while
    switch (k) {
      case Walk::Manifest: {
        VANTREL_TRY_ASSIGN(Manifest m, fs.load_manifest(h));
        for (const ChunkRef& c : m.chunks)
          set.insert(c.hash);
        break;
      }
      case Walk::Commit: {
        VANTREL_TRY_ASSIGN(Bytes bytes, fs.content->get(h));
        VANTREL_TRY_ASSIGN(Commit c, Commit::decode(bytes));
        for (auto it = c.parents.rbegin(); it != c.parents.rend(); ++it)
          work.emplace_back(Walk::Commit, *it);
        work.emplace_back(Walk::Tree, c.tree);
        break;
      }
      case Walk::Tree: {
        VANTREL_TRY_ASSIGN(Bytes bytes, fs.content->get(h));
        VANTREL_TRY_ASSIGN(Tree t, Tree::decode(bytes));
        for (auto it = t.entries.rbegin(); it != t.entries.rend(); ++it) {
          switch (it->kind) {
            case TreeEntry::kFile:
              work.emplace_back(Walk::Manifest, it->hash);
              break;
            case TreeEntry::kDir:
              work.emplace_back(Walk::Tree, it->hash);
              break;
            default:
              // A symbolic link: only its target object, which is not read. Marking it here
              // rather than when popped keeps a later walk from reading it either.
              break;
          }
        }
        // Links are marked in stored order; their place in the walk changes nothing read.
        for (const TreeEntry& e : t.entries)
          if (e.kind == TreeEntry::kSymlink) set.insert(e.hash);
        break;
      }
    }
  }
  return ok();
}

// What keeps objects alive in one workspace, as its metadata names them at one moment.
struct Roots {
  std::vector<Hash> commits;    // refs' values, by ref name
  std::vector<Hash> working;    // file bodies of the working tree, depth first in name order
  std::vector<Hash> suggested;  // pending suggestions' base and proposed bodies, newest first
  std::optional<Hash> mirror;   // the current ref snapshot
  std::vector<Hash> trash;      // bodies held in the trash (of every workspace)
};

// Appends the body of every file below dir in the working tree as the snapshot sees it: a listing
// per directory and one read of its files' inodes. A file without a body keeps nothing.
Result<void> working_bodies(MetaSnapshot& snap, std::int64_t dir, std::vector<Hash>& out) {
  std::vector<std::int64_t> dirs{dir};
  // Directories are visited depth first in name order, as a recursive walk would.
  while (!dirs.empty()) {
    const std::int64_t d = dirs.back();
    dirs.pop_back();
    VANTREL_TRY_ASSIGN(std::vector<DirEntry> entries, snap.list_dir(d));
    std::vector<std::int64_t> files;
    std::vector<std::int64_t> below;
    for (const DirEntry& e : entries) {
      if (e.kind == InodeKind::File) {
        files.push_back(e.ino);
      } else if (e.kind == InodeKind::Dir) {
        below.push_back(e.ino);
      }
    }
    if (!files.empty()) {
      VANTREL_TRY_ASSIGN(std::vector<Inode> inodes, snap.get_inodes(files));
      std::unordered_map<std::int64_t, std::optional<Hash>> bodies;
      for (const Inode& inode : inodes)
        bodies.emplace(inode.ino, inode.content);
      for (std::int64_t ino : files) {
        const auto found = bodies.find(ino);
        if (found != bodies.end() && found->second) out.push_back(*found->second);
      }
    }
    for (auto it = below.rbegin(); it != below.rend(); ++it)
      dirs.push_back(*it);
  }
  return ok();
}

// Reads one workspace's roots from one read snapshot, which ends before any object is read.
// Roots read one by one would let a file moved from a directory not yet walked into one already
// walked, or committed and then removed while the history is walked, escape every read; the
// snapshot sees each as it was when it began, and what a writer does after that is dated at or
// after the mark's start, younger than the collection's age gate. Holding the snapshot only for
// these reads keeps short what the backend holds back for it (log growth, vacuum horizon).
Result<Roots> read_roots(MetadataStore& store, std::int64_t root_ino) {
  Roots roots;
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaSnapshot> snap, store.begin_snapshot());
  VANTREL_TRY_ASSIGN(auto refs, snap->list_refs());
  for (const auto& [name, value] : refs)
    if (auto h = Hash::from_hex(value)) roots.commits.push_back(*h);
  VANTREL_TRY(working_bodies(*snap, root_ino, roots.working));
  VANTREL_TRY_ASSIGN(std::vector<Suggestion> pending,
                     snap->list_suggestions(SuggestionStatus::Pending, std::nullopt));
  for (const Suggestion& s : pending) {
    for (const auto* field : {&s.base_hash, &s.proposed_hash}) {
      if (!*field) continue;
      if (auto h = Hash::from_hex(**field)) roots.suggested.push_back(*h);
    }
  }
  VANTREL_TRY_ASSIGN(std::optional<std::string> mirror, snap->get_config(kMirrorKey));
  if (mirror) roots.mirror = Hash::from_hex(*mirror);
  VANTREL_TRY_ASSIGN(roots.trash, snap->trash_content_hashes());
  return roots;
}

// Marks everything one workspace reaches: its refs' history, its working tree, its pending
// suggestions, its ref mirror and the trash, in that order.
Result<void> mark_workspace(const Fs& fs, MetadataStore& store, std::int64_t root_ino,
                            std::unordered_set<Hash>& set, Lease* lease) {
  VANTREL_TRY(keep(lease));
  VANTREL_TRY_ASSIGN(const Roots roots, read_roots(store, root_ino));
  for (const Hash& h : roots.commits)
    VANTREL_TRY(mark_from(fs, Walk::Commit, h, set, lease));
  for (const std::vector<Hash>* bodies : {&roots.working, &roots.suggested}) {
    for (const Hash& h : *bodies)
      VANTREL_TRY(mark_from(fs, Walk::Manifest, h, set, lease));
  }
  if (roots.mirror) set.insert(*roots.mirror);
  for (const Hash& h : roots.trash)
    VANTREL_TRY(mark_from(fs, Walk::Manifest, h, set, lease));
  return ok();
}

Result<std::unordered_set<Hash>> mark(const Fs& fs, std::int64_t now, Lease* lease) {
  MetadataStore& meta = *fs.meta;
  // Expired trash goes first, in every workspace, so its bodies are collected in this run.
  VANTREL_TRY_ASSIGN(std::vector<WorkspaceInfo> spaces, meta.list_workspaces());
  for (const WorkspaceInfo& w : spaces) {
    VANTREL_TRY(keep(lease));
    auto store = meta.with_workspace(w.id);
    VANTREL_TRY_ASSIGN(std::optional<std::string> value, store->get_config(kRetentionKey));
    if (!value) continue;
    const std::optional<std::int64_t> secs = engine::parse_retention(*value);
    if (!secs || *secs <= 0) continue;
    VANTREL_TRY(store->purge_trash_before(now - *secs));
  }

  std::unordered_set<Hash> set;
  VANTREL_TRY_ASSIGN(spaces, meta.list_workspaces());
  for (const WorkspaceInfo& w : spaces)
    VANTREL_TRY(mark_workspace(fs, *meta.with_workspace(w.id), w.root_ino, set, lease));
  return set;
}

Result<GcStats> collect(const Fs& fs, std::uint64_t grace, Lease* lease) {
  const std::int64_t now = fs.clock->now_secs();
  // Ages are judged as of the mark's start: an object counts as old only when it was already at
  // least the grace old when the marking began. A write that committed after that start (so the
  // marking may have missed it) made sure every object it names was dated within
  // content::kReuseMarginSecs of its commit, well inside any accepted grace, so none of them
  // qualifies however long the marking and the sweep take.
  // The sum saturates: a grace near the top of its range would otherwise wrap to a small age
  // (or to 0, which turns the age gate off) and delete what is young.
  auto min_age = [&]() -> std::uint64_t {
    if (grace == 0) return 0;  // no age gate at all
    const std::int64_t elapsed = fs.clock->now_secs() - now;
    return elapsed > 0 ? saturating_add(grace, static_cast<std::uint64_t>(elapsed)) : grace;
  };
  VANTREL_TRY_ASSIGN(std::unordered_set<Hash> marked, mark(fs, now, lease));
  GcStats stats;
  stats.reachable = marked.size();
  VANTREL_TRY(keep(lease));
  VANTREL_TRY_ASSIGN(std::vector<content::AgedHash> listed, fs.content->list_with_age());
  const std::uint64_t listed_min = min_age();
  // Other handles and processes answer reuse from dates they noted: they learn from the marker,
  // written before the first deletion and again once the sweep is over, that those may be gone.
  // The candidates go to the store in batches, each declared before its first age check, so a
  // call that dates one of them while the batch is under way waits for the batch to pass it.
  std::vector<Hash> candidates;
  for (const auto& [hash, age] : listed) {
    if (marked.contains(hash)) continue;
    if (!age) {
      ++stats.skipped_undated;
    } else if (*age < listed_min) {
      ++stats.skipped_young;
    } else {
      candidates.push_back(hash);
    }
  }
  bool marked_start = false;
  std::vector<Hash> deleted;  // by the batch under way
  // The blame maps of what went go with it (the edit log and the change feed, histories, stay);
  // bodies written again since keep theirs. Bookkeeping after the bodies went: a store that does
  // not answer leaves the maps, and the collection itself still stands.
  auto drop_blame_of = [&fs](const std::vector<Hash>& bodies) {
    Result<void> dropped = fs.meta->drop_collected_blame(bodies);
    if (!dropped.ok()) {
      log::warn("gc: could not drop the blame of deleted bodies",
                {{"error", dropped.error().message()}});
    }
  };
  Result<void> swept_all = [&]() -> Result<void> {
    for (std::size_t from = 0; from < candidates.size(); from += kSweepBatch) {
      const std::span<const Hash> batch =
          std::span(candidates).subspan(from, std::min(kSweepBatch, candidates.size() - from));
      // Kept before the marker, the declaration and each age check with its DELETE: a run whose
      // lease went writes over none of its taker's slots and deletes nothing more.
      VANTREL_TRY(keep(lease));
      if (!marked_start) {
        VANTREL_TRY(fs.content->mark_collection(false));
        marked_start = true;
      }
      VANTREL_TRY(fs.content->declare_sweep(batch));
      deleted.clear();
      for (const Hash& hash : batch) {
        VANTREL_TRY(keep(lease));
        VANTREL_TRY_ASSIGN(const content::Swept swept,
                           fs.content->sweep_if_older_than(hash, min_age()));
        switch (swept.outcome) {
          case content::Swept::Outcome::Deleted:
            ++stats.deleted;
            stats.bytes_freed += swept.freed;
            deleted.push_back(hash);
            break;
          case content::Swept::Outcome::Young:
            ++stats.skipped_young;
            break;
          case content::Swept::Outcome::Undated:
            ++stats.skipped_undated;
            break;
        }
      }
      drop_blame_of(deleted);
    }
    return {};
  }();
  // A sweep cut short takes the maps of what its batch deleted all the same: no later run names
  // those bodies again.
  if (!swept_all.ok() && !deleted.empty()) drop_blame_of(deleted);
  // Written after a failed sweep too: what it deleted before failing is gone all the same. Left
  // saying "under way" when this write fails, the marker keeps every other value asking storage,
  // which is slower but sound: the run still succeeds.
  // A run whose lease went leaves the marker to the run that took it over, which may still be
  // sweeping; one that cannot tell leaves it "under way" too.
  if (marked_start) {
    Result<void> kept = keep(lease);
    Result<void> done = kept.ok() ? fs.content->mark_collection(true) : std::move(kept);
    if (!done.ok()) {
      log::warn("gc: could not mark the sweep done", {{"error", done.error().message()}});
    }
  }
  VANTREL_TRY(std::move(swept_all));
  // Temporaries that killed writers left in local stores never become objects: they go once
  // they are as old as the grace. Best effort: a failure here does not fail the run.
  Result<std::uint64_t> removed = fs.content->remove_stale_temporaries(grace);
  if (!removed.ok()) {
    log::warn("gc: could not remove stale temporaries", {{"error", removed.error().message()}});
  }
  return stats;
}

}  // namespace

Result<std::unordered_set<Hash>> Fs::mark_reachable(std::int64_t now) const {
  return mark(*this, now, nullptr);
}

Result<GcStats> Fs::gc_locked(std::uint64_t grace) const {
  return collect(*this, grace, nullptr);
}

Result<GcStats> Fs::gc_with_grace_unchecked(std::uint64_t grace) const {
  Lease lease(*this, meta->with_workspace(kLeaseWorkspace), Lease::Kind::Collection);
  VANTREL_TRY_ASSIGN(const bool held, lease.take());
  if (!held) return lease.refused("another garbage collection is already running");
  Result<GcStats> result = collect(*this, grace, &lease);
  Result<void> released = lease.release();
  if (!released.ok() && result.ok())
    return unreleased("garbage collection", released.error(), kGcLeaseStaleSecs);
  return result;
}

Result<GcStats> Fs::gc_with_grace(std::uint64_t grace) const {
  if (grace >= 1 && grace < kGcGraceFloorSecs) {
    return VantrelError::InvalidArgument(
        "gc grace of " + std::to_string(grace) + "s is below the " +
        std::to_string(kGcGraceFloorSecs) +
        "s dedup-refresh floor: a sweep with this grace can reclaim content a concurrent write "
        "has just deduplicated onto. Use at least " +
        std::to_string(kGcGraceFloorSecs) +
        "s, or 0 to sweep a quiesced store with no age gate at all.");
  }
  return gc_with_grace_unchecked(grace);
}

Result<std::uint64_t> Fs::repack() const {
  // A repack deletes what calls may name and marks the data store as a collection's sweep does:
  // it runs under the collection lease, never beside a collection or another repack (whose
  // markers would tell calls that nothing runs while it deletes).
  Lease lease(*this, meta->with_workspace(kLeaseWorkspace), Lease::Kind::Repack);
  VANTREL_TRY_ASSIGN(const bool held, lease.take());
  if (!held) return lease.refused("a garbage collection or a repack is already running");
  // Renewed beside the run, which is cancelled once the lease is no longer its own, or once it
  // could not be renewed for so long that another may soon take it for dead: a run that cannot
  // tell whether it still holds the row deletes nothing more.
  const rt::CancelToken token = rt::CancelToken::current().child();
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  bool lost = false;
  std::thread keeper([&] {
    std::unique_lock lk(mu);
    while (!cv.wait_for(lk, std::chrono::seconds(kRepackLeaseRenewSecs), [&] { return ended; })) {
      lk.unlock();
      const Result<void> kept = lease.keep();
      lk.lock();
      if (lease.lost(kept)) {
        lost = true;
        token.cancel();
        return;
      }
    }
  });
  Result<std::uint64_t> reclaimed = [&] {
    rt::CancelScope scope(token);
    return content->repack();
  }();
  {
    std::lock_guard lk(mu);
    ended = true;
  }
  cv.notify_all();
  keeper.join();
  // A run that finished is confirmed to hold the row still: one stopped (a process suspended)
  // past a takeover may finish before its keeper wakes to find the row gone.
  const bool lost_at_end = lost || lease.lost(lease.keep());
  Result<void> released = lease.release();
  if (lost && !reclaimed.ok()) {
    return VantrelError::Conflict(
        "this repack could not keep its lease, which another run may take over; it stopped "
        "without deleting anything more");
  }
  if (lost_at_end && reclaimed.ok()) {
    return VantrelError::Conflict(
        "this repack lost its lease before it finished: another run may have taken the store "
        "over meanwhile, so what it reclaimed is not reported; run repack again");
  }
  if (!released.ok() && reclaimed.ok())
    return unreleased("repack", released.error(), kRepackLeaseStaleSecs);
  return reclaimed;
}

}  // namespace vantrel
