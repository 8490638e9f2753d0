// The plumbing under the SQLite metadata store: the one shared connection of an open database with
// the lock that serialises every use of it, prepared statements with bound parameters and typed
// column reads, and the conversion of SQLite failures into VantrelError.
//
// A Connection is shared (std::shared_ptr) by every store handle derived from one open and by the
// open transaction, if any; it closes when the last of them goes. Its lock is exclusive and not
// re-entrant. Any thread may take it; the thread that holds it is recorded so that a second
// acquisition by that same thread (a store call made while that thread has a transaction open) is
// refused with a fatal Backend error instead of waiting for ever. The lock may be released by a
// thread other than the one that took it.
//
// Fork. A connection belongs to the process that opened it: in a forked child every use of it is
// refused (fatal Backend error), never attempted. Its file locks stayed with the parent, while
// SQLite's per-process record of them was copied, so a new connection on the same file would trust
// locks the child does not hold (and another process could then check point and delete the log
// under it). The child therefore closes the copies, without check-pointing, before it opens its
// first connection. To make that safe, the fork waits (briefly) until every connection is idle; a
// connection still busy then is left untouched in the child, and its file cannot be opened again
// there.
//
// A Statement belongs to one thread while that thread holds the connection's lock; it is
// finalized when destroyed, which always happens before the lock is released.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::sqlite {

// The source of a Backend error raised by SQLite or by our binding layer. code is SQLite's
// extended result code, or 0 for a failure of the binding itself (a column of an unexpected
// storage class, a wrong number of parameters, no row where one was required).
class SqliteError final : public BackendSource {
 public:
  SqliteError(int code, std::string text) : code_(code), text_(std::move(text)) {}
  std::string message() const override { return text_; }

  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  bool has_code() const { return code_ != 0; }

 private:
  int code_;
  std::string text_;
};

// The class of a SQLite result code: BUSY and LOCKED retryable; IOERR, CORRUPT and CANTOPEN
// unavailable; every other code fatal.
ErrorClass classify(int code);

// A Backend error (origin metadata) for a SQLite result code and message.
VantrelError sqlite_error(int code, std::string text);
// The same, with the message the connection holds for its last failure.
VantrelError sqlite_error(sqlite3* db, int code);
// A fatal Backend error of the binding layer (no SQLite code).
VantrelError binding_error(std::string text);

// The SqliteError inside a Backend error, or null.
const SqliteError* sqlite_source(const VantrelError& e);
// The primary SQLite code of a Backend error made here; 0 for any other error.
int primary_code(const VantrelError& e);

// Prepared statements of one connection kept for reuse, by statement text. A statement is taken
// out while it is in use (under the connection's lock) and put back reset, with its parameters
// cleared; SQLite prepares a kept statement again by itself when the schema changed.
class StatementCache {
 public:
  explicit StatementCache(sqlite3* db) : db_(db) {}
  ~StatementCache();
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;

  // A kept statement for sql, or null.
  sqlite3_stmt* take(std::string_view sql);
  // Keeps st for sql (finalizes it when enough are kept already).
  void give_back(std::string sql, sqlite3_stmt* st);
  // The cache of a connection made by Connection, or null for any other handle.
  static std::shared_ptr<StatementCache> of(sqlite3* db);

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db_;
  std::mutex mu_;
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> kept_;
};

class Connection {
 public:
  // Takes ownership of an open handle.
  explicit Connection(sqlite3* db);
  ~Connection();

  // Called before a new connection is opened on path: in a forked child, closes the connections
  // copied from the parent, and refuses a file whose copied connection was busy at the fork.
  static Result<void> before_open(const std::string& path);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* db() const { return db_; }
  // SQLite's full name of the database file; empty for a memory or temporary database.
  const std::string& file() const { return file_; }

  // Waits until the lock is free and takes it. Refuses (fatal Backend error) when the calling
  // thread holds it already.
  Result<void> lock();
  void unlock();

