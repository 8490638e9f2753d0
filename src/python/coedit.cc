/*
 * Binds the co-editing documents to Python as three classes: CoeditDoc (flat text), CoeditTreeDoc
 * (an XML tree) and CoeditSyncReply (what one y-sync payload produced). Each Python method is a
 * constexpr descriptor built from a signature string, a docstring and a lambda. ClassBuilder then
 * registers these descriptors on the class. The awaitable bodies all follow one path. They take
 * the shared handle and lock its document through with_doc. Then they call one core method and
 * return a Result, whose error becomes the Python exception and whose value is converted by to_py.
 * The relay methods share one rule: CoeditDocHandle and CoeditTreeDocHandle expose the same
 * sequence contract, so apply_relayed and relayed_own must be fed notes in seq order.
 */
#include "python/coedit.h"

#include <string>

#include "core/text.h"
#include "python/binder.h"

namespace vantrel::py {

// An author map becomes a dict from node id to (actor, session).
template <>
struct ToPy<coedit::AuthorMap> {
  // Builds the dict entry by entry. Any failed conversion or insert returns null at once, and the
  // Ref owners drop the partly filled dict and the current key and value.
  static PyObject* convert(coedit::AuthorMap&& m) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) return nullptr;
    for (auto& [node, who] : m) {
      // The node id is turned into a std::string before conversion, so the key goes through the
      // same to_py path as any other string.
      Ref key = Ref::steal(to_py(std::string(node)));
      // The (actor, session) value is moved out of the map, which is consumed by this call.
      Ref value = Ref::steal(to_py(std::move(who)));
      if (!key || !value || PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return nullptr;
    }
    // Ownership of the finished dict passes to the caller as a new reference.
    return dict.release();
  }
};

namespace {

// Moves the core's byte buffer into the Python-facing Bytes type, so every binding that returns
// encoded state goes through one conversion.
Bytes out(crdt::Bytes b) {
  return Bytes(std::move(b));
}

// Runs fn(doc) under the document's lock.
template <class D, class Fn>
auto with_doc(const LockedDoc<D>& h, Fn fn) -> decltype(fn(std::declval<D&>())) {
  // Taking the lock can fail. That error is returned as the body's Result, and fn never runs.
  auto guard = h.lock();
  if (!guard.ok()) return std::move(guard).error();
  // The document reference is valid only while guard lives, so fn must not keep it past its
  // return. Every lambda below captures its arguments by reference for the same reason: it runs
  // before with_doc returns.
  return fn(guard->doc());
}

// Both documents' ask_put_off.
constexpr const char kAskPutOffDoc[] =
    "Given handle_sync(put_off=True), a reply may put off its request for the client's state: "
    "the client's update waits for another client's letter that the relay may still bring. "
    "reply.put_off then names it; once the worker's next relay read has returned and been "
    "applied (or its poll interval passed with nothing), send the client what this returns for "
    "it: a y-sync step 1 when what it sent still waits, else empty bytes. Each is answered "
    "once. A host that does not come back leaves the client waiting until its next message, "
    "which asks too when it still waits.";

// The constructor is synchronous and takes no arguments; each CoeditDoc starts from a
// default-constructed handle with no docstring of its own.
constexpr auto kNew = sync("CoeditDoc()", "", [] { return CoeditDocHandle(); });

// Read methods take the lock like writes, so a text() call never sees an edit half applied.
constexpr auto kText = awaitable(
    "text($self)", "The document's plain text.", [](CoeditDocHandle h) -> Result<std::string> {
      return with_doc(h, [](coedit::CoeditDoc& d) -> Result<std::string> { return d.text(); });
    });

// Index checks and actor registration are the core insert's to enforce. The binding only forwards
// the context, the offset and the chunk.
constexpr auto kInsert = awaitable(
    "insert($self, ctx, index, chunk)",
    "Inserts chunk at the UTF-8 byte offset index of text() (embeds count no bytes), stamped with "
    "the context's actor and session. An index past the end or inside a character, or an insert "
    "that could take the document's state past its limit, raises ValueError and changes nothing; "
    "so does (FileNotFoundError) an actor the document's workspace never registered.",
    [](CoeditDocHandle h, WriteCtx ctx, std::uint32_t index, std::string chunk) -> Result<void> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.insert(ctx, index, chunk); });
    });

