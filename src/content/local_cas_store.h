// LocalCasStore: a content store in a directory of the local filesystem — the store of local
// workspaces, the index store of packed stacks and the cache store of tiered stacks.
//
// Layout under root (H is the 64-character hex address):
//   root/objects/H[0..2]/H[2..64]   object H, its bytes exactly (at most 256 shard directories)
//   root/meta/NAME                  meta slot NAME
//   root/NAME                       sidecar NAME
//   <final name with its extension replaced by "{pid}.{seq}.tmp">   a write in progress
//   root/objects/H[0..2]/H[2..64].damaged   object H as it was when a read found it damaged
// Files are created 0666 and directories 0777, before the umask. Every file reaches its final
// name complete: written to a unique temporary, fsync'ed, then renamed (objects, meta slots) or
// hard-linked (sidecars, so the first writer wins), and the directory fsync'ed. A crash may leave
// temporaries behind; listings skip them, and garbage collection removes those of writers no
// longer running.
//
// There is no in-memory index: presence, sizes and ages (from modification times against the
// system wall clock) always come from the filesystem. Its mutable state is the process-wide
// temporary-name counter and, with Durability::AtFlush, the objects pending their flush (under
// its mutex), so one store value may be shared by any number of threads; separate values (and
// processes) over one directory coordinate through the filesystem alone. Every call blocks its
// thread on file I/O.
//
// Durability of objects. Opened with Durability::EachPut, every put is durable when it returns.
// With Durability::AtFlush (the engine's own body store), a put writes its temporary and returns;
// the object reaches its final name at the next flush, which makes every pending object durable
// at once: the temporaries' data synced (each file, or, when there are many, once the whole
// filesystem holding the directories written into: objects/ may be a mount of its own), renamed,
// and each directory that changed synced once. Until then a pending object is found by has, get,
// get_range, size_of and age_of (from its temporary) and listed with age 0, and a put of the same
// bytes is not written again. Concurrent flushes share the work: one runs, the others wait for it
// and return once everything put before they were called is durable. A failed sync cannot tell
// which objects reached the disk, so after one every flush of that store value fails with the same
// error; reopen the store once the disk is sound. Meta slots, sidecars and replace_keyed are
// durable when they return in both modes. replace_keyed_many follows the mode: with EachPut its
// objects are durable when it returns, synced all at once as a flush does; with AtFlush they are
// pending like puts, each to replace its object at the next flush.
//
// Fork. Pending objects belong to the process that put them: only it publishes or removes their
// temporaries. A forked child sees none of them (it writes its own), and dropping the store value
// it inherited leaves them in place.
//
// Source: local_cas_store.cc holds the object files themselves; local_cas_publication.cc the
// pending objects and the flush that publishes them.
#pragma once

#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "content/dated_objects.h"
#include "core/content_store.h"

namespace vantrel::content {

// When the objects of put and put_keyed become durable (see above).
enum class Durability : std::uint8_t { EachPut, AtFlush };

class LocalCasStore final : public ContentStore {
 public:
  // Creates root/objects with any missing ancestors (Io on failure). root is kept as given.
  static Result<std::shared_ptr<LocalCasStore>> open(const std::filesystem::path& root,
                                                     Durability durability = Durability::EachPut);
  ~LocalCasStore() override;

  const std::filesystem::path& root() const { return root_; }

  // root/objects/H[0..2]/H[2..64].
  std::filesystem::path path_for(const Hash& hash) const;

  // The crash-safe write: parent directories, a unique temporary (O_EXCL), write, fsync, rename
  // over final_path, fsync of the directory. Io on failure, with the temporary removed; a failed
  // directory fsync is reported although final_path already holds the bytes.
  Result<void> write_at(const std::filesystem::path& final_path, const Bytes& data);

