// AWS Signature Version 4 for S3: the canonical request, the string to sign and the Authorization
// header, with S3's single URI encoding and a signed payload hash. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/objstore/error.h"
#include "platform/objstore/http.h"
#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

struct AwsCredentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;          // empty for long-term keys
  std::optional<SystemTime> expires;  // temporary credentials only
};

struct SignedRequest {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
  // Every header to send: the caller's, plus host, x-amz-date, x-amz-content-sha256,
  // x-amz-security-token (with a session token) and authorization.
  Headers headers;
};

// Signs a request to `url`, whose path and query must already be percent-encoded the SigV4 way
// (percent_encode). Each of `headers` is signed. `payload_sha256_hex` is the lower-case hex SHA-256
// of the body.
Result<SignedRequest> sigv4_sign(std::string_view method, std::string_view url,
                                 const Headers& headers, std::string_view payload_sha256_hex,
                                 const AwsCredentials& credentials, std::string_view region,
                                 SystemTime now, std::string_view service = "s3");

// The query-string form of a signature (a presigned request): the URL to send, the signature's
// parameters appended to its query (which must already be percent-encoded the SigV4 way). Signs
// the host header alone and an unsigned payload. The service refuses the request once `expires`
// has passed since `now` by its own clock, so a copy of it held up on the way lands no later.
Result<std::string> sigv4_presign(std::string_view method, std::string_view url,
                                  const AwsCredentials& credentials, std::string_view region,
                                  SystemTime now, std::chrono::seconds expires,
                                  std::string_view service = "s3");

}  // namespace vantrel::objstore
