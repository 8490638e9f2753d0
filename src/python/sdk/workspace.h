// sdk::Workspace: the workspace handle. One engine Fs bound to one workspace of one store, plus
// the PostgreSQL store when the metadata lives in PostgreSQL (the cross-worker features need it).
// Every Python Workspace object wraps exactly one handle, and every method body works on its own
// copy of it.
//
// Ownership. The handle is a few shared references: copying it shares the stores, the clock and
// the permission cache, never duplicates them. A handle is never modified after construction;
// the stores live until the last handle, body or sibling that shares them is gone. Nothing needs
// closing.
//
// Threads. Any number of threads may use one handle (or copies) at once; it holds no lock of its
// own. Every operation is a plain blocking call, run on a runtime worker.
//
// Operations that change the tree append at most one change-feed event through emit(), after the
// engine has committed, outside any retry; a failure to append is dropped.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "content/object_content_store.h"
#include "content/read_cache.h"
#include "core/bytes.h"
#include "core/content_store.h"
#include "core/engine.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/types.h"
#include "versioning/history.h"

namespace vantrel::postgres {
class PostgresMetadataStore;
}

namespace vantrel::sdk {

// Workspace names refused by Workspace::workspace: empty, "." and "..", or holding '/' or NUL.
bool valid_workspace_name(std::string_view name);

class Workspace {
 public:
  Fs fs;
  // Present for handles opened over PostgreSQL and for their siblings; absent for SQLite.
  std::shared_ptr<postgres::PostgresMetadataStore> pg;

  Workspace(Fs engine, std::shared_ptr<postgres::PostgresMetadataStore> pg_store)
      : fs(std::move(engine)), pg(std::move(pg_store)), opened_in_(::getpid()) {}

  // A handle belongs to the process that opened it: its connections, file locks and sockets are
  // not shared with a forked child. In any other process: a fatal metadata Backend error that says
  // to open the workspace again there.
  Result<void> usable_here() const;

  // ---- Construction (workspace.cc) ------------------------------------------------------------

  // The engine over the two stores (the store's first workspace, root 1, system clock, a new
  // permission cache), after first-open initialisation. Errors of Fs::init unchanged.
  static Result<Workspace> open(std::shared_ptr<MetadataStore> meta,
                                content::ContentStoreRef content);

  // The openers' stacks. SQLite at db_path first, then the content stack innermost first. Every
  // stack verifies each object it reads against its address (a VerifyingStore on top), and every
  // plain stack refuses a content store that is encrypted (content::require_plain).
  // open_local: a VerifyingStore over a LocalCasStore at cas_dir.
  static Result<Workspace> open_local(const std::string& db_path, const std::string& cas_dir);
  // open_object_memory: a VerifyingStore over a fresh in-memory object store; its contents live
  // only as long as the handle's stores.
  static Result<Workspace> open_object_memory(const std::string& db_path);

  // Stacks over local directories. open_local_packed: a VerifyingStore over a PackStore with its
  // packs in data_dir and its per-chunk locators in index_dir (data store opened first).
  // open_local_encrypted: open_encrypted over a LocalCasStore at cas_dir.
  static Result<Workspace> open_local_packed(const std::string& db_path,
                                             const std::string& data_dir,
                                             const std::string& index_dir);
  static Result<Workspace> open_local_encrypted(const std::string& db_path,
                                                const std::string& cas_dir,
                                                std::string_view passphrase);

  // Stacks over an object store, built from the settings record (no request is sent before the
  // engine's first-open initialisation, except the encrypted stacks' sidecar reads). A record the
  // client refuses fails after the database file exists: half a static S3 key pair with
  // InvalidArgument, anything else as a fatal Backend error of origin content.
  //   plain:     VerifyingStore(object store)
  //   packed:    VerifyingStore(PackStore(object store, LocalCasStore at index_dir))
  //   cached:    cached_content(object store, cache)
  //   encrypted: open_encrypted over the object store
  static Result<Workspace> open_s3(const std::string& db_path, const content::S3Config& cfg);
  static Result<Workspace> open_s3_packed(const std::string& db_path, const content::S3Config& cfg,
                                          const std::string& index_dir);
  static Result<Workspace> open_s3_cached(const std::string& db_path, const content::S3Config& cfg,
                                          const content::CacheConfig& cache);
  static Result<Workspace> open_s3_encrypted(const std::string& db_path,
                                             const content::S3Config& cfg,
                                             std::string_view passphrase);
  static Result<Workspace> open_gcs(const std::string& db_path, const content::GcsConfig& cfg);
  static Result<Workspace> open_gcs_packed(const std::string& db_path,
                                           const content::GcsConfig& cfg,
                                           const std::string& index_dir);
  static Result<Workspace> open_gcs_cached(const std::string& db_path,
                                           const content::GcsConfig& cfg,
                                           const content::CacheConfig& cache);
  static Result<Workspace> open_gcs_encrypted(const std::string& db_path,
                                              const content::GcsConfig& cfg,
                                              std::string_view passphrase);

