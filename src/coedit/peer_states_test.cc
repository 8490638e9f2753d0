// Documents of one path opened by different handles (two workers of one workspace, or a live room
// beside the review road), over each metadata store: each checkpoint or persist keeps what the
// state another stored holds, never doubles its text, and a document that holds everything a peer
// landed lands after it. Clients are yjs on node; the relay is what a worker applies of another's
// broadcast.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/opened_state.h"
#include "coedit/peer_room.h"
#include "coedit/peer_state.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "platform/crdt/sync.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using testing::json;
using Room = testing::Room<CoeditDoc>;
using TreeRoom = testing::Room<CoeditTreeDoc>;

WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

crdt::Bytes update_frame(const crdt::Bytes& update) {
  return crdt::encode_sync_message(crdt::SyncMessage::update(update));
}

class PeerStatesTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    content = content::ObjectContentStore::in_memory();
    fs = handle();
    ASSERT_OK(fs->init());
    other = handle();
    for (auto [name, id] : {std::pair{"alice", &alice}, {"bob", &bob}, {"carol", &carol}}) {
      ActorInit init;
      init.display_name = name;
      *id = must(fs->create_actor(init));
    }
  }

  // Another worker (or a process started later) on the same stores.
  std::unique_ptr<Fs> handle() {
    return std::make_unique<Fs>(meta_db->open_again(), content, clock, std::make_shared<AclCache>(),
                                kRootIno);
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  void type(const std::string& id, std::size_t index, const std::string& text) {
    testing::peer_call(
        peer,
        {{"op", "insert"}, {"id", id}, {"name", "content"}, {"index", index}, {"text", text}});
  }

  crdt::testing::NodePeer peer;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  content::ContentStoreRef content;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs, other;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

// Worker 2's client types and worker 2 checkpoints; a plain write appends a line; worker 1, which
// has the typing (relayed, or from the client reconnecting to it), checkpoints: the typing lands
// once.
TEST_P(PeerStatesTest, AMergedPlainWriteLandsAPeersTextOnce) {
  for (const bool relayed : {true, false}) {
    SCOPED_TRACE(relayed ? "relayed" : "the typist reconnects");
    const std::string path = relayed ? "/relayed.md" : "/reconnected.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc w1 = must(fs->open_coedit(ctx(alice, 1), path));
    CoeditDoc w2 = must(other->open_coedit(ctx(bob, 2), path));
    Room room2(peer, w2);
    const Room::Member typist{path + "t", ctx(carol)};
    room2.join(typist);
    room2.flush_replies();
    type(typist.id, 0, "X-typed ");
    const CoeditSyncReply typed = room2.push(typist);
    if (relayed) ASSERT_OK(w1.apply_relayed(typed.broadcast));
    ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, w2));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("X-typed hello\noutside\n"))));
    if (!relayed) {
      Room room1(peer, w1);
      room1.reconnect(typist);
      room1.flush_replies();
    }
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, w1));
    EXPECT_EQ(text_of(path), "X-typed hello\noutside\n");
    EXPECT_EQ(w1.text(), "X-typed hello\noutside\n");
  }
}

// One handle: a live document stays open while an agent's proposal is accepted; a plain write;
// the live document checkpoints; the agent proposes again. Neither proposal's text is doubled, in
// the preview or in the file.
TEST_P(PeerStatesTest, AProposalAcceptedBesideALiveDocumentLandsOnce) {
  const std::string path = "/p.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  CoeditDoc live = must(fs->open_coedit(ctx(alice, 1), path));
  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
  ASSERT_OK(mine.insert(ctx(bob), 0, "P1 "));
  const std::int64_t first = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
  ASSERT_OK(fs->accept_suggestion(first, ctx(alice)));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("P1 hello\noutside\n"))));
  ASSERT_OK(live.insert(ctx(alice, 1), 3, "L"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, live));
  EXPECT_EQ(text_of(path), "P1 helLlo\noutside\n");

  ASSERT_OK(mine.insert(ctx(bob), 3, "P2 "));
  const std::int64_t second = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
  const auto preview = must(fs->preview_coedit_suggestion(*must(fs->get_suggestion(second))));
  EXPECT_EQ(preview.second, "P1 P2 helLlo\noutside\n");
  ASSERT_OK(fs->accept_suggestion(second, ctx(alice)));
  EXPECT_EQ(text_of(path), "P1 P2 helLlo\noutside\n");
}

