// TakeBack: what a call that is about to make a commit reachable (move a branch to it, make it a
// parent or MERGE_HEAD, publish it to another workspace) does first with the objects of its
// closure that nothing reached a moment before.
//
// Such objects may be old enough for a collection to sweep: a collection whose mark began before
// the call's metadata commit does not see the commit name them. So, as a write does with the
// objects it names, the call takes each of them back into use (ContentStore::reuse: dated within
// content::kReuseMarginSecs) and, right before its commit, once more (confirm); one the store no
// longer holds fails the call before it commits, or, for a transfer, is copied in from the
// source. The store is never asked to hand back bytes only to date them.
//
// What no branch of the workspace reaches is what is walked: branches only ever move to
// descendants, so a commit one of them reaches stays reached, and so does its whole closure. The
// walk stops at such commits; a commit the store lacks is never one, so only commits it holds
// are looked for in the branches' history. The commits are walked first, then the tree of each
// walked commit compares its entries with the trees of the nearest reached commits below it
// (its reached parents', else those its walked parents compare with: a chain's head has a new
// parent too), at the same place, so a subtree, body or link that one of them holds (a merge
// takes each side's from a different parent) is passed without asking the store. Objects already
// taken back by this call stop the walk too, so a call that transfers a commit and then moves a
// branch to it walks it once. Each level of the walk asks the store and reads the objects below
// it, and the trees they are compared with, several at a time (engine::fetch_concurrency).
//
// One TakeBack belongs to one call of one workspace handle, on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/bytes.h"
#include "core/content_store.h"
#include "core/hash.h"
#include "core/result.h"
#include "versioning/commit_object.h"

namespace vantrel {

class Fs;

namespace versioning {

class TakeBack {
 public:
  // road: the call, as its failures name it ("merge", "checkout", "transfer", ...). Made at the
  // call's start: it reads the store's collection marker then (ContentStore::see_collections),
  // and a failure to read it fails the first walk.
  TakeBack(const Fs& fs, std::string_view road);

  // What one walk with a source met: the objects the store lacks, and for every object walked
  // past the branches (taken back or lacking) its children, so a copy can put children first.
  struct Walk {
    std::unordered_map<Hash, std::vector<Hash>> children;
    std::unordered_set<Hash> absent;
    // Distinct objects the store held that were reached from one it lacked, or were the head.
    std::uint64_t held = 0;
    // What the walk read of the objects the store lacks (all but chunks, which it never reads), up
    // to kReadKeptBytes in all: the caller copies them without reading them again.
    std::unordered_map<Hash, Bytes> read;
    std::uint64_t read_bytes = 0;
  };
  // How much of what a walk with a source reads of absent objects it keeps for the copy; past it,
  // the copy reads the rest again rather than hold a whole history's trees in memory.
  static constexpr std::uint64_t kReadKeptBytes = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kInHandBytes = std::uint64_t{64} << 20;

  // Takes commit's closure back into use as far as no branch reaches it. ContentMissing naming
  // the first object the store no longer holds; then nothing must commit.
  Result<void> add(const Hash& commit);
  // The same for a tree about to be made reachable (a commit's, before the commit is stored),
  // walked as far as it differs from every one of bases (the trees its parents hold), so the walk
  // never asks which commits the branches reach.
  Result<void> add_tree(const Hash& tree, std::vector<Hash> bases);
  // The same, reading what it walks (to find what each object names): what the store lacks from
  // source, what it holds from the nearer of the two (the other when that lost it), and leaving
  // the ones the store lacks to the caller, which puts them and reports each with stored().
  Result<Walk> add_from(const Hash& commit, const Fs& source);
  // An object the caller put into the store for this call.
  void stored(const Hash& hash);
  // A tree or link target the caller put into the store for this call and took back into use at
  // `at` (ContentStore::reuse right after the put, which leaves it dated within the margin then):
  // a walk that meets it without asking the store (see date_at_confirm) keeps it as dated then,
  // so the confirmation dates it again only once that is too long ago for the landing.
  void put_at(const Hash& hash, std::int64_t at);
  // For a call that confirms everything it took back before it lands (a commit): the walk asks
  // the store nothing about what it meets, and the confirmation before the landing dates each
  // object the store has not noted lately, once. A walk that runs long then costs no second
  // dating of what it met first. What the walk reads and the store no longer holds fails the
  // walk as before; a chunk (never read) that went fails the confirmation.
  void date_at_confirm() { date_at_confirm_ = true; }
  // For a commit, whose walks meet only bodies it read from files of the working tree (see
  // WalkedFiles): a body the working tree still names as the commit lands needs no date, so after
  // the first confirmation of each object, the confirmations and the dating inside the
  // transaction date again only what is not a body (trees, link targets, the commit) or was
  // reported not named. The caller confirms inside its transaction that the working tree still
  // names each body of bodies_to_confirm(), and reports those it no longer names.
  void lands_on_named_bodies() { named_bodies_ = true; }
  // The bodies (manifests) of which something was dated kLandWithinSecs or more ago: a landing
  // right now names them on the working tree's word only.
  std::vector<Hash> bodies_to_confirm() const;
  // Bodies the working tree no longer names: they are dated again as anything else.
  void not_named(std::span<const Hash> bodies);
  // The bytes of an object the caller holds (a tree it just put): the walk reads it from here
  // instead of the store, up to kInHandBytes in all.
  void have(const Hash& hash, const Bytes& bytes);
  // A commit the caller made in this call (a merge commit), which no branch reaches yet: a walk
  // takes it back without looking for it in the branches' history, which only a walk of all of
  // it could tell.
  void made(const Hash& commit) { made_.insert(commit); }
  // Takes bodies back into use: each manifest and every chunk it lists (a record that names a
  // body, or merged texts a working tree takes with conflicts, keeps all of it from a
  // collection). ContentMissing naming the first object
  // the store no longer holds; then nothing must commit.
  Result<void> add_bodies(std::span<const Hash> manifests);
  // The same for objects that name nothing a collection walks (a ref snapshot).
  Result<void> add_objects(std::span<const Hash> objects);

