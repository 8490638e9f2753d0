// Fs: the engine of the workspace filesystem. One value binds a metadata store handle (bound to
// one workspace), a content store, a clock, a permission cache and the workspace's root inode;
// every operation on the tree is an operation of Fs and reaches the stores only through these
// members. Other subsystems add their operations to this class under their own headings below
// and define them in their own folders.
//
// Ownership. All five members are shared: copying an Fs shares them, and the stores live as long
// as their last holder. Fs holds no lock and no state of its own beyond the manifest and chunk
// caches, whose entries can never go stale (manifests and chunks are content-addressed).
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
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/acl_cache.h"
#include "core/blame.h"
#include "core/body_stream.h"
#include "core/bytes.h"
#include "core/chunk_cache.h"
#include "core/clock.h"
#include "core/content_store.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/host_file.h"
#include "core/manifest_cache.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/types.h"

namespace vantrel {

namespace coedit {
class CoeditDoc;
class CoeditTreeDoc;
struct TreeSpan;
}  // namespace coedit

namespace engine {

// The newest metadata schema version this build reads.
inline constexpr std::int64_t kMaxSchemaVersion = 22;
// Passes of look-up, create-or-replace and commit that one write attempt may lose to concurrent
// creators of the same name before it gives up with Conflict.
inline constexpr int kCreatorPasses = 16;
// Configuration keys of the workspace limits.
inline constexpr std::string_view kQuotaBytesKey = "quota.bytes";
inline constexpr std::string_view kQuotaInodesKey = "quota.inodes";

// A workspace limit's stored text as a number: an optional '+', then decimal digits only, within
// 64 bits. Anything else (empty, '-', spaces, overflow) means no limit.
std::optional<std::uint64_t> parse_limit(std::string_view text);
// Whether error is a refusal of Fs::check_quota (bytes or inodes), which a front end may report
// as such (NFS: NFS3ERR_DQUOT) rather than as a failure.
bool is_quota_refusal(const VantrelError& error);

// ---- Namespace changes, trash and the inode-addressed layer -----------------------------------

// Configuration key of the workspace's trash retention, in seconds.
inline constexpr std::string_view kTrashRetentionKey = "trash.retention_secs";
// The most inodes an ancestry walk examines (a rename's cycle check, the rebuild of a directory's
// path) before the tree counts as corrupt.
inline constexpr std::uint64_t kMaxAncestry = 4096;
// Length of the zero blocks a hole is made of: the largest chunk.
inline constexpr std::uint64_t kHoleBlock = 262144;
// The largest manifest a hole may leave (a resize, or a write past the end): 256 MiB of manifest,
// 7,456,539 entries, about 1.8 TiB of zero blocks. The chunk list is built in memory before it is
// sealed, so a larger hole is refused with TooLarge before anything is allocated, long before the
// format's own limit (Manifest::kMaxEntries).
inline constexpr std::uint64_t kMaxHoleManifestBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kMaxHoleEntries =
    (kMaxHoleManifestBytes - Manifest::kHeaderSize) / Manifest::kEntrySize;
static_assert(kMaxHoleEntries == 7'456'539 && kMaxHoleEntries < Manifest::kMaxEntries);
// Compare-and-set attempts of an inode-addressed resize before it gives up with Conflict.
inline constexpr int kCasAttempts = 16;

// The retention a stored text gives: an optional sign, then decimal digits only, within a signed
// 64-bit number, and above 0. Anything else (absent, 0, negative, not a number) means trash off.
std::optional<std::int64_t> parse_retention(std::string_view text);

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

// Storage for a body of a known size, chosen by the caller of a read: the Bytes that will own the
// result and its first byte, writable until the read returns. A Python caller hands out the
// inside of the bytes object it will return, so the chunks land there without a further copy.
struct BodyBuffer {
  Bytes bytes;
  std::uint8_t* data = nullptr;
};
using BodyAllocator = std::function<Result<BodyBuffer>(std::size_t size)>;
// Uncleared heap storage (the allocator of the reads that take none).
Result<BodyBuffer> heap_body_buffer(std::size_t size);

// One page of a directory listing with each entry's inode, for the network file server.
struct VfsDirPage {
  std::vector<std::pair<DirEntry, Inode>> entries;
  bool end = false;  // fewer entries than asked for remained after the cursor
};

// ---- Filesystem statistics and blame ranges -----------------------------------------------------

// The figures a mounted file system answers to statfs(2): capacity and free space in 4096-byte
// blocks (a partial block counts as one), and inode capacity. Derived from usage and limits.
struct FsStat {
  std::uint64_t total_blocks = 0;
  std::uint64_t free_blocks = 0;
  std::uint64_t total_inodes = 0;
  std::uint64_t free_inodes = 0;
  std::uint32_t block_size = 4096;

  friend bool operator==(const FsStat&, const FsStat&) = default;
};

namespace engine {

// The block size statfs reports.
inline constexpr std::uint32_t kStatfsBlockSize = 4096;
// Without a byte limit the reported capacity stays this far above the bytes used, and never
// falls below kStatfsMinBytes; the same for inodes.
inline constexpr std::uint64_t kStatfsHeadroomBytes = std::uint64_t(16) << 30;
inline constexpr std::uint64_t kStatfsMinBytes = std::uint64_t(1) << 40;
inline constexpr std::uint64_t kStatfsHeadroomInodes = 4194304;
inline constexpr std::uint64_t kStatfsMinInodes = 268435456;

// The statfs figures of a workspace with this usage and these limits (saturating arithmetic).
FsStat fs_stat_of(const Usage& used, const Quota& limits);

}  // namespace engine

// One attributed byte range of a file's current body: who wrote bytes [byte_start, byte_end) and
// the 1-based lines holding its first and last byte.
struct BlameRange {
  Actor actor;
  std::optional<std::int64_t> session;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;
  std::uint32_t line_start = 0;
  std::uint32_t line_end = 0;

  friend bool operator==(const BlameRange&, const BlameRange&) = default;
};

// Work that commits with a write or not at all: an accepted suggestion is resolved in the
// transaction that lands it, so that of two reviewers exactly one lands it. `first` runs right
// after the transaction begins, `last` right before it commits; an error of either rolls the
// write back and is returned as it is.
struct TxnHooks {
  std::function<Result<void>(MetaTxn&)> first;
  std::function<Result<void>(MetaTxn&)> last;
  // Runs right before `last`, told the inode the write landed on.
  std::function<Result<void>(MetaTxn&, std::int64_t ino)> landed;
};

// Work that lands with the entry a creating call makes: it runs in the transaction that makes
// the entry, right before that commits, told the new inode; its error rolls the entry back.
using TxnMade = std::function<Result<void>(MetaTxn&, std::int64_t ino)>;

// A check that runs first inside each transaction a call acts in (the grants a checked call
// judged, confirmed there: acl::Judged::confirming); its error rolls that transaction back and is
// the call's. Empty: nothing runs.
using TxnCheck = std::function<Result<void>(MetaTxn&)>;

// What an attributed write must find in place before it replaces a file's content.
struct WriteBase {
  enum class Rule : std::uint8_t {
    Observed,   // the content hash read earlier in the same attempt (none: new or empty file)
    Expected,   // `expected` (none: the file had no content, absent or empty)
    Overwrite,  // nothing: the new content replaces whatever is there
    Create,     // no entry at all: an existing name fails with AlreadyExists
  };
  Rule rule = Rule::Observed;
  std::optional<Hash> expected;
  const TxnHooks* hooks = nullptr;  // run in the write's transaction; the caller keeps them alive
  // Missing parent directories are created in the write's own transaction, so a write that fails
  // leaves none of them behind.
  bool make_parents = false;

  static WriteBase observed() { return WriteBase{Rule::Observed, std::nullopt}; }
  static WriteBase expecting(std::optional<Hash> hash) {
    return WriteBase{Rule::Expected, std::move(hash)};
  }
  static WriteBase overwrite() { return WriteBase{Rule::Overwrite, std::nullopt}; }
  static WriteBase create() { return WriteBase{Rule::Create, std::nullopt}; }
  WriteBase with(const TxnHooks* txn_hooks) const {
    WriteBase out = *this;
    out.hooks = txn_hooks;
    return out;
  }
  WriteBase making_parents() const {
    WriteBase out = *this;
    out.make_parents = true;
    return out;
  }
};

// The grant generation a decision read and the switches that belong to it.
struct AclView {
  std::uint64_t generation = 0;
  AclSettings settings;
};

// ---- Versioning ---------------------------------------------------------------------------------

// The history objects (versioning/commit_object.h, versioning/tree_object.h).
struct Commit;
struct Tree;
// The values of the history views and of branch work (versioning/history.h).
struct DiffEntry;
struct CommitInfo;
struct MaterializePlan;
struct WorkingTreeUpdate;
struct Conflict;
struct MergeOutcome;
// The objects a checkout or merge read while planning, kept across its attempts
// (versioning/object_memo.h), and what one merge came to (versioning/merge.cc).
class ObjectMemo;
namespace acl {
struct Asked;
struct Judged;
}  // namespace acl
struct MergeWork;
// What a call that makes a commit reachable takes back into use first (versioning/take_back.h).
namespace versioning {
class TakeBack;
class WalkedFiles;
}  // namespace versioning

// Path ("/a/b") to the address a file or link holds there: its manifest, or its target text's.
using PathMap = std::map<std::string, Hash>;
// The open live co-editing markers by path.
using LiveMap = std::map<std::string, LiveDoc>;

// A workspace's versioning mode, from its configuration key "versioning". Git behaves as Native.
enum class VersioningMode : std::uint8_t { Off = 0, Native = 1, Git = 2 };

// "off", "native", "git".
std::string_view to_string(VersioningMode mode);

namespace engine {

namespace detail {
// What a removal keeps of what it removes (core/namespace_passes.h).
struct RemovalCapture;
}  // namespace detail

// The mode a stored "versioning" value gives, by exact byte comparison: "off" is Off, "git" is
// Git, anything else (absent, "native", "OFF", " off", "") is Native.
VersioningMode parse_versioning_mode(std::optional<std::string_view> value);

}  // namespace engine

// ---- Maintenance ------------------------------------------------------------------------------

// The byte sink a dump writes, the line source a load reads and a load's result
// (maintenance/dump.h).
class DumpSink;
class DumpLines;
struct LoadReport;

// One pass over the content store and what a rebuild recovers (maintenance/rebuild.h).
struct ContentScan;
struct RebuildReport;

// What a garbage-collection run did (maintenance/gc.cc).
struct GcStats {
  std::uint64_t reachable = 0;        // distinct hashes in the mark set
  std::uint64_t deleted = 0;          // objects the sweep deleted
  std::uint64_t bytes_freed = 0;      // their sizes as the content store reported them
  std::uint64_t skipped_young = 0;    // unmarked, younger than the grace
  std::uint64_t skipped_undated = 0;  // unmarked, no age known

  friend bool operator==(const GcStats&, const GcStats&) = default;
};

// The grace gc() uses, the smallest non-zero grace accepted (the age at which a put re-dates an
// object it deduplicates onto), and the age past which a lease row is taken over.
inline constexpr std::uint64_t kGcDefaultGraceSecs = 600;
inline constexpr std::uint64_t kGcGraceFloorSecs = 60;
inline constexpr std::int64_t kGcLeaseStaleSecs = 3600;
// A repack holds the same row under an owner starting "repack-", renewed every
// kRepackLeaseRenewSecs beside the run; it stops once it could not renew for
// kRepackLeaseGiveUpSecs, and its row is taken over once unrenewed for kRepackLeaseStaleSecs: past
// that give-up plus the longest a deletion it signed before stopping may still reach an object
// store (150 s), with room for clocks that differ between hosts.
inline constexpr std::int64_t kRepackLeaseRenewSecs = 5;
inline constexpr std::int64_t kRepackLeaseGiveUpSecs = 30;
inline constexpr std::int64_t kRepackLeaseStaleSecs = 240;
// The lease row's path in the lock table (not absolute, so never a user's lock).
inline constexpr std::string_view kGcLeasePath = "vantrel:gc-lease";

// ---- Review queue -------------------------------------------------------------------------------

// What a reviewer compares: the text the path holds and the text a suggestion would make of it
// (none for a proposed deletion). A body that is not UTF-8 reads as the one line "binary body:
// {size} bytes, content {hash}", and a missing body opposite it as "no body".
struct SuggestionTexts {
  std::string base;
  std::optional<std::string> proposed;

  friend bool operator==(const SuggestionTexts&, const SuggestionTexts&) = default;
};

// Where a policy-governed edit went: landed (no id) or queued as the suggestion with this id.
struct RoutedEdit {
  std::optional<std::int64_t> suggestion_id;

