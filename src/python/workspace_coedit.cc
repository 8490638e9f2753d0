// Workspace methods of co-editing: opening a flat or tree document for a live session, loading one
// to propose changes or save, persisting a tree's state, and checkpointing a document back into
// its file. None appends an event.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "core/engine.h"
#include "python/coedit.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// A span map: an iterable of (byte_start, byte_end, node) tuples.
struct SpanMap {
  // Spans are kept in the order given. Conversion checks neither that byte_start is at most
  // byte_end nor that spans are sorted or do not overlap.
  std::vector<coedit::TreeSpan> spans;
};

}  // namespace

// Works like the Spans conversion for write_as_blamed. The tuple fields differ here: two unsigned
// offsets and a node name.
template <>
struct FromPy<SpanMap> {
  static bool convert(PyObject* o, SpanMap& out) {
    // A single message covers a str or bytes argument, an item that is not a tuple, and a tuple of
    // the wrong length.
    static constexpr const char* kShape =
        "spans must be a sequence of (byte_start, byte_end, node) tuples";
    // Without this test, an empty str or bytes would iterate nothing and silently become an empty
    // span map.
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
      PyErr_SetString(PyExc_TypeError, kShape);
      return false;
    }
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) return false;
    // A null from PyIter_Next ends the loop both at exhaustion and on error. The PyErr_Occurred
    // test below separates the two.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 3) {
        PyErr_SetString(PyExc_TypeError, kShape);
        return false;
      }
      coedit::TreeSpan span;
      // Each field is converted from a borrowed tuple item held by item. The first field that
      // fails to convert ends the whole conversion.
      if (!convert_u64(PyTuple_GetItem(item.get(), 0), span.byte_start)) return false;
      if (!convert_u64(PyTuple_GetItem(item.get(), 1), span.byte_end)) return false;
      if (!convert_str(PyTuple_GetItem(item.get(), 2), span.node)) return false;
      // Moved because node owns a string, which saves a copy per span.
      out.spans.push_back(std::move(span));
    }
    return !PyErr_Occurred();
  }
};

namespace {

// Used by the tree openers whenever root is None. In root ? *root : kDefaultRoot the result is a
// string_view, pointing into the caller's root when given and into this literal otherwise.
constexpr std::string_view kDefaultRoot = "content";

Result<CoeditTreeDocHandle> boxed_tree(Result<coedit::CoeditTreeDoc> doc) {
  // A failed open or load is handed on unchanged as its error, and no handle is made.
  if (!doc.ok()) return std::move(doc).error();
  // Moves the document out of the result into the handle that Python holds. Later methods reach
  // the document only by locking that handle.
  return CoeditTreeDocHandle(std::move(doc).value());
}

// The flat-document twin of boxed_tree, used by open_coedit and load_coedit_as.
Result<CoeditDocHandle> boxed(Result<coedit::CoeditDoc> doc) {
  if (!doc.ok()) return std::move(doc).error();
  return CoeditDocHandle(std::move(doc).value());
}

constexpr auto kOpenCoedit = awaitable(
    "open_coedit($self, ctx, path)",
    "Opens path for a live co-editing session: checks that ctx may write and read there, resumes "
    "the "
    "document from its sidecar (brought to the file's text when the file was written since, "
    "what the file adds keeping its blamed author; rebuilt from the file's text and blame when "
    "there is no usable sidecar), and marks the path live. A file that is not UTF-8 text is "
    "refused (ValueError) and nothing is marked. The document lands and is proposed only on "
    "path, and takes client messages only under actors the workspace registered.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) {
      // Calls the engine directly. The permission checks and the live marking described in the
      // docstring happen there, not in this binding.
      return boxed(ws.fs.open_coedit(ctx, path));
    });

constexpr auto kLoadCoeditAs =
    awaitable("load_coedit_as($self, ctx, path)",
              "Loads path as a co-editing document for ctx to propose changes to (write or propose "
              "permission, with read, suffices). The path is not marked live.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string path) {
                // Same boxing as open_coedit but a different engine call, so the path is left
                // unmarked.
                return boxed(ws.fs.load_coedit_as(ctx, path));
              });

constexpr auto kCheckpointCoedit = awaitable(
    "checkpoint_coedit($self, ctx, path, doc)",
    "Lands doc's text in path with every collaborator's runs in the blame, stores the document's "
    "state in its sidecar and refreshes the live marker. A write made to the file outside the "
    "session is merged in first; when it cannot be, ConflictError says why and nothing is "
    "written. A document opened on another path (or in another workspace) raises ValueError "
    "and nothing is written; one made in memory belongs to the path it first lands on.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditDocHandle doc) -> Result<void> {
      // Every method that takes a document handle locks it first. If the lock fails, its error is
      // returned and the engine is never called.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      // The guard is held across the whole checkpoint call, and guard->doc() is the locked
      // document.
      return ws.fs.checkpoint_coedit(ctx, path, guard->doc());
    });

