// Two reference clients (yjs on node) edit one CoeditDoc through the y-sync exchange.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "coedit/coedit.h"
#include "coedit/peer_room.h"

namespace vantrel::coedit {
namespace {

using testing::hex;
using testing::json;
using testing::unhex;

using Room = testing::Room<CoeditDoc>;

json text_of(Room& room, const Room::Member& m) {
  return room.call({{"op", "text"}, {"id", m.id}, {"name", "content"}});
}

// The stamps of a client's delta as runs of (stamp, UTF-8 bytes); "" for no stamp.
std::vector<std::pair<std::string, size_t>> client_runs(const json& text) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const auto& op : text["delta"]) {
    if (!op["insert"].is_string()) continue;  // an embedded value or type adds no text
    std::string a;
    if (op.contains("attributes") && op["attributes"].contains("a"))
      a = op["attributes"]["a"].get<std::string>();
    const size_t n = op["insert"].get<std::string>().size();
    if (!out.empty() && out.back().first == a)
      out.back().second += n;
    else
      out.emplace_back(a, n);
  }
  return out;
}

std::vector<std::pair<std::string, size_t>> server_runs(const CoeditDoc& d) {
  std::vector<std::pair<std::string, size_t>> out;
  for (const AuthorSpan& s : d.snapshot().runs)
    out.emplace_back(s.actor == 0 ? "" : stamp_text(s.actor, s.session), s.len);
  return out;
}

// Joins a (actor 10, session 1) and b (actor 20, no session) to room, replies read.
std::pair<Room::Member, Room::Member> join_two_typists(Room& room, std::string a_id,
                                                       std::string b_id) {
  Room::Member a{std::move(a_id), WriteCtx{10, 1, std::nullopt}};
  Room::Member b{std::move(b_id), WriteCtx{20, std::nullopt, std::nullopt}};
  room.join_all({a, b});
  return {std::move(a), std::move(b)};
}

class CoeditPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  crdt::testing::NodePeer peer_;
};

