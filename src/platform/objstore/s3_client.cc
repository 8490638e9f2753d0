/*
 * Implements the object client for an S3-compatible service. Each operation builds an object or
 * bucket URL, signs it with SigV4 through request(), sends it through the shared HttpClient under
 * S3-aware retry rules, and maps the answer to a result or to a typed Error through s3_error.
 * Deletions in delete_seen_while are presigned to expire instead. Their lifetime comes from
 * deletion_terms, which combines the time-outs, the growing connect allowance and the service
 * clock that set_clock_offset records and service_now carries forward on the steady clock. The
 * free helpers parse S3 error and ListObjectsV2 XML, and make_s3_client turns a configuration
 * record into settings.
 */
#include "platform/objstore/s3_client.h"

#include <pugixml.hpp>

#include <algorithm>

#include "platform/objstore/crypto.h"
#include "platform/objstore/sigv4.h"
#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {

namespace {

// Payload hash sent when a request has no body, so request() does not hash an empty string on
// every call.
const char kEmptySha256[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The errors S3 documents as worth another attempt when a 200 answer's body holds one (a copy
// that failed after its status line was sent).
bool retryable_code(std::string_view code) {
  return code == "InternalError" || code == "SlowDown" || code == "ServiceUnavailable" ||
         code == "RequestTimeout";
}

// Retry rule for ordinary S3 requests: whatever the HTTP client's default counts as transient,
// plus two S3 codes that arrive with a 409 or 400 status. Every other 409 or 400 is final.
bool transient_s3(const HttpResponse& r) {
  if (HttpClient::default_transient(r)) return true;
  // A create-only put racing another write to the same key; S3 asks the caller to retry.
  if (r.status == 409) return parse_s3_error(r.body).first == "ConditionalRequestConflict";
  // S3 reports a request whose body arrived too slowly as a 400 RequestTimeout, and a fresh
  // attempt can still succeed.
  if (r.status == 400) return parse_s3_error(r.body).first == "RequestTimeout";
  return false;
}

// Turns an unsuccessful answer into an Error. The text names the method, key and status, plus the
// S3 code and message when the body holds them. The kind is refined for 404, 412 and 401/403, and
// retryable follows the same transient_s3 rule that governed the sending.
Error s3_error(const HttpResponse& r, std::string_view method, std::string_view key) {
  auto [code, message] = parse_s3_error(r.body);
  std::string text =
      "S3 " + std::string(method) + " " + std::string(key) + ": HTTP " + std::to_string(r.status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += ": " + message;
  const int status = static_cast<int>(r.status);
  ErrorKind kind = ErrorKind::Service;
  // A 404 carrying some other code stays a Service error. Only a bare 404 (a HEAD answer has no
  // body, so its code is always empty) or NoSuchKey means the object is absent.
  if (r.status == 404 && (code.empty() || code == "NoSuchKey")) {
    kind = ErrorKind::NotFound;
    text = "object not found: " + std::string(key);
  } else if (r.status == 412) {
    kind = ErrorKind::AlreadyExists;
    text = "object already exists: " + std::string(key);
  } else if (r.status == 401 || r.status == 403) {
    kind = ErrorKind::PermissionDenied;
  }
  return Error::make(kind, std::move(text), transient_s3(r), status);
}

// Reads a decimal header value. A missing header, or one that does not start with a digit, yields
// fallback: "abc" gives fallback, while "12x" gives 12.
uint64_t parse_u64_or(const std::string* text, uint64_t fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text->c_str(), &end, 10);
  return end == text->c_str() ? fallback : v;
}

}  // namespace

// A negative configured allowance is clamped to 0. http_ is built from settings_, which works only
// because settings_ is declared before it.
S3Client::S3Client(Settings settings)
    : settings_(std::move(settings)),
      connect_allowance_(std::max<std::int64_t>(settings_.connect_allowance.count(), 0)),
      http_(settings_.options, settings_.retry) {}

std::string S3Client::bucket_url() const {
  return settings_.path_style ? settings_.base_url + "/" + percent_encode(settings_.bucket, false)
                              : settings_.base_url + "/";
}

std::string S3Client::object_url(std::string_view key) const {
  std::string url = settings_.base_url + "/";
  if (settings_.path_style) url += percent_encode(settings_.bucket, false) + "/";
  return url + percent_encode(key, true);
}

Result<HttpResponse> S3Client::request(const std::string& method, const std::string& url,
                                       const Headers& headers, std::string_view body,
                                       const HttpClient::Transient& transient) const {
  // Hashed once, outside the builder, because the builder runs again for every attempt.
  const std::string payload_hash =
      body.empty() ? std::string(kEmptySha256) : crypto::hex(crypto::sha256(body));
  return http_.send(
      [&]() -> Result<HttpRequest> {
        // Credentials and signature are produced per attempt, so a retry after a long back-off
        // gets current credentials and a current x-amz-date.
        Result<AwsCredentials> creds = settings_.credentials->credentials();
        if (!creds.ok()) return std::move(creds).error();
        Result<SignedRequest> signed_request =
            sigv4_sign(method, url, headers, payload_hash, *creds, settings_.region,
                       std::chrono::system_clock::now());
        if (!signed_request.ok()) return std::move(signed_request).error();
        return HttpRequest{method, url, std::move(signed_request->headers), body, {}};
      },
      transient ? transient : HttpClient::Transient(transient_s3));
}

// A missing Content-Length becomes size 0, but a missing or unreadable Last-Modified fails the
// call as a Protocol error. ETag and version id stay empty when their headers are absent.
Result<ObjectMeta> S3Client::head(std::string_view key) {
  Result<HttpResponse> r = request("HEAD", object_url(key), {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) return s3_error(*r, "HEAD", key);
  ObjectMeta meta;
  meta.key = std::string(key);
  meta.size = parse_u64_or(r->header("content-length"), 0);
  const std::string* modified = r->header("last-modified");
  std::optional<SystemTime> when = modified ? parse_http_date(*modified) : std::nullopt;
  if (!when) {
    return Error::make(ErrorKind::Protocol,
                       "S3 HEAD " + std::string(key) + ": answer without a readable Last-Modified");
  }
  meta.last_modified = *when;
  if (const std::string* etag = r->header("etag")) meta.etag = *etag;
  if (const std::string* v = r->header("x-amz-version-id")) meta.version = *v;
  return meta;
}

Result<std::string> S3Client::get(std::string_view key) {
  Result<HttpResponse> r = request("GET", object_url(key), {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) return s3_error(*r, "GET", key);
  return std::move(r->body);
}

// Returns bytes [start, end), end exclusive. A range reaching past the object yields fewer bytes,
// or an empty string, rather than an error.
Result<std::string> S3Client::get_range(std::string_view key, uint64_t start, uint64_t end) {
  if (start >= end) {
    // An empty range cannot be asked for; the answer still tells absence apart.
    Result<ObjectMeta> meta = head(key);
    if (!meta.ok()) return std::move(meta).error();
    return std::string();
  }
  // HTTP ranges are inclusive, hence end - 1: start 10 and end 20 ask for bytes=10-19.
  const Headers headers = {
      {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}};
  Result<HttpResponse> r = request("GET", object_url(key), headers, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status == 416) return std::string();  // the range starts at or past the end
  if (r->status == 200) {
    // A server that ignores Range sends the whole object.
    std::string& body = r->body;
    // Cuts the requested slice out of the whole body. For example, start 10 and end 20 on a
    // 15-byte body return bytes 10 to 14, because substr stops at the end.
    if (start >= body.size()) return std::string();
    return body.substr(start, end - start);
  }
  if (r->status != 206) return s3_error(*r, "GET", key);
  // Trims a 206 body longer than asked for, so the result never exceeds end - start bytes.
  if (r->body.size() > end - start) r->body.resize(end - start);
  return std::move(r->body);
}

// Shared by put, put_if_absent and put_if_match. headers is empty for a plain put and otherwise
// holds the one precondition header.
Result<PutResult> S3Client::put_object(std::string_view key, std::string_view body,
                                       Headers headers) {
  // A service without conditional writes answers a condition as an unknown header: 501
  // NotImplemented, or a 400 that names it. That answer is final, never retried.
  auto refused_condition = [&](const HttpResponse& answer) {
    // A plain put sent no condition, so a 501 or 400 on it is an ordinary error, not a refused
    // condition.
    if (headers.empty()) return false;
    if (answer.status == 501) return true;
    if (answer.status != 400) return false;
    if (parse_s3_error(answer.body).first == "NotImplemented") return true;
    // A 400 whose body mentions one of the sent header names, for example If-None-Match, is taken
    // as the service naming a header it does not support.
    return std::any_of(headers.begin(), headers.end(), [&](const auto& header) {
      return answer.body.find(header.first) != std::string::npos;
    });
  };
  Result<HttpResponse> r =
      request("PUT", object_url(key), headers, body, [&](const HttpResponse& answer) {
        // The refusal is checked first, so it ends the retries even where transient_s3 alone would
        // retry that answer.
        return !refused_condition(answer) && transient_s3(answer);
      });
  if (!r.ok()) return std::move(r).error();
  // Reported as Unsupported and not retryable, so callers can tell a service without conditional
  // writes apart from a failed condition (412).
  if (r->status != 200 && refused_condition(*r)) {
    Error e = s3_error(*r, "PUT", key);
    e.kind = ErrorKind::Unsupported;
    e.retryable = false;
    return e;
  }
  if (r->status != 200) return s3_error(*r, "PUT", key);
  PutResult out;
  if (const std::string* etag = r->header("etag")) out.etag = *etag;
  if (const std::string* v = r->header("x-amz-version-id")) out.version = *v;
  return out;
}

Result<PutResult> S3Client::put(std::string_view key, std::string_view body) {
  return put_object(key, body, {});
}

Result<PutResult> S3Client::put_if_absent(std::string_view key, std::string_view body) {
  // With "*" the put fails with 412, reported as AlreadyExists, when any object already holds the
  // key.
  return put_object(key, body, {{"If-None-Match", "*"}});
}

Result<PutResult> S3Client::put_if_match(std::string_view key, std::string_view body,
                                         const PutResult& current) {
  // With no known entity tag there is nothing to send in If-Match, so this becomes an
  // unconditional put.
  if (current.etag.empty()) return put(key, body);
  return put_object(key, body, {{"If-Match", current.etag}});
}

// 200, 204 and NotFound all count as success. Deleting an absent key therefore succeeds, and so
// does a retry whose earlier attempt already removed the object.
Status S3Client::deleted(const Result<HttpResponse>& r, std::string_view key) {
  if (!r.ok()) return r.error();
  if (r->status == 200 || r->status == 204) return {};
  Error e = s3_error(*r, "DELETE", key);
  if (e.is_not_found()) return {};
  return e;
}

Status S3Client::delete_(std::string_view key) {
  return deleted(request("DELETE", object_url(key), {}, {}), key);
}

S3Client::DeletionTerms S3Client::deletion_terms() const {
  std::chrono::seconds timeout = settings_.options.timeout;
  // A zero or negative time-out means unlimited; 60 s is used instead so that the signature still
  // expires.
  if (timeout.count() <= 0) timeout = std::chrono::seconds(60);
  // For example, a 60 s time-out and a 30 s delete_slack give 90 s. A 300 s time-out is capped at
  // 120, giving 150.
  const std::chrono::seconds unknown_clock =
      std::min(timeout, std::chrono::seconds(120)) + settings_.delete_slack;
  // Before set_clock_offset, validity and window are equal and no connect deadline is set.
  if (!service_clock_known_.load(std::memory_order_acquire))
    return DeletionTerms{unknown_clock, unknown_clock, std::nullopt};
  std::chrono::seconds connect = settings_.options.connect_timeout;
  if (connect.count() <= 0) connect = timeout;
  // Held to by abandoning an attempt whose connection comes later: the signature then counts from
  // its signing only that long to its sending, not what a slow connect may take.
  std::optional<std::chrono::seconds> within;
  const std::chrono::seconds allowance(connect_allowance_.load(std::memory_order_acquire));
  // The allowance is enforced only where the HTTP client can abandon a late connection. Otherwise
  // the signature has to cover the whole connect time-out.
  if (allowance < connect && HttpClient::abandons_late_connections()) {
    within = allowance;
    connect = allowance;
  }
  const std::chrono::seconds uncertain(service_uncertain_.load(std::memory_order_relaxed));
  // For example, with a known clock, a 10 s connect time-out, a 1 s allowance, a 5 s delete_reach
  // and 2 s of uncertainty: validity is 1+5+2 = 8 s, the window is 10 s and connect_within is 1 s.
  std::chrono::seconds validity = connect + settings_.delete_reach + uncertain;
  if (validity >= unknown_clock) {
    // The request time-out bounds it sooner: no attempt needs abandoning.
    validity = unknown_clock;
    within.reset();
  }
  // At least 1 s is always signed, so X-Amz-Expires is never 0.
  validity = std::max(std::chrono::seconds(1), validity);
  return DeletionTerms{validity, validity + uncertain, within};
}

std::chrono::seconds S3Client::deletion_validity() const {
  return deletion_terms().validity;
}

std::chrono::seconds S3Client::late_deletion_window() const {
  return deletion_terms().window;
}

// Raises the allowance to twice the one that was missed (at least 1 s) and never lowers it. The
// compare-exchange loop lets concurrent raisers keep the largest value. For example, a miss at 1 s
// raises it to 2 s, and a later miss at 2 s raises it to 4 s.
void S3Client::raise_connect_allowance(std::chrono::seconds missed) {
  const std::int64_t raised = std::max<std::int64_t>(2 * missed.count(), 1);
  std::int64_t now = connect_allowance_.load(std::memory_order_relaxed);
  while (now < raised &&
         !connect_allowance_.compare_exchange_weak(now, raised, std::memory_order_acq_rel)) {
  }
}

Result<bool> S3Client::delete_seen(std::string_view key, const ObjectMeta& seen,
                                   std::optional<SystemTime>& late_until) {
  // Lets every attempt go out; callers with their own deadline use delete_seen_while.
  return delete_seen_while(key, seen, late_until, [] { return true; });
}

// Returns true once the object is gone or was already absent, and false when may_send stopped an
// attempt. late_until ends up as the latest signature expiry of any attempt that may still land,
// on this host's clock.
Result<bool> S3Client::delete_seen_while(std::string_view key, const ObjectMeta&,
                                         std::optional<SystemTime>& late_until,
                                         const std::function<bool()>& may_send) {
  // Reset first, so a value left from an earlier call never carries over.
  late_until.reset();
  const std::string url = object_url(key);
  // signed_at and terms are written by the builder and read by the outcome callback for the same
  // attempt, both inside this send call.
  SystemTime signed_at{};
  DeletionTerms terms;
  bool refused = false;
  Result<HttpResponse> r = http_.send(
      [&]() -> Result<HttpRequest> {
        // Credentials first: fetching them may take long, and the signature is dated when the
        // caller last allowed the attempt, not before.
        Result<AwsCredentials> creds = settings_.credentials->credentials();
        if (!creds.ok()) return std::move(creds).error();
        // Read before the caller is asked: the window only grows, so one the caller still
        // counts on then covers this attempt.
        terms = deletion_terms();
        if (!may_send()) {
          refused = true;
          return Error::make(
              ErrorKind::Cancelled,
              "S3 DELETE " + std::string(key) + ": not sent, its caller no longer allows it");
        }
        // signed_at is taken on the host clock because late_until is compared with host time. The
        // signature itself is dated with service_time.
        signed_at = host_now();
        // The steady clock dates the connect deadline, so stepping the wall clock cannot move it.
        const auto signed_steady = std::chrono::steady_clock::now();
        // Dated by the service's clock: it judges the expiry by its own.
        const SystemTime service_time = service_now();
        Result<std::string> presigned =
            sigv4_presign("DELETE", url, *creds, settings_.region, service_time, terms.validity);
        if (!presigned.ok()) return std::move(presigned).error();
        HttpRequest request{"DELETE", std::move(*presigned), {}, {}, {}};
        // For example, with connect_within at 1 s, an attempt whose connection is not ready 1 s
        // after signing is abandoned and reported as NotSent.
        if (terms.connect_within) request.connected_by = signed_steady + *terms.connect_within;
        return request;
      },
      [](const HttpResponse& answer) {
        // Refused as expired: it reached the service too late to remove anything; a new
        // signature may.
        if (answer.status == 403 && parse_s3_error(answer.body).second == "Request has expired")
          return true;
        return transient_s3(answer);
      },
      [&](const Result<HttpResponse>& outcome) {
        // An answer of any status means nothing is left in flight, so late_until stays as it is.
        if (outcome.ok()) return;
        if (outcome.error().kind == ErrorKind::NotSent) {
          // Nothing of it went out. The next attempt waits longer for its connection, and its
          // signature lives that much longer: a caller whose may_send holds to the window it
          // counts on refuses it until it has allowed for that.
          if (terms.connect_within) raise_connect_allowance(*terms.connect_within);
          return;
        }
        // Any other failure, such as a time-out or a broken connection, may have delivered the
        // request. Such an attempt can still act until its signature expires, so the latest of
        // these expiries is kept.
        const SystemTime until = signed_at + terms.window;
        if (!late_until || *late_until < until) late_until = until;
      });
  // Refused before a retry: an earlier attempt given up on may still land (late_until says until
  // when), so the object is counted as kept.
  if (refused) return false;
  Status st = deleted(r, key);
  if (!st.ok()) return std::move(st).error();
  return true;
}

// Anchors the service clock at host time plus service_ahead against a steady-clock reading, under
// clock_mu_. A negative uncertainty is stored as 0. service_clock_known_ is released last, so a
// reader that sees it true also sees the uncertainty.
void S3Client::set_clock_offset(std::chrono::seconds service_ahead,
                                std::chrono::seconds uncertain) {
  {
    std::lock_guard lk(clock_mu_);
    service_anchor_ = host_now() + service_ahead;
    steady_anchor_ = std::chrono::steady_clock::now();
  }
  service_uncertain_.store(std::max<std::int64_t>(uncertain.count(), 0), std::memory_order_relaxed);
  service_clock_known_.store(true, std::memory_order_release);
}

SystemTime S3Client::host_now() const {
  return settings_.host_clock ? settings_.host_clock() : std::chrono::system_clock::now();
}

// For example, anchored at service time 10:00:05 when the steady clock read T, a call at T+30 s
// returns 10:00:35, however the wall clock was stepped in between.
SystemTime S3Client::service_now() const {
  if (!service_clock_known_.load(std::memory_order_acquire)) return host_now();
  std::lock_guard lk(clock_mu_);
  return service_anchor_ + std::chrono::duration_cast<SystemTime::duration>(
                               std::chrono::steady_clock::now() - steady_anchor_);
}

// Refreshes the object's Last-Modified by copying the object onto itself, and returns the new
// stamp the service reports.
Result<SystemTime> S3Client::redate(std::string_view key) {
  // A copy onto itself is refused unless something about the object changes: replacing its
  // (empty) user metadata is enough, and the copy gets a new last-modified stamp.
  const Headers headers = {{"x-amz-copy-source", "/" + percent_encode(settings_.bucket, false) +
                                                     "/" + percent_encode(key, true)},
                           {"x-amz-metadata-directive", "REPLACE"}};
  Result<HttpResponse> r =
      request("PUT", object_url(key), headers, {}, [](const HttpResponse& answer) {
        // A 200 is retried only when its body is an Error with one of the retryable codes. A 200
        // carrying a CopyObjectResult parses to an empty code and ends the retries.
        if (answer.status == 200) return retryable_code(parse_s3_error(answer.body).first);
        return transient_s3(answer);
      });
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) return s3_error(*r, "COPY", key);
  // A copy can fail after its 200 status line: the body then holds an Error, not the result.
  pugi::xml_document doc;
  // Unparseable XML counts as a failure too. The status is rewritten to 500 so that s3_error
  // reports a Service error carrying the body's code and message.
  if (!doc.load_buffer(r->body.data(), r->body.size()) || doc.child("Error")) {
    HttpResponse failed = std::move(*r);
    failed.status = 500;
    return s3_error(failed, "COPY", key);
  }
  std::optional<SystemTime> when =
      parse_rfc3339(doc.child("CopyObjectResult").child_value("LastModified"));
  if (!when) {
    return Error::make(ErrorKind::Protocol,
                       "S3 COPY " + std::string(key) + ": answer without a readable LastModified");
  }
  return *when;
}

// One page of keys under raw_prefix. An empty page_token starts from the first key, and a max_keys
// of 0 leaves the page size to the service.
Result<ListPage> S3Client::list_page(std::string_view raw_prefix, std::string_view page_token,
                                     uint32_t max_keys) {
  // Keys come back url-encoded: a key holding a control character is not valid XML otherwise.
  std::string url =
      bucket_url() + "?list-type=2&encoding-type=url&prefix=" + percent_encode(raw_prefix, false);
  if (!page_token.empty()) url += "&continuation-token=" + percent_encode(page_token, false);
  if (max_keys != 0) url += "&max-keys=" + std::to_string(max_keys);
  Result<HttpResponse> r = request("GET", url, {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) {
    Error e = s3_error(*r, "LIST", raw_prefix);
    if (e.is_not_found()) e.kind = ErrorKind::Service;  // a missing bucket, not a missing key
    return e;
  }
  return parse_s3_list(r->body);
}

std::pair<std::string, std::string> parse_s3_error(std::string_view xml) {
  pugi::xml_document doc;
  // Empty or non-XML bodies give empty strings. So does XML without an Error root, because pugixml
  // returns an empty value for a missing node.
  if (xml.empty() || !doc.load_buffer(xml.data(), xml.size())) return {};
  pugi::xml_node error = doc.child("Error");
  return {error.child_value("Code"), error.child_value("Message")};
}

// Every Contents entry needs a key, a decimal size and an RFC 3339 date. A single bad entry fails
// the whole page rather than being skipped.
Result<ListPage> parse_s3_list(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return Error::make(ErrorKind::Protocol, "S3 listing is not XML");
  }
  pugi::xml_node root = doc.child("ListBucketResult");
  if (!root) return Error::make(ErrorKind::Protocol, "S3 listing without ListBucketResult");
  ListPage page;
  // Keys are decoded only when the answer declares EncodingType url, so a service that ignores
  // encoding-type still yields its raw keys.
  const bool url_encoded = std::string_view(root.child_value("EncodingType")) == "url";
  for (pugi::xml_node item : root.children("Contents")) {
    ObjectMeta meta;
    meta.key = item.child_value("Key");
    if (url_encoded) meta.key = percent_decode(meta.key, true);
    const std::string size = item.child_value("Size");
    std::optional<uint64_t> n = parse_u64(size);
    std::optional<SystemTime> when = parse_rfc3339(item.child_value("LastModified"));
    if (meta.key.empty() || !n || !when) {
      return Error::make(ErrorKind::Protocol, "S3 listing entry without key, size or date");
    }
    meta.size = *n;
    meta.last_modified = *when;
    // ETag is optional and stays empty when absent.
    meta.etag = item.child_value("ETag");
    page.objects.push_back(std::move(meta));
  }
  // A truncated page has to carry a token or paging could not go on. An untruncated page leaves
  // next_token empty, which marks the last page.
  if (std::string_view(root.child_value("IsTruncated")) == "true") {
    page.next_token = root.child_value("NextContinuationToken");
    if (page.next_token.empty()) {
      return Error::make(ErrorKind::Protocol, "truncated S3 listing without a continuation token");
    }
  }
  return page;
}

Result<std::shared_ptr<S3Client>> make_s3_client(const S3Config& config,
                                                 const ClientOptions& options,
                                                 const RetryConfig& retry) {
  if (config.access_key_id.has_value() != config.secret_access_key.has_value()) {
    return Error::make(ErrorKind::InvalidArgument,
                       "S3 configuration has only one half of the static key pair: set both "
                       "access_key_id and secret_access_key, or neither");
  }
  if (config.bucket.empty()) return Error::make(ErrorKind::Config, "S3 bucket name is empty");
  S3Client::Settings s;
  s.bucket = config.bucket;
  // An empty region becomes us-east-1, which then goes into the AWS host name and the signing
  // scope.
  s.region = config.region.empty() ? "us-east-1" : config.region;
  s.options = options;
  s.retry = retry;
  if (config.endpoint) {
    std::string endpoint = *config.endpoint;
    // Trailing slashes are stripped so base_url ends without one, as Settings requires; object_url
    // adds its own '/'.
    while (!endpoint.empty() && endpoint.back() == '/')
      endpoint.pop_back();
    std::optional<Url> url = parse_url(endpoint);
    if (!url)
      return Error::make(ErrorKind::Config, "S3 endpoint is not an http(s) URL: " + endpoint);
    if (url->scheme == "http" && !config.allow_http) {
      return Error::make(ErrorKind::Config,
                         "S3 endpoint " + endpoint + " is plain HTTP and allow_http is off");
    }
    s.options.allow_http = config.allow_http;
    s.base_url = url->scheme + "://" + url->authority() + url->path;
    s.path_style = true;
  } else if (config.bucket.find('.') != std::string::npos) {
    s.base_url = "https://s3." + s.region + ".amazonaws.com";
    s.path_style = true;
  } else {
    s.base_url = "https://" + config.bucket + ".s3." + s.region + ".amazonaws.com";
    s.path_style = false;
  }
  if (config.access_key_id && config.secret_access_key) {
    // An absent session token becomes an empty string, which the signer treats as no token at all.
    s.credentials =
        static_aws_credentials(AwsCredentials{*config.access_key_id, *config.secret_access_key,
                                              config.session_token.value_or(""), std::nullopt});
  } else {
    // A lone session token belongs to no key pair of ours; the chain brings its own.
    s.credentials = default_aws_credentials();
  }
  return std::make_shared<S3Client>(std::move(s));
}

}  // namespace vantrel::objstore
