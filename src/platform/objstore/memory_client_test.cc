// What the in-memory client adds to the shared contract: dates from the injected clock, and
// consistency under concurrent writers.
#include "platform/objstore/memory_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vantrel::objstore {
namespace {

// The last-modified stamp comes from the injected clock at write time, and list returns entries in
// key order, so element 1 is a/2.
TEST(MemoryClient, StampsObjectsWithTheInjectedClock) {
  std::atomic<int64_t> now_secs{1000};
  MemoryClient client([&] { return SystemTime(std::chrono::seconds(now_secs.load())); });
  ASSERT_TRUE(client.put("a/1", "x").ok());
  now_secs = 1500;
  ASSERT_TRUE(client.put("a/2", "yy").ok());
  EXPECT_EQ(client.head("a/1")->last_modified, SystemTime(std::chrono::seconds(1000)));
  auto listed = client.list("a");
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].last_modified, SystemTime(std::chrono::seconds(1500)));
  // A rewrite moves the date forward; a refused create-only put does not.
  now_secs = 2000;
  // The create-only put is refused, so the stamp stays at the old clock reading even though the
  // clock has moved on.
  ASSERT_FALSE(client.put_if_absent("a/1", "z").ok());
  EXPECT_EQ(client.head("a/1")->last_modified, SystemTime(std::chrono::seconds(1000)));
  ASSERT_TRUE(client.put("a/1", "x").ok());
  EXPECT_EQ(client.head("a/1")->last_modified, SystemTime(std::chrono::seconds(2000)));
}

// Four threads overwrite the same ten keys, each with a body of one repeated letter. A read
// holding more than one letter would mean a write was seen half done.
TEST(MemoryClient, ConcurrentWritersAndListersSeeWholeObjects) {
  MemoryClient client;
  std::vector<std::thread> threads;
  std::atomic<bool> torn{false};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string body(1000, static_cast<char>('a' + t));
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(client.put("k/" + std::to_string(i % 10), body).ok());
        auto got = client.get("k/" + std::to_string((i + 3) % 10));
        if (got.ok() && got->find_first_not_of((*got)[0]) != std::string::npos) torn = true;
        auto listed = client.list("k");
        ASSERT_TRUE(listed.ok());
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_FALSE(torn);
  // Whatever the interleaving, exactly the ten distinct keys remain.
  EXPECT_EQ(client.list("k")->size(), 10u);
}

}  // namespace
}  // namespace vantrel::objstore
