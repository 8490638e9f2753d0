// Workspace methods that read and write whole files and ranges, list directories and stat paths.
// The logic lives in the engine (Fs) and the handle; these bind the Python surface.
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine.h"
#include "python/body.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

constexpr auto kRead = awaitable(
    "read($self, path)",
    "The whole body of the regular file at path, as bytes. Symbolic links are never followed: a "
    "link raises ValueError, a directory IsADirectoryError.",
    [](sdk::Workspace ws, std::string path) -> Result<PyBody> {
      PyBody out;
      // The engine writes the body through an allocator tied to out, and out is returned whole on
      // success.
      VANTREL_TRY_ASSIGN(out.bytes, ws.fs.read(path, body_allocator(out)));
      return out;
    });

constexpr auto kReadRange = awaitable(
    "read_range($self, path, off, len)",
    "The bytes [off, off + len) of the regular file at path, clamped to its end: a range at or "
    "past the end is empty, never an error. Only the chunks the range covers are fetched for it; "
    "reads that follow one another also have the chunks after them fetched ahead.",
    [](sdk::Workspace ws, std::string path, std::uint64_t off, RangeLength len) -> Result<PyBody> {
      PyBody out;
      // The length is read before len is moved into the allocator in the same call, because the
      // argument order would not guarantee len was still intact when read.
      const std::uint64_t n = len.value;
      VANTREL_TRY_ASSIGN(out.bytes,
                         ws.fs.read_range(path, off, n, body_allocator(out, std::move(len))));
      return out;
    });

// Goes through the handle's write rather than ws.fs.
constexpr auto kWrite = awaitable(
    "write($self, path, data)",
    "Gives the regular file at path the whole body data (bytes, a byte array or a sequence of "
    "integers 0-255), creating the file when the name is free. The parent directory must exist. "
    "Appends one \"write\" event to the change feed.",
    [](sdk::Workspace ws, std::string path, Bytes data) { return ws.write(path, data); });

constexpr auto kLs = awaitable(
    "ls($self, path)",
    "The entries of the directory at path, ordered by name: dicts with the keys \"name\", "
    "\"ino\" and \"kind\".",
    [](sdk::Workspace ws, std::string path) { return ws.fs.ls(path); });

// Like write, this uses the handle's own stat rather than the engine's.
constexpr auto kStat = awaitable(
    "stat($self, path)",
    "The inode at path (a link is not followed): a dict with the keys \"ino\", \"kind\", "
    "\"mode\", \"nlink\", \"size\", \"content\", \"mtime\", \"ctime\", \"uid\" and \"gid\".",
    [](sdk::Workspace ws, std::string path) { return ws.stat(path); });

// ---- Checked and attributed twins ----------------------------------------------------------

constexpr auto kReadAs = awaitable(
    "read_as($self, ctx, path)",
    "`read`, checked: while the workspace enforces reads, an actor without `read` at path is "
    "refused with PermissionError before the path is looked up, so a refusal says nothing about "
    "whether it exists.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) { return ws.fs.read_as(ctx, path); });

// Unlike read_range, the length is a plain integer and there is no body allocator: the engine's
// result is returned as it comes.
constexpr auto kReadRangeAs =
    awaitable("read_range_as($self, ctx, path, off, len)",
              "`read_range`, checked against `read` at path like `read_as`.",
              [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::uint64_t off,
                 std::uint64_t len) { return ws.fs.read_range_as(ctx, path, off, len); });

// Forwards to the handle's write_as. The conflict check, blame carry-forward and feed event
// described here happen there.
constexpr auto kWriteAs = awaitable(
    "write_as($self, ctx, path, data)",
    "`write` on behalf of ctx's actor: authorship of the bytes that survive from the previous "
    "body is carried forward line by line, new bytes go to the actor and session, and the "
    "edit-operation log gains a \"write\" row. The content is replaced only if nobody changed it "
    "since this write read it (else ConflictError: re-read and write again). No permission, "
    "write-policy or attribution-requirement check is made. Appends one \"write\" event "
    "carrying the actor and session.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, Bytes data) {
      return ws.write_as(ctx, path, data);
    });

// Forwards to the engine's ls_as, which both gates the directory and filters the entries.
constexpr auto kLsAs = awaitable(
    "ls_as($self, ctx, path)",
    "`ls`, checked: while the workspace enforces reads, an actor without `read` at the directory "
    "is refused, and entries it may not read are left out of the listing.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) { return ws.fs.ls_as(ctx, path); });

constexpr auto kStatAs = awaitable(
    "stat_as($self, ctx, path)", "`stat`, checked against `read` at path like `read_as`.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) { return ws.fs.stat_as(ctx, path); });

}  // namespace

// The unchecked methods are registered first and their checked twins second. Each def returns the
// class, so calls chain.
void add_file_methods(WorkspaceClass& cls) {
  cls.def<kRead>().def<kReadRange>().def<kWrite>().def<kLs>().def<kStat>();
  cls.def<kReadAs>().def<kReadRangeAs>().def<kWriteAs>().def<kLsAs>().def<kStatAs>();
}

}  // namespace vantrel::py
