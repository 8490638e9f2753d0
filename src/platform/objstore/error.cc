/*
 * Maps each of the eleven ErrorKind values to a short lower-case phrase; the trailing return
 * covers any value outside the enumerators.
 */
#include "platform/objstore/error.h"

namespace vantrel::objstore {

std::string_view kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::NotFound:
      return "not found";
    case ErrorKind::AlreadyExists:
      return "already exists";
    case ErrorKind::PermissionDenied:
      return "permission denied";
    case ErrorKind::InvalidArgument:
      return "invalid argument";
    case ErrorKind::Config:
      return "configuration";
    case ErrorKind::Transport:
      return "transport";
    case ErrorKind::Service:
      return "service";
    case ErrorKind::Protocol:
      return "protocol";
    case ErrorKind::Cancelled:
      return "cancelled";
    case ErrorKind::Unsupported:
      return "unsupported";
    case ErrorKind::NotSent:
      return "not sent";
  }
  return "unknown";
}

}  // namespace vantrel::objstore
