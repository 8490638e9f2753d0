// Text diffs: tokenizers and the line and character diffs built on `diff` (myers.h).
//
// Tokens are views into the caller's text, which must outlive the result. Lines keep their
// terminators. Two line splits exist because callers need both: `tokenize_lines` ends a line after
// "\n", after "\r\n" and after a "\r" not followed by "\n" (the line mode of `diff_lines`), while
// `tokenize_lf_lines` ends lines after "\n" only, so a "\r" stays inside its line (unified diffs
// and three-way merges, which must agree with patch tools). `tokenize_chars` yields Unicode scalar
// values of UTF-8 text; a byte that starts no well-formed sequence is a token of its own, so the
// tokens always cover the text byte for byte.
//
// Pure functions over values; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/textdiff/myers.h"

namespace vantrel::textdiff {

std::vector<std::string_view> tokenize_lines(std::string_view text);
std::vector<std::string_view> tokenize_lf_lines(std::string_view text);
std::vector<std::string_view> tokenize_chars(std::string_view text);

// A diff of two tokenized texts: `ops` index into `old_tokens` and `new_tokens`.
struct TextDiff {
  std::vector<std::string_view> old_tokens;
  std::vector<std::string_view> new_tokens;
  std::vector<Op> ops;
};

// One token of the edit script. Equal carries both indices; delete carries its old index (and
// the new position it sits at), insert its new index (and the old position it sits at).
struct Change {
  OpKind kind;
  std::size_t old_index;
  std::size_t new_index;
  std::string_view text;
};

// Line mode: lines as `tokenize_lines` splits them.
TextDiff diff_lines(std::string_view old_text, std::string_view new_text);
// Character mode: Unicode scalar values as `tokenize_chars` splits them.
TextDiff diff_chars(std::string_view old_text, std::string_view new_text);
// The same within a bound on the search's work (diff_within); none past it. The ops' ranges are
// byte offsets into the texts, not token indices: no token list is kept, so large texts cost
// four bytes a character on each side.
std::optional<std::vector<Op>> diff_char_bytes_within(std::string_view old_text,
                                                      std::string_view new_text,
                                                      std::uint64_t max_steps,
                                                      std::uint64_t* steps = nullptr);
// Lines as `tokenize_lf_lines` splits them.
TextDiff diff_lf_lines(std::string_view old_text, std::string_view new_text);
// The same within a bound on the search's work; none past it.
std::optional<TextDiff> diff_lf_lines_within(std::string_view old_text, std::string_view new_text,
                                             std::uint64_t max_steps);

// The edit script one token at a time, in text order (deletes before inserts in a replaced block).
std::vector<Change> changes(const TextDiff& diff);

}  // namespace vantrel::textdiff
