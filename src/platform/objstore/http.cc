#include "platform/objstore/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <thread>

#include "platform/runtime/cancel.h"

namespace vantrel::objstore {

namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One easy handle per thread: curl_easy_reset keeps its connection cache, so a thread's requests
// to one host reuse the connection.
class ThreadHandle {
 public:
  ThreadHandle() {
    global_init();
    handle_ = curl_easy_init();
  }
  ~ThreadHandle() {
    if (handle_ != nullptr) curl_easy_cleanup(handle_);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  CURL* get() { return handle_; }

 private:
  CURL* handle_ = nullptr;
};

CURL* thread_handle() {
  thread_local ThreadHandle handle;
  return handle.get();
}

struct SlistGuard {
  curl_slist* list = nullptr;
  ~SlistGuard() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  response->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new header block (after a 100 Continue, say): only the last one counts.
    response->headers.clear();
    return line.size();
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = lower(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  if (name == "content-length") {
    // Reserve the body once instead of growing it chunk by chunk.
    char* end = nullptr;
    const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
    if (end != value.c_str() && n > 0 && n < (1ULL << 34)) response->body.reserve(n);
  }
  response->headers.emplace_back(std::move(name), std::move(value));
  return line.size();
}

bool transient_curl_code(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return true;
    default:
      return false;
  }
}

// The URL without its query, for messages: queries carry page tokens nobody needs to read.
std::string_view url_for_message(std::string_view url) {
  const size_t q = url.find('?');
  return q == std::string_view::npos ? url : url.substr(0, q);
}

// Aborts the transfer (a non-zero answer) once the calling body's token is cancelled.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const rt::CancelToken*>(user)->is_cancelled() ? 1 : 0;
}

#if LIBCURL_VERSION_NUM >= 0x075000
// Called once the connection is ready and before anything of the request is written: a request
// whose connection came later than it allows is abandoned unsent. libcurl calls it again when it
// sends the request once more by itself (a kept-alive connection that closed with no answer):
// what went out on the connection before stays out, so only a miss on the first call leaves
// nothing sent.
struct ConnectDeadline {
  std::chrono::steady_clock::time_point by;
  int ready = 0;  // connections found ready for the request so far
  bool missed = false;
};

int on_prereq(void* user, char*, char*, int, int) {
  auto* deadline = static_cast<ConnectDeadline*>(user);
  ++deadline->ready;
  if (std::chrono::steady_clock::now() <= deadline->by) return CURL_PREREQFUNC_OK;
  deadline->missed = true;
  return CURL_PREREQFUNC_ABORT;
}
#endif

Error cancelled_error(const HttpRequest& request) {
  return Error::make(
      ErrorKind::Cancelled,
      request.method + " " + std::string(url_for_message(request.url)) + ": cancelled");
}

long to_millis(std::chrono::seconds s) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(s).count();
  return ms > 0x7fffffffL ? 0x7fffffffL : static_cast<long>(ms);
}

}  // namespace

const std::string* HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [name, value] : headers) {
    if (name == lower_name) return &value;
  }
  return nullptr;
}

HttpClient::HttpClient(ClientOptions options, RetryConfig retry)
    : options_(options), retry_(retry) {}

bool HttpClient::default_transient(const HttpResponse& response) {
  return response.status == 408 || response.status == 429 || response.status >= 500;
}

bool HttpClient::abandons_late_connections() {
#if LIBCURL_VERSION_NUM >= 0x075000
  static const bool loaded = curl_version_info(CURLVERSION_NOW)->version_num >= 0x075000;
  return loaded;
#else
  return false;
#endif
}

Result<HttpResponse> HttpClient::send_once(const HttpRequest& request) const {
  const rt::CancelToken token = rt::CancelToken::current();
  if (token.is_cancelled()) return cancelled_error(request);
  CURL* h = thread_handle();
  if (h == nullptr) return Error::make(ErrorKind::Transport, "could not create an HTTP handle");
  curl_easy_reset(h);

  HttpResponse response;
  char errbuf[CURL_ERROR_SIZE] = {0};
  SlistGuard headers;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (lower(name) == "content-type") has_content_type = true;
    if (!headers.append(name + ": " + value)) {
      return Error::make(ErrorKind::Transport, "out of memory building request headers");
    }
  }
  const bool sends_body = request.method == "PUT" || request.method == "POST";
  // No "Expect: 100-continue" round trip; and no form content type on binary bodies.
  headers.append("Expect:");
  if (sends_body && !has_content_type) headers.append("Content-Type: application/octet-stream");

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Object keys are literal and signed as built: "." and ".." segments must not be resolved.
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, to_millis(options_.timeout));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, to_millis(options_.connect_timeout));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response);
#if LIBCURL_VERSION_NUM >= 0x075000
  ConnectDeadline deadline;
  if (request.connected_by) {
    deadline.by = *request.connected_by;
    if (curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq) != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &deadline) != CURLE_OK) {
      return Error::make(ErrorKind::Config, "this libcurl cannot hold a request to a deadline");
    }
  }
