/*
 * Turns SQLite result codes into VantrelError, wraps one sqlite3 handle in a Connection with an
 * exclusive, non-reentrant lock, and prepares statements whose raw handles are reused through a
 * per-connection StatementCache looked up by handle in a global map. A leaked ForkState,
 * registered with pthread_atfork on first use, tracks every live Connection. Before a fork it
 * takes each idle connection's lock within a shared two-second budget. Afterwards the parent
 * releases those locks, while the child marks them idle copies and records the files of busy ones;
 * before_open later closes the copies and refuses those files. Durability runs outside the lock:
 * note_commit hands out tickets, one sync_log call syncs the log for all tickets issued before it
 * started, and a failed sync makes every later lock switch the handle to query_only.
 */
#include "sqlite/connection.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/text.h"

namespace vantrel::sqlite {

// Only the low byte, the primary code, decides the class, so an extended code such as
// SQLITE_IOERR_FSYNC classifies like SQLITE_IOERR, as Unavailable.
ErrorClass classify(int code) {
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorClass::Retryable;
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_CANTOPEN:
      return ErrorClass::Unavailable;
    default:
      return ErrorClass::Fatal;
  }
}

// The full code is kept in the SqliteError, so callers can read both the extended and the primary
// code.
VantrelError sqlite_error(int code, std::string text) {
  return VantrelError::Backend(classify(code), BackendOrigin::Metadata,
                               std::make_shared<const SqliteError>(code, std::move(text)));
}

VantrelError sqlite_error(sqlite3* db, int code) {
  // The connection's message belongs to its last failure; a code without one (an error of the
  // backup object, say) is described by SQLite's text for the code.
  const int last = db != nullptr ? sqlite3_extended_errcode(db) : 0;
  // Comparing primary codes lets the connection's extended code and message replace a bare code.
  // Example: with code SQLITE_IOERR and last error SQLITE_IOERR_FSYNC, the error carries the FSYNC
  // code and sqlite3_errmsg.
  if (db != nullptr && (last & 0xff) == (code & 0xff)) {
    return sqlite_error(last, sqlite3_errmsg(db));
  }
  return sqlite_error(code, sqlite3_errstr(code));
}

// Code 0 marks failures of this layer, so primary_code returns 0 and has_code is false for them.
VantrelError binding_error(std::string text) {
  return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata,
                               std::make_shared<const SqliteError>(0, std::move(text)));
}

// Returns null for errors that are not Backend, and for Backend errors whose source is some other
// BackendSource.
const SqliteError* sqlite_source(const VantrelError& e) {
  if (e.kind() != ErrorKind::Backend) return nullptr;
  return dynamic_cast<const SqliteError*>(e.source().get());
}

// Returns 0 both for foreign errors and for binding errors, which carry code 0.
int primary_code(const VantrelError& e) {
  const SqliteError* s = sqlite_source(e);
  return s != nullptr ? s->primary_code() : 0;
}

// ---- Connections across fork -------------------------------------------------------------------

// The live connections of this process (and the copies inherited from the process it was forked
// from), with the files that must not be opened again here. Leaked on purpose: connections may be
// closed during exit.
struct ForkState {
  // Guards live, unsafe_files and every connection's fork fields. before_fork takes it and both
  // after-fork handlers release it.
  std::mutex mu;
  std::vector<Connection*> live;
  // Device and inode pairs, so a file is recognised even when it is reached through another path
  // name.
  std::vector<std::pair<dev_t, ino_t>> unsafe_files;

  // Created once and never deleted. The atfork handlers are registered inside the static
  // initializer, exactly once, the first time a Connection or before_open needs the state.
  static ForkState& get() {
    static ForkState* const s = [] {
      auto* made = new ForkState;
      ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
      return made;
    }();
    return *s;
  }

  // How long a fork waits, in all, for busy connections to become idle.
  static constexpr std::chrono::milliseconds kForkWait{2000};

