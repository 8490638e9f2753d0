// SqliteMetadataStore: opening, the schema ladder, the schema version, online backup, begin.
#include "sqlite/sqlite_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/text.h"
#include "schema/migrations.h"
#include "sqlite/statements.h"

namespace vantrel::sqlite {

using namespace vantrel::schema;  // the migration ladder

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// A read snapshot's own connection: never creates the file, and refuses writes (query_only).
constexpr int kSnapshotFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
constexpr const char* kSnapshotPragmas = "PRAGMA busy_timeout=5000; PRAGMA query_only=ON;";

// The busy timeout comes first: switching a new file to write-ahead journaling takes its write
// lock, and an opener racing another must wait for that lock rather than fail at once.
constexpr const char* kPragmas =
    "PRAGMA busy_timeout=5000; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;";
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The pragmas, tried again while the file is busy, within the busy timeout. SQLite does not always
// call the busy handler for the switch to write-ahead journaling: it needs the file's exclusive
// lock, and a racing opener that holds a shared one makes it fail at once.
Result<void> apply_pragmas(sqlite3* db) {
  const auto deadline = std::chrono::steady_clock::now() + kBusyTimeout;
  std::chrono::milliseconds pause{1};
  for (;;) {
    Result<void> r = exec_batch(db, kPragmas);
    if (r.ok() || primary_code(r.error()) != SQLITE_BUSY ||
        std::chrono::steady_clock::now() + pause > deadline) {
      return r;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds{50});
  }
}

constexpr std::int64_t kRootMode = 040755;

Result<void> check_no_nul(const std::string& path) {
  const auto at = path.find('\0');
  if (at == std::string::npos) return ok();
  return binding_error(fmt("nul byte found in provided data at position: {}", at));
}

// Creates the parent directory of a host path and its missing ancestors (mode 0777 before umask).
Result<void> make_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return ok();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return VantrelError::Io(ec, fmt("cannot make the directory of the database file {}: {}", path,
                                    VantrelError::Io(ec).message()));
  }
  return ok();
}

// Opens a connection with the store's flags; on failure the half-opened handle is closed.
Result<sqlite3*> open_connection(const std::string& path, int flags = kOpenFlags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    VantrelError e = db != nullptr ? sqlite_error(db, rc) : sqlite_error(rc, sqlite3_errstr(rc));
    const int os_errno = db != nullptr ? sqlite3_system_errno(db) : 0;
    sqlite3_close_v2(db);
    if ((rc & 0xff) == SQLITE_CANTOPEN) {
      // SQLite's own text names neither the file nor why: both are what the caller acts on. A
      // directory at the path is no passing condition, so nothing suggests trying again.
      struct stat st {};
      const bool directory = ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      const int cause = directory ? EISDIR : os_errno;
      std::string text = fmt("unable to open database file {}", path);
      if (cause != 0) text += fmt(": {} (os error {})", std::strerror(cause), cause);
      return VantrelError::Backend(directory ? ErrorClass::Fatal : e.error_class(),
                                   BackendOrigin::Metadata,
                                   std::make_shared<const SqliteError>(rc, std::move(text)));
    }
    return e;
  }
  // Extended codes let the error keep SQLITE_IOERR_* and the like; the class uses the primary.
  sqlite3_extended_result_codes(db, 1);
  return db;
}

bool is_duplicate_column(const VantrelError& e) {
  return e.message().find("duplicate column name") != std::string::npos;
}

Result<bool> is_applied(sqlite3* db, std::int64_t version) {
  VANTREL_TRY_ASSIGN(
      Statement probe,
      Statement::prepare(db, "SELECT 1 FROM schema_meta WHERE version = ?1", {version}));
  return probe.next();
}

// Applies one ladder entry in its own transaction, recording it with applied_at = now.
//
// Another connection (a second opener in this process or another) may be applying the same entry
// at the same moment. The transaction therefore takes the write lock at once, waiting for it
// within the busy timeout (a deferred one that read first could not wait for a writer that
// committed meanwhile), and checks again under that lock whether the entry was recorded while it
// waited: a lost race applies nothing and is no error.
Result<void> apply_migration(sqlite3* db, const Migration& m, std::int64_t now) {
  return in_transaction(db, "BEGIN IMMEDIATE", [&]() -> Result<void> {
    VANTREL_TRY_ASSIGN(bool applied, is_applied(db, m.version));
    if (applied) return ok();
    for (std::string_view piece : sql_statements(m.sqlite)) {
      auto done = exec_batch(db, std::string(piece));
      if (!done.ok() && !is_duplicate_column(done.error())) return done;
    }
    VANTREL_TRY(
        exec(db, "INSERT INTO schema_meta(version, applied_at) VALUES (?1, ?2)", {m.version, now}));
    return ok();
  });
}

