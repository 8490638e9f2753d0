// Streamed import of a host file into the workspace and export of a workspace body to a host file.
// Neither holds a body in memory: the import's reader hands chunks to the uploads as it cuts them
// (Fs::stream_body), the export writes the body in pieces of a few MiB (Fs::export_body).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/engine.h"
#include "core/engine_detail.h"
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
  HostFile file(fd);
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
  VANTREL_TRY_ASSIGN(ParentName at, fs.resolve_parent(path));
  VANTREL_TRY(fs.ensure_dir(at.parent));
  // The whole body is stored and flushed before any metadata transaction begins.
  VANTREL_TRY_ASSIGN(StoredBody stored, fs.stream_body(std::move(source), path));
  // The size is known only now; checked once, outside the transaction, as the in-memory write is.
  VANTREL_TRY(fs.check_quota_for_path(path, stored.size));

  for (int pass = 0; pass < kCreatorPasses; ++pass) {
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> existing,
                       fs.lookup_file(at.parent, at.name, path));
    if (existing) {
      VANTREL_TRY_ASSIGN(std::optional<Inode> inode, fs.meta->get_inode(*existing));
      if (inode && inode->kind == InodeKind::Symlink) {
        return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
      }
      // An inode that vanished meanwhile fails set_content below with its own NotFound.
    }
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    std::int64_t ino;
    if (existing) {
      ino = *existing;
    } else {
      Result<std::int64_t> created = fs.create_file_in(*txn, at.parent, at.name);
      if (!created.ok()) {
        if (created.error().kind() != ErrorKind::AlreadyExists) return std::move(created).error();
        // Another creator took the name since the lookup: the next pass replaces its body.
        VANTREL_TRY(txn->rollback());
        continue;
      }
      ino = *created;
    }
    VANTREL_TRY(txn->set_content(ino, stored.content, stored.size));
    VANTREL_TRY(checkpoint());
    return txn->commit();
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent creators", path));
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

}  // namespace

Result<std::uint64_t> write_body_to(const Fs& fs, std::optional<Manifest> manifest,
                                    HostFile& dest) {
  if (!manifest) return std::uint64_t{0};
  // Pieces of a few MiB: a write per chunk (64 KiB on average) spends more on calls than on
  // copying, and the next piece is fetched while this one is written.
  return fs.export_body(*manifest, [&dest](std::span<const std::uint8_t> piece) {
    return write_all(dest.fd(), piece);
  });
}

}  // namespace vantrel::engine