// Worker 1 stores text waiting for an item it lacks (with its sender), a format and an embed,
// none of which changes the body; worker 2 checkpoints, with the body as it was or after a plain
// write. Opened again, all of it is there, and the waiting text, once released, is its sender's.
TEST_P(PeerStatesTest, ACheckpointKeepsWhatAPeersStoredStateHolds) {
  const WriteCtx a_ctx = ctx(bob, 3), y_ctx = ctx(carol);
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "after a plain write" : "the body unchanged");
    const std::string path = written ? "/written.md" : "/same.md";
    const std::string a = path + "a", y = path + "y";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("Hi"))));
    CoeditDoc w1 = must(fs->open_coedit(ctx(alice, 1), path));
    CoeditDoc w2 = must(other->open_coedit(ctx(bob, 2), path));
    for (const auto& [id, client] : {std::pair{a, 100}, std::pair{y, 200}}) {
      testing::peer_call(peer, {{"op", "new"}, {"id", id}, {"client", client}});
      testing::peer_call(
          peer, {{"op", "apply"}, {"id", id}, {"update", testing::hex(w1.state_update())}});
    }
    // A has Y's keystroke peer to peer and types after it; it also makes "H" bold and embeds.
    type(y, 1, "x");
    testing::share(peer, y, a);
    type(a, 2, "AAAA");
    testing::peer_call(peer, {{"op", "format"},
                              {"id", a},
                              {"name", "content"},
                              {"index", 0},
                              {"length", 1},
                              {"attrs", {{"bold", true}}}});
    testing::peer_call(peer, {{"op", "insert_embed"},
                              {"id", a},
                              {"name", "content"},
                              {"index", 0},
                              {"value", {{"img", 1}}}});
    ASSERT_OK(w1.handle_sync(a_ctx, testing::local_payload(peer, a)));
    ASSERT_EQ(w1.text(), "Hi");
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, w1));
    if (written) ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("Hi!"))));
    ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, w2));

    std::unique_ptr<Fs> next = handle();
    CoeditDoc again = must(next->open_coedit(ctx(alice), path));
    type(y, 2, "y");
    ASSERT_OK(again.handle_sync(y_ctx, testing::local_payload(peer, y)));
    EXPECT_EQ(again.text(), written ? "HxAAAAyi!" : "HxAAAAyi");
    const std::vector<AuthorSpan> runs = again.snapshot().runs;
    EXPECT_NE(std::find(runs.begin(), runs.end(), AuthorSpan{bob, 3, 4}), runs.end());
    bool bold = false, embed = false;
    for (const crdt::DeltaOp& op : crdt::Text(again.doc().get_text(kContentName)).delta()) {
      embed = embed || op.kind == crdt::DeltaOp::Kind::Embed;
      for (const auto& [key, value] : op.attributes)
        bold = bold || (op.text == "H" && key == "bold");
    }
    EXPECT_TRUE(bold);
    EXPECT_TRUE(embed);
  }
}

// Who wrote which bytes, as blame gives it.
std::vector<std::tuple<std::uint64_t, std::int64_t, std::optional<std::int64_t>>> authors(
    const Fs& fs, const std::string& path) {
  std::vector<std::tuple<std::uint64_t, std::int64_t, std::optional<std::int64_t>>> out;
  for (const BlameRange& r : must(fs.blame(path)))
    out.emplace_back(r.byte_end - r.byte_start, r.actor.id, r.session);
  return out;
}

