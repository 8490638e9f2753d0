// The HTTP layer and both HTTP clients against a local fault-injecting server: retries of
// transient answers with backoff and an overall deadline, time-outs, refused connections, and the
// services' own answers (412, 409 conflicts, paging tokens, bearer tokens).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "platform/objstore/crypto.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_http_server.h"
#include "platform/runtime/cancel.h"

namespace vantrel::objstore {
namespace {

using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

RetryConfig fast_retry(uint64_t max_retries,
                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
  RetryConfig r;
  r.max_retries = max_retries;
  r.retry_timeout = deadline;
  r.init_backoff = std::chrono::milliseconds(1);
  r.max_backoff = std::chrono::milliseconds(4);
  return r;
}

ClientOptions short_timeouts(int secs = 5) {
  ClientOptions o;
  o.timeout = std::chrono::seconds(secs);
  o.connect_timeout = std::chrono::seconds(2);
  return o;
}

Result<HttpResponse> get(const HttpClient& http, const std::string& url) {
  return http.send([&]() -> Result<HttpRequest> { return HttpRequest{"GET", url, {}, {}, {}}; });
}

TEST(HttpRetry, TransientAnswersAreRetriedUntilSuccess) {
  for (int status : {500, 503, 429, 408}) {
    std::atomic<int> calls{0};
    TestHttpServer server([&](const TestRequest&) {
      return ++calls <= 2 ? TestResponse{status, {}, "busy"} : TestResponse{200, {}, "done"};
    });
    HttpClient http(short_timeouts(), fast_retry(5));
    Result<HttpResponse> r = get(http, server.url() + "/x");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "done");
    EXPECT_EQ(server.request_count(), 3u) << status;
  }
}

TEST(HttpRetry, GivesTheLastAnswerWhenRetriesRunOut) {
  TestHttpServer server([](const TestRequest&) { return TestResponse{503, {}, "down"}; });
  HttpClient http(short_timeouts(), fast_retry(2));
  Result<HttpResponse> r = get(http, server.url() + "/x");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(server.request_count(), 3u);  // the first attempt and two retries

  TestHttpServer once([](const TestRequest&) { return TestResponse{503, {}, ""}; });
  HttpClient no_retries(short_timeouts(), fast_retry(0));
  ASSERT_TRUE(get(no_retries, once.url()).ok());
  EXPECT_EQ(once.request_count(), 1u);
}

TEST(HttpRetry, NoRetryStartsPastTheDeadline) {
  TestHttpServer server([](const TestRequest&) { return TestResponse{503, {}, ""}; });
  RetryConfig retry = fast_retry(1000, std::chrono::seconds(1));
  retry.init_backoff = std::chrono::milliseconds(100);
  retry.max_backoff = std::chrono::milliseconds(400);
  HttpClient http(short_timeouts(), retry);
  const auto start = std::chrono::steady_clock::now();
  Result<HttpResponse> r = get(http, server.url());
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 503);
  EXPECT_GE(server.request_count(), 2u);
  EXPECT_LE(server.request_count(), 12u);
  EXPECT_LT(elapsed, std::chrono::seconds(30));  // the budget, not the 1,000 attempts
}

TEST(HttpRetry, PermanentAnswersAreNotRetried) {
  for (int status : {400, 401, 403, 404, 409, 412}) {
    TestHttpServer server([&](const TestRequest&) { return TestResponse{status, {}, ""}; });
    HttpClient http(short_timeouts(), fast_retry(5));
    Result<HttpResponse> r = get(http, server.url());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(server.request_count(), 1u) << status;
  }
}

TEST(HttpRetry, SlowAnswerTimesOutAsRetryableTransportError) {
  TestHttpServer server([](const TestRequest&) {
    return TestResponse{200, {}, "late", std::chrono::milliseconds(1500)};
  });
  HttpClient http(short_timeouts(1), fast_retry(0));
  Result<HttpResponse> r = get(http, server.url() + "/slow?token=secret-token");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
  EXPECT_TRUE(r.error().retryable);
  EXPECT_EQ(r.error().message.find("secret-token"), std::string::npos);
}

TEST(HttpRetry, RefusedConnectionIsRetriedThenReported) {
  int port;
  {
    TestHttpServer gone([](const TestRequest&) { return TestResponse{}; });
    port = gone.port();
  }
  HttpClient http(short_timeouts(), fast_retry(2));
  Result<HttpResponse> r = get(http, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Transport);
  EXPECT_TRUE(r.error().retryable);
}

