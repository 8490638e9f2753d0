// Interop with the reference peer (yjs on node, driven over stdin/stdout): round trips both
// ways, identical edits giving identical bytes, concurrent edits converging, out-of-order
// delivery, formatting, XML, surrogate pairs, and a full y-sync handshake with awareness.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "platform/crdt/doc.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/peer_json.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {
namespace {

using json = nlohmann::ordered_json;
using testing::any_json;
using testing::attrs_json;
using testing::delta_json;
using testing::hex;
using testing::status_bytes;
using testing::unhex;

// One random text edit, in UTF-16 units (positions may fall inside surrogate pairs).
struct Edit {
  enum Kind { Insert, InsertAttrs, Delete, Format } kind = Insert;
  uint64_t index = 0, len = 0;
  std::string text;
  Attrs attrs;
};

// Moves a UTF-16 position that falls between the halves of a surrogate pair past the pair.
uint64_t snap(const std::string& text, uint64_t unit) {
  bool inside = false;
  utf8_offset_of_unit(text, unit, &inside);
  return inside ? unit + 1 : unit;
}

Edit random_edit(std::mt19937& rng, uint64_t length) {
  static const char* pieces[] = {
      "a", "bc", "hello ", "\xC3\xA9", "\xF0\x9F\x8C\x8D", "\n", "xyz\xF0\x9F\x8E\x89", "Q"};
  static const std::vector<Attrs> attr_sets = {
      {{"bold", Any::boolean(true)}},
      {{"bold", Any::null()}},
      {{"italic", Any::boolean(true)}, {"bold", Any::boolean(true)}},
      {{"a", Any::string("7,0")}},
      {{"a", Any::string("5,2")}},
      {{"a", Any::null()}},
  };
  Edit e;
  int pick = int(rng() % 10);
  if (length == 0 || pick < 4) {
    e.kind = (rng() % 2) ? Edit::Insert : Edit::InsertAttrs;
  } else if (pick < 7) {
    e.kind = Edit::Delete;
  } else {
    e.kind = Edit::Format;
  }
  e.index = length == 0 ? 0 : rng() % (length + 1);
  e.text = pieces[rng() % 8];
  e.attrs = attr_sets[rng() % attr_sets.size()];
  if (e.kind == Edit::Delete || e.kind == Edit::Format) {
    if (e.index == length) e.index = length - 1;
    e.len = 1 + rng() % std::min<uint64_t>(5, length - e.index);
  }
  return e;
}

// A random edit whose positions fall on character boundaries of `text`. Splitting a pair where
// no struct is inserted (the end of a format that changes nothing) is local to the editor, so
// replicas that must end up identical avoid it.
Edit boundary_edit(std::mt19937& rng, const std::string& text) {
  uint64_t length = utf16_length(text);
  Edit e = random_edit(rng, length);
  e.index = snap(text, e.index);
  if (e.kind == Edit::Delete || e.kind == Edit::Format) {
    if (e.index >= length) return boundary_edit(rng, text);
    e.len = snap(text, std::min(length, e.index + e.len)) - e.index;
  }
  return e;
}

void apply_ours(Doc& doc, const char* name, const Edit& e) {
  Transaction t(doc);
  Text text = doc.get_text(name);
  Status s;
  switch (e.kind) {
    case Edit::Insert:
      s = text.insert(t, e.index, e.text);
      break;
    case Edit::InsertAttrs:
      s = text.insert(t, e.index, e.text, e.attrs);
      break;
    case Edit::Delete:
      s = text.remove_range(t, e.index, e.len);
      break;
    case Edit::Format:
      s = text.format(t, e.index, e.len, e.attrs);
      break;
  }
  ASSERT_TRUE(s.ok()) << s.message();
}

json peer_edit(const std::string& id, const char* name, const Edit& e) {
  switch (e.kind) {
    case Edit::Insert:
      return {{"op", "insert"}, {"id", id}, {"name", name}, {"index", e.index}, {"text", e.text}};
    case Edit::InsertAttrs:
      return {{"op", "insert"},   {"id", id},       {"name", name},
              {"index", e.index}, {"text", e.text}, {"attrs", attrs_json(e.attrs)}};
    case Edit::Delete:
      return {{"op", "delete"}, {"id", id}, {"name", name}, {"index", e.index}, {"length", e.len}};
    case Edit::Format:
      return {{"op", "format"},   {"id", id},        {"name", name},
              {"index", e.index}, {"length", e.len}, {"attrs", attrs_json(e.attrs)}};
  }
  return {};
}

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  json call(const json& cmd) {
    json r = peer_.call(cmd);
    EXPECT_TRUE(r.value("ok", false)) << cmd.dump() << " -> " << r.dump();
    return r;
  }
  void new_peer(const std::string& id, uint64_t client) {
    call({{"op", "new"}, {"id", id}, {"client", client}});
  }
  void send(const std::string& id, ByteView update) {
    call({{"op", "apply"}, {"id", id}, {"update", hex(update)}});
  }
  std::vector<Bytes> take(const std::string& id) {
    std::vector<Bytes> out;
    json r = call({{"op", "take_updates"}, {"id", id}});
    for (const auto& u : r["updates"])
      out.push_back(unhex(u.get<std::string>()));
    return out;
  }
  Bytes peer_state(const std::string& id) {
    return unhex(call({{"op", "state"}, {"id", id}})["update"].get<std::string>());
  }
  json peer_text(const std::string& id, const char* name) {
    return call({{"op", "text"}, {"id", id}, {"name", name}});
  }
  testing::NodePeer peer_;
};

