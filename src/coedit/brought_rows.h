// The row a co-editing proposal notes when it is stored: the clients it brought that the path's
// history held nothing of then (see suggestions.cc). A row serves the review of the pending
// proposals that name its proposal; resolving the last of them removes it in the resolution's own
// transaction.
#pragma once

#include <optional>
#include <string>

#include "core/engine.h"
#include "core/result.h"

namespace vantrel::coedit::detail {

// The key of s's row when resolving s leaves it to no pending proposal: s is a co-editing
// proposal with a row, and no other pending suggestion of the same path names the same proposed
// update. None otherwise (a bytes suggestion, a proposal stored without a row).
Result<std::optional<std::string>> brought_row_done_with(const Fs& fs, const Suggestion& s);

}  // namespace vantrel::coedit::detail
