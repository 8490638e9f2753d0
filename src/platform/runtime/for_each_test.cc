/*
 * Checks that for_each_index calls each index exactly once, for n of 0, 1, 2 and 200, and that it
 * still completes when its helpers cannot start: the pool's only thread is held by a gated task,
 * or the pool has stopped.
 */
#include "platform/runtime/for_each.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/test_util.h"

namespace vantrel::rt {
namespace {

using namespace std::chrono_literals;

TEST(ForEachIndex, RunsEveryIndexOnceAcrossThreads) {
  Pool pool(PoolOptions{"test-each", 4, 0, 10s});
  // n 0 returns at once; n 1 caps helpers to min(3, 0) = 0, so only the caller runs.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{200}}) {
    std::vector<std::atomic<int>> calls(n);
    std::mutex mu;
    std::set<std::thread::id> threads;
    for_each_index(pool, n, 3, [&](std::size_t i) {
      calls[i].fetch_add(1);
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      std::this_thread::sleep_for(200us);
    });
    for (std::size_t i = 0; i < n; ++i)
      EXPECT_EQ(calls[i].load(), 1) << "n " << n << " index " << i;
    if (n == 200) {
      // 200 calls of 200 µs each leave helpers time to claim indices too.
      EXPECT_GT(threads.size(), 1u);
    }
  }
}

// Helpers that cannot start leave the work to the caller instead of blocking it.
TEST(ForEachIndex, FinishesOnTheCallerWhenThePoolIsBusyOrStopped) {
  Pool busy(PoolOptions{"test-busy", 1, 0, 10s});
  testing::Gate gate;
  busy.submit([&] { gate.wait(); });
  std::atomic<int> calls{0};
  // Helpers are capped to min(8, 49) = 8 queued tasks that cannot start while the gate holds the
  // thread, so the caller drains all 50.
  for_each_index(busy, 50, 8, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 50);
  gate.open();

  Pool stopped(PoolOptions{"test-stopped", 2, 0, 10s});
  stopped.request_stop();
  calls = 0;
  for_each_index(stopped, 50, 2, [&](std::size_t) { ++calls; });
  EXPECT_EQ(calls.load(), 50);
}

}  // namespace
}  // namespace vantrel::rt
