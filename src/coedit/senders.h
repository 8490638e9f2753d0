// Who sent the text an attributed update integrates. A client's update whose items depend on
// items the document lacks is held (taken, changing nothing) and integrates only when another
// update supplies them, perhaps another client's: held text is stamped with the sender whose
// update carried it, never with whoever released it.
//
// Before an update is applied every struct in it is tagged (Item::sender) with a number standing
// for its sender's stamp; a struct keeps its tag while it is held. Attribution reads the tag of
// each struct the transaction integrated. Numbers are given out while the document holds
// something back and start afresh once it holds nothing, so the table stays as small as the set
// of senders with held structs. Tags of structs integrated earlier are stale then, and never
// read again.
//
// Held structs outlive the process in the document's stored state: their senders are stored
// beside it (HeldSenders) and given back to them when the state is loaded. A held struct whose
// sender cannot be known (taken as it stands, or loaded from a state stored without its senders)
// carries kUnknownSender, and its text is left without a stamp when it integrates, like any text
// nobody is known to have written. A plain value; the owner serialises calls.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

// The tag of structs whose sender is not known.
inline constexpr std::uint32_t kUnknownSender = UINT32_MAX;

// What a document owes the other workers of the relay (Unsent, sync.h), as stored beside its
// state: per client, the first clock of the structs a relayed frame made land there that no frame
// it published carried yet, and such deletions (as stored: spans of clocks that pick them out of
// the state's deletions). As stored, clients owed from their first clock are named by spans of
// client ids (`whole`, first and last) that pick them out of the clients the state holds.
struct OwedToRelay {
  crdt::StateVector from;
  std::map<std::uint64_t, std::vector<crdt::DeleteRange>> deleted;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> whole;
  bool empty() const { return from.empty() && deleted.empty() && whole.empty(); }
  friend bool operator==(const OwedToRelay&, const OwedToRelay&) = default;
};

// The senders of the structs a document holds back, as stored beside its state: each range of
// held clocks of one client names the stamp of the sender that carried it. Held structs no range
// covers have no known sender.
struct HeldRange {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  std::uint64_t len = 0;
  std::uint32_t stamp = 0;  // index into HeldSenders::stamps
  friend bool operator==(const HeldRange&, const HeldRange&) = default;
};
// Beside them, the deletions of clocks not known yet that may still give way, each range naming
// the stamp of an actor whose deletions they are. The stored state holds them (once): the ranges
// are spans of clocks (crdt::Doc::held_deletions_spanned) that pick them out of the state's delete
// set, and what loads the state holds what they pick out apart again, as that actor's. Read
// against another state (a join of it with another), they are first narrowed to what their own
// state deletes (held_within).
// And what the document that stored them still owed the other workers of the relay when it stored
// them (owed): the document that loads the state sends it with its next broadcast, as the one
// that stored it would have (that one may never run again).
struct HeldSenders {
  std::vector<std::string> stamps;
  std::vector<HeldRange> ranges;
  std::vector<HeldRange> deletions;
  OwedToRelay owed;
  // Nothing held has a known sender (what is owed aside).
  bool empty() const { return ranges.empty() && deletions.empty(); }
  // Nothing to store beside the state.
  bool none() const { return empty() && owed.empty(); }
  friend bool operator==(const HeldSenders&, const HeldSenders&) = default;
};

class Senders {
 public:
  // Tags every struct of `update` as sent by `stamp`.
  void tag(crdt::Update& update, const std::string& stamp);
  // Tags every struct of an update applied as it stands: what of it is held has no known sender.
  static void tag_unknown(crdt::Update& update);
  // The stamp of the text of a struct tagged `tag`: its sender's, none for kUnknownSender.
  // Untagged structs (0: text the update kept, which the character difference may still count
  // as inserted) take `fallback`, the stamp the caller gives its own text.
  std::optional<std::string> stamp(std::uint32_t tag, const std::string& fallback) const;
  // Starts the table afresh when `doc` holds nothing back.
  void settle(const crdt::Doc& doc);

  // The senders of what `doc` holds back, for storing beside its state (empty when none is known);
  // without `deletions`, of its held structs only.
  HeldSenders held(const crdt::Doc& doc, bool deletions = true) const;
  // Gives the structs `doc` holds back the senders `held` names; the others keep their tags.
  void restore(crdt::Doc& doc, const HeldSenders& held);
  // Takes the deletions `held` names out of a stored state's `update` before it is applied, and
  // holds them after as their senders' (`hold_deletions_apart`): left in, they would be held as
  // nobody's, and never give way. Only what the state holds is held again: the first returns
  // what `held` names beyond it, which the second leaves out.
  static crdt::DeleteSet leave_out_held_deletions(crdt::Update& update, const HeldSenders& held);
  static void hold_deletions_apart(crdt::Doc& doc, const HeldSenders& held,
                                   const crdt::DeleteSet& not_held);

 private:
  std::uint32_t tag_of(const std::string& stamp);
  std::vector<std::string> stamps_;  // by tag - 1
  std::unordered_map<std::string, std::uint32_t> tags_;
};

// What of the text a document held back for its own clients lands with a relayed frame. The frame
// names no one for it (its worker never had that text), so it is given its sender's stamp, as it
// would have been had the client's own update released it. Made before the frame is applied;
// does nothing when the document holds nothing back. Text the frame brings itself (its worker
// had it, and stamped it) is left to the frame.
class HeldRelease {
 public:
  HeldRelease(crdt::Doc& doc, const Senders& senders, const std::vector<crdt::Update>& frame);
  HeldRelease(const HeldRelease&) = delete;
  HeldRelease& operator=(const HeldRelease&) = delete;

  // The stamp a live text struct reads in the document, none when that is not known.
  using Reads = std::function<std::optional<std::string>(const crdt::Item&)>;
  // Once the frame is applied (between transactions): each live struct that landed with it,
  // held before with a known sender, and the stamp its sender's content takes. A sender may have
  // carried text of a client seen on another worker (a client that moved, or one aiming at the
  // typist's blame): a held struct that continues its client's text which reads another actor's
  // stamp than the sender's (`reads`) is not the sender's to claim, and is left to what stands
  // (`left`, when given, is called with each such struct and its sender's stamp).
  void for_each(const Reads& reads,
                const std::function<void(const crdt::Item&, const std::string&)>& fn,
                const std::function<void(const crdt::Item&, const std::string&)>& left = {}) const;

 private:
  // Whether a released struct may take `stamp`: the client's text right before it reads that
  // stamp's actor, or says nothing.
  static bool continues_as(const crdt::ClientStructs& list, const crdt::Item& it,
                           const std::string& stamp, const Reads& reads);
  crdt::Doc& doc_;
  std::optional<crdt::Doc::Since> since_;
  // The senders as they stood: the table starts afresh once nothing is held.
  std::optional<Senders> senders_;
  // Per client, the clock ranges the frame's own structs span.
  std::unordered_map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> frame_;
};

}  // namespace vantrel::coedit
