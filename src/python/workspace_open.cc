// The static openers of Workspace: each converts its arguments under the lock, then assembles its
// metadata store and content stack on the runtime and opens the workspace (sdk::Workspace).
// Everything built by a failed open is released; files and directories it created stay.
//
// The settings classes are copied into the core records in the body: the boxed values are
// already private copies taken under the lock, so the Python objects are never touched there.
#include "python/configs.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Copies the S3 settings field by field into the core record. s is taken by value, so each string
// is moved rather than copied, and every opener passes std::move(cfg) to avoid a second copy.
content::S3Config core_s3(S3Settings s) {
  content::S3Config c;
  c.bucket = std::move(s.bucket);
  c.region = std::move(s.region);
  c.endpoint = std::move(s.endpoint);
  // allow_http is a plain flag and is copied. Any field added to S3Settings must also be added
  // here, or the core record keeps that field's default.
  c.allow_http = s.allow_http;
  c.access_key_id = std::move(s.access_key_id);
  // The credential fields are moved like the rest of the strings. Which of them the S3 client
  // actually uses is decided inside the content layer, not in this function.
  c.secret_access_key = std::move(s.secret_access_key);
  c.session_token = std::move(s.session_token);
  c.prefix = std::move(s.prefix);
  return c;
}

// Follows the same field-for-field pattern as core_s3. All three credential sources are carried
// over as they stand, and choosing between them happens in the content layer.
content::GcsConfig core_gcs(GcsSettings s) {
  content::GcsConfig c;
  c.bucket = std::move(s.bucket);
  c.service_account_path = std::move(s.service_account_path);
  c.service_account_key = std::move(s.service_account_key);
  c.application_credentials = std::move(s.application_credentials);
  c.prefix = std::move(s.prefix);
  // allow_http is copied last. The order of the assignments does not matter, since each writes a
  // separate field.
  c.allow_http = s.allow_http;
  return c;
}

// Copies the two byte bounds as plain numbers with no check. A zero or contradictory pair reaches
// the cache exactly as given.
content::CacheConfig core_cache(CacheSettings s) {
  content::CacheConfig c;
  c.dir = std::move(s.dir);
  c.max_bytes = s.max_bytes;
  c.min_free_bytes = s.min_free_bytes;
  return c;
}

// Both paths reach sdk::Workspace::open_local unchanged. A failed open comes back as that call's
// error, which the binding turns into the Python exception.
constexpr auto kOpenLocal = awaitable(
    "open_local(db_path, cas_dir)",
    "Opens (creating when missing) a local workspace: its metadata in the SQLite database at "
    "db_path, its content in the directory cas_dir. Paths are used as given; missing parent "
    "directories are created. Resolves to a Workspace.",
    [](std::string db_path, std::string cas_dir) {
      return sdk::Workspace::open_local(db_path, cas_dir);
    });

// Takes three separate locations: the SQLite file, the pack directory and the index directory. All
// three are passed through in that order.
constexpr auto kOpenLocalPacked = awaitable(
    "open_local_packed(db_path, data_dir, index_dir)",
    "Opens a local workspace whose content is batched into pack files: the packs in the "
    "directory data_dir, one locator per chunk in the directory index_dir. Metadata in the "
    "SQLite database at db_path. Resolves to a Workspace.",
    [](std::string db_path, std::string data_dir, std::string index_dir) {
      return sdk::Workspace::open_local_packed(db_path, data_dir, index_dir);
    });

// The passphrase is forwarded as a plain string. Deriving the key, and refusing a passphrase that
// differs from the store's first one, both happen inside open_local_encrypted.
constexpr auto kOpenLocalEncrypted = awaitable(
    "open_local_encrypted(db_path, cas_dir, passphrase)",
    "Opens a local workspace whose content in the directory cas_dir is encrypted at rest under a "
    "key derived from passphrase. A passphrase other than the one the store was first opened "
    "with is refused with ValueError. Resolves to a Workspace.",
    [](std::string db_path, std::string cas_dir, std::string passphrase) {
      return sdk::Workspace::open_local_encrypted(db_path, cas_dir, passphrase);
    });

