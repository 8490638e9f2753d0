// VantrelNfs: the workspace as the NFSv3 server serves it. Each operation runs the engine's
// inode-addressed layer directly (no actor, session, permission check, attribution or change
// feed) and turns its result into NFS values: file ids are inode numbers, attributes come from the
// inode, and engine errors become NFS statuses through stat().
//
// Handles are bound to the served workspace: a file id that is not an inode reachable from the
// workspace's root (another workspace's inode, or one that does not exist) is STALE. An inode once
// found inside the workspace is remembered, since inode numbers are never reused and an inode
// never changes workspace.
//
// Threads: every operation may run concurrently on the server's worker threads. Writes to one
// inode through this adapter take turns (a lock per inode), so the server's own writers never
// race each other; other writers (the Python API, another server) are met by compare-and-set.
//
// Unstable writes: an UNSTABLE WRITE is held in memory per inode (HeldLimits bound the bytes per
// file and in all) and made durable by COMMIT, by a stable WRITE or size change of that file,
// after HeldLimits::idle without writes to the file, once the oldest of them is HeldLimits::age
// old (however often the client writes), and by flush_all (the server's stop); the idle and age
// deadlines write each file out on a pool thread of its own, so no file's deadline waits behind
// another file's write-out. A file holding half its bound starts writing those bytes out in the
// background (on the workers pool) while new WRITEs fill a fresh buffer; bytes being written out
// still count against both bounds, and a WRITE that would pass one waits for a running write-out
// rather than writing out itself. One file's write-outs run one at a time, in order. Reads,
// listings and the attributes of every reply (attributes()) see the current body with the held
// bytes on top, as a write-out now would leave it (sizes included); the engine's other users see
// them once durable. All the extents a write-out holds land in one body change. A write-out that
// fails drops what the file held, changes verifier_epoch() and is reported by the next COMMIT of
// that file (unless the file is gone: its handle is STALE then); an unstable WRITE's reply
// carries the epoch its bytes were held under, so a loss after they were held shows as a new
// verifier at the client's COMMIT.
//
// A write-out that continues a file's sequential append (or starts one at the durable end) is
// staged: its chunks are put but nothing is flushed and the body does not name them. The next
// event that makes the file durable (as above, a write-out that does not continue the append, or
// its oldest bytes growing older than HeldLimits::age) publishes it with one flush, so a long
// copy pays one sync rather than one per write-out. Reads through this adapter fetch staged
// chunks back. Staged chunks are dated when staged and taken back into use under the collector's
// guard when published (Fs::vfs_publish_append_attempt): a chunk a collection took meanwhile fails
// the publication, never a body that names missing content.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine.h"
#include "nfs/listing_cookies.h"
#include "platform/oncrpc/filesystem.h"
#include "platform/runtime/deferral.h"
#include "platform/runtime/task.h"

namespace vantrel::nfs {

// The NFS status of an engine error, by its variant.
oncrpc::NfsStat3 stat(const VantrelError& error);
// The NFS attributes of an inode.
oncrpc::Fattr3 fattr_of(const Inode& inode);

// How much unstable data a server holds, and for how long.
struct HeldLimits {
  // The bytes held for one file, those being written out included.
  std::uint64_t file_bound = std::uint64_t{64} << 20;
  // The memory the held bytes of every file take, room reserved for appends included.
  std::uint64_t server_bound = std::uint64_t{256} << 20;
  // Without writes to a file for this long, what it holds is written out.
  std::chrono::milliseconds idle{5000};
  // Held bytes are made durable once the oldest of them is this old, whatever the client does:
  // a client that keeps writing never lets a file go idle, and a staged append's chunks are named
  // by no body until then, while garbage collection spares such objects only for a grace of a
  // minute at least.
  std::chrono::milliseconds age{15000};
  // Test seams. The clock the deadlines above are judged by (the steady clock when unset), and a
  // call an unstable WRITE makes with its file's inode once its bytes are held, before its reply
  // is built (in the file's write turn).
  std::function<std::chrono::steady_clock::time_point()> clock;
  std::function<void(std::int64_t)> after_hold;
};

class VantrelNfs final : public oncrpc::NfsFilesystem {
 public:
  // Lost compare-and-sets one write may meet before it fails with Conflict.
  static constexpr int kWriteAttempts = 16;

