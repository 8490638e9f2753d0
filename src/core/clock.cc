/*
 * Converts system_clock readings to whole Unix seconds, clamping readings before the epoch to 0,
 * for both SystemClock and util::now_secs.
 */
#include "core/clock.h"

namespace vantrel {

std::int64_t unix_secs(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

std::int64_t SystemClock::now_secs() const {
  return unix_secs(std::chrono::system_clock::now());
}

namespace util {
std::int64_t now_secs() {
  return unix_secs(std::chrono::system_clock::now());
}
}  // namespace util

}  // namespace vantrel
