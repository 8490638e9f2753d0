// Settings records of the object-store clients, and the four environment variables that tune the
// HTTP behaviour of both services (VANTREL_S3_*; the Google Cloud Storage client reads them too).
//
// S3Config and GcsConfig mirror the core settings records field for field; the clients ignore
// `prefix`, which belongs to the content store. All plain values, safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vantrel::objstore {

struct S3Config {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;  // an S3-compatible service; path-style addressing
  bool allow_http = false;              // permit a plain-HTTP endpoint (only with `endpoint`)
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> prefix;  // content-store key prefix; unused by the client
};

struct GcsConfig {
  std::string bucket;
  std::optional<std::string> service_account_path;     // service-account key file
  std::optional<std::string> service_account_key;      // service-account key JSON text
  std::optional<std::string> application_credentials;  // application-default credentials file
  std::optional<std::string> prefix;                   // content-store key prefix; unused here
  bool allow_http = false;
};

// Retries of one request: at most `max_retries` retries, none started once `retry_timeout` has
// passed since the first attempt, delays growing from `init_backoff` by `base` up to
// `max_backoff` (with jitter).
struct RetryConfig {
  uint64_t max_retries = 5;
  std::chrono::seconds retry_timeout{180};
  std::chrono::milliseconds init_backoff{100};
  std::chrono::milliseconds max_backoff{15000};
  double base = 2.0;
};

// Time-outs of one HTTP request. 0 means no limit (for the connect time-out: libcurl's default).
struct ClientOptions {
  std::chrono::seconds timeout{60};          // whole request, body included
  std::chrono::seconds connect_timeout{10};  // TCP + TLS set-up
  bool allow_http = false;                   // the storage endpoint may be plain HTTP
};

// The variable `name` parsed as an unsigned 64-bit decimal number (one optional leading '+', then
// ASCII digits only); `fallback` when unset, malformed or out of range. Read anew on every call.
uint64_t env_secs(const char* name, uint64_t fallback);

// VANTREL_S3_MAX_RETRIES (5) and VANTREL_S3_RETRY_TIMEOUT_SECS (180); fixed backoff 100 ms..15 s.
RetryConfig retry_config();
// VANTREL_S3_TIMEOUT_SECS (60) and VANTREL_S3_CONNECT_TIMEOUT_SECS (10); plain HTTP not allowed.
ClientOptions client_options();

// Parses `text` as above; nullopt when it does not have that form. Exposed for tests.
std::optional<uint64_t> parse_u64(std::string_view text);

}  // namespace vantrel::objstore
