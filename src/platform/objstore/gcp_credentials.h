// Where a Google Cloud Storage client gets its OAuth2 access tokens: a service-account key (a JWT
// signed with RS256, exchanged at the key's token URI), an authorized-user refresh token, or the
// metadata server of the machine it runs on. Tokens are cached and replaced shortly before they
// expire.
//
// Providers are shared by the client and safe to call from any thread; one mutex serialises the
// fetches. Keys and tokens are never logged or put into error messages.
#pragma once

#include <memory>
#include <string>

#include "platform/objstore/error.h"
#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

class GcpTokenProvider {
 public:
  virtual ~GcpTokenProvider() = default;
  // A bearer token valid for a while yet.
  virtual Result<std::string> token() = 0;
};

inline constexpr char kGcsScope[] = "https://www.googleapis.com/auth/devstorage.full_control";

// From the JSON text of a credentials file: "type" service_account or authorized_user.
Result<std::shared_ptr<GcpTokenProvider>> gcp_credentials_from_json(std::string_view json);
// The same, from a file.
Result<std::shared_ptr<GcpTokenProvider>> gcp_credentials_from_file(const std::string& path);
// The metadata server at GCE_METADATA_HOST (default metadata.google.internal).
std::shared_ptr<GcpTokenProvider> gcp_metadata_credentials();

// The signed JWT a service account exchanges for a token. Exposed for tests.
Result<std::string> gcp_service_account_jwt(std::string_view client_email,
                                            std::string_view private_key_pem,
                                            std::string_view private_key_id,
                                            std::string_view audience, SystemTime now);

}  // namespace vantrel::objstore
