/*
 * Wraps a libpq session so callers get results or an Error instead of raw libpq states. connect()
 * builds the keyword list in dial(), drives the non-blocking handshake with poll() under one
 * deadline, and may retry once without TLS. run() sends binary parameters, blocking or, given a
 * deadline, through await_result(). error_from() turns failures into an Error with SQLSTATE and
 * secrets redacted. conn_ becomes null after a move or a deadline give-up, and the calls that talk
 * to the server test it first. Transaction borrows the Connection and clears its pointer once
 * ended, so its destructor rolls back only an open transaction.
 */
#include "platform/pg/connection.h"

#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace vantrel::pg {

// run() hands libpq a vector of ::Oid filled from Param::type(), so the two Oid types must agree
// in size for type codes to pass unchanged.
static_assert(std::is_same_v<::Oid, unsigned int> && sizeof(::Oid) == sizeof(Oid));

namespace {

// A client certificate is offered only when the connection string (or PGSSLCERT) names one; the
// client library would otherwise pick up ~/.postgresql/postgresql.crt. A path below a non-directory
// is reported as absent, which the library takes as "no certificate".
constexpr const char* kNoClientCert = "/dev/null/no-client-certificate";

void ignore_notice(void*, const char*) {}

bool is_sqlstate_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Splits on newlines and trims spaces and tabs from both ends, plus a trailing CR. It drops empty
// lines and those starting with "LOCATION:", then joins the rest with single spaces. "FATAL:
// x\nLOCATION:  y\n" becomes "FATAL:  x".
std::string collapse_lines(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
      line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
      line.remove_suffix(1);
    }
    if (!line.empty() && line.substr(0, 9) != "LOCATION:") {
      if (!out.empty()) out.push_back(' ');
      out.append(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// Connection failures are reported with verbose errors so that a server's refusal carries its
// SQLSTATE ("FATAL:  28P01: password authentication failed ..."); take the last code out of the
// text and drop it and the LOCATION lines so the message reads as usual.
std::string extract_sqlstate(std::string& text) {
  std::string state;
  std::size_t pos = 0;
  // Each ":  " followed by five digits or capitals and ": " is a code. It is cut out together with
  // its ": ", and later matches overwrite state, so the last wins. "FATAL:  28P01: password ..."
  // yields "28P01" and "FATAL:  password ...".
  while ((pos = text.find(":  ", pos)) != std::string::npos) {
    std::size_t s = pos + 3;
    if (s + 7 <= text.size() && text[s + 5] == ':' && text[s + 6] == ' ' &&
        std::all_of(text.begin() + static_cast<std::ptrdiff_t>(s),
                    text.begin() + static_cast<std::ptrdiff_t>(s + 5), is_sqlstate_char)) {
      state = text.substr(s, 5);
      text.erase(s, 7);
    }
    pos = s;
  }
  return state;
}

struct ResultDeleter {
  // PQclear takes a non-const pointer. The cast lets results be shared as const and still be freed
  // by the last owner.
  void operator()(const pg_result* r) const { PQclear(const_cast<pg_result*>(r)); }
};

std::shared_ptr<const pg_result> own(PGresult* r) {
  return std::shared_ptr<const pg_result>(r, ResultDeleter());
}

// PQcmdTuples gives the count as decimal text, empty for commands without one. Digits are read up
// to the first non-digit, so "42" yields 42 and empty text yields 0.
std::uint64_t affected_rows(const PGresult* r) {
  const char* t = PQcmdTuples(const_cast<PGresult*>(r));
  std::uint64_t n = 0;
  for (; t != nullptr && *t >= '0' && *t <= '9'; ++t)
    n = n * 10 + static_cast<std::uint64_t>(*t - '0');
  return n;
}

// Doubles each embedded quote inside the surrounding quotes, so a"b becomes "a""b" and the server
// takes the name exactly, case included.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

struct Dialed {
  PGconn* conn = nullptr;
  std::optional<Error> error;
};

Dialed dial(const ConnectSettings& settings, const char* sslmode, const TlsConfig* tls,
            Connection::Deadline deadline) {
  // Keys this code decides are dropped from the user's settings and appended below, so a
  // connection string cannot override the TLS mode, root, protocol range or encoding.
  std::vector<std::pair<std::string, std::string>> params;
  for (const auto& kv : settings.params()) {
    const std::string& k = kv.first;
    if (k == "sslmode" || k == "sslrootcert" || k == "requiressl" ||
        k == "ssl_min_protocol_version" || k == "ssl_max_protocol_version" ||
        k == "client_encoding") {
      continue;
    }
    params.push_back(kv);
  }
  params.emplace_back("sslmode", sslmode);
  params.emplace_back("client_encoding", "UTF8");
  if (tls != nullptr) {
    params.emplace_back("sslrootcert", tls->root_file());
    params.emplace_back("ssl_min_protocol_version", "TLSv1.2");
    params.emplace_back("ssl_max_protocol_version", "TLSv1.3");
    if (!settings.get("sslcert") && std::getenv("PGSSLCERT") == nullptr) {
      params.emplace_back("sslcert", kNoClientCert);
    }
  }
  std::vector<const char*> keys;
  std::vector<const char*> values;
  for (const auto& [k, v] : params) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);

  Dialed out;
  PGconn* conn = PQconnectStartParams(keys.data(), values.data(), 0);
  if (conn == nullptr) {
    out.error = Error::client("out of memory while connecting", true);
    return out;
  }
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  // Verbose text carries the SQLSTATE that extract_sqlstate() takes out. Verbosity goes back to
  // the default once connected, so later messages read as usual.
  PQsetErrorVerbosity(conn, PQERRORS_VERBOSE);
  // Keeps a timeout Error as given, or builds one from libpq's message with the code taken out,
  // LOCATION lines dropped and secrets redacted. In both cases it frees conn and returns with conn
  // null.
  auto fail = [&](std::optional<Error> timeout) {
    if (timeout) {
      out.error = std::move(timeout);
    } else {
      std::string text = PQerrorMessage(conn);
      std::string state = extract_sqlstate(text);
      text = collapse_lines(text);
      if (text.empty()) text = "connection failed";
      out.error =
          Error{ErrorKind::kClient, settings.redact(std::move(text)), std::move(state), true};
    }
    PQfinish(conn);
    return out;
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(std::nullopt);

  // libpq's asynchronous connect starts as if the last poll had asked to write, so the first wait
  // is for writability.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(std::nullopt);
    // Rounded up so a sub-millisecond remainder still counts: 0.4 ms left becomes a 1 ms poll
    // rather than a time-out. The value is capped at INT_MAX because poll() takes an int.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return fail(Error{ErrorKind::kTimeout, "timed out while connecting", {}, true});
    }
    pollfd p{PQsocket(conn), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (rc < 0 && errno != EINTR) return fail(std::nullopt);
    if (rc <= 0) continue;  // time-out or signal: the deadline check above decides
    st = PQconnectPoll(conn);
  }
  PQsetErrorVerbosity(conn, PQERRORS_DEFAULT);
  out.conn = conn;
  return out;
}

}  // namespace

Result<Connection> Connection::connect(const ConnectSettings& settings,
                                       const std::shared_ptr<const TlsConfig>& tls,
                                       Deadline deadline) {
  // The mode alone picks the path. disable dials plain; every other mode needs tls and dials
  // verify-full. The plain retry after prefer shares the same deadline, so it gets only the time
  // left.
  TlsMode mode = settings.tls_mode();
  Dialed d;
  if (mode == TlsMode::kDisable) {
    d = dial(settings, "disable", nullptr, deadline);
  } else if (!tls) {
    return Error{
        ErrorKind::kTls, "TLS is requested by the connection string but not configured", {}, true};
  } else {
    d = dial(settings, "verify-full", tls.get(), deadline);
    // "prefer" goes plain only when the server itself says it has no TLS; a failed handshake or
    // verification is never retried without TLS.
    if (!d.conn && mode == TlsMode::kPrefer && d.error && d.error->kind == ErrorKind::kClient &&
        d.error->message.find("server does not support SSL") != std::string::npos) {
      d = dial(settings, "disable", nullptr, deadline);
    }
  }
  if (!d.conn) return std::move(*d.error);
  // The secrets are kept so later error messages are redacted too.
  return Connection(d.conn, settings.secrets());
}

Connection::Connection(pg_conn* conn, std::vector<std::string> secrets)
    : conn_(conn), secrets_(std::move(secrets)) {}

Connection::Connection(Connection&& other) noexcept
    : conn_(other.conn_), secrets_(std::move(other.secrets_)) {
  other.conn_ = nullptr;
}

// Finishes this session before taking over the other. The self-check keeps a self-move from
// closing the session it would then hold.
Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = other.conn_;
    secrets_ = std::move(other.secrets_);
    other.conn_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::string Connection::redact(std::string text) const {
  return redact_secrets(std::move(text), secrets_);
}

// With SQLSTATE and primary text present, the message is "SEVERITY: primary", preferring the
// unlocalized severity, so ERROR and "boom" give "ERROR: boom". Otherwise it falls back to the
// result's text, then the connection's, collapsed to one line.
Error Connection::error_from(const pg_result* res) const {
  Error e;
  e.kind = ErrorKind::kClient;
  e.connection_closed = conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD;
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state != nullptr && primary != nullptr) {
    const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (sev == nullptr) sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
    e.sqlstate = state;
    e.message = std::string(sev != nullptr ? sev : "ERROR") + ": " + primary;
  } else {
    const char* m = res ? PQresultErrorMessage(res) : nullptr;
    if (m == nullptr || *m == '\0') m = conn_ ? PQerrorMessage(conn_) : "";
    e.message = collapse_lines(m);
    if (e.message.empty()) e.message = e.connection_closed ? "connection closed" : "unknown error";
  }
  e.message = redact(std::move(e.message));
  return e;
}

