#include "platform/runtime/task.h"

#include <cxxabi.h>

#include "platform/runtime/wait.h"

namespace vantrel::rt::detail {

// Ends a claimed task on every way out of execute(), including the forced unwind of a thread
// that is terminated inside the closure: the closure is destroyed and waiters are woken.
struct TaskFinish {
  TaskBase* task;
  ~TaskFinish() {
    task->discard();
    task->finish();
  }
};

bool TaskBase::execute() {
  int expected = kQueued;
  if (!phase_.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel)) return false;
  TaskFinish finish{this};
  if (token_.is_cancelled()) return true;
  CancelScope scope(token_);
  try {
    invoke();
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must keep unwinding
  } catch (...) {
    error_ = std::current_exception();
  }
  return true;
}

void TaskBase::finish() {
  {
    std::lock_guard lk(mu_);
    phase_.store(kDone, std::memory_order_release);
  }
  cv_.notify_all();
}

bool TaskBase::wait_done(const CancelToken& waiter) {
  if (done()) return true;
  if (waiter.is_cancelled()) return false;
  if (unclaimed() && execute()) return true;
  std::unique_lock lk(mu_);
  return rt::wait(lk, cv_, waiter, [&] { return phase_.load(std::memory_order_relaxed) == kDone; });
}

}  // namespace vantrel::rt::detail
