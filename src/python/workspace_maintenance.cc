// Workspace methods of the whole-store maintenance operations: the portable metadata dump
// (dump_as), its load (load) and the backend's own backup (backup_metadata). Each acts on the whole
// metadata store, every workspace of it. None appends a change-feed event.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/engine.h"
#include "core/host_file.h"
#include "maintenance/dump.h"
#include "maintenance/dump_file.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// A host file that could not be opened raises the OSError subclass of its error.
PyError open_failure(const VantrelError& error, std::string path) {
  if (error.kind() == ErrorKind::Io) {
    return host_file_err(error.io_code(), error.message(), std::move(path));
  }
  return to_pyerr(error);
}

// The host's calls stop at a NUL byte, so "a\0b" would name "a": such a name is refused as an
// open that failed, with an invalid-argument error (a plain OSError) that says why.
std::optional<PyError> nul_in_host_path(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return io_err(std::make_error_code(std::errc::invalid_argument),
                "file name contains an unexpected NUL byte");
}

Dict load_report_dict(const LoadReport& report) {
  Dict tables;
  for (const auto& [table, rows] : report.tables)
    tables.set(table, rows);
  List skipped;
  for (const std::string& name : report.skipped_tables)
    skipped.items.emplace_back(name);
  Dict d;
  d.set("tables", std::move(tables))
      .set("skipped_tables", std::move(skipped))
      .set("source_schema_version", report.source_schema_version)
      .set("total_rows", report.total_rows());
  return d;
}

constexpr auto kDumpAs = awaitable(
    "dump_as($self, ctx, path)",
    "Writes every row of the metadata store (every workspace of it) to the host file path as a "
    "portable JSON Lines dump and resolves to the number of rows written. The actor must hold "
    "write at the root of every workspace of the store. The dump is written under a private name "
    "beside path (mode 0o600) and moved onto path only when complete, so a failed or interrupted "
    "dump leaves an earlier file at path as it was. The store is not locked: rows committed by "
    "others while the dump runs may be in it or not, table by table.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string path) -> PyResult<std::uint64_t> {
      if (std::optional<PyError> refused = nul_in_host_path(path)) return *refused;
      maintenance::DumpFileWriter out(path);
      Result<std::uint64_t> rows = ws.fs.dump_as(ctx, out);
      if (!rows.ok()) {
        if (out.open_failed()) return open_failure(rows.error(), path);
        return rows.error();
      }
      Result<void> done = out.commit();
      if (!done.ok()) return done.error();
      return rows.value();
    });

constexpr auto kBackupMetadata = awaitable(
    "backup_metadata($self, dest)",
    "Asks the metadata backend for an online copy of the whole database at the host path dest and "
    "resolves to its report. SQLite copies every workspace into a new file (dest must not exist; "
    "missing parent directories are created); PostgreSQL has no built-in backup and refuses.",
    [](sdk::Workspace ws, std::string dest) -> Result<std::string> {
      return ws.fs.meta->backup_to(dest);
    });

constexpr auto kLoad = awaitable(
    "load($self, path)",
    "Restores a dump made by dump_as from the host file path into this metadata store, which must "
    "not have been set up yet (in every workspace only the root directory, no branch, no actor, no "
    "grant): a load replaces every row of the store, it never merges. The whole file is read and "
    "checked before anything changes, and the store's rows are replaced in one transaction, so a "
    "refused dump changes nothing. Resolves to a dict: \"tables\" (table name to rows imported), "
    "\"skipped_tables\" (record tables this build does not know), \"source_schema_version\" and "
    "\"total_rows\".",
    [](sdk::Workspace ws, std::string path) -> PyResult<Dict> {
      if (std::optional<PyError> refused = nul_in_host_path(path)) return *refused;
      Result<HostFile> file = HostFile::open_read(path);
      if (!file.ok()) return open_failure(file.error(), path);
      // A directory opens for reading; refuse it as the open it should have been.
      struct stat st;
      if (::fstat(file.value().fd(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return open_failure(VantrelError::Io(EISDIR), path);
      }
      maintenance::DumpFileReader in(std::move(file).value());
      Result<LoadReport> report = ws.fs.load(in);
      if (!report.ok()) return report.error();
      return load_report_dict(report.value());
    });

}  // namespace

void add_maintenance_methods(WorkspaceClass& cls) {
  cls.def<kDumpAs>().def<kBackupMetadata>().def<kLoad>();
}

}  // namespace vantrel::py