TEST_F(CoeditPeersTest, TwoClientsTypeAndStampsFollowWhoTyped) {
  auto d = CoeditDoc::from_blamed("hello world", std::vector<AuthorSpan>{{1, 0, 11}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const auto typists = join_two_typists(room, "a", "b");
  const Room::Member &a = typists.first, &b = typists.second;
  EXPECT_EQ(text_of(room, a)["text"], "hello world");
  EXPECT_EQ(text_of(room, b)["text"], "hello world");

  // A types an emoji and a space at the front (UTF-16 positions on the client), B a combining
  // accent and a mark at the end; A forges B's stamp on its insert.
  room.call({{"op", "insert"},
             {"id", "a"},
             {"name", "content"},
             {"index", 0},
             {"text", "\xF0\x9F\x98\x80 "}});
  CoeditSyncReply ra = room.push(a);
  EXPECT_TRUE(ra.content_changed);
  room.call(
      {{"op", "insert"}, {"id", "b"}, {"name", "content"}, {"index", 14}, {"text", "e\xCC\x81!"}});
  room.push(b);
  room.call({{"op", "insert"},
             {"id", "a"},
             {"name", "content"},
             {"index", 8},
             {"text", "XY"},
             {"attrs", {{"a", "20,0"}}}});
  room.push(a);

  const std::string want_text =
      "\xF0\x9F\x98\x80 helloXY world"
      "e\xCC\x81!";
  EXPECT_EQ(d->text(), want_text);
  const std::vector<std::pair<std::string, size_t>> want = {
      {"10,1", 5}, {"1,0", 5}, {"10,1", 2}, {"1,0", 6}, {"20,0", 4}};
  EXPECT_EQ(server_runs(*d), want);
  for (const auto& m : {a, b}) {
    json t = text_of(room, m);
    EXPECT_EQ(t["text"], want_text) << m.id;
    EXPECT_EQ(client_runs(t), want) << m.id;
  }

  // B restamps A's text as its own and strips the stamp of the original text: both put back.
  room.call({{"op", "format"},
             {"id", "b"},
             {"name", "content"},
             {"index", 0},
             {"length", 3},
             {"attrs", {{"a", "20,0"}}}});
  room.call({{"op", "format"},
             {"id", "b"},
             {"name", "content"},
             {"index", 3},
             {"length", 5},
             {"attrs", {{"a", nullptr}}}});
  room.push(b);
  EXPECT_EQ(server_runs(*d), want);
  for (const auto& m : {a, b})
    EXPECT_EQ(client_runs(text_of(room, m)), want) << m.id;

  // A deletion alone reaches the other client and counts as a change.
  room.call({{"op", "delete"}, {"id", "a"}, {"name", "content"}, {"index", 8}, {"length", 2}});
  CoeditSyncReply del = room.push(a);
  EXPECT_TRUE(del.content_changed);
  EXPECT_FALSE(del.broadcast.empty());
  const std::string after_delete =
      "\xF0\x9F\x98\x80 hello world"
      "e\xCC\x81!";
  EXPECT_EQ(d->text(), after_delete);
  EXPECT_EQ(text_of(room, b)["text"], after_delete);
  EXPECT_EQ(server_runs(*d),
            (std::vector<std::pair<std::string, size_t>>{{"10,1", 5}, {"1,0", 11}, {"20,0", 4}}));
}

TEST_F(CoeditPeersTest, MalformedFramesFromAClientChangeNothing) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(WriteCtx{1, std::nullopt, std::nullopt}, 0, "base").ok());
  Room room(peer_, d);
  const Room::Member a{"a", WriteCtx{10, 1, std::nullopt}};
  room.join(a);
  room.flush_replies();
  room.call({{"op", "insert"}, {"id", "a"}, {"name", "content"}, {"index", 4}, {"text", "!"}});
  json taken = room.call({{"op", "take_updates"}, {"id", "a"}});
  crdt::Bytes update = unhex(taken["updates"][0].get<std::string>());
  const crdt::Bytes before = d.state_update();
  crdt::Bytes cut = update;
  cut.pop_back();
  for (const auto& [payload, prefix] : std::vector<std::pair<crdt::Bytes, std::string>>{
           {crdt::encode_sync_message(crdt::SyncMessage::update(cut)), "bad co-edit update: "},
           {crdt::Bytes(update.begin(), update.end()), "bad y-sync frame: "}}) {
    auto r = d.handle_sync(a.ctx, payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_TRUE(r.error().text().starts_with(prefix)) << r.error().text();
    EXPECT_EQ(d.state_update(), before);
  }
}

// A valid update followed by bad bytes is refused whole: had the update been kept without being
// sent on, the other client could never integrate the sender's later edits, which build on it.
TEST_F(CoeditPeersTest, APayloadRefusedInPartLeavesEveryClientInStep) {
  const struct {
    const char* name;
    crdt::Bytes tail;
  } cases[] = {
      {"a truncated update", {0, 2, 40, 1, 2}},
      {"an unknown message type", {0, 9, 0}},
      {"garbage", {0xFF, 0xFF, 0xFF}},
  };
  int n = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    CoeditDoc d;
    ASSERT_TRUE(d.insert(WriteCtx{1, std::nullopt, std::nullopt}, 0, "base").ok());
    Room room(peer_, d);
    const std::string suffix = std::to_string(n++);
    const auto typists = join_two_typists(room, "a" + suffix, "b" + suffix);
    const Room::Member &a = typists.first, &b = typists.second;
    room.call({{"op", "insert"}, {"id", a.id}, {"name", "content"}, {"index", 0}, {"text", ">"}});
    json taken = room.call({{"op", "take_updates"}, {"id", a.id}});
    crdt::Bytes payload =
        crdt::encode_sync_message(crdt::SyncMessage::update(unhex(taken["updates"][0])));
    payload.insert(payload.end(), k.tail.begin(), k.tail.end());
    const crdt::Bytes before = d.state_update();
    auto r = d.handle_sync(a.ctx, payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(d.state_update(), before);

    // The sender types on, its edits resting on the refused one, until it connects again.
    room.call({{"op", "insert"}, {"id", a.id}, {"name", "content"}, {"index", 5}, {"text", "!!"}});
    room.push(a);
    EXPECT_EQ(d.text(), "base");
    EXPECT_EQ(text_of(room, b)["text"], "base");
    room.reconnect(a);
    room.flush_replies();
    EXPECT_EQ(d.text(), ">base!!");
    EXPECT_EQ(text_of(room, a)["text"], ">base!!");
    EXPECT_EQ(text_of(room, b)["text"], ">base!!");
    EXPECT_EQ(client_runs(text_of(room, b)), server_runs(d));
  }
}

// A payload of many edits reaches the others as one delta, and a client that asks several times
// in one payload gets one answer: every yjs client ends where the server is, stamps included.
TEST_F(CoeditPeersTest, APayloadOfManyMessagesGetsOneAnswerAndOneDelta) {
  auto d = CoeditDoc::from_blamed("hello world", std::vector<AuthorSpan>{{1, 0, 11}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const auto typists = join_two_typists(room, "many-a", "many-b");
  const Room::Member &a = typists.first, &b = typists.second;
  for (int i = 0; i < 20; ++i) {
    room.call(
        {{"op", "insert"}, {"id", a.id}, {"name", "content"}, {"index", 2 * i}, {"text", "ab"}});
    room.call(
        {{"op", "delete"}, {"id", a.id}, {"name", "content"}, {"index", 2 * i + 1}, {"length", 1}});
  }
  CoeditSyncReply r = room.push(a);
  EXPECT_EQ(crdt::decode_sync_messages(r.broadcast)->size(), 1u);
  // The sender gets back what it lacks of it (the stamps), not its own edits again.
  EXPECT_EQ(crdt::decode_sync_messages(r.reply)->size(), 1u);
  EXPECT_LT(r.reply.size(), r.broadcast.size());

  // A client that typed offline asks three times and sends what it has, in one payload.
  const Room::Member c{"many-c", WriteCtx{30, std::nullopt, std::nullopt}};
  room.call({{"op", "new"}, {"id", c.id}});
  room.call({{"op", "insert"}, {"id", c.id}, {"name", "content"}, {"index", 0}, {"text", "zz"}});
  const crdt::Bytes ask = unhex(room.call({{"op", "sync_step1"}, {"id", c.id}})["frame"]);
  const crdt::Bytes has = crdt::encode_sync_message(crdt::SyncMessage::step2(
      unhex(room.call({{"op", "state"}, {"id", c.id}})["update"].get<std::string>())));
  crdt::Bytes payload;
  for (const crdt::Bytes* part : {&ask, &has, &ask, &ask})
    payload.insert(payload.end(), part->begin(), part->end());
  auto joined = d->handle_sync(c.ctx, payload);
  ASSERT_TRUE(joined.ok()) << joined.error().text();
  EXPECT_EQ(crdt::decode_sync_messages(joined->reply)->size(), 2u);
  room.call({{"op", "sync_read"}, {"id", c.id}, {"frame", hex(joined->reply)}});
  room.deliver(a.id, joined->broadcast, false);
  room.deliver(b.id, joined->broadcast, false);
  for (const Room::Member* m : {&a, &b, &c}) {
    SCOPED_TRACE(m->id);
    EXPECT_EQ(text_of(room, *m)["text"], d->text());
    EXPECT_EQ(client_runs(text_of(room, *m)), server_runs(*d));
  }
}

// A client's awareness state nested as deep as values may nest reaches the others; one level more
// is refused by name and reaches nobody.
TEST_F(CoeditPeersTest, AwarenessNestedPastTheLimitReachesNobody) {
  CoeditDoc d;
  Room room(peer_, d);
  const auto typists = join_two_typists(room, "aw-a", "aw-b");
  const Room::Member &a = typists.first, &b = typists.second;
  auto frame = [&](std::size_t depth) {
    return unhex(room.call({{"op", "awareness_deep"}, {"id", a.id}, {"depth", depth}})["frame"]
                     .get<std::string>());
  };
  auto seen_by_b = [&] {
    return room.call({{"op", "awareness_states"}, {"id", b.id}})["states"].dump().size();
  };
  const std::size_t nothing = seen_by_b();
  EXPECT_FALSE(room.send(a, frame(crdt::kMaxValueDepth)).broadcast.empty());
  const std::size_t deep = seen_by_b();
  EXPECT_GT(deep, nothing + crdt::kMaxValueDepth);

  auto r = d.handle_sync(a.ctx, frame(crdt::kMaxValueDepth + 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "bad awareness update: awareness state " + std::string(crdt::kJsonTooDeep));
  EXPECT_EQ(seen_by_b(), deep);
}

// A state yjs cannot parse would make every receiver throw and lose what follows it in the same
// payload: such a payload is refused whole. A JSON state with an edit after it reaches the others.
TEST_F(CoeditPeersTest, AwarenessThatIsNotJsonReachesNobody) {
  CoeditDoc d;
  Room room(peer_, d);
  const auto typists = join_two_typists(room, "nj-a", "nj-b");
  const Room::Member &a = typists.first, &b = typists.second;
  auto payload = [&](const std::string& state, const std::string& typed) {
    crdt::Bytes out = crdt::encode_sync_message(
        crdt::SyncMessage::awareness(crdt::encode_awareness_update({{77, 1, state}})));
    room.call({{"op", "insert"}, {"id", a.id}, {"name", "content"}, {"index", 0}, {"text", typed}});
    const json taken = room.call({{"op", "take_updates"}, {"id", a.id}});
    for (const auto& u : taken["updates"]) {
      const crdt::Bytes m =
          crdt::encode_sync_message(crdt::SyncMessage::update(unhex(u.get<std::string>())));
      out.insert(out.end(), m.begin(), m.end());
    }
    return out;
  };
  room.send(a, payload(R"({"name":"a"})", "ok "));
  EXPECT_EQ(text_of(room, b)["text"], "ok ");
  for (const std::string state : {"{", "]]]", "hello"}) {
    auto r = d.handle_sync(a.ctx, payload(state, "x"));
    ASSERT_FALSE(r.ok()) << state;
    EXPECT_EQ(r.error().text(), "bad awareness update: awareness state is not JSON");
    EXPECT_EQ(d.text(), "ok ") << state;
  }
  EXPECT_EQ(text_of(room, b)["text"], "ok ");
}

// A yjs client that takes "content" for a list pushes values of every kind into it: each is kept
// as yjs keeps it (no text, an index unit per value) and the document goes on taking edits on
// both sides of them, and new clients.
TEST_F(CoeditPeersTest, AValuePushedIntoTheTextLeavesTheDocumentEditable) {
  auto d = CoeditDoc::from_blamed("hello", std::vector<AuthorSpan>{{1, 0, 5}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const auto typists = join_two_typists(room, "list-a", "list-b");
  const Room::Member &a = typists.first, &b = typists.second;
  room.call({{"op", "array_push"}, {"id", a.id}, {"name", "content"}, {"values", {{1, 2}}}});
  room.call({{"op", "array_push_kinds"},
             {"id", a.id},
             {"name", "content"},
             {"text", "inner"},
             {"kinds", {"map", "array", "xml", "text", "doc", "binary", "json"}}});
  EXPECT_TRUE(room.push(a).content_changed);
  const std::uint64_t units = text_of(room, b)["length"];
  EXPECT_EQ(units, 5u + 8u);
  room.call({{"op", "transact"},
             {"id", b.id},
             {"name", "content"},
             {"ops",
              {{{"op", "insert"}, {"index", units}, {"text", "<"}},
               {{"op", "insert"}, {"index", 0}, {"text", ">"}}}}});
  EXPECT_TRUE(room.push(b).content_changed);
  EXPECT_EQ(d->text(), ">hello<");
  EXPECT_EQ(d->snapshot().runs, (std::vector<AuthorSpan>{{20, 0, 1}, {1, 0, 5}, {20, 0, 1}}));
  const Room::Member c{"list-c", WriteCtx{30, std::nullopt, std::nullopt}};
  room.join(c);
  room.flush_replies();
  for (const Room::Member* m : {&b, &c}) {
    SCOPED_TRACE(m->id);
    EXPECT_EQ(text_of(room, *m)["text"], ">hello<");
    EXPECT_EQ(client_runs(text_of(room, *m)), server_runs(*d));
  }
  auto reopened = CoeditDoc::load(d->state_update());
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->text(), ">hello<");
  EXPECT_EQ(reopened->snapshot().runs, d->snapshot().runs);
}

TEST_F(CoeditPeersTest, DeeplyNestedEmbedsFromAClientAreTaken) {
  auto d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const auto typists = join_two_typists(room, "deep-a", "deep-b");
  const Room::Member &a = typists.first, &b = typists.second;
  // Nested as yjs writes them: 1,000 levels, 3,000, and as deep as values may nest (node's default
  // stack lets yjs write and re-encode about 4,100).
  const int limit = int(crdt::kMaxValueDepth) - 1;  // {"a": ...} levels around {}
  for (const int depth : {1000, 3000, limit}) {
    room.call({{"op", "insert_deep_embed"},
               {"id", "deep-a"},
               {"name", "content"},
               {"index", 1},
               {"depth", depth}});
    EXPECT_TRUE(room.push(a).content_changed) << depth;
  }
  EXPECT_EQ(d->text(), "ab");
  const std::vector<crdt::DeltaOp> ops = crdt::Text(d->doc().get_text(kContentName)).delta();
  ASSERT_EQ(ops.size(), 5u);
  std::string deepest = "{}";
  for (int i = 0; i < limit; ++i)
    deepest = "{\"a\":" + deepest + "}";
  EXPECT_EQ(crdt::to_json(ops[1].embed), deepest);
  // The other client got all three.
  const json t = text_of(room, b);
  EXPECT_EQ(t["text"], "ab");
  EXPECT_EQ(t["delta"].size(), 5u);

  // One level more is refused by name, and changes nothing.
  room.call({{"op", "insert_deep_embed"},
             {"id", "deep-a"},
             {"name", "content"},
             {"index", 1},
             {"depth", limit + 1}});
  const json taken = room.call({{"op", "take_updates"}, {"id", "deep-a"}});
  ASSERT_EQ(taken["updates"].size(), 1u);
  const crdt::Bytes before = d->state_update();
  auto r = d->handle_sync(a.ctx, crdt::encode_sync_message(crdt::SyncMessage::update(
                                     unhex(taken["updates"][0].get<std::string>()))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad co-edit update: embed JSON nested deeper than 3500 levels");
  EXPECT_EQ(d->state_update(), before);
}

// What yjs clients make in one transaction is taken in one message however many structs it
// holds, and its state loads again: empty maps and arrays a few bytes each on the wire, a hundred
// thousand ints, a 2 MB paste.
TEST_F(CoeditPeersTest, HonestShapesInOneUpdateAreTakenAndTheirStateLoadsAgain) {
  json ints = json::array();
  for (int i = 0; i < 100'000; ++i)
    ints.push_back(i * 7919);
  std::string paste;
  for (int i = 0; paste.size() < 2'000'000; ++i)
    paste += "line " + std::to_string(i) + " of a pasted page\n";
  struct Case {
    std::string name;
    json command;           // the client's one transaction
    std::uint64_t structs;  // what it adds: array elements, map keys, or characters
    std::string root;       // "arr", "map" or the text
    std::optional<std::uint64_t> client = std::nullopt;  // the client's id, else a random one
  };
  const std::vector<Case> cases = {
      {"10,000 empty maps", {{"op", "empty_types"}, {"kind", "map"}, {"n", 10'000}}, 10'000, "arr"},
      {"10,000 empty arrays",
       {{"op", "empty_types"}, {"kind", "array"}, {"n", 10'000}},
       10'000,
       "arr"},
      {"10,000 empty arrays of a short client id",
       {{"op", "empty_types"}, {"kind", "array"}, {"n", 10'000}},
       10'000,
       "arr",
       31},
      {"100,000 empty arrays of a short client id",
       {{"op", "empty_types"}, {"kind", "array"}, {"n", 100'000}},
       100'000,
       "arr",
       31},
      {"a map of 1,000,000 numbers", {{"op", "map_keys"}, {"n", 1'000'000}}, 1'000'000, "map"},
      {"a map of 100,000 empty maps",
       {{"op", "empty_types"}, {"kind", "map"}, {"n", 100'000}, {"keyed", true}},
       100'000,
       "map"},
      {"100,000 ints", {{"op", "array_push"}, {"values", ints}}, 100'000, "arr"},
      {"a 2 MB paste",
       {{"op", "insert"}, {"index", 1}, {"text", paste}},
       paste.size() + 2,
       std::string(kContentName)},
  };
  int k = 0;
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
    ASSERT_TRUE(d.ok());
    Room room(peer_, *d);
    const Room::Member a{"shape-" + std::to_string(k++), WriteCtx{10, 1, std::nullopt}};
    room.join(a, c.client);
    room.flush_replies();
    c.command["id"] = a.id;
    c.command["name"] = c.root == "map" || c.root == "arr" ? c.root : std::string(kContentName);
    room.call(c.command);
    const crdt::Bytes payload = testing::local_payload(peer_, a.id);
    auto r = d->handle_sync(a.ctx, payload);
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto count = [&](CoeditDoc& doc) -> std::uint64_t {
      if (c.root == "arr") return doc.doc().get_array("arr").length();
      if (c.root == "map") return doc.doc().get_map("map").keys().size();
      return doc.text().size();
    };
    EXPECT_EQ(count(*d), c.structs);
    auto again = CoeditDoc::load(d->state_update());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(count(*again), c.structs);
  }
}

// What yjs clients send in honest use is taken however small its values, and the state the server
// stores for it loads again: lists of small values pushed at once or one at a time, an embed
// holding a long series, and text a client with a small id typed backwards and deleted (structs
// that cannot merge, a few bytes each once stored).
TEST_F(CoeditPeersTest, HonestValuesAreTakenAndTheirStoredStateLoadsAgain) {
  auto numbers = [](int n, int mod) {
    json v = json::array();
    for (int i = 0; i < n; ++i)
      v.push_back(i % mod);
    return v;
  };
  json bools = json::array();
  json nulls = json::array();
  for (int i = 0; i < 50'000; ++i) {
    bools.push_back(i % 3 == 0);
    nulls.push_back(nullptr);
  }
  struct Case {
    std::string name;
    json values;     // pushed onto the array "arr"
    int per_update;  // values per client transaction (0: all in one)
  };
  const std::vector<Case> cases = {
      {"ints at once", numbers(50'000, 10), 0},
      {"booleans at once", bools, 0},
      {"nulls at once", nulls, 0},
      {"ints a thousand an update", numbers(100'000, 64), 1000},
      {"ints one by one", numbers(5'000, 64), 1},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
    ASSERT_TRUE(d.ok());
    Room room(peer_, *d);
    const Room::Member a{"vals-" + std::to_string(k++), WriteCtx{10, 1, std::nullopt}};
    room.join(a);
    room.flush_replies();
    // Sent as the client makes them, a thousand values at a time.
    const size_t chunk = c.per_update ? 1000 : c.values.size();
    for (size_t from = 0; from < c.values.size(); from += chunk) {
      json part = json::array();
      for (size_t i = from; i < std::min(c.values.size(), from + chunk); ++i)
        part.push_back(c.values[i]);
      room.call({{"op", "array_push"},
                 {"id", a.id},
                 {"name", "arr"},
                 {"values", part},
                 {"per", c.per_update}});
      // What the server answers adds nothing to the client's values: it is not delivered.
      auto r = d->handle_sync(a.ctx, testing::local_payload(peer_, a.id));
      ASSERT_TRUE(r.ok()) << r.error().text();
      ASSERT_TRUE(r->content_changed);
    }
    const json client = room.call({{"op", "array"}, {"id", a.id}, {"name", "arr"}});
    ASSERT_EQ(client["values"], c.values);
    EXPECT_EQ(crdt::to_json(d->doc().get_array("arr").to_json()), c.values.dump());
    // Stored and opened again.
    auto again = CoeditDoc::load(d->state_update());
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(crdt::to_json(again->doc().get_array("arr").to_json()), c.values.dump());
    EXPECT_EQ(again->text(), "ab");
  }

  // An embed of ten thousand digits inside the text.
  {
    auto d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
    ASSERT_TRUE(d.ok());
    Room room(peer_, *d);
    const Room::Member a{"series-a", WriteCtx{10, 1, std::nullopt}};
    room.join(a);
    room.flush_replies();
    const json value = {{"series", numbers(10'000, 10)}};
    room.call({{"op", "insert_embed"},
               {"id", a.id},
               {"name", "content"},
               {"index", 1},
               {"value", value}});
    EXPECT_TRUE(room.push(a).content_changed);
    auto again = CoeditDoc::load(d->state_update());
    ASSERT_TRUE(again.ok()) << again.error().text();
    const auto ops = crdt::Text(again->doc().get_text(kContentName)).delta();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_EQ(crdt::to_json(ops[1].embed), value.dump());
    EXPECT_EQ(again->text(), "ab");
  }

  // Text typed backwards, one character an update, and deleted again: by client 7, and by a client
  // with a random id, whose whole state a server that lacks it (one restarted from an older
  // checkpoint) then takes as one sync step 2.
  for (const std::optional<std::uint64_t> client :
       {std::optional<std::uint64_t>(7), std::optional<std::uint64_t>()}) {
    SCOPED_TRACE(client ? "client 7" : "a random client");
    auto d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
    ASSERT_TRUE(d.ok());
    const crdt::Bytes start = d->state_update();
    Room room(peer_, *d);
    const Room::Member a{client ? "back-7" : "back-r", WriteCtx{10, 1, std::nullopt}};
    room.join(a, client);
    room.flush_replies();
    const int n = 12'000;
    for (int from = 0; from < n; from += 1000) {
      room.call({{"op", "type_backwards"},
                 {"id", a.id},
                 {"name", "content"},
                 {"text", std::string(1000, 'q')}});
      auto r = d->handle_sync(a.ctx, testing::local_payload(peer_, a.id));
      ASSERT_TRUE(r.ok()) << r.error().text();
    }
    EXPECT_EQ(d->text(), std::string(n, 'q') + "ab");
    room.call({{"op", "delete"}, {"id", a.id}, {"name", "content"}, {"index", 0}, {"length", n}});
    ASSERT_TRUE(d->handle_sync(a.ctx, testing::local_payload(peer_, a.id)).ok());
    EXPECT_EQ(d->text(), "ab");
    const crdt::Bytes state = d->state_update();
    auto again = CoeditDoc::load(state);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->text(), "ab");
    EXPECT_EQ(again->state_update(), state);
    if (client) continue;
    auto fresh = CoeditDoc::load(start);
    ASSERT_TRUE(fresh.ok());
    const json whole = room.call({{"op", "state"}, {"id", a.id}});
    auto r = fresh->handle_sync(a.ctx, crdt::encode_sync_message(crdt::SyncMessage::step2(
                                           unhex(whole["update"].get<std::string>()))));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(fresh->text(), "ab");
  }
}

// A client's update whose items depend on another client's items the server lacks is held, and
// integrates when that client's update arrives: the held text stays its sender's.
TEST_F(CoeditPeersTest, HeldTextIsItsSendersWhoeverReleasesIt) {
  const WriteCtx a_ctx{10, 1, std::nullopt};
  const WriteCtx y_ctx{20, std::nullopt, std::nullopt};
  auto call = [&](const json& cmd) {
    json r = peer_.call(cmd);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd.dump() << " -> " << r.dump();
    return r;
  };
  auto type = [&](const std::string& id, std::size_t index, const char* text) {
    call({{"op", "insert"}, {"id", id}, {"name", "content"}, {"index", index}, {"text", text}});
  };
  for (const bool hostile : {false, true}) {
    SCOPED_TRACE(hostile ? "hostile" : "harmless");
    auto d = CoeditDoc::from_blamed("Hi", std::vector<AuthorSpan>{{1, 0, 2}});
    ASSERT_TRUE(d.ok());
    const std::string p = hostile ? "held-h-" : "held-p-";
    const std::string a = p + "a", y = p + "y", forger = p + "f";
    for (const auto& [id, client] :
         {std::pair{a, 100}, std::pair{y, 200}, std::pair{forger, 200}}) {
      call({{"op", "new"}, {"id", id}, {"client", client}});
      call({{"op", "apply"}, {"id", id}, {"update", hex(d->state_update())}});
    }
    // What the server sends, delivered once everything is sent: (client, frame).
    std::vector<std::pair<std::string, crdt::Bytes>> frames;
    auto send = [&](const WriteCtx& ctx, const std::string& from, const std::string& other) {
      auto r = d->handle_sync(ctx, testing::local_payload(peer_, from));
      ASSERT_TRUE(r.ok()) << r.error().text();
      frames.emplace_back(from, r->reply);
      frames.emplace_back(other, r->broadcast);
    };
    // Typed inside "Hi", where no formatting separates a character from the one before it, so
    // what A types after Y's character depends on it.
    std::string yours;  // the characters Y types
    if (hostile) {
      // Every state vector shows Y's client id and next clock: A forges Y's next keystroke in a
      // replica of its own, types "I resign" after it and sends only its own text.
      type(forger, 1, "Y");
      call({{"op", "apply"},
            {"id", a},
            {"update", call({{"op", "state"}, {"id", forger}})["update"].get<std::string>()}});
      type(a, 2, "I resign");
      yours = "Yo";
    } else {
      // A gets Y's keystroke peer to peer and types after it, while Y types on.
      type(y, 1, "x");
      call({{"op", "apply"},
            {"id", a},
            {"update", call({{"op", "state"}, {"id", y}})["update"].get<std::string>()}});
      type(a, 2, "AAAA");
      yours = "xy";
    }
    // A's update reaches the server first and is held.
    send(a_ctx, a, y);
    EXPECT_EQ(d->text(), "Hi");
    if (hostile)
      type(y, 1, "Yo");
    else
      type(y, 2, "y");
    send(y_ctx, y, a);
    const std::string text = d->text();
    EXPECT_EQ(text.size(), hostile ? 12u : 8u) << text;
    // Every character but "Hi" is Y's when Y typed it, A's otherwise.
    std::vector<std::pair<std::string, size_t>> want;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const std::string who = text[i] == 'H' || (text[i] == 'i' && i + 1 == text.size()) ? "1,0"
                              : yours.find(text[i]) != std::string::npos ? stamp_text(y_ctx)
                                                                         : stamp_text(a_ctx);
      if (!want.empty() && want.back().first == who)
        ++want.back().second;
      else
        want.emplace_back(who, 1);
    }
    EXPECT_EQ(server_runs(*d), want) << text;
    // Both clients come to the server's text and stamps.
    for (const auto& [id, frame] : frames)
      if (!frame.empty()) call({{"op", "sync_read"}, {"id", id}, {"frame", hex(frame)}});
    for (const std::string& id : {a, y}) {
      const json t = call({{"op", "text"}, {"id", id}, {"name", "content"}});
      EXPECT_EQ(t["text"], text) << id;
      EXPECT_EQ(client_runs(t), want) << id;
    }
  }
}

// While a client's update waits for an item the server lacks, every other update's reply and
// broadcast carries what it changed, not what waits; what waits goes out with the update that
// releases it, and a client that never had it comes to exactly the server's text and stamps.
TEST_F(CoeditPeersTest, HeldDataGoesOutOnceItIsReleased) {
  auto d = CoeditDoc::from_blamed("Hi", std::vector<AuthorSpan>{{1, 0, 2}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const Room::Member a{"wait-a", WriteCtx{10, 1, std::nullopt}};
  const Room::Member y{"wait-y", WriteCtx{20, std::nullopt, std::nullopt}};
  const Room::Member c{"wait-c", WriteCtx{30, std::nullopt, std::nullopt}};
  room.join_all({a, y, c});
  // A gets Y's keystroke peer to peer, pastes after it and deletes it: all of it waits for Y's
  // character, structs and deletion alike.
  room.call({{"op", "insert"}, {"id", y.id}, {"name", "content"}, {"index", 1}, {"text", "x"}});
  testing::share(peer_, y.id, a.id);
  const std::string paste(20000, 'A');
  room.call({{"op", "insert"}, {"id", a.id}, {"name", "content"}, {"index", 2}, {"text", paste}});
  room.call({{"op", "delete"}, {"id", a.id}, {"name", "content"}, {"index", 1}, {"length", 1}});
  const CoeditSyncReply held = room.send(a, testing::local_payload(peer_, a.id));
  EXPECT_FALSE(held.content_changed);
  EXPECT_TRUE(held.broadcast.empty());
  EXPECT_EQ(d->text(), "Hi");
  EXPECT_GT(d->doc().held_bytes(), paste.size());

  for (int i = 0; i < 3; ++i) {
    room.call({{"op", "insert"}, {"id", c.id}, {"name", "content"}, {"index", 0}, {"text", "!"}});
    const CoeditSyncReply key = room.send(c, testing::local_payload(peer_, c.id));
    EXPECT_TRUE(key.content_changed);
    EXPECT_LT(key.broadcast.size(), 100u);
    EXPECT_LT(key.reply.size(), 100u);
  }
  EXPECT_EQ(text_of(room, c)["text"], "!!!Hi");

  const CoeditSyncReply released = room.send(y, testing::local_payload(peer_, y.id));
  EXPECT_TRUE(released.content_changed);
  EXPECT_GT(released.broadcast.size(), paste.size());
  EXPECT_EQ(d->text(), "!!!H" + paste + "i");
  const auto want = std::vector<std::pair<std::string, size_t>>{
      {"30,0", 3}, {"1,0", 1}, {"10,1", paste.size()}, {"1,0", 1}};
  EXPECT_EQ(server_runs(*d), want);
  for (const auto& m : {a, y, c}) {
    const json t = text_of(room, m);
    EXPECT_EQ(t["text"], d->text()) << m.id;
    EXPECT_EQ(client_runs(t), want) << m.id;
  }
}

// The UTF-8 characters of a text.
std::vector<std::string> chars_of(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    out.emplace_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Someone who types only letters of an alphabet of its own, so every character names its typist.
// The letters are all in the Basic Multilingual Plane: a client's index counts them one each.
struct Typist {
  std::string id;  // the client's document in the peer; none for the first text and the server
  WriteCtx ctx;
  std::vector<std::string> alphabet;
};

// One random session of three yjs clients and the server's own writer: clients type, paste, move
// their own letters past others' in one update, delete anyone's text and forge stamps; what the
// server sends reaches them late and out of order; a client's updates reach the server as they
// were made, merged into one catch-up update, or in reverse order. After every step every
// character's stamp must name its typist, and a second server attributing over the whole text
// must answer byte for byte the same.
void run_random_session(crdt::testing::NodePeer& peer, std::uint32_t seed, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto call = [&](const json& cmd) {
    json r = peer.call(cmd);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd.dump() << " -> " << r.dump();
    return r;
  };
  const std::string prefix = "r" + std::to_string(seed);
  const Typist first{"", {1, std::nullopt, std::nullopt}, {"a", "b", "c", "d", "e", "f"}};
  const Typist server{"", {99, 4, std::nullopt}, {"0", "1", "2", "3"}};
  const std::vector<Typist> clients = {
      {prefix + "c0", {10, std::nullopt, std::nullopt}, {"g", "h", "i", "j", "k", "l"}},
      {prefix + "c1",
       {11, 3, std::nullopt},
       {"\xCE\xB1", "\xCE\xB2", "\xCE\xB3", "\xCE\xB4"}},  // Greek letters, 2 bytes each
      {prefix + "c2",
       {12, std::nullopt, std::nullopt},
       {"\xE6\x97\xA5", "\xE6\x9C\x88", "\xE7\x81\xAB"}},  // CJK, 3 bytes each
  };
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> typist_of;
  for (const Typist* t : {&first, &server, &clients[0], &clients[1], &clients[2]})
    for (const std::string& ch : t->alphabet)
      typist_of[ch] = {t->ctx.actor, t->ctx.session.value_or(0)};
  auto letters = [&](const Typist& t, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += t.alphabet[rng() % t.alphabet.size()];
    return s;
  };

  const std::string start = letters(first, 30);
  const crdt::Bytes state =
      CoeditDoc::from_blamed(start, std::vector<AuthorSpan>{{1, 0, start.size()}})
          .value()
          .state_update();
  CoeditDoc fast = CoeditDoc::load(state).value();
  CoeditDoc whole = CoeditDoc::load(state).value();
  fast.doc().set_client_id(900002);
  whole.doc().set_client_id(900002);
  whole.set_incremental(false);
  std::vector<std::deque<crdt::Bytes>> inbox(clients.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    call({{"op", "new"}, {"id", clients[i].id}, {"client", 100 + i}});
    call({{"op", "apply"}, {"id", clients[i].id}, {"update", hex(state)}});
  }

  auto check = [&] {
    for (const CoeditDoc* d : {&fast, &whole}) {
      const Snapshot snap = d->snapshot();
      std::size_t run = 0;
      std::uint64_t used = 0;
      for (const std::string& ch : chars_of(snap.text)) {
        while (run < snap.runs.size() && used == snap.runs[run].len)
          ++run, used = 0;
        ASSERT_LT(run, snap.runs.size()) << snap.text;
        ASSERT_EQ(std::pair(snap.runs[run].actor, snap.runs[run].session), typist_of.at(ch))
            << "character " << ch << " of " << snap.text;
        used += ch.size();
        ASSERT_LE(used, snap.runs[run].len);
      }
    }
  };
  auto edit = [&](std::size_t who) {
    const Typist& c = clients[who];
    const std::vector<std::string> chars = chars_of(
        call({{"op", "text"}, {"id", c.id}, {"name", "content"}})["text"].get<std::string>());
    const std::size_t n = chars.size();
    auto own = [&](std::size_t i) { return typist_of.at(chars[i]).first == c.ctx.actor; };
    json ops = json::array();
    const std::uint32_t r = rng() % 100;
    std::size_t from = n == 0 ? 0 : rng() % n;
    while (from < n && !own(from))
      ++from;
    if (r < 40 && from < n) {
      // A move: a stretch of its own letters cut and pasted elsewhere in one update.
      const std::size_t most = 1 + rng() % 6;
      std::size_t len = 0;
      std::string moved;
      while (from + len < n && own(from + len) && len < most)
        moved += chars[from + len++];
      ops.push_back({{"op", "delete"}, {"index", from}, {"length", len}});
      ops.push_back({{"op", "insert"}, {"index", rng() % (n - len + 1)}, {"text", moved}});
    } else if (r < 55 && n > 0) {
      const std::size_t at = rng() % n;
      ops.push_back({{"op", "delete"},
                     {"index", at},
                     {"length", std::min<std::size_t>(1 + rng() % 5, n - at)}});
    } else if (r < 65 && n > 0) {
      // A stamp forged over anyone's text, or taken off.
      const std::size_t at = rng() % n;
      const json stamps[] = {"1,0", "10,0", "11,3", "12,0", nullptr};
      ops.push_back({{"op", "format"},
                     {"index", at},
                     {"length", std::min<std::size_t>(1 + rng() % 8, n - at)},
                     {"attrs", {{"a", stamps[rng() % std::size(stamps)]}}}});
    } else {
      // Typing, or a paste of a longer stretch.
      const std::size_t len = r < 85 ? 1 + rng() % 3 : 5 + rng() % 12;
      ops.push_back({{"op", "insert"}, {"index", rng() % (n + 1)}, {"text", letters(c, len)}});
    }
    call({{"op", "transact"}, {"id", c.id}, {"name", "content"}, {"ops", ops}});
  };
  auto send = [&](std::size_t who, const crdt::Bytes& payload) {
    auto a = fast.handle_sync(clients[who].ctx, payload);
    auto b = whole.handle_sync(clients[who].ctx, payload);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    ASSERT_EQ(a->reply, b->reply);
    ASSERT_EQ(a->broadcast, b->broadcast);
    ASSERT_EQ(a->content_changed, b->content_changed);
    if (!a->reply.empty()) inbox[who].push_back(a->reply);
    for (std::size_t o = 0; o < clients.size(); ++o)
      if (o != who && !a->broadcast.empty()) inbox[o].push_back(a->broadcast);
  };
  // Returns whether the client had anything to send.
  auto push = [&](std::size_t who) {
    const std::uint32_t how = rng() % 4;  // 0, 1: as made; 2: merged; 3: reversed
    const json taken = call({{"op", "take_local"}, {"id", clients[who].id}, {"merge", how == 2}});
    std::vector<crdt::Bytes> updates;
    for (const auto& u : taken["updates"])
      updates.push_back(unhex(u.get<std::string>()));
    if (how == 3) {
      std::reverse(updates.begin(), updates.end());
      for (const crdt::Bytes& u : updates)
        send(who, crdt::encode_sync_message(crdt::SyncMessage::update(u)));
    } else if (!updates.empty()) {
      crdt::Bytes payload;
      for (const crdt::Bytes& u : updates) {
        const crdt::Bytes m = crdt::encode_sync_message(crdt::SyncMessage::update(u));
        payload.insert(payload.end(), m.begin(), m.end());
      }
      send(who, payload);
    }
    return !updates.empty();
  };
  auto deliver = [&](std::size_t who) {
    if (inbox[who].empty()) return;
    const std::size_t k = rng() % inbox[who].size();
    const crdt::Bytes frame = inbox[who][k];
    inbox[who].erase(inbox[who].begin() + static_cast<std::ptrdiff_t>(k));
    call({{"op", "sync_read"}, {"id", clients[who].id}, {"frame", hex(frame)}});
  };
  auto server_types = [&] {
    const std::vector<std::string> chars = chars_of(fast.text());
    const std::size_t at = rng() % (chars.size() + 1);
    std::uint32_t byte = 0;
    for (std::size_t i = 0; i < at; ++i)
      byte += static_cast<std::uint32_t>(chars[i].size());
    const crdt::StateVector sv = fast.doc().state_vector();
    const std::string typed = letters(server, 1 + rng() % 3);
    ASSERT_TRUE(fast.insert(server.ctx, byte, typed).ok());
    ASSERT_TRUE(whole.insert(server.ctx, byte, typed).ok());
    const crdt::Bytes frame =
        crdt::encode_sync_message(crdt::SyncMessage::update(fast.doc().encode_state_as_update(sv)));
    for (auto& box : inbox)
      box.push_back(frame);
  };

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const std::uint32_t r = rng() % 100;
    const std::size_t who = rng() % clients.size();
    if (r < 45)
      edit(who);
    else if (r < 65)
      push(who);
    else if (r < 93)
      deliver(who);
    else
      server_types();
    if (::testing::Test::HasFailure()) return;
    check();
    if (::testing::Test::HasFailure()) return;
  }
  // Everything delivered and sent: every client holds the server's text and stamps.
  for (bool busy = true; busy;) {
    busy = false;
    for (std::size_t who = 0; who < clients.size(); ++who) {
      while (!inbox[who].empty())
        deliver(who);
      busy = push(who) || busy;
      if (::testing::Test::HasFailure()) return;
    }
    busy =
        busy || std::any_of(inbox.begin(), inbox.end(), [](const auto& b) { return !b.empty(); });
  }
  check();
  for (const Typist& c : clients) {
    const json t = call({{"op", "text"}, {"id", c.id}, {"name", "content"}});
    EXPECT_EQ(t["text"], fast.text()) << c.id;
    EXPECT_EQ(client_runs(t), server_runs(fast)) << c.id;
  }
  EXPECT_EQ(fast.state_update(), whole.state_update());
}

// Two typists each add a line at the end in turn and delete a letter somewhere in the text, so the
// document's deletions pile up. A keystroke late in the session goes out as large as one early in
// it: broadcast and reply carry what it made (its letter, its stamps, its deletion), and the
// clients still end with the server's text and stamps.
TEST_F(CoeditPeersTest, AKeystrokeGoesOutAsLargeLateInASessionAsEarly) {
  auto d = CoeditDoc::from_blamed("start\n", std::vector<AuthorSpan>{{1, 0, 6}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const auto typists = join_two_typists(room, "late-a", "late-b");
  std::mt19937 rng(92);
  // One letter at the end by A, then one letter deleted in the middle by B: their frames' sizes.
  auto keystroke = [&]() -> std::pair<std::size_t, std::size_t> {
    const std::size_t n = d->text().size();
    room.call({{"op", "insert"},
               {"id", typists.first.id},
               {"name", "content"},
               {"index", n},
               {"text", "k"}});
    const CoeditSyncReply typed = room.push(typists.first);
    EXPECT_LE(typed.reply.size(), typed.broadcast.size());
    room.call({{"op", "delete"},
               {"id", typists.second.id},
               {"name", "content"},
               {"index", 1 + rng() % (n - 1)},
               {"length", 1}});
    const CoeditSyncReply deleted = room.push(typists.second);
    EXPECT_TRUE(deleted.content_changed);
    return {typed.broadcast.size(), deleted.broadcast.size()};
  };
  const auto early = keystroke();
  for (int i = 0; i < 150; ++i) {
    const Room::Member& m = i % 2 ? typists.first : typists.second;
    const std::size_t n = d->text().size();
    room.call({{"op", "insert"},
               {"id", m.id},
               {"name", "content"},
               {"index", n},
               {"text", "line " + std::to_string(i) + "\n"}});
    room.push(m);
    room.call(
        {{"op", "delete"}, {"id", m.id}, {"name", "content"}, {"index", rng() % n}, {"length", 1}});
    room.push(m);
  }
  const auto late = keystroke();
  EXPECT_LE(late.first, early.first + 8);
  EXPECT_LE(late.second, early.second + 8);
  for (const auto& m : {typists.first, typists.second}) {
    const json t = text_of(room, m);
    EXPECT_EQ(t["text"], d->text()) << m.id;
    EXPECT_EQ(client_runs(t), server_runs(*d)) << m.id;
  }
}

// W types "X", then "Y" after it and "V" between the two while cut off. Meanwhile another sender
// puts a run of over a million one-letter items right after "X", under two client ids in turn
// (none merge), each below W's: placing "Y", and "V", walks past the whole run, as every peer
// places them. W reconnects: both land after the run in its one sync reply, and W's next keystroke
// after them.
TEST_F(CoeditPeersTest, AKeystrokeLandsPastAnotherSendersRunAtItsPlace) {
  CoeditDoc d;
  Room room(peer_, d);
  const Room::Member w{"run-w", WriteCtx{10, 1, std::nullopt}};
  room.join(w, 1000);
  room.flush_replies();
  room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", 0}, {"text", "X"}});
  room.push(w);
  room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", 1}, {"text", "Y"}});
  room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", 1}, {"text", "V"}});

  constexpr std::uint64_t n = 1'100'000;
  crdt::Encoder enc;
  enc.write_var_uint(2);
  for (std::uint64_t client : {5, 6}) {
    enc.write_var_uint(n / 2);
    enc.write_var_uint(client);
    enc.write_var_uint(0);
    for (std::uint64_t g = client - 5; g < n; g += 2) {
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named
      enc.write_var_uint(g == 0 ? 1000 : 5 + (g - 1) % 2);
      enc.write_var_uint(g == 0 ? 0 : (g - 1) / 2);
      enc.write_var_string("z");
    }
  }
  enc.write_var_uint(0);
  ASSERT_TRUE(d.apply_update(enc.take()).ok());
  ASSERT_EQ(d.text().size(), n + 1);

  room.reconnect(w);
  room.flush_replies();
  EXPECT_EQ(d.text().substr(n, 3), "zVY");
  room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", n + 3}, {"text", "!"}});
  const CoeditSyncReply next = room.push(w);
  EXPECT_TRUE(next.content_changed);
  EXPECT_EQ(d.text().substr(n, 4), "zVY!");
  EXPECT_FALSE(d.doc().has_pending());
}

// A paste refused for the stored state's limit: what W types after it continues past clocks the
// server does not hold, so it is refused too, saying the client must sync again, instead of
// waiting for them for good; once W syncs again (the limit raised), both land.
TEST_F(CoeditPeersTest, EditsAfterARefusedOneAreRefusedTooUntilTheClientSyncs) {
  auto d = CoeditDoc::from_blamed("Hi", std::vector<AuthorSpan>{{1, 0, 2}});
  ASSERT_TRUE(d.ok());
  Room room(peer_, *d);
  const Room::Member w{"refused-w", WriteCtx{10, 1, std::nullopt}};
  room.join_all({w});
  const std::string paste(5000, 'p');
  {
    const testing::StateLimit limit(2000);
    room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", 2}, {"text", paste}});
    auto refused = d->handle_sync(w.ctx, testing::local_payload(peer_, w.id));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("limit of a stored state"), std::string::npos);
    room.call({{"op", "insert"},
               {"id", w.id},
               {"name", "content"},
               {"index", 2 + paste.size()},
               {"text", "!"}});
    auto after = d->handle_sync(w.ctx, testing::local_payload(peer_, w.id));
    ASSERT_FALSE(after.ok());
    EXPECT_NE(after.error().text().find("must sync again"), std::string::npos)
        << after.error().text();
    EXPECT_FALSE(d->doc().has_pending());
    EXPECT_EQ(d->text(), "Hi");
  }
  room.reconnect(w);
  room.flush_replies();
  EXPECT_EQ(d->text(), "Hi" + paste + "!");
  room.call({{"op", "insert"}, {"id", w.id}, {"name", "content"}, {"index", 0}, {"text", "?"}});
  EXPECT_TRUE(room.push(w).content_changed);
  EXPECT_EQ(d->text(), "?Hi" + paste + "!");
}

TEST_F(CoeditPeersTest, RandomSessionsStampEveryCharacterWithItsTypist) {
  for (std::uint32_t seed = 1; seed <= 8; ++seed)
    run_random_session(peer_, seed, 300);
}

}  // namespace
}  // namespace vantrel::coedit
