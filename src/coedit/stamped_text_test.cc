// StampedText against a plain model: a string, the stamp of every byte and the embedded values'
// offsets, through random replacements and restamps. Two kinds of sessions: large edits that cross
// its chunks, and keystrokes by typists in turn that leave a run for nearly every byte, with now
// and then a wide edit across many of them.
#include "coedit/stamped_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace vantrel::coedit {
namespace {

// The stamps a session uses, by number: no stamp, then three typists.
const FlatStamp& stamp_of(int s) {
  static const FlatStamp kStamps[] = {FlatStamp{}, FlatStamp{"1,0"}, FlatStamp{"2,0"},
                                      FlatStamp{"3,0"}};
  return kStamps[s];
}

struct Model {
  std::string text;
  std::vector<int> stamps;  // one per byte
  std::vector<std::uint64_t> embeds;

  RunList<FlatStamp> runs(std::uint64_t from, std::uint64_t to) const {
    RunList<FlatStamp> out;
    for (std::uint64_t i = from; i < to; ++i)
      push_run(out, stamp_of(stamps[i]), 1);
    return out;
  }
  std::vector<std::uint64_t> embeds_from(std::uint64_t from, std::size_t count) const {
    std::vector<std::uint64_t> out;
    for (auto it = std::lower_bound(embeds.begin(), embeds.end(), from);
         it != embeds.end() && out.size() < count; ++it)
      out.push_back(*it - from);
    return out;
  }
};

// Compares a few random places, and everything when `whole`.
void expect_same(const StampedText& kept, const Model& m, std::mt19937& rng, bool whole) {
  ASSERT_EQ(kept.size(), m.text.size());
  ASSERT_EQ(kept.embeds(), m.embeds.size());
  if (whole) {
    ASSERT_EQ(kept.text(), m.text);
    ASSERT_EQ(kept.runs(), m.runs(0, m.text.size()));
  }
  for (int probe = 0; probe < 6; ++probe) {
    const std::uint64_t a = rng() % (m.text.size() + 1);
    // Mostly short ranges, as a keystroke's window reads them; with the whole, to anywhere after.
    const std::uint64_t b =
        a + (whole && probe == 0 ? rng() % (m.text.size() - a + 1)
                                 : std::min<std::uint64_t>(rng() % 12, m.text.size() - a));
    ASSERT_EQ(kept.substr(a, b - a), m.text.substr(a, b - a));
    RunList<FlatStamp> got;
    kept.runs(a, b, got);
    ASSERT_EQ(got, m.runs(a, b));
    if (a < m.text.size()) {
      ASSERT_EQ(kept.at(a), m.text[a]);
      ASSERT_EQ(kept.stamp_at(a), stamp_of(m.stamps[a]));
    }
    const auto upto = std::upper_bound(m.embeds.begin(), m.embeds.end(), a) - m.embeds.begin();
    ASSERT_EQ(kept.index_of(a), a + std::uint64_t(upto));
    const std::size_t count = rng() % 4;
    ASSERT_EQ(kept.embeds_from(a, count), m.embeds_from(a, count));
  }
}

// A text of `pieces` stretches of random lengths up to `longest`, with values between some.
StampedText from_random_scan(std::mt19937& rng, int pieces, std::uint64_t longest, Model& m) {
  Scan<FlatStamp> scan;
  for (int i = 0; i < pieces; ++i) {
    if (rng() % 5 == 0) {
      // A value that counts several units is as many embedded values.
      const std::uint32_t units = 1 + std::uint32_t(rng() % 2);
      scan.runs.push_back({stamp_of(int(rng() % 4)), 0, units});
      m.embeds.insert(m.embeds.end(), units, m.text.size());
    }
    const std::uint64_t n = 1 + rng() % longest;
    const int s = int(rng() % 4);
    const std::string piece(n, char('a' + i % 26));
    scan.text += piece;
    scan.runs.push_back({stamp_of(s), n, std::uint32_t(n)});
    m.text += piece;
    m.stamps.insert(m.stamps.end(), n, s);
  }
  scan.indexable = true;
  return StampedText::from_scan(scan);
}

void restamp_both(StampedText& kept, Model& m, std::uint64_t pos, std::uint64_t len, int s) {
  kept.restamp(pos, len, stamp_of(s));
  std::fill(m.stamps.begin() + long(pos), m.stamps.begin() + long(pos + len), s);
}

// Replaces [pos, pos + old_len) and some of the values there with `n` bytes in runs of up to
// `longest_run`, and perhaps a value among them.
void replace_both(StampedText& kept, Model& m, std::mt19937& rng, std::uint64_t pos,
                  std::uint64_t old_len, std::uint64_t n, std::uint64_t longest_run) {
  const auto lo = std::lower_bound(m.embeds.begin(), m.embeds.end(), pos);
  const std::size_t at_most = std::size_t(std::upper_bound(lo, m.embeds.end(), pos + old_len) - lo);
  const std::size_t old_embeds = at_most == 0 ? 0 : rng() % (at_most + 1);
  std::string text(n, char('A' + rng() % 26));
  RunList<FlatStamp> runs;
  std::vector<int> per_byte;
  for (std::uint64_t i = 0; i < n;) {
    const std::uint64_t k = std::min<std::uint64_t>(n - i, 1 + rng() % longest_run);
    const int s = int(rng() % 4);
    push_run(runs, stamp_of(s), k);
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
  const auto k = std::size_t(m.embeds.erase(first, first + long(old_embeds)) - m.embeds.begin());
  for (std::size_t j = k; j < m.embeds.size(); ++j)
    m.embeds[j] = m.embeds[j] - old_len + n;
  for (std::size_t j = 0; j < embeds.size(); ++j)
    m.embeds.insert(m.embeds.begin() + long(k + j), pos + embeds[j]);
}

TEST(StampedTextTest, FollowsAPlainModelThroughLargeEdits) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    // Start from a scan of a few chunks' worth of text.
    Model m;
    StampedText kept = from_random_scan(rng, 1 + int(rng() % 40), 700, m);
    expect_same(kept, m, rng, true);

    for (int step = 0; step < 150; ++step) {
      const std::uint64_t pos = rng() % (m.text.size() + 1);
      if (rng() % 4 == 0) {
        restamp_both(kept, m, pos, rng() % (m.text.size() - pos + 1), int(rng() % 4));
      } else {
        // Far and near edits, small and large, with the embedded values sitting there.
        const std::uint64_t old_len =
            std::min<std::uint64_t>(rng() % 3 == 0 ? rng() % 9000 : rng() % 4, m.text.size() - pos);
        const std::uint64_t n = rng() % 3 == 0 ? rng() % 9000 : rng() % 3;
        replace_both(kept, m, rng, pos, old_len, n, 50);
      }
      expect_same(kept, m, rng, true);
    }
  }
}

