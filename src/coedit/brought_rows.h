// The row a co-editing proposal notes when it is stored: the clients it brought that the path's
// history held nothing of then (see suggestions.cc). A row serves the review of the pending
// proposals that name its proposal. It is written in the transaction that stores the suggestion,
// and removed in the transaction that resolves the last pending proposal naming it: each of the
// two holds the row (or makes it) before it acts, so whichever comes second sees what the first
// committed, and no step after a commit is left to finish the job.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/engine.h"
#include "core/result.h"

namespace vantrel::coedit::detail {

struct BroughtRow {
  std::string key;
  std::string value;
};

// The key of s's row when s is a co-editing proposal and the row is there as read now; none
// otherwise (a bytes suggestion, a proposal stored without a row).
Result<std::optional<std::string>> brought_row_of(const Fs& fs, const Suggestion& s);

// Inside the transaction that resolves s: holds the row of key, then removes it unless another
// pending suggestion of s's path proposes the same update (one stored before the row was held,
// whose storing transaction has committed by then).
Result<void> drop_brought_row_if_last(MetaTxn& txn, const Suggestion& s, std::string_view key);

// Inside the transaction that stores a proposal: holds its row, or writes it when there is none
// (the same proposal stored again keeps the row the first one noted).
Result<void> keep_brought_row(MetaTxn& txn, const BroughtRow& row);

}  // namespace vantrel::coedit::detail
