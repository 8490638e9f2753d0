// Streamed import of a host file into the workspace and export of a workspace body to a host file.
// Neither holds a body in memory: the import's reader hands chunks to the uploads as it cuts them
// (Fs::stream_body), the export writes the body in pieces of a few MiB (Fs::export_body).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/uio.h>
#endif

#include <algorithm>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/text.h"

namespace vantrel::engine {

using detail::checkpoint;

Result<HostFile> open_import_source(const std::string& path) {
  int fd;
  do {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, forever if none
    // comes; the import then refuses it as not a regular file.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return VantrelError::Io(errno);
  HostFile file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return VantrelError::Io(errno);
  if (S_ISREG(st.st_mode)) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      return VantrelError::Io(errno);
    }
  }
  return file;
}

Result<void> write_reader(const Fs& fs, std::string_view path, HostFile source) {
  // A parent that goes after its look-up (a checkout replaces the directory) is looked up again;
  // the body is read and stored once, after the first look-up.
  std::optional<StoredBody> stored;
  std::int64_t kept_at = 0;
  return detail::with_fresh_lookups(*fs.meta, [&](detail::LookedUp& seen) -> Result<void> {
    VANTREL_TRY_ASSIGN(const ParentName here, fs.resolve_parent(path));
    seen.push_back(here.parent);
    VANTREL_TRY(fs.ensure_dir(here.parent));
    if (!stored) {
      // The whole body is stored and flushed before any metadata transaction begins.
      kept_at = fs.clock->now_secs();
      VANTREL_TRY_ASSIGN(stored, fs.stream_body(std::move(source), path));
      // The size is known only now; checked once, outside the transaction, as the in-memory
      // write is.
      VANTREL_TRY(fs.check_quota_for_path(path, stored->size));
    }
    return detail::land_body(fs, here, path, *stored, kept_at);
  });
}

Result<HostFile> open_export_destination(const std::string& path) {
  // Opened without blocking: a FIFO with no reader would otherwise hold the worker in open() for
  // ever, beyond the reach of cancellation; it fails at once instead (ENXIO). Writes then block
  // as usual, so a FIFO with a reader receives the whole body.
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return VantrelError::Io(errno);
  HostFile file(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return VantrelError::Io(errno);
  return file;
}

namespace {

Result<void> write_all(int fd, std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return VantrelError::Io(errno);
    }
    if (n == 0) {
      return VantrelError::Io(std::make_error_code(std::errc::io_error),
                              "failed to write whole buffer");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Writes the pieces of a body to a regular file through a pipe where the system allows it: the
// piece's pages are lent to the pipe (vmsplice) and copied into the file by the kernel (splice).
// write() from a user buffer was measured several times slower than that road now and then
// (0.23 to 2 s for a GiB on one machine in one minute, the splice road 0.26 to 0.5 s). Every
// lent byte has been copied into the file when write returns (a regular file's splice copies),
// so the caller may refill the piece's buffer; a pipe or socket destination would keep the
// pages themselves, so those, and a file that refuses splice, get write().
class PieceWriter {
 public:
  explicit PieceWriter(int fd) : fd_(fd) {
#ifdef __linux__
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
    if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
    ::fcntl(pipe_[1], F_SETPIPE_SZ, 1 << 20);  // fewer calls; the default size works too
    const int size = ::fcntl(pipe_[1], F_GETPIPE_SZ);
    if (size <= 0) {
      stop_splicing();
      return;
    }
    pipe_size_ = static_cast<std::size_t>(size);
#endif
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;
  ~PieceWriter() {
    stop_splicing();
  }

  Result<void> write(std::span<const std::uint8_t> piece) {
#ifdef __linux__
    while (spliced() && !piece.empty()) {
      iovec iov{const_cast<std::uint8_t*>(piece.data()), std::min(piece.size(), pipe_size_)};
      const ssize_t lent = ::vmsplice(pipe_[1], &iov, 1, 0);
      if (lent < 0 && errno == EINTR) continue;
      if (lent <= 0) {
        stop_splicing();  // nothing lent: write() takes the piece
        break;
      }
      std::size_t moved = 0;
      while (moved < static_cast<std::size_t>(lent)) {
        const ssize_t n = ::splice(pipe_[0], nullptr, fd_, nullptr,
                                   static_cast<std::size_t>(lent) - moved, SPLICE_F_MOVE);
        if (n > 0) {
          moved += static_cast<std::size_t>(n);
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
          // The file takes no splice: what it has not got goes by write(), the pipe goes.
          stop_splicing();
          break;
        }
        if (n < 0) return VantrelError::Io(errno);
        return VantrelError::Io(std::make_error_code(std::errc::io_error),
                                "failed to write whole buffer");
      }
      piece = piece.subspan(moved);
    }
#endif
    return write_all(fd_, piece);
  }

 private:
  bool spliced() const {
    return pipe_[0] >= 0;
  }
  void stop_splicing() {
    for (int& end : pipe_) {
      if (end >= 0) ::close(end);
      end = -1;
    }
  }

  int fd_;
  int pipe_[2] = {-1, -1};
  [[maybe_unused]] std::size_t pipe_size_ = 0;
};

}  // namespace

Result<std::uint64_t> write_body_to(const Fs& fs, std::optional<Manifest> manifest,
                                    HostFile& dest) {
  if (!manifest) return std::uint64_t{0};
  // Pieces of a few MiB: a write per chunk (64 KiB on average) spends more on calls than on
  // copying, and the next piece is fetched while this one is written.
  PieceWriter writer(dest.fd());
  return fs.export_body(
      *manifest, [&writer](std::span<const std::uint8_t> piece) { return writer.write(piece); });
}

}  // namespace vantrel::engine
