// Thread pools and the three process-wide pools every operation runs on.
//
// A Pool runs submitted closures on threads it starts on demand, up to max_threads; a thread
// idle for idle_timeout retires (down to min_threads). Beyond the cap, work queues in FIFO
// order. Waiting on a queued task runs it on the waiting thread (see task.h), so a saturated
// pool slows down but never deadlocks a waiter.
//
// The process has three pools:
// - workers(): runs operation bodies (synchronous code that blocks on SQLite, libpq, files).
// - io():      runs parallel chunk transfers and other fan-out started by bodies.
// - feeders(): runs producers that feed one body through a channel (a host-file reader).
// A body may wait on io work and on its feeder; io work waits on nothing; a feeder waits only on
// the body it feeds, which is already running. So no pool can fill with threads that wait for
// work queued behind them: a feeder on workers() could (every worker a body waiting for a reader
// that cannot start), and one on io() could starve the uploads its body waits for.
//
// Shutdown: request_stop() refuses new work, cancels the tokens of every queued and running
// task and lets the threads drain the queue (cancelled tasks are destroyed unrun) and exit.
// Threads share the pool's state, so a thread that outlives the Pool object (stuck in a task
// that ignores cancellation) never touches freed memory. The process-wide pools are never
// destroyed; at process exit they are stopped and given a short grace period, after which
// exit proceeds even if a task is still blocked.
//
// Fork: in a child process every pool starts afresh (no threads, nothing queued, same options);
// work queued or running in the parent at the time of the fork is not carried over.
//
// Threads: all members may be called from any thread, including from inside tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/cancel.h"
#include "platform/runtime/task.h"

namespace vantrel::rt {

struct PoolOptions {
  std::string name = "vantrel";  // thread name prefix (at most 15 characters are kept)
  std::size_t max_threads = 64;
  std::size_t min_threads = 0;  // threads kept alive when idle (started on demand, too)
  std::chrono::milliseconds idle_timeout{10'000};
  // How long one thread that runs out of work keeps polling for more before it sleeps (zero: it
  // sleeps at once). Work submitted in that time starts without waking a thread.
  std::chrono::microseconds spin{0};
};

struct PoolStats {
  std::size_t threads = 0;  // live threads
  std::size_t idle = 0;     // threads waiting for work
  std::size_t queued = 0;   // tasks waiting for a thread (including ones already claimed)
  std::size_t peak_threads = 0;
};

namespace detail {
struct PoolCore;
// Installs the process's fork handlers (once); pools and the timer thread call it.
void watch_fork();
// In a forked child: a new timer thread on demand; the parent's pending timers never fire here.
void rebuild_timers_after_fork();
}  // namespace detail

class Pool {
 public:
  explicit Pool(PoolOptions options);
  // Stops the pool and waits for all its threads to exit (tasks are cancelled first). Never
  // destroy a pool from one of its own tasks.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Queues fn to run on a pool thread under a child of `parent` and returns its handle. After
  // request_stop(), fn is destroyed unrun and the handle reports no value.
  template <class F>
  Task<TaskValue<F>> submit(F&& fn, const CancelToken& parent = CancelToken::current()) {
    using T = TaskValue<F>;
    auto t =
        std::make_shared<detail::TaskImpl<T, std::decay_t<F>>>(parent.child(), std::forward<F>(fn));
    enqueue(t);
    return Task<T>(std::move(t));
  }

  void request_stop();
  // Waits until every thread has exited, or until the deadline (nullopt: no limit). True when
  // all threads exited.
  bool wait_stopped(std::optional<std::chrono::steady_clock::time_point> deadline);
  // request_stop() then wait_stopped() with a deadline `grace` from now.
  bool shutdown(std::chrono::milliseconds grace);

  PoolStats stats() const;
  const PoolOptions& options() const;

  // Called in a forked child, on its only thread: forgets the parent's threads and work.
  void rebuild_after_fork();

 private:
  void enqueue(std::shared_ptr<detail::TaskBase> task);

  std::shared_ptr<detail::PoolCore> core_;
};

// The process-wide pools, created on first use and never destroyed.
Pool& workers();
Pool& io();
Pool& feeders();

// Stops the process-wide pools and the timer thread, waiting at most `grace` in all. Runs by
// itself at process exit; calling it earlier is allowed (later work is refused).
void shutdown_runtime(std::chrono::milliseconds grace);

}  // namespace vantrel::rt
