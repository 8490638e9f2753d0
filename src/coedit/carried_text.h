// Text a client brought here that goes on from text of its client id someone else is blamed for:
// a client that moved here from another worker carries what it got there, and the relay may not
// have brought that worker's frame yet. Carried text and text a user forged under another's client
// id look alike when they arrive, so it is stamped as its sender's, like anything a client sends.
//
// The worker where the typist's client really sent it relays it too, stamped as that worker saw
// it: such a frame brings the same structs (same text, same place) again. Only then, and only
// when it reads there the stamp this document knows that client id's text by, does the text take
// that stamp (its view is read here, without the stamps this document gave the carried text and
// made after, which that worker had not seen unless the frame brings them). A forger's text is
// never brought again by another worker's frame, since no other worker had it from a client; if
// she sends it to more than one worker, each stamps it as hers.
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
#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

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
  template <typename Fn>
  void handed(const crdt::Doc& doc, const Again& again, std::string_view key, Fn&& fn);

  void clear();
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::uint64_t len = 0;
    crdt::ID own;
  };
  // The stamp of `key` text item `it` reads with this document's own stamps from `own` on left
  // out, unless the frame brings them (its worker had them); none when none is near.
  static std::optional<std::string> reads_there(const crdt::Item& it, const Again& again,
                                                const crdt::ID& own, std::string_view key);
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
void CarriedText::handed(const crdt::Doc& doc, const Again& again, std::string_view key, Fn&& fn) {
  for (const Again::Stretch& a : again.stretches) {
    forget(a.client, a.clock, a.len);
    const auto found = doc.structs().find(a.client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    std::size_t i = crdt::find_struct_index(list, a.clock);
    if (i == crdt::kNoIndex) continue;
    for (; i < list.size() && list[i]->id.clock < a.clock + a.len; ++i) {
      const crdt::Item& it = *list[i];
      if (!it.is_item() || it.deleted || it.content.kind != crdt::ContentKind::String) continue;
      std::optional<std::string> there = reads_there(it, again, a.own, key);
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
