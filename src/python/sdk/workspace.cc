/*
 * Builds sdk::Workspace handles and wraps the engine's tree-changing operations with change-feed
 * events. Each opener rejects host paths holding a NUL byte, opens a metadata store (a SQLite file
 * or a PostgreSQL pool), builds a content stack (local CAS, in-memory, S3 or GCS, optionally
 * packed, cached or encrypted) and hands both to open, which initialises the engine. The S3 and
 * GCS openers share four templates, each taking a metadata factory and an object-store factory.
 * The finish overload chosen by the factory's store type decides whether the handle keeps a
 * PostgreSQL store. workspace() derives sibling handles on named workspaces of the same store, and
 * every mutating wrapper calls the engine first and emit second.
 */
#include "python/sdk/workspace.h"

#include <initializer_list>
#include <utility>

#include "content/encrypted_assembly.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/verifying_store.h"
#include "core/log.h"
#include "core/text.h"
#include "postgres/postgres_store.h"
#include "sqlite/sqlite_store.h"

namespace vantrel::sdk {

namespace {

using ObjectStoreRef = std::shared_ptr<content::ObjectContentStore>;

// The host's open stops at a NUL byte: "a\0b" would open or create "a". Every host path an
// opener is given is checked before anything is opened.
Result<void> check_host_paths(std::initializer_list<std::string_view> paths) {
  // Returns at the first offending path; an empty list passes.
  for (std::string_view p : paths) {
    if (p.find('\0') != std::string_view::npos) {
      return VantrelError::InvalidArgument(fmt("host path holds a NUL byte: {:?}", p));
    }
  }
  return {};
}

// Every plain stack puts exactly one VerifyingStore on top. The encrypted path gets its wrapper
// inside open_encrypted instead, and the cached path gets it from cached_content.
content::ContentStoreRef verified(content::ContentStoreRef inner) {
  return std::make_shared<content::VerifyingStore>(std::move(inner));
}

// Opens the workspace over the stores an opener built: SQLite with Workspace::open (or
// open_encrypted), PostgreSQL with open_pg_store, which keeps the store in the handle.
Result<Workspace> finish(std::shared_ptr<sqlite::SqliteMetadataStore> meta,
                         content::ContentStoreRef content,
                         std::optional<std::string_view> passphrase = std::nullopt) {
  // open_encrypted adds its own VerifyingStore over the EncryptedStore, so content reaching this
  // branch must be the raw store; open_remote_encrypted passes it unwrapped.
  if (passphrase)
    return Workspace::open_encrypted(std::move(meta), std::move(content), *passphrase);
  return Workspace::open(std::move(meta), std::move(content));
}

// Picked when open_meta yields a PostgresMetadataStore, so every PostgreSQL remote opener ends in
// open_pg_store and keeps the store in pg.
Result<Workspace> finish(std::shared_ptr<postgres::PostgresMetadataStore> meta,
                         content::ContentStoreRef content,
                         std::optional<std::string_view> passphrase = std::nullopt) {
  return Workspace::open_pg_store(std::move(meta), std::move(content), passphrase);
}

// The four stacks over one object store, shared by the S3 and GCS openers of either metadata
// store. open_meta builds the metadata store (a SQLite file, or a PostgreSQL pool) and
// make_remote the object store from its settings; the metadata store comes first. finish opens
// the workspace over the two (Workspace::open, or open_pg_store keeping the PostgreSQL store).
template <class OpenMeta, class MakeRemote>
Result<Workspace> open_remote(OpenMeta open_meta, MakeRemote make_remote) {
  // The metadata store is opened first; if it fails, no object-store client is built.
  VANTREL_TRY_ASSIGN(auto meta, open_meta());
  VANTREL_TRY_ASSIGN(ObjectStoreRef remote, make_remote());
  // Refuses an encrypted object store before any stack is built over it. Only the plain, packed
  // and cached templates make this check.
  VANTREL_TRY(content::require_plain(*remote));
  return finish(std::move(meta), verified(std::move(remote)));
}

template <class OpenMeta, class MakeRemote>
Result<Workspace> open_remote_packed(OpenMeta open_meta, MakeRemote make_remote,
                                     const std::string& index_dir) {
  // index_dir is checked before either store is opened, so a bad index path fails before the
  // database is touched.
  VANTREL_TRY(check_host_paths({index_dir}));
  VANTREL_TRY_ASSIGN(auto meta, open_meta());
  VANTREL_TRY_ASSIGN(ObjectStoreRef remote, make_remote());
  VANTREL_TRY(content::require_plain(*remote));
  // The index is opened only after the remote succeeded. The PackStore keeps its packs in the
  // remote and its per-chunk locators in this local store.
  VANTREL_TRY_ASSIGN(auto index,
                     content::LocalCasStore::open(index_dir, content::Durability::AtFlush));
  auto packed = content::PackStore::new_(std::move(remote), std::move(index));
  return finish(std::move(meta), verified(std::move(packed)));
}

template <class OpenMeta, class MakeRemote>
Result<Workspace> open_remote_cached(OpenMeta open_meta, MakeRemote make_remote,
                                     const content::CacheConfig& cache) {
  // Only the cache directory is a host path here; it is checked before either store is opened.
  VANTREL_TRY(check_host_paths({cache.dir.native()}));
  VANTREL_TRY_ASSIGN(auto meta, open_meta());
  VANTREL_TRY_ASSIGN(ObjectStoreRef remote, make_remote());
  VANTREL_TRY(content::require_plain(*remote));
  // Already verified: no second VerifyingStore.
  VANTREL_TRY_ASSIGN(content::ContentStoreRef stack,
                     Workspace::cached_content(std::move(remote), cache));
  // No passphrase, so finish takes the plain open or open_pg_store without encryption.
  return finish(std::move(meta), std::move(stack));
}

template <class OpenMeta, class MakeRemote>
Result<Workspace> open_remote_encrypted(OpenMeta open_meta, MakeRemote make_remote,
                                        std::string_view passphrase) {
  VANTREL_TRY_ASSIGN(auto meta, open_meta());
  // There is no require_plain call: the remote is expected to hold encrypted content, and
  // open_encrypted's key check decides whether the passphrase fits.
  VANTREL_TRY_ASSIGN(ObjectStoreRef remote, make_remote());
  return finish(std::move(meta), std::move(remote), passphrase);
}

// The lambda holds db_path by reference, so it must run while the caller's string lives. Each
// opener builds and calls it within one call, which satisfies this.
auto sqlite_at(const std::string& db_path) {
  return [&db_path]() -> Result<std::shared_ptr<sqlite::SqliteMetadataStore>> {
    // The check runs inside the factory, so in the remote templates it happens after their own
    // index or cache path check.
    VANTREL_TRY(check_host_paths({db_path}));
    return sqlite::SqliteMetadataStore::open(db_path);
  };
}

// Captures dsn by reference, with the same lifetime rule as sqlite_at.
auto postgres_at(const std::string& dsn) {
  return [&dsn]() -> Result<std::shared_ptr<postgres::PostgresMetadataStore>> {
    // The client would read the text only up to a NUL byte, which is never what was meant.
    if (dsn.find('\0') != std::string::npos) {
      return VantrelError::InvalidArgument("connection string holds a NUL byte");
    }
    return postgres::PostgresMetadataStore::connect(dsn);
  };
}

// No field of the S3 settings is checked for NUL bytes here; the record goes to the client
// unchanged.
auto s3_store(const content::S3Config& cfg) {
  return [&cfg] { return content::ObjectContentStore::s3(cfg); };
}

auto gcs_store(const content::GcsConfig& cfg) {
  return [&cfg]() -> Result<ObjectStoreRef> {
    // The service-account path is the only host path in the GCS settings, and it is checked only
    // when set.
    if (cfg.service_account_path) VANTREL_TRY(check_host_paths({*cfg.service_account_path}));
    return content::ObjectContentStore::gcs(cfg);
  };
}

}  // namespace

bool valid_workspace_name(std::string_view name) {
  // Only the exact names "." and ".." are refused, so "..." or ".a" pass; "a/b" and any name
  // holding NUL fail.
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<Workspace> Workspace::open(std::shared_ptr<MetadataStore> meta,
                                  content::ContentStoreRef content) {
  // The engine's first-open initialisation runs on every open, and any error from it is returned
  // before a handle exists.
  Fs engine = Fs::new_(std::move(meta), std::move(content));
  VANTREL_TRY(engine.init());
  // open never keeps a PostgreSQL store; open_pg_store assigns pg afterwards.
  return Workspace(std::move(engine), nullptr);
}

Result<Workspace> Workspace::open_local(const std::string& db_path, const std::string& cas_dir) {
  // Both paths are checked before the database is opened, so a NUL in cas_dir leaves no new
  // database file behind.
  VANTREL_TRY(check_host_paths({db_path, cas_dir}));
  VANTREL_TRY_ASSIGN(auto meta, sqlite::SqliteMetadataStore::open(db_path));
  VANTREL_TRY_ASSIGN(auto cas, content::LocalCasStore::open(cas_dir, content::Durability::AtFlush));
  // The plainness check is made on the raw CAS, before the VerifyingStore hides it.
  VANTREL_TRY(content::require_plain(*cas));
  return open(std::move(meta), verified(std::move(cas)));
}

Result<Workspace> Workspace::open_object_memory(const std::string& db_path) {
  VANTREL_TRY(check_host_paths({db_path}));
  VANTREL_TRY_ASSIGN(auto meta, sqlite::SqliteMetadataStore::open(db_path));
  // A fresh in-memory store is passed with no require_plain call.
  return open(std::move(meta), verified(content::ObjectContentStore::in_memory()));
}

Result<Workspace> Workspace::open_local_packed(const std::string& db_path,
                                               const std::string& data_dir,
                                               const std::string& index_dir) {
  // All three paths are checked before anything is opened.
  VANTREL_TRY(check_host_paths({db_path, data_dir, index_dir}));
  VANTREL_TRY_ASSIGN(auto meta, sqlite::SqliteMetadataStore::open(db_path));
  // Both hold their writes until the pack store's flush, which syncs the packs, then the locators.
  VANTREL_TRY_ASSIGN(auto data,
                     content::LocalCasStore::open(data_dir, content::Durability::AtFlush));
  VANTREL_TRY_ASSIGN(auto index,
                     content::LocalCasStore::open(index_dir, content::Durability::AtFlush));
  // Only the data store, which holds the packs, is checked for plainness; the index store is not.
  VANTREL_TRY(content::require_plain(*data));
  // The PackStore is wrapped once in a VerifyingStore, so reads are verified after the pack
  // lookup.
  return open(std::move(meta),
              verified(content::PackStore::new_(std::move(data), std::move(index))));
}

Result<Workspace> Workspace::open_local_encrypted(const std::string& db_path,
                                                  const std::string& cas_dir,
                                                  std::string_view passphrase) {
  VANTREL_TRY(check_host_paths({db_path, cas_dir}));
  VANTREL_TRY_ASSIGN(auto meta, sqlite::SqliteMetadataStore::open(db_path));
  VANTREL_TRY_ASSIGN(auto cas, content::LocalCasStore::open(cas_dir, content::Durability::AtFlush));
  // The raw CAS is passed with no plainness check; open_encrypted builds the EncryptedStore and
  // the VerifyingStore over it.
  return open_encrypted(std::move(meta), std::move(cas), passphrase);
}

Result<Workspace> Workspace::open_s3(const std::string& db_path, const content::S3Config& cfg) {
  return open_remote(sqlite_at(db_path), s3_store(cfg));
}

Result<Workspace> Workspace::open_s3_packed(const std::string& db_path,
                                            const content::S3Config& cfg,
                                            const std::string& index_dir) {
  return open_remote_packed(sqlite_at(db_path), s3_store(cfg), index_dir);
}

Result<Workspace> Workspace::open_s3_cached(const std::string& db_path,
                                            const content::S3Config& cfg,
                                            const content::CacheConfig& cache) {
  return open_remote_cached(sqlite_at(db_path), s3_store(cfg), cache);
}

Result<Workspace> Workspace::open_s3_encrypted(const std::string& db_path,
                                               const content::S3Config& cfg,
                                               std::string_view passphrase) {
  return open_remote_encrypted(sqlite_at(db_path), s3_store(cfg), passphrase);
}

Result<Workspace> Workspace::open_gcs(const std::string& db_path, const content::GcsConfig& cfg) {
  return open_remote(sqlite_at(db_path), gcs_store(cfg));
}

Result<Workspace> Workspace::open_gcs_packed(const std::string& db_path,
                                             const content::GcsConfig& cfg,
                                             const std::string& index_dir) {
  return open_remote_packed(sqlite_at(db_path), gcs_store(cfg), index_dir);
}

Result<Workspace> Workspace::open_gcs_cached(const std::string& db_path,
                                             const content::GcsConfig& cfg,
                                             const content::CacheConfig& cache) {
  return open_remote_cached(sqlite_at(db_path), gcs_store(cfg), cache);
}

Result<Workspace> Workspace::open_gcs_encrypted(const std::string& db_path,
                                                const content::GcsConfig& cfg,
                                                std::string_view passphrase) {
  return open_remote_encrypted(sqlite_at(db_path), gcs_store(cfg), passphrase);
}

Result<Workspace> Workspace::open_pg_store(std::shared_ptr<postgres::PostgresMetadataStore> store,
                                           content::ContentStoreRef content,
                                           std::optional<std::string_view> passphrase) {
  // The shared pointer is copied into open or open_encrypted as the generic metadata store, so
  // fs.meta and pg refer to one object.
  VANTREL_TRY_ASSIGN(Workspace ws, passphrase
                                       ? open_encrypted(store, std::move(content), *passphrase)
                                       : open(store, std::move(content)));
  // pg is assigned only after a successful open; on failure the error is returned and no handle
  // keeps the store.
  ws.pg = std::move(store);
  return ws;
}

Result<Workspace> Workspace::open_pg(const std::string& dsn, const std::string& cas_dir) {
  VANTREL_TRY(check_host_paths({cas_dir}));
  // Opened without the AtFlush durability argument that open_local passes.
  VANTREL_TRY_ASSIGN(auto cas, content::LocalCasStore::open(cas_dir));
  // The local store is checked for plainness before connecting, so a refused CAS never reaches the
  // PostgreSQL client.
  VANTREL_TRY(content::require_plain(*cas));
  // The factory is called at once; a NUL in dsn fails here, after the CAS directory has been
  // opened.
  VANTREL_TRY_ASSIGN(auto meta, postgres_at(dsn)());
  return open_pg_store(std::move(meta), verified(std::move(cas)), std::nullopt);
}

Result<Workspace> Workspace::open_pg_s3(const std::string& dsn, const content::S3Config& cfg) {
  return open_remote(postgres_at(dsn), s3_store(cfg));
}

Result<Workspace> Workspace::open_pg_s3_packed(const std::string& dsn, const content::S3Config& cfg,
                                               const std::string& index_dir) {
  return open_remote_packed(postgres_at(dsn), s3_store(cfg), index_dir);
}

Result<Workspace> Workspace::open_pg_s3_cached(const std::string& dsn, const content::S3Config& cfg,
                                               const content::CacheConfig& cache) {
  return open_remote_cached(postgres_at(dsn), s3_store(cfg), cache);
}

Result<Workspace> Workspace::open_pg_s3_encrypted(const std::string& dsn,
                                                  const content::S3Config& cfg,
                                                  std::string_view passphrase) {
  return open_remote_encrypted(postgres_at(dsn), s3_store(cfg), passphrase);
}

Result<Workspace> Workspace::open_pg_gcs(const std::string& dsn, const content::GcsConfig& cfg) {
  return open_remote(postgres_at(dsn), gcs_store(cfg));
}

Result<Workspace> Workspace::open_pg_gcs_packed(const std::string& dsn,
                                                const content::GcsConfig& cfg,
                                                const std::string& index_dir) {
  return open_remote_packed(postgres_at(dsn), gcs_store(cfg), index_dir);
}

Result<Workspace> Workspace::open_pg_gcs_cached(const std::string& dsn,
                                                const content::GcsConfig& cfg,
                                                const content::CacheConfig& cache) {
  return open_remote_cached(postgres_at(dsn), gcs_store(cfg), cache);
}

Result<Workspace> Workspace::open_pg_gcs_encrypted(const std::string& dsn,
                                                   const content::GcsConfig& cfg,
                                                   std::string_view passphrase) {
  return open_remote_encrypted(postgres_at(dsn), gcs_store(cfg), passphrase);
}

Result<content::ContentStoreRef> Workspace::cached_content(content::ContentStoreRef remote,
                                                           const content::CacheConfig& cache) {
  return content::cached_content(std::move(remote), cache);
}

Result<Workspace> Workspace::open_encrypted(std::shared_ptr<MetadataStore> meta,
                                            content::ContentStoreRef inner,
                                            std::string_view passphrase) {
  // Errors from salt, key derivation or the key check are returned unchanged, before the engine is
  // built.
  VANTREL_TRY_ASSIGN(content::ContentStoreRef encrypted,
                     content::encrypted_content(std::move(inner), passphrase));
  return open(std::move(meta), verified(std::move(encrypted)));
}

Result<Workspace> Workspace::workspace(std::string_view name) const {
  // The name is refused before any metadata call, so "a/b" costs no lookup.
  if (!valid_workspace_name(name)) {
    return VantrelError::InvalidArgument(fmt("invalid workspace name: {:?}", name));
  }
  VANTREL_TRY_ASSIGN(std::optional<WorkspaceRoot> found, fs.meta->lookup_workspace(name));
  if (!found) {
    // The first lookup found nothing, so the name is created. The result is inspected by kind
    // rather than propagated, so that a concurrent creation can be absorbed.
    Result<WorkspaceRoot> created = fs.meta->create_workspace(name);
    if (created.ok()) {
      found = created.value();
    } else if (created.error().kind() == ErrorKind::AlreadyExists) {
      // Another caller created the name since the lookup: use theirs.
      VANTREL_TRY_ASSIGN(found, fs.meta->lookup_workspace(name));
      // The create reported AlreadyExists yet the second lookup still finds nothing; this is
      // reported as AlreadyExists rather than retried.
      if (!found) return VantrelError::AlreadyExists(fmt("workspace {}", name));
    } else {
      // Any other creation error is returned unchanged.
      return created.error();
    }
  }
  // The sibling rebinds the engine to a workspace-scoped metadata handle and that workspace's root
  // inode. init runs on every call, which covers a workspace created just above.
  Fs sibling = fs.rebind(fs.meta->with_workspace(found->id), found->root_ino);
  VANTREL_TRY(sibling.init());
  // A sibling of a PostgreSQL handle gets a workspace-scoped PostgreSQL store and keeps the
  // cross-worker features; a SQLite sibling gets nullptr.
  return Workspace(std::move(sibling), pg ? pg->for_workspace(found->id) : nullptr);
}

Result<void> Workspace::usable_here() const {
  const pid_t here = ::getpid();
  // opened_in_ is set by the constructor, so a copy keeps its source's process, while a sibling
  // records the process that called workspace(). For example, a handle opened in process 100 and
  // used in forked child 101 fails with both numbers in the text.
  if (here == opened_in_) return ok();
  return VantrelError::Backend(
      ErrorClass::Fatal, BackendOrigin::Metadata,
      fmt("this workspace handle was opened in process {} and cannot be used in process {} (a "
          "workspace handle does not survive fork); open the workspace again in this process",
          static_cast<long long>(opened_in_), static_cast<long long>(here)));
}

Result<Inode> Workspace::stat(std::string_view path) const {
  return fs.stat(path);
}

Result<std::shared_ptr<postgres::PostgresMetadataStore>> Workspace::require_pg(
    std::string_view method) const {
  // Returns a copy of the shared pointer, so the caller shares the store with the handle.
  if (pg) return pg;
  return VantrelError::InvalidArgument(
      fmt("{} requires the Postgres backend (multi-worker); a single-worker deployment needs no "
          "cross-worker relay",
          method));
}

Result<std::optional<std::string>> Workspace::current_branch() const {
  return fs.current_branch();
}

void Workspace::emit(std::optional<std::int64_t> actor, std::optional<std::int64_t> session,
                     std::string_view kind, std::string_view path,
                     std::optional<std::string_view> detail) const noexcept {
  // The try block together with noexcept means even an allocation failure while copying strings is
  // swallowed rather than terminating the process.
  try {
    EventInit event;
    event.actor_id = actor;
    event.session_id = session;
    event.kind = std::string(kind);
    event.path = std::string(path);
    if (detail) event.detail = std::string(*detail);
    // The branch is read after the engine operation, so a checkout event carries the branch just
    // checked out. A read error leaves the branch unset instead of dropping the event.
    Result<std::optional<std::string>> branch = current_branch();
    if (branch.ok()) event.branch = std::move(branch.value());
    // The event is a notification about a change already committed: losing it must not turn
    // that change into a failure, so its outcome is dropped.
    (void)fs.meta->append_event(event, fs.clock->now_secs());
  } catch (...) {
  }
}

Result<void> Workspace::write(std::string_view path, const Bytes& data) const {
  // Logs the size in bytes, not the data.
  log::emit(log::Level::Debug, "write", {{"path", path}, {"bytes", data.size()}});
  VANTREL_TRY(fs.write(path, data));
  emit(std::nullopt, std::nullopt, "write", path, std::nullopt);
  return {};
}

Result<void> Workspace::write_reader(std::string_view path, HostFile source) const {
  VANTREL_TRY(engine::write_reader(fs, path, std::move(source)));
  emit(std::nullopt, std::nullopt, "write", path, std::nullopt);
  return {};
}

Result<void> Workspace::mkdir_p(std::string_view path) const {
  VANTREL_TRY(fs.mkdir_p(path));
  emit(std::nullopt, std::nullopt, "mkdir", path, std::nullopt);
  return {};
}

Result<void> Workspace::remove(std::string_view path) const {
  log::emit(log::Level::Debug, "remove", {{"path", path}});
  VANTREL_TRY(fs.remove(path));
  emit(std::nullopt, std::nullopt, "remove", path, std::nullopt);
  return {};
}

Result<void> Workspace::rename(std::string_view from, std::string_view to) const {
  log::emit(log::Level::Debug, "rename", {{"from", from}, {"to", to}});
  VANTREL_TRY(fs.rename(from, to));
  // The event's path is the source and its detail the destination, both as passed.
  emit(std::nullopt, std::nullopt, "rename", from, to);
  return {};
}

Result<void> Workspace::symlink(std::string_view target, std::string_view linkpath) const {
  VANTREL_TRY(fs.symlink(target, linkpath));
  emit(std::nullopt, std::nullopt, "symlink", linkpath, target);
  return {};
}

Result<bool> Workspace::lock(std::string_view path, std::string_view owner) const {
  VANTREL_TRY_ASSIGN(bool taken, engine::lock(fs, path, owner));
  // A false result returns with no event; an error returns before the flag is looked at.
  if (taken) emit(std::nullopt, std::nullopt, "lock", path, owner);
  return taken;
}

Result<bool> Workspace::unlock(std::string_view path, std::string_view owner) const {
  VANTREL_TRY_ASSIGN(bool released, engine::unlock(fs, path, owner));
  // Same rule as lock: an event is appended only when something was released.
  if (released) emit(std::nullopt, std::nullopt, "unlock", path, owner);
  return released;
}

}  // namespace vantrel::sdk
