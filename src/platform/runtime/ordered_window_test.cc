/*
 * Tests OrderedWindow with a 16-thread pool: delivery in push order under random latencies while
 * never more than limit tasks are started and undelivered, a failed result stopping new starts yet
 * being delivered in its place, delivering an error cancelling the tasks behind it, an exception
 * rethrown from pop in order, a cancelled window token waking pop, and pushing into a full window
 * throwing.
 */
#include "platform/runtime/ordered_window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Gate;
using testing::kPrompt;

// A stand-in for an error-carrying result type.
struct Out {
  int value = 0;
  bool error = false;
};
bool is_error(const Out& o) {
  return o.error;
}

class OrderedWindowTest : public ::testing::Test {
 protected:
  // 16 threads let even the limit-16 window run all its tasks at once.
  Pool pool_{PoolOptions{"test-window", 16, 0, std::chrono::seconds(10)}};
};

TEST_F(OrderedWindowTest, DeliversInOrderAndNeverExceedsItsLimit) {
  for (std::size_t limit : {1u, 4u, 16u}) {
    // Seeding with the limit makes the latencies the same on every run.
    std::mt19937 rng(static_cast<unsigned>(limit));
    std::uniform_int_distribution<int> latency_us(0, 400);
    std::atomic<int> running{0}, most{0}, started{0}, delivered{0};
    std::atomic<bool> over_limit{false};
    OrderedWindow<Out> w(limit, is_error, &pool_);
    std::vector<int> got;
    auto take = [&](std::optional<Out> r) {
      ASSERT_TRUE(r.has_value());
      got.push_back(r->value);
      ++delivered;
    };
    const int n = 150;
    for (int i = 0; i < n; ++i) {
      // Popping first keeps push from throwing on a full window and keeps size() at most limit.
      if (w.full()) take(w.pop());
      auto sleep = std::chrono::microseconds(latency_us(rng));
      ASSERT_TRUE(w.push([&, i, sleep] {
        // started - delivered may never pass the limit, whatever the timing.
        if (++started - delivered.load() > static_cast<int>(limit)) over_limit = true;
        int now = ++running;
        int seen = most.load();
        // Raises most to the current running count, retrying while another thread changes it.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(sleep);
        --running;
        return Out{i, false};
      }));
      EXPECT_LE(w.size(), limit);
    }
    while (!w.empty())
      take(w.pop());
    ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
      EXPECT_EQ(got[i], i);
    EXPECT_FALSE(over_limit.load());
    EXPECT_LE(most.load(), static_cast<int>(limit));
    if (limit == 1) {
      // With limit 1 each push follows the previous pop, so exactly one task runs at a time.
      EXPECT_EQ(most.load(), 1);
    }
  }
}

TEST_F(OrderedWindowTest, FirstErrorStopsNewStartsAndIsDeliveredInItsPlace) {
  Gate slow;
  std::atomic<int> ran{0};
  OrderedWindow<Out> w(4, is_error, &pool_);
  // Tasks 0 and 1 block on the gate, so the error from task 2 completes first.
  auto blocked = [&](int v) {
    return [&, v] {
      slow.wait();
      ++ran;
      return Out{v, false};
    };
  };
  ASSERT_TRUE(w.push(blocked(0)));
  ASSERT_TRUE(w.push(blocked(1)));
  ASSERT_TRUE(w.push([&] {
    ++ran;
    return Out{2, true};
  }));
  // The task wrapper sets failed when is_error is true, so stopped() turns true without any pop.
  ASSERT_TRUE(eventually([&] { return w.stopped(); }));
  // Results after the error are never needed: nothing more starts.
  EXPECT_FALSE(w.push([&] {
    ++ran;
    return Out{3, false};
  }));
  slow.open();
  // Results come in push order: 0 and 1 first, although 2 finished earlier.
  std::optional<Out> r = w.pop();
  ASSERT_TRUE(r && r->value == 0 && !r->error);
  r = w.pop();
  ASSERT_TRUE(r && r->value == 1 && !r->error);
  r = w.pop();
  // Delivering the error calls stop(), so the window is empty and pop returns nullopt.
  ASSERT_TRUE(r && r->value == 2 && r->error);
  EXPECT_TRUE(w.empty());
  EXPECT_EQ(w.pop(), std::nullopt);
  // 3 shows the refused task never ran.
  EXPECT_EQ(ran.load(), 3);
}

