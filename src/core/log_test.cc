/*
 * Checks the logging facade: with no sink, enabled() is false and a warning is dropped; a
 * ScopedCapture installs a recording sink whose events keep level, message and typed fields,
 * looked up by name through field() and rendered by text(); and the capture takes events from many
 * threads at once without losing any.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(Log, DropsEventsWithoutASink) {
  log::set_sink(nullptr);
  EXPECT_FALSE(log::enabled());
  log::warn("nobody listens", {{"k", 1}});  // must not crash or block

  // A capture begun after the warning holds none of it: events sent while no sink was set are not
  // kept for later.
  log::ScopedCapture capture;
  EXPECT_TRUE(log::enabled());
  EXPECT_TRUE(capture.events().empty());
}

TEST(Log, CapturesTypedFields) {
  log::ScopedCapture capture;
  const std::string path = "/a/b";
  log::emit(log::Level::Info, "merged",
            {{"path", path}, {"n", -3}, {"size", std::uint64_t{7}}, {"ok", true}, {"op", "x"}});
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.level, log::Level::Info);
  EXPECT_EQ(e.message, "merged");
  ASSERT_NE(e.field("path"), nullptr);
  EXPECT_EQ(e.field("path")->value, log::Value(std::string("/a/b")));
  EXPECT_EQ(e.field("n")->value, log::Value(std::int64_t{-3}));
  EXPECT_EQ(e.field("size")->value, log::Value(std::uint64_t{7}));
  EXPECT_EQ(e.field("ok")->text(), "true");
  EXPECT_EQ(e.field("op")->text(), "x");
  EXPECT_EQ(e.field("missing"), nullptr);
}

TEST(Log, CaptureSinkTakesEventsFromManyThreads) {
  log::ScopedCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i)
        log::warn("tick", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& th : threads)
    th.join();
  // Eight threads of 200 warnings each, so all 1600 must arrive.
  EXPECT_EQ(capture.events().size(), 8u * 200u);
}

}  // namespace
}  // namespace vantrel
