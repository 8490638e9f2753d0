/*
 * Resolves AWS credentials for the object store. The chain provider tries, in order, the
 * access-key environment variables, a profile in the shared credentials file, a container
 * credentials endpoint and the instance metadata service. It caches the first success under a
 * mutex and refetches temporary credentials five minutes before they expire. The static provider
 * hands back fixed credentials. Two parsers turn an INI-style credentials file or a JSON endpoint
 * body into AwsCredentials, and the chain uses both.
 */
#include "platform/objstore/aws_credentials.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {

namespace {

// Temporary credentials are replaced this long before they expire.
constexpr std::chrono::minutes kRefreshMargin{5};

// An unset variable and one set to the empty string both come back empty, so callers treat them
// alike as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Reads the whole file unchanged. It gives nullopt only when the file cannot be opened; an empty
// file yields an empty string.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Strips spaces, tabs and carriage returns but not newlines. Callers split on '\n' first, so the
// '\r' of CRLF files is removed here.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

class StaticProvider final : public AwsCredentialProvider {
 public:
  explicit StaticProvider(AwsCredentials c) : credentials_(std::move(c)) {}
  Result<AwsCredentials> credentials() override { return credentials_; }

 private:
  AwsCredentials credentials_;
};

// The metadata endpoints are local to the host; they answer fast or not at all.
HttpClient metadata_http() {
  ClientOptions options;
  options.timeout = std::chrono::seconds(5);
  options.connect_timeout = std::chrono::seconds(2);
  RetryConfig retry;
  retry.max_retries = 2;
  retry.retry_timeout = std::chrono::seconds(10);
  return HttpClient(options, retry);
}

// Sends one request through the client's retry loop. Transport errors pass through unchanged, and
// any status other than 200, including 404, becomes PermissionDenied carrying that status. On
// success it returns the body.
Result<std::string> fetch(const HttpClient& http, const std::string& method, const std::string& url,
                          const Headers& headers, const char* what) {
  Result<HttpResponse> r = http.send([&]() -> Result<HttpRequest> {
    return HttpRequest{method, url, headers, {}, {}};
  });
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) {
    return Error::make(ErrorKind::PermissionDenied,
                       std::string(what) + " answered HTTP " + std::to_string(r->status), false,
                       static_cast<int>(r->status));
  }
  return std::move(r->body);
}

// Compares the host text only, with no name resolution, so any 127.x address counts as loopback.
bool loopback_host(const std::string& host) {
  return host == "localhost" || host.starts_with("127.") || host == "::1";
}

class ChainProvider final : public AwsCredentialProvider {
 public:
  Result<AwsCredentials> credentials() override {
    std::lock_guard lock(mu_);
    const SystemTime now = std::chrono::system_clock::now();
    // Credentials with no expiry (environment or file) are reused for the life of the provider.
    // Those expiring at 12:00 are reused until 11:55, and after that each call tries a refresh.
    if (cached_ && (!cached_->expires || *cached_->expires - kRefreshMargin > now)) return *cached_;
    Result<AwsCredentials> fresh = resolve();
    if (!fresh.ok()) {
      // Still-valid credentials beat none when a refresh fails.
      if (cached_ && cached_->expires && *cached_->expires > now) return *cached_;
      return fresh;
    }
    // Only a successful resolve replaces the cache, so a failed refresh keeps the old entry for
    // the fallback above.
    cached_ = *fresh;
    return fresh;
  }

