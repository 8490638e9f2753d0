// The ObjectClient contract, run against every client: memory always, S3 against moto and GCS
// against the emulator when scripts/services exported their addresses (skipped otherwise); GCS
// also behind a proxy that enforces the generations writes name, which the emulator ignores.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <random>
#include <thread>

#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "testing/gcs_conditions_proxy.h"

namespace vantrel::objstore {
namespace {

// The defaults describe memory and S3; only the GCS branch of SetUp lowers them.
struct Backend {
  std::shared_ptr<ObjectClient> client;
  // The GCS emulator accepts ifGenerationMatch but does not enforce it, and fails on an empty
  // media upload; the real service does both.
  bool enforces_create_only = true;
  bool accepts_empty_upload = true;
};

// An empty value counts as unset, so an exported but blank variable still skips the service tests.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Keeps a failing service test short: 2 retries within 10 s instead of the defaults 5 and 180 s.
RetryConfig test_retry() {
  RetryConfig r;
  r.max_retries = 2;
  r.retry_timeout = std::chrono::seconds(10);
  return r;
}

// Each request may take 30 s in all and 5 s to connect.
ClientOptions test_options() {
  ClientOptions o;
  o.timeout = std::chrono::seconds(30);
  o.connect_timeout = std::chrono::seconds(5);
  return o;
}

class ContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The parameter picks the backend; GTEST_SKIP here skips the test body when the service address
  // is not exported.
  void SetUp() override {
    const std::string& name = GetParam();
    if (name == "memory") {
      backend_.client = std::make_shared<MemoryClient>();
    } else if (name == "s3") {
      const char* endpoint = env_or_null("VANTREL_TEST_S3_ENDPOINT");
      if (endpoint == nullptr) GTEST_SKIP() << "VANTREL_TEST_S3_ENDPOINT unset (scripts/services)";
      S3Config c;
      c.bucket = env_or_null("VANTREL_TEST_S3_BUCKET") ? env_or_null("VANTREL_TEST_S3_BUCKET")
                                                       : "vantrel-test";
      c.region = "us-east-1";
      c.endpoint = endpoint;
      // The test service address may be plain HTTP, which the builder refuses without allow_http;
      // the fixed "testing" keys keep the builder from consulting the credential chain.
      c.allow_http = true;
      c.access_key_id = "testing";
      c.secret_access_key = "testing";
      auto r = make_s3_client(c, test_options(), test_retry());
      ASSERT_TRUE(r.ok()) << r.error().message;
      backend_.client = *r;
    } else if (name.starts_with("gcs")) {
      const char* host = env_or_null("VANTREL_TEST_GCS_EMULATOR");
      if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR unset (scripts/services)";
      // "gcs_enforced": behind a proxy that holds the emulator to the generations writes name,
      // so that the conditions the client sends are checked, as the service checks them.
      const bool enforced = name == "gcs_enforced";
      // The proxy is built only for "gcs_enforced" and wraps the emulator at its HTTP address.
      if (enforced) proxy_.emplace(std::string("http://") + host);
      ::setenv("STORAGE_EMULATOR_HOST", enforced ? proxy_->host().c_str() : host, 1);
      GcsConfig c;
      c.bucket = env_or_null("VANTREL_TEST_GCS_BUCKET") ? env_or_null("VANTREL_TEST_GCS_BUCKET")
                                                        : "vantrel-test";
      // make_gcs_client takes its base URL from STORAGE_EMULATOR_HOST at build time, so the
      // variable points at the proxy only for this call and is put back to the emulator right
      // after, before any assertion can return early.
      auto r = make_gcs_client(c, test_options(), test_retry());
      ::setenv("STORAGE_EMULATOR_HOST", host, 1);
      ASSERT_TRUE(r.ok()) << r.error().message;
      backend_.client = *r;
      // Plain "gcs" talks to the emulator directly and so cannot check create-only or conditional
      // writes.
      backend_.enforces_create_only = enforced;
      backend_.accepts_empty_upload = false;
    }
    // Test processes share the buckets: each test works under its own prefix.
    std::random_device rd;
    // Two draws from random_device make the prefix unique per test among processes sharing a
    // bucket; no test deletes what it leaves behind.
    prefix_ = "ct-" + std::to_string(rd()) + std::to_string(rd());
  }

