// CoeditDoc: the live, mergeable form of one text file while people and agents edit it together.
// One CRDT document (UTF-8 byte offsets) holding the root text "content"; every run of text carries
// the author stamp "a" of the actor and session that wrote it (stamps.h). Clients exchange changes
// over y-sync (sync.h); apply_update_as re-stamps what a client sends so that no stamp a client
// wrote survives unless it is true.
//
// The server makes its own edits (stamps, rebuilds, reconciliations) under the document's client
// id, drawn at random for every new document and drawn again whenever another peer's content uses
// it. Each operation runs in one CRDT transaction. Not thread-safe: the owner serialises calls
// (the Python class holds a lock around each one).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/base.h"
#include "coedit/changed_window.h"
#include "coedit/contested_ids.h"
#include "coedit/first_takes.h"
#include "coedit/registered_senders.h"
#include "coedit/runs.h"
#include "coedit/senders.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamped_text.h"
#include "coedit/stamps.h"
#include "coedit/sync.h"
#include "coedit/tidied_stamps.h"
#include "coedit/typed_text.h"
#include "core/hash.h"
#include "core/records.h"
#include "core/result.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {

// (actor, session with 0 for none, bytes): who wrote one stretch of text. Actor 0 is no author.
struct AuthorSpan {
  std::int64_t actor = 0;
  std::int64_t session = 0;
  std::uint64_t len = 0;
  friend bool operator==(const AuthorSpan&, const AuthorSpan&) = default;
};
using SnapshotRun = AuthorSpan;

struct Snapshot {
  std::string text;
  std::vector<SnapshotRun> runs;
};

class CoeditDoc {
 public:
  CoeditDoc();
  CoeditDoc(CoeditDoc&&) noexcept = default;
  CoeditDoc& operator=(CoeditDoc&&) noexcept = default;

  // A document holding the state of a v1 update; what it holds back for missing items has the
  // senders `senders` names (stored beside the state), no known sender otherwise; what they say
  // was owed to the relay goes out with its next broadcast.
  static Result<CoeditDoc> load(std::span<const std::uint8_t> update,
                                const HeldSenders& senders = {});
  // A document holding `text` stamped span by span (actor 0: inserted plainly). Spans must end on
  // character boundaries inside the text; text after the last span is left out. The items are
  // made under a client id derived from the text and the spans (rebuild_client_id), so two
  // rebuilds of the same text and spans give the same state; a random id takes over afterwards.
  static Result<CoeditDoc> from_blamed(std::string_view text, std::span<const AuthorSpan> spans);

  // Byte index and length into text(): embedded values and values a peer put into the text count
  // no bytes, and a removal leaves them where they are. Refused (the document unchanged) past the
  // end, inside a character, or when the edit could take the state past the stored-state budget;
  // an insert under an actor the document's workspace never registered is refused (not found).
  Result<void> insert(const WriteCtx& ctx, std::uint32_t index, std::string_view chunk);
  Result<void> remove(std::uint32_t index, std::uint32_t length);

  std::string text() const;
  Snapshot snapshot() const;
  crdt::Bytes state_vector() const;
  // The whole state, every held deletion included: to store beside held_senders().
  crdt::Bytes state_update() const;
  // The whole state as it is handed to a client, a proposal or another worker: of the held
  // deletions only those that never give way. One that gives way here later would, held there,
  // delete what this document keeps.
  crdt::Bytes handed_state() const;
  // Who sent what the state holds back for missing items, and what this document owes the relay
  // (what frames made land that it has not sent on), to store beside it.
  HeldSenders held_senders() const;
  // Applies a v1 update as it stands (stamps included); what of it is held has no known sender.
  // For states the workspace stored (sidecars, suggestions): bounded by what a document may take,
  // not by the bound on one client message, since they were taken piece by piece.
  Result<void> apply_update(std::span<const std::uint8_t> update);
  // Applies a state another document stored (or a merge made from one): what of it is held has
  // the senders `senders` names; what this document held already keeps its own. What the
  // document that stored it owed the relay this one owes too. Each character
  // keeps the stamp of the document it came from, this one's first; with theirs_first, a
  // character the update holds takes the update's stamp (the update is a merge of this document's
  // history with a write, its kept text stamped with the write's blame, or a state that merge
  // landed).
  Result<void> take_in(std::span<const std::uint8_t> update, const HeldSenders& senders,
                       bool theirs_first = false);

