// Text a client brought here that goes on from text of its client id someone else is blamed for:
// a client that moved here from another worker carries what it got there, and the relay may not
// have brought that worker's frame yet. Carried text and text a user forged under another's client
// id look alike when they arrive, so it is stamped as its sender's, like anything a client sends.
//
// The worker where the typist's client really sent it relays it too, stamped as that worker saw
// it: such a frame brings the same structs (same text, same place) again. Only then, only for a
// frame placed in the relay, and only when the nearest stamp before the text in that worker's
// view is that worker's own word naming the stamp this document knows that client id's text by,
// does the text take that stamp. The view is read here: this document's stamps that worker is
// known to have lacked (SeenOwn: it had applied none of this worker's notes holding them, and no
// frame of it brought them back) are passed over; a stamp of this document's it may have had,
// or a stamp deleted here it may still have held, leaves the text as it is. A client can carry a
// forger's text to another worker too (even the typist's own client, under its own id), but only
// with the stamp this worker gave it in the same frame, and that stamp then stands in that view.
//
// Kept per carried stretch: its id range and where this document's own stamps for it start.
// Freed when a frame brings it again, when the host rewrites the text, or past kMost (oldest first:
// its text keeps its sender's stamp). Kept per client id: whose its text is (first come),
// bounded alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/noted_by_age.h"
#include "coedit/tidied_stamps.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

// What of this document's own structs (the stamps it made) the worker of a placed frame had in
// view, as far as it is known: those of this worker's own notes up to the frame's applied mark,
// and those any earlier frame of that worker brought back (a client carried them there). This
// worker learns its notes' seqs as its subscription hands them back, in seq order, so every own
// struct whose note it has not met yet went out in a note past any frame it applies now.
// Nothing is known (every own struct counts as seen) of a frame without a mark, or before this
// worker has been told of any note of its own.
class SeenOwn {
 public:
  // This worker's own note `seq` came back from the relay, holding `updates`.
  void published(std::int64_t seq, const std::vector<crdt::Update>& updates, std::uint64_t own);
  // A frame of place's worker brings `updates`: the own structs in it were in its view.
  void brought(const RelayPlace& place, const std::vector<crdt::Update>& updates,
               std::uint64_t own);
  // Whether anything is known of what the worker of a frame at `place` had in view.
  bool knows(const RelayPlace* place) const {
    return told_ && place && place->applied && *place->applied > 0;
  }
  // Whether own struct `id` is known not to have been in view of the worker that made the frame.
  bool unseen(const crdt::ID& id, const RelayPlace* place) const;

 private:
  struct Note {
    std::int64_t seq = 0;
    std::uint64_t client = 0;
    std::uint64_t end = 0;
  };
  // Oldest first; past kMost the oldest go, and a mark below the oldest left says nothing.
  std::deque<Note> notes_;
  bool told_ = false;
  bool forgot_ = false;
  // By origin, by own client: the clock up to which the origin's frames brought own structs.
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, std::uint64_t>> brought_;
  static constexpr std::size_t kMost = 4096;
  static constexpr std::size_t kMostOrigins = 64;
};

class CarriedText {
 public:
  // Whether text a client sends under `client` goes on from text another typed under that id:
  // the stamp this document first knew that id's text by is not `mine`. An id first known here
  // from a client's own update is that sender's; one first known from a relayed frame, the
  // stamp its worker gave it. Text of an id nothing here knows yet is not carried (each worker
  // would take it so, the typist's too).
  bool continues_anothers(std::uint64_t client, std::string_view mine) const;
  // Whose text of `client` is, when nothing here knew yet: the stamp of its sender's update, or,
  // for text a relayed frame brought, the stamp `it` (its first live text) reads.
  void typed_by(std::uint64_t client, std::string_view stamp);
  // The client ids a relayed frame brings text of that nothing here knows yet, with their clocks
  // before it; once it is applied, each takes the stamp its first live new text reads.
  using Fresh = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  Fresh unknown_in(const crdt::Doc& doc, const std::vector<crdt::Update>& updates) const;
  void relayed(const crdt::Doc& doc, const Fresh& fresh, std::string_view key);
  bool knows(std::uint64_t client) const { return typists_.contains(client); }
  // Notes clocks [clock, clock + len) of client as carried; this document's stamps for it are
  // made under `own` from its clock on.
  void note(std::uint64_t client, std::uint64_t clock, std::uint64_t len, crdt::ID own);

