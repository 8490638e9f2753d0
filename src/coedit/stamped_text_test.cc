// StampedText against a plain model: a string, the stamp of every byte and the embedded values'
// offsets, through random replacements and restamps that cross its chunks and runs.
#include "coedit/stamped_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vantrel::coedit {
namespace {

struct Model {
  std::string text;
  std::vector<FlatStamp> stamps;  // one per byte
  std::vector<std::uint64_t> embeds;

  RunList<FlatStamp> runs(std::uint64_t from, std::uint64_t to) const {
    RunList<FlatStamp> out;
    for (std::uint64_t i = from; i < to; ++i)
      push_run(out, stamps[i], 1);
    return out;
  }
};

FlatStamp random_stamp(std::mt19937& rng) {
  const int r = int(rng() % 4);
  return r == 0 ? FlatStamp{} : FlatStamp{std::to_string(r) + ",0"};
}

void expect_same(const StampedText& kept, const Model& m, std::mt19937& rng) {
  ASSERT_EQ(kept.size(), m.text.size());
  ASSERT_EQ(kept.text(), m.text);
  ASSERT_EQ(kept.runs(), m.runs(0, m.text.size()));
  ASSERT_EQ(kept.embeds(), m.embeds.size());
  for (int probe = 0; probe < 8; ++probe) {
    const std::uint64_t a = rng() % (m.text.size() + 1);
    const std::uint64_t b = a + rng() % (m.text.size() - a + 1);
    ASSERT_EQ(kept.substr(a, b - a), m.text.substr(a, b - a));
    RunList<FlatStamp> got;
    kept.runs(a, b, got);
    ASSERT_EQ(got, m.runs(a, b));
    if (a < m.text.size()) {
      ASSERT_EQ(kept.at(a), m.text[a]);
      ASSERT_EQ(kept.stamp_at(a), m.stamps[a]);
    }
    const auto upto = std::upper_bound(m.embeds.begin(), m.embeds.end(), a) - m.embeds.begin();
    ASSERT_EQ(kept.index_of(a), a + std::uint64_t(upto));
  }
}

TEST(StampedTextTest, FollowsAPlainModelThroughRandomEdits) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Start from a scan of a few chunks' worth of text.
    Scan<FlatStamp> scan;
    Model m;
    const int chunks = 1 + int(rng() % 40);
    for (int i = 0; i < chunks; ++i) {
      if (rng() % 5 == 0) {
        scan.runs.push_back({random_stamp(rng), 0, 1});
        m.embeds.push_back(m.text.size());
      }
      const std::uint64_t n = 1 + rng() % 700;
      const FlatStamp s = random_stamp(rng);
      const std::string piece(n, char('a' + i % 26));
      scan.text += piece;
      scan.runs.push_back({s, n, std::uint32_t(n)});
      m.text += piece;
      m.stamps.insert(m.stamps.end(), n, s);
    }
    scan.indexable = true;
    StampedText kept = StampedText::from_scan(scan);
    expect_same(kept, m, rng);

    for (int step = 0; step < 150; ++step) {
      const std::uint64_t pos = rng() % (m.text.size() + 1);
      if (rng() % 4 == 0) {
        const std::uint64_t len = rng() % (m.text.size() - pos + 1);
        const FlatStamp s = random_stamp(rng);
        kept.restamp(pos, len, s);
        std::fill(m.stamps.begin() + long(pos), m.stamps.begin() + long(pos + len), s);
      } else {
        // Far and near edits, small and large, with the embedded values sitting there.
        const std::uint64_t old_len =
            std::min<std::uint64_t>(rng() % 3 == 0 ? rng() % 9000 : rng() % 4, m.text.size() - pos);
        const auto lo = std::lower_bound(m.embeds.begin(), m.embeds.end(), pos);
        const std::size_t at_most =
            std::size_t(std::upper_bound(lo, m.embeds.end(), pos + old_len) - lo);
        const std::size_t old_embeds = at_most == 0 ? 0 : rng() % (at_most + 1);
        const std::uint64_t n = rng() % 3 == 0 ? rng() % 9000 : rng() % 3;
        std::string text(n, char('A' + rng() % 26));
        RunList<FlatStamp> runs;
        std::vector<FlatStamp> per_byte;
        for (std::uint64_t i = 0; i < n;) {
          const std::uint64_t k = std::min<std::uint64_t>(n - i, 1 + rng() % 50);
          const FlatStamp s = random_stamp(rng);
          push_run(runs, s, k);
          per_byte.insert(per_byte.end(), k, s);
          i += k;
        }
        std::vector<std::uint64_t> embeds;
        if (rng() % 4 == 0) embeds.push_back(rng() % (n + 1));
        kept.replace(pos, old_len, old_embeds, text, runs, embeds);

        m.text.replace(pos, old_len, text);
        m.stamps.erase(m.stamps.begin() + long(pos), m.stamps.begin() + long(pos + old_len));
        m.stamps.insert(m.stamps.begin() + long(pos), per_byte.begin(), per_byte.end());
        const auto first = std::lower_bound(m.embeds.begin(), m.embeds.end(), pos);
        const auto k =
            std::size_t(m.embeds.erase(first, first + long(old_embeds)) - m.embeds.begin());
        for (std::size_t j = k; j < m.embeds.size(); ++j)
          m.embeds[j] = m.embeds[j] - old_len + n;
        for (std::size_t j = 0; j < embeds.size(); ++j)
          m.embeds.insert(m.embeds.begin() + long(k + j), pos + embeds[j]);
      }
      expect_same(kept, m, rng);
    }
  }
}

}  // namespace
}  // namespace vantrel::coedit
