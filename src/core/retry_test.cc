/*
 * Tests the retry loop's attempt counts, returned errors and logged warnings, the clock-based
 * jitter arithmetic, concurrency parsing from the environment, and blocking_section. Retry tests
 * count attempts through a captured counter and inspect warnings through ScopedCapture; the
 * concurrency tests set process environment variables and expect the first read to stick.
 */
#include "core/retry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/util.h"
#include "platform/runtime/cancel.h"

namespace vantrel {
namespace {

using namespace std::chrono;

// Builds a metadata-backend error whose message ends in "#n", so each logged warning can be
// matched to its attempt number.
VantrelError transient(ErrorClass cls, int n) {
  return VantrelError::Backend(cls, BackendOrigin::Metadata, "busy #" + std::to_string(n));
}

// Expects one warning per retried attempt, with fields in the order op, attempt, max_attempts,
// error; attempt counts from 1 and max_attempts is 5.
void expect_retry_events(const std::vector<log::Event>& events, std::string_view op, int count,
                         const std::string& error_prefix) {
  ASSERT_EQ(events.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto& e = events[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.message, "backend asked to retry the transaction");
    ASSERT_EQ(e.fields.size(), 4u);
    EXPECT_EQ(e.fields[0].name, "op");
    EXPECT_EQ(e.fields[0].text(), op);
    EXPECT_EQ(e.fields[1].name, "attempt");
    EXPECT_EQ(e.fields[1].value, log::Value(std::int64_t{i + 1}));
    EXPECT_EQ(e.fields[2].name, "max_attempts");
    EXPECT_EQ(e.fields[2].value, log::Value(std::int64_t{5}));
    EXPECT_EQ(e.fields[3].name, "error");
    EXPECT_EQ(e.fields[3].text(), error_prefix + std::to_string(i + 1));
  }
}

TEST(Retrying, RetriesTransientErrorsUntilSuccess) {
  log::ScopedCapture capture;
  int calls = 0;
  Result<int> r = retry::retrying("write", [&]() -> Result<int> {
    ++calls;
    if (calls < 5) return transient(ErrorClass::Retryable, calls);
    return 42;
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
  EXPECT_EQ(calls, 5);
  // Success comes on the fifth call, so only the four failed attempts before it are logged.
  expect_retry_events(capture.events(), "write", 4, "retryable metadata backend error: busy #");
}

// The fifth Unavailable error comes back unchanged with no fifth warning, because the loop returns
// before pausing once n reaches kMaxAttempts.
TEST(Retrying, ReturnsTheFifthTransientErrorAsRaised) {
  log::ScopedCapture capture;
  int calls = 0;
  Result<void> r = retry::retrying("rename", [&]() -> Result<void> {
    ++calls;
    return transient(ErrorClass::Unavailable, calls);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(r.error().message(), "unavailable metadata backend error: busy #5");
  expect_retry_events(capture.events(), "rename", 4, "unavailable metadata backend error: busy #");
}

// Fatal backend errors and non-backend errors are not retryable: one call, the error as given,
// nothing logged.
TEST(Retrying, ReturnsOtherErrorsAtOnce) {
  const VantrelError errors[] = {
      VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "denied by bucket"),
      VantrelError::Conflict("moved"),
      VantrelError::NotFound("/x"),
      VantrelError::TooLarge("quota"),
      VantrelError::Io(EIO),
  };
  for (const auto& error : errors) {
    log::ScopedCapture capture;
    int calls = 0;
    Result<int> r = retry::retrying("remove", [&]() -> Result<int> {
      ++calls;
      return error;
    });
    EXPECT_EQ(calls, 1) << error;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), error.message());
    EXPECT_TRUE(capture.events().empty()) << error;
  }
}

// No capture is installed; checks that a move-only value type comes back through the loop.
TEST(Retrying, WithoutSinkRetriesQuietly) {
  int calls = 0;
  auto r = retry::retrying("symlink", [&]() -> Result<std::unique_ptr<int>> {
    if (++calls == 1) return transient(ErrorClass::Retryable, calls);
    return std::make_unique<int>(3);
  });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, 3);
  EXPECT_EQ(calls, 2);
}

// Cancelling during the first attempt makes the following sleep return false at once, so the loop
// returns a cancelled error instead of the transient one and never calls attempt again.
TEST(Retrying, StopsAtTheSleepWhenTheBodyIsCancelled) {
  rt::CancelToken token;
  rt::CancelScope scope(token);
  int attempts = 0;
  Result<int> r = retry::retrying("write", [&]() -> Result<int> {
    ++attempts;
    token.cancel();
    return transient(ErrorClass::Retryable, attempts);
  });
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(attempts, 1);
}

// n is the clock's nanoseconds modulo 1000 and d grows by d*n/2000: n=999 turns 2 ms into 2 999
// 000 ns, 123 456 500 gives n=500 and adds 500 µs, and a pre-1970 reading adds nothing.
TEST(Jitter, StretchesByAtMostHalfFromTheClockNanoseconds) {
  const nanoseconds d = milliseconds(2);
  const system_clock::time_point base{seconds(1'700'000'000)};
  EXPECT_EQ(retry::jitter_at(d, base), d);  // n = 0
  EXPECT_EQ(retry::jitter_at(d, base + nanoseconds(999)), nanoseconds(2'999'000));
  EXPECT_EQ(retry::jitter_at(d, base + nanoseconds(123'456'500)), nanoseconds(2'500'000));
  EXPECT_EQ(retry::jitter_at(d, system_clock::time_point{-seconds(3) + nanoseconds(999)}), d);
  for (int i = 0; i < 100; ++i) {
    const nanoseconds j = retry::jitter(d);
    EXPECT_GE(j, d);
    EXPECT_LE(j, nanoseconds(2'999'000));
  }
}

// Only decimal digits with at most one leading '+', nonzero and within size_t, are accepted;
// blanks, signs, trailing text, zero and overflow all give 16.
TEST(Concurrency, ParsesAnUnsignedDecimalOrFallsBackTo16) {
  struct Case {
    std::optional<std::string_view> value;
    std::size_t limit;
  };
  const Case cases[] = {
      {std::nullopt, 16}, {"", 16},
      {"0", 16},          {"+0", 16},
      {"-4", 16},         {"8x", 16},
      {" 8", 16},         {"8 ", 16},
      {"+", 16},          {"++8", 16},
      {"\xFF", 16},       {"18446744073709551616", 16},  // beyond the machine word
      {"+8", 8},          {"64", 64},
      {"007", 7},         {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine::parse_concurrency(c.value), c.limit) << c.value.value_or("<unset>");
  }
}

// Eight threads racing on the first read all see 8; later changes to the environment are ignored,
// and an upload value of "0" falls back to 16.
TEST(Concurrency, ReadsTheEnvironmentOnce) {
  ASSERT_EQ(::setenv("VANTREL_FETCH_CONCURRENCY", "+8", 1), 0);
  ASSERT_EQ(::setenv("VANTREL_UPLOAD_CONCURRENCY", "0", 1), 0);
  std::vector<std::size_t> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] { seen[i] = engine::fetch_concurrency(); });
  }
  for (auto& t : threads)
    t.join();
  for (auto v : seen)
    EXPECT_EQ(v, 8u);
  EXPECT_EQ(engine::upload_concurrency(), 16u);

  ASSERT_EQ(::setenv("VANTREL_FETCH_CONCURRENCY", "64", 1), 0);
  ASSERT_EQ(::setenv("VANTREL_UPLOAD_CONCURRENCY", "64", 1), 0);
  EXPECT_EQ(engine::fetch_concurrency(), 8u);
  EXPECT_EQ(engine::upload_concurrency(), 16u);
}

// blocking_section runs its closure synchronously on the calling thread and hands back its result,
// including a void one.
TEST(BlockingSection, RunsTheClosureOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  std::thread::id ran_on;
  auto result = util::blocking_section([&] {
    ran_on = std::this_thread::get_id();
    return std::make_unique<int>(5);
  });
  EXPECT_EQ(ran_on, caller);
  EXPECT_EQ(*result, 5);
  int n = 0;
  util::blocking_section([&] { n = 1; });
  EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace vantrel
