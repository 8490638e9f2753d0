/*
 * Computes AWS Signature Version 4 signatures. sigv4_sign adds the host, payload-hash, date and
 * optional token headers and returns them with an Authorization header. sigv4_presign puts the
 * same fields into the query string instead, giving a URL that expires. Both build a canonical
 * request from the method, path, canonical query, signed headers and payload hash, then hash it
 * into a string to sign together with the date and the credential scope. That string is signed
 * with a key derived from the secret by a chain of HMACs, and the scope date is the first eight
 * characters of amz_date.
 */
#include "platform/objstore/sigv4.h"

#include <algorithm>
#include <cctype>

#include "platform/objstore/crypto.h"
#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {

namespace {

// Header names are canonicalised and signed in lower case, byte by byte.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Header values are trimmed and inner runs of blanks collapse to one space.
std::string canonical_value(std::string_view v) {
  // For example, "  a \t b  " becomes "a b". Leading blanks are skipped while out is empty, and
  // trailing blanks are never followed by a character that would emit the space.
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = !out.empty();
      continue;
    }
    if (blank) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

// Query parameters re-encoded the SigV4 way and sorted by name, then value.
std::string canonical_query(std::string_view query) {
  // Each name and value is decoded and then encoded again, so a parameter written encoded or raw
  // signs the same way.
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items, from "&&" or a trailing "&", are dropped. A name without '=' gets an empty
    // value.
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    params.emplace_back(percent_encode(percent_decode(name, false), false),
                        percent_encode(percent_decode(value, false), false));
  }
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += name + "=" + value;
  }
  return out;
}

// Derives the signing key: an HMAC chain over date, region, service and the fixed terminator, each
// step keyed with the previous result.
std::string signing_key(std::string_view secret, std::string_view date, std::string_view region,
                        std::string_view service) {
  std::string key = crypto::hmac_sha256("AWS4" + std::string(secret), date);
  key = crypto::hmac_sha256(key, region);
  key = crypto::hmac_sha256(key, service);
  return crypto::hmac_sha256(key, "aws4_request");
}

}  // namespace

Result<SignedRequest> sigv4_sign(std::string_view method, std::string_view url,
                                 const Headers& headers, std::string_view payload_sha256_hex,
                                 const AwsCredentials& credentials, std::string_view region,
                                 SystemTime now, std::string_view service) {
  // The query is split off before parse_url, so the parsed path excludes it.
  const size_t q = url.find('?');
  const std::string_view query =
      q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
  std::optional<Url> parsed = parse_url(url.substr(0, q));
  if (!parsed) return Error::make(ErrorKind::Config, "cannot sign a request to a malformed URL");

  const std::string date_time = amz_date(now);
  const std::string date = date_time.substr(0, 8);

  SignedRequest out;
  // The caller's headers come first and the added ones follow; every one of them is signed.
  out.headers = headers;
  out.headers.emplace_back("host", parsed->authority());
  out.headers.emplace_back("x-amz-content-sha256", std::string(payload_sha256_hex));
  out.headers.emplace_back("x-amz-date", date_time);
  if (!credentials.session_token.empty()) {
    out.headers.emplace_back("x-amz-security-token", credentials.session_token);
  }

  std::vector<std::pair<std::string, std::string>> canon;
  canon.reserve(out.headers.size());
  for (const auto& [name, value] : out.headers)
    canon.emplace_back(lower(name), canonical_value(value));
  std::sort(canon.begin(), canon.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [name, value] : canon) {
    canonical_headers += name + ":" + value + "\n";
    if (!signed_headers.empty()) signed_headers.push_back(';');
    signed_headers += name;
  }

  // An empty path is signed as "/". The path is used as parsed, not re-encoded.
  out.canonical_request = std::string(method) + "\n" +
                          (parsed->path.empty() ? std::string("/") : parsed->path) + "\n" +
                          canonical_query(query) + "\n" + canonical_headers + "\n" +
                          signed_headers + "\n" + std::string(payload_sha256_hex);
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  out.string_to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" +
                       crypto::hex(crypto::sha256(out.canonical_request));

  const std::string signature = crypto::hex(crypto::hmac_sha256(
      signing_key(credentials.secret_access_key, date, region, service), out.string_to_sign));

  out.authorization = "AWS4-HMAC-SHA256 Credential=" + credentials.access_key_id + "/" + scope +
                      ", SignedHeaders=" + signed_headers + ", Signature=" + signature;
  // Appended after the signature is computed, so it is not among SignedHeaders.
  out.headers.emplace_back("authorization", out.authorization);
  return out;
}

Result<std::string> sigv4_presign(std::string_view method, std::string_view url,
                                  const AwsCredentials& credentials, std::string_view region,
                                  SystemTime now, std::chrono::seconds expires,
                                  std::string_view service) {
  const size_t q = url.find('?');
  std::optional<Url> parsed = parse_url(url.substr(0, q));
  if (!parsed) return Error::make(ErrorKind::Config, "cannot sign a request to a malformed URL");
  const std::string date_time = amz_date(now);
  const std::string date = date_time.substr(0, 8);
  const std::string scope =
      date + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";

  // Query parameters already in url are kept and signed along with the X-Amz ones.
  std::string query = q == std::string_view::npos ? std::string() : std::string(url.substr(q + 1));
  auto add = [&](std::string_view name, std::string_view value) {
    if (!query.empty()) query.push_back('&');
    // Names are appended as given; only values are encoded.
    query += std::string(name) + "=" + percent_encode(value, false);
  };
  add("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  add("X-Amz-Credential", credentials.access_key_id + "/" + scope);
  add("X-Amz-Date", date_time);
  add("X-Amz-Expires", std::to_string(expires.count()));
  if (!credentials.session_token.empty()) add("X-Amz-Security-Token", credentials.session_token);
  add("X-Amz-SignedHeaders", "host");

  const std::string canonical_request =
      std::string(method) + "\n" + (parsed->path.empty() ? std::string("/") : parsed->path) + "\n" +
      canonical_query(query) + "\nhost:" + parsed->authority() + "\n\nhost\nUNSIGNED-PAYLOAD";
  const std::string string_to_sign = "AWS4-HMAC-SHA256\n" + date_time + "\n" + scope + "\n" +
                                     crypto::hex(crypto::sha256(canonical_request));
  const std::string signature = crypto::hex(crypto::hmac_sha256(
      signing_key(credentials.secret_access_key, date, region, service), string_to_sign));
  // The signature is appended after canonicalisation because it cannot sign itself. The part of
  // url before '?' is returned unchanged.
  return std::string(url.substr(0, q)) + "?" + query + "&X-Amz-Signature=" + signature;
}

}  // namespace vantrel::objstore