Result<void> migrate(sqlite3* db, std::int64_t last_version, std::int64_t now) {
  VANTREL_TRY(exec_batch(db, std::string(kSchemaMetaSqlite)));
  for (const Migration& m : MIGRATIONS) {
    if (m.version > last_version) break;
    // Recorded entries are passed over without taking the write lock.
    VANTREL_TRY_ASSIGN(bool applied, is_applied(db, m.version));
    if (applied) continue;
    VANTREL_TRY(apply_migration(db, m, now));
  }
  return ok();
}

// A process-wide counter keeps temporary names of concurrent backups apart.
std::atomic<std::uint64_t> g_backup_seq{0};

// A path SQLite reads as a host path even though the connection accepts URIs.
std::string host_path_for_sqlite(const std::string& path) {
  if (path.rfind("file:", 0) == 0) return "./" + path;
  return path;
}

void remove_backup_leftovers(const std::string& tmp) {
  ::unlink(tmp.c_str());
  ::unlink((tmp + "-journal").c_str());
}

// Moves tmp to dest only when nothing is at dest (never replacing what another writer put there).
Result<void> publish_backup(const std::string& tmp, const std::string& dest) {
  if (::link(tmp.c_str(), dest.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return ok();
  }
  const int err = errno;
  if (err == EEXIST) {
    return VantrelError::AlreadyExists(fmt("{} already exists; choose another destination", dest));
  }
#ifdef __linux__
  // File systems without hard links: an atomic rename that refuses an existing destination.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
    return ok();
  }
  if (errno == EEXIST) {
    return VantrelError::AlreadyExists(fmt("{} already exists; choose another destination", dest));
  }
  return VantrelError::Io(errno);
#else
  return VantrelError::Io(err);
#endif
}

void sync_dir_of(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) parent = ".";
  const int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// A database file in write-ahead-log mode commits without syncing its log: the committer syncs it
// after releasing the connection (Connection::sync_log), so concurrent writers' syncs overlap
// instead of queueing behind the lock. Memory and temporary databases keep SQLite's own syncing.
Result<void> sync_log_outside_lock(Connection& conn) {
  const char* file = sqlite3_db_filename(conn.db(), "main");
  if (file == nullptr || *file == '\0') return ok();
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(conn.db(), "PRAGMA journal_mode"));
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return ok();
  VANTREL_TRY_ASSIGN(std::string mode, st.text(0));
  if (mode != "wal") return ok();
  VANTREL_TRY(exec_batch(conn.db(), "PRAGMA synchronous=NORMAL"));
  conn.set_log_path(std::string(file) + "-wal");
  return ok();
}

}  // namespace

Result<std::shared_ptr<SqliteMetadataStore>> SqliteMetadataStore::open(const std::string& path) {
  // A path with a NUL byte would name a shorter path to the operating system: refuse it first.
  VANTREL_TRY(check_no_nul(path));
  if (path.rfind("file:", 0) != 0) VANTREL_TRY(make_parent_dirs(path));
  VANTREL_TRY(Connection::before_open(path));
  VANTREL_TRY_ASSIGN(sqlite3 * db, open_connection(path));
  auto conn = std::make_shared<Connection>(db);
  VANTREL_TRY(apply_pragmas(db));  // on failure conn closes the handle
  VANTREL_TRY(sync_log_outside_lock(*conn));
  return std::make_shared<SqliteMetadataStore>(std::move(conn), 1);
}

std::shared_ptr<MetadataStore> SqliteMetadataStore::with_workspace(std::int64_t workspace_id) {
  return std::make_shared<SqliteMetadataStore>(conn_, workspace_id);
}

Result<void> SqliteMetadataStore::migrate_to(std::int64_t last_version) {
  return with_db([&](sqlite3* db) { return migrate(db, last_version, util::now_secs()); });
}

Result<void> SqliteMetadataStore::init() {
  return with_db([&](sqlite3* db) -> Result<void> {
    const std::int64_t now = util::now_secs();
    VANTREL_TRY(migrate(db, kSchemaVersion, now));
    VANTREL_TRY(exec(db,
                     "INSERT OR IGNORE INTO inode(ino, workspace_id, kind, mode, nlink, size, "
                     "content_hash, mtime, ctime)\n"
                     "                 VALUES (?1, ?2, 'dir', ?3, 1, 0, NULL, ?4, ?4)",
                     {std::int64_t{1}, std::int64_t{1}, kRootMode, now}));
    return ok();
  });
}

Result<std::int64_t> SqliteMetadataStore::schema_version() {
  return with_db([&](sqlite3* db) -> Result<std::int64_t> {
    auto read = [&]() -> Result<std::int64_t> {
      VANTREL_TRY_ASSIGN(
          Statement st,
          Statement::prepare(db, "SELECT COALESCE(MAX(version), 0) FROM schema_meta"));
      VANTREL_TRY_ASSIGN(bool row, st.next());
      if (!row) return binding_error("query returned no rows");
      return st.int64(0);
    };
    auto version = read();
    if (!version.ok() && version.error().message().find("no such table") != std::string::npos) {
      return std::int64_t{0};
    }
    return version;
  });
}

