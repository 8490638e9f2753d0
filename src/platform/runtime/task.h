// Task<T>: the handle of one closure submitted to a Pool, from which its result is waited for.
//
// Each task runs under its own CancelToken (a child of the token it was submitted with), set as
// the running thread's current token. A task whose token is cancelled before it starts never
// runs: its closure is destroyed unrun. Waiting on a task that no thread has started yet runs it
// on the waiting thread, so a wait always makes progress however busy the pool is (this is what
// keeps nested waits and saturated pools free of deadlock).
//
// Exceptions thrown by the closure are caught and rethrown by wait(). Dropping a Task handle
// neither cancels nor waits for the task.
//
// Threads: a Task handle may be copied and used from any thread; the value is taken once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/runtime/cancel.h"

namespace vantrel::rt {

// The value of a task whose closure returns void.
using Unit = std::monostate;

class Pool;

namespace detail {

class TaskBase {
 public:
  explicit TaskBase(CancelToken token) : token_(std::move(token)) {}
  virtual ~TaskBase() = default;
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;

  // Claims and runs the task on this thread (or discards it when its token is cancelled).
  // Returns false when another thread claimed it first.
  bool execute();

  // Waits until the task has ended, running it here if it is unclaimed. False when the waiter's
  // token was cancelled first.
  bool wait_done(const CancelToken& waiter);

  bool done() const { return phase_.load(std::memory_order_acquire) == kDone; }
  bool unclaimed() const { return phase_.load(std::memory_order_acquire) == kQueued; }
  const CancelToken& token() const { return token_; }

 protected:
  // Runs the closure and stores its value (under mu_ is not needed: only the claimer writes,
  // and readers wait for done()).
  virtual void invoke() = 0;
  // Destroys the closure.
  virtual void discard() = 0;

  std::mutex mu_;
  std::exception_ptr error_;

 private:
  friend struct TaskFinish;
  void finish();

  enum : int { kQueued, kRunning, kDone };
  std::atomic<int> phase_{kQueued};
  CancelToken token_;
  std::condition_variable cv_;
};

template <class T>
class TaskResult : public TaskBase {
 public:
  using TaskBase::TaskBase;

  // Rethrows the closure's exception; otherwise moves the value out (once).
  std::optional<T> take() {
    std::lock_guard lk(this->mu_);
    if (this->error_) std::rethrow_exception(this->error_);
    std::optional<T> v = std::move(value_);
    value_.reset();
    return v;
  }

 protected:
  std::optional<T> value_;
};

template <class T, class F>
class TaskImpl final : public TaskResult<T> {
 public:
  TaskImpl(CancelToken token, F fn) : TaskResult<T>(std::move(token)), fn_(std::move(fn)) {}

 private:
  void invoke() override {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      std::invoke(*fn_);
      this->value_.emplace();
    } else {
      this->value_.emplace(std::invoke(*fn_));
    }
  }
  void discard() override { fn_.reset(); }

  std::optional<F> fn_;
};

template <class F>
using InvokeResult = std::invoke_result_t<std::decay_t<F>&>;

}  // namespace detail

// The value type of a task running F: F's result, or Unit for void.
template <class F>
using TaskValue =
    std::conditional_t<std::is_void_v<detail::InvokeResult<F>>, Unit, detail::InvokeResult<F>>;

template <class T>
class Task {
 public:
  Task() = default;

  bool valid() const { return state_ != nullptr; }
  bool done() const { return state_->done(); }

  // Cancels the task's own token: unstarted, it will never run; running, it sees cancellation.
  void cancel() const { state_->token().cancel(); }
  const CancelToken& token() const { return state_->token(); }

  // Waits until the task has ended (running it here if no thread has started it) and returns
  // its value, or rethrows its exception. Returns nullopt when the waiter's token is cancelled
  // first, when the task ended without running (cancelled before it started, pool shut down),
  // or when the value was already taken by an earlier wait().
  std::optional<T> wait(const CancelToken& waiter = CancelToken::current()) const {
    if (!state_->wait_done(waiter)) return std::nullopt;
    return state_->take();
  }

  // Waits until the task has ended like wait(), leaving its value and exception in place. False
  // when the waiter's token was cancelled first.
  bool join(const CancelToken& waiter = CancelToken::current()) const {
    return state_->wait_done(waiter);
  }

 private:
  friend class Pool;
  explicit Task(std::shared_ptr<detail::TaskResult<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::TaskResult<T>> state_;
};

}  // namespace vantrel::rt
