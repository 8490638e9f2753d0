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
// inode through this adapter take turns (a striped lock), so the server's own writers never
// race each other; other writers (the Python API, another server) are met by compare-and-set.
//
// Unstable writes: an UNSTABLE WRITE is kept in memory per inode (kFileBound per file,
// kServerBound in all) and made durable by COMMIT, by a stable WRITE or size change of that file,
// when a bound is reached, after kIdle without writes to the file, and by flush_all (the server's
// stop). Reads, attributes and listings through this adapter see kept bytes; the engine's other
// users see them once durable. A flush that fails drops what it held, changes verifier_epoch()
// and is reported by the next COMMIT of that file.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine.h"
#include "platform/oncrpc/filesystem.h"

namespace vantrel::nfs {

// The NFS status of an engine error, by its variant.
oncrpc::NfsStat3 stat(const VantrelError& error);
// The NFS attributes of an inode.
oncrpc::Fattr3 fattr_of(const Inode& inode);

class VantrelNfs final : public oncrpc::NfsFilesystem {
 public:
  // Lost compare-and-sets one write may meet before it fails with Conflict.
  static constexpr int kWriteAttempts = 16;

  static constexpr std::uint64_t kFileBound = std::uint64_t{64} << 20;
  static constexpr std::uint64_t kServerBound = std::uint64_t{256} << 20;
  static constexpr std::chrono::seconds kIdle{5};

  explicit VantrelNfs(Fs fs);
  // Flushes what is kept (as flush_all).
  ~VantrelNfs() override;
  VantrelNfs(const VantrelNfs&) = delete;
  VantrelNfs& operator=(const VantrelNfs&) = delete;

  oncrpc::Capabilities capabilities() override { return oncrpc::Capabilities::ReadWrite; }
  oncrpc::FileId root_dir() override;

  oncrpc::NfsResult<oncrpc::Fattr3> getattr(oncrpc::FileId id) override;
  oncrpc::NfsResult<oncrpc::Fattr3> setattr(oncrpc::FileId id, const oncrpc::Sattr3& attr) override;
  oncrpc::NfsResult<oncrpc::FileId> lookup(oncrpc::FileId dir, std::string_view name) override;
  oncrpc::NfsResult<oncrpc::ReadResult> read(oncrpc::FileId id, uint64_t offset,
                                             uint32_t count) override;
  oncrpc::NfsResult<oncrpc::Fattr3> write(oncrpc::FileId id, uint64_t offset,
                                          oncrpc::ByteView data) override;
  oncrpc::NfsResult<Written> write_as(oncrpc::FileId id, uint64_t offset, oncrpc::ByteView data,
                                      bool unstable) override;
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
  oncrpc::NfsStat3 remove(oncrpc::FileId dir, std::string_view name) override;
  oncrpc::NfsStat3 rename(oncrpc::FileId from_dir, std::string_view from_name,
                          oncrpc::FileId to_dir, std::string_view to_name) override;

  // The mtime an exclusive create stores as its verifier (kept until the client's SETATTR).
  static std::int64_t verifier_mtime(const oncrpc::CreateVerf& verf);

 private:
  // Ok when id names an inode of the served workspace, else Stale (or the error of the walk).
  oncrpc::NfsStat3 owned(oncrpc::FileId id);
  void remember(std::int64_t ino);
  // The size, mode, owner and mtime members of attr, in that order; each step stands on its own.
  oncrpc::NfsStat3 apply(std::int64_t ino, const oncrpc::Sattr3& attr);
  oncrpc::NfsResult<oncrpc::CreateResult> created(const Result<Inode>& made);
  // The name after which a listing resumes for cookie; none for cookie 0.
  oncrpc::NfsResult<std::optional<std::string>> cursor_of(std::int64_t dir, std::uint64_t cookie);
  std::mutex& write_lock(std::int64_t ino);

  // The unstable writes kept for one inode: non-overlapping extents by offset, newest bytes.
  struct Kept {
    std::map<std::uint64_t, std::vector<std::uint8_t>> extents;
    std::uint64_t bytes = 0;
    std::uint64_t end = 0;     // the furthest byte written, exclusive
    std::uint64_t growth = 0;  // bytes past the durable size, as counted against the quota
    std::chrono::steady_clock::time_point last_write;
  };
  // Makes ino's kept writes durable; the caller holds write_lock(ino). On failure the writes are
  // dropped and the failure is kept for the next COMMIT.
  void flush_locked(std::int64_t ino);
  void flush(std::int64_t ino);
  // The kept end of ino (0 when none); read before the inode, so a flush in between is seen.
  std::uint64_t kept_end(std::int64_t ino);
  static oncrpc::Fattr3 with_kept(oncrpc::Fattr3 a, std::uint64_t end);
  void idle_loop();

  Fs fs_;
  std::mutex kept_mu_;  // guards kept_, kept_bytes_, failed_, epoch_, stopping_
  std::condition_variable kept_cv_;
  std::unordered_map<std::int64_t, Kept> kept_;
  std::uint64_t kept_bytes_ = 0;
  std::unordered_map<std::int64_t, oncrpc::NfsStat3> failed_;
  std::uint64_t epoch_ = 0;
  bool stopping_ = false;
  std::thread idle_;
  std::shared_mutex owned_mu_;
  std::unordered_set<std::int64_t> owned_;
  std::array<std::mutex, 64> write_locks_;
};

}  // namespace vantrel::nfs
