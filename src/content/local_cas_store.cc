// LocalCasStore, the object files themselves: paths, puts (EachPut), reads, presence, touch,
// reuse and freshen, ages, listings, the sweep and its lock, deletion, meta slots and sidecars.
// The publication of objects held pending until a flush (Durability::AtFlush) is in
// local_cas_publication.cc.
#include "content/local_cas_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "content/local_cas_detail.h"
#include "core/clock.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/timer.h"

namespace vantrel::content {

namespace fs = std::filesystem;
using detail::create_dirs;
using detail::Fd;
using detail::open_retry;
using detail::sync_dir;
using detail::write_temp;

namespace {

// One counter for the whole process, so two store values over one directory never pick the same
// temporary name either; O_EXCL catches what a crashed process with a recycled pid left behind.
std::atomic<std::uint64_t> g_tmp_counter{0};
constexpr int kTempAttempts = 1024;

VantrelError write_zero() {
  return VantrelError::Io(std::make_error_code(std::errc::io_error),
                          "failed to write whole buffer");
}

// Writes all of data to fd. 0 or an errno value; -1 when a write accepted nothing.
int write_all(int fd, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

// Holds an flock on fd until destroyed, and releases it then itself. Garbage collection's deletion
// takes it exclusively around its age check and unlink; a put that finds the object present takes
// it shared around making the object young, so the two never interleave. The release is never
// left to the descriptor's close: a child forked meanwhile shares the descriptor, and the lock with
// it, for its whole life. The wait is bounded: a lock can still outlive every call that took it
// (its process killed beside a child it forked), and no caller waits for one object for ever.
class FileLock {
 public:
  FileLock(int fd, int op, std::chrono::milliseconds wait) : fd_(fd) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
      if (::flock(fd_, op | LOCK_NB) == 0) {
        held_ = true;
        return;
      }
      error_ = errno;
      if (error_ == EINTR) continue;
      if (error_ != EWOULDBLOCK) return;
      if (std::chrono::steady_clock::now() >= deadline) return;
      if (!rt::sleep_for(pause)) {
        error_ = ECANCELED;
        return;
      }
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }
  ~FileLock() {
    if (held_) ::flock(fd_, LOCK_UN);
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool held() const { return held_; }
  // Why it is not held: EWOULDBLOCK when the wait ran out, ECANCELED when the caller was
  // cancelled, else the error of flock.
  int error() const { return error_; }

 private:
  int fd_;
  bool held_ = false;
  int error_ = 0;
};

// How long a sweep waits for an object's lock before it keeps the object this run (a put holds
// it shared for a few system calls), and how long a put waits for a sweep's (a sweep holds it
// for an age check and an unlink).
constexpr std::chrono::milliseconds kSweepLockWait{2000};
constexpr std::chrono::milliseconds kDatingLockWait{30000};

// Whether path still names the file open as fd (it was not unlinked or replaced since); open
// receives the descriptor's status.
bool still_named(const fs::path& path, int fd, struct stat& open) {
  struct stat named;
  return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool still_named(const fs::path& path, int fd) {
  struct stat open;
  return still_named(path, fd, open);
}

}  // namespace

namespace detail {

Result<void> sync_dir(const fs::path& dir) {
  Fd fd(open_retry(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY));
  if (fd.get() < 0) return VantrelError::Io(errno);
  if (int e = fsync_retry(fd.get())) return VantrelError::Io(e);
  if (int e = fd.close()) return VantrelError::Io(e);
  return ok();
}

Result<void> create_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;  // deepest first
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return VantrelError::Io(ec);
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    VANTREL_TRY(sync_dir(it->parent_path()));
  }
  return ok();
}

// Unsynced temporaries from this size on start their writeback as soon as they are written, those
// past kWritebackInPiecesFrom in pieces of kWritebackPiece.
constexpr std::size_t kStartWritebackFrom = 4096;
constexpr std::size_t kWritebackPiece = 128 * 1024;
constexpr std::size_t kWritebackInPiecesFrom = 1024 * 1024;

Result<fs::path> write_temp(const fs::path& final_path, const Bytes& data, bool sync) {
  fs::path tmp;
  Fd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = temp_path_for(final_path, ::getpid(), g_tmp_counter.fetch_add(1));
    fd = Fd(open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666));
    if (fd.get() >= 0) break;
    if (errno != EEXIST || attempt + 1 == kTempAttempts) return VantrelError::Io(errno);
  }
  auto fail = [&tmp](VantrelError e) -> Result<fs::path> {
    ::unlink(tmp.c_str());
    return e;
  };
  if (sync) {
    if (int e = write_all(fd.get(), data.span())) {
      return fail(e < 0 ? write_zero() : VantrelError::Io(e));
    }
    if (int e = fsync_retry(fd.get())) return fail(VantrelError::Io(e));
  } else {
    // Writeback starts now rather than at the flush, which then finds most of it done; for a
    // large file (a pack) piece by piece, as one call with its writeback started only at the end
    // copies several times slower into the page cache. A hint only: the flush's own sync is what
    // makes the bytes durable, so a failure here is ignored. Below a page it would cost a write
    // of its own for each small file (a locator), where the flush writes them together.
    const std::span<const std::uint8_t> all = data.span();
    const std::size_t step = all.size() > kWritebackInPiecesFrom ? kWritebackPiece : all.size();
    for (std::size_t at = 0; at < all.size(); at += step) {
      const std::span<const std::uint8_t> piece = all.subspan(at, std::min(step, all.size() - at));
      if (int e = write_all(fd.get(), piece)) {
        return fail(e < 0 ? write_zero() : VantrelError::Io(e));
      }
      if (all.size() >= kStartWritebackFrom) {
        (void)::sync_file_range(fd.get(), static_cast<off_t>(at), static_cast<off_t>(piece.size()),
                                SYNC_FILE_RANGE_WRITE);
      }
    }
  }
  if (int e = fd.close()) return fail(VantrelError::Io(e));
  return tmp;
}

}  // namespace detail

