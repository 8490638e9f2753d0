// Two workers relay one co-edited document through the database: each hosts its own copy with one
// reference client (yjs on node), publishes what its client's updates broadcast and applies and
// forwards what the other worker published.
#include <gtest/gtest.h>

#include "coedit/coedit.h"
#include "coedit/peer_room.h"
#include "platform/crdt/sync.h"
#include "postgres/test_util.h"

namespace vantrel::postgres {
namespace {

using coedit::CoeditDoc;
using coedit::testing::json;
using testing::must;
using Room = coedit::testing::Room<CoeditDoc>;

struct Worker {
  std::string path = "/doc.md";
  std::string origin;
  std::shared_ptr<PostgresMetadataStore> store;
  CoeditDoc doc;
  std::unique_ptr<Room> room;
  std::optional<CoeditRelaySub> relay;
  Room::Member client;

  // The client's pending edits go to the document; their broadcast goes to the relay.
  void push() {
    const coedit::CoeditSyncReply r = room->push(client);
    ASSERT_TRUE(r.content_changed);
    ASSERT_OK(store->coedit_publish(path, origin, r.broadcast));
  }

  // What the client typed, taken from it now and sent to the document later (what the relay
  // delivers meanwhile crosses it on the way).
  crdt::Bytes type(int index, const std::string& text) {
    room->call({{"op", "insert"},
                {"id", client.id},
                {"name", "content"},
                {"index", index},
                {"text", text}});
    const json taken = room->call({{"op", "take_updates"}, {"id", client.id}});
    crdt::Bytes payload;
    for (const auto& u : taken["updates"]) {
      const crdt::Bytes msg = crdt::encode_sync_message(
          crdt::SyncMessage::update(coedit::testing::unhex(u.get<std::string>())));
      payload.insert(payload.end(), msg.begin(), msg.end());
    }
    return payload;
  }
  void send(const crdt::Bytes& payload) {
    const coedit::CoeditSyncReply r = room->send(client, payload);
    ASSERT_TRUE(r.content_changed);
    ASSERT_OK(store->coedit_publish(path, origin, r.broadcast));
  }

  // Applies notes of the other workers until `count` of them arrived.
  void take_foreign(std::size_t count) {
    std::size_t seen = 0;
    while (seen < count) {
      std::vector<CoeditRelayNote> notes = must(relay->recv());
      ASSERT_FALSE(notes.empty());
      for (const CoeditRelayNote& n : notes) {
        if (n.origin == origin || n.path != path) continue;
        ++seen;
        ASSERT_OK(doc.apply_relayed(n.delta.span()));
        room->deliver(client.id, crdt::Bytes(n.delta.data(), n.delta.data() + n.delta.size()),
                      false);
      }
    }
  }