#else
  if (request.connected_by) {
    return Error::make(ErrorKind::Config, "this libcurl cannot hold a request to a deadline");
  }
#endif
  if (token.can_be_cancelled()) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &token);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }

  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (sends_body) {
    // The body is sent straight from the caller's buffer, no copy.
    static const char kEmpty[] = "";
    const char* data = request.body.empty() ? kEmpty : request.body.data();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
    if (request.method == "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  // Drop the pointers into this frame before returning; the handle outlives it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075000
  if (request.connected_by) {
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  }
  // Told apart from a cancellation, which aborts with the same code: nothing of this request
  // left, so another attempt may go out at once.
  if (code == CURLE_ABORTED_BY_CALLBACK && deadline.missed && deadline.ready == 1) {
    return Error::make(ErrorKind::NotSent,
                       request.method + " " + std::string(url_for_message(request.url)) +
                           ": not sent, its connection came later than the request allows",
                       /*retryable=*/true);
  }
  // Sent once already over a connection that closed unanswered: it may still land, as any
  // attempt that got no answer may.
  if (code == CURLE_ABORTED_BY_CALLBACK && deadline.missed) {
    return Error::make(ErrorKind::Transport,
                       request.method + " " + std::string(url_for_message(request.url)) +
                           ": its connection closed with no answer, and the one to send it again "
                           "came later than the request allows",
                       /*retryable=*/true);
  }
#endif
  if (code == CURLE_ABORTED_BY_CALLBACK && token.is_cancelled()) return cancelled_error(request);
  if (code != CURLE_OK) {
    std::string message = request.method + " " + std::string(url_for_message(request.url)) + ": " +
                          curl_easy_strerror(code);
    if (errbuf[0] != '\0') message += std::string(" (") + errbuf + ")";
    return Error::make(ErrorKind::Transport, std::move(message), transient_curl_code(code));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

Result<HttpResponse> HttpClient::send(const Builder& build, const Transient& transient,
                                      const Attempted& attempted) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline_start = Clock::now();
  const auto deadline = deadline_start + retry_.retry_timeout;
  thread_local std::minstd_rand rng{std::random_device{}()};
  double backoff_ms = static_cast<double>(retry_.init_backoff.count());

  // Attempts abandoned before anything of them went out use up no retry, up to a few of them: a
  // builder that asked for a deadline loosens it for the next.
  constexpr uint64_t kFreeUnsent = 8;
  uint64_t unsent = 0;
  for (uint64_t attempt = 0;; ++attempt) {
    Result<HttpResponse> result = [&]() -> Result<HttpResponse> {
      Result<HttpRequest> request = build();
      if (!request.ok()) return std::move(request).error();
      Result<HttpResponse> answer = send_once(*request);
      if (attempted) attempted(answer);
      return answer;
    }();
    const bool again = result.ok() ? (transient ? transient(*result) : default_transient(*result))
                                   : result.error().retryable;
    if (!result.ok() && result.error().kind == ErrorKind::NotSent && unsent < kFreeUnsent) ++unsent;
    if (!again || attempt + 1 - unsent > retry_.max_retries) return result;

    // Full jitter over the upper half of the current step keeps retries of many clients apart
    // without ever waiting much less than the schedule asks.
    std::uniform_real_distribution<double> jitter(0.5, 1.0);
    const auto delay = std::chrono::milliseconds(static_cast<int64_t>(backoff_ms * jitter(rng)));
    if (Clock::now() + delay >= deadline) return result;
    if (!rt::CancelToken::current().wait_for(delay)) {
      return Error::make(ErrorKind::Cancelled, "cancelled while waiting to retry");
    }
    backoff_ms =
        std::min(backoff_ms * retry_.base, static_cast<double>(retry_.max_backoff.count()));
  }
}

std::string percent_encode(std::string_view text, bool keep_slash) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else if (plus_as_space && s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string Url::authority() const {
  std::string out = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const uint16_t default_port = scheme == "https" ? 443 : 80;
  if (port && *port != default_port) out += ":" + std::to_string(*port);
  return out;
}

std::optional<Url> parse_url(std::string_view text) {
  Url url;
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  url.scheme = lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) url.path = std::string(rest.substr(slash));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  if (url.path.find_first_of("?#") != std::string::npos) return std::nullopt;
  std::string_view port_text;
  if (authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      if (port_text.empty()) return std::nullopt;
    }
  }
  if (url.host.empty()) return std::nullopt;
  if (!port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return std::nullopt;
    }
    url.port = static_cast<uint16_t>(port);
  }
  return url;
}

}  // namespace vantrel::objstore