Result<pg_result*> Connection::await_result(Deadline deadline) {
  // After a missed deadline the protocol state is unknown, so the session is closed and conn_
  // nulled. run() then skips restoring blocking mode.
  auto give_up = [this] {
    PQfinish(conn_);
    conn_ = nullptr;
    return Error{ErrorKind::kTimeout, "the server did not answer in time", {}, true};
  };
  // A poll error or signal simply polls again with the time that is left.
  auto wait = [&](short events) -> bool {
    for (;;) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{PQsocket(conn_), events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
      if (rc > 0) return true;
    }
  };
  // PQflush returns 1 while output is still queued. Input is consumed between waits so a server
  // writing back cannot stall the send.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed < 0) return error_from(nullptr);
    if (flushed == 0) break;
    if (!wait(POLLIN | POLLOUT)) return give_up();
    if (!PQconsumeInput(conn_)) return error_from(nullptr);
  }
  PGresult* first = nullptr;
  // Results are read until PQgetResult returns null, which libpq needs before the next command.
  // Only the first is kept; the rest are cleared.
  for (;;) {
    while (PQisBusy(conn_)) {
      if (!wait(POLLIN)) {
        if (first != nullptr) PQclear(first);
        return give_up();
      }
      if (!PQconsumeInput(conn_)) break;
    }
    PGresult* r = PQgetResult(conn_);
    if (r == nullptr) break;
    if (first == nullptr) {
      first = r;
    } else {
      PQclear(r);
    }
  }
  return first;
}