  // Holding s.mu keeps connections from being built, destroyed or opened during the fork. The
  // deadline is shared: if the first busy connection takes 1.5 s, all the rest get 0.5 s together.
  // Copies from an earlier fork and closed handles are skipped.
  static void before_fork() {
    ForkState& s = get();
    s.mu.lock();  // held across the fork; released by both handlers below
    const pid_t self = ::getpid();
    const auto me = std::this_thread::get_id();
    const auto deadline = std::chrono::steady_clock::now() + kForkWait;
    for (Connection* c : s.live) {
      if (c->pid_ != self || c->db_ == nullptr) continue;
      std::unique_lock<std::mutex> l(c->mu_);
      // Waiting here would only burn the deadline. This connection is not taken, so the child will
      // record its file as off limits.
      if (c->held_ && c->holder_ == me) continue;  // the forking thread's own transaction
      // On timeout the connection is left untaken; after_fork_in_child then treats it as busy.
      if (!c->cv_.wait_until(l, deadline, [c] { return !c->held_; })) continue;
      // The lock is now marked held for the forking thread, so no other thread starts work on it
      // while memory is copied. The mutex l is released at the end of the iteration.
      c->held_ = true;
      c->holder_ = me;
      c->taken_for_fork_ = true;
    }
  }

  // Releases only the locks taken in before_fork, waking one waiter each through unlock.
  // Connections held by other threads keep their state.
  static void after_fork_in_parent() {
    ForkState& s = get();
    for (Connection* c : s.live) {
      if (!c->taken_for_fork_) continue;
      c->taken_for_fork_ = false;
      c->unlock();
    }
    s.mu.unlock();
  }

  // Connections taken for the fork become idle copies whose lock stays marked held. That is
  // harmless, because lock() refuses any connection of another pid before it looks at held_.
  static void after_fork_in_child() {
    ForkState& s = get();
    for (Connection* c : s.live) {
      if (c->taken_for_fork_) {
        c->taken_for_fork_ = false;
        c->idle_copy_ = true;
        continue;
      }
      // Skips closed handles and copies already marked idle at an earlier fork. Any other
      // connection, busy or held by the forking thread, has its file recorded.
      if (c->db_ == nullptr || c->idle_copy_) continue;
      // Busy at the fork (here or at an earlier one): its file stays off limits in this process.
      struct stat st;
      // When stat fails nothing is recorded; an empty file_ for a memory database is one such
      // case.
      if (::stat(c->file_.c_str(), &st) == 0) s.unsafe_files.emplace_back(st.st_dev, st.st_ino);
    }
    s.mu.unlock();  // taken by this thread in before_fork
  }

