#include "core/host_file.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace vantrel {

Result<HostFile> HostFile::open_read(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return VantrelError::Io(errno);
  return HostFile(fd, path);
}

void HostFile::close() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace vantrel