  bool wrote() const { return !suggestion_id.has_value(); }
  friend bool operator==(const RoutedEdit&, const RoutedEdit&) = default;
};

class Fs {
 public:
  std::shared_ptr<MetadataStore> meta;
  content::ContentStoreRef content;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<AclCache> acl;
  std::int64_t root = kRootIno;
  // Decoded manifests by content hash, shared by copies of this handle and by rebind.
  std::shared_ptr<engine::ManifestCache> manifests;
  // Verified chunks for range and NFS reads, shared the same way; used only over a content store
  // that verifies what it reads.
  std::shared_ptr<engine::ChunkCache> chunk_cache;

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
  // The same entry's inode, read once.
  Result<std::optional<Inode>> lookup_file_inode(std::int64_t parent, std::string_view name,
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
  // inode can name a body that is not durable. Then every object the body names is taken back
  // into use (engine::detail::keep_named): the caller commits right away, and no collection
  // whose mark began before that commit may delete any of them. Only the content store is
  // touched; objects put before a failure stay, unreferenced, until garbage collection.

  // An empty body puts nothing and does not flush: (none, 0). Chunks are slices of body.
  Result<StoredBody> store_body(const Bytes& body) const;
  // Stores the rest of an open host file without holding it in memory: a reader on the worker
  // pool cuts it and hands chunks to the uploads through a bounded channel. The source must be
  // a regular file (InvalidArgument "source of {} is not a regular file" for FIFOs, sockets and
  // devices, with label); a read failure is Content "chunker error: ...". label names the import
  // in messages. Flushes also for an empty file. No quota check: the caller checks it once the
  // size is known. A chunk collected before its import ends is ContentMissing (its bytes are no
  // longer in hand).
  Result<StoredBody> stream_body(HostFile file, std::string_view label) const;
  // Puts (and flushes) the 17-byte manifest of an empty body; the same hash in every store.
  Result<Hash> store_empty_manifest() const;

  // ---- Usage and quotas (usage.cc) ------------------------------------------------------------
  //
  // Checked outside the writer's transaction and before it stores anything: two writers that
  // both pass may together exceed a limit. Every call that makes an inode checks one more (file
  // writes, directories, links and the inode-addressed creates the NFS server uses); a hard link
  // makes none.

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
  // The same, decoded once into runs (a hole costs a few) and then kept in this handle's manifest
  // cache; callers asking for one manifest at once share one fetch.
  Result<std::shared_ptr<const engine::CachedManifest>> cached_manifest(const Hash& hash) const;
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
  // The same two, assembled in storage from alloc, asked once for the result's exact size (not
  // at all for an empty result). Chunks a range covers whole are fetched straight into it.
  Result<Bytes> read(std::string_view path, const BodyAllocator& alloc) const;
  Result<Bytes> read_range(std::string_view path, std::uint64_t offset, std::uint64_t length,
                           const BodyAllocator& alloc) const;
  // The same two of a file already looked up at path (the inode stat gave): what they
  // refuse and read after their look-up, without reading the tree again.
  Result<Bytes> read_file(const Inode& inode, std::string_view path,
                          const BodyAllocator& alloc) const;
  Result<Bytes> read_file_range(const Inode& inode, std::string_view path, std::uint64_t offset,
                                std::uint64_t length, const BodyAllocator& alloc) const;
  // Bytes [offset, offset + length) of the body whose manifest is stored under hash (the end
  // saturating), the road of range and NFS reads. Over a content store that verifies its reads,
  // chunks come from this handle's chunk cache when they are there and enter it when fetched, and
  // a read that starts where the previous read of the same body ended has the chunks after it
  // fetched ahead. Every fetch from the store is still verified by the store.
  Result<Bytes> read_body_range(const Hash& hash, std::uint64_t offset, std::uint64_t length,
                                const BodyAllocator& alloc) const;
  // The body of the manifest handed to sink in order, in pieces of a few MiB, each assembled by
  // parallel fetches (whole chunks, straight into the piece) while sink takes the one before; the
  // number of bytes handed over. The first error of a fetch or of sink ends it.
  using BodySink = std::function<Result<void>(std::span<const std::uint8_t>)>;
  Result<std::uint64_t> export_body(const Manifest& manifest, const BodySink& sink) const;
  // The covering pieces of a range of the manifest, one item per covering entry.
  BodyStream read_range_stream(Manifest manifest, std::uint64_t offset, std::uint64_t length) const;
  // A regular file's manifest (none without content), refusing what read refuses.
  Result<std::optional<Manifest>> open_for_stream(std::string_view path) const;
  Result<RangeSource> open_for_range(std::string_view path) const;

  // The whole body a manifest describes (the body reader of versioning, trash restore and
  // attribution): exactly the concatenation of its chunks in manifest order.
  Result<Bytes> read_body(const Hash& hash) const;

  // ---- Directories and symbolic links (dirs.cc) -----------------------------------------------
  //
  // Metadata only; these never touch the content store. A removal or move whose entry changed
  // between its reads and its transaction (another writer removed or replaced it) reads again, up
  // to engine::kCreatorPasses times, then Conflict "{}: too many concurrent changes".

  // The directory path names, with every missing ancestor made (0o40755, uid 0, gid 0). Each new
  // directory commits in a transaction of its own; one that another writer made first is adopted,
  // and those made before a failure stay. Not retried. An existing component that is not a
  // directory: NotADirectory (path); an entry whose inode is gone: NotFound (path). check runs
  // first in each of those transactions. With made, the last component must be new (an entry
  // already there, or made first by another writer: AlreadyExists (path)) and made lands with it.
  Result<std::int64_t> mkdir_p(std::string_view path, const TxnCheck& check = {},
                               const TxnMade& made = {}) const;
  // A new symbolic link at path holding target exactly as given (never checked or followed). The
  // parent must exist as a directory; any existing name: AlreadyExists (path), or AlreadyExists
  // (the name) when another writer took it during the transaction. Retried (label "symlink").
  // check runs first in the link's transaction, made (when given) last.
  Result<std::int64_t> symlink(std::string_view target, std::string_view path,
                               const TxnCheck& check = {}, const TxnMade& made = {}) const;
  // Removes an empty directory: NotFound, NotADirectory, NotEmpty (path). Entries added during
  // the transaction are seen by its childless deletion, which rolls back with NotEmpty.
  Result<void> rmdir(std::string_view path) const;

  // ---- Remove (remove.cc) ---------------------------------------------------------------------

  // Takes one name out of the tree: a file or link loses one link (its inode row, link target and
  // attributes go at 0), an empty directory goes as by rmdir. Not recursive, captures no trash,
  // never touches the content store, changes no time stamp. The transaction removes the entry
  // only while it still names the inode that was read, so two removes of one name cannot both lower
  // the count. An entry that names an inode which no longer exists (left so by a fault) is removed
  // alone. Retried (label "remove").
  Result<void> remove(std::string_view path) const;

  // ---- Rename (rename.cc) ---------------------------------------------------------------------

  // Moves the entry at from to to in one transaction (a directory takes its subtree along). An
  // existing destination is replaced: a non-directory only by a non-directory (else
  // IsADirectory (to)), a directory only by a directory and only while empty (NotADirectory /
  // NotEmpty (to)). A destination that already names the source's inode succeeds unchanged.
  // Moving a directory into itself or below: InvalidArgument "cannot move a directory inside
  // itself"; an ancestry above engine::kMaxAncestry inodes: Corrupt. Retried (label "rename").
  Result<void> rename(std::string_view from, std::string_view to) const;
  // What a checked move asks inside the move's own transaction, given the inode it moves.
  using MoveCheck = std::function<Result<void>(MetaTxn& txn, std::int64_t moved)>;

  // ---- Trash (trash.cc) -----------------------------------------------------------------------
  //
  // While the workspace's retention is on, trashing removals record what goes (path, kind, mode,
  // owner, size, body hash or link target, remover) in the removal's own transaction; no bytes are
  // copied. Listing and
  // purging single entries go to the store (list_trash, delete_trash, purge_trash_before).

  // The retention in seconds; none while trash is off.
  Result<std::optional<std::int64_t>> trash_retention() const;
  // Stores secs when given and above 0, else "0" (off). Existing entries stay either way.
  Result<void> set_trash_retention(std::optional<std::int64_t> secs) const;
  // Records the entry at path (stamped with the engine's clock) when trash is on: its id, or none
  // when off (the path is then not even looked up). Errors of the look-up are returned.
  Result<std::optional<std::int64_t>> trash_capture(std::string_view path,
                                                    const std::optional<WriteCtx>& ctx) const;
  // remove, keeping what it removes in the trash (unattributed) when trash is on: the entry is
  // pushed in the removal's own transaction from the inode as that transaction reads it, so a
  // write landing beside the removal is either what the trash keeps or finds the path gone.
  Result<void> remove_trashing(std::string_view path) const;
  // Deletes every entry of the workspace, newest first; how many went. The first failure stops it.
  Result<std::uint64_t> empty_trash() const;
  // The trash entry of a removal of path for ctx (none: unattributed), stamped now, for the
  // removal's transaction to complete from what it removes (engine::detail::RemovalCapture); none
  // while trash is off.
  Result<std::optional<TrashInit>> trash_entry_for(std::string_view path,
                                                   const std::optional<WriteCtx>& ctx) const;
  // The same for the entry name of directory dir, unattributed, its path rebuilt with
  // vfs_path_of; none also for a directory without a path.
  Result<std::optional<TrashInit>> trash_entry_at(std::int64_t dir, std::string_view name) const;

  // ---- Inode-addressed operations (vfs.cc) ----------------------------------------------------
  //
  // The network file server's view of the tree: inodes by number, names within a directory. No
  // permission check, no attribution. Each road that writes runs its attempts through the retry
  // helper (retry.h), as the path roads do: a transient backend failure (a deadlock between
  // crossed moves, a serialization failure) is tried again; the single attempts (*_attempt) are
  // not, their callers' loops do it.
  // Body changes are optimistic: everything slow runs outside any transaction, which holds only a
  // compare-and-set of the content hash read at the start.

  // NotFound "ino {}" when absent.
  Result<Inode> vfs_getattr(std::int64_t ino) const;
  // The inode dir's entry name names, read with the entry (MetadataStore::lookup_inode): an inode
  // replaced meanwhile is never taken for no entry; none when there is no entry or it names no
  // inode. Neither the name nor dir's kind is checked.
  Result<std::optional<Inode>> vfs_lookup(std::int64_t dir, std::string_view name) const;
  // A new empty regular file: mode 0o100000 | (mode & 0o7777). Exclusive: an existing name is
  // AlreadyExists (name). The name must be a valid component (InvalidPath); dir must be a directory
  // (NotFound / NotADirectory "ino {}").
  Result<Inode> vfs_create(std::int64_t dir, std::string_view name, std::uint32_t mode,
                           std::uint32_t uid, std::uint32_t gid) const;
  // The same for a directory (0o40755, uid 0, gid 0).
  Result<Inode> vfs_mkdir(std::int64_t dir, std::string_view name) const;
  // The same for a symbolic link (0o120777, uid 0, gid 0) holding target as given.
  Result<Inode> vfs_symlink(std::int64_t dir, std::string_view name, std::string_view target) const;
  // The permission, set-id and sticky bits (mode & 0o7777); the type bits stay. NotFound "ino {}".
  Result<void> vfs_chmod(std::int64_t ino, std::uint32_t mode) const;
  // Owner and group where given. NotFound "ino {}".
  Result<void> vfs_chown(std::int64_t ino, std::optional<std::uint32_t> uid,
                         std::optional<std::uint32_t> gid) const;
  // Gives a regular file size bytes: cut, or grown with zeros. Up to engine::kCasAttempts attempts
  // against concurrent changes of the body, then Conflict "ino {}: truncate to {} lost {}
  // compare-and-set races in a row; the file is under sustained concurrent modification". A
  // directory: IsADirectory "ino {}"; a link: InvalidArgument "ino {} is not a regular file".
  Result<void> vfs_truncate(std::int64_t ino, std::uint64_t size) const;
  // One attempt of vfs_truncate: true when it committed, false when the body changed meanwhile.
  Result<bool> vfs_truncate_attempt(std::int64_t ino, std::uint64_t size) const;
  // One attempt of a write of data at offset into a regular file (refused as vfs_truncate
  // refuses): true when it committed, false when the body changed meanwhile (the caller tries
  // again). TooLarge "write end overflows u64 (ino {})", or the quota's TooLarge for a body of
  // max(size, offset + length). The front end loops over it.
  Result<bool> vfs_write_attempt(std::int64_t ino, std::uint64_t offset, const Bytes& data) const;
  // Bytes to write at an offset.
  struct Extent {
    std::uint64_t offset = 0;
    Bytes data;
  };
  // One attempt of writing several extents (in offset order, none overlapping another) into a
  // regular file as one body change: one manifest, one compare-and-set, as vfs_write_attempt
  // refuses and answers. The quota is checked for the body the last byte written leaves.
  Result<bool> vfs_write_extents_attempt(std::int64_t ino, std::span<const Extent> extents) const;
  // A long append made durable in one step at its end (the NFS server's unstable writes between
  // COMMITs), so it pays one flush rather than one per piece. vfs_stage_append cuts tail + data
  // with the engine's chunking and puts every chunk but the last, which is the new tail (where it
  // ends depends on bytes not yet seen); nothing is flushed and no body names the chunks yet.
  // Chunks cut this way are exactly those one cut of the whole append gives. Every chunk is
  // taken back into use (ContentStore::reuse, up to the upload concurrency at a time), so none
  // the store held already is left dated longer ago than content::kReuseMarginSecs; one a sweep
  // took meanwhile is put again.
  struct StagedPiece {
    std::vector<ChunkRef> entries;
    Bytes tail;
  };
  Result<StagedPiece> vfs_stage_append(const Bytes& tail, const Bytes& data) const;
  // One attempt at ending a staged append: when ino's content is still base (of size start), its
  // body becomes base's entries, then entries, then tail (cut and put), flushed before the
  // metadata names them, as a write. True when it committed, false when the body changed
  // meanwhile (the staged bytes are then to be written again onto the new body). Quota as a
  // write of the new size. Before the metadata names them every staged chunk is taken back into
  // use under the sweep's guard (seal): one a collection removed meanwhile fails the attempt with
  // ContentMissing, and the body is left as it was.
  Result<bool> vfs_publish_append_attempt(std::int64_t ino, const std::optional<Hash>& base,
                                          std::uint64_t start, const std::vector<ChunkRef>& entries,
                                          const Bytes& tail) const;
  // Removes the empty directory dir's entry name names: NotFound (name) when gone, NotADirectory
  // (name) for anything else, NotEmpty (name) when it has entries, each judged on the inode the
  // removal's transaction takes (a name replaced meanwhile is looked up again). Never trashed.
  Result<void> vfs_rmdir(std::int64_t dir, std::string_view name) const;
  // Removes the file or link dir's entry name names, as remove does (IsADirectory (name) for a
  // directory, judged on the inode the removal's transaction takes), keeping it in the trash as
  // remove_trashing does (trash_entry_at).
  Result<void> vfs_unlink(std::int64_t dir, std::string_view name) const;
  // Moves (from_dir, from_name) to (to_dir, to_name) with the rules of rename; errors name the
  // names. to_name must be a valid component and to_dir a directory.
  Result<void> vfs_rename(std::int64_t from_dir, std::string_view from_name, std::int64_t to_dir,
                          std::string_view to_name) const;
  // The absolute path of a directory, walking parent_of and dentry_name up to the root; none when
  // a step finds no parent or name, or engine::kMaxAncestry steps do not reach the root.
  Result<std::optional<std::string>> vfs_path_of(std::int64_t dir) const;

  // ---- Inode-addressed reads and times (vfs.cc) -----------------------------------------------

  // The bytes of [offset, offset + count) that the body holds (the end saturating); empty for an
  // inode without content (an empty file, a directory, a link). Read as read_body_range reads,
  // through this handle's chunk cache, into one buffer sized up front. NotFound "ino {}".
  Result<Bytes> vfs_read(std::int64_t ino, std::uint64_t offset, std::uint64_t count) const;
  // The same of an inode the caller fetched already, into storage from alloc (a network server's
  // reply buffer).
  Result<Bytes> vfs_read(const Inode& inode, std::uint64_t offset, std::uint64_t count,
                         const BodyAllocator& alloc) const;
  // At most limit (at least 1) entries of dir named after `after` (from the first when none), in
  // name order, each with its inode (an entry whose inode is gone is left out); three store calls.
  // A missing directory or a non-directory lists nothing.
  Result<VfsDirPage> vfs_readdir_page_with_attrs(std::int64_t dir,
                                                 std::optional<std::string_view> after,
                                                 std::uint64_t limit) const;
  // vfs_create whose new inode carries mtime instead of now (an exclusive create's token).
  Result<Inode> vfs_create_stamped(std::int64_t dir, std::string_view name, std::uint32_t mode,
                                   std::uint32_t uid, std::uint32_t gid, std::int64_t mtime) const;
  // Sets mtime (now when none) and ctime to now. NotFound "ino {}".
  Result<void> vfs_set_mtime(std::int64_t ino, std::optional<std::int64_t> mtime) const;

  // ---- Manifest editing (vfs.cc) --------------------------------------------------------------
  //
  // Chunk lists are only appended to; a failure may leave entries appended before it, and the
  // caller discards the list. Nothing but seal flushes the content store.

  // Appends a hole of n zero bytes: full kHoleBlock blocks, then one shorter block, each distinct
  // block put once. TooLarge "hole of {} bytes needs {} chunks" when the manifest could not hold
  // them, checked before anything is allocated or put.
  Result<void> append_hole(std::vector<ChunkRef>& chunks, std::uint64_t n) const;
  // Appends data cut with the engine's chunking, each chunk put (upload concurrency). On failure
  // the list is unchanged. Empty data changes nothing.
  Result<void> append_chunked(std::vector<ChunkRef>& chunks, const Bytes& data) const;
  // Encodes, puts and flushes the manifest (also one without entries): (its hash, its total).
  // The body is about to replace base (the whole write swaps it in only while base is still the
  // file's body): the manifest and every chunk base does not name are taken back into use
  // (engine::detail::keep_named) before it returns, so its commit names nothing a running
  // collection may delete; one collected meanwhile fails it with ContentMissing. Chunks base
  // names need nothing: a collection's mark finds them through base or through this body.
  // Without base every chunk counts as new.
  Result<StoredBody> seal(Manifest manifest, const Manifest* base = nullptr) const;
  // The content address of a manifest: (none, total) without entries, else as seal.
  Result<StoredBody> address_of(const Manifest& manifest, const Manifest* base = nullptr) const;
  // The body of manifest cut or grown to size: growth appends a hole, a cut re-chunks only the
  // kept part of the one chunk it falls in; 0 gives (none, 0) and stores nothing.
  Result<StoredBody> resize_body(const Manifest& manifest, std::uint64_t size) const;
  // The body of manifest with data written at offset: past the end a hole fills the gap; else
  // only the chunks the write touches, and one neighbour on each side, are fetched and re-chunked.
  // Empty data gives address_of(manifest).
  Result<StoredBody> splice_body(const Manifest& manifest, std::uint64_t offset,
                                 const Bytes& data) const;
  // The body of manifest with every extent written (in offset order, none overlapping another;
  // empty ones change nothing), as splice_body of each in turn would leave it, but the windows of
  // all of them are fetched and cut in one pass and the manifest sealed once. Windows that
  // overlap are cut together, in pieces of at most about kSplicePiece bytes of old body split at
  // its chunk boundaries. InvalidArgument when the extents are out of order or overlap.
  Result<StoredBody> splice_extents(const Manifest& manifest,
                                    std::span<const Extent> extents) const;
  // The most bytes of old body one cut of splice_extents holds in memory.
  static constexpr std::uint64_t kSplicePiece = std::uint64_t{32} << 20;

 private:
  // Attempts of the namespace writers: false when an entry they read changed before their
  // transaction, so the caller reads again.
  // Each notes in seen the inodes its look-ups found and it acts on (see namespace_passes.h).
  // capture: the trash entry and removed inode the removal's transaction makes (none: plain).
  Result<bool> rmdir_attempt(std::string_view path, std::vector<std::int64_t>& seen,
                             engine::detail::RemovalCapture* capture = nullptr) const;
  Result<bool> remove_attempt(std::string_view path, std::vector<std::int64_t>& seen,
                              engine::detail::RemovalCapture* capture) const;
  // remove with capture (namespace_passes.h) made inside the transaction that removes.
  Result<void> remove_capturing(std::string_view path,
                                engine::detail::RemovalCapture* capture) const;
  // moved (when given): the inode moved, as the move's transaction read it.
  Result<bool> rename_attempt(std::string_view from, std::string_view to,
                              std::vector<std::int64_t>& seen,
                              std::optional<Inode>* moved = nullptr,
                              const MoveCheck* check = nullptr) const;
  // rename, telling what it moved (rename_attempt); check (when given) runs inside the move's
  // transaction and refuses it with its error.
  Result<void> rename_noting(std::string_view from, std::string_view to,
                             std::optional<Inode>* moved, const MoveCheck* check = nullptr) const;
  Result<bool> vfs_rmdir_attempt(std::int64_t dir, std::string_view name) const;
  Result<bool> vfs_unlink_attempt(std::int64_t dir, std::string_view name) const;
  Result<bool> vfs_rename_attempt(std::int64_t from_dir, std::string_view from_name,
                                  std::int64_t to_dir, std::string_view to_name,
                                  std::vector<std::int64_t>& seen) const;
  // The cycle check of a move: walks parent_of from start towards the root.
  Result<void> ensure_not_own_descendant(std::int64_t moved, std::int64_t start) const;
  // One new entry of any kind in dir, in one transaction; its inode.
  Result<Inode> vfs_make_entry(std::int64_t dir, std::string_view name, InodeKind kind,
                               std::uint32_t mode, std::uint32_t uid, std::uint32_t gid,
                               std::optional<std::string_view> target,
                               std::optional<std::int64_t> mtime = std::nullopt) const;

 public:
 private:
  // The inode a path names, NotFound (path) when it vanished after resolution.
  Result<Inode> resolve_inode(std::string_view path) const;
  // One attempt of write.
  Result<void> write_attempt(std::string_view path, const Bytes& body) const;
  Result<void> check_store_format() const;
  Result<void> init_versioning() const;

 public:
  // ---- Usage report, limits and filesystem statistics (usage.cc) -------------------------------
  //
  // Reports read the metadata store only. The two limit keys are written with two separate
  // configuration writes, never deleted: an empty text means no limit.

  // Inode count and byte total of the subtree at path (the path's own inode when it is a file or
  // a link), each inode once however many names reach it. Links are not followed.
  Result<Usage> du(std::string_view path) const;
  // Writes both limits: each as its decimal text, or the empty text (no limit) when absent.
  Result<void> set_quota(std::optional<std::uint64_t> bytes,
                         std::optional<std::uint64_t> inodes) const;
  // Usage, then limits, then engine::fs_stat_of; a snapshot, not a reservation.
  Result<FsStat> statfs() const;

  // ---- Blame (blame_query.cc) -----------------------------------------------------------------

  // The attributed ranges of the file's current body, in byte order: empty for a path without
  // content or a content without a stored blame map. Corrupt when the map does not cover the
  // body exactly; NotFound "actor {}" for a run whose actor is not registered.
  Result<std::vector<BlameRange>> blame(std::string_view path) const;
  // The same for file ino's body already read, stored under address; path names the file in
  // messages.
  Result<std::vector<BlameRange>> blame_of(std::int64_t ino, const Hash& address, const Bytes& body,
                                           std::string_view path) const;

  // ---- Identity: actors, sessions, write policies, permissions and checks (identity/) --------
  //
  // Actors and sessions are global to the store; grants, the two switches (deny-by-default, read
  // enforcement), the generation counter and the attribution requirement belong to the handle's
  // workspace. Every stored change that can alter a permission decision is written together with
  // the move of the workspace's "acl.generation" counter (change_acl); every decision reads that
  // counter first and answers from the handle's cache (AclCache) only under that exact value.

  // Actors and sessions (identity/actors.cc). One store call each; nothing is checked.
  Result<std::int64_t> create_actor(const ActorInit& init) const;
  Result<std::optional<Actor>> get_actor(std::int64_t id) const;
  // Oldest first.
  Result<std::vector<Actor>> list_actors() const;
  // The id of the actor holding init's auth_subject, created from init when none does; a create
  // lost to a concurrent one for the same subject returns the winner. Nothing of an existing actor
  // is compared or changed. InvalidArgument "find_or_create_actor requires auth_subject".
  Result<std::int64_t> find_or_create_actor(const ActorInit& init) const;
  // Stamped with the engine clock; the actor is not checked.
  Result<std::int64_t> create_session(std::int64_t actor,
                                      std::optional<std::string_view> client) const;
  // The stored policy; direct for an id that names no actor.
  Result<WritePolicy> write_policy_of(std::int64_t actor) const;

  // Write policies and the attribution requirement (identity/policy.cc).

  // Stores the policy (NotFound "actor #{}" for an unknown id) with this workspace's generation
  // move, then moves the generation of every other workspace of the store, since the policy holds
  // in all of them.
  Result<void> set_write_policy(std::int64_t actor, WritePolicy policy) const;
  // The checked twin: write at the root ("set a write policy"), judged in the transaction that
  // stores the policy.
  Result<void> set_write_policy_as(const WriteCtx& ctx, std::int64_t actor,
                                   WritePolicy policy) const;
  // The policy-only gate of administrative operations (no path, no grant consulted): Denied
  // "actor {} is propose-only and may not {} directly; submit a suggestion for review instead".
  Result<void> ensure_may_write(const WriteCtx& ctx, std::string_view op) const;
  // Whether "write.require_attribution" holds exactly "1".
  Result<bool> require_attribution() const;
  Result<void> set_require_attribution(bool required) const;
  // Denied "{} requires an actor: this workspace has write.require_attribution set, so every
  // mutation must record who made it" while the requirement is on.
  Result<void> ensure_attributed(std::string_view op) const;

  // The grant generation and the switches (identity/permissions.cc).

  // The stored counter: an unsigned decimal with an optional '+', anything else (or absent) 0.
  Result<std::uint64_t> acl_generation() const;
  // Moves this workspace's counter by one, atomically in the store (a value that is no canonical
  // integer is read as above and replaced by the next one). On failure this handle's cache is
  // dropped before the error returns, so it never answers from data the change made stale.
  Result<void> bump_acl_generation() const;
  // The same for every workspace of the store, this one first (a write-policy change).
  Result<void> bump_acl_generation_everywhere() const;
  // The same for every workspace of the store but this one.
  Result<void> bump_acl_generation_elsewhere() const;
  // Every change to grants, policies or switches: change (false: nothing to change, rolled back)
  // and the counter's move, in one exclusive transaction. Checked transactions read the counter
  // without holding its row (MetaTxn::read_config): this transaction cannot run beside them, so
  // one that began before it commits before the change does, and one begun after sees the new
  // counter. A checked change confirms its decision inside change. On failure this handle's cache
  // is dropped.
  // actor names the one actor whose grants or policy change changes (none: a change that may alter
  // any actor's decisions, as a switch does).
  Result<bool> change_acl(const std::function<Result<bool>(MetaTxn&)>& change,
                          std::optional<std::int64_t> actor = std::nullopt) const;
  // The counter and the switches, the switches from the cache when it holds that counter value.
  Result<AclView> acl_view() const;
  Result<AclSettings> acl_settings() const;
  // Store the switch ("1" / "0") and move the counter. Unchecked: provisioning operations.
  Result<void> set_acl_default_deny(bool deny) const;
  Result<void> set_acl_enforce_reads(bool on) const;
  // The checked twins: write at the root ("change the ACL default", "change read enforcement"),
  // judged in the transaction that stores the switch.
  Result<void> set_acl_default_deny_as(const WriteCtx& ctx, bool deny) const;
  Result<void> set_acl_enforce_reads_as(const WriteCtx& ctx, bool on) const;

  // What actor may do at path: the nearest grant; without one, none when deny-by-default is on,
  // else read+propose for a propose-only actor and read+write+propose for a direct one (also for
  // an id that names no actor). The path is matched exactly as given: checks normalise it first.
  Result<Perms> effective_perms(std::int64_t actor, std::string_view path) const;
  // The same under a counter value the caller has just read (acl_view), so a run of decisions
  // reads the counter once.
  Result<Perms> effective_perms_under(std::uint64_t generation, std::int64_t actor,
                                      std::string_view path) const;
  // The actor's grants whose prefix lies strictly below path (normalised; "/" for the root), in
  // prefix order, from the cache under generation (loaded into it on a miss): one pass over them.
  Result<std::vector<std::pair<std::string, Perms>>> grants_below(std::uint64_t generation,
                                                                  std::int64_t actor,
                                                                  std::string_view path) const;
  // Whether every answer of asked (acl::Judged) is the same under generation now, from the cache
  // when it holds now, else read through txn (a transaction that read now: no change of grants
  // commits before it ends) or, without one, from the store; what is read is cached under now.
  // Answers are compared, not outcomes: the same answers make the same decision.
  Result<bool> answers_stand(std::uint64_t now, MetaTxn* txn,
                             const std::vector<acl::Asked>& asked) const;

  // The checks (identity/checks.cc). Each runs before its operation looks anything up, so a refusal
  // never tells whether the path exists; it reads only grants, policies and switches. Paths are
  // checked in their syntactic normal form ("//a/./b/" is refused, "//a//b/" checked at "/a/b";
  // a malformed path fails with the resolver's InvalidPath), while messages show them as given.
  // A path under the co-editing sidecar directory (sidecar::kDir) is also checked at the document
  // its sidecar name stands for, and a refusal there names the document.
  // A refusal is Denied "actor {} may not {} at {} (effective permissions: {}){}" (acl::denied).

  // Passes when the actor holds write at path; judged (when given) notes the generation decided
  // under and every answer read (acl::Judged::note), as every check below does.
  Result<void> ensure_may_write_at(const WriteCtx& ctx, std::string_view op, std::string_view path,
                                   acl::Judged* judged = nullptr) const;
  // Passes when it holds write or propose (the review queue's check before a suggestion).
  Result<void> ensure_may_propose_at(const WriteCtx& ctx, std::string_view op,
                                     std::string_view path, acl::Judged* judged = nullptr) const;
  // Passes while read enforcement is off (nothing computed), else when it holds read. A checked
  // read runs it under acl::judged_read, which confirms the generation noted in judged after the
  // read.
  Result<void> ensure_may_read_at(const WriteCtx& ctx, std::string_view op, std::string_view path,
                                  acl::Judged* judged = nullptr) const;
  // For operations that reach every path: write at "/" (a root grant, else the fallback). The
  // refusal's phrase is op followed by " (it affects the whole workspace)". judged (when given)
  // notes the generation decided under.
  Result<void> ensure_may_write_workspace(const WriteCtx& ctx, std::string_view op,
                                          acl::Judged* judged = nullptr) const;
  // The checks of a move, under one counter value: "rename files from" at from, then "rename
  // files to" at to; then the same phrases at every grant of the actor below from, then below to,
  // each of which must hold write (a move carries the whole subtree; the refusal names the
  // grant's prefix). Moving the sidecar directory or an ancestor of it also needs write at the
  // document of every sidecar that leaves it or arrives in it.
  // judged (when given) notes the generation decided under.
  Result<void> ensure_may_rename(const WriteCtx& ctx, std::string_view from, std::string_view to,
                                 acl::Judged* judged = nullptr) const;
  // What of ensure_may_rename is made again inside the move's transaction: first the confirmation
  // that the grants are still those judged (acl::Judged::confirm); then, when the move takes the
  // sidecar directory (or an ancestor) away, or brings a directory into its place, write at the
  // document of every sidecar in the directory the move carries there, as that transaction lists
  // it (after taking the directory's row, so no sidecar arrives in it unseen), decided from the
  // grants of the generation judged. Reads nothing but them and the generation.
  Result<MoveCheck> rename_check(const WriteCtx& ctx, std::string_view from, std::string_view to,
                                 acl::Judged& judged) const;
  // Every checked (_as) operation runs this first: NotFound "actor {}" for a context actor the
  // store does not know. The checks above do not, so that an unknown id keeps the fallback.
  Result<void> ensure_registered(const WriteCtx& ctx) const;
  // The permissions the checks grant actor at path: those at its normal form, and for a path
  // under the co-editing sidecar directory no more than those at the sidecar's document.
  Result<Perms> checked_perms(std::int64_t actor, std::string_view path) const;
  // The same under a generation the caller has just read; judged (when given) notes the answers.
  Result<Perms> checked_perms_under(std::uint64_t generation, std::int64_t actor,
                                    std::string_view path, acl::Judged* judged = nullptr) const;

  // Read filters. Both pass everything through, computing nothing, while read enforcement is off.

  // The suggestion, or none when it does not exist or the actor may not read its path (the same
  // answer, so existence does not leak).
  Result<std::optional<Suggestion>> get_suggestion_as(const WriteCtx& ctx, std::int64_t id) const;
  // Whether the actor may read path under a view from acl_view(): true while enforcement is off;
  // false for a path that is not a valid absolute path (it can name nothing readable).
  Result<bool> may_read_under(const AclView& view, const WriteCtx& ctx,
                              std::string_view path) const;
  // The items whose path (path_of(item), a text) the actor may read, in their order. The counter
  // is read once per call; the first store error is returned instead of a partial list.
  template <class T, class PathOf>
  Result<std::vector<T>> retain_readable(const WriteCtx& ctx, std::vector<T> items,
                                         PathOf path_of) const {
    VANTREL_TRY_ASSIGN(const AclView view, acl_view());
    if (!view.settings.enforce_reads) return items;
    std::vector<T> kept;
    kept.reserve(items.size());
    for (T& item : items) {
      VANTREL_TRY_ASSIGN(const bool readable,
                         may_read_under(view, ctx, path_of(static_cast<const T&>(item))));
      if (readable) kept.push_back(std::move(item));
    }
    return kept;
  }

  // ---- Attribution: attributed writes, blame, session revert, grants, attributed tree
  //      operations and checked reads (identity/) -----------------------------------------------
  //
  // The engine operations of one actor's work. Every checked operation (its name ends in _as and
  // it takes a context) first refuses a context actor the store does not know (ensure_registered),
  // then runs its permission check before any lookup, then acts. write_as, write_as_blamed,
  // write_as_inner and remove_as_unchecked record attribution and check no permission: their
  // callers check first where a check is wanted (write_as and write_as_blamed still refuse an
  // actor that is not registered, whose id would break every later blame).

  // Grants (identity/grants.cc). Every prefix goes through Scope::at before it is stored, removed
  // or checked ("/" and blanks give the empty prefix, the whole workspace), and its components
  // into the normal form the checks decide on ("//a" is "/a"; "." refused). Each change is stored
  // with the generation counter's move in one transaction (change_acl), then appends an
  // "acl_grant" / "acl_revoke" event; a failing append leaves the change done.

  // Stores (or replaces) the actor's grant at the prefix, stamped with the engine clock.
  Result<void> grant(std::int64_t actor, std::string_view path_prefix, Perms perms,
                     std::optional<std::int64_t> granted_by) const;
  // Removes the grant at exactly that prefix: whether there was one (no bump, no event if not).
  Result<bool> revoke(std::int64_t actor, std::string_view path_prefix,
                      std::optional<std::int64_t> revoked_by) const;
  // grant and revoke, judged (when given) confirmed in the transaction that stores the change.
  Result<void> store_grant(std::int64_t actor, std::string_view path_prefix, Perms perms,
                           std::optional<std::int64_t> granted_by, acl::Judged* judged) const;
  Result<bool> remove_grant(std::int64_t actor, std::string_view path_prefix,
                            std::optional<std::int64_t> revoked_by, acl::Judged* judged) const;
  // Appends the change-feed event of a grant change: path the prefix ("/" for the empty one),
  // detail "actor {} -> {}" (grantee, perms text), the current branch when readable. The append's
  // error is returned.
  Result<void> record_grant_event(std::string_view kind, std::string_view prefix,
                                  std::int64_t grantee, Perms perms,
                                  std::optional<std::int64_t> by) const;
  // Every grant of the workspace, or of one actor, longest prefix first.
  Result<std::vector<AclGrant>> list_grants(std::optional<std::int64_t> actor) const;
  // grant by ctx's actor: it needs write at the prefix ("grant permissions at") and may hand on
  // only what it holds there (propose comes with write). A grantee the store does not know:
  // NotFound "actor {}".
  Result<void> grant_as(const WriteCtx& ctx, std::int64_t actor, std::string_view path_prefix,
                        Perms perms) const;
  // revoke by ctx's actor, which needs write at the prefix ("revoke permissions at").
  Result<bool> revoke_as(const WriteCtx& ctx, std::int64_t actor,
                         std::string_view path_prefix) const;

  // Attributed writes (identity/write_as.cc). One attempt stores the body, reads the old body and
  // its blame map, computes the new map (explicit, or carried line by line, or wholly the
  // writer's), then in one transaction creates the file or sets its content by the base's rule,
  // stores the map under the new content hash and appends the "write" row (and, for explicit
  // maps, the "coedit" rows). Parents are created only when the base asks for them (in that same
  // transaction; an existing component that is no directory fails with NotADirectory naming the
  // parent path); a symbolic link at the path is refused with InvalidArgument "{} is a symlink".
  Result<void> write_as_inner(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                              const std::optional<attribution::BlameMap>& explicit_map,
                              const WriteBase& base) const;
  // write_as_inner with base Observed under the retry helper (label "write_as"), for a registered
  // context actor only (NotFound "actor {}" first).
  Result<void> write_as(const WriteCtx& ctx, std::string_view path, const Bytes& data) const;
  // The body with exactly these runs as its blame (base Overwrite, not retried). NotFound "actor
  // {}" for an unregistered context actor; InvalidArgument "write_as_blamed requires UTF-8 text",
  // or "write_as_blamed: spans cover {} bytes for {}-byte content" (a sum that overflows is refused
  // the same way, saturated); then NotFound "actor {}" for the first unregistered actor (by id) of
  // a span that covers bytes. Nothing is written before these checks.
  Result<void> write_as_blamed(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                               std::span<const attribution::BlameRun> spans) const;

  // Blame and the edit-operation log (identity/reads_as.cc).

  // blame behind a read check ("read blame for"), which refuses only while reads are enforced.
  Result<std::vector<BlameRange>> blame_as(const WriteCtx& ctx, std::string_view path) const;
  // The actor's edit operations (of one session when given), ascending id.
  Result<std::vector<EditOp>> edit_ops(std::int64_t actor,
                                       std::optional<std::int64_t> session) const;

  // Session revert (identity/revert.cc). Removes every line written wholly by (actor, session) in
  // each file the session's edit ops name (under the prefix, matched on directory boundaries
  // between normal forms, so "//tenant-a//x" is under "/tenant-a"),
  // one transaction per file, each a compare-and-set on the content it read: a file written
  // meanwhile keeps the new write and is skipped with a warning. The paths rewritten, as the
  // session recorded them. Appends one "revert" row per file and no event.
  Result<std::vector<std::string>> revert_session(std::int64_t actor, std::int64_t session,
                                                  std::optional<std::string_view> prefix) const;
  // The same by a reviewer: write at the root without a prefix ("revert a session across every
  // path"), else write at the prefix as given and as normalised ("revert edits under"); files
  // whose current path lies outside the prefix or where the reviewer may not write are skipped.
  Result<std::vector<std::string>> revert_session_as(const WriteCtx& ctx, std::int64_t actor,
                                                     std::int64_t session,
                                                     std::optional<std::string_view> prefix) const;

  // Attributed tree operations (identity/tree_as.cc). Each appends one edit-operation row after
  // the change, outside its transaction; a failure to append is returned with the change made.

  // Removes path for ctx (kept in the trash when trash is on, by the removal's transaction, as
  // remove_trashing does), then a "remove" row naming the inode removed and its content, both as
  // the removal's transaction read them. No check.
  // confirm (when given) runs first inside the removal's transaction; its error is the call's.
  Result<void> remove_as_unchecked(const WriteCtx& ctx, std::string_view path,
                                   std::function<Result<void>(MetaTxn&)> confirm = nullptr) const;
  // remove_as_unchecked after a write check ("remove files").
  Result<void> remove_as(const WriteCtx& ctx, std::string_view path) const;
  // mkdir_p after a write check ("create directories"); a "mkdir" row also when nothing was made.
  Result<std::int64_t> mkdir_as(const WriteCtx& ctx, std::string_view path) const;
  // symlink after a write check ("create symlinks") at the link path; a "symlink" row.
  Result<std::int64_t> symlink_as(const WriteCtx& ctx, std::string_view target,
                                  std::string_view linkpath) const;
  // rename after write checks at both ends (ensure_may_rename); a "rename" row at to carrying
  // the moved object's content as both hashes.
  Result<void> rename_as(const WriteCtx& ctx, std::string_view from, std::string_view to) const;
  // Puts a trash entry back at its path for ctx: refused while anything is there (any lookup
  // error but NotFound is returned); a directory as mkdir_as makes it, a link as symlink_as does,
  // a file by a create-only attributed write after a write check ("write a file"). The entry,
  // its mode and owner, its attribution row and the trash entry's removal land in one
  // transaction: a restore cut short leaves the entry in the trash and nothing at the path. An
  // entry taken meanwhile by another restore: NotFound, nothing made. The path.
  Result<std::string> restore_trash(std::int64_t id, const WriteCtx& ctx) const;

  // Checked reads (identity/reads_as.cc): the read check at the path as given, then the read.
  // The check refuses only while reads are enforced.
  Result<Bytes> read_as(const WriteCtx& ctx, std::string_view path) const;  // "read"
  Result<Bytes> read_range_as(const WriteCtx& ctx, std::string_view path, std::uint64_t offset,
                              std::uint64_t length) const;                            // "read"
  Result<Inode> stat_as(const WriteCtx& ctx, std::string_view path) const;            // "stat"
  Result<std::string> readlink_as(const WriteCtx& ctx, std::string_view path) const;  // "read"
  // "list" at the directory, then only the entries whose path (acl::join_child) the actor may
  // read while reads are enforced.
  Result<std::vector<DirEntry>> ls_as(const WriteCtx& ctx, std::string_view path) const;

  // ---- Co-editing: loading, opening and checkpointing flat documents (coedit/workspace.cc) ------
  //
  // A document is resumed from the path's flat sidecar; when the file has moved on since (or the
  // state's text is not the file's), the stored state is edited to the file's text as a
  // checkpoint merges a plain write, so clients and workers holding that history stay its peers.
  // It is rebuilt from the file's text and blame only when no stored state can be used (none,
  // unreadable, or past the stored-state budget once edited); a file that is not UTF-8 opens empty.
  // What a load edits or rebuilds (from a missing or readable state) is kept as the path's state
  // at once, over the state it read, or the state another document kept or landed first is taken
  // instead: a plain write enters the path's history once, whoever opens it. It is kept outside
  // the workspace (coedit/opened_state.h), so an open writes no file, needs no quota and shows in
  // nothing status, diff, commit, usage or the feed read; every road that reads the stored state
  // reads it, and the next checkpoint lands it in the sidecar. Bytes the blame gives no one
  // are no one's in the document, whoever loads it. A document made in memory takes in the
  // stored state (and merges the file from it) before its checkpoint lands; with no stored state
  // beside a file that has text, its checkpoint is refused. With land false (a preview, whose
  // document is dropped) nothing is kept: what it makes is what an open would keep, for that
  // depends only on the stored state and the file.
  // Text stamped with an actor that is not registered lands as the checkpointing actor's
  // (coedit::registered_runs). Each document remembers the body it last agreed with
  // (CoeditDoc::base); a checkpoint merges what was written over that body since, then lands the
  // text with byte-range blame as a compare-and-set against it, and in the same transaction the
  // sidecar (coedit/state_files.h) and the refresh of the path's live marker while there is one. A
  // body that is not UTF-8 is never replaced. None of these append an event.

  Result<coedit::CoeditDoc> load_coedit(const WriteCtx& ctx, std::string_view path,
                                        bool land = true) const;
  Result<coedit::CoeditDoc> rebuild_coedit(const WriteCtx& ctx, std::string_view path) const;
  // The registered actor's write check "co-edit" and read check "read", load, then the live marker.
  Result<coedit::CoeditDoc> open_coedit(const WriteCtx& ctx, std::string_view path) const;
  // Write-or-propose check "propose changes to" and read check "read", then load; marks nothing.
  Result<coedit::CoeditDoc> load_coedit_as(const WriteCtx& ctx, std::string_view path) const;
  // The registered actor's write check "check point a co-edited document to", then the unchecked
  // checkpoint.
  Result<void> checkpoint_coedit(const WriteCtx& ctx, std::string_view path,
                                 coedit::CoeditDoc& doc) const;
  // hooks, when given, run in the transaction that lands the text.
  Result<void> checkpoint_coedit_unchecked(const WriteCtx& ctx, std::string_view path,
                                           coedit::CoeditDoc& doc,
                                           const TxnHooks* hooks = nullptr) const;
  // Brings the file's current text into doc (a three-way merge over a base that shares the
  // document's history); Conflict when it cannot. Sets doc's base to the merged body.
  Result<void> reconcile_out_of_band(const WriteCtx& ctx, std::string_view path,
                                     coedit::CoeditDoc& doc) const;
  // The flat sidecar a merge of branches puts at the path when both changed it (bodies ours and
  // theirs, each with the held file beside it, if any): one state holding both histories, stored
  // with the digest of its own text (so the next open or checkpoint brings it to the merged file's
  // text), and the held file naming it, which keeps who sent what each side held back (none when
  // it holds nothing back); one side, with its own held file, when it holds the other. None when
  // either is no flat sidecar, its state does not load, or the two filled a client's clocks
  // apart: the merge then treats them as any two files. Writes bodies only
  // (coedit/merged_sidecar.cc).
  struct MergedSidecar {
    Hash sidecar;
    std::optional<Hash> held;
  };
  Result<std::optional<MergedSidecar>> merged_coedit_sidecar(
      const Hash& ours, const std::optional<Hash>& ours_held, const Hash& theirs,
      const std::optional<Hash>& theirs_held) const;

  // ---- Co-editing: element-tree documents in the workspace (coedit/workspace_tree.cc) ---------
  //
  // The server cannot turn a tree into bytes or back: a tree is resumed from its tree sidecar only
  // while the sidecar names the same root and matches the file's bytes, else it opens empty for
  // the client to reseed. A checkpoint lands the body the client serialised with blame from its
  // span map, as a compare-and-set against the body the document last agreed with; a write made
  // outside the session since then is refused, never merged.

  // The root name recorded in the path's tree sidecar, or none.
  Result<std::optional<std::string>> coedit_tree_root(std::string_view path) const;
  Result<coedit::CoeditTreeDoc> load_coedit_tree(std::string_view path,
                                                 std::string_view root_name) const;
  // The registered actor's write check "co-edit" and read check "read", load, then the live marker.
  Result<coedit::CoeditTreeDoc> open_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                                 std::string_view root_name) const;
  // Write check "co-edit" and read check "read", then load; marks nothing.
  Result<coedit::CoeditTreeDoc> load_coedit_tree_as(const WriteCtx& ctx, std::string_view path,
                                                    std::string_view root_name) const;
  // The tree sidecar without a checkpoint, coherent with the body the document agrees with. What
  // another document of the path stored is taken into doc first, and a file a peer landed with a
  // state doc holds, or one that carries on all doc stored, becomes doc's base. Conflict, nothing
  // stored, when the file moved on by a write doc's state does not explain: a state stored for a
  // body the file no longer holds would never resume. A doc with no base (made in memory) stores
  // only for a path with no content, or once it holds the state landed with the file.
  Result<void> persist_coedit_tree(std::string_view path, coedit::CoeditTreeDoc& doc) const;
  // Conflict when the path's marker records another content than the file holds now.
  Result<void> refuse_out_of_band(std::string_view path) const;
  // hooks, when given, run in the transaction that lands the body.
  Result<void> checkpoint_coedit_tree_unchecked(const WriteCtx& ctx, std::string_view path,
                                                coedit::CoeditTreeDoc& doc, const Bytes& body,
                                                std::span<const coedit::TreeSpan> spans,
                                                const TxnHooks* hooks = nullptr) const;
  // The registered actor's write check "check point a co-edited document to", then the unchecked
  // checkpoint.
  Result<void> checkpoint_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                      coedit::CoeditTreeDoc& doc, const Bytes& body,
                                      std::span<const coedit::TreeSpan> spans) const;

