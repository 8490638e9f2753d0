// Where an S3 client gets its AWS credentials: fixed keys from the settings, or the standard chain
// (environment, shared credentials file, container credentials endpoint, EC2 instance metadata
// v2), resolved on first use and refreshed before temporary credentials expire.
//
// Providers are shared by the client and safe to call from any thread; one mutex serialises the
// resolution so that many threads asking at once make one fetch. Secrets are never logged or put
// into error messages.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/objstore/http.h"
#include "platform/objstore/sigv4.h"

namespace vantrel::objstore {

class AwsCredentialProvider {
 public:
  virtual ~AwsCredentialProvider() = default;
  virtual Result<AwsCredentials> credentials() = 0;
};

std::shared_ptr<AwsCredentialProvider> static_aws_credentials(AwsCredentials credentials);

// The default chain. Reads, in order and each at resolution time:
//   AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN;
//   AWS_SHARED_CREDENTIALS_FILE (default ~/.aws/credentials), section AWS_PROFILE (default
//   "default");
//   AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, or AWS_CONTAINER_CREDENTIALS_FULL_URI (https, or
//   plain HTTP to a loopback address only) with AWS_CONTAINER_AUTHORIZATION_TOKEN(_FILE);
//   instance metadata v2 at AWS_EC2_METADATA_SERVICE_ENDPOINT (default http://169.254.169.254)
//   unless AWS_EC2_METADATA_DISABLED is "true".
std::shared_ptr<AwsCredentialProvider> default_aws_credentials();

// Parses one profile of a shared credentials file (INI). Exposed for tests.
std::optional<AwsCredentials> parse_aws_credentials_file(std::string_view text,
                                                         std::string_view profile);
// Parses the JSON that container and instance-metadata endpoints return. Exposed for tests.
Result<AwsCredentials> parse_aws_credentials_json(std::string_view json);

}  // namespace vantrel::objstore