  // Closes an idle copy from the parent. No check point on close: the log belongs to the
  // processes that still hold it open, and the copy's view of it may be stale.
  static void close_copy(Connection* c) {
    // Kept statements first: with any left, the close would only mark the handle a zombie, and
    // the copy would keep sharing this process's lock records with the connections opened next.
    c->statements_.reset();
    sqlite3_db_config(c->db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(c->db_);
    // With db_ null, before_open and the destructor skip this copy, so it is closed only once.
    c->db_ = nullptr;
  }
};

namespace {

// The caches of the live connections, by handle.
std::mutex g_caches_mu;
// weak_ptr, so the map never keeps a cache alive past its Connection; the Connection's destructor
// erases the entry.
std::unordered_map<sqlite3*, std::weak_ptr<StatementCache>> g_caches;

// At most four statements are kept per SQL text. A fifth one given back while four wait is
// finalized instead.
constexpr std::size_t kKeptPerText = 4;

}  // namespace

// Finalizes every kept statement. Connection drops its cache before closing the handle, so this
// runs while the handle is still open.
StatementCache::~StatementCache() {
  for (auto& [sql, list] : kept_) {
    for (sqlite3_stmt* st : list)
      sqlite3_finalize(st);
  }
}

// The transparent hash lets find take a string_view without building a std::string. The most
// recently returned statement is handed out first.
sqlite3_stmt* StatementCache::take(std::string_view sql) {
  std::lock_guard l(mu_);
  auto it = kept_.find(sql);
  if (it == kept_.end() || it->second.empty()) return nullptr;
  sqlite3_stmt* st = it->second.back();
  it->second.pop_back();
  return st;
}

// Reset and clear run outside the mutex. The reset ends any unfinished step before the statement
// waits in the list. Finalizing happens only when the list for this text is full.
void StatementCache::give_back(std::string sql, sqlite3_stmt* st) {
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  {
    std::lock_guard l(mu_);
    std::vector<sqlite3_stmt*>& list = kept_[std::move(sql)];
    if (list.size() < kKeptPerText) {
      list.push_back(st);
      return;
    }
  }
  sqlite3_finalize(st);
}

// Null for handles not made by Connection and for caches already destroyed; Statement then
// finalizes instead of keeping.
std::shared_ptr<StatementCache> StatementCache::of(sqlite3* db) {
  std::lock_guard l(g_caches_mu);
  auto it = g_caches.find(db);
  return it == g_caches.end() ? nullptr : it->second.lock();
}

// The cache is registered before the connection appears in ForkState.live. pid_ records the
// opening process for lock() and the fork handlers. file_ stays empty when SQLite gives no name.
Connection::Connection(sqlite3* db)
    : db_(db), statements_(std::make_shared<StatementCache>(db)), pid_(::getpid()) {
  const char* file = sqlite3_db_filename(db, "main");
  if (file != nullptr) file_ = file;
  {
    std::lock_guard l(g_caches_mu);
    g_caches[db_] = statements_;
  }
  ForkState& s = ForkState::get();
  std::lock_guard<std::mutex> l(s.mu);
  s.live.push_back(this);
}

// Three cases: in the opening process the cache and the handle are closed; in a child an idle copy
// is closed without a check point; a busy copy is left untouched.
Connection::~Connection() {
  {
    std::lock_guard l(g_caches_mu);
    g_caches.erase(db_);
  }
  ForkState& s = ForkState::get();
  std::lock_guard<std::mutex> l(s.mu);
  s.live.erase(std::remove(s.live.begin(), s.live.end(), this), s.live.end());
  if (pid_ == ::getpid()) {
    statements_.reset();  // every kept statement is finalized before the handle closes
    if (db_ != nullptr) sqlite3_close_v2(db_);
  } else if (idle_copy_) {
    if (db_ != nullptr) ForkState::close_copy(this);
  } else {
    // A copy that was busy at the fork is left as it is, its statements too: closing or
    // finalizing them would finish, in this process, work that belongs to the parent.
    new std::shared_ptr<StatementCache>(std::move(statements_));
  }
}

// Idle copies are closed on every open, whatever the path, under s.mu so that no fork can
// interleave.
Result<void> Connection::before_open(const std::string& path) {
  ForkState& s = ForkState::get();
  std::lock_guard<std::mutex> l(s.mu);
  const pid_t self = ::getpid();
  // In a process that never forked, every live connection has pid_ equal to self, so nothing is
  // closed.
  for (Connection* c : s.live) {
    if (c->pid_ != self && c->db_ != nullptr && c->idle_copy_) ForkState::close_copy(c);
  }
  if (s.unsafe_files.empty()) return ok();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return ok();  // a new file, or a URI: nothing copied
  // A match is an identical device and inode, whatever name the path uses.
  for (const auto& [dev, ino] : s.unsafe_files) {
    if (st.st_dev == dev && st.st_ino == ino) {
      return VantrelError::Backend(
          ErrorClass::Fatal, BackendOrigin::Metadata,
          fmt("{} was in use by another thread when this process was forked; it cannot be opened "
              "again in this process",
              path));
    }
  }
  return ok();
}

// ---- Connection and its lock -------------------------------------------------------------------

Result<void> Connection::lock() {
  // The checks run in order: the wrong process, then re-entry by the holder, then the wait. The
  // pid check comes first so a copy in a child, which may still look held, always gets the fork
  // message.
  std::unique_lock<std::mutex> l(mu_);
  if (pid_ != ::getpid()) {
    return VantrelError::Backend(
        ErrorClass::Fatal, BackendOrigin::Metadata,
        fmt("this database connection was opened in process {} and cannot be used in process {} "
            "(a workspace handle does not survive fork); open the workspace again in this process",
            static_cast<long long>(pid_), static_cast<long long>(::getpid())));
  }
  const auto self = std::this_thread::get_id();
  if (held_ && holder_ == self) {
    return VantrelError::Backend(
        ErrorClass::Fatal, BackendOrigin::Metadata,
        "this thread holds an open metadata transaction on this database; it must commit or roll "
        "back before it calls the store again");
  }
  cv_.wait(l, [this] { return !held_; });
  held_ = true;
  holder_ = self;
  l.unlock();
  if (!query_only_ && sync_broken_.load()) {
    // After a failed sync SQLite itself refuses every write, before its transaction begins.
    Result<void> refused = exec_batch(db_, "PRAGMA query_only=1");
    if (!refused.ok()) {
      unlock();
      return refused;
    }
    query_only_ = true;
  }
  // Baseline for changed_since_lock. The total counts every row this handle changed since it was
  // opened.
  changes_at_lock_ = sqlite3_total_changes64(db_);
  return ok();
}

namespace {

// The log's own sync. Opened afresh: the log file of this path is the one SQLite writes now.
Result<void> sync_log_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // No log: the last checkpoint moved every frame into the database and synced it.
    if (errno == ENOENT) return ok();
    return VantrelError::Io(errno);
  }
  int err = 0;
  // Retries only on EINTR; any other errno ends the loop and is reported after the close.
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) {
      err = errno;
      break;
    }
  }
  ::close(fd);
  if (err != 0) return VantrelError::Io(err);
  return ok();
}

}  // namespace