TEST_F(PeerTest, OurEditsRoundTripThroughThePeer) {
  std::mt19937 rng(11);
  Doc ours(DocOptions{.client_id = 11});
  std::vector<Bytes> updates;
  ours.observe_update([&](const Bytes& u, bool) { updates.push_back(u); });
  // The editor's local-only surrogate splits make it differ from replicas, so the peer is
  // compared with a replica of ours that received the same updates.
  Doc replica(DocOptions{.client_id = 12});
  new_peer("y", 99);
  for (int i = 0; i < 300; ++i) {
    apply_ours(ours, "t", random_edit(rng, ours.get_text("t").length()));
    for (const Bytes& u : updates) {
      send("y", u);
      ASSERT_TRUE(replica.apply_update(u).ok());
    }
    updates.clear();
  }
  json t = peer_text("y", "t");
  EXPECT_EQ(t["text"].get<std::string>(), replica.get_text("t").to_string());
  EXPECT_EQ(t["delta"], delta_json(replica.get_text("t").delta()));
  EXPECT_EQ(hex(peer_state("y")), hex(replica.encode_state_as_update()));
}

TEST_F(PeerTest, PeerEditsRoundTripThroughOurs) {
  std::mt19937 rng(12);
  new_peer("y", 12);
  new_peer("r", 13);  // a replica of the peer's own kind, fed the same updates
  Doc ours(DocOptions{.client_id = 77});
  for (int i = 0; i < 300; ++i) {
    uint64_t len = peer_text("y", "t")["length"].get<uint64_t>();
    call(peer_edit("y", "t", random_edit(rng, len)));
    for (const Bytes& u : take("y")) {
      ASSERT_TRUE(ours.apply_update(u).ok());
      send("r", u);
    }
  }
  json t = peer_text("r", "t");
  EXPECT_EQ(t["text"].get<std::string>(), ours.get_text("t").to_string());
  EXPECT_EQ(t["delta"], delta_json(ours.get_text("t").delta()));
  EXPECT_EQ(hex(ours.encode_state_as_update()), hex(peer_state("r")));
  EXPECT_EQ(hex(ours.encode_state_vector()), call({{"op", "sv"}, {"id", "r"}})["sv"]);
}

// Edits whose position the peer resolves without its search cache give the same bytes on both
// sides, transaction by transaction.
TEST_F(PeerTest, IdenticalEditsGiveIdenticalUpdates) {
  std::mt19937 rng(13);
  Doc ours(DocOptions{.client_id = 5});
  std::vector<Bytes> updates;
  ours.observe_update([&](const Bytes& u, bool) { updates.push_back(u); });
  new_peer("y", 5);
  for (int i = 0; i < 200; ++i) {
    Edit e = random_edit(rng, ours.get_text("t").length());
    if (e.kind == Edit::Insert) e.kind = Edit::InsertAttrs;
    if (e.kind == Edit::Delete) e.kind = Edit::Format;
    apply_ours(ours, "t", e);
    call(peer_edit("y", "t", e));
    std::vector<Bytes> theirs = take("y");
    ASSERT_EQ(updates.size(), theirs.size()) << i;
    for (size_t k = 0; k < theirs.size(); ++k)
      ASSERT_EQ(hex(updates[k]), hex(theirs[k])) << i;
    updates.clear();
  }
  EXPECT_EQ(hex(ours.encode_state_as_update()), hex(peer_state("y")));
}

// Inserts and formats carrying many attributes: some removed and set again (which moves them last,
// as in a JavaScript Map), index-like keys (which a JavaScript object puts first), an insert with
// fewer attributes inside the formatted text and a deletion across it. Both sides write the same
// bytes edit by edit, and a replica of the peer's kind fed the peer's updates reads as ours does.
TEST_F(PeerTest, ManyAttributesBothWays) {
  auto key = [](int i) { return "k" + std::to_string(i); };
  Attrs many, changed;
  for (int i = 0; i < 40; ++i)
    many.emplace_back(key(i), Any::string("v" + std::to_string(i)));
  many.emplace_back("12", Any::number(1));
  many.emplace_back("3", Any::boolean(true));
  for (int i = 0; i < 40; ++i) {
    if (i % 3 == 0) changed.emplace_back(key(i), Any::null());
    if (i % 3 == 1) changed.emplace_back(key(i), Any::string("w"));
  }
  const std::vector<Edit> edits = {
      {Edit::InsertAttrs, 0, 0, "hello world", many},
      {Edit::Format, 2, 5, "", changed},
      {Edit::Format, 1, 3, "", many},
      {Edit::InsertAttrs, 4, 0, "XY", {{key(1), Any::string("v1")}, {"3", Any::boolean(true)}}},
      {Edit::Delete, 3, 4, "", {}},
      {Edit::Insert, 9, 0, "Z", {}},
  };
  Doc ours(DocOptions{.client_id = 5});
  std::vector<Bytes> updates;
  ours.observe_update([&](const Bytes& u, bool) { updates.push_back(u); });
  new_peer("y", 5);
  new_peer("r", 6);
  for (size_t i = 0; i < edits.size(); ++i) {
    apply_ours(ours, "t", edits[i]);
    call(peer_edit("y", "t", edits[i]));
    const std::vector<Bytes> theirs = take("y");
    ASSERT_EQ(updates.size(), theirs.size()) << i;
    for (size_t k = 0; k < theirs.size(); ++k) {
      ASSERT_EQ(hex(updates[k]), hex(theirs[k])) << i;
      send("r", theirs[k]);
    }
    updates.clear();
  }
  const json t = peer_text("r", "t");
  EXPECT_EQ(t["text"].get<std::string>(), "hel worldZ");
  EXPECT_EQ(t["delta"], delta_json(ours.get_text("t").delta()));
  Doc replica(DocOptions{.client_id = 7});
  ASSERT_TRUE(replica.apply_update(peer_state("y")).ok());
  EXPECT_EQ(t["delta"], delta_json(replica.get_text("t").delta()));
}

