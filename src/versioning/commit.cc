// Working-tree snapshot and commit.
#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/ordered_window.h"
#include "versioning/commit_object.h"
#include "versioning/exclusive_road.h"
#include "versioning/refs.h"
#include "versioning/take_back.h"
#include "versioning/tree_generation.h"
#include "versioning/tree_object.h"
#include "versioning/walked_files.h"

namespace vantrel {

using namespace versioning;
using engine::detail::checkpoint;

namespace {

VantrelError working_tree_moved(std::string_view why) {
  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                               fmt("the working tree changed while the commit read it ({})", why));
}

// What a commit gives when an object its walk met outside any transaction went since: it may have
// gone with a body the working tree replaced meanwhile (a collection took what nothing named any
// more: the commit reads the working tree again), or the store lost one the working tree still
// names (damage, which no reading again mends: the store's error, naming it). The working tree
// walked again tells which: the same tree names the same bodies, and taking it back once more
// (what the next attempt would do first) finds the object gone again (a body: trees and link
// targets the walk puts again).
VantrelError gone_since_walk(const Fs& fs, const VantrelError& gone, const Hash& tree,
                             const std::vector<Hash>& bases, const std::optional<Hash>& branch_tree,
                             std::unordered_set<Hash>& stored) {
  // Every tree that differs from the branch's is put again, as the next attempt would: a
  // collection may have taken one this attempt put (it held the same bytes unreferenced).
  std::unordered_set<Hash> put_again;
  Result<Hash> again = fs.build_tree(fs.root, nullptr, &put_again, branch_tree, nullptr);
  if (!again.ok() || *again != tree) return working_tree_moved(gone.text());
  stored.insert(put_again.begin(), put_again.end());
  TakeBack fresh(fs, "commit");
  fresh.date_at_confirm();
  Result<void> still = fresh.add_tree(tree, bases);
  if (still.ok()) still = fresh.confirm();
  if (still.ok() || still.error().kind() != ErrorKind::ContentMissing)
    return working_tree_moved(gone.text());
  // The address, wherever the store's text puts it.
  const std::string_view text = still.error().text();
  std::optional<Hash> named;
  for (std::size_t at = 0; !named && at + 64 <= text.size(); ++at)
    named = Hash::from_hex(text.substr(at, 64));
  if (!named) return std::move(still).error();
  return VantrelError::ContentMissing(
      fmt("{} (the working tree names it; the store no longer holds it)", named->to_hex()));
}

// How many transactions a commit begins before it dates inside one what aged while it waited at
// its start.
constexpr int kLandRounds = 3;

bool by_name(const TreeEntry& a, const TreeEntry& b) {
  return a.name < b.name;  // std::string compares bytes as unsigned
}

// One directory being snapshotted: its listing, its entries' inodes (read in one batch) and the
// tree entries made so far. A subdirectory's frame sits above its parent's on the walk's stack.
struct DirFrame {
  std::int64_t ino = 0;
  std::vector<DirEntry> listing;
  std::unordered_map<std::int64_t, Inode> inodes;
  std::vector<TreeEntry> entries;
  std::size_t next = 0;
  std::uint64_t issued_at_open = 0;  // the walk's puts started before it was listed
};

// One reading of HEAD and the working tree, made into a stored commit.
struct CommitSnapshot {
  TreeGen generation;
  HeadRead head;
  std::optional<Hash> merge_head;
  Commit commit;
  Hash hash;
  // The parents' trees (those still held), and the branch's commit's among them.
  std::vector<Hash> bases;
  std::optional<Hash> branch_tree;
};

// The confirmation of what a walk outside any transaction met (walked: that walk's snapshot).
Result<void> confirm_walked(const Fs& fs, TakeBack& taken, const CommitSnapshot* walked,
                            std::unordered_set<Hash>& stored) {
  Result<void> done = taken.confirm();
  if (done.ok() || done.error().kind() != ErrorKind::ContentMissing) return done;
  if (walked == nullptr) return working_tree_moved(done.error().text());
  return gone_since_walk(fs, done.error(), walked->commit.tree, walked->bases, walked->branch_tree,
                         stored);
}

// Reads HEAD and the working tree (through within when one is open), stores the tree objects and
// the commit, and takes back into use what the commit names beyond its reached parent. stored:
// the objects this call stored so far (walks skip them); earlier: the snapshot a walk outside the
// transaction made, landed as it is when nothing moved since.
Result<CommitSnapshot> snapshot_commit(const Fs& fs, std::string_view author,
                                       std::string_view message, MetaTxn* within, TakeBack& taken,
                                       std::unordered_set<Hash>& stored,
                                       const CommitSnapshot* earlier, WalkedFiles& files) {
  CommitSnapshot out;
  // Read before HEAD and the tree: a checkout or merge that lands after this moves it on, and the
  // commit then reads again rather than record that tree (or a mix) on the branch read here.
  VANTREL_TRY_ASSIGN(out.generation, read_tree_gen(*fs.meta, within));
  // HEAD once: its branch and that branch's commit come from the same read, so a switch never
  // pairs one branch with another's commit.
  VANTREL_TRY_ASSIGN(out.head, read_head(*fs.meta, within));
  if (!out.head.branch) return VantrelError::InvalidArgument("cannot commit with a detached HEAD");
  VANTREL_TRY_ASSIGN(std::optional<std::string> merge_ref,
                     read_ref(*fs.meta, within, kMergeHeadRef));
  if (merge_ref) out.merge_head = Hash::from_hex(*merge_ref);

  if (within && earlier && earlier->generation == out.generation &&
      earlier->head.value == out.head.value && earlier->head.commit == out.head.commit &&
      earlier->merge_head == out.merge_head) {
    // No checkout, merge or commit landed since the walk outside: its commit, already stored and
    // taken back, lands as it was walked. Writes landed meanwhile are not in it, as they would
    // not be in an optimistic attempt's; walking again here would hold every writer of the
    // workspace (on SQLite, of the file) for the whole walk.
    return *earlier;
  }
  Commit& commit = out.commit;
  if (out.head.commit) commit.parents.push_back(*out.head.commit);
  if (out.merge_head && std::find(commit.parents.begin(), commit.parents.end(), *out.merge_head) ==
                            commit.parents.end()) {
    commit.parents.push_back(*out.merge_head);
  }
  // What the parents' trees hold; the branch's commit's spares the walk putting what it holds
  // at the same place. Read once for parents a walk outside the transaction read already.
  std::vector<Hash>& bases = out.bases;
  std::optional<Hash>& branch_tree = out.branch_tree;
  if (earlier && earlier->commit.parents == commit.parents) {
    bases = earlier->bases;
    branch_tree = earlier->branch_tree;
  } else {
    for (const Hash& p : commit.parents) {
      Result<Commit> parent = fs.commit_at(p);
      if (parent.ok()) {
        if (out.head.commit && p == *out.head.commit) branch_tree = parent->tree;
        bases.push_back(parent->tree);
      } else if (parent.error().kind() != ErrorKind::ContentMissing) {
        return std::move(parent).error();
      }  // a parent whose commit went: nothing is passed as named by it
    }
  }
  files.clear();
  Result<Hash> tree = fs.build_tree(fs.root, within, &stored, branch_tree, &taken, &files);
  if (!tree.ok() && tree.error().kind() == ErrorKind::NotFound) {
    // An entry listed whose inode went before it was read: a remove or a checkout got in, and
    // the walk is made again.
    return working_tree_moved(tree.error().message());
  }
  VANTREL_TRY_ASSIGN(commit.tree, std::move(tree));
  if (earlier && earlier->commit.tree == commit.tree && earlier->commit.parents == commit.parents) {
    // Nothing moved since the walk outside: its commit, already stored and taken back, lands.
    out.commit = earlier->commit;
    out.hash = earlier->hash;
    return out;
  }
  // The walk read each body some time before the commit lands: by then the working tree may name
  // another, and a collection may have swept one nothing else names. So everything the tree
  // names that neither parent's tree does (bodies, trees, link targets) is taken back into use
  // before the commit lands; what the head names stays reachable through the branch, and a
  // pending MERGE_HEAD keeps what it names until the commit that reaches it lands (a merge or
  // checkout that replaces it moves the tree generation on, and this commit then fails).
  Result<void> kept = taken.add_tree(commit.tree, bases);
  if (!kept.ok() && kept.error().kind() == ErrorKind::ContentMissing && !within) {
    // Read early and collected after it was replaced (the next reading records what is there
    // now), or lost while the working tree names it.
    return gone_since_walk(fs, kept.error(), commit.tree, bases, branch_tree, stored);
  }
  VANTREL_TRY(std::move(kept));

  commit.timestamp = fs.clock->now_secs();
  commit.author = std::string(author);
  commit.message = std::string(message);
  VANTREL_TRY_ASSIGN(Bytes bytes, commit.encode());
  VANTREL_TRY_ASSIGN(out.hash, fs.put_object(bytes));
  VANTREL_TRY(engine::detail::keep_named(fs.content, {{out.hash, std::move(bytes)}}, 1, "commit"));
  taken.stored(out.hash);
  return out;
}

}  // namespace