// A request that may go out only over a connection ready by a deadline: past it, nothing of the
// request reaches the service, and the failure says so apart from a cancellation, as one to retry.
TEST(HttpRetry, ARequestWhoseConnectionCameTooLateGoesOutNotAtAll) {
  if (!HttpClient::abandons_late_connections()) GTEST_SKIP() << "libcurl older than 7.80";
  TestHttpServer server([](const TestRequest&) { return TestResponse{204, {}, ""}; });
  for (const bool late : {true, false}) {
    HttpClient http(short_timeouts(), fast_retry(0));
    std::vector<std::optional<ErrorKind>> heard;
    const std::size_t before = server.request_count();
    Result<HttpResponse> r = http.send(
        [&]() -> Result<HttpRequest> {
          HttpRequest req{"DELETE", server.url() + "/k", {}, {}, {}};
          req.connected_by = std::chrono::steady_clock::now() +
                             (late ? std::chrono::seconds(-1) : std::chrono::seconds(30));
          return req;
        },
        nullptr,
        [&](const Result<HttpResponse>& outcome) {
          heard.push_back(outcome.ok() ? std::nullopt : std::optional(outcome.error().kind));
        });
    // A late one is tried again a few times without using up the retries, never sent.
    ASSERT_FALSE(heard.empty());
    if (!late) {
      EXPECT_EQ(heard.size(), 1u);
    }
    for (const std::optional<ErrorKind>& kind : heard) {
      EXPECT_EQ(kind, late ? std::optional(ErrorKind::NotSent) : std::nullopt);
    }
    if (late) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::NotSent);
      EXPECT_TRUE(r.error().retryable);
      EXPECT_EQ(server.request_count(), before) << "a request past its deadline went out";
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->status, 204);
      EXPECT_EQ(server.request_count(), before + 1);
    }
  }

  // An attempt that went out not at all uses up no retry: the next one, with a later deadline,
  // still goes out where no retry is allowed.
  HttpClient no_retries(short_timeouts(), fast_retry(0));
  int built = 0;
  const std::size_t before = server.request_count();
  Result<HttpResponse> r = no_retries.send([&]() -> Result<HttpRequest> {
    HttpRequest req{"DELETE", server.url() + "/k", {}, {}, {}};
    req.connected_by = std::chrono::steady_clock::now() +
                       (++built == 1 ? std::chrono::seconds(-1) : std::chrono::seconds(30));
    return req;
  });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(built, 2);
  EXPECT_EQ(server.request_count(), before + 1);
}

// A request the server read on a kept-alive connection and then closed without an answer: libcurl
// sends it again on a fresh connection by itself, and that connection may come past the deadline.
// The request went out all the same, so the failure must not say it was never sent: a caller would
// then count on no copy of it landing late.
TEST(HttpRetry, ARequestSentBeforeItsConnectionDiedIsNotReportedUnsent) {
  if (!HttpClient::abandons_late_connections()) GTEST_SKIP() << "libcurl older than 7.80";
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::atomic<int> deletes{0};
  // Each connection answers its requests, kept alive, but for the first DELETE, which it reads,
  // holds for a while and leaves unanswered by closing.
  std::vector<std::thread> served;
  std::vector<int> open_fds;
  std::thread acceptor([&] {
    for (;;) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd < 0) return;
      open_fds.push_back(fd);
      served.emplace_back([&, fd] {
        std::string buf;
        char chunk[4096];
        for (;;) {
          std::size_t end;
          while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return;
            buf.append(chunk, static_cast<std::size_t>(n));
          }
          const bool deletion = buf.starts_with("DELETE");
          buf.erase(0, end + 4);
          if (deletion && deletes.fetch_add(1) == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(400));
            ::shutdown(fd, SHUT_RDWR);
            return;
          }
          const std::string answer = deletion ? "HTTP/1.1 204 No Content\r\n\r\n"
                                              : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
          (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
      });
    }
  });

  HttpClient http(short_timeouts(), fast_retry(1));
  // The same thread's handle keeps the connection of this answered request for the next.
  Result<HttpResponse> warm = get(http, url + "/k");
  ASSERT_TRUE(warm.ok()) << warm.error().message;
  std::vector<std::optional<ErrorKind>> heard;
  Result<HttpResponse> r = http.send(
      [&]() -> Result<HttpRequest> {
        HttpRequest req{"DELETE", url + "/k", {}, {}, {}};
        req.connected_by = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        return req;
      },
      nullptr,
      [&](const Result<HttpResponse>& outcome) {
        heard.push_back(outcome.ok() ? std::nullopt : std::optional(outcome.error().kind));
      });
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  acceptor.join();
  for (const int fd : open_fds)
    ::shutdown(fd, SHUT_RDWR);
  for (std::thread& t : served)
    t.join();
  for (const int fd : open_fds)
    ::close(fd);

  EXPECT_GE(deletes.load(), 1);
  ASSERT_FALSE(heard.empty());
  ASSERT_TRUE(heard[0].has_value()) << "the first attempt got an answer it never had";
  EXPECT_NE(*heard[0], ErrorKind::NotSent) << "an attempt the server read was reported unsent";
  // Still an attempt to make again: it got no answer.
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 204);
}

