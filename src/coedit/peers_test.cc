// Two reference clients (yjs on node) edit one CoeditDoc through the y-sync exchange, as a host
// would relay their traffic: each payload goes to handle_sync under the client's context, the
// reply back to the sender and the broadcast to the other client.
#include <gtest/gtest.h>

#include "coedit/coedit.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"

namespace vantrel::coedit {
namespace {

using json = nlohmann::ordered_json;
using crdt::testing::hex;
using crdt::testing::unhex;

class Room {
 public:
  struct Member {
    std::string id;
    WriteCtx ctx;
  };

  Room(crdt::testing::NodePeer& peer, CoeditDoc& doc) : peer_(peer), doc_(doc) {}

  json call(json cmd) {
    json r = peer_.call(cmd);
    EXPECT_TRUE(r["ok"].get<bool>()) << cmd.dump() << " -> " << r.dump();
    return r;
  }

  // A client joins: the server opens, the client answers with what it has and its own step 1.
  void join(const Member& m) {
    members_.push_back(m);
    call({{"op", "new"}, {"id", m.id}});
    deliver(m.id, doc_.sync_start(), true);
    json step1 = call({{"op", "sync_step1"}, {"id", m.id}});
    send(m, unhex(step1["frame"].get<std::string>()));
  }

  // The client's pending local updates go to the server as update messages, one payload.
  CoeditSyncReply push(const Member& m) {
    json taken = call({{"op", "take_updates"}, {"id", m.id}});
    crdt::Bytes payload;
    for (const auto& u : taken["updates"]) {
      crdt::Bytes msg =
          crdt::encode_sync_message(crdt::SyncMessage::update(unhex(u.get<std::string>())));
      payload.insert(payload.end(), msg.begin(), msg.end());
    }
    return send(m, payload);
  }

  CoeditSyncReply send(const Member& m, const crdt::Bytes& payload) {
    auto r = doc_.handle_sync(m.ctx, payload);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
    if (!r.ok()) return {};
    deliver(m.id, r->reply, true);
    for (const Member& o : members_)
      if (o.id != m.id) deliver(o.id, r->broadcast, false);
    return *r;
  }

  void deliver(const std::string& id, const crdt::Bytes& frame, bool to_sender) {
    if (frame.empty()) return;
    json r = call({{"op", "sync_read"}, {"id", id}, {"frame", hex(frame)}});
    // A step 1 from the server is answered by the client's step 2.
    if (to_sender)
      for (const auto& reply : r["replies"])
        replies_.push_back({id, unhex(reply.get<std::string>())});
    call({{"op", "take_updates"}, {"id", id}});  // what arrived is not the client's own
  }

  // Sends the answers the clients produced while reading (their step 2 to the server's step 1).
  void flush_replies() {
    auto pending = std::move(replies_);
    replies_.clear();
    for (auto& [id, frame] : pending)
      for (const Member& m : members_)
        if (m.id == id) send(m, frame);
  }

  json text(const Member& m) { return call({{"op", "text"}, {"id", m.id}, {"name", "content"}}); }

 private:
  crdt::testing::NodePeer& peer_;
  CoeditDoc& doc_;
  std::vector<Member> members_;
  std::vector<std::pair<std::string, crdt::Bytes>> replies_;
};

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
  EXPECT_EQ(room.text(a)["text"], "hello world");
  EXPECT_EQ(room.text(b)["text"], "hello world");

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
    json t = room.text(m);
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
    EXPECT_EQ(client_runs(room.text(m)), want) << m.id;

  // A deletion alone reaches the other client and counts as a change.
  room.call({{"op", "delete"}, {"id", "a"}, {"name", "content"}, {"index", 8}, {"length", 2}});
  CoeditSyncReply del = room.push(a);
  EXPECT_TRUE(del.content_changed);
  EXPECT_FALSE(del.broadcast.empty());
  const std::string after_delete =
      "\xF0\x9F\x98\x80 hello world"
      "e\xCC\x81!";
  EXPECT_EQ(d->text(), after_delete);
  EXPECT_EQ(room.text(b)["text"], after_delete);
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