// The range is given as a start offset and a byte length. For example, index=3, length=2 names
// bytes 3 and 4 of text().
constexpr auto kRemove = awaitable(
    "remove($self, index, length)",
    "Removes length bytes of text() from the UTF-8 byte offset index; embeds in the range stay. A "
    "range past the end or cutting a character raises ValueError and changes nothing.",
    [](CoeditDocHandle h, std::uint32_t index, std::uint32_t length) -> Result<void> {
      return with_doc(h, [&](coedit::CoeditDoc& d) { return d.remove(index, length); });
    });

// Opens the handshake; a client is expected to answer this step 1 through handle_sync.
constexpr auto kSyncStart = awaitable(
    "sync_start($self)",
    "The server's opening y-sync message to a new client: sync step 1 with the document's state "
    "vector.",
    [](CoeditDocHandle h) -> Result<Bytes> {
      return with_doc(h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.sync_start()); });
    });

constexpr auto kHandleSync = awaitable(
    "handle_sync($self, ctx, data, put_off=False)",
    "Handles one payload of y-sync messages from a client acting as ctx. Text the client adds is "
    "stamped with ctx; stamps the client sets on other text are put back. Send reply to the "
    "client and broadcast to the document's other clients. "
    "Given put_off=True, a request for the client's state may be put off (reply.put_off): see "
    "ask_put_off. A document the workspace handed out refuses a payload under an actor that "
    "workspace never registered (FileNotFoundError \"not found: actor {id}\", as every other "
    "co-editing call), and changes nothing. Which rights the client needs is the host's to "
    "check: read before it passes a step 1, write before it passes updates.",
    [](CoeditDocHandle h, WriteCtx ctx, Bytes data,
       std::optional<bool> put_off) -> Result<coedit::CoeditSyncReply> {
      // An omitted or None put_off is treated as False, so no request is ever put off unless the
      // caller asks.
      return with_doc(h, [&](coedit::CoeditDoc& d) {
        return d.handle_sync(ctx, data.span(), put_off.value_or(false));
      });
    });

// The Python parameter is called put_off, but it carries the number from an earlier reply.put_off.
// A reply with put_off 0 named no request.
constexpr auto kAskPutOff = awaitable(
    "ask_put_off($self, put_off)", kAskPutOffDoc,
    [](CoeditDocHandle h, std::uint64_t number) -> Result<Bytes> {
      return with_doc(
          h, [&](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.ask_put_off(number)); });
    });

// Uses handed_state, not a raw full encoding. Per the docstring, deletions that could still give
// way to other senders' edits are left out.
constexpr auto kStateUpdate =
    awaitable("state_update($self)",
              "The whole document as one update (v1 encoding), to hand a client or another "
              "worker: of the deletions of items it has not received yet, only those that can no "
              "longer give way to other senders' edits.",
              [](CoeditDocHandle h) -> Result<Bytes> {
                return with_doc(
                    h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.handed_state()); });
              });

constexpr auto kStateVector =
    awaitable("state_vector($self)", "The document's state vector (v1 encoding).",
              [](CoeditDocHandle h) -> Result<Bytes> {
                return with_doc(
                    h, [](coedit::CoeditDoc& d) -> Result<Bytes> { return out(d.state_vector()); });
              });

// The relay place is only built when both seq and origin are given. For example, seq=7 with
// origin=None passes no place, and applied is then ignored even if set.
constexpr auto kApplyRelayed = awaitable(
    "apply_relayed($self, frame, seq=None, origin=None, applied=None)",
    "Applies the updates of a y-sync frame that another worker already attributed; their stamps "
    "are kept as they are, except where the frame deletes a stamp that text only this document "
    "holds rested on. Returns the repair (an update frame, empty when none): send it to the "
    "document's clients and publish it to the other workers, as a broadcast. A relay note's seq, "
    "origin and applied, passed along, let the document also give back a stamp its own clients "
    "or another worker tidied away under text the frame brings, when the frame's worker had not "
    "seen that: every worker then makes the repair the frame's worker may not live to send.",
    [](CoeditDocHandle h, Bytes frame, std::optional<std::int64_t> seq,
       std::optional<std::string> origin, std::optional<std::int64_t> applied) -> Result<Bytes> {
      return with_doc(h, [&](coedit::CoeditDoc& d) -> Result<Bytes> {
        std::optional<coedit::RelayPlace> place;
        // Applied stays optional inside the place; a note with seq=7 and origin set but
        // applied=None still yields a place.
        if (seq && origin) place = coedit::RelayPlace{*seq, *origin, applied};
        // The repair comes back as crdt::Bytes and is then wrapped by out(). An empty repair
        // reaches Python as empty bytes, which means there is nothing to send.
        VANTREL_TRY_ASSIGN(crdt::Bytes repair,
                           d.apply_relayed(frame.span(), place ? &*place : nullptr));
        return out(std::move(repair));
      });
    });

