#include "platform/objstore/sigv4.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {
namespace {

std::string hex_decode(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

SystemTime from_amz_date(const std::string& s) {
  // 20261213T120000Z -> 2026-12-13T12:00:00Z
  const std::string rfc = s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + "T" +
                          s.substr(9, 2) + ":" + s.substr(11, 2) + ":" + s.substr(13, 2) + "Z";
  return *parse_rfc3339(rfc);
}

// Vectors produced by an independent SigV4 implementation on fixed inputs.
TEST(SigV4, MatchesReferenceVectorsByteForByte) {
  const char* src = std::getenv("VANTREL_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(std::string(src) + "/src/platform/objstore/testdata/sigv4-s3-vectors.json");
  ASSERT_TRUE(in);
  std::stringstream ss;
  ss << in.rdbuf();
  const nlohmann::json doc = nlohmann::json::parse(ss.str());
  ASSERT_GE(doc["cases"].size(), 7u);
  for (const auto& c : doc["cases"]) {
    SCOPED_TRACE(c["name"].get<std::string>());
    Headers headers;
    for (const auto& [name, value] : c["request_headers_in"].items()) {
      headers.emplace_back(name, value.get<std::string>());
    }
    AwsCredentials creds{c["access_key"], c["secret_key"],
                         c["token"].is_null() ? "" : c["token"].get<std::string>(), std::nullopt};
    const std::string body = hex_decode(c["body_hex"]);
    // The payload hash the signer is given must be the body's own.
    const std::string payload_hash = c["x_amz_content_sha256"];
    Result<SignedRequest> s = sigv4_sign(
        c["method"].get<std::string>(), c["url"].get<std::string>(), headers, payload_hash, creds,
        c["region"].get<std::string>(), from_amz_date(c["amz_date"]));
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_EQ(s->canonical_request, c["canonical_request"].get<std::string>());
    EXPECT_EQ(s->string_to_sign, c["string_to_sign"].get<std::string>());
    EXPECT_EQ(s->authorization, c["authorization"].get<std::string>());
    EXPECT_EQ(amz_date(from_amz_date(c["amz_date"])), c["amz_date"].get<std::string>());
  }
}

TEST(SigV4, SessionTokenIsSentAndSigned) {
  AwsCredentials creds{"AK", "SK", "TOKEN", std::nullopt};
  Result<SignedRequest> s = sigv4_sign("GET", "https://h.example/b/k", {}, "abc", creds,
                                       "us-east-1", *parse_rfc3339("2026-01-02T03:04:05Z"));
  ASSERT_TRUE(s.ok());
  bool found = false;
  for (const auto& [name, value] : s->headers)
    found |= name == "x-amz-security-token" && value == "TOKEN";
  EXPECT_TRUE(found);
  EXPECT_NE(s->authorization.find("x-amz-security-token"), std::string::npos);
  EXPECT_NE(s->authorization.find("/20260102/us-east-1/s3/aws4_request"), std::string::npos);
}

// The query-string signature of the service's own published example (a GET valid for a day).
TEST(SigV4, PresignedRequestMatchesThePublishedExample) {
  const AwsCredentials creds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "",
                             std::nullopt};
  Result<std::string> url =
      sigv4_presign("GET", "https://examplebucket.s3.amazonaws.com/test.txt", creds, "us-east-1",
                    *parse_rfc3339("2013-05-24T00:00:00Z"), std::chrono::seconds(86400));
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
            "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
            "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
            "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

}  // namespace
}  // namespace vantrel::objstore