// The only parameter is the database path. The memory store is made by the opener, so content
// written through this workspace is not on disk.
constexpr auto kOpenObjectMemory = awaitable(
    "open_object_memory(db_path)",
    "Opens a workspace whose metadata is the SQLite database at db_path and whose content lives "
    "in a fresh in-memory object store, verified on every read. The content is lost when the "
    "last handle goes; meant for tests. Resolves to a Workspace.",
    [](std::string db_path) { return sdk::Workspace::open_object_memory(db_path); });

// core_s3 runs inside the body, after the arguments have been converted. The core S3Config is
// therefore built off the Python lock.
constexpr auto kOpenS3 = awaitable(
    "open_s3(db_path, cfg)",
    "Opens a workspace whose content lives in the S3 bucket cfg (an S3Config) and is verified on "
    "every read; metadata in the SQLite database at db_path. Resolves to a Workspace.",
    [](std::string db_path, S3Settings cfg) {
      return sdk::Workspace::open_s3(db_path, core_s3(std::move(cfg)));
    });

// The S3 settings go through core_s3 as in open_s3. The extra index_dir is a local directory
// passed unchanged.
constexpr auto kOpenS3Packed = awaitable(
    "open_s3_packed(db_path, cfg, index_dir)",
    "Opens a workspace whose content is batched into packs in the S3 bucket cfg (an S3Config), "
    "with one locator per chunk in the local directory index_dir, verified on every read. "
    "Resolves to a Workspace.",
    [](std::string db_path, S3Settings cfg, std::string index_dir) {
      return sdk::Workspace::open_s3_packed(db_path, core_s3(std::move(cfg)), index_dir);
    });

// Two settings records are converted here, the bucket through core_s3 and the cache through
// core_cache. Indexing and trimming the existing cache happen inside open_s3_cached, before the
// future resolves.
constexpr auto kOpenS3Cached = awaitable(
    "open_s3_cached(db_path, cfg, cache)",
    "Opens a workspace whose content lives in the S3 bucket cfg (an S3Config) behind a bounded "
    "local read cache (a CacheConfig), verified on every read. Objects already in the cache "
    "directory are indexed, and trimmed to the bounds, before it resolves to a Workspace.",
    [](std::string db_path, S3Settings cfg, CacheSettings cache) {
      return sdk::Workspace::open_s3_cached(db_path, core_s3(std::move(cfg)),
                                            core_cache(std::move(cache)));
    });

// Mirrors open_local_encrypted, but the content lives in S3. The passphrase check is done by
// open_s3_encrypted.
constexpr auto kOpenS3Encrypted = awaitable(
    "open_s3_encrypted(db_path, cfg, passphrase)",
    "Opens a workspace whose content in the S3 bucket cfg (an S3Config) is encrypted at rest "
    "under a key derived from passphrase. A passphrase other than the one the store was first "
    "opened with is refused with ValueError. Resolves to a Workspace.",
    [](std::string db_path, S3Settings cfg, std::string passphrase) {
      return sdk::Workspace::open_s3_encrypted(db_path, core_s3(std::move(cfg)), passphrase);
    });

// Same shape as open_s3, but uses core_gcs. It still takes a SQLite path for the metadata.
constexpr auto kOpenGcs = awaitable(
    "open_gcs(db_path, cfg)",
    "Opens a workspace whose content lives in the Google Cloud Storage bucket cfg (a GcsConfig) "
    "and is verified on every read; metadata in the SQLite database at db_path. Resolves to a "
    "Workspace.",
    [](std::string db_path, GcsSettings cfg) {
      return sdk::Workspace::open_gcs(db_path, core_gcs(std::move(cfg)));
    });

// The GCS counterpart of open_s3_packed: the bucket goes through core_gcs and index_dir is passed
// as given.
constexpr auto kOpenGcsPacked = awaitable(
    "open_gcs_packed(db_path, cfg, index_dir)",
    "Opens a workspace whose content is batched into packs in the Google Cloud Storage bucket "
    "cfg (a GcsConfig), with one locator per chunk in the local directory index_dir, verified on "
    "every read. Resolves to a Workspace.",
    [](std::string db_path, GcsSettings cfg, std::string index_dir) {
      return sdk::Workspace::open_gcs_packed(db_path, core_gcs(std::move(cfg)), index_dir);
    });