  ObjectClient& client() { return *backend_.client; }
  // Every key a test uses goes through this helper, so the tests stay within their own prefix.
  std::string key(std::string_view rest) { return prefix_ + "/" + std::string(rest); }

  // Declared before backend_, so the client is destroyed before the proxy it may point at.
  std::optional<engine_testing::GcsConditionsProxy> proxy_;
  Backend backend_;
  std::string prefix_;
};

// Absence is NotFound for every read, even the empty range 5..5, which on an existing object
// yields an empty string; deleting a missing key succeeds.
TEST_P(ContractTest, AbsentObjectIsNotFoundAndDeletingItSucceeds) {
  const std::string k = key("missing");
  auto h = client().head(k);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, ErrorKind::NotFound) << h.error().message;
  auto g = client().get(k);
  ASSERT_FALSE(g.ok());
  EXPECT_EQ(g.error().kind, ErrorKind::NotFound) << g.error().message;
  for (auto [s, e] : {std::pair<uint64_t, uint64_t>{0, 10}, {5, 5}}) {
    auto r = client().get_range(k, s, e);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << r.error().message;
  }
  EXPECT_TRUE(client().delete_(k).ok());
}

// Sizes are byte counts ("first body" is 10, "second" 6), and a body of all 256 byte values
// followed by 100000 NULs must round-trip unchanged.
TEST_P(ContractTest, PutHeadGetAndOverwrite) {
  const std::string k = key("ab/object");
  const auto before = std::chrono::system_clock::now();
  ASSERT_TRUE(client().put(k, "first body").ok());
  auto h = client().head(k);
  ASSERT_TRUE(h.ok()) << h.error().message;
  EXPECT_EQ(h->key, k);
  EXPECT_EQ(h->size, 10u);
  // Stamped by the store's clock, which runs on this host here.
  EXPECT_LT(std::chrono::abs(h->last_modified - before), std::chrono::minutes(2));
  auto g = client().get(k);
  ASSERT_TRUE(g.ok()) << g.error().message;
  EXPECT_EQ(*g, "first body");

  ASSERT_TRUE(client().put(k, "second").ok());
  EXPECT_EQ(*client().get(k), "second");
  EXPECT_EQ(client().head(k)->size, 6u);

  std::string binary;
  for (int i = 0; i < 256; ++i)
    binary.push_back(static_cast<char>(i));
  binary += std::string(100000, '\0');
  ASSERT_TRUE(client().put(k, binary).ok());
  EXPECT_EQ(*client().get(k), binary);

  // The GCS emulator fails empty media uploads, so only backends that accept them check the
  // zero-size object.
  if (!backend_.accepts_empty_upload) return;
  ASSERT_TRUE(client().put(key("empty"), "").ok());
  EXPECT_EQ(client().head(key("empty"))->size, 0u);
  EXPECT_EQ(*client().get(key("empty")), "");
}

// Ranges are half-open [start, end) and clipped to the 20-byte body: 15..100 gives the last five
// bytes, any start at or beyond 20 or end at or before start gives "", and end UINT64_MAX gives
// the whole body.
TEST_P(ContractTest, RangedReadsClipToTheObject) {
  const std::string k = key("range");
  const std::string body = "0123456789abcdefghij";  // 20 bytes
  ASSERT_TRUE(client().put(k, body).ok());
  struct Case {
    uint64_t start, end;
    std::string expected;
  };
  const Case cases[] = {
      {0, 5, "01234"}, {3, 10, "3456789"}, {19, 20, "j"}, {15, 100, "fghij"}, {0, 20, body},
      {20, 25, ""},    {100, 200, ""},     {7, 7, ""},    {9, 3, ""},         {0, UINT64_MAX, body},
  };
  for (const Case& c : cases) {
    auto r = client().get_range(k, c.start, c.end);
    ASSERT_TRUE(r.ok()) << c.start << ".." << c.end << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << c.start << ".." << c.end;
  }
}

