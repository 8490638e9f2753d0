/*
 * Reads the object-store tuning variables anew on every call: parse_u64 takes one optional '+' and
 * ASCII digits with an exact overflow check, env_secs falls back when a variable is unset or
 * rejected, and the two builders pass seconds through to_secs, which clamps them.
 */
#include "platform/objstore/config.h"

#include <cstdlib>
#include <limits>
#include <string_view>

namespace vantrel::objstore {

std::optional<uint64_t> parse_u64(std::string_view text) {
  // The sign is stripped before the empty check, so "+" alone is rejected like "".
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Checked before multiplying: with value 1844674407370955161, digit 5 meets the bound
    // 1844674407370955161 and gives UINT64_MAX, while digit 6 exceeds the bound
    // 1844674407370955160 and is rejected.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t env_secs(const char* name, uint64_t fallback) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return fallback;
  return parse_u64(raw).value_or(fallback);
}

namespace {
// Seconds beyond what a duration can hold are clamped rather than wrapped.
std::chrono::seconds to_secs(uint64_t v) {
  // Int64 max divided by 10^9, so the clamped count still fits when expressed in nanoseconds.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000000);
  return std::chrono::seconds(static_cast<int64_t>(v > kMax ? kMax : v));
}
}  // namespace

RetryConfig retry_config() {
  RetryConfig r;
  r.max_retries = env_secs("VANTREL_S3_MAX_RETRIES", 5);
  r.retry_timeout = to_secs(env_secs("VANTREL_S3_RETRY_TIMEOUT_SECS", 180));
  return r;
}

ClientOptions client_options() {
  ClientOptions o;
  o.timeout = to_secs(env_secs("VANTREL_S3_TIMEOUT_SECS", 60));
  o.connect_timeout = to_secs(env_secs("VANTREL_S3_CONNECT_TIMEOUT_SECS", 10));
  return o;
}

}  // namespace vantrel::objstore
