// HttpClient: synchronous HTTP/1.1 requests over libcurl, with the time-outs of ClientOptions and
// the retries of RetryConfig, for the object-store clients and their credential providers.
//
// Each thread keeps one libcurl easy handle for its life, so connections are reused by every
// client used on that thread. Requests follow the calling body's cancellation token
// (rt::CancelToken::current()): a transfer in flight is aborted from libcurl's progress callback
// (which runs at least about once a second, also while nothing arrives), the wait between retries
// wakes early, and the call fails with a Cancelled error. TLS peers are verified against the system
// trust store; redirects are not followed; verbose output stays off and nothing here logs a header
// or a body. An HttpClient is immutable after construction and may be shared by any number of
// threads.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/objstore/config.h"
#include "platform/objstore/error.h"

namespace vantrel::objstore {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";  // GET, HEAD, PUT, POST or DELETE
  std::string url;
  Headers headers;
  std::string_view body;  // not owned: it must outlive the call
  // When set, the request goes out only over a connection made (or found for reuse) by then: one
  // that comes later is abandoned before any byte of the request is sent, a retryable NotSent
  // error. Set only where HttpClient::abandons_late_connections().
  std::optional<std::chrono::steady_clock::time_point> connected_by;
};

struct HttpResponse {
  long status = 0;
  Headers headers;  // names in lower case
  std::string body;

  const std::string* header(std::string_view lower_name) const;
};

class HttpClient {
 public:
  HttpClient(ClientOptions options, RetryConfig retry);

  // One attempt. A failure without an HTTP answer is a Transport error; it is retryable when
  // the same request may succeed later (connect, time-out, reset).
  Result<HttpResponse> send_once(const HttpRequest& request) const;

  // Builds and sends the request until its answer is not transient or the retry budget is spent,
  // and returns the last answer (or the last Transport error). The builder runs before every
  // attempt, so a signature or a token is made fresh each time; an error of the builder ends the
  // loop unless it is retryable.
  // `attempted`, when given, hears the outcome of each attempt: one that failed but for NotSent
  // (a time-out, a connection lost, a cancelled transfer) may still reach the service later.
  using Builder = std::function<Result<HttpRequest>()>;
  using Transient = std::function<bool(const HttpResponse&)>;
  using Attempted = std::function<void(const Result<HttpResponse>& outcome)>;
  Result<HttpResponse> send(const Builder& build, const Transient& transient = nullptr,
                            const Attempted& attempted = nullptr) const;

  // 408, 429 and every 5xx.
  static bool default_transient(const HttpResponse& response);

  // Whether this libcurl, as built against and as loaded, tells the moment a request's connection
  // is ready (7.80 and later), so that HttpRequest::connected_by can be held to.
  static bool abandons_late_connections();

  const ClientOptions& options() const { return options_; }
  const RetryConfig& retry() const { return retry_; }

 private:
  ClientOptions options_;
  RetryConfig retry_;
};

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~), and '/' too when
// `keep_slash` is set. Upper-case hex, as SigV4 requires.
std::string percent_encode(std::string_view text, bool keep_slash);

// Decodes %XX escapes (a malformed escape stays as it is); with `plus_as_space`, '+' is a space,
// as in S3's url-encoded listings.
std::string percent_decode(std::string_view text, bool plus_as_space);

struct Url {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // without brackets for IPv6
  std::optional<uint16_t> port;
  std::string path;  // as written, starting with '/', or empty

  // "host" or "host:port" when the port is not the scheme's default.
  std::string authority() const;
};
// Accepts http(s)://host[:port][/path]; nullopt for anything else (user info, fragments, query).
std::optional<Url> parse_url(std::string_view text);

}  // namespace vantrel::objstore
