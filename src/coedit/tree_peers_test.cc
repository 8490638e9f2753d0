// Reference clients (yjs on node) build and edit an XML tree in one CoeditTreeDoc through the
// y-sync exchange; the server's stamps and node ids reach every client.
#include <gtest/gtest.h>

#include <cstdio>
#include <tuple>

#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"

namespace vantrel::coedit {
namespace {

using testing::json;
using Room = testing::Room<CoeditTreeDoc>;

std::string id(const CoeditTreeDoc& d, std::uint64_t counter) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llx.%llx", static_cast<unsigned long long>(d.doc().client_id()),
                static_cast<unsigned long long>(counter));
  return buf;
}

crdt::XmlElement element_at(CoeditTreeDoc& d, std::initializer_list<std::size_t> path) {
  crdt::XmlContainer at = d.doc().get_xml_fragment("content");
  for (std::size_t i : path)
    at = crdt::XmlContainer(at.children().at(i).raw());
  return crdt::XmlElement(at.raw());
}

std::string xml(Room& room, const Room::Member& m) {
  return room.call({{"op", "xml"}, {"id", m.id}, {"name", "content"}})["xml"];
}

class CoeditTreePeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  crdt::testing::NodePeer peer_;
};

TEST_F(CoeditTreePeersTest, ClientsBuildATreeAndTheServerStampsIt) {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  const std::string hello =
      d.append_text(WriteCtx{1, std::nullopt, std::nullopt}, "p", "hello").value();
  Room room(peer_, d);
  const Room::Member a{"a", WriteCtx{10, 1, std::nullopt}};
  const Room::Member b{"b", WriteCtx{20, std::nullopt, std::nullopt}};
  room.join_all({a, b});
  EXPECT_EQ(xml(room, b), d.doc().get_xml_fragment("content").to_xml_string());

  // A adds a list: the outer element forges B's stamp and the seed's node id, the inner one has
  // no pair at all, the text claims the seed's author next to formatting of its own.
  room.call({{"op", "xml_insert_element"},
             {"id", "a"},
             {"name", "content"},
             {"path", json::array()},
             {"index", 1},
             {"tag", "ul"},
             {"attrs", {{"class", "list"}, {"a", "20,0"}, {"n", id(d, 0)}}}});
  room.call({{"op", "xml_insert_element"},
             {"id", "a"},
             {"name", "content"},
             {"path", {1}},
             {"index", 0},
             {"tag", "li"}});
  room.call({{"op", "xml_insert_text"},
             {"id", "a"},
             {"name", "content"},
             {"path", {1, 0}},
             {"index", 0},
             {"text", "one \xF0\x9F\x8C\x8D"},
             {"attrs", {{"a", "1,0"}, {"bold", true}}}});
  CoeditSyncReply r = room.push(a);
  EXPECT_TRUE(r.content_changed);
  crdt::XmlElement ul = element_at(d, {1});
  EXPECT_EQ(ul.get_attribute("a"), crdt::Any::string("10,1"));
  EXPECT_EQ(ul.get_attribute("n"), crdt::Any::string(id(d, 2)));
  EXPECT_EQ(ul.get_attribute("class"), crdt::Any::string("list"));
  crdt::XmlElement li = element_at(d, {1, 0});
  EXPECT_EQ(li.get_attribute("a"), crdt::Any::string("10,1"));
  EXPECT_EQ(li.get_attribute("n"), crdt::Any::string(id(d, 3)));
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"hello", hello, 1, 0},
                                            {"one \xF0\x9F\x8C\x8D", id(d, 4), 10, 1}}));

  // B types into the seed's text, restamps it as its own and renames the list's node id.
  room.call({{"op", "xml_text_insert"},
             {"id", "b"},
             {"name", "content"},
             {"path", {0, 0}},
             {"index", 5},
             {"text", " world"}});
  room.push(b);
  room.call({{"op", "xml_text_format"},
             {"id", "b"},
             {"name", "content"},
             {"path", {0, 0}},
             {"index", 0},
             {"length", 5},
             {"attrs", {{"a", "20,0"}, {"n", nullptr}}}});
  room.call({{"op", "xml_set_attr"},
             {"id", "b"},
             {"name", "content"},
             {"path", {1}},
             {"key", "n"},
             {"value", "mine"}});
  room.call({{"op", "xml_set_attr"},
             {"id", "b"},
             {"name", "content"},
             {"path", {1, 0}},
             {"key", "a"},
             {"value", nullptr}});
  room.push(b);
  const std::vector<TreeRun> want = {{"hello", hello, 1, 0},
                                     {" world", id(d, 5), 20, 0},
                                     {"one \xF0\x9F\x8C\x8D", id(d, 4), 10, 1}};
  EXPECT_EQ(d.runs(), want);
  EXPECT_EQ(element_at(d, {1}).get_attribute("n"), crdt::Any::string(id(d, 2)));
  EXPECT_EQ(element_at(d, {1, 0}).get_attribute("a"), crdt::Any::string("10,1"));
  const AuthorMap authors = d.authors();
  EXPECT_EQ(authors.size(), 6u);
  EXPECT_EQ(authors.at(id(d, 5)), (std::pair<std::int64_t, std::int64_t>{20, 0}));

  // A deletion alone reaches the other client and counts as a change.
  room.call({{"op", "xml_text_delete"},
             {"id", "a"},
             {"name", "content"},
             {"path", {1, 0, 0}},
             {"index", 0},
             {"length", 4}});
  CoeditSyncReply del = room.push(a);
  EXPECT_TRUE(del.content_changed);
  EXPECT_FALSE(del.broadcast.empty());
  EXPECT_EQ(d.plain_text(), "hello world\xF0\x9F\x8C\x8D");

  const std::string server = d.doc().get_xml_fragment("content").to_xml_string();
  EXPECT_EQ(xml(room, a), server);
  EXPECT_EQ(xml(room, b), server);
}