std::shared_ptr<S3Client> s3_on(const TestHttpServer& server, uint64_t retries = 3) {
  S3Config c = testing::s3_config_for(server.url());
  c.region = "us-east-1";
  c.secret_access_key = "do-not-leak";
  c.session_token = "session-tok";
  auto r = make_s3_client(c, short_timeouts(), fast_retry(retries));
  EXPECT_TRUE(r.ok());
  return *r;
}

// A deletion whose first attempt the client gives up on (the answer comes after its time-out)
// and whose retry succeeds. Each attempt is signed in its query string to expire, so a copy that
// reaches the service late is refused there, and the client says until when one could land.
TEST(S3Faults, ADeletionsAttemptsExpireAndALateOneIsReported) {
  std::atomic<int> deletes{0};
  TestHttpServer server([&](const TestRequest& req) {
    if (req.method != "DELETE") return TestResponse{500, {}, ""};
    return TestResponse{204, {}, "", std::chrono::milliseconds(++deletes == 1 ? 1500 : 0)};
  });
  auto client =
      *make_s3_client(testing::s3_config_for(server.url()), short_timeouts(1), fast_retry(3));
  const std::chrono::seconds valid = client->deletion_validity();
  EXPECT_EQ(valid, std::chrono::seconds(1) + S3Client::Settings{}.delete_slack);

  const auto before = std::chrono::system_clock::now();
  std::optional<SystemTime> late;
  Result<bool> removed = client->delete_seen("k/a", ObjectMeta{}, late);
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(*removed);
  ASSERT_TRUE(late.has_value()) << "the attempt given up on went unreported";
  EXPECT_GE(*late, before + valid - std::chrono::seconds(1));
  EXPECT_LE(*late, after + valid);
  const std::vector<TestRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const TestRequest& req : sent) {
    EXPECT_EQ(req.method, "DELETE");
    EXPECT_TRUE(req.target.starts_with("/bkt/k/a?")) << req.target;
    EXPECT_NE(req.target.find("X-Amz-Expires=" + std::to_string(valid.count()) + "&"),
              std::string::npos)
        << req.target;
    EXPECT_NE(req.target.find("&X-Amz-Signature="), std::string::npos) << req.target;
    EXPECT_EQ(req.headers.count("authorization"), 0u);
  }

  // Every attempt answered: nothing can land late.
  removed = client->delete_seen("k/b", ObjectMeta{}, late);
  ASSERT_TRUE(removed.ok());
  EXPECT_FALSE(late.has_value());
}

// Once the service's clock is known, a deletion's signature lives only as long as its request
// takes to reach the service from its signing (the connect allowance and the reach), not the whole
// request time-out nor the whole connect time-out; an attempt that reached it later than that was
// refused without removing anything, and is signed again.
TEST(S3Faults, ADeletionSignedByTheServicesClockExpiresSoonAndIsSignedAgainWhenLate) {
  std::atomic<int> deletes{0};
  TestHttpServer server([&](const TestRequest& req) {
    if (req.method != "DELETE") return TestResponse{500, {}, ""};
    if (++deletes == 1) {
      return TestResponse{
          403,
          {},
          "<Error><Code>AccessDenied</Code><Message>Request has expired</Message></Error>"};
    }
    return TestResponse{204, {}, ""};
  });
  auto client =
      *make_s3_client(testing::s3_config_for(server.url()), short_timeouts(60), fast_retry(3));
  const S3Client::Settings defaults;
  EXPECT_EQ(client->deletion_validity(), std::chrono::seconds(60) + defaults.delete_slack);
  client->set_clock_offset(std::chrono::seconds(0), std::chrono::seconds(0));
  const std::chrono::seconds valid = client->deletion_validity();
  EXPECT_EQ(valid, (HttpClient::abandons_late_connections() ? defaults.connect_allowance
                                                            : short_timeouts().connect_timeout) +
                       defaults.delete_reach);
  EXPECT_EQ(client->late_deletion_window(), valid);

  std::optional<SystemTime> late;
  Result<bool> removed = client->delete_seen("k/a", ObjectMeta{}, late);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(late.has_value());
  const std::vector<TestRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const TestRequest& req : sent) {
    EXPECT_NE(req.target.find("X-Amz-Expires=" + std::to_string(valid.count()) + "&"),
              std::string::npos)
        << req.target;
  }
}

