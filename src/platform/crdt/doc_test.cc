// Local edits reproduce the reference peer's bytes: each case replays the steps of one vector
// with our API and compares the transaction updates and the full state.
#include "platform/crdt/doc.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/type_ops.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

using testing::hex;
using testing::status_bytes;
using testing::unhex;

const nlohmann::json& vec(const std::string& name) {
  static const nlohmann::json all = [] {
    std::ifstream in(testing::testdata_path("yjs-vectors.json"));
    return nlohmann::json::parse(in);
  }();
  for (const auto& v : all)
    if (v["name"] == name) return v;
  throw std::runtime_error("no vector " + name);
}
std::string want(const std::string& name, const std::string& key) {
  return vec(name)[key].get<std::string>();
}

// A document that records the update of every transaction.
struct Peer {
  explicit Peer(uint64_t client, OffsetKind kind = OffsetKind::Utf16, bool gc = true)
      : doc(DocOptions{.client_id = client, .offset_kind = kind, .gc = gc}) {
    doc.observe_update([this](const Bytes& u, bool) { updates.push_back(u); });
  }
  std::string last() const { return updates.empty() ? "" : hex(updates.back()); }
  std::string full() const { return hex(doc.encode_state_as_update()); }
  void apply(const Bytes& u) { ASSERT_TRUE(doc.apply_update(u).ok()); }
  Doc doc;
  std::vector<Bytes> updates;
};

Attrs attrs(std::initializer_list<std::pair<std::string, Any>> a) {
  return Attrs(a);
}

void insert(Peer& p, const char* root, uint64_t i, std::string_view s) {
  Transaction t(p.doc);
  ASSERT_TRUE(p.doc.get_text(root).insert(t, i, s).ok());
}
void insert(Peer& p, const char* root, uint64_t i, std::string_view s, const Attrs& a) {
  Transaction t(p.doc);
  ASSERT_TRUE(p.doc.get_text(root).insert(t, i, s, a).ok());
}
void remove(Peer& p, const char* root, uint64_t i, uint64_t n) {
  Transaction t(p.doc);
  ASSERT_TRUE(p.doc.get_text(root).remove_range(t, i, n).ok());
}
void format(Peer& p, const char* root, uint64_t i, uint64_t n, const Attrs& a) {
  Transaction t(p.doc);
  ASSERT_TRUE(p.doc.get_text(root).format(t, i, n, a).ok());
}

