/*
 * Tests cancellation tokens, their callbacks, thread-current scopes and the cancellable waits from
 * wait.h, using eventually, Gate and kPrompt from test_util. Several tests cancel or deregister
 * from another thread and use kPrompt to bound how quickly a wait must wake. The last test hammers
 * a wait-then-mark-busy pattern from eight threads to check that a successful wait returns with
 * the condition still true under the lock.
 */
#include "platform/runtime/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"
#include "platform/runtime/wait.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::kPrompt;

TEST(CancelToken, CopiesShareStateAndNoneNeverCancels) {
  CancelToken a;
  CancelToken b = a;
  EXPECT_TRUE(a.can_be_cancelled());
  EXPECT_FALSE(b.is_cancelled());
  b.cancel();
  // The second cancel must be a no-op, and a fresh token stays unaffected by another token's
  // cancel.
  b.cancel();
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(CancelToken().is_cancelled());

  CancelToken n = CancelToken::none();
  n.cancel();
  EXPECT_FALSE(n.is_cancelled());
  EXPECT_FALSE(n.can_be_cancelled());
  // A wait on none() sleeps its full time and then reports true.
  EXPECT_TRUE(n.wait_for(1ms));
}

TEST(CancelToken, WaitForEndsAtTimeoutOrPromptlyOnCancel) {
  CancelToken t;
  EXPECT_TRUE(t.wait_for(1ms));

  std::atomic<bool> waiting{false};
  bool full = true;
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] {
    waiting = true;
    // now() plus nanoseconds::max would overflow; deadline_after caps the duration at about a
    // century, so only the cancel can end this wait.
    full = t.wait_for(std::chrono::nanoseconds::max());  // no overflow
  });
  // The cancel may still land before the waiter blocks; the wait's predicate sees cancelled either
  // way and returns false.
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  t.cancel();
  waiter.join();
  EXPECT_FALSE(full);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);

  // Already cancelled: returns at once.
  EXPECT_FALSE(t.wait_for(1h));
}

TEST(CancelToken, ChildFollowsParentButNotTheOtherWay) {
  CancelToken parent;
  CancelToken child = parent.child();
  CancelToken grandchild = child.child();
  // Cancelling the middle token reaches the grandchild through its parent link, but nothing
  // propagates upward.
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  CancelToken other = parent.child();
  std::thread waiter([&] { EXPECT_FALSE(other.wait_for(1h)); });
  parent.cancel();
  waiter.join();
  EXPECT_TRUE(other.is_cancelled());
  // A child of an already-cancelled parent is born cancelled, because on_cancel runs the link
  // callback at once.
  EXPECT_TRUE(parent.child().is_cancelled());

  CancelToken orphan = CancelToken::none().child();
  EXPECT_TRUE(orphan.can_be_cancelled());
  EXPECT_FALSE(orphan.is_cancelled());
}

TEST(CancelToken, ChildOutlivedByParentAndViceVersa) {
  CancelToken parent;
  // Each discarded child's state is destroyed, and its parent_link deregisters from the parent, so
  // the later parent.cancel walks an empty list.
  for (int i = 0; i < 100; ++i)
    (void)parent.child();  // each deregisters when dropped
  CancelToken child;
  {
    CancelToken p2;
    child = p2.child();
  }
  // Dropping the last copy of a parent token does not cancel its children.
  EXPECT_FALSE(child.is_cancelled());
  parent.cancel();
}

TEST(CancelCallback, RunsOnceInOrderAndNotAfterReset) {
  CancelToken t;
  std::vector<int> ran;
  CancelCallback a = t.on_cancel([&] { ran.push_back(1); });
  CancelCallback b = t.on_cancel([&] { ran.push_back(2); });
  CancelCallback c = t.on_cancel([&] { ran.push_back(3); });
  // Only the callbacks registered as a and c remain, so they run in registration order and the
  // repeat cancel adds nothing.
  b.reset();
  t.cancel();
  t.cancel();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // Registered after cancellation: runs at once on the caller.
  CancelCallback late = t.on_cancel([&] { ran.push_back(4); });
  EXPECT_EQ(ran.back(), 4);

  // On none(): never runs.
  CancelCallback never = CancelToken::none().on_cancel([&] { ran.push_back(5); });
  EXPECT_EQ(ran.size(), 3u);
}

