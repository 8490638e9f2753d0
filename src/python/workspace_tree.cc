// Workspace methods that change the shape of the tree or an inode's metadata: mkdir_p, remove,
// rename, symlink and readlink, link, chmod and chown. Paths are never resolved through symbolic
// links. The tree changes append one change-feed event each; link, chmod and chown append none.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// A mode, uid or gid: any integer (by its index) from 0 to 2^32 - 1.
struct U32 {
  // Starts at 0 only so the argument slot can be constructed before FromPy<U32>::convert fills it.
  std::uint32_t value = 0;
};

}  // namespace

template <>
struct FromPy<U32> {
  // Accepts anything PyNumber_Index takes: an int, a bool, or an object with __index__. A float or
  // a str fails there with Python's TypeError. Example: 0o644 binds as 420, while -1 and 2**32
  // raise OverflowError.
  static bool convert(PyObject* o, U32& out) {
    Ref index = Ref::steal(PyNumber_Index(o));
    // A null result means PyNumber_Index has already set a Python error. Returning false passes
    // that error on.
    if (!index) return false;
    // Beyond 64 signed bits Python's own OverflowError stands.
    const long long v = PyLong_AsLongLong(index.get());
    // -1 is also a legal result, so only PyErr_Occurred tells a real -1 apart from an overflow
    // past long long. A real -1 then fails the range check below.
    if (v == -1 && PyErr_Occurred()) return false;
    // The accepted range is 0 through 4294967295 inclusive. Example: 4294967296 fits in long long
    // and passes the check above, but it is refused here with OverflowError.
    if (v < 0 || v > 0xffffffffLL) {
      PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.value = static_cast<std::uint32_t>(v);
    return true;
  }
};

namespace {

// Unwraps an optional U32 into the optional uint32 the engine takes. An argument left out stays
// absent, so chown sets only the ids that were given.
std::optional<std::uint32_t> value_of(const std::optional<U32>& v) {
  if (!v) return std::nullopt;
  return v->value;
}

constexpr auto kMkdirP = awaitable(
    "mkdir_p($self, path)",
    "Makes the directory at path and every missing directory above it (mode 0o40755). An "
    "existing directory is fine; an existing file on the way raises NotADirectoryError. Appends "
    "one \"mkdir\" event, also when nothing was made.",
    [](sdk::Workspace ws, std::string path) { return ws.mkdir_p(path); });

constexpr auto kRemove = awaitable(
    "remove($self, path)",
    "Removes the file, symbolic link or empty directory at path (a file loses one of its names; "
    "its inode goes with the last). Never recursive and never kept in the trash; see "
    "remove_trashing. Appends one \"remove\" event.",
    [](sdk::Workspace ws, std::string path) { return ws.remove(path); });

constexpr auto kRename = awaitable(
    "rename($self, from_, to)",
    "Moves the entry at from_ to to, replacing what to names (a directory only by a directory, "
    "and only while empty). A directory cannot move into itself. Appends one \"rename\" event "
    "whose detail is to.",
    [](sdk::Workspace ws, std::string from, std::string to) { return ws.rename(from, to); });

constexpr auto kSymlink = awaitable(
    "symlink($self, target, linkpath)",
    "Creates a symbolic link at linkpath holding target exactly as given (never checked or "
    "followed). An existing name raises FileExistsError. Appends one \"symlink\" event whose "
    "detail is target.",
    [](sdk::Workspace ws, std::string target, std::string linkpath) {
      // The argument order follows symlink(2): the target text first, then the name to create.
      return ws.symlink(target, linkpath);
    });

constexpr auto kReadlink =
    awaitable("readlink($self, path)",
              "The target of the symbolic link at path, as str; anything else raises ValueError.",
              [](sdk::Workspace ws, std::string path) { return ws.fs.readlink(path); });

constexpr auto kLink = awaitable(
    "link($self, existing_path, new_path)",
    "Gives the file or symbolic link at existing_path the further name new_path (a hard link) "
    "and resolves to its inode dict. Directories cannot be linked.",
    [](sdk::Workspace ws, std::string existing_path, std::string new_path) -> PyResult<Inode> {
      // split_parent divides new_path into the two parts engine::link takes after existing_path.
      PyResult<std::pair<std::string, std::string>> split = split_parent(new_path);
      // With a malformed new_path, existing_path is stat'ed first. A missing source yields stat's
      // error, and an existing source yields the split error.
      if (!split.ok()) {
        // A missing source is named before a malformed new path.
        Result<Inode> source = ws.stat(existing_path);
        if (!source.ok()) return source.error();
        return split.error();
      }
      // When the split succeeds, no extra stat is made here.
      return engine::link(ws.fs, existing_path, split.value().first, split.value().second);
    });

constexpr auto kChmod = awaitable(
    "chmod($self, path, mode)",
    "Replaces the permission, set-id and sticky bits (mode & 0o7777) of the inode at path; its "
    "type bits stay. Resolves to the inode dict.",
    [](sdk::Workspace ws, std::string path, U32 mode) -> Result<Inode> {
      // The full 32-bit value goes to engine::chmod as bound. No masking is done in this binding,
      // so 0o100644 reaches the engine unchanged.
      return engine::chmod(ws.fs, path, mode.value);
    });

constexpr auto kChown = awaitable(
    "chown($self, path, uid=None, gid=None)",
    "Sets the owning uid and gid of the inode at path, each only when given, and resolves to "
    "the inode dict.",
    [](sdk::Workspace ws, std::string path, std::optional<U32> uid, std::optional<U32> gid)
        -> Result<Inode> { return engine::chown(ws.fs, path, value_of(uid), value_of(gid)); });

// ---- Attributed twins ----------------------------------------------------------------------

constexpr auto kMkdirAs = awaitable(
    "mkdir_as($self, ctx, path)",
    "`mkdir_p` on behalf of ctx's actor, checked: the actor needs `write` at path (checked before "
    "any lookup). Records a \"mkdir\" edit operation, also when nothing was made, and appends "
    "one \"mkdir\" event carrying the actor and session.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) { return ws.mkdir_as(ctx, path); });

constexpr auto kRenameAs = awaitable(
    "rename_as($self, ctx, from_, to)",
    "`rename` on behalf of ctx's actor, checked: the actor needs `write` at from_ and at to "
    "(both checked before any lookup, the source first). Records a \"rename\" edit operation at "
    "to and appends one \"rename\" event carrying the actor and session.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string from, std::string to) {
      // ctx comes before the paths, unlike in rename. The write checks, the edit record and the
      // event happen inside ws.rename_as.
      return ws.rename_as(ctx, from, to);
    });

constexpr auto kSymlinkAs = awaitable(
    "symlink_as($self, ctx, target, linkpath)",
    "`symlink` on behalf of ctx's actor, checked: the actor needs `write` at linkpath (checked "
    "before any lookup). Records a \"symlink\" edit operation and appends one \"symlink\" "
    "event carrying the actor and session.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string target, std::string linkpath) {
      // ctx comes first and the order target, linkpath follows symlink. Everything beyond
      // forwarding happens in ws.symlink_as.
      return ws.symlink_as(ctx, target, linkpath);
    });

constexpr auto kReadlinkAs = awaitable(
    "readlink_as($self, ctx, path)",
    "`readlink`, checked: while the workspace enforces reads, an actor without `read` at path is "
    "refused before the path is looked up.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) { return ws.fs.readlink_as(ctx, path); });

}  // namespace

void add_tree_methods(WorkspaceClass& cls) {
  // Registers twelve methods: the eight plain ones, then the four attributed twins.
  cls.def<kMkdirP>()
      .def<kRemove>()
      .def<kRename>()
      .def<kSymlink>()
      .def<kReadlink>()
      .def<kLink>()
      .def<kChmod>()
      .def<kChown>()
      .def<kMkdirAs>()
      .def<kRenameAs>()
      .def<kSymlinkAs>()
      .def<kReadlinkAs>();
}

}  // namespace vantrel::py