// The struct holding a clock, against a walk over the list: structs of one clock, of many, of
// very uneven lengths (where a guess from the clock lands far off), and clocks with gaps between.
TEST(StructIndexTest, FindsTheStructHoldingEveryClock) {
  struct Case {
    const char* shape;
    std::function<std::uint64_t(std::mt19937_64&, std::size_t)> len;
    bool gaps;
  };
  const Case cases[] = {
      {"one clock each", [](std::mt19937_64&, std::size_t) { return 1; }, false},
      {"a few clocks", [](std::mt19937_64& r, std::size_t) { return 1 + r() % 8; }, false},
      {"one huge among ones",
       [](std::mt19937_64&, std::size_t i) { return i == 3 ? 1'000'000 : 1; }, false},
      {"huge at the end", [](std::mt19937_64&, std::size_t i) { return i == 999 ? 1'000'000 : 1; },
       false},
      {"uneven", [](std::mt19937_64& r, std::size_t) { return r() % 5 == 0 ? 5'000 : 1; }, false},
      {"with gaps", [](std::mt19937_64& r, std::size_t) { return 1 + r() % 3; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    std::mt19937_64 rng(7);
    ClientStructs list;
    std::uint64_t clock = 40;
    for (std::size_t i = 0; i < 1000; ++i) {
      auto it = std::make_unique<Item>();
      it->id = ID{1, clock};
      it->len = c.len(rng, i);
      clock += it->len + (c.gaps && rng() % 4 == 0 ? 1 + rng() % 5 : 0);
      list.push_back(std::move(it));
    }
    auto plain = [&](std::uint64_t k) -> std::size_t {
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->id.clock <= k && k < list[i]->id.clock + list[i]->len) return i;
      return kNoIndex;
    };
    std::vector<std::uint64_t> clocks = {0, 39, 40, clock - 1, clock, clock + 10};
    for (int i = 0; i < 3000; ++i)
      clocks.push_back(40 + rng() % (clock - 40));
    for (const auto& s : list) {
      clocks.push_back(s->id.clock);
      clocks.push_back(s->id.clock + s->len - 1);
      clocks.push_back(s->id.clock + s->len);
    }
    for (std::uint64_t k : clocks)
      ASSERT_EQ(find_struct_index(list, k), plain(k)) << k;
  }
  EXPECT_EQ(find_struct_index(ClientStructs{}, 0), kNoIndex);
}

// Lists of 0 to 69 structs, where widening from the guess runs into either end, and of 3,000,
// where it gives up and searches the whole list; structs of up to 2^49 clocks beside one-clock
// ones and clocks far from zero: every struct's first, middle and last clock, the clocks around
// the list and random ones, against a walk.
TEST(StructIndexTest, FindsTheStructInShortListsBesideHugeStructs) {
  for (std::uint64_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937_64 rng(seed);
    const std::size_t n = seed % 500 == 0 ? 3000 : seed % 70;
    ClientStructs list;
    std::uint64_t clock = rng() % 3 == 0 ? 0 : rng() % (1ULL << 40);
    const std::uint64_t first = clock;
    for (std::size_t i = 0; i < n; ++i) {
      auto it = std::make_unique<Item>();
      it->id = ID{1, clock};
      const std::uint32_t r = rng() % 10;
      it->len = r < 5 ? 1 : r < 8 ? 1 + rng() % 1000 : (1ULL << (20 + rng() % 30));
      // The long lists: one huge struct first or last, the guess far off for all the others.
      if (n == 3000)
        it->len = i == (seed % 1000 == 0 ? n - 1 : 0) ? (1ULL << 45)
                                                      : std::min<std::uint64_t>(it->len, 1000);
      clock += it->len;
      list.push_back(std::move(it));
    }
    auto plain = [&](std::uint64_t k) -> std::size_t {
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i]->id.clock <= k && k < list[i]->id.clock + list[i]->len) return i;
      return kNoIndex;
    };
    std::vector<std::uint64_t> clocks = {0,         first, first ? first - 1 : 0, clock, clock - 1,
                                         clock + 1, ~0ULL};
    for (const auto& s : list) {
      clocks.push_back(s->id.clock);
      clocks.push_back(s->id.clock + s->len - 1);
      clocks.push_back(s->id.clock + s->len);
      clocks.push_back(s->id.clock + s->len / 2);
    }
    for (int i = 0; i < 200 && clock > first; ++i)
      clocks.push_back(first + rng() % (clock - first));
    for (std::uint64_t k : clocks)
      ASSERT_EQ(find_struct_index(list, k), plain(k))
          << "seed " << seed << " n " << n << " k " << k;
  }
}

// Subtracting one delete set from another leaves exactly the clocks only the first holds: gaps
// between, and ends beyond, the ranges taken out; clients the other lacks stay whole, and those
// it covers go.
TEST(DeleteSetTest, SubtractLeavesWhatOnlyTheFirstHolds) {
  DeleteSet ds;
  for (const auto& [client, clock, len] : std::vector<std::array<uint64_t, 3>>{
           {1, 0, 10}, {1, 20, 5}, {1, 30, 2}, {2, 4, 4}, {3, 0, 1}})
    ds.add(client, clock, len);
  DeleteSet gone;
  for (const auto& [client, clock, len] : std::vector<std::array<uint64_t, 3>>{
           {1, 2, 2}, {1, 5, 1}, {1, 8, 14}, {1, 24, 7}, {2, 0, 100}, {4, 0, 1}})
    gone.add(client, clock, len);
  ds.subtract(gone);
  const std::map<uint64_t, std::vector<DeleteRange>> left = {
      {1, {{0, 2}, {4, 1}, {6, 2}, {22, 2}, {31, 1}}}, {3, {{0, 1}}}};
  EXPECT_EQ(ds.clients, left);
}

TEST(LocalEditsTest, TextInsertAndConcurrentInsert) {
  Peer a(1), b(2);
  insert(a, "content", 0, "abc");
  EXPECT_EQ(a.last(), want("text_insert_abc", "transaction_update_hex"));
  EXPECT_EQ(a.full(), want("text_insert_abc", "update_hex"));
  b.apply(a.updates.back());
  insert(a, "content", 1, "X");
  insert(b, "content", 1, "Y");
  EXPECT_EQ(a.last(), want("text_concurrent_insert_middle", "client1_update_hex"));
  EXPECT_EQ(b.last(), want("text_concurrent_insert_middle", "client2_update_hex"));
  Bytes ua = a.updates.back(), ub = b.updates.back();
  a.apply(ub);
  b.apply(ua);
  for (Peer* p : {&a, &b}) {
    EXPECT_EQ(p->full(), want("text_concurrent_insert_middle", "update_hex"));
    EXPECT_EQ(p->doc.get_text("content").to_string(), "aXYbc");
    EXPECT_EQ(hex(p->doc.encode_state_vector()),
              want("state_vector_two_clients", "state_vector_hex"));
  }
}

TEST(LocalEditsTest, TextDeleteAndDiffAgainstStateVector) {
  Peer a(1);
  insert(a, "content", 0, "abcdef");
  remove(a, "content", 1, 2);
  EXPECT_EQ(a.last(), want("text_delete", "delete_update_hex"));
  EXPECT_EQ(a.full(), want("text_delete", "update_hex"));

  Peer c(1), peer(9);
  insert(c, "content", 0, "abc");
  peer.apply(c.updates[0]);
  insert(c, "content", 3, "def");
  remove(c, "content", 0, 1);
  Bytes diff = c.doc.encode_state_as_update(StateVector{{1, 3}});
  EXPECT_EQ(hex(diff), want("diff_against_state_vector", "update_hex"));
  peer.apply(diff);
  EXPECT_EQ(peer.doc.get_text("content").to_string(), "bcdef");
}

TEST(LocalEditsTest, FormattingSequence) {
  Peer a(1);
  insert(a, "content", 0, "abc", attrs({{"a", Any::string("7,0")}}));
  EXPECT_EQ(a.full(), want("text_insert_with_attributes", "update_hex"));
  insert(a, "content", 3, "d");
  EXPECT_EQ(a.last(), want("text_plain_insert_inherits", "transaction_update_hex"));
  EXPECT_EQ(a.full(), want("text_plain_insert_inherits", "update_hex"));

  Peer b(1);
  insert(b, "content", 0, "hello world");
  format(b, "content", 0, 5, attrs({{"bold", Any::boolean(true)}}));
  EXPECT_EQ(b.last(), want("text_format_range", "transaction_update_hex"));
  EXPECT_EQ(b.full(), want("text_format_range", "update_hex"));
  format(b, "content", 1, 2, attrs({{"bold", Any::null()}}));
  EXPECT_EQ(b.last(), want("text_format_remove", "transaction_update_hex"));
  EXPECT_EQ(b.full(), want("text_format_remove", "update_hex"));
  insert(b, "content", 2, "Q", attrs({{"italic", Any::boolean(true)}}));
  EXPECT_EQ(b.last(), want("text_insert_attrs_negates_current", "transaction_update_hex"));
  EXPECT_EQ(b.full(), want("text_insert_attrs_negates_current", "update_hex"));
  insert(b, "content", 1, "Z", attrs({{"italic", Any::boolean(true)}}));
  EXPECT_EQ(b.last(), want("text_insert_attrs_inside_bold", "transaction_update_hex"));
  EXPECT_EQ(b.full(), want("text_insert_attrs_inside_bold", "update_hex"));

  Peer c(1);
  insert(c, "content", 0, "hello", attrs({{"bold", Any::boolean(true)}}));
  insert(c, "content", 2, "Z", attrs({{"italic", Any::boolean(true)}}));
  EXPECT_EQ(c.last(), want("text_insert_attrs_negate_bold", "transaction_update_hex"));
  EXPECT_EQ(c.full(), want("text_insert_attrs_negate_bold", "update_hex"));

  Peer d(1);
  insert(d, "content", 0, "ab");
  {
    Transaction t(d.doc);
    ASSERT_TRUE(d.doc.get_text("content")
                    .insert_embed(t, 1, parse_json("{\"image\":\"x.png\"}").value(),
                                  attrs({{"bold", Any::boolean(true)}}))
                    .ok());
  }
  EXPECT_EQ(d.full(), want("text_embed", "update_hex"));
  EXPECT_EQ(d.doc.get_text("content").length(), 3u);
}

TEST(LocalEditsTest, YataOriginChain) {
  Peer p4(4), p2(2), p3(3);
  insert(p4, "t", 0, "A");
  insert(p2, "t", 0, "B");
  p3.apply(p2.updates.back());
  insert(p3, "t", 1, "C");
  EXPECT_EQ(p4.last(), want("yata_origin_chain", "client4_update_hex"));
  EXPECT_EQ(p2.last(), want("yata_origin_chain", "client2_update_hex"));
  EXPECT_EQ(p3.last(), want("yata_origin_chain", "client3_update_hex"));
  std::vector<Bytes> all = {p4.updates[0], p2.updates[0], p3.updates[1]};
  for (Peer* p : {&p4, &p2, &p3}) {
    for (const Bytes& u : all)
      p->apply(u);
    EXPECT_EQ(p->doc.get_text("t").to_string(), "BCA");
    EXPECT_EQ(p->full(), want("yata_origin_chain", "update_hex"));
  }
}

TEST(LocalEditsTest, EmojiAndSurrogateSplits) {
  Peer a(1);
  insert(a, "content", 0, "\xF0\x9F\x8C\x8D");
  EXPECT_EQ(a.last(), want("text_emoji_then_insert_after", "first_update_hex"));
  insert(a, "content", 2, "x");
  EXPECT_EQ(a.last(), want("text_emoji_then_insert_after", "second_transaction_update_hex"));
  EXPECT_EQ(a.full(), want("text_emoji_then_insert_after", "update_hex"));
  insert(a, "content", 1, "M");
  EXPECT_EQ(a.full(), want("text_split_surrogate_pair", "update_hex"));
  EXPECT_EQ(a.doc.get_text("content").to_string(), "\xEF\xBF\xBDM\xEF\xBF\xBDx");

  Peer b(1);
  insert(b, "content", 0,
         "a\xF0\x9F\x8C\x8D"
         "b");
  EXPECT_EQ(hex(b.doc.encode_state_as_update(StateVector{{1, 2}})),
            want("diff_starting_inside_surrogate_pair", "update_hex"));

  // With byte offsets the same edits address UTF-8 positions, and positions inside a character
  // are refused without changing anything.
  Peer u(1, OffsetKind::Utf8);
  insert(u, "content", 0, "\xF0\x9F\x8C\x8D");
  insert(u, "content", 4, "x");
  EXPECT_EQ(u.full(), want("text_emoji_then_insert_after", "update_hex"));
  EXPECT_EQ(u.doc.get_text("content").length(), 5u);
  {
    Transaction t(u.doc);
    EXPECT_FALSE(u.doc.get_text("content").insert(t, 2, "M").ok());
    EXPECT_FALSE(u.doc.get_text("content").remove_range(t, 1, 1).ok());
    EXPECT_FALSE(u.doc.get_text("content").insert(t, 6, "M").ok());
  }
  EXPECT_EQ(u.full(), want("text_emoji_then_insert_after", "update_hex"));
  // A remote split inside the pair: byte length follows the replacement characters.
  Peer r(2, OffsetKind::Utf8);
  r.apply(unhex(want("text_split_surrogate_pair", "update_hex")));
  EXPECT_EQ(r.doc.get_text("content").length(), 8u);
  EXPECT_EQ(r.doc.get_text("content").to_string().size(), 8u);
}

TEST(LocalEditsTest, Maps) {
  Peer a(1);
  auto set = [](Peer& p, const char* root, const char* k, const Any& v) {
    Transaction t(p.doc);
    p.doc.get_map(root).set(t, k, v);
  };
  set(a, "map", "k", Any::string("v1"));
  set(a, "map", "k", Any::string("v2"));
  set(a, "map", "n", Any::number(42));
  EXPECT_EQ(a.full(), want("map_entries", "update_hex"));

  Peer c1(1), c2(2);
  set(c1, "m", "k", Any::string("from1"));
  set(c2, "m", "k", Any::string("from2"));
  EXPECT_EQ(c1.last(), want("map_concurrent_set", "client1_update_hex"));
  EXPECT_EQ(c2.last(), want("map_concurrent_set", "client2_update_hex"));
  Bytes u1 = c1.updates[0], u2 = c2.updates[0];
  c1.apply(u2);
  c2.apply(u1);
  for (Peer* p : {&c1, &c2}) {
    EXPECT_EQ(p->full(), want("map_concurrent_set", "update_hex"));
    EXPECT_EQ(p->doc.get_map("m").get("k")->as_string(), "from2");
  }

  Peer k(1);
  set(k, "m", "int", Any::number(7));
  set(k, "m", "neg", Any::number(-3));
  set(k, "m", "float", Any::number(1.5));
  set(k, "m", "double", Any::number(0.1));
  set(k, "m", "big", Any::number(2147483648.0));
  set(k, "m", "bool", Any::boolean(true));
  set(k, "m", "nul", Any::null());
  set(k, "m", "str", Any::string("é"));
  set(k, "m", "arr", Any::array({Any::number(1), Any::string("x"), Any::boolean(false)}));
  set(k, "m", "obj", Any::object({{"b", Any::number(1)}, {"a", Any::array()}}));
  set(k, "m", "bytes", Any::bytes({1, 2, 3}));
  EXPECT_EQ(k.full(), want("map_value_kinds", "update_hex"));
}

TEST(LocalEditsTest, XmlAndNestedTypes) {
  Peer a(1);
  XmlText txt;
  {
    Transaction t(a.doc);
    XmlElement p = a.doc.get_xml_fragment("xml").insert_element(t, 0, "p").value();
    p.set_attribute(t, "align", Any::string("center"));
    txt = p.insert_text(t, 0).value();
  }
  {
    Transaction t(a.doc);
    ASSERT_TRUE(txt.insert(t, 0, "hi").ok());
  }
  EXPECT_EQ(a.full(), want("xml_fragment_element_text", "update_hex"));
  EXPECT_EQ(a.doc.get_xml_fragment("xml").to_xml_string(), "<p align=\"center\">hi</p>");
  EXPECT_EQ(a.doc.get_xml_fragment("xml").descendants().size(), 2u);

  Peer h(1);
  {
    Transaction t(h.doc);
    detail::list_insert_type(h.doc, h.doc.get_xml_fragment("x").raw(), nullptr, nullptr,
                             TypeKind::XmlHook, "myhook");
  }
  EXPECT_EQ(h.full(), want("xml_hook_and_subdoc", "update_hex"));

  Peer l(3);
  {
    Transaction t(l.doc);
    Array list = l.doc.get_array("list");
    ASSERT_TRUE(list.insert(t, 0, {Any::number(1)}).ok());
    Type* nested = list.insert_type(t, 1, TypeKind::Map).value();
    ASSERT_TRUE(list.insert(t, 2, {Any::string("z")}).ok());
    (void)nested;
  }
  {
    Transaction t(l.doc);
    Map(l.doc.get_array("list").get_type(1)).set(t, "q", Any::string("w"));
  }
  EXPECT_EQ(l.full(), want("array_nested_map", "update_hex"));
}

TEST(LocalEditsTest, GarbageCollectionOfNestedTypes) {
  for (bool gc : {true, false}) {
    Peer p(5, OffsetKind::Utf16, gc);
    Type* arr = nullptr;
    {
      Transaction t(p.doc);
      arr = p.doc.get_map("m").set_type(t, "x", TypeKind::Array);
    }
    {
      Transaction t(p.doc);
      ASSERT_TRUE(Array(arr).insert(t, 0, {Any::number(1), Any::number(2), Any::number(3)}).ok());
    }
    {
      Transaction t(p.doc);
      ASSERT_TRUE(Array(arr).insert(t, 3, {Any::string("s")}).ok());
    }
    EXPECT_EQ(p.full(), want("gc_deleted_nested_type", "before_delete_update_hex"));
    {
      Transaction t(p.doc);
      p.doc.get_map("m").remove(t, "x");
    }
    EXPECT_EQ(p.full(), want("gc_deleted_nested_type", gc ? "update_hex" : "gc_off_update_hex"));
    EXPECT_FALSE(p.doc.get_map("m").contains("x"));
    // The handle outlives the deletion (and the collection): it reads as empty.
    EXPECT_EQ(Array(arr).length(), 0u);
    EXPECT_TRUE(Array(arr).values().empty());
  }
}

TEST(LocalEditsTest, PendingOutOfOrderAndSkips) {
  Peer a(1);
  insert(a, "t", 0, "ab");
  insert(a, "t", 2, "cd");
  remove(a, "t", 0, 1);
  const char* v = "pending_out_of_order";
  EXPECT_EQ(hex(a.updates[0]), want(v, "u1_hex"));
  EXPECT_EQ(hex(a.updates[1]), want(v, "u2_hex"));
  EXPECT_EQ(hex(a.updates[2]), want(v, "u3_hex"));
  Peer p(9);
  p.apply(a.updates[1]);
  EXPECT_EQ(hex(p.doc.encode_state_vector()), want(v, "state_vector_after_u2_hex"));
  EXPECT_EQ(p.doc.get_text("t").to_string(), "");
  EXPECT_TRUE(p.doc.has_pending());
  p.apply(a.updates[2]);
  EXPECT_EQ(hex(p.doc.encode_state_vector()), want(v, "state_vector_after_u3_hex"));
  EXPECT_EQ(p.full(), want(v, "full_state_while_pending_hex"));
  p.apply(a.updates[0]);
  EXPECT_FALSE(p.doc.has_pending());
  EXPECT_EQ(p.doc.get_text("t").to_string(), "bcd");
  EXPECT_EQ(p.full(), want(v, "update_hex"));
  EXPECT_EQ(hex(p.doc.encode_state_vector()), want(v, "state_vector_hex"));

  Peer s(1);
  insert(s, "t", 0, "ab");
  insert(s, "t", 2, "cd");
  insert(s, "t", 4, "ef");
  auto merged = merge_updates({s.updates[0], s.updates[2]});
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(hex(merged.value()), want("skip_struct_from_merge", "update_hex"));
  Peer q(9);
  q.apply(merged.value());
  EXPECT_EQ(q.doc.get_text("t").to_string(), "ab");
  EXPECT_EQ(hex(q.doc.encode_state_vector()), want("skip_struct_from_merge", "state_vector_hex"));
  q.apply(s.updates[1]);
  EXPECT_EQ(q.doc.get_text("t").to_string(), "abcdef");
  EXPECT_FALSE(q.doc.has_pending());
}

TEST(LocalEditsTest, ClientIdCollisionSwitchesId) {
  Peer a(7), b(7);
  insert(a, "t", 0, "x");
  EXPECT_EQ(a.last(), want("client_id_collision", "update_hex"));
  b.apply(a.updates[0]);
  EXPECT_NE(b.doc.client_id(), 7u);
  // Our own update echoed back changes nothing.
  a.apply(a.updates[0]);
  EXPECT_EQ(a.doc.client_id(), 7u);
}

// A fresh document whose id a loaded state already uses draws another before its own edits, and
// an edit made in the transaction that applied a colliding update goes out under the new id.
TEST(LocalEditsTest, IdTakenByAppliedStateIsRedrawnAtOnce) {
  Peer a(7);
  insert(a, "t", 0, "xy");
  Doc b(DocOptions{.client_id = 7});
  ASSERT_TRUE(b.apply_update(a.updates[0]).ok());
  EXPECT_NE(b.client_id(), 7u);
  EXPECT_FALSE(b.client_known(b.client_id()));

  Doc c(DocOptions{.client_id = 7});
  {
    Transaction t(c);
    auto u = decode_update(a.updates[0]);
    ASSERT_TRUE(u.ok());
    c.apply_update(std::move(u).value());
    ASSERT_TRUE(c.get_text("t").insert(t, 2, "z").ok());
  }
  EXPECT_EQ(c.get_text("t").to_string(), "xyz");
  StateVector sv = c.state_vector();
  EXPECT_EQ(sv[7], 2u);
  EXPECT_EQ(sv.size(), 2u);

  // A document that wrote under its id keeps it when a peer sends those edits back.
  Peer d(9);
  insert(d, "t", 0, "q");
  d.apply(d.updates[0]);
  d.apply(a.updates[0]);
  EXPECT_EQ(d.doc.client_id(), 9u);
}

// Only transactions that change something move the revision.
TEST(LocalEditsTest, RevisionCountsChangingTransactions) {
  Peer a(1);
  insert(a, "t", 0, "xy");
  Doc c(DocOptions{.client_id = 2});
  ASSERT_TRUE(c.apply_update(a.updates[0]).ok());
  const uint64_t rev = c.revision();
  { Transaction t(c); }
  ASSERT_TRUE(c.apply_update(a.updates[0]).ok());
  EXPECT_EQ(c.revision(), rev);
  {
    Transaction t(c);
    ASSERT_TRUE(c.get_text("t").remove_range(t, 0, 1).ok());
  }
  EXPECT_EQ(c.revision(), rev + 1);
}

// A change names only the clients it added structs to, whatever else the document holds: its
// event, its update and a mark spanning several transactions.
TEST(LocalEditsTest, ChangesNameOnlyTheClientsTheyTouched) {
  Peer a(1), b(2), c(3), peer(9);
  insert(a, "t", 0, "abcdef");
  b.apply(a.updates[0]);
  insert(b, "t", 6, "xy");
  for (Peer* p : {&c, &peer}) {
    p->apply(a.updates[0]);
    p->apply(b.updates.back());
  }
  std::vector<std::pair<StateVector, StateVector>> events;
  c.doc.observe_transaction(
      [&](const TransactionEvent& ev) { events.emplace_back(ev.before, ev.after); });
  const Doc::Since since(c.doc);
  {
    // Deletes others' text, splitting their items, and types one letter of its own.
    Transaction t(c.doc);
    ASSERT_TRUE(c.doc.get_text("t").remove_range(t, 1, 3).ok());
    ASSERT_TRUE(c.doc.get_text("t").insert(t, 0, "Z").ok());
  }
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, (StateVector{{3, 0}}));
  EXPECT_EQ(events[0].second, (StateVector{{3, 1}}));
  auto carried = update_state_vector(c.updates.back());
  ASSERT_TRUE(carried.ok());
  EXPECT_EQ(carried.value(), (StateVector{{3, 1}}));
  peer.apply(c.updates.back());
  EXPECT_EQ(peer.doc.get_text("t").to_string(), "Zaefxy");

  insert(b, "t", 8, "!");
  c.apply(b.updates.back());
  EXPECT_EQ(since.before(), (StateVector{{2, 2}, {3, 0}}));
  EXPECT_EQ(events.back().first, (StateVector{{2, 2}}));
  EXPECT_EQ(c.doc.get_text("t").to_string(), "Zaefxy!");

  // Marks read inside a transaction start where they were made, not where the transaction began.
  Transaction t(c.doc);
  const Doc::SinceInTxn at_start(c.doc);
  ASSERT_TRUE(c.doc.get_text("t").insert(t, 0, "A").ok());
  const Doc::SinceInTxn midway(c.doc);
  ASSERT_TRUE(c.doc.get_text("t").insert(t, 0, "B").ok());
  EXPECT_EQ(at_start.before(), (StateVector{{3, 1}}));
  EXPECT_EQ(midway.before(), (StateVector{{3, 2}}));
}