// Embeds add no bytes, so no reconcile of text puts their formatting back: a client's embeds
// naming another's node id or stamp are stripped of both, and never decide whom a node belongs
// to.
TEST_F(CoeditTreePeersTest, EmbedsNameNoAuthor) {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  const std::string na =
      d.append_text(WriteCtx{1, std::nullopt, std::nullopt}, "p", "hello").value();
  const std::string nb =
      d.append_text(WriteCtx{2, std::nullopt, std::nullopt}, "p", "world").value();
  const AuthorMap before = d.authors();
  Room room(peer_, d);
  const Room::Member c{"embedder", WriteCtx{10, 1, std::nullopt}};
  room.join(c);
  room.flush_replies();
  for (const auto& [path, index, attrs] :
       {std::tuple{json::array({0, 0}), 5, json{{"n", nb}, {"a", "10,1"}}},
        std::tuple{json::array({1, 0}), 0, json{{"n", "ab.1"}, {"a", "1,0"}, {"bold", true}}}}) {
    room.call({{"op", "xml_text_insert_embed"},
               {"id", c.id},
               {"name", "content"},
               {"path", path},
               {"index", index},
               {"value", {{"image", "x.png"}}},
               {"attrs", attrs}});
  }
  EXPECT_TRUE(room.push(c).content_changed);
  EXPECT_EQ(d.authors(), before);
  EXPECT_EQ(before.at(na), (std::pair<std::int64_t, std::int64_t>{1, 0}));
  EXPECT_EQ(before.at(nb), (std::pair<std::int64_t, std::int64_t>{2, 0}));
  for (const crdt::XmlNode& n : d.doc().get_xml_fragment("content").descendants()) {
    if (!n.is_text()) continue;
    for (const crdt::DeltaOp& op : crdt::Text(n.raw()).delta()) {
      if (op.kind == crdt::DeltaOp::Kind::Text) continue;
      EXPECT_EQ(tree_stamp(op.attributes), TreeStamp{});
    }
  }
  // The client holds what the server holds.
  EXPECT_EQ(xml(room, c), d.doc().get_xml_fragment("content").to_xml_string());
}