Result<std::shared_ptr<const pg_result>> Connection::run(std::string_view sql,
                                                         std::span<const Param> params,
                                                         std::optional<Deadline> deadline) {
  if (conn_ == nullptr) return Error::client("connection closed", true);
  std::string text(sql);
  // Parameters and results both travel in binary (format 1). A null parameter is a null value
  // pointer, and libpq ignores its length.
  std::vector<::Oid> types(params.size());
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size());
  std::vector<int> formats(params.size(), 1);
  for (std::size_t i = 0; i < params.size(); ++i) {
    types[i] = params[i].type();
    values[i] = params[i].is_null() ? nullptr : params[i].bytes().data();
    lengths[i] = static_cast<int>(params[i].bytes().size());
  }
  PGresult* r = nullptr;
  // Without a deadline the call blocks in PQexecParams. With one, the query is sent in
  // non-blocking mode and awaited with poll. Blocking mode is restored unless the session was
  // closed on time-out.
  if (!deadline) {
    r = PQexecParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                     values.data(), lengths.data(), formats.data(), 1);
  } else {
    if (PQsetnonblocking(conn_, 1) != 0 ||
        !PQsendQueryParams(conn_, text.c_str(), static_cast<int>(params.size()), types.data(),
                           values.data(), lengths.data(), formats.data(), 1)) {
      return error_from(nullptr);
    }
    auto got = await_result(*deadline);
    if (conn_ != nullptr) PQsetnonblocking(conn_, 0);
    if (!got.ok()) return std::move(got).error();
    r = *got;
  }
  // Wrapped before the null check so the result is cleared on every path below.
  auto res = own(r);
  if (r == nullptr) return error_from(nullptr);
  ExecStatusType st = PQresultStatus(r);
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) return res;
  if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR) return error_from(r);
  return Error::client(std::string("unexpected result status ") + PQresStatus(st));
}