  // Before the metadata transaction that makes the call name what it took back: every object
  // taken back or stored kConfirmAtCommitSecs or more ago (a long walk's or copy's first objects
  // age meanwhile), or met undated, and not confirmed yet is dated within the margin again, once,
  // oldest first: what the walk or the put dated lately enough for the landing counts as
  // confirmed, a confirmation long enough for its own first objects to age does not go over them
  // again, and a later one passes what an earlier one dated. Then what is too old to land with
  // (dated kConfirmAtCommitSecs or more ago: such a confirmation's first batches, what aged while
  // it ran) is dated again, oldest first, judged again before each batch, round after round (a few
  // at most) while a round leaves something that old and ran shorter than that itself. The store
  // then settles them all (ContentStore::settle: no collection deletes one after judging it
  // before the call's requests). ContentMissing when one went; then nothing must commit.
  Result<void> confirm();
  // Whether, right now, everything was dated less than kLandWithinSecs ago and settled since: a
  // transaction that commits at once may name it all without asking the store.
  bool ready_to_land() const;
  // Whether the last confirmation's rounds each ran shorter than kLandWithinSecs: when one did
  // not, confirming again before another transaction would leave its own first objects as old
  // as it found them, and only dating inside the transaction can land them.
  bool round_fits() const { return round_fits_; }
  // Inside the transaction, right before its commit, which follows at once: when ready_to_land,
  // the store is asked nothing (the transaction, on SQLite, holds every writer meanwhile).
  // Otherwise (the transaction waited long at its start, a confirmation before it ran longer
  // than that, or it took back more inside) what was dated kConfirmAtCommitSecs or more ago is
  // dated again as confirm does, then all settle. A call that can go round again (roll back,
  // confirm, begin again) does so rather than date inside.
  Result<void> confirm_at_commit();

  // Whether the store knows, from its own notes, that it holds hash (ContentStore::known_held),
  // once it read what removals through other values told since (once a call; when that read
  // fails, it knows nothing and the caller asks).
  bool known_held(const Hash& hash);

  // The branches' commits, once per call; before a transaction whose thread the metadata store's
  // own reads must not run beside (an exclusive one), since a walk otherwise reads them first.
  Result<void> read_branches();

 private:
  enum class Kind : std::uint8_t { Commit, Tree, Manifest, Chunk };
  struct Item {
    Hash hash;
    Kind kind;
    // The reached objects of the same kind at the same place (one per reached parent).
    std::vector<Hash> bases;
    bool from_absent;  // the head, or named by an object the store lacks
    // The manifest of the body it belongs to: itself for a manifest, the one a chunk was met in.
    std::optional<Hash> body = std::nullopt;
  };

