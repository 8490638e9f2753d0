// Cooperative cancellation.
//
// A CancelToken is a cheap, copyable handle to shared cancellation state: every copy observes the
// same cancel(). Every operation body runs under one token (set as the thread's current token by a
// CancelScope); code checks it at its suspension points and every long wait wakes on it. A token
// never forces anything: cancellation is seen only where code looks for it.
//
// Tokens form trees: child() gives a token that is cancelled with its parent but can also be
// cancelled alone. CancelToken::none() is never cancelled and costs nothing (no shared state).
//
// Thread safety: all members may be called from any thread, concurrently, on any copy.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

namespace vantrel::rt {

namespace detail {
struct CancelState;
struct CancelNode;
}  // namespace detail

class CancelCallback;

namespace detail {
// now + d, with d capped (at about a century) so that "wait forever" durations cannot overflow.
inline std::chrono::steady_clock::time_point deadline_after(std::chrono::nanoseconds d) {
  constexpr std::chrono::nanoseconds kCap = std::chrono::hours(24 * 365 * 100);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::min(d, kCap));
}
}  // namespace detail

class CancelToken {
 public:
  // A fresh token, not cancelled, cancellable through any of its copies.
  CancelToken();

  // The token that is never cancelled: cancel() on it does nothing, waits on it run their full
  // time. It allocates nothing.
  static CancelToken none();

  // The token of the body running on this thread (set by the innermost CancelScope), or none()
  // when no scope is active.
  static CancelToken current();

  // A new token cancelled when this one is (at once if this one already is); cancelling the child
  // leaves this token alone. The child of none() is an independent fresh token.
  CancelToken child() const;

  // Cancels the token and runs its callbacks (on the calling thread, in registration order).
  // Idempotent. Do not call it while holding a mutex that a cancellable wait on this token uses.
  void cancel() const;

  bool is_cancelled() const;

  // False only for none() and copies of it.
  bool can_be_cancelled() const { return state_ != nullptr; }

  // Sleeps for d, waking early on cancellation. True when the full time elapsed, false as soon as
  // the token is (or already was) cancelled.
  bool wait_for(std::chrono::nanoseconds d) const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;

  // Registers fn to run once on cancellation. If the token is already cancelled, fn runs now on
  // the calling thread. The callback is deregistered when the returned object is destroyed; see
  // CancelCallback for the guarantee it gives. fn must not throw.
  [[nodiscard]] CancelCallback on_cancel(std::function<void()> fn) const;

  friend bool operator==(const CancelToken& a, const CancelToken& b) {
    return a.state_ == b.state_;
  }

 private:
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

// RAII registration of a cancel callback. Destroying (or reset()) it removes the callback; if the
// callback is running on another thread at that moment, the destructor waits for it to return,
// so whatever the callback refers to may be freed right after. Destroying it from inside the
// callback itself is allowed. Movable, not copyable.
class CancelCallback {
 public:
  CancelCallback();
  CancelCallback(CancelCallback&& other) noexcept;
  CancelCallback& operator=(CancelCallback&& other) noexcept;
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  ~CancelCallback();

  void reset();

 private:
  friend class CancelToken;
  std::shared_ptr<detail::CancelState> state_;
  std::unique_ptr<detail::CancelNode> node_;
};

// Sets the calling thread's current token for its lifetime, restoring the previous one after.
// Scopes nest; create and destroy a scope on the same thread.
class CancelScope {
 public:
  explicit CancelScope(CancelToken token);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  CancelToken token_;
  const CancelToken* previous_;
};

}  // namespace vantrel::rt
