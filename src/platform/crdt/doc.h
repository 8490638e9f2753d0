// Doc: one Yjs-compatible CRDT document. It owns the struct store (every struct of every client,
// in clock order), the shared types, the structs and deletions still waiting for their
// dependencies, and the open transaction.
//
// Edits go through a Transaction; when the outermost transaction ends, the document collects
// deleted content (when gc is on), merges neighbouring structs, and tells its observers what
// changed. A Doc is not thread-safe: one thread at a time, and at most one transaction open.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/crdt/ids.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/status.h"
#include "platform/crdt/structs.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {

class Text;
class XmlText;
class Map;
class Array;
class XmlFragment;
class Transaction;

// How text positions and lengths are counted by the API. On the wire clocks always count UTF-16
// code units; Utf8 makes every text index a UTF-8 byte offset.
enum class OffsetKind { Utf16, Utf8 };

// The steps of work one message may make a document do: integrating its structs, scanning for
// concurrent neighbours, splitting, parking what waits and releasing it, applying deletions, and
// the forecasts made before any of that. Shared by every update of one message; the first charge
// past it exhausts it for good. `payer` names who sent the message (0: nobody in particular):
// what a document lets one sender take on what others' structs paid, or note of what it refused,
// it keeps apart from what it lets the other senders take.
// The sender what a loaded state parked is kept under: no message brought it to this document.
inline constexpr uint64_t kLoadedPayer = ~uint64_t{0};

class WorkBudget {
 public:
  explicit WorkBudget(uint64_t limit, uint64_t payer = 0)
      : left_(limit), limit_(limit), payer_(payer) {}
  bool charge(uint64_t steps) {
    if (exhausted_ || steps > left_) {
      exhausted_ = true;
      return false;
    }
    left_ -= steps;
    return true;
  }
  // Adds steps someone else already paid for (held structs released now were charged when they
  // were parked).
  void grant(uint64_t steps) {
    left_ += steps;
    limit_ += steps;
  }
  bool exhausted() const { return exhausted_; }
  uint64_t limit() const { return limit_; }
  uint64_t left() const { return left_; }
  uint64_t payer() const { return payer_; }

 private:
  uint64_t left_;
  uint64_t limit_;
  uint64_t payer_;
  bool exhausted_ = false;
};

// What one message of `message_bytes` may make a document do: a fixed number of steps per byte,
// which what yjs clients send in honest use stays well below (a struct takes a few bytes and a
// few steps), plus an allowance for the small messages and for what a message may meet of
// concurrent edits around its own.
inline constexpr uint64_t kWorkPerByte = 32;
inline constexpr uint64_t kWorkAllowance = uint64_t{1} << 20;
inline uint64_t work_limit(size_t message_bytes) {
  return kWorkPerByte * message_bytes + kWorkAllowance;
}

// The walks past others' items that a struct's landing paid for: a struct placed later between
// the neighbours it was created with walks past what others put there meanwhile, as every peer
// places it, and so many steps of such walks per struct landed are taken on what the document's
// structs brought, for each sender that asks them, before the walker's own message pays.
inline constexpr uint64_t kPassesPaid = 8;

// The walks past what other clients landed before it that one message takes at the protocol's
// cost for its own structs (and those of its clients that waited for them), whatever each
// sender's share of what kPassesPaid bought holds: its first kPassWalksGranted walks whatever they
// pass, and beyond them as many steps as the document held structs when the message came. A
// client that typed at a place before another sender's run there arrived sends a struct that
// walks past the run (more letters typed at that place, each resting on the one before, settle
// beside it without walking again); letters it typed at other places walk past what landed at
// each, distinct items each of which paid for a pass when it landed. All of them are taken on
// what those items paid, not on what any sender's other messages left of the credit: a host that
// runs every connection under one actor gives them all one share, and the others would spend it
// for an honest client's reconnect, refused then each time it is sent. Whatever these grants and
// the credit would give, a message's own structs walk so for at most as many steps as the
// document held structs (one walk over it), and those of other clients it releases as many more
// for each sender that parked them, however many clients they came under: beyond that the
// budgets pay, whether it lands or not, and a client whose letters ask for more (a letter that
// waited, walking again past a run its message walked) is cut off and asked to send them again,
// in a message of their own.
inline constexpr uint64_t kPassWalksGranted = 2;

struct DocOptions {
  std::optional<uint64_t> client_id;  // default: a random id drawn at or above client_id_floor
  // Where random ids start. Concurrent inserts at one place are ordered by client id, lowest
  // first, so a document whose ids lie above every 32-bit id clients draw places its own
  // formats just before the text they open, past what other clients typed there meanwhile.
  uint64_t client_id_floor = 0;
  OffsetKind offset_kind = OffsetKind::Utf16;
  bool gc = true;
};