  // From the objects of level (the head: a commit, or a tree with its bases).
  Result<Walk> walk(std::vector<Item> level, const Fs* source);
  // Asks the store to take back each of hashes not taken back yet (several at a time); the
  // first it lacks fails the call. Returns those asked, in order.
  Result<std::vector<Hash>> take(std::span<const Hash> hashes);
  // Asks the store about each object of level that nothing passes (each once) and takes back
  // those it holds; a commit it holds that a branch reaches passes. Returns, in order, those
  // whose children are to be read: taken back or (with a source) lacking.
  Result<std::vector<Item>> ask(const std::vector<Item>& level, const Fs* source, Walk& out,
                                std::unordered_set<Hash>& held);
  // Walks the commits of level and below past the branches; the trees of those walked, each with
  // the trees it is compared with.
  Result<std::vector<Item>> walk_commits(std::vector<Item> level, const Fs* source, Walk& out,
                                         std::unordered_set<Hash>& held);
  // Where an object is read from: first, then (when set) then if first lacks it or its copy is
  // damaged.
  struct Reader {
    content::ContentStoreRef first;
    content::ContentStoreRef then;
    // lost_first (when given) tells whether first lacked the object or held it damaged and then
    // answered.
    Result<Bytes> get(const Hash& hash, std::uint8_t* lost_first = nullptr) const;
  };
  // Where to read an object this store holds: without a source, here; with one, the near side
  // first (see ContentStore::read_cost) and the other for what that one lost.
  Reader held_reader(const Fs* source) const;
  // Where to read each of items: what this store lacks from the source, the rest as held_reader.
  std::vector<Reader> readers_of(const std::vector<Item>& items, const Fs* source,
                                 const Walk& out) const;
  // Reads items as readers says, and after them (in the same round of requests) bases through
  // base_reader. What this store was read for first and turned out to lack or hold damaged (a
  // verifying read set it aside) is lacking here after all: it joins out.absent, so the caller
  // copies it in, and leaves held.
  Result<std::vector<Bytes>> read_items(const std::vector<Item>& items,
                                        const std::vector<Reader>& readers, Walk& out,
                                        std::unordered_set<Hash>& held,
                                        const std::vector<Hash>& bases = {},
                                        const Reader& base_reader = {});
  // Notes hash as taken back or stored at `at`.
  // The hashes not taken back yet, each once, in order.
  std::vector<Hash> not_kept(std::span<const Hash> hashes) const;
  void keep(const Hash& hash, std::int64_t at, const std::optional<Hash>& body = std::nullopt);
  // A commit a branch reaches, its tree noted in tree_of_, read as held_reader says; none when
  // it is lost on both sides.
  Result<std::optional<Commit>> read_reached(const Hash& commit, const Fs* source);
  // Whether a branch reaches commit, walking back from the branches only as far as needed.
  Result<bool> reached(const Hash& commit, const Fs* source);

  const Fs& fs_;
  std::string road_;
  std::optional<VantrelError> unseen_;  // the marker could not be read
  // Whether the removal token was read for this call, and whether the read answered.
  bool removals_read_ = false;
  bool removals_seen_ = false;
  // Taken back or stored by this call, in that order (confirm's order), each with when it was
  // last asked about (the workspace clock, as collections judge ages by: it was dated within
  // the margin then), and as a set.
  struct Kept {
    Hash hash;
    std::int64_t at;
    bool confirmed = false;  // dated again by a confirmation
    // Settled (ContentStore::settle) since it was last dated: a later confirmation that does not
    // date it again asks nothing more about it.
    bool settled = false;
    std::optional<Hash> body;  // see Item::body
  };
  // Whether k lands on the working tree's word (see lands_on_named_bodies) rather than its date.
  bool named_body(const Kept& k) const {
    return named_bodies_ && k.body && !unnamed_.contains(*k.body);
  }
  bool named_bodies_ = false;
  std::unordered_set<Hash> unnamed_;  // see not_named()
  // Dates again what was dated `after` seconds or more ago (unconfirmed: only what no
  // confirmation dated yet, judged once), then settles everything kept unless nothing was asked
  // since the last settling. How many it asked.
  Result<std::size_t> date_again(std::int64_t after, bool unconfirmed);
  // Whether the store settled everything kept since the last object was kept.
  bool settled_ = true;
  // Settled, and everything dated less than within seconds ago.
  bool fresh(std::int64_t within) const;
  bool round_fits_ = true;  // see round_fits()
  std::vector<Kept> kept_;
  std::unordered_set<Hash> kept_set_;
  // Commits the branches reach, found so far, and those whose parents are still to be read.
  bool branches_read_ = false;
  std::unordered_set<Hash> reached_;
  std::vector<Hash> frontier_;
  std::unordered_map<Hash, Hash> tree_of_;  // the tree of each reached commit read so far
  // Trees a reached commit holds at the place a walked tree names them, confirmed held (or found
  // lacking) by this call.
  std::unordered_set<Hash> confirmed_;
  std::unordered_set<Hash> made_;                  // see made()
  bool date_at_confirm_ = false;                   // see date_at_confirm()
  std::unordered_map<Hash, std::int64_t> put_at_;  // see put_at()
  // See have(); an entry goes once the walk read it.
  std::unordered_map<Hash, Bytes> in_hand_;
  std::uint64_t in_hand_bytes_ = 0;
};

}  // namespace versioning
}  // namespace vantrel