// Tickets rise by one per commit under sync_mu_. last_commit_ keeps this connection's latest
// ticket for read_ticket.
std::uint64_t Connection::note_commit() {
  std::lock_guard l(sync_mu_);
  last_commit_ = ++sync_asked_;
  return last_commit_;
}

// Loop: a covered ticket returns ok, and a stored failure is returned to every caller. A sync
// already running is awaited and then everything is re-checked, because that sync covers only
// tickets issued before it began. Example: with tickets 1 to 3 out, a sync covering 3 starts and
// ticket 4 is issued meanwhile; afterwards sync_done_ is 3, so ticket 4's caller runs another
// sync.
Result<void> Connection::sync_log(std::uint64_t ticket) {
  if (log_path_.empty() || ticket == 0) return ok();
  std::unique_lock l(sync_mu_);
  for (;;) {
    if (sync_done_ >= ticket) return ok();
    if (sync_failed_) return *sync_failed_;
    if (syncing_) {
      sync_cv_.wait(l);
      continue;
    }
    syncing_ = true;
    const std::uint64_t covers = sync_asked_;
    // The hook is copied under the mutex, so set_sync_hook can replace it without racing the call.
    const std::function<Result<void>()> hook = sync_hook_;
    l.unlock();
    Result<void> synced = hook ? hook() : sync_log_file(log_path_);
    l.lock();
    syncing_ = false;
    // The failure sticks: sync_failed_ is never cleared. sync_broken_ lets lock and write_refusal
    // check it without taking sync_mu_.
    if (!synced.ok()) {
      sync_failed_ = VantrelError::Backend(
          ErrorClass::Fatal, BackendOrigin::Metadata,
          std::make_shared<const SqliteError>(
              SQLITE_IOERR_FSYNC,
              fmt("syncing the write-ahead log failed: {}; writes through this handle are "
                  "refused until the workspace is reopened",
                  synced.error().message())));
      sync_broken_.store(true);
    } else {
      sync_done_ = covers;
    }
    // Wakes every waiter to re-check after either outcome.
    sync_cv_.notify_all();
  }
}

// Without a log path SQLite syncs at commit, so ticket 0 means durable. durable_version_ starts
// empty, so the first read always gets a fresh ticket. Later, an unchanged data_version needs only
// this connection's unsynced last commit, and if that is synced no ticket is issued.
Result<Connection::ReadTicket> Connection::read_ticket() {
  if (log_path_.empty()) return ReadTicket{};
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db_, "PRAGMA data_version"));
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return binding_error("PRAGMA data_version returned no row");
  VANTREL_TRY_ASSIGN(std::int64_t version, st.int64(0));
  std::lock_guard l(sync_mu_);
  ReadTicket t;
  t.data_version = version;
  if (durable_version_ != version) {
    t.ticket = ++sync_asked_;  // another connection committed: whatever it synced, sync now
  } else if (sync_done_ < last_commit_) {
    t.ticket = last_commit_;
  }
  return t;
}