namespace {

// Reads from offset until dst is full or the file ends; the count read, or the errno.
Result<std::size_t> pread_full(int fd, std::uint64_t offset, std::span<std::uint8_t> dst) {
  std::size_t len = 0;
  while (len < dst.size()) {
    const ssize_t n =
        ::pread(fd, dst.data() + len, dst.size() - len, static_cast<off_t>(offset + len));
    if (n < 0) {
      if (errno == EINTR) continue;
      return VantrelError::Io(errno);
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  return len;
}

// Opens an object file for reading; none when it does not exist.
Result<std::optional<Fd>> open_if_exists(const fs::path& path) {
  Fd fd(open_retry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Fd>();
    return VantrelError::Io(errno);
  }
  return std::optional<Fd>(std::move(fd));
}

// The whole file open as fd, cap the size to read into first. The buffer is not cleared first: the
// read overwrites it.
Result<Bytes> read_whole(int fd, std::size_t cap) {
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(cap);
  std::size_t len = 0;
  for (;;) {
    VANTREL_TRY_ASSIGN(std::size_t n,
                       pread_full(fd, len, std::span<std::uint8_t>(buf.get() + len, cap - len)));
    len += n;
    if (len < cap) break;
    // The file grew since fstat: continue in a buffer twice the size.
    std::shared_ptr<std::uint8_t[]> bigger =
        std::make_shared_for_overwrite<std::uint8_t[]>(cap * 2);
    std::memcpy(bigger.get(), buf.get(), len);
    buf = std::move(bigger);
    cap *= 2;
  }
  const std::uint8_t* data = buf.get();
  return Bytes::from_owner(std::move(buf), data, len);
}

// The whole file; none when it does not exist.
Result<std::optional<Bytes>> read_if_exists(const fs::path& path) {
  VANTREL_TRY_ASSIGN(std::optional<Fd> fd, open_if_exists(path));
  if (!fd) return std::optional<Bytes>();
  // Sized from fstat plus one byte, so a file read whole needs one read and one at EOF.
  struct stat st;
  std::size_t cap = 65536;
  if (::fstat(fd->get(), &st) == 0 && st.st_size >= 0)
    cap = static_cast<std::size_t>(st.st_size) + 1;
  VANTREL_TRY_ASSIGN(Bytes bytes, read_whole(fd->get(), cap));
  return std::optional<Bytes>(std::move(bytes));
}

// An object's file open for reading: while it is pending (find_pending gives its temporary), at
// its temporary, which may be a replacement of the file under the name; otherwise at its final
// name; none when neither exists.
template <class FindPending>
Result<std::optional<Fd>> open_object(const fs::path& path, FindPending&& find_pending) {
  if (auto p = find_pending()) {
    VANTREL_TRY_ASSIGN(std::optional<Fd> fd, open_if_exists(p->tmp));
    if (fd) return fd;
    // Gone from its temporary: a flush renamed it meanwhile.
  }
  return open_if_exists(path);
}

// Whole seconds from `then` to `now`, truncated; none when `then` is later.
std::optional<std::uint64_t> age_between(const timespec& then, const timespec& now) {
  if (then.tv_sec > now.tv_sec || (then.tv_sec == now.tv_sec && then.tv_nsec > now.tv_nsec)) {
    return std::nullopt;
  }
  std::int64_t secs;
  if (__builtin_sub_overflow(static_cast<std::int64_t>(now.tv_sec),
                             static_cast<std::int64_t>(then.tv_sec), &secs)) {
    return std::nullopt;
  }
  if (now.tv_nsec < then.tv_nsec) --secs;
  return static_cast<std::uint64_t>(secs);
}

timespec wall_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return ts;
}

// The address of empty bytes, the one object an empty file can hold.
const Hash& empty_address() {
  static const Hash empty = Hash::of(std::span<const std::uint8_t>());
  return empty;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_dot_entry(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

class Dir {
 public:
  explicit Dir(const fs::path& path) : d_(::opendir(path.c_str())) {}
  ~Dir() {
    if (d_ != nullptr) ::closedir(d_);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  bool ok() const { return d_ != nullptr; }
  int fd() const { return ::dirfd(d_); }
  // The next entry other than "." and ".."; null at the end (err 0) or on failure (err set).
  dirent* next(int& err) {
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d_);
      if (e == nullptr) {
        err = errno;
        return nullptr;
      }
      if (!is_dot_entry(e->d_name)) return e;
    }
  }

 private:
  DIR* d_;
};

}  // namespace

fs::path temp_path_for(const fs::path& final_path, std::int64_t pid, std::uint64_t seq) {
  const std::string name = final_path.filename().string();
  const std::string text = fmt("{}.{}.tmp", pid, seq);
  const std::size_t dot = name.rfind('.');
  std::string tmp_name =
      (dot == std::string::npos || dot == 0) ? name + "." + text : name.substr(0, dot + 1) + text;
  return final_path.parent_path() / tmp_name;
}

Result<std::string> sidecar_file(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == "objects" || name == "meta" ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return invalid_sidecar_name(name);
  }
  return std::string(name);
}

std::optional<std::uint64_t> free_bytes(const fs::path& dir) {
  const std::string& p = dir.native();
  if (p.find('\0') != std::string::npos) return std::nullopt;
  struct statvfs st;
  if (::statvfs(p.c_str(), &st) != 0) return std::nullopt;
  std::uint64_t out;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(st.f_bavail),
                             static_cast<std::uint64_t>(st.f_frsize), &out)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return out;
}

