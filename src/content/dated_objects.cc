#include "content/dated_objects.h"

#include <cstdio>
#include <random>

namespace vantrel::content {

namespace {

constexpr std::string_view kUnderWay = "running ";

}  // namespace

std::string collection_marker(bool done) {
  // Random rather than counted: two runs (of two hosts sharing the storage) never agree on one,
  // and no run reads the marker before writing its own.
  std::random_device rd;
  const std::uint64_t hi = (std::uint64_t{rd()} << 32) | rd();
  const std::uint64_t lo = (std::uint64_t{rd()} << 32) | rd();
  char token[33];
  std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return std::string(done ? "done " : kUnderWay) + token;
}

bool DatedObjects::saw_marker(std::string_view marker) {
  std::lock_guard lk(mu_);
  if (marker_ && *marker_ == marker) return false;
  // Before the first read nothing tells which collections the dates noted so far predate.
  marker_ = std::string(marker);
  ++epoch_;
  dates_.clear();
  trusting_ = !marker.starts_with(kUnderWay);
  return true;
}

bool collection_under_way(std::string_view marker) {
  return marker.starts_with(kUnderWay);
}

}  // namespace vantrel::content
