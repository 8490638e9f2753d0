/*
 * Reads the two chunk-transfer limits from the environment, each once per process, through
 * parse_concurrency, which turns any unusable value into the default.
 */
#include "core/util.h"

#include <cstdlib>
#include <limits>

#include "core/text.h"

namespace vantrel::engine {

namespace {

// An unset variable gives none, which parse_concurrency treats like an empty value: both give the
// default.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

}  // namespace

// "+8" gives 8. "0", "-1", " 8", non-UTF-8 bytes, or a value past size_t all give
// kDefaultConcurrency.
std::size_t parse_concurrency(std::optional<std::string_view> value) {
  if (!value || !text::valid_utf8(*value)) return kDefaultConcurrency;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return kDefaultConcurrency;
  std::size_t n = 0;
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return kDefaultConcurrency;
    const auto d = static_cast<std::size_t>(c - '0');
    if (n > (kMax - d) / 10) return kDefaultConcurrency;
    n = n * 10 + d;
  }
  return n == 0 ? kDefaultConcurrency : n;
}

// Function-local statics: the first callers wait for the one reader; later calls read the value.
std::size_t upload_concurrency() {
  static const std::size_t value = parse_concurrency(env("VANTREL_UPLOAD_CONCURRENCY"));
  return value;
}

std::size_t fetch_concurrency() {
  static const std::size_t value = parse_concurrency(env("VANTREL_FETCH_CONCURRENCY"));
  return value;
}

}  // namespace vantrel::engine