  explicit VantrelNfs(Fs fs, HeldLimits limits = {});
  // Flushes what is kept (as flush_all).
  ~VantrelNfs() override;
  VantrelNfs(const VantrelNfs&) = delete;
  VantrelNfs& operator=(const VantrelNfs&) = delete;

  oncrpc::Capabilities capabilities() override { return oncrpc::Capabilities::ReadWrite; }
  oncrpc::FileId root_dir() override;

  oncrpc::NfsResult<oncrpc::Fattr3> getattr(oncrpc::FileId id) override;
  oncrpc::NfsResult<oncrpc::Fattr3> setattr(oncrpc::FileId id, const oncrpc::Sattr3& attr) override;
  oncrpc::NfsResult<oncrpc::FileId> lookup(oncrpc::FileId dir, std::string_view name) override;
  // The attributes come from the inode the look-up read with the entry: read afterwards, they
  // could be of a moment the name no longer named that inode.
  oncrpc::NfsResult<Found> lookup_with_attributes(oncrpc::FileId dir,
                                                  std::string_view name) override;
  oncrpc::NfsResult<oncrpc::ReadResult> read(oncrpc::FileId id, uint64_t offset,
                                             uint32_t count) override;
  oncrpc::NfsResult<oncrpc::Fattr3> write(oncrpc::FileId id, uint64_t offset,
                                          oncrpc::ByteView data) override;
  oncrpc::NfsResult<Written> write_as(oncrpc::FileId id, uint64_t offset, oncrpc::ByteView data,
                                      bool unstable) override;
  // Makes id's held writes durable; Ok only when every byte written to it since the last
  // COMMIT is, else the failure kept for it.
  oncrpc::NfsResult<oncrpc::Fattr3> commit(oncrpc::FileId id) override;
  uint64_t verifier_epoch() override;
  // Makes every kept write durable; Ok, or the status of the first flush that failed.
  oncrpc::NfsStat3 flush_all();
  oncrpc::NfsResult<oncrpc::CreateResult> create(oncrpc::FileId dir, std::string_view name,
                                                 const oncrpc::Sattr3& attr) override;
  oncrpc::NfsResult<oncrpc::CreateResult> create_unchecked(oncrpc::FileId dir,
                                                           std::string_view name,
                                                           const oncrpc::Sattr3& attr) override;
  oncrpc::NfsResult<oncrpc::FileId> create_exclusive(oncrpc::FileId dir,
                                                     std::string_view name) override;
  oncrpc::NfsResult<oncrpc::FileId> create_exclusive_verified(
      oncrpc::FileId dir, std::string_view name, const oncrpc::CreateVerf& verf) override;
  oncrpc::NfsResult<oncrpc::CreateResult> mkdir(oncrpc::FileId dir, std::string_view name) override;
  oncrpc::NfsResult<oncrpc::CreateResult> symlink(oncrpc::FileId dir, std::string_view name,
                                                  std::string_view target,
                                                  const oncrpc::Sattr3& attr) override;
  oncrpc::NfsResult<std::string> readlink(oncrpc::FileId id) override;
  oncrpc::NfsResult<oncrpc::ReadDirResult> readdir(oncrpc::FileId dir, oncrpc::FileId cookie,
                                                   size_t max_entries) override;
  oncrpc::NfsStat3 remove(oncrpc::FileId dir, std::string_view name, Removes kind) override;
  oncrpc::NfsStat3 rename(oncrpc::FileId from_dir, std::string_view from_name,
                          oncrpc::FileId to_dir, std::string_view to_name) override;