  // Durability outside the lock. A database in write-ahead-log mode commits without syncing the
  // log (synchronous=NORMAL). Whoever committed takes a ticket with note_commit while it still
  // holds the lock, redeems it with sync_log after releasing the lock, and only then reports
  // success (or, for a record that may wait for the next sync, does not redeem it). Concurrent
  // callers share syncs: one runs, and every ticket handed out before it started is covered by
  // it. The checkpoints that SQLite runs still sync the log and the database themselves, so a log
  // that was checkpointed and restarted meanwhile needs nothing.
  //
  // A failed sync leaves the commits before it unprovable, the one being reported among them: it
  // is a fatal error, never retried, and from then on this connection refuses every write before
  // its transaction begins (and every later sync fails the same way); only a new connection, once
  // the disk is sound, writes again.
  void set_log_path(std::string path) { log_path_ = std::move(path); }
  bool syncs_log() const { return !log_path_.empty(); }
  // Under the lock, right after a commit: the ticket that makes it durable.
  std::uint64_t note_commit();
  // Returns once every commit whose ticket is at most `ticket` is durable (0: nothing to do).
  Result<void> sync_log(std::uint64_t ticket);
  // A read's promise that the rows it found are durable before it returns them. Taken under the
  // lock after the rows were read: they may come from commits of this connection not yet synced,
  // or from another connection's (which this one cannot see the syncs of; SQLite's data_version
  // tells whether any were made since this connection last synced for a read).
  struct ReadTicket {
    std::uint64_t ticket = 0;  // 0: the rows are known durable
    std::int64_t data_version = 0;
  };
  Result<ReadTicket> read_ticket();
  Result<void> sync_for_read(const ReadTicket& t);
  // The error every write meets once a sync failed; none while the log is sound.
  std::optional<VantrelError> write_refusal();
  // Called by the syncing thread instead of the log's own sync (tests inject failures and delays
  // through it); null restores the real sync. An error it returns is the sync's failure.
  void set_sync_hook(std::function<Result<void>()> hook);
  // Whether the lock holder changed rows since it took the lock.
  bool changed_since_lock() const { return sqlite3_total_changes64(db_) != changes_at_lock_; }

 private:
  friend struct ForkState;

  sqlite3* db_;
  std::shared_ptr<StatementCache> statements_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  std::thread::id holder_;
  std::int64_t changes_at_lock_ = 0;

  std::string log_path_;  // empty: SQLite syncs at commit (memory databases, other modes)
  std::mutex sync_mu_;
  std::condition_variable sync_cv_;
  std::uint64_t sync_asked_ = 0;   // tickets handed out
  std::uint64_t sync_done_ = 0;    // every ticket up to this one is durable
  std::uint64_t last_commit_ = 0;  // the ticket of this connection's last commit
  // data_version when this connection last synced for a read: other connections' commits seen
  // then are durable.
  std::optional<std::int64_t> durable_version_;
  bool syncing_ = false;
  std::optional<VantrelError> sync_failed_;
  std::atomic<bool> sync_broken_{false};  // sync_failed_ is set
  bool query_only_ = false;  // under the lock: writes refused by SQLite itself after a failed sync
  std::function<Result<void>()> sync_hook_;

  // Fork bookkeeping, guarded by the fork state's mutex: the opening process, the database file
  // (SQLite's full name), whether the lock is taken for a fork under way, and (in a child) whether
  // this copy was idle at the fork, so that closing it is safe.
  pid_t pid_;
  std::string file_;
  bool taken_for_fork_ = false;
  bool idle_copy_ = false;
};

// Holds a connection's lock and a share of the connection; releases the lock when destroyed.
class ConnGuard {
 public:
  static Result<ConnGuard> acquire(std::shared_ptr<Connection> conn);

  ConnGuard(ConnGuard&& other) noexcept : conn_(std::move(other.conn_)) {}
  ConnGuard& operator=(ConnGuard&& other) noexcept;
  ConnGuard(const ConnGuard&) = delete;
  ConnGuard& operator=(const ConnGuard&) = delete;
  ~ConnGuard() { release(); }

  sqlite3* db() const { return conn_->db(); }
  const std::shared_ptr<Connection>& connection() const { return conn_; }
  void release();