TEST(LocalEditsTest, ChangesCountEditsOfATypesOwnContent) {
  Peer a(1, OffsetKind::Utf8);
  XmlElement p;
  XmlText x;
  {
    Transaction t(a.doc);
    p = a.doc.get_xml_fragment("x").push_element(t, "p");
    x = p.push_text(t);
    ASSERT_TRUE(x.insert(t, 0, "hello").ok());
  }
  Peer b(2, OffsetKind::Utf8);
  b.apply(a.doc.encode_state_as_update());
  XmlElement bp(b.doc.get_xml_fragment("x").children()[0].raw());
  XmlText bx(bp.children()[0].raw());
  const uint64_t el = bp.changes(), text = bx.changes();

  // Reads, an update already held and edits elsewhere leave the count alone.
  (void)bx.delta();
  (void)bp.get_attribute("a");
  b.apply(a.doc.encode_state_as_update());
  {
    Transaction t(b.doc);
    b.doc.get_xml_fragment("x").push_element(t, "q");
  }
  EXPECT_EQ(bx.changes(), text);
  EXPECT_EQ(bp.changes(), el);

  // Local and remote inserts, formatting and deletions each move it; so does an attribute.
  auto moved = [&](auto edit) {
    const uint64_t before = bx.changes();
    edit();
    return bx.changes() > before;
  };
  EXPECT_TRUE(moved([&] {
    Transaction t(b.doc);
    ASSERT_TRUE(bx.insert(t, 5, "!").ok());
  }));
  EXPECT_TRUE(moved([&] {
    Transaction t(b.doc);
    ASSERT_TRUE(bx.format(t, 0, 2, attrs({{"b", Any::boolean(true)}})).ok());
  }));
  EXPECT_TRUE(moved([&] {
    Transaction t(b.doc);
    ASSERT_TRUE(bx.remove_range(t, 0, 1).ok());
  }));
  EXPECT_TRUE(moved([&] {
    const StateVector sv = a.doc.state_vector();
    Transaction t(a.doc);
    ASSERT_TRUE(x.format(t, 1, 1, attrs({{"i", Any::boolean(true)}})).ok());
    t.commit();
    b.apply(a.doc.encode_state_as_update(sv));
  }));
  EXPECT_TRUE(moved([&] {
    const StateVector sv = a.doc.state_vector();
    Transaction t(a.doc);
    ASSERT_TRUE(x.remove_range(t, 4, 1).ok());
    t.commit();
    b.apply(a.doc.encode_state_as_update(sv));
  }));
  EXPECT_EQ(bp.changes(), el);
  {
    Transaction t(b.doc);
    bp.set_attribute(t, "a", Any::string("1"));
  }
  EXPECT_GT(bp.changes(), el);
}

