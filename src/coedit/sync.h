// The y-sync exchange, free of transport: one client payload (y-sync messages back to back, v1
// encoding) in, the messages for the sender, those for every other client and whether the content
// changed out. Shared by the flat and the element-tree documents; only the attributed apply step
// differs. Plain functions; callers hold the document's lock for the whole exchange.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "coedit/contested_ids.h"
#include "coedit/put_off_asks.h"
#include "coedit/senders.h"
#include "core/result.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

class FirstTakes;
class TidiedStamps;
struct Unsent;

// Text a client sent under a client id at clocks `first`..`last` (inclusive) where the document
// holds other content: another connection sent other text under that id first.
struct ClashingItems {
  std::uint64_t client = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  friend bool operator==(const ClashingItems&, const ClashingItems&) = default;
};

struct CoeditSyncReply {
  crdt::Bytes reply;      // to the sender, messages in the order they were produced
  crdt::Bytes broadcast;  // to the document's other clients
  bool content_changed = false;
  bool took_state = false;  // the payload held a step 2: the sender's answer for its state
  // The request for the sender's state this reply put off (PutOffAsks), 0 when none.
  std::uint64_t put_off = 0;
  // What the payload's step 2 brought that the document holds otherwise, by client id: the rest
  // of the payload was taken, and that text reaches no one. The sender's view holds text the
  // document never will: under its own client id, its edits there are lost unless it opens the
  // document afresh (a new client id) and makes them again; under another's, it carries text
  // that client made and could not bring.
  std::vector<ClashingItems> clashes;
};

// What a message's sender holds of what the message landed: per client, the clock up to which its
// structs went on from the document's state without a gap. `lacked` is set to the delta without
// them (delta_since): what goes back to the sender, which holds its own structs already.
struct SenderCut {
  const crdt::StateVector* held = nullptr;
  crdt::Bytes lacked;
};

// How a document takes a client's updates: `apply` applies one decoded update with attribution
// and yields the deletions its transaction made; `delta` then gives what the document gained
// since `before` (the clients changed since, each with its clock then: crdt::Doc::Since), given
// every deletion made since (delta_since), and fills `cut` when given.
// `stamp` is the stamp text the sender's content takes (check_broadcast).
// `contested`, when given, names the client ids a client's step 1 may be asked about again
// (last_items_asked in drive_sync).
struct AttributedApply {
  std::function<Result<crdt::DeleteSet>(crdt::Update&&)> apply;
  std::function<crdt::Bytes(const crdt::StateVector& before, const crdt::DeleteSet& deleted,
                            SenderCut* cut)>
      delta;
  std::string stamp;
  // Where the document's put-off requests are kept, and whether this message's may be put off
  // (its host comes back for them): none, or not, and a wait is asked about at once.
  PutOffAsks* asks = nullptr;
  bool put_off = false;
  const ContestedIds* contested = nullptr;
};

// What `doc` gained since `before`, which names the clients changed since with their clocks then
// (crdt::Doc::Since; a client it does not name is left out): the structs past it with the
// deletions `deleted` and those of the structs past it (sorted and merged), or, when it gained no
// struct, the deletions alone; empty when it gained nothing. What waits for missing items stays
// out: its sender has it, and the others get it with the update that releases it. Given `cut`,
// its `lacked` is the same delta written from the clocks it holds on: one encoding from the
// document, no decoding of the delta.
crdt::Bytes delta_since(const crdt::Doc& doc, const crdt::StateVector& before,
                        const crdt::DeleteSet& deleted, SenderCut* cut = nullptr);

// Sync step 1 carrying the document's state vector, each contested client id's clock one lower:
// a client answers with the last item the document holds of each such id it holds as much of, so
// that what it made under an id where another connection sent other text first is told
// (CoeditSyncReply::clashes) instead of left out of its answer unseen. With none, the state
// vector as it stands.
crdt::Bytes sync_start(const crdt::Doc& doc, const ContestedIds& contested);
// Adds a step 1 to the reply of a message: its sender answers with what the document lacks,
// deletions included. Given `contested`, the step 1 sync_start builds with it.
void ask_for_state(const crdt::Doc& doc, CoeditSyncReply& out,
                   const ContestedIds* contested = nullptr);
