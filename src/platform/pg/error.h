// Errors of the PostgreSQL layer, returned as values (`Result<T>`, `Status`).
//
// An `Error` carries what the callers need to class a failure: the server's SQLSTATE (empty when
// the failure did not come from the server), whether the connection is closed, and which part of
// this layer failed. Messages never contain a password: texts that may echo a connection string are
// redacted before they are stored here. Values are plain data; any thread may own and move them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace vantrel::pg {

enum class ErrorKind : std::uint8_t {
  kParse,              // the connection string does not parse
  kTls,                // the trusted-certificate configuration could not be built
  kClient,             // a statement or connection failed (with or without SQLSTATE)
  kType,               // a result did not have the shape or column type the caller read
  kTimeout,            // opening a connection took longer than allowed
  kPoolCreate,         // opening a pooled connection failed; sqlstate/closed are the client's
  kPoolWaitTimeout,    // no connection became free within the wait timeout
  kPoolCreateTimeout,  // opening a pooled connection took longer than the create timeout
  kCancelled,          // the caller's stop token fired while waiting
};

// How the retry logic should treat a failure.
enum class ErrorClass : std::uint8_t { kRetryable, kUnavailable, kFatal };

struct Error {
  ErrorKind kind = ErrorKind::kClient;
  std::string message;
  std::string sqlstate;  // five characters, or empty
  bool connection_closed = false;

  // SQLSTATE 40001 or 40P01 -> retryable; 57P01, 57P02 or 57P03 (the server shutting down or
  // starting up) -> unavailable; another SQLSTATE -> fatal; none and the connection closed ->
  // unavailable; time-outs -> unavailable; anything else fatal.
  ErrorClass classify() const;
  bool retryable() const { return classify() == ErrorClass::kRetryable; }

  static Error client(std::string message, bool closed = false) {
    return Error{ErrorKind::kClient, std::move(message), {}, closed};
  }
  static Error type(std::string message) {
    return Error{ErrorKind::kType, std::move(message), {}, false};
  }
};

// A value or an Error. Small on purpose: the callers convert to their own error type at once.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : e_(std::move(error)) {}  // NOLINT: implicit by design
  static Status Ok() { return Status(); }

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

}  // namespace vantrel::pg
