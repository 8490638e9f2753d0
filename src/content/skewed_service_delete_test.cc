// A sweep over an S3 service whose clock runs ahead of this host's by more than a deletion's
// signature stays valid, yet well within the quarter hour the service accepts for ordinary
// signatures: the store measures the offset, and its deletions must still be taken.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// passed by that clock, as the service does. A put of the clock probe reaches it probe_held late;
// each query-signed request notes how long its signature had left when it arrived.
class SkewedS3 {
 public:
  explicit SkewedS3(std::chrono::seconds probe_held = std::chrono::seconds(0))
      : probe_held_(probe_held), server_([this](const TestRequest& r) { return answer(r); }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::int64_t> signatures_left() {
    std::lock_guard lk(mu_);
    return left_;
  }

 private:
  TestResponse answer(const TestRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    const std::string key = path.substr(std::string("/bkt/").size());
    if (r.method == "PUT" && key.ends_with(".meta/clockprobe"))
      std::this_thread::sleep_for(probe_held_);
    std::lock_guard lk(mu_);
    if (!query_value(r.target, "X-Amz-Expires").empty()) {
      struct tm tm = {};
      const std::string date = query_value(r.target, "X-Amz-Date");
      ::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
      const std::int64_t signed_at = ::timegm(&tm);
      const std::int64_t expires = std::stoll(query_value(r.target, "X-Amz-Expires"));
      left_.push_back(signed_at + expires - service_now());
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

  std::chrono::seconds probe_held_;
  std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::int64_t>> objects_;
  std::vector<std::int64_t> left_;
  TestHttpServer server_;
};

// A client of service that gives each request timeout and tries it once more at once.
objstore::Result<std::shared_ptr<objstore::S3Client>> client_of(const SkewedS3& service,
                                                                std::chrono::seconds timeout) {
  objstore::S3Config c = objstore::testing::s3_config_for(service.url());
  c.region = "us-east-1";
  objstore::ClientOptions options;
  options.timeout = timeout;
  objstore::RetryConfig retry;
  retry.max_retries = 1;
  retry.init_backoff = std::chrono::milliseconds(1);
  retry.max_backoff = std::chrono::milliseconds(1);
  return objstore::make_s3_client(c, options, retry);
}

TEST(SkewedServiceDelete, ASweepDeletesWhenTheServiceClockRunsAhead) {
  SkewedS3 service;
  auto client = client_of(service, std::chrono::seconds(5));
  ASSERT_TRUE(client.ok());
  ObjectContentStore store(*client, "objects");

  const Hash hash = must(store.put(Bytes::copy_of(std::string_view("an old dead object"))));
  Result<Swept> swept = store.sweep_if_older_than(hash, 3600);
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_EQ(swept->outcome, Swept::Outcome::Deleted);
  EXPECT_FALSE(must(store.has(hash)));
}

// The offset is measured from a probe whose put reached the service late: the service's clock is
// known only within half that delay, and a deletion signed by it may live that much longer (or
// shorter) by the service's clock. A call waiting on the sweep counts on the client's window, so
// no deletion may be taken later than that window after it was sent.
TEST(SkewedServiceDelete, ADeletionLivesNoLongerThanItsWindowWhenTheClockWasMeasuredSlowly) {
  SkewedS3 service(std::chrono::seconds(8));
  auto client = client_of(service, std::chrono::seconds(20));
  ASSERT_TRUE(client.ok());
  ObjectContentStore store(*client, "objects");
  (void)store.clock_offset();

  const Hash hash = must(store.put(Bytes::copy_of(std::string_view("an old dead object"))));
  Result<Swept> swept = store.sweep_if_older_than(hash, 3600);
  ASSERT_TRUE(swept.ok()) << swept.error().message();
  EXPECT_EQ(swept->outcome, Swept::Outcome::Deleted);
  const std::vector<std::int64_t> left = service.signatures_left();
  ASSERT_EQ(left.size(), 1u);
  // The window's own allowance for whole-second stamps and rounding, as the lapse counts it.
  EXPECT_LE(left[0], (*client)->late_deletion_window().count() + 2)
      << "window " << (*client)->late_deletion_window().count();
  // Still taken however the service's clock lies within what the probe told.
  EXPECT_GE(left[0], 4);
}

}  // namespace
}  // namespace vantrel::content
