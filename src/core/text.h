// Text helpers shared by every message and name rule: UTF-8 decoding and validation, the quoted
// form `{:?}` of texts and characters, Unicode White_Space trimming, and `fmt`, a small formatter
// for the system's message templates. Pure functions over immutable tables: any thread may call.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace vantrel {

namespace text {

// One decoded character. An ill-formed sequence decodes as valid = false, cp = U+FFFD, and len =
// the length of its maximal subpart (the longest prefix of a well-formed sequence, at least 1), so
// that stepping by len replaces each maximal ill-formed subsequence by exactly one U+FFFD.
struct Utf8Char {
  char32_t cp;
  std::uint8_t len;
  bool valid;
};

// Decodes the character starting at s[pos] (pos < s.size()).
Utf8Char decode_utf8(std::string_view s, std::size_t pos);

// Appends the UTF-8 encoding of cp (a Unicode scalar value) to out.
void append_utf8(std::string& out, char32_t cp);

// Strict validation: true when the bytes are well-formed UTF-8 (no surrogates, no overlongs,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view s);
bool valid_utf8(std::span<const std::uint8_t> s);

// Lossy decoding: the text with each maximal ill-formed subsequence replaced by one U+FFFD.
std::string utf8_lossy(std::string_view s);
std::string utf8_lossy(std::span<const std::uint8_t> s);

// Unicode properties.
bool is_printable(char32_t c);        // not a separator or "other" (Z*, C*) character, or U+0020
bool is_grapheme_extend(char32_t c);  // combining characters (Grapheme_Extend)
bool is_white_space(char32_t c);      // White_Space
bool is_control(char32_t c);          // U+0000 to U+001F and U+007F to U+009F

// The quoted form of a text: in double quotes; " and \ escaped with a backslash; \t \r \n \0 for
// tab, carriage return, line feed and NUL; every other non-printable or combining character as
// \u{hex} (lower-case hex, no leading zeros); the rest verbatim. Bytes that are not well-formed
// UTF-8 are shown as \xNN each, so nothing of the input is lost or invented.
std::string quote(std::string_view s);
// The quoted form of one character: in single quotes, ' written \' and " unchanged, otherwise as
// above.
std::string quote_char(char32_t c);

// The text without leading and trailing White_Space characters.
std::string_view trim_white_space(std::string_view s);

}  // namespace text

// ---- fmt: message templates ----------------------------------------------------------------
//
// fmt("invalid ref name {:?}: {}", name, reason)
//
// `{}` inserts a value's plain text, `{:?}` its quoted form (text::quote for texts,
// text::quote_char for a char32_t; numbers print the same under both). `{{` and `}}` are literal
// braces. Accepted values: texts (anything convertible to std::string_view), integers, bool,
// char32_t, and any type with a member `to_string()` or a free `to_string(v)` found by lookup
// (Hash, VantrelError, the enums of the records). A placeholder without a value is kept as it is.

class FmtArg {
 public:
  template <class T>
  requires std::is_convertible_v<const T&, std::string_view> FmtArg(const T& s)
      : kind_(Kind::Text), text_(std::string_view(s)) {}

  FmtArg(char32_t c) : kind_(Kind::Char), char_(c) {}
  FmtArg(bool b) : kind_(Kind::Text), text_(b ? "true" : "false") {}

  template <std::signed_integral I>
  requires(!std::same_as<I, char> && !std::same_as<I, bool>) FmtArg(I v)
      : kind_(Kind::Signed), signed_(static_cast<long long>(v)) {}

  template <std::unsigned_integral I>
  requires(!std::same_as<I, char32_t> && !std::same_as<I, bool> && !std::same_as<I, char8_t> &&
           !std::same_as<I, char16_t>) FmtArg(I v)
      : kind_(Kind::Unsigned), unsigned_(static_cast<unsigned long long>(v)) {}

  template <class T>
  requires(!std::is_convertible_v<const T&, std::string_view> && !std::is_arithmetic_v<T> &&
           requires(const T& t) {
             { t.to_string() } -> std::convertible_to<std::string>;
           }) FmtArg(const T& v)
      : kind_(Kind::Owned), owned_(v.to_string()) {}

  template <class T>
  requires(std::is_enum_v<T>&& requires(T t) {
    { to_string(t) } -> std::convertible_to<std::string_view>;
  }) FmtArg(T v)
      : kind_(Kind::Text), text_(to_string(v)) {}

  void append(std::string& out, bool debug) const;

 private:
  enum class Kind : std::uint8_t { Text, Owned, Char, Signed, Unsigned };
  Kind kind_;
  std::string_view text_;
  std::string owned_;
  char32_t char_ = 0;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
};

std::string fmt_args(std::string_view tmpl, std::span<const FmtArg> args);

template <class... Args>
std::string fmt(std::string_view tmpl, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fmt_args(tmpl, {});
  } else {
    const FmtArg list[] = {FmtArg(args)...};
    return fmt_args(tmpl, list);
  }
}

}  // namespace vantrel
