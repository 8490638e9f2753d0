/*
 * Gives the three object-store settings holders their Python constructors and reprs, and registers
 * each class through ClassBuilder. Each constructor is a sync entry: its signature string names
 * the Python parameters and defaults, and its lambda receives the converted arguments in that
 * order and builds the settings struct by position. Each repr shows only bucket, directory,
 * endpoint, prefix or size fields. quoted_option gives every optional field the same shape.
 */
#include "python/configs.h"

#include "core/text.h"
#include "python/binder.h"

namespace vantrel::py {

namespace {

// An absent value prints as the bare word None, so an S3Config without an endpoint shows
// endpoint=None. A present one is wrapped in Some(...) and formatted with {:?}.
std::string quoted_option(const std::optional<std::string>& v) {
  return v ? fmt("Some({:?})", *v) : std::string("None");
}

constexpr auto kS3New = sync(
    "S3Config(bucket, region, endpoint=None, allow_http=False, access_key_id=None, "
    "secret_access_key=None, session_token=None, prefix=None)",
    "",
    [](std::string bucket, std::string region, std::optional<std::string> endpoint, bool allow_http,
       std::optional<std::string> access_key_id, std::optional<std::string> secret_access_key,
       std::optional<std::string> session_token, std::optional<std::string> prefix) {
      // The struct is built by position, and allow_http moves from the fourth parameter to the
      // last field to match the struct's order. Swapping two of the optional strings here would
      // still compile and silently store each value in the wrong field.
      return S3Settings{std::move(bucket),
                        std::move(region),
                        std::move(endpoint),
                        std::move(access_key_id),
                        std::move(secret_access_key),
                        std::move(session_token),
                        std::move(prefix),
                        allow_http};
    });

// Credentials and the HTTP switch are never shown.
std::string s3_repr(const S3Settings& s) {
  return fmt("S3Config(bucket={:?}, region={:?}, endpoint={}, prefix={})", s.bucket, s.region,
             quoted_option(s.endpoint), quoted_option(s.prefix));
}

constexpr auto kGcsNew = sync(
    "GcsConfig(bucket, service_account_path=None, service_account_key=None, "
    "application_credentials=None, prefix=None, allow_http=False)",
    "",
    [](std::string bucket, std::optional<std::string> service_account_path,
       std::optional<std::string> service_account_key,
       std::optional<std::string> application_credentials, std::optional<std::string> prefix,
       bool allow_http) {
      // Path, key and application credentials are all optional strings, so this positional list
      // must follow the field order of GcsSettings exactly.
      return GcsSettings{std::move(bucket),
                         std::move(service_account_path),
                         std::move(service_account_key),
                         std::move(application_credentials),
                         std::move(prefix),
                         allow_http};
    });

std::string gcs_repr(const GcsSettings& s) {
  return fmt("GcsConfig(bucket={:?}, prefix={})", s.bucket, quoted_option(s.prefix));
}

constexpr auto kCacheNew =
    sync("CacheConfig(dir, max_bytes=None, min_free_bytes=None)", "",
         [](std::string dir, std::optional<std::uint64_t> max_bytes,
            std::optional<std::uint64_t> min_free_bytes) {
           // value_or replaces only an absent size, so CacheConfig("/tmp/c") gets max_bytes
           // 8589934592 (8 << 30) and min_free_bytes 2147483648 (2 << 30). An explicit 0 is kept
           // as 0.
           return CacheSettings{std::move(dir), max_bytes.value_or(CacheSettings::kDefaultMaxBytes),
                                min_free_bytes.value_or(CacheSettings::kDefaultMinFreeBytes)};
         });

std::string cache_repr(const CacheSettings& s) {
  // Both sizes print as plain byte counts, defaults included.
  return fmt("CacheConfig(dir={:?}, max_bytes={}, min_free_bytes={})", s.dir, s.max_bytes,
             s.min_free_bytes);
}

}  // namespace

// Only a constructor and a repr are attached, so an instance offers nothing to Python beyond being
// built, printed and passed to an opener.
PyObject* create_s3_config_class(PyObject* module) {
  return ClassBuilder<S3Settings>(
             "vantrel.S3Config",
             "Settings of an S3-compatible bucket for the S3 openers. Nothing is checked or "
             "contacted here. Without both static keys the client uses its default credential "
             "chain; allow_http applies only together with an endpoint; prefix None means "
             "\"objects\".")
      .init<kS3New>()
      .repr<&s3_repr>()
      .create(module);
}

PyObject* create_gcs_config_class(PyObject* module) {
  return ClassBuilder<GcsSettings>(
             "vantrel.GcsConfig",
             "Settings of a Google Cloud Storage bucket for the GCS openers. Nothing is checked "
             "or contacted here. With neither service-account field the client starts from the "
             "process environment; service_account_key wins over service_account_path; prefix "
             "None means \"objects\".")
      .init<kGcsNew>()
      .repr<&gcs_repr>()
      .create(module);
}

PyObject* create_cache_config_class(PyObject* module) {
  return ClassBuilder<CacheSettings>(
             "vantrel.CacheConfig",
             "Bounds of the local read cache in front of an object store: its directory (created "
             "when missing), the most bytes it holds (default 8 GiB) and the least free space it "
             "leaves on its file system (default 2 GiB).")
      .init<kCacheNew>()
      .repr<&cache_repr>()
      .create(module);
}

}  // namespace vantrel::py
