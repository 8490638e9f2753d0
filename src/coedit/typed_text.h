// The text this worker's clients typed, with the stamp this worker gave it as its sender's, and the
// text its host last rewrote (a take-in, a restamp, a reconcile), which reads the stamp the host
// gave it.
//
// Another worker makes every stamp true in its own view: after its client's text it puts back the
// stamp its view had in force there. Its view may differ from this one where the two hold other
// deletions (a client here deleted a letter and tidied away the stamps around it; that worker's
// client typed beside them before the deletion reached it). Its stamp then lands in front of text
// typed here that it never saw, across items that are deleted here, and that text would read it.
// Text this worker's own client typed is known here to be its sender's, and text its host
// rewrote the host's word, until another host's state that carries it says otherwise: once such
// a frame moves it off that stamp, it gets the stamp back, and the repair goes to the other
// workers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/crdt/doc.h"

namespace vantrel::coedit {

class TypedText {
 public:
  // Notes clocks [clock, clock + len) of client as typed here and stamped `stamp`.
  void note(std::uint64_t client, std::uint64_t clock, std::uint64_t len, std::string stamp);
  // The host rewrote the text (a take-in, a restamp, a reconcile): every text it holds now, the
  // clocks below `held`, is the host's word as it reads. Noted as ranges of clocks, one per client
  // while nothing is handed back: a stretch moved off its stamp is given the stamp it read before
  // the frame that moved it, which the caller finds then.
  void rewritten(const crdt::StateVector& held);
  // The noted stretches of text item `it` whose stamp is not `reads`, each as (clock, len, stamp).
  // Text typed here stays noted: a worker that had not seen the text may put a stale stamp in
  // front of it again (a frame, then its repair of a letter before it). Two workers that each took
  // the same client's text under other actors never hand it back and forth: each one's broadcast
  // carries that text, and the other forgets it (forget) before it looks at any frame made
  // after it. Rewritten text reads `before(it)`, the stamp it read before the frame (none: left
  // as it reads), and a stretch of it that moved is taken out: the host's view may then have held
  // a stale stamp a repair of the typist's worker was still bringing, and that repair must win
  // after one exchange, not meet this worker's mend for ever.
  struct Stretch {
    std::uint64_t clock = 0, len = 0;
    std::string stamp;
  };
  using Before = std::function<std::optional<std::string>(const crdt::Item&)>;
  std::vector<Stretch> moved(const crdt::Item& it, const std::optional<std::string>& reads,
                             const Before& before);
  // Forgets every noted stretch of client that holds a clock of [clock, clock + len), and those
  // clocks of the rewritten text. Looked up by clock: a frame costs what it carries, not what is
  // noted of its clients.
  void forget(std::uint64_t client, std::uint64_t clock, std::uint64_t len);
  // The host rewrote stamps or text itself (a reconcile, a restamp, a merge): what was noted may
  // no longer be what the text should read.
  void clear();
  bool empty() const { return entries_.empty() && rewritten_.empty(); }

 private:
  struct Entry {
    std::uint64_t len = 0;
    std::string stamp;
  };
  // Takes [from, to) out of client's rewritten ranges.
  void unrewrite(std::uint64_t client, std::uint64_t from, std::uint64_t to);
  // By client, by clock; the oldest are forgotten past kMost (their text keeps the stamp it has).
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, Entry>> entries_;
  std::deque<crdt::ID> order_;
  static constexpr std::size_t kMost = 4096;
  // The rewritten text: by client, start clock to end clock. A client whose text was handed back
  // or carried in more than kMostRanges pieces is forgotten (its text keeps the stamp it has).
  std::unordered_map<std::uint64_t, std::map<std::uint64_t, std::uint64_t>> rewritten_;
  static constexpr std::size_t kMostRanges = 4096;
};

}  // namespace vantrel::coedit
