// Shortest edit scripts between two token sequences.
//
// `diff` compares two sequences of interned tokens (equal ids mean equal tokens) with Myers'
// linear-space algorithm (divide and conquer on the middle snake), without a time limit, so the
// script is always a shortest one. Common prefix and suffix are trimmed first, and tokens found on
// one side only are set aside before the search, which keeps wholly different inputs linear.
// Changed regions are then compacted: a run of changes slides over equal neighbours to merge with
// adjacent runs and to line up with the other side's changes; the script stays a shortest one.
//
// Pure functions over values; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::textdiff {

enum class OpKind : std::uint8_t { kEqual, kDelete, kInsert };

// One run of the edit script. Old range [old_begin, old_end), new range [new_begin, new_end):
// an equal run has two ranges of the same length, a delete run an empty new range (at the new
// position where the deleted tokens sat) and an insert run an empty old range.
struct Op {
  OpKind kind;
  std::size_t old_begin;
  std::size_t old_end;
  std::size_t new_begin;
  std::size_t new_end;

  std::size_t old_len() const { return old_end - old_begin; }
  std::size_t new_len() const { return new_end - new_begin; }
  friend bool operator==(const Op&, const Op&) = default;
};

// The edit script from `old_tokens` to `new_tokens`: runs in text order covering both sequences,
// no empty run, no two neighbouring runs of the same kind, and within a replaced block the delete
// run comes before the insert run.
std::vector<Op> diff(std::span<const std::uint32_t> old_tokens,
                     std::span<const std::uint32_t> new_tokens);

// The same script, found within `max_steps` steps of the search (a step visits one point of the
// edit graph, on a new diagonal or along a run of equal tokens); none when the search needs more
// (or is sure to, from the lengths alone).
// The bound counts work, not time, so the answer is the same on every machine. The search costs
// about (n + m) * D steps for D edits: callers that must stay linear bound it by a multiple of the
// input's length. `steps`, when given, is set to the steps the search took (none when the lengths
// alone ruled it out), so callers can share one bound among several searches.
std::optional<std::vector<Op>> diff_within(std::span<const std::uint32_t> old_tokens,
                                           std::span<const std::uint32_t> new_tokens,
                                           std::uint64_t max_steps, std::uint64_t* steps = nullptr);

}  // namespace vantrel::textdiff