// The client id a document writes the restamps it may withhold from their sender under, apart
// from its own: repeated restamps merge into one run there instead of each leaving another client
// in the state, and the document's own later edits never wait in that sender behind them.
struct SetAsideId {
  std::uint64_t id = 0;
  // The clock after the last struct written under it: any other means someone else wrote under
  // it, and a new one is drawn.
  std::uint64_t end = 0;
  std::optional<crdt::Doc::OwnId> lent;  // the document's own id while it writes under this one
  bool written = false;                  // the last restamp went under it
  // A restamp under it was withheld from its sender since the run was last sent back whole.
  bool owed = false;

  // Writes go under the set-aside id until give_back.
  void lend(crdt::Doc& doc);
  void give_back(crdt::Doc& doc);
};

// The reply to a client's change that only deleted and asked for the very restamp the change
// before it got, `repeats` times in a row (1: the second such change). The first repeat also asks
// for the sender's state: a client holding a deletion this document lacks answers with it, which
// ends the exchange. A client that holds the restamp elsewhere in its view, where it stamps
// nothing (a user wrote other text under that client's own id), tidies it away every time: from
// the second repeat the restamp still goes to the other clients and workers, but no longer back
// to that sender, when the reply holds nothing else and the sender has answered for its state
// since it was asked (`answered`): a client may tidy the restamp once more before its answer
// arrives, and that answer may still end the exchange.
void answer_restamp_again(crdt::Doc& doc, int repeats, bool answered, SetAsideId& set_aside,
                          CoeditSyncReply& out);

// Step 1 is answered with step 2 in reply; step 2 and update go through `apply`, and a non-empty
// delta is sent as an update to the others and back to the sender; awareness messages and queries
// are forwarded to the others unchanged; auth and custom messages are ignored. What one payload
// builds is bounded by its size and one copy of the document's state: its step 1 messages get one
// step 2, in place of the first, for the least any of them holds, and its updates one delta,
// sent where the last of them stood. Every message is read, every state vector and update
// decoded, every awareness update checked (check_awareness_update) and what the document would
// hold checked (check_held, check_stored_budget) before any is applied: a payload refused for any
// part of it changes nothing and forwards nothing. When what an update released of its own
// clients' waiting structs was refused (crdt::Doc::refused_from), or an update leaves what it
// brought waiting for another client's item the document lacks (crdt::Doc::left_waiting_on_others:
// the sender holds it), the reply asks for the sender's state (ask_for_state), which it then
// sends again: for a wait on an item the document never refused, as `apply.asks` puts it off when
// `apply.put_off`. An update message bringing other content than the document holds at its clocks
// is refused (check_clashing_items); a step 2 is taken and what of it clashes is told in `clashes`
// (find_clashing_items). A step 1 of a client that holds less of a contested client id
// (`apply.contested`) than the document is answered with a step 1 first, asking for the last item
// it holds of each such id, so that those are compared too.
Result<CoeditSyncReply> drive_sync(crdt::Doc& doc, std::span<const std::uint8_t> payload,
                                   const AttributedApply& apply);

// A client's update (apply_update_as of either document), decoded under its message bound and
// checked as drive_sync checks one (check_update_size, check_refused_gap, check_broadcast with
// the sender's `stamp`, check_held per sender, check_stored_budget) and against what those checks
// spent of `work`, the budget attached to the document for it. What it refuses is noted
// (crdt::Doc::note_refused) as drive_sync notes it; when it is taken, the parked clients of other
// senders that give way to it are dropped (crdt::Doc::drop_held). Changes nothing else. Such an
// update may be a client's whole state, carrying other clients' text: check_clashing_items, which
// drive_sync refuses update messages by, is not asked.
Result<crdt::Update> decode_client_update(crdt::Doc& doc, std::span<const std::uint8_t> update,
                                          const crdt::WorkBudget& work, std::string_view stamp);

// What the document sends on for a client's updates is what they brought and the stamps it
// writes on what they created, two structs of a one-letter key and a value of `stamp` each: a
// text's opening and closing format per stretch of text they add (a text item whose left origin
// they bring, new to `doc`, continues a stretch) and per format they bring, an element's author
// and node id per element. Other workers
// take a relayed frame only up to kMaxUpdateBytes, so an update whose broadcast could pass it is
// refused here, where it is still whole: InvalidArgument "co-edit update could make a broadcast
// of {} bytes, over the {}-byte limit of a relayed frame". `encoded` is the updates' size.
Result<void> check_broadcast(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                             std::uint64_t encoded, std::string_view stamp);
// The most bytes that broadcast takes.
std::uint64_t broadcast_bound(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                              std::uint64_t encoded, std::string_view stamp);

