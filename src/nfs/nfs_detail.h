// Helpers the adapter's parts share (vantrel_nfs.cc, write_back.cc).
#pragma once

#include "core/error.h"
#include "platform/oncrpc/filesystem.h"

namespace vantrel::nfs::detail {

// The status of a failed engine call, logged when it says something about the server or its
// stores rather than about the request.
oncrpc::NfsStat3 fail(const VantrelError& e);
// Waits a little before the next compare-and-set attempt: up to twice as long each time, with
// jitter, so writers that lost to each other do not meet again in lockstep.
void back_off(int attempt);

}  // namespace vantrel::nfs::detail
