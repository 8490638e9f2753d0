// S3Client: an ObjectClient over an S3-compatible service, signing each request with SigV4.
//
// Custom endpoints are addressed path-style (endpoint/bucket/key); AWS itself virtual-host style
// (bucket.s3.region.amazonaws.com/key), or path-style when the bucket name holds a dot (which a
// TLS wildcard certificate cannot match). Create-only puts send "If-None-Match: *".
// Immutable after construction but for the clock offset a store measures (set_clock_offset);
// share it and call it from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objstore/aws_credentials.h"
#include "platform/objstore/config.h"
#include "platform/objstore/http.h"
#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

class S3Client final : public ObjectClient {
 public:
  struct Settings {
    std::string bucket;
    std::string region;
    std::string base_url;  // scheme://authority[/path], no trailing '/'
    bool path_style = true;
    std::shared_ptr<AwsCredentialProvider> credentials;
    ClientOptions options;
    RetryConfig retry;
    // What a deletion's signature allows beyond the request time-out while the service's clock is
    // not known (see deletion_validity).
    std::chrono::seconds delete_slack{30};
    // Once the service's clock is known: what a deletion's signature allows beyond the connect
    // time-out for its request line and headers to reach the service.
    std::chrono::seconds delete_reach{5};
    // Once the service's clock is known, and where libcurl tells when a connection is ready: how
    // long after its signing a deletion's connection may come for it to be sent, counted in its
    // signature instead of the whole connect time-out. An attempt whose connection comes later
    // goes out not at all, and the allowance doubles (up to the connect time-out) for this
    // client from then on, so that a slow road is still taken, with signatures that live longer.
    std::chrono::seconds connect_allowance{1};
    // This host's wall clock (null: the system clock); tests step it.
    std::function<SystemTime()> host_clock;
  };
  explicit S3Client(Settings settings);

  Result<ObjectMeta> head(std::string_view key) override;
  Result<std::string> get(std::string_view key) override;
  Result<std::string> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<PutResult> put(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_absent(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_match(std::string_view key, std::string_view body,
                                 const PutResult& current) override;
  Status delete_(std::string_view key) override;
  // Not conditional (a re-put of the same bytes keeps the entity tag, so no precondition tells a
  // late attempt from a timely one), but every attempt is signed in the query string to expire
  // (deletion_validity): the service refuses a copy that reaches it later, so late_until is the
  // expiry of the last attempt that got no answer.
  Result<bool> delete_seen(std::string_view key, const ObjectMeta& seen,
                           std::optional<SystemTime>& late_until) override;
  // Asks may_send just before signing each attempt, its credentials in hand: one signed after a
  // pause (a stopped process, a long retry, a slow credential source) past what the caller counts
  // on is never sent. An attempt the service refused as expired (it reached the service later than
  // its signature allows) removed nothing and is signed again.
  Result<bool> delete_seen_while(std::string_view key, const ObjectMeta& seen,
                                 std::optional<SystemTime>& late_until,
                                 const std::function<bool()>& may_send) override;
  // A deletion's signature is dated by the service's clock from then on (late_until stays on
  // this host's), and is valid only as long as its request takes to reach the service, plus what
  // the offset is uncertain by, so that it is taken whichever way the service's clock lies.
  void set_clock_offset(std::chrono::seconds service_ahead,
                        std::chrono::seconds uncertain) override;
  // How long a deletion's signature stays valid. Until the service's clock is known: the request
  // time-out (60 s when unlimited, at most 120 s) plus delete_slack, for the service's clock
  // running behind this host's. Once it is: the service judges the expiry on arrival, so the
  // connect allowance (or, where it does not hold, the connect time-out) plus delete_reach, when
  // shorter. An attempt given up on lands no later.
  std::chrono::seconds deletion_validity() const;
  // The validity, plus once more what the offset is uncertain by: by the service's clock a
  // signature dated with an offset too large lives that much longer. It grows, never shrinks, as
  // the connect allowance does.
  std::chrono::seconds late_deletion_window() const override;
  Result<SystemTime> redate(std::string_view key) override;
  Result<ListPage> list_page(std::string_view raw_prefix, std::string_view page_token,
                             uint32_t max_keys) override;

  const Settings& settings() const { return settings_; }

 private:
  std::string object_url(std::string_view key) const;
  std::string bucket_url() const;
  // Signed and sent, retried as the S3 answers that ask for it are (transient: more of them).
  Result<HttpResponse> request(const std::string& method, const std::string& url,
                               const Headers& headers, std::string_view body,
                               const HttpClient::Transient& transient = nullptr) const;
  // The answer to a deletion, as delete_ and delete_seen take it.
  static Status deleted(const Result<HttpResponse>& r, std::string_view key);
  Result<PutResult> put_object(std::string_view key, std::string_view body, Headers headers);

  // What one deletion attempt is signed for: its validity, how late it may land after its
  // signing, and how soon after its signing its connection must come (none: the connect time-out
  // bounds it, or the validity is the request time-out's).
  struct DeletionTerms {
    std::chrono::seconds validity{0};
    std::chrono::seconds window{0};
    std::optional<std::chrono::seconds> connect_within;
  };
  DeletionTerms deletion_terms() const;
  // After an attempt abandoned because its connection came later than `missed` allowed.
  void raise_connect_allowance(std::chrono::seconds missed);

  Settings settings_;
  std::atomic<std::int64_t> connect_allowance_;  // seconds; only grows
  SystemTime host_now() const;
  // The service's clock now, as measured (set_clock_offset) and carried on by this host's steady
  // clock: a step of the wall clock since does not move it. This host's clock until measured.
  SystemTime service_now() const;

  // The service's clock at a moment of this host's steady clock, as a store measured it
  // (set_clock_offset), and whether it did. Guarded by clock_mu_.
  mutable std::mutex clock_mu_;
  SystemTime service_anchor_{};
  std::chrono::steady_clock::time_point steady_anchor_{};
  std::atomic<bool> service_clock_known_{false};
  std::atomic<std::int64_t> service_uncertain_{0};  // seconds
  HttpClient http_;
};

// Builds an S3 client from the settings record with the given HTTP settings.
// Refuses a record with only one half of the static key pair (InvalidArgument), an endpoint that
// is not an http(s) URL, and a plain-HTTP endpoint without allow_http (Config).
Result<std::shared_ptr<S3Client>> make_s3_client(const S3Config& config,
                                                 const ClientOptions& options,
                                                 const RetryConfig& retry);

// Parses one ListObjectsV2 answer. Exposed for tests.
Result<ListPage> parse_s3_list(std::string_view xml);
// The <Code> and <Message> of an S3 error document; empty when the body is not one.
std::pair<std::string, std::string> parse_s3_error(std::string_view xml);

}  // namespace vantrel::objstore