TEST(SyncTest, FramesAsThePeerWritesThem) {
  Peer empty(2);
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::step1(empty.doc.encode_state_vector()))),
            want("sync_step1_frame", "frame_hex"));
  Peer server(1);
  insert(server, "content", 0, "abc");
  auto step1 = decode_sync_messages(unhex(want("sync_step1_frame", "frame_hex")));
  ASSERT_TRUE(step1.ok());
  ASSERT_EQ(step1->size(), 1u);
  Bytes reply = encode_sync_message(
      SyncMessage::step2(server.doc.encode_state_as_update((*step1)[0].payload).value()));
  EXPECT_EQ(hex(reply), want("sync_step2_frame", "frame_hex"));
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::step1(server.doc.encode_state_vector()))),
            want("sync_step1_frame_nonempty", "frame_hex"));
  empty.apply((*decode_sync_messages(reply))[0].payload);
  insert(empty, "content", 3, "!");
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::update(empty.updates.back()))),
            want("sync_update_frame", "frame_hex"));

  std::string state = "{\"user\":{\"name\":\"alice\",\"color\":\"#ff0000\"}}";
  Bytes aw = encode_awareness_update({{1, 1, state}});
  EXPECT_EQ(hex(aw), want("awareness_frame_one_client", "awareness_update_hex"));
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::awareness(aw))),
            want("awareness_frame_one_client", "frame_hex"));
  EXPECT_EQ(
      hex(encode_sync_message(SyncMessage::awareness(encode_awareness_update({{1, 2, "null"}})))),
      want("awareness_frame_removal", "frame_hex"));
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::query_awareness())),
            want("query_awareness_frame", "frame_hex"));
  EXPECT_EQ(hex(encode_sync_message(SyncMessage::permission_denied("denied"))),
            want("auth_permission_denied_frame", "frame_hex"));

  // Several messages back to back, read in order; custom messages keep their tag.
  Bytes many;
  for (const auto& m : {SyncMessage::step1({0}), SyncMessage::query_awareness(),
                        SyncMessage{SyncMessage::Kind::Custom, {1, 2}, 7, {}}}) {
    Bytes b = encode_sync_message(m);
    many.insert(many.end(), b.begin(), b.end());
  }
  auto all = decode_sync_messages(many);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ((*all)[2].tag, 7u);
  for (const char* bad : {"0003", "00", "0001ff", "01", "0200"})
    EXPECT_FALSE(decode_sync_messages(unhex(bad)).ok()) << bad;
  auto aw_back = decode_awareness_update(aw);
  ASSERT_TRUE(aw_back.ok());
  EXPECT_EQ((*aw_back)[0].state_json, state);
}