  // The mtime an exclusive create stores as its verifier (kept until the client's SETATTR).
  static std::int64_t verifier_mtime(const oncrpc::CreateVerf& verf);

  // Files whose failed write-out is kept for their next COMMIT (for diagnostics and tests).
  std::size_t failures_kept();

 private:
  // Ok when id names an inode of the served workspace, else Stale (or the error of the walk).
  oncrpc::NfsStat3 owned(oncrpc::FileId id);
  // A failure met acting on the handle of ino, which owned() let through: NotFound there means the
  // inode went since (a checkout replaced the file, a remover took its last name), and a handle
  // whose object is gone is STALE for every procedure; anything else maps as fail() maps it.
  oncrpc::NfsStat3 failed_on(std::int64_t ino, const VantrelError& error);
  // A failure met growing ino to end: FBig when that growth passes what one file can hold
  // (judged on the size ino has now), else as failed_on() maps it (a quota refusal is DQUOT).
  oncrpc::NfsStat3 sizing_failed(std::int64_t ino, std::uint64_t end, const VantrelError& error);
  // st, or Stale when ino went: a directory that is gone holds no name and lists nothing, and that
  // answer (NOENT, an empty listing) would be taken for the directory's.
  oncrpc::NfsStat3 unless_gone(std::int64_t ino, oncrpc::NfsStat3 st);
  void remember(std::int64_t ino);
  // The size, mode, owner and mtime members of attr, in that order; each step stands on its own.
  oncrpc::NfsStat3 apply(std::int64_t ino, const oncrpc::Sattr3& attr);
  // The reply of a create: of the directory or link made in dir, or of the file ino made or found.
  oncrpc::NfsResult<oncrpc::CreateResult> created(std::int64_t dir, const Result<Inode>& made);
  oncrpc::NfsResult<oncrpc::CreateResult> created(std::int64_t ino);
  // The name after which a listing resumes for cookie; none for cookie 0. BadCookie when the
  // place it stood for can no longer be found.
  oncrpc::NfsResult<std::optional<std::string>> cursor_of(std::int64_t dir, std::uint64_t cookie);
  // The name behind a cookie that cookies_ forgot: the name of its inode in dir whose hash it
  // carries, while the entry keeps that name.
  oncrpc::NfsResult<std::optional<std::string>> decode_cookie(std::int64_t dir,
                                                              std::uint64_t cookie);
  // One file's names in a directory and the salts of their cookies' hashes.
  struct Salts {
    std::vector<std::string> names;  // byte order
    std::vector<std::uint32_t> salts;
  };
  // The names in dir of each of inos that has any there, with their salts.
  oncrpc::NfsResult<std::unordered_map<std::int64_t, Salts>> salts_in(
      std::int64_t dir, std::span<const std::int64_t> inos);
  // The cookie that resumes after name (of inode, in dir), noted in cookies_: no other name of
  // the inode there stands for the same place. salts_of holds the names in dir of the files
  // listed with several names.
  std::uint64_t cookie_for(std::int64_t dir, const Inode& inode, const std::string& name,
                           const std::unordered_map<std::int64_t, Salts>& salts_of);
  struct TurnSlot {
    std::mutex mu;
    int users = 0;  // turns held or waited for
  };
  // The write turn of one inode, held for the scope of the value.
  class Turn {
   public:
    Turn(VantrelNfs& nfs, std::int64_t ino);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    VantrelNfs& nfs_;
    std::int64_t ino_;
    TurnSlot* slot_;
  };

