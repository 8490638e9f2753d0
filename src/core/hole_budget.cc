#include "core/hole_budget.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/error.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"

namespace vantrel::engine {

namespace {

struct State {
  std::mutex mu;
  std::condition_variable freed;
  std::uint64_t in_use = 0;
  std::uint64_t peak = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: shares may be given back during exit
  return *s;
}

void give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.in_use -= bytes;
  }
  s.freed.notify_all();
}

}  // namespace

HoleBudget::Share& HoleBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    give_back(bytes_);
    bytes_ = o.bytes_;
    o.bytes_ = 0;
  }
  return *this;
}

HoleBudget::Share::~Share() {
  give_back(bytes_);
}

Result<HoleBudget::Share> HoleBudget::take(std::uint64_t entries) {
  if (entries == 0) return Share();
  const std::uint64_t bytes = entries * kBytesPerEntry;
  State& s = state();
  std::unique_lock lock(s.mu);
  if (!rt::wait(lock, s.freed, rt::CancelToken::current(),
                [&] { return s.in_use == 0 || s.in_use + bytes <= kBytes; })) {
    return VantrelError::cancelled();
  }
  s.in_use += bytes;
  s.peak = std::max(s.peak, s.in_use);
  return Share(bytes);
}

std::uint64_t HoleBudget::in_use() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.in_use;
}

std::uint64_t HoleBudget::peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.peak;
}

void HoleBudget::reset_peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.peak = s.in_use;
}

}  // namespace vantrel::engine