TEST(BadInputTest, RejectedUpdatesChangeNothing) {
  Peer a(1);
  insert(a, "t", 0, "hello");
  std::string before = a.full();
  Bytes good = unhex(want("text_concurrent_insert_middle", "client2_update_hex"));
  struct Case {
    std::string hex;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"0101020004", "truncated struct"},
      {"010102000b0101740100", "content ref 11"},
      {"010102000401017401610102", "truncated delete set"},
      {"01010200040101740000", "zero-length string"},
      {"0101020084020001610000", "origin in its own future"},
      {"01010200060101740161017b00", "bad JSON format value"},
      {"010102000401017402c32800", "invalid UTF-8"},
      {"01010200070101740900", "type ref 9"},
  };
  for (const auto& c : cases) {
    Bytes b = unhex(c.hex);
    EXPECT_FALSE(a.doc.apply_update(b).ok()) << c.why;
    EXPECT_EQ(a.full(), before) << c.why;
  }
  // Trailing bytes after the delete set are ignored, as the peer does.
  Bytes trailing = unhex("0000ffff");
  EXPECT_TRUE(a.doc.apply_update(trailing).ok());
  (void)good;
}

// What decoding may take in memory is bounded by the update's size: values and structs that
// would take more are refused whole, with a message that says so, and the document is unchanged
// and takes the next update.
TEST(BadInputTest, UpdatesThatWouldTakeTooMuchMemoryChangeNothing) {
  using testing::any_payload;
  using testing::update_of;
  constexpr size_t kMany = 200'000;
  Encoder undefineds;  // one array value of one-byte undefineds
  undefineds.write_u8(117);
  undefineds.write_var_uint(kMany);
  for (size_t i = 0; i < kMany; ++i)
    undefineds.write_u8(127);
  std::vector<Bytes> deep_embeds;  // JSON nested to the limit, two bytes a level
  for (int i = 0; i < 60; ++i) {
    Encoder e;
    e.write_var_string(std::string(kMaxValueDepth, '[') + std::string(kMaxValueDepth, ']'));
    deep_embeds.push_back(e.take());
  }
  const struct {
    Bytes update;
    const char* what;
  } cases[] = {
      {update_of(1, std::vector<Bytes>(kMany, Bytes{1})), "structs of one deleted clock"},
  };
  Peer a(1);
  insert(a, "t", 0, "hello");
  const std::string before = a.full();
  for (const auto& c : cases) {
    const Status st = a.doc.apply_update(c.update);
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_EQ(st.message(), "update of " + std::to_string(c.update.size()) +
                                " bytes would take more than 50 times its size in memory")
        << c.what;
    EXPECT_EQ(a.full(), before) << c.what;
  }
  // Values are kept compact: JSON nested to the limit, and lists of one-byte values (in one
  // value or as many), are taken.
  ASSERT_TRUE(a.doc.apply_update(update_of(5, deep_embeds)).ok());
  ASSERT_TRUE(a.doc.apply_update(update_of(8, {any_payload({undefineds.take()})}, 6)).ok());
  ASSERT_TRUE(
      a.doc.apply_update(update_of(8, {any_payload(std::vector<Bytes>(kMany, Bytes{126}))}, 7))
          .ok());
  EXPECT_EQ(a.doc.get_text("t").length(), 5 + 60 + 1 + kMany);
}

