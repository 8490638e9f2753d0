// Fs: the engine of the workspace filesystem. One value binds a metadata store handle (bound to
// one workspace), a content store, a clock, a permission cache and the workspace's root inode;
// every operation on the tree is an operation of Fs and reaches the stores only through these
// members. Other subsystems add their operations to this class under their own headings below
// and define them in their own folders.
//
// Ownership. All five members are shared: copying an Fs shares them, and the stores live as long
// as their last holder. Fs holds no lock and no state of its own.
//
// Threads. Any number of threads may use one Fs (or copies of it) at once. Operations are plain
// synchronous calls that block their worker thread on store I/O; chunk transfers fan out to the
// runtime's io pool. Cancellation is cooperative: a body checks rt::CancelToken::current() before
// a metadata transaction begins, before it commits and between chunk transfers, and a cancelled
// body returns VantrelError::cancelled() with any open transaction rolled back.
//
// Paths are absolute texts: cut at '/', empty pieces dropped, "." and ".." refused (never
// interpreted), symbolic links never followed. Errors name the path as the caller gave it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/content_store.h"
#include "core/acl_cache.h"
#include "core/body_stream.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/host_file.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/types.h"

namespace vantrel {

namespace engine {

// The newest metadata schema version this build reads.
inline constexpr std::int64_t kMaxSchemaVersion = 20;
// Passes of look-up, create-or-replace and commit that one write attempt may lose to concurrent
// creators of the same name before it gives up with Conflict.
inline constexpr int kCreatorPasses = 16;
// Configuration keys of the workspace limits.
inline constexpr std::string_view kQuotaBytesKey = "quota.bytes";
inline constexpr std::string_view kQuotaInodesKey = "quota.inodes";

// A workspace limit's stored text as a number: an optional '+', then decimal digits only, within
// 64 bits. Anything else (empty, '-', spaces, overflow) means no limit.
std::optional<std::uint64_t> parse_limit(std::string_view text);

}  // namespace engine

// The content address of a body: its manifest's hash (none for an empty body) and its length.
struct StoredBody {
  std::optional<Hash> content;
  std::uint64_t size = 0;

  friend bool operator==(const StoredBody&, const StoredBody&) = default;
};

// The two optional limits of a workspace.
struct Quota {
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> inodes;

  friend bool operator==(const Quota&, const Quota&) = default;
};

// What Fs::probe found on each side; one side's failure never stands in for the other's result.
struct ProbeReport {
  Result<void> metadata;
  Result<void> content;
};

// The directory that holds a path's last component, and that component (a slice of the caller's
// path text: valid while that text is).
struct ParentName {
  std::int64_t parent = 0;
  std::string_view name;
};

// A regular file opened for a range read: its manifest (none for a file without content) and the
// body size the manifest gives (0 without one).
struct RangeSource {
  std::optional<Manifest> manifest;
  std::uint64_t size = 0;
};

class Fs {
 public:
  std::shared_ptr<MetadataStore> meta;
  content::ContentStoreRef content;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<AclCache> acl;
  std::int64_t root = kRootIno;

  Fs(std::shared_ptr<MetadataStore> meta_store, content::ContentStoreRef content_store,
     std::shared_ptr<const Clock> clock_source, std::shared_ptr<AclCache> acl_cache,
     std::int64_t root_ino);

  // ---- Handle and first-open initialisation (engine.cc) ---------------------------------------

  // A handle on the default workspace: root 1, the system clock, a new empty permission cache.
  static Fs new_(std::shared_ptr<MetadataStore> meta_store, content::ContentStoreRef content_store);
  // A handle on another workspace of the same stores: the given metadata handle (already bound to
  // that workspace) and root, this handle's content store and clock, a new empty cache. Neither
  // argument is checked.
  Fs rebind(std::shared_ptr<MetadataStore> meta_store, std::int64_t root_ino) const;

  // The components of an absolute path, as slices of it. InvalidPath "path must be absolute: {}"
  // or "invalid path component: {:?}". "/" and "//" give none (the root). Touches no store.
  static Result<std::vector<std::string_view>> split(std::string_view path);

  // First-open initialisation: stamps or checks the content store's format descriptor, refuses a
  // metadata schema newer than this build, applies pending migrations, and gives the workspace
  // its default "HEAD" (-> main) and "versioning" ("native") when they are missing. Not retried;
  // steps already done stay done when a later one fails.
  Result<void> init() const;
  // Pings both stores concurrently and reports each side's outcome. Never fails as a whole.
  ProbeReport probe() const;

  // ---- Path resolution and namespace reads (resolve.cc) ---------------------------------------
  //
  // One metadata lookup per component from root, outside any transaction, without cache.

  // The inode a path names. A missing component (also one below a file or link): NotFound (path).
  Result<std::int64_t> resolve(std::string_view path) const;
  // The directory holding the last component, and that component. The root: InvalidPath
  // "no basename in {}". The parent's kind is not tested.
  Result<ParentName> resolve_parent(std::string_view path) const;
  // Nothing when ino is a directory; NotFound "ino {}" when gone; NotADirectory "ino {}".
  Result<void> ensure_dir(std::int64_t ino) const;
  // The inode of an existing non-directory entry (a file or a symbolic link, not followed); none
  // when the name is free. A directory: IsADirectory (path); an entry whose inode is gone:
  // NotFound (path).
  Result<std::optional<std::int64_t>> lookup_file(std::int64_t parent, std::string_view name,
                                                  std::string_view path) const;
  // Inside the caller's transaction: a new empty regular file (0o100644, uid 0, gid 0) entered
  // as (parent, name). AlreadyExists when another writer took the name; the caller rolls back.
  Result<std::int64_t> create_file_in(MetaTxn& txn, std::int64_t parent,
                                      std::string_view name) const;
  // The directory's entries ordered by name (the store's byte order).
  Result<std::vector<DirEntry>> ls(std::string_view path) const;
  Result<Inode> stat(std::string_view path) const;
  // The target of the link at path; InvalidArgument "{} is not a symlink" when it has none.
  Result<std::string> readlink(std::string_view path) const;

