/*
 * Splits texts into tokens and runs the Myers search over them, returning the result as a TextDiff
 * or, in the bounded character mode, as ops over byte offsets. Line tokens are interned so that
 * equal lines on either side share one id before diff_within sees them. Characters skip interning
 * because decode_char already gives each scalar value or stray byte a distinct id. The token views
 * point into the caller's strings. changes flattens any TextDiff's runs into one entry per token.
 */
#include "platform/textdiff/text_diff.h"

#include <cstdint>
#include <cstring>

#include "platform/textdiff/intern.h"

namespace vantrel::textdiff {
namespace {

// Ids of bytes that start no well-formed UTF-8 sequence: above every scalar value.
constexpr std::uint32_t kStrayByteBase = 0x110000;

bool in(unsigned char c, unsigned char lo, unsigned char hi) {
  return c >= lo && c <= hi;
}

// Decodes the scalar value at text[pos] (well-formed sequences as the Unicode standard lists
// them: no overlong forms, no surrogates, nothing above U+10FFFF). Sets len to its byte length;
// a stray byte has length 1 and an id of its own.
std::uint32_t decode_char(std::string_view text, std::size_t pos, std::size_t& len) {
  // Past the end this yields 0, which is never a continuation byte, so a sequence cut off at the
  // end of the text fails every range check and becomes a stray byte.
  auto at = [&](std::size_t i) -> unsigned char {
    return pos + i < text.size() ? static_cast<unsigned char>(text[pos + i]) : 0;
  };
  const unsigned char c = at(0);
  len = 1;
  if (c < 0x80) return c;
  const unsigned char c1 = at(1);
  // Leads C0 and C1 would only make overlong two-byte forms, so two-byte leads start at C2; e.g.
  // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  if (in(c, 0xC2, 0xDF) && in(c1, 0x80, 0xBF)) {
    len = 2;
    return (std::uint32_t{c} & 0x1F) << 6 | (c1 & 0x3F);
  }
  const unsigned char c2 = at(2);
  bool three = false;
  // The second byte's range carries the restrictions: after E0 it must be A0 or more to exclude
  // overlong forms, and after ED it stops at 9F to exclude the surrogates D800–DFFF.
  if (c == 0xE0)
    three = in(c1, 0xA0, 0xBF);
  else if (in(c, 0xE1, 0xEC) || in(c, 0xEE, 0xEF))
    three = in(c1, 0x80, 0xBF);
  else if (c == 0xED)
    three = in(c1, 0x80, 0x9F);
  if (three && in(c2, 0x80, 0xBF)) {
    len = 3;
    return (std::uint32_t{c} & 0x0F) << 12 | (std::uint32_t{c1} & 0x3F) << 6 | (c2 & 0x3F);
  }
  const unsigned char c3 = at(3);
  bool four = false;
  // After F0 the second byte must be 90 or more (no overlong forms), and after F4 it stops at 8F,
  // so nothing exceeds U+10FFFF; leads F5 and above never qualify.
  if (c == 0xF0)
    four = in(c1, 0x90, 0xBF);
  else if (in(c, 0xF1, 0xF3))
    four = in(c1, 0x80, 0xBF);
  else if (c == 0xF4)
    four = in(c1, 0x80, 0x8F);
  if (four && in(c2, 0x80, 0xBF) && in(c3, 0x80, 0xBF)) {
    len = 4;
    return (std::uint32_t{c} & 0x07) << 18 | (std::uint32_t{c1} & 0x3F) << 12 |
           (std::uint32_t{c2} & 0x3F) << 6 | (c3 & 0x3F);
  }
  // Every failure has length 1, so decoding resumes at the next byte, which may become a stray
  // token too: a lone E2 82 at the end gives two stray ids.
  return kStrayByteBase + c;
}

// The characters of `text` as ids (a scalar value is its own id: no interning needed), and their
// bytes into `tokens` when given.
std::vector<std::uint32_t> char_ids(std::string_view text,
                                    std::vector<std::string_view>* tokens = nullptr) {
  std::vector<std::uint32_t> out;
  out.reserve(text.size());
  if (tokens) tokens->reserve(text.size());
  // decode_char sets len to at least 1 before pos advances, so the loop always moves forward.
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    out.push_back(decode_char(text, pos, len));
    if (tokens) tokens->push_back(text.substr(pos, len));
  }
  return out;
}

// The byte length of the character decode_char gave `id` for.
std::size_t encoded_length(std::uint32_t id) {
  // This inverts decode_char: stray ids lie above every scalar value and came from one byte, and
  // because overlong forms are rejected, each value range maps to exactly one byte length.
  if (id < 0x80 || id >= kStrayByteBase) return 1;
  return id < 0x800 ? 2 : id < 0x10000 ? 3 : 4;
}

