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
  std::uint64_t in_use = 0;  // large shares
  std::uint64_t small_in_use = 0;
  std::uint64_t peak = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: shares may be given back during exit
  return *s;
}

void give_back(std::uint64_t bytes, bool small) {
  if (bytes == 0) return;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    (small ? s.small_in_use : s.in_use) -= bytes;
  }
  s.freed.notify_all();
}

}  // namespace

HoleBudget::Share& HoleBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    give_back(bytes_, small_);
    bytes_ = o.bytes_;
    small_ = o.small_;
    o.bytes_ = 0;
  }
  return *this;
}

HoleBudget::Share::~Share() {
  give_back(bytes_, small_);
}

Result<HoleBudget::Share> HoleBudget::take(std::uint64_t entries) {
  if (entries == 0) return Share();
  const std::uint64_t bytes = entries * kBytesPerEntry;
  State& s = state();
  std::unique_lock lock(s.mu);
  const bool small = bytes <= kSmall;
  std::uint64_t& pool = small ? s.small_in_use : s.in_use;
  const std::uint64_t room = small ? kSmallPool : kBytes;
  if (!rt::wait(lock, s.freed, rt::CancelToken::current(),
                [&] { return pool == 0 || pool + bytes <= room; })) {
    return VantrelError::cancelled();
  }
  pool += bytes;
  s.peak = std::max(s.peak, s.in_use + s.small_in_use);
  return Share(bytes, small);
}

std::uint64_t HoleBudget::in_use() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.in_use + s.small_in_use;
}

std::uint64_t HoleBudget::peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.peak;
}

void HoleBudget::reset_peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.peak = s.in_use + s.small_in_use;
}

}  // namespace vantrel::engine
