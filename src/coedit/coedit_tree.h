// CoeditTreeDoc: the tree-shaped live co-editing document. One CRDT document (UTF-8 byte offsets)
// whose content is an XML fragment registered under a root name: elements with XML attributes and
// text nodes, nested as deep as clients make them, the shape rich-text editors bind to.
//
// The server cannot turn the tree into file bytes or back (the schema is the client's), so the
// document keeps, for every element and every stretch of text, who wrote it and a stable node id
// that a host's span map can cite:
//   element    XML attribute "a" = author stamp, "n" = node id
//   text       formatting attributes "a" and "n" over character ranges, so one text node holds
//              runs of several authors and node ids
// A node id is "{client id}.{counter}" in lower-case hex, the counter an atomic per-instance
// count from 0; every instance draws a fresh client id, so ids of different instances differ.
//
// Only the server writes "a" and "n": apply_update_as merges a client update and then stamps what
// it created with the caller and fresh ids and puts back whatever it forged on existing content.
//
// Tree walks visit the root's descendants depth-first in pre-order, children in document order:
// elements and text nodes (nested fragments and hooks are passed through, not visited). Walks
// keep their own stack, so nesting depth is bounded by memory, not the call stack.
//
// Not thread-safe except for the node counter: the owner serialises calls (the Python class holds
// a lock around each one).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "coedit/base.h"
#include "coedit/first_takes.h"
#include "coedit/registered_senders.h"
#include "coedit/runs.h"
#include "coedit/senders.h"
#include "coedit/stamps.h"
#include "coedit/sync.h"
#include "coedit/tidied_stamps.h"
#include "core/blame.h"
#include "core/hash.h"
#include "core/records.h"
#include "core/result.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {

inline constexpr std::string_view kNodeKey = "n";
// Root names are recorded beside the document's state and must fit in one length byte there.
inline constexpr std::size_t kMaxTreeRootBytes = 255;

// The stamp of one stretch of tree text: ("a", "n"), each present only when it is a string.
using TreeStamp = std::pair<std::optional<std::string>, std::optional<std::string>>;
TreeStamp tree_stamp(const crdt::Attrs& attrs);

// One text run as `runs` reports it.
struct TreeRun {
  std::string text;
  std::optional<std::string> node;
  std::int64_t actor = 0;
  std::int64_t session = 0;
  friend bool operator==(const TreeRun&, const TreeRun&) = default;
};
std::ostream& operator<<(std::ostream& os, const TreeRun& r);

// Node id -> (actor, session) for every node id carried with one consistent stamp.
using AuthorMap = std::unordered_map<std::string, std::pair<std::int64_t, std::int64_t>>;

// InvalidArgument when the name is too long to be recorded with the document's state.
Result<void> check_tree_root(std::string_view root);

class CoeditTreeDoc {
 public:
  // An empty document rooted at `root`; refused when the root name is longer than 255 bytes.
  static Result<CoeditTreeDoc> create(std::string root);
  // A document holding the state of a v1 update (resumed); what it holds back for missing items
  // has the senders `senders` names (stored beside the state), no known sender otherwise; what
  // they say was owed to the relay goes out with its next broadcast.
  static Result<CoeditTreeDoc> load(std::string root, std::span<const std::uint8_t> update,
                                    const HeldSenders& senders = {});

  CoeditTreeDoc(CoeditTreeDoc&&) noexcept = default;
  CoeditTreeDoc& operator=(CoeditTreeDoc&&) noexcept = default;

  // Appends an element `tag` holding one text node with `text`, both stamped with the context;
  // returns the text run's node id (the element gets the next one). Refused, the document
  // unchanged, when it could take the state past the stored-state budget, or (not found) under an
  // actor the document's workspace never registered.
  Result<std::string> append_text(const WriteCtx& ctx, std::string_view tag, std::string_view text);