  // y-sync: the opening message, one client payload, and a frame another worker attributed.
  crdt::Bytes sync_start() const;
  // `put_off`: the host comes back for a request for the sender's state that the reply may put
  // off (CoeditSyncReply::put_off) through ask_put_off() after its next relay read.
  Result<CoeditSyncReply> handle_sync(const WriteCtx& ctx, std::span<const std::uint8_t> payload,
                                      bool put_off = false);
  // The request for its sender's state that a reply put off as `number`, a step 1 to send to that
  // sender, when what its message left waiting still waits; empty otherwise. Forgotten either way.
  crdt::Bytes ask_put_off(std::uint64_t number);
  // A relayed frame is applied with its stamps as they stand, save where it deletes a stamp that
  // text this document holds and the frame's worker lacked rested on: that text keeps its stamp,
  // and the repair is returned (empty when none), for this worker's clients and the other workers.
  // The repair also gives back text a client brought here with the frame's worker's stamp its
  // stamp, and text a client stamped itself the stamp the frame moved it off. With the frame's
  // place in the relay, text it brings right after a stamp tidied away here by a note its worker
  // had not applied gets that stamp back too (tidied_stamps.h): the repair is then made by every
  // worker that takes the frame, not only by the one that took the tidy-up.
  Result<crdt::Bytes> apply_relayed(std::span<const std::uint8_t> frame,
                                    const RelayPlace* place = nullptr);
  // The last seq of the relay this document applied (0: none): the place a frame it makes now
  // goes out with.
  std::int64_t relayed_seq() const { return tidied_->last_seq(); }
  // A frame this worker published came back from the relay as note `seq`: nothing is applied (the
  // document holds it), but the text it took from its clients is known to have gone out at that
  // seq, and a later frame of a worker that took the same text from a client of its own, not
  // having applied it, gives it this worker's stamp back (first_takes.h). The stamps its clients
  // tidied away that it carried are known to have gone out at that seq (tidied_stamps.h). In seq
  // order with the notes given to apply_relayed. A document started again under the worker's old
  // name may lack what the worker's life before published: then it applies the frame, and returns
  // one update frame of the frame and its repair for the document's clients and the other
  // workers (as apply_relayed's repair); empty otherwise.
  Result<crdt::Bytes> relayed_own(std::span<const std::uint8_t> frame, std::int64_t seq);

  // Applies a client's update and makes every stamp true: text it added carries the context's
  // stamp, text that was there keeps its own. Returns what the document gained (the client's
  // content, the server's formatting, the deletions), empty when it gained nothing; what waits for
  // missing items is left out until the update that releases it. It is bounded and refused as
  // handle_sync bounds and refuses a client's update (decode_client_update): a refusal is an
  // error, and the client's later updates that continue past it are refused too ("the client must
  // sync again").
  Result<crdt::Bytes> apply_update_as(const WriteCtx& ctx, std::span<const std::uint8_t> update);
  // Attribution keeps the stamped text between updates, reads only what an update changed and
  // formats from there; off, every update scans and compares the whole text and formats each
  // range walking from the text's start. Both give the same results (tests compare them).
  void set_incremental(bool on) { incremental_ = on; }
  // How many attributed updates read the whole text, to compare it or to read again what another
  // road changed (benchmarks and tests watch it: an edit of one stretch should not).
  std::uint64_t whole_text_scans() const { return whole_text_scans_; }
  // Gives every character `stamps` records that stamp where the text reads otherwise (a repair):
  // each stretch found where it sits through the kept text, else by a walk over the text.
  Result<void> give_stamps_to(const detail::ItemStamps& stamps);
  // Items the last host insert's or removal's search for its place walked (tests watch it: far
  // from the text's start, it should not walk the text before the place).
  std::uint64_t place_items_walked() const { return place_items_walked_; }