TEST(CancelCallback, MayDeregisterItselfFromInside) {
  CancelToken t;
  auto reg = std::make_unique<CancelCallback>();
  int after = 0;
  *reg = t.on_cancel([&] { reg.reset(); });
  CancelCallback next = t.on_cancel([&] { ++after; });
  t.cancel();
  EXPECT_EQ(reg, nullptr);
  EXPECT_EQ(after, 1);
}

TEST(CancelCallback, DestructionWaitsForARunningCallback) {
  CancelToken t;
  Gate entered, release;
  std::atomic<bool> finished{false};
  auto reg = std::make_unique<CancelCallback>(t.on_cancel([&] {
    entered.open();
    release.wait();
    finished = true;
  }));
  std::thread canceller([&] { t.cancel(); });
  entered.wait();
  // release opens only after 20 ms, while reset is blocked waiting for the running callback; an
  // early return would leave finished false.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.open();
  });
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished.load());
  canceller.join();
  releaser.join();
}

TEST(CancelScope, SetsAndRestoresTheCurrentToken) {
  EXPECT_FALSE(CancelToken::current().can_be_cancelled());
  CancelToken outer, inner;
  {
    CancelScope s1(outer);
    EXPECT_EQ(CancelToken::current(), outer);
    {
      CancelScope s2(inner);
      EXPECT_EQ(CancelToken::current(), inner);
    }
    EXPECT_EQ(CancelToken::current(), outer);
    // The current token is thread-local, so a new thread sees none().
    std::thread([] { EXPECT_FALSE(CancelToken::current().can_be_cancelled()); }).join();
  }
  EXPECT_FALSE(CancelToken::current().can_be_cancelled());
}

TEST(CancellableWait, WakesOnConditionCancelOrDeadline) {
  std::mutex mu;
  std::condition_variable cv;
  bool ready = false;

  // Condition met by a notifier.
  {
    CancelToken t;
    std::thread notifier([&] {
      std::this_thread::sleep_for(5ms);
      {
        std::lock_guard lk(mu);
        ready = true;
      }
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    EXPECT_TRUE(wait(lk, cv, t, [&] { return ready; }));
    EXPECT_TRUE(lk.owns_lock());
    lk.unlock();
    notifier.join();
  }
  ready = false;

  // Cancelled while asleep.
  {
    CancelToken t;
    std::thread canceller([&] {
      std::this_thread::sleep_for(5ms);
      t.cancel();
    });
    std::unique_lock lk(mu);
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(wait(lk, cv, t, [&] { return ready; }));
    EXPECT_TRUE(lk.owns_lock());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
    lk.unlock();
    canceller.join();
    // Already cancelled: no sleep at all.
    lk.lock();
    // An already-cancelled token fails the wait at once instead of sleeping for an hour.
    EXPECT_FALSE(wait_for(lk, cv, t, 1h, [&] { return ready; }));
  }

  // Deadline, with and without a cancellable token.
  {
    std::unique_lock lk(mu);
    EXPECT_FALSE(wait_for(lk, cv, CancelToken(), 2ms, [&] { return ready; }));
    EXPECT_FALSE(wait_for(lk, cv, CancelToken::none(), 2ms, [&] { return ready; }));
  }
}

// A flag taken through the wait ("wait until free, then mark busy") is held by one thread at a
// time: the wait must not let the lock go between seeing the condition and returning.
TEST(CancellableWait, TheConditionStillHoldsWhenTheWaitReturns) {
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      CancelToken t;  // cancellable: the wake-up is registered and torn down around the sleep
      for (int n = 0; n < 2000; ++n) {
        {
          std::unique_lock lk(mu);
          // If the wait let the lock go between seeing !busy and returning, two threads could both
          // claim busy, and overlapped would record it.
          ASSERT_TRUE(wait(lk, cv, t, [&] { return !busy; }));
          if (busy) overlapped = true;
          busy = true;
        }
        // A nonzero previous count means another thread is also between claiming busy and
        // releasing it.
        if (inside.fetch_add(1) != 0) overlapped = true;
        inside.fetch_sub(1);
        {
          std::lock_guard lk(mu);
          busy = false;
        }
        cv.notify_one();
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(overlapped.load());
}

}  // namespace
}  // namespace vantrel::rt