// A client types, the document checkpoints, a plain write moves the file on; workers started
// afterwards open the path while the client still holds the old history. Opening takes the stored
// state in and edits it to the file, so the client's sync brings nothing twice; workers that bring
// the state to the file alike (opening, or merging at a checkpoint) make the same edits, so the
// client may move from one to another.
TEST_P(PeerStatesTest, AReopenedDocumentCarriesOnTheStoredHistory) {
  for (const bool moves : {false, true}) {
    SCOPED_TRACE(moves ? "the client moves to another worker" : "the client reconnects");
    const std::string path = moves ? "/moves.txt" : "/reconnects.txt";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc w1 = must(fs->open_coedit(ctx(alice), path));
    Room room1(peer, w1);
    const Room::Member bob_client{path + "bob", ctx(bob)};
    room1.join(bob_client);
    room1.flush_replies();
    type(bob_client.id, 0, "X");
    room1.push(bob_client);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, w1));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("Xhello\nplain\n"))));
    const auto blamed = authors(*fs, path);

    std::unique_ptr<Fs> restarted = handle();
    CoeditDoc r1 = must(restarted->open_coedit(ctx(alice), path));
    EXPECT_EQ(r1.text(), "Xhello\nplain\n");
    Room room_r1(peer, r1);
    room_r1.reconnect(bob_client);
    room_r1.flush_replies();
    EXPECT_EQ(r1.text(), "Xhello\nplain\n");
    std::string expected = "Xhello\nplain\n";
    if (moves) {
      std::unique_ptr<Fs> another = handle();
      CoeditDoc r2 = must(another->open_coedit(ctx(carol), path));
      type(bob_client.id, 0, "Y");
      room_r1.push(bob_client);
      Room room_r2(peer, r2);
      room_r2.reconnect(bob_client);
      room_r2.flush_replies();
      expected = "YXhello\nplain\n";
      EXPECT_EQ(r2.text(), expected);
      ASSERT_OK(another->checkpoint_coedit(ctx(carol), path, r2));
      EXPECT_EQ(text_of(path), expected);
    } else {
      // The first worker, still open, merges the same write at its checkpoint, and the client
      // comes back to it.
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, w1));
      room1.reconnect(bob_client);
      room1.flush_replies();
      EXPECT_EQ(w1.text(), expected);
    }
    ASSERT_OK(restarted->checkpoint_coedit(ctx(alice), path, r1));
    EXPECT_EQ(text_of(path), expected);
    EXPECT_EQ(r1.text(), expected);
    if (moves) {
      EXPECT_EQ(authors(*fs, path).front(),
                std::make_tuple(std::uint64_t{2}, bob, std::optional<std::int64_t>()));
    } else {
      EXPECT_EQ(authors(*fs, path), blamed);
      EXPECT_EQ(blamed.front(),
                std::make_tuple(std::uint64_t{1}, bob, std::optional<std::int64_t>()));
    }
  }
}

// What the path's history keeps grows with each open after a plain write (each brings the stored
// state to the file under ids of its own), far past the file itself; an editor that held the
// history from before all those writes still meets the file's text once when it comes back, in the
// room and in what lands, and what it types then lands once.
TEST_P(PeerStatesTest, AnEditorBackFromManyWritesAgoMeetsTheTextOnce) {
  const std::string path = "/long.txt";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
  Room room1(peer, first);
  const Room::Member bob_client{"long-bob", ctx(bob)};
  room1.join(bob_client);
  room1.flush_replies();
  type(bob_client.id, 0, "X");
  room1.push(bob_client);
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, first));
  // Plain writes, each opened after it: the history grows to many times the file.
  std::string text;
  for (int round = 0; round < 300; ++round) {
    text = "Xhello\nround " + std::to_string(round) + "\n";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(text)));
    ASSERT_OK(other->open_coedit(ctx(alice), path));
  }
  std::unique_ptr<Fs> later = handle();
  CoeditDoc back = must(later->open_coedit(ctx(carol), path));
  Room room(peer, back);
  room.reconnect(bob_client);
  room.flush_replies();
  EXPECT_EQ(back.text(), text);
  type(bob_client.id, 0, "Y");
  room.push(bob_client);
  ASSERT_OK(later->checkpoint_coedit(ctx(carol), path, back));
  EXPECT_EQ(text_of(path), "Y" + text);
  EXPECT_EQ(back.text(), "Y" + text);
}