// What one finished transaction changed. Inserted content is every clock between `before` and
// `after` of each client; `deleted` holds the ranges deleted in the transaction. Both name only
// the clients the transaction added structs to: a document may hold many thousands of clients,
// and what one keystroke costs must not grow with them. A client they do not name is unchanged.
struct TransactionEvent {
  const StateVector& before;
  const StateVector& after;
  const DeleteSet& deleted;
  bool local;  // false when the transaction applied a remote update
};

class Doc {
 public:
  explicit Doc(DocOptions options = {});
  ~Doc();
  Doc(const Doc&) = delete;
  Doc& operator=(const Doc&) = delete;

  uint64_t client_id() const { return client_id_; }
  void set_client_id(uint64_t id) {
    client_id_ = id;
    own_id_used_ = false;
  }
  // The id this document writes under and whether it has written under it yet; a document that
  // keeps some of its writes apart under another id of its own lends that id for them and puts
  // its own back after.
  struct OwnId {
    uint64_t id;
    bool used;
  };
  OwnId own_id() const { return {client_id_, own_id_used_}; }
  void put_own_id(OwnId own) {
    client_id_ = own.id;
    own_id_used_ = own.used;
  }
  OffsetKind offset_kind() const { return offset_kind_; }
  bool gc_enabled() const { return gc_; }

  // Root types, created on first use. A root first named by a remote update takes the kind of
  // the first accessor.
  Text get_text(std::string_view name);
  XmlText get_xml_text(std::string_view name);
  Map get_map(std::string_view name);
  Array get_array(std::string_view name);
  XmlFragment get_xml_fragment(std::string_view name);
  // The root of that name, or nullptr.
  Type* find_root(std::string_view name) const;

  StateVector state_vector() const;
  Bytes encode_state_vector() const { return crdt::encode_state_vector(state_vector()); }
  // Everything this document holds beyond `sv` (structs the target lacks, the whole delete set,
  // and pending data).
  Bytes encode_state_as_update(const StateVector& sv = {}) const;
  // The same for a peer that syncs with this one: of the held deletions only those that never
  // give way (sender 0's). Another sender's may be dropped while they wait, and a peer that held
  // them would then delete what this document keeps; they reach it with the message that lands
  // them.
  Bytes encode_sync_reply(const StateVector& sv) const;
  // The same, given the store's delete set by a caller that keeps it up to date (building it
  // walks every struct).
  Bytes encode_state_as_update(const StateVector& sv, const DeleteSet& store_ds) const {
    return encode_slices(sv, store_ds, true);
  }
  Result<Bytes> encode_state_as_update(ByteView encoded_sv) const;
  // What the store holds beyond `sv` of the clients `sv` names (those a change touched, as Since
  // and TransactionEvent name them), with `ds` and without the structs and deletions still
  // waiting: what a change added, for peers that hold or will be sent the waiting data on their
  // own.
  Bytes encode_store_since(const StateVector& sv, const DeleteSet& ds) const {
    return encode_named_since(sv, ds);
  }

  // Decodes and validates the whole update first; on a decoding error nothing changes.
  Status apply_update(ByteView update);
  // Integrates an already decoded update (joins an open transaction). Fails only when a work
  // budget is attached and the update exhausts it: then everything it did is undone.
  Status apply_update(Update&& update);

  // Attaches `budget` to every step the document takes from now on (nullptr: none) until the
  // scope ends. Forecasts charge it as well; a caller reads exhausted() after them.
  class WorkScope {
   public:
    WorkScope(const Doc& doc, WorkBudget& budget) : doc_(doc), prev_(doc.work_) {
      doc.work_ = &budget;
    }
    ~WorkScope() { doc_.work_ = prev_; }
    WorkScope(const WorkScope&) = delete;
    WorkScope& operator=(const WorkScope&) = delete;

   private:
    const Doc& doc_;
    WorkBudget* prev_;
  };
  // Every step counted so far, budget or not.
  uint64_t work_done() const { return work_done_; }

  // Whether the store or the parked structs hold anything of the client. After a remote update
  // the document draws a new id when the update wrote under its id, or when its id, unused by
  // itself so far, is already taken (a loaded state can hold any id).
  bool client_known(uint64_t client) const;
  // Draws random client ids until one is found that nothing in this document uses yet.
  void redraw_client_id();

