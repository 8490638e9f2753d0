// The run helpers shared by flat and tree attribution.
#include "coedit/runs.h"

#include <gtest/gtest.h>

#include <random>

#include "coedit/stamps.h"

namespace vantrel::coedit {
namespace {

using textdiff::OpKind;
using S = FlatStamp;

std::string edits_text(const std::vector<CharEdit>& edits) {
  std::string out;
  for (const CharEdit& e : edits)
    out += std::string(e.kind == OpKind::kEqual    ? "="
                       : e.kind == OpKind::kDelete ? "-"
                                                   : "+") +
           std::to_string(e.bytes) + " ";
  return out;
}

TEST(CharEditsTest, ByteLengthsOnCharacterBoundaries) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"", "", ""},
      {"abc", "abc", "=3 "},
      {"abc", "abXc", "=2 +1 =1 "},
      {"abcd", "ad", "=1 -2 =1 "},
      {"h\xC3\xA9llo", "h\xC3\xA8llo", "=1 -2 +2 =3 "},  // é -> è share their lead byte
      {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x81z", "=1 -4 +4 =1 "},
      {"e\xCC\x81", "e\xCC\x81\xCC\x82", "=3 +2 "},  // combining marks are characters of their own
      {"abc", "xyz", "-3 +3 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(edits_text(char_edits(c.a, c.b)), c.want) << c.a << " -> " << c.b;
}

TEST(CharEditsTest, AnchoredOnKeptCharactersDifferOnlyBetweenThem) {
  const OpKind E = OpKind::kEqual, D = OpKind::kDelete, I = OpKind::kInsert;
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    std::vector<CharEdit> kept;
    const char* want;
  } cases[] = {
      // x moved before R: R stays, whatever a shortest edit script would pair.
      {"move", "Rx", "xR", {{I, 1}, {E, 1}, {D, 1}}, "+1 =1 -1 "},
      {"move two", "Rxx", "xxR", {{I, 2}, {E, 1}, {D, 2}}, "+2 =1 -2 "},
      // Deleted and typed again in its place, in either order of the items: unchanged.
      {"retyped", "abc", "abc", {{E, 1}, {D, 1}, {I, 1}, {E, 1}}, "=3 "},
      {"retyped, insert first", "abc", "abc", {{E, 1}, {I, 1}, {D, 1}, {E, 1}}, "=3 "},
      // Between kept characters the stretches are compared on their own.
      {"two stretches",
       "aXbYc",
       "aZbYWc",
       {{E, 1}, {D, 1}, {I, 1}, {E, 1}, {D, 1}, {I, 2}, {E, 1}},
       "=1 -1 +1 =2 +1 =1 "},
      // Kept characters never pair with the text around them, even when equal to it.
      {"kept between equal letters", "aa", "aaa", {{I, 1}, {E, 2}}, "+1 =2 "},
      {"multi-byte", "\xC3\xA9x", "y\xC3\xA9", {{I, 1}, {E, 2}, {D, 1}}, "+1 =2 -1 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(edits_text(anchored_edits(c.kept, c.a, c.b)), c.want) << c.name;
}

TEST(CharEditsTest, StretchesAreComparedInFullUpToABoundOnTheWork) {
  // Short: the same shortest script as char_edits, pairings inside the middle included.
  EXPECT_EQ(edits_text(stretch_edits("abcXdef", "Yabcdef")), "+1 =3 -1 =3 ");
  // Long and different throughout (two letters, so a full comparison pairs about two thirds of
  // them): past the bound the middles are deleted and inserted whole.
  std::mt19937 rng(9);
  std::string a = "x", b = "z";
  for (int i = 0; i < 20000; ++i) {
    a += "ab"[rng() % 2];
    b += "ab"[rng() % 2];
  }
  a += "y";
  b += "w";
  EXPECT_EQ(edits_text(stretch_edits(a + "!", b + "!")), "-20002 +20002 =1 ");
  EXPECT_NE(edits_text(char_edits(a + "!", b + "!")), "-20002 +20002 =1 ");
}

TEST(RunsTest, PushRunMergesEqualNeighboursAndDropsEmpty) {
  RunList<S> l;
  push_run<S>(l, S("1,0"), 2);
  push_run<S>(l, S("1,0"), 3);
  push_run<S>(l, S{}, 0);
  push_run<S>(l, S{}, 1);
  push_run<S>(l, S{}, 1);
  push_run<S>(l, S("1,0"), 1);
  EXPECT_EQ(l, (RunList<S>{{S("1,0"), 5}, {S{}, 2}, {S("1,0"), 1}}));
}

TEST(RunsTest, IntendedStampsKeepOldTextAndStampEachInsertedStretchOnce) {
  const RunList<S> old = {{S("1,0"), 2}, {S("2,0"), 2}};  // ab by 1, cd by 2
  int produced = 0;
  auto produce = [&] {
    ++produced;
    return S("9,9");
  };
  // X inserted inside 1's text, c deleted, YZ appended.
  RunList<S> got = intended_stamps<S>("abcd", "aXbdYZ", old, S{}, produce);
  EXPECT_EQ(
      got, (RunList<S>{{S("1,0"), 1}, {S("9,9"), 1}, {S("1,0"), 1}, {S("2,0"), 1}, {S("9,9"), 2}}));
  EXPECT_EQ(produced, 2);
  // Old runs that fall short of the old text leave the fallback on the rest.
  got = intended_stamps<S>("abcd", "abcd", RunList<S>{{S("1,0"), 1}}, S("0,0"), produce);
  EXPECT_EQ(got, (RunList<S>{{S("1,0"), 1}, {S("0,0"), 3}}));
}

TEST(RunsTest, DivergingRunsJoinNeighboursThatWantTheSameStamp) {
  const RunList<S> required = {{S("1,0"), 4}, {S("2,0"), 2}, {S{}, 2}};
  const RunList<S> actual = {
      {S("1,0"), 2}, {S("7,0"), 1}, {S("8,0"), 1}, {S("2,0"), 2}, {S("2,0"), 2}};
  auto got = diverging_runs(required, actual);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].start, 2u);
  EXPECT_EQ(got[0].length, 2u);
  EXPECT_EQ(got[0].required, S("1,0"));
  EXPECT_EQ(got[1].start, 6u);
  EXPECT_EQ(got[1].length, 2u);
  EXPECT_EQ(got[1].required, S{});
  EXPECT_TRUE(diverging_runs(required, required).empty());
}

TEST(RunsTest, ByteToIndexStepsOverEmbeds) {
  // "ab", an embed, "cd".
  std::vector<DocRun<S>> runs = {{S{}, 2, 2}, {S{}, 0, 1}, {S{}, 2, 2}};
  EXPECT_EQ(byte_to_index(runs, 0), 0u);
  EXPECT_EQ(byte_to_index(runs, 1), 1u);
  EXPECT_EQ(byte_to_index(runs, 2), 3u);  // the position at the embed maps past it
  EXPECT_EQ(byte_to_index(runs, 3), 4u);
  EXPECT_EQ(byte_to_index(runs, 4), 5u);
  EXPECT_EQ(byte_to_index(runs, 5), std::nullopt);
}

TEST(StampsTest, ParseAuthor) {
  struct Case {
    const char* text;
    std::int64_t actor, session;
  } cases[] = {
      {"7", 7, 0},
      {"7,x", 7, 0},
      {"x,3", 0, 3},
      {"", 0, 0},
      {"7,3,9", 7, 3},
      {" 7,3", 0, 3},
      {"+7,-2", 7, -2},
      {"-", 0, 0},
      {"+-1,1", 0, 1},
      {"99999999999999999999,1", 0, 1},
      {"-9223372036854775808,9223372036854775807", INT64_MIN, INT64_MAX},
  };
  for (const Case& c : cases)
    EXPECT_EQ(parse_author(c.text), std::make_pair(c.actor, c.session)) << c.text;
  EXPECT_EQ(stamp_text(WriteCtx{7, std::nullopt, 5}), "7,0");
  EXPECT_EQ(stamp_text(WriteCtx{7, 12, std::nullopt}), "7,12");
}

TEST(StampsTest, RawAttrReadsOnlyStrings) {
  crdt::Attrs attrs = {{"a", crdt::Any::number(5)}, {"n", crdt::Any::string("x.1")}};
  EXPECT_EQ(raw_author(attrs), std::nullopt);
  EXPECT_EQ(raw_attr(attrs, "n"), S("x.1"));
  EXPECT_EQ(raw_attr({}, "a"), std::nullopt);
  EXPECT_TRUE(attr_or_null("a", std::nullopt).second.is_null());
}

}  // namespace
}  // namespace vantrel::coedit