// A deletion whose connection comes later than the client allows after signing it is not sent:
// the allowance grows, and the attempt is signed again to live that much longer, but only once the
// caller, asked after the window grew, allows it. Nothing unsent is reported as landing late.
TEST(S3Faults, ADeletionWhoseConnectionCameLateIsSignedAgainForLongerWhenItsCallerAllows) {
  if (!HttpClient::abandons_late_connections()) GTEST_SKIP() << "libcurl older than 7.80";
  TestHttpServer server([](const TestRequest&) { return TestResponse{204, {}, ""}; });
  auto made =
      make_s3_client(testing::s3_config_for(server.url()), short_timeouts(60), fast_retry(3));
  ASSERT_TRUE(made.ok());
  S3Client::Settings settings = (*made)->settings();
  // No connection comes within no time of the signing: every first attempt is late.
  settings.connect_allowance = std::chrono::seconds(0);
  S3Client client(settings);
  client.set_clock_offset(std::chrono::seconds(0), std::chrono::seconds(0));
  const std::chrono::seconds first = client.late_deletion_window();
  EXPECT_EQ(first, settings.delete_reach);

  // A caller that holds to the window it counted on refuses the attempt signed for longer.
  std::chrono::seconds counted = first;
  auto within_counted = [&] { return client.late_deletion_window() <= counted; };
  std::optional<SystemTime> late;
  Result<bool> removed = client.delete_seen_while("k/a", ObjectMeta{}, late, within_counted);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(late.has_value()) << "an attempt never sent was counted as landing late";
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_GT(client.late_deletion_window(), first);

  // Once it counts on the longer window, the attempt goes out, signed for it.
  counted = client.late_deletion_window();
  removed = client.delete_seen_while("k/a", ObjectMeta{}, late, within_counted);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(late.has_value());
  const std::vector<TestRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].target.find("X-Amz-Expires=" + std::to_string(counted.count()) + "&"),
            std::string::npos)
      << sent[0].target;
}

