#include "platform/runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::kPrompt;

TEST(Sleep, RunsItsTimeOrWakesOnCancel) {
  EXPECT_TRUE(sleep_for(1ms));
  CancelToken t;
  CancelScope scope(t);
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    t.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sleep_for(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_FALSE(sleep_until(std::chrono::steady_clock::now() + 1h));
  canceller.join();
}

TEST(Timer, FiresInDeadlineOrder) {
  std::mutex mu;
  std::vector<int> order;
  auto record = [&](int v) {
    return [&, v] {
      std::lock_guard lk(mu);
      order.push_back(v);
    };
  };
  // A delay counts from its own call: only when the three calls ran close together are the
  // deadlines known to be in the delays' order, so a round the scheduler stretched is run again.
  for (int round = 0; round < 100; ++round) {
    {
      std::lock_guard lk(mu);
      order.clear();
    }
    const auto start = std::chrono::steady_clock::now();
    Timer c = run_after(60ms, record(3));
    Timer a = run_after(20ms, record(1));
    Timer b = run_after(40ms, record(2));
    const bool close = std::chrono::steady_clock::now() - start < 15ms;
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lk(mu);
      return order.size() == 3;
    }));
    if (!close) continue;
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_FALSE(a.cancel());  // already ran
    return;
  }
  FAIL() << "no round ran its three calls within 15 ms";
}

TEST(Timer, CancelPreventsThePendingCallback) {
  std::atomic<bool> ran{false};
  Timer t = run_after(1h, [&] { ran = true; });
  EXPECT_TRUE(t.cancel());
  EXPECT_FALSE(t.cancel());
  EXPECT_FALSE(ran.load());

  // Destroying cancels. Only a round whose handle was gone before its deadline can judge that;
  // timers fire in deadline order, so once a later one has fired the dropped one had its turn.
  for (int round = 0; round < 100; ++round) {
    ran = false;
    const auto start = std::chrono::steady_clock::now();
    {
      Timer dropped = run_after(20ms, [&] { ran = true; });
    }
    const bool in_time = std::chrono::steady_clock::now() - start < 20ms;
    Gate later;
    Timer probe = run_after(40ms, [&] { later.open(); });
    ASSERT_TRUE(later.wait_up_to(kPrompt));
    if (!in_time) continue;
    EXPECT_FALSE(ran.load());
    return;
  }
  FAIL() << "no round dropped its timer within 20 ms";
}

TEST(Timer, CancelWaitsForARunningCallback) {
  Gate entered, release;
  std::atomic<bool> finished{false};
  Timer t = run_after(0ms, [&] {
    entered.open();
    release.wait();
    finished = true;
  });
  entered.wait();
  std::thread releaser([&] {
    std::this_thread::sleep_for(10ms);
    release.open();
  });
  EXPECT_FALSE(t.cancel());
  EXPECT_TRUE(finished.load());
  releaser.join();
}

}  // namespace
}  // namespace vantrel::rt
