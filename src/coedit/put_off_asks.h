// Requests for a client's state that a document put off until its host comes back or the client's
// next message.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <utility>
#include <vector>

#include "platform/crdt/doc.h"

namespace vantrel::coedit {

// The requests for a client's state a document put off. An update left waiting for another
// client's item that the document lacks and never refused most often waits for a letter still on
// its way through the relay: its sender got it from a client of another worker (it moved from
// there, or holds it by another road), and the relay lands it with no request. The host that
// asks for it comes back for the request once its next relay read is applied, or its poll
// interval passed with nothing (ask()): the sender is asked then only if what waited still waits,
// and an idle sender waits no longer than that. Its sender's next message, of any kind, asks too
// if it still waits, so a client that goes on typing is asked at its next message at the latest.
// A note stands while any clock the waiter held here when it was noted still waits, whatever it
// waits for by then; only the sender that made it is asked at its messages (another may write
// under any client id). At most kMaxHeldClients waits are noted; past them, and for a host that
// does not say it comes back (AttributedApply::put_off), a wait is asked about at once.
class PutOffAsks {
 public:
  // Notes the waits of the clients `waiters` an update of `payer` left, and returns the note's
  // number for the host's ask(), or 0 when there is no room (ask now).
  std::uint64_t put_off(const crdt::Doc& doc, std::uint64_t payer,
                        std::span<const std::uint64_t> waiters);
  // Whether a message of `payer` asks for its state: a note of its made before note `before`
  // stands and was not asked at a message yet. Notes that no longer stand are forgotten.
  bool asked_at_message(const crdt::Doc& doc, std::uint64_t payer, std::uint64_t before);
  // Whether note `number` stands, when its host comes back for it; it is forgotten either way.
  bool ask(const crdt::Doc& doc, std::uint64_t number);
  // The number the next note takes.
  std::uint64_t next() const { return next_; }

 private:
  struct Note {
    // Per waiter, the end of its clocks that waited here when noted.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> waits;
    bool asked = false;  // asked at a message of its payer
  };
  using Notes = std::map<std::pair<std::uint64_t, std::uint64_t>, Note>;
  static bool stands(const crdt::Doc& doc, const Note& note);
  void forget(Notes::iterator note);
  // By payer, then number: a sender's message reads its own notes only.
  Notes notes_;
  std::map<std::uint64_t, std::uint64_t> payers_;  // number -> payer
  std::uint64_t waits_ = 0;                        // in all notes
  std::uint64_t next_ = 1;
};

}  // namespace vantrel::coedit