// Pairs with apply_relayed: the value only advances when a note was applied with both seq and
// origin.
constexpr auto kRelayedSeq = awaitable(
    "relayed_seq($self)",
    "The seq of the last relay note this document applied with its place (apply_relayed with seq "
    "and origin), 0 when none: pass it as coedit_publish's applied for a frame the document made.",
    [](CoeditDocHandle h) -> Result<std::int64_t> {
      return with_doc(h,
                      [](coedit::CoeditDoc& d) -> Result<std::int64_t> { return d.relayed_seq(); });
    });

// Must be called in seq order, interleaved with apply_relayed for other workers' notes. A note
// skipped or applied out of order leaves the stamps described in the docstring.
constexpr auto kRelayedOwn = awaitable(
    "relayed_own($self, frame, seq)",
    "A frame this worker published (a broadcast or a repair) came back from the relay as the note "
    "of that seq: call it, in seq order with apply_relayed, for each note of its own the "
    "subscription hands back, instead of applying it. The document then knows which text it "
    "published before any other worker, and text a client of another worker carried there later "
    "goes back to the sender this worker took it from, and a repair it handed back is not carried "
    "again by the next one. Without it such text keeps the stamp of the client that carried it. "
    "Returns a frame, empty unless the document lacked what the frame brings (a worker started "
    "again under its old name is handed back what its life before published): then send it to "
    "the document's clients and publish it, as apply_relayed's repair.",
    [](CoeditDocHandle h, Bytes frame, std::int64_t seq) -> Result<Bytes> {
      return with_doc(h, [&](coedit::CoeditDoc& d) -> Result<Bytes> {
        VANTREL_TRY_ASSIGN(crdt::Bytes fresh, d.relayed_own(frame.span(), seq));
        return out(std::move(fresh));
      });
    });

// Shows no document state, so two documents print alike.
std::string doc_repr(const CoeditDocHandle&) {
  return "CoeditDoc()";
}

// ---- CoeditTreeDoc -------------------------------------------------------------------------

using coedit::CoeditTreeDoc;

// Runs fn(doc) under the tree document's lock.
template <class Fn>
auto with_tree(const CoeditTreeDocHandle& h, Fn fn) {
  // Forwards to with_doc, so the tree document keeps the same lock and error path as the flat one.
  return with_doc(h, fn);
}

// A root of None falls back to coedit::kContentName, which the class docstring gives as "content".
constexpr auto kTreeNew = sync(
    "CoeditTreeDoc(root=None)", "",
    [](std::optional<std::string> root) -> Result<CoeditTreeDocHandle> {
      // Creation can fail for the given root; that error propagates as the constructor's Result,
      // and no handle is made.
      auto doc = CoeditTreeDoc::create(root ? std::move(*root) : std::string(coedit::kContentName));
      if (!doc.ok()) return std::move(doc).error();
      // The handle takes ownership of the created document.
      return CoeditTreeDocHandle(std::move(doc).value());
    });

// Returns only the text run's id. Per the docstring, a caller wanting the element's id takes the
// next id after it.
constexpr auto kAppendText = awaitable(
    "append_text($self, ctx, tag, text)",
    "Appends an element tag holding text, both stamped with the context's actor and session. "
    "Returns the node id of the text run (the element takes the next id). An append that could "
    "take the document's state past its limit raises ValueError and changes nothing; so does "
    "(FileNotFoundError) an actor the document's workspace never registered.",
    [](CoeditTreeDocHandle h, WriteCtx ctx, std::string tag,
       std::string text) -> Result<std::string> {
      return with_tree(h, [&](CoeditTreeDoc& d) -> Result<std::string> {
        return d.append_text(ctx, tag, text);
      });
    });

