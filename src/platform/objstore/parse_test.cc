// Parsing of what the services send: listing pages, error documents, dates, URLs, credentials.
#include <gtest/gtest.h>

#include "platform/objstore/aws_credentials.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/http.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {
namespace {

// Whole seconds since the epoch, truncating any fraction.
int64_t unix_secs(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Checks that entities such as &amp; decode and that the ETag keeps its quotes. It also checks
// that a size above 32 bits survives, that an entry without ETag parses, and that timestamps with
// and without milliseconds land on whole seconds.
TEST(S3Parse, ListPageWithContinuation) {
  const char* xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">
  <Name>b</Name><Prefix>objects/</Prefix><KeyCount>2</KeyCount><MaxKeys>2</MaxKeys>
  <IsTruncated>true</IsTruncated>
  <Contents><Key>objects/ab/c&amp;d</Key><LastModified>2026-12-13T18:48:55.000Z</LastModified>
    <ETag>"e1"</ETag><Size>17</Size><StorageClass>STANDARD</StorageClass></Contents>
  <Contents><Key>objects/ff/00</Key><LastModified>2026-12-13T18:48:56Z</LastModified>
    <Size>5368709120</Size></Contents>
  <NextContinuationToken>1/abc==</NextContinuationToken>
</ListBucketResult>)";
  Result<ListPage> page = parse_s3_list(xml);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].key, "objects/ab/c&d");
  EXPECT_EQ(page->objects[0].size, 17u);
  EXPECT_EQ(page->objects[0].etag, "\"e1\"");
  EXPECT_EQ(unix_secs(page->objects[0].last_modified), 1797187735);
  EXPECT_EQ(page->objects[1].size, 5368709120u);
  EXPECT_EQ(page->next_token, "1/abc==");
}

// With url encoding declared, '+' decodes to a space, %2B to a literal plus, and escapes decode to
// raw bytes, including control and multi-byte ones.
TEST(S3Parse, UrlEncodedKeys) {
  Result<ListPage> page = parse_s3_list(
      "<ListBucketResult><EncodingType>url</EncodingType><IsTruncated>false</IsTruncated>"
      "<Contents><Key>p/a+b%2Bc%01%C3%BC</Key><Size>1</Size>"
      "<LastModified>2026-12-13T18:48:55Z</LastModified></Contents></ListBucketResult>");
  ASSERT_TRUE(page.ok()) << page.error().message;
  EXPECT_EQ(page->objects[0].key, "p/a b+c\x01\xc3\xbc");
}

// Every malformed page is a Protocol error, including a truncated page that carries no
// continuation token, a non-numeric size, and an unparseable date.
TEST(S3Parse, LastPageEmptyAndBadPages) {
  Result<ListPage> last = parse_s3_list(
      "<ListBucketResult><IsTruncated>false</IsTruncated><KeyCount>0</KeyCount></"
      "ListBucketResult>");
  ASSERT_TRUE(last.ok());
  EXPECT_TRUE(last->objects.empty());
  EXPECT_TRUE(last->next_token.empty());

  // Each case breaks one rule: input that is not XML, a wrong root element, a missing continuation
  // token, a bad size, and a bad date.
  for (const char* bad : {
           "not xml <",
           "<Other/>",
           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><Size>x</Size>"
           "<LastModified>2026-12-13T18:48:55Z</LastModified></Contents></ListBucketResult>",
           "<ListBucketResult><Contents><Key>k</Key><Size>1</Size>"
           "<LastModified>yesterday</LastModified></Contents></ListBucketResult>",
       }) {
    Result<ListPage> r = parse_s3_list(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
  }
}

// Code and message come from the Error document. An empty body or non-XML input gives an empty
// code rather than a failure.
TEST(S3Parse, ErrorDocument) {
  auto [code, message] = parse_s3_error(
      "<?xml version=\"1.0\"?><Error><Code>ConditionalRequestConflict</Code>"
      "<Message>try again</Message></Error>");
  EXPECT_EQ(code, "ConditionalRequestConflict");
  EXPECT_EQ(message, "try again");
  EXPECT_EQ(parse_s3_error("").first, "");
  EXPECT_EQ(parse_s3_error("<html>").first, "");
}

// GCS sends sizes as JSON strings and the generation becomes the version. A numeric zone offset is
// applied, so +01:00 gives an instant 3600 seconds earlier.
TEST(GcsParse, ListPageAndObject) {
  const char* page_json = R"({"kind":"storage#objects","nextPageToken":"tok/1",
    "items":[{"name":"objects/ab/cd","size":"5368709121","updated":"2026-12-13T18:48:55.767462Z",
              "etag":"CJ","generation":"17"},
             {"name":"objects/x","size":"0","updated":"2026-12-13T18:48:55+01:00"}]})";
  Result<ListPage> page = parse_gcs_list(page_json);
  ASSERT_TRUE(page.ok()) << page.error().message;
  ASSERT_EQ(page->objects.size(), 2u);
  EXPECT_EQ(page->objects[0].size, 5368709121u);
  EXPECT_EQ(page->objects[0].version, "17");
  EXPECT_EQ(unix_secs(page->objects[0].last_modified), 1797187735);
  // Same wall time as the first item, but with a +01:00 offset, so it is an hour earlier.
  EXPECT_EQ(unix_secs(page->objects[1].last_modified), 1797187735 - 3600);
  EXPECT_EQ(page->next_token, "tok/1");

  // A page with neither items nor a token is a complete, empty listing.
  Result<ListPage> empty = parse_gcs_list(R"({"kind":"storage#objects"})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->objects.empty());
  EXPECT_TRUE(empty->next_token.empty());

  // Rejected in turn: an unfinished document, an array, items that are not an array, an item
  // without size or updated, and a negative size.
  for (const char* bad :
       {"[", "[]", R"({"items":{}})", R"({"items":[{"name":"a"}]})",
        R"({"items":[{"name":"a","size":"-1","updated":"2026-12-13T00:00:00Z"}]})"}) {
    EXPECT_FALSE(parse_gcs_list(bad).ok()) << bad;
  }
  EXPECT_FALSE(parse_gcs_object("<html/>").ok());
}

