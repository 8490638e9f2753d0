/*
 * Exercises Pool and Task through their public interface: results and exceptions, growth up to the
 * cap and retirement of idle threads, cancellation, waiters running queued tasks, nested pools,
 * polling threads, shutdown, process exit and fork. Many tests park tasks on a Gate until the test
 * opens it, which keeps a known number of threads busy so that stats() and task states can be
 * checked at a fixed point. Conditions reached by other threads are polled with eventually()
 * rather than read once.
 */
#include "platform/runtime/pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"
#include "platform/runtime/timer.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::kPrompt;

// Spin stays at its default of zero, so idle threads sleep at once unless a test sets it.
PoolOptions small(std::size_t max, std::chrono::milliseconds idle = 10s, std::size_t min = 0) {
  return PoolOptions{"test-pool", max, min, idle};
}

TEST(Pool, ReturnsValuesAndRethrowsExceptions) {
  Pool pool(small(2));
  Task<int> a = pool.submit([] { return 41 + 1; });
  Task<Unit> b = pool.submit([] {});
  Task<std::string> c = pool.submit([]() -> std::string { throw std::runtime_error("boom"); });
  EXPECT_EQ(a.wait(), 42);
  // take() moves the value out and resets it, so a second wait finds nothing.
  EXPECT_EQ(a.wait(), std::nullopt);  // the value is taken once
  EXPECT_TRUE(b.wait().has_value());
  // The exception stays stored in error_, so take() rethrows it, and the task counts as done.
  EXPECT_THROW(c.wait(), std::runtime_error);
  EXPECT_TRUE(c.done());
}

TEST(Pool, GrowsToItsCapAndRetiresIdleThreads) {
  Pool pool(small(4, 20ms));
  Gate gate;
  std::atomic<int> running{0}, most{0};
  std::vector<Task<Unit>> tasks;
  // With a cap of 4, enqueue spawns only while threads < max_threads, so four tasks run and eight
  // stay in the queue.
  for (int i = 0; i < 12; ++i) {
    tasks.push_back(pool.submit([&] {
      int now = ++running;
      int seen = most.load();
      // Records the highest concurrency seen; on failure compare_exchange_weak reloads `seen` and
      // the loop retries.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      gate.wait();
      --running;
    }));
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 4; }));
  EXPECT_EQ(pool.stats().threads, 4u);
  // The eight tasks beyond the cap are still queued while the gate is closed.
  EXPECT_GE(pool.stats().queued, 8u);
  gate.open();
  for (auto& t : tasks)
    EXPECT_TRUE(t.join(CancelToken::none()));
  EXPECT_EQ(most.load(), 4);
  EXPECT_EQ(pool.stats().peak_threads, 4u);
  // With min_threads 0 and a 20 ms idle timeout, every thread retires.
  EXPECT_TRUE(eventually([&] { return pool.stats().threads == 0; }));

  // Retired threads come back on demand.
  EXPECT_EQ(pool.submit([] { return 7; }).wait(), 7);
}

TEST(Pool, KeepsMinThreadsWhenIdle) {
  // Cap 4, idle timeout 5 ms, minimum 2.
  Pool pool(small(4, 5ms, 2));
  Gate gate;
  std::vector<Task<Unit>> tasks;
  for (int i = 0; i < 4; ++i)
    tasks.push_back(pool.submit([&] { gate.wait(); }));
  ASSERT_TRUE(eventually([&] { return pool.stats().threads == 4; }));
  gate.open();
  for (auto& t : tasks)
    t.join();
  // Two threads retire. next_task uncounts each retiring thread under the lock, so threads that
  // time out together stop at the minimum.
  ASSERT_TRUE(eventually([&] { return pool.stats().threads == 2; }));
  std::this_thread::sleep_for(50ms);  // many idle timeouts later
  EXPECT_EQ(pool.stats().threads, 2u);
}