// Appends `update` to `into`: each client's structs in clock order, each struct once, and the
// deletions of both.
void merge_into(crdt::Update& into, crdt::Update&& update);

// InvalidArgument "co-edit update of client {} continues past its clock {}, which was refused;
// the client must sync again" when `update` would wait for clocks of its own client that the
// document refused (crdt::Doc::refused_gap): the host learns that the client must send them again
// instead of its edits waiting for good.
Result<void> check_refused_gap(const crdt::Doc& doc, const crdt::Update& update);

// InvalidArgument "co-edit update brings text under client id {} at clocks {}..{} other than this
// document holds there ..." when `update`, what a client made itself (an update message, not a
// step 2, which may carry other clients' text), brings an item at clocks of a client the document
// already holds with other content: another connection sent other text under that client id
// first. The document would skip the item as one it has, and the sender's text there would reach
// no one while every call answered without an error; the sender has to take a new client id.
// Items sent again as they are pass, and so do items the document holds only as deleted (their
// content is gone: nothing to tell them by). `reading` is how many bytes of text the check may
// still read for the message (less is taken off): many small items sent again over one long run
// would otherwise read the run once each. What it cannot read in them passes, and a clashing
// item there is skipped as one the document has, which costs no one but its sender.
Result<void> check_clashing_items(const crdt::Doc& doc, const crdt::Update& update,
                                  std::uint64_t& reading);
// The same, refusing nothing: what of `update` clashes, one entry per client id (its first and
// last clashing clock), appended to `found`. drive_sync asks it of a step 2, which may carry
// other clients' text: a client carrying a clashing client's text is not refused for it.
void find_clashing_items(const crdt::Doc& doc, const crdt::Update& update, std::uint64_t& reading,
                         std::vector<ClashingItems>& found);

// What one client message may make a document do is bounded by its size (crdt::work_limit):
// InvalidArgument "co-edit update would take more than {} steps of work to apply" when `work`,
// the message's budget, ran out. An apply that runs out of it is undone and refused alike.
Result<void> check_work(const crdt::WorkBudget& work);

// Applies a state the workspace stored (a sidecar, a suggestion) as it stands, judged by the
// stored-state budget (decode_stored) rather than by one client message; what of it is held has
// no known sender, and what of it waits is kept as a loaded state's (crdt::kLoadedPayer), but the
// held deletions `held` names, which are held as their senders' again. A state that cannot be
// decoded changes nothing.
Result<void> apply_stored(crdt::Doc& doc, std::span<const std::uint8_t> state,
                          const HeldSenders& held = {});
// Takes in a state another document of the path stored (or a merge made from one), judged by the
// stored-state budget on what `doc` lacks and refused whole, the document unchanged, past it: what
// of it is held has the senders `held` names (held deletions too), what `doc` held already keeps
// its own; what of it waits anew is kept as a loaded state's (crdt::kLoadedPayer). What the state
// brings of what its document owed the relay (held.owed) joins `unsent`.
Result<void> take_in_stored(crdt::Doc& doc, Senders& senders, std::span<const std::uint8_t> state,
                            const HeldSenders& held, Unsent& unsent);

// `held` with its held deletions narrowed to the ranges `state`, the state it was stored beside,
// deletes: its spans, read against a state joined from that one and another, would also pick out
// the other's deletions between them. A state that cannot be decoded is refused.
Result<HeldSenders> held_within(HeldSenders held, std::span<const std::uint8_t> state);