  // Clocks of a client that this document refused (a message over its budget or a bound, or what
  // waited and ran out of what it brought): a later update that continues past them would wait
  // for them for good, since their client believes them sent. note_refused() remembers that
  // `client` was refused from `clock` on (the first clock it brought that the store lacks);
  // refused_gap() names a client of `update` whose structs start past the store's state and past
  // a clock refused before (and the refused clock), or nothing: an update starting at that clock
  // sends it again. A note is void once its client's state passes its clock. Notes of clients the
  // store never held are kept per sender (the payer of the attached budget, 0 without one), so
  // that what one sender gets refused never pushes out another's.
  void note_refused(uint64_t client, uint64_t clock) {
    note_refused_by(client, clock, work_ ? work_->payer() : 0);
  }
  std::optional<std::pair<uint64_t, uint64_t>> refused_gap(const Update& update) const;
  // The first clock of `client` refused that has not landed since, or nothing: its client holds
  // what the document does not, and must send it again.
  std::optional<uint64_t> refused_from(uint64_t client) const;
  // Whether the last apply released structs of `client` that waited and dropped them, having run
  // out of what they brought (their clocks are then refused, whatever note stood there before).
  bool dropped_at_release(uint64_t client) const {
    return std::find(dropped_.begin(), dropped_.end(), client) != dropped_.end();
  }
  // Whether the last apply left structs its update brought, which did not wait here before,
  // waiting for another client's item the document still lacks. A client builds only on what it
  // holds, and gets what others sent from the document: an item it holds that the document lacks
  // (one the document refused or dropped, or one that came to the client another way) reaches the
  // document only when the client sends its state again.
  // (A struct that waited here before counts too when the update is what its sender holds
  // landed and another sender parked it: see set_sender_holds_landed().)
  bool left_waiting_on_others() const;
  // While set, the updates applied are what their sender holds landed: a client's own update
  // messages, never its answer for its state, which carries what waits in it too. A struct of
  // them that another sender parked here (a relayed frame brought it ahead of what it rests on)
  // then counts for left_waiting_on_others(): its sender holds what it rests on. What the sender
  // parked itself it was asked about when it first came.
  void set_sender_holds_landed(bool on) { sender_holds_landed_ = on; }
  // What left_waiting_on_others() looks at: per struct of the last apply's update that still
  // waits for another client's item the document lacks, its client and that item.
  std::vector<std::pair<uint64_t, ID>> left_waiting() const;
  // The clocks of `client` whose structs wait here, from the first to the end of the last; none
  // when none waits.
  std::optional<std::pair<uint64_t, uint64_t>> held_clocks(uint64_t client) const;

