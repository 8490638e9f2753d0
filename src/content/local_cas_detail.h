// Helpers shared by LocalCasStore's two .cc files (local_cas_store.cc, local_cas_publication.cc):
// a descriptor owner, retried open and fsync, and the crash-safe pieces of a write.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/bytes.h"
#include "core/result.h"

namespace vantrel::content::detail {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  int get() const { return fd_; }
  // Closes now and reports close's own failure (a deferred write error on some filesystems).
  int close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

inline int open_retry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

inline int fsync_retry(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// fsync of the directory (the current one when dir is empty), so the entries in it last.
Result<void> sync_dir(const std::filesystem::path& dir);

// Creates dir with its missing ancestors, and flushes each new directory's entry in its parent:
// a file flushed into a directory whose own entry was never flushed can vanish with it in a crash.
Result<void> create_dirs(const std::filesystem::path& dir);

// Creates a new temporary beside final_path, writes data, fsyncs (unless told not to) and closes
// it. Returns its path; on failure nothing is left behind.
Result<std::filesystem::path> write_temp(const std::filesystem::path& final_path, const Bytes& data,
                                         bool sync = true);

}  // namespace vantrel::content::detail