 private:
  explicit ConnGuard(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

// One bound parameter value. Texts and blobs are copied by SQLite when bound, so a Param may view
// a temporary that lives until the end of the binding call.
class Param {
 public:
  enum class Kind : std::uint8_t { Null, Int, Text, Blob };

  Param(std::nullopt_t) : kind_(Kind::Null) {}
  Param(std::int64_t v) : kind_(Kind::Int), int_(v) {}
  Param(int v) : kind_(Kind::Int), int_(v) {}
  Param(std::uint32_t v) : kind_(Kind::Int), int_(v) {}
  Param(std::string_view v) : kind_(Kind::Text), view_(v) {}
  Param(const std::string& v) : kind_(Kind::Text), view_(v) {}
  Param(const char* v) : kind_(Kind::Text), view_(v) {}
  // A hash binds as its 64 lower-case hex characters.
  Param(const Hash& h) : kind_(Kind::Text), owned_(h.to_hex()) { view_ = owned_; }
  template <class T>
  Param(const std::optional<T>& v) : Param(v ? Param(*v) : Param(std::nullopt)) {}
  Param(const Param& other);
  Param& operator=(const Param&) = delete;

  // A byte string bound as a BLOB (an empty one stays an empty BLOB, never NULL).
  static Param blob(std::span<const std::uint8_t> bytes);
  // A 64-bit unsigned value bound by its bit pattern.
  static Param bits(std::uint64_t v) { return Param(static_cast<std::int64_t>(v)); }

  Kind kind() const { return kind_; }
  std::int64_t as_int() const { return int_; }
  std::string_view as_view() const { return view_; }

 private:
  Param() = default;
  Kind kind_ = Kind::Null;
  std::int64_t int_ = 0;
  std::string_view view_;
  std::string owned_;
};

class Statement {
 public:
  // Prepares sql afresh and binds params to ?1, ?2, ... in order; the count must equal the
  // statement's parameter count.
  static Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                   std::initializer_list<Param> params = {});
  static Result<Statement> prepare(sqlite3* db, std::string_view sql,
                                   std::span<const Param> params);

  Statement(Statement&& other) noexcept
      : db_(other.db_),
        st_(other.st_),
        cache_(std::move(other.cache_)),
        sql_(std::move(other.sql_)) {
    other.st_ = nullptr;
  }
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Steps once: true when a row is ready, false when the statement is done.
  Result<bool> next();
  // Runs to completion; returns the number of rows changed.
  Result<std::int64_t> run();

  // Typed column reads of the current row. A value of another storage class (or NULL where a
  // value is required) is a fatal Backend error; nothing is converted silently.
  Result<std::int64_t> int64(int col) const;
  Result<std::optional<std::int64_t>> opt_int64(int col) const;
  Result<std::string> text(int col) const;
  Result<std::optional<std::string>> opt_text(int col) const;
  Result<Bytes> blob(int col) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {}
  VantrelError type_error(int col, const char* wanted) const;

  sqlite3* db_;
  sqlite3_stmt* st_;
  std::shared_ptr<StatementCache> cache_;  // where st_ goes back to; null: finalized
  std::string sql_;
};

// Runs one write statement; returns the rows changed.
Result<std::int64_t> exec(sqlite3* db, std::string_view sql, std::initializer_list<Param> params);
// Runs a parameterless batch ("BEGIN IMMEDIATE", "COMMIT", pragmas, migration pieces).
Result<void> exec_batch(sqlite3* db, const std::string& sql);
// "ROLLBACK" when the connection is inside a transaction; its outcome is ignored.
void rollback_if_open(sqlite3* db);

// Runs body inside a transaction opened with begin_sql. On any failure, and after a failed
// COMMIT, the transaction is rolled back if the connection is still inside one; the first error
// is returned.
template <class F>
auto in_transaction(sqlite3* db, const char* begin_sql, F&& body) -> decltype(body()) {
  VANTREL_TRY(exec_batch(db, begin_sql));
  auto outcome = body();
  if (!outcome.ok()) {
    rollback_if_open(db);
    return outcome;
  }
  auto committed = exec_batch(db, "COMMIT");
  if (!committed.ok()) {
    rollback_if_open(db);
    return std::move(committed).error();
  }
  return outcome;
}

}  // namespace vantrel::sqlite