  // Structs or deletions waiting for data that has not arrived.
  bool has_pending() const { return pending_.has_value() || !pending_ds_.empty(); }
  // The clients with parked structs, and the parked structs and held deletion ranges in all.
  uint64_t held_clients() const { return pending_ ? pending_->structs.size() : 0; }
  // Per sender (WorkBudget::payer of the message that parked them; 0 when unknown, as for what an
  // apply without a budget parked; kLoadedPayer for what mark_held_loaded() marked), the clients
  // whose structs wait, in order, each with what its structs add to held_bytes() and
  // held_memory(); then the clients whose deletions of clocks not known yet it sent, in order,
  // each with what they add (`deletions` set).
  struct HeldShare {
    uint64_t client = 0;
    uint64_t bytes = 0;
    uint64_t memory = 0;
    bool deletions = false;
  };
  std::map<uint64_t, std::vector<HeldShare>> held_by_sender() const;
  // The same read without walking the held deletions: each sender's are one share of them all
  // (client 0), and its entries are read one at a time where needed.
  std::map<uint64_t, std::vector<HeldShare>> held_by_sender_in_sum() const;
  // Per sender holding deletions of `client`, its share of them.
  std::vector<std::pair<uint64_t, HeldShare>> held_deletions_of(uint64_t client) const;
  // The share of `payer`'s held deletions of its highest client below `below` (all: nothing).
  std::optional<HeldShare> held_deletions_below(uint64_t payer,
                                                std::optional<uint64_t> below) const;
  // Marks what the last apply parked with no known sender as a loaded state's (kLoadedPayer): the
  // state a document opens from keeps what waited when it was written, and nobody sends it here.
  void mark_held_loaded();
  // Gives the parked structs of `client` that a loaded state kept (kLoadedPayer) the sender
  // `payer`, once who sent them is known from what the state was stored with: each sender keeps
  // its own share of the bounds on what waits across a reopen.
  void set_loaded_payer(uint64_t client, uint64_t payer);
  // Drops every parked struct of `client`, noting its clocks refused from the first of them on
  // (its client must send them again).
  void drop_held(uint64_t client);
  // Drops the deletions of clocks of `client` not known yet that `payer` sent and that still
  // wait, noting the sender: a delete set names no author, so it is the sender that must be told
  // to send its state again (deletions_dropped_for()). What other senders sent of the same
  // clocks stays.
  void drop_held_deletions(uint64_t payer, uint64_t client);
  // Whether held deletions `payer` sent were dropped since it was last told; telling it clears
  // the note.
  bool deletions_dropped_for(uint64_t payer) const {
    return std::find(ds_dropped_.begin(), ds_dropped_.end(), payer) != ds_dropped_.end();
  }
  void told_deletions_dropped(uint64_t payer) { std::erase(ds_dropped_, payer); }
  // Per sender other than 0, the held deletions it sent that sender 0 does not hold as well: what
  // a state encoded with every held deletion holds that may still give way, to be stored beside
  // it with its senders, so that what loads it holds them apart again
  // (`apply_update_holding_apart`).
  std::map<uint64_t, DeleteSet> held_deletions_apart() const;
  // Every deletion of clocks not known yet that this document holds, whoever sent it (sorted and
  // joined).
  DeleteSet held_deletion_set() const;
  // The same, each sender's ranges of a client joined across the clocks between them that such a
  // state does not delete (clocks past those the document knows, which no sender holds): read
  // against that state's delete set, each sender's spans pick out exactly its ranges. A flood of
  // one sender's ranges is a few spans, stored beside the state without repeating it.
  std::map<uint64_t, DeleteSet> held_deletions_spanned() const;
  uint64_t held_pieces() const { return (pending_ ? pending_->count : 0) + pending_ds_ranges_; }
  // What those add to every state this document encodes: the encoded bytes of the parked structs
  // and of the deletions of clocks not known yet.
  uint64_t held_bytes() const { return (pending_ ? pending_->bytes : 0) + pending_ds_bytes_; }
  // What they take in memory while they wait: the decoded structs with their content, and the
  // deletion ranges.
  uint64_t held_memory() const { return (pending_ ? pending_->memory : 0) + pending_ds_memory_; }
  // What held_bytes() and held_memory() would be after integrating `updates` in order, changing
  // nothing. Parked structs count as decoded (a partly known one counts whole); the server's own
  // edits made between the updates are not foreseen.
  struct Held {
    uint64_t bytes = 0;
    uint64_t memory = 0;
    uint64_t clients = 0;  // with parked structs
    // Of those, the clients that had nothing parked before, and the clients released whole (in
    // order).
    uint64_t parked_anew = 0;
    std::vector<uint64_t> unparked;
    // The parked structs and held deletion ranges that would land.
    uint64_t released = 0;
  };
  Held held_after(std::span<const Update* const> updates) const;
  uint64_t held_bytes_after(std::span<const Update* const> updates) const {
    return held_after(updates).bytes;
  }
  // What loading this document's state meets: the bytes encode_state_as_update() writes and the
  // memory decoding them takes, as the decoder charges it. footprint() measures it, walking the
  // whole document; from then on the document keeps a bound of it as structs are added or split
  // and items deleted, and footprint_after() reads that bound plus what integrating `updates`
  // may add (their structs and deletions, and the structs they and whatever they release may
  // split) without walking the document. What waits splits nothing until it lands: given
  // held_after() of the same updates, only what they release counts, else everything held.
  // Without a measure it measures first.
  struct Footprint {
    uint64_t bytes = 0;
    uint64_t memory = 0;
  };
  Footprint footprint() const;
  Footprint footprint_after(std::span<const Update* const> updates,
                            const Held* held = nullptr) const;
  bool footprint_known() const { return footprint_known_; }
  // The least the encoded state may have shrunk to since footprint() last measured it: that
  // measure less what deletions and collections since may have taken off (0 when unmeasured).
  uint64_t footprint_size_floor() const {
    return measured_bytes_ > shrunk_ ? measured_bytes_ - shrunk_ : 0;
  }

  // Calls `fn` on every parked struct, client by client in clock order. Callers may read and
  // change what the document never reads (Item::sender), nothing else.
  void for_each_held(const std::function<void(Item&)>& fn);
  void for_each_held(const std::function<void(const Item&)>& fn) const;

  // Observers run at the end of each outermost transaction that changed something, in
  // registration order. They must not edit the document.
  using UpdateObserver = std::function<void(const Bytes& update, bool local)>;
  using TransactionObserver = std::function<void(const TransactionEvent&)>;
  int observe_update(UpdateObserver fn);
  int observe_transaction(TransactionObserver fn);
  void unobserve(int id);