// The service's clock, once measured, is carried on by the steady clock: a step of this host's
// wall clock afterwards (a resumed machine, a clock set by hand) neither dates a deletion's
// signature into the future, where it would live longer than its window, nor into the past.
TEST(S3Faults, ADeletionIsDatedByTheServicesClockAfterTheHostsClockStepped) {
  std::vector<std::string> dates;
  std::mutex mu;
  TestHttpServer server([&](const TestRequest& req) {
    const std::size_t at = req.target.find("X-Amz-Date=");
    std::lock_guard lk(mu);
    if (at != std::string::npos) dates.push_back(req.target.substr(at + 11, 16));
    return TestResponse{204, {}, ""};
  });
  std::atomic<int> stepped{0};
  auto made =
      make_s3_client(testing::s3_config_for(server.url()), short_timeouts(60), fast_retry(3));
  ASSERT_TRUE(made.ok());
  S3Client::Settings settings = (*made)->settings();
  settings.host_clock = [&] {
    return std::chrono::system_clock::now() + std::chrono::seconds(stepped.load());
  };
  S3Client client(settings);
  const auto wall = [] {
    return static_cast<long long>(
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
  };
  const long long first = wall();
  client.set_clock_offset(std::chrono::seconds(0), std::chrono::seconds(0));
  for (int step : {120, -120}) {
    stepped = step;
    std::optional<SystemTime> late;
    Result<bool> removed = client.delete_seen("k/a", ObjectMeta{}, late);
    ASSERT_TRUE(removed.ok()) << removed.error().message;
  }
  std::lock_guard lk(mu);
  ASSERT_EQ(dates.size(), 2u);
  // The service's (here the real) clock, not two minutes off it: within the time the deletions
  // took, however slow the machine made them.
  const long long last = wall();
  for (const std::string& date : dates) {
    struct tm tm = {};
    ::strptime(date.c_str(), "%Y%m%dT%H%M%SZ", &tm);
    const long long dated = ::timegm(&tm);
    EXPECT_GE(dated, first - 1) << date;
    EXPECT_LE(dated, last + 1) << date;
  }
}

TEST(S3Faults, CreateOnlyConflictsAndRefusals) {
  std::atomic<int> calls{0};
  std::vector<std::string> if_none_match;
  std::mutex mu;
  TestHttpServer server([&](const TestRequest& req) {
    {
      std::lock_guard lock(mu);
      auto it = req.headers.find("if-none-match");
      if_none_match.push_back(it == req.headers.end() ? "" : it->second);
    }
    const int n = ++calls;
    if (req.target == "/bkt/new") {
      // S3 asks a create-only writer that raced another write to try again.
      if (n == 1) {
        return TestResponse{409, {}, "<Error><Code>ConditionalRequestConflict</Code></Error>"};
      }
      return TestResponse{200, {{"ETag", "\"e\""}}, ""};
    }
    if (req.target == "/bkt/taken") {
      return TestResponse{412, {}, "<Error><Code>PreconditionFailed</Code></Error>"};
    }
    if (req.target == "/bkt/conflict") {
      return TestResponse{409, {}, "<Error><Code>OperationAborted</Code></Error>"};
    }
    return TestResponse{403, {}, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"};
  });
  auto s3 = s3_on(server);

  auto created = s3->put_if_absent("new", "body");
  ASSERT_TRUE(created.ok()) << created.error().message;
  EXPECT_EQ(created->etag, "\"e\"");
  EXPECT_EQ(server.request_count(), 2u);

  auto taken = s3->put_if_absent("taken", "body");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, ErrorKind::AlreadyExists);

  auto other_conflict = s3->put("conflict", "body");
  ASSERT_FALSE(other_conflict.ok());
  EXPECT_EQ(other_conflict.error().kind, ErrorKind::Service);
  EXPECT_FALSE(other_conflict.error().retryable);

  const size_t before = server.request_count();
  auto denied = s3->get("secret");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, ErrorKind::PermissionDenied);
  EXPECT_NE(denied.error().message.find("AccessDenied"), std::string::npos);
  EXPECT_EQ(denied.error().message.find("do-not-leak"), std::string::npos);
  EXPECT_EQ(server.request_count(), before + 1);

  std::lock_guard lock(mu);
  EXPECT_EQ(if_none_match[0], "*");
  EXPECT_EQ(if_none_match[1], "*");
  EXPECT_EQ(if_none_match[3], "");  // a plain put is unconditional
  for (const TestRequest& req : server.requests()) {
    EXPECT_EQ(req.headers.at("x-amz-security-token"), "session-tok");
    EXPECT_TRUE(req.headers.at("authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKID/"));
  }
}

TEST(S3Faults, ACopyAnsweredWithAnErrorAfterItsStatusLine) {
  // S3 may answer a copy 200 and then report in the body that it failed: retried when the error
  // is one S3 asks callers to retry, like any other retryable answer; refused at once otherwise.
  std::atomic<int> calls{0};
  TestHttpServer server([&](const TestRequest& req) {
    const int n = ++calls;
    if (req.target == "/bkt/busy" && n == 1) {
      return TestResponse{
          200, {}, "<Error><Code>InternalError</Code><Message>try</Message></Error>"};
    }
    if (req.target == "/bkt/denied") {
      return TestResponse{200, {}, "<Error><Code>AccessDenied</Code><Message>no</Message></Error>"};
    }
    return TestResponse{200,
                        {},
                        "<CopyObjectResult><LastModified>2026-01-01T00:00:05.000Z</LastModified>"
                        "</CopyObjectResult>"};
  });
  auto s3 = s3_on(server);
  auto busy = s3->redate("busy");
  ASSERT_TRUE(busy.ok()) << busy.error().message;
  EXPECT_EQ(server.request_count(), 2u);

  auto denied = s3->redate("denied");
  ASSERT_FALSE(denied.ok());
  EXPECT_NE(denied.error().message.find("AccessDenied"), std::string::npos);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(S3Faults, ListFollowsContinuationTokens) {
  TestHttpServer server([](const TestRequest& req) {
    const std::string page1 =
        "<ListBucketResult><IsTruncated>true</IsTruncated><NextContinuationToken>t/1+==</"
        "NextContinuationToken><Contents><Key>p/a</Key><Size>1</Size><LastModified>2026-01-01T00:"
        "00:00Z</LastModified></Contents></ListBucketResult>";
    const std::string page2 =
        "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Key>p/b</Key><Size>2</"
        "Size><LastModified>2026-01-01T00:00:01Z</LastModified></Contents></ListBucketResult>";
    if (req.target.find("continuation-token=t%2F1%2B%3D%3D") != std::string::npos) {
      return TestResponse{200, {}, page2};
    }
    return TestResponse{200, {}, page1};
  });
  auto listed = s3_on(server)->list("p");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].key, "p/b");
  EXPECT_EQ((*listed)[1].size, 2u);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_NE(server.requests()[0].target.find("prefix=p%2F"), std::string::npos);
}