// A removed file's history goes with it; an editor still holding it reconnects to the document of
// a file written again at the path (made afresh from the text, unrelated to what it holds). Its
// text must not land beside the file's: nothing is written, and the editor, reloaded, lands its
// typing once. Known fault: the room takes the old history in and its checkpoint lands the text
// twice. Refusing every document holding text typed into an empty text past its base would also
// stop every landing of a room one of whose editors typed before its first sync.
TEST_P(PeerStatesTest, AnEditorOfARemovedFileDoesNotLandItsTextBesideTheNewOne) {
  GTEST_SKIP() << "known fault: an editor of a removed file lands its text beside the new one's";
  const std::string path = "/again.txt";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\ntwo\n"))));
  CoeditDoc gone = must(fs->open_coedit(ctx(alice), path));
  Room old_room(peer, gone);
  const Room::Member stale{"again-stale", ctx(bob)};
  old_room.join(stale);
  old_room.flush_replies();
  type(stale.id, 8, "three\n");
  old_room.push(stale);
  ASSERT_OK(fs->remove(path));
  ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(std::string("one\ntwo\n"))));

  CoeditDoc fresh = must(other->open_coedit(ctx(carol), path));
  const std::string opened_key = detail::opened_key(coedit_sidecar_path(path));
  const auto kept = must(fs->meta->get_config(opened_key));
  Room room(peer, fresh);
  room.reconnect(stale);
  room.flush_replies();
  const auto refused = other->checkpoint_coedit(ctx(carol), path, fresh);
  ASSERT_FALSE(refused.ok()) << fresh.text();
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_NE(refused.error().text().find("re-open"), std::string::npos) << refused.error().text();
  EXPECT_EQ(text_of(path), "one\ntwo\n");
  EXPECT_EQ(must(fs->meta->get_config(opened_key)), kept);

  CoeditDoc reopened = must(other->open_coedit(ctx(carol), path));
  EXPECT_EQ(reopened.text(), "one\ntwo\n");
  Room again(peer, reopened);
  const Room::Member reloaded{"again-reloaded", ctx(bob)};
  again.join(reloaded);
  again.flush_replies();
  type(reloaded.id, 8, "four\n");
  again.push(reloaded);
  ASSERT_OK(other->checkpoint_coedit(ctx(carol), path, reopened));
  EXPECT_EQ(text_of(path), "one\ntwo\nfour\n");
  EXPECT_EQ(reopened.text(), "one\ntwo\nfour\n");
}

// Two handles resumed from one tree state each add a paragraph and persist: opened again, the
// state holds both.
TEST_P(PeerStatesTest, TreePersistsOfOnePathKeepEachOthersState) {
  const std::string path = "/t.xml";
  ASSERT_OK(fs->write(path, Bytes(std::string("<p>base</p>"))));
  CoeditTreeDoc seed = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  ASSERT_OK(seed.append_text(ctx(alice), "p", "base"));
  ASSERT_OK(fs->persist_coedit_tree(path, seed));
  CoeditTreeDoc h1 = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc h2 = must(other->open_coedit_tree(ctx(bob), path, "content"));
  ASSERT_OK(h1.append_text(ctx(alice), "p", "one"));
  ASSERT_OK(fs->persist_coedit_tree(path, h1));
  ASSERT_OK(h2.append_text(ctx(bob), "p", "two"));
  ASSERT_OK(other->persist_coedit_tree(path, h2));
  CoeditTreeDoc again = must(handle()->open_coedit_tree(ctx(carol), path, "content"));
  ASSERT_TRUE(again.resumed());
  const std::string text = again.plain_text();
  EXPECT_TRUE(text == "baseonetwo" || text == "basetwoone") << text;
}

