// Moving a branch between two workspaces: the object copy of a commit's closure, the carry of its
// files' blame with actors translated between registries, publishing a commit to another
// workspace's branch, and the resync loop that reconciles one branch on both sides.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/hash.h"
#include "core/result.h"
#include "versioning/history.h"
#include "versioning/take_back.h"

namespace vantrel::maintenance {

// What one object transfer did: objects written to the destination, their bytes, and the distinct
// objects reached that the destination already held.
struct TransferStats {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  std::uint64_t skipped = 0;

  TransferStats& operator+=(const TransferStats& o) {
    objects += o.objects;
    bytes += o.bytes;
    skipped += o.skipped;
    return *this;
  }
  friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

// Copies the object closure of head (commits, trees, manifests, chunks, link targets, ancestors)
// from src's content store into dst's, children first. What dst holds is not copied: where one of
// dst's branches reaches it, neither is what lies below it; otherwise it is taken back into use
// (versioning/take_back.h) and what lies below it is walked too, since a collection may have taken
// part of it. skipped counts the objects dst held that were the head or named by one it lacked.
// Only the content stores are touched. Corrupt "transfer wrote {} but the source addressed it as
// {}" when the destination files an object under another address. With taken (bound to dst), the
// caller moves a ref next and confirms it right before; a call that moves one later without it
// walks again.
Result<TransferStats> transfer(const Fs& src, const Fs& dst, const Hash& head,
                               versioning::TakeBack* taken = nullptr);

// One blame run as stored: actor, session (0 for none), byte length.
struct Run {
  std::int64_t actor = 0;
  std::int64_t session = 0;
  std::uint64_t len = 0;
  friend bool operator==(const Run&, const Run&) = default;
};

// The runs of a stored blame text; none when any non-empty piece cannot be read.
std::optional<std::vector<Run>> parse_blame(std::string_view text);
// The stored text of (actor, session, length) triples: zero lengths dropped, neighbours with the
// same actor and session merged.
std::string encode_blame(const std::vector<Run>& runs);

// Source actor and session ids translated into another registry's, filled as blame is carried
// and kept by its owner for as long as it likes.
class IdentityMap {
 public:
  Result<std::optional<std::int64_t>> actor(const Fs& src, const Fs& dst, std::int64_t source);
  Result<std::int64_t> session(const Fs& src, const Fs& dst, std::int64_t source_actor,
                               std::int64_t source_session, std::int64_t dest_actor);

 private:
  // The destination actor the source actor a is, when the destination already holds it: the
  // very row where both read one registry (or one restored from the other), else the actor a
  // copy made by an earlier carry stands for.
  Result<std::optional<std::int64_t>> already_there(const Fs& dst, const Actor& a);

  std::unordered_map<std::int64_t, std::optional<std::int64_t>> actors_;
  // Source actors that are the destination's own row: their sessions are too.
  std::unordered_set<std::int64_t> same_;
  std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> sessions_;
  std::optional<std::vector<Actor>> dst_actors_;  // read once, when a copy is first traced home
  // The ids of the two registries, read when a session is first carried.
  std::optional<RegistryId> src_registry_;
  std::optional<RegistryId> dst_registry_;
};

// The manifest hashes of the regular files in head's tree, a transfer of head from src to dst
// done: each object is read from src, else from dst, which holds it (src may have lost since what
// dst held already).
Result<std::unordered_set<Hash>> snapshot_manifests(const Fs& src, const Fs& dst, const Hash& head);

// A file of a carried snapshot whose blame the destination's body map alone would not give it:
// the file's own map differs from the body's, or it names sessions whose own operations at the
// source name the file, and whose revert at the destination finds it through an
// edit-operation row.
struct PlacedBlame {
  std::string path;
  Hash content;
  std::uint64_t size = 0;
  std::string runs;  // in destination ids
  bool own = false;  // differs from the destination's map of the body
  std::vector<std::pair<std::int64_t, std::int64_t>> sessions;  // (actor, session) that wrote it
};

// A commit whose files the destination already holds (its branch head, which its working tree
// holds when it is checked out), and whether the source holds it too and is the nearer side to
// read its trees from.
struct CarryBase {
  Hash commit;
  bool near_source = false;
};

// Writes to dst the blame src holds for the file bodies of head, for every body dst has none
// for; the number of bodies written. With placed, also notes each file whose own map, or whose
// sessions, its place in dst's working tree needs once a checkout puts it there. With base (a
// commit dst holds whose files its working tree holds, or that its branch names), only the
// files head holds otherwise are looked at: an update from base creates no other, and what base
// brought was carried with it.
Result<std::uint64_t> carry_blame(const Fs& src, const Fs& dst, IdentityMap& ids, const Hash& head,
                                  std::vector<PlacedBlame>* placed = nullptr,
                                  const std::optional<CarryBase>& base = std::nullopt);

// What an update of dst's working tree is told of each file it creates: one created at a noted
// path with the carried content takes its own map and its sessions' edit-operation rows in the
// update's transaction, so they land with the checkout or merge or not at all.
Fs::FilePlaced blame_placer(const Fs& dst, std::vector<PlacedBlame> placed);

enum class ResyncOutcome { UpToDate, Pushed, FastForward, Merged, Conflicted };
std::string_view to_string(ResyncOutcome outcome);

struct ResyncReport {
  std::string branch;
  ResyncOutcome outcome = ResyncOutcome::UpToDate;
  std::optional<Hash> head;
  TransferStats fetched;
  TransferStats pushed;
  std::uint64_t blame_fetched = 0;
  std::uint64_t blame_pushed = 0;
  std::vector<Conflict> conflicts;
  std::vector<std::string> stale_live_paths;
  std::uint64_t cas_retries = 0;
  bool remote_tree_updated = false;

  static ResyncReport new_(std::string_view branch);
};

// Publishes new on remote's branch: copies its objects and blame from local, then moves the
// branch from expected (none: absent) with one compare-and-set and, when asked, checks it out on
// the remote in the same transaction. False when the compare-and-set lost; what was copied
// stays.
Result<bool> push(const Fs& local, const Fs& remote, ResyncReport& report, IdentityMap& ids,
                  std::string_view branch, const Hash& next, const std::optional<Hash>& expected,
                  bool update_remote_tree);

// Reconciles branch between local (which must be on it) and remote; at most five attempts while
// the remote branch keeps moving.
Result<ResyncReport> resync(const Fs& local, const Fs& remote, std::string_view branch,
                            std::string_view author, std::string_view message);

}  // namespace vantrel::maintenance
