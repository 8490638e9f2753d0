#include "platform/oncrpc/fair_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantrel::oncrpc {
namespace {

std::vector<std::string> drain(FairQueue<std::string>& q) {
  std::vector<std::string> out;
  while (std::optional<std::string> item = q.pop())
    out.push_back(*item);
  return out;
}

TEST(FairQueue, KeysTakeTurnsAndEachKeepsItsOrder) {
  FairQueue<std::string> q;
  // A flood of one key queued first; then one item each of two others.
  for (int i = 0; i < 5; ++i)
    q.push(7, "a" + std::to_string(i));
  q.push(8, "b0");
  q.push(9, "c0");
  q.push(8, "b1");
  EXPECT_EQ(q.size(), 8u);
  EXPECT_EQ(drain(q), (std::vector<std::string>{"a0", "b0", "c0", "a1", "b1", "a2", "a3", "a4"}));
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.pop(), std::nullopt);
}

TEST(FairQueue, AKeyThatRanDryQueuesBehindTheOthers) {
  FairQueue<std::string> q;
  q.push(1, "a0");
  q.push(2, "b0");
  q.push(2, "b1");
  EXPECT_EQ(q.pop(), "a0");
  q.push(1, "a1");  // key 1 comes back after key 2's next turn, not before it
  EXPECT_EQ(drain(q), (std::vector<std::string>{"b0", "a1", "b1"}));
  q.push(3, "c0");
  q.clear();
  EXPECT_TRUE(q.empty());
  q.push(4, "d0");
  EXPECT_EQ(drain(q), (std::vector<std::string>{"d0"}));
}

}  // namespace
}  // namespace vantrel::oncrpc
