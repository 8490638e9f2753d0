// Which text this worker took from its own clients before any frame of the relay brought it, and
// whether it was the first worker to publish it.
//
// Text goes to its typist: the actor whose client first sent it to some worker. A client may send
// a worker text of another client id that another worker already took (a client that moved there
// from the other worker, a client's reconnect, a user carrying another's text): the worker stamps
// it as its sender's, since nothing it holds says otherwise. Each worker publishes what it took
// before it sends it to any client, so a client can only carry text to another worker once the
// frame of the worker that took it first is in the relay: of all the frames bringing the same
// clocks, the first in the relay's order is that worker's. A worker learns the seq of its own
// frames as its subscription hands them back (in seq order with the other workers' notes):
//   - another worker's frame bringing the clocks before this worker's own frame came back was
//     published first: this worker's take was not the first, and is forgotten;
//   - once this worker's own frame came back first, its take stands, and a later frame whose worker
//     had not applied it (its mark below that seq) took the same clocks from a client of its own
//     after this worker did: the text gets this worker's stamp back (the caller mends it). A
//     frame whose worker had applied no note at all tells that by what it carries instead: this
//     worker's own structs made at or after the take came to it from a client that had them from
//     here, so it took the clocks after this worker did as well.
// A forger can make a worker take only what she sends it first; what she carries of another's was
// published before she could carry it. A frame without a place, a mark of 0 with none of those
// structs, or a worker that is never told of its own frames: nothing is handed back (the stamps
// stand as the frames give them).
//
// Bounded: past kMost takes the oldest of the sender holding the most go (their text keeps the
// stamps it reads), so one sender typing fast forgets her own takes, not another's. Forgotten
// whole when the host rewrites the text (a take-in, a restamp, a reconcile).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "coedit/noted_by_age.h"
#include "coedit/tidied_stamps.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

class FirstTakes {
 public:
  // A take whose document's own clock is not known: no frame's structs tell of it.
  static constexpr std::uint64_t kNoOwnFrom = ~std::uint64_t{0};
  struct Take {
    std::uint64_t client = 0, clock = 0, len = 0;
    std::string stamp;
    bool written = false;  // text a merge of a plain write brought (own_client not 0)
  };

  // A client's update gave this document clocks [clock, clock + len) of `client`, which nothing
  // here held, and they read `stamp`; this document's own client stood at `own_from` before it.
  // `own_client`, when not 0, stands for the document's own client there: the client whose
  // structs a frame carries only once it had them from here (text this document wrote itself).
  void took(std::uint64_t client, std::uint64_t clock, std::uint64_t len, std::string stamp,
            std::uint64_t own_from = kNoOwnFrom, std::uint64_t own_client = 0);
  // This worker's own frame came back from the relay as note `seq`: the takes it brings were
  // published at that seq, unless another worker's frame brought them first. A worker publishes
  // its frames in the order it makes them, so a take made before one of those that has not come
  // back went out in a frame the host lost: its text goes out again with a later frame (it is
  // unsent), and it counts as published at that seq too.
  void published(std::int64_t seq, const std::vector<crdt::Update>& updates);
  // Another worker's frame, before it is applied: forgets the takes it brings that had not come
  // back yet, and returns the parts of those that had whose clocks the frame's worker took after
  // this one (its mark below their seq, or, with a mark of 0, the frame carrying structs of
  // `own`, this document's client, made at or after the take), with the stamp they were taken
  // under.
  std::vector<Take> taken_again(const RelayPlace* place, const std::vector<crdt::Update>& updates,
                                std::uint64_t own);

  // Whether a take of client's clocks [clock, clock + len) has not come back from the relay yet.
  bool pending(std::uint64_t client, std::uint64_t clock, std::uint64_t len);
  // Whether another worker's frame brought text of client that this worker had taken and not yet
  // seen come back: a user carries that client's text here from elsewhere, and its later takes
  // here may be carried too. Kept while takes of client are.
  bool carried_here(std::uint64_t client) const { return carried_here_.contains(client); }

  void clear();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t len = 0;
    std::string stamp;
    std::int64_t seq = 0;  // 0: not back from the relay yet
    std::uint64_t n = 0;   // the order it was taken in
    std::uint64_t own_from = kNoOwnFrom;
    std::uint64_t own_client = 0;  // 0: the document's own
  };
  // Calls fn(clock, entry) for each take of `client` overlapping [clock, clock + len); fn returns
  // whether to forget it.
  template <typename Fn>
  void overlapping(std::uint64_t client, std::uint64_t clock, std::uint64_t len, Fn&& fn);

  NotesByClient<Entry> entries_;
  std::unordered_set<std::uint64_t> carried_here_;
  // The takes not back yet by the order they were taken in (one gone since is skipped).
  std::map<std::uint64_t, crdt::ID> unconfirmed_;
  std::uint64_t taken_ = 0;
  // Per stamp, its takes in the order they were made (one already gone costs only its place); the
  // stamps by how many places they hold, and the places of all of them.
  std::unordered_map<std::string, std::deque<crdt::ID>> order_;
  std::set<std::pair<std::size_t, std::string>> by_places_;
  std::size_t places_ = 0;
  static constexpr std::size_t kMost = 4096;
};

}  // namespace vantrel::coedit