// One update holding a chain of n one-character items, each sent as a struct of its own with the
// item before it as origin (as a peer may send them): applying merges them into one run.
Bytes unmerged_chain(int n, uint64_t client) {
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(uint64_t(n));
  e.write_var_uint(client);
  e.write_var_uint(0);
  for (int k = 0; k < n; ++k) {
    if (k == 0) {
      e.write_u8(4);  // string content, parent named below
      e.write_var_uint(1);
      e.write_var_string("t");
    } else {
      e.write_u8(0x80 | 4);  // string content after an origin
      e.write_var_uint(client);
      e.write_var_uint(uint64_t(k - 1));
    }
    e.write_var_string("a");
  }
  e.write_var_uint(0);  // no deletions
  return e.take();
}

// Applying a long chain takes memory in proportion to it. Measured in a child process whose peak
// resident size starts from what it holds before the apply, under an address-space cap so that a
// regression fails the child instead of the machine.
TEST(MemoryTest, ApplyingALongChainTakesLinearMemory) {
  constexpr int kItems = 80'000;
  constexpr long kBudget = 100L << 20;
  const Bytes update = unmerged_chain(kItems, 123456789);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Doc doc;
    doc.get_text("t");
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
    const long base = status_bytes("VmRSS:");
    const rlimit cap{rlim_t(status_bytes("VmSize:") + 4 * kBudget),
                     rlim_t(status_bytes("VmSize:") + 4 * kBudget)};
    setrlimit(RLIMIT_AS, &cap);
    const bool applied = doc.apply_update(update).ok();
    const long grown = status_bytes("VmHWM:") - base;
    const bool whole = doc.get_text("t").to_string() == std::string(kItems, 'a');
    std::fprintf(stderr, "applied %d whole %d peak %ld bytes above the document\n", applied, whole,
                 grown);
    _exit(applied && whole && base > 0 && grown < kBudget ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// One string struct of `client` at `clock`: in text "t" at its start, or after `origin`, or
// before `right_origin`.
Bytes string_struct(uint64_t client, uint64_t clock, const std::string& text,
                    std::optional<ID> origin, std::optional<ID> right_origin) {
  Encoder e;
  e.write_var_uint(1);
  e.write_var_uint(1);
  e.write_var_uint(client);
  e.write_var_uint(clock);
  e.write_u8(uint8_t((origin ? 0x80 : 0) | (right_origin ? 0x40 : 0) | 4));
  for (const auto& id : {origin, right_origin}) {
    if (!id) continue;
    e.write_var_uint(id->client);
    e.write_var_uint(id->clock);
  }
  if (!origin && !right_origin) {
    e.write_var_uint(1);
    e.write_var_string("t");
  }
  e.write_var_string(text);
  e.write_var_uint(0);
  return e.take();
}

// What the heap holds in use.
size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A struct sent again with a little new text after what is known keeps only that text while it
// waits for a missing item: the document holds what it counts as held, not the known text the
// struct came with. Once the item arrives, the waiting tails join the text in order.
TEST(MemoryTest, APartlyKnownStructWaitsWithItsNewTextOnly) {
  constexpr uint64_t kClient = 4242;
  const std::string known(1 << 20, 'k');
  Doc doc;
  ASSERT_TRUE(doc.apply_update(string_struct(kClient, 0, known, {}, {})).ok());
  const size_t before = heap_in_use();
  for (size_t k = 1; k <= 20; ++k) {
    const Bytes again = string_struct(kClient, 0, known + std::string(16 + k, 'n'), {}, ID{999, 0});
    ASSERT_TRUE(doc.apply_update(again).ok());
  }
  ASSERT_GT(doc.held_memory(), 0u);
  EXPECT_LT(heap_in_use() - before, 2 * doc.held_memory() + (64 << 10)) << doc.held_memory();
  ASSERT_TRUE(doc.apply_update(string_struct(999, 0, "z", ID{kClient, known.size() - 1}, {})).ok());
  EXPECT_EQ(doc.held_memory(), 0u);
  EXPECT_EQ(doc.get_text("t").to_string(), known + std::string(36, 'n') + "z");
}

// The pieces a text is split into keep their buffers alive only while they cover a good part
// of them: what the heap holds stays within a small multiple of the text left (plus its structs),
// however the edits fell. Each shape is a client's edits, taken by a document counting in UTF-8
// as the co-editing server does.
TEST(MemoryTest, SplitTextHoldsASmallMultipleOfWhatIsLeft) {
  struct Shape {
    const char* what;
    std::function<void(Peer&)> edit;
  };
  const std::string line = "\xF0\x9F\x98\x80 a line of the text\n";
  const uint64_t units = utf16_length(line);
  std::string text;
  while (text.size() < (2 << 20))
    text += line;
  const uint64_t lines = text.size() / line.size();
  const Shape shapes[] = {
      {"a few characters left every 16 KB",
       [&](Peer& p) {
         for (uint64_t at = lines * units; at > 16384; at -= 16384)
           remove(p, "t", at - 16384 + 16, 16384 - 16);
       }},
      {"top to bottom, each plain split followed by one between the halves of a pair",
       [&](Peer& p) {
         for (uint64_t k = 0; k < 300; ++k) {
           const uint64_t at = k * (lines / 300) * units + 2 * k;
           insert(p, "t", at, "n");
           insert(p, "t", at + 2, "s");
         }
       }},
  };
  for (const Shape& shape : shapes) {
    Peer client(1);
    insert(client, "t", 0, text);
    shape.edit(client);
    Doc server(DocOptions{.client_id = 2, .offset_kind = OffsetKind::Utf8});
    const size_t before = heap_in_use();
    for (const Bytes& u : client.updates)
      ASSERT_TRUE(server.apply_update(u).ok());
    const std::string left = server.get_text("t").to_string();
    EXPECT_EQ(left, client.doc.get_text("t").to_string()) << shape.what;
    EXPECT_LT(heap_in_use() - before, 4 * left.size() + (256 << 10)) << shape.what;
  }
}

TEST(TextTest, DeltaAndLengths) {
  Peer a(1);
  insert(a, "content", 0, "hello world");
  format(a, "content", 0, 5, attrs({{"bold", Any::boolean(true)}}));
  remove(a, "content", 3, 4);  // removes "lo w" across the end of the bold run
  auto d = a.doc.get_text("content").delta();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].text, "hel");
  EXPECT_EQ(d[1].text, "orld");
  EXPECT_TRUE(d[1].attributes.empty());
  // Formatting past the end pads with newlines inside the range.
  format(a, "content", 5, 3, attrs({{"i", Any::boolean(true)}}));
  EXPECT_EQ(a.doc.get_text("content").to_string(), "helorld\n");
  Peer b(2);
  b.apply(a.doc.encode_state_as_update());
  EXPECT_EQ(b.doc.get_text("content").delta(), a.doc.get_text("content").delta());
}

