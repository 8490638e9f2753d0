/*
 * Unit tests of the settings layer that need no server. They cover the environment number rule,
 * the pool limits read from the VANTREL_PG_* variables, connection-string parsing in both forms,
 * the statement_timeout option, the TLS mode mapping, password redaction in parse errors, and the
 * mapping of error kinds and SQLSTATEs to error classes. Pool tests clear their variables before
 * and after each case, so results do not depend on the shell's environment. The TLS mode test sets
 * and unsets PGSSLMODE itself.
 */
#include "platform/pg/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "platform/pg/error.h"

namespace vantrel::pg {
namespace {

// Surrounding spaces, any sign other than one leading "+", trailing junk and values of 2^64 or
// more all give none. Leading zeros are fine ("000" is 0), and 18446744073709551615 is the largest
// accepted value.
TEST(EnvNumber, FollowsTheNumberRule) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"-8", std::nullopt},
      {" 8", std::nullopt},
      {"8 ", std::nullopt},
      {"+", std::nullopt},
      {"++8", std::nullopt},
      {"8x", std::nullopt},
      {"1234567890123456789012345", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"8", 8},
      {"+8", 8},
      {"000", 0},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_env_number(c.text), c.want) << '"' << c.text << '"';
}

// Unsets all five pool variables in SetUp and again in TearDown, so a value set by one test cannot
// leak into the next or into a defaults check.
class PoolEnv : public ::testing::Test {
 protected:
  static constexpr const char* kVars[] = {
      "VANTREL_PG_POOL_SIZE", "VANTREL_PG_WAIT_TIMEOUT_SECS", "VANTREL_PG_CONNECT_TIMEOUT_SECS",
      "VANTREL_PG_RECYCLE_TIMEOUT_SECS", "VANTREL_PG_STATEMENT_TIMEOUT_MS"};
  void SetUp() override {
    for (const char* v : kVars)
      ::unsetenv(v);
  }
  void TearDown() override { SetUp(); }
};

// First the defaults with nothing set, then one variable at a time: "+8" gives 8, "0" is kept as a
// real value, and "abc" falls back to the default 10 without any error.
TEST_F(PoolEnv, DefaultsAndValues) {
  PoolSettings d = PoolSettings::from_env();
  EXPECT_EQ(d.max_size, 16u);
  EXPECT_EQ(d.wait_timeout_secs, 10u);
  EXPECT_EQ(d.create_timeout_secs, 10u);
  EXPECT_EQ(d.recycle_timeout_secs, 10u);
  EXPECT_FALSE(d.statement_timeout_ms);

  ::setenv("VANTREL_PG_POOL_SIZE", "+8", 1);
  ::setenv("VANTREL_PG_WAIT_TIMEOUT_SECS", "0", 1);
  ::setenv("VANTREL_PG_CONNECT_TIMEOUT_SECS", "3", 1);
  ::setenv("VANTREL_PG_RECYCLE_TIMEOUT_SECS", "abc", 1);
  ::setenv("VANTREL_PG_STATEMENT_TIMEOUT_MS", "+250", 1);
  PoolSettings s = PoolSettings::from_env();
  EXPECT_EQ(s.max_size, 8u);
  EXPECT_EQ(s.wait_timeout_secs, 0u);
  EXPECT_EQ(s.create_timeout_secs, 3u);
  EXPECT_EQ(s.recycle_timeout_secs, 10u);
  EXPECT_EQ(s.statement_timeout_ms, "+250");  // the text as given, not the number

  ::setenv("VANTREL_PG_POOL_SIZE", "0", 1);
  EXPECT_EQ(PoolSettings::from_env().max_size, 0u);  // 0 is taken as is
  // Each of these texts is either unparsable or parses to 0, so the statement timeout stays off.
  for (const char* off : {"0", "000", "abc", "-5", ""}) {
    ::setenv("VANTREL_PG_STATEMENT_TIMEOUT_MS", off, 1);
    EXPECT_FALSE(PoolSettings::from_env().statement_timeout_ms) << off;
  }
  ::setenv("VANTREL_PG_STATEMENT_TIMEOUT_MS", "0250", 1);
  EXPECT_EQ(PoolSettings::from_env().statement_timeout_ms, "0250");
}

