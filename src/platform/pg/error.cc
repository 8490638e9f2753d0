#include "platform/pg/error.h"

namespace vantrel::pg {

ErrorClass Error::classify() const {
  switch (kind) {
    case ErrorKind::kPoolWaitTimeout:
    case ErrorKind::kPoolCreateTimeout:
    case ErrorKind::kTimeout:
      return ErrorClass::kUnavailable;
    case ErrorKind::kClient:
    case ErrorKind::kPoolCreate:
      if (sqlstate == "40001" || sqlstate == "40P01") return ErrorClass::kRetryable;
      if (!sqlstate.empty()) return ErrorClass::kFatal;
      return connection_closed ? ErrorClass::kUnavailable : ErrorClass::kFatal;
    case ErrorKind::kParse:
    case ErrorKind::kTls:
    case ErrorKind::kType:
    case ErrorKind::kCancelled:
      return ErrorClass::kFatal;
  }
  return ErrorClass::kFatal;
}

}  // namespace vantrel::pg