  bool in_transaction() const { return txn_ != nullptr; }
  // Counts the finished transactions that changed something: equal revisions mean equal content,
  // so readers can keep what they derived from it.
  uint64_t revision() const { return revision_; }
  // Items the text operations stepped over to check an index or to find and format their place
  // (tests and benchmarks watch it: an edit should walk what lies near it, not the whole text).
  uint64_t index_steps() const { return index_steps_; }
  void count_index_step() const { ++index_steps_; }

  // Gathers, while it lives, each client that structs are added to and its clock before the
  // first of them: what the document gained since the mark was made is every clock from there to
  // the client's state now, and a client it does not name is unchanged. Kept per client touched,
  // not as a state vector of every client the document holds. A mark made outside a transaction
  // takes each transaction's record when it ends (read it between transactions); one made inside
  // records as structs are added. The document must outlive it.
  class Since {
   public:
    explicit Since(Doc& doc);
    ~Since();
    Since(const Since&) = delete;
    Since& operator=(const Since&) = delete;
    const StateVector& before() const { return before_; }

   private:
    Doc& doc_;
    StateVector before_;
  };
  // The same for a caller inside the open transaction, read while it is open: until the
  // transaction adds a struct, its own record is what a mark would gather, and serves.
  class SinceInTxn {
   public:
    explicit SinceInTxn(Doc& doc) : record_(&doc.txn_->before) {
      if (record_->empty()) return;
      own_.emplace(doc);
      record_ = &own_->before();
    }
    const StateVector& before() const { return *record_; }

   private:
    std::optional<Since> own_;
    const StateVector* record_;
  };

  // ---- Internal: the shared types and tests use these. ----
  struct TxnState {
    // Per client the transaction added structs to, its clock when the first was added; a client
    // not named is as it was when the transaction began.
    StateVector before;
    DeleteSet ds;
    bool local = true;
    bool remote_wrote_own_client = false;
    std::vector<ID> merge_structs;  // split remnants to try merging at the end
  };
  TxnState* txn() { return txn_.get(); }
  // Whether `s`, a struct of the store, was in it when the open transaction began.
  bool existed_before_txn(const Item& s) const {
    auto b = txn_->before.find(s.id.client);
    return b == txn_->before.end() || s.id.clock < b->second;
  }
  Type* root(std::string_view name, TypeKind kind);
  Type* new_type(TypeKind kind, std::string name = {}) const;
  // The type a Type item makes.
  Type* type_of(const Item& it) const;
  const StructMap& structs() const { return structs_; }
  uint64_t state(uint64_t client) const;
  Item* find_item(ID id) const;
  Item* get_item_clean_start(ID id);
  Item* get_item_clean_end(ID id);
  // Splits `left` so that it keeps `diff` clocks; returns the new right part.
  Item* split(Item* left, uint64_t diff);
  // Creates and integrates a local item between left and right. Needs an open transaction.
  Item* insert_local(Type* parent, Item* left, Item* right, std::optional<std::string> key,
                     Content content);
  void delete_item(Item* item);
  // Length of an item's content in index units (ignores deletion).
  uint64_t content_index_len(const Item& item) const;
  // Index units a live item counts for its parent (0 when deleted or not countable).
  uint64_t index_len(const Item& item) const {
    return item.countable() && !item.deleted ? content_index_len(item) : 0;
  }
  DeleteSet store_delete_set() const;