  // Brings the text to `target`, keeping the stamps of text both share and stamping inserted
  // text with the authors of `spans` (which cover `target`).
  Result<void> reconcile_with(std::string_view target, std::span<const AuthorSpan> spans);
  // The same for a document loaded from the state `from`, its edits made under a client id derived
  // from that state, the target and the spans: documents that bring one stored state to one text
  // make the same items, so a client may move from one to another. A random id takes over after.
  // With restamp_kept, text both keep then takes the author a span names (restamp_to).
  Result<void> reconcile_alike(std::span<const std::uint8_t> from, std::string_view target,
                               std::span<const AuthorSpan> spans, bool restamp_kept = false);
  // The client id the last reconcile_alike made its edits under (0 before any).
  std::uint64_t reconciled_client() const { return reconciled_client_; }
  // Text of `client` from `clock` on, which a merge of a plain write just brought this document:
  // this worker took it first, under the stamps it reads. A client of this worker that carries it
  // to another worker before the relay brings it there hands that worker the text as its own;
  // this worker's frame came first, and gives it back its writer (as for a client's keystrokes).
  void note_written(std::uint64_t client, std::uint64_t clock);
  // The client and first clock of the last note_written, for a document that takes this one in.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> written() const { return written_; }
  // Stamps every stretch of the text with the author of the span covering it where that span
  // names one (actor 0: the text keeps its stamp). The spans come from the file's blame: the
  // difference a reconcile makes may pair a kept character with another copy of it than the
  // blame did, and the blame is who wrote the file's bytes.
  Result<void> restamp_to(std::span<const AuthorSpan> spans);
  // Whether restamp_to(spans) would change nothing: every stretch a span names an author for
  // already carries that author's stamp.
  bool stamped_as(std::span<const AuthorSpan> spans) const;

  // The body this document last agreed with; none for a document made in memory.
  const std::optional<CoeditBase>& base() const { return base_; }
  void set_base(std::optional<CoeditBase> base) { base_ = std::move(base); }

  // Where the workspace opened the document (none: made in memory, until its first landing): the
  // only place a call may land or propose it.
  const std::optional<OpenedOn>& opened_on() const { return opened_on_; }
  void set_opened_on(OpenedOn on) { opened_on_ = std::move(on); }
  // The actors whose messages handle_sync takes: those `senders` admits.
  void set_senders(RegisteredSenders senders) { registered_ = std::move(senders); }

  crdt::Doc& doc() { return *doc_; }
  const crdt::Doc& doc() const { return *doc_; }

