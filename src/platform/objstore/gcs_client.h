// GcsClient: an ObjectClient over the Google Cloud Storage JSON API.
//
// Puts are single media uploads; create-only puts add ifGenerationMatch=0. Reads use alt=media
// with a Range header. Requests carry a bearer token from the GcpTokenProvider, or none against
// an emulator (STORAGE_EMULATOR_HOST: plain HTTP, no auth, as Google's own clients do).
// Immutable after construction; share it and call it from any thread.
#pragma once

#include <memory>
#include <string>

#include "platform/objstore/config.h"
#include "platform/objstore/gcp_credentials.h"
#include "platform/objstore/http.h"
#include "platform/objstore/object_client.h"

namespace vantrel::objstore {

class GcsClient final : public ObjectClient {
 public:
  struct Settings {
    std::string bucket;
    std::string base_url = "https://storage.googleapis.com";  // no trailing '/'
    std::shared_ptr<GcpTokenProvider> tokens;                 // null: no Authorization header
    ClientOptions options;
    RetryConfig retry;
  };
  explicit GcsClient(Settings settings);

  Result<ObjectMeta> head(std::string_view key) override;
  Result<std::string> get(std::string_view key) override;
  Result<std::string> get_range(std::string_view key, uint64_t start, uint64_t end) override;
  Result<PutResult> put(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_absent(std::string_view key, std::string_view body) override;
  Result<PutResult> put_if_match(std::string_view key, std::string_view body,
                                 const PutResult& current) override;
  Status delete_(std::string_view key) override;
  // Conditional on the generation seen (ifGenerationMatch): a re-upload or a re-date makes a new
  // one, so no attempt, late or not, removes what was written since; late_until stays none.
  Result<bool> delete_seen(std::string_view key, const ObjectMeta& seen,
                           std::optional<SystemTime>& late_until) override;
  Result<SystemTime> redate(std::string_view key) override;
  Result<ListPage> list_page(std::string_view raw_prefix, std::string_view page_token,
                             uint32_t max_keys) override;

  const Settings& settings() const { return settings_; }

 private:
  std::string object_url(std::string_view key) const;
  Result<HttpResponse> request(const std::string& method, const std::string& url,
                               const Headers& headers, std::string_view body,
                               const HttpClient::Attempted& attempted = nullptr) const;
  // generation: the object's generation the upload is conditional on ("0": none there), or empty.
  Result<PutResult> upload(std::string_view key, std::string_view body,
                           std::string_view generation);

  Settings settings_;
  HttpClient http_;
};

// Builds a client from the settings record. STORAGE_EMULATOR_HOST ("host:port" or a URL) selects
// an emulator without auth. Otherwise the credentials are, in order: service_account_key,
// service_account_path, application_credentials; and with none of them the application-default
// lookup: GOOGLE_APPLICATION_CREDENTIALS, then
// ~/.config/gcloud/application_default_credentials.json, then the metadata server. Unreadable or
// unusable key material fails the build (Config).
Result<std::shared_ptr<GcsClient>> make_gcs_client(const GcsConfig& config,
                                                   const ClientOptions& options,
                                                   const RetryConfig& retry);

// Parses one object resource, and one page of objects.list. Exposed for tests.
Result<ObjectMeta> parse_gcs_object(std::string_view json);
Result<ListPage> parse_gcs_list(std::string_view json);

}  // namespace vantrel::objstore
