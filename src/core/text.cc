/*
 * Decodes, validates and encodes UTF-8, answers Unicode property questions from sorted range
 * tables, quotes texts and characters, trims White_Space and expands message templates.
 * decode_utf8 is the one decoder, and validation, lossy conversion, quoting and trimming all step
 * through a text by the len it returns, so an ill-formed sequence is consumed the same way
 * everywhere. fmt_args walks a template once and has each FmtArg append itself in plain or quoted
 * form.
 */
#include "core/text.h"

#include <algorithm>

#include "core/unicode_tables.h"

namespace vantrel {

namespace text {

namespace {

// Expects ranges sorted and not overlapping. lower_bound finds the first range with hi >= c, and c
// is inside only if that range also starts at or below it. With a range 0x300..0x36F, c = 0x301
// lands on it and 0x300 <= 0x301 gives true.
bool in_ranges(const unicode::CodePointRange* ranges, std::size_t count, char32_t c) {
  const auto* end = ranges + count;
  // First range whose upper end is not below c.
  const auto* it = std::lower_bound(
      ranges, end, c, [](const unicode::CodePointRange& r, char32_t v) { return r.hi < v; });
  return it != end && it->lo <= c;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

constexpr char kHexDigits[] = "0123456789abcdef";

void append_unicode_escape(std::string& out, char32_t c) {
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHexDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out.append("\\u{");
  while (n > 0)
    out.push_back(buf[--n]);
  out.push_back('}');
}

// Appends c in its escaped form, as the quoting rules of text and character forms share them.
void append_escaped(std::string& out, char32_t c, bool in_char_quotes) {
  switch (c) {
    case U'\0':
      out.append("\\0");
      return;
    case U'\t':
      out.append("\\t");
      return;
    case U'\r':
      out.append("\\r");
      return;
    case U'\n':
      out.append("\\n");
      return;
    case U'\\':
      out.append("\\\\");
      return;
    case U'"':
      // Only the quote that delimits the current form is escaped: " inside double quotes, ' inside
      // single ones.
      out.append(in_char_quotes ? "\"" : "\\\"");
      return;
    case U'\'':
      out.append(in_char_quotes ? "\\'" : "'");
      return;
    default:
      break;
  }
  if (is_grapheme_extend(c) || !is_printable(c)) {
    append_unicode_escape(out, c);
  } else {
    append_utf8(out, c);
  }
}

}  // namespace

Utf8Char decode_utf8(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t avail = s.size() - pos;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp;
  // Lead bytes 0x80 to 0xC1 and 0xF5 to 0xFF fall to the last branch, and each is one ill-formed
  // byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlongs
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlongs
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {0xFFFD, 1, false};
  }