  // ---- Co-editing: proposals made as CRDT updates and their review (coedit/suggestions.cc) ----
  //
  // A crdt or crdt-tree suggestion names two stored objects: the proposer's state vector (its
  // base) and a whole-document update (its proposal). Accepting a flat one merges the update into
  // the path's document attributed to the author; a tree one is accepted with the body and spans
  // the reviewer's client serialised from the merged document.

  // Stores the bytes as a body (the empty manifest for none); the object's hash in hex.
  Result<std::string> put_opaque(const Bytes& data) const;
  Result<std::int64_t> suggest_coedit_update(const WriteCtx& ctx, std::string_view path,
                                             const Bytes& base_sv, const Bytes& update,
                                             std::optional<std::string> summary) const;
  Result<std::int64_t> suggest_coedit_tree_update(const WriteCtx& ctx, std::string_view path,
                                                  const Bytes& base_sv, const Bytes& update,
                                                  std::optional<std::string> summary) const;
  // The base is the state vector of the path's document as loaded now; the proposal is the whole
  // of doc.
  Result<std::int64_t> suggest_coedit(const WriteCtx& ctx, std::string_view path,
                                      const coedit::CoeditDoc& doc,
                                      std::optional<std::string> summary) const;
  Result<std::int64_t> suggest_coedit_tree(const WriteCtx& ctx, std::string_view path,
                                           const coedit::CoeditTreeDoc& doc,
                                           std::optional<std::string> summary) const;
  Result<Bytes> coedit_suggestion_update(const Suggestion& s) const;
  Result<Bytes> coedit_tree_suggestion_update(std::int64_t id) const;
  // Propose check "propose changes to" and read check "read", then load_coedit_tree.
  Result<coedit::CoeditTreeDoc> load_coedit_tree_to_propose(const WriteCtx& ctx,
                                                            std::string_view path,
                                                            std::string_view root_name) const;
  // A fresh replica of the suggestion's path with its proposal merged in; persists nothing.
  Result<coedit::CoeditTreeDoc> merge_coedit_tree_suggestion(std::int64_t id,
                                                             std::string_view root_name) const;
  // Lands body (serialised from doc, which must already hold the proposal) attributed to the
  // suggestion's author and resolves it as accepted by the approver in the same transaction; a
  // suggestion resolved meanwhile lands nothing ("suggestion #{} is already {}"). No event.
  Result<void> accept_coedit_tree_suggestion(const WriteCtx& approver, std::int64_t id,
                                             coedit::CoeditTreeDoc& doc, const Bytes& body,
                                             std::span<const coedit::TreeSpan> spans) const;
  // The path's document text now and with the proposal applied to a private copy.
  Result<std::pair<std::string, std::string>> preview_coedit_suggestion(const Suggestion& s) const;
  Result<std::pair<std::string, std::string>> preview_coedit_tree_suggestion(
      const Suggestion& s) const;
  // Merges a crdt suggestion into the path's document stamped with landing and checkpoints it
  // (hooks, when given, in the checkpoint's transaction); Conflict when the document lacks part
  // of the proposal's base.
  Result<void> apply_coedit_suggestion(const Suggestion& s, const WriteCtx& landing,
                                       const TxnHooks* hooks = nullptr) const;