 private:
  Result<AwsCredentials> resolve() {
    // Both keys must be non-empty. The session token may be unset and then stays empty. No expiry
    // is set, so later changes to these variables are not seen once the result is cached.
    if (std::string id = env("AWS_ACCESS_KEY_ID"), secret = env("AWS_SECRET_ACCESS_KEY");
        !id.empty() && !secret.empty()) {
      return AwsCredentials{id, secret, env("AWS_SESSION_TOKEN"), std::nullopt};
    }
    std::string file = env("AWS_SHARED_CREDENTIALS_FILE");
    if (file.empty() && !env("HOME").empty()) file = env("HOME") + "/.aws/credentials";
    std::string profile = env("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    // Records why the file step failed, for the final error message.
    std::string file_outcome = "no file (HOME and AWS_SHARED_CREDENTIALS_FILE unset)";
    if (!file.empty()) {
      if (std::optional<std::string> text = read_file(file)) {
        // A file that exists but lacks keys for the profile does not end the chain; resolution
        // moves on to the container endpoint.
        if (auto c = parse_aws_credentials_file(*text, profile)) return *c;
        file_outcome = file + " has no keys for profile \"" + profile + "\"";
      } else {
        file_outcome = file + " is missing or unreadable";
      }
    }
    // Nullopt means neither container variable is set, and the chain continues. Any Result, even
    // an error from a bad URI or a failed fetch, ends the chain without trying instance metadata.
    if (auto c = from_container()) return std::move(*c);
    // Nothing is configured: say where we looked, so a missing setup is not mistaken for a
    // refusal by whichever source happened to be tried last.
    const std::string tried =
        "no AWS credentials found; tried the environment (AWS_ACCESS_KEY_ID and "
        "AWS_SECRET_ACCESS_KEY are not both set), the shared credentials file (" +
        file_outcome +
        "), the container endpoint (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI and "
        "AWS_CONTAINER_CREDENTIALS_FULL_URI are unset) and ";
    // Only the exact string "true" disables this step.
    if (env("AWS_EC2_METADATA_DISABLED") == "true") {
      return Error::make(ErrorKind::PermissionDenied,
                         tried + "not instance metadata (AWS_EC2_METADATA_DISABLED=true)");
    }
    Result<AwsCredentials> imds = from_instance_metadata();
    if (imds.ok()) return imds;
    Error e = std::move(imds).error();
    e.message = tried + "the instance metadata endpoint (" + e.message + ")";
    return e;
  }

  std::optional<Result<AwsCredentials>> from_container() {
    std::string url;
    if (std::string rel = env("AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"); !rel.empty()) {
      // The relative URI is appended to a fixed link-local host.
      url = "http://169.254.170.2" + rel;
    } else if (std::string full = env("AWS_CONTAINER_CREDENTIALS_FULL_URI"); !full.empty()) {
      // The query string is cut off only for this check; the request below uses the full string,
      // query included.
      std::optional<Url> u = parse_url(full.substr(0, full.find('?')));
      // A plain-HTTP endpoint elsewhere than this host would hand credentials to the network.
      if (!u || (u->scheme == "http" && !loopback_host(u->host))) {
        return Result<AwsCredentials>(
            Error::make(ErrorKind::Config,
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI must be https or a loopback address"));
      }
      url = full;
    } else {
      return std::nullopt;
    }
    Headers headers;
    std::string token = env("AWS_CONTAINER_AUTHORIZATION_TOKEN");
    // A readable token file replaces the token from the environment. If the file cannot be read,
    // the environment token is kept without an error.
    if (std::string token_file = env("AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE");
        !token_file.empty()) {
      if (auto t = read_file(token_file)) token = std::string(trim(*t));
    }
    if (!token.empty()) headers.emplace_back("Authorization", token);
    Result<std::string> body =
        fetch(metadata_http(), "GET", url, headers, "the container credentials endpoint");
    if (!body.ok()) return Result<AwsCredentials>(std::move(body).error());
    return parse_aws_credentials_json(*body);
  }

  Result<AwsCredentials> from_instance_metadata() {
    std::string base = env("AWS_EC2_METADATA_SERVICE_ENDPOINT");
    if (base.empty()) base = "http://169.254.169.254";
    // Trailing slashes are removed so that appending "/latest/..." never produces a double slash.
    while (!base.empty() && base.back() == '/')
      base.pop_back();
    const HttpClient http = metadata_http();
    // Requests a session token valid for 21600 seconds (six hours). It is fetched anew on every
    // resolve and is not cached.
    Result<std::string> token =
        fetch(http, "PUT", base + "/latest/api/token",
              {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}}, "instance metadata");
    if (!token.ok()) return std::move(token).error();
    const Headers auth = {{"X-aws-ec2-metadata-token", *token}};
    const std::string creds_url = base + "/latest/meta-data/iam/security-credentials/";
    Result<std::string> roles = fetch(http, "GET", creds_url, auth, "instance metadata");
    if (!roles.ok()) return std::move(roles).error();
    // Uses only the first listed role. For the body "role-a\nrole-b" this gives "role-a".
    const std::string role(trim(std::string_view(*roles).substr(0, roles->find('\n'))));
    if (role.empty()) {
      return Error::make(ErrorKind::PermissionDenied, "instance metadata lists no IAM role");
    }
    Result<std::string> body = fetch(http, "GET", creds_url + role, auth, "instance metadata");
    if (!body.ok()) return std::move(body).error();
    return parse_aws_credentials_json(*body);
  }

  std::mutex mu_;
  std::optional<AwsCredentials> cached_;
};

}  // namespace

std::shared_ptr<AwsCredentialProvider> static_aws_credentials(AwsCredentials credentials) {
  return std::make_shared<StaticProvider>(std::move(credentials));
}

std::shared_ptr<AwsCredentialProvider> default_aws_credentials() {
  return std::make_shared<ChainProvider>();
}

// Later lines overwrite earlier ones. If the profile's section appears twice, keys in the second
// one win. Unknown keys and lines without '=' are ignored.
std::optional<AwsCredentials> parse_aws_credentials_file(std::string_view text,
                                                         std::string_view profile) {
  AwsCredentials c;
  bool in_section = false;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // The header needs a closing bracket and is compared after trimming, so "[ dev ]" matches
      // profile "dev", but "[profile dev]" does not.
      in_section = line.back() == ']' && trim(line.substr(1, line.size() - 2)) == profile;
      continue;
    }
    if (!in_section) continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, eq));
    const std::string value(trim(line.substr(eq + 1)));
    if (key == "aws_access_key_id") c.access_key_id = value;
    if (key == "aws_secret_access_key") c.secret_access_key = value;
    if (key == "aws_session_token") c.session_token = value;
  }
  // A section with only a session token, or no matching section at all, yields nullopt.
  if (c.access_key_id.empty() || c.secret_access_key.empty()) return std::nullopt;
  return c;
}

Result<AwsCredentials> parse_aws_credentials_json(std::string_view json) {
  // Parsing with exceptions disabled turns malformed input into a non-object value. Every field
  // then reads as empty, and the function reports a Protocol error.
  const nlohmann::json doc = nlohmann::json::parse(json, nullptr, false);
  auto text = [&](const char* k) -> std::string {
    if (!doc.is_object() || !doc.contains(k) || !doc[k].is_string()) return {};
    return doc[k].get<std::string>();
  };
  AwsCredentials c{text("AccessKeyId"), text("SecretAccessKey"), text("Token"), std::nullopt};
  if (c.access_key_id.empty() || c.secret_access_key.empty()) {
    return Error::make(ErrorKind::Protocol, "credentials endpoint returned no usable credentials");
  }
  // Without an Expiration field, expires stays unset and the chain caches the result for good.
  if (std::string exp = text("Expiration"); !exp.empty()) c.expires = parse_rfc3339(exp);
  return c;
}

}  // namespace vantrel::objstore
