/*
 * Tests of the blame map and of diff_spans, mostly as tables compared in the encoded runs text, so
 * each expectation reads like a stored map. The carry cases use a fixed writer, actor 9 in session
 * 5, so any "9,5,n" run marks bytes handed to the writer. A seeded random property test then
 * checks that every carry covers the new body in normal form, that equal lines keep their old
 * owners and that a fitting map carried onto its own body comes back unchanged.
 */
#include "core/blame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/textdiff/text_diff.h"

namespace vantrel::attribution {
namespace {

using Runs = std::vector<BlameRun>;

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Decoding is lenient, so a malformed map string in a table would lose runs silently instead of
// failing; the table maps are kept well formed.
BlameMap map_of(std::string_view text) {
  return BlameMap::decode(text);
}

TEST(BlameMapFromSpans, DropsEmptySpansAndMergesNeighbours) {
  struct Case {
    Runs spans;
    Runs want;
  };
  // In the third case 5 and 3 bytes of actor 1 merge into 8, while the last span of actor 1 stays
  // apart because actor 2 sits between them.
  const Case cases[] = {
      {{}, {}},
      {{{1, 0, 0}}, {}},
      {{{1, 0, 5}, {1, 0, 3}, {2, 4, 1}, {1, 0, 2}}, {{1, 0, 8}, {2, 4, 1}, {1, 0, 2}}},
      // An empty span between two spans of one author does not keep them apart.
      {{{1, 0, 5}, {2, 0, 0}, {1, 0, 3}}, {{1, 0, 8}}},
      // Same actor, other session: two runs.
      {{{1, 0, 5}, {1, 3, 5}}, {{1, 0, 5}, {1, 3, 5}}},
  };
  for (const Case& c : cases) {
    const BlameMap m = BlameMap::from_spans(c.spans);
    EXPECT_EQ(m.runs(), c.want);
  }
  EXPECT_EQ(BlameMap::from_spans({}).encode(), "");
}

TEST(BlameMapEncode, WritesTheRunsText) {
  EXPECT_EQ(BlameMap(Runs{{7, 0, 120}, {9, 3, 8}}).encode(), "7,0,120;9,3,8");
  EXPECT_EQ(BlameMap(Runs{{-1, 0, 2}}).encode(), "-1,0,2");
  // The constructor keeps runs as given, so zero-length and mergeable runs are written out
  // unchanged.
  EXPECT_EQ(BlameMap(Runs{{1, 0, 0}, {1, 0, 0}}).encode(), "1,0,0;1,0,0");
  // The widest values, a 20-character signed minimum and a 20-digit length, each fit the 24-byte
  // buffer of append_number.
  EXPECT_EQ(BlameMap(Runs{{kI64Min, kI64Max, kU64Max}}).encode(),
            "-9223372036854775808,9223372036854775807,18446744073709551615");
  EXPECT_EQ(BlameMap().encode(), "");
}

TEST(BlameMapDecode, SkipsWhatDoesNotParse) {
  struct Case {
    std::string text;
    Runs want;
  };
  // A piece with any bad field is dropped whole: "2, 3,4" fails on the blank and "1,2,-3" on a
  // signed length, while "-1,-2,0" keeps negative ids and a zero length and "1,2,3," ignores its
  // empty fourth field.
  const Case cases[] = {
      {"", {}},
      {";;;", {}},
      {"1,0,5;;2,3,4;", {{1, 0, 5}, {2, 3, 4}}},
      {"1,0,5;x;2, 3,4;-1,-2,0", {{1, 0, 5}, {-1, -2, 0}}},
      {"1,2", {}},
      {"1,2,-3", {}},
      {"+1,+2,+3", {{1, 2, 3}}},
      {"1,2,3,4", {{1, 2, 3}}},
      {"1,2,3,", {{1, 2, 3}}},
      {"01,002,0003", {{1, 2, 3}}},
      {"-0,0,0", {{0, 0, 0}}},
      // Neither merged nor filtered.
      {"1,0,2;1,0,0;1,0,3", {{1, 0, 2}, {1, 0, 0}, {1, 0, 3}}},
      {"-9223372036854775808,9223372036854775807,18446744073709551615",
       {{kI64Min, kI64Max, kU64Max}}},
      // Out of range.
      {"9223372036854775808,0,1", {}},
      {"-9223372036854775809,0,1", {}},
      {"1,0,18446744073709551616", {}},
      // Signs alone, doubled signs, blanks and other characters.
      {"-,0,1", {}},
      {"1,0,+", {}},
      {"+-1,0,1", {}},
      {"++1,0,1", {}},
      {" 1,0,1", {}},
      {"1,0,1 ", {}},
      {"1,0,1\n", {}},
      {"1,,1", {}},
      {",,", {}},
      {"0x1,0,1", {}},
      {"1.0,0,1", {}},
      {"1,0,1;garbage;2,0,2", {{1, 0, 1}, {2, 0, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlameMap::decode(c.text).runs(), c.want) << text::quote(c.text);
  }
}

TEST(BlameMapDecode, ReadsBackEveryEncodedMap) {
  // The fixed seed keeps the 200 rounds reproducible; ids and lengths include zero and both
  // extremes, and equality compares raw runs, so decode must return zero-length and unmerged runs
  // exactly as encoded.
  std::mt19937_64 rng(7);
  const std::int64_t ids[] = {0, 1, -1, 42, kI64Min, kI64Max};
  const std::uint64_t lens[] = {0, 1, 9, 10, 4096, kU64Max};
  for (int round = 0; round < 200; ++round) {
    Runs runs(rng() % 6);
    for (BlameRun& r : runs)
      r = {ids[rng() % 6], ids[rng() % 6], lens[rng() % 6]};
    const BlameMap m(runs);
    EXPECT_EQ(BlameMap::decode(m.encode()), m) << m.encode();
  }
}

TEST(BlameMapTotal, SumsAndSaturates) {
  EXPECT_EQ(BlameMap().total(), 0u);
  // 4 + 0 + 6 = 10; the zero-length run adds nothing.
  EXPECT_EQ(map_of("1,0,4;2,0,0;3,1,6").total(), 10u);
  // Lengths that wrap around must not add up to a small, plausible body length.
  EXPECT_EQ(map_of("1,0,18446744073709551615;1,0,2").total(), kU64Max);
}

TEST(BlameMapSlice, CutsRunsToTheWindow) {
  struct Case {
    std::string map;
    std::uint64_t offset, len;
    Runs want;
  };
  // With runs [0,4) and [4,8): window [2,6) takes 2 bytes of each, [6,16) stops after 2 bytes at
  // the map end, and [8,11) starts at the end and yields nothing.
  const Case cases[] = {
      {"1,0,4;2,0,4", 2, 4, {{1, 0, 2}, {2, 0, 2}}},
      {"1,0,4;2,0,4", 6, 10, {{2, 0, 2}}},  // the map ends inside the window
      {"1,0,4;2,0,4", 8, 3, {}},
      {"1,0,4;2,0,4", 0, 8, {{1, 0, 4}, {2, 0, 4}}},
      {"1,0,4;2,0,4", 4, 4, {{2, 0, 4}}},
      {"1,0,4;2,0,4", 3, 0, {}},
      {"1,0,4;2,0,4", 1, 1, {{1, 0, 1}}},
      {"", 0, 5, {}},
      // Zero-length runs never appear; neighbours are not merged.
      {"1,0,2;3,0,0;1,0,2", 0, 4, {{1, 0, 2}, {1, 0, 2}}},
      {"1,0,2;3,0,0;1,0,2", 2, 2, {{1, 0, 2}}},
      // A window reaching past UINT64_MAX is cut at the end of the map.
      {"1,0,4", 2, kU64Max, {{1, 0, 2}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(map_of(c.map).slice(c.offset, c.len), c.want)
        << c.map << " at " << c.offset << "+" << c.len;
  }
}

TEST(BlameMapChangedSince, ListsRunsNotFoundAtTheSameOffset) {
  using Changed = std::vector<ChangedRun>;
  // Offset 0 matches exactly; the run at offset 4 differs only in length, 3 against 5, which is
  // enough to list it.
  EXPECT_EQ(map_of("1,0,4;2,0,3").changed_since(map_of("1,0,4;2,0,5")), (Changed{{4, {2, 0, 3}}}));
  EXPECT_EQ(map_of("1,0,4;2,0,3").changed_since(map_of("1,0,4;2,0,3")), Changed{});
  // A run that merely moved is changed; so is one that kept its offset but changed session.
  EXPECT_EQ(map_of("2,0,3;1,0,4").changed_since(map_of("1,0,4;2,0,3")),
            (Changed{{0, {2, 0, 3}}, {3, {1, 0, 4}}}));
  EXPECT_EQ(map_of("1,1,4").changed_since(map_of("1,0,4")), (Changed{{0, {1, 1, 4}}}));
  EXPECT_EQ(map_of("1,0,4;2,0,3").changed_since(BlameMap()),
            (Changed{{0, {1, 0, 4}}, {4, {2, 0, 3}}}));
  EXPECT_EQ(BlameMap().changed_since(map_of("1,0,4")), Changed{});
}

TEST(SplitLines, SplitsAfterEveryLineFeedOnly) {
  using Lines = std::vector<std::string_view>;
  EXPECT_EQ(split_lines(""), Lines{});
  EXPECT_EQ(split_lines("a\nb"), (Lines{"a\n", "b"}));
  EXPECT_EQ(split_lines("a\n"), (Lines{"a\n"}));
  EXPECT_EQ(split_lines("\n\n"), (Lines{"\n", "\n"}));
  EXPECT_EQ(split_lines("a\r\nb"), (Lines{"a\r\n", "b"}));
  // split_lines treats "\r" as an ordinary byte, unlike the line diff inside diff_spans, which
  // ends a line at a lone "\r".
  EXPECT_EQ(split_lines("a\rb\r"), (Lines{"a\rb\r"}));
}

TEST(IsText, AcceptsExactlyWellFormedUtf8) {
  EXPECT_TRUE(is_text(""));
  EXPECT_TRUE(is_text("plain\n"));
  EXPECT_TRUE(is_text("caf\xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_text("\xFF"));
  EXPECT_FALSE(is_text("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_text("\xED\xA0\x80"));  // surrogate
  EXPECT_FALSE(is_text("ab\xE2\x82"));    // cut short
  const std::uint8_t bytes[] = {'o', 'k', 0x80};
  // The first two bytes leave out the trailing 0x80 continuation byte, which has no lead byte of
  // its own.
  EXPECT_TRUE(is_text(std::span<const std::uint8_t>(bytes, 2)));
  EXPECT_FALSE(is_text(std::span<const std::uint8_t>(bytes, 3)));
}

// The writer of the carry cases below: actor 9 in session 5.
std::string carry(std::string_view old_body, std::string_view old_map, std::string_view new_body) {
  return diff_spans(old_body, map_of(old_map), new_body, 9, 5).encode();
}

TEST(DiffSpans, CarriesLinesAndGivesTheRestToTheWriter) {
  struct Case {
    const char* what;
    std::string old_body, old_map, new_body, want;
  };
  // Traces: in the middle insertion "a\n" and "b\n" keep 2 bytes of actor 1 each and "x\n" gives
  // the writer 2. " x\n" to "x \n" keeps its length, so the old runs are copied byte for byte
  // though the bytes shifted. In the pairing case the new lines of 4, 4 and 3 bytes take the old
  // lines in order; lengths differ, so the first gets one run of actor 1 and the second one of
  // actor 2 at their own lengths, and the third finds the queue used up and goes to the writer.
  const Case cases[] = {
      {"line inserted in the middle", "a\nb\n", "1,0,4", "a\nx\nb\n", "1,0,2;9,5,2;1,0,2"},
      {"unchanged body, map normalised", "ab\ncd\n", "1,0,2;1,0,0;1,0,4", "ab\ncd\n", "1,0,6"},
      {"moved line keeps its runs byte for byte", "top\nmid\nend\n", "1,0,2;4,0,2;2,0,4;3,0,4",
       "mid\nend\ntop\n", "2,0,4;3,0,4;1,0,2;4,0,2"},
      {"map covering only part of the body", "abcdef", "1,0,3", "abcdef", "1,0,3;9,5,3"},
      {"end white space changed, length changed", "  x\n", "1,0,4", "x\n", "1,0,2"},
      {"end white space changed, same length", " x\n", "1,0,1;3,0,2", "x \n", "1,0,1;3,0,2"},
      {"Unicode white space is trimmed", "x\n", "1,0,2", "\xC2\xA0x\n", "1,0,4"},
      {"edited line goes wholly to the writer", "abc\n", "1,0,4", "abd\n", "9,5,4"},
      {"inner white space is part of the line", "a b\n", "1,0,4", "a  b\n", "9,5,5"},
      {"deleted lines leave nothing", "a\nb\nc\n", "1,0,2;2,0,2;3,0,2", "a\nc\n", "1,0,2;3,0,2"},
      {"new file", "", "", "hello\nworld", "9,5,11"},
      {"new empty body", "a\n", "1,0,2", "", ""},
      {"both empty", "", "", "", ""},
      {"empty old map", "a\n", "", "a\nb\n", "9,5,4"},
      {"map longer than the body", "a\n", "1,0,18446744073709551615", "a\nb\n", "1,0,2;9,5,2"},
      // Equal trimmed texts pair in order and each old line is carried at most once.
      {"equal texts pair first to first", "x\n x\n", "1,0,2;2,0,3", "  x\nx  \n\tx\n",
       "1,0,4;2,0,4;9,5,3"},
      {"last line without a line feed", "a\nb", "1,0,2;2,0,1", "a\nb\nc", "1,0,2;2,0,2;9,5,1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carry(c.old_body, c.old_map, c.new_body), c.want) << c.what;
  }
}

TEST(DiffSpans, SplitsLinesAtCrLfAndLoneCr) {
  struct Case {
    const char* what;
    std::string old_body, old_map, new_body, want;
  };
  // In the partial-map case old lines "a\r", "b\r", "c\n" are covered for 3 bytes: "a\r" keeps
  // actor 1, "b\r" keeps 1 byte and gives 1 to the writer, then the inserted "z\r" (2) and the
  // uncovered "c\n" (2) join it into 9,5,5. CRLF to LF keeps only the first author because the
  // lengths 3 and 2 differ.
  const Case cases[] = {
      // "a\r\n", "b\r", "c\n": a lone "\r" ends a line, so "b\r" is carried on its own.
      {"line inserted between lone-CR lines", "a\r\nb\rc\n", "1,0,3;2,0,2;3,0,2", "a\r\nX\rb\rc\n",
       "1,0,3;9,5,2;2,0,2;3,0,2"},
      {"lone-CR line moved", "a\rb\rc\r", "1,0,2;2,0,2;3,0,2", "c\ra\rb\r", "3,0,2;1,0,2;2,0,2"},
      {"CRLF to LF keeps first authors", "a\r\nb\r\n", "1,0,3;2,0,3", "a\nb\n", "1,0,2;2,0,2"},
      {"lone CR to LF keeps first authors", "a\rb\r", "1,0,2;2,0,2", "a\nb\n", "1,0,2;2,0,2"},
      {"LF to CRLF keeps first authors", "a\nb\n", "1,0,2;2,0,2", "a\r\nb\r\n", "1,0,3;2,0,3"},
      {"mixed endings, one line edited", "a\nb\r\nc\rd", "1,0,2;2,0,3;3,0,2;4,0,1", "a\nB\r\nc\rd",
       "1,0,2;9,5,3;3,0,2;4,0,1"},
      // Split at "\n" only, the old text would be one line here; the carry still covers the body.
      {"lone CRs with a partial map", "a\rb\rc\n", "1,0,3", "a\rb\rz\rc\n", "1,0,3;9,5,5"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carry(c.old_body, c.old_map, c.new_body), c.want) << c.what;
  }
}

TEST(DiffSpans, BodiesThatAreNotTextCarryNothing) {
  // An old body that is not UTF-8 has no lines: everything goes to the writer.
  EXPECT_EQ(carry("a\n\xFF\n", "1,0,4", "a\nb\n"), "9,5,4");
  // A new body that is not UTF-8 still gets a map covering it.
  EXPECT_EQ(carry("a\n", "1,0,2", "a\n\xFF"), "9,5,3");
  // Session 0 passes through: the one-byte non-UTF-8 body becomes a single writer run without a
  // session.
  EXPECT_EQ(diff_spans("", BlameMap(), "\xC0", 9, 0).encode(), "9,0,1");
}

// Random bodies built from a few lines with every kind of ending, so that edits leave some lines
// equal, move some, retouch white space and leave bare "\r" and unterminated pieces around.
class CarryProperty : public ::testing::Test {
 protected:
  std::mt19937 rng{20240531};

  std::size_t pick(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }

  std::vector<std::string> random_pieces() {
    static const char* const kPieces[] = {"a\n",  "b\n",  "a\r\n",      "c\r",   "\n",
                                          "\r\n", " a\n", "a",          "x y\n", "\t\n",
                                          "b",    "b\r",  "long line\n"};
    // Zero to eleven pieces, so empty bodies and bodies without any line feed occur.
    std::vector<std::string> out(pick(12));
    for (std::string& p : out)
      p = kPieces[pick(std::size(kPieces))];
    return out;
  }

  std::vector<std::string> edit(std::vector<std::string> pieces) {
    const std::vector<std::string> fresh = random_pieces();
    // Zero to three edits, each deleting a piece, inserting one from a fresh random list, swapping
    // two pieces (which moves lines, or does nothing when both picks agree) or prefixing a space,
    // which the trimmed pairing ignores.
    for (std::size_t n = pick(4); n > 0; --n) {
      switch (pick(4)) {
        case 0:
          if (!pieces.empty()) pieces.erase(pieces.begin() + pick(pieces.size()));
          break;
        case 1:
          // random_pieces may return no pieces, and fresh[pick(fresh.size())] needs at least one.
          if (!fresh.empty()) {
            pieces.insert(pieces.begin() + pick(pieces.size() + 1), fresh[pick(fresh.size())]);
          }
          break;
        case 2:
          if (pieces.size() > 1)
            std::swap(pieces[pick(pieces.size())], pieces[pick(pieces.size())]);
          break;
        case 3:
          if (!pieces.empty()) pieces[pick(pieces.size())].insert(0, " ");
          break;
      }
    }
    return pieces;
  }

  // Spans of three authors; the map falls short of the body, fits it or runs past it.
  BlameMap random_map(std::uint64_t body_len) {
    std::vector<BlameRun> spans;
    // The target is body_len plus 0 to 2, less one unless zero: a 5-byte body gets a map of 4, 5
    // or 6 bytes, so short, fitting and overlong maps all occur.
    std::uint64_t target = body_len + pick(3);
    if (target > 0) --target;
    for (std::uint64_t covered = 0; covered < target;) {
      // Spans of 1 to 5 bytes, the last one cut so coverage ends exactly at the target; actors 1
      // to 3 and sessions 0 or 1 make both merges and author changes frequent.
      const std::uint64_t len = std::min<std::uint64_t>(1 + pick(5), target - covered);
      spans.push_back(
          {static_cast<std::int64_t>(1 + pick(3)), static_cast<std::int64_t>(pick(2)), len});
      covered += len;
    }
    return BlameMap::from_spans(spans);
  }

  static std::string join(const std::vector<std::string>& pieces) {
    std::string out;
    for (const std::string& p : pieces)
      out += p;
    return out;
  }
};

TEST_F(CarryProperty, CoversTheNewBodyAndKeepsOwnersOfUnchangedLines) {
  constexpr std::int64_t kWriter = 9, kSession = 7;
  for (int round = 0; round < 500; ++round) {
    const std::vector<std::string> old_pieces = random_pieces();
    const std::string old_body = join(old_pieces);
    const std::string new_body = join(edit(old_pieces));
    const BlameMap old_map = random_map(old_body.size());
    const BlameMap got = diff_spans(old_body, old_map, new_body, kWriter, kSession);
    const std::string where = text::quote(old_body) + " -> " + text::quote(new_body) + " with " +
                              old_map.encode() + " gave " + got.encode();

    // ASSERT ends the whole test at the first round whose result does not cover the new body,
    // rather than reporting every line check after it.
    ASSERT_EQ(got.total(), new_body.size()) << where;
    // from_spans leaves a normal-form map as it is, so any leftover zero-length run or unmerged
    // neighbours shows up here.
    EXPECT_EQ(BlameMap::from_spans(got.runs()), got) << "not in normal form: " << where;

    // The same line diff that diff_spans runs, so change kinds and token offsets here match the
    // ones it used.
    const textdiff::TextDiff diff = textdiff::diff_lines(old_body, new_body);
    std::vector<std::string_view> deleted_keys;
    for (const textdiff::Change& c : textdiff::changes(diff)) {
      if (c.kind == textdiff::OpKind::kDelete)
        deleted_keys.push_back(text::trim_white_space(c.text));
    }
    for (const textdiff::Change& c : textdiff::changes(diff)) {
      if (c.kind == textdiff::OpKind::kDelete) continue;
      const std::uint64_t n = c.text.size();
      const auto new_start =
          static_cast<std::uint64_t>(diff.new_tokens[c.new_index].data() - new_body.data());
      const std::vector<BlameRun> carried = got.slice(new_start, n);
      if (c.kind == textdiff::OpKind::kEqual) {
        const auto old_start =
            static_cast<std::uint64_t>(diff.old_tokens[c.old_index].data() - old_body.data());
        // Expected for an equal line: the old slice, then the writer for bytes the old map left
        // uncovered; when the old map covers the whole line that writer span has length zero and
        // from_spans drops it.
        std::vector<BlameRun> want = old_map.slice(old_start, n);
        std::uint64_t covered = 0;
        for (const BlameRun& r : want)
          covered += r.len;
        want.push_back({kWriter, kSession, n - covered});
        EXPECT_EQ(BlameMap::from_spans(carried), BlameMap::from_spans(want))
            << "equal line " << text::quote(c.text) << ": " << where;
      } else if (c.kind == textdiff::OpKind::kInsert &&
                 std::find(deleted_keys.begin(), deleted_keys.end(),
                           text::trim_white_space(c.text)) == deleted_keys.end()) {
        // Only unmatched insertions are pinned to the writer; an insertion sharing a trimmed key
        // with a deleted line depends on pairing order and is not checked here.
        EXPECT_EQ(carried, (std::vector<BlameRun>{{kWriter, kSession, n}}))
            << "new line " << text::quote(c.text) << ": " << where;
      }
    }

    if (old_map.total() == old_body.size()) {
      // random_map normalises through from_spans, so a fitting map carried onto an unchanged body
      // must come back equal run for run.
      EXPECT_EQ(diff_spans(old_body, old_map, old_body, kWriter, kSession), old_map) << where;
    }
  }
}

}  // namespace
}  // namespace vantrel::attribution