  // The noted stretches a frame brings again, with the same content at the same place, and the
  // range of each struct of the workers' kind it brings (what its worker had of their stamps).
  struct Again {
    struct Stretch {
      std::uint64_t client = 0, clock = 0, len = 0;
      crdt::ID own;
    };
    std::vector<Stretch> stretches;
    std::vector<Stretch> workers;
    bool empty() const { return stretches.empty(); }
    bool brings(const crdt::ID& id) const;
  };
  // Before the frame is applied.
  Again brought_again(const crdt::Doc& doc, const std::vector<crdt::Update>& updates) const;
  // After it is applied: each live stretch of `again` that reads, in the view of the frame's
  // worker, the stamp its client id's text is known by here, and reads another here, by
  // fn(client, clock, len, stamp); the notes are taken out.
  // `seen` tells which of this document's stamps the frame's worker is known to have lacked.
  template <typename Fn>
  void handed(const crdt::Doc& doc, const Again& again, const SeenOwn& seen,
              const RelayPlace* place, std::string_view key, Fn&& fn);

  void clear();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t len = 0;
    crdt::ID own;
  };

  // The stamp `key` text item `it` reads in the view of the frame's worker, when that is known
  // to be that worker's word (this document's stamps under `own`'s client it is known to have
  // lacked passed over); none otherwise, or when none is near.
  static std::optional<std::string> reads_there(const crdt::Item& it, const Again& again,
                                                const crdt::ID& own, const SeenOwn& seen,
                                                const RelayPlace* place, std::string_view key);
  static std::optional<std::string> reads_here(const crdt::Item& it, std::string_view key);
  void forget(std::uint64_t client, std::uint64_t clock, std::uint64_t len);

  NotesByClient<Entry> entries_;
  std::deque<crdt::ID> order_;
  // Whose each client id's text is, first come; the oldest forgotten past kMost.
  std::unordered_map<std::uint64_t, std::string> typists_;
  std::deque<std::uint64_t> typists_order_;
  static constexpr std::size_t kMost = 4096;
};

template <typename Fn>
void CarriedText::handed(const crdt::Doc& doc, const Again& again, const SeenOwn& seen,
                         const RelayPlace* place, std::string_view key, Fn&& fn) {
  for (const Again::Stretch& a : again.stretches) {
    forget(a.client, a.clock, a.len);
    // Without a place, or before this worker knows its notes' seqs, that view is not known.
    if (!seen.knows(place)) continue;
    const auto found = doc.structs().find(a.client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    std::size_t i = crdt::find_struct_index(list, a.clock);
    if (i == crdt::kNoIndex) continue;
    for (; i < list.size() && list[i]->id.clock < a.clock + a.len; ++i) {
      const crdt::Item& it = *list[i];
      if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::String) continue;
      std::optional<std::string> there = reads_there(it, again, a.own, seen, place, key);
      // Only to whom this document knows that id's text by: a view read through text or stamps
      // that worker lacked, or this one lacks, may name anyone else.
      const auto typist = typists_.find(a.client);
      if (!there || typist == typists_.end() || *there != typist->second ||
          there == reads_here(it, key))
        continue;
      const std::uint64_t from = std::max(it.id.clock, a.clock);
      fn(it.id.client, from, std::min(it.id.clock + it.len, a.clock + a.len) - from,
         std::move(*there));
    }
  }
}

}  // namespace vantrel::coedit