// HTTP dates must use the fixed-length form with a known month name. RFC 3339 needs a zone and at
// least one fraction digit after a dot.
TEST(Dates, HttpAndRfc3339) {
  EXPECT_EQ(unix_secs(*parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT")), 784111777);
  EXPECT_EQ(unix_secs(*parse_http_date("Sun, 13 Dec 2026 18:48:55 GMT")), 1797187735);
  EXPECT_FALSE(parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"));
  EXPECT_FALSE(parse_http_date("Sun, 06 Foo 1994 08:49:37 GMT"));
  EXPECT_EQ(unix_secs(*parse_rfc3339("1970-01-01T00:00:00Z")), 0);
  EXPECT_EQ(unix_secs(*parse_rfc3339("2000-02-29T12:00:00.999Z")), 951825600);
  EXPECT_FALSE(parse_rfc3339("2000-02-29T12:00:00"));
  EXPECT_FALSE(parse_rfc3339("2000-02-29T12:00:00.Z"));
  EXPECT_FALSE(parse_rfc3339("2000-13-01T12:00:00Z"));
  // An instant too far ahead for SystemTime saturates to its maximum instead of failing.
  EXPECT_EQ(*parse_rfc3339("2999-01-01T00:00:00Z"), SystemTime::max());
  // amz_date writes the compact basic form in UTC, with no separators.
  EXPECT_EQ(amz_date(*parse_rfc3339("1999-12-31T23:59:59Z")), "19991231T235959Z");
}

// The second argument decides whether '/' stays literal. Unreserved characters pass through, and
// bytes are escaped with uppercase hex.
TEST(Urls, EncodeAndParse) {
  EXPECT_EQ(percent_encode("a b/c+d~_.-", true), "a%20b/c%2Bd~_.-");
  EXPECT_EQ(percent_encode("a/b", false), "a%2Fb");
  EXPECT_EQ(percent_encode("\xc3\xa9", false), "%C3%A9");

  std::optional<Url> u = parse_url("http://127.0.0.1:9000/base");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->authority(), "127.0.0.1:9000");
  EXPECT_EQ(u->path, "/base");
  // The scheme's default port is dropped from the authority, while IPv6 literals keep their
  // brackets and a non-default port.
  EXPECT_EQ(parse_url("https://h.example:443")->authority(), "h.example");
  EXPECT_EQ(parse_url("http://[::1]:8080")->authority(), "[::1]:8080");
  // Refused: other schemes, a missing scheme or host, user info, a non-numeric, empty or
  // out-of-range port, and a query.
  for (const char* bad : {"ftp://h", "h:80", "http://", "http://u@h", "http://h:x",
                          "http://h:99999", "http://h/p?q", "http://h:"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// The parser skips comments, trims spaces around '=', and accepts CRLF line ends. A profile
// lacking the secret key is rejected just like a missing profile, and an absent session token
// reads as empty.
TEST(AwsCredentialsParse, SharedFileProfiles) {
  const char* text =
      "# comment\n[default]\naws_access_key_id = AK1\naws_secret_access_key=SK1\r\n\n"
      "[work]\naws_access_key_id=AK2\naws_secret_access_key = SK2\naws_session_token = T2\n"
      "[half]\naws_access_key_id=AK3\n";
  auto d = parse_aws_credentials_file(text, "default");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->access_key_id, "AK1");
  EXPECT_EQ(d->secret_access_key, "SK1");
  EXPECT_EQ(d->session_token, "");
  auto w = parse_aws_credentials_file(text, "work");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->session_token, "T2");
  EXPECT_FALSE(parse_aws_credentials_file(text, "half"));
  EXPECT_FALSE(parse_aws_credentials_file(text, "missing"));
}

// Expiration fills expires. A document missing the secret, or one that is not JSON, fails.
TEST(AwsCredentialsParse, EndpointJson) {
  Result<AwsCredentials> c = parse_aws_credentials_json(
      R"({"AccessKeyId":"A","SecretAccessKey":"S","Token":"T","Expiration":"2026-12-13T18:48:55Z"})");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->session_token, "T");
  ASSERT_TRUE(c->expires);
  EXPECT_EQ(unix_secs(*c->expires), 1797187735);
  EXPECT_FALSE(parse_aws_credentials_json(R"({"AccessKeyId":"A"})").ok());
  EXPECT_FALSE(parse_aws_credentials_json("nope").ok());
}

}  // namespace
}  // namespace vantrel::objstore