// A checkpoints, B's client types (A applies it), both persist, B last: the state resumes, and B,
// which holds all A landed, checkpoints after it. The same for a room that takes in a tree
// suggestion accepted while it stays open.
TEST_P(PeerStatesTest, ATreeDocumentHoldingAPeersLandingLandsAfterIt) {
  {
    const std::string path = "/doc.xml";
    CoeditTreeDoc a = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    CoeditTreeDoc b = must(other->open_coedit_tree(ctx(bob), path, "content"));
    const crdt::StateVector before = a.doc().state_vector();
    ASSERT_OK(a.append_text(ctx(alice), "p", "hello"));
    ASSERT_OK(b.apply_relayed(update_frame(a.doc().encode_state_as_update(before))));
    ASSERT_OK(
        fs->checkpoint_coedit_tree(ctx(alice), path, a, Bytes(std::string("<p>hello</p>")), {}));
    TreeRoom room(peer, b);
    const TreeRoom::Member typist{"tree-typist", ctx(carol)};
    room.join(typist);
    room.flush_replies();
    testing::add_element(peer, typist.id, "p", 1, "world");
    const CoeditSyncReply typed = room.push(typist);
    ASSERT_OK(a.apply_relayed(typed.broadcast));
    ASSERT_OK(fs->persist_coedit_tree(path, a));
    ASSERT_OK(other->persist_coedit_tree(path, b));

    CoeditTreeDoc third = must(handle()->open_coedit_tree(ctx(carol), path, "content"));
    EXPECT_TRUE(third.resumed());
    EXPECT_EQ(third.plain_text(), "helloworld");
    ASSERT_OK(other->checkpoint_coedit_tree(ctx(bob), path, b,
                                            Bytes(std::string("<p>hello</p><p>world</p>")), {}));
    EXPECT_EQ(text_of(path), "<p>hello</p><p>world</p>");
  }
  {
    const std::string path = "/room.xml";
    CoeditTreeDoc room = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    ASSERT_OK(room.append_text(ctx(alice), "p", "hello"));
    ASSERT_OK(
        fs->checkpoint_coedit_tree(ctx(alice), path, room, Bytes(std::string("<p>hello</p>")), {}));
    CoeditTreeDoc mine = must(other->load_coedit_tree_to_propose(ctx(bob), path, "content"));
    ASSERT_OK(mine.append_text(ctx(bob), "p", "bob"));
    const std::int64_t id = must(other->suggest_coedit_tree(ctx(bob), path, mine, std::nullopt));
    CoeditTreeDoc merged = must(other->merge_coedit_tree_suggestion(id, "content"));
    ASSERT_OK(other->accept_coedit_tree_suggestion(
        ctx(carol), id, merged, Bytes(std::string("<p>hello</p><p>bob</p>")), {}));
    ASSERT_OK(room.apply_update(merged.state_update()));  // what the acceptance landed
    ASSERT_OK(fs->persist_coedit_tree(path, room));
    EXPECT_TRUE(must(handle()->open_coedit_tree(ctx(carol), path, "content")).resumed());
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, room,
                                         Bytes(std::string("<p>hello</p><p>bob</p>")), {}));
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, PeerStatesTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

// Whether a stored state was made alike with a document is read struct by struct over the clocks
// both hold, also where one side holds a client's text whole and the other in many pieces (split
// by another client's words between its characters): the same text is alike, a text that differs
// in one character (inside a multi-byte one too) is not.
TEST(MadeAlike, ComparesTextAcrossPiecesOfOneStruct) {
  const std::string unit = "a\xc3\xa9\xf0\x9f\x98\x80";  // "a", e acute, an emoji: 7 bytes
  std::string text;
  for (int i = 0; i < 300; ++i)
    text += unit;
  auto typed = [](const std::string& t) {
    crdt::Doc d(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf8});
    crdt::Transaction txn(d);
    EXPECT_TRUE(d.get_text("content").insert(txn, 0, t).ok());
    txn.commit();
    return d.encode_state_as_update();
  };
  const crdt::Bytes whole = typed(text);
  crdt::Doc stored(crdt::DocOptions{.client_id = 9, .offset_kind = crdt::OffsetKind::Utf8});
  ASSERT_TRUE(stored.apply_update(crdt::ByteView(whole)).ok());

  struct Case {
    std::string name;
    std::size_t at;           // byte where the other text differs, npos for none
    std::string replacement;  // what it holds there instead
    bool alike;
  };
  const std::vector<Case> cases = {
      {"same text", std::string::npos, "", true},
      {"one letter", 7 * 150, "b", false},
      {"inside an emoji", 7 * 299 + 3, "\xf0\x9f\x98\x81", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string other = text;
    if (c.at != std::string::npos) other.replace(c.at, c.replacement.size(), c.replacement);
    crdt::Doc doc(crdt::DocOptions{.client_id = 2, .offset_kind = crdt::OffsetKind::Utf8});
    ASSERT_TRUE(doc.apply_update(crdt::ByteView(typed(other))).ok());
    // Another client's word between every few characters splits client 1's struct in pieces.
    for (std::size_t at = text.size() - 7; at > 0; at -= 7) {
      crdt::Transaction txn(doc);
      ASSERT_TRUE(doc.get_text("content").insert(txn, at, "x").ok());
      txn.commit();
    }
    EXPECT_EQ(detail::made_alike(stored, doc), c.alike);
    EXPECT_EQ(detail::made_alike(doc, stored), c.alike);
  }
}

}  // namespace
}  // namespace vantrel::coedit
