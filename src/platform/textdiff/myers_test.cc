#include "platform/textdiff/myers.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantrel::textdiff {
namespace {

using Seq = std::vector<std::uint32_t>;

std::size_t lcs_length(const Seq& a, const Seq& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// Checks that ops is a well-formed script from a to b and returns its number of edits.
std::size_t check_script(const Seq& a, const Seq& b, const std::vector<Op>& ops) {
  std::size_t i = 0, j = 0, edits = 0;
  const Op* prev = nullptr;
  for (const Op& op : ops) {
    EXPECT_EQ(op.old_begin, i);
    EXPECT_EQ(op.new_begin, j);
    if (prev != nullptr) {
      EXPECT_NE(prev->kind, op.kind) << "neighbouring runs of one kind";
      EXPECT_FALSE(prev->kind == OpKind::kInsert && op.kind == OpKind::kDelete)
          << "insert before delete";
    }
    switch (op.kind) {
      case OpKind::kEqual:
        EXPECT_GT(op.old_len(), 0u);
        EXPECT_EQ(op.old_len(), op.new_len());
        for (std::size_t k = 0; k < op.old_len(); ++k) {
          EXPECT_EQ(a[op.old_begin + k], b[op.new_begin + k]);
        }
        break;
      case OpKind::kDelete:
        EXPECT_GT(op.old_len(), 0u);
        EXPECT_EQ(op.new_len(), 0u);
        edits += op.old_len();
        break;
      case OpKind::kInsert:
        EXPECT_GT(op.new_len(), 0u);
        EXPECT_EQ(op.old_len(), 0u);
        edits += op.new_len();
        break;
    }
    i = op.old_end;
    j = op.new_end;
    prev = &op;
  }
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(j, b.size());
  return edits;
}

TEST(Myers, ShortestScriptOnRandomSequences) {
  std::mt19937 rng(1234);
  for (int round = 0; round < 20000; ++round) {
    const std::uint32_t alphabet = 1 + rng() % 4;
    auto gen = [&] {
      Seq s(rng() % 14);
      for (auto& t : s)
        t = rng() % alphabet;
      return s;
    };
    const Seq a = gen(), b = gen();
    const std::vector<Op> ops = diff(a, b);
    const std::size_t edits = check_script(a, b, ops);
    ASSERT_EQ(edits, a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
    if (::testing::Test::HasFailure()) FAIL() << "round " << round;
  }
}

TEST(Myers, ShortestScriptOnLongerSequences) {
  // Longer inputs exercise several levels of the divide and conquer and the set-aside tokens.
  std::mt19937 rng(99);
  for (int round = 0; round < 300; ++round) {
    const std::uint32_t alphabet = 2 + rng() % 40;
    Seq a(rng() % 200);
    for (auto& t : a)
      t = rng() % alphabet;
    Seq b = a;
    const int edits = static_cast<int>(rng() % 30);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = b.empty() ? 0 : rng() % b.size();
      if (rng() % 2 == 0 && !b.empty()) {
        b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
      } else {
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), rng() % (alphabet + 5));
      }
    }
    const std::size_t got = check_script(a, b, diff(a, b));
    ASSERT_EQ(got, a.size() + b.size() - 2 * lcs_length(a, b)) << "round " << round;
  }
}

TEST(Myers, Scripts) {
  struct Case {
    Seq a, b;
    std::vector<Op> want;
  };
  const Case cases[] = {
      {{}, {}, {}},
      {{}, {1, 2}, {{OpKind::kInsert, 0, 0, 0, 2}}},
      {{1, 2}, {}, {{OpKind::kDelete, 0, 2, 0, 0}}},
      {{1, 2, 3}, {1, 2, 3}, {{OpKind::kEqual, 0, 3, 0, 3}}},
      // A replaced block: the delete run comes first.
      {{1, 2, 3},
       {1, 9, 3},
       {{OpKind::kEqual, 0, 1, 0, 1},
        {OpKind::kDelete, 1, 2, 1, 1},
        {OpKind::kInsert, 2, 2, 1, 2},
        {OpKind::kEqual, 2, 3, 2, 3}}},
      // Nothing in common.
      {{1, 2}, {3, 4, 5}, {{OpKind::kDelete, 0, 2, 0, 0}, {OpKind::kInsert, 2, 2, 0, 3}}},
      // An insertion that could sit in several places is one run, at its lowest place.
      {{1, 2, 3}, {1, 2, 3, 2, 3}, {{OpKind::kEqual, 0, 3, 0, 3}, {OpKind::kInsert, 3, 3, 3, 5}}},
      // Appending to a run of equal tokens: the last one is the new one.
      {{7, 7, 7}, {7, 7, 7, 7}, {{OpKind::kEqual, 0, 3, 0, 3}, {OpKind::kInsert, 3, 3, 3, 4}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diff(c.a, c.b), c.want);
  }
}

TEST(Myers, CompactionJoinsTheTwoSidesOfAReplacement) {
  // Deleting "2 1" and inserting "3" around a repeated 1: the delete run is moved next to the
  // insert run so the change reads as one replaced block.
  const Seq a = {1, 2, 1, 4}, b = {1, 3, 4};
  const std::vector<Op> ops = diff(a, b);
  ASSERT_EQ(check_script(a, b, ops), 3u);
  std::size_t blocks = 0;
  for (std::size_t k = 0; k < ops.size(); ++k) {
    if (ops[k].kind != OpKind::kEqual && (k == 0 || ops[k - 1].kind == OpKind::kEqual)) ++blocks;
  }
  EXPECT_EQ(blocks, 1u);
}

}  // namespace
}  // namespace vantrel::textdiff