// Typists in turn leave a run for nearly every byte: edits land inside runs, between them, at
// either end of the text and next to the last edit, and wide edits now and then rewrite, restamp
// or remove hundreds of runs at once, down to an empty text.
TEST(StampedTextTest, FollowsAPlainModelThroughKeystrokesOverManyRuns) {
  for (std::uint32_t seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    Model m;
    // From nothing, from values alone, or from a text of a few stretches.
    const int start = int(rng() % 3);
    StampedText kept = start == 0   ? StampedText{}
                       : start == 1 ? from_random_scan(rng, 1 + int(rng() % 3), 1 + rng() % 3, m)
                                    : from_random_scan(rng, 1 + int(rng() % 20), 1 + rng() % 60, m);
    expect_same(kept, m, rng, true);
    std::uint64_t last = 0;
    const int steps = 100 + int(rng() % 500);
    for (int step = 0; step < steps; ++step) {
      const std::uint64_t size = m.text.size();
      const int place = int(rng() % 6);
      std::uint64_t pos = place == 0   ? 0
                          : place == 1 ? size
                          : place == 2 ? std::min(last + rng() % 3, size)
                                       : rng() % (size + 1);
      const int what = int(rng() % 60);
      if (what == 0) {
        restamp_both(kept, m, pos, rng() % (size - pos + 1), int(rng() % 4));
      } else if (what == 1) {
        replace_both(kept, m, rng, pos, rng() % (size - pos + 1), rng() % 400, 1 + rng() % 3);
      } else if (what < 10 && pos < size) {
        // A deletion, or a letter typed over.
        replace_both(kept, m, rng, pos, std::min<std::uint64_t>(1 + rng() % 2, size - pos),
                     rng() % 2, 1);
      } else if (what < 14 && pos < size) {
        restamp_both(kept, m, pos, std::min<std::uint64_t>(1 + rng() % 3, size - pos),
                     int(rng() % 4));
      } else {
        replace_both(kept, m, rng, pos, 0, 1 + rng() % 2, 1);
      }
      last = pos;
      expect_same(kept, m, rng, step % 25 == 0);
    }
    expect_same(kept, m, rng, true);
  }
}

}  // namespace
}  // namespace vantrel::coedit