// The URI form spreads userinfo, host, port, path and query into keywords. The keyword form strips
// single quotes from values that contain spaces.
TEST(ConnectSettings, ParsesBothForms) {
  auto uri = ConnectSettings::parse("postgresql://alice@db.example:6543/meta?application_name=x");
  ASSERT_TRUE(uri.ok()) << uri.error().message;
  EXPECT_EQ(uri->get("host"), "db.example");
  EXPECT_EQ(uri->get("port"), "6543");
  EXPECT_EQ(uri->get("dbname"), "meta");
  EXPECT_EQ(uri->get("user"), "alice");
  EXPECT_EQ(uri->get("application_name"), "x");
  // A keyword the string never set reads as none, not as an empty value.
  EXPECT_FALSE(uri->get("options"));

  auto kv = ConnectSettings::parse("host=h port=1 dbname='my db' options='-c search_path=s'");
  ASSERT_TRUE(kv.ok()) << kv.error().message;
  EXPECT_EQ(kv->get("dbname"), "my db");
  EXPECT_EQ(kv->get("options"), "-c search_path=s");
}

// add_statement_timeout creates options when it is absent and appends after a single space when it
// is present. The URI's percent-encoded options are decoded before the append, and "+250" passes
// through unchanged.
TEST(ConnectSettings, StatementTimeoutOption) {
  auto plain = ConnectSettings::parse("postgresql://h/db");
  ASSERT_TRUE(plain.ok());
  plain->add_statement_timeout("5000");
  EXPECT_EQ(plain->get("options"), "-c statement_timeout=5000");

  auto with = ConnectSettings::parse("postgresql://h/db?options=-c%20search_path%3Ds");
  ASSERT_TRUE(with.ok());
  with->add_statement_timeout("+250");
  EXPECT_EQ(with->get("options"), "-c search_path=s -c statement_timeout=+250");
}

// With PGSSLMODE unset the default is prefer, and requiressl=1 alone maps to kRequire. Later,
// PGSSLMODE=disable shows the environment only decides when the string sets no sslmode.
TEST(ConnectSettings, TlsModes) {
  ::unsetenv("PGSSLMODE");
  struct Case {
    const char* conninfo;
    TlsMode want;
  };
  const Case cases[] = {
      {"host=h", TlsMode::kPrefer},
      {"host=h sslmode=disable", TlsMode::kDisable},
      {"host=h sslmode=allow", TlsMode::kPrefer},
      {"host=h sslmode=prefer", TlsMode::kPrefer},
      {"host=h sslmode=require", TlsMode::kRequire},
      {"host=h sslmode=verify-ca", TlsMode::kRequire},
      {"host=h sslmode=verify-full", TlsMode::kRequire},
      {"host=h requiressl=1", TlsMode::kRequire},
  };
  for (const Case& c : cases) {
    auto s = ConnectSettings::parse(c.conninfo);
    ASSERT_TRUE(s.ok()) << c.conninfo;
    EXPECT_EQ(s->tls_mode(), c.want) << c.conninfo;
  }
  ::setenv("PGSSLMODE", "disable", 1);
  EXPECT_EQ(ConnectSettings::parse("host=h")->tls_mode(), TlsMode::kDisable);
  EXPECT_EQ(ConnectSettings::parse("host=h sslmode=require")->tls_mode(), TlsMode::kRequire);
  ::unsetenv("PGSSLMODE");

  // An unknown sslmode value is rejected by parse as kParse, before any connect.
  auto bad = ConnectSettings::parse("host=h sslmode=sometimes");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ErrorKind::kParse);
}

