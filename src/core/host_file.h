// HostFile: an open file of the host's filesystem, owned by one holder and closed when it goes.
// A streamed import consumes one: its reader closes the file when it stops reading.
// Move-only; one thread at a time.
#pragma once

#include <string>
#include <utility>

#include "core/result.h"

namespace vantrel {

class HostFile {
 public:
  HostFile() = default;
  // Takes ownership of an open descriptor (-1 for none).
  explicit HostFile(int fd) : fd_(fd) {}
  ~HostFile() { close(); }
  // Takes ownership of an open descriptor of the host file at path, which its errors name.
  HostFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  HostFile(HostFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  HostFile& operator=(HostFile&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = std::exchange(o.fd_, -1);
      path_ = std::move(o.path_);
    }
    return *this;
  }
  HostFile(const HostFile&) = delete;
  HostFile& operator=(const HostFile&) = delete;

  // Opens path for reading only (no creation, no truncation); the host's error as Io.
  static Result<HostFile> open_read(const std::string& path);

  int fd() const { return fd_; }
  // The path it was opened at; empty when made from a bare descriptor.
  const std::string& path() const { return path_; }
  bool is_open() const { return fd_ >= 0; }
  void close();

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace vantrel
