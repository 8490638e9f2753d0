// One PostgreSQL connection (libpq), owned by one holder and used by one thread at a time.
//
// Statements with parameters go through the extended protocol (parse, bind, execute in one round
// trip, nothing cached); parameters and results travel in binary. Parameterless scripts go as one
// simple-protocol batch. Every failure is an `Error` with the server's SQLSTATE when there is one
// and whether the connection is now closed. Moving a Connection moves the session; destroying it
// closes the session (the server rolls back whatever was open).
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pg/error.h"
#include "platform/pg/settings.h"
#include "platform/pg/tls.h"
#include "platform/pg/types.h"

struct pg_conn;

namespace vantrel::pg {

struct Notification {
  std::string channel;
  std::string payload;
  int sender_pid = 0;
};

class Transaction;

class Connection {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Opens a session, giving up at `deadline` (network, TLS handshake and login together; kind
  // kTimeout then). TLS follows `settings.tls_mode()`: whenever TLS is used it verifies the chain
  // against `tls` and the host name, so `tls` is needed unless the mode is disable.
  static Result<Connection> connect(const ConnectSettings& settings,
                                    const std::shared_ptr<const TlsConfig>& tls, Deadline deadline);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement and returns the number of rows the server reports as affected.
  Result<std::uint64_t> execute(std::string_view sql, std::span<const Param> params);
  Result<std::uint64_t> execute(std::string_view sql, std::initializer_list<Param> params = {}) {
    return execute(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // The same, given up at `deadline`: a statement the server has not answered by then (a network
  // gone silent, a server stopped) fails with kTimeout, and the session, whose state is then
  // unknown, is closed.
  Result<std::uint64_t> execute_until(Deadline deadline, std::string_view sql,
                                      std::initializer_list<Param> params = {});
  // Runs one statement and returns all its rows in the server's order.
  Result<Rows> query(std::string_view sql, std::span<const Param> params);
  Result<Rows> query(std::string_view sql, std::initializer_list<Param> params = {}) {
    return query(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // Exactly one row; no row or several rows is a kType error.
  Result<Row> query_one(std::string_view sql, std::span<const Param> params);
  Result<Row> query_one(std::string_view sql, std::initializer_list<Param> params = {}) {
    return query_one(sql, std::span<const Param>(params.begin(), params.size()));
  }
  // At most one row; several rows is a kType error.
  Result<std::optional<Row>> query_opt(std::string_view sql, std::span<const Param> params);
  Result<std::optional<Row>> query_opt(std::string_view sql,
                                       std::initializer_list<Param> params = {}) {
    return query_opt(sql, std::span<const Param>(params.begin(), params.size()));
  }

  // Sends a parameterless script as one simple-protocol message; fails with its first error.
  Status batch(std::string_view sql);

  // "START TRANSACTION" (the server's default isolation) unless another opening statement is given.
  Result<Transaction> begin(std::string_view sql = "START TRANSACTION");

  // LISTEN on a channel (the name is quoted as an identifier, so it is taken exactly as given).
  Status listen(std::string_view channel);

  // Reads what the server has sent without waiting and returns the notifications received so far
  // (also those that arrived during earlier statements). Fails when the connection has ended.
  Result<std::vector<Notification>> take_notifications();

  // True once the session is known to be gone.
  bool is_closed() const;
  // Cheap liveness check without a statement: reads whatever the socket holds without waiting; a
  // connection the server has closed is found closed.
  bool check_alive();
  // No transaction open and no statement running.
  bool is_idle() const;
  // Inside a transaction that an error has aborted (only ROLLBACK is accepted).
  bool in_failed_transaction() const;
  int backend_pid() const;
  int socket() const;
  bool uses_tls() const;

 private:
  explicit Connection(pg_conn* conn, std::vector<std::string> secrets);
  Result<std::shared_ptr<const struct pg_result>> run(std::string_view sql,
                                                      std::span<const Param> params,
                                                      std::optional<Deadline> deadline = {});
  // Flushes a statement already handed to libpq and waits until deadline for its result (the
  // first, when a statement returns several).
  Result<struct pg_result*> await_result(Deadline deadline);
  Error error_from(const struct pg_result* res) const;
  std::string redact(std::string text) const;

  pg_conn* conn_ = nullptr;
  std::vector<std::string> secrets_;  // password candidates, to keep them out of messages
};

// A transaction on one connection: committed by commit(), rolled back by rollback() or, when still
// open, by the destructor (a best-effort ROLLBACK; a connection where that fails is closed or stays
// in a failed transaction, which pools discard). Borrows the connection; must not outlive it.
class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  Connection& connection() { return *conn_; }
  Connection* operator->() { return conn_; }
  Status commit();
  Status rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace vantrel::pg