  // The PostgreSQL openers: the store from the connection string dsn (parsed, nothing dialled;
  // the first connection is taken by first-open initialisation), kept in the handle. open_pg
  // opens its LocalCasStore at cas_dir first and connects second; every other builds the store
  // first, then the content stack exactly as its SQLite counterpart does.
  static Result<Workspace> open_pg(const std::string& dsn, const std::string& cas_dir);
  static Result<Workspace> open_pg_s3(const std::string& dsn, const content::S3Config& cfg);
  static Result<Workspace> open_pg_s3_packed(const std::string& dsn, const content::S3Config& cfg,
                                             const std::string& index_dir);
  static Result<Workspace> open_pg_s3_cached(const std::string& dsn, const content::S3Config& cfg,
                                             const content::CacheConfig& cache);
  static Result<Workspace> open_pg_s3_encrypted(const std::string& dsn,
                                                const content::S3Config& cfg,
                                                std::string_view passphrase);
  static Result<Workspace> open_pg_gcs(const std::string& dsn, const content::GcsConfig& cfg);
  static Result<Workspace> open_pg_gcs_packed(const std::string& dsn, const content::GcsConfig& cfg,
                                              const std::string& index_dir);
  static Result<Workspace> open_pg_gcs_cached(const std::string& dsn, const content::GcsConfig& cfg,
                                              const content::CacheConfig& cache);
  static Result<Workspace> open_pg_gcs_encrypted(const std::string& dsn,
                                                 const content::GcsConfig& cfg,
                                                 std::string_view passphrase);
  // open (or open_encrypted, given a passphrase) over the PostgreSQL store, which the handle then
  // keeps for the methods that need it.
  static Result<Workspace> open_pg_store(std::shared_ptr<postgres::PostgresMetadataStore> store,
                                         content::ContentStoreRef content,
                                         std::optional<std::string_view> passphrase);

  // The read-cache stack over remote: VerifyingStore(TieredStore(LocalCasStore at cache.dir,
  // remote)) with both bounds set, its index rebuilt from the cache directory and trimmed to the
  // bounds. Io when the cache directory cannot be created; the listing's error otherwise.
  static Result<content::ContentStoreRef> cached_content(content::ContentStoreRef remote,
                                                         const content::CacheConfig& cache);

  // The salt sidecar of inner (created once with 16 random bytes), the Argon2id key of the
  // passphrase, the key check (InvalidArgument "wrong passphrase: ..." when the store was written
  // under another key, see content::encrypted_content), then open over
  // VerifyingStore(EncryptedStore(inner)). Inner-store errors unchanged.
  static Result<Workspace> open_encrypted(std::shared_ptr<MetadataStore> meta,
                                          content::ContentStoreRef inner,
                                          std::string_view passphrase);

  // A handle on the named workspace of the same store, created on first use: shares the content
  // store, the clock and the metadata connection (or pool); its own metadata handle, root and
  // permission cache. InvalidArgument "invalid workspace name: {:?}" for a refused name. Two
  // callers creating one new name at once both end on the one workspace.
  Result<Workspace> workspace(std::string_view name) const;

  // ---- Accessors ------------------------------------------------------------------------------

  // The inode at path (Fs::stat).
  Result<Inode> stat(std::string_view path) const;
  // The PostgreSQL store, or InvalidArgument naming the calling method when there is none.
  Result<std::shared_ptr<postgres::PostgresMetadataStore>> require_pg(
      std::string_view method) const;

  // ---- Change feed ----------------------------------------------------------------------------

