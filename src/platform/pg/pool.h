// A pool of PostgreSQL connections over one set of settings.
//
// Connections are opened lazily (only when a request finds no idle one and the pool is below its
// maximum), handed out oldest-returned first after a check that they are not closed (no statement
// is run for it), and kept with no idle timeout or lifetime limit. Waiting requests are served in
// arrival order. The hand-out check only reads what the socket already holds and never waits, so
// it always ends within the recycle timeout. A connection that comes back with a transaction open
// or a statement unfinished is closed instead of being pooled, so no session state leaks to the
// next holder. The statement timeout (VANTREL_PG_STATEMENT_TIMEOUT_MS) is added to the pooled
// connections' `options` only.
//
// Transactions take their connections through acquire_for_transaction, which lends at most
// transaction_limit() of them at once: the rest of the pool stays for the other statements. A
// transaction may wait long for a lock at its BEGIN (another session holds the workspace
// exclusively) and it holds its connection while it waits; without the limit enough waiting
// transactions would leave nothing to reads and other short calls, which would then time out
// although nothing is wrong. A transaction beyond the limit waits for a turn in arrival order,
// without a connection and within the same wait timeout as a request for a connection.
//
// Thread-safe: any number of threads may acquire at once. The pool lives as long as its last
// `shared_ptr`, and every `PooledConnection` holds one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/pg/connection.h"
#include "platform/pg/error.h"
#include "platform/pg/settings.h"
#include "platform/pg/tls.h"

namespace vantrel::pg {

class Pool;

// One connection lent by the pool; destroying it gives the connection back.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return *conn_; }
  Connection* operator->() { return conn_.get(); }
  Connection& get() { return *conn_; }

  // Takes the connection out of the pool for good: the pool's count drops by one (a later request
  // may open a new connection) and the returned connection closes when it is destroyed.
  Connection detach() &&;

 private:
  friend class Pool;
  PooledConnection(std::shared_ptr<Pool> pool, Connection conn);
  void give_back();
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  bool transaction_ = false;  // lent by acquire_for_transaction: holds one of its turns
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Opens nothing. `tls` may be null only when the settings disable TLS.
  static std::shared_ptr<Pool> create(ConnectSettings settings, PoolSettings pool_settings,
                                      std::shared_ptr<const TlsConfig> tls);

  // A connection, waiting at most the wait timeout for a free one and opening a new one (within the
  // create timeout) when the pool is below its maximum. Errors:
  //   kPoolWaitTimeout   "Timeout occurred while waiting for a slot to become available"
  //   kPoolCreateTimeout "Timeout occurred while creating a new object"
  //   kPoolCreate        "Error occurred while creating a new object: {client's text}" with the
  //                      client's SQLSTATE and closed flag
  //   kCancelled         the stop token fired while waiting
  Result<PooledConnection> acquire(std::stop_token stop = {});
  // The same for a transaction: first a turn among at most transaction_limit() transactions, then
  // the connection, both within one wait timeout (the same errors).
  Result<PooledConnection> acquire_for_transaction(std::stop_token stop = {});
  // The connections transactions may hold at once: all but a quarter of the pool (at least one
  // left out), or the whole pool of one; none of a pool of size 0, which lends nothing at all (its
  // requests, transactions included, fail at the wait timeout).
  std::uint64_t transaction_limit() const { return transaction_limit_; }

  struct Stats {
    std::uint64_t max_size;
    std::uint64_t open;  // connections out, idle or being opened
    std::uint64_t idle;
    std::uint64_t waiting;               // requests waiting for a connection
    std::uint64_t transactions;          // turns taken by transactions
    std::uint64_t transactions_waiting;  // transactions waiting for a turn
  };
  Stats stats() const;

  const ConnectSettings& connect_settings() const { return settings_; }
  const PoolSettings& pool_settings() const { return pool_settings_; }

  ~Pool();

 private:
  friend class PooledConnection;
  struct Waiter {
    std::condition_variable_any cv;
    std::unique_ptr<Connection> conn;  // handed over by a returning holder
    bool slot = false;                 // or room to open a new connection
  };
  struct TurnWaiter {
    std::condition_variable_any cv;
    bool granted = false;  // handed a turn by a finishing transaction
  };
  Pool(ConnectSettings settings, PoolSettings pool_settings, std::shared_ptr<const TlsConfig> tls);

  Result<PooledConnection> acquire_until(std::stop_token stop,
                                         std::chrono::steady_clock::time_point deadline);
  // A finishing transaction's turn goes to the first waiting one, else back to the count.
  void release_turn();

  void give_back(std::unique_ptr<Connection> conn);
  // The caller gives up one counted connection: a waiter gets its room, else the count drops.
  void release_slot();
  void release_slot_locked();

  const ConnectSettings settings_;
  const PoolSettings pool_settings_;
  const std::shared_ptr<const TlsConfig> tls_;

  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Connection>> idle_;  // front = oldest returned
  std::deque<Waiter*> waiters_;                   // front = first to arrive
  std::uint64_t open_ = 0;
  const std::uint64_t transaction_limit_;
  std::deque<TurnWaiter*> turn_waiters_;  // front = first to arrive
  std::uint64_t turns_ = 0;
};

}  // namespace vantrel::pg
