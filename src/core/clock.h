// Clock: the source of the Unix-second timestamps that the engine hands to stores itself (trash
// deletion times, locks, events, grants, presence). SystemClock is the one clock of the system;
// ManualClock is for tests. All are shared by every thread; now_secs takes no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vantrel {

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since the Unix epoch.
  virtual std::int64_t now_secs() const = 0;
};

// The wall clock: whole seconds since 1970-01-01T00:00:00Z, fraction dropped; 0 before the epoch.
class SystemClock final : public Clock {
 public:
  std::int64_t now_secs() const override;
};

// A clock that reads what it was set to.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t secs = 0) : secs_(secs) {}
  std::int64_t now_secs() const override { return secs_.load(std::memory_order_relaxed); }
  void set(std::int64_t secs) { secs_.store(secs, std::memory_order_relaxed); }
  void advance(std::int64_t secs) { secs_.fetch_add(secs, std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> secs_;
};

// The whole seconds of a wall-clock reading since the epoch; 0 for a reading before it.
std::int64_t unix_secs(std::chrono::system_clock::time_point t);

namespace util {
// The SystemClock reading, for code that holds no Clock.
std::int64_t now_secs();
}  // namespace util

}  // namespace vantrel