// The same put-off and registration rules as the flat handle_sync apply; the tree document also
// assigns the node ids itself.
constexpr auto kTreeHandleSync = awaitable(
    "handle_sync($self, ctx, data, put_off=False)",
    "Handles one payload of y-sync messages from a client acting as ctx. Elements and text the "
    "client adds are stamped with ctx and given node ids by the server; stamps and node ids the "
    "client changes on other content are put back. Send reply to the client and broadcast to the "
    "document's other clients. "
    "Given put_off=True, a request for the client's state may be put off (reply.put_off): see "
    "ask_put_off. A document the workspace handed out refuses a payload under an actor that "
    "workspace never registered (FileNotFoundError \"not found: actor {id}\", as every other "
    "co-editing call), and changes nothing. Which rights the client needs is the host's to "
    "check: read before it passes a step 1, write before it passes updates.",
    [](CoeditTreeDocHandle h, WriteCtx ctx, Bytes data,
       std::optional<bool> put_off) -> Result<coedit::CoeditSyncReply> {
      return with_tree(h, [&](CoeditTreeDoc& d) {
        return d.handle_sync(ctx, data.span(), put_off.value_or(false));
      });
    });

// Shares its docstring with the flat ask_put_off because the contract is the same.
constexpr auto kTreeAskPutOff = awaitable(
    "ask_put_off($self, put_off)", kAskPutOffDoc,
    [](CoeditTreeDocHandle h, std::uint64_t number) -> Result<Bytes> {
      return with_tree(
          h, [&](CoeditTreeDoc& d) -> Result<Bytes> { return out(d.ask_put_off(number)); });
    });

// The place is built exactly as in the flat apply_relayed: only when both seq and origin are
// present.
constexpr auto kTreeApplyRelayed = awaitable(
    "apply_relayed($self, frame, seq=None, origin=None, applied=None)",
    "Applies the updates of a y-sync frame that another worker already attributed; their stamps "
    "and node ids are kept as they are, except where the frame deletes a stamp that text only "
    "this document holds rested on. Returns the repair (an update frame, empty when none): send "
    "it to the document's clients and publish it to the other workers, as a broadcast. A relay "
    "note's seq, origin and applied, passed along, let the document also give back a stamp its "
    "own clients or another worker tidied away under text the frame brings, when the frame's "
    "worker had not seen that: every worker then makes the repair the frame's worker may not "
    "live to send.",
    [](CoeditTreeDocHandle h, Bytes frame, std::optional<std::int64_t> seq,
       std::optional<std::string> origin, std::optional<std::int64_t> applied) -> Result<Bytes> {
      return with_tree(h, [&](CoeditTreeDoc& d) -> Result<Bytes> {
        std::optional<coedit::RelayPlace> place;
        if (seq && origin) place = coedit::RelayPlace{*seq, *origin, applied};
        VANTREL_TRY_ASSIGN(crdt::Bytes repair,
                           d.apply_relayed(frame.span(), place ? &*place : nullptr));
        return out(std::move(repair));
      });
    });

// As for the flat document, 0 means no note was applied with a place.
constexpr auto kTreeRelayedSeq = awaitable(
    "relayed_seq($self)",
    "The seq of the last relay note this document applied with its place (apply_relayed with seq "
    "and origin), 0 when none: pass it as coedit_publish's applied for a frame the document made.",
    [](CoeditTreeDocHandle h) -> Result<std::int64_t> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<std::int64_t> { return d.relayed_seq(); });
    });

// The same seq-order contract as CoeditDoc.relayed_own; an empty result means there is nothing to
// send.
constexpr auto kTreeRelayedOwn = awaitable(
    "relayed_own($self, frame, seq)",
    "A frame this worker published came back from the relay as the note of that seq: call it, in "
    "seq order with apply_relayed, for each note of its own the subscription hands back, as for "
    "a flat document (CoeditDoc.relayed_own), and returns a frame as that does.",
    [](CoeditTreeDocHandle h, Bytes frame, std::int64_t seq) -> Result<Bytes> {
      return with_tree(h, [&](CoeditTreeDoc& d) -> Result<Bytes> {
        VANTREL_TRY_ASSIGN(crdt::Bytes fresh, d.relayed_own(frame.span(), seq));
        return out(std::move(fresh));
      });
    });