// The first create runs on every backend before the skip, so unenforced backends still exercise
// the write path.
TEST_P(ContractTest, CreateOnlyPutNeverReplaces) {
  const std::string k = key("sidecar");
  ASSERT_TRUE(client().put_if_absent(k, "winner").ok());
  if (!backend_.enforces_create_only) {
    GTEST_SKIP() << "this emulator does not enforce create-only puts";
  }
  auto again = client().put_if_absent(k, "loser");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, ErrorKind::AlreadyExists) << again.error().message;
  EXPECT_EQ(*client().get(k), "winner");

  // Of concurrent creators exactly one wins.
  const std::string raced = key("raced");
  // Eight racing creators must split into exactly 1 success and 7 AlreadyExists; the counts
  // summing to 8 also rules out any other error.
  std::atomic<int> wins{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = client().put_if_absent(raced, "writer " + std::to_string(i));
      if (r.ok()) ++wins;
      if (!r.ok() && r.error().kind == ErrorKind::AlreadyExists) ++exists;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(exists.load(), 7);
}

// A replacement conditional on the object it saw lands only over that object: once the object was
// written again (a later write, or the same request delivered twice) or removed, it changes
// nothing.
TEST_P(ContractTest, ConditionalReplacementLandsOnlyOverTheObjectItNames) {
  const std::string k = key("declared");
  Result<PutResult> first = client().put(k, "batch 1");
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The PutResult of the earlier write is the condition: the replacement may land only over that
  // object.
  Result<PutResult> second = client().put_if_match(k, "batch 2", *first);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(*client().get(k), "batch 2");
  if (!backend_.enforces_create_only) {
    GTEST_SKIP() << "this emulator does not enforce conditional puts";
  }
  // Made on the first object, delivered after the second landed.
  auto late = client().put_if_match(k, "batch 1 renewed", *first);
  // A stale condition reports AlreadyExists, the same kind as a failed create-only put, and leaves
  // "batch 2" in place.
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::AlreadyExists) << late.error().message;
  EXPECT_EQ(*client().get(k), "batch 2");

  ASSERT_TRUE(client().delete_(k).ok());
  // Against a deleted object either NotFound or AlreadyExists is accepted, but the key must stay
  // absent.
  auto gone = client().put_if_match(k, "batch 2 renewed", *second);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().kind == ErrorKind::NotFound ||
              gone.error().kind == ErrorKind::AlreadyExists)
      << gone.error().message;
  EXPECT_EQ(client().head(k).error().kind, ErrorKind::NotFound);
}

// Deleting twice succeeds both times; the object stays gone in between.
TEST_P(ContractTest, DeleteRemoves) {
  const std::string k = key("gone");
  ASSERT_TRUE(client().put(k, "x").ok());
  ASSERT_TRUE(client().delete_(k).ok());
  auto h = client().head(k);
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(client().delete_(k).ok());
}

// The prefix selects whole path segments: keys that extend the last segment, such as ".meta",
// "-meta" or "x", are excluded even though they start with the same characters.
TEST_P(ContractTest, ListSelectsWholePathSegments) {
  // Beside the prefix, not under it: "<p>.meta/..", "<p>-meta/..", "<p>x/..".
  const std::string p = prefix_ + "/objects";
  for (const std::string& k : {p + "/ab/cd", p + "/x", p + "/deep/er/key", p + ".meta/format",
                               p + "-meta/keysalt", p + "x/ab"}) {
    // Each body is its own key, so every listed size must equal the key length.
    ASSERT_TRUE(client().put(k, k).ok()) << k;
  }
  auto listed = client().list(p);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  std::vector<std::string> keys;
  for (const ObjectMeta& m : *listed) {
    keys.push_back(m.key);
    EXPECT_EQ(m.size, m.key.size()) << m.key;
    EXPECT_GT(m.last_modified.time_since_epoch().count(), 0);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{p + "/ab/cd", p + "/deep/er/key", p + "/x"}));

  // A trailing slash on the prefix selects the same three keys, and a prefix matching nothing
  // gives an empty list, not an error.
  auto with_slash = client().list(p + "/");
  ASSERT_TRUE(with_slash.ok());
  EXPECT_EQ(with_slash->size(), 3u);
  auto none = client().list(prefix_ + "/nothing-here");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