TEST_F(PeerTest, ConcurrentEditsConverge) {
  std::mt19937 rng(14);
  Doc a(DocOptions{.client_id = 1}), c(DocOptions{.client_id = 3});
  std::vector<Bytes> from_a, from_c;
  a.observe_update([&](const Bytes& u, bool local) {
    if (local) from_a.push_back(u);
  });
  c.observe_update([&](const Bytes& u, bool local) {
    if (local) from_c.push_back(u);
  });
  new_peer("b", 2);
  // Updates in flight, delivered in random order and some rounds late.
  std::vector<std::pair<int, Bytes>> to_a, to_b, to_c;
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 3; ++k)
      apply_ours(a, "t", boundary_edit(rng, a.get_text("t").to_string()));
    for (int k = 0; k < 3; ++k)
      apply_ours(c, "t", boundary_edit(rng, c.get_text("t").to_string()));
    for (int k = 0; k < 3; ++k) {
      std::string text = peer_text("b", "t")["text"];
      call(peer_edit("b", "t", boundary_edit(rng, text)));
    }
    for (auto& u : from_a)
      to_b.emplace_back(0, u), to_c.emplace_back(0, u);
    for (auto& u : from_c)
      to_a.emplace_back(0, u), to_b.emplace_back(0, u);
    for (auto& u : take("b"))
      to_a.emplace_back(0, u), to_c.emplace_back(0, u);
    from_a.clear();
    from_c.clear();
    bool last = round == 39;
    auto deliver = [&](std::vector<std::pair<int, Bytes>>& q, auto&& fn) {
      std::shuffle(q.begin(), q.end(), rng);
      std::vector<std::pair<int, Bytes>> keep;
      for (auto& [age, u] : q) {
        if (!last && rng() % 3 == 0) {
          keep.emplace_back(age + 1, std::move(u));
        } else {
          fn(u);
        }
      }
      q = std::move(keep);
    };
    deliver(to_a, [&](const Bytes& u) { ASSERT_TRUE(a.apply_update(u).ok()); });
    deliver(to_c, [&](const Bytes& u) { ASSERT_TRUE(c.apply_update(u).ok()); });
    deliver(to_b, [&](const Bytes& u) { send("b", u); });
  }
  // The peer tidies formatting after remote transactions and sends those deletions too.
  for (auto& u : take("b")) {
    ASSERT_TRUE(a.apply_update(u).ok());
    ASSERT_TRUE(c.apply_update(u).ok());
  }
  json b = peer_text("b", "t");
  EXPECT_FALSE(a.has_pending());
  EXPECT_EQ(a.get_text("t").to_string(), b["text"].get<std::string>());
  EXPECT_EQ(c.get_text("t").to_string(), b["text"].get<std::string>());
  EXPECT_EQ(delta_json(a.get_text("t").delta()), b["delta"]);
  EXPECT_EQ(delta_json(c.get_text("t").delta()), b["delta"]);
  EXPECT_EQ(hex(a.encode_state_vector()), call({{"op", "sv"}, {"id", "b"}})["sv"]);
}

TEST_F(PeerTest, OutOfOrderDelivery) {
  std::mt19937 rng(15);
  new_peer("y", 21);
  std::vector<Bytes> all;
  for (int i = 0; i < 60; ++i) {
    uint64_t len = peer_text("y", "t")["length"].get<uint64_t>();
    call(peer_edit("y", "t", random_edit(rng, len)));
    for (auto& u : take("y"))
      all.push_back(u);
  }
  for (int trial = 0; trial < 3; ++trial) {
    Doc ours(DocOptions{.client_id = 50});
    std::vector<Bytes> order = all;
    if (trial == 0) {
      std::reverse(order.begin(), order.end());
    } else {
      std::shuffle(order.begin(), order.end(), rng);
    }
    for (size_t i = 0; i < order.size(); ++i) {
      ASSERT_TRUE(ours.apply_update(order[i]).ok());
      ASSERT_TRUE(ours.apply_update(order[i]).ok());  // duplicates change nothing
    }
    EXPECT_FALSE(ours.has_pending());
    EXPECT_EQ(ours.get_text("t").to_string(), peer_text("y", "t")["text"].get<std::string>());
    EXPECT_EQ(hex(ours.encode_state_as_update()), hex(peer_state("y")));
  }
}