  AuthorMap authors() const;
  std::vector<TreeRun> runs() const;
  std::string plain_text() const;
  bool is_empty() const;
  bool resumed() const { return resumed_; }
  const std::string& root_name() const { return *root_name_; }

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
  // Applies a v1 update as it stands (stamps and node ids included); what of it is held has no
  // known sender. For states the workspace stored (sidecars, suggestions): bounded by what a
  // document may take, not by the bound on one client message, since they were taken piece by
  // piece.
  Result<void> apply_update(std::span<const std::uint8_t> update);
  // Applies a state another document stored: what of it is held has the senders `senders`
  // names; what this document held already keeps its own. What the document that stored it owed
  // the relay this one owes too.
  Result<void> take_in(std::span<const std::uint8_t> update, const HeldSenders& senders);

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
  // With the frame's place in the relay, text it brings right after a stamp tidied away here by
  // a note its worker had not applied gets that stamp back (with a node id of this document's),
  // as a text file's does (tidied_stamps.h).
  Result<crdt::Bytes> apply_relayed(std::span<const std::uint8_t> frame,
                                    const RelayPlace* place = nullptr);
  // The last seq of the relay this document applied (0: none).
  std::int64_t relayed_seq() const { return tidied_->last_seq(); }
  // A frame this worker published came back from the relay as note `seq`, as for a text file
  // (CoeditDoc::relayed_own). In seq order with the notes given to apply_relayed.
  Result<crdt::Bytes> relayed_own(std::span<const std::uint8_t> frame, std::int64_t seq);

  // Applies a client's update, then stamps every element and every stretch of inserted text it
  // created with the context and a fresh node id, and puts back the "a" and "n" it changed on
  // existing content. Returns what the document gained (empty when nothing); what waits for
  // missing items is left out until the update that releases it. Bounded and refused as
  // CoeditDoc::apply_update_as.
  Result<crdt::Bytes> apply_update_as(const WriteCtx& ctx, std::span<const std::uint8_t> update);

  // The next node id this document issues.
  std::string next_node_id();

  crdt::Doc& doc() { return *doc_; }
  const crdt::Doc& doc() const { return *doc_; }

  // The body this document last agreed with (the file when it was loaded, or what a checkpoint
  // landed); none for a document made in memory. A tree's base holds no state.
  const std::optional<CoeditBase>& base() const { return base_; }
  void set_base(std::optional<CoeditBase> base) { base_ = std::move(base); }

  // Where the workspace opened the document (none: made in memory, until its first landing): the
  // only place a call may land or propose it.
  const std::optional<OpenedOn>& opened_on() const { return opened_on_; }
  void set_opened_on(OpenedOn on) { opened_on_ = std::move(on); }
  // The actors whose messages handle_sync takes: those `senders` admits.
  void set_senders(RegisteredSenders senders) { registered_ = std::move(senders); }

  // Clients whose structs in a landing this document took in it holds under ids of its own (its
  // unlanded typist had filled them otherwise): its next landing notes anew who started them.
  const std::set<std::uint64_t>& taken_back() const { return taken_back_; }
  void note_taken_back(const std::set<std::uint64_t>& clients) {
    taken_back_.insert(clients.begin(), clients.end());
  }
  void clear_taken_back() { taken_back_.clear(); }

 private:
  // apply_update_as for an update decoded and checked already (a y-sync payload is read whole).
  Result<crdt::Bytes> apply_decoded_as(const WriteCtx& ctx, crdt::Update&& update);
  // Applies and stamps one update; yields the deletions its transaction made.
  Result<crdt::DeleteSet> attribute(const WriteCtx& ctx, crdt::Update&& update);
  // Makes the change `apply` makes in the open transaction, then fixes every stamp that is not
  // the one it must carry: kept text keeps its stamp, what the change created takes its sender's
  // (`*mine` where none is known) and fresh node ids, or without `mine` (a relayed frame, stamped
  // by the worker that took it) the stamps it reads.
  Result<crdt::DeleteSet> stamp_change(const std::string* mine,
                                       const std::function<Result<void>()>& apply);
  // A stretch of one client's text and the stamp and node id it should read (none: a fresh one).
  struct TreeMend {
    std::uint64_t client = 0, clock = 0, len = 0;
    std::string stamp;
    std::optional<std::string> node;
  };
  // A client's update may bring text with another worker's stamp and node id over it (a client
  // that moved here carries what it got there). It is stamped as the sender's; once the relay
  // brings that worker's frame holding those very formats over the same text, the relay's word
  // wins: the text landed there first, from that worker's client.
  struct TreeClaim {
    crdt::ID stamp_format, node_format;
    TreeMend text;
  };
  // Inside the transaction that applied a client's update, before it is stamped: notes claims
  // for the update's text (`texts`, stamps unset).
  void note_brought_stamps(const std::vector<TreeMend>& texts);
  // The claims the frame's updates vouch for, taken out of claims_.
  std::vector<TreeMend> vouched_claims(const std::vector<crdt::Update>& updates);
  // Gives text (`texts`) and elements their stamps and node ids where they read otherwise; the
  // repair frame, empty when none was needed.
  Result<crdt::Bytes> mend_tree(const std::vector<TreeMend>& texts,
                                const std::vector<std::pair<crdt::Type*, std::string>>& elements);
  explicit CoeditTreeDoc(std::string root);
  crdt::XmlFragment root() const;