Result<Hash> Fs::build_tree(std::int64_t dir, MetaTxn* within, std::unordered_set<Hash>* stored,
                            const std::optional<Hash>& base, TakeBack* taken,
                            WalkedFiles* files) const {
  // The empty body's manifest is stored (and flushed) at most once per walk.
  std::optional<Hash> empty_manifest;

  // Trees and link targets are put several at a time (engine::upload_concurrency), as bodies
  // are: on an object store each put is a request or two. A tree is put only once everything
  // this walk put below it has landed, so the store never holds a tree whose children it lacks.
  // Each put, with when the store made sure of the object for a walk that takes it back (see
  // TakeBack::put_at): none when the walk has none, or the store lost it right after.
  struct Put {
    Hash hash;
    std::optional<std::int64_t> dated;
  };
  rt::OrderedWindow<Result<Put>> puts(engine::upload_concurrency(),
                                      [](const Result<Put>& r) { return !r.ok(); });
  std::deque<Hash> in_flight;        // the window's puts, in order
  std::unordered_set<Hash> putting;  // the same, to put each object once
  std::uint64_t issued = 0;          // puts started (or joined while on their way)
  auto take = [&]() -> Result<void> {
    std::optional<Result<Put>> landed = puts.pop();
    if (!landed) return VantrelError::cancelled();
    if (!landed->ok()) return std::move(*landed).error();
    if (taken != nullptr && (*landed)->dated) taken->put_at((*landed)->hash, *(*landed)->dated);
    putting.erase(in_flight.front());
    if (stored != nullptr) stored->insert(in_flight.front());
    in_flight.pop_front();
    return {};
  };
  auto land_all = [&]() -> Result<void> {
    while (!puts.empty())
      VANTREL_TRY(take());
    return {};
  };
  // With a base, what the walk makes waits for the end of the walk, which puts only what differs
  // from the base at the same place.
  std::unordered_map<Hash, Bytes> deferred;
  auto put_now = [&](const Hash& hash, Bytes bytes) -> Result<void> {
    if (putting.contains(hash)) {
      // Still on its way from an earlier entry (an identical directory, a link with the same
      // target): whatever names it waits as for a put of its own.
      ++issued;
      return {};
    }
    VANTREL_TRY(checkpoint());
    if (puts.full()) VANTREL_TRY(take());
    if (taken != nullptr) taken->have(hash, bytes);  // its walk reads what this walk made
    const content::ContentStoreRef into = content;
    const std::shared_ptr<const Clock> dating = taken != nullptr ? clock : nullptr;
    const bool started = puts.push([into, dating, hash, bytes = std::move(bytes)]() -> Result<Put> {
      VANTREL_TRY_ASSIGN(const Hash wrote, into->put(bytes));
      if (wrote != hash) {
        return VantrelError::Corrupt(
            fmt("the store addressed {} as {}", hash.to_hex(), wrote.to_hex()));
      }
      Put put{wrote, std::nullopt};
      if (dating == nullptr) return put;
      // A put of bytes the store holds leaves an object younger than the refresh floor as it
      // is, however long ago it was dated: taken back into use as well, it counts as dated
      // now. That costs nothing where the put dated it (the store noted it just now).
      const std::int64_t at = dating->now_secs();
      VANTREL_TRY_ASSIGN(const bool held, into->reuse_with(hash, bytes));
      if (held) put.dated = at;
      return put;
    });
    if (!started) {
      // An earlier put failed: its error is the walk's.
      VANTREL_TRY(land_all());
      return VantrelError::cancelled();
    }
    in_flight.push_back(hash);
    putting.insert(hash);
    ++issued;
    return {};
  };
  // An object this walk (or an earlier one of the same call) stored is not put again: inside an
  // exclusive transaction each put would hold every writer of the workspace for a store request.
  auto store = [&](Bytes bytes) -> Result<Hash> {
    const Hash hash = Hash::of(bytes.span());
    if (stored != nullptr && stored->contains(hash)) return hash;
    if (base) {
      deferred.try_emplace(hash, std::move(bytes));
      return hash;
    }
    VANTREL_TRY(put_now(hash, std::move(bytes)));
    return hash;
  };

  // The trees and link targets of top that differ from what base holds at the same place, put
  // deepest first, each level landed before the one above it. A tree the branch's commit holds
  // at the same place is not looked into: that commit keeps it and all below it from a
  // collection until this commit, which names it too, replaces it on the branch (and a commit
  // that finds the branch moved lands nothing). Only a store that lost it (damage) would leave
  // this commit naming what it lacks, so each such tree the store does not know it holds (from
  // its own notes) is asked about, several at a time, which notes the answer; one it lacks is put
  // again with everything below it, as a tree of no base. A base the store lost counts as none.
  auto put_changed = [&](const Hash& top) -> Result<void> {
    // What is to be put, and for each such tree what it names that is to be put too (over every
    // place it stands): an object goes only after everything it names from that list landed.
    std::vector<Hash> noted;
    std::unordered_set<Hash> seen;
    std::unordered_map<Hash, std::vector<Hash>> below;
    auto note = [&](const Hash& h, const std::optional<Hash>& parent) {
      if (parent) below[*parent].push_back(h);
      const bool first = seen.insert(h).second;
      if (first) noted.push_back(h);
      return first;
    };
    auto to_put = [&](const Hash& h, const std::optional<Hash>& there) {
      return !(there && *there == h) && !(stored != nullptr && stored->contains(h)) &&
             deferred.contains(h);
    };
    struct Place {
      Hash hash;
      std::optional<Hash> base;
      std::optional<Hash> parent;
    };
    // What the store noted is trusted only through the call's take-back, which reads once what
    // removals through other values told; without one every reused tree is asked about.
    auto known_held = [&](const Hash& h) { return taken != nullptr && taken->known_held(h); };
    std::vector<Place> work{{top, base, std::nullopt}};
    // The trees the branch's commit holds at the same place, at every place met, to be confirmed.
    std::vector<Place> reused;
    for (;;) {
      if (work.empty()) {
        std::vector<Hash> asking;
        std::unordered_set<Hash> asked;
        for (const Place& r : reused)
          if (asked.insert(r.hash).second && !known_held(r.hash)) asking.push_back(r.hash);
        if (asking.empty()) break;
        VANTREL_TRY_ASSIGN(
            const std::vector<std::size_t> gone,
            engine::detail::reuse_each(content, asking, engine::fetch_concurrency()));
        std::unordered_set<Hash> lacking;
        for (const std::size_t i : gone)
          lacking.insert(asking[i]);
        for (const Place& r : reused) {
          if (lacking.contains(r.hash)) {
            work.push_back({r.hash, std::nullopt, r.parent});
          } else if (stored != nullptr) {
            stored->insert(r.hash);  // an attempt after this one asks no more
          }
        }
        reused.clear();
        continue;
      }
      VANTREL_TRY(checkpoint());
      const Place at = work.back();
      work.pop_back();
      if (at.base && *at.base == at.hash && deferred.contains(at.hash) &&
          !(stored != nullptr && stored->contains(at.hash))) {
        reused.push_back(at);
        continue;
      }
      if (!to_put(at.hash, at.base) || !note(at.hash, at.parent)) continue;
      VANTREL_TRY_ASSIGN(const Tree tree, Tree::decode(deferred.at(at.hash)));
      std::unordered_map<std::string_view, const TreeEntry*> held;
      std::optional<Tree> was;
      if (at.base) {
        Result<Bytes> read = content->get(*at.base);
        if (read.ok()) {
          VANTREL_TRY_ASSIGN(was, Tree::decode(*read));
          for (const TreeEntry& e : was->entries)
            held.emplace(e.name, &e);
        } else if (read.error().kind() != ErrorKind::ContentMissing) {
          return std::move(read).error();
        }
      }
      for (const TreeEntry& e : tree.entries) {
        if (e.kind != TreeEntry::kDir && e.kind != TreeEntry::kSymlink) continue;
        std::optional<Hash> there;
        if (const auto it = held.find(e.name); it != held.end() && it->second->kind == e.kind)
          there = it->second->hash;
        if (e.kind == TreeEntry::kDir) {
          work.push_back({e.hash, there, at.hash});
        } else if (to_put(e.hash, there)) {
          note(e.hash, at.hash);
        }
      }
    }
    // Each object's height over what it names from the list; lowest first, a height at a time.
    std::unordered_map<Hash, std::size_t> height;
    std::vector<std::vector<Hash>> levels;
    for (const Hash& start : noted) {
      std::vector<std::pair<Hash, bool>> stack{{start, false}};
      while (!stack.empty()) {
        const auto [h, expanded] = stack.back();
        stack.pop_back();
        if (height.contains(h)) continue;
        const auto named = below.find(h);
        if (!expanded) {
          stack.emplace_back(h, true);
          if (named != below.end())
            for (const Hash& c : named->second)
              if (!height.contains(c)) stack.emplace_back(c, false);
          continue;
        }
        std::size_t level = 0;
        if (named != below.end())
          for (const Hash& c : named->second)
            level = std::max(level, height.at(c) + 1);
        height.emplace(h, level);
        if (levels.size() <= level) levels.resize(level + 1);
        levels[level].push_back(h);
      }
    }
    for (const std::vector<Hash>& level : levels) {
      for (const Hash& h : level)
        VANTREL_TRY(put_now(h, std::move(deferred.at(h))));
      VANTREL_TRY(land_all());
    }
    return {};
  };

  auto open_frame = [&](std::int64_t ino) -> Result<DirFrame> {
    DirFrame frame;
    frame.ino = ino;
    if (within) {
      VANTREL_TRY_ASSIGN(frame.listing, within->list_dir(ino));
      std::vector<std::int64_t> inos;
      inos.reserve(frame.listing.size());
      for (const DirEntry& e : frame.listing)
        inos.push_back(e.ino);
      VANTREL_TRY_ASSIGN(std::vector<Inode> found, within->get_inodes(inos));
      frame.inodes.reserve(found.size());
      for (Inode& inode : found) {
        const std::int64_t number = inode.ino;
        frame.inodes.emplace(number, std::move(inode));
      }
    } else {
      VANTREL_TRY_ASSIGN(frame.listing, meta->list_dir(ino));
      // Swapped in rather than assigned: GCC 12 at -O3 reports a false -Wfree-nonheap-object on
      // the moved-from result of the assigned form.
      Result<std::unordered_map<std::int64_t, Inode>> listed =
          engine::detail::listed_inodes(*meta, frame.listing);
      if (!listed.ok()) return listed.error();
      frame.inodes.swap(*listed);
    }
    frame.entries.reserve(frame.listing.size());
    frame.issued_at_open = issued;
    return frame;
  };

  auto seal = [&](DirFrame& frame) -> Result<Hash> {
    std::sort(frame.entries.begin(), frame.entries.end(), by_name);
    VANTREL_TRY_ASSIGN(Bytes bytes, (Tree{std::move(frame.entries)}.encode()));
    if (issued != frame.issued_at_open) VANTREL_TRY(land_all());  // its children first
    return store(std::move(bytes));
  };

  std::vector<DirFrame> stack;
  VANTREL_TRY_ASSIGN(DirFrame top, open_frame(dir));
  stack.push_back(std::move(top));
  for (;;) {
    DirFrame& frame = stack.back();
    if (frame.next == frame.listing.size()) {
      VANTREL_TRY_ASSIGN(Hash hash, seal(frame));
      stack.pop_back();
      if (stack.empty()) {
        if (base) VANTREL_TRY(put_changed(hash));
        VANTREL_TRY(land_all());
        return hash;
      }
      // The parent's entry for this directory was added with a placeholder address.
      stack.back().entries.back().hash = hash;
      continue;
    }
    const DirEntry& listed = frame.listing[frame.next++];
    auto found = frame.inodes.find(listed.ino);
    if (found == frame.inodes.end()) return VantrelError::NotFound(fmt("ino {}", listed.ino));
    const Inode& inode = found->second;
    TreeEntry entry{listed.name, Hash(), inode.mode, TreeEntry::kind_of(listed.kind)};
    if (listed.kind == InodeKind::Dir) {
      if (files != nullptr) files->dir(frame.ino, listed.name, listed.ino);
      frame.entries.push_back(std::move(entry));
      VANTREL_TRY_ASSIGN(DirFrame child, open_frame(listed.ino));
      stack.push_back(std::move(child));  // invalidates frame
      continue;
    }
    if (listed.kind == InodeKind::Symlink) {
      VANTREL_TRY_ASSIGN(std::optional<std::string> target,
                         within ? within->get_symlink(listed.ino) : meta->get_symlink(listed.ino));
      VANTREL_TRY_ASSIGN(entry.hash, store(Bytes(target.value_or(std::string()))));
    } else if (inode.content) {
      entry.hash = *inode.content;
      if (files != nullptr) files->file(frame.ino, listed.name, listed.ino, entry.hash);
    } else {
      if (!empty_manifest) {
        VANTREL_TRY_ASSIGN(empty_manifest, store_empty_manifest());
      }
      entry.hash = *empty_manifest;
    }
    frame.entries.push_back(std::move(entry));
  }
}