// Applies the updates of a frame another worker already attributed, stamps as they stand: a
// document's broadcast, judged by the stored-state budget as states are. A frame with a bad
// message or update changes nothing. What it holds is not bounded: the worker that took the
// updates from a client bounded it. What the frame made land that it does not carry (structs and
// deletions this worker held for items only the frame brought) joins `unsent`: neither the frame
// nor the broadcast that held them told anyone, so the worker's next broadcast carries them
// (delta_with_unsent). What the frame carries of what `unsent` already held goes out no more:
// every worker takes every frame of the relay, whichever worker published it.
struct Unsent {
  crdt::StateVector from;  // per client, the first clock landed that no frame carried
  crdt::DeleteSet deleted;
  // What frames added to the above since the owner last cleared it: the clients whose first
  // clock came or moved lower, at that clock, and the deletions (landed_unsent).
  struct Landed {
    crdt::StateVector from;
    crdt::DeleteSet deleted;
  } landed;
};
// What `unsent` holds, to store beside the state of `doc` (HeldSenders::owed): a document that
// loads the state sends it on as the one that stored it would have. Owed deletions are written as
// spans of clocks that pick them out of the state's deletions.
OwedToRelay owed_to_relay(const crdt::Doc& doc, const Unsent& unsent);
// What a document that loaded a stored state owes the relay, from what was stored beside it: only
// clocks `doc` holds (of the clients it holds within the owed spans of clients, all) and
// deletions it made within the owed spans (a stored file sends nothing on
// that the state lacks).
Unsent unsent_of(const crdt::Doc& doc, const OwedToRelay& owed);
// Adds `more` to `unsent`: what a repair carried that the next broadcast must carry too (a host
// that sends no repair still gets it to its clients and the other workers).
void keep_unsent(Unsent& unsent, const Unsent& more);
// A frame this document published came back from the relay (`updates`, decoded): the structs and
// deletions of `unsent` it carried reached the other workers and need not go out again, so a
// later repair or broadcast does not carry them once more (repairs made while no broadcast goes
// out stay the size of what each mends). What the frame did not carry stays (a repair the host
// lost goes out with the next).
void relayed_unsent(const crdt::Doc& doc, Unsent& unsent, std::span<const crdt::Update> updates);
// What a document keeps until the relay hands one of its own frames back: the text it took first,
// what its repairs carried (`unsent`), the tidied stamps whose note is on its way. Nothing of it
// kept: the frame need not be read.
bool awaits_own_frames(const FirstTakes& takes, const Unsent& unsent, const TidiedStamps& tidied);
// A frame this document published came back from the relay as `seq` (`updates`, decoded): each
// of those learns it went out.
void own_frame_published(const crdt::Doc& doc, std::int64_t seq,
                         const std::vector<crdt::Update>& updates, FirstTakes& takes,
                         TidiedStamps& tidied, Unsent& unsent);