TEST(Pool, TaskCancelledBeforeStartNeverRuns) {
  Pool pool(small(1));
  Gate gate;
  // The only thread is held, so the next task stays queued.
  Task<Unit> blocker = pool.submit([&] { gate.wait(); });
  std::atomic<bool> ran{false};
  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  Task<Unit> victim = pool.submit([&ran, owned = std::move(owned)] { ran = true; });
  // The token is cancelled before any thread claims the task, so execute() returns at once and
  // TaskFinish discards the closure.
  victim.cancel();
  gate.open();
  EXPECT_EQ(victim.wait(), std::nullopt);
  EXPECT_TRUE(victim.done());
  EXPECT_FALSE(ran.load());
  // discard() resets fn_, which releases the captured shared_ptr.
  EXPECT_TRUE(watch.expired());  // the closure was destroyed unrun
  blocker.join();
}

TEST(Pool, WaitingRunsAQueuedTaskOnTheWaiter) {
  Pool pool(small(1));
  Gate gate;
  Task<Unit> blocker = pool.submit([&] { gate.wait(); });
  Task<std::thread::id> queued = pool.submit([] { return std::this_thread::get_id(); });
  // The pool's one thread is held by blocker, so wait_done() claims the queued task and runs it on
  // the test thread.
  EXPECT_EQ(queued.wait(), std::this_thread::get_id());
  gate.open();
  blocker.join();
}

TEST(Pool, TasksSeeTheirSubmittersCancellation) {
  Pool pool(small(2));
  CancelToken body;
  Gate started;
  Task<bool> t = pool.submit(
      [&] {
        started.open();
        return CancelToken::current().wait_for(1h);
      },
      body);
  started.wait();
  body.cancel();
  EXPECT_EQ(t.wait(CancelToken::none()), false);
}

TEST(Pool, WaitIsCancellable) {
  Pool pool(small(2));
  Gate started, gate;
  Task<Unit> t = pool.submit(
      [&] {
        started.open();
        gate.wait();
      },
      CancelToken::none());
  started.wait();
  CancelToken waiter;
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    waiter.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // The waiter's cancellation ends only the wait; the task keeps running, so done() stays false.
  EXPECT_EQ(t.wait(waiter), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_FALSE(t.done());
  canceller.join();
  gate.open();
  EXPECT_TRUE(t.wait(CancelToken::none()).has_value());
}

// 64 bodies share 8 threads and each waits on 16 parts on 2 threads; waits run unclaimed parts
// themselves, so no thread waits on work stuck behind it.
TEST(Pool, ManyBodiesWaitingOnIoWorkDoNotDeadlock) {
  Pool bodies(small(8));
  Pool fanout(small(2));
  std::vector<Task<long>> results;
  for (int b = 0; b < 64; ++b) {
    results.push_back(bodies.submit([&fanout, b] {
      std::vector<Task<long>> parts;
      for (int i = 0; i < 16; ++i) {
        parts.push_back(fanout.submit([b, i] {
          if (i % 5 == 0) std::this_thread::sleep_for(50us);
          return static_cast<long>(b * 100 + i);
        }));
      }
      long sum = 0;
      for (auto& p : parts)
        sum += p.wait().value();
      return sum;
    }));
  }
  for (int b = 0; b < 64; ++b) {
    // Parts return b*100+i, so the sum is 16*b*100 plus 0+…+15=120; for example, b=2 gives 3320.
    EXPECT_EQ(results[b].wait(), 16L * b * 100 + 120);
  }
}

// A thread that runs out of work polls for more before it sleeps: work submitted while it polls,
// just after it gave up, or in bursts larger than what one poller takes must all still run, and
// a stop must not wait for the polling to end.
TEST(Pool, PollingThreadsLoseNoWorkAndStopPromptly) {
  // A gap of 0 submits while a thread polls, and 2000 us comes after a 500 us spin has ended;
  // bursts of 1 to 3 tasks exceed what one poller takes.
  for (const auto gap : {0us, 20us, 2000us}) {
    SCOPED_TRACE(gap.count());
    PoolOptions o = small(4);
    o.spin = 500us;
    Pool pool(o);
    std::atomic<int> ran{0};
    int submitted = 0;
    for (int round = 0; round < 50; ++round) {
      std::vector<Task<Unit>> burst;
      for (int i = 0; i < 1 + round % 3; ++i, ++submitted)
        burst.push_back(pool.submit([&] { ++ran; }));
      for (auto& t : burst)
        ASSERT_TRUE(eventually([&] { return t.done(); }));
      std::this_thread::sleep_for(gap);
    }
    EXPECT_EQ(ran.load(), submitted);
  }

  PoolOptions o = small(2);
  // With an hour of spin, shutdown still returns promptly, because spin_for_work checks `stopping`
  // on every round.
  o.spin = 1h;
  Pool pool(o);
  EXPECT_EQ(pool.submit([] { return 5; }).wait(), 5);
  EXPECT_TRUE(pool.shutdown(kPrompt));
}

TEST(Pool, ShutdownCancelsRunningWorkAndRefusesNewWork) {
  Pool pool(small(4));
  std::vector<Task<bool>> sleepers;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; ++i) {
    sleepers.push_back(pool.submit([&] {
      ++started;
      return CancelToken::current().wait_for(1h);
    }));
  }
  ASSERT_TRUE(eventually([&] { return started.load() == 3; }));
  // request_stop cancels the running tasks' tokens, so each wait_for returns false and the threads
  // exit.
  EXPECT_TRUE(pool.shutdown(kPrompt));
  for (auto& s : sleepers)
    EXPECT_EQ(s.wait(), false);
  EXPECT_EQ(pool.stats().threads, 0u);

  auto owned = std::make_shared<int>(0);
  std::weak_ptr<int> watch = owned;
  // After the stop, enqueue cancels and executes the task at once: it is done, has no value, and
  // its closure is already destroyed.
  Task<int> late = pool.submit([owned = std::move(owned)] { return 1; });
  EXPECT_TRUE(late.done());
  EXPECT_EQ(late.wait(), std::nullopt);
  EXPECT_TRUE(watch.expired());
}