Result<std::uint64_t> Connection::execute(std::string_view sql, std::span<const Param> params) {
  auto r = run(sql, params);
  if (!r.ok()) return std::move(r).error();
  return affected_rows(r->get());
}

Result<std::uint64_t> Connection::execute_until(Deadline deadline, std::string_view sql,
                                                std::initializer_list<Param> params) {
  auto r = run(sql, std::span<const Param>(params.begin(), params.size()), deadline);
  if (!r.ok()) return std::move(r).error();
  return affected_rows(r->get());
}

Result<Rows> Connection::query(std::string_view sql, std::span<const Param> params) {
  auto r = run(sql, params);
  if (!r.ok()) return std::move(r).error();
  return Rows(std::move(*r));
}

Result<Row> Connection::query_one(std::string_view sql, std::span<const Param> params) {
  auto r = query(sql, params);
  if (!r.ok()) return std::move(r).error();
  if (r->size() != 1) {
    return Error::type("query returned " + std::to_string(r->size()) +
                       " rows, expected exactly one");
  }
  return (*r)[0];
}

Result<std::optional<Row>> Connection::query_opt(std::string_view sql,
                                                 std::span<const Param> params) {
  auto r = query(sql, params);
  if (!r.ok()) return std::move(r).error();
  if (r->size() > 1) {
    return Error::type("query returned " + std::to_string(r->size()) +
                       " rows, expected at most one");
  }
  if (r->empty()) return std::optional<Row>();
  return std::optional<Row>((*r)[0]);
}

// Results are read to the end even after an error, so the connection is ready for the next
// statement; only the first error is kept.
Status Connection::batch(std::string_view sql) {
  if (conn_ == nullptr) return Error::client("connection closed", true);
  std::string text(sql);
  if (!PQsendQuery(conn_, text.c_str())) return error_from(nullptr);
  std::optional<Error> first;
  while (PGresult* r = PQgetResult(conn_)) {
    auto res = own(r);
    ExecStatusType st = PQresultStatus(r);
    if (first) continue;
    if (st == PGRES_FATAL_ERROR || st == PGRES_NONFATAL_ERROR) {
      first = error_from(r);
    } else if (st == PGRES_COPY_IN || st == PGRES_COPY_OUT || st == PGRES_COPY_BOTH) {
      // COPY is not spoken here; end it so the connection stays usable.
      first = Error::client("COPY is not supported in a batch");
      // Ending COPY IN with an error message makes the server fail it and send the remaining
      // results. For COPY BOTH, or once the connection is bad, the loop stops instead.
      if (st == PGRES_COPY_IN) PQputCopyEnd(conn_, "not supported");
      if (st == PGRES_COPY_BOTH || PQstatus(conn_) == CONNECTION_BAD) break;
    }
  }
  if (first) return std::move(*first);
  return Status::Ok();
}

