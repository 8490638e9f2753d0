// Workspace methods of flat co-editing: opening a document for a live session, loading one to
// propose changes, and checkpointing a document back into its file. None appends an event.
#include <string>
#include <utility>

#include "coedit/coedit.h"
#include "core/engine.h"
#include "python/coedit.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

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

constexpr auto kLoadCoeditAs = awaitable(
    "load_coedit_as($self, ctx, path)",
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

}  // namespace

void add_coedit_methods(WorkspaceClass& cls) {
  cls.def<kOpenCoedit>().def<kLoadCoeditAs>().def<kCheckpointCoedit>();
}

}  // namespace vantrel::py