  // ---- Versioning: refs, HEAD, mode and the ref mirror (versioning/refs.cc) --------------------
  //
  // Refs are per-workspace texts in the metadata store: "HEAD" holds "ref:" and a branch name, or
  // a bare commit hash when detached; "MERGE_HEAD" the commit a conflicted merge is bringing in;
  // every other ref is a branch holding its newest commit's hash (64 lower-case hex characters).
  // The names and configuration keys are in versioning/refs.h. Reads never fail on odd values:
  // they give none or leave the ref out.

  // The commit HEAD is at (following one "ref:" step); none when HEAD, its branch, or a hash that
  // parses is missing.
  Result<std::optional<Hash>> head_commit() const;
  // The text after "ref:" in HEAD, unchanged and possibly empty; none when detached or absent.
  Result<std::optional<std::string>> current_branch() const;
  // A ref name (following one "ref:" step) or else a commit hash spelled in lower-case hex; a ref
  // wins over a hash spelled the same way, and a hash is not checked to be stored. NotFound
  // "branch {}" for a "ref:" naming a missing ref, Metadata "bad ref value" for a value that is
  // not a hash, NotFound "ref or commit {}" for a name that is neither.
  Result<Hash> resolve_commit(std::string_view name) const;
  Result<VersioningMode> versioning_mode() const;
  // The mode, or InvalidArgument "versioning is disabled (off mode)" when it is Off. Every
  // operation that makes history calls this before it changes anything.
  Result<VersioningMode> ensure_commits_enabled() const;
  // Creates a branch at the head commit (HEAD does not move) with one create-if-absent
  // compare-and-set, then mirrors the refs. In order: the ref-name rules; InvalidArgument for the
  // reserved name "MERGE_HEAD"; the off-mode error; InvalidArgument "cannot branch before the
  // first commit"; AlreadyExists "branch {}" when any ref of that name exists (so also "HEAD").
  // A mirror failure is returned with the branch created. With a check, the compare-and-set runs
  // in a transaction that runs the check first.
  Result<void> create_branch(std::string_view name, const TxnCheck& check = {}) const;
  // Every ref but HEAD whose value is a hash, as (name, commit), in ascending name order; during
  // a conflicted merge that includes MERGE_HEAD.
  Result<std::vector<std::pair<std::string, Hash>>> list_branches() const;
  // Writes one ref snapshot: takes the next "refs_mirror_gen", lists every ref, appends the
  // workspace's name as the pseudo-ref, puts and flushes the snapshot and points "refs_mirror"
  // at it. Separate store calls without a transaction or lock; a failure undoes nothing.
  Result<void> mirror_refs() const;
  // mirror_refs under the retry helper (label "mirror_refs"), for callers whose ref change is
  // already durable: transient backend errors left after the last attempt become Metadata "the
  // operation committed, but mirroring refs for disaster recovery did not: ...". Other errors pass
  // unchanged.
  Result<void> mirror_refs_post_commit() const;

