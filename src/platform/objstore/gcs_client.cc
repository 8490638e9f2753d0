/*
 * Implements the object operations over the Google Cloud Storage JSON API. Every call goes through
 * request, which builds the HTTP request inside HttpClient::send and, when a token provider is
 * set, asks it for a bearer token each time the request is built. Error answers become Errors
 * through gcs_error, which maps 404, 412 and 401/403 to kinds the caller can act on, and object
 * resources are read into ObjectMeta by object_from. Conditional writes and deletes use the
 * object's generation as its version. make_gcs_client chooses between an emulator with no
 * authentication and an ordered set of credential sources.
 */
#include "platform/objstore/gcs_client.h"

#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "platform/objstore/timefmt.h"

namespace vantrel::objstore {

namespace {

using json = nlohmann::json;

// The service's own error.message is appended when the body has one: a 503 with
// {"error":{"message":"Backend Error"}} on key k gives "GCS GET k: HTTP 503: Backend Error". For
// 404 and 412 the text is replaced with a fixed phrase naming the key.
Error gcs_error(const HttpResponse& r, std::string_view what, std::string_view key) {
  std::string detail;
  const json doc = json::parse(r.body, nullptr, false);
  if (doc.is_object() && doc.contains("error") && doc["error"].is_object() &&
      doc["error"].contains("message") && doc["error"]["message"].is_string()) {
    detail = doc["error"]["message"].get<std::string>();
  }
  const int status = static_cast<int>(r.status);
  std::string text = "GCS " + std::string(what) + " " + std::string(key) + ": HTTP " +
                     std::to_string(r.status) + (detail.empty() ? "" : ": " + detail);
  ErrorKind kind = ErrorKind::Service;
  if (r.status == 404) {
    kind = ErrorKind::NotFound;
    text = "object not found: " + std::string(key);
  } else if (r.status == 412) {
    kind = ErrorKind::AlreadyExists;
    text = "object already exists: " + std::string(key);
  } else if (r.status == 401 || r.status == 403) {
    kind = ErrorKind::PermissionDenied;
  }
  // The HTTP status is kept on the Error, and default_transient decides whether it is marked
  // retryable, whatever kind was chosen.
  return Error::make(kind, std::move(text), HttpClient::default_transient(r), status);
}

// Only name, size and updated are required; etag and generation stay empty when they are missing
// or not strings.
Result<ObjectMeta> object_from(const json& item) {
  if (!item.is_object() || !item.contains("name") || !item["name"].is_string()) {
    return Error::make(ErrorKind::Protocol, "GCS object resource without a name");
  }
  ObjectMeta meta;
  meta.key = item["name"].get<std::string>();
  // The JSON API writes 64-bit numbers as strings.
  std::optional<uint64_t> size;
  // A string such as "1024" goes through parse_u64; a plain unsigned JSON number is accepted too,
  // and any other form leaves size unset.
  if (item.contains("size") && item["size"].is_string()) {
    size = parse_u64(item["size"].get<std::string>());
  } else if (item.contains("size") && item["size"].is_number_unsigned()) {
    size = item["size"].get<uint64_t>();
  }
  std::optional<SystemTime> updated;
  if (item.contains("updated") && item["updated"].is_string()) {
    updated = parse_rfc3339(item["updated"].get<std::string>());
  }
  // A resource missing either field, or with one that fails to parse, is a Protocol error naming
  // the key rather than a half-filled ObjectMeta.
  if (!size || !updated) {
    return Error::make(ErrorKind::Protocol,
                       "GCS object resource without a readable size or update time: " + meta.key);
  }
  meta.size = *size;
  meta.last_modified = *updated;
  if (item.contains("etag") && item["etag"].is_string())
    meta.etag = item["etag"].get<std::string>();
  // The generation becomes the version used by the ifGenerationMatch conditions below; only its
  // string form is read.
  if (item.contains("generation") && item["generation"].is_string()) {
    meta.version = item["generation"].get<std::string>();
  }
  return meta;
}

// An unset variable and one set to an empty string both give an empty string, and the callers
// treat both as absent.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// Only a regular file counts, so a directory at the credentials path does not select that source.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// http_ is built from settings_ after the move, which relies on settings_ being declared before
// http_.
GcsClient::GcsClient(Settings settings)
    : settings_(std::move(settings)), http_(settings_.options, settings_.retry) {}

std::string GcsClient::object_url(std::string_view key) const {
  return settings_.base_url + "/storage/v1/b/" + percent_encode(settings_.bucket, false) + "/o/" +
         percent_encode(key, false);
}

// The token is fetched inside the builder, so each request built through send gets a token from
// the provider's cache; if fetching the token fails, its error is returned from the builder
// instead of a request.
Result<HttpResponse> GcsClient::request(const std::string& method, const std::string& url,
                                        const Headers& headers, std::string_view body,
                                        const HttpClient::Attempted& attempted) const {
  return http_.send(
      [&]() -> Result<HttpRequest> {
        HttpRequest r{method, url, headers, body, {}};
        if (settings_.tokens) {
          Result<std::string> token = settings_.tokens->token();
          if (!token.ok()) return std::move(token).error();
          r.headers.emplace_back("Authorization", "Bearer " + *token);
        }
        return r;
      },
      nullptr, attempted);
}

Result<ObjectMeta> GcsClient::head(std::string_view key) {
  // Without alt=media the object URL answers with the object's metadata resource in JSON, not its
  // bytes, which is why the body is parsed as an object.
  Result<HttpResponse> r = request("GET", object_url(key), {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) return gcs_error(*r, "HEAD", key);
  return parse_gcs_object(r->body);
}

Result<std::string> GcsClient::get(std::string_view key) {
  // alt=media makes the same URL return the object's content.
  Result<HttpResponse> r = request("GET", object_url(key) + "?alt=media", {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) return gcs_error(*r, "GET", key);
  return std::move(r->body);
}

// The range is half-open, [start, end). An empty range still checks that the object exists, so a
// missing key reports NotFound instead of an empty string.
Result<std::string> GcsClient::get_range(std::string_view key, uint64_t start, uint64_t end) {
  if (start >= end) {
    Result<ObjectMeta> meta = head(key);
    if (!meta.ok()) return std::move(meta).error();
    return std::string();
  }
  // The Range header's end is inclusive: start 10 and end 20 give "bytes=10-19".
  const Headers headers = {
      {"Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end - 1)}};
  Result<HttpResponse> r = request("GET", object_url(key) + "?alt=media", headers, {});
  if (!r.ok()) return std::move(r).error();
  // 416 means start lies at or past the end of the object, which yields an empty result rather
  // than an error.
  if (r->status == 416) return std::string();
  // A 200 carries the whole object, so the range is cut out here: for a 15-byte object with start
  // 10 and end 20, substr gives the last 5 bytes.
  if (r->status == 200) {
    if (start >= r->body.size()) return std::string();
    return r->body.substr(start, end - start);
  }
  if (r->status != 206) return gcs_error(*r, "GET", key);
  // A 206 body longer than the requested span is trimmed to end - start bytes.
  if (r->body.size() > end - start) r->body.resize(end - start);
  return std::move(r->body);
}

Result<PutResult> GcsClient::upload(std::string_view key, std::string_view body,
                                    std::string_view generation) {
  // A single-request media upload; the key travels as the name query parameter, not in the path.
  std::string url = settings_.base_url + "/upload/storage/v1/b/" +
                    percent_encode(settings_.bucket, false) +
                    "/o?uploadType=media&name=" + percent_encode(key, false);
  if (!generation.empty()) url += "&ifGenerationMatch=" + percent_encode(generation, false);
  Result<HttpResponse> r =
      request("POST", url, {{"Content-Type", "application/octet-stream"}}, body);
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) {
    Error e = gcs_error(*r, "PUT", key);
    // On an upload, a 404 can only mean the bucket is missing, so it is reported as Service so
    // that callers do not take it for a missing key.
    if (e.is_not_found()) e.kind = ErrorKind::Service;  // a missing bucket
    return e;
  }
  Result<ObjectMeta> meta = parse_gcs_object(r->body);
  // The object is stored once the answer is 200, so an answer that does not parse still counts as
  // success, just without etag or version.
  if (!meta.ok()) return PutResult{};  // stored; the answer's details are not needed
  return PutResult{meta->etag, meta->version};
}

Result<PutResult> GcsClient::put(std::string_view key, std::string_view body) {
  return upload(key, body, {});
}

Result<PutResult> GcsClient::put_if_absent(std::string_view key, std::string_view body) {
  // Generation 0 matches only when no live object exists, so an existing one answers 412, which
  // gcs_error reports as AlreadyExists.
  return upload(key, body, "0");
}

Result<PutResult> GcsClient::put_if_match(std::string_view key, std::string_view body,
                                          const PutResult& current) {
  // A missing object answers 412 to a generation it does not have, as a changed one does.
  return upload(key, body, current.version);
}

// A 404 counts as success, so deleting a key that is already gone is not an error.
Status GcsClient::delete_(std::string_view key) {
  Result<HttpResponse> r = request("DELETE", object_url(key), {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status == 200 || r->status == 204 || r->status == 404) return {};
  return gcs_error(*r, "DELETE", key);
}

// Returns true when the object is gone, including when it was already absent, and false on 412,
// when the generation no longer matches what was seen. late_until is cleared on every call and not
// set here.
Result<bool> GcsClient::delete_seen(std::string_view key, const ObjectMeta& seen,
                                    std::optional<SystemTime>& late_until) {
  late_until.reset();
  std::string url = object_url(key);
  if (!seen.version.empty()) url += "?ifGenerationMatch=" + percent_encode(seen.version, false);
  // The service always reports a generation; without one the deletion is unconditional.
  Result<HttpResponse> r = request("DELETE", url, {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status == 200 || r->status == 204 || r->status == 404) return true;
  if (r->status == 412) return false;
  return gcs_error(*r, "DELETE", key);
}

// Returns the rewritten object's update time, which becomes its new last_modified.
Result<SystemTime> GcsClient::redate(std::string_view key) {
  // A rewrite onto itself makes a new generation without the bytes leaving the service; within
  // one bucket and storage class it finishes in one call, but the service may ask for more.
  const std::string url = object_url(key) + "/rewriteTo/b/" +
                          percent_encode(settings_.bucket, false) + "/o/" +
                          percent_encode(key, false);
  std::string token;
  // Each unfinished answer hands back a rewriteToken, which is sent with the next call until the
  // service reports done.
  for (;;) {
    Result<HttpResponse> r =
        request("POST", token.empty() ? url : url + "?rewriteToken=" + percent_encode(token, false),
                {{"Content-Type", "application/json"}}, "{}");
    if (!r.ok()) return std::move(r).error();
    if (r->status != 200) return gcs_error(*r, "REWRITE", key);
    const json doc = json::parse(r->body, nullptr, false);
    if (!doc.is_object()) return Error::make(ErrorKind::Protocol, "GCS rewrite answer is not JSON");
    // done alone is not enough; the finished answer must also carry the resource whose update time
    // is returned.
    if (doc.value("done", false) && doc.contains("resource")) {
      Result<ObjectMeta> meta = object_from(doc["resource"]);
      if (!meta.ok()) return std::move(meta).error();
      return meta->last_modified;
    }
    // An answer that is neither done nor resumable would otherwise loop forever, so it ends as a
    // Protocol error.
    if (!doc.contains("rewriteToken") || !doc["rewriteToken"].is_string()) {
      return Error::make(ErrorKind::Protocol,
                         "GCS rewrite neither done nor resumable: " + std::string(key));
    }
    token = doc["rewriteToken"].get<std::string>();
  }
}

// max_keys 0 leaves out maxResults, so the service's own page size applies; an empty page_token
// asks for the first page.
Result<ListPage> GcsClient::list_page(std::string_view raw_prefix, std::string_view page_token,
                                      uint32_t max_keys) {
  std::string url = settings_.base_url + "/storage/v1/b/" +
                    percent_encode(settings_.bucket, false) +
                    "/o?prefix=" + percent_encode(raw_prefix, false);
  if (!page_token.empty()) url += "&pageToken=" + percent_encode(page_token, false);
  if (max_keys != 0) url += "&maxResults=" + std::to_string(max_keys);
  Result<HttpResponse> r = request("GET", url, {}, {});
  if (!r.ok()) return std::move(r).error();
  if (r->status != 200) {
    Error e = gcs_error(*r, "LIST", raw_prefix);
    // A 404 on a listing means the bucket is missing, not an object, so it is reported as Service.
    if (e.is_not_found()) e.kind = ErrorKind::Service;
    return e;
  }
  return parse_gcs_list(r->body);
}

// A discarded parse means the text was not JSON; a valid document that is not an object is left
// for object_from to refuse.
Result<ObjectMeta> parse_gcs_object(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Error::make(ErrorKind::Protocol, "GCS answer is not JSON");
  return object_from(doc);
}

// With no items member the page is empty, which is what a prefix matching nothing returns. One
// malformed item fails the whole page, and without nextPageToken the page is the last one.
Result<ListPage> parse_gcs_list(std::string_view text) {
  const json doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) return Error::make(ErrorKind::Protocol, "GCS listing is not a JSON object");
  ListPage page;
  if (doc.contains("items")) {
    if (!doc["items"].is_array()) return Error::make(ErrorKind::Protocol, "GCS items not a list");
    for (const json& item : doc["items"]) {
      Result<ObjectMeta> meta = object_from(item);
      if (!meta.ok()) return std::move(meta).error();
      page.objects.push_back(std::move(*meta));
    }
  }
  if (doc.contains("nextPageToken") && doc["nextPageToken"].is_string()) {
    page.next_token = doc["nextPageToken"].get<std::string>();
  }
  return page;
}

Result<std::shared_ptr<GcsClient>> make_gcs_client(const GcsConfig& config,
                                                   const ClientOptions& options,
                                                   const RetryConfig& retry) {
  // The bucket name is checked first, since every URL embeds it.
  if (config.bucket.empty()) return Error::make(ErrorKind::Config, "GCS bucket name is empty");
  GcsClient::Settings s;
  s.bucket = config.bucket;
  s.options = options;
  // The config's allow_http replaces whatever the passed options said.
  s.options.allow_http = config.allow_http;
  s.retry = retry;

  if (std::string emulator = env("STORAGE_EMULATOR_HOST"); !emulator.empty()) {
    while (!emulator.empty() && emulator.back() == '/')
      emulator.pop_back();
    if (emulator.find("://") == std::string::npos) emulator = "http://" + emulator;
    std::optional<Url> url = parse_url(emulator);
    if (!url) return Error::make(ErrorKind::Config, "STORAGE_EMULATOR_HOST is not host:port");
    s.base_url = url->scheme + "://" + url->authority() + url->path;
    return std::make_shared<GcsClient>(std::move(s));
  }

  // Every branch below assigns a provider; the first configured source wins, and a failing source
  // is returned as an error instead of falling through to the next one.
  Result<std::shared_ptr<GcpTokenProvider>> tokens = std::shared_ptr<GcpTokenProvider>();
  if (config.service_account_key) {
    tokens = gcp_credentials_from_json(*config.service_account_key);
  } else if (config.service_account_path) {
    tokens = gcp_credentials_from_file(*config.service_account_path);
  } else if (config.application_credentials) {
    tokens = gcp_credentials_from_file(*config.application_credentials);
  } else if (std::string adc = env("GOOGLE_APPLICATION_CREDENTIALS"); !adc.empty()) {
    tokens = gcp_credentials_from_file(adc);
  } else if (std::string home = env("HOME");
             !home.empty() &&
             file_exists(home + "/.config/gcloud/application_default_credentials.json")) {
    tokens =
        gcp_credentials_from_file(home + "/.config/gcloud/application_default_credentials.json");
  } else {
    // With nothing else configured, tokens come from the metadata server; building this provider
    // sends no request, so a missing server shows up only at the first token() call.
    tokens = gcp_metadata_credentials();
  }
  if (!tokens.ok()) return std::move(tokens).error();
  s.tokens = std::move(*tokens);
  return std::make_shared<GcsClient>(std::move(s));
}

}  // namespace vantrel::objstore