TEST_F(PeerTest, XmlWithAttributesBothWays) {
  new_peer("y", 31);
  call({{"op", "xml_build"},
        {"id", "y"},
        {"name", "x"},
        {"elements",
         json::array(
             {json::array({"p", {{"align", "center"}, {"data-n", "7"}}, "hi", {{"bold", true}}}),
              json::array({"h1", json::object(), "T\xF0\x9F\x8C\x8D", nullptr})})}});
  Doc ours(DocOptions{.client_id = 32});
  ASSERT_TRUE(ours.apply_update(peer_state("y")).ok());
  std::string xml = call({{"op", "xml"}, {"id", "y"}, {"name", "x"}})["xml"];
  EXPECT_EQ(ours.get_xml_fragment("x").to_xml_string(), xml);
  EXPECT_EQ(xml, "<p align=\"center\" data-n=\"7\"><bold>hi</bold></p><h1>T\xF0\x9F\x8C\x8D</h1>");

  Doc mine(DocOptions{.client_id = 33});
  {
    Transaction t(mine);
    XmlElement el = mine.get_xml_fragment("x").push_element(t, "div");
    el.set_attribute(t, "class", Any::string("note"));
    XmlText tx = el.push_text(t);
    ASSERT_TRUE(tx.insert(t, 0, "one ").ok());
    ASSERT_TRUE(tx.insert(t, 4, "two", {{"em", Any::boolean(true)}}).ok());
    el.remove_attribute(t, "class");
    el.set_attribute(t, "id", Any::string("n1"));
  }
  new_peer("z", 34);
  send("z", mine.encode_state_as_update());
  EXPECT_EQ(call({{"op", "xml"}, {"id", "z"}, {"name", "x"}})["xml"],
            mine.get_xml_fragment("x").to_xml_string());
  EXPECT_EQ(hex(peer_state("z")), hex(mine.encode_state_as_update()));
}

TEST_F(PeerTest, SurrogatePairsWithByteOffsets) {
  new_peer("y", 41);
  call({{"op", "insert"},
        {"id", "y"},
        {"name", "t"},
        {"index", 0},
        {"text", "a\xF0\x9F\x8C\x8D\xF0\x9F\x8E\x89z"}});
  call({{"op", "insert"},
        {"id", "y"},
        {"name", "t"},
        {"index", 2},
        {"text", "M"}});  // inside a pair
  call({{"op", "delete"}, {"id", "y"}, {"name", "t"}, {"index", 5}, {"length", 1}});  // half a pair
  Doc u16(DocOptions{.client_id = 42});
  Doc u8(DocOptions{.client_id = 43, .offset_kind = OffsetKind::Utf8});
  for (auto& u : take("y")) {
    ASSERT_TRUE(u16.apply_update(u).ok());
    ASSERT_TRUE(u8.apply_update(u).ok());
  }
  json t = peer_text("y", "t");
  EXPECT_EQ(u16.get_text("t").to_string(), t["text"].get<std::string>());
  EXPECT_EQ(u8.get_text("t").to_string(), t["text"].get<std::string>());
  EXPECT_EQ(u16.get_text("t").length(), t["length"].get<uint64_t>());
  EXPECT_EQ(u8.get_text("t").length(), u8.get_text("t").to_string().size());
  // A byte-offset edit after the emoji lands where the peer expects it.
  {
    Transaction tx(u8);
    std::string s = u8.get_text("t").to_string();
    ASSERT_TRUE(u8.get_text("t").insert(tx, s.size() - 1, "\xC3\xA9").ok());
  }
  send("y",
       u8.encode_state_as_update(
           decode_state_vector(unhex(call({{"op", "sv"}, {"id", "y"}})["sv"].get<std::string>()))
               .value()));
  EXPECT_EQ(peer_text("y", "t")["text"].get<std::string>(), u8.get_text("t").to_string());
}