  std::size_t i = 1;
  for (; i < need; ++i) {
    // A sequence cut off by the end of the text is consumed up to the end. "E2 82" as the last two
    // bytes gives len 2 and one U+FFFD.
    if (i >= avail) return {0xFFFD, static_cast<std::uint8_t>(i), false};
    const unsigned char b = p[i];
    const bool ok = (i == 1) ? (b >= lo && b <= hi) : is_continuation(b);
    // The byte that breaks the sequence is not consumed: for "E2 41", len is 1 and the next call
    // decodes 'A'.
    if (!ok) return {0xFFFD, static_cast<std::uint8_t>(i), false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, static_cast<std::uint8_t>(need), true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Two bytes up to 0x7FF: U+00E9 gives 0xC3 0xA9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    // Four bytes for 0x10000 and above. cp must be a scalar value, as the declaration requires,
    // for the lead byte to stay within 0xF4.
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // ASCII bytes are skipped without a call to the decoder.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

bool valid_utf8(std::span<const std::uint8_t> s) {
  return valid_utf8(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.len));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += c.len;
  }
  return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> s) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
}

bool is_printable(char32_t c) {
  // Printable ASCII, the C0 controls and DEL are decided without the table.
  if (c >= 0x20 && c < 0x7F) return true;
  if (c < 0x80) return false;
  return in_ranges(unicode::kPrintable, unicode::kPrintableCount, c);
}

bool is_grapheme_extend(char32_t c) {
  if (c < 0x300) return false;
  return in_ranges(unicode::kGraphemeExtend, unicode::kGraphemeExtendCount, c);
}

bool is_white_space(char32_t c) {
  return in_ranges(unicode::kWhiteSpace, unicode::kWhiteSpaceCount, c);
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char c = decode_utf8(s, i);
    if (c.valid) {
      append_escaped(out, c.cp, /*in_char_quotes=*/false);
    } else {
      // Each byte of the ill-formed subpart is written as \xNN, so the c.len bytes behind that
      // U+FFFD are shown as they were.
      for (std::size_t k = 0; k < c.len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        out.append("\\x");
        out.push_back(kHexDigits[b >> 4]);
        out.push_back(kHexDigits[b & 0xF]);
      }
    }
    i += c.len;
  }
  out.push_back('"');
  return out;
}

std::string quote_char(char32_t c) {
  std::string out;
  out.push_back('\'');
  append_escaped(out, c, /*in_char_quotes=*/true);
  out.push_back('\'');
  return out;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const Utf8Char c = decode_utf8(s, begin);
    if (!c.valid || !is_white_space(c.cp)) break;
    begin += c.len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the lead byte of the last character (at most 3 continuation bytes).
    std::size_t start = end - 1;
    // The walk stops at begin, so it never enters the leading White_Space already trimmed. It also
    // stops after three continuation bytes, the most a character has.
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(s[start])))
      --start;
    const Utf8Char c = decode_utf8(s, start);
    // The character must end exactly at end; otherwise the bytes are a stray continuation run and
    // trimming stops. For "a" C2 A0, start steps from 2 to 1 and decodes U+00A0 of length 2. Since
    // 1 + 2 = 3 = end, end becomes 1.
    if (!c.valid || start + c.len != end || !is_white_space(c.cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace text

void FmtArg::append(std::string& out, bool debug) const {
  switch (kind_) {
    // text_ is a view, so the text must outlive this FmtArg. fmt keeps that by building and
    // consuming the list within one call.
    case Kind::Text:
      if (debug) {
        out.append(text::quote(text_));
      } else {
        out.append(text_);
      }
      return;
    case Kind::Owned:
      if (debug) {
        out.append(text::quote(owned_));
      } else {
        out.append(owned_);
      }
      return;
    case Kind::Char:
      if (debug) {
        out.append(text::quote_char(char_));
      } else {
        text::append_utf8(out, char_);
      }
      return;
    case Kind::Signed:
      out.append(std::to_string(signed_));
      return;
    case Kind::Unsigned:
      out.append(std::to_string(unsigned_));
      return;
  }
}

std::string fmt_args(std::string_view tmpl, std::span<const FmtArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 16 * args.size());
  std::size_t next = 0;
  std::size_t i = 0;
  while (i < tmpl.size()) {
    const char ch = tmpl[i];
    // Doubled braces are tested first, so "{{}}" yields a literal "{}" and not a placeholder.
    if (ch == '{' && tmpl.substr(i, 2) == "{{") {
      out.push_back('{');
      i += 2;
    } else if (ch == '}' && tmpl.substr(i, 2) == "}}") {
      out.push_back('}');
      i += 2;
    } else if (ch == '{' && tmpl.substr(i, 2) == "{}" && next < args.size()) {
      args[next++].append(out, /*debug=*/false);
      i += 2;
    } else if (ch == '{' && tmpl.substr(i, 4) == "{:?}" && next < args.size()) {
      args[next++].append(out, /*debug=*/true);
      i += 4;
    } else {
      out.push_back(ch);
      ++i;
    }
  }
  return out;
}

}  // namespace vantrel
