#include "coedit/runs.h"

#include <algorithm>
#include <cstring>

#include "platform/textdiff/text_diff.h"

namespace vantrel::coedit {

namespace {

bool continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Word at a time: a keystroke in a large text compares megabytes on each side of it.
std::size_t common_prefix(const char* a, const char* b, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) break;
  }
  while (i < n && a[i] == b[i])
    ++i;
  return i;
}

// The number of equal bytes ending at a_end and b_end, at most n.
std::size_t common_suffix(const char* a_end, const char* b_end, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a_end - i - 8, 8);
    std::memcpy(&y, b_end - i - 8, 8);
    if (x != y) break;
  }
  while (i < n && *(a_end - i - 1) == *(b_end - i - 1))
    ++i;
  return i;
}

// The work the difference of one stretch between kept characters may take: every stretch of a few
// hundred characters is compared in full, a longer one within a fixed multiple of its length.
constexpr std::uint64_t kStretchMinSteps = std::uint64_t{1} << 20;
constexpr std::uint64_t kStretchStepsPerByte = 16;

// What a bounded search cost, and whether it gave up.
struct SearchCost {
  std::uint64_t steps = 0;
  bool gave_up = false;
};

// char_edits within `max_steps` of the search; past them the differing middles read as deleted
// and inserted whole. Adds what the search cost to `cost` when given.
std::vector<CharEdit> edits_within(std::string_view old_text, std::string_view new_text,
                                   std::uint64_t max_steps, SearchCost* cost = nullptr) {
  // Set the common ends aside before tokenising: a keystroke in a large text then costs a diff of
  // a few characters, not of the whole text. Both texts are valid UTF-8 with equal bytes on either
  // side of each cut, so a cut on a boundary of one text is on a boundary of the other.
  const std::size_t n = old_text.size(), m = new_text.size();
  std::size_t pre = common_prefix(old_text.data(), new_text.data(), std::min(n, m));
  while (pre > 0 &&
         ((pre < n && continuation(old_text[pre])) || (pre < m && continuation(new_text[pre]))))
    --pre;
  std::size_t suf = common_suffix(old_text.data() + n, new_text.data() + m, std::min(n, m) - pre);
  while (suf > 0 && continuation(old_text[n - suf]))
    --suf;
  const std::string_view old_mid = old_text.substr(pre, n - pre - suf);
  const std::string_view new_mid = new_text.substr(pre, m - pre - suf);

  std::vector<CharEdit> out;
  auto push = [&](textdiff::OpKind kind, std::uint64_t bytes) { push_edit(out, kind, bytes); };
  push(textdiff::OpKind::kEqual, pre);
  std::optional<std::vector<textdiff::Op>> ops;
  if (!old_mid.empty() && !new_mid.empty()) {
    std::uint64_t steps = 0;
    ops = textdiff::diff_char_bytes_within(old_mid, new_mid, max_steps, &steps);
    if (cost) {
      cost->steps += steps;
      cost->gave_up = cost->gave_up || !ops;
    }
  }
  if (ops) {
    for (const textdiff::Op& op : *ops)
      push(op.kind, op.kind == textdiff::OpKind::kInsert ? op.new_len() : op.old_len());
  } else {
    push(textdiff::OpKind::kDelete, old_mid.size());
    push(textdiff::OpKind::kInsert, new_mid.size());
  }
  push(textdiff::OpKind::kEqual, suf);
  return out;
}

// How many changes a difference for an outside write may hold: a few hundred, more for a large
// text, but never one for every few characters.
constexpr std::size_t kOutsideMinChanges = 256;
constexpr std::uint64_t kOutsideBytesPerChange = 256;

std::uint64_t stretch_bound(std::uint64_t bytes) {
  return std::max(kStretchMinSteps, kStretchStepsPerByte * bytes);
}