// Every state vector shows a client's id and next clock: A adds an element after Y's next one,
// forged in a replica of its own, and sends only its own. The server holds it until Y adds that
// element; A's element and text are still A's.
TEST_F(CoeditTreePeersTest, HeldElementsAndTextAreTheirSenders) {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  const std::string hello =
      d.append_text(WriteCtx{1, std::nullopt, std::nullopt}, "p", "hello").value();
  const WriteCtx a_ctx{10, 1, std::nullopt};
  const WriteCtx y_ctx{20, std::nullopt, std::nullopt};
  auto call = [&](const json& cmd) { return testing::peer_call(peer_, cmd); };
  auto add = [&](const char* id, const char* tag, std::size_t at, const char* text) {
    testing::add_element(peer_, id, tag, at, text);
  };
  for (const auto& [id, client] :
       {std::pair{"held-a", 100}, std::pair{"held-y", 200}, std::pair{"held-f", 200}}) {
    call({{"op", "new"}, {"id", id}, {"client", client}});
    call({{"op", "apply"}, {"id", id}, {"update", testing::hex(d.state_update())}});
  }
  add("held-f", "q", 1, "?");
  testing::share(peer_, "held-f", "held-a");
  add("held-a", "r", 2, "I resign");
  ASSERT_TRUE(d.handle_sync(a_ctx, testing::local_payload(peer_, "held-a")).ok());
  EXPECT_EQ(d.plain_text(), "hello");
  add("held-y", "q", 1, "Yo");
  ASSERT_TRUE(d.handle_sync(y_ctx, testing::local_payload(peer_, "held-y")).ok());
  EXPECT_EQ(d.plain_text(), "helloYoI resign");
  EXPECT_EQ(element_at(d, {1}).get_attribute("a"), crdt::Any::string("20,0"));
  EXPECT_EQ(element_at(d, {2}).get_attribute("a"), crdt::Any::string("10,1"));
  const std::vector<TreeRun> runs = d.runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0], (TreeRun{"hello", hello, 1, 0}));
  EXPECT_EQ((std::tuple{runs[1].text, runs[1].actor, runs[1].session}),
            (std::tuple{std::string("Yo"), std::int64_t{20}, std::int64_t{0}}));
  EXPECT_EQ((std::tuple{runs[2].text, runs[2].actor, runs[2].session}),
            (std::tuple{std::string("I resign"), std::int64_t{10}, std::int64_t{1}}));
}

// While a client's update waits for an element the server lacks, every other update's reply and
// broadcast carries what it changed, not what waits; what waits goes out with the update that
// releases it, and a client that never had it comes to exactly the server's tree.
TEST_F(CoeditTreePeersTest, HeldDataGoesOutOnceItIsReleased) {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  d.append_text(WriteCtx{1, std::nullopt, std::nullopt}, "p", "hello").value();
  Room room(peer_, d);
  const Room::Member a{"twait-a", WriteCtx{10, 1, std::nullopt}};
  const Room::Member y{"twait-y", WriteCtx{20, std::nullopt, std::nullopt}};
  const Room::Member c{"twait-c", WriteCtx{30, std::nullopt, std::nullopt}};
  room.join_all({a, y, c});
  // A gets Y's element peer to peer, adds one after it and empties Y's text: all of it waits.
  testing::add_element(peer_, y.id, "q", 1, "Yo");
  testing::share(peer_, y.id, a.id);
  const std::string paste(20000, 'A');
  testing::add_element(peer_, a.id, "r", 2, paste);
  room.call({{"op", "xml_text_delete"},
             {"id", a.id},
             {"name", "content"},
             {"path", {1, 0}},
             {"index", 0},
             {"length", 2}});
  const CoeditSyncReply held = room.send(a, testing::local_payload(peer_, a.id));
  EXPECT_FALSE(held.content_changed);
  EXPECT_TRUE(held.broadcast.empty());
  EXPECT_GT(d.doc().held_bytes(), paste.size());

  for (int i = 0; i < 3; ++i) {
    room.call({{"op", "xml_text_insert"},
               {"id", c.id},
               {"name", "content"},
               {"path", {0, 0}},
               {"index", 0},
               {"text", "!"}});
    const CoeditSyncReply key = room.send(c, testing::local_payload(peer_, c.id));
    EXPECT_TRUE(key.content_changed);
    EXPECT_LT(key.broadcast.size(), 150u);
    EXPECT_LT(key.reply.size(), 150u);
  }
  EXPECT_EQ(d.plain_text(), "!!!hello");

  const CoeditSyncReply released = room.send(y, testing::local_payload(peer_, y.id));
  EXPECT_TRUE(released.content_changed);
  EXPECT_GT(released.broadcast.size(), paste.size());
  EXPECT_EQ(d.plain_text(), "!!!hello" + paste);
  const std::vector<TreeRun> runs = d.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ((std::tuple{runs.back().text, runs.back().actor, runs.back().session}),
            (std::tuple{paste, std::int64_t{10}, std::int64_t{1}}));
  const std::string server = xml(room, a);
  EXPECT_NE(server.find(paste), std::string::npos);
  EXPECT_EQ(xml(room, y), server);
  EXPECT_EQ(xml(room, c), server);
}