// Each run becomes a dict with fixed keys, in document order.
constexpr auto kRuns = awaitable(
    "runs($self)",
    "The text runs of the tree in document order, one dict per run with the keys text, node (the "
    "run's node id, or None), actor and session (0 when unstamped).",
    [](CoeditTreeDocHandle h) -> Result<std::vector<Dict>> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<std::vector<Dict>> {
        // This local vector hides the file's out() helper within the lambda, so out() cannot be
        // called here.
        std::vector<Dict> out;
        for (coedit::TreeRun& r : d.runs()) {
          Dict run;
          // Text and node are moved out of each run as it is read. Actor and session are copied,
          // and an unstamped run reports 0 for both.
          run.set("text", std::move(r.text))
              .set("node", std::move(r.node))
              .set("actor", r.actor)
              .set("session", r.session);
          out.push_back(std::move(run));
        }
        return out;
      });
    });

// The AuthorMap is turned into a dict by the ToPy specialization at the top of this file. Per the
// docstring, node ids without one consistent stamp are absent, not mapped.
constexpr auto kAuthors = awaitable(
    "authors($self)",
    "Maps every node id the document carries with one consistent stamp to (actor, session).",
    [](CoeditTreeDocHandle h) -> Result<coedit::AuthorMap> {
      return with_tree(h,
                       [](CoeditTreeDoc& d) -> Result<coedit::AuthorMap> { return d.authors(); });
    });

// Joins text without separators, so text from adjacent nodes runs together.
constexpr auto kPlainText = awaitable(
    "plain_text($self)", "The text of every text node in document order, without separators.",
    [](CoeditTreeDocHandle h) -> Result<std::string> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<std::string> { return d.plain_text(); });
    });

// Looks only at the root fragment's direct children.
constexpr auto kIsEmpty =
    awaitable("is_empty($self)", "True when the root fragment has no children.",
              [](CoeditTreeDocHandle h) -> Result<bool> {
                return with_tree(h, [](CoeditTreeDoc& d) -> Result<bool> { return d.is_empty(); });
              });

// Reports how the document was created, not whether it has changed since.
constexpr auto kResumed =
    awaitable("resumed($self)", "True when the document was resumed from stored state.",
              [](CoeditTreeDocHandle h) -> Result<bool> {
                return with_tree(h, [](CoeditTreeDoc& d) -> Result<bool> { return d.resumed(); });
              });

// Matches CoeditDoc.sync_start, so a host can open a client on either kind of document the same
// way.
constexpr auto kTreeSyncStart = awaitable(
    "sync_start($self)",
    "The server's opening y-sync message to a new client: sync step 1 with the document's state "
    "vector.",
    [](CoeditTreeDocHandle h) -> Result<Bytes> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<Bytes> { return out(d.sync_start()); });
    });

// Uses handed_state, as the flat state_update does.
constexpr auto kTreeStateUpdate = awaitable(
    "state_update($self)",
    "The whole document as one update (v1 encoding), to hand a client or another worker: of the "
    "deletions of items it has not received yet, only those that can no longer give way to other "
    "senders' edits.",
    [](CoeditTreeDocHandle h) -> Result<Bytes> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<Bytes> { return out(d.handed_state()); });
    });

// The state vector a peer can diff against to ask only for what it lacks.
constexpr auto kTreeStateVector = awaitable(
    "state_vector($self)", "The document's state vector (v1 encoding).",
    [](CoeditTreeDocHandle h) -> Result<Bytes> {
      return with_tree(h, [](CoeditTreeDoc& d) -> Result<Bytes> { return out(d.state_vector()); });
    });

// A fixed text that shows neither the root name nor any content.
std::string tree_repr(const CoeditTreeDocHandle&) {
  return "CoeditTreeDoc()";
}

// ---- CoeditSyncReply -----------------------------------------------------------------------

constexpr auto kReply = property(
    "reply", "The y-sync messages to send back to the sender, back to back (may be empty).",
    [](const coedit::CoeditSyncReply& r) { return Bytes::copy_of(r.reply); });

// Copied out of the reply because the getter sees it only by const reference. Each read of the
// property makes a new bytes object.
constexpr auto kBroadcast = property(
    "broadcast",
    "The y-sync messages to send to every other client of the document, back to back (may be "
    "empty).",
    [](const coedit::CoeditSyncReply& r) { return Bytes::copy_of(r.broadcast); });

// Lets a host skip persisting or notifying when the payload changed nothing.
constexpr auto kContentChanged =
    property("content_changed", "True when the payload changed the document's content.",
             [](const coedit::CoeditSyncReply& r) { return r.content_changed; });

