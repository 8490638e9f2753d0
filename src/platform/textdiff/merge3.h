// Three-way line merge of two texts against their common base.
//
// Both sides are diffed against the base (lines end after "\n" only). A change of one side only
// is taken; changes of both sides that overlap or touch (share a base line, or meet at the same
// point between base lines) form one region, which merges cleanly when both sides made it alike
// and conflicts otherwise. A conflicting region is written with seven-character markers:
//   "<<<<<<< ours", ours' lines, "||||||| original", the base's lines, "=======", theirs' lines,
//   ">>>>>>> theirs", each marker on a line of its own; a line break is added before a marker
// when the text written so far is not empty and does not end in one.
//
// Pure function; any thread may call it.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::textdiff {

struct MergeResult {
  std::string text;
  bool conflict = false;  // true when at least one region conflicted
};

MergeResult merge3(std::string_view base, std::string_view ours, std::string_view theirs);

}  // namespace vantrel::textdiff