// The reference client dispatches its change events up the whole ancestry of every changed element,
// so taking the server's stamps costs it time quadratic in the depth: 2,000 levels here, the
// server's own walk of 10,000 is covered in-process.
TEST_F(CoeditTreePeersTest, DeeplyNestedElementsFromAClient) {
  constexpr int kDepth = 2000;
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  Room room(peer_, d);
  const Room::Member a{"a", WriteCtx{10, 1, std::nullopt}};
  const Room::Member b{"b", WriteCtx{20, 2, std::nullopt}};
  room.join_all({a, b});
  room.call({{"op", "xml_deep"},
             {"id", "a"},
             {"name", "content"},
             {"depth", kDepth},
             {"tag", "div"},
             {"text", "deep"}});
  EXPECT_TRUE(room.push(a).content_changed);
  EXPECT_EQ(d.runs(), (std::vector<TreeRun>{{"deep", id(d, kDepth), 10, 1}}));
  EXPECT_EQ(d.authors().size(), std::size_t(kDepth + 1));

  // The other client holds every stamp and id the server gave.
  json nodes = room.call({{"op", "xml_nodes"}, {"id", "b"}, {"name", "content"}})["nodes"];
  ASSERT_EQ(nodes.size(), std::size_t(kDepth + 1));
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(nodes[i]["depth"], i + 1);
    ASSERT_EQ(nodes[i]["attrs"]["a"], "10,1");
    ASSERT_EQ(nodes[i]["attrs"]["n"], id(d, std::uint64_t(i)));
  }
  EXPECT_EQ(nodes[kDepth]["text"][0]["attributes"]["n"], id(d, kDepth));
}

// A list of small numbers kept beside the tree, pushed a thousand at a time, is taken, and the
// state the server stores for the tree loads again.
TEST_F(CoeditTreePeersTest, SmallValuesBesideTheTreeAreTakenAndTheirStateLoadsAgain) {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  d.append_text(WriteCtx{1, std::nullopt, std::nullopt}, "p", "hello").value();
  Room room(peer_, d);
  const Room::Member a{"vals", WriteCtx{10, 1, std::nullopt}};
  room.join(a);
  room.flush_replies();
  json values = json::array();
  for (int i = 0; i < 100'000; ++i)
    values.push_back(i % 64);
  for (std::size_t from = 0; from < values.size(); from += 1000) {
    room.call({{"op", "array_push"},
               {"id", a.id},
               {"name", "arr"},
               {"values", json(values.begin() + long(from), values.begin() + long(from) + 1000)}});
    auto r = d.handle_sync(a.ctx, testing::local_payload(peer_, a.id));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  auto again = CoeditTreeDoc::load("content", d.state_update());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(crdt::to_json(again->doc().get_array("arr").to_json()), values.dump());
  EXPECT_EQ(again->doc().get_xml_fragment("content").to_xml_string(),
            d.doc().get_xml_fragment("content").to_xml_string());
}

}  // namespace
}  // namespace vantrel::coedit
