// Helpers of the whole-store maintenance operations (maintenance/ only).
#pragma once

#include <vector>

#include "core/engine.h"

namespace vantrel::maintenance {

// A handle on every workspace of fs's store: fs itself first, then one sibling (Fs::rebind) per
// other workspace in id order. The store's listing error otherwise.
Result<std::vector<Fs>> every_workspace(const Fs& fs);

}  // namespace vantrel::maintenance