// Converts both the bucket and the cache settings. As with the S3 cached opener, the existing
// cache contents are indexed and trimmed before the workspace is returned.
constexpr auto kOpenGcsCached = awaitable(
    "open_gcs_cached(db_path, cfg, cache)",
    "Opens a workspace whose content lives in the Google Cloud Storage bucket cfg (a GcsConfig) "
    "behind a bounded local read cache (a CacheConfig), verified on every read. Objects already "
    "in the cache directory are indexed, and trimmed to the bounds, before it resolves to a "
    "Workspace.",
    [](std::string db_path, GcsSettings cfg, CacheSettings cache) {
      return sdk::Workspace::open_gcs_cached(db_path, core_gcs(std::move(cfg)),
                                             core_cache(std::move(cache)));
    });

// Takes the passphrase as given. Refusing a mismatched passphrase happens in open_gcs_encrypted.
constexpr auto kOpenGcsEncrypted = awaitable(
    "open_gcs_encrypted(db_path, cfg, passphrase)",
    "Opens a workspace whose content in the Google Cloud Storage bucket cfg (a GcsConfig) is "
    "encrypted at rest under a key derived from passphrase. A passphrase other than the one the "
    "store was first opened with is refused with ValueError. Resolves to a Workspace.",
    [](std::string db_path, GcsSettings cfg, std::string passphrase) {
      return sdk::Workspace::open_gcs_encrypted(db_path, core_gcs(std::move(cfg)), passphrase);
    });

// The first argument here is a PostgreSQL connection string, not a file path. It is handed over
// unparsed, so a malformed dsn fails inside open_pg.
constexpr auto kOpenPg = awaitable(
    "open_pg(dsn, cas_dir)",
    "Opens a workspace whose metadata lives in the PostgreSQL database named by the connection "
    "string dsn (shared by any number of processes and hosts) and whose content lives in the "
    "directory cas_dir, opened first. Resolves to a Workspace.",
    [](std::string dsn, std::string cas_dir) { return sdk::Workspace::open_pg(dsn, cas_dir); });

// The PostgreSQL metadata is paired with S3 content. The bucket settings are converted with the
// same core_s3 as the SQLite openers.
constexpr auto kOpenPgS3 = awaitable(
    "open_pg_s3(dsn, cfg)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content "
    "lives in the S3 bucket cfg (an S3Config), verified on every read. Resolves to a Workspace.",
    [](std::string dsn, S3Settings cfg) {
      return sdk::Workspace::open_pg_s3(dsn, core_s3(std::move(cfg)));
    });

// Three inputs go to open_pg_s3_packed: the dsn, the converted bucket and the local index
// directory.
constexpr auto kOpenPgS3Packed = awaitable(
    "open_pg_s3_packed(dsn, cfg, index_dir)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content is "
    "batched into packs in the S3 bucket cfg (an S3Config), with one locator per chunk in the "
    "local directory index_dir, verified on every read. Resolves to a Workspace.",
    [](std::string dsn, S3Settings cfg, std::string index_dir) {
      return sdk::Workspace::open_pg_s3_packed(dsn, core_s3(std::move(cfg)), index_dir);
    });

// Converts the S3 settings and the cache settings and passes the dsn unchanged.
constexpr auto kOpenPgS3Cached = awaitable(
    "open_pg_s3_cached(dsn, cfg, cache)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content "
    "lives in the S3 bucket cfg (an S3Config) behind a bounded local read cache (a CacheConfig), "
    "verified on every read. Resolves to a Workspace.",
    [](std::string dsn, S3Settings cfg, CacheSettings cache) {
      return sdk::Workspace::open_pg_s3_cached(dsn, core_s3(std::move(cfg)),
                                               core_cache(std::move(cache)));
    });

// Unlike the SQLite encrypted openers, this docstring makes no promise about a mismatched
// passphrase. The behaviour is whatever open_pg_s3_encrypted does.
constexpr auto kOpenPgS3Encrypted = awaitable(
    "open_pg_s3_encrypted(dsn, cfg, passphrase)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content in "
    "the S3 bucket cfg (an S3Config) is encrypted at rest under a key derived from passphrase. "
    "Resolves to a Workspace.",
    [](std::string dsn, S3Settings cfg, std::string passphrase) {
      return sdk::Workspace::open_pg_s3_encrypted(dsn, core_s3(std::move(cfg)), passphrase);
    });