// durable_version_ moves only after a successful sync; on failure it stays put and the error is
// returned.
Result<void> Connection::sync_for_read(const ReadTicket& t) {
  if (t.ticket == 0) return ok();
  VANTREL_TRY(sync_log(t.ticket));
  std::lock_guard l(sync_mu_);
  durable_version_ = t.data_version;
  return ok();
}

// The atomic check avoids taking sync_mu_ while the log is sound.
std::optional<VantrelError> Connection::write_refusal() {
  if (!sync_broken_.load()) return std::nullopt;
  std::lock_guard l(sync_mu_);
  return sync_failed_;
}

void Connection::set_sync_hook(std::function<Result<void>()> hook) {
  std::lock_guard l(sync_mu_);
  sync_hook_ = std::move(hook);
}

// One waiter is woken, since only one can take the lock. This may run on a thread other than the
// one that locked.
void Connection::unlock() {
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
    holder_ = std::thread::id();
  }
  cv_.notify_one();
}

// The guard is built only after lock() succeeded, so every guard holds the lock until it is
// released.
Result<ConnGuard> ConnGuard::acquire(std::shared_ptr<Connection> conn) {
  VANTREL_TRY(conn->lock());
  return ConnGuard(std::move(conn));
}

// Releases this guard's own lock before taking over the other's. The self-check keeps a self-move
// from unlocking a lock that would then still be owned.
ConnGuard& ConnGuard::operator=(ConnGuard&& other) noexcept {
  if (this != &other) {
    release();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

// conn_ is reset after unlocking, so a later release, such as the destructor's after an explicit
// one, does nothing.
void ConnGuard::release() {
  if (conn_) {
    conn_->unlock();
    conn_.reset();
  }
}

// ---- Parameters and statements -----------------------------------------------------------------

Param::Param(const Param& other) : kind_(other.kind_), int_(other.int_), owned_(other.owned_) {
  // An owned text such as a hash's hex is re-viewed in this copy's own string. A borrowed view
  // still points at the caller's data.
  view_ = owned_.empty() ? other.view_ : std::string_view(owned_);
}

// Only views the bytes; the caller's buffer must outlive the binding call.
Param Param::blob(std::span<const std::uint8_t> bytes) {
  Param p;
  p.kind_ = Kind::Blob;
  p.view_ = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return p;
}

Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                     std::initializer_list<Param> params) {
  return prepare(db, sql, std::span<const Param>(params.begin(), params.size()));
}

// A cached statement is used first and is prepared afresh only when none is kept. Every error
// after st exists destroys st, which returns the raw statement to the cache or finalizes it.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql,
                                     std::span<const Param> params) {
  std::shared_ptr<StatementCache> cache = StatementCache::of(db);
  sqlite3_stmt* raw = cache ? cache->take(sql) : nullptr;
  if (raw == nullptr) {
    // Passing the size means sql need not be null-terminated. A text of only whitespace or
    // comments yields SQLITE_OK with no statement.
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return sqlite_error(db, rc);
    if (raw == nullptr) return binding_error("empty statement text");
  }
  Statement st(db, raw);
  // sql_ is stored only when there is a cache, because it is the key give_back files the statement
  // under.
  if (cache) {
    st.cache_ = std::move(cache);
    st.sql_ = std::string(sql);
  }
  // Checked on every call, cached or fresh. Example: text with ?1 and ?2 given one Param fails
  // with "got 1, needed 2".
  const int expected = sqlite3_bind_parameter_count(raw);
  if (expected != static_cast<int>(params.size())) {
    return binding_error(fmt("wrong number of parameters passed to query: got {}, needed {}",
                             params.size(), expected));
  }
  // An empty text or blob must not bind a null pointer: SQLite would store NULL.
  static const char kEmpty[1] = {0};
  // SQLite numbers parameters from 1.
  int i = 1;
  for (const Param& p : params) {
    int brc = SQLITE_OK;
    switch (p.kind()) {
      case Param::Kind::Null:
        brc = sqlite3_bind_null(raw, i);
        break;
      case Param::Kind::Int:
        brc = sqlite3_bind_int64(raw, i, p.as_int());
        break;
      case Param::Kind::Text: {
        const auto v = p.as_view();
        // SQLITE_TRANSIENT makes SQLite copy the bytes before returning, which is why a Param may
        // view a temporary.
        brc = sqlite3_bind_text64(raw, i, v.empty() ? kEmpty : v.data(), v.size(), SQLITE_TRANSIENT,
                                  SQLITE_UTF8);
        break;
      }
      case Param::Kind::Blob: {
        const auto v = p.as_view();
        brc =
            sqlite3_bind_blob64(raw, i, v.empty() ? kEmpty : v.data(), v.size(), SQLITE_TRANSIENT);
        break;
      }
    }
    if (brc != SQLITE_OK) return sqlite_error(db, brc);
    ++i;
  }
  return st;
}

