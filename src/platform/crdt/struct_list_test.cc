#include "platform/crdt/struct_list.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

using List = BlockList<int>;

std::vector<int> values(const List& l) {
  std::vector<int> out;
  for (const auto& p : l)
    out.push_back(*p);
  return out;
}

// Random puts and takes at random places, at the ends and across block edges, against a vector
// doing the same: lists of a few blocks and of less than one.
TEST(BlockList, KeepsOrderThroughRandomEdits) {
  for (size_t most : {size_t(40), List::kBlock * 3 + 17}) {
    std::mt19937_64 rng(most);
    List l;
    std::vector<int> want;
    int next = 0;
    while (want.size() < most * 3 / 4) {
      l.push_back(std::make_unique<int>(next));
      want.push_back(next++);
    }
    for (int step = 0; step < 40'000; ++step) {
      const uint64_t op = rng() % 9;
      if (want.size() < most && op < 5) {
        const size_t at = op == 0 ? want.size() : rng() % (want.size() + 1);
        if (op == 0)
          l.push_back(std::make_unique<int>(next));
        else
          l.insert(l.begin() + std::ptrdiff_t(at), std::make_unique<int>(next));
        want.insert(want.begin() + std::ptrdiff_t(at), next++);
      } else if (!want.empty() && op < 8) {
        const size_t at = op == 5 ? want.size() - 1 : rng() % want.size();
        if (op == 5)
          l.pop_back();
        else
          l.erase(l.begin() + std::ptrdiff_t(at));
        want.erase(want.begin() + std::ptrdiff_t(at));
      } else if (!want.empty()) {
        const size_t a = rng() % want.size();
        const size_t b = std::min(want.size(), a + rng() % 4);
        l.erase(l.begin() + std::ptrdiff_t(a), l.begin() + std::ptrdiff_t(b));
        want.erase(want.begin() + std::ptrdiff_t(a), want.begin() + std::ptrdiff_t(b));
      }
      ASSERT_EQ(l.size(), want.size());
      if (most > List::kBlock) {
        ASSERT_GT(want.size(), List::kBlock);
      }
      if (step % 97 == 0 || want.size() < 8) {
        ASSERT_EQ(values(l), want) << "step " << step;
      }
    }
    ASSERT_EQ(values(l), want);
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(*l[i], want[i]);
    }
  }
}

// What the store does besides single puts and takes: a range put in the middle, a sort, a
// search over the iterators, a cut to size.
TEST(BlockList, RangeInsertSortSearchAndResize) {
  List l;
  std::vector<int> want;
  const int n = int(List::kBlock) * 2 + 5;
  for (int i = 0; i < n; ++i) {
    l.push_back(std::make_unique<int>(2 * i));
    want.push_back(2 * i);
  }
  std::vector<std::unique_ptr<int>> more;
  for (int i = 0; i < 300; ++i)
    more.push_back(std::make_unique<int>(2 * (n + i) + 1));
  l.insert(l.begin() + 100, more.begin(), more.end());
  for (int i = 0; i < 300; ++i)
    want.insert(want.begin() + 100 + i, 2 * (n + i) + 1);
  ASSERT_EQ(values(l), want);
  std::sort(l.begin(), l.end(), [](const auto& a, const auto& b) { return *a < *b; });
  std::sort(want.begin(), want.end());
  ASSERT_EQ(values(l), want);
  auto it = std::lower_bound(l.begin(), l.end(), 4001,
                             [](const std::unique_ptr<int>& p, int v) { return *p < v; });
  EXPECT_EQ(it - l.begin(), std::lower_bound(want.begin(), want.end(), 4001) - want.begin());
  l.resize(10);
  want.resize(10);
  ASSERT_EQ(values(l), want);
  List moved = std::move(l);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(values(moved), want);
}

