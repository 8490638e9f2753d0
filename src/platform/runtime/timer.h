// Cancellable sleeps and one-shot timers.
//
// sleep_for/sleep_until block the calling thread and wake early when the token is cancelled.
// run_after runs a callback on the process's timer thread (started on first use) after a delay;
// the returned Timer cancels it when destroyed. Timer callbacks run one at a time on that one
// thread, so they must be short: hand anything that blocks to a Pool.
//
// Threads: all functions may be called from any thread; a Timer handle belongs to one owner.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/runtime/cancel.h"

namespace vantrel::rt {

// True when the full time elapsed, false as soon as the token is cancelled.
inline bool sleep_for(std::chrono::nanoseconds d,
                      const CancelToken& token = CancelToken::current()) {
  return token.wait_for(d);
}
inline bool sleep_until(std::chrono::steady_clock::time_point deadline,
                        const CancelToken& token = CancelToken::current()) {
  return token.wait_until(deadline);
}

namespace detail {
struct TimerEntry;
}

class Timer {
 public:
  Timer() = default;
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // True when the callback will never run (it was still pending). When it is running, waits for
  // it to return (unless called from the callback itself) and returns false; false too when it
  // already ran or the handle is empty.
  bool cancel();

 private:
  friend Timer run_after(std::chrono::nanoseconds delay, std::function<void()> fn);
  std::shared_ptr<detail::TimerEntry> entry_;
};

// Runs fn once on the timer thread after `delay`. After shutdown_runtime() fn never runs.
[[nodiscard]] Timer run_after(std::chrono::nanoseconds delay, std::function<void()> fn);

namespace detail {
// Used by shutdown_runtime(): stop the timer thread (pending timers never fire) and wait for it.
void request_stop_timers();
bool wait_timers_stopped(std::chrono::steady_clock::time_point deadline);
}  // namespace detail

}  // namespace vantrel::rt
