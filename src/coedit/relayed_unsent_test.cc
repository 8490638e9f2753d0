// What a worker keeps for its next broadcast when a frame it published comes back from the relay.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "coedit/sync.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {
namespace {

using Clocks = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Clocks clocks_of(const crdt::DeleteSet& ds) {
  Clocks out;
  for (const auto& [client, ranges] : ds.clients)
    for (const crdt::DeleteRange& r : ranges)
      for (std::uint64_t c = r.clock; c < r.clock + r.len; ++c)
        out.emplace(client, c);
  return out;
}

// Deletions kept for the next broadcast, against frames carrying some of them (and others): what
// stays is exactly what no handed-back frame carried, in sorted and joined ranges, whatever the
// overlaps (a range cut in two, cut at either end, taken whole, untouched; clients the frame
// lacks, and clients only the frame has).
TEST(RelayedUnsentTest, AHandedBackFrameTakesOffExactlyTheDeletionsItCarried) {
  std::mt19937_64 rng(11);
  auto ranges = [&](crdt::DeleteSet& ds, int count, std::uint64_t span) {
    for (int i = 0; i < count; ++i) {
      const std::uint64_t client = 1 + rng() % 3;
      ds.add(client, rng() % span, 1 + rng() % 6);
    }
  };
  const crdt::Doc doc;
  for (int round = 0; round < 400; ++round) {
    Unsent unsent;
    ranges(unsent.deleted, 1 + static_cast<int>(rng() % 40), 120);
    unsent.deleted.sort_and_merge();
    Clocks expected = clocks_of(unsent.deleted);
    std::vector<crdt::Update> frame(1 + rng() % 3);
    for (crdt::Update& u : frame) {
      ranges(u.ds, static_cast<int>(rng() % 6), 130);
      for (const auto& at : clocks_of(u.ds))
        expected.erase(at);
    }
    relayed_unsent(doc, unsent, frame);
    EXPECT_EQ(clocks_of(unsent.deleted), expected) << "round " << round;
    crdt::DeleteSet joined = unsent.deleted;
    joined.sort_and_merge();
    EXPECT_EQ(joined.clients, unsent.deleted.clients) << "round " << round;
  }
}

}  // namespace
}  // namespace vantrel::coedit