  // A buffer being written out: non-overlapping extents by offset, frozen.
  using Frozen = std::map<std::uint64_t, Bytes>;
  // The unstable writes held for one inode: the buffer new WRITEs fill (non-overlapping extents
  // by offset, newest bytes) and the one being written out, whose bytes the filling one overrides.
  struct Kept {
    std::map<std::uint64_t, std::vector<std::uint8_t>> filling;
    std::uint64_t filling_bytes = 0;
    std::uint64_t filling_room = 0;  // the memory its extents take (their capacity)
    std::chrono::steady_clock::time_point filling_since;  // when its oldest bytes were held
    std::shared_ptr<const Frozen> writing;                // set while a write-out of ino runs
    std::uint64_t writing_bytes = 0;
    std::uint64_t writing_room = 0;
    std::chrono::steady_clock::time_point writing_since;  // filling_since when it was frozen
    rt::Task<rt::Unit> task;                              // the background one's, once launched
    // An append written out in stages (see Fs::vfs_stage_append): its chunks are put but neither
    // durable nor named by the body until it is published, in one step.
    struct Staged {
      std::optional<Hash> base;  // the content it extends, of size start
      std::uint64_t start = 0;
      std::vector<ChunkRef> entries;
      std::vector<std::uint64_t> ends;              // each entry's end in the file
      Bytes tail;                                   // the bytes after the last entry, not yet cut
      std::chrono::steady_clock::time_point since;  // when the first stage's bytes were held
      std::uint64_t cut_end() const { return ends.empty() ? start : ends.back(); }
      std::uint64_t end() const { return cut_end() + tail.size(); }
    };
    std::optional<Staged> staged;
    std::uint64_t growth = 0;  // bytes past the durable size, as counted against the quota
    std::chrono::steady_clock::time_point last_write;
    std::uint64_t held() const { return filling_bytes + writing_bytes; }
    // The end of the furthest byte held (filling, being written out or staged); 0 when none.
    std::uint64_t held_end() const;
  };
  class WriteOut;
  // One buffer kept back from a finished write-out for the next appending writer: filling memory
  // that is mapped already costs no page faults. Shared with the bytes that may outlive this.
  class Spare : public std::enable_shared_from_this<Spare> {
   public:
    // The buffer, when it has room for room bytes; else an empty vector.
    std::vector<std::uint8_t> take(std::size_t room);
    // bytes as Bytes whose buffer comes back here once nothing holds it.
    Bytes owned(std::vector<std::uint8_t> bytes);

   private:
    std::mutex mu_;
    std::vector<std::uint8_t> buffer_;
  };