// Moved-from statements have st_ null and do nothing; a kept statement is reset and cleared by
// give_back.
Statement::~Statement() {
  if (st_ == nullptr) return;
  if (cache_) {
    cache_->give_back(std::move(sql_), st_);
  } else {
    sqlite3_finalize(st_);
  }
}

// Any other code, BUSY included, becomes an error classified through sqlite_error.
Result<bool> Statement::next() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_error(db_, rc);
}

// Steps until done, discarding any rows.
Result<std::int64_t> Statement::run() {
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, next());
    if (!row) break;
  }
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

namespace {
// Names storage classes for messages; SQLITE_FLOAT is reported as REAL.
const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}
}  // namespace

// The column name may be null, shown then as "?".
VantrelError Statement::type_error(int col, const char* wanted) const {
  const char* name = sqlite3_column_name(st_, col);
  return binding_error(fmt("invalid column type {} at index: {}, name: {} (expected {})",
                           storage_class_name(sqlite3_column_type(st_, col)), col,
                           name != nullptr ? name : "?", wanted));
}

// Nothing is converted, so a REAL such as 2.5 or a TEXT in an integer column fails; the damaged
// trash rows rely on this.
Result<std::int64_t> Statement::int64(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) return type_error(col, "INTEGER");
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
}

// NULL becomes an empty optional; any other storage class that is not INTEGER still fails.
Result<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::optional<std::int64_t>();
  VANTREL_TRY_ASSIGN(std::int64_t v, int64(col));
  return std::optional<std::int64_t>(v);
}

// The byte count is read after the text pointer, and the string is built from that count, so it
// matches the UTF-8 form and keeps embedded NUL bytes.
Result<std::string> Statement::text(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_TEXT) return type_error(col, "TEXT");
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::opt_text(int col) const {
  if (sqlite3_column_type(st_, col) == SQLITE_NULL) return std::optional<std::string>();
  VANTREL_TRY_ASSIGN(std::string v, text(col));
  return std::optional<std::string>(std::move(v));
}

// The storage class is checked first, so only a real BLOB is copied, with its byte count.
Result<Bytes> Statement::blob(int col) const {
  if (sqlite3_column_type(st_, col) != SQLITE_BLOB) return type_error(col, "BLOB");
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  return Bytes::copy_of(std::span<const std::uint8_t>(p, static_cast<std::size_t>(n)));
}

Result<std::int64_t> exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params) {
  VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, params));
  return st.run();
}

// sqlite3_exec runs the batch's statements in turn and stops at the first error. The message
// SQLite allocated is freed here, and the extended code replaces rc when their primary codes
// match.
Result<void> exec_batch(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return ok();
  std::string text = msg != nullptr ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  const int ext = sqlite3_extended_errcode(db);
  return sqlite_error((ext & 0xff) == (rc & 0xff) ? ext : rc, std::move(text));
}

// An autocommit value of 0 means a transaction is open. After a failed COMMIT, SQLite may already
// have rolled back, and then nothing is sent.
void rollback_if_open(sqlite3* db) {
  if (sqlite3_get_autocommit(db) == 0) {
    (void)sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace vantrel::sqlite