Result<std::shared_ptr<LocalCasStore>> LocalCasStore::open(const fs::path& root,
                                                           Durability durability) {
  // The host's text alone names no path: the error says which directory and why.
  auto unusable = [&](std::error_code ec) {
    return VantrelError::Io(ec, fmt("cannot open the content directory {}: {}", root.string(),
                                    VantrelError::Io(ec).message()));
  };
  std::error_code ec;
  util::blocking_section([&] { fs::create_directories(root / "objects", ec); });
  if (ec) return unusable(ec);
  const int objects_fd = open_retry((root / "objects").c_str(), O_RDONLY | O_DIRECTORY);
  if (objects_fd < 0) return unusable(std::error_code(errno, std::system_category()));
  return std::shared_ptr<LocalCasStore>(new LocalCasStore(root, durability, objects_fd));
}

LocalCasStore::~LocalCasStore() {
  // Objects never flushed were never promised to anyone: their temporaries go, but only in the
  // process that wrote them (a forked child's copy of this value names the parent's files).
  if (owner_ == ::getpid()) {
    for (const auto& [hash, p] : pending_)
      ::unlink(p.tmp.c_str());
  }
  if (objects_fd_ >= 0) ::close(objects_fd_);
}

void LocalCasStore::note_dated(const Hash& hash, std::int64_t secs, std::uint64_t epoch) {
  dated_.note(hash, secs, util::now_secs(), epoch);
}

Result<void> LocalCasStore::mark_collection(bool done) {
  return put_meta(kCollectionSlot, Bytes(collection_marker(done)));
}

Result<void> LocalCasStore::see_collections() {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> marker, get_meta(kCollectionSlot));
  dated_.saw_marker(marker ? marker->view() : std::string_view());
  return ok();
}

