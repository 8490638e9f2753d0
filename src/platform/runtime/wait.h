// Condition-variable waits that wake on cancellation.
//
// wait(lk, cv, token, pred) is cv.wait(lk, pred) that also returns when the token is cancelled.
// It returns pred() as last seen: true when the condition holds, false when the wait ended by
// cancellation (or, for wait_until, by the deadline) with the condition still false.
//
// To wake a sleeping waiter, cancellation locks the waiter's mutex briefly and notifies the
// condition variable; so never call CancelToken::cancel() while holding that same mutex. While
// setting up and tearing down the wake-up the helper releases the lock for a moment, but it
// decides the result only once the lock is held for good: a true result means the condition
// holds as the caller gets the lock back.
//
// Threads: any thread; the lock must be held by the caller on entry and is held on return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/runtime/cancel.h"

namespace vantrel::rt {

namespace detail {

// Registers, for its lifetime, a cancel callback that notifies cv under the waiter's mutex.
// Registration and deregistration happen without the lock held: the callback takes that lock,
// and deregistration may wait for a running callback.
class CvWake {
 public:
  CvWake(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const CancelToken& token)
      : lk_(lk) {
    std::mutex* mu = lk.mutex();
    lk_.unlock();
    reg_ = token.on_cancel([mu, &cv] {
      { std::lock_guard g(*mu); }
      cv.notify_all();
    });
    lk_.lock();
  }
  ~CvWake() {
    lk_.unlock();
    reg_.reset();
    lk_.lock();
  }
  CvWake(const CvWake&) = delete;
  CvWake& operator=(const CvWake&) = delete;

 private:
  std::unique_lock<std::mutex>& lk_;
  CancelCallback reg_;
};

}  // namespace detail

// The wake-up's registration and teardown release the lock for a moment, so the condition is
// decided only after the teardown, with the lock held until the caller gets it back: a condition
// seen true inside and changed by another thread in that moment is waited for again.
template <class Pred>
bool wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, const CancelToken& token,
          Pred pred) {
  if (pred()) return true;
  if (!token.can_be_cancelled()) {
    cv.wait(lk, pred);
    return true;
  }
  for (;;) {
    {
      detail::CvWake wake(lk, cv, token);
      while (!pred() && !token.is_cancelled())
        cv.wait(lk);
    }
    if (pred()) return true;
    if (token.is_cancelled()) return false;
  }
}

template <class Pred>
bool wait_until(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                const CancelToken& token, std::chrono::steady_clock::time_point deadline,
                Pred pred) {
  if (pred()) return true;
  if (!token.can_be_cancelled()) return cv.wait_until(lk, deadline, pred);
  for (;;) {
    bool timed_out = false;
    {
      detail::CvWake wake(lk, cv, token);
      while (!pred() && !token.is_cancelled()) {
        if (cv.wait_until(lk, deadline) == std::cv_status::timeout) {
          timed_out = true;
          break;
        }
      }
    }
    if (pred()) return true;
    if (timed_out || token.is_cancelled()) return false;
  }
}

template <class Pred>
bool wait_for(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
              const CancelToken& token, std::chrono::nanoseconds d, Pred pred) {
  return wait_until(lk, cv, token, detail::deadline_after(d), pred);
}

}  // namespace vantrel::rt