// One long text split thousands of times, by the peer's edits and by ours (pieces sharing their
// text): every replica spells the same text, and the state reloads to it.
TEST_F(PeerTest, TextSplitManyTimesEqualsThePeersAndReloads) {
  std::string text;
  for (int i = 0; text.size() < 60'000; ++i)
    text += i % 7 == 0 ? "\xF0\x9F\x8C\x8D line \xC3\xA9 " + std::to_string(i) + "\n"
                       : "line " + std::to_string(i) + "\n";
  new_peer("y", 51);
  call({{"op", "insert"}, {"id", "y"}, {"name", "t"}, {"index", 0}, {"text", text}});
  Doc ours(DocOptions{.client_id = 52});
  Doc bytes(DocOptions{.client_id = 53, .offset_kind = OffsetKind::Utf8});
  auto deliver = [&] {
    for (const Bytes& u : take("y")) {
      ASSERT_TRUE(ours.apply_update(u).ok());
      ASSERT_TRUE(bytes.apply_update(u).ok());
    }
  };
  deliver();
  std::vector<Bytes> mine;
  ours.observe_update([&](const Bytes& u, bool local) {
    if (local) mine.push_back(u);
  });
  std::mt19937 rng(7);
  for (int i = 0; i < 400; ++i) {
    const uint64_t len = ours.get_text("t").length();
    if (i % 2 == 0) {
      // The peer inserts or deletes anywhere, a surrogate pair's middle included.
      const uint64_t at = rng() % len;
      if (rng() % 3 == 0)
        call({{"op", "delete"},
              {"id", "y"},
              {"name", "t"},
              {"index", at},
              {"length", 1 + rng() % 5}});
      else
        call({{"op", "insert"}, {"id", "y"}, {"name", "t"}, {"index", at}, {"text", "ab"}});
      deliver();
    } else {
      Transaction tx(ours);
      ASSERT_TRUE(ours.get_text("t").insert(tx, rng() % len, "\xC3\xBC").ok());
    }
    for (const Bytes& u : mine) {
      send("y", u);
      ASSERT_TRUE(bytes.apply_update(u).ok());
    }
    mine.clear();
  }
  const std::string peer = peer_text("y", "t")["text"].get<std::string>();
  EXPECT_EQ(ours.get_text("t").to_string(), peer);
  EXPECT_EQ(bytes.get_text("t").to_string(), peer);
  Doc reloaded(DocOptions{.client_id = 54});
  ASSERT_TRUE(reloaded.apply_update(ours.encode_state_as_update()).ok());
  EXPECT_EQ(reloaded.get_text("t").to_string(), peer);
  new_peer("r", 55);
  send("r", ours.encode_state_as_update());
  EXPECT_EQ(peer_text("r", "t")["text"].get<std::string>(), peer);
}

// One message of formats after scattered characters of a text, and deletions of others, some in
// the middle of surrogate pairs, is split by this document many pieces at once: it reads as the
// peer reads the same message, encodes what the peer encodes, and a refusal leaves it as it was.
TEST_F(PeerTest, ManyScatteredSplitsInOneMessageMatchThePeer) {
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += i % 5 == 0 ? "\xF0\x9F\x8C\x8D" : "ab";
  new_peer("y", 2);
  call({{"op", "insert"}, {"id", "y"}, {"name", "t"}, {"index", 0}, {"text", text}});
  Doc ours(DocOptions{.client_id = 77});
  for (const Bytes& u : take("y"))
    ASSERT_TRUE(ours.apply_update(u).ok());
  const uint64_t len = ours.state(2);
  Encoder enc;
  const uint64_t n = 200;
  for (uint64_t v : {uint64_t{1}, n, uint64_t{9}, uint64_t{0}})
    enc.write_var_uint(v);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = 1 + (i * 7919) % (len - 2);
    enc.write_u8(0x80 | 0x40 | 6);  // a format with both origins
    for (uint64_t v : {uint64_t{2}, at, uint64_t{2}, at + 1})
      enc.write_var_uint(v);
    enc.write_var_string("b");
    enc.write_var_string(i % 2 ? "true" : "null");
  }
  DeleteSet ds;
  for (uint64_t i = 0; i < 100; ++i)
    ds.add(2, 4 + (i * 104729) % (len - 8), 1 + i % 3);
  ds.write(enc);
  const Bytes update = enc.take();
  const Bytes before = ours.encode_state_as_update();
  {
    WorkBudget little(50);
    const Doc::WorkScope scope(ours, little);
    EXPECT_FALSE(ours.apply_update(decode_update(update).value()).ok());
  }
  EXPECT_EQ(hex(ours.encode_state_as_update()), hex(before));
  ASSERT_TRUE(ours.apply_update(update).ok());
  send("y", update);
  json t = peer_text("y", "t");
  EXPECT_EQ(t["text"].get<std::string>(), ours.get_text("t").to_string());
  EXPECT_EQ(t["delta"], delta_json(ours.get_text("t").delta()));
  EXPECT_EQ(hex(peer_state("y")), hex(ours.encode_state_as_update()));
}

// One peer edits a long text from top to bottom while its author types at its end, a character
// after each edit: every keystroke joins the piece the edit before it split off. Taking it all
// costs memory near the text's size, measured in a child process whose peak resident size starts
// from what it holds before, and spells what the peers spell.

