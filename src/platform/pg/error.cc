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
      // The server shutting down (57P01, 57P02) or not accepting connections yet or any more
      // ("the database system is starting up", "... shutting down": 57P03): it answers again.
      if (sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03")
        return ErrorClass::kUnavailable;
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