// The lines the two texts share, as edits that keep them and delete and insert the rest, when the
// line difference ends within `max_steps`.
std::optional<std::vector<CharEdit>> kept_lines(std::string_view old_text,
                                                std::string_view new_text,
                                                std::uint64_t max_steps) {
  std::optional<textdiff::TextDiff> d =
      textdiff::diff_lf_lines_within(old_text, new_text, max_steps);
  if (!d) return std::nullopt;
  auto bytes = [](const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
    std::uint64_t n = 0;
    for (std::size_t i = from; i < to; ++i)
      n += lines[i].size();
    return n;
  };
  std::vector<CharEdit> out;
  for (const textdiff::Op& op : d->ops) {
    push_edit(out, op.kind,
              op.kind == textdiff::OpKind::kInsert
                  ? bytes(d->new_tokens, op.new_begin, op.new_end)
                  : bytes(d->old_tokens, op.old_begin, op.old_end));
  }
  return out;
}

}  // namespace

std::vector<CharEdit> char_edits(std::string_view old_text, std::string_view new_text) {
  return edits_within(old_text, new_text, UINT64_MAX);
}

std::vector<CharEdit> stretch_edits(std::string_view old_text, std::string_view new_text) {
  return edits_within(old_text, new_text, stretch_bound(old_text.size() + new_text.size()));
}

std::vector<CharEdit> outside_edits(std::string_view old_text, std::string_view new_text) {
  const std::uint64_t bytes = old_text.size() + new_text.size();
  const std::uint64_t budget = stretch_bound(bytes);
  // Each change is an edit of the document, which costs memory and a walk: a text that differs
  // everywhere is not matched character by character with the old one.
  const std::size_t most =
      std::max<std::size_t>(kOutsideMinChanges, bytes / kOutsideBytesPerChange);
  // First the whole difference, which finds the shortest one for an edit or two, within half the
  // bound; past it, the lines both texts keep anchor the comparison of what lies between them,
  // within the other half shared by those stretches; past that, the common ends stay.
  SearchCost cost;
  std::vector<CharEdit> whole = edits_within(old_text, new_text, budget / 2, &cost);
  if (!cost.gave_up && whole.size() <= most) return whole;
  if (!cost.gave_up) whole = edits_within(old_text, new_text, 0);
  std::optional<std::vector<CharEdit>> lines = kept_lines(old_text, new_text, budget / 2);
  if (!lines || lines->size() > most) return whole;
  std::uint64_t left = budget / 2;
  std::vector<CharEdit> anchored = anchored_edits(*lines, old_text, new_text, &left);
  return anchored.size() <= most ? anchored : whole;
}

std::vector<CharEdit> anchored_edits(const std::vector<CharEdit>& kept, std::string_view old_text,
                                     std::string_view new_text, std::uint64_t* budget) {
  std::vector<CharEdit> out;
  std::uint64_t o = 0, y = 0;  // byte offsets into old_text and new_text
  for (std::size_t i = 0; i < kept.size();) {
    if (kept[i].kind == textdiff::OpKind::kEqual) {
      push_edit(out, textdiff::OpKind::kEqual, kept[i].bytes);
      o += kept[i].bytes;
      y += kept[i].bytes;
      ++i;
      continue;
    }
    // One stretch between kept characters: what it lost against what it gained.
    std::uint64_t lost = 0, gained = 0;
    for (; i < kept.size() && kept[i].kind != textdiff::OpKind::kEqual; ++i)
      (kept[i].kind == textdiff::OpKind::kDelete ? lost : gained) += kept[i].bytes;
    if (lost == 0 || gained == 0) {
      push_edit(out, textdiff::OpKind::kDelete, lost);
      push_edit(out, textdiff::OpKind::kInsert, gained);
    } else {
      std::uint64_t bound = stretch_bound(lost + gained);
      if (budget) bound = std::min(bound, *budget);
      SearchCost cost;
      for (const CharEdit& e :
           edits_within(old_text.substr(o, lost), new_text.substr(y, gained), bound, &cost))
        push_edit(out, e.kind, e.bytes);
      if (budget) *budget -= std::min(*budget, cost.steps);
    }
    o += lost;
    y += gained;
  }
  return out;
}

}  // namespace vantrel::coedit