// Takes no context and has no permission check in this binding.
constexpr auto kCoeditTreeRoot =
    awaitable("coedit_tree_root($self, path)",
              "The root name recorded in path's tree sidecar, or None when it has none that reads.",
              [](sdk::Workspace ws, std::string path) { return ws.fs.coedit_tree_root(path); });

constexpr auto kOpenCoeditTree = awaitable(
    "open_coedit_tree($self, ctx, path, root=None)",
    "Opens path as a tree document under root (\"content\" when None) for a live session: "
    "checks that ctx may write and read there, resumes the tree from its sidecar while that names "
    "the "
    "same root and still matches the file (else an empty tree, resumed() false, for the client "
    "to reseed from the file), and marks the path live. A file that is not UTF-8 text is "
    "refused (ValueError); the document lands, persists and is proposed only on path.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> root) {
      // A root of None becomes "content", so open_coedit_tree(ctx, p) and open_coedit_tree(ctx, p,
      // "content") reach the engine with the same root.
      return boxed_tree(ws.fs.open_coedit_tree(ctx, path, root ? *root : kDefaultRoot));
    });

constexpr auto kLoadCoeditTreeAs = awaitable(
    "load_coedit_tree_as($self, ctx, path, root=None)",
    "As open_coedit_tree, but the path is not marked live: a one-off save with no editor "
    "attached.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> root) {
      // Same root default and boxing as open_coedit_tree. Only the engine call differs.
      return boxed_tree(ws.fs.load_coedit_tree_as(ctx, path, root ? *root : kDefaultRoot));
    });

// Takes no context, so no permission check or attribution happens in this binding.
constexpr auto kPersistCoeditTree = awaitable(
    "persist_coedit_tree($self, path, doc)",
    "Stores doc's state in path's tree sidecar without landing a body, so that a long-lived room "
    "loses no history; the file, its blame and the live marker are untouched. What another "
    "document of the path landed or stored on top of doc's history is taken in first; a file "
    "written since by anything else is refused (conflict) as checkpoint_coedit_tree refuses it, "
    "and so is a document made in memory that holds no version of a file with content.",
    [](sdk::Workspace ws, std::string path, CoeditTreeDocHandle doc) -> Result<void> {
      // The document stays locked while its state is stored, as in the checkpoint methods.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      return ws.fs.persist_coedit_tree(path, guard->doc());
    });

constexpr auto kCheckpointCoeditTree = awaitable(
    "checkpoint_coedit_tree($self, ctx, path, doc, body, spans)",
    "Lands body, which the client serialised from doc, in path. spans is a list of (byte_start, "
    "byte_end, node) tuples, in body order, naming the tree node that produced each byte range; "
    "each range is blamed on that node's author, the rest on ctx. A write made to the file "
    "outside the session since the document last agreed with it raises ConflictError and "
    "nothing is written; so does a checkpoint of another document of the path that doc does not "
    "hold yet, with a message to take in its updates and checkpoint again.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditTreeDocHandle doc, Bytes body,
       SpanMap spans) -> Result<void> {
      // The lock comes first. If it fails, body and spans are never handed to the engine.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      // spans.spans goes through in the order the caller gave. Any check of it against body is
      // left to the engine.
      return ws.fs.checkpoint_coedit_tree(ctx, path, guard->doc(), body, spans.spans);
    });

// ---- Proposals made as CRDT updates ----

constexpr auto kSuggestCoedit = awaitable(
    "suggest_coedit($self, ctx, path, doc, summary=None)",
    "Proposes doc's whole state as a change to path, based on the path's document as it stands "
    "now; accepting it merges the proposal instead of overwriting the file. Returns the "
    "suggestion's id.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditDocHandle doc,
       std::optional<std::string> summary) -> Result<std::int64_t> {
      // Whole-document proposal: the handle is locked for the duration, like every handle-taking
      // method here.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      // summary is moved in, and None reaches the engine as an empty optional.
      return ws.fs.suggest_coedit(ctx, path, guard->doc(), std::move(summary));
    });

constexpr auto kSuggestCoeditUpdate = awaitable(
    "suggest_coedit_update($self, ctx, path, base_sv, update, summary=None)",
    "Proposes a change to path as a co-editing update: base_sv is the state vector the proposer "
    "started from and update the document's state as an update. Returns the suggestion's id.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes base_sv, Bytes update,
       std::optional<std::string> summary) {
      // This form takes no document handle, only raw bytes, so there is nothing to lock. base_sv
      // and update are passed through unread.
      return ws.fs.suggest_coedit_update(ctx, path, base_sv, update, std::move(summary));
    });

