// Two reference clients (yjs on node) edit one CoeditDoc through the y-sync exchange.
#include <gtest/gtest.h>

#include "coedit/coedit.h"
#include "coedit/peer_room.h"

namespace vantrel::coedit {
namespace {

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
  const Room::Member a{"a", WriteCtx{10, 1, std::nullopt}};
  const Room::Member b{"b", WriteCtx{20, std::nullopt, std::nullopt}};
  room.join(a);
  room.join(b);
  room.flush_replies();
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

}  // namespace
}  // namespace vantrel::coedit