// A text's delta with neighbouring runs of equal attributes joined: what a reader sees, however
// many format items set the same value.
std::vector<std::pair<std::string, Attrs>> joined_runs(const Text& text) {
  std::vector<std::pair<std::string, Attrs>> out;
  for (const DeltaOp& op : text.delta()) {
    if (!out.empty() && out.back().second == op.attributes)
      out.back().first += op.text;
    else
      out.emplace_back(op.text, op.attributes);
  }
  return out;
}

// Formatting that deletes no format item reads as formatting that cleans up after itself, for a
// range inside a run, across runs, inside and up to a run of its own value, and to the text's end.
TEST(TextTest, FormattingThatDeletesNothingReadsAsCleaningUp) {
  struct Case {
    const char* name;
    uint64_t index, len;
  };
  const Case cases[] = {{"inside one run", 1, 1},
                        {"across runs", 0, 10},
                        {"ending where its value starts", 6, 2},
                        {"over another value", 3, 3},
                        {"inside its own value", 8, 1},
                        {"to the end", 4, 7}};
  const Attrs mine = attrs({{"a", Any::string("A")}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer base(1);
    insert(base, "t", 0, "0123456789x");
    format(base, "t", 3, 3, attrs({{"a", Any::string("B")}}));
    format(base, "t", 8, 2, mine);
    Peer kept(2), cleaned(3);
    kept.apply(base.doc.encode_state_as_update());
    cleaned.apply(base.doc.encode_state_as_update());
    format(cleaned, "t", c.index, c.len, mine);
    {
      Transaction t(kept.doc);
      Text::Cursor from;
      ASSERT_TRUE(kept.doc.get_text("t")
                      .format_from(t, from, c.index, c.len, mine, Text::FormatRemoves::None)
                      .ok());
      EXPECT_TRUE(kept.doc.txn()->ds.empty());
    }
    EXPECT_EQ(joined_runs(kept.doc.get_text("t")), joined_runs(cleaned.doc.get_text("t")));
  }
}

// Formatting that deletes nothing restores the value in force right after the range's last
// character, not past the deleted items after it: text another replica typed at the same time
// after one of those items, where the range's value never stood, reads what stood there.
TEST(TextTest, FormattingThatDeletesNothingEndsRightAfterItsRange) {
  const Attrs host = attrs({{"a", Any::string("H")}});
  Peer base(9);
  insert(base, "t", 0, "bc", host);
  Peer z(1), y(2), server(uint64_t{1} << 40);
  for (Peer* p : {&z, &y, &server})
    p->apply(base.doc.encode_state_as_update());
  insert(z, "t", 1, "Z");  // between b and c
  insert(y, "t", 1, "y");  // there too, ordered after Z
  remove(y, "t", 1, 1);
  // The server stamps Z (it holds y deleted) while y's typist goes on after its deleted y.
  server.apply(z.doc.encode_state_as_update());
  server.apply(y.doc.encode_state_as_update());
  ASSERT_EQ(server.doc.get_text("t").to_string(), "bZc");
  {
    Transaction t(server.doc);
    Text::Cursor from;
    ASSERT_TRUE(
        server.doc.get_text("t")
            .format_from(t, from, 1, 1, attrs({{"a", Any::string("Z")}}), Text::FormatRemoves::None)
            .ok());
  }
  insert(y, "t", 1, "q");
  server.apply(y.doc.encode_state_as_update());
  ASSERT_EQ(server.doc.get_text("t").to_string(), "bZqc");
  const std::vector<std::pair<std::string, Attrs>> want = {
      {"b", host}, {"Z", attrs({{"a", Any::string("Z")}})}, {"qc", host}};
  EXPECT_EQ(joined_runs(server.doc.get_text("t")), want);
}

// Formatting that deletes nothing puts its formats right before the range's first character,
// past a format of another key before it: a format another replica puts after the character
// before at the same time then cannot come between them and that character.
TEST(TextTest, FormattingThatDeletesNothingStartsRightBeforeItsRange) {
  const Attrs host = attrs({{"a", Any::string("H")}});
  Peer base(9);
  insert(base, "t", 0, "pZ", host);
  format(base, "t", 1, 1, attrs({{"n", Any::string("x")}}));
  Peer left(uint64_t{1} << 40), right(uint64_t{1} << 41);
  left.apply(base.doc.encode_state_as_update());
  right.apply(base.doc.encode_state_as_update());
  for (auto [p, at, value] : {std::tuple{&left, 1, "T"}, std::tuple{&right, 0, "P"}}) {
    Transaction t(p->doc);
    Text::Cursor from;
    ASSERT_TRUE(p->doc.get_text("t")
                    .format_from(t, from, at, 1, attrs({{"a", Any::string(value)}}),
                                 Text::FormatRemoves::None)
                    .ok());
  }
  left.apply(right.doc.encode_state_as_update());
  right.apply(left.doc.encode_state_as_update());
  const std::vector<std::pair<std::string, Attrs>> want = {
      {"p", attrs({{"a", Any::string("P")}})},
      {"Z", attrs({{"a", Any::string("T")}, {"n", Any::string("x")}})}};
  EXPECT_EQ(joined_runs(left.doc.get_text("t")), want);
  EXPECT_EQ(joined_runs(right.doc.get_text("t")), want);
}

// What waits for missing items is accounted as it is parked and released, and foreseen without
// applying anything: each step's forecast equals what the document then holds, in bytes and in
// memory.
TEST(HeldBytesTest, ForecastMatchesWhatIsHeld) {
  Peer a(1);
  insert(a, "t", 0, "aa");
  insert(a, "t", 2, "bb");
  const Bytes a1 = a.updates[0], a2 = a.updates[1], a_whole = a.doc.encode_state_as_update();
  Peer b(2);
  b.apply(a1);
  insert(b, "t", 1, "x");
  const Bytes b1 = b.updates.back();  // needs a1
  Peer c(3);
  c.apply(a1);
  remove(c, "t", 0, 1);
  const Bytes c_del = c.updates.back();  // deletes a clock of a1

  struct Step {
    std::vector<Bytes> payload;
    bool held;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a gap in the sender's clocks", {{{a2}, true}, {{a1}, false}}},
      {"a dependency on another client", {{{b1}, true}, {{b1}, true}, {{a2}, true}, {{a1}, false}}},
      {"deletions of unknown clocks", {{{c_del}, true}, {{a1}, false}}},
      {"released in the same payload", {{{a2, b1, a1}, false}}},
      {"released by a whole state", {{{a2, b1}, true}, {{a_whole}, false}}},
      {"waiting on what waits", {{{b1, c_del}, true}, {{a2}, true}, {{a1}, false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Doc doc(DocOptions{.client_id = 9});
    uint64_t before = 0;
    for (const Step& step : k.steps) {
      std::vector<Update> updates;
      for (const Bytes& u : step.payload)
        updates.push_back(decode_update(u).value());
      std::vector<const Update*> view;
      for (const Update& u : updates)
        view.push_back(&u);
      const uint64_t forecast = doc.held_bytes_after(view);
      const uint64_t memory = doc.held_after(view).memory;
      EXPECT_EQ(doc.held_bytes(), before);  // foreseeing changes nothing
      for (Update& u : updates)
        doc.apply_update(std::move(u));
      EXPECT_EQ(doc.held_bytes(), forecast);
      EXPECT_EQ(doc.held_memory(), memory);
      EXPECT_EQ(doc.held_bytes() > 0, step.held);
      EXPECT_EQ(doc.has_pending(), step.held);
      before = doc.held_bytes();
    }
  }
}

// What loading a document's state meets is measured by walking the document and bounded ahead
// of each update: the measure is what a load of the encoded state charges at least, and the bound
// taken before an update is never below the measure after it (splits, deletions, held structs
// released and maps included), so a document that checks the bound never keeps a state its load
// refuses.
TEST(FootprintTest, TheBoundAheadOfAnUpdateCoversTheStateAfterIt) {
  auto load_charge = [](const Bytes& state) {
    MemoryBudget budget;
    EXPECT_TRUE(decode_update(state, budget, state.size()).ok());
    return UINT64_MAX - budget.left();
  };
  Peer server(1), writer(2), other(3);
  insert(writer, "t", 0, std::string(4000, 'a'));
  insert(writer, "t", 100, "middle");        // splits the run
  remove(writer, "t", 50, 2000);             // a deletion across the split
  insert(other, "t", 0, "before anything");  // another client
  {
    Transaction t(writer.doc);
    Map m = writer.doc.get_map("m");
    for (int i = 0; i < 300; ++i)
      m.set(t, "k" + std::to_string(i), Any::number(i));
  }
  // Every update in turn, with the first one last so that the others wait for it first.
  std::vector<Bytes> updates(writer.updates.begin() + 1, writer.updates.end());
  updates.push_back(other.updates.back());
  updates.push_back(writer.updates.front());
  // Then edits against the whole run, made once the writer has everything.
  writer.apply(other.updates.back());
  for (int i = 0; i < 20; ++i)
    insert(writer, "t", uint64_t(37 * i), "x");
  remove(writer, "t", 10, 900);
  updates.insert(updates.end(), writer.updates.end() - 21, writer.updates.end());

  for (size_t i = 0; i < updates.size(); ++i) {
    auto decoded = decode_update(updates[i]);
    ASSERT_TRUE(decoded.ok());
    const Update* const one[] = {&decoded.value()};
    const Doc::Footprint bound = server.doc.footprint_after(one);
    server.doc.apply_update(std::move(decoded).value());
    ASSERT_TRUE(server.doc.footprint_known()) << i;
    const Doc::Footprint kept = server.doc.footprint_after({});  // the bound kept, not measured
    const Doc::Footprint measured = server.doc.footprint();
    const Bytes state = server.doc.encode_state_as_update();
    // Held structs count with the splits they may make once they land.
    if (!server.doc.has_pending()) {
      EXPECT_EQ(measured.bytes, state.size()) << i;
    }
    EXPECT_GE(measured.bytes, state.size()) << i;
    EXPECT_GE(measured.memory, load_charge(state)) << i;
    for (const Doc::Footprint& f : {bound, kept}) {
      EXPECT_GE(f.bytes, measured.bytes) << i;
      EXPECT_GE(f.memory, measured.memory) << i;
    }
  }
  EXPECT_EQ(server.doc.get_text("t").to_string(), writer.doc.get_text("t").to_string());
  EXPECT_FALSE(server.doc.has_pending());
  // The server's own edits keep the bound too: inserts that split, formatting, deletions.
  insert(server, "t", 7, "local");
  format(server, "t", 3, 40, attrs({{"bold", Any::boolean(true)}}));
  remove(server, "t", 20, 30);
  const Doc::Footprint kept = server.doc.footprint_after({});
  const Doc::Footprint measured = server.doc.footprint();
  EXPECT_GE(kept.bytes, measured.bytes);
  EXPECT_GE(kept.memory, measured.memory);
}

// The least a state may have shrunk to since it was measured stays below it whatever is deleted
// or collected: text, a type with its children, values a key overwrote.
TEST(FootprintTest, TheSizeFloorStaysBelowTheStateAsItShrinks) {
  Peer p(2);
  insert(p, "t", 0, std::string(3000, 'a'));
  for (int i = 0; i < 50; ++i)
    insert(p, "t", uint64_t(60 * i), "b");
  {
    Transaction t(p.doc);
    Map m = p.doc.get_map("m");
    for (int v = 0; v < 20; ++v)
      m.set(t, "k", Any::string(std::string(40, char('a' + v))));
    Type* list = m.set_type(t, "list", TypeKind::Array);
    std::vector<Any> values;
    for (int i = 0; i < 400; ++i)
      values.push_back(Any::number(i));
    ASSERT_TRUE(Array(list).insert(t, 0, values).ok());
  }
  (void)p.doc.footprint();
  auto floor_holds = [&] {
    EXPECT_LE(p.doc.footprint_size_floor(), p.doc.encode_state_as_update().size());
  };
  floor_holds();
  remove(p, "t", 0, 2000);
  floor_holds();
  {
    Transaction t(p.doc);
    p.doc.get_map("m").remove(t, "list");
    p.doc.get_map("m").remove(t, "k");
  }
  floor_holds();
  remove(p, "t", 0, p.doc.get_text("t").length());
  floor_holds();
}

// Structs that arrive deleted (a peer's state sent whole carries what it deleted as deleted
// content; a peer may send collected structs) enter the delete set of the state as well: one
// range each where they alternate with kept ones. The bound kept after them covers those ranges.
TEST(FootprintTest, StructsThatArriveDeletedAreBoundedWithTheirRanges) {
  Peer typist(2);
  for (int i = 0; i < 200; ++i)
    insert(typist, "t", uint64_t(i), "x");
  for (int i = 0; i < 100; ++i)
    remove(typist, "t", uint64_t(i), 1);
  Encoder enc;  // client 4: a collected struct, then a character in "t", a hundred times
  for (uint64_t v : {uint64_t{1}, uint64_t{200}, uint64_t{4}, uint64_t{0}})
    enc.write_var_uint(v);
  for (uint64_t i = 0; i < 100; ++i) {
    enc.write_u8(0);  // GC
    enc.write_var_uint(1);
    enc.write_u8(4);  // a string, its parent named
    enc.write_var_uint(1);
    enc.write_var_string("t");
    enc.write_var_string("y");
  }
  enc.write_var_uint(0);
  for (const Bytes& u : {typist.doc.encode_state_as_update(), enc.take()}) {
    SCOPED_TRACE(u.size());
    Peer server(1);
    (void)server.doc.footprint();
    server.apply(u);
    const Bytes state = server.doc.encode_state_as_update();
    MemoryBudget budget;
    ASSERT_TRUE(decode_update(state, budget, state.size()).ok());
    const Doc::Footprint kept = server.doc.footprint_after({});
    EXPECT_GE(kept.bytes, state.size());
    EXPECT_GE(kept.memory, UINT64_MAX - budget.left());
  }
}

}  // namespace
}  // namespace vantrel::crdt