 private:
  // The text is about to be rewritten as a whole (taken in, restamped, reconciled): what was
  // noted of text typed or taken first here no longer stands.
  void rewriting();
  // apply_update_as for an update decoded and checked already (a y-sync payload is read whole).
  Result<crdt::Bytes> apply_decoded_as(const WriteCtx& ctx, crdt::Update&& update);
  // Applies and stamps one update; yields the deletions its transaction made.
  Result<crdt::DeleteSet> attribute(const WriteCtx& ctx, crdt::Update&& update);
  // Makes the change `apply` makes in the open transaction, then formats every stretch whose
  // stamp is not the one it must carry: kept text keeps its stamp, inserted text takes its
  // sender's (`*mine` where none is known), or without `mine` (a relayed frame, stamped by the
  // worker that took it) the stamp it reads.
  Result<crdt::DeleteSet> stamp_change(const std::string* mine,
                                       const std::function<Result<void>()>& apply);
  // The two roads of apply_relayed: the frame's stamps as they stand (mending the kept text), or
  // with the kept text's stamps put back where the frame's deletions took them.
  Result<void> apply_relayed_as_stamped(std::vector<crdt::Update>&& updates);
  Result<crdt::Bytes> relayed_restamped(std::vector<crdt::Update>&& updates, Unsent& carried);
  // Notes whether the open transaction, which only deleted, asks for the very restamp
  // (`diverging` over `text()`, the text after it, read only then) that the last such transaction
  // asked for and got. A client tidies away formats that stamp nothing in its view: one that holds
  // a deletion this document lacks (its message was lost) deletes every restamp of the characters
  // it deleted. The restamp is made each time, since a client may delete stamps on purpose and
  // none may keep text misblamed; but the second time the client is also asked for its state, and
  // the deletion it answers with ends the exchange. A client that tidies it away still (it holds
  // other text under its own id) no longer gets it back (answer_restamp_again); for that, a
  // restamp of a client's message (`from_client`) goes under the set-aside id.
  void note_restamp(const std::function<std::string()>& text,
                    const std::vector<DivergingRange<FlatStamp>>& diverging, bool from_client);
  // A stretch of one client's text and the stamp it should read.
  struct OwnStamped {
    std::uint64_t client = 0, clock = 0, len = 0;
    std::string stamp;
  };
  struct EarlyMend {
    OwnStamped text;
    std::string moved_by;
  };
  // A client's update may bring text together with another worker's stamp over it (a client that
  // moved here carries what it got there), or with the stamp formats an undo of the text's own
  // client put back under its id. A client's stamps name no author, so the text is stamped as
  // the sender's; the stamp it brought is noted, and once the relay brings that worker's frame
  // holding that very stamp (the same id and value) over the same text, or for an undo's a frame
  // holding both in which no worker stamped anything, the relay's word wins: the text landed
  // there first, from that worker's client.
  //
  // Text a worker took reading a stamp already in force comes in a later frame than that stamp,
  // with no stamp of its own: once a worker's frame brought the claimed stamp (`format_by`), a
  // later frame of that worker that brings the text and no worker stamp at all vouches for it
  // where nothing that worker may have held between the stamp and the text says otherwise
  // (read_through).
  struct Claim {
    crdt::ID format;  // the stamp format the client brought
    OwnStamped text;
    std::int64_t by = 0;  // the actor whose update brought it
    // Where this document's own client stood before that update: its stamps from there on were
    // made after the text came here.
    std::uint64_t own_from = 0;
    std::optional<std::string> format_by;
  };
  // Text a client sent with stamp formats of its own that read true (an undo puts back those its
  // deletion took, text and formats under the client's id alike) gets no stamp of this worker's.
  // Another worker's frame, made without that text in view, may land a stamp between the
  // client's and the text: the text is given its stamp back once, and this worker's clients and
  // the other workers get the repair. A frame that brings the text itself had it in view: its
  // stamps stand.
  //
  // Inside the transaction that applied a client's update, before it is stamped: notes both for
  // the update's text (`texts`, stamps unset).
  void note_brought_stamps(const std::string& mine, const std::vector<OwnStamped>& texts);
  // The text this worker's clients typed (typed_) that now reads another stamp than it had, after
  // one of `formats` (stamps the frame brought or deleted, or this document put in while applying
  // it): added to `mend` with the stamp it had (rewritten text: `before`, what it read before the
  // frame). Text the frame brought itself (its clients' clocks before it, `stood`) keeps the
  // frame's word.
  // With `undo_by` (the worker the frame came from; empty: a frame without a place), text of a
  // client another worker's frame showed to be carried here (FirstTakes::carried_here) whose take
  // has not come back from the relay is noted in early_mends_.
  void moved_typed(const std::vector<crdt::ID>& formats,
                   const std::unordered_map<std::uint64_t, std::uint64_t>& stood,
                   const TypedText::Before& before, const std::optional<std::string>& undo_by,
                   std::vector<OwnStamped>& mend);
  // The stamps a frame bringing the text of an early mend first gives it back: its worker's own
  // stamp right before a part of it, where the frame brings one; else the stamp the mend took
  // from it, when the frame comes from the worker whose frame moved it (whose stamps those were);
  // else none (the mend stands).
  // `given`: the frame's stamps by the text each stands right before (worker_stamp of each).
  using GivenStamps = std::map<std::pair<std::uint64_t, std::uint64_t>, std::optional<std::string>>;
  static GivenStamps given_stamps(const std::vector<crdt::Update>& updates);
  static void unmended(const EarlyMend& e, const GivenStamps& given, const RelayPlace* place,
                       std::vector<OwnStamped>& mend);
  // Notes the live text of `t` this update added (past `stood`, its client's clock before it)
  // with the stamp it reads now, in typed_; text whose stamp lies too far back to see takes
  // `given`, the stamp the update's own text was given (none: not noted). A first take keeps
  // `own_from`, where this document's own client stood before the update.
  void note_typed(const OwnStamped& t, std::uint64_t stood, std::uint64_t own_from,
                  const std::string* given);
  // The text of left_held_ the frame brings, taken out of it; what of it the frame's worker
  // stamped with its sender's stamp, right before it, to be given that stamp.
  std::vector<OwnStamped> first_brought_as_senders(const std::vector<crdt::Update>& updates);
  // The claims the frame's updates vouch for, taken out of claims_.
  std::vector<Claim> vouched_claims(const std::vector<crdt::Update>& updates,
                                    const RelayPlace* place);
  // Whether every live item of the claim's text read its claimed stamp in the view of a worker
  // that held that stamp: walking back from each, past only this document's own stamps no
  // frame ever carried back and made after the text came (the worker held none of those), every
  // stamp met names the same, up to the claimed one, live. A deleted item on the way may have
  // been a stamp in force there, and an item of another client id than the text's (or a
  // client's format) may be other content there: either vouches for nothing.
  bool read_through(const Claim& c) const;
  // After the host rewrote stamps or text (a take-in, a restamp, a reconcile), before the next
  // frame or client update: every text the document holds is noted in typed_ as the host's word
  // as it reads. A worker that had not seen the rewrite may put back, after its client's letter,
  // the stamp its view had there before it: the rewritten text gets back the stamp it read before
  // that frame, as text typed here does.
  void note_rewritten();
  // The text of own_stamped_ a relayed frame moved off its stamp, taken out of it (as is text
  // deleted since).
  std::vector<OwnStamped> moved_own_stamps();
  // Whether each live character of the stretch reads its stamp, seen from the stamp format right
  // before it (one too far from it to see counts as not; a stretch the document lacks reads it).
  bool reads(const OwnStamped& stretch) const;
  // Gives text the stamps `stamps` records; the repair frame, empty when none was needed.
  Result<crdt::Bytes> mend_stamps(const std::vector<OwnStamped>& stamps);
  // What the document gained since `before` (sync.h).
  crdt::Bytes delta_since(const crdt::StateVector& before, const crdt::DeleteSet& deleted,
                          SenderCut* cut = nullptr);
  crdt::Text content() const;
  crdt::Text::Cursor cursor_after(crdt::Item& left, std::uint64_t end) const;
  // The host's own edits, once made, mend the kept stamped text, its marks and its anchor as an
  // attributed update does, so the next update does not read the whole text again. `revision`
  // is the document's before the edit: a kept text of another revision is left to be read again.
  void kept_inserted(std::uint64_t revision, std::uint64_t pos, std::string_view chunk,
                     const FlatStamp& stamp);
  void kept_removed(std::uint64_t revision, std::uint64_t pos, std::uint64_t len);
  std::unique_ptr<crdt::Doc> doc_;
  // What relayed frames landed and carried not, for the next broadcast.
  Unsent unsent_;
  // Requests for a client's state put off until its host comes back or its next message.
  PutOffAsks put_off_asks_;
  // The stamped text an attributed update left behind, valid while the document's revision is
  // unchanged: the next update starts from it instead of scanning the same text again.
  struct Kept {
    std::uint64_t revision = 0;
    StampedText text;
    std::optional<TextAnchor> anchor;
    OffsetMarks marks;
    // Whether the text may hold a live author value that is neither a string nor null: only then
    // does a character without a stamp leave unknown what is in force at it.
    bool odd_stamps = false;
    // Whether the text may hold a live format of another key: only where it holds none does the
    // stamp tell every attribute in force.
    bool other_keys = false;
  };
  // Makes kept_ this revision's, reading the whole text when it is not (an open, a plain state
  // applied, a merge taken in): host edits and repairs then find their places through its marks,
  // and go on mending it. False when the text cannot be kept (attribution reads it whole, or it
  // holds content that is neither text nor values).
  bool keep_text();
  // keep_text() for a host edit or a repair: when the text is not kept, they walk the text as it
  // is until their walks since have passed as many items as a few walks over the whole text, and
  // the next reads it whole (a whole read costs a few walks to a few dozen, by the text's shape:
  // edits that walk little, near the text's start, never pay for a read their walks would not;
  // a burst of far edits after every change that loses the kept text costs at most a few times
  // what walks cost, a long one a walk's worth for the lot).
  bool keep_text_to_walk();
  // give_stamps_to for the stretches of `stamps` only: each found by its ids, placed and read
  // through the kept text, formatted from right before it. False when the kept text cannot serve.
  Result<bool> give_stamps_near(const detail::ItemStamps& stamps);
  std::optional<Kept> kept_;
  // Who sent the structs the document holds back (senders.h).
  Senders senders_;
  bool incremental_ = true;
  std::uint64_t whole_text_scans_ = 0;
  std::uint64_t place_items_walked_ = 0;
  // Items host edits and repairs walked since the text was last kept (a repair's walk counts the
  // whole text), and how many they may walk before it is read whole.
  std::uint64_t walked_unkept_ = 0;
  std::uint64_t unkept_budget_ = 0;
  std::optional<CoeditBase> base_;
  std::optional<OpenedOn> opened_on_;
  RegisteredSenders registered_;
  // Claims not vouched for yet, oldest first; bounded, since a forged one is never vouched for.
  std::vector<Claim> claims_;
  // How many of claims_ are over each client's text: a frame that carries none of those clients
  // vouches for nothing, and is not made to look at each claim.
  std::unordered_map<std::uint64_t, std::size_t> claimed_;
  // Where the structs of this document's own client that relayed frames carried back end.
  std::uint64_t own_carried_back_ = 0;
  // Text stamped by its sender's own formats, oldest first; bounded like the claims.
  std::vector<OwnStamped> own_stamped_;
  // The restamp the last change that only deleted was given, and whether the current message
  // asked for it again (note_restamp).
  std::optional<Hash> last_restamp_;
  bool restamped_again_ = false;
  // How many such changes in a row asked for it again (answer_restamp_again).
  int restamp_repeats_ = 0;
  // Whether a state answer came in since the client was asked for it (answer_restamp_again).
  bool restamp_state_answered_ = false;
  // Where restamps its sender may not get back are written (answer_restamp_again).
  SetAsideId set_aside_;
  TypedText typed_;
  // The text this worker took from its clients first, until the relay says whose it is.
  FirstTakes first_takes_;
  std::uint64_t reconciled_client_ = 0;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> written_;
  // Whether the host hands this document its own notes back (relayed_own), as a host relaying with
  // places does: only then does a take ever come back, and a mend made before it undone.
  bool told_own_ = false;
  // Typed text a frame moved off its stamp while this worker's take of it had not come back from
  // the relay, mended at once, with the stamp the frame had given it and the worker it came from:
  // once another worker's frame brings the text first, that worker had it first and its stamps
  // go back (unmended); forgotten once the take comes back first. Oldest first, bounded like the
  // own-stamped notes.
  std::vector<EarlyMend> early_mends_;
  // The client ids text came under from more than one actor: asked about again at a handshake.
  ContestedIds contested_;
  // Text a client's connection sent that waited here for what it rests on, and that a frame
  // released and left to the stamp it reads, since it continues another typist's text (the
  // sender may have carried it from that typist's worker); each with its sender's stamp. The
  // first frame of the relay that brings it says whose it is: a worker publishes what it takes
  // before its clients get it, so text a sender carried was published by its typist's worker
  // before any worker could take it from the sender. A frame whose worker stamped it with the
  // sender's stamp, right before it, took it from that sender first, and it is the sender's. This
  // worker's own frame bringing it first publishes it as it reads. Bounded like the claims.
  std::vector<OwnStamped> left_held_;
  // The text items the last attributed change inserted, each with the stamp the kept text gives
  // it once stamped (only when the change was read as one window and the stamp is a string): what
  // note_typed would otherwise look for in the formats before each of them.
  std::vector<OwnStamped> inserted_stamps_;
  bool rewritten_ = false;
  // On the heap: the document's transaction observer keeps its address across moves.
  std::unique_ptr<TidiedStamps> tidied_;
};

// The client id a rebuild of `text` with `spans` makes its items under: 32 bits of a BLAKE3 digest
// over both, never 0.
std::uint64_t rebuild_client_id(std::string_view text, std::span<const AuthorSpan> spans);

}  // namespace vantrel::coedit
