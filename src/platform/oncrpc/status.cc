/*
 * Builds a failed Status carrying errno and the system's strerror text for it.
 */
#include "platform/oncrpc/status.h"

#include <cstring>

namespace vantrel::oncrpc {

Status Status::from_errno(int err) {
  // The false flag makes is_ok() report failure.
  return Status(err, std::strerror(err), false);
}

}  // namespace vantrel::oncrpc