// The GCS twin of open_pg_s3: the dsn is passed unchanged and the bucket goes through core_gcs.
constexpr auto kOpenPgGcs = awaitable(
    "open_pg_gcs(dsn, cfg)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content "
    "lives in the Google Cloud Storage bucket cfg (a GcsConfig), verified on every read. "
    "Resolves to a Workspace.",
    [](std::string dsn, GcsSettings cfg) {
      return sdk::Workspace::open_pg_gcs(dsn, core_gcs(std::move(cfg)));
    });

// Passes the dsn, the converted GCS bucket and the index directory to open_pg_gcs_packed.
constexpr auto kOpenPgGcsPacked = awaitable(
    "open_pg_gcs_packed(dsn, cfg, index_dir)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content is "
    "batched into packs in the Google Cloud Storage bucket cfg (a GcsConfig), with one locator "
    "per chunk in the local directory index_dir, verified on every read. Resolves to a "
    "Workspace.",
    [](std::string dsn, GcsSettings cfg, std::string index_dir) {
      return sdk::Workspace::open_pg_gcs_packed(dsn, core_gcs(std::move(cfg)), index_dir);
    });

// Converts the GCS settings and the cache settings in the body, then opens with the dsn as given.
constexpr auto kOpenPgGcsCached = awaitable(
    "open_pg_gcs_cached(dsn, cfg, cache)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content "
    "lives in the Google Cloud Storage bucket cfg (a GcsConfig) behind a bounded local read "
    "cache (a CacheConfig), verified on every read. Resolves to a Workspace.",
    [](std::string dsn, GcsSettings cfg, CacheSettings cache) {
      return sdk::Workspace::open_pg_gcs_cached(dsn, core_gcs(std::move(cfg)),
                                                core_cache(std::move(cache)));
    });

// The passphrase is forwarded unchanged. Any key derivation and checking is left to
// open_pg_gcs_encrypted.
constexpr auto kOpenPgGcsEncrypted = awaitable(
    "open_pg_gcs_encrypted(dsn, cfg, passphrase)",
    "Opens a workspace whose metadata lives in the PostgreSQL database dsn and whose content in "
    "the Google Cloud Storage bucket cfg (a GcsConfig) is encrypted at rest under a key derived "
    "from passphrase. Resolves to a Workspace.",
    [](std::string dsn, GcsSettings cfg, std::string passphrase) {
      return sdk::Workspace::open_pg_gcs_encrypted(dsn, core_gcs(std::move(cfg)), passphrase);
    });

// A sync method that reads only whether the handle holds a pg member. It makes no store call, so
// it answers at once without awaiting.
constexpr auto kIsPostgres = sync(
    "is_postgres($self)",
    "Whether this workspace's metadata lives in PostgreSQL (it was opened by one of the open_pg "
    "openers, or derived from such a workspace).",
    [](const sdk::Workspace& ws) { return ws.pg != nullptr; });

}  // namespace

// Registers every opener and is_postgres on the class. An opener added above but left out of this
// chain is never visible from Python.
void add_open_methods(WorkspaceClass& cls) {
  cls.def<kOpenLocal>()
      .def<kOpenLocalPacked>()
      .def<kOpenLocalEncrypted>()
      .def<kOpenObjectMemory>()
      .def<kOpenS3>()
      .def<kOpenS3Packed>()
      .def<kOpenS3Cached>()
      .def<kOpenS3Encrypted>()
      .def<kOpenGcs>()
      .def<kOpenGcsPacked>()
      .def<kOpenGcsCached>()
      .def<kOpenGcsEncrypted>()
      .def<kOpenPg>()
      .def<kOpenPgS3>()
      .def<kOpenPgS3Packed>()
      .def<kOpenPgS3Cached>()
      .def<kOpenPgS3Encrypted>()
      .def<kOpenPgGcs>()
      .def<kOpenPgGcsPacked>()
      .def<kOpenPgGcsCached>()
      .def<kOpenPgGcsEncrypted>()
      .def<kIsPostgres>();
}

}  // namespace vantrel::py
