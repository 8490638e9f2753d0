/*
 * Lends database connections from a shared count of open connections, a queue of idle ones and two
 * arrival-ordered waiter queues, all guarded by one mutex. A request takes an idle connection or a
 * unit of room to open one. Returned connections and freed room go straight to the first waiter,
 * so open_ only drops when nobody waits. Transactions first take a turn through
 * acquire_for_transaction and then a connection by the same path as acquire. PooledConnection
 * carries the connection and a shared_ptr to the pool and gives both back on destruction, so the
 * pool must be built by create for shared_from_this to work.
 */
#include "platform/pg/pool.h"

#include <algorithm>
#include <utility>

namespace vantrel::pg {

namespace {
constexpr const char* kWaitTimeout =
    "Timeout occurred while waiting for a slot to become available";
constexpr const char* kCreateTimeout = "Timeout occurred while creating a new object";
constexpr const char* kCreateError = "Error occurred while creating a new object: ";
}  // namespace

PooledConnection::PooledConnection(std::shared_ptr<Pool> pool, Connection conn)
    : pool_(std::move(pool)), conn_(std::make_unique<Connection>(std::move(conn))) {}

// Gives back whatever this object still holds before taking over the other's connection, so the
// old one is not lost from the pool's count; the exchange clears the other's flag so its
// destructor cannot release the same turn again.
PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    transaction_ = std::exchange(other.transaction_, false);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

// The connection goes back before the turn is released. Resetting every member makes any later
// call, such as the destructor's after a move or detach, do nothing.
void PooledConnection::give_back() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_));
  if (pool_ && transaction_) pool_->release_turn();
  transaction_ = false;
  pool_.reset();
  conn_.reset();
}

// Requires a held connection, since it dereferences conn_. The pool gets back only the unit of
// room, not the connection, so a waiter may open a new one.
Connection PooledConnection::detach() && {
  Connection c = std::move(*conn_);
  conn_.reset();
  if (pool_) pool_->release_slot();
  if (pool_ && transaction_) pool_->release_turn();
  transaction_ = false;
  pool_.reset();
  return c;
}

// The statement timeout is folded into the settings before the pool keeps them, so only
// connections opened by this pool carry it.
std::shared_ptr<Pool> Pool::create(ConnectSettings settings, PoolSettings pool_settings,
                                   std::shared_ptr<const TlsConfig> tls) {
  if (pool_settings.statement_timeout_ms) {
    settings.add_statement_timeout(*pool_settings.statement_timeout_ms);
  }
  return std::shared_ptr<Pool>(
      new Pool(std::move(settings), std::move(pool_settings), std::move(tls)));
}

// transaction_limit_ keeps a quarter of the pool, at least one connection, away from transactions:
// 16 gives 16 - 4 = 12, 4 gives 3, 2 gives 2 - max(1, 0) = 1, while 1 and 0 give themselves.
Pool::Pool(ConnectSettings settings, PoolSettings pool_settings,
           std::shared_ptr<const TlsConfig> tls)
    : settings_(std::move(settings)),
      pool_settings_(std::move(pool_settings)),
      tls_(std::move(tls)),
      transaction_limit_(pool_settings_.max_size <= 1
                             ? pool_settings_.max_size
                             : pool_settings_.max_size -
                                   std::max<std::uint64_t>(1, pool_settings_.max_size / 4)) {}

Pool::~Pool() = default;

Result<PooledConnection> Pool::acquire(std::stop_token stop) {
  return acquire_until(stop, deadline_after(pool_settings_.wait_timeout_secs));
}

Result<PooledConnection> Pool::acquire_for_transaction(std::stop_token stop) {
  // One deadline covers both the turn and the connection wait, so a transaction waits no longer
  // than the wait timeout in total.
  const auto deadline = deadline_after(pool_settings_.wait_timeout_secs);
  {
    std::unique_lock lock(mu_);
    // Turns go in arrival order: a newcomer queues behind anyone waiting.
    if (turn_waiters_.empty() && turns_ < transaction_limit_) {
      ++turns_;
    } else {
      TurnWaiter w;
      turn_waiters_.push_back(&w);
      // A waiter is served only by release_turn, which passes its turn over without touching
      // turns_, so turns_ is not incremented here.
      const bool served = w.cv.wait_until(lock, stop, deadline, [&w] { return w.granted; });
      if (!served) {
        // On timeout or stop the predicate was still false, so the waiter is still queued and must
        // leave the deque before its stack frame is gone.
        turn_waiters_.erase(std::find(turn_waiters_.begin(), turn_waiters_.end(), &w));
        if (stop.stop_requested()) {
          return Error{
              ErrorKind::kCancelled, "cancelled while waiting for a connection", {}, false};
        }
        return Error{ErrorKind::kPoolWaitTimeout, kWaitTimeout, {}, false};
      }
    }
  }
  Result<PooledConnection> conn = acquire_until(stop, deadline);
  if (!conn.ok()) {
    // A turn taken without getting a connection is handed on or dropped here; otherwise it would
    // stay counted.
    release_turn();
    return conn;
  }
  // Set only on success, so the PooledConnection's give_back or detach releases the turn exactly
  // once.
  conn->transaction_ = true;
  return conn;
}