  // ---- Body storage (body_store.cc) -----------------------------------------------------------
  //
  // Bodies are cut with the engine's fixed chunking, each chunk put under its hash (at most
  // engine::upload_concurrency() puts in flight), a manifest put, and the store flushed, so no
  // inode can name a body that is not durable. Only the content store is touched; objects put
  // before a failure stay, unreferenced, until garbage collection.

  // An empty body puts nothing and does not flush: (none, 0). Chunks are slices of body.
  Result<StoredBody> store_body(const Bytes& body) const;
  // Stores the rest of an open host file without holding it in memory: a reader on the worker
  // pool cuts it and hands chunks to the uploads through a bounded channel. The source must be
  // a regular file (InvalidArgument "source of {} is not a regular file" for FIFOs, sockets and
  // devices, with label); a read failure is Content "chunker error: ...". label names the import
  // in messages. Flushes also for an empty file. No quota check: the caller checks it once the
  // size is known.
  Result<StoredBody> stream_body(HostFile file, std::string_view label) const;
  // Puts (and flushes) the 17-byte manifest of an empty body; the same hash in every store.
  Result<Hash> store_empty_manifest() const;

  // ---- Usage and quotas (stats.cc) ------------------------------------------------------------
  //
  // Checked outside the writer's transaction and before it stores anything: two writers that
  // both pass may together exceed a limit.

  Result<Quota> quota() const;
  Result<Usage> usage() const;
  // The growth of writing new_len bytes at path (a path that does not resolve counts as a new
  // file), checked against the limits. Does not resolve when no limit is set.
  Result<void> check_quota_for_path(std::string_view path, std::uint64_t new_len) const;
  Result<void> check_quota_for_ino(std::int64_t ino, std::uint64_t new_len) const;
  // replaced: the size of the body being replaced, none for a new file.
  Result<void> check_quota_delta(std::optional<std::uint64_t> replaced,
                                 std::uint64_t new_len) const;
  // TooLarge when usage plus growth would pass a limit (bytes checked first); reaching it is fine.
  Result<void> check_quota(std::uint64_t byte_growth, std::uint64_t inode_growth) const;

  // ---- Whole-file write (write.cc) ------------------------------------------------------------

  // Gives path the whole new body: creates a regular file when the name is free, else replaces
  // the existing file's body unconditionally (the last commit wins). The parent must exist. The
  // body is stored first; then one short transaction points the inode at it. Racing creators:
  // up to engine::kCreatorPasses passes, then Conflict "{}: too many concurrent creators".
  // Retried as a whole on transient backend errors (label "write"). A symbolic link at path is
  // refused with InvalidArgument "{} is a symlink".
  Result<void> write(std::string_view path, const Bytes& body) const;

  // ---- Body reading and ranges (read.cc) ------------------------------------------------------
  //
  // Reads take no lock and no transaction; a path read uses the manifest its inode named when
  // read, so it returns one whole version even while a writer replaces the body. A failed read
  // returns nothing partial.

  // The manifest stored under hash (ContentMissing, or the decoder's errors).
  Result<Manifest> load_manifest(const Hash& hash) const;
  // The chunks of the manifest in order, one item per entry.
  BodyStream content_stream(Manifest manifest) const;
  // The whole body of a manifest.
  Result<Bytes> content_bytes(const Hash& hash) const;
  // The whole body of a regular file. A directory: IsADirectory; a link: InvalidArgument
  // "{} is a symlink". A file without content reads empty without touching the content store.
  Result<Bytes> read(std::string_view path) const;
  // The bytes of [offset, offset + length) that exist (the end saturating). Anything but a regular
  // file: InvalidArgument "{} is not a regular file". An empty range fetches no chunk.
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length) const;
  // The covering pieces of a range of the manifest, one item per covering entry.
  BodyStream read_range_stream(Manifest manifest, std::uint64_t offset, std::uint64_t length) const;
  // A regular file's manifest (none without content), refusing what read refuses.
  Result<std::optional<Manifest>> open_for_stream(std::string_view path) const;
  Result<RangeSource> open_for_range(std::string_view path) const;

  // The whole body a manifest describes (the body reader of versioning, trash restore and
  // attribution): exactly the concatenation of its chunks in manifest order.
  Result<Bytes> read_body(const Hash& hash) const;

 private:
  // The existing non-directory inode at (parent, name), read once; see lookup_file.
  Result<std::optional<Inode>> lookup_file_inode(std::int64_t parent, std::string_view name,
                                                 std::string_view path) const;
  // The inode a path names, NotFound (path) when it vanished after resolution.
  Result<Inode> resolve_inode(std::string_view path) const;
  // One attempt of write.
  Result<void> write_attempt(std::string_view path, const Bytes& body) const;
  Result<void> check_store_format() const;
  Result<void> init_versioning() const;
};

}  // namespace vantrel
