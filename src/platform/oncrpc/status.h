// Status: the outcome of a server-level operation (bind, accept loop) in the shape of an
// operating-system error: an errno value when the system reported the failure, 0 for the
// server's own failures (such as an address it cannot parse), and a human-readable message.
// A plain value; copy it freely.
#pragma once

#include <string>
#include <utility>

namespace vantrel::oncrpc {

class Status {
 public:
  Status() = default;
  static Status ok() { return Status(); }
  // A failure reported by the operating system; the message is its description of errno.
  static Status from_errno(int err);
  // A failure of the server itself, with no errno.
  static Status other(std::string message) { return Status(0, std::move(message), false); }

  bool is_ok() const { return ok_; }
  int sys_errno() const { return errno_; }
  const std::string& message() const { return message_; }

 private:
  Status(int err, std::string message, bool ok)
      : ok_(ok), errno_(err), message_(std::move(message)) {}

  bool ok_ = true;
  int errno_ = 0;
  std::string message_;
};

}  // namespace vantrel::oncrpc
