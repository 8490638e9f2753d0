// The AWS default credential chain, each source in turn, against local stand-ins for the
// container and instance-metadata endpoints (never the real link-local addresses).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>

#include "platform/objstore/aws_credentials.h"
#include "platform/objstore/test_env.h"
#include "platform/objstore/test_http_server.h"

namespace vantrel::objstore {
namespace {

using testing::EnvGuard;
using testing::TestHttpServer;
using testing::TestRequest;
using testing::TestResponse;

// Clears every source of the chain; tests then switch on the one they exercise.
struct CleanAwsEnv {
  EnvGuard id{"AWS_ACCESS_KEY_ID", std::nullopt};
  EnvGuard secret{"AWS_SECRET_ACCESS_KEY", std::nullopt};
  EnvGuard token{"AWS_SESSION_TOKEN", std::nullopt};
  // Pointing at a path that does not exist keeps a real credentials file in the user's home out of
  // every test; the file source then reports it missing.
  EnvGuard file{"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/aws-credentials"};
  EnvGuard profile{"AWS_PROFILE", std::nullopt};
  EnvGuard rel{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", std::nullopt};
  EnvGuard full{"AWS_CONTAINER_CREDENTIALS_FULL_URI", std::nullopt};
  EnvGuard auth{"AWS_CONTAINER_AUTHORIZATION_TOKEN", std::nullopt};
  EnvGuard auth_file{"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", std::nullopt};
  // Disabled by default so that no test sends a request to instance metadata unless it re-enables
  // it and points the endpoint at its own server.
  EnvGuard imds_off{"AWS_EC2_METADATA_DISABLED", "true"};
  EnvGuard imds{"AWS_EC2_METADATA_SERVICE_ENDPOINT", std::nullopt};
};

// With every source cleared, the chain fails as PermissionDenied rather than Config or Transport.
TEST(AwsChain, NothingConfiguredIsPermissionDenied) {
  CleanAwsEnv env;
  auto c = default_aws_credentials()->credentials();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, ErrorKind::PermissionDenied);
}

// With nothing configured the last source's refusal alone ("answered HTTP 403") sent users
// looking at the wrong place: the error names every source that was tried.
TEST(AwsChain, NothingFoundNamesEverySourceTried) {
  CleanAwsEnv env;
  TestHttpServer server([](const TestRequest&) { return TestResponse{403, {}, ""}; });
  // A second guard on the same variable, made after env, clears it so the metadata source is tried
  // for this test.
  EnvGuard on("AWS_EC2_METADATA_DISABLED", std::nullopt);
  EnvGuard endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url());
  auto c = default_aws_credentials()->credentials();
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().kind, ErrorKind::PermissionDenied);
  // Each fragment must appear in the one message, which shows that every source contributes its
  // own reason: the environment, the missing file, the container variable and the metadata
  // refusal.
  for (const char* part : {"no AWS credentials found", "AWS_ACCESS_KEY_ID",
                           "/nonexistent/aws-credentials is missing or unreadable",
                           "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "instance metadata endpoint",
                           "answered HTTP 403"}) {
    EXPECT_NE(c.error().message.find(part), std::string::npos)
        << part << " in " << c.error().message;
  }
}

TEST(AwsChain, EnvironmentComesFirst) {
  CleanAwsEnv env;
  EnvGuard id("AWS_ACCESS_KEY_ID", "ENVID");
  EnvGuard secret("AWS_SECRET_ACCESS_KEY", "ENVSECRET");
  EnvGuard token("AWS_SESSION_TOKEN", "ENVTOKEN");
  auto c = default_aws_credentials()->credentials();
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->access_key_id, "ENVID");
  EXPECT_EQ(c->secret_access_key, "ENVSECRET");
  EXPECT_EQ(c->session_token, "ENVTOKEN");
}