  // Applies the other workers' notes of the document and hands them to the local client, until
  // `count` notes of any origin arrived.
  void take(std::size_t count) {
    std::size_t seen = 0;
    while (seen < count) {
      std::vector<CoeditRelayNote> notes = must(relay->recv());
      ASSERT_FALSE(notes.empty());
      seen += notes.size();
      for (const CoeditRelayNote& n : notes) {
        if (n.origin == origin || n.path != path) continue;
        ASSERT_OK(doc.apply_relayed(n.delta.span()));
        room->deliver(client.id, crdt::Bytes(n.delta.data(), n.delta.data() + n.delta.size()),
                      false);
      }
    }
  }
};

class RelayPeersTest : public testing::PgStoreFixture {
 protected:
  void SetUp() override {
    PgStoreFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  crdt::testing::NodePeer peer_;
};

TEST_F(RelayPeersTest, TwoClientsOnTwoWorkersConverge) {
  Worker workers[2];
  const char* names[2] = {"w1", "w2"};
  for (int i = 0; i < 2; ++i) {
    Worker& w = workers[i];
    w.origin = names[i];
    w.store = must(PostgresMetadataStore::connect(db->url()));
    w.room = std::make_unique<Room>(peer_, w.doc);
    w.relay.emplace(must(w.store->coedit_subscribe()));
    w.client = Room::Member{std::string("client-") + names[i], WriteCtx{10 + i, 1, std::nullopt}};
    w.room->join(w.client);
    w.room->flush_replies();
  }
  auto edit = [&](Worker& w, int index, const std::string& text) {
    w.room->call({{"op", "insert"},
                  {"id", w.client.id},
                  {"name", "content"},
                  {"index", index},
                  {"text", text}});
    w.push();
  };
  edit(workers[0], 0, "hello from one. ");
  edit(workers[1], 0, "and from two. ");
  workers[0].take(2);
  workers[1].take(2);
  // Concurrent edits on both sides after the first exchange.
  edit(workers[0], 5, "[1]");
  edit(workers[1], 0, "[2]");
  workers[0].take(2);
  workers[1].take(2);

  std::string texts[2];
  for (int i = 0; i < 2; ++i) {
    texts[i] =
        workers[i]
            .room->call({{"op", "text"}, {"id", workers[i].client.id}, {"name", "content"}})["text"]
            .get<std::string>();
    EXPECT_EQ(workers[i].doc.text(), texts[i]);
  }
  EXPECT_EQ(texts[0], texts[1]);
  EXPECT_EQ(texts[0].size(), std::string("hello from one. and from two. [1][2]").size());
  // Each worker's copy keeps the stamps the publishing worker gave.
  EXPECT_EQ(workers[0].doc.snapshot().runs, workers[1].doc.snapshot().runs);
}

// Worker w0 hosts /p.md and its client types; nothing lands. The rows age past the retention and
// a publish prunes: none goes, so a worker that starts hosting then replays the whole document.
// Once w0 says its landed state holds the rows up to a seq, those rows go, and a host that starts
// from that state and replays what is held still has every keystroke.
TEST_F(RelayPeersTest, ALateHostGetsTheWholeDocumentWhateverWasPruned) {
  ASSERT_OK(store->coedit_relay_init());
  CoeditDoc w0;
  const WriteCtx typist{7, 1, std::nullopt};
  auto type = [&](std::uint32_t at, std::string_view text) {
    const crdt::StateVector before = w0.doc().state_vector();
    ASSERT_OK(w0.insert(typist, at, text));
    const crdt::Bytes frame = crdt::encode_sync_message(
        crdt::SyncMessage::update(w0.doc().encode_state_as_update(before)));
    ASSERT_OK(store->coedit_publish("/p.md", "w0", frame));
  };
  auto prune = [&](int at) {
    exec("UPDATE coedit_op SET created_at = created_at - 400");
    exec("SELECT setval(pg_get_serial_sequence('coedit_op', 'seq'), " + std::to_string(at - 1) +
         ")");
    ASSERT_OK(store->coedit_publish("/elsewhere.md", "w0", crdt::Bytes{0}));
  };
  auto late_host = [&](const crdt::Bytes& landed) {
    CoeditDoc late = must(CoeditDoc::load(landed));
    for (const CoeditRelayNote& n : must(store->coedit_replay("/p.md")))
      EXPECT_TRUE(late.apply_relayed(n.delta.span()).ok());
    return late.text();
  };
  for (std::uint32_t i = 0; i < 12; ++i)
    type(i, std::string(1, static_cast<char>('a' + i)));
  prune(1024);
  EXPECT_EQ(must(store->coedit_replay("/p.md")).size(), 12u);
  EXPECT_EQ(late_host(CoeditDoc().state_update()), w0.text());

  // w0 lands its state (holding every row so far) and says so; one more keystroke follows.
  const crdt::Bytes landed = w0.state_update();
  const std::int64_t covered = must(store->coedit_replay("/p.md")).back().seq;
  ASSERT_OK(store->coedit_covered("/p.md", covered));
  ASSERT_OK(store->coedit_covered("/p.md", covered - 5));  // an older landing moves nothing back
  type(12, "m");
  prune(2048);
  EXPECT_EQ(must(store->coedit_replay("/p.md")).size(), 1u);
  EXPECT_EQ(late_host(landed), w0.text());
  EXPECT_EQ(w0.text(), "abcdefghijklm");
}

// Two clients on two workers type at one place at once. Each worker stamps its own client's text
// with formatting of its own; once both documents hold both, every character keeps its typist's
// stamp, whatever order the two clients' text and the two workers' formatting took. The clients'
// ids and the order in which keystrokes cross decide that order: each round takes another pair
// and another (seeded) order.
TEST_F(RelayPeersTest, TextTypedAtOnePlaceOnTwoWorkersKeepsItsTypists) {
  for (std::uint64_t round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Worker workers[2];
    const char* names[2] = {"w1", "w2"};
    for (int i = 0; i < 2; ++i) {
      Worker& w = workers[i];
      w.path = "/doc" + std::to_string(round) + ".md";
      w.origin = names[i];
      w.store = must(PostgresMetadataStore::connect(db->url()));
      w.room = std::make_unique<Room>(peer_, w.doc);
      w.relay.emplace(must(w.store->coedit_subscribe()));
      w.client = Room::Member{std::string("client-") + names[i], WriteCtx{10 + i, 1, std::nullopt}};
      w.room->join(w.client,
                   100 + round * 7 + static_cast<std::uint64_t>(i) * (round % 2 ? 1 : 50));
      w.room->flush_replies();
    }
    auto edit = [&](Worker& w, int index, const std::string& text) {
      w.room->call({{"op", "insert"},
                    {"id", w.client.id},
                    {"name", "content"},
                    {"index", index},
                    {"text", text}});
      w.push();
    };
    edit(workers[0], 0, "hello\n");
    workers[1].take_foreign(1);
    // Keystroke by keystroke: both clients type before either hears of the other; one worker
    // takes the other's keystroke before its own client's arrives.
    std::uint64_t seed = round * 2654435761u + 12345;
    auto next = [&]() {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      return seed >> 33;
    };
    int at[2] = {3, 3};
    for (int k = 0; k < 8; ++k) {
      const crdt::Bytes a = workers[0].type(at[0], "a");
      const crdt::Bytes b = workers[1].type(at[1], "b");
      const int f = static_cast<int>(next() % 2);
      Worker& first = workers[f];
      Worker& second = workers[1 - f];
      first.send(f ? b : a);
      if (next() % 2) {
        second.take_foreign(1);
        second.send(f ? a : b);
        first.take_foreign(1);
      } else {
        second.send(f ? a : b);
        second.take_foreign(1);
        first.take_foreign(1);
      }
      // Each client's cursor stays after its own last keystroke.
      for (int i = 0; i < 2; ++i) {
        const std::string t = workers[i].room->call(
            {{"op", "text"}, {"id", workers[i].client.id}, {"name", "content"}})["text"];
        const char mine = i == 0 ? 'a' : 'b';
        int seen = 0, pos = 0;
        for (; pos < static_cast<int>(t.size()); ++pos) {
          if (t[pos] == mine && ++seen == k + 1) break;
        }
        at[i] = pos + 1;
      }
    }

    const coedit::Snapshot snap = workers[0].doc.snapshot();
    EXPECT_EQ(workers[1].doc.text(), snap.text);
    EXPECT_EQ(workers[1].doc.snapshot().runs, snap.runs);
    std::string who;
    for (const coedit::SnapshotRun& r : snap.runs)
      who += std::string(r.len, r.actor == 10 ? '0' : r.actor == 11 ? '1' : '?');
    std::string want;
    for (char c : snap.text)
      want += c == 'b' ? '1' : '0';
    EXPECT_EQ(who, want) << snap.text;
  }
}

}  // namespace
}  // namespace vantrel::postgres