  // Whether the path's metadata can be read (links followed). Never fails.
  static bool exists(const std::filesystem::path& path);
  // Whole seconds from the file's modification time (links followed) to now; none when unreadable
  // or in the future. Never fails.
  static std::optional<std::uint64_t> age_secs(const std::filesystem::path& path);
  // Sets the existing file's modification time to now (access time unchanged).
  static Result<void> set_mtime_now(const std::filesystem::path& path);

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  // A file of another size than data's under the key is written again (as by put).
  Result<void> put_keyed_exact(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  // Durability::EachPut: all temporaries written, their bytes synced together, renamed, and each
  // changed directory synced once (a sync of the whole filesystem when there are several).
  // Durability::AtFlush: each entry is pending, as a put is, until the next flush publishes it
  // over whatever the key held; a later replacement of the same key wins.
  Result<void> replace_keyed_many(std::span<const KeyedBytes> entries) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  Result<Bytes> get(const Hash& hash) override;
  // Reads only the range from the file.
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  // The object file made young under the shared lock a put of present bytes takes; a pending
  // object (Durability::AtFlush) is young until its flush, which dates it then. False for a file
  // it could not serve (one that cannot be opened, a directory, an empty file at an address other
  // than that of empty bytes). An object this value wrote, re-dated or found young within
  // kReuseMarginSecs answers at once, without touching the file (see DatedObjects).
  Result<bool> reuse(const Hash& hash) override;
  // From this value's notes, confirmed by a look at the object file (no re-dating, no read).
  bool known_held(const Hash& hash) override;
  // As reuse; a file whose size is not that of bytes also counts as one it cannot serve.
  Result<bool> reuse_with(const Hash& hash, const Bytes& bytes) override;
  // As reuse, the bytes read through the descriptor that re-dated the file.
  Result<std::optional<Bytes>> reuse_and_get(const Hash& hash) override;
  // The collection marker is the meta slot kCollectionSlot (root/meta/sweeps).
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  // An object waiting for its flush (Durability::AtFlush) is never deleted: neither its
  // temporary nor the file under its name, which the flush replaces. 0 then, as for an object
  // whose metadata cannot be read (it stays too).
  Result<std::uint64_t> delete_(const Hash& hash) override;
  // The age check and the unlink under an exclusive lock on the object file, which a put of
  // present bytes takes shared while it makes the object young: a put never acknowledges an
  // object that this deletion then removes. An object file that cannot be opened (other than
  // absent) cannot be locked: it is kept, Undated. One whose lock stays taken for a couple of
  // seconds is in use: kept, Young (a re-dating waits up to 30 s for the sweep's lock, then fails).
  // An object waiting for its flush is young and stays. With min_age 0, an object whose metadata
  // cannot be read stays too (Undated): only what was removed (or was absent already, 0 bytes)
  // counts as Deleted.
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  // The size of the object file (links followed) once opened for reading; none on any failure
  // and for anything but a regular file.
  Result<std::optional<std::uint64_t>> size_of(const Hash& hash) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  // Succeeds when root/objects can be stat'ed.
  Result<void> ping() override;
  // With Durability::AtFlush: every object put before the call is durable under its final name.
  Result<void> flush() override;

  // Objects put and not yet flushed (Durability::AtFlush).
  std::size_t pending_count() const;

  // Removes the object temporaries that a writer which no longer runs on this host left behind
  // (killed before its rename) and that are at least min_age seconds old; the number removed.
  // Temporaries of this process and of live processes stay: they may be writes in progress or
  // objects waiting for a flush.
  Result<std::uint64_t> remove_stale_temporaries(std::uint64_t min_age) override;

  // Renames the object file to damaged_path_for (replacing an earlier damaged copy), unless its
  // bytes hash to the address (then it is intact and stays). Listings skip the damaged copy.
  Result<void> set_aside(const Hash& hash) override;

  // Straight from the file into dst (positioned reads); the size from the file's metadata.
  Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst) override;
  Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                     std::span<std::uint8_t> dst) override;

  // Where set_aside keeps a damaged object: its path with ".damaged" appended.
  std::filesystem::path damaged_path_for(const Hash& hash) const;

  // Tests only: runs inside sweep_if_older_than after its age check passed and before the
  // unlink, with the lock held. Set before the store is shared.
  void set_sweep_pause_for_testing(std::function<void(const Hash&)> pause) {
    sweep_pause_ = std::move(pause);
  }
  // Tests only: runs inside a re-dating of an object file (reuse, a put of present bytes) with
  // its shared lock held. Set before the store is shared.
  void set_dating_pause_for_testing(std::function<void(const Hash&)> pause) {
    dating_pause_ = std::move(pause);
  }

 private:
  // An object whose temporary is written and not yet renamed (Durability::AtFlush).
  struct Pending {
    std::filesystem::path tmp;
    std::uint64_t seq = 0;  // put order
    std::uint64_t size = 0;
    bool taken = false;  // in the batch of the running flush
  };

