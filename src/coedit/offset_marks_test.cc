// Marks against a plain list of (id, offset) pairs moved one by one, under random marking and
// random edits anywhere in the text: every mark must be found at the offset the list holds.
#include "coedit/offset_marks.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace vantrel::coedit {
namespace {

TEST(OffsetMarksTest, FollowEditsAsAPlainListDoes) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    OffsetMarks marks;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> plain;  // id -> offset
    std::uint64_t size = 5000;
    for (int step = 0; step < 3000; ++step) {
      const std::uint32_t r = rng() % 100;
      if (r < 60) {
        // Ids from a small pool, so marks are moved as often as made; offsets repeat too.
        const crdt::ID id{1 + rng() % 4, rng() % 600};
        const std::uint64_t at = rng() % (size + 1);
        marks.add(id, at);
        plain[{id.client, id.clock}] = at;
      } else {
        const std::uint64_t start = rng() % (size + 1);
        const std::uint64_t old_len = std::min<std::uint64_t>(rng() % 40, size - start);
        const std::uint64_t new_len = r < 80 ? rng() % 40 : 0;
        marks.replace(start, old_len, new_len);
        for (auto it = plain.begin(); it != plain.end();) {
          if (it->second >= start + old_len) {
            it->second = it->second - old_len + new_len;
          } else if (it->second >= start) {
            it = plain.erase(it);
            continue;
          }
          ++it;
        }
        size = size - old_len + new_len;
      }
      ASSERT_EQ(marks.size(), plain.size());
      if (step % 50 == 0 || step > 2950) {
        for (std::uint64_t c = 1; c <= 4; ++c)
          for (std::uint64_t k = 0; k < 600; ++k) {
            auto p = plain.find({c, k});
            const std::optional<std::uint64_t> got = marks.find({c, k});
            ASSERT_EQ(got.has_value(), p != plain.end()) << c << ":" << k;
            if (got) {
              ASSERT_EQ(*got, p->second) << c << ":" << k;
            }
          }
      }
    }
  }
}

}  // namespace
}  // namespace vantrel::coedit
