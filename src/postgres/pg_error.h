// Conversion of PostgreSQL layer errors (vantrel::pg::Error) into VantrelError.
//
// Every failure of a statement, of the pool or of result reading becomes a Backend error of origin
// metadata whose source is a PgErrorSource holding the whole pg::Error (SQLSTATE, closed flag,
// text). The class follows the client's rules: SQLSTATE 40001 and 40P01 retryable, any other
// SQLSTATE fatal, no SQLSTATE on a closed connection unavailable, pool time-outs unavailable,
// everything else fatal. A wait ended by the caller's cancellation becomes
// VantrelError::cancelled(). Pure functions over values; any thread may call them.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"
#include "core/result.h"
#include "platform/pg/error.h"

namespace vantrel::postgres {

// The pg::Error behind a Backend error. Its message never contains a password: the pg layer
// redacts texts that may echo the connection string before they reach an Error.
class PgErrorSource final : public BackendSource {
 public:
  explicit PgErrorSource(pg::Error error) : error_(std::move(error)) {}
  std::string message() const override { return error_.message; }
  const pg::Error& error() const { return error_; }

 private:
  pg::Error error_;
};

ErrorClass error_class(const pg::Error& e);

// Backend (origin metadata) carrying e, classed as above; cancellation becomes cancelled().
VantrelError pg_error(pg::Error e);

// The pg::Error inside a Backend error made by pg_error, or null.
const pg::Error* pg_source(const VantrelError& e);

// The SQLSTATE of a Backend error made by pg_error; empty for any other error.
std::string sqlstate_of(const VantrelError& e);

template <class T>
Result<T> lift(pg::Result<T> r) {
  if (!r.ok()) return pg_error(std::move(r).error());
  return std::move(r).value();
}

inline Result<void> lift(pg::Status s) {
  if (!s.ok()) return pg_error(std::move(s).error());
  return ok();
}

}  // namespace vantrel::postgres
