// An S3-compatible service that does not take conditional writes: a PUT carrying If-Match is
// answered as such services answer an unknown header. A collection and a removal write their
// records only over the write before them, which such a service cannot promise, so they refuse,
// saying why, before they change anything; the service is asked once per store value. The
// requests go to the S3 emulator through a proxy that gives those answers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "content/object_content_store.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/http.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_http_server.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;
using objstore::testing::TestHttpServer;
using objstore::testing::TestRequest;
using objstore::testing::TestResponse;

struct Refusal {
  const char* name;
  int status;
  const char* body;
};

// Forwards every request to the emulator but a PUT carrying If-Match, which it refuses.
class RefusingProxy {
 public:
  RefusingProxy(std::string upstream, Refusal refusal)
      : upstream_(std::move(upstream)),
        refusal_(refusal),
        http_(options(), objstore::RetryConfig{}),
        server_([this](const TestRequest& req) { return serve(req); }) {}

  std::string url() const { return server_.url(); }
  int refused() const { return refused_.load(); }

 private:
  static objstore::ClientOptions options() {
    objstore::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.allow_http = true;
    return o;
  }

  TestResponse serve(const TestRequest& req) {
    if (req.method == "PUT" && req.headers.contains("if-match")) {
      ++refused_;
      return TestResponse{refusal_.status, {}, refusal_.body};
    }
    objstore::Headers headers;
    for (const auto& [name, value] : req.headers)
      if (name != "host" && name != "content-length" && name != "connection")
        headers.emplace_back(name, value);
    const objstore::HttpRequest out{req.method, upstream_ + req.target, headers, req.body, {}};
    objstore::Result<objstore::HttpResponse> r = http_.send_once(out);
    if (!r.ok()) return TestResponse{502, {}, ""};
    TestResponse answer{static_cast<int>(r->status), {}, r->body};
    for (const auto& [name, value] : r->headers)
      if (name == "etag" || name == "last-modified" || name == "x-amz-version-id")
        answer.headers.emplace_back(name, value);
    // The server states the length of the body it sends: a HEAD's stands in for the object's
    // (the client reads no body of a HEAD).
    if (req.method == "HEAD") {
      if (const std::string* length = r->header("content-length"))
        answer.body.assign(std::stoull(*length), '\0');
    }
    return answer;
  }

  std::string upstream_;
  Refusal refusal_;
  objstore::HttpClient http_;
  std::atomic<int> refused_{0};
  TestHttpServer server_;
};

class RefusedConditionTest : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusedConditionTest, CollectionsAndRemovalsRefuseBeforeTheyChangeAnything) {
  const std::optional<content::S3Config> config = engine_testing::s3_test_config();
  if (!config) GTEST_SKIP() << engine_testing::kNoS3;
  RefusingProxy proxy(*config->endpoint, GetParam());
  content::S3Config through = *config;
  through.endpoint = proxy.url();
  auto clock = engine_testing::wall_manual_clock();
  auto client = engine_testing::s3_test_client(through);
  ASSERT_TRUE(client.ok()) << client.error().message;
  auto store = std::make_shared<content::ObjectContentStore>(*client, *config->prefix, clock);
  TempDir tmp;
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  Fs fs(meta.store(), store, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs.init());
  const Bytes kept = pattern(2000, 31);
  const Bytes dropped = pattern(2000, 32);
  ASSERT_OK(fs.write("/kept", kept));
  ASSERT_OK(fs.write("/dropped", dropped));
  ASSERT_OK(fs.remove("/dropped"));
  must(store->list_with_age());  // the clock probe, before the host's clock moves
  clock->advance(3600);

  const Hash unreferenced = Hash::of(dropped.span());
  for (int round = 0; round < 2; ++round) {
    Result<GcStats> gc = fs.gc_with_grace(60);
    ASSERT_FALSE(gc.ok());
    EXPECT_NE(gc.error().message().find("conditional writes"), std::string::npos)
        << gc.error().message();
  }
  Result<std::uint64_t> removed = store->delete_(unreferenced);
  ASSERT_FALSE(removed.ok());
  EXPECT_NE(removed.error().message().find("conditional writes"), std::string::npos)
      << removed.error().message();

  // A read that found the object damaged refuses to take it out of service the same way, before
  // it keeps a copy of the damage aside.
  const std::string hex = unreferenced.to_hex();
  const std::string key = *config->prefix + "/" + hex.substr(0, 2) + "/" + hex.substr(2);
  ASSERT_TRUE((*client)->put(key, std::string_view("damaged")).ok());
  Result<void> aside = store->set_aside(unreferenced);
  ASSERT_FALSE(aside.ok());
  EXPECT_NE(aside.error().message().find("conditional writes"), std::string::npos)
      << aside.error().message();
  EXPECT_FALSE((*client)->head(*config->prefix + ".damaged/" + hex).ok())
      << "kept a copy aside before refusing";

  EXPECT_EQ(proxy.refused(), 1) << "asked the service more than once";
  EXPECT_TRUE(must(store->has(unreferenced))) << "removed before refusing";
  const std::optional<Bytes> marker = must(store->get_meta(content::kCollectionSlot));
  EXPECT_FALSE(marker && content::collection_under_way(marker->view()))
      << "left a collection under way";
  EXPECT_EQ(must(fs.read("/kept")), kept);
  // Plain calls need no condition.
  ASSERT_OK(fs.write("/later", dropped));
  EXPECT_EQ(must(fs.read("/later")), dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedConditionTest,
    ::testing::Values(
        Refusal{"NotImplemented", 501,
                "<Error><Code>NotImplemented</Code><Message>A header you provided implies "
                "functionality that is not implemented</Message><Header>If-Match</Header></Error>"},
        Refusal{"UnknownHeader", 400,
                "<Error><Code>InvalidArgument</Code><Message>Unsupported header 'If-Match' "
                "received for this API call.</Message><ArgumentName>If-Match</ArgumentName>"
                "</Error>"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vantrel
