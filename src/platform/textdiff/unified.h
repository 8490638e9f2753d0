// Unified line diffs, the text form reviewers and version history show.
//
// The text: "--- original" and "+++ modified" lines (always present, no timestamps), then the
// hunks. Lines end after "\n" only (a "\r" stays in its line). A hunk header is
// "@@ -{old} +{new} @@", each range its 1-based start alone when it holds one line, else
// "start,length"; an empty range starts at the line after which it sits (0 at the top). Hunks
// carry up to 3 unchanged lines around their changes; changes separated by fewer than 6 unchanged
// lines share a hunk. Lines are prefixed by " ", "-" or "+", except that an unchanged line holding
// only "\n" is written as a bare "\n". A line without a final newline is followed by "\n" and
// "\ No newline at end of file\n", so every line of the result ends in a newline.
//
// Pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::textdiff {

std::string unified_diff(std::string_view old_text, std::string_view new_text);

}  // namespace vantrel::textdiff