  // ---- Versioning: objects and graph walks (versioning/graph.cc) -------------------------------
  //
  // Read-only over the content store (put_object aside); no metadata is touched, nothing cached.

  // Puts one encoded history object (commit, tree, link target, ref snapshot) and flushes the
  // content store, so a ref written afterwards never names a non-durable object. Its address.
  Result<Hash> put_object(const Bytes& bytes) const;
  // The stored commit, decoded; the store's ContentMissing or the decoder's error otherwise.
  Result<Commit> commit_at(const Hash& hash) const;
  // The stored tree, decoded; an empty tree without any read when tree is none.
  Result<Tree> load_tree_opt(const std::optional<Hash>& tree) const;
  // start and every commit reachable from it through parents, each read once. An explicit stack,
  // so a long history cannot overflow the call stack. The first failed read ends the walk.
  Result<std::unordered_set<Hash>> ancestors(const Hash& start) const;
  // Whether ancestor is descendant or reachable from it. Walks all of descendant's history (so a
  // missing commit anywhere in it is ContentMissing); never reads ancestor's own object.
  Result<bool> is_ancestor(const Hash& ancestor, const Hash& descendant) const;

  // ---- Versioning: primitives for synchronisation (versioning/sync.cc) -------------------------
  //
  // No working tree change, no transaction, no permission check, no versioning-mode check.

