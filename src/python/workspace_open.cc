// The static openers of Workspace: each converts its arguments under the lock, then assembles its
// metadata store and content stack on the runtime and opens the workspace (sdk::Workspace).
// Everything built by a failed open is released; files and directories it created stay.
#include "python/workspace.h"

namespace vantrel::py {

namespace {

constexpr auto kOpenLocal = awaitable(
    "open_local(db_path, cas_dir)",
    "Opens (creating when missing) a local workspace: its metadata in the SQLite database at "
    "db_path, its content in the directory cas_dir. Paths are used as given; missing parent "
    "directories are created. Resolves to a Workspace.",
    [](std::string db_path, std::string cas_dir) {
      return sdk::Workspace::open_local(db_path, cas_dir);
    });

constexpr auto kOpenObjectMemory = awaitable(
    "open_object_memory(db_path)",
    "Opens a workspace whose metadata is the SQLite database at db_path and whose content lives "
    "in a fresh in-memory object store, verified on every read. The content is lost when the "
    "last handle goes; meant for tests. Resolves to a Workspace.",
    [](std::string db_path) { return sdk::Workspace::open_object_memory(db_path); });

}  // namespace

void add_open_methods(WorkspaceClass& cls) {
  cls.def<kOpenLocal>().def<kOpenObjectMemory>();
}

}  // namespace vantrel::py