// The end of a relayed frame's road: `mend()` makes this document's own repair of what the frame
// moved off its stamps (an edit, returned as the frame to send, empty when none), which is
// appended to `repair`. A host may lose a repair: the next broadcast carries again what the
// repair carried of `unsent` (what the frames landed and carried not, which the repair's stamps
// rest on), and the repair's own structs, which this document's later stamps rest on.
template <typename Mend>
Result<crdt::Bytes> with_mend(crdt::Doc& doc, Unsent& unsent, crdt::Bytes repair, Mend&& mend) {
  Unsent again = unsent;
  const std::uint64_t own = doc.client_id();
  const std::uint64_t from = doc.state(own);
  VANTREL_TRY_ASSIGN(crdt::Bytes mended, mend());
  if (doc.state(own) != from) keep_unsent(again, Unsent{crdt::StateVector{{own, from}}, {}, {}});
  keep_unsent(unsent, again);
  // Two update messages in one frame, as a reply may carry.
  repair.insert(repair.end(), mended.begin(), mended.end());
  return repair;
}
Result<void> apply_relayed(crdt::Doc& doc, std::span<const std::uint8_t> frame, Unsent& unsent);
// The same in two steps: the frame's updates, decoded (changing nothing), then applied.
Result<std::vector<crdt::Update>> decode_relayed(std::span<const std::uint8_t> frame);
// Whether the updates bring doc a struct it lacks or delete an item it holds live: a frame of
// this worker's own that it does not hold was published by the worker's life before this one.
bool brings_news(const crdt::Doc& doc, const std::vector<crdt::Update>& updates);
// The updates of two y-sync frames (either may be empty) as one update frame.
Result<crdt::Bytes> joined_frames(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
Result<void> apply_relayed_updates(crdt::Doc& doc, std::vector<crdt::Update>&& updates,
                                   Unsent& unsent);

// Whether the deletions of `updates` would take out a live format item of `doc` whose key is one
// of `keys`: a client tidying formats it holds redundant deletes stamps that way, and text its
// own view lacked (typed at the same moment elsewhere) may have rested on them.
bool deletes_live_format(const crdt::Doc& doc, std::span<const crdt::Update> updates,
                         std::span<const std::string_view> keys);

// Applies relayed `updates` that tidy away live stamps through `restamp` (a document's change
// that gives text resting on a removed stamp its stamp back), and returns that repair: what the
// document's own client wrote meanwhile, with what `unsent` holds (left empty), as one update
// message for its clients and the other workers, or nothing when it wrote nothing. A host may
// lose the repair: `carried` gets what it carried of `unsent` and its own structs, which the
// caller keeps in `unsent` again (keep_unsent) once the frame's own mend, which would carry them
// a second time, is written. The next broadcast carries them, unless the relay hands the repair
// back first (relayed_unsent).
using Restamp = std::function<Result<crdt::DeleteSet>(const std::function<Result<void>()>& apply)>;
Result<crdt::Bytes> apply_relayed_restamped(crdt::Doc& doc, std::vector<crdt::Update>&& updates,
                                            Unsent& unsent, Unsent& carried,
                                            const Restamp& restamp);

// What a relayed frame made land that no frame carried, as one update message to send at once:
// what it added to `unsent` (`landed`, Unsent::landed cleared before the frame), the clients
// `held_back` left out; empty when that is nothing. Another worker may lack it (what waited there
// too may have given way), and a worker whose clients send nothing writes no broadcast. `unsent`
// is kept as it is, for the next broadcast, as a repair's is (a host may lose the frame). What is
// held back waits for the next broadcast: text whose sender is known but which this worker left
// to the stamp it reads, which its sender may still bring to the other worker itself, where it
// takes the sender's stamp, and never its neighbour's, as a relayed frame's text does.
crdt::Bytes landed_unsent(const crdt::Doc& doc, const Unsent::Landed& landed,
                          const std::set<std::uint64_t>& held_back);

// delta_since, with what `unsent` holds besides; `unsent` is left empty.
crdt::Bytes delta_with_unsent(const crdt::Doc& doc, const crdt::StateVector& before,
                              const crdt::DeleteSet& deleted, Unsent& unsent,
                              SenderCut* cut = nullptr);

// The stored-state budget. Every state this process stores or relays (a sidecar's update, a
// proposal, a relayed frame) was built from updates a document took, and loads again only within
// it: at most kMaxStateBytes encoded, and at most crdt::stored_state_memory_limit of its size in
// memory while decoded. A live document refuses a client's update that would take its state past
// it (check_stored_budget), and a checkpoint never writes a state past it (check_storable).

// Decodes a stored state within the stored-state budget: check_update_size's refusal past
// kMaxStateBytes (the same limit), before any of it is read, and "bad co-edit update: stored
// state of {} bytes would take more than {} bytes in memory" past its memory bound.
Result<crdt::Update> decode_stored(std::span<const std::uint8_t> state);

// InvalidArgument "co-edit update would make the document's state {} bytes, over the {}-byte
// limit of a stored state" (or "... take {} bytes of memory to load, over the {}-byte limit of a
// stored state") when integrating `updates` could take the document's state past the
// stored-state budget. A bound, measured again near the limit (the limit is that of the least the
// state may have shrunk to since it was last measured): an update within a few of its own sizes
// of the limit may be refused. Changes nothing. `what` names the change in the message ("co-edit
// merge would ...", for a state the server built).
Result<void> check_stored_budget(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                                 std::string_view what = "update");

// check_stored_budget for an edit the server makes itself (a host's insert or removal, an
// element it appends), which adds at most `added` to the document's state (edit_growth):
// InvalidArgument "co-edit {what} would make the document's state {} bytes, over the {}-byte
// limit of a stored state" (or the same with "take {} bytes of memory to load"). Judged before
// the edit is made, so a refused edit changes nothing.
Result<void> check_stored_growth(const crdt::Doc& doc, const crdt::Doc::Footprint& added,
                                 std::string_view what);

// A bound of what an edit of the server's adds to a document's state: `structs` new structs
// (each with its header, origins, parent or key, and the split of the item it lands in),
// `content` bytes of text and values they carry (what a value takes in memory bounds its
// encoding too), and `deletions` ranges it deletes (each splitting at most two items).
crdt::Doc::Footprint edit_growth(std::uint64_t structs, std::uint64_t content,
                                 std::uint64_t deletions = 0);

// The stored-state budget's refusal for `state`, the document's encoded state, before it is
// written anywhere: InvalidArgument "co-edit state of {} bytes is over the {}-byte limit of a
// stored state", or its memory form.
Result<void> check_storable(const crdt::Doc& doc, std::span<const std::uint8_t> state);

// The most bytes one call hands a document (an update, a y-sync payload, a relayed frame).
inline constexpr std::size_t kMaxUpdateBytes = std::size_t{256} << 20;
// The most bytes of a stored state (see the stored-state budget above): a sidecar or a proposal
// is handed to a document through the same calls, so its limit is theirs, and a live document
// keeps its state within it.
inline constexpr std::size_t kMaxStateBytes = kMaxUpdateBytes;

// The byte limit of a stored state the budget applies: kMaxStateBytes, unless a test lowered it
// (testing::StateLimit) to reach it without building a state of that size.
std::size_t max_state_bytes();

namespace testing {
// Lowers the stored-state byte limit for its lifetime (process-wide).
class StateLimit {
 public:
  explicit StateLimit(std::size_t bytes);
  ~StateLimit();
  StateLimit(const StateLimit&) = delete;
  StateLimit& operator=(const StateLimit&) = delete;

 private:
  std::size_t before_;
};
}  // namespace testing

// InvalidArgument "co-edit update of {} bytes is over the {}-byte limit" for a payload past
// kMaxUpdateBytes, before any of it is read.
Result<void> check_update_size(std::span<const std::uint8_t> payload);

// The most bytes of structs and deletions a document holds for clients while they wait for items
// it lacks (as they count in every state it sends). Every joining client receives them and every
// checkpoint writes them; edits wait only until a dependency that was sent comes, a few kilobytes
// in practice. A sixteenth of kMaxUpdateBytes: an update at that limit that depends on items the
// document lacks is refused rather than held.
inline constexpr std::uint64_t kMaxHeldBytes = std::uint64_t{16} << 20;
// And the most memory what waits may take: text and values cost about their encoded size, so this
// binds only structs a few bytes long each (a struct costs a few hundred bytes in memory).
inline constexpr std::uint64_t kMaxHeldMemory = std::uint64_t{256} << 20;

// And the most clients whose structs wait. Every yjs client that joins receives what waits in its
// step 2 and spends time quadratic in the number of clients it comes from before it can apply
// anything; 4,096 keep that well under a second. Honest structs wait only for an update that
// crossed them in flight, so the clients that wait at once are the handful typing together.
inline constexpr std::uint64_t kMaxHeldClients = 4096;

// InvalidArgument "co-edit update would leave {} bytes waiting for missing items, over the
// {}-byte limit" when integrating `updates` in order (their encodings `encoded` bytes in all)
// would leave the document holding more than kMaxHeldBytes and more than it holds now, and
// "co-edit update would leave {} bytes of memory waiting for missing items, over the {}-byte
// limit" for kMaxHeldMemory alike, and "co-edit update would leave {} clients waiting for missing
// items, over the {}-client limit" for kMaxHeldClients; an update that adds nothing to what waits
// is never refused. Given `room`, the bound on clients holds per sender: an update of `sender`
// that keeps its own parked clients within kMaxHeldClients but would take all that waits past it
// is taken if senders that hold more give way, and `room` names what of theirs to drop first
// (give_way()) before the update is applied: the bounds on bytes and memory hold per sender
// alike, a sender's held deletions of clocks not known yet counting as its own.
// Changes nothing.
struct HeldDrop {
  std::uint64_t payer = 0;
  std::uint64_t client = 0;
  bool deletions = false;  // its held deletions of that client's clocks, else its parked structs
};
Result<void> check_held(const crdt::Doc& doc, std::span<const crdt::Update* const> updates,
                        std::uint64_t encoded, std::uint64_t sender = 0,
                        std::vector<HeldDrop>* room = nullptr);
// Drops what check_held() named (crdt::Doc::drop_held, crdt::Doc::drop_held_deletions).
void give_way(crdt::Doc& doc, std::span<const HeldDrop> room);

}  // namespace vantrel::coedit
