// HoleBudget: the process-wide bound on the memory that holes being built hold.
//
// A hole (a resize, or a write past the end) is a run of zero-block entries: its chunk list is
// built in memory, then encoded, before the body is sealed, about kBytesPerEntry bytes an entry
// at once. One call may build a hole of up to engine::kMaxHoleEntries entries; without a bound
// across calls, every connection of a server (or every caller of the engine) could build one at
// the same moment. A body change takes its share first (the entries of the list it loads and of
// the one it builds) and gives it back when the body is sealed (or the call fails).
//
// Shares are granted oldest first within their pool, each when it fits (a share larger than its
// whole pool when nothing else of the pool is held), so none waits for ever behind later ones.
// The pool is chosen by what the call adds and holds, not by the file size alone: a call that adds
// a long hole, or holds more than the whole small pool (an edit of a huge sparse body), draws on
// the large pool (kBytes); one that adds a short hole or none and fits the small pool (the writes
// into a file, ordinary or moderately sparse) draws on the small pool (kSmallPool), so it never
// waits behind a hole another client is building nor behind a huge edit: only behind other such
// edits, each smaller than the pool. The memory held stays below max(kBytes, the largest share) +
// kSmallPool.
//
// A wait holds no thread of a runner that can put calls aside (rt::Deferral): a call the runner
// allows to be run again is deferred with its place in the queue, and run again once granted.
//
// Threads: every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace vantrel::engine {

class HoleBudget {
 public:
  // What the holes being built may hold at once.
  static constexpr std::uint64_t kBytes = std::uint64_t{256} << 20;
  // An entry in the chunk list, and again in the encoded manifest.
  static constexpr std::uint64_t kBytesPerEntry = 72;
  // Calls adding up to kSmall bytes of entries, and holding at most kSmallPool, draw on the small
  // pool, of kSmallPool.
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

  // The share of a call holding `entries` entries, `added` of them new (none for none), waiting
  // its turn while its pool is full; the cancellation error when the current token is cancelled
  // while waiting, or when the call was deferred (rt::Deferral: it is run again once granted).
  static Result<Share> take(std::uint64_t entries, std::uint64_t added);
  // A call whose entries are all new.
  static Result<Share> take(std::uint64_t entries) { return take(entries, entries); }

  // What the shares held add up to now, and the most they added up to since the last
  // reset_peak() (what a test checks the bound by).
  static std::uint64_t in_use();
  static std::uint64_t peak();
  static void reset_peak();
  // How many shares wait for their turn now.
  static std::size_t waiting();
};

}  // namespace vantrel::engine