Result<LocalCasStore::Found> LocalCasStore::freshen(const Hash& hash, std::uint64_t min_age,
                                                    std::optional<std::uint64_t> size,
                                                    std::optional<Bytes>* read) {
  const std::uint64_t epoch = dated_.epoch();
  const fs::path path = path_for(hash);
  Fd fd(open_retry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) return errno == ENOENT ? Found::Absent : Found::Unservable;
  // The file opened; objects never change in place, so its size and kind stay what this says.
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return VantrelError::Io(errno);
  auto present = [&]() -> Result<Found> {
    if (read != nullptr) {
      // The size fstat gave is the object's, read in one go.
      const auto length = static_cast<std::size_t>(st.st_size);
      std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(length);
      VANTREL_TRY_ASSIGN(const std::size_t n,
                         pread_full(fd.get(), 0, std::span<std::uint8_t>(buf.get(), length)));
      const std::uint8_t* data = buf.get();
      *read = Bytes::from_owner(std::move(buf), data, n);
    }
    return Found::Present;
  };
  // Opened is not served: a directory reads as an error, an empty file as bytes that do not hash
  // to the address (only the empty object is empty); a file cut short (or grown) as a corrupt
  // object, which the bytes in hand replace.
  auto servable = [&] {
    return S_ISREG(st.st_mode) && (st.st_size != 0 || hash == empty_address()) &&
           (!size || static_cast<std::uint64_t>(st.st_size) == *size);
  };
  // A file younger than min_age is left as it is, and the lock guards only a dating: a sweep
  // removes a file it finds, under its own lock, at least its grace old (never under
  // kRefreshSecs, and so at least any min_age here), which a file young now is not. So a young
  // file is answered without the lock, as a load or a commit naming thousands of fresh objects
  // finds them; it is read, when asked, through the descriptor that stays valid whatever comes.
  timespec now = wall_now();
  std::optional<std::uint64_t> age = age_between(st.st_mtim, now);
  if (min_age > 0 && servable() && age && *age < min_age) {
    dated_.observe(hash,
                   static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(*age) - 1,
                   static_cast<std::int64_t>(now.tv_sec), epoch);
    return present();
  }
  FileLock lock(fd.get(), LOCK_SH, kDatingLockWait);
  if (!lock.held()) {
    if (lock.error() == ECANCELED) return VantrelError::cancelled();
    if (lock.error() == EWOULDBLOCK) {
      return VantrelError::Io(std::make_error_code(std::errc::resource_unavailable_try_again),
                              fmt("object {} stayed locked for {} s by a collection; try again",
                                  hash.to_hex(), kDatingLockWait.count() / 1000));
    }
    return VantrelError::Io(lock.error());
  }
  if (dating_pause_) dating_pause_(hash);
  // A sweep that held the lock first may have removed the file meanwhile: then it is written
  // again. A different file under the name is a fresh copy.
  struct stat named;
  if (::stat(path.c_str(), &named) != 0) return Found::Absent;
  if (named.st_dev != st.st_dev || named.st_ino != st.st_ino) return Found::Present;
  if (S_ISDIR(st.st_mode)) return Found::Directory;
  if (!servable()) return Found::Unservable;
  // Judged by the status read before the lock: a file another call dated since only comes out
  // older than it is, and is dated once more.
  now = wall_now();
  age = age_between(st.st_mtim, now);
  // Read under the lock, so no sweep removes the file between its dating and its reading.
  if (age && *age < min_age) {  // young enough
    dated_.observe(hash,
                   static_cast<std::int64_t>(now.tv_sec) - static_cast<std::int64_t>(*age) - 1,
                   static_cast<std::int64_t>(now.tv_sec), epoch);
    return present();
  }
  if (!age && min_age > 0) return present();  // dated in the future
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0) {
    VANTREL_TRY(set_mtime_now(path));  // not the owner: through a descriptor open for writing
  }
  note_dated(hash, static_cast<std::int64_t>(now.tv_sec), epoch);
  return present();
}

Result<Swept> LocalCasStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  const Swept kept{Swept::Outcome::Young};
  if (min_age == 0) {
    VANTREL_TRY_ASSIGN(const Removal removal, remove(hash));
    switch (removal.outcome) {
      case Removal::Outcome::Removed:
      case Removal::Outcome::Absent:  // nothing to delete: done, 0 bytes freed
        return Swept{Swept::Outcome::Deleted, removal.size};
      case Removal::Outcome::Unreadable:
        return Swept{Swept::Outcome::Undated};
      case Removal::Outcome::Pending:
        break;
    }
    return kept;
  }
  const fs::path path = path_for(hash);
  Fd fd(open_retry(path.c_str(), O_RDONLY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return kept;  // gone, or still pending
    // Without the lock its age cannot be checked against a put making it young: it stays. A put
    // that cannot open it either writes it again.
    return Swept{Swept::Outcome::Undated};
  }
  // Held to the unlink: a put of the same bytes waits for it, then finds the file gone and writes
  // it again; a put that made it young first makes this check keep it.
  FileLock lock(fd.get(), LOCK_EX, kSweepLockWait);
  if (!lock.held()) {
    if (lock.error() == ECANCELED) return VantrelError::cancelled();
    // Held by a put making it young, or by nobody that will let go: in use either way.
    if (lock.error() == EWOULDBLOCK) return kept;
    return VantrelError::Io(lock.error());
  }
  struct stat st;
  if (!still_named(path, fd.get()) || ::fstat(fd.get(), &st) != 0) return kept;
  const std::optional<std::uint64_t> age = age_between(st.st_mtim, wall_now());
  if (!age || *age < min_age) return kept;
  if (sweep_pause_) sweep_pause_(hash);
  // A copy waiting for its flush replaces this file then: the object stays. Checked and unlinked
  // under the lock a flush keeps its batch listed under, so its rename cannot slip in between.
  std::unique_lock<std::mutex> pending_lock;
  if (durability_ == Durability::AtFlush) {
    pending_lock = std::unique_lock(mu_);
    if (pending_locked().count(hash) != 0 || !still_named(path, fd.get())) return kept;
  }
  // Looked at last, with the file in hand: a run stopped (its lease taken over) while it waited
  // for the lock or stood still after its own check deletes nothing more.
  if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
  dated_.forget(hash);
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return kept;
    return VantrelError::Io(errno);
  }
  return Swept{Swept::Outcome::Deleted, static_cast<std::uint64_t>(st.st_size)};
}