 private:
  friend class Transaction;
  struct Pending {
    StructMap structs;
    // Per parked client, the apply that parked it: what one message parked walks past its own
    // structs on its own budget when it lands, never on what the others paid; and who sent that
    // message (WorkBudget::payer), whose share of others' credit its walks take when it lands.
    // And what the client's parked structs add to `bytes` and `memory` (its entry included).
    struct Parcel {
      uint64_t apply = 0;  // 0 until the apply that parked it is set
      uint64_t payer = 0;
      uint64_t bytes = 0;
      uint64_t memory = 0;
    };
    std::unordered_map<uint64_t, Parcel> parcels;
    StateVector missing;  // retry when a client's state passes its clock
    // Per client of `missing`, the parked clients to try again once it passes that clock.
    std::map<uint64_t, std::vector<uint64_t>> waiters;
    uint64_t bytes = 0;   // encoded size of `structs`
    uint64_t memory = 0;  // what `structs` take in memory
    uint64_t count = 0;   // structs in `structs`
  };
  // What one apply changed that an exhausted budget must undo.
  struct Undo;
  // While what waited lands: what each client that waited still pays for the walks that pass its
  // items, and what it paid for the struct being placed now (given back if that one's client is
  // cut off there).
  struct PassedPays {
    std::unordered_map<uint64_t, uint64_t> left;
    std::vector<std::pair<uint64_t, uint64_t>> paid;
    // The apply that parked each client that waited, and that of the struct being placed.
    std::unordered_map<uint64_t, uint64_t> parcel;
    uint64_t walker_parcel = 0;
  };
  // Counts `steps`; false once an attached budget is exhausted.
  bool spend(uint64_t steps) const;
  // The same while applying: an exhausted budget ends the apply (it is then undone).
  void spend_or_stop(uint64_t steps) const;
  // Whether a step of a walk placing an item of `walker` past `passed` was paid for by the
  // sender of `passed`, which landed before it in the same release of what waited.
  bool pass_paid_by_sender(const Item& passed, uint64_t walker, uint64_t steps);
  // Whether `passed` is another client's than `walker`'s, landed before this transaction.
  bool passes_earlier(const Item& passed, uint64_t walker) const;
  // Whether a step of a walk placing an item of `walker` past `passed`, which another client
  // landed before this transaction, is paid for by the credit landings bought; `walk_left` is
  // what the apply may still walk so, taken from on success.
  bool pass_credited(const Item& passed, uint64_t walker, uint64_t& walk_left);
  // Notes that `s`, of the update being applied and new to what waits, waits for an item of
  // `dep` (another client's) the document lacks.
  void note_wait_on_others(const Item& s, uint64_t dep);
  // note_refused() for what `payer` sent.
  void note_refused_by(uint64_t client, uint64_t clock, uint64_t payer);
  Undo begin_undo();
  // Hands what `inner`, an undo inside `outer`, recorded on to `outer`.
  void end_undo(Undo& inner, Undo& outer);
  void undo(Undo& u);
  struct Landing;
  // Integrates `structs` and applies `ds` (with the held deletions they make due) into `l`;
  // returns the clients that may have moved on.
  std::vector<uint64_t> land(Landing& l, StructMap structs, DeleteSet ds);
  // Applies the held deletions (this apply's and those held before) that the states of
  // `arriving` reached.
  void apply_due(Landing& l, std::span<const uint64_t> arriving);
  // Takes out, into what to land next, every parked struct that may land now: those waiting for
  // one of `arriving` whose state passed the clock they wait for, and those waiting for a client
  // taken out so, as its structs may land beside them (those this apply parked itself, and those
  // that waited before it). What waited before is told apart: its client's share of what it
  // brought, and the apply that parked it.
  struct Released {
    StructMap structs;
    struct Waited {
      uint64_t bytes = 0;
      Pending::Parcel parcel;
    };
    std::unordered_map<uint64_t, Waited> waited;
    // This apply's own structs of clients that also waited before it.
    std::unordered_set<const Item*> own;
  };
  Released release(Landing& l, std::span<const uint64_t> arriving);
  // Lands what release() took out in one pass, as every peer lands what it retries; under a
  // budget each struct that waited pays on its own client's share, and a client that runs out
  // of it is cut off there. Returns the clients that may have moved on.
  std::vector<uint64_t> land_released(Landing& l, Released released);
  // Who pays, while land_released() runs under a budget, for the struct being landed.
  struct Payers;
  Payers* payers_ = nullptr;
  // Where the steps a struct of a waited client's share cannot cover go (the allowance shared by
  // what one apply releases), or nullptr.
  WorkBudget* spill_ = nullptr;
  // Points the budget at whoever pays for `s`.
  void pay_for(const Item& s);
  // Makes what `l` gathered what waits.
  void commit(Landing& l);
  void begin_transaction(bool local);
  void finish_transaction();
  std::optional<uint64_t> resolve_missing(Item* item);
  void integrate(std::unique_ptr<Item> item, uint64_t offset);
  // Whether `it`, whose neighbours have something between them, rests right before the struct
  // the last walk of the open transaction placed, of its own client and on the same left
  // neighbour, with nothing placed in their sequence since: it then settles right before it.
  bool follows_last_walk(const Item& it) const;
  void add_struct(std::unique_ptr<Item> item);
  // What a struct entering the store, a split and a deletion add to the kept footprint bound.
  void note_added(const Item& item, bool new_client);
  void note_split();
  // How many structs integrating `u` may split.
  uint64_t splits_of(const Update& u) const;
  void note_deleted();
  // What deleting or collecting `item` may take off the encoded state.
  void note_shrink(const Item& item);
  // Splits at once, one pass per client, the structs of the store that what comes would split
  // one at a time (at its origins and the ends of its deletions), when it would split many of
  // one client's: each split alone moves the list's tail along.
  // `own`: the structs are those of the update being applied (see moved_in_full_).
  void presplit(const StructMap& structs, const DeleteSet& ds, bool own = false);
  // split() leaving the new right part for the caller to put into the store's list.
  std::unique_ptr<Item> split_off(Item* left, uint64_t diff);
  // `own`: the structs are those of the update being applied (their waits on other clients'
  // items are noted), not what waited before.
  Pending integrate_structs(StructMap structs, bool own = false);
  DeleteSet apply_delete_set(const DeleteSet& ds);
  // Adds what integrate_structs left parked to what waits.
  void park(Pending&& rest);
  void apply_in_transaction(Update&& update);
  void gc_item(Item* item, bool parent_collected);
  bool can_merge(const Item* left, const Item* right) const;
  // Appends right to left; right is then dropped by the caller.
  void merge(Item* left, Item* right);
  void collect_and_merge(TxnState& t, const StateVector& after);
  // `all_held`: every held deletion, else sender 0's only.
  Bytes encode_slices(const StateVector& from, const DeleteSet& ds, bool with_pending,
                      bool all_held = true) const;
  // The store's structs past `from` of the clients `from` names only, with `ds`.
  Bytes encode_named_since(const StateVector& from, const DeleteSet& ds) const;