// S3 keys are literal: "." and ".." segments name objects of their own and are signed as such, so
// they must reach the service unresolved (resolved, "p-meta/.." would address the bucket itself).
TEST(S3Faults, DotSegmentsInKeysAreSentAsIs) {
  TestHttpServer server([](const TestRequest&) {
    return TestResponse{200, {{"ETag", "\"e\""}}, ""};
  });
  auto s3 = s3_on(server);
  for (const char* key : {"p-meta/..", "p-meta/.", "a/../b", "a/./b"}) {
    ASSERT_TRUE(s3->put(key, "x").ok()) << key;
  }
  const std::vector<TestRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/bkt/p-meta/..");
  EXPECT_EQ(requests[1].target, "/bkt/p-meta/.");
  EXPECT_EQ(requests[2].target, "/bkt/a/../b");
  EXPECT_EQ(requests[3].target, "/bkt/a/./b");
}

// A fresh 2048-bit RSA key as PEM (private, public).
std::pair<std::string, std::string> rsa_key() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  auto pem = [&](bool priv) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (priv) {
      PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    } else {
      PEM_write_bio_PUBKEY(bio, key);
    }
    char* data;
    const long len = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(len));
    BIO_free(bio);
    return out;
  };
  auto out = std::make_pair(pem(true), pem(false));
  EVP_PKEY_free(key);
  return out;
}

std::string base64url_decode(std::string_view s) {
  std::string b64(s);
  for (char& c : b64)
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (b64.size() % 4)
    b64.push_back('=');
  std::string out(b64.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(b64.data()),
                                static_cast<int>(b64.size()));
  out.resize(static_cast<size_t>(n) - (s.size() % 4 == 2 ? 2 : s.size() % 4 == 3 ? 1 : 0));
  return out;
}

bool rs256_verify(const std::string& public_pem, std::string_view input, std::string_view sig) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

std::map<std::string, std::string> parse_form(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string item = body.substr(pos, amp - pos);
    const size_t eq = item.find('=');
    std::string value = item.substr(eq + 1), decoded;
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '%' && i + 2 < value.size() + 1) {
        decoded.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        decoded.push_back(value[i]);
      }
    }
    out[item.substr(0, eq)] = decoded;
    pos = amp + 1;
  }
  return out;
}

// A GCS client of server over plain HTTP, trying each request twice more at most.
GcsClient::Settings gcs_settings_on(const TestHttpServer& server) {
  GcsClient::Settings settings;
  settings.bucket = "bkt";
  settings.base_url = server.url();
  settings.options = short_timeouts();
  settings.options.allow_http = true;
  settings.retry = fast_retry(2);
  return settings;
}

// A deletion holds the service to the generation seen, which a re-upload or a re-date replaces:
// the service refuses it then, however late it arrives, and the object stays.
TEST(GcsFaults, ADeletionIsConditionalOnTheGenerationSeen) {
  std::atomic<int> generation{7};
  TestHttpServer server([&](const TestRequest& req) {
    if (req.method != "DELETE") return TestResponse{500, {}, ""};
    const std::string want = "ifGenerationMatch=" + std::to_string(generation.load());
    return req.target.ends_with(want) ? TestResponse{204, {}, ""} : TestResponse{412, {}, ""};
  });
  GcsClient client(gcs_settings_on(server));
  ObjectMeta seen;
  seen.key = "k/a";
  seen.version = "7";
  std::optional<SystemTime> late;
  generation = 8;  // written again after the check
  Result<bool> removed = client.delete_seen("k/a", seen, late);
  ASSERT_TRUE(removed.ok()) << removed.error().message;
  EXPECT_FALSE(*removed);
  EXPECT_FALSE(late.has_value());
  generation = 7;
  removed = client.delete_seen("k/a", seen, late);
  ASSERT_TRUE(removed.ok());
  EXPECT_TRUE(*removed);
  const std::vector<TestRequest> sent = server.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].target, "/storage/v1/b/bkt/o/k%2Fa?ifGenerationMatch=7");
}