fs::path LocalCasStore::path_for(const Hash& hash) const {
  const std::string hex = hash.to_hex();
  return root_ / "objects" / hex.substr(0, 2) / hex.substr(2);
}

Result<void> LocalCasStore::write_at(const fs::path& final_path, const Bytes& data) {
  const fs::path parent = final_path.parent_path();
  if (!parent.empty()) VANTREL_TRY(create_dirs(parent));
  VANTREL_TRY_ASSIGN(fs::path tmp, write_temp(final_path, data));
  if (::rename(tmp.c_str(), final_path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return VantrelError::Io(e);
  }
  return sync_dir(parent);
}

bool LocalCasStore::exists(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::optional<std::uint64_t> LocalCasStore::age_secs(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return age_between(st.st_mtim, wall_now());
}

Result<void> LocalCasStore::set_mtime_now(const fs::path& path) {
  Fd fd(open_retry(path.c_str(), O_WRONLY));
  if (fd.get() < 0) return VantrelError::Io(errno);
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (::futimens(fd.get(), times) != 0) return VantrelError::Io(errno);
  if (int e = fd.close()) return VantrelError::Io(e);
  return ok();
}

Result<void> LocalCasStore::put_at(const Hash& address, const Bytes& data, bool exact) {
  if (durability_ == Durability::AtFlush) return put_pending(address, data, exact);
  const fs::path path = path_for(address);
  std::optional<std::uint64_t> size;
  if (exact) size = data.size();
  VANTREL_TRY_ASSIGN(const Found found, freshen(address, kRefreshSecs, size));
  if (found == Found::Present) return ok();
  if (found == Found::Directory) return VantrelError::Io(EISDIR);
  const std::int64_t before = util::now_secs();
  const std::uint64_t epoch = dated_.epoch();
  VANTREL_TRY(write_at(path, data));
  note_dated(address, before, epoch);
  return ok();
}

Result<Hash> LocalCasStore::put(const Bytes& data) {
  const Hash h = Hash::of(data.span());
  VANTREL_TRY(put_at(h, data, /*exact=*/true));
  return h;
}

Result<void> LocalCasStore::put_keyed(const Hash& key, const Bytes& data) {
  return put_at(key, data, /*exact=*/false);
}

Result<void> LocalCasStore::put_keyed_exact(const Hash& key, const Bytes& data) {
  return put_at(key, data, /*exact=*/true);
}

Result<void> LocalCasStore::replace_keyed(const Hash& key, const Bytes& data) {
  drop_pending_copy(key);
  const std::int64_t before = util::now_secs();
  const std::uint64_t epoch = dated_.epoch();
  VANTREL_TRY(write_at(path_for(key), data));
  note_dated(key, before, epoch);
  return ok();
}

Result<void> LocalCasStore::put_meta(std::string_view name, const Bytes& data) {
  VANTREL_TRY(validate_slot_name(name));
  return write_at(root_ / "meta" / std::string(name), data);
}

Result<std::optional<Bytes>> LocalCasStore::get_meta(std::string_view name) {
  VANTREL_TRY(validate_slot_name(name));
  return read_if_exists(root_ / "meta" / std::string(name));
}

Result<Bytes> LocalCasStore::get(const Hash& hash) {
  std::optional<Bytes> bytes;
  // A pending copy comes first: it may be a replacement of the file under the name.
  if (std::optional<Pending> p = find_pending(hash)) {
    VANTREL_TRY_ASSIGN(bytes, read_if_exists(p->tmp));
    // Gone from its temporary: a flush renamed it meanwhile.
  }
  if (!bytes) {
    VANTREL_TRY_ASSIGN(bytes, read_if_exists(path_for(hash)));
  }
  if (!bytes) return VantrelError::ContentMissing(hash.to_hex());
  return std::move(*bytes);
}

Result<Bytes> LocalCasStore::get_range(const Hash& hash, std::uint64_t offset,
                                       std::uint64_t length) {
  VANTREL_TRY_ASSIGN(std::optional<Fd> fd,
                     open_object(path_for(hash), [&] { return find_pending(hash); }));
  if (!fd) return VantrelError::ContentMissing(hash.to_hex());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return VantrelError::Io(errno);
  auto [start, end] = clamp_range(static_cast<std::uint64_t>(st.st_size), offset, length);
  if (start >= end) return Bytes();
  const std::size_t want = static_cast<std::size_t>(end - start);
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(want);
  VANTREL_TRY_ASSIGN(std::size_t n,
                     pread_full(fd->get(), start, std::span<std::uint8_t>(buf.get(), want)));
  const std::uint8_t* data = buf.get();
  return Bytes::from_owner(std::move(buf), data, n);
}

Result<std::uint64_t> LocalCasStore::get_into(const Hash& hash, std::span<std::uint8_t> dst) {
  VANTREL_TRY_ASSIGN(std::optional<Fd> fd,
                     open_object(path_for(hash), [&] { return find_pending(hash); }));
  if (!fd) return VantrelError::ContentMissing(hash.to_hex());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return VantrelError::Io(errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size != dst.size()) return size;
  VANTREL_TRY_ASSIGN(std::size_t n, pread_full(fd->get(), 0, dst));
  return std::uint64_t{n};
}

Result<std::size_t> LocalCasStore::get_range_into(const Hash& hash, std::uint64_t offset,
                                                  std::span<std::uint8_t> dst) {
  VANTREL_TRY_ASSIGN(std::optional<Fd> fd,
                     open_object(path_for(hash), [&] { return find_pending(hash); }));
  if (!fd) return VantrelError::ContentMissing(hash.to_hex());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return VantrelError::Io(errno);
  auto [start, end] = clamp_range(static_cast<std::uint64_t>(st.st_size), offset, dst.size());
  if (start >= end) return std::size_t{0};
  return pread_full(fd->get(), start, dst.first(static_cast<std::size_t>(end - start)));
}

Result<bool> LocalCasStore::has(const Hash& hash) {
  return exists(path_for(hash)) || find_pending(hash).has_value();
}

namespace {

// The writer's process id in a temporary's name ("{stem}.{pid}.{seq}.tmp"); none when the name has
// another form.
std::optional<pid_t> temp_writer(std::string_view name) {
  name.remove_suffix(4);  // ".tmp"
  const std::size_t seq_dot = name.rfind('.');
  if (seq_dot == std::string_view::npos) return std::nullopt;
  name = name.substr(0, seq_dot);
  const std::size_t pid_dot = name.rfind('.');
  if (pid_dot == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(pid_dot + 1);
  std::int64_t pid = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || pid <= 0 ||
      pid > std::numeric_limits<pid_t>::max()) {
    return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

bool process_gone(pid_t pid) {
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

namespace {

// Removes from dir the temporaries of writers that have ended, once at least min_age old (as of
// start); adds their number to removed. The error of reading dir, or 0.
int remove_dead_temporaries(Dir& dir, std::uint64_t min_age, const timespec& start,
                            std::uint64_t& removed) {
  int err = 0;
  while (dirent* f = dir.next(err)) {
    const std::string_view name(f->d_name);
    if (!ends_with(name, ".tmp")) continue;
    const std::optional<pid_t> writer = temp_writer(name);
    if (!writer || !process_gone(*writer)) continue;
    struct stat st;
    if (::fstatat(dir.fd(), f->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      continue;
    const std::optional<std::uint64_t> age = age_between(st.st_mtim, start);
    if (!age || *age < min_age) continue;
    if (::unlinkat(dir.fd(), f->d_name, 0) == 0) ++removed;
  }
  return err;
}

}  // namespace

Result<std::uint64_t> LocalCasStore::remove_stale_temporaries(std::uint64_t min_age) {
  const timespec start = wall_now();
  std::uint64_t removed = 0;
  // A meta slot is written through a temporary too (a collection writes its marker twice a run).
  {
    Dir meta(root_ / "meta");
    if (meta.ok()) {
      if (const int err = remove_dead_temporaries(meta, min_age, start, removed); err != 0)
        return VantrelError::Io(err);
    } else if (errno != ENOENT) {
      return VantrelError::Io(errno);
    }
  }
  const fs::path objects = root_ / "objects";
  Dir top(objects);
  if (!top.ok()) {
    if (errno == ENOENT) return removed;
    return VantrelError::Io(errno);
  }
  int err = 0;
  while (dirent* e = top.next(err)) {
    if (e->d_name[0] == '.') continue;
    Dir shard(objects / e->d_name);
    if (!shard.ok()) continue;  // not a directory
    if (const int shard_err = remove_dead_temporaries(shard, min_age, start, removed);
        shard_err != 0) {
      return VantrelError::Io(shard_err);
    }
  }
  if (err != 0) return VantrelError::Io(err);
  return removed;
}

Result<std::vector<AgedHash>> LocalCasStore::walk(bool with_age) {
  const timespec start = wall_now();
  std::vector<AgedHash> out;
  const fs::path objects = root_ / "objects";
  Dir top(objects);
  if (!top.ok()) {
    if (errno == ENOENT) return out;
    return VantrelError::Io(errno);
  }
  int err = 0;
  while (dirent* e = top.next(err)) {
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(top.fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return VantrelError::Io(errno);
      }
      is_dir = S_ISDIR(st.st_mode);
    }
    if (!is_dir) continue;
    const std::string prefix = text::utf8_lossy(std::string_view(e->d_name));
    Dir shard(objects / e->d_name);
    if (!shard.ok()) return VantrelError::Io(errno);
    int shard_err = 0;
    while (dirent* f = shard.next(shard_err)) {
      const std::string name = text::utf8_lossy(std::string_view(f->d_name));
      if (ends_with(name, ".tmp")) continue;
      std::optional<Hash> h = Hash::from_hex(prefix + name);
      if (!h) continue;
      std::optional<std::uint64_t> age;
      if (with_age) {
        struct stat st;
        if (::fstatat(shard.fd(), f->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          age = age_between(st.st_mtim, start);
        }
      }
      out.emplace_back(*h, age);
    }
    if (shard_err != 0) return VantrelError::Io(shard_err);
  }
  if (err != 0) return VantrelError::Io(err);
  if (durability_ == Durability::AtFlush) {
    // Objects put and not yet flushed are stored too, just not under their names yet.
    std::vector<Hash> pending;
    {
      std::lock_guard lk(mu_);
      for (const auto& [hash, p] : pending_locked())
        pending.push_back(hash);
    }
    for (const Hash& h : pending) {
      if (!exists(path_for(h)))
        out.emplace_back(h, with_age ? std::optional<std::uint64_t>(0) : std::nullopt);
    }
  }
  return out;
}

Result<std::vector<Hash>> LocalCasStore::list() {
  VANTREL_TRY_ASSIGN(std::vector<AgedHash> entries, walk(false));
  std::vector<Hash> out;
  out.reserve(entries.size());
  for (const AgedHash& e : entries)
    out.push_back(e.first);
  return out;
}

Result<std::vector<AgedHash>> LocalCasStore::list_with_age() {
  return walk(true);
}

Result<void> LocalCasStore::touch(const Hash& hash) {
  const fs::path path = path_for(hash);
  VANTREL_TRY_ASSIGN(const Found found, freshen(hash));
  if (found != Found::Unservable) return ok();
  // Dated by its name alone, as without the lock; refreshed through a descriptor for writing.
  const std::optional<std::uint64_t> age = age_secs(path);
  if (age && *age >= kRefreshSecs) VANTREL_TRY(set_mtime_now(path));
  return ok();
}

bool LocalCasStore::known_held(const Hash& hash) {
  // Pending first, as reuse asks: that makes a forked child forget its parent's pending dates.
  if (find_pending(hash)) return true;
  if (!dated_.known(hash)) return false;
  // The notes say nothing of what another value removed meanwhile (a scan in another process
  // setting a damaged object aside, an operator): one look at the file, far cheaper than the
  // reuse that would re-date it, tells whether it is still there. One found gone is forgotten,
  // so that reuse asks the file too rather than answer from the note.
  struct stat st;
  if (::stat(path_for(hash).c_str(), &st) == 0 && S_ISREG(st.st_mode)) return true;
  dated_.forget(hash);
  return false;
}

Result<bool> LocalCasStore::reuse(const Hash& hash) {
  return reuse_with(hash, Bytes());
}

Result<bool> LocalCasStore::reuse_with(const Hash& hash, const Bytes& bytes) {
  // What this value dated within the margin stays so: a sweep through it forgets the object,
  // and any other sweep keeps a file that young. (Asking for a pending copy first makes a forked
  // child forget the dates of its parent's pending objects.)
  if (find_pending(hash)) return true;
  if (dated_.lately(hash, util::now_secs())) return true;
  // A file it cannot serve counts as absent, so the caller puts the bytes again (which replaces
  // it) or fails. Bytes tell the size the file must have; empty ones may be the empty object.
  std::optional<std::uint64_t> size;
  if (!bytes.empty()) size = bytes.size();
  VANTREL_TRY_ASSIGN(const Found found, freshen(hash, kReuseMarginSecs, size));
  if (found == Found::Present) return true;
  // Checked after the file: a flush that renames it in between leaves one or the other.
  if (find_pending(hash)) return true;
  VANTREL_TRY_ASSIGN(const Found again, freshen(hash, kReuseMarginSecs, size));
  return again == Found::Present;
}

Result<std::optional<Bytes>> LocalCasStore::reuse_and_get(const Hash& hash) {
  // The common case, a file under its name that this value has not dated lately: re-dated and
  // read through one descriptor. Anything else (pending, dated lately, gone, replaced) as reuse
  // and get answer it.
  if (!find_pending(hash) && !dated_.lately(hash, util::now_secs())) {
    std::optional<Bytes> bytes;
    VANTREL_TRY_ASSIGN(const Found found, freshen(hash, kReuseMarginSecs, std::nullopt, &bytes));
    if (found == Found::Present && bytes) return bytes;
  }
  return ContentStore::reuse_and_get(hash);
}

Result<std::optional<Bytes>> LocalCasStore::get_sidecar(std::string_view name) {
  VANTREL_TRY_ASSIGN(std::string file, sidecar_file(name));
  return read_if_exists(root_ / file);
}

Result<Bytes> LocalCasStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  VANTREL_TRY_ASSIGN(std::string file, sidecar_file(name));
  const fs::path path = root_ / file;
  VANTREL_TRY(create_dirs(root_));
  VANTREL_TRY_ASSIGN(fs::path tmp, write_temp(path, data));
  // The hard link is the decision point: it fails when any writer got there first.
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) {
    (void)sync_dir(root_);  // the sidecar is complete under its name whether or not this lands
    return data;
  }
  if (link_errno != EEXIST) return VantrelError::Io(link_errno);
  VANTREL_TRY_ASSIGN(std::optional<Bytes> existing, read_if_exists(path));
  if (!existing) return VantrelError::Io(ENOENT);
  return std::move(*existing);
}

Result<std::uint64_t> LocalCasStore::delete_(const Hash& hash) {
  VANTREL_TRY_ASSIGN(const Removal removal, remove(hash));
  return removal.size;
}

Result<LocalCasStore::Removal> LocalCasStore::remove(const Hash& hash) {
  // An object waiting for its flush was put after whatever decided to delete it (a pack sealed
  // again with the same bytes while a repack judged the old copy dead): it stays, and so does the
  // file under its name, which the flush replaces. Checked and unlinked under the lock a flush
  // keeps its batch listed under, so its rename cannot slip in between.
  std::unique_lock<std::mutex> pending_lock;
  if (durability_ == Durability::AtFlush) {
    pending_lock = std::unique_lock(mu_);
    if (pending_locked().count(hash) != 0) return Removal{Removal::Outcome::Pending};
  }
  const fs::path path = path_for(hash);
  dated_.forget(hash);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Removal{errno == ENOENT ? Removal::Outcome::Absent : Removal::Outcome::Unreadable};
  }
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return Removal{Removal::Outcome::Absent};
    return VantrelError::Io(errno);
  }
  return Removal{Removal::Outcome::Removed, static_cast<std::uint64_t>(st.st_size)};
}

Result<std::optional<std::uint64_t>> LocalCasStore::size_of(const Hash& hash) {
  if (std::optional<Pending> p = find_pending(hash)) return std::optional<std::uint64_t>(p->size);
  // Opened, not only stat'ed: a size is the answer for a file that can be read.
  Fd fd(open_retry(path_for(hash).c_str(), O_RDONLY));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::optional<std::uint64_t>();
  }
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.st_size));
}

Result<std::optional<std::uint64_t>> LocalCasStore::age_of(const Hash& hash) {
  std::optional<std::uint64_t> age = age_secs(path_for(hash));
  if (!age && find_pending(hash)) return std::optional<std::uint64_t>(0);
  return age;
}

fs::path LocalCasStore::damaged_path_for(const Hash& hash) const {
  fs::path path = path_for(hash);
  path += ".damaged";
  return path;
}

Result<void> LocalCasStore::set_aside(const Hash& hash) {
  const fs::path path = path_for(hash);
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> bytes, read_if_exists(path));
  if (!bytes) return ok();
  // A good copy written since the damaged read (or a read that went wrong on the way) stays.
  if (Hash::of(bytes->span()) == hash) return ok();
  dated_.forget(hash);
  if (::rename(path.c_str(), damaged_path_for(hash).c_str()) != 0) {
    if (errno == ENOENT) return ok();
    return VantrelError::Io(errno);
  }
  return sync_dir(path.parent_path());
}

Result<void> LocalCasStore::ping() {
  struct stat st;
  if (::stat((root_ / "objects").c_str(), &st) != 0) return VantrelError::Io(errno);
  return ok();
}

}  // namespace vantrel::content
