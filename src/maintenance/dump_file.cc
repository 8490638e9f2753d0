/*
 * Writes a dump to a private temporary file beside the destination and reads a dump back line by
 * line. The writer opens lazily on its first write or commit, buffers small writes up to
 * dump::kBufferSize, and on commit syncs the file, renames it over the destination and syncs the
 * directory. A writer destroyed with its file still open and uncommitted removes the temporary
 * file, so an abandoned dump never replaces the destination. The reader fills its buffer with
 * reads and hands out lines without their line end, checking that each is UTF-8.
 */
#include "maintenance/dump_file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "core/text.h"

namespace vantrel::maintenance {

namespace {

// Private names are unique within the process (and across processes by the pid).
std::atomic<std::uint64_t> g_tmp_seq{0};

VantrelError os_error(int code) {
  return VantrelError::Io(code);
}

// Syncing the directory makes the rename durable; errno is saved before close so that close cannot
// overwrite it.
Result<void> sync_dir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return os_error(errno);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return os_error(err);
  return ok();
}

// Removes the private files that writers of a dump to the destination named name left in dir when
// killed: ".{name}.{pid}.{seq}.dump-tmp" whose pid no process holds. A live writer's file, this
// process's, and every other name stay. Best effort: a file that cannot be removed stays.
void remove_dead_writers_files(const std::filesystem::path& dir, std::string_view name) {
  const std::string prefix = "." + std::string(name) + ".";
  constexpr std::string_view kSuffix = ".dump-tmp";
  std::error_code ec;
  // A destination without a parent path lives in the current directory.
  std::filesystem::directory_iterator it(dir.empty() ? std::filesystem::path(".") : dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    if (!file.starts_with(prefix) || !file.ends_with(kSuffix)) continue;
    // What lies between: "{pid}.{seq}", both decimal.
    const std::string_view middle =
        std::string_view(file).substr(prefix.size(), file.size() - prefix.size() - kSuffix.size());
    const std::size_t dot = middle.find('.');
    if (dot == std::string_view::npos) continue;
    long long pid = 0;
    std::uint64_t seq = 0;
    const std::string_view pid_text = middle.substr(0, dot);
    const std::string_view seq_text = middle.substr(dot + 1);
    // For name "out.dump", the file ".out.dump.4242.3.dump-tmp" gives middle "4242.3", so pid 4242
    // and seq 3.
    const auto p = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
    const auto s = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
    // Both parts must parse to their end, and the pid must be positive, fit pid_t and not be this
    // process's.
    if (p.ec != std::errc() || p.ptr != pid_text.data() + pid_text.size() || s.ec != std::errc() ||
        s.ptr != seq_text.data() + seq_text.size() || pid <= 0 ||
        pid > std::numeric_limits<pid_t>::max() || pid == ::getpid()) {
      continue;
    }
    // Signal 0 only probes existence: any answer but ESRCH (such as EPERM for another user's
    // process) means the writer may be alive, so its file stays.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    struct stat st;
    // lstat keeps symlinks and non-regular files from being unlinked.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    ::unlink(it->path().c_str());
  }
}

}  // namespace

DumpFileWriter::DumpFileWriter(std::string path) : path_(std::move(path)) {
  buf_.reserve(dump::kBufferSize);
}

DumpFileWriter::~DumpFileWriter() {
  if (!committed_ && file_.is_open()) {
    file_.close();
    ::unlink(tmp_.c_str());
  }
}

