// Marks against a plain list of (id, offset) pairs moved one by one, under random marking and
// random edits anywhere in the text: every mark must be found at the offset the list holds.
#include "coedit/offset_marks.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vantrel::coedit {
namespace {

// What the marks should say: id -> offset, kept by hand.
using PlainMarks = std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t>;

// Bytes [start, start + old_len) became new_len bytes: the marks inside go, those after move.
void replace_plain(PlainMarks& plain, std::uint64_t start, std::uint64_t old_len,
                   std::uint64_t new_len) {
  for (auto it = plain.begin(); it != plain.end();) {
    if (it->second >= start + old_len) {
      it->second = it->second - old_len + new_len;
    } else if (it->second >= start) {
      it = plain.erase(it);
      continue;
    }
    ++it;
  }
}

TEST(OffsetMarksTest, FollowEditsAsAPlainListDoes) {
  // Ids from a small pool, so marks are moved as often as made and offsets repeat; and from a
  // large one, so marks fill hundreds of blocks that split and empty.
  struct Case {
    std::uint64_t pool;
    std::uint32_t seeds;
    int steps;
  };
  for (const Case& c : {Case{600, 20, 3000}, Case{20'000, 3, 40'000}})
    for (std::uint32_t seed = 1; seed <= c.seeds; ++seed) {
      SCOPED_TRACE("pool " + std::to_string(c.pool) + " seed " + std::to_string(seed));
      std::mt19937_64 rng(seed);
      OffsetMarks marks;
      PlainMarks plain;
      std::uint64_t size = 5000;
      for (int step = 0; step < c.steps; ++step) {
        const std::uint32_t r = rng() % 100;
        if (r < 60) {
          const crdt::ID id{1 + rng() % 4, rng() % c.pool};
          const std::uint64_t at = rng() % (size + 1);
          marks.add(id, at);
          plain[{id.client, id.clock}] = at;
        } else {
          const std::uint64_t start = rng() % (size + 1);
          const std::uint64_t old_len = std::min<std::uint64_t>(rng() % 40, size - start);
          const std::uint64_t new_len = r < 80 ? rng() % 40 : 0;
          marks.replace(start, old_len, new_len);
          replace_plain(plain, start, old_len, new_len);
          size = size - old_len + new_len;
        }
        ASSERT_EQ(marks.size(), plain.size());
        if (step % (c.steps / 60) == 0 || step > c.steps - 50) {
          for (std::uint64_t client = 1; client <= 4; ++client)
            for (std::uint64_t k = 0; k < c.pool; ++k) {
              auto p = plain.find({client, k});
              const std::optional<std::uint64_t> got = marks.find({client, k});
              ASSERT_EQ(got.has_value(), p != plain.end()) << client << ":" << k;
              if (got) {
                ASSERT_EQ(*got, p->second) << client << ":" << k;
              }
            }
          // The mark at or before an offset: the greatest offset there, under an id marked there.
          for (int q = 0; q < 20; ++q) {
            const std::uint64_t at = rng() % (size + 2);
            std::optional<std::uint64_t> best;
            for (const auto& [id, offset] : plain)
              if (offset <= at && (!best || offset > *best)) best = offset;
            const auto got = marks.at_or_before(at);
            ASSERT_EQ(got.has_value(), best.has_value()) << at;
            if (got) {
              ASSERT_EQ(got->second, *best) << at;
              ASSERT_EQ(plain.at({got->first.client, got->first.clock}), *best) << at;
            }
          }
        }
      }
    }
}

// A long session leaves a mark every few dozen characters: an edit near the start of the text
// moves the marks behind it without looking at each of their blocks.
TEST(OffsetMarksTest, AnEditMovesTheMarksBehindItWithoutVisitingTheirBlocks) {
  OffsetMarks marks;
  constexpr std::uint64_t kMarks = 40'000;
  for (std::uint64_t k = 0; k < kMarks; ++k)
    marks.add({1, k}, 32 * k);
  for (std::uint64_t k = 0; k < 1000; ++k) {
    const std::uint64_t before = marks.blocks_visited();
    marks.replace(*marks.find({1, k}) + 7, 0, 1);
    EXPECT_LE(marks.blocks_visited() - before, 2u) << k;
  }
  // Every mark behind an edit moved by the edits before it, those before none.
  for (std::uint64_t k = 0; k < kMarks; k += 97)
    ASSERT_EQ(marks.find({1, k}), 32 * k + std::min<std::uint64_t>(k, 1000)) << k;
}

// Edits of any length (up to the whole text) and marks moved, each followed at once by lookups of
// marks in the blocks it touched: a block split or emptied must leave every other mark where the
// list has it, whatever is asked first.
TEST(OffsetMarksTest, FindsEveryMarkRightAfterBlocksSplitOrEmpty) {
  {
    // A block left with one mark, an edit in front of it, then its mark moved away: the block
    // goes, and the marks behind it keep the edit's shift.
    OffsetMarks marks;
    for (std::uint64_t k = 0; k <= 128; ++k)
      marks.add({1, k}, 100 + 10 * k);
    marks.replace(105, 630, 0);  // marks 1-63 go, the first block keeps mark 0
    marks.replace(0, 0, 5);
    marks.add({1, 0}, 50'000);
    for (std::uint64_t k = 64; k <= 128; ++k)
      ASSERT_EQ(marks.find({1, k}), 100 + 10 * k - 630 + 5) << k;
    ASSERT_EQ(marks.find({1, 0}), 50'000u);
  }
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    OffsetMarks marks;
    PlainMarks plain;
    std::uint64_t size = 2000;
    const std::uint64_t pool = 300 + rng() % 3000;
    for (int step = 0; step < 6000; ++step) {
      const std::uint32_t r = rng() % 100;
      std::uint64_t near = 0;
      if (r < 70) {
        const crdt::ID id{1 + rng() % 3, rng() % pool};
        const std::uint64_t at = r < 10 ? 0 : r < 20 ? size : rng() % (size + 1);
        marks.add(id, at);
        plain[{id.client, id.clock}] = at;
        near = at;
      } else {
        const std::uint64_t start = rng() % (size + 1);
        const std::uint64_t most =
            r < 75 ? size - start : std::min<std::uint64_t>(size - start, 300);
        const std::uint64_t old_len = most == 0 ? 0 : rng() % (most + 1);
        const std::uint64_t new_len = r < 90 ? rng() % 400 : 0;
        marks.replace(start, old_len, new_len);
        replace_plain(plain, start, old_len, new_len);
        size = size - old_len + new_len;
        near = start;
      }
      ASSERT_EQ(marks.size(), plain.size());
      // The marks nearest the edit, then a few anywhere.
      int asked = 0;
      for (const auto& [key, offset] : plain) {
        if (offset + 200 < near || offset > near + 200) continue;
        ASSERT_EQ(marks.find({key.first, key.second}), offset) << key.first << ":" << key.second;
        if (++asked > 8) break;
      }
      for (int k = 0; k < 4; ++k) {
        const crdt::ID id{1 + rng() % 3, rng() % pool};
        auto p = plain.find({id.client, id.clock});
        const std::optional<std::uint64_t> got = marks.find(id);
        ASSERT_EQ(got.has_value(), p != plain.end());
        if (got) {
          ASSERT_EQ(*got, p->second);
        }
      }
      if (step % 500 == 0) {
        for (const auto& [key, offset] : plain) {
          ASSERT_EQ(marks.find({key.first, key.second}), offset);
        }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::coedit