// A struct whose right origin lies at or before its origin in one struct of another client is
// placed by where that struct is cut when it lands: the peer cuts only as each struct asks, so
// cuts the later structs of a message ask for must not be made before it, however many there
// are. Each case puts the backwards struct first, then enough structs cutting the same piece of
// text that the pieces are cut at once; one of them cuts where the backwards one points.
TEST_F(PeerTest, ABackwardsStructAmongManyCutsLandsWhereThePeerPutsIt) {
  struct Case {
    uint64_t origin, right;
  };
  for (const Case c : {Case{13, 13}, Case{15, 13}, Case{13, 11}}) {
    SCOPED_TRACE(std::to_string(c.origin) + "/" + std::to_string(c.right));
    const std::string id = "b" + std::to_string(c.origin) + "_" + std::to_string(c.right);
    new_peer(id, 2);
    call({{"op", "insert"},
          {"id", id},
          {"name", "t"},
          {"index", 0},
          {"text", std::string(200, 'a')}});
    Doc ours(DocOptions{.client_id = 77});
    for (const Bytes& u : take(id))
      ASSERT_TRUE(ours.apply_update(u).ok());
    Encoder enc;
    const uint64_t n = 80;
    for (uint64_t v : {uint64_t{1}, n, uint64_t{1}, uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 0x40 | 4);
    for (uint64_t v : {uint64_t{2}, c.origin, uint64_t{2}, c.right})
      enc.write_var_uint(v);
    enc.write_var_string("X");
    for (uint64_t i = 1; i < n; ++i) {
      // Cuts after 2:(2i + 10), the first at 2:12.
      enc.write_u8(0x80 | 0x40 | 4);
      for (uint64_t v : {uint64_t{2}, 2 * i + 10, uint64_t{2}, 2 * i + 11})
        enc.write_var_uint(v);
      enc.write_var_string("y");
    }
    DeleteSet().write(enc);
    const Bytes update = enc.take();
    ASSERT_TRUE(ours.apply_update(update).ok());
    send(id, update);
    EXPECT_EQ(peer_text(id, "t")["text"].get<std::string>(), ours.get_text("t").to_string());
    EXPECT_EQ(hex(peer_state(id)), hex(ours.encode_state_as_update()));
  }
}

// The same struct among what waited and lands when one message releases it, under a budget as a
// sync does: the peer lands what waited in one pass, the highest client first, fetching a
// struct another waiting client holds as soon as one needs it, so the backwards struct lands
// before the other client's later struct cuts the piece it points into.
TEST_F(PeerTest, ABackwardsStructThatWaitedLandsWhereThePeerPutsIt) {
  new_peer("w", 2);
  call({{"op", "insert"}, {"id", "w"}, {"name", "t"}, {"index", 0}, {"text", "abcdef"}});
  Doc ours(DocOptions{.client_id = 77});
  for (const Bytes& u : take("w"))
    ASSERT_TRUE(ours.apply_update(u).ok());
  struct S {
    uint64_t oc, ok;  // origin
    std::optional<std::pair<uint64_t, uint64_t>> right;
    const char* text;
  };
  auto update = [](uint64_t client, uint64_t clock, const std::vector<S>& structs) {
    Encoder enc;
    for (uint64_t v : {uint64_t{1}, uint64_t(structs.size()), client, clock})
      enc.write_var_uint(v);
    for (const S& s : structs) {
      enc.write_u8(0x80 | (s.right ? 0x40 : 0) | 4);
      enc.write_var_uint(s.oc);
      enc.write_var_uint(s.ok);
      if (s.right) {
        enc.write_var_uint(s.right->first);
        enc.write_var_uint(s.right->second);
      }
      enc.write_var_string(s.text);
    }
    DeleteSet().write(enc);
    return enc.take();
  };
  // Client 3 waits for client 1's second struct, then points backwards into "abcde"; client 1's
  // later two wait for its first, and the last of them cuts that piece.
  const std::vector<Bytes> updates = {
      update(3, 0, {{1, 1, std::nullopt, "q"}, {2, 4, std::pair{2, 3}, "X"}}),
      update(1, 1, {{2, 5, std::nullopt, "r"}, {2, 3, std::nullopt, "s"}}),
      update(1, 0, {{2, 5, std::nullopt, "p"}}),
  };
  for (const Bytes& u : updates) {
    WorkBudget budget(work_limit(u.size()), 1);
    const Doc::WorkScope scope(ours, budget);
    ASSERT_TRUE(ours.apply_update(decode_update(u).value()).ok());
    send("w", u);
  }
  EXPECT_EQ(peer_text("w", "t")["text"].get<std::string>(), ours.get_text("t").to_string());
  EXPECT_EQ(hex(peer_state("w")), hex(ours.encode_state_as_update()));
}
// Clients whose structs name one another's clocks (and a writer's text) arrive latest first, so
// that each waits for the next, and the last releases them all, without a budget. The peer
// retries everything waiting in one pass after each update; what waited here lands elsewhere in
// the text than the peer puts it.
TEST_F(PeerTest, ClientsThatWaitedOnEachOtherLandWhereThePeerPutsThem) {
  new_peer("w", 2);
  Doc ours(DocOptions{.client_id = 77});
  const char* const updates[] = {
      "01010100040101740b61687a776874667265776c00",
      "0101010bc4010401050e6a7375627466776d6871646e6f6300",
      "000101011004",
      "0101011984010a0769647a7671787500",
      "000101010e02",
      "01010120440100066e6c72706b7400",
      "01010126c40109010a0a66726b666366706c657700",
      "01010500c40101010202585900",
      "01010502c40104010b02585900",
      "01020500c401010102025859c40104010b02585900",
      "03118201008401000141848201000142848201010143848201020144848201030145848201040146848201050147"
      "84820106014884820107014984820108014a84820109014b8482010a014c8482010b014d8482010c014e8482010d"
      "014f8482010e01508482010f0151088301008464010141848301000142848301010143c405030115014484830103"
      "0145848301040146848301050147848301060148128401008401000141848401000142848401010143c478056e06"
      "0144848401030145848401040146848401050147848401060148c405026401014984840108014a84840109014b84"
      "84010a014c8484010b014d8484010c014e8484010d014f8484010e01508484010f015184840110015200",
      "0106780084010001418478000142847801014384780201448478030145847804014600",
      "01076e008401000141846e000142846e010143846e020144846e030145c4012364010146846e05014700",
      "01076400840100014184050301428464010143846402014484640301458464040146846405014700",
  };
  for (const char* u : updates) {
    ASSERT_TRUE(ours.apply_update(unhex(u)).ok());
    send("w", unhex(u));
    EXPECT_EQ(peer_text("w", "t")["text"].get<std::string>(), ours.get_text("t").to_string());
  }
}

TEST_F(PeerTest, TextEditedInsideWhileItsAuthorTypesAtItsEndStaysNearItsSize) {
  std::string text;
  for (int i = 0; text.size() < (1 << 20); ++i)
    text += "line " + std::to_string(i) + " of the shared text\n";
  new_peer("author", 61);
  new_peer("editor", 62);
  std::vector<Bytes> updates;
  auto pass = [&](const std::string& from, const std::string& to) {
    for (Bytes& u : take(from)) {
      send(to, u);
      updates.push_back(std::move(u));
    }
  };
  call({{"op", "insert"}, {"id", "author"}, {"name", "t"}, {"index", 0}, {"text", text}});
  pass("author", "editor");
  constexpr uint64_t kEdits = 200;
  for (uint64_t k = 0; k < kEdits; ++k) {
    const uint64_t at = k * (text.size() / kEdits);
    call({{"op", "insert"}, {"id", "editor"}, {"name", "t"}, {"index", at}, {"text", "x"}});
    pass("editor", "author");
    const uint64_t end = text.size() + 2 * k + 1;
    call({{"op", "insert"}, {"id", "author"}, {"name", "t"}, {"index", end}, {"text", "y"}});
    pass("author", "editor");
  }
  const std::string expected = peer_text("editor", "t")["text"].get<std::string>();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Doc doc;
    doc.get_text("t");
    std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
    const long base = status_bytes("VmRSS:");
    bool applied = true;
    for (const Bytes& u : updates)
      applied = applied && doc.apply_update(u).ok();
    const long grown = status_bytes("VmHWM:") - base;
    const bool same = doc.get_text("t").to_string() == expected;
    std::fprintf(stderr, "applied %d same %d peak %ld bytes above the document\n", applied, same,
                 grown);
    _exit(applied && same && base > 0 && grown < 24L << 20 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(PeerTest, SyncHandshakeAndAwareness) {
  new_peer("y", 51);
  call({{"op", "insert"}, {"id", "y"}, {"name", "t"}, {"index", 0}, {"text", "from peer "}});
  Doc ours(DocOptions{.client_id = 52});
  {
    Transaction t(ours);
    ASSERT_TRUE(ours.get_text("t").insert(t, 0, "from us").ok());
  }
  take("y");
  // The peer opens with step 1; we answer with step 2 and our own step 1.
  auto msgs = decode_sync_messages(
      unhex(call({{"op", "sync_step1"}, {"id", "y"}})["frame"].get<std::string>()));
  ASSERT_TRUE(msgs.ok());
  ASSERT_EQ(msgs->size(), 1u);
  ASSERT_EQ((*msgs)[0].kind, SyncMessage::Kind::SyncStep1);
  Bytes frame = encode_sync_message(
      SyncMessage::step2(ours.encode_state_as_update((*msgs)[0].payload).value()));
  Bytes step1 = encode_sync_message(SyncMessage::step1(ours.encode_state_vector()));
  frame.insert(frame.end(), step1.begin(), step1.end());
  json replies = call({{"op", "sync_read"}, {"id", "y"}, {"frame", hex(frame)}})["replies"];
  ASSERT_EQ(replies.size(), 1u);
  auto reply = decode_sync_messages(unhex(replies[0].get<std::string>()));
  ASSERT_TRUE(reply.ok());
  ASSERT_EQ((*reply)[0].kind, SyncMessage::Kind::SyncStep2);
  ASSERT_TRUE(ours.apply_update((*reply)[0].payload).ok());
  std::string theirs = peer_text("y", "t")["text"];
  EXPECT_EQ(ours.get_text("t").to_string(), theirs);
  EXPECT_EQ(hex(ours.encode_state_vector()), call({{"op", "sv"}, {"id", "y"}})["sv"]);

  // Later updates flow as update messages.
  std::vector<Bytes> mine;
  ours.observe_update([&](const Bytes& u, bool) { mine.push_back(u); });
  {
    Transaction t(ours);
    ASSERT_TRUE(ours.get_text("t").insert(t, 0, ">").ok());
  }
  call({{"op", "sync_read"},
        {"id", "y"},
        {"frame", hex(encode_sync_message(SyncMessage::update(mine[0])))}});
  EXPECT_EQ(peer_text("y", "t")["text"].get<std::string>(), ours.get_text("t").to_string());

  // Awareness both ways.
  auto aw = decode_sync_messages(
      unhex(call({{"op", "awareness_local"}, {"id", "y"}, {"state", {{"user", "bob"}}}})["frame"]
                .get<std::string>()));
  ASSERT_TRUE(aw.ok());
  auto entries = decode_awareness_update((*aw)[0].payload);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].client, 51u);
  EXPECT_EQ((*entries)[0].state_json, "{\"user\":\"bob\"}");
  Bytes ours_aw = encode_sync_message(
      SyncMessage::awareness(encode_awareness_update({{52, 3, "{\"user\":\"ann\"}"}})));
  call({{"op", "sync_read"}, {"id", "y"}, {"frame", hex(ours_aw)}});
  EXPECT_EQ(call({{"op", "awareness_states"}, {"id", "y"}})["states"]["52"],
            json({{"user", "ann"}}));
}

// Writers type several letters at one place while offline, each at the same index (the cursor
// moved back): each letter rests on the one typed before it, beside the same left neighbour, and
// is placed by a walk past what the others typed there meanwhile. Whole sessions, single
// keystrokes and a relay's messages naming many clients at once land, in shuffled order, where a
// yjs peer puts them, writers' ids below and above each other's.
TEST_F(PeerTest, LettersTypedAtOnePlaceWhileOthersTypedThereLandWhereThePeerPutsThem) {
  std::mt19937 rng(92);
  const std::vector<uint64_t> ids{2, 40, 7, 90, 55};
  std::vector<std::unique_ptr<Doc>> writers;
  for (const uint64_t id : ids)
    writers.push_back(std::make_unique<Doc>(DocOptions{.client_id = id}));
  Doc relay(DocOptions{.client_id = 300}), ours(DocOptions{.client_id = 301});
  new_peer("y", 302);
  {
    Transaction t(*writers[0]);
    ASSERT_TRUE(writers[0]->get_text("t").insert(t, 0, "ab").ok());
  }
  const Bytes base = writers[0]->encode_state_as_update();
  for (auto& w : writers)
    ASSERT_TRUE(w->apply_update(base).ok());
  ASSERT_TRUE(relay.apply_update(base).ok());
  ASSERT_TRUE(ours.apply_update(base).ok());
  send("y", base);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::vector<Bytes> messages;
    std::vector<StateVector> had;
    for (auto& w : writers)
      had.push_back(w->state_vector());
    for (size_t k = 0; k < writers.size(); ++k) {
      Doc& w = *writers[k];
      // Now and then a writer has what the one before it typed this round (they met directly)
      // and types among it.
      if (k > 0 && rng() % 2 == 0) {
        ASSERT_TRUE(w.apply_update(writers[k - 1]->encode_state_as_update(had[k])).ok());
      }
      std::vector<Bytes> keys;
      const int sub = w.observe_update([&](const Bytes& u, bool local) {
        if (local) keys.push_back(u);
      });
      const uint64_t len = w.get_text("t").length();
      // One or two places, a few letters at each, every letter at the same index.
      for (int place = 0; place < 1 + int(rng() % 2); ++place) {
        const uint64_t at = rng() % 3 == 0 ? len : 1 + rng() % std::max<uint64_t>(1, len - 1);
        for (int n = 0; n < 1 + int(rng() % 5); ++n) {
          Transaction t(w);
          ASSERT_TRUE(w.get_text("t").insert(t, at, std::string(1, char('A' + rng() % 26))).ok());
        }
        if (rng() % 4 == 0 && w.get_text("t").length() > 2) {
          Transaction t(w);
          ASSERT_TRUE(
              w.get_text("t").remove_range(t, rng() % (w.get_text("t").length() - 1), 1).ok());
        }
      }
      w.unobserve(sub);
      if (rng() % 2 == 0)
        messages.push_back(w.encode_state_as_update(had[k]));
      else
        messages.insert(messages.end(), keys.begin(), keys.end());
    }
    std::shuffle(messages.begin(), messages.end(), rng);
    // Half of them straight to ours, the other half through the relay, which hands ours all it
    // gained in one message.
    const StateVector ours_had = ours.state_vector();
    const size_t half = messages.size() / 2;
    for (size_t i = 0; i < messages.size(); ++i) {
      ASSERT_TRUE((i < half ? ours : relay).apply_update(messages[i]).ok());
      send("y", messages[i]);
    }
    ASSERT_TRUE(ours.apply_update(relay.encode_state_as_update(ours_had)).ok());
    ASSERT_TRUE(relay.apply_update(ours.encode_state_as_update(relay.state_vector())).ok());
    const std::string peer = peer_text("y", "t")["text"];
    ASSERT_EQ(ours.get_text("t").to_string(), peer);
    ASSERT_EQ(relay.get_text("t").to_string(), peer);
    // Everyone catches up before the next round.
    const Bytes all = ours.encode_state_as_update();
    for (auto& w : writers)
      ASSERT_TRUE(w->apply_update(all).ok());
  }
}

}  // namespace
}  // namespace vantrel::crdt
