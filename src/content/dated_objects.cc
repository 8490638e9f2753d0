#include "content/dated_objects.h"

#include <cstdio>
#include <random>

namespace vantrel::content {

namespace {

constexpr std::string_view kUnderWay = "running ";

// Random rather than counted: two writers (of two hosts sharing the storage) never agree on one,
// and none reads the slot before writing its own.
std::string random_token() {
  std::random_device rd;
  const std::uint64_t hi = (std::uint64_t{rd()} << 32) | rd();
  const std::uint64_t lo = (std::uint64_t{rd()} << 32) | rd();
  char token[33];
  std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(hi),
                static_cast<unsigned long long>(lo));
  return token;
}

}  // namespace

std::string collection_marker(bool done) {
  return std::string(done ? "done " : kUnderWay) + random_token();
}

std::string removal_token() {
  return random_token();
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

void DatedObjects::saw_removals(std::string_view token) {
  std::lock_guard lk(mu_);
  if (removals_ && *removals_ == token) return;
  // Before the first read nothing tells which removals the dates noted so far predate. The epoch
  // moves too: an answer under way across the read is not kept.
  removals_ = std::string(token);
  ++epoch_;
  dates_.clear();
}

bool collection_under_way(std::string_view marker) {
  return marker.starts_with(kUnderWay);
}

}  // namespace vantrel::content
