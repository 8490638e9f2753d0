#include "core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/types.h"

namespace vantrel {
namespace {

using std::string_literals::operator""s;

TEST(Quote, EscapesAsTheQuotedFormSays) {
  struct Case {
    std::string input;
    std::string quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},  // single quotes stay as they are in text form
      {"\t\r\n"s + '\0', R"("\t\r\n\0")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC2\x85", R"("\u{85}")"},        // C1 control
      {"e\xCC\x81", R"("e\u{301}")"},     // combining acute accent
      {"\xE2\x80\x8D", R"("\u{200d}")"},  // zero-width joiner: format and combining
      {"\xE2\x80\x8B", R"("\u{200b}")"},  // zero-width space (format)
      {"a\xC2\xA0"
       "b",
       R"("a\u{a0}b")"},                       // no-break space is a separator
      {"\xE2\x80\xA8", R"("\u{2028}")"},       // line separator
      {"\xEF\xBB\xBF", R"("\u{feff}")"},       // byte-order mark (format)
      {"\xEE\x80\x80", R"("\u{e000}")"},       // private use
      {"\xCD\xB8", R"("\u{378}")"},            // unassigned
      {"\xF3\xA0\x80\x81", R"("\u{e0001}")"},  // language tag (format)
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
       "\"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\""},  // printable stays verbatim
      {"a\xFF"
       "b\xE2\x82",
       R"("a\xffb\xe2\x82")"},  // ill-formed bytes are shown, not replaced
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quote(c.input), c.quoted) << c.input;
  }
}

TEST(Quote, SingleCharacterForm) {
  struct Case {
    char32_t c;
    std::string quoted;
  };
  const Case cases[] = {
      {U'a', "'a'"},           {U' ', "' '"},
      {U'\'', R"('\'')"},      {U'"', R"('"')"},
      {U'\\', R"('\\')"},      {U'\n', R"('\n')"},
      {U'\0', R"('\0')"},      {U'\t', R"('\t')"},
      {0xA0, R"('\u{a0}')"},   {0x3000, R"('\u{3000}')"},
      {0x301, R"('\u{301}')"}, {0xE9, "'\xC3\xA9'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::quote_char(c.c), c.quoted) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"ascii", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF
      {"\xED\x9F\xBF", true},       // U+D7FF, just below the surrogates
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\x80", false},      // overlong
      {"\xF0\x80\x80\x80", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},      // lone continuation byte
      {"\xE2\x82", false},  // truncated
      {"a\xC3", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::valid_utf8(c.bytes), c.valid) << text::quote(c.bytes);
  }
}

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"valid \xC3\xA9", "valid \xC3\xA9"},
      // The standard's example: truncated 4- and 3-byte sequences, a lone lead, stray
      // continuation bytes.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xC0\xAF", r + r},          // C0 is never a lead byte
      {"\xED\xA0\x80", r + r + r},  // a surrogate is three ill-formed bytes
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xE2\x82", r},  // truncated at the end
      {"\xF0\x9F\x98", r},
      {"x\xFFy", "x" + r + "y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::utf8_lossy(c.bytes), c.text) << text::quote(c.bytes);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim_white_space("  /docs/  "), "/docs/");
  EXPECT_EQ(text::trim_white_space("\t\n\v\f\r x \xC2\x85"), "x");
  EXPECT_EQ(text::trim_white_space("\xC2\xA0\xE3\x80\x80x y\xE2\x80\xAF\xE1\x9A\x80"), "x y");
  EXPECT_EQ(text::trim_white_space("   "), "");
  EXPECT_EQ(text::trim_white_space(""), "");
  // Not White_Space: zero-width space, the information separators, a lone broken byte.
  EXPECT_EQ(text::trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");
  EXPECT_EQ(text::trim_white_space("\x1Cx\x1F"), "\x1Cx\x1F");
  EXPECT_EQ(text::trim_white_space(" x\x80"), "x\x80");
}

TEST(Text, UnicodeProperties) {
  EXPECT_TRUE(text::is_white_space(0x205F));
  EXPECT_FALSE(text::is_white_space(0x200B));
  EXPECT_TRUE(text::is_control(0x9F));
  EXPECT_FALSE(text::is_control(0xA0));
  EXPECT_TRUE(text::is_grapheme_extend(0x200C));  // zero-width non-joiner
  EXPECT_TRUE(text::is_grapheme_extend(0x09BE));  // a spacing mark that extends graphemes
  EXPECT_FALSE(text::is_grapheme_extend(U'e'));
  EXPECT_TRUE(text::is_printable(U' '));
  EXPECT_TRUE(text::is_printable(0x1F600));
  EXPECT_FALSE(text::is_printable(0x10FFFF));
}

TEST(Fmt, FillsPlainAndQuotedPlaceholders) {
  EXPECT_EQ(fmt("invalid ref name {:?}: {}", "a b", "contains ' '"),
            R"(invalid ref name "a b": contains ' ')");
  EXPECT_EQ(fmt("{} of {} ({:?})", -3, std::uint64_t{18446744073709551615u}, std::uint8_t{7}),
            "-3 of 18446744073709551615 (7)");
  EXPECT_EQ(fmt("contains {:?} then {}", char32_t{U' '}, char32_t{0xE9}),
            "contains ' ' then \xC3\xA9");
  EXPECT_EQ(fmt("{{literal}} {}", std::string("x")), "{literal} x");
  EXPECT_EQ(fmt("{} {}", InodeKind::Symlink, true), "symlink true");
  EXPECT_EQ(fmt("{}", VantrelError::NotFound("/x")), "not found: /x");
  EXPECT_EQ(fmt("no value for {}"), "no value for {}");
}

}  // namespace
}  // namespace vantrel
