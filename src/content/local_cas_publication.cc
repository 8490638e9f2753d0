// LocalCasStore, the publication of objects held pending until a flush (Durability::AtFlush):
// the pending map and its bookkeeping across fork, pending puts and replacements, the flush
// that syncs, renames and publishes a batch, and replace_keyed_many's batches in both modes.
// The object files themselves (and the checks that keep deletion from taking a pending object)
// are in local_cas_store.cc.
#include "content/local_cas_store.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/local_cas_detail.h"
#include "core/clock.h"
#include "platform/runtime/for_each.h"

namespace vantrel::content {

namespace fs = std::filesystem;
using detail::create_dirs;
using detail::Fd;
using detail::fsync_retry;
using detail::open_retry;
using detail::sync_dir;
using detail::write_temp;

namespace {

// replace_keyed_many with Durability::AtFlush writes its temporaries on this many helpers besides
// the calling thread, from this many entries on.
constexpr std::size_t kPendingHelpers = 7;
constexpr std::size_t kParallelPendingFrom = 16;

// A flush syncs each file (and each directory) on its own up to this many; past it, one sync of
// the whole filesystem costs less than that many separate journal commits.
constexpr std::size_t kSyncEachUpTo = 1;
// A large flush renames on up to this many threads, each given at least kRenamesPerLane files.
constexpr std::size_t kRenameLanes = 8;
constexpr std::size_t kRenamesPerLane = 256;

Result<void> sync_file(const fs::path& path) {
  Fd fd(open_retry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return VantrelError::Io(errno);
  if (int e = fsync_retry(fd.get())) return VantrelError::Io(e);
  if (int e = fd.close()) return VantrelError::Io(e);
  return ok();
}

Result<void> sync_filesystem(int fd) {
  while (::syncfs(fd) != 0) {
    if (errno != EINTR) return VantrelError::Io(errno);
  }
  return ok();
}

// This process's id, asked of the kernel once per process rather than once per object looked up:
// a fork clears it in the child, which asks again.
std::atomic<pid_t> g_this_process{0};

// Registered as the library loads, not at the first lookup: a registration made there would run
// inside the guard of a static, and a child forked meanwhile would wait for that guard forever.
[[maybe_unused]] const int g_forgotten_in_children =
    ::pthread_atfork(nullptr, nullptr, [] { g_this_process.store(0, std::memory_order_relaxed); });

pid_t this_process() {
  pid_t pid = g_this_process.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = ::getpid();
    g_this_process.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

}  // namespace

std::unordered_map<Hash, LocalCasStore::Pending>& LocalCasStore::pending_locked() {
  const pid_t self = this_process();
  if (owner_ != self) {
    // Forked: the parent publishes or removes these itself, and a flush it had under way did not
    // come along (only the forking thread did).
    pending_.clear();
    dated_.clear();  // the parent's pending objects among them
    flushing_ = false;
    durable_seq_ = next_seq_;
    owner_ = self;
  }
  return pending_;
}

std::size_t LocalCasStore::pending_count() const {
  std::lock_guard lk(mu_);
  return const_cast<LocalCasStore*>(this)->pending_locked().size();
}

std::optional<LocalCasStore::Pending> LocalCasStore::find_pending(const Hash& address) const {
  if (durability_ != Durability::AtFlush) return std::nullopt;
  std::lock_guard lk(mu_);
  auto& pending = const_cast<LocalCasStore*>(this)->pending_locked();
  auto it = pending.find(address);
  if (it == pending.end()) return std::nullopt;
  return it->second;
}

Result<void> LocalCasStore::put_pending(const Hash& address, const Bytes& data, bool exact) {
  const fs::path path = path_for(address);
  std::optional<std::uint64_t> size;
  if (exact) size = data.size();
  VANTREL_TRY_ASSIGN(const Found found, freshen(address, kRefreshSecs, size));
  if (found == Found::Present) return ok();
  // Refused now rather than at the flush, whose rename would fail for every object it publishes.
  if (found == Found::Directory) return VantrelError::Io(EISDIR);
  {
    std::lock_guard lk(mu_);
    if (pending_locked().count(address) != 0) return ok();
  }
  VANTREL_TRY(create_dirs(path.parent_path()));
  VANTREL_TRY_ASSIGN(fs::path tmp, write_temp(path, data, /*sync=*/false));
  // Pending from here on (this copy or a concurrent one), and dated by its flush later still.
  note_dated(address, util::now_secs(), dated_.epoch());
  {
    std::lock_guard lk(mu_);
    if (auto& pending = pending_locked(); pending.count(address) == 0) {
      pending.emplace(address, Pending{tmp, next_seq_++, data.size(), false});
      return ok();
    }
  }
  ::unlink(tmp.c_str());  // a concurrent put of the same bytes got there first
  return ok();
}

Result<void> LocalCasStore::replace_pending(const Hash& address, const Bytes& data) {
  const fs::path path = path_for(address);
  VANTREL_TRY(create_dirs(path.parent_path()));
  VANTREL_TRY_ASSIGN(fs::path tmp, write_temp(path, data, /*sync=*/false));
  note_dated(address, util::now_secs(), dated_.epoch());
  std::unique_lock lk(mu_);
  // A copy in a running flush's batch is renamed by that flush: this one must come after it.
  flushed_.wait(lk, [&] {
    auto& pending = pending_locked();
    auto it = pending.find(address);
    return it == pending.end() || !it->second.taken;
  });
  Pending entry{tmp, next_seq_++, data.size(), false};
  if (auto [it, fresh] = pending_.try_emplace(address, entry); !fresh) {
    ::unlink(it->second.tmp.c_str());
    it->second = std::move(entry);
  }
  return ok();
}

Result<void> LocalCasStore::replace_pending_many(std::span<const KeyedBytes> entries) {
  // A key given twice keeps its last bytes: only its last entry is written.
  std::vector<std::size_t> last;
  last.reserve(entries.size());
  {
    std::unordered_map<Hash, std::size_t> slot;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (auto [it, fresh] = slot.try_emplace(entries[i].first, last.size()); fresh) {
        last.push_back(i);
      } else {
        last[it->second] = i;
      }
    }
  }
  if (last.size() < kParallelPendingFrom) {
    for (std::size_t i : last)
      VANTREL_TRY(replace_pending(entries[i].first, entries[i].second));
    return ok();
  }
  // Each is a file created and written on its own (a seal's locators: small files by the dozen),
  // so they are written on several threads. A failure leaves the others pending, as it leaves
  // those before it when written one by one.
  std::mutex failed_mu;
  std::optional<VantrelError> failed;
  rt::for_each_index(rt::io(), last.size(), kPendingHelpers, [&](std::size_t k) {
    const auto& [key, data] = entries[last[k]];
    Result<void> r = ok();
    try {
      r = replace_pending(key, data);
    } catch (const std::bad_alloc&) {
      r = VantrelError::TooLarge("not enough memory to write an object");
    }
    if (r.ok()) return;
    std::lock_guard lk(failed_mu);
    if (!failed) failed = r.error();
  });
  if (failed) return *std::move(failed);
  return ok();
}

Result<void> LocalCasStore::flush() {
  if (durability_ != Durability::AtFlush) return ok();
  std::unique_lock lk(mu_);
  pending_locked();
  const std::uint64_t target = next_seq_;
  for (;;) {
    if (failed_) return *failed_;
    if (durable_seq_ >= target) return ok();
    if (flushing_) {
      flushed_.wait(lk);
      continue;
    }
    // Lead: publish everything pending now, this caller's objects and any other's.
    flushing_ = true;
    const std::uint64_t upto = next_seq_;
    std::vector<std::pair<Hash, Pending>> batch;
    for (auto& [hash, p] : pending_) {
      if (p.taken) continue;
      p.taken = true;
      batch.emplace_back(hash, p);
    }
    lk.unlock();
    Result<void> published = publish(batch);
    lk.lock();
    for (const auto& [hash, p] : batch)
      pending_.erase(hash);
    flushing_ = false;
    if (published.ok()) {
      durable_seq_ = upto;
    } else {
      failed_ = published.error();
    }
    flushed_.notify_all();
  }
}

Result<void> LocalCasStore::publish(std::vector<std::pair<Hash, Pending>>& batch) {
  if (batch.empty()) return ok();
  std::size_t renamed = 0;
  auto fail = [&](VantrelError e) -> Result<void> {
    for (std::size_t i = renamed; i < batch.size(); ++i)
      ::unlink(batch[i].second.tmp.c_str());  // a renamed one is gone already: ENOENT
    return e;
  };
  std::vector<fs::path> dirs;
  for (const auto& [hash, p] : batch) {
    fs::path dir = p.tmp.parent_path();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
  }
  // 1. The bytes of every temporary on disk.
  if (batch.size() > kSyncEachUpTo) {
    if (auto r = sync_filesystems_of(dirs); !r.ok()) return fail(r.error());
  } else {
    for (const auto& [hash, p] : batch) {
      if (auto r = sync_file(p.tmp); !r.ok()) return fail(r.error());
    }
  }
  // 2. Each complete file under its final name. Every one is synced already, so the order among
  // them does not matter, and a large batch is renamed by several threads. Each is dated now: a
  // pending object is listed as young, so its age starts when it is published, not when its
  // temporary was written (a sweep would otherwise find a long write's first objects old before
  // the body naming them is stored).
  const std::size_t lanes = std::min<std::size_t>(kRenameLanes, batch.size() / kRenamesPerLane + 1);
  std::vector<int> errors(lanes, 0);
  auto rename_lane = [&](std::size_t lane) {
    for (std::size_t i = lane; i < batch.size(); i += lanes) {
      const auto& [hash, p] = batch[i];
      const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      if (::utimensat(AT_FDCWD, p.tmp.c_str(), now, 0) != 0) {
        errors[lane] = errno;
        return;
      }
      if (::rename(p.tmp.c_str(), path_for(hash).c_str()) != 0) {
        errors[lane] = errno;
        return;
      }
    }
  };
  {
    std::vector<std::jthread> threads;
    for (std::size_t lane = 1; lane < lanes; ++lane)
      threads.emplace_back(rename_lane, lane);
    rename_lane(0);
  }
  for (int e : errors) {
    if (e != 0) return fail(VantrelError::Io(e));  // the temporaries still there go
  }
  renamed = batch.size();
  // 3. The names: each directory that changed, once.
  if (dirs.size() > kSyncEachUpTo) return sync_filesystems_of(dirs);
  for (const fs::path& dir : dirs)
    VANTREL_TRY(sync_dir(dir));
  return ok();
}

Result<void> LocalCasStore::sync_filesystems_of(const std::vector<fs::path>& dirs) {
  struct stat st;
  if (::fstat(objects_fd_, &st) != 0) return VantrelError::Io(errno);
  const dev_t objects_dev = st.st_dev;
  bool objects_synced = false;
  std::vector<dev_t> synced;
  for (const fs::path& dir : dirs) {
    if (::stat(dir.c_str(), &st) != 0) return VantrelError::Io(errno);
    if (st.st_dev == objects_dev) {
      if (!objects_synced) VANTREL_TRY(sync_filesystem(objects_fd_));
      objects_synced = true;
      continue;
    }
    // A shard that is a mount of its own.
    if (std::find(synced.begin(), synced.end(), st.st_dev) != synced.end()) continue;
    Fd fd(open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY));
    if (fd.get() < 0) return VantrelError::Io(errno);
    VANTREL_TRY(sync_filesystem(fd.get()));
    synced.push_back(st.st_dev);
  }
  return ok();
}

void LocalCasStore::drop_pending_copy(const Hash& key) {
  if (durability_ != Durability::AtFlush) return;
  // A pending copy renamed later would undo the replacement: it goes first.
  std::unique_lock lk(mu_);
  flushed_.wait(lk, [&] {
    auto& pending = pending_locked();
    auto it = pending.find(key);
    return it == pending.end() || !it->second.taken;
  });
  if (auto it = pending_.find(key); it != pending_.end()) {
    ::unlink(it->second.tmp.c_str());
    pending_.erase(it);
  }
}

Result<void> LocalCasStore::replace_keyed_many(std::span<const KeyedBytes> entries) {
  if (durability_ == Durability::AtFlush) return replace_pending_many(entries);
  if (entries.size() <= 1) return ContentStore::replace_keyed_many(entries);
  // Written the way a flush publishes: every temporary first, then one sync for their bytes, the
  // renames, and one sync for the names. A key given twice keeps its last bytes, as two
  // replace_keyed calls in turn would.
  std::vector<std::pair<Hash, Pending>> batch;
  batch.reserve(entries.size());
  std::unordered_map<Hash, std::size_t> slot;
  auto fail = [&batch](VantrelError e) -> Result<void> {
    for (const auto& [hash, p] : batch)
      ::unlink(p.tmp.c_str());
    return e;
  };
  for (const auto& [key, data] : entries) {
    const fs::path path = path_for(key);
    if (auto r = create_dirs(path.parent_path()); !r.ok()) return fail(r.error());
    Result<fs::path> tmp = write_temp(path, data, /*sync=*/false);
    if (!tmp.ok()) return fail(tmp.error());
    Pending written{*std::move(tmp), 0, data.size(), false};
    if (auto [it, fresh] = slot.try_emplace(key, batch.size()); !fresh) {
      ::unlink(batch[it->second].second.tmp.c_str());
      batch[it->second].second = std::move(written);
    } else {
      batch.emplace_back(key, std::move(written));
    }
  }
  const std::int64_t before = util::now_secs();
  const std::uint64_t epoch = dated_.epoch();
  VANTREL_TRY(publish(batch));
  for (const auto& [key, p] : batch)
    note_dated(key, before, epoch);
  return ok();
}

}  // namespace vantrel::content