// A replacement names the generation it was made on (the emulator does not enforce it); the
// service's refusal once the object was written since tells the caller so.
TEST(GcsFaults, AReplacementIsConditionalOnTheGenerationItNames) {
  std::atomic<int> generation{7};
  TestHttpServer server([&](const TestRequest& req) {
    if (req.method != "POST") return TestResponse{500, {}, ""};
    const std::string want = "ifGenerationMatch=" + std::to_string(generation.load());
    if (!req.target.ends_with(want)) return TestResponse{412, {}, ""};
    return TestResponse{
        200,
        {},
        R"({"name":"k/a","bucket":"bkt","generation":"9","size":"1","etag":"e9","updated":"2026-01-01T00:00:00Z"})"};
  });
  GcsClient client(gcs_settings_on(server));
  Result<PutResult> put = client.put_if_match("k/a", "x", PutResult{"e7", "7"});
  ASSERT_TRUE(put.ok()) << put.error().message;
  EXPECT_EQ(put->version, "9");
  generation = 9;
  put = client.put_if_match("k/a", "y", PutResult{"e7", "7"});
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().kind, ErrorKind::AlreadyExists) << put.error().message;
}

TEST(GcsFaults, ServiceAccountTokenCreateOnlyAndPaging) {
  // Named members, not a structured binding: the server's handler captures the public key, and
  // clang 14 refuses a lambda that captures a binding.
  const auto keys = rsa_key();
  const std::string& private_pem = keys.first;
  const std::string& public_pem = keys.second;
  std::atomic<int> token_requests{0};
  std::string jwt_error;
  std::mutex mu;
  std::unique_ptr<TestHttpServer> server;
  server = std::make_unique<TestHttpServer>([&](const TestRequest& req) -> TestResponse {
    if (req.target == "/token") {
      ++token_requests;
      auto form = parse_form(req.body);
      const std::string jwt = form["assertion"];
      const size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
      const auto claims =
          nlohmann::json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
      const auto header = nlohmann::json::parse(base64url_decode(jwt.substr(0, dot1)));
      std::lock_guard lock(mu);
      if (form["grant_type"] != "urn:ietf:params:oauth:grant-type:jwt-bearer") jwt_error = "grant";
      if (!rs256_verify(public_pem, jwt.substr(0, dot2), base64url_decode(jwt.substr(dot2 + 1)))) {
        jwt_error = "signature";
      }
      if (header["alg"] != "RS256" || header["kid"] != "kid-1") jwt_error = "header";
      if (claims["iss"] != "sa@project.iam" || claims["aud"] != server->url() + "/token" ||
          claims["scope"] != kGcsScope ||
          claims["exp"].get<int64_t>() - claims["iat"].get<int64_t>() != 3600) {
        jwt_error = "claims";
      }
      return TestResponse{200, {}, R"({"access_token":"tok-1","expires_in":3600})"};
    }
    if (req.headers.count("authorization") == 0 ||
        req.headers.at("authorization") != "Bearer tok-1") {
      return TestResponse{401, {}, R"({"error":{"code":401,"message":"no auth"}})"};
    }
    if (req.target.starts_with("/upload/storage/v1/b/bkt/o?uploadType=media&name=side%2Fcar")) {
      if (req.target.find("&ifGenerationMatch=0") == std::string::npos)
        return TestResponse{400, {}, ""};
      return TestResponse{412, {}, R"({"error":{"code":412,"message":"Precondition Failed"}})"};
    }
    if (req.target.starts_with("/storage/v1/b/bkt/o?prefix=p%2F")) {
      if (req.target.find("pageToken=next%2F1") != std::string::npos) {
        return TestResponse{
            200, {}, R"({"items":[{"name":"p/b","size":"2","updated":"2026-01-01T00:00:00Z"}]})"};
      }
      return TestResponse{200,
                          {},
                          R"({"items":[{"name":"p/a","size":"1","updated":"2026-01-01T00:00:00Z"}],
                              "nextPageToken":"next/1"})"};
    }
    return TestResponse{404, {}, R"({"error":{"code":404,"message":"Not Found"}})"};
  });
  nlohmann::json sa = {{"type", "service_account"},
                       {"client_email", "sa@project.iam"},
                       {"private_key_id", "kid-1"},
                       {"private_key", private_pem},
                       {"token_uri", server->url() + "/token"}};
  auto tokens = gcp_credentials_from_json(sa.dump());
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  GcsClient gcs(
      GcsClient::Settings{"bkt", server->url(), *tokens, short_timeouts(), fast_retry(2)});

  auto taken = gcs.put_if_absent("side/car", "x");
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind, ErrorKind::AlreadyExists) << taken.error().message;

  auto listed = gcs.list("p");
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].key, "p/b");

  auto missing = gcs.head("nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  EXPECT_EQ(token_requests.load(), 1);  // cached across requests
  std::lock_guard lock(mu);
  EXPECT_EQ(jwt_error, "");
}

