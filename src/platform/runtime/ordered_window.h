// OrderedWindow<T>: runs tasks in parallel on a pool, at most `limit` started and not yet
// delivered, and delivers their results strictly in push order. It is the engine of chunk
// uploads and fetches: a result that completed early still holds its place in the window until
// every earlier one has been delivered.
//
// Errors are values: T is any result type, and the optional predicate is_error(const T&) says
// which values are failures (for a Result<U>, `[](const Result<U>& r) { return !r.ok(); }`).
// The predicate is called on pool threads concurrently, so it must be a pure function.
//  - When any task completes with an error, no further task is started (push() returns false);
//    tasks already started keep running so that the results before the error can be delivered.
//  - pop() delivers results in order, up to and including the first error in that order. After
//    delivering an error the window is stopped: the tasks behind it are cancelled and abandoned,
//    empty() turns true and later pushes are refused.
//  - A task that throws stops the window the same way; pop() rethrows the exception.
//
// Typical consumer:
//   OrderedWindow<Result<Ref>> w(limit, is_err);
//   for (each request) { if (w.full()) take(w.pop()); if (!w.push(task)) break; }
//   while (!w.empty()) take(w.pop());          // take() stops at the first error or nullopt
//
// Cancellation: tasks run under children of the window's token (by default the creating
// thread's current token) and pop() waits on it. The destructor cancels every task not yet
// delivered and waits for the ones that already started to return, so tasks may safely refer to
// memory owned by the window's owner (the caller's buffer, for example).
//
// Threads: a window belongs to one consumer thread; its tasks run on the pool.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/runtime/cancel.h"
#include "platform/runtime/pool.h"
#include "platform/runtime/task.h"

namespace vantrel::rt {

template <class T>
class OrderedWindow {
 public:
  using IsError = std::function<bool(const T&)>;

  // A window of `limit` tasks (at least 1) on `pool`, io() when null.
  explicit OrderedWindow(std::size_t limit, IsError is_error = nullptr, Pool* pool = nullptr,
                         CancelToken token = CancelToken::current())
      : limit_(limit == 0 ? 1 : limit),
        pool_(pool != nullptr ? pool : &io()),
        token_(std::move(token)),
        shared_(std::make_shared<Shared>()) {
    shared_->is_error = std::move(is_error);
  }

  ~OrderedWindow() {
    stop();
    for (const Task<T>& t : abandoned_)
      t.join(CancelToken::none());
  }

  OrderedWindow(const OrderedWindow&) = delete;
  OrderedWindow& operator=(const OrderedWindow&) = delete;

  std::size_t limit() const { return limit_; }
  // Tasks pushed and not yet delivered.
  std::size_t size() const { return slots_.size(); }
  bool full() const { return slots_.size() >= limit_; }
  bool empty() const { return slots_.empty(); }
  // True once a task failed or the window stopped: pushes are refused from then on.
  bool stopped() const { return stopped_ || shared_->failed.load(std::memory_order_acquire); }

  // Starts `task` (a callable returning T) on the pool. Returns false, without starting it, when
  // the window has stopped. Pushing into a full window is a programming error (logic_error).
  template <class F>
  bool push(F&& task) {
    if (full()) throw std::logic_error("OrderedWindow::push on a full window");
    if (stopped()) return false;
    slots_.push_back(pool_->submit(
        [shared = shared_, fn = std::forward<F>(task)]() mutable -> T {
          try {
            T r = fn();
            if (shared->is_error && shared->is_error(r)) {
              shared->failed.store(true, std::memory_order_release);
            }
            return r;
          } catch (...) {
            shared->failed.store(true, std::memory_order_release);
            throw;
          }
        },
        token_));
    return true;
  }

  // The next result in push order, waiting for it if needed (if no pool thread has started it
  // yet, it runs on this thread). nullopt when the window is empty, when its token is cancelled,
  // or when the task ended without running (its pool stopped); the window is stopped then.
  std::optional<T> pop() {
    if (slots_.empty()) return std::nullopt;
    std::optional<T> r;
    try {
      r = slots_.front().wait(token_);
    } catch (...) {
      slots_.pop_front();
      stop();
      throw;
    }
    if (!r) {
      stop();
      return std::nullopt;
    }
    slots_.pop_front();
    if (shared_->is_error && shared_->is_error(*r)) stop();
    return r;
  }

  // Cancels every task not yet delivered and refuses further pushes. Does not wait.
  void stop() {
    stopped_ = true;
    for (Task<T>& t : slots_) {
      t.cancel();
      abandoned_.push_back(std::move(t));
    }
    slots_.clear();
  }

 private:
  struct Shared {
    IsError is_error;
    std::atomic<bool> failed{false};
  };

  const std::size_t limit_;
  Pool* const pool_;
  const CancelToken token_;
  std::shared_ptr<Shared> shared_;
  std::deque<Task<T>> slots_;
  // Cancelled tasks the destructor still waits for.
  std::vector<Task<T>> abandoned_;
  bool stopped_ = false;
};

}  // namespace vantrel::rt