  LocalCasStore(std::filesystem::path root, Durability durability, int objects_fd)
      : root_(std::move(root)), durability_(durability), objects_fd_(objects_fd) {}
  // exact: only these bytes belong under address, so a file of another size is replaced.
  Result<void> put_at(const Hash& address, const Bytes& data, bool exact);
  // What freshen found at an object's path.
  enum class Found : std::uint8_t {
    Present,  // made young when it was min_age old
    Absent,   // no file there, or a deletion removed it first
    // Nothing it could serve: a file that cannot be opened (say, permission denied), an empty
    // one at an address other than that of empty bytes, or one whose size is not that of the
    // bytes in hand (cut short). A put writes it again.
    Unservable,
    Directory,  // a directory in the way: no put can replace it
  };
  // Makes the object file of hash young (when it is at least min_age seconds old) under a shared
  // lock; size, when given, is what the file must hold to count as present. The date it finds
  // or gives a present file is noted in dated_. With read, a present file it dated is also read
  // whole into it, under the same lock (left empty when the name held another file by then).
  Result<Found> freshen(const Hash& hash, std::uint64_t min_age = kRefreshSecs,
                        std::optional<std::uint64_t> size = std::nullopt,
                        std::optional<Bytes>* read = nullptr);
  // Notes hash as dated no earlier than secs (wall-clock seconds) by a request begun in epoch
  // (DatedObjects::epoch).
  void note_dated(const Hash& hash, std::int64_t secs, std::uint64_t epoch);
  // What removing an object came to.
  struct Removal {
    enum class Outcome : std::uint8_t {
      Removed,     // size holds what the file held
      Absent,      // nothing under the name
      Pending,     // waiting for its flush: left alone
      Unreadable,  // its metadata cannot be read (say, a link loop): left alone
    };
    Outcome outcome;
    std::uint64_t size = 0;
  };
  // delete_ and the sweep with no age gate.
  Result<Removal> remove(const Hash& hash);
  Result<void> put_pending(const Hash& address, const Bytes& data, bool exact);
  // Writes data as the pending copy of address, replacing an earlier pending copy (after the
  // flush that took it, if any) and, at the next flush, the object under its name.
  Result<void> replace_pending(const Hash& address, const Bytes& data);
  // replace_keyed_many with Durability::AtFlush.
  Result<void> replace_pending_many(std::span<const KeyedBytes> entries);
  // Removes a pending copy of key before a replacement (Durability::AtFlush), waiting out a flush
  // that has taken it.
  void drop_pending_copy(const Hash& key);
  std::optional<Pending> find_pending(const Hash& address) const;
  // Syncs, renames and publishes one batch of pending objects.
  Result<void> publish(std::vector<std::pair<Hash, Pending>>& batch);
  // The pending objects of the calling process. In a forked child, the parent's are forgotten
  // (not removed) on first use, with the state of any flush the parent had under way.
  std::unordered_map<Hash, Pending>& pending_locked();
  // syncfs of each filesystem holding one of dirs (objects/ through objects_fd_).
  Result<void> sync_filesystems_of(const std::vector<std::filesystem::path>& dirs);
  Result<std::vector<AgedHash>> walk(bool with_age);

  std::filesystem::path root_;
  Durability durability_;
  // root/objects, open for the store's life, so syncfs reports every error since open.
  int objects_fd_;
  std::function<void(const Hash&)> sweep_pause_;
  std::function<void(const Hash&)> dating_pause_;
  // Objects this value wrote, re-dated or found young lately, so that reuse of what a write has
  // just stored costs no file operation.
  DatedObjects dated_;

  mutable std::mutex mu_;  // guards what follows
  std::condition_variable flushed_;
  pid_t owner_ = ::getpid();  // the process whose objects pending_ holds
  std::unordered_map<Hash, Pending> pending_;
  std::uint64_t next_seq_ = 0;
  std::uint64_t durable_seq_ = 0;  // every object with seq below this is durable
  bool flushing_ = false;
  std::optional<VantrelError> failed_;
};

// The sidecar name rule of the local store: refuses "", ".", "..", "objects", "meta" and names
// holding '/', '\' or NUL (InvalidPath "invalid sidecar name: {:?}"); returns the name otherwise.
Result<std::string> sidecar_file(std::string_view name);

// The space available to unprivileged users on the filesystem holding `dir` (f_bavail x f_frsize,
// saturating); none when the path holds a NUL byte or statvfs fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& dir);

// The temporary that a write to final_path uses: the extension of its last component (after the
// last '.', unless that '.' begins the component) replaced by "{pid}.{seq}.tmp", or that text
// appended after a '.' when there is no extension. "meta/a.b" -> "meta/a.77.5.tmp".
std::filesystem::path temp_path_for(const std::filesystem::path& final_path, std::int64_t pid,
                                    std::uint64_t seq);

}  // namespace vantrel::content