// Each edit at each place next to a block edge, on lists whose length sits at an edge and whose
// blocks' rings start mid-ring (after takes at the front), each undone by the opposite edit,
// against a vector: the entries around the place and around every block edge after each edit,
// the whole list after each place.
TEST(BlockList, EditsAtBlockEdges) {
  constexpr size_t B = List::kBlock;
  auto near_edges_match = [&](const List& l, const std::vector<int>& want, size_t at) {
    if (l.size() != want.size()) return false;
    std::vector<size_t> look;
    for (size_t e = 0; e <= want.size() + B; e += B)
      for (size_t d = 0; d < 6; ++d)
        look.push_back(e + d - std::min<size_t>(e, 3));
    for (size_t d = 0; d < 8; ++d)
      look.push_back(at + d - std::min<size_t>(at, 4));
    for (size_t i : look)
      if (i < want.size() && *l[i] != want[i]) return false;
    return true;
  };
  for (size_t n : {B - 1, B, B + 1, 2 * B - 1, 2 * B, 2 * B + 1, 3 * B}) {
    for (size_t turned : {size_t(0), size_t(1), B / 2 + 3}) {
      List l;
      std::vector<int> want;
      for (size_t i = 0; i < n + turned; ++i)
        l.push_back(std::make_unique<int>(int(i)));
      for (size_t i = 0; i < turned; ++i)
        l.erase(l.begin());
      for (size_t i = turned; i < n + turned; ++i)
        want.push_back(int(i));
      const std::vector<int> before = want;
      for (size_t at : {size_t(0), size_t(1), B - 1, B, B + 1, 2 * B - 1, 2 * B, n - 1, n}) {
        if (at > n) continue;
        SCOPED_TRACE(testing::Message() << "n " << n << " turned " << turned << " at " << at);
        auto put = [&](const std::vector<int>& vs) {
          std::vector<std::unique_ptr<int>> more;
          for (int v : vs)
            more.push_back(std::make_unique<int>(v));
          if (more.size() == 1)
            l.insert(l.begin() + std::ptrdiff_t(at), std::move(more[0]));
          else
            l.insert(l.begin() + std::ptrdiff_t(at), more.begin(), more.end());
          want.insert(want.begin() + std::ptrdiff_t(at), vs.begin(), vs.end());
          ASSERT_TRUE(near_edges_match(l, want, at)) << "put " << vs.size();
        };
        auto take = [&](size_t len) {
          const size_t end = std::min(want.size(), at + len);
          std::vector<int> taken(want.begin() + std::ptrdiff_t(at),
                                 want.begin() + std::ptrdiff_t(end));
          if (len == 1 && end > at)
            l.erase(l.begin() + std::ptrdiff_t(at));
          else
            l.erase(l.begin() + std::ptrdiff_t(at), l.begin() + std::ptrdiff_t(end));
          want.erase(want.begin() + std::ptrdiff_t(at), want.begin() + std::ptrdiff_t(end));
          EXPECT_TRUE(near_edges_match(l, want, at)) << "take " << len;
          return taken;
        };
        put({-1});
        take(1);
        put({-2, -3, -4});
        take(3);
        if (at < n) {
          for (size_t len : {size_t(0), size_t(1), size_t(2), B}) {
            std::vector<int> taken = take(len);
            l.push_back(std::make_unique<int>(-5));
            l.pop_back();
            if (!taken.empty()) put(taken);
          }
        }
        ASSERT_EQ(values(l), before);
      }
    }
  }
}

// A list grown past a block and cut back under it, again and again, from both ends.
TEST(BlockList, GrowsAndShrinksAcrossABlockRepeatedly) {
  constexpr size_t B = List::kBlock;
  List l;
  std::vector<int> want;
  int next = 0;
  for (int round = 0; round < 6; ++round) {
    while (want.size() < B + 300 + size_t(round)) {
      l.push_back(std::make_unique<int>(next));
      want.push_back(next++);
    }
    while (want.size() > B - 200) {
      if (round % 2) {
        l.erase(l.begin());
        want.erase(want.begin());
      } else {
        l.pop_back();
        want.pop_back();
      }
    }
    ASSERT_EQ(values(l), want) << "round " << round;
    l.resize(want.size() / 2);
    want.resize(want.size() / 2);
    ASSERT_EQ(values(l), want) << "round " << round;
  }
}

// A stable sort keeps equal keys in their order, in a vector-backed list and in one of blocks
// whose rings start mid-ring.
TEST(BlockList, StableSortKeepsEqualsInOrder) {
  for (size_t n : {size_t(100), List::kBlock * 3 + 5}) {
    std::mt19937_64 rng(n);
    List l;
    std::vector<int> want;
    for (size_t i = 0; i < n + 7; ++i) {
      const int v = int(rng() % 50) * 100000 + int(i);  // key: v / 100000, then the order put in
      l.push_back(std::make_unique<int>(v));
      want.push_back(v);
    }
    for (int i = 0; i < 7; ++i)
      l.erase(l.begin());
    want.erase(want.begin(), want.begin() + 7);
    auto by_key = [](int a, int b) { return a / 100000 < b / 100000; };
    l.stable_sort([&](const auto& a, const auto& b) { return by_key(*a, *b); });
    std::stable_sort(want.begin(), want.end(), by_key);
    ASSERT_EQ(values(l), want) << n;
  }
}

// An update that writes one client's structs in several blocks, later clocks first, each block
// longer than a block of the list: the structs land in clock order, as when sent in one.
TEST(BlockList, ClientWrittenInSeveralBlocksLandsInOrder) {
  constexpr uint64_t kPer = List::kBlock + 900;
  auto blocks = [&](const std::vector<uint64_t>& starts) {
    Encoder enc;
    enc.write_var_uint(starts.size());
    for (uint64_t start : starts) {
      enc.write_var_uint(kPer);
      enc.write_var_uint(9);
      enc.write_var_uint(start);
      for (uint64_t i = 0; i < kPer; ++i) {
        enc.write_u8(0);  // collected, one clock
        enc.write_var_uint(1);
      }
    }
    enc.write_var_uint(0);
    return enc.take();
  };
  // Collected structs are the densest a peer sends: decoded here without the bound on what an
  // update may take in memory against its size.
  auto landed = [](Doc& doc, const Bytes& update) {
    MemoryBudget unbounded;
    auto decoded = decode_update(update, unbounded, update.size());
    return decoded.ok() && doc.apply_update(std::move(decoded.value())).ok();
  };
  Doc in_order(DocOptions{.client_id = 1});
  ASSERT_TRUE(landed(in_order, blocks({0, kPer, 2 * kPer})));
  Doc reversed(DocOptions{.client_id = 1});
  ASSERT_TRUE(landed(reversed, blocks({2 * kPer, 0, kPer})));
  EXPECT_FALSE(reversed.has_pending());
  EXPECT_EQ(reversed.state_vector(), in_order.state_vector());
  EXPECT_EQ(reversed.state_vector().at(9), 3 * kPer);
  EXPECT_EQ(reversed.encode_state_as_update(), in_order.encode_state_as_update());
}

}  // namespace
}  // namespace vantrel::crdt