  std::unique_ptr<crdt::Doc> doc_;
  // What relayed frames landed and carried not, for the next broadcast.
  Unsent unsent_;
  // Requests for a client's state put off until its host comes back or its next message.
  PutOffAsks put_off_asks_;
  std::shared_ptr<const std::string> root_name_;
  // The number the next node id takes; moves with the document like every other member.
  struct NodeCounter {
    std::atomic<std::uint64_t> next{0};
    NodeCounter() = default;
    NodeCounter(NodeCounter&& o) noexcept : next(o.next.load()) {}
    NodeCounter& operator=(NodeCounter&& o) noexcept {
      next.store(o.next.load());
      return *this;
    }
  };
  NodeCounter counter_;
  bool resumed_ = false;
  // What each node held when the last attributed update finished with it, valid while the node's
  // change count is the one recorded: the next update takes nodes nobody touched from here
  // instead of reading and diffing them again.
  struct NodeState {
    std::uint64_t changes = 0;
    std::uint64_t seen = 0;  // the attributed update that last found the node in the tree
    bool valid = false;
    TreeStamp element;  // an element's "a" and "n"
    std::string text;   // a text node's text and runs
    RunList<TreeStamp> runs;
    bool unindexable = false;
  };
  std::uint64_t updates_ = 0;
  std::unordered_map<const crdt::Type*, NodeState> known_;
  // Who sent the structs the document holds back (senders.h).
  Senders senders_;
  std::optional<CoeditBase> base_;
  std::optional<OpenedOn> opened_on_;
  RegisteredSenders registered_;
  std::set<std::uint64_t> taken_back_;
  // The text fixes the last change that only deleted was given, and whether the current message
  // asked for them again (stamp_change).
  std::optional<Hash> last_restamp_;
  bool restamped_again_ = false;
  // How many such changes in a row asked for it again (answer_restamp_again).
  int restamp_repeats_ = 0;
  // Whether a state answer came in since the client was asked for it (answer_restamp_again).
  bool restamp_state_answered_ = false;
  // Where restamps its sender may not get back are written (answer_restamp_again).
  SetAsideId set_aside_;
  // Claims not vouched for yet, oldest first; bounded, since a forged one is never vouched for.
  std::vector<TreeClaim> claims_;
  // The text this worker took from its clients first, until the relay says whose it is.
  FirstTakes first_takes_;
  // The client ids text came under from more than one actor: asked about again at a handshake.
  ContestedIds contested_;
  // On the heap: the document's transaction observer keeps its address across moves.
  std::unique_ptr<TidiedStamps> tidied_;
};

// One entry of a span map: body bytes [byte_start, byte_end) produced by the tree node `node`.
struct TreeSpan {
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::string node;
};

// The blame runs of a body serialised from a tree: each span's bytes go to its node's author
// (from `authors`), everything else (gaps, unknown nodes) to the context. Spans must be ordered,
// non-overlapping, inside the body and on character boundaries.
Result<std::vector<attribution::BlameRun>> tile_spans(std::string_view body,
                                                      std::span<const TreeSpan> spans,
                                                      const AuthorMap& authors,
                                                      const WriteCtx& ctx);

}  // namespace vantrel::coedit
