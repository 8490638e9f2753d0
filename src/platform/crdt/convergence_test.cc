// Seeded random editing on three replicas with reordered, delayed and duplicated delivery: all
// replicas end with the same content. And collection keeps full states from growing with
// deleted content.
#include <gtest/gtest.h>

#include <random>

#include "platform/crdt/doc.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {
namespace {

void random_edit(std::mt19937& rng, Doc& doc) {
  static const char* pieces[] = {"a", "xyz", "\xC3\xA9", "\xF0\x9F\x8C\x8D", " ", "line\n"};
  static const char* keys[] = {"k1", "k2", "k3"};
  Transaction t(doc);
  Text text = doc.get_text("t");
  Map map = doc.get_map("m");
  uint64_t len = text.length();
  // Byte offsets: pick positions on character boundaries of the current text.
  std::string s = text.to_string();
  auto boundary = [&](uint64_t i) {
    while (i < s.size() && (uint8_t(s[i]) & 0xC0) == 0x80)
      ++i;
    return i;
  };
  switch (rng() % 6) {
    case 0:
    case 1:
      ASSERT_TRUE(text.insert(t, boundary(rng() % (len + 1)), pieces[rng() % 6]).ok());
      break;
    case 2:
      if (len > 0) {
        uint64_t at = boundary(rng() % len);
        if (at < len) {
          uint64_t end = boundary(std::min(len, at + 1 + rng() % 4));
          ASSERT_TRUE(text.remove_range(t, at, end - at).ok());
        }
      }
      break;
    case 3:
      if (len > 0) {
        uint64_t at = boundary(rng() % len);
        uint64_t end = boundary(std::min(len, at + 1 + rng() % 6));
        Attrs a = {{"bold", rng() % 2 ? Any::boolean(true) : Any::null()}};
        if (end > at) {
          ASSERT_TRUE(text.format(t, at, end - at, a).ok());
        }
      }
      break;
    case 4:
      map.set(t, keys[rng() % 3], Any::number(double(rng() % 100)));
      break;
    case 5: {
      XmlFragment x = doc.get_xml_fragment("x");
      if (x.child_count() > 0 && rng() % 3 == 0) {
        ASSERT_TRUE(x.remove_range(t, rng() % x.child_count(), 1).ok());
      } else {
        XmlElement el = x.insert_element(t, rng() % (x.child_count() + 1), "p").value();
        el.set_attribute(t, "n", Any::number(double(rng() % 10)));
        ASSERT_TRUE(el.push_text(t).insert(t, 0, pieces[rng() % 6]).ok());
      }
      break;
    }
  }
}

TEST(ConvergenceTest, ThreeReplicasWithReorderedDelivery) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    std::vector<std::unique_ptr<Doc>> docs;
    std::vector<std::vector<Bytes>> inbox(3);
    for (uint64_t i = 0; i < 3; ++i) {
      docs.push_back(
          std::make_unique<Doc>(DocOptions{.client_id = 100 + i, .offset_kind = OffsetKind::Utf8}));
      docs[i]->observe_update([&, i](const Bytes& u, bool local) {
        if (!local) return;
        for (size_t j = 0; j < 3; ++j)
          if (j != i) inbox[j].push_back(u);
      });
    }
    for (int step = 0; step < 400; ++step) {
      size_t who = rng() % 3;
      random_edit(rng, *docs[who]);
      // Deliver a random part of someone's inbox, out of order, sometimes twice.
      size_t to = rng() % 3;
      auto& box = inbox[to];
      std::shuffle(box.begin(), box.end(), rng);
      size_t n = box.empty() ? 0 : rng() % (box.size() + 1);
      for (size_t k = 0; k < n; ++k) {
        ASSERT_TRUE(docs[to]->apply_update(box.back()).ok());
        if (rng() % 5 == 0) {
          ASSERT_TRUE(docs[to]->apply_update(box.back()).ok());
        }
        box.pop_back();
      }
    }
    for (size_t to = 0; to < 3; ++to)
      for (const Bytes& u : inbox[to])
        ASSERT_TRUE(docs[to]->apply_update(u).ok());
    for (size_t i = 1; i < 3; ++i) {
      SCOPED_TRACE("seed " + std::to_string(seed) + " replica " + std::to_string(i));
      EXPECT_FALSE(docs[i]->has_pending());
      EXPECT_EQ(docs[i]->state_vector(), docs[0]->state_vector());
      EXPECT_EQ(docs[i]->get_text("t").delta(), docs[0]->get_text("t").delta());
      EXPECT_EQ(docs[i]->get_map("m").to_json(), docs[0]->get_map("m").to_json());
      EXPECT_EQ(docs[i]->get_xml_fragment("x").to_xml_string(),
                docs[0]->get_xml_fragment("x").to_xml_string());
      DeleteSet a = docs[i]->store_delete_set(), b = docs[0]->store_delete_set();
      a.sort_and_merge();
      b.sort_and_merge();
      EXPECT_EQ(a.clients, b.clients);
      // A fresh replica loaded from one full state reads the same.
      Doc fresh(DocOptions{.client_id = 999, .offset_kind = OffsetKind::Utf8});
      ASSERT_TRUE(fresh.apply_update(docs[i]->encode_state_as_update()).ok());
      EXPECT_EQ(fresh.get_text("t").to_string(), docs[0]->get_text("t").to_string());
    }
  }
}

