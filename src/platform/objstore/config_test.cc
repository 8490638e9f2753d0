// Environment settings and the client builders' refusals.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/objstore/config.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_env.h"

namespace vantrel::objstore {
namespace {

using vantrel::objstore::testing::EnvGuard;

// Drives env_secs through its public caller, retry_config, whose default is 5: every malformed
// form (whitespace, sign other than one '+', decimal point, stray letter, one past UINT64_MAX)
// must fall back to 5, while leading zeros and the exact maximum are accepted.
TEST(EnvSettings, ParsesUnsignedDecimalOrFallsBack) {
  struct Case {
    std::optional<std::string> value;
    uint64_t expected;
  };
  const Case cases[] = {
      {std::nullopt, 5},
      {"+7", 7},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {" 7", 5},
      {"7 ", 5},
      {"-1", 5},
      {"7.0", 5},
      {"18446744073709551616", 5},
      {"", 5},
      {"+", 5},
      {"-", 5},
      {"++7", 5},
      {"7a", 5},
  };
  // A fresh guard per case; nullopt means the variable is unset for that case.
  for (const Case& c : cases) {
    EnvGuard g("VANTREL_S3_MAX_RETRIES", c.value);
    // The streamed value labels a failing case in the test output.
    EXPECT_EQ(retry_config().max_retries, c.expected) << c.value.value_or("<unset>");
  }
}

// All four variables are cleared first so the code's own defaults are compared, including the
// backoff fields and base that no variable sets.
TEST(EnvSettings, DefaultsAndOverrides) {
  {
    EnvGuard a("VANTREL_S3_RETRY_TIMEOUT_SECS", std::nullopt);
    EnvGuard b("VANTREL_S3_TIMEOUT_SECS", std::nullopt);
    EnvGuard c("VANTREL_S3_CONNECT_TIMEOUT_SECS", std::nullopt);
    EnvGuard d("VANTREL_S3_MAX_RETRIES", std::nullopt);
    const RetryConfig r = retry_config();
    EXPECT_EQ(r.max_retries, 5u);
    EXPECT_EQ(r.retry_timeout, std::chrono::seconds(180));
    EXPECT_EQ(r.init_backoff, std::chrono::milliseconds(100));
    EXPECT_EQ(r.max_backoff, std::chrono::seconds(15));
    EXPECT_EQ(r.base, 2.0);
    const ClientOptions o = client_options();
    EXPECT_EQ(o.timeout, std::chrono::seconds(60));
    EXPECT_EQ(o.connect_timeout, std::chrono::seconds(10));
    EXPECT_FALSE(o.allow_http);
  }
  // "+3" checks that the leading plus is also accepted for a duration setting.
  EnvGuard a("VANTREL_S3_RETRY_TIMEOUT_SECS", "9");
  EnvGuard b("VANTREL_S3_TIMEOUT_SECS", "30");
  EnvGuard c("VANTREL_S3_CONNECT_TIMEOUT_SECS", "+3");
  EXPECT_EQ(retry_config().retry_timeout, std::chrono::seconds(9));
  EXPECT_EQ(client_options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(client_options().connect_timeout, std::chrono::seconds(3));
}

// Smallest valid S3 settings: a bucket without dots and a region, no endpoint or keys.
S3Config s3_config() {
  S3Config c;
  c.bucket = "bucket-x";
  c.region = "us-west-2";
  return c;
}

// Each config carries only one half of the static key pair; the builder must refuse both with
// InvalidArgument.
TEST(S3Builder, RefusesHalfAKeyPair) {
  S3Config only_id = s3_config();
  only_id.access_key_id = "AK";
  S3Config only_secret = s3_config();
  only_secret.secret_access_key = "SK";
  for (const S3Config& c : {only_id, only_secret}) {
    auto r = make_s3_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
    // The refusal names the fields, never their values.
    EXPECT_EQ(r.error().message.find("AK"), std::string::npos);
    EXPECT_EQ(r.error().message.find("SK"), std::string::npos);
  }
}

// Without an endpoint the builder derives an AWS URL: virtual-hosted for a plain bucket name, and
// path-style on the regional host once the bucket name contains a dot.
TEST(S3Builder, AddressingAndPlainHttp) {
  {
    auto r = make_s3_client(s3_config(), ClientOptions{}, RetryConfig{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->settings().base_url, "https://bucket-x.s3.us-west-2.amazonaws.com");
    EXPECT_FALSE((*r)->settings().path_style);
  }
  {
    S3Config dotted = s3_config();
    dotted.bucket = "a.b";
    auto r = make_s3_client(dotted, ClientOptions{}, RetryConfig{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->settings().base_url, "https://s3.us-west-2.amazonaws.com");
    EXPECT_TRUE((*r)->settings().path_style);
  }
  {
    // allow_http without an endpoint changes nothing.
    S3Config c = s3_config();
    // allow_http is only honoured together with an endpoint, so the options stay HTTPS-only here.
    c.allow_http = true;
    auto r = make_s3_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE((*r)->settings().options.allow_http);
  }
  {
    S3Config c = s3_config();
    c.endpoint = "http://127.0.0.1:9000/";
    // A plain-HTTP endpoint is a Config error until allow_http is set; once accepted, the trailing
    // slash is dropped from base_url and addressing is path-style.
    auto refused = make_s3_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::Config);
    c.allow_http = true;
    auto r = make_s3_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)->settings().base_url, "http://127.0.0.1:9000");
    EXPECT_TRUE((*r)->settings().path_style);
    EXPECT_TRUE((*r)->settings().options.allow_http);
  }
  {
    S3Config c = s3_config();
    // A string that does not parse as a URL is refused as Config rather than InvalidArgument.
    c.endpoint = "not a url";
    auto r = make_s3_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Config);
  }
}

// Precedence among GCS credential sources: service_account_key is used before
// service_account_path, and each invalid source fails the build instead of falling through to the
// next.
TEST(GcsBuilder, KeyWinsOverPathAndBadKeysAreRefused) {
  // Cleared because an emulator host makes the builder skip credentials, as the next test shows,
  // and nothing would be refused.
  EnvGuard emulator("STORAGE_EMULATOR_HOST", std::nullopt);
  GcsConfig c;
  c.bucket = "b";
  c.service_account_path = "/nonexistent/never-opened.json";
  c.service_account_key = R"({"type":"service_account","client_email":"a@b","private_key":"x"})";
  auto bad_key = make_gcs_client(c, ClientOptions{}, RetryConfig{});
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().kind, ErrorKind::Config);
  // The error is about the key text, not the path: the path was never opened.
  EXPECT_EQ(bad_key.error().message.find("never-opened"), std::string::npos);