// Only handle_sync called with put_off=True can set a value other than 0; pass it to ask_put_off
// later.
constexpr auto kPutOff = property(
    "put_off",
    "The request for the sender's state this reply put off, for ask_put_off; 0 when none (only "
    "given handle_sync's put_off=True).",
    [](const coedit::CoeditSyncReply& r) { return r.put_off; });

// Each clash becomes a (client id, first clock, last clock) tuple. For example, client 12 at
// clocks 40 to 45 gives (12, 40, 45).
constexpr auto kClashes = property(
    "clashes",
    "What the payload's step 2 brought under a client id at clocks where the document holds other "
    "text, as (client id, first clock, last clock) tuples, one per client id; empty when none. The "
    "rest of the payload was taken; that text reaches no one (another connection sent other text "
    "under that id first), and the client's view holds text the document never will.",
    [](const coedit::CoeditSyncReply& r) {
      // Built fresh on each read from the reply's clash records; the reply itself is left
      // unchanged.
      std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> out;
      for (const auto& c : r.clashes)
        out.emplace_back(c.client, c.first, c.last);
      return out;
    });

// Shows buffer sizes rather than contents. Content_changed is printed in lowercase, not as
// Python's True or False.
std::string reply_repr(const coedit::CoeditSyncReply& r) {
  return fmt("CoeditSyncReply(reply={} bytes, broadcast={} bytes, content_changed={})",
             r.reply.size(), r.broadcast.size(), r.content_changed ? "true" : "false");
}

}  // namespace

// Each def registers one descriptor above under the Python name in its signature string. The
// constructor comes from kNew, and the repr ignores state.
PyObject* create_coedit_doc_class(PyObject* module) {
  return ClassBuilder<CoeditDocHandle>(
             "vantrel.CoeditDoc",
             "A live co-editing document of one text file. Positions are UTF-8 byte offsets, and "
             "every run of text carries the actor and session that wrote it. Clients speak the "
             "y-sync protocol with it through handle_sync; the server stamps what they add.")
      .init<kNew>()
      .def<kText>()
      .def<kInsert>()
      .def<kRemove>()
      .def<kSyncStart>()
      .def<kHandleSync>()
      .def<kAskPutOff>()
      .def<kStateUpdate>()
      .def<kStateVector>()
      .def<kApplyRelayed>()
      .def<kRelayedSeq>()
      .def<kRelayedOwn>()
      .repr<&doc_repr>()
      .create(module);
}

// Registers the tree document's methods. Its constructor accepts the optional root name.
PyObject* create_coedit_tree_doc_class(PyObject* module) {
  return ClassBuilder<CoeditTreeDocHandle>(
             "vantrel.CoeditTreeDoc",
             "A live co-editing document shaped as an XML tree under one root name (\"content\" "
             "by default). Every element and every run of text carries the actor and session "
             "that wrote it and a node id that a span map can cite. Clients speak the y-sync "
             "protocol with it through handle_sync; the server stamps what they add.")
      .init<kTreeNew>()
      .def<kAppendText>()
      .def<kTreeHandleSync>()
      .def<kTreeAskPutOff>()
      .def<kTreeApplyRelayed>()
      .def<kTreeRelayedSeq>()
      .def<kTreeRelayedOwn>()
      .def<kRuns>()
      .def<kAuthors>()
      .def<kPlainText>()
      .def<kIsEmpty>()
      .def<kResumed>()
      .def<kTreeSyncStart>()
      .def<kTreeStateUpdate>()
      .def<kTreeStateVector>()
      .repr<&tree_repr>()
      .create(module);
}

// CoeditSyncReply has no constructor of its own; Python only receives it from handle_sync, and all
// five properties are read-only views of the core reply.
PyObject* create_coedit_sync_reply_class(PyObject* module) {
  return ClassBuilder<coedit::CoeditSyncReply>(
             "vantrel.CoeditSyncReply",
             "What one y-sync payload produced: the reply to its sender, the broadcast to the "
             "other clients and whether the content changed.")
      .property<kReply>()
      .property<kBroadcast>()
      .property<kContentChanged>()
      .property<kPutOff>()
      .property<kClashes>()
      .repr<&reply_repr>()
      .create(module);
}

}  // namespace vantrel::py