// Handing the turn over leaves turns_ unchanged, since the woken transaction now holds it.
void Pool::release_turn() {
  std::lock_guard lock(mu_);
  if (!turn_waiters_.empty()) {
    TurnWaiter* w = turn_waiters_.front();
    turn_waiters_.pop_front();
    w->granted = true;
    w->cv.notify_one();
    return;
  }
  --turns_;
}

Result<PooledConnection> Pool::acquire_until(std::stop_token stop,
                                             std::chrono::steady_clock::time_point deadline) {
  std::unique_ptr<Connection> conn;
  // `slot` means this call holds one counted unit of open_ without a connection yet, and it must
  // either open one or give the unit back.
  bool slot = false;
  {
    std::unique_lock lock(mu_);
    // While anyone waits there is neither an idle connection nor room (returns and freed room go
    // straight to the first waiter), so a newcomer queues behind them.
    if (waiters_.empty()) {
      if (!idle_.empty()) {
        conn = std::move(idle_.front());
        idle_.pop_front();
      } else if (open_ < pool_settings_.max_size) {
        ++open_;
        slot = true;
      }
    }
    if (!conn && !slot) {
      Waiter w;
      waiters_.push_back(&w);
      bool served =
          w.cv.wait_until(lock, stop, deadline, [&w] { return w.conn != nullptr || w.slot; });
      if (!served) {
        // The Waiter lives on this stack frame, so its pointer must leave the deque before
        // returning.
        waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
        if (stop.stop_requested()) {
          return Error{
              ErrorKind::kCancelled, "cancelled while waiting for a connection", {}, false};
        }
        return Error{ErrorKind::kPoolWaitTimeout, kWaitTimeout, {}, false};
      }
      conn = std::move(w.conn);
      slot = w.slot;
    }
  }

  // An idle connection is handed out after one check only: that it is not closed. A closed one is
  // dropped and its room serves this request (another idle connection first, else a new one).
  while (conn) {
    if (conn->check_alive()) return PooledConnection(shared_from_this(), std::move(*conn));
    conn.reset();
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.pop_front();
      --open_;  // the dropped one's room; nobody waits while connections are idle
    } else {
      // No idle one is left: the dropped connection's unit becomes room to open a new one, and the
      // loop ends because conn is now null.
      slot = true;
    }
  }

  // Reached only while holding a slot. The create timeout runs from now, separate from the wait
  // deadline.
  auto opened =
      Connection::connect(settings_, tls_, deadline_after(pool_settings_.create_timeout_secs));
  if (!opened.ok()) {
    // The unit goes to the next waiter or leaves the count, so a failed open leaves open_ as it
    // was before this call.
    release_slot();
    Error e = std::move(opened).error();
    // A client timeout becomes kPoolCreateTimeout with a fixed message and the closed flag set;
    // other errors keep their SQLSTATE but get the pool's prefix and kind.
    if (e.kind == ErrorKind::kTimeout)
      return Error{ErrorKind::kPoolCreateTimeout, kCreateTimeout, {}, true};
    e.message = kCreateError + e.message;
    if (e.kind == ErrorKind::kTls)
      e.connection_closed = false;  // configuration: fatal, not retried
    e.kind = ErrorKind::kPoolCreate;
    return e;
  }
  return PooledConnection(shared_from_this(), std::move(*opened));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
  // A connection inside a transaction (or with a statement unfinished, or closed) would hand its
  // state to the next holder; close it instead.
  if (!conn->is_idle() || conn->is_closed()) {
    // Destroying the connection and then releasing its unit keeps open_ equal to the connections
    // that exist or are being opened.
    conn.reset();
    release_slot();
    return;
  }
  std::lock_guard lock(mu_);
  // The connection passes to the first waiter without changing open_, since its unit moves with
  // it.
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->cv.notify_one();
    return;
  }
  idle_.push_back(std::move(conn));
}

void Pool::release_slot() {
  std::lock_guard lock(mu_);
  release_slot_locked();
}

void Pool::release_slot_locked() {
  // A waiter given room opens its own connection in acquire_until.
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->slot = true;
    w->cv.notify_one();
    return;
  }
  --open_;
}

Pool::Stats Pool::stats() const {
  // Read under the mutex so all six numbers come from one moment.
  std::lock_guard lock(mu_);
  return Stats{pool_settings_.max_size, open_,  idle_.size(),
               waiters_.size(),         turns_, turn_waiters_.size()};
}

}  // namespace vantrel::pg
