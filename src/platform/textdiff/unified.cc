/*
 * Turns two texts into a unified diff. diff_lf_lines splits both texts after each "\n" and yields
 * contiguous ops. unified_diff walks those ops and groups each run of changes, together with the
 * short equal runs between them, into one hunk. It derives the hunk's header ranges from the
 * hunk's first and last op, widened by the clipped context, then writes the lead context, the ops'
 * lines and the trail context. append_range formats one header range and append_line writes one
 * prefixed line.
 */
#include "platform/textdiff/unified.h"

#include <algorithm>
#include <vector>

#include "platform/textdiff/text_diff.h"

namespace vantrel::textdiff {
namespace {

// Unchanged lines shown on each side of a hunk; an equal run shorter than twice this joins the
// changes on either side into one hunk.
constexpr std::size_t kContext = 3;

void append_range(std::string& out, std::size_t begin, std::size_t len) {
  // An empty range is named by the line before it, which is its 0-based begin.
  out += std::to_string(len == 0 ? begin : begin + 1);
  // A one-line range omits its length: begin 4 with len 1 gives "5", while begin 4 with len 0
  // gives "4,0".
  if (len != 1) {
    out += ',';
    out += std::to_string(len);
  }
}

void append_line(std::string& out, char prefix, std::string_view line) {
  // An unchanged line holding only "\n" is written bare, without the space prefix.
  if (!(prefix == ' ' && line == "\n")) out += prefix;
  out += line;
  // A line without a final "\n" gets one plus the marker, so every output line still ends in a
  // newline.
  if (line.empty() || line.back() != '\n') out += "\n\\ No newline at end of file\n";
}

}  // namespace

std::string unified_diff(std::string_view old_text, std::string_view new_text) {
  const TextDiff d = diff_lf_lines(old_text, new_text);
  std::string out = "--- original\n+++ modified\n";
  const std::vector<Op>& ops = d.ops;
  std::size_t i = 0;
  while (i < ops.size()) {
    // Equal runs outside a hunk are skipped here; the parts of them next to a hunk come back as
    // lead or trail context.
    if (ops[i].kind == OpKind::kEqual) {
      ++i;
      continue;
    }
    // ops[first, last) is one hunk's span of changes and the short equal runs between them.
    const std::size_t first = i;
    std::size_t last = i + 1;
    while (last < ops.size()) {
      if (ops[last].kind != OpKind::kEqual) {
        ++last;
      } else if (last + 1 < ops.size() && ops[last].old_len() < 2 * kContext) {
        ++last;
      } else {
        break;
      }
    }
    const std::size_t lead = first > 0 ? std::min(kContext, ops[first - 1].old_len()) : 0;
    const std::size_t trail = last < ops.size() ? std::min(kContext, ops[last].old_len()) : 0;
    // Equal runs have the same length on both sides, so the same lead shifts both starts.
    const std::size_t old_begin = ops[first].old_begin - lead;
    const std::size_t new_begin = ops[first].new_begin - lead;
    const std::size_t old_end = ops[last - 1].old_end + trail;
    const std::size_t new_end = ops[last - 1].new_end + trail;

    out += "@@ -";
    append_range(out, old_begin, old_end - old_begin);
    out += " +";
    append_range(out, new_begin, new_end - new_begin);
    out += " @@\n";
    // Context lines are taken from the old tokens because equal lines are the same in both texts.
    for (std::size_t k = old_begin; k < ops[first].old_begin; ++k) {
      append_line(out, ' ', d.old_tokens[k]);
    }
    for (std::size_t o = first; o < last; ++o) {
      const Op& op = ops[o];
      // Inserted lines come from the new tokens; deleted lines and absorbed equal runs come from
      // the old ones.
      if (op.kind == OpKind::kInsert) {
        for (std::size_t k = op.new_begin; k < op.new_end; ++k) {
          append_line(out, '+', d.new_tokens[k]);
        }
      } else {
        const char prefix = op.kind == OpKind::kEqual ? ' ' : '-';
        for (std::size_t k = op.old_begin; k < op.old_end; ++k) {
          append_line(out, prefix, d.old_tokens[k]);
        }
      }
    }
    for (std::size_t k = ops[last - 1].old_end; k < old_end; ++k) {
      append_line(out, ' ', d.old_tokens[k]);
    }
    // Resume at the equal run that ended this hunk; the loop skips it.
    i = last;
  }
  return out;
}

}  // namespace vantrel::textdiff
