#include "platform/textdiff/text_diff.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vantrel::textdiff {
namespace {

using Tokens = std::vector<std::string_view>;

TEST(Tokenize, Lines) {
  struct Case {
    std::string_view text;
    Tokens any;  // tokenize_lines
    Tokens lf;   // tokenize_lf_lines
  };
  const Case cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"a\nb", {"a\n", "b"}, {"a\n", "b"}},
      {"a\n", {"a\n"}, {"a\n"}},
      {"\n\n", {"\n", "\n"}, {"\n", "\n"}},
      {"a\r\nb\rc\n", {"a\r\n", "b\r", "c\n"}, {"a\r\n", "b\rc\n"}},
      {"\r\r\n\r", {"\r", "\r\n", "\r"}, {"\r\r\n", "\r"}},
      {"x\n\r", {"x\n", "\r"}, {"x\n", "\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokenize_lines(c.text), c.any) << c.text;
    EXPECT_EQ(tokenize_lf_lines(c.text), c.lf) << c.text;
  }
}

TEST(Tokenize, CharsAreScalarValuesAndStrayBytesStandAlone) {
  EXPECT_EQ(tokenize_chars(""), Tokens{});
  EXPECT_EQ(tokenize_chars("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
            (Tokens{"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80"}));
  // Overlong form, surrogate, truncated sequence, lone continuation byte.
  EXPECT_EQ(tokenize_chars("\xC0\xAF"), (Tokens{"\xC0", "\xAF"}));
  EXPECT_EQ(tokenize_chars("\xED\xA0\x80"), (Tokens{"\xED", "\xA0", "\x80"}));
  EXPECT_EQ(tokenize_chars("\xE2\x82"), (Tokens{"\xE2", "\x82"}));
  EXPECT_EQ(tokenize_chars("\x80z"), (Tokens{"\x80", "z"}));
}

std::string render(const std::vector<Change>& cs) {
  std::string s;
  for (const Change& c : cs) {
    s += c.kind == OpKind::kEqual ? '=' : c.kind == OpKind::kDelete ? '-' : '+';
    s += std::to_string(c.kind == OpKind::kInsert ? c.new_index : c.old_index);
    s += ':';
    s += c.text;
    s += ' ';
  }
  return s;
}

TEST(TextDiff, LineChanges) {
  EXPECT_EQ(render(changes(diff_lines("a\nb\n", "a\nx\nb\n"))), "=0:a\n +1:x\n =1:b\n ");
  // A replaced block lists its deletes first; equal changes carry both indices.
  const std::vector<Change> cs = changes(diff_lines("a\nb\nc\n", "a\nX\nY\nc\n"));
  EXPECT_EQ(render(cs), "=0:a\n -1:b\n +1:X\n +2:Y\n =2:c\n ");
  EXPECT_EQ(cs.back().new_index, 3u);
  // Line mode ends lines at a lone "\r" too, so only the middle line differs here.
  EXPECT_EQ(render(changes(diff_lines("a\rb\r\nc", "a\rB\r\nc"))),
            "=0:a\r -1:b\r\n +1:B\r\n =2:c ");
  // A line that gains a terminator is a different line.
  EXPECT_EQ(render(changes(diff_lines("a", "a\n"))), "-0:a +0:a\n ");
}

TEST(TextDiff, CharChanges) {
  EXPECT_EQ(render(changes(diff_chars("abcd", "abXcd"))), "=0:a =1:b +2:X =2:c =3:d ");
  EXPECT_EQ(render(changes(diff_chars("ab",
                                      "a\xC3\xA9"
                                      "b"))),
            "=0:a +1:\xC3\xA9 =1:b ");
  // Deleting a character and typing it again at the same place is no change at all.
  EXPECT_EQ(render(changes(diff_chars("xyz", "xyz"))), "=0:x =1:y =2:z ");
  EXPECT_EQ(render(changes(diff_chars("", ""))), "");
  // Characters that differ only in a later byte are different characters.
  EXPECT_EQ(render(changes(diff_chars("\xC3\xA9", "\xC3\xA8"))), "-0:\xC3\xA9 +0:\xC3\xA8 ");
}

std::size_t lcs_length(const Tokens& a, const Tokens& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// Every mode's changes spell out both texts, and use as few edits as a longest common
// subsequence of the tokens allows.
TEST(TextDiff, ShortestChangesOnRandomTexts) {
  std::mt19937 rng(5);
  const char alphabet[] = {'a', 'b', '\n', '\r'};
  for (int round = 0; round < 2000; ++round) {
    auto gen = [&] {
      std::string s(rng() % 16, ' ');
      for (char& c : s)
        c = alphabet[rng() % 4];
      return s;
    };
    const std::string a = gen(), b = gen();
    for (const TextDiff& d : {diff_lines(a, b), diff_chars(a, b), diff_lf_lines(a, b)}) {
      std::string old_side, new_side;
      std::size_t edits = 0;
      for (const Change& c : changes(d)) {
        if (c.kind != OpKind::kInsert) old_side += c.text;
        if (c.kind != OpKind::kDelete) new_side += c.text;
        if (c.kind != OpKind::kEqual) ++edits;
      }
      ASSERT_EQ(old_side, a);
      ASSERT_EQ(new_side, b);
      ASSERT_EQ(edits, d.old_tokens.size() + d.new_tokens.size() -
                           2 * lcs_length(d.old_tokens, d.new_tokens));
    }
  }
}

}  // namespace
}  // namespace vantrel::textdiff