  uint64_t client_id_;
  uint64_t client_id_floor_;
  bool own_id_used_ = false;  // this document has written under client_id_
  uint64_t revision_ = 0;
  mutable uint64_t index_steps_ = 0;
  OffsetKind offset_kind_;
  bool gc_;
  StructMap structs_;
  // Every type ever created; handles stay valid.
  mutable std::vector<std::unique_ptr<Type>> types_;
  std::map<std::string, Type*, std::less<>> roots_;
  std::optional<Pending> pending_;
  // The deletions of clocks not known yet, per sender (as parked structs are; 0 for what no known
  // sender holds). A range two senders sent is held in both, so that dropping one sender's never
  // takes the other's. Held deletions are encoded merged; their size is counted as the sum of the
  // senders' sets, which is never less.
  struct HeldDeletions {
    DeleteSet ds;
    uint64_t entries = 0;  // its encoded size without the count of clients
    uint64_t memory = 0;   // what it takes in memory
    uint64_t ranges = 0;
    uint64_t bytes() const;
  };
  std::map<uint64_t, HeldDeletions> pending_ds_;
  // Per client with held deletions, the senders holding some, each with what its entry adds to
  // the encoded size (its client, count and ranges); by sender, as a stored state may name a
  // great many senders of one client.
  struct DeletionHolder {
    uint64_t payer = 0;
    uint64_t bytes = 0;
  };
  using DeletionHolders = std::map<uint64_t, DeletionHolder>;
  std::unordered_map<uint64_t, DeletionHolders> ds_senders_;
  DeletionHolder* holder(uint64_t payer, uint64_t client);
  uint64_t pending_ds_bytes_ = 0;   // the sum of bytes() of pending_ds_
  uint64_t pending_ds_memory_ = 0;  // of memory, index entries included
  uint64_t pending_ds_ranges_ = 0;  // and of ranges
  // The senders whose held deletions were dropped and who were not told yet.
  std::vector<uint64_t> ds_dropped_;
  // Adds to `out` each parked client's share under its sender, in client order.
  void add_parked_shares(std::map<uint64_t, std::vector<HeldShare>>& out) const;
  // Puts `ranges` (sorted and apart) of `client` into what `payer` holds, or adds them to it.
  void hold_deletions(uint64_t payer, uint64_t client, std::vector<DeleteRange> ranges);
  // Takes `client`'s entry out of what `payer` holds.
  void unhold_deletions(uint64_t payer, uint64_t client);
  mutable WorkBudget* work_ = nullptr;
  mutable uint64_t work_done_ = 0;
  Undo* undo_ = nullptr;  // while an apply under a budget runs
  // Whether that apply placed its one item with no neighbours at the protocol's cost.
  bool walk_granted_ = false;
  // How many walks past what other clients landed before it that apply took at the protocol's
  // cost whatever they passed (at most kPassWalksGranted); the steps of such walks it may take
  // beyond them (the structs the document held when it began), and the steps it took.
  uint64_t pass_walks_granted_ = 0;
  uint64_t pass_steps_granted_ = 0;
  uint64_t pass_steps_taken_ = 0;
  // The steps that apply may still walk past items beyond what budgets pay, on the grants above
  // and the credit below together: one walk over the document as it began (`apply_walk_`, the
  // structs it held) for the structs of the message's own clients, landed or refused, however
  // many they are, and one for each sender (WorkBudget::payer) of the others' it releases, which
  // walk on what their senders brought: one sender's structs, under however many clients, never
  // leave another's to their small budgets. An entry per sender that parked what one apply
  // releases, cleared as the next apply begins.
  uint64_t apply_walk_ = 0;
  uint64_t own_walk_left_ = 0;
  std::unordered_map<uint64_t, uint64_t> released_walk_left_;
  // The clients whose structs that apply's message brings, ascending: theirs take those walks.
  std::vector<uint64_t> apply_clients_;
  PassedPays* passed_pays_ = nullptr;
  // The struct the last walk between neighbours placed in the open transaction, and its parent's
  // count of changes right after (none once the transaction ends or an apply is undone).
  Item* last_walked_ = nullptr;
  uint64_t last_walked_changes_ = 0;
  // The steps of walks past landed items that a message may take on what their structs paid
  // when they landed (kPassesPaid each): placing a struct walks past the items others put
  // between its neighbours, as every peer places it, and those items pay for it, not the
  // walker's message, up to that credit (past the first walks of a message, which are the
  // protocol's). Each sender may take that credit once, whatever the others took: one sender's
  // walks never leave another's honest walk to its own small budget. Whether the walker's message
  // lands or is refused, the walks one sender takes on the credit cost at most a few times what
  // landing the document's structs cost, and one message (with all it releases) takes it at most
  // once. The credit is the document's, not each client's: what a sender took is then one
  // number, however many clients its walks passed.
  uint64_t pass_credit_ = 0;
  // The structs the store holds, pieces and collected ones included.
  uint64_t structs_held_ = 0;
  // Per sender (WorkBudget::payer) that walked on the credit, what it took of it.
  std::unordered_map<uint64_t, uint64_t> pass_spent_;
  // What the open apply took of the credit for structs other senders parked: those one message
  // releases walk on their own senders' shares, and the message holds the document for at most
  // the credit once for them, however many senders parked them, beside its own sender's share.
  uint64_t apply_credit_ = 0;
  uint64_t apply_payer_ = 0;  // the sender of the open apply's message
  // The entry of pass_spent_ that pass_credited() used last (entries never go), and its sender.
  uint64_t* spent_now_ = nullptr;
  uint64_t spent_now_payer_ = 0;
  uint64_t applies_ = 0;  // numbers the applies that park structs
  // Per client, the first clock refused (note_refused): at most one a client the store holds,
  // and a few thousand per sender for clients it does not, whose order of noting unheld_notes_
  // keeps per sender.
  std::map<uint64_t, uint64_t> refused_;
  // The clients whose lists the splits of the update being landed charge for every struct they
  // move along, not for every block of them: the update holds a struct whose right origin is at
  // or before its origin inside one piece of that client's that is not collected, which no client
  // that placed it between two items could have sent, and its cuts inside that piece are made one
  // at a time. Ascending.
  std::vector<uint64_t> moved_in_full_;
  // The clients whose released structs the last apply dropped.
  std::vector<uint64_t> dropped_;
  // Per struct of the last apply's update that waited for another client's item, its client and
  // that item.
  std::vector<std::pair<uint64_t, ID>> waits_on_others_;
  bool sender_holds_landed_ = false;
  std::unordered_map<uint64_t, std::deque<uint64_t>> unheld_notes_;
  uint64_t unheld_count_ = 0;  // the clients unheld_notes_ holds together
  // What the senders' shares and the notes above take in memory.
  uint64_t ledger_memory() const;
  // The bound of the store's part of footprint() (structs and deletions, not what waits), kept
  // once measured.
  mutable Footprint footprint_;
  mutable bool footprint_known_ = false;
  mutable uint64_t measured_bytes_ = 0;  // footprint()'s last measure of the encoded state
  mutable uint64_t shrunk_ = 0;          // and what it may have lost since
  std::unique_ptr<TxnState> txn_;
  // Of the Since objects alive: those made inside a transaction, and those made outside one.
  std::vector<StateVector*> marks_;
  std::vector<StateVector*> outside_marks_;
  int next_observer_ = 1;
  std::vector<std::pair<int, UpdateObserver>> update_observers_;
  std::vector<std::pair<int, TransactionObserver>> txn_observers_;
};

// A write transaction. The outermost one on a document runs the end-of-transaction work when it
// commits (explicitly or when destroyed); nested ones join it.
class Transaction {
 public:
  explicit Transaction(Doc& doc);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();
  Doc& doc() const { return *doc_; }

 private:
  Doc* doc_;
  bool owner_;
  int unwinding_ = std::uncaught_exceptions();
};

// A fresh random client id from the system's secure random source: 32 bits with no floor, else
// drawn from [floor, 2^53), the largest id every peer's number type holds.
uint64_t random_client_id(uint64_t floor = 0);

}  // namespace vantrel::crdt
