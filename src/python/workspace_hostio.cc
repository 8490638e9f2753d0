// Workspace methods that move whole files between the host's filesystem and the workspace without
// the bytes passing through Python: write_path (streamed import) and read_to_path (streamed
// export). A host file that cannot be opened raises the OSError subclass of its error; a failure
// while the body moves is an engine error like any other.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// The exception of a host file that could not be opened: the class its error kind gives, the
// operating system's text.
PyError open_failure(const VantrelError& error, std::string path) {
  if (error.kind() == ErrorKind::Io) {
    return host_file_err(error.io_code(), error.message(), std::move(path));
  }
  return to_pyerr(error);
}

// The host's open stops at a NUL byte, so "a\0b" would open (or create and truncate) "a": such a
// name is refused as an open that failed, with an invalid-argument error (a plain OSError).
std::optional<PyError> nul_in_host_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return io_err(std::make_error_code(std::errc::invalid_argument),
                "file name contains an unexpected NUL byte");
}

constexpr auto kWritePath = awaitable(
    "write_path($self, path, src_path)",
    "Stores the host file src_path (opened as given; a relative path is taken from the current "
    "directory) as the whole body of the regular file at path, streaming it in chunks so that "
    "files larger than memory can be imported. The file is created when the name is free; the "
    "parent directory must exist. The source must be a regular file. Appends one \"write\" event "
    "to the change feed.",
    [](sdk::Workspace ws, std::string path, std::string src_path) -> PyResult<Unit> {
      // The source is opened before the workspace is touched, so its errors come first.
      if (std::optional<PyError> refused = nul_in_host_path(src_path)) return *refused;
      Result<HostFile> source = engine::open_import_source(src_path);
      if (!source.ok()) return open_failure(source.error(), src_path);
      Result<void> done = ws.write_reader(path, std::move(source).value());
      if (!done.ok()) return done.error();
      return Unit{};
    });

constexpr auto kWritePathAs = awaitable(
    "write_path_as($self, ctx, path, src_path)",
    "`write_path` on behalf of ctx's actor, checked: the actor needs `write` at path (checked "
    "before the path is looked up and before a byte of the source is read). The whole new body "
    "is attributed to the actor and session, nothing is carried from the previous body, and the "
    "edit-operation log gains a \"write\" row. Appends one \"write\" event carrying the "
    "actor and session.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path, std::string src_path) -> PyResult<Unit> {
      if (std::optional<PyError> refused = nul_in_host_path(src_path)) return *refused;
      Result<HostFile> source = engine::open_import_source(src_path);
      if (!source.ok()) return open_failure(source.error(), src_path);
      Result<void> done = ws.write_reader_as(ctx, path, std::move(source).value());
      if (!done.ok()) return done.error();
      return Unit{};
    });

constexpr auto kReadToPath = awaitable(
    "read_to_path($self, path, dest_path)",
    "Writes the body of the regular file at path to the host file dest_path chunk by chunk and "
    "resolves to the number of bytes written. The destination is created (mode 0o666 less the "
    "umask) or truncated and rewritten in place, following a symbolic link; it is opened only "
    "once the workspace file and its manifest have been found, so a missing path leaves it "
    "untouched.",
    [](sdk::Workspace ws, std::string path, std::string dest_path) -> PyResult<std::uint64_t> {
      Result<std::optional<Manifest>> manifest = ws.fs.open_for_stream(path);
      if (!manifest.ok()) return manifest.error();
      if (std::optional<PyError> refused = nul_in_host_path(dest_path)) return *refused;
      Result<HostFile> dest = engine::open_export_destination(dest_path);
      if (!dest.ok()) return open_failure(dest.error(), dest_path);
      return engine::write_body_to(ws.fs, std::move(manifest).value(), dest.value());
    });

}  // namespace

void add_hostio_methods(WorkspaceClass& cls) {
  cls.def<kWritePath>().def<kReadToPath>().def<kWritePathAs>();
}

}  // namespace vantrel::py