constexpr auto kSuggestCoeditTree = awaitable(
    "suggest_coedit_tree($self, ctx, path, doc, summary=None)",
    "Proposes the tree document doc's whole state as a change to path, based on the path's tree "
    "under doc's root as it stands now. Returns the suggestion's id.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditTreeDocHandle doc,
       std::optional<std::string> summary) -> Result<std::int64_t> {
      // The tree counterpart of suggest_coedit, with the same lock-then-call order.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      return ws.fs.suggest_coedit_tree(ctx, path, guard->doc(), std::move(summary));
    });

constexpr auto kSuggestCoeditTreeUpdate = awaitable(
    "suggest_coedit_tree_update($self, ctx, path, base_sv, update, summary=None)",
    "As suggest_coedit_update, for a tree document. Returns the suggestion's id.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes base_sv, Bytes update,
       std::optional<std::string> summary) {
      // Bytes-only like suggest_coedit_update. The same path is passed through to the tree engine
      // call.
      return ws.fs.suggest_coedit_tree_update(ctx, path, base_sv, update, std::move(summary));
    });

// Takes no context here, so there is no permission check in this binding before the update is
// returned.
constexpr auto kCoeditTreeSuggestionUpdate = awaitable(
    "coedit_tree_suggestion_update($self, id)",
    "The update a tree suggestion proposes, for a reviewer that merges it into a document it "
    "already holds.",
    [](sdk::Workspace ws, std::int64_t id) { return ws.fs.coedit_tree_suggestion_update(id); });

// Unlike load_coedit_tree_as, this routes to the engine's propose-side loader. It shares the same
// root default and boxing.
constexpr auto kLoadCoeditTreeToPropose = awaitable(
    "load_coedit_tree_to_propose($self, ctx, path, root=None)",
    "Loads path's tree under root (\"content\" when None) for ctx to propose changes to (write "
    "or propose permission, with read, suffices). The path is not marked live.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> root) {
      return boxed_tree(ws.fs.load_coedit_tree_to_propose(ctx, path, root ? *root : kDefaultRoot));
    });

// The first step of accepting a tree suggestion: merge here, serialise the returned document in
// the client, then pass it with body and spans to accept_coedit_tree_suggestion.
constexpr auto kMergeCoeditTreeSuggestion = awaitable(
    "merge_coedit_tree_suggestion($self, id, root=None)",
    "A fresh replica of the suggestion's path under root (\"content\" when None) with the "
    "proposal merged in. Nothing is written: serialise it and pass the body to "
    "accept_coedit_tree_suggestion.",
    [](sdk::Workspace ws, std::int64_t id, std::optional<std::string> root) {
      // Returns a new handle and takes no context. Nothing is locked because no existing document
      // is used.
      return boxed_tree(ws.fs.merge_coedit_tree_suggestion(id, root ? *root : kDefaultRoot));
    });

constexpr auto kAcceptCoeditTreeSuggestion = awaitable(
    "accept_coedit_tree_suggestion($self, ctx, id, doc, body, spans)",
    "Accepts a pending tree suggestion: doc must already hold the proposal, and body is doc "
    "serialised by the client with spans as for checkpoint_coedit_tree. The body lands "
    "attributed to the suggestion's author and ctx is recorded as the reviewer.",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t id, CoeditTreeDocHandle doc, Bytes body,
       SpanMap spans) -> Result<void> {
      // The caller's document is locked while the engine checks it and lands body.
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      return ws.fs.accept_coedit_tree_suggestion(ctx, id, guard->doc(), body, spans.spans);
    });

}  // namespace

// Registers sixteen descriptors in three chains: three for flat documents, five for tree documents
// and eight for proposals.
void add_coedit_methods(WorkspaceClass& cls) {
  cls.def<kOpenCoedit>().def<kLoadCoeditAs>().def<kCheckpointCoedit>();
  cls.def<kCoeditTreeRoot>()
      .def<kOpenCoeditTree>()
      .def<kLoadCoeditTreeAs>()
      .def<kPersistCoeditTree>()
      .def<kCheckpointCoeditTree>();
  cls.def<kSuggestCoedit>()
      .def<kSuggestCoeditUpdate>()
      .def<kSuggestCoeditTree>()
      .def<kSuggestCoeditTreeUpdate>()
      .def<kCoeditTreeSuggestionUpdate>()
      .def<kLoadCoeditTreeToPropose>()
      .def<kMergeCoeditTreeSuggestion>()
      .def<kAcceptCoeditTreeSuggestion>();
}

}  // namespace vantrel::py