  // The stored bytes of any object of the content store, undecoded.
  Result<Bytes> get_object(const Hash& hash) const;
  // The commit the ref name holds, without following "ref:" and without checking the name; none
  // when absent or not a hash.
  Result<std::optional<Hash>> branch_head(std::string_view name) const;
  // Moves ref name from expected (none: only when absent) to next with one compare-and-set, then
  // mirrors the refs. The ref-name rules first (nothing read or written on failure). Before the
  // compare-and-set, next's closure is taken back into use as far as no branch reaches it (through
  // taken when the caller has begun that, e.g. with a transfer; versioning/take_back.h), and
  // confirmed right before its commit: ContentMissing, nothing moved, when the store lost part of
  // it. False, with no mirror, when the
  // stored value differed. A mirror failure is returned with the ref moved.
  Result<bool> cas_branch(std::string_view name, const std::optional<Hash>& expected,
                          const Hash& next, versioning::TakeBack* taken = nullptr) const;

  // ---- Maintenance: metadata dump and load (maintenance/dump.cc, maintenance/load.cc) ----------
  //
  // Both act on the whole metadata store, every workspace of it, whichever workspace the handle is
  // bound to. The dump file's format is described in maintenance/dump.h.

  // The checked dump: NotFound "actor {}" for an unregistered context actor, then write at "/" of
  // every workspace of the store ("dump the metadata store", this handle's workspace first), then
  // dump(out). A refusal writes nothing to out.
  Result<std::uint64_t> dump_as(const WriteCtx& ctx, DumpSink& out) const;
  // Writes the header line and one record line per row of every dumpable table, table by table in
  // dump order, then flushes out; the number of records. Each table is read by its own store call,
  // so a dump of a store in use is not one snapshot across tables.
  Result<std::uint64_t> dump(DumpSink& out) const;
  // Passes only for a store that has not been set up: in every workspace nothing but the root
  // inode and no branch, no registered actor, and no grant in any workspace. InvalidArgument with
  // the first failing check's text otherwise.
  Result<void> ensure_loadable() const;
  // Restores a dump into a store that ensure_loadable accepts: reads and checks the whole input
  // first, then replaces every dumpable table's rows with the dump's in one store transaction.
  // Directories that would not form a tree (one named twice, one its own ancestor) are refused
  // with InvalidArgument. Before the store is touched, everything the rows keep from a collection
  // (refs' histories, named files', pending suggestions' and trash bodies, ref snapshots) is
  // taken back into use (versioning::TakeBack); ContentMissing naming what the content store
  // lacks. Any of these failures leaves the store exactly as it was; an import so long that the
  // margin passed is confirmed after it, and fails naming what a collection took meanwhile.
  Result<LoadReport> load(DumpLines& in) const;

  // ---- Maintenance: garbage collection (maintenance/gc.cc) -------------------------------------
  //
  // A run covers the whole store, every workspace of it, whichever workspace the handle is bound
  // to. Its lease is the lock row kGcLeasePath of workspace 1, so runs through any handle of one
  // store exclude each other.

  // gc_with_grace with the default grace.
  Result<GcStats> gc() const { return gc_with_grace(kGcDefaultGraceSecs); }
  // InvalidArgument for a grace of 1 to 59 seconds; otherwise gc_with_grace_unchecked.
  Result<GcStats> gc_with_grace(std::uint64_t grace) const;
  // Takes the lease (taking over one its holder has not renewed for kGcLeaseStaleSecs, or for
  // kRepackLeaseStaleSecs when a repack holds it; Conflict
  // "another garbage collection is already running" otherwise, followed by the holder and how
  // long ago it renewed), runs gc_locked renewing the lease as it goes, and releases the lease
  // whatever the run returned. A run whose lease another took over meanwhile stops with Conflict
  // before it deletes anything more or writes a marker; one that could not release its lease
  // fails saying so (its process releases it before its next run).
  Result<GcStats> gc_with_grace_unchecked(std::uint64_t grace) const;
  // Purges expired trash, marks everything any workspace reaches, then deletes every unmarked
  // object whose age is at least the grace (re-checked by the store at deletion). Holds no lease.
  Result<GcStats> gc_locked(std::uint64_t grace) const;
  // The mark phase: expired trash purged first, then the hash of every object that a ref, a live
  // working tree, a pending suggestion, the current ref mirror or the trash keeps, in any
  // workspace, each workspace's roots read from one read snapshot of its metadata. now is the
  // trash-retention clock.
  Result<std::unordered_set<Hash>> mark_reachable(std::int64_t now) const;
  // The content store's repack: bytes reclaimed (0 for a store without packs). Runs under the
  // collection lease's row, held as a repack's (see kRepackLeaseStaleSecs): Conflict "a garbage
  // collection or a repack is already running" (and the holder) while a live run holds it. A run
  // that could not keep its lease to its end fails with Conflict, even when its work completed.
  Result<std::uint64_t> repack() const;

  // ---- Maintenance: scan and rebuild from the content store (maintenance/rebuild.cc) -----------
  //
  // Recovery after the metadata is lost: branches, HEAD and the checked-out files come back from
  // the commits, trees and ref snapshots of the content store alone.

  // Reads every listed object once: keeps the commits whose tree is present and, per workspace
  // name, the ref snapshot with the highest generation; fills the report's counters. Fails only
  // when the listing fails.
  Result<ContentScan> scan(RebuildReport& report) const;
  // What a rebuild would recover; writes nothing.
  Result<RebuildReport> scan_content() const;
  // Writes back the branches, HEAD, working tree and a new ref snapshot of every workspace the
  // snapshots name ("default" into the default workspace), or without snapshots the commit
  // graph's heads into this handle's workspace. Refuses, before writing anything, objects of a
  // newer format that would be lost and a target workspace with uncommitted changes. Each
  // workspace's branches, HEAD and working tree are written in one transaction.
  Result<RebuildReport> rebuild_from_content() const;
  // Adds the entries below a tree (not the tree itself) to the report's dirs, files and symlinks.
  Result<void> tally_tree(RebuildReport& report, const Hash& tree) const;
  // ---- Versioning: snapshot and commit (versioning/commit.cc) ----------------------------------
  //
  // The working tree is read outside any transaction, one directory at a time; file bodies are
  // never read (a file's entry is its inode's content hash).

  // Stores one tree object per directory of the subtree at dir, deepest first; the address of
  // dir's own. NotFound "ino {}" for a listed entry whose inode is gone. With within, the tree is
  // read through that open transaction. With stored, an object it holds is not put again and each
  // one put is added. Nothing is taken back into use: the caller does that for what it records.
  // With base (the tree the branch's commit holds for dir), a tree or link target equal to what
  // base holds at the same place is not put, nor is anything below such a tree: the caller
  // records the tree only on top of that commit. Only what differs is then read of base. With
  // taken, what the store knows it holds is judged by the call's take-back (one read of the
  // removals for the whole call). With files, where each body was found is noted there.
  Result<Hash> build_tree(std::int64_t dir, MetaTxn* within = nullptr,
                          std::unordered_set<Hash>* stored = nullptr,
                          const std::optional<Hash>& base = std::nullopt,
                          versioning::TakeBack* taken = nullptr,
                          versioning::WalkedFiles* files = nullptr) const;
  // Snapshots the working tree into a commit on the current branch (parents: the head, then a
  // pending MERGE_HEAD) and moves the branch by compare-and-set, closing a pending merge in the
  // same transaction; then mirrors the refs. HEAD is read once per attempt. Retried as a whole
  // (label "commit"); after two attempts lost to a checkout or a writer it reads HEAD and walks
  // the tree inside an exclusive transaction (checkout's road), after storing the trees of a walk
  // made outside it. Before it lands, everything its tree names beyond its parents' trees is taken
  // back into use (versioning::TakeBack::add_tree, road "commit"). Metadata "branch moved
  // concurrently; retry the commit" when another commit moved the branch meanwhile. check runs
  // first in the transaction each attempt lands in.
  Result<Hash> commit(std::string_view author, std::string_view message,
                      const TxnCheck& check = {}) const;

  // ---- Versioning: log, status and diffs (versioning/diff.cc) ----------------------------------
  //
  // Read-only. Paths are "/" and the names joined by "/"; lists are sorted by path bytes.

