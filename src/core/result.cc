/*
 * Out-of-line throw helpers for Result's bad value or error accesses, carrying the held error's
 * message.
 */
#include "core/result.h"

namespace vantrel::result_detail {

void throw_bad_value_access(const VantrelError& e) {
  throw BadResultAccess("value() of a Result that holds an error: " + e.message());
}

void throw_bad_error_access() {
  throw BadResultAccess("error() of a Result that holds a value");
}

}  // namespace vantrel::result_detail
