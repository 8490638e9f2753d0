/*
 * Builds GcpTokenProvider objects from a credentials JSON document or from the instance metadata
 * server. Each provider is a CachingProvider around a fetch function: a service account signs a
 * fresh JWT and posts it to its token URI, an authorized user posts its refresh token, and the
 * metadata source sends a GET with the Metadata-Flavor header. All three paths end in parse_token,
 * which turns the JSON answer into a Token with an absolute expiry time. The cache holds the last
 * Token under a mutex and fetches again once the token is within kRefreshMargin of expiring.
 */
#include "platform/objstore/gcp_credentials.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/objstore/crypto.h"
#include "platform/objstore/http.h"

namespace vantrel::objstore {

namespace {

// Used when the credentials JSON has no token_uri, or an empty one.
constexpr char kDefaultTokenUri[] = "https://oauth2.googleapis.com/token";
// A token expiring at 12:00 is served from the cache until 11:55; from then on each call tries to
// fetch a new one.
constexpr std::chrono::minutes kRefreshMargin{5};

using json = nlohmann::json;

struct Token {
  std::string access_token;
  SystemTime expires;
};

// Each token fetch builds its own client: 30 s per request, 5 s to connect, and at most 3 retries
// within 30 s.
HttpClient token_http() {
  ClientOptions options;
  options.timeout = std::chrono::seconds(30);
  options.connect_timeout = std::chrono::seconds(5);
  RetryConfig retry;
  retry.max_retries = 3;
  retry.retry_timeout = std::chrono::seconds(30);
  return HttpClient(options, retry);
}

// Joins the fields as name=value pairs separated by '&', percent-encoding only the values; for
// example {grant_type, refresh_token} and {client_id, abc} give
// "grant_type=refresh_token&client_id=abc".
std::string form(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out.push_back('&');
    out += std::string(name) + "=" + percent_encode(value, false);
  }
  return out;
}

// Parses {"access_token": ..., "expires_in": seconds}.
Result<Token> parse_token(const HttpResponse& r, const char* what) {
  // 400, 401 and 403 mean the credentials were refused, so they become PermissionDenied; other
  // statuses are Service, and HttpClient::default_transient decides whether they are marked
  // retryable.
  if (r.status != 200) {
    ErrorKind kind = r.status == 400 || r.status == 401 || r.status == 403
                         ? ErrorKind::PermissionDenied
                         : ErrorKind::Service;
    return Error::make(
        kind, std::string(what) + " refused the token request: HTTP " + std::to_string(r.status),
        HttpClient::default_transient(r), static_cast<int>(r.status));
  }
  // Parsing with exceptions off turns a non-JSON body into a discarded value, which fails the
  // is_object check and becomes a Protocol error.
  const json doc = json::parse(r.body, nullptr, false);
  if (!doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string()) {
    return Error::make(ErrorKind::Protocol, std::string(what) + " returned no access token");
  }
  // If expires_in is missing or not an integer, the token is taken to last an hour; the expiry is
  // counted from the local clock when the answer is parsed.
  int64_t expires_in = 3600;
  if (doc.contains("expires_in") && doc["expires_in"].is_number_integer()) {
    expires_in = doc["expires_in"].get<int64_t>();
  }
  return Token{doc["access_token"].get<std::string>(),
               std::chrono::system_clock::now() + std::chrono::seconds(expires_in)};
}

Result<Token> post_form(const std::string& url, const std::string& body, const char* what) {
  // The body is built once by the caller and captured by reference; the builder only wraps it into
  // a POST with the form content type.
  Result<HttpResponse> r = token_http().send([&]() -> Result<HttpRequest> {
    return HttpRequest{
        "POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}}, body, {}};
  });
  if (!r.ok()) return std::move(r).error();
  return parse_token(*r, what);
}

// A token endpoint in plain HTTP anywhere but on this host would carry the signed assertion or
// the refresh token in clear.
bool acceptable_token_uri(const std::string& uri) {
  std::optional<Url> u = parse_url(uri.substr(0, uri.find('?')));
  if (!u) return false;
  return u->scheme == "https" || u->host == "localhost" || u->host.starts_with("127.") ||
         u->host == "::1";
}

class CachingProvider final : public GcpTokenProvider {
 public:
  explicit CachingProvider(std::function<Result<Token>()> fetch) : fetch_(std::move(fetch)) {}

  // The lock is held across the fetch, so concurrent callers that find the cache stale wait for
  // one fetch instead of each starting their own.
  Result<std::string> token() override {
    std::lock_guard lock(mu_);
    const SystemTime now = std::chrono::system_clock::now();
    // This is the fast path: a cached token with more than kRefreshMargin left is returned without
    // any request.
    if (cached_ && cached_->expires - kRefreshMargin > now) return cached_->access_token;
    Result<Token> fresh = fetch_();
    if (!fresh.ok()) {
      // If the fetch fails while the cached token is inside the margin but not yet expired, the
      // old token is still returned; the error surfaces only when there is no cached token or it
      // has expired.
      if (cached_ && cached_->expires > now) return cached_->access_token;
      return std::move(fresh).error();
    }
    // The cache is replaced only by a successful fetch, so a failure never discards a usable
    // token.
    cached_ = std::move(*fresh);
    return cached_->access_token;
  }

 private:
  std::function<Result<Token>()> fetch_;
  std::mutex mu_;
  std::optional<Token> cached_;
};

// A missing or non-string field gives an empty string, which the callers treat as absent.
std::string text_field(const json& doc, const char* key) {
  if (!doc.contains(key) || !doc[key].is_string()) return {};
  return doc[key].get<std::string>();
}

}  // namespace

// Builds the JWT as base64url(header) "." base64url(claims) "." base64url(signature). iat is the
// whole seconds of now since the epoch and exp is one hour later; the kid header is added only for
// a non-empty key id.
Result<std::string> gcp_service_account_jwt(std::string_view client_email,
                                            std::string_view private_key_pem,
                                            std::string_view private_key_id,
                                            std::string_view audience, SystemTime now) {
  const int64_t iat =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // At the call sites below, the audience passed in is the token URI the assertion is posted to.
  json header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!private_key_id.empty()) header["kid"] = std::string(private_key_id);
  const json claims = {{"iss", std::string(client_email)},
                       {"scope", kGcsScope},
                       {"aud", std::string(audience)},
                       {"iat", iat},
                       {"exp", iat + 3600}};
  const std::string signing_input =
      crypto::base64url(header.dump()) + "." + crypto::base64url(claims.dump());
  Result<std::string> sig = crypto::rs256_sign(private_key_pem, signing_input);
  if (!sig.ok()) return std::move(sig).error();
  return signing_input + "." + crypto::base64url(*sig);
}