// 25 keys listed 7 per page need four requests (7, 7, 7, 4); the zero-padded names make key order
// equal creation order, so the exact sequence shows none lost or repeated across pages.
TEST_P(ContractTest, ListFollowsPagesToTheEnd) {
  std::vector<std::string> expected;
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "k%03d", i);
    expected.push_back(key(std::string("paged/") + name));
    ASSERT_TRUE(client().put(expected.back(), name).ok());
  }
  auto listed = client().list(prefix_ + "/paged", 7);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  std::vector<std::string> keys;
  for (const ObjectMeta& m : *listed)
    keys.push_back(m.key);
  EXPECT_EQ(keys, expected);  // in key order, each once

  // Stopping early is not an error.
  int seen = 0;
  // The callback returns false on its third object, which lies in the second page of two; seen
  // staying at 3 shows no further object was delivered.
  Status st = client().list_each(
      prefix_ + "/paged", [&](ObjectMeta&&) { return ++seen < 3; }, 2);
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(seen, 3);
}

TEST_P(ContractTest, KeysWithCharactersThatNeedEscaping) {
  // Spaces, reserved URL characters, a literal "%2F", non-ASCII and control bytes, and angle
  // brackets must all survive put, get, head, list and delete unchanged.
  const std::string k = key("sp ace/plus+amp&eq=q?hash#pct%2F/\xc3\xbc\x01<tag>.bin");
  ASSERT_TRUE(client().put(k, "odd").ok());
  EXPECT_EQ(*client().get(k), "odd");
  EXPECT_EQ(client().head(k)->size, 3u);
  auto listed = client().list(prefix_);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  // This is the only object under the test's prefix, and its listed key must match the original
  // byte for byte.
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].key, k);
  EXPECT_TRUE(client().delete_(k).ok());
  EXPECT_FALSE(client().head(k).ok());
}

// Re-dating copies the object onto itself on the service: the bytes stay, the stamp it returns is
// what a head then reports (no earlier than before), and an absent key is NotFound.
TEST_P(ContractTest, RedateKeepsTheBytesAndStampsAnew) {
  // Runs for a plain key and one that needs escaping, since the copy names the key in the request
  // as well.
  for (const std::string& k : {key("ab/redated"), key("sp ace/plus+amp&eq=q?\xc3\xbc.bin")}) {
    ASSERT_TRUE(client().put(k, "dated again").ok());
    const auto before = client().head(k);
    ASSERT_TRUE(before.ok()) << before.error().message;
    auto stamped = client().redate(k);
    ASSERT_TRUE(stamped.ok()) << stamped.error().message;
    // One second of tolerance allows for stamps the service rounds to whole seconds.
    EXPECT_GE(*stamped, before->last_modified - std::chrono::seconds(1));
    const auto after = client().head(k);
    ASSERT_TRUE(after.ok()) << after.error().message;
    EXPECT_LT(std::chrono::abs(after->last_modified - *stamped), std::chrono::seconds(1));
    EXPECT_EQ(after->size, 11u);
    EXPECT_EQ(*client().get(k), "dated again");
  }
  auto missing = client().redate(key("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound) << missing.error().message;
}

// The parameter strings become the test-name suffixes; "s3", "gcs" and "gcs_enforced" skip unless
// their service address is exported.
INSTANTIATE_TEST_SUITE_P(Backends, ContractTest,
                         ::testing::Values("memory", "s3", "gcs", "gcs_enforced"),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace vantrel::objstore