  // The head commit and its first parents, newest first; empty before the first commit.
  Result<std::vector<CommitInfo>> log() const;
  // The working tree against the head commit.
  Result<std::vector<DiffEntry>> status() const;
  // from against to, each a ref name, "HEAD" or a commit's hex; from is resolved and read first.
  // Subtrees whose addresses are equal on both sides are not read.
  Result<std::vector<DiffEntry>> diff(std::string_view from, std::string_view to) const;
  // A unified diff ("--- original", "+++ modified", hunks with 3 lines of context) of the file at
  // path (matched exactly) from one side to the other; the empty text when it is on neither side
  // or unchanged. A symbolic link's side is its target text.
  Result<std::string> diff_file(std::string_view from, std::string_view to,
                                std::string_view path) const;
  // The files and links of a stored tree, under prefix, added to map.
  Result<void> flatten_tree(const Hash& tree, std::string_view prefix, PathMap& map) const;
  Result<PathMap> flatten_commit(const Hash& commit) const;
  // The same of the live working tree below the directory inode dir, storing nothing.
  Result<void> flatten_working(std::int64_t dir, std::string_view prefix, PathMap& map) const;
  // The body a manifest lists as text (invalid UTF-8 replaced by U+FFFD); none: the empty text.
  Result<std::string> side_text(const std::optional<Hash>& manifest) const;

  // ---- Versioning: checkout and working-tree materialisation (versioning/checkout.cc) ----------

  // Reads a tree and everything below it from the content store (no metadata). Manifests and
  // link targets are fetched several at a time; the first failure in walk order is returned.
  Result<MaterializePlan> plan_materialize(const Hash& tree) const;
  // Called inside an update's transaction for each regular file it creates: its path, inode and
  // body. What it writes lands with the update or not at all.
  using FilePlaced =
      std::function<Result<void>(MetaTxn&, std::string_view path, std::int64_t ino, const Hash&)>;
  // A regular file an update created: its path, inode and body.
  struct MadeFile {
    std::string path;
    std::int64_t ino = 0;
    Hash content;
  };
  // Inside the caller's transaction: creates the entries of the plan's list (the root's by
  // default) under parent, depth first. made, when given, gets each file created (parent's path
  // is at), for settle_made_files.
  Result<void> apply_plan_into_txn(MetaTxn& txn, const MaterializePlan& plan, std::int64_t parent,
                                   std::size_t list = 0, std::vector<MadeFile>* made = nullptr,
                                   std::string_view at = {}) const;
  // Inside the caller's transaction: every file made takes the blame maps kept under its path
  // (path_blame_key), all in one carry; then placed, when given, is told of each, in order.
  Result<void> settle_made_files(MetaTxn& txn, const std::vector<MadeFile>& made,
                                 const FilePlaced* placed) const;
  // Inside the caller's transaction (left open): empties the workspace but its root, then
  // creates the plan under the root.
  Result<void> replace_working_tree_in(MetaTxn& txn, const MaterializePlan& plan) const;
  // Plans the tree and replaces the working tree with it in a transaction of its own.
  Result<void> replace_working_tree(const Hash& tree) const;
  // Inside the update's transaction: pushes each trash record of a working-tree update.
  Result<void> keep_discarded(MetaTxn& txn,
                              const std::optional<std::vector<TrashInit>>& discarded) const;
  // Replaces the working tree with the branch's commit, drops a pending merge and points HEAD at
  // the branch, in one transaction that also checks the branch still holds the commit read; then
  // mirrors the refs. Uncommitted edits are discarded; while trash is on, the bodies of the files
  // they touched are kept in the trash in the same transaction (plan_working_tree_update).
  // Retried as a whole (label "checkout"); an attempt that finds the branch moved (a commit landed
  // on it) or the working tree changed plans again, and after two attempts lost to writers the
  // attempts read the branch and HEAD, plan and apply inside a transaction no writer's runs
  // beside (MetadataStore::begin_exclusive; versioning/exclusive_road.h). "HEAD" and
  // "MERGE_HEAD" are refused.
  Result<void> checkout(std::string_view name) const;
  // Moves branch name from expected (none: only when absent) to next and checks it out, in one
  // transaction: the compare-and-set, the working tree updated to next's tree (what differs),
  // MERGE_HEAD and the conflict rows dropped, HEAD pointed at the branch; then mirrors the refs.
  // next's tree and the working tree are read before each attempt's transaction begins, or inside
  // it on the exclusive road that checkout takes too. False, with nothing changed, when the branch
  // held another value. Retried as a whole on retryable errors (label "checkout"); the names
  // checkout refuses are refused. next's closure is taken back into use first, as cas_branch
  // takes it.
  // placed, when given, is told of each file the update creates, inside its transaction.
  Result<bool> cas_branch_checkout(std::string_view name, const std::optional<Hash>& expected,
                                   const Hash& next, versioning::TakeBack* taken = nullptr,
                                   const FilePlaced* placed = nullptr) const;

  // ---- Versioning: updating the working tree to a tree (versioning/working_tree_update.cc) -----
  //
  // A checkout and a merge change only what differs: entries whose kind, mode and body do not
  // change keep their inodes (and so their handles, owners, attributes and times); directories
  // whose entries change get their times.

  // Reads the working tree (metadata, one directory at a time) against target: what to unlink,
  // create and re-mode. With capture (the caller found trash on), also the trash records of the
  // bodies it loses (regular files whose body left, the tree being left, does not hold at their
  // path and target does not put back there), stamped now and unattributed as a trashing remove
  // records them, in working-tree order; none without capture. Reads only the tree objects of
  // directories that exist on both sides, the manifests of created files whose size no working
  // inode records, and the targets of created links; the first failure in walk order is returned.
  // With within, the working tree is read through that open transaction instead of the store;
  // with memo, trees, manifest totals and link targets go through it (ObjectMemo). With changed,
  // every path the update would change is appended to it, in no particular order: an entry it
  // unlinks and everything below it, one it creates and everything below it, a directory whose
  // permission bits it changes.
  Result<WorkingTreeUpdate> plan_working_tree_update(
      const Hash& target, const std::optional<Hash>& left, bool capture, MetaTxn* within = nullptr,
      ObjectMemo* memo = nullptr, std::vector<std::string>* changed = nullptr) const;
  // Inside the caller's transaction (left open): applies the update. An entry that no longer names
  // the inode read, a removed directory that gained an entry, a removed file that holds another
  // body or gained a name, or a name to create that is taken fails the attempt with a retryable
  // Backend error, so the caller plans again.
  // placed: as apply_plan_into_txn's, for every file the update creates.
  Result<void> apply_working_tree_update(MetaTxn& txn, const WorkingTreeUpdate& update,
                                         const FilePlaced* placed = nullptr) const;

  // ---- Versioning: three-way tree merge (versioning/merge_trees.cc) ----------------------------

  // Merges ours and theirs against base (none: an empty tree), name by name, with an explicit
  // stack; stores every merged tree and body and returns the merged root's address. Appends each
  // unresolved path to conflicts, the live marker of each path whose sides differ to hits, and
  // (with written) each merged text's body to written.
  Result<Hash> merge_trees(const std::optional<Hash>& base, const std::optional<Hash>& ours,
                           const std::optional<Hash>& theirs, std::string_view prefix,
                           std::vector<Conflict>& conflicts, const LiveMap& live,
                           std::vector<LiveDoc>& hits, std::vector<Hash>* written = nullptr) const;
  // Stores a merged text as a body (the empty text as the empty manifest); its manifest.
  Result<Hash> write_body(std::string_view text) const;

  // ---- Versioning: branch merge (versioning/merge.cc) ------------------------------------------

  // merge_live, then one warning per live marker on a changed path.
  Result<MergeOutcome> merge(const Hash& theirs, std::string_view author,
                             std::string_view message) const;
  // Merges the commit theirs into the current branch (retried as a whole, label "merge_live"):
  // up to date, fast-forward, a merge commit, or the merged tree with conflicts and MERGE_HEAD.
  // Also the live markers on paths the merge changed. Conflict "branch {} moved concurrently;
  // retry the merge" when the branch moved between the merge's read and its transaction. After
  // two attempts lost to writers it takes checkout's exclusive road (the merge worked out before
  // the transaction is reused while HEAD's branch still holds the head it was worked out from).
  // What the branch, MERGE_HEAD or the merge commit comes to name is taken back into use first
  // as far as no branch reaches it (through taken when the caller has begun that): ContentMissing,
  // nothing changed, when the store lost part of it.
  // placed, when given, is told of each file the merge creates in the working tree, inside its
  // transaction (apply_working_tree_update).
  Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> merge_live(
      const Hash& theirs, std::string_view author, std::string_view message,
      versioning::TakeBack* taken = nullptr, const FilePlaced* placed = nullptr) const;
  // The best common ancestor: fewest parent steps from head, then the smallest hash, among the
  // common ancestors that are no ancestor of another one. None when the histories share nothing.
  Result<std::optional<Hash>> merge_base(const Hash& head, const Hash& theirs) const;
  // The markers of live on paths that differ between the two commits, in path order.
  Result<std::vector<LiveDoc>> live_changed_between(const LiveMap& live, const Hash& from,
                                                    const Hash& to) const;
  // Stores the mode's text under "versioning".
  Result<void> set_versioning_mode(VersioningMode mode) const;

  // ---- Versioning: attributed forms (versioning/attributed.cc) ---------------------------------
  //
  // Each refuses an unregistered context actor first, then checks, then acts. The writing forms
  // need write at the root (they reach the whole workspace); the reading forms apply read rules.

  Result<Hash> commit_as(const WriteCtx& ctx, std::string_view author,
                         std::string_view message) const;
  Result<void> create_branch_as(const WriteCtx& ctx, std::string_view name) const;
  // Write at the root, then checkout with checkout_check's check made of the plan of every
  // attempt (the exclusive one included) inside the transaction that applies it: the plan applied
  // is the plan checked, against the grants as of that transaction, whatever a writer, a commit
  // or a change of grants did since the call began.
  Result<void> checkout_as(const WriteCtx& ctx, std::string_view branch) const;
  // What a checked checkout asks of each attempt.
  class PlanCheck {
   public:
    virtual ~PlanCheck() = default;
    // Before the attempt begins a transaction: when an earlier attempt found the grants moved,
    // decides again from the grants as they are now (write at the root first).
    virtual Result<void> refresh() = 0;
    // Whether judge needs the paths the plan changes.
    virtual bool judges_paths() const = 0;
    // Inside the transaction that applies the plan, given the paths it changes (in any order; it
    // may reorder them): an error refuses the plan and is the checkout's; a retryable one when
    // the grants moved since they were read (the next attempt decides again).
    virtual Result<void> judge(MetaTxn& txn, std::vector<std::string>& changed) = 0;
  };
  // The check of the actor's grants (versioning/checkout_access.cc): write at the root; then the
  // refusal "check out a branch" at the first changed path (in path order, within the subtrees of
  // the actor's grants that withhold write and the co-editing sidecar directory) where the actor
  // lacks write, or lacks write at the document a changed sidecar stands for; a path the actor may
  // not read is named by the grant that hides it. No path is judged when no grant of the actor
  // withholds write (every path is writable once the root is). Reads the grants now; judge reads
  // nothing but the generation.
  Result<std::unique_ptr<PlanCheck>> checkout_check(const WriteCtx& ctx) const;
  // diff without the entries at paths the actor may not read.
  Result<std::vector<DiffEntry>> diff_as(const WriteCtx& ctx, std::string_view from,
                                         std::string_view to) const;
  // Denied unless the actor may read path; then diff_file.
  Result<std::string> diff_file_as(const WriteCtx& ctx, std::string_view from, std::string_view to,
                                   std::string_view path) const;

 private:
  // One attempt of each: optimistic, or read, planned and applied inside an exclusive
  // transaction (versioning/exclusive_road.h).
  Result<Hash> commit_attempt(std::string_view author, std::string_view message, bool exclusive,
                              const TxnCheck& check) const;
  // check: the plan check of a checked checkout (none: plain checkout).
  Result<void> checkout_checked(std::string_view name, PlanCheck* check) const;
  Result<void> checkout_attempt(std::string_view name, bool exclusive, ObjectMemo& memo,
                                PlanCheck* check) const;
  // last: the merge an earlier attempt worked out, reused on the exclusive road from its head.
  Result<std::pair<MergeOutcome, std::vector<LiveDoc>>> merge_live_attempt(
      const Hash& theirs, std::string_view author, std::string_view message, bool exclusive,
      ObjectMemo& memo, std::optional<MergeWork>& last, versioning::TakeBack& taken,
      const FilePlaced* placed) const;

 public:
  // ---- Review queue, change feed, presence and live-document markers (review/) ----------------
  //
  // Suggestions are rows of the review queue that land only when another actor accepts them.
  // No two steps of these operations share a metadata transaction; each store call is atomic on
  // its own. Checked operations (those taking a context that is checked) first refuse a context
  // actor the store does not know (ensure_registered). Events of the review operations go through
  // record_event and their failures are returned.

  // Suggestions (review/suggest.cc).