TEST(AwsChain, SharedCredentialsFileProfile) {
  CleanAwsEnv env;
  // The pid in the name keeps concurrent test processes from writing the same file.
  const std::string path = ::testing::TempDir() + "/aws-credentials-" + std::to_string(::getpid());
  // Two profiles with different keys; AWS_PROFILE selects work, so W and not D is expected.
  std::ofstream(path) << "[default]\naws_access_key_id=D\naws_secret_access_key=DS\n"
                         "[work]\naws_access_key_id=W\naws_secret_access_key=WS\n";
  EnvGuard file("AWS_SHARED_CREDENTIALS_FILE", path);
  EnvGuard profile("AWS_PROFILE", "work");
  auto c = default_aws_credentials()->credentials();
  // The file is removed before the assertions, so a failing ASSERT does not leave it behind.
  std::remove(path.c_str());
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->access_key_id, "W");
}

TEST(AwsChain, ContainerEndpointWithAuthorization) {
  CleanAwsEnv env;
  TestHttpServer server([](const TestRequest& req) {
    if (req.target != "/creds" || req.headers.count("authorization") == 0 ||
        req.headers.at("authorization") != "container-secret") {
      return TestResponse{403, {}, ""};
    }
    return TestResponse{200,
                        {},
                        R"({"AccessKeyId":"CID","SecretAccessKey":"CS","Token":"CT",
                            "Expiration":"2999-01-01T00:00:00Z"})"};
  });
  EnvGuard full("AWS_CONTAINER_CREDENTIALS_FULL_URI", server.url() + "/creds");
  EnvGuard auth("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-secret");
  auto provider = default_aws_credentials();
  auto c = provider->credentials();
  ASSERT_TRUE(c.ok()) << c.error().message;
  EXPECT_EQ(c->access_key_id, "CID");
  EXPECT_EQ(c->session_token, "CT");
  ASSERT_TRUE(provider->credentials().ok());
  EXPECT_EQ(server.request_count(), 1u);  // far from expiry: cached

  // A plain-HTTP endpoint off this host is refused before any request.
  EnvGuard remote("AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://credentials.example/creds");
  // A new chain, so the cached credentials above cannot hide the refusal; Config shows the URI
  // itself was rejected, not a failed request.
  auto refused = default_aws_credentials()->credentials();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Config);
}

TEST(AwsChain, InstanceMetadataV2RefreshesBeforeExpiry) {
  CleanAwsEnv env;
  std::atomic<int> fetches{0};
  TestHttpServer server([&](const TestRequest& req) {
    if (req.method == "PUT" && req.target == "/latest/api/token") {
      if (req.headers.count("x-aws-ec2-metadata-token-ttl-seconds") == 0) {
        return TestResponse{400, {}, ""};
      }
      return TestResponse{200, {}, "imds-token"};
    }
    if (req.headers.count("x-aws-ec2-metadata-token") == 0 ||
        req.headers.at("x-aws-ec2-metadata-token") != "imds-token") {
      return TestResponse{401, {}, ""};
    }
    if (req.target == "/latest/meta-data/iam/security-credentials/") {
      // The listing names one role; its trailing newline is part of the answer the client must
      // cope with.
      return TestResponse{200, {}, "the-role\n"};
    }
    if (req.target == "/latest/meta-data/iam/security-credentials/the-role") {
      // Counting fetches gives each answer its own key id, IMDS1 then IMDS2, so the test can tell
      // a cached answer from a new fetch.
      const int n = ++fetches;
      // Expires within the refresh margin: the next call fetches again.
      return TestResponse{200,
                          {},
                          R"({"AccessKeyId":"IMDS)" + std::to_string(n) +
                              R"(","SecretAccessKey":"S","Token":"T","Expiration":")" +
                              "2000-01-01T00:00:00Z" + R"("})"};
    }
    return TestResponse{404, {}, ""};
  });
  EnvGuard on("AWS_EC2_METADATA_DISABLED", std::nullopt);
  // The endpoint is given with a trailing slash, as a base URL the client appends its paths to.
  EnvGuard endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", server.url() + "/");
  auto provider = default_aws_credentials();
  auto first = provider->credentials();
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->access_key_id, "IMDS1");
  // The first credentials have already expired, so the second call must fetch again and see IMDS2
  // instead of the cached IMDS1.
  auto second = provider->credentials();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->access_key_id, "IMDS2");
}

}  // namespace
}  // namespace vantrel::objstore