  // With the key removed the path is tried, and its error names the file.
  c.service_account_key.reset();
  auto bad_path = make_gcs_client(c, ClientOptions{}, RetryConfig{});
  ASSERT_FALSE(bad_path.ok());
  EXPECT_NE(bad_path.error().message.find("never-opened"), std::string::npos);

  c.service_account_path.reset();
  // The application-credentials file is tried last; a missing file also fails the build.
  c.application_credentials = "/nonexistent/adc.json";
  EXPECT_FALSE(make_gcs_client(c, ClientOptions{}, RetryConfig{}).ok());

  GcsConfig plain_http_token;
  plain_http_token.bucket = "b";
  // Authorized-user credentials whose token_uri is plain HTTP are refused as Config, since
  // allow_http is left false.
  plain_http_token.service_account_key =
      R"({"type":"authorized_user","client_id":"i","client_secret":"s","refresh_token":"r",
          "token_uri":"http://tokens.example/token"})";
  auto r = make_gcs_client(plain_http_token, ClientOptions{}, RetryConfig{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Config);
}

// With STORAGE_EMULATOR_HOST set, both a bare host:port and a URL with scheme and trailing slash
// give the same plain-HTTP base URL, and the key text, which is not JSON, is never parsed.
TEST(GcsBuilder, EmulatorHostMeansPlainHttpWithoutAuth) {
  GcsConfig c;
  c.bucket = "b";
  c.service_account_key = "ignored: the emulator takes no credentials";
  for (const char* value : {"127.0.0.1:4443", "http://127.0.0.1:4443/"}) {
    EnvGuard emulator("STORAGE_EMULATOR_HOST", value);
    auto r = make_gcs_client(c, ClientOptions{}, RetryConfig{});
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ((*r)->settings().base_url, "http://127.0.0.1:4443");
    // No token source is built for the emulator.
    EXPECT_EQ((*r)->settings().tokens, nullptr);
  }
}

}  // namespace
}  // namespace vantrel::objstore