TEST(ConvergenceTest, CollectionBoundsFullState) {
  std::string chunk(1000, 'x');
  size_t sizes[2] = {0, 0};
  for (bool gc : {true, false}) {
    Doc doc(DocOptions{.client_id = 1, .gc = gc});
    for (int i = 0; i < 50; ++i) {
      Transaction t(doc);
      Text text = doc.get_text("t");
      ASSERT_TRUE(text.insert(t, 0, chunk).ok());
      ASSERT_TRUE(text.remove_range(t, 0, chunk.size()).ok());
      Type* nested = doc.get_map("m").set_type(t, "list", TypeKind::Array);
      ASSERT_TRUE(Array(nested).insert(t, 0, {Any::string(chunk)}).ok());
    }
    sizes[gc ? 0 : 1] = doc.encode_state_as_update().size();
  }
  // Collected: the live 1000-byte value plus clock ranges and delete ranges.
  EXPECT_LT(sizes[0], 4000u);
  EXPECT_GT(sizes[1], 50u * 2000u);
}

// One client's text of several thousand structs (words typed at random places, then cut into
// pieces and taken out piece by piece, which splits and then merges structs all along its list),
// edited in transactions whose updates reach a second replica out of order: the replica, a load
// of the full state and an update since a state taken halfway all read as the text written.
TEST(ConvergenceTest, LongListsOfOneClientStayInOrder) {
  std::mt19937 rng(7);
  Doc a(DocOptions{.client_id = 1});
  Doc b(DocOptions{.client_id = 2});
  std::vector<Bytes> inbox;
  a.observe_update([&](const Bytes& u, bool local) {
    if (local) inbox.push_back(u);
  });
  std::string want;
  auto deliver_shuffled = [&] {
    std::shuffle(inbox.begin(), inbox.end(), rng);
    for (const Bytes& u : inbox)
      ASSERT_TRUE(b.apply_update(u).ok());
    inbox.clear();
  };
  Bytes halfway_sv, halfway_state;
  size_t most_structs = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3000; ++i) {
      Transaction t(a);
      const uint64_t at = rng() % (want.size() + 1);
      const std::string word(8, char('a' + rng() % 26));
      ASSERT_TRUE(a.get_text("t").insert(t, at, word).ok());
      want.insert(at, word);
    }
    // Single letters out of the middle of words (splits), then stretches (merges), a few per
    // transaction.
    for (int i = 0; i < 3000 && !want.empty(); ++i) {
      Transaction t(a);
      for (int k = 0; k < 3 && !want.empty(); ++k) {
        const uint64_t at = rng() % want.size();
        const uint64_t len = i < 2200 ? 1 : std::min<uint64_t>(want.size() - at, 1 + rng() % 12);
        ASSERT_TRUE(a.get_text("t").remove_range(t, at, len).ok());
        want.erase(at, len);
      }
      if (i % 400 == 0) deliver_shuffled();
    }
    most_structs = std::max(most_structs, a.structs().at(1).size());
    deliver_shuffled();
    if (round == 1) {
      halfway_sv = b.encode_state_vector();
      halfway_state = b.encode_state_as_update();
    }
    ASSERT_EQ(a.get_text("t").to_string(), want) << "round " << round;
    ASSERT_EQ(b.get_text("t").to_string(), want) << "round " << round;
  }
  ASSERT_GT(most_structs, 3 * 4096u);
  Doc loaded(DocOptions{.client_id = 3});
  ASSERT_TRUE(loaded.apply_update(a.encode_state_as_update()).ok());
  EXPECT_EQ(loaded.get_text("t").to_string(), want);
  EXPECT_EQ(loaded.encode_state_as_update(), a.encode_state_as_update());
  Doc late(DocOptions{.client_id = 4});
  ASSERT_TRUE(late.apply_update(halfway_state).ok());
  ASSERT_TRUE(
      late.apply_update(b.encode_state_as_update(decode_state_vector(halfway_sv).value())).ok());
  EXPECT_EQ(late.get_text("t").to_string(), want);
  EXPECT_FALSE(late.has_pending());
}

}  // namespace
}  // namespace vantrel::crdt
