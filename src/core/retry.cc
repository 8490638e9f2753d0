#include "core/retry.h"

#include "platform/runtime/cancel.h"

#include "core/log.h"

namespace vantrel::retry {

namespace {

// Sleeps for d; false when the calling body was cancelled before or during the sleep.
// Sleeps between attempts wake at once when the body is cancelled.
bool sleep_cancellable(std::chrono::nanoseconds d) {
  return rt::CancelToken::current().wait_for(d);
}

}  // namespace

std::chrono::nanoseconds jitter_at(std::chrono::nanoseconds d,
                                   std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  std::int64_t n = 0;
  if (since.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    n = (nanos % 1'000'000'000) % 1000;
  }
  const double factor = static_cast<double>(n) * 0.5 / 1000.0;
  const auto extra = static_cast<std::int64_t>(static_cast<double>(d.count()) * factor);
  return d + std::chrono::nanoseconds(extra);
}

std::chrono::nanoseconds jitter(std::chrono::nanoseconds d) {
  return jitter_at(d, std::chrono::system_clock::now());
}

namespace detail {

bool pause_before_retry(std::string_view op, int attempt, const VantrelError& error,
                        std::chrono::nanoseconds delay) {
  log::warn("backend asked to retry the transaction", {{"op", op},
                                                       {"attempt", attempt},
                                                       {"max_attempts", kMaxAttempts},
                                                       {"error", error.message()}});
  return sleep_cancellable(jitter(delay));
}

}  // namespace detail

}  // namespace vantrel::retry