// One interner serves both sides so that equal tokens get equal ids across them. diff_lines and
// diff_lf_lines use the default bound and dereference the result directly.
std::optional<TextDiff> diff_interned(std::vector<std::string_view> old_tokens,
                                      std::vector<std::string_view> new_tokens,
                                      std::uint64_t max_steps = UINT64_MAX) {
  Interner interner(old_tokens.size() + new_tokens.size());
  const std::vector<std::uint32_t> a = interner.intern_all(old_tokens);
  const std::vector<std::uint32_t> b = interner.intern_all(new_tokens);
  std::optional<std::vector<Op>> ops = diff_within(a, b, max_steps);
  if (!ops) return std::nullopt;
  return TextDiff{std::move(old_tokens), std::move(new_tokens), std::move(*ops)};
}

}  // namespace

std::vector<std::string_view> tokenize_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // For "a\r\nb\rc" this yields "a\r\n", "b\r" and then "c" from the final check: a "\r" swallows
  // a following "\n" into the same token.
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (text[i] != '\n') {
      continue;
    }
    out.push_back(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  // An unterminated last line is kept. A text ending in a terminator gets no empty trailing token,
  // and empty text gives none.
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

std::vector<std::string_view> tokenize_lf_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    out.push_back(text.substr(start, end - start));
    start = end;
  }
  return out;
}

std::vector<std::string_view> tokenize_chars(std::string_view text) {
  std::vector<std::string_view> out;
  out.reserve(text.size());
  for (std::size_t pos = 0, len = 0; pos < text.size(); pos += len) {
    // Only the length is needed here; the id is discarded.
    decode_char(text, pos, len);
    out.push_back(text.substr(pos, len));
  }
  return out;
}

TextDiff diff_lines(std::string_view old_text, std::string_view new_text) {
  return *diff_interned(tokenize_lines(old_text), tokenize_lines(new_text));
}

TextDiff diff_lf_lines(std::string_view old_text, std::string_view new_text) {
  return *diff_interned(tokenize_lf_lines(old_text), tokenize_lf_lines(new_text));
}

std::optional<TextDiff> diff_lf_lines_within(std::string_view old_text, std::string_view new_text,
                                             std::uint64_t max_steps) {
  return diff_interned(tokenize_lf_lines(old_text), tokenize_lf_lines(new_text), max_steps);
}

TextDiff diff_chars(std::string_view old_text, std::string_view new_text) {
  TextDiff out;
  const std::vector<std::uint32_t> a = char_ids(old_text, &out.old_tokens);
  const std::vector<std::uint32_t> b = char_ids(new_text, &out.new_tokens);
  out.ops = diff(a, b);
  return out;
}

std::optional<std::vector<Op>> diff_char_bytes_within(std::string_view old_text,
                                                      std::string_view new_text,
                                                      std::uint64_t max_steps,
                                                      std::uint64_t* steps) {
  const std::vector<std::uint32_t> a = char_ids(old_text);
  const std::vector<std::uint32_t> b = char_ids(new_text);
  std::optional<std::vector<Op>> ops = diff_within(a, b, max_steps, steps);
  if (!ops) return std::nullopt;
  // Token indices to byte offsets: the ops ascend on both sides, so one cursor a side does.
  struct Cursor {
    const std::vector<std::uint32_t>& ids;
    std::size_t token = 0, byte = 0;
    // The cursor only moves forward, which holds because op bounds never decrease on either side;
    // each token's length is therefore added once. For old ids 0xE9, 0x61, index 2 maps to byte 3.
    std::size_t operator()(std::size_t index) {
      for (; token < index; ++token)
        byte += encoded_length(ids[token]);
      return byte;
    }
  };
  Cursor old_at{a}, new_at{b};
  for (Op& op : *ops) {
    // Begin must be converted before end on each side, since the cursor cannot go back.
    op.old_begin = old_at(op.old_begin);
    op.old_end = old_at(op.old_end);
    op.new_begin = new_at(op.new_begin);
    op.new_end = new_at(op.new_end);
  }
  return ops;
}

std::vector<Change> changes(const TextDiff& d) {
  std::vector<Change> out;
  for (const Op& op : d.ops) {
    switch (op.kind) {
      case OpKind::kEqual:
        for (std::size_t i = 0; i < op.old_len(); ++i) {
          out.push_back(
              {op.kind, op.old_begin + i, op.new_begin + i, d.old_tokens[op.old_begin + i]});
        }
        break;
      case OpKind::kDelete:
        for (std::size_t i = op.old_begin; i < op.old_end; ++i) {
          // Every token of a delete run carries the run's new_begin as its new index, and every
          // token of an insert run carries the run's old_begin as its old index.
          out.push_back({op.kind, i, op.new_begin, d.old_tokens[i]});
        }
        break;
      case OpKind::kInsert:
        for (std::size_t j = op.new_begin; j < op.new_end; ++j) {
          out.push_back({op.kind, op.old_begin, j, d.new_tokens[j]});
        }
        break;
    }
  }
  return out;
}

}  // namespace vantrel::textdiff
