// A sweep over an S3 service whose clock runs ahead of this host's by more than a deletion's
// signature stays valid, yet well within the quarter hour the service accepts for ordinary
// signatures: the store measures the offset, and its deletions must still be taken.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "content/object_content_store.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_http_server.h"
#include "sqlite/test_util.h"

namespace vantrel::content {
namespace {

using objstore::testing::TestHttpServer;
using objstore::testing::TestRequest;
using objstore::testing::TestResponse;
using sqlite::testing::must;

constexpr std::int64_t kServiceAheadSecs = 600;

std::int64_t service_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         kServiceAheadSecs;
}

std::string http_date(std::int64_t secs) {
  const time_t t = static_cast<time_t>(secs);
  struct tm tm;
  ::gmtime_r(&t, &tm);
  char out[64];
  ::strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return out;
}

std::string query_value(const std::string& target, const std::string& name) {
  const std::size_t at = target.find(name + "=");
  if (at == std::string::npos) return {};
  const std::size_t start = at + name.size() + 1;
  return target.substr(start, target.find('&', start) - start);
}

// Objects in a map, dated by the service's own clock (objects under "objects/" as if written two
// hours ago); a query-signed request is refused once its X-Amz-Date plus X-Amz-Expires has
// passed by that clock, as the service does.
class SkewedS3 {
 public:
  SkewedS3() : server_([this](const TestRequest& r) { return answer(r); }) {}
  std::string url() const { return server_.url(); }

 private:
  TestResponse answer(const TestRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string key = path.substr(std::string("/bkt/").size());
    std::lock_guard lk(mu_);
    if (!query_value(r.target, "X-Amz-Expires").empty()) {
      struct tm tm = {};
      const std::string date = query_value(r.target, "X-Amz-Date");
      ::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
      const std::int64_t signed_at = ::timegm(&tm);
      const std::int64_t expires = std::stoll(query_value(r.target, "X-Amz-Expires"));
      if (service_now() > signed_at + expires) {
        return TestResponse{403,
                            {},
                            "<Error><Code>AccessDenied</Code>"
                            "<Message>Request has expired</Message></Error>"};
      }
    }
    if (r.method == "PUT") {
      const std::int64_t dated = key.find("objects/") == 0 ? service_now() - 7200 : service_now();
      objects_[key] = {r.body, dated};
      return TestResponse{200, {{"ETag", "\"e\""}}, ""};
    }
    auto it = objects_.find(key);
    if (r.method == "DELETE") {
      if (it != objects_.end()) objects_.erase(it);
      return TestResponse{204, {}, ""};
    }
    if (it == objects_.end()) {
      return TestResponse{404, {}, "<Error><Code>NoSuchKey</Code><Message>none</Message></Error>"};
    }
    std::vector<std::pair<std::string, std::string>> headers = {
        {"Last-Modified", http_date(it->second.second)},
        {"ETag", "\"e\""},
        {"Content-Length", std::to_string(it->second.first.size())}};
    if (r.method == "HEAD") return TestResponse{200, headers, ""};
    headers.pop_back();
    return TestResponse{200, headers, it->second.first};
  }

  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::int64_t>> objects_;
  TestHttpServer server_;
};

TEST(SkewedServiceDelete, ASweepDeletesWhenTheServiceClockRunsAhead) {
  SkewedS3 service;
  objstore::S3Config c;
  c.bucket = "bkt";
  c.region = "us-east-1";
  c.endpoint = service.url();
  c.allow_http = true;
  c.access_key_id = "AKID";
  c.secret_access_key = "secret";
  objstore::ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  objstore::RetryConfig retry;
  retry.max_retries = 1;
  retry.init_backoff = std::chrono::milliseconds(1);
  retry.max_backoff = std::chrono::milliseconds(1);
  auto client = objstore::make_s3_client(c, options, retry);
  ASSERT_TRUE(client.ok());
  ObjectContentStore store(*client, "objects");

  const Hash hash = must(store.put(Bytes::copy_of(std::string_view("an old dead object"))));
  Result<Swept> swept = store.sweep_if_older_than(hash, 3600);
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_EQ(swept->outcome, Swept::Outcome::Deleted);
  EXPECT_FALSE(must(store.has(hash)));
}

}  // namespace
}  // namespace vantrel::content