Result<Hash> Fs::commit(std::string_view author, std::string_view message,
                        const TxnCheck& check) const {
  return exclusive_road(
      "commit", [&](bool exclusive) { return commit_attempt(author, message, exclusive, check); });
}

Result<Hash> Fs::commit_attempt(std::string_view author, std::string_view message, bool exclusive,
                                const TxnCheck& check) const {
  VANTREL_TRY(ensure_commits_enabled());
  TakeBack taken(*this, "commit");
  // The confirmations before the landing date what the walk meets: a long walk's first objects
  // are dated once, not by the walk and then again.
  taken.date_at_confirm();
  // A body the working tree still names as the commit lands needs no date: it is confirmed in the
  // landing transaction instead, so a dating too long to leave everything young enough for the
  // landing (thousands of directories on an object service) never runs while that transaction
  // holds the writers.
  taken.lands_on_named_bodies();
  WalkedFiles files;
  // Trees (and link targets) this attempt stored.
  std::unordered_set<Hash> stored;
  // The branches are read (once for the attempt) before any transaction: the walk inside an
  // exclusive one asks only the content store.
  VANTREL_TRY(taken.read_branches());
  // Optimistic: HEAD and the tree read outside any transaction, checked in it. Exclusive: walked
  // outside first, as an optimistic attempt is, then HEAD, the branch and the tree's generation
  // are read again inside a transaction that no checkout's or writer's runs beside; the walk
  // lands as it is when they stand, so that transaction holds writers only for the landing.
  // Only when a checkout or merge landed after the walk is the tree walked again inside it (a
  // commit then finishes whatever lands beside it), putting only what changed in between.
  std::optional<CommitSnapshot> outside;
  if (exclusive) {
    Result<CommitSnapshot> first =
        snapshot_commit(*this, author, message, nullptr, taken, stored, nullptr, files);
    if (first.ok()) {
      outside = std::move(first).value();
    } else if (!lost_a_race(first.error())) {
      return std::move(first).error();
    }
  }
  // Dated before the transaction, which on SQLite holds every writer of the file, so that the one
  // inside asks the store nothing. When it waited long at its start after all (behind another
  // writer), what aged meanwhile is dated again outside a transaction once more rather than
  // while it holds the writers, and the commit begins again, a few times at most; only a
  // confirmation too long to ever leave everything young enough dates inside. A body the walk
  // read outside that went meanwhile was replaced and collected: read again.
  for (int round = 1;; ++round) {
    VANTREL_TRY(confirm_walked(*this, taken, outside ? &*outside : nullptr, stored));
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, begin_attempt(*meta, exclusive, nullptr));
    VANTREL_TRY_ASSIGN(const CommitSnapshot snap,
                       snapshot_commit(*this, author, message, txn.get(), taken, stored,
                                       outside ? &*outside : nullptr, files));
    const std::string& branch = *snap.head.branch;
    const std::optional<Hash>& head = snap.head.commit;

    if (!txn) {
      VANTREL_TRY(confirm_walked(*this, taken, &snap, stored));
      VANTREL_TRY(checkpoint());
      VANTREL_TRY_ASSIGN(txn, meta->begin());
    }
    if (check) VANTREL_TRY(check(*txn));
    std::optional<std::string> expected;
    if (head) expected = head->to_hex();
    std::optional<std::string_view> expected_view;
    if (expected) expected_view = *expected;
    VANTREL_TRY_ASSIGN(bool moved, txn->cas_ref(branch, expected_view, snap.hash.to_hex()));
    if (!moved) {
      (void)txn->rollback();
      return VantrelError::Metadata("branch moved concurrently; retry the commit");
    }
    // HEAD still names the branch, and the tree walked is still the one that goes with it.
    VANTREL_TRY_ASSIGN(const bool held, hold_tree_gen(*txn, snap.generation));
    bool on_branch = false;
    if (held && snap.head.value) {
      VANTREL_TRY_ASSIGN(on_branch, txn->cas_ref(kHeadRef, *snap.head.value, *snap.head.value));
    }
    if (!on_branch) {
      (void)txn->rollback();
      return working_tree_moved("a checkout moved HEAD or replaced the working tree");
    }
    if (snap.merge_head) {
      VANTREL_TRY(txn->delete_ref(kMergeHeadRef));
      VANTREL_TRY(txn->clear_conflicts());
    }
    if (!taken.ready_to_land() && round < kLandRounds && taken.round_fits()) {
      // What this transaction found or walked lands as it is next time, unless something moved.
      (void)txn->rollback();
      outside = snap;
      continue;
    }
    // What was dated too long ago to land with, of the bodies the walk read from files, lands
    // when those files still hold it; those that no longer do are dated again outside, as what
    // aged while the transaction waited is.
    const std::vector<Hash> bodies = taken.bodies_to_confirm();
    if (!bodies.empty()) {
      VANTREL_TRY_ASSIGN(const std::vector<Hash> gone, files.not_named(*txn, bodies));
      if (!gone.empty()) {
        taken.not_named(gone);
        if (round < kLandRounds) {
          (void)txn->rollback();
          outside = snap;
          continue;
        }
      }
    }
    // Only what a confirmation could not leave young enough is dated here.
    VANTREL_TRY(taken.confirm_at_commit());
    VANTREL_TRY(checkpoint());
    VANTREL_TRY(txn->commit());
    VANTREL_TRY(mirror_refs_post_commit());
    return snap.hash;
  }
}

}  // namespace vantrel
