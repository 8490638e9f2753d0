// Workspace methods that manage workspaces rather than files: siblings of the same store, the
// readiness probe, the schema version and migration, flushing content, and mount.
#include <string>
#include <vector>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// What ready() shows for one side: None, or the text its exception would carry.
Value outcome(const Result<void>& r) {
  // A success becomes a default Value, which Python sees as None. A failure becomes only the
  // message of the exception to_pyerr would build, so the error is reported as text and never
  // raised.
  if (r.ok()) return Value();
  return Value(to_pyerr(r.error()).message);
}

// The name checks and the creation on first use both happen inside ws.workspace. A refused name
// therefore raises from there, not from this lambda.
constexpr auto kWorkspace = awaitable(
    "workspace($self, name)",
    "A Workspace for the named workspace of the same store, created on first use. It shares "
    "this workspace's content store and database connection; its tree is its own. A name that "
    "is empty, '.' or '..', or holds '/' or NUL raises ValueError. Every call returns a new "
    "object.",
    [](sdk::Workspace ws, std::string name) { return ws.workspace(name); });

constexpr auto kWorkspaces =
    awaitable("workspaces($self)", "The names of every workspace of the store, in creation order.",
              [](sdk::Workspace ws) -> Result<std::vector<std::string>> {
                // A listing error returns before any name is collected. Each name is moved out of
                // its WorkspaceInfo record, since the records are discarded afterwards.
                VANTREL_TRY_ASSIGN(std::vector<WorkspaceInfo> all, ws.fs.meta->list_workspaces());
                std::vector<std::string> names;
                names.reserve(all.size());
                for (WorkspaceInfo& w : all)
                  names.push_back(std::move(w.name));
                return names;
              });

constexpr auto kReady = awaitable(
    "ready($self)",
    "Probes the metadata and content stores at once and resolves to a dict: \"ready\" (True when "
    "both answered), \"metadata\" and \"content\" (None, or the error's text). A store failure "
    "never raises; a store that does not answer keeps the call pending.",
    [](sdk::Workspace ws) {
      // probe gives back a result for each store, so one store's failure is reported alongside the
      // other's outcome and is never thrown.
      ProbeReport report = ws.fs.probe();
      Dict d;
      // "ready" is true only when both sides succeeded. For example, metadata ok with content
      // failing gives False, None for "metadata" and the content error's text.
      d.set("ready", report.metadata.ok() && report.content.ok())
          .set("metadata", outcome(report.metadata))
          .set("content", outcome(report.content));
      return d;
    });

constexpr auto kSchemaVersion = awaitable(
    "schema_version($self)",
    "The metadata schema version: a dict \"current\" (0 for a database never initialised), "
    "\"latest\" (the newest this build knows) and \"up_to_date\".",
    [](sdk::Workspace ws) -> Result<Dict> {
      VANTREL_TRY_ASSIGN(std::int64_t current, ws.fs.meta->schema_version());
      Dict d;
      d.set("current", current)
          .set("latest", engine::kMaxSchemaVersion)
          .set("up_to_date", current >= engine::kMaxSchemaVersion);
      return d;
    });

constexpr auto kMigrate = awaitable(
    "migrate($self)",
    "Applies every missing metadata migration (forward only) and resolves to a dict \"from\", "
    "\"to\" and \"migrated\". An opened workspace is already migrated, so this usually reports "
    "no change.",
    [](sdk::Workspace ws) -> Result<Dict> {
      // The version is read before init and again after it. When init fails, its error returns at
      // once and no dict is built.
      VANTREL_TRY_ASSIGN(std::int64_t from, ws.fs.meta->schema_version());
      VANTREL_TRY(ws.fs.meta->init());
      VANTREL_TRY_ASSIGN(std::int64_t to, ws.fs.meta->schema_version());
      Dict d;
      // "migrated" is true only when the version grew. An already-current database gives from
      // equal to to, for example 8 and 8, so the result is False.
      d.set("from", from).set("to", to).set("migrated", from < to);
      return d;
    });

constexpr auto kFlush = awaitable(
    "flush($self)",
    "Makes every piece of content accepted so far durable (a packed store seals its open pack; "
    "most stores have nothing to do).",
    [](sdk::Workspace ws) { return ws.fs.content->flush(); });

// A sync method, not an awaitable. Both parameters are unnamed because neither is used, and every
// call returns the same OSError whatever it is given.
constexpr auto kMount = sync(
    "mount($self, _mountpoint)",
    "Always raises OSError: FUSE mounting is not available on this platform; use serve_nfs "
    "(Unix), the HTTP API (vantrel.fastapi), or embed the SDK.",
    [](const sdk::Workspace&, std::string) -> PyResult<Unit> {
      return PyError::os_error(
          "FUSE mounting is not available on this platform; use serve_nfs (Unix), the HTTP API "
          "(vantrel.fastapi), or embed the SDK");
    });

}  // namespace

void add_manage_methods(WorkspaceClass& cls) {
  cls.def<kWorkspace>()
      .def<kWorkspaces>()
      .def<kReady>()
      .def<kSchemaVersion>()
      .def<kMigrate>()
      .def<kFlush>()
      .def<kMount>();
}

}  // namespace vantrel::py