  // Under kept_mu_: freezes ino's filling buffer as the one being written out. The caller makes
  // sure no write-out of ino runs, and that the buffer holds bytes or a staged append is left (an
  // empty buffer written out whole only publishes it).
  std::shared_ptr<const Frozen> freeze_locked(std::int64_t ino, Kept& k);
  // Under kept_mu_ (released meanwhile): waits until neither bound would be passed by n more
  // held bytes of ino, starting write-outs to get there. False when it put the call aside
  // instead of waiting for a write-out (rt::Deferral): it runs again after the next change.
  bool make_room_locked(std::unique_lock<std::mutex>& lock, std::int64_t ino, std::uint64_t n);
  // Under kept_mu_: puts the call aside until the next room_changed_locked(); false. A call
  // writing its file out keeps its claim on it meanwhile.
  bool put_aside_locked(rt::Deferral& d, std::shared_ptr<void> claim = nullptr);
  // Under kept_mu_: a claim on ino for a call put aside until ino is written out. While one
  // lives, WRITEs of other calls to ino are put aside, so newer bytes cannot keep it waiting for
  // ever; dropped with the call or once it got through (never under kept_mu_), it wakes them.
  std::shared_ptr<void> claim_locked(std::int64_t ino);
  // Under kept_mu_: held bytes or write-outs changed; wakes the writers waiting for room, and
  // returns the resumptions of those put aside, to be run unlocked.
  std::vector<rt::Deferral::Resume> room_changed_locked();
  // Starts writing out ino's buffer in the background; whole: see write_out.
  void launch(std::int64_t ino, std::shared_ptr<const Frozen> buffer, bool whole = false);
  // Under kept_mu_ (released meanwhile): waits until a running write-out of ino has ended.
  void await_write_out_locked(std::unique_lock<std::mutex>& lock, std::int64_t ino);
  // Writes buffer out: staged when it continues ino's staged append (or starts one at the
  // durable end) and not whole, else onto the body after publishing what is staged (so whole,
  // it leaves nothing of ino staged; an empty buffer then only publishes); then ends the
  // write-out (see finish).
  void write_out(std::int64_t ino, const Frozen& buffer, bool whole = false);
  // Ends ino's running write-out: its bytes are staged or durable (st Ok) or, on failure,
  // everything ino held is dropped and the failure kept for the next COMMIT.
  void finish(std::int64_t ino, oncrpc::NfsStat3 st, std::optional<std::uint64_t> durable_size,
              std::optional<Kept::Staged> fresh = std::nullopt, Fs::StagedPiece* piece = nullptr);
  // Makes ino's staged append durable; the caller runs ino's write-outs (none runs meanwhile).
  oncrpc::NfsStat3 publish(std::int64_t ino);
  // The staged bytes written again onto a body that changed under them.
  oncrpc::NfsStat3 rewrite(std::int64_t ino, const Kept::Staged& s);
  // The extents written into ino as one body change, retried against other writers.
  oncrpc::NfsStat3 write_retrying(std::int64_t ino, std::span<const Fs::Extent> extents);
  // After a publish: drops everything ino held when st failed; forgets an empty entry.
  void settle(std::int64_t ino, oncrpc::NfsStat3 st);
  // Under kept_mu_: the failure rule for ino (removed: the inode is gone, nothing is kept for
  // its COMMIT).
  void drop_locked(std::int64_t ino, Kept& k, oncrpc::NfsStat3 st, bool removed);
  // Whether ino no longer exists.
  bool removed(std::int64_t ino);
  // Makes ino's held writes durable: waits for a running write-out, then writes out the rest on
  // this thread. The caller holds write_lock(ino), so nothing new is held meanwhile. A call the
  // server may put aside (rt::Deferral) instead leaves the write-out to the background and is
  // put aside until it ended: false then, and the call runs again from its start.
  bool flush_locked(std::int64_t ino);
  bool flush(std::int64_t ino);
  // The held end of ino (0 when none); read before the inode, so a write-out in between is seen.
  std::uint64_t kept_end(std::int64_t ino);
  static oncrpc::Fattr3 with_kept(oncrpc::Fattr3 a, std::uint64_t end);
  // The attributes every reply shows for ino: the inode's with the held bytes on top (the held
  // end read first). A listing reads the held ends of all its entries before its page instead.
  Result<oncrpc::Fattr3> attributes(std::int64_t ino);
  // The time by limits_.clock.
  std::chrono::steady_clock::time_point now() const;
  void idle_loop();

  Fs fs_;
  const HeldLimits limits_;
  const std::shared_ptr<Spare> spare_ = std::make_shared<Spare>();
  std::mutex kept_mu_;                  // guards kept_, kept_bytes_, failed_, epoch_, stopping_
  std::condition_variable kept_cv_;     // wakes the idle loop
  std::condition_variable written_cv_;  // a write-out ended
  std::unordered_map<std::int64_t, Kept> kept_;
  std::uint64_t kept_bytes_ =
      0;  // memory held in all (capacity), counted against the server's bound
  std::unordered_map<std::int64_t, oncrpc::NfsStat3> failed_;
  std::uint64_t epoch_ = 0;
  // Changes of held bytes or write-outs so far, and the WRITEs put aside until the next one (at
  // most one each per call in flight; all resumed and forgotten at the next change).
  std::uint64_t room_changes_ = 0;
  std::vector<rt::Deferral::Resume> room_waiters_;
  std::unordered_map<std::int64_t, int> flushers_;  // live claims (claim_locked) by file
  bool stopping_ = false;
  std::thread idle_;
  std::shared_mutex owned_mu_;
  std::unordered_set<std::int64_t> owned_;
  ListingCookies cookies_;
  std::mutex turns_mu_;  // guards turns_
  std::unordered_map<std::int64_t, std::unique_ptr<TurnSlot>> turns_;
};

}  // namespace vantrel::nfs
