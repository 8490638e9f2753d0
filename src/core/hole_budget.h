// HoleBudget: the process-wide bound on the memory that holes being built hold.
//
// A hole (a resize, or a write past the end) is a run of zero-block entries: its chunk list is
// built in memory, then encoded, before the body is sealed, about kBytesPerEntry bytes an entry
// at once. One call may build a hole of up to engine::kMaxHoleEntries entries; without a bound
// across calls, every connection of a server (or every caller of the engine) could build one at
// the same moment. A builder takes its share first and gives it back when the body is sealed (or
// the call fails): shares wait, cancellably, while the budget is full, and a share larger than the
// whole budget waits until no other large share is held. Small shares (the bodies of ordinary
// files, and short holes) draw on a pool of their own, so a write to such a file never waits
// behind a hole another client is building far past an end: only behind other small shares, each
// short to build. The memory holes hold stays below max(kBytes, the largest hole) + kSmallPool.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace vantrel::engine {

class HoleBudget {
 public:
  // What the holes being built may hold at once.
  static constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;
  // An entry in the chunk list, and again in the encoded manifest.
  static constexpr std::uint64_t kBytesPerEntry = 72;
  // Shares up to kSmall bytes are small: they wait only for each other, within kSmallPool.
  static constexpr std::uint64_t kSmall = kBytes / 16;
  static constexpr std::uint64_t kSmallPool = kBytes / 4;

  // A share held: given back when destroyed.
  class Share {
   public:
    Share() = default;
    Share(std::uint64_t bytes, bool small) : bytes_(bytes), small_(small) {}
    Share(Share&& o) noexcept : bytes_(o.bytes_), small_(o.small_) { o.bytes_ = 0; }
    Share& operator=(Share&& o) noexcept;
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    ~Share();

   private:
    std::uint64_t bytes_ = 0;
    bool small_ = false;
  };

  // The share of a hole of `entries` entries (none for none), waiting while the budget is full;
  // the cancellation error when the current token is cancelled while waiting.
  static Result<Share> take(std::uint64_t entries);

  // What the shares held add up to now, and the most they added up to since the last
  // reset_peak() (what a test checks the bound by).
  static std::uint64_t in_use();
  static std::uint64_t peak();
  static void reset_peak();
};

}  // namespace vantrel::engine