// The client library quotes pieces of a malformed string in its errors; none of a password may
// survive into our message, while keywords stay readable.
TEST(ConnectSettings, ParseErrorsNeverShowThePassword) {
  // Each string fails in a different place: an unclosed IPv6 bracket, a bad percent escape inside
  // the URI password or a password parameter, a stray word after a value, and an unterminated
  // quote. In each case the secret is the fragment the message must not contain.
  struct Case {
    const char* conninfo;
    const char* secret;
  };
  const Case cases[] = {
      {"postgresql://u:hunter2@[::1/db", "hunter2"},
      {"postgresql://u:hun%zzter2@h/db", "hun"},
      {"postgresql://u:hunter2@h/db?password=s%zzwordfish", "wordfish"},
      {"host=h password=my secretpart", "secretpart"},
      {"host=h password='unterminated secretpart", "secretpart"},
  };
  for (const Case& c : cases) {
    auto s = ConnectSettings::parse(c.conninfo);
    ASSERT_FALSE(s.ok()) << c.conninfo;
    EXPECT_EQ(s.error().kind, ErrorKind::kParse);
    EXPECT_EQ(s.error().message.find(c.secret), std::string::npos)
        << c.conninfo << " -> " << s.error().message;
    EXPECT_EQ(s.error().classify(), ErrorClass::kFatal);
  }
  // The stray word is taken as a keyword lacking "=". The message keeps its wording, with the
  // quoted fragment replaced by the marker.
  auto kv = ConnectSettings::parse("host=h password=my secretpart");
  EXPECT_NE(kv.error().message.find("missing \"=\" after \"********\""), std::string::npos)
      << kv.error().message;
  // An unknown keyword must still be readable in the message, while the userinfo password is
  // removed.
  auto unknown = ConnectSettings::parse("postgresql://u:hunter2@h/db?bogus_option=1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_NE(unknown.error().message.find("bogus_option"), std::string::npos)
      << unknown.error().message;
  EXPECT_EQ(unknown.error().message.find("hunter2"), std::string::npos);
}

// Both the decoded password and its percent-encoded spelling from the URI are password candidates,
// so either form in a later message is masked.
TEST(ConnectSettings, RedactsPasswordsOfTheString) {
  auto s = ConnectSettings::parse("postgresql://u:s%40cret@h/db");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->get("password"), "s@cret");
  EXPECT_EQ(s->redact("a s@cret and s%40cret"), "a ******** and ********");
}

// For example, 40001 and 40P01 are retryable whatever the flag, 57P04 and 23505 are fatal, and
// 28P01 is fatal even from pool creation. With no SQLSTATE, the fourth field decides between
// unavailable and fatal, and both pool timeouts are unavailable.
TEST(Error, Classes) {
  struct Case {
    Error e;
    ErrorClass want;
  };
  const std::vector<Case> cases = {
      {Error{ErrorKind::kClient, "m", "40001", false}, ErrorClass::kRetryable},
      {Error{ErrorKind::kClient, "m", "40P01", true}, ErrorClass::kRetryable},
      {Error{ErrorKind::kClient, "m", "23505", false}, ErrorClass::kFatal},
      {Error{ErrorKind::kClient, "m", "57P01", true}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kClient, "m", "57P02", true}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kPoolCreate, "m", "57P03", true}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kClient, "m", "57P04", true}, ErrorClass::kFatal},
      {Error{ErrorKind::kClient, "m", "", true}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kClient, "m", "", false}, ErrorClass::kFatal},
      {Error{ErrorKind::kPoolCreate, "m", "40001", true}, ErrorClass::kRetryable},
      {Error{ErrorKind::kPoolCreate, "m", "", true}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kPoolCreate, "m", "28P01", true}, ErrorClass::kFatal},
      {Error{ErrorKind::kPoolWaitTimeout, "m", "", false}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kPoolCreateTimeout, "m", "", false}, ErrorClass::kUnavailable},
      {Error{ErrorKind::kType, "m", "", false}, ErrorClass::kFatal},
      {Error{ErrorKind::kParse, "m", "", false}, ErrorClass::kFatal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.e.classify(), c.want) << c.e.sqlstate << " kind " << static_cast<int>(c.e.kind);
  }
}

}  // namespace
}  // namespace vantrel::pg