Result<Transaction> Connection::begin(std::string_view sql) {
  Status s = batch(sql);
  if (!s.ok()) return std::move(s).error();
  return Transaction(this);
}

Status Connection::listen(std::string_view channel) {
  return batch("LISTEN " + quote_ident(channel));
}

Result<std::vector<Notification>> Connection::take_notifications() {
  if (conn_ == nullptr) return Error::client("connection closed", true);
  // Read everything available; with TLS, decrypted records may wait inside the TLS library where
  // the socket no longer shows them.
  for (int i = 0; i < 1024; ++i) {
    if (!PQconsumeInput(conn_)) return error_from(nullptr);
    auto* ssl = static_cast<SSL*>(PQsslStruct(conn_, "OpenSSL"));
    if (ssl == nullptr || SSL_pending(ssl) <= 0) break;
  }
  std::vector<Notification> out;
  // Each notification is copied, then freed with PQfreemem. A null name or payload becomes an
  // empty string.
  while (PGnotify* n = PQnotifies(conn_)) {
    out.push_back(Notification{n->relname ? n->relname : "", n->extra ? n->extra : "", n->be_pid});
    PQfreemem(n);
  }
  if (PQstatus(conn_) == CONNECTION_BAD) {
    if (!out.empty()) return out;  // deliver what arrived; the next call reports the end
    return error_from(nullptr);
  }
  return out;
}

bool Connection::is_closed() const {
  return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD;
}

// Polls with zero timeout and consumes what is readable, up to 64 rounds. No data or EINTR means
// alive; POLLNVAL, a failed read or a bad status means closed. A socket still busy after 64 rounds
// falls back to the status.
bool Connection::check_alive() {
  if (is_closed()) return false;
  for (int i = 0; i < 64; ++i) {
    pollfd p{PQsocket(conn_), POLLIN, 0};
    int rc = ::poll(&p, 1, 0);
    if (rc < 0) return errno == EINTR ? true : false;
    if (rc == 0) return true;
    if (p.revents & POLLNVAL) return false;
    if (!PQconsumeInput(conn_) || PQstatus(conn_) == CONNECTION_BAD) return false;
  }
  return !is_closed();
}

bool Connection::in_failed_transaction() const {
  return conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_INERROR;
}

bool Connection::is_idle() const {
  return conn_ != nullptr && PQtransactionStatus(conn_) == PQTRANS_IDLE;
}

int Connection::backend_pid() const {
  return conn_ ? PQbackendPID(conn_) : 0;
}
int Connection::socket() const {
  return conn_ ? PQsocket(conn_) : -1;
}
bool Connection::uses_tls() const {
  return conn_ && PQsslInUse(conn_);
}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->batch("ROLLBACK");
}

Status Transaction::commit() {
  // The pointer is cleared first, so neither the destructor nor a second commit() or rollback()
  // touches the connection again.
  Connection* c = conn_;
  conn_ = nullptr;
  if (c == nullptr) return Error::client("transaction already ended");
  // COMMIT of a transaction that already failed answers "ROLLBACK" without an error; that must
  // not pass for a commit.
  bool failed = c->in_failed_transaction();
  Status s = c->batch("COMMIT");
  if (!s.ok()) return s;
  if (failed) {
    return Error::client("the transaction was rolled back at COMMIT: an earlier statement failed");
  }
  return Status::Ok();
}

Status Transaction::rollback() {
  Connection* c = conn_;
  conn_ = nullptr;
  if (c == nullptr) return Error::client("transaction already ended");
  return c->batch("ROLLBACK");
}

}  // namespace vantrel::pg
