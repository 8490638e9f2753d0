// Helpers shared by the PostgreSQL layer's tests: the test server's URL (from scripts/services)
// and a direct connection to it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/pg/connection.h"
#include "platform/pg/settings.h"

namespace vantrel::pg::testing {

// Treats an unset variable and an empty one alike, so an exported but empty test URL skips tests
// instead of failing them.
inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

inline std::optional<std::string> test_url() {
  return env("VANTREL_TEST_PG_URL");
}

// GTEST_SKIP returns from the enclosing function, so this must be used in the test body or in
// SetUp itself, not inside a helper.
#define VANTREL_REQUIRE_PG()                                                         \
  do {                                                                               \
    if (!::vantrel::pg::testing::test_url()) {                                       \
      GTEST_SKIP() << "VANTREL_TEST_PG_URL is unset (start scripts/services first)"; \
    }                                                                                \
  } while (0)

// A parse failure is returned as the error itself. The connection gets no TLS configuration and a
// deadline of timeout_secs from now.
inline Result<Connection> open_conn(const std::string& url, int timeout_secs = 10) {
  auto s = ConnectSettings::parse(url);
  if (!s.ok()) return std::move(s).error();
  return Connection::connect(*s, nullptr, deadline_after(static_cast<std::uint64_t>(timeout_secs)));
}

inline Result<Connection> open_test_conn() {
  // Dereferences test_url() without a check, so callers need VANTREL_REQUIRE_PG() first.
  return open_conn(*test_url());
}

// Declares `lhs` from a Result-returning expression, failing the test with the error's text.
#define PG_ASSIGN_OR_FAIL(lhs, expr)                              \
  auto lhs##_result = (expr);                                     \
  ASSERT_TRUE(lhs##_result.ok()) << lhs##_result.error().message; \
  auto lhs = std::move(*lhs##_result)

// The do/while makes the macro a single statement, and the ASSERT returns from the test on failure
// with the error's text.
#define PG_ASSERT_OK(expr)                        \
  do {                                            \
    auto _st = (expr);                            \
    ASSERT_TRUE(_st.ok()) << _st.error().message; \
  } while (0)

}  // namespace vantrel::pg::testing
