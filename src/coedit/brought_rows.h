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

struct BroughtRow {
  std::string key;
  std::string value;
};

// s's row (as read) when resolving s leaves it to no pending proposal: s is a co-editing
// proposal with a row, and no other pending suggestion of the same path names the same proposed
// update. None otherwise (a bytes suggestion, a proposal stored without a row).
Result<std::optional<BroughtRow>> brought_row_done_with(const Fs& fs, const Suggestion& s);

// Once the resolution that removed `row` has committed: a pending suggestion of s's path that
// proposes the same update, stored while the resolution ran, gets the row back. The storing side
// looks for the row once its suggestion is recorded and notes it again when it is gone: of a
// resolution and a storing that overlap, at least one sees what the other committed.
void keep_brought_row_if_shared(const Fs& fs, const Suggestion& s, const BroughtRow& row);

}  // namespace vantrel::coedit::detail