Result<std::string> SqliteMetadataStore::backup_to(const std::string& dest) {
  return util::blocking_section([&]() -> Result<std::string> {
    VANTREL_TRY(check_no_nul(dest));
    VANTREL_TRY(make_parent_dirs(dest));
    struct stat st_dest;
    if (::lstat(dest.c_str(), &st_dest) == 0) {
      return VantrelError::AlreadyExists(
          fmt("{} already exists; choose another destination", dest));
    }

    // A registry has its id before a copy of it is made (a store older than these ids draws it
    // now): the copy carries it, so the sessions both hold stay the same ones wherever either
    // carries them.
    VANTREL_TRY(draw_registry_id_before_copy());

    // The copy is written under a private name beside the destination (mode 0600) and moved into
    // place only once complete, so no partial copy is ever found under the destination's name.
    const std::filesystem::path dest_path(dest);
    const std::filesystem::path dir = dest_path.parent_path();
    const std::string tmp_name = fmt(".{}.{}.{}.backup-tmp", dest_path.filename().string(),
                                     static_cast<long long>(::getpid()),
                                     g_backup_seq.fetch_add(1, std::memory_order_relaxed));
    const std::string tmp =
        (dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name).string();
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return VantrelError::Io(errno);
    ::close(fd);

    auto copied = with_db([&](sqlite3* src) -> Result<void> {
      VANTREL_TRY_ASSIGN(sqlite3 * out, open_connection(host_path_for_sqlite(tmp)));
      std::unique_ptr<sqlite3, int (*)(sqlite3*)> out_guard(out, sqlite3_close_v2);
      sqlite3_backup* backup = sqlite3_backup_init(out, "main", src, "main");
      if (backup == nullptr) return sqlite_error(out, sqlite3_errcode(out));
      const int rc = sqlite3_backup_step(backup, -1);
      sqlite3_backup_finish(backup);
      switch (rc) {
        case SQLITE_DONE:
          // The copy holds this registry and goes on alone from here.
          return stmt::note_registry_copy(out);
        case SQLITE_OK:
          return VantrelError::Metadata(fmt("sqlite backup did not complete: {:?}", "More"));
        case SQLITE_BUSY:
          return VantrelError::Metadata(fmt("sqlite backup did not complete: {:?}", "Busy"));
        case SQLITE_LOCKED:
          return VantrelError::Metadata(fmt("sqlite backup did not complete: {:?}", "Locked"));
        default:
          return sqlite_error(out, rc);
      }
    });
    if (!copied.ok()) {
      remove_backup_leftovers(tmp);
      return std::move(copied).error();
    }
    auto published = publish_backup(tmp, dest);
    if (!published.ok()) {
      remove_backup_leftovers(tmp);
      return std::move(published).error();
    }
    sync_dir_of(dest);
    struct stat st_done;
    const long long size = ::stat(dest.c_str(), &st_done) == 0 ? st_done.st_size : 0;
    return fmt("sqlite online backup -> {} ({} bytes)", dest, size);
  });
}

Result<std::unique_ptr<MetaTxn>> SqliteMetadataStore::begin() {
  return util::blocking_section([&]() -> Result<std::unique_ptr<MetaTxn>> {
    VANTREL_TRY_ASSIGN(ConnGuard guard, ConnGuard::acquire(conn_));
    if (std::optional<VantrelError> refusal = conn_->write_refusal()) return *refusal;
    VANTREL_TRY(exec_batch(guard.db(), "BEGIN IMMEDIATE"));  // the guard unlocks on failure
    return std::unique_ptr<MetaTxn>(std::make_unique<SqliteTxn>(std::move(guard), workspace_id_));
  });
}

Result<std::unique_ptr<MetaSnapshot>> SqliteMetadataStore::begin_snapshot() {
  return util::blocking_section([&]() -> Result<std::unique_ptr<MetaSnapshot>> {
    // A file in write-ahead-log mode serves readers beside its writer: the snapshot reads on a
    // connection of its own, and writers through the shared one never wait for it. Without such
    // a log (memory databases) the shared connection is the only one that sees the data.
    std::shared_ptr<Connection> conn = conn_;
    if (conn_->syncs_log()) {
      VANTREL_TRY(Connection::before_open(conn_->file()));
      VANTREL_TRY_ASSIGN(sqlite3 * db, open_connection(conn_->file(), kSnapshotFlags));
      conn = std::make_shared<Connection>(db);
      VANTREL_TRY(exec_batch(db, kSnapshotPragmas));
    }
    VANTREL_TRY_ASSIGN(ConnGuard guard, ConnGuard::acquire(std::move(conn)));
    VANTREL_TRY(exec_batch(guard.db(), "BEGIN"));
    // A read transaction sees the database as of its first read, not as of BEGIN: read now.
    Result<void> pinned = exec_batch(guard.db(), "SELECT 1 FROM workspace LIMIT 1");
    if (!pinned.ok()) {
      rollback_if_open(guard.db());
      return std::move(pinned).error();
    }
    return std::unique_ptr<MetaSnapshot>(
        std::make_unique<SqliteSnapshot>(std::move(guard), workspace_id_));
  });
}

}  // namespace vantrel::sqlite
