// Workspace methods that read and write whole files and ranges, list directories and stat paths.
// The logic lives in the engine (Fs) and the handle; these bind the Python surface.
#include <cstdint>
#include <string>
#include <vector>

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
      VANTREL_TRY_ASSIGN(out.bytes, ws.fs.read(path, body_allocator(out)));
      return out;
    });

constexpr auto kReadRange = awaitable(
    "read_range($self, path, off, len)",
    "The bytes [off, off + len) of the regular file at path, clamped to its end: a range at or "
    "past the end is empty, never an error. Only the chunks the range covers are fetched.",
    [](sdk::Workspace ws, std::string path, std::uint64_t off,
       std::uint64_t len) -> Result<PyBody> {
      PyBody out;
      VANTREL_TRY_ASSIGN(out.bytes, ws.fs.read_range(path, off, len, body_allocator(out)));
      return out;
    });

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

constexpr auto kStat = awaitable(
    "stat($self, path)",
    "The inode at path (a link is not followed): a dict with the keys \"ino\", \"kind\", "
    "\"mode\", \"nlink\", \"size\", \"content\", \"mtime\", \"ctime\", \"uid\" and \"gid\".",
    [](sdk::Workspace ws, std::string path) { return ws.stat(path); });

}  // namespace

void add_file_methods(WorkspaceClass& cls) {
  cls.def<kRead>().def<kReadRange>().def<kWrite>().def<kLs>().def<kStat>();
}

}  // namespace vantrel::py