TEST(Pool, ProcessWidePoolsRun) {
  // A body on workers() waits on io() work, the nesting the process-wide pools are built for.
  Task<int> body = workers().submit([] { return io().submit([] { return 5; }).wait().value(); });
  EXPECT_EQ(body.wait(), 5);
  EXPECT_EQ(&workers(), &workers());
  EXPECT_NE(&workers(), &io());
}

TEST(PoolDeathTest, ProcessExitDoesNotHangOnRunningWork) {
  // The threadsafe style starts the child afresh, which is the style to use when the process
  // already has pool threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // One body that honours cancellation, one io task that never returns.
        workers().submit([] { CancelToken::current().wait_for(1h); });
        io().submit([] {
          Gate never;
          never.wait();
        });
        std::this_thread::sleep_for(10ms);
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "");
}

// fork() copies only the calling thread: the child's pools and timer thread must start afresh,
// whatever the parent's threads were doing (running, idle, holding a timer) at that moment.
TEST(Pool, AForkedChildRunsWorkAndTimers) {
  Pool own(small(2));
  Gate release;
  Task<Unit> running = workers().submit([&] { release.wait(); });
  Task<Unit> running_own = own.submit([&] { release.wait(); });
  EXPECT_EQ(io().submit([] { return 1; }).wait(), 1);  // leaves an idle io thread
  std::atomic<bool> parent_timer_fired{false};
  Timer pending = run_after(50ms, [&] { parent_timer_fired = true; });
  // Makes sure a worker thread exists and is busy at the moment of the fork.
  ASSERT_TRUE(eventually([&] { return workers().stats().threads > 0; }));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child with SIGALRM
    int failures = 0;
    if (workers().submit([] { return io().submit([] { return 5; }).wait().value(); }).wait() != 5)
      ++failures;
    if (own.submit([] { return 6; }).wait() != 6) ++failures;
    std::atomic<bool> fired{false};
    Timer mine = run_after(1ms, [&] { fired = true; });
    if (!eventually([&] { return fired.load(); })) ++failures;
    if (!pending.cancel()) ++failures;  // the parent's timer never fires here
    if (parent_timer_fired.load()) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  // release opens only after the child has ended, so the parent's tasks are still blocked through
  // the whole fork.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  release.open();
  running.join();
  running_own.join();
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that failed in the child";
  // The timer abandoned in the child still fires in the parent after its 50 ms.
  EXPECT_TRUE(eventually([&] { return parent_timer_fired.load(); }));
}

}  // namespace
}  // namespace vantrel::rt