Result<void> DumpFileWriter::open() {
  // Set first so that every early return below leaves it set; only success clears it.
  open_failed_ = true;
  // The host's calls stop at a NUL byte, so "a\0b" would name "a".
  if (path_.find('\0') != std::string::npos) {
    return VantrelError::Io(std::make_error_code(std::errc::invalid_argument),
                            "file name contains an unexpected NUL byte");
  }
  const std::filesystem::path dest(path_);
  const std::string name = dest.filename().string();
  struct stat st;
  // A directory at the destination would only be found by the final rename.
  if (name.empty() || (::stat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) {
    return os_error(EISDIR);
  }
  const std::filesystem::path dir = dest.parent_path();
  remove_dead_writers_files(dir, name);
  // The pid and the per-process counter make the name distinct; O_EXCL below fails rather than
  // reuse a file already there.
  const std::string tmp_name = fmt(".{}.{}.{}.dump-tmp", name, static_cast<long long>(::getpid()),
                                   g_tmp_seq.fetch_add(1, std::memory_order_relaxed));
  tmp_ = (dir.empty() ? std::filesystem::path(tmp_name) : dir / tmp_name).string();
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  file_ = HostFile(fd);
  open_failed_ = false;
  return ok();
}

Result<void> DumpFileWriter::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(file_.fd(), bytes.data(), bytes.size());
    // EINTR retries; a short write loops on the remaining bytes.
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

Result<void> DumpFileWriter::write(std::string_view bytes) {
  // Once committed, or after a failed rename, no more bytes are accepted.
  if (committed_) return VantrelError::Io(std::make_error_code(std::errc::bad_file_descriptor));
  if (!file_.is_open()) VANTREL_TRY(open());
  // With 8000 bytes buffered, 100 more are appended (8100); 300 more force a flush, then go into
  // the emptied buffer; 8192 or more are written straight through.
  if (buf_.size() + bytes.size() <= dump::kBufferSize) {
    buf_.append(bytes);
    return ok();
  }
  VANTREL_TRY(flush());
  if (bytes.size() >= dump::kBufferSize) return write_out(bytes);
  buf_.append(bytes);
  return ok();
}

Result<void> DumpFileWriter::flush() {
  if (buf_.empty()) return ok();
  VANTREL_TRY(write_out(buf_));
  buf_.clear();
  return ok();
}

Result<void> DumpFileWriter::commit() {
  if (committed_) return ok();
  // A commit with nothing written still creates the file, so the destination ends up empty.
  if (!file_.is_open()) VANTREL_TRY(open());
  VANTREL_TRY(flush());
  if (::fsync(file_.fd()) != 0) return os_error(errno);
  file_.close();
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    // The temporary file is already closed and removed, so the destructor must not act and later
    // writes are refused.
    committed_ = true;  // nothing left to remove
    return os_error(err);
  }
  committed_ = true;
  const std::filesystem::path dir = std::filesystem::path(path_).parent_path();
  return sync_dir(dir.empty() ? std::string(".") : dir.string());
}

Result<std::optional<std::string>> DumpFileReader::next_line() {
  std::string line;
  bool ended = false;
  for (;;) {
    // pos_ marks the first unread byte of buf_.
    const std::size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      line.append(buf_, pos_, nl - pos_);
      pos_ = nl + 1;
      ended = true;
      break;
    }
    // No line end yet: keep the partial line and read more.
    line.append(buf_, pos_, std::string::npos);
    buf_.clear();
    pos_ = 0;
    if (eof_) {
      // At end of file, trailing bytes without "\n" still form a last line; an empty remainder
      // means no more lines.
      if (line.empty()) return std::optional<std::string>();
      break;
    }
    buf_.resize(dump::kBufferSize);
    ssize_t n;
    do {
      n = ::read(file_.fd(), buf_.data(), buf_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return os_error(errno);
    buf_.resize(static_cast<std::size_t>(n));
    if (n == 0) eof_ = true;
  }
  ++line_no_;
  // A "\r" is removed only before a "\n", so a final line without "\n" keeps it.
  if (ended && !line.empty() && line.back() == '\r') line.pop_back();
  if (!text::valid_utf8(line)) {
    return VantrelError::Io(std::make_error_code(std::errc::illegal_byte_sequence),
                            fmt("line {} of the dump is not valid UTF-8", line_no_));
  }
  return std::optional<std::string>(std::move(line));
}

}  // namespace vantrel::maintenance
