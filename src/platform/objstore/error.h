// Error and Result types of the object-store clients.
//
// Every client operation returns a Result: a value or one Error. The kind tells the caller what it
// can act on (NotFound and AlreadyExists are the two answers the content store handles itself);
// the message is the client's own text and never contains credentials or request headers.
// `retryable` marks transient failures (5xx, 429, connection errors); the HTTP clients already
// retried those within their budget before returning one. Values are plain data: movable between
// threads, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace vantrel::objstore {

enum class ErrorKind {
  NotFound,          // no object at the key
  AlreadyExists,     // create-only put found an object (precondition failed)
  PermissionDenied,  // 401/403, or credentials that could not be obtained
  InvalidArgument,   // a configuration the client refuses outright (a half key pair)
  Config,            // a client that cannot be built (bad endpoint, unreadable key file)
  Transport,         // connection, TLS or time-out failure; no usable HTTP answer
  Service,           // any other error answer of the service
  Protocol,          // an answer that does not parse
  Cancelled,         // the calling body was cancelled; a transfer in flight was aborted
  Unsupported,       // the service refuses a condition the request carries as one it does not take
  NotSent,           // abandoned before any byte of it went out (its connection came too late)
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Service;
  std::string message;
  bool retryable = false;
  int http_status = 0;  // 0 when there was no HTTP answer

  static Error make(ErrorKind kind, std::string message, bool retryable = false,
                    int http_status = 0) {
    return Error{kind, std::move(message), retryable, http_status};
  }
  bool is_not_found() const { return kind == ErrorKind::NotFound; }
  bool is_already_exists() const { return kind == ErrorKind::AlreadyExists; }
};

// A value or an Error (g++ 12 has no std::expected).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}  // NOLINT: implicit on purpose

  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *e_; }
  Error&& error() && { return std::move(*e_); }

 private:
  std::optional<Error> e_;
};

using Status = Result<void>;

}  // namespace vantrel::objstore
