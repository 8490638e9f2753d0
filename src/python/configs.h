// S3Config, GcsConfig and CacheConfig: the settings the object-store openers take, as plain
// immutable holders. Constructing one checks only the type of each argument; an opener copies the
// fields out (into the object-store constructors' settings) when it is called.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/py.h"

namespace vantrel::py {

// An S3-compatible bucket; fields in the order the object-store constructor takes them.
struct S3Settings {
  std::string bucket;
  std::string region;
  std::optional<std::string> endpoint;
  std::optional<std::string> access_key_id;
  std::optional<std::string> secret_access_key;
  std::optional<std::string> session_token;
  std::optional<std::string> prefix;
  bool allow_http = false;
};

// A native Google Cloud Storage bucket.
struct GcsSettings {
  std::string bucket;
  std::optional<std::string> service_account_path;
  std::optional<std::string> service_account_key;
  std::optional<std::string> application_credentials;
  std::optional<std::string> prefix;
  bool allow_http = false;
};

// The bounds of the local read cache in front of an object store.
struct CacheSettings {
  static constexpr std::uint64_t kDefaultMaxBytes = 8ull << 30;      // 8 GiB
  static constexpr std::uint64_t kDefaultMinFreeBytes = 2ull << 30;  // 2 GiB
  std::string dir;
  std::uint64_t max_bytes = kDefaultMaxBytes;
  std::uint64_t min_free_bytes = kDefaultMinFreeBytes;
};

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_s3_config_class(PyObject* module);
PyObject* create_gcs_config_class(PyObject* module);
PyObject* create_cache_config_class(PyObject* module);

}  // namespace vantrel::py
