// The retry helper: runs one whole attempt of a mutating operation again when the backend reports
// a transient failure (a Backend error of class Retryable or Unavailable), up to 5 attempts with a
// jittered backoff of 2, 4, 8 and 16 ms. Every other error, and the fifth transient one, reaches
// the caller unchanged. Before each retry it logs the warning "backend asked to retry the
// transaction" with the fields op, attempt, max_attempts and error.
//
// Holds no lock across attempts or sleeps; concurrent callers retry independently. A cancelled
// caller stops at the next sleep: the sleep wakes at once and the loop returns
// VantrelError::cancelled().
#pragma once

#include <chrono>
#include <string_view>
#include <type_traits>

#include "core/error.h"
#include "core/result.h"

namespace vantrel::retry {

inline constexpr int kMaxAttempts = 5;
inline constexpr std::chrono::nanoseconds kFirstDelay = std::chrono::milliseconds(2);

// The delay to sleep for a backoff of d: d stretched by a factor from 0 to 0.4995 taken from the
// wall clock's sub-second nanoseconds modulo 1000 (d itself when the clock reads before 1970).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds d);
// The same for a given wall-clock reading.
std::chrono::nanoseconds jitter_at(std::chrono::nanoseconds d,
                                   std::chrono::system_clock::time_point now);

namespace detail {
// Logs the retry warning for a failed attempt, then sleeps jitter(delay) unless cancelled.
// Returns false when the caller was cancelled.
bool pause_before_retry(std::string_view op, int attempt, const VantrelError& error,
                        std::chrono::nanoseconds delay);
}  // namespace detail

// Runs attempt() (a callable returning a Result, started afresh each time: it re-resolves paths,
// re-reads rows and opens its own transaction) until it succeeds, fails with an error that is not
// retried, or has run kMaxAttempts times; returns the outcome of the last attempt run. op names
// the operation in the log event ("write", "remove", "rename", ...).
template <class F>
auto retrying(std::string_view op, F&& attempt) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  static_assert(is_result_v<R>, "a retried attempt returns a Result");
  std::chrono::nanoseconds delay = kFirstDelay;
  for (int n = 1;; ++n) {
    R outcome = attempt();
    if (outcome.ok() || n == kMaxAttempts || !outcome.error().is_retryable()) return outcome;
    if (!detail::pause_before_retry(op, n, outcome.error(), delay)) {
      return VantrelError::cancelled();
    }
    delay *= 2;
  }
}

}  // namespace vantrel::retry