  // The content hash of the file at path as 64 lower-case hex digits; none when the path does not
  // resolve or its entry has no content (an empty file, a directory, a link). NotFound (path) when
  // the inode vanished after resolution; other resolver errors are returned.
  Result<std::optional<std::string>> current_content_hex(std::string_view path) const;
  // Stores a pending suggestion: the propose check ("propose changes to"), the current branch
  // (none on error), the row stamped with the clock, then one "suggest" event. An event failure
  // is returned although the row stays.
  // The row lands in a transaction that confirms the grants the check was decided under (decided
  // again when they moved). routed: a routing decision already made (write_or_propose,
  // remove_or_propose), confirmed there instead of a check of its own; when it moved, the row is
  // not stored and the caller decides again (Conflict, routed->moved set). with: run in the row's
  // transaction once the row is in (what is kept beside a suggestion lands with it).
  Result<std::int64_t> record_suggestion(const WriteCtx& ctx, std::string_view path,
                                         std::optional<std::string> base_hash,
                                         std::optional<std::string> proposed_hash,
                                         std::optional<std::string> summary, SuggestionKind kind,
                                         acl::Judged* routed = nullptr,
                                         const TxnCheck& with = {}) const;
  // Proposes data as the new body of path (kind bytes). The base hash is read and the body stored
  // (an empty body as the empty manifest) before the permission check. Both proposing calls take
  // the base back into use right before the row is recorded (the file may have moved on since it
  // was read): ContentMissing naming it, and no row, when a collection took it meanwhile.
  // routed as record_suggestion's.
  Result<std::int64_t> suggest(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                               std::optional<std::string> summary,
                               acl::Judged* routed = nullptr) const;
  // Proposes removing path, which must resolve (NotFound otherwise).
  Result<std::int64_t> suggest_delete(const WriteCtx& ctx, std::string_view path,
                                      std::optional<std::string> summary,
                                      acl::Judged* routed = nullptr) const;
  Result<std::optional<Suggestion>> get_suggestion(std::int64_t id) const;
  // Newest first; the path filter is exact.
  Result<std::vector<Suggestion>> list_suggestions(std::optional<SuggestionStatus> status,
                                                   std::optional<std::string_view> path) const;
  // list_suggestions without the suggestions whose path the actor may not read (read filter).
  Result<std::vector<Suggestion>> list_suggestions_as(const WriteCtx& ctx,
                                                      std::optional<SuggestionStatus> status,
                                                      std::optional<std::string_view> path) const;

  // Texts and diffs (review/suggest.cc). Nothing is written and no status is looked at.

  // The body a hex content hash names, decoded lossily; the empty text for none. Metadata
  // "bad content hash" for text that is not 64 lower-case hex digits.
  Result<std::string> hex_to_text(const std::optional<std::string>& hex) const;
  // Base and proposed texts: the two stored bodies of a bytes suggestion (see SuggestionTexts for
  // bodies that are not UTF-8); for the co-editing kinds the path's document text now and with
  // the proposal applied to a private copy.
  Result<SuggestionTexts> suggestion_texts(const Suggestion& s) const;
  // The unified diff ("original" to "modified") of the suggestion; NotFound "suggestion #{}".
  Result<std::string> suggestion_diff(std::int64_t id) const;
  // suggestion_diff, answering the same NotFound for a suggestion the actor may not read.
  Result<std::string> suggestion_diff_as(const WriteCtx& ctx, std::int64_t id) const;

  // Review (review/suggest.cc).

  // Lands a pending suggestion attributed to its author and, in the same transaction, resolves it
  // as accepted by the reviewer and appends "accept"; then supersedes the path's other stale byte
  // suggestions. A suggestion resolved meanwhile lands nothing: "suggestion #{} is already {}".
  // See review/accept.cc for the order of checks and the races.
  Result<void> accept_suggestion(std::int64_t id, const WriteCtx& reviewer) const;
  // The hooks an acceptance of suggestion id lands with: first the row's change from pending to
  // accepted by reviewer, last the event when one is given, both stamped with the clock's now. A
  // row that is no longer pending rolls the landing back and sets *lost; the caller then answers
  // already_resolved.
  // judged (when given) is confirmed first: the reviewer's grants still those it was judged by.
  TxnHooks acceptance_hooks(std::int64_t id, std::int64_t reviewer, std::optional<EventInit> event,
                            bool* lost, acl::Judged* judged = nullptr) const;
  // One round of accept_suggestion for a pending suggestion, decided under judged.
  Result<void> accept_judged(const Suggestion& s, const WriteCtx& reviewer,
                             acl::Judged& judged) const;
  // InvalidArgument "suggestion #{} is already {}" with the status read now; NotFound
  // "suggestion #{}" when the row is gone.
  Result<void> already_resolved(std::int64_t id) const;
  // Resolves a pending suggestion as rejected (its author may always withdraw it), then "reject".
  Result<void> reject_suggestion(std::int64_t id, const WriteCtx& reviewer) const;
  // Marks superseded every pending bytes suggestion for path (recorded under any spelling of it:
  // "//d/doc" is "/d/doc") whose base differs from the current content (leave_alone excepted),
  // each with a "supersede" event; how many it marked.
  Result<std::uint64_t> supersede_stale_byte_suggestions(
      std::string_view path, std::optional<std::int64_t> leave_alone) const;
  // Lands a bytes suggestion with landing as its attribution, conditionally on its base (hooks,
  // when given, in the landing's transaction); a base that moved marks it superseded
  // (mark_superseded's Conflict).
  Result<void> apply_byte_suggestion(const Suggestion& s, const WriteCtx& landing,
                                     const TxnHooks* hooks = nullptr) const;
  // Resolves s as superseded (appending "supersede" when that took effect; other errors ignored)
  // and always answers Conflict "suggestion #{}: {} changed since it was proposed; ...".
  Result<void> mark_superseded(const Suggestion& s) const;

  // Write-policy routing (review/suggest.cc): write lands (as ctx), propose queues, neither is
  // Denied.
  Result<RoutedEdit> write_or_propose(const WriteCtx& ctx, std::string_view path, const Bytes& data,
                                      std::optional<std::string> summary) const;
  Result<RoutedEdit> remove_or_propose(const WriteCtx& ctx, std::string_view path,
                                       std::optional<std::string> summary) const;

  // Change feed and presence (review/collab.cc).

  // Appends the event stamped with the clock, outside any transaction; its seq.
  Result<std::int64_t> record_event(const EventInit& init) const;
  // Heartbeat of a session (an upsert keyed by the session); nothing is checked.
  Result<void> touch(std::int64_t actor, std::int64_t session,
                     std::optional<std::string_view> path) const;
  // Sessions whose last heartbeat is at or after now - window_secs, newest first.
  Result<std::vector<Presence>> presence(std::int64_t window_secs) const;
  // presence; while reads are enforced only the rows naming a path the actor may read.
  Result<std::vector<Presence>> presence_as(const WriteCtx& ctx, std::int64_t window_secs) const;
  // Deletes the rows last seen before now - grace_secs; how many.
  Result<std::uint64_t> reap_presence(std::int64_t grace_secs) const;

  // Live-document markers (review/live.cc).

  // Records the path's marker for ctx with the file's current content hash; checkpoint stamps
  // checkpointed_at with the same time. judged (when given) is confirmed in the transaction that
  // stores the marker.
  Result<void> set_live_marker(const WriteCtx& ctx, std::string_view path, bool checkpoint,
                               acl::Judged* judged = nullptr) const;
  Result<std::optional<LiveDoc>> live_doc(std::string_view path) const;
  // Every marker of the workspace, ordered by path.
  Result<std::vector<LiveDoc>> live_paths() const;
  // The read-filtered twins: the permission is decided after the marker is looked up (as of the
  // marker read, so a change committed before it is honoured), answering none either way.
  Result<std::optional<LiveDoc>> live_doc_as(const WriteCtx& ctx, std::string_view path) const;
  Result<std::vector<LiveDoc>> live_paths_as(const WriteCtx& ctx) const;
  // The file's bytes (as read) and its marker.
  Result<std::pair<Bytes, std::optional<LiveDoc>>> read_live(std::string_view path) const;
};

}  // namespace vantrel

// ---- Host-file import and export, hard links, extended attributes, path locks ----------------
//
// Engine operations of the file API that address Fs from outside the class: they use only its
// public members and follow its rules (paths as in the class comment; blocking calls on the
// caller's worker thread; cancellation checked before a transaction begins and before it commits).

namespace vantrel::engine {

// ---- Streamed import and export (streamed.cc) ------------------------------------------------

// Opens a host file to import: read only, no creation, no truncation, and without waiting for a
// writer (a FIFO opens at once and is then refused by the import). The host's error as Io.
Result<HostFile> open_import_source(const std::string& path);

// Stores the rest of source as the whole body of the file at path without holding it in memory,
// creating the file (0o100644, uid 0, gid 0) when the name is free and replacing the body
// unconditionally otherwise. Order: the parent is resolved and must be a directory (nothing is
// created); the body is streamed, stored and flushed (the source must be a regular file); the
// quota is checked against the size read; then up to kCreatorPasses passes of look-up,
// create-or-replace and commit, Conflict "{}: too many concurrent creators" after the last.
// A directory at path: IsADirectory (path), a link: InvalidArgument "{} is a symlink". Not retried.
Result<void> write_reader(const Fs& fs, std::string_view path, HostFile source);

// write_reader for ctx: a write check ("write a file") at the path before anything is resolved
// or read, then the same import, whose transaction also stores one blame run giving the whole body
// to ctx's actor and session and appends a "write" row (pre hash read before the transaction).
Result<void> write_reader_as(const Fs& fs, const WriteCtx& ctx, std::string_view path,
                             HostFile source);

// Opens (creates with 0o666 before the umask, or truncates) a host file to export into. A link
// at path is followed. The host's error as Io; the open never blocks (a FIFO without a reader
// fails with ENXIO).
Result<HostFile> open_export_destination(const std::string& path);

// Writes the body a manifest describes (none: nothing) to dest in manifest order, each chunk
// whole before the next; the number of bytes written. A failed or short write: Io.
Result<std::uint64_t> write_body_to(const Fs& fs, std::optional<Manifest> manifest, HostFile& dest);

// ---- Hard links and extended attributes (inode_ops.cc) ---------------------------------------

// Gives the inode source a further name (parent, name) and returns its fresh record. A directory
// source: Denied "hard links to directories are not allowed (ino {})"; parent not a directory:
// NotADirectory "ino {}"; a taken name: AlreadyExists (name). Entry and count commit together.
Result<Inode> vfs_link(const Fs& fs, std::int64_t source, std::int64_t parent,
                       std::string_view name);

// The largest extended-attribute value, in bytes.
inline constexpr std::size_t kMaxXattrValue = 65536;

// Each confirms the inode exists (NotFound "ino {}") and then makes one store call.
Result<std::optional<Bytes>> vfs_getxattr(const Fs& fs, std::int64_t ino, std::string_view name);
// An empty name: InvalidArgument; a value over kMaxXattrValue: TooLarge; both before the inode
// is read.
Result<void> vfs_setxattr(const Fs& fs, std::int64_t ino, std::string_view name,
                          std::span<const std::uint8_t> value);
Result<std::vector<std::string>> vfs_listxattr(const Fs& fs, std::int64_t ino);
Result<bool> vfs_removexattr(const Fs& fs, std::int64_t ino, std::string_view name);

// ---- The same by path (path_calls.cc) ---------------------------------------------------------
//
// Each looks its paths up (a missing one: NotFound (path)) and acts on the inodes found with the
// inode-addressed form above; when an inode went between the look-up and the act (a checkout
// replaced the file, a remover took it) the paths are looked up again and the call acts on what
// they name now, up to kCreatorPasses times. The changes are retried as a whole on transient
// backend errors (labels "chmod", "chown", "link", "setxattr", "removexattr").

// The permission, set-id and sticky bits of the inode at path; its record afterwards.
Result<Inode> chmod(const Fs& fs, std::string_view path, std::uint32_t mode);
// Owner and group where given; the record afterwards.
Result<Inode> chown(const Fs& fs, std::string_view path, std::optional<std::uint32_t> uid,
                    std::optional<std::uint32_t> gid);
// vfs_link of the inode at existing_path into the directory at parent_path as name (the source
// is looked up first).
Result<Inode> link(const Fs& fs, std::string_view existing_path, std::string_view parent_path,
                   std::string_view name);
Result<std::optional<Bytes>> getxattr(const Fs& fs, std::string_view path, std::string_view name);
Result<void> setxattr(const Fs& fs, std::string_view path, std::string_view name,
                      std::span<const std::uint8_t> value);
Result<std::vector<std::string>> listxattr(const Fs& fs, std::string_view path);
Result<bool> removexattr(const Fs& fs, std::string_view path, std::string_view name);

// ---- Advisory path locks (path_locks.cc) -----------------------------------------------------

// InvalidPath "lock path must be absolute: {:?}" (empty, or not starting with '/'), then
// "lock path contains a NUL byte: {:?}". Nothing else is checked: the path is an opaque key.
Result<void> validate_lock_path(std::string_view path);
// True when this call created the lock (stamped with the engine clock); false when the path was
// locked already, by anyone.
Result<bool> lock(const Fs& fs, std::string_view path, std::string_view owner);
// True when the lock of path held by exactly owner was removed.
Result<bool> unlock(const Fs& fs, std::string_view path, std::string_view owner);
// Every lock row of the workspace, ordered by path.
Result<std::vector<LockInfo>> locks(const Fs& fs);

}  // namespace vantrel::engine
