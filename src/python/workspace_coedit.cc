// Workspace methods of co-editing: opening a flat or tree document for a live session, loading one
// to propose changes or save, persisting a tree's state, and checkpointing a document back into
// its file. None appends an event.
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
  std::vector<coedit::TreeSpan> spans;
};

}  // namespace

template <>
struct FromPy<SpanMap> {
  static bool convert(PyObject* o, SpanMap& out) {
    static constexpr const char* kShape =
        "spans must be a sequence of (byte_start, byte_end, node) tuples";
    if (PyUnicode_Check(o) || PyBytes_Check(o)) {
      PyErr_SetString(PyExc_TypeError, kShape);
      return false;
    }
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) return false;
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      if (!PyTuple_Check(item.get()) || PyTuple_Size(item.get()) != 3) {
        PyErr_SetString(PyExc_TypeError, kShape);
        return false;
      }
      coedit::TreeSpan span;
      if (!convert_u64(PyTuple_GetItem(item.get(), 0), span.byte_start)) return false;
      if (!convert_u64(PyTuple_GetItem(item.get(), 1), span.byte_end)) return false;
      if (!convert_str(PyTuple_GetItem(item.get(), 2), span.node)) return false;
      out.spans.push_back(std::move(span));
    }
    return !PyErr_Occurred();
  }
};

namespace {

constexpr std::string_view kDefaultRoot = "content";

Result<CoeditTreeDocHandle> boxed_tree(Result<coedit::CoeditTreeDoc> doc) {
  if (!doc.ok()) return std::move(doc).error();
  return CoeditTreeDocHandle(std::move(doc).value());
}

Result<CoeditDocHandle> boxed(Result<coedit::CoeditDoc> doc) {
  if (!doc.ok()) return std::move(doc).error();
  return CoeditDocHandle(std::move(doc).value());
}

constexpr auto kOpenCoedit = awaitable(
    "open_coedit($self, ctx, path)",
    "Opens path for a live co-editing session: checks that ctx may write there, resumes the "
    "document from its sidecar while that still matches the file (else rebuilds it from the "
    "file's text, every byte keeping its blamed author), and marks the path live. A file that is "
    "not UTF-8 text opens empty and cannot be checkpointed.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) {
      return boxed(ws.fs.open_coedit(ctx, path));
    });

constexpr auto kLoadCoeditAs =
    awaitable("load_coedit_as($self, ctx, path)",
              "Loads path as a co-editing document for ctx to propose changes to (write or propose "
              "permission suffices). The path is not marked live.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string path) {
                return boxed(ws.fs.load_coedit_as(ctx, path));
              });

constexpr auto kCheckpointCoedit = awaitable(
    "checkpoint_coedit($self, ctx, path, doc)",
    "Lands doc's text in path with every collaborator's runs in the blame, stores the document's "
    "state in its sidecar and refreshes the live marker. A write made to the file outside the "
    "session is merged in first; when it cannot be, ConflictError says why and nothing is "
    "written.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditDocHandle doc) -> Result<void> {
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      return ws.fs.checkpoint_coedit(ctx, path, guard->doc());
    });

constexpr auto kCoeditTreeRoot =
    awaitable("coedit_tree_root($self, path)",
              "The root name recorded in path's tree sidecar, or None when it has none that reads.",
              [](sdk::Workspace ws, std::string path) { return ws.fs.coedit_tree_root(path); });

constexpr auto kOpenCoeditTree = awaitable(
    "open_coedit_tree($self, ctx, path, root=None)",
    "Opens path as a tree document under root (\"content\" when None) for a live session: "
    "checks that ctx may write there, resumes the tree from its sidecar while that names the "
    "same root and still matches the file (else an empty tree, resumed() false, for the client "
    "to reseed from the file), and marks the path live.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> root) {
      return boxed_tree(ws.fs.open_coedit_tree(ctx, path, root ? *root : kDefaultRoot));
    });

constexpr auto kLoadCoeditTreeAs = awaitable(
    "load_coedit_tree_as($self, ctx, path, root=None)",
    "As open_coedit_tree, but the path is not marked live: a one-off save with no editor "
    "attached.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::optional<std::string> root) {
      return boxed_tree(ws.fs.load_coedit_tree_as(ctx, path, root ? *root : kDefaultRoot));
    });

constexpr auto kPersistCoeditTree = awaitable(
    "persist_coedit_tree($self, path, doc)",
    "Stores doc's state in path's tree sidecar without landing a body, so that a long-lived room "
    "loses no history; the file, its blame and the live marker are untouched.",
    [](sdk::Workspace ws, std::string path, CoeditTreeDocHandle doc) -> Result<void> {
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
    "nothing is written.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, CoeditTreeDocHandle doc, Bytes body,
       SpanMap spans) -> Result<void> {
      auto guard = doc.lock();
      if (!guard.ok()) return std::move(guard).error();
      return ws.fs.checkpoint_coedit_tree(ctx, path, guard->doc(), body, spans.spans);
    });

}  // namespace

void add_coedit_methods(WorkspaceClass& cls) {
  cls.def<kOpenCoedit>().def<kLoadCoeditAs>().def<kCheckpointCoedit>();
  cls.def<kCoeditTreeRoot>()
      .def<kOpenCoeditTree>()
      .def<kLoadCoeditTreeAs>()
      .def<kPersistCoeditTree>()
      .def<kCheckpointCoeditTree>();
}

}  // namespace vantrel::py