TEST_F(OrderedWindowTest, DeliveringAnErrorAbandonsTheTasksBehindIt) {
  Gate first;
  std::atomic<int> finished{0};
  std::atomic<int> cancelled_seen{0};
  {
    OrderedWindow<Out> w(4, is_error, &pool_);
    ASSERT_TRUE(w.push([&] {
      first.wait();
      return Out{0, true};
    }));
    for (int i = 1; i < 4; ++i) {
      ASSERT_TRUE(w.push([&, i] {
        // cancelled_seen counts a wait that returned false, which the final check takes as having
        // seen cancellation.
        if (!CancelToken::current().wait_for(1h)) ++cancelled_seen;
        ++finished;
        return Out{i, false};
      }));
    }
    first.open();
    // pop delivers the error and stop() cancels tasks 1 to 3, moving them to abandoned_.
    std::optional<Out> r = w.pop();
    ASSERT_TRUE(r && r->error);
    EXPECT_TRUE(w.empty());
    EXPECT_TRUE(w.stopped());
  }
  // The destructor waited for every started task, and they saw the cancellation.
  EXPECT_EQ(finished.load(), cancelled_seen.load());
}

TEST_F(OrderedWindowTest, ExceptionIsRethrownInItsPlace) {
  Gate gate;
  // No predicate: only an exception stops this window.
  OrderedWindow<int> w(3, nullptr, &pool_);
  ASSERT_TRUE(w.push([] { return 1; }));
  ASSERT_TRUE(w.push([&]() -> int {
    gate.wait();
    throw std::runtime_error("task failed");
  }));
  ASSERT_TRUE(w.push([] { return 3; }));
  gate.open();
  EXPECT_EQ(w.pop(), 1);
  // pop drops the failed slot, stops the window (abandoning task 3) and rethrows.
  EXPECT_THROW(w.pop(), std::runtime_error);
  EXPECT_TRUE(w.empty());
  // stopped_ is set, so the push is refused.
  EXPECT_FALSE(w.push([] { return 4; }));
}

TEST_F(OrderedWindowTest, PopWakesWhenTheWindowIsCancelled) {
  CancelToken body;
  std::atomic<int> started{0};
  Gate gate;  // the tasks ignore cancellation: only the wait can end early
  // The tasks run under children of body, and pop waits on it.
  OrderedWindow<int> w(2, nullptr, &pool_, body);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(w.push([&] {
      ++started;
      gate.wait();
      return 0;
    }));
  }
  // Both tasks are running, so pop cannot run one inline and only cancellation can end its wait.
  ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
  std::thread canceller([&] {
    std::this_thread::sleep_for(5ms);
    body.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // On cancellation pop gets no result, calls stop() and returns nullopt.
  EXPECT_EQ(w.pop(), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  EXPECT_TRUE(w.empty());
  canceller.join();
  // The destructor joins with CancelToken::none() and these tasks ignore cancellation, so without
  // opening the gate it would wait forever.
  gate.open();  // the window's destructor waits for the started tasks
}

TEST_F(OrderedWindowTest, PushIntoAFullWindowIsAnError) {
  OrderedWindow<int> w(1, nullptr, &pool_);
  ASSERT_TRUE(w.push([] { return 1; }));
  // full() is checked before stopped(), so the throw leaves the window untouched and pop still
  // returns 1.
  EXPECT_THROW(w.push([] { return 2; }), std::logic_error);
  EXPECT_EQ(w.pop(), 1);
}

}  // namespace
}  // namespace vantrel::rt
