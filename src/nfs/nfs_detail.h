// Helpers the adapter's parts share (vantrel_nfs.cc, write_back.cc).
#pragma once

#include <cstdint>
#include <limits>

#include "core/error.h"
#include "core/result.h"
#include "platform/oncrpc/filesystem.h"

namespace vantrel::nfs::detail {

// The status of a failed engine call, logged when it says something about the server or its
// stores rather than about the request.
oncrpc::NfsStat3 fail(const VantrelError& e);
// Waits a little before the next compare-and-set attempt: up to twice as long each time, with
// jitter, so writers that lost to each other do not meet again in lockstep.
void back_off(int attempt);

// The largest size a file may have: what an inode's size holds, and what FSINFO announces.
inline constexpr std::uint64_t kMaxFileSize =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// Whether a file of durable size `size` may grow to end: end within kMaxFileSize, and the zeros
// between the two within what one body can hold. TooLarge when not.
Result<void> growth_fits(std::uint64_t size, std::uint64_t end);
// end of [offset, offset + n), saturated: past kMaxFileSize whenever it would overflow.
inline std::uint64_t end_of(std::uint64_t offset, std::uint64_t n) {
  return n > std::numeric_limits<std::uint64_t>::max() - offset
             ? std::numeric_limits<std::uint64_t>::max()
             : offset + n;
}

}  // namespace vantrel::nfs::detail