Result<std::shared_ptr<GcpTokenProvider>> gcp_credentials_from_json(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    return Error::make(ErrorKind::Config, "Google credentials are not a JSON object");
  }
  // Validating token_uri first means an unacceptable URI is refused whatever the type, including
  // an unknown or missing one.
  const std::string type = text_field(doc, "type");
  std::string token_uri = text_field(doc, "token_uri");
  if (token_uri.empty()) token_uri = kDefaultTokenUri;
  if (!acceptable_token_uri(token_uri)) {
    return Error::make(ErrorKind::Config,
                       "Google credentials name a token_uri that is neither https nor local");
  }
  if (type == "service_account") {
    const std::string email = text_field(doc, "client_email");
    const std::string key = text_field(doc, "private_key");
    const std::string key_id = text_field(doc, "private_key_id");
    if (email.empty() || key.empty()) {
      return Error::make(ErrorKind::Config,
                         "service-account key lacks client_email or private_key");
    }
    // Prove the key usable now rather than at the first request.
    Result<std::string> probe =
        gcp_service_account_jwt(email, key, key_id, token_uri, std::chrono::system_clock::now());
    if (!probe.ok()) return std::move(probe).error();
    return std::shared_ptr<GcpTokenProvider>(
        std::make_shared<CachingProvider>([email, key, key_id, token_uri]() -> Result<Token> {
          Result<std::string> jwt = gcp_service_account_jwt(email, key, key_id, token_uri,
                                                            std::chrono::system_clock::now());
          if (!jwt.ok()) return std::move(jwt).error();
          return post_form(token_uri,
                           form({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                 {"assertion", *jwt}}),
                           "the service-account token endpoint");
        }));
  }
  if (type == "authorized_user") {
    const std::string id = text_field(doc, "client_id");
    const std::string secret = text_field(doc, "client_secret");
    const std::string refresh = text_field(doc, "refresh_token");
    if (id.empty() || secret.empty() || refresh.empty()) {
      return Error::make(ErrorKind::Config,
                         "authorized-user credentials lack client_id, client_secret or "
                         "refresh_token");
    }
    // The refresh token is posted as-is on every fetch; only the resulting access token is cached.
    return std::shared_ptr<GcpTokenProvider>(
        std::make_shared<CachingProvider>([id, secret, refresh, token_uri]() -> Result<Token> {
          return post_form(token_uri,
                           form({{"grant_type", "refresh_token"},
                                 {"client_id", id},
                                 {"client_secret", secret},
                                 {"refresh_token", refresh}}),
                           "the OAuth2 token endpoint");
        }));
  }
  // An unknown or missing type ends here; a missing type shows as an empty pair of quotes in the
  // message.
  return Error::make(ErrorKind::Config, "unsupported Google credentials type: \"" + type + "\"");
}

// The whole file is read as bytes; any error from parsing it gets the path prepended, so a bad key
// file says which file it was.
Result<std::shared_ptr<GcpTokenProvider>> gcp_credentials_from_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing or unreadable file is a Config error, just as malformed content is.
  if (!in) return Error::make(ErrorKind::Config, "cannot read Google credentials file " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  Result<std::shared_ptr<GcpTokenProvider>> r = gcp_credentials_from_json(ss.str());
  if (!r.ok()) {
    Error e = std::move(r).error();
    e.message = path + ": " + e.message;
    return e;
  }
  return r;
}

// Each fetch builds a client with shorter limits than the token endpoint's: 5 s per request, 2 s
// to connect, at most 2 retries within 10 s.
std::shared_ptr<GcpTokenProvider> gcp_metadata_credentials() {
  const char* host_env = std::getenv("GCE_METADATA_HOST");
  // GCE_METADATA_HOST overrides the host only when it is set and non-empty; the URL is plain HTTP
  // either way.
  const std::string host =
      host_env != nullptr && *host_env != '\0' ? host_env : "metadata.google.internal";
  const std::string url =
      "http://" + host + "/computeMetadata/v1/instance/service-accounts/default/token";
  return std::make_shared<CachingProvider>([url]() -> Result<Token> {
    ClientOptions options;
    options.timeout = std::chrono::seconds(5);
    options.connect_timeout = std::chrono::seconds(2);
    RetryConfig retry;
    retry.max_retries = 2;
    retry.retry_timeout = std::chrono::seconds(10);
    Result<HttpResponse> r = HttpClient(options, retry).send([&]() -> Result<HttpRequest> {
      // The Metadata-Flavor header is sent on every metadata request; the answer is parsed by the
      // same parse_token as the other sources.
      return HttpRequest{"GET", url, {{"Metadata-Flavor", "Google"}}, {}, {}};
    });
    if (!r.ok()) return std::move(r).error();
    return parse_token(*r, "the metadata server");
  });
}

}  // namespace vantrel::objstore