  // Appends one event with the current branch (none when HEAD is detached, absent or unreadable)
  // and the engine clock's time. Never fails: every error is dropped.
  void emit(std::optional<std::int64_t> actor, std::optional<std::int64_t> session,
            std::string_view kind, std::string_view path,
            std::optional<std::string_view> detail) const noexcept;
  // The branch HEAD names ("ref:" and the name), none when detached or absent.
  Result<std::optional<std::string>> current_branch() const;

  // ---- Files ----------------------------------------------------------------------------------

  // Fs::write, then one "write" event with the path as passed.
  Result<void> write(std::string_view path, const Bytes& data) const;

  // ---- Host files, tree changes and path locks (workspace.cc) --------------------------------
  //
  // Each is the engine operation followed, on success only, by its one event; the paths and
  // texts in the event are the caller's, exactly as passed.

  // engine::write_reader, then a "write" event.
  Result<void> write_reader(std::string_view path, HostFile source) const;
  // Fs::mkdir_p, then a "mkdir" event (also when nothing was made).
  Result<void> mkdir_p(std::string_view path) const;
  // Fs::remove (never trashed), then a "remove" event.
  Result<void> remove(std::string_view path) const;
  // Fs::rename, then a "rename" event of from with the detail to.
  Result<void> rename(std::string_view from, std::string_view to) const;
  // Fs::symlink, then a "symlink" event of linkpath with the detail target.
  Result<void> symlink(std::string_view target, std::string_view linkpath) const;
  // engine::lock / engine::unlock; a "lock" / "unlock" event with the detail owner only when the
  // flag is true.
  Result<bool> lock(std::string_view path, std::string_view owner) const;
  Result<bool> unlock(std::string_view path, std::string_view owner) const;

  // ---- Versioning (versioning.cc) --------------------------------------------------------------
  //
  // The engine operation, then on success the one event the operation appends: "commit" (detail
  // the message), "branch" (the new branch's name) or "checkout" (the branch), all at "/". The
  // attributed forms carry the context's actor and session into the event.

  Result<Hash> commit(std::string_view author, std::string_view message) const;
  Result<Hash> commit_as(const WriteCtx& ctx, std::string_view author,
                         std::string_view message) const;
  Result<void> create_branch_as(const WriteCtx& ctx, std::string_view name) const;
  Result<void> checkout_as(const WriteCtx& ctx, std::string_view branch) const;
  // Fs::merge; appends no event.
  Result<MergeOutcome> merge(const Hash& theirs, std::string_view author,
                             std::string_view message) const;
  // The branch of exactly that name among Fs::list_branches (NotFound "branch {}" otherwise),
  // merged with Fs::merge; no message means "merge {branch}".
  Result<MergeOutcome> merge_branch(std::string_view branch, std::string_view author,
                                    std::optional<std::string_view> message) const;

  // ---- Attributed writes and tree changes (attributed.cc) ------------------------------------
  //
  // The engine's attributed operation, then on success one event carrying ctx's actor and
  // session, the paths and texts exactly as passed.

  // Fs::write_as (no permission, policy or attribution-requirement check), then "write".
  Result<void> write_as(const WriteCtx& ctx, std::string_view path, const Bytes& data) const;
  // Fs::write_as_blamed, then "write".
  Result<void> write_as_blamed(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                               std::span<const attribution::BlameRun> spans) const;
  // engine::write_reader_as, then "write".
  Result<void> write_reader_as(const WriteCtx& ctx, std::string_view path, HostFile source) const;
  // Fs::mkdir_as, then "mkdir" (also when nothing was made).
  Result<void> mkdir_as(const WriteCtx& ctx, std::string_view path) const;
  // Fs::rename_as, then "rename" of from with the detail to.
  Result<void> rename_as(const WriteCtx& ctx, std::string_view from, std::string_view to) const;
  // Fs::symlink_as, then "symlink" of linkpath with the detail target.
  Result<void> symlink_as(const WriteCtx& ctx, std::string_view target,
                          std::string_view linkpath) const;
  // Fs::revert_session / Fs::revert_session_as; no event.
  Result<std::vector<std::string>> revert_session(std::int64_t actor, std::int64_t session,
                                                  std::optional<std::string_view> prefix) const;
  Result<std::vector<std::string>> revert_session_as(const WriteCtx& ctx, std::int64_t actor,
                                                     std::int64_t session,
                                                     std::optional<std::string_view> prefix) const;
 private:
  pid_t opened_in_;
};

}  // namespace vantrel::sdk