TEST(GcsFaults, AuthorizedUserRefreshAndRefusedToken) {
  std::atomic<bool> refuse{false};
  TestHttpServer server([&](const TestRequest& req) -> TestResponse {
    if (req.target == "/token") {
      if (refuse) return TestResponse{400, {}, R"({"error":"invalid_grant"})"};
      auto form = parse_form(req.body);
      if (form["grant_type"] != "refresh_token" || form["refresh_token"] != "rt" ||
          form["client_id"] != "cid" || form["client_secret"] != "cs") {
        return TestResponse{400, {}, ""};
      }
      return TestResponse{200, {}, R"({"access_token":"user-tok","expires_in":3600})"};
    }
    if (req.headers.count("authorization") &&
        req.headers.at("authorization") == "Bearer user-tok") {
      return TestResponse{200, {}, "media"};
    }
    return TestResponse{401, {}, ""};
  });
  const std::string creds = nlohmann::json{
      {"type", "authorized_user"},
      {"client_id", "cid"},
      {"client_secret", "cs"},
      {"refresh_token", "rt"},
      {"token_uri",
       server.url() + "/token"}}.dump();
  auto tokens = gcp_credentials_from_json(creds);
  ASSERT_TRUE(tokens.ok()) << tokens.error().message;
  GcsClient gcs(GcsClient::Settings{"bkt", server.url(), *tokens, short_timeouts(), fast_retry(1)});
  auto body = gcs.get("k");
  ASSERT_TRUE(body.ok()) << body.error().message;
  EXPECT_EQ(*body, "media");

  refuse = true;
  auto fresh = gcp_credentials_from_json(creds);
  GcsClient refused(
      GcsClient::Settings{"bkt", server.url(), *fresh, short_timeouts(), fast_retry(1)});
  auto denied = refused.get("k");
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().kind, ErrorKind::PermissionDenied);
  EXPECT_EQ(denied.error().message.find("rt"), std::string::npos);
}

// A server that takes connections and then never finishes an answer: either it never accepts (the
// kernel completes the handshake and buffers the request) or it sends the head and a first part
// of a long body, then stalls.
class HungServer {
 public:
  explicit HungServer(bool stall_mid_body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (stall_mid_body) thread_ = std::thread([this] { stall(); });
  }
  ~HungServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void stall() {
    const int conn = ::accept(fd_, nullptr, nullptr);
    if (conn < 0) return;
    char buf[4096];
    (void)::recv(conn, buf, sizeof buf, 0);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n0123456789";
    (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
    while (!stopping_)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::close(conn);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

TEST(HttpCancel, CancellationAbortsATransferInFlight) {
  for (bool stall_mid_body : {false, true}) {
    HungServer server(stall_mid_body);
    HttpClient http(short_timeouts(60), fast_retry(3));
    rt::CancelToken token;
    std::thread canceller([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      token.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    Result<HttpResponse> r = [&] {
      rt::CancelScope scope(token);
      return get(http, server.url());
    }();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(r.ok()) << stall_mid_body;
    EXPECT_EQ(r.error().kind, ErrorKind::Cancelled) << r.error().message;
    EXPECT_FALSE(r.error().retryable);
    // Far below the 60 s request time-out: the abort comes from the progress callback.
    EXPECT_LT(elapsed, std::chrono::seconds(30)) << stall_mid_body;
  }
}

TEST(HttpCancel, ACancelledBodySendsNothing) {
  std::atomic<int> calls{0};
  TestHttpServer server([&](const TestRequest&) {
    ++calls;
    return TestResponse{200, {}, "ok"};
  });
  HttpClient http(short_timeouts(), fast_retry(3));
  rt::CancelToken token;
  token.cancel();
  rt::CancelScope scope(token);
  Result<HttpResponse> r = get(http, server.url() + "/x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace vantrel::objstore
