// What an open makes enters the path's history once: a stored state the file has moved on from is
// edited to the file's text and kept by the first document that opens it (any handle, any
// actor), and every later one carries on from what it kept. Two workers that opened at two
// versions of the file, clients moving between them, proposals previewed after a plain write, and
// documents made in memory all see each plain write's text once; a checkpoint that changes
// nothing moves no blame. Over each metadata store; clients are yjs on node.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "coedit/peer_room.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::HookedStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using Room = testing::Room<CoeditDoc>;

WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

class OpenLandingTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    content = content::ObjectContentStore::in_memory();
    fs = over(meta_db->open_again());
    ASSERT_OK(fs->init());
    other = over(meta_db->open_again());
    hooked = std::make_shared<HookedStore>(meta_db->open_again());
    racer = over(hooked);
    for (auto [name, id] : {std::pair{"alice", &alice}, {"bob", &bob}, {"carol", &carol}}) {
      ActorInit init;
      init.display_name = name;
      *id = must(fs->create_actor(init));
    }
  }

  std::unique_ptr<Fs> over(std::shared_ptr<MetadataStore> meta) {
    return std::make_unique<Fs>(std::move(meta), content, clock, std::make_shared<AclCache>(),
                                kRootIno);
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  // A plain write, with an author or none.
  void plain(const std::string& path, const std::string& text, bool blamed) {
    if (blamed) {
      ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(text)));
    } else {
      ASSERT_OK(fs->write(path, Bytes(text)));
    }
  }

  // "hello\n" checkpointed by a co-editor, so a stored state describes it.
  void seed(const std::string& path) {
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc d = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, d));
  }

  void type(const std::string& id, std::size_t index, const std::string& text) {
    testing::type_text(peer, id, index, text);
  }

  crdt::testing::NodePeer peer;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  content::ContentStoreRef content;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs, other, racer;
  std::shared_ptr<HookedStore> hooked;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

// Worker A opens after one plain write, worker B after a second; they meet (B takes in A's room,
// or both checkpoint) with the writes made with an author or without, A and B opening as
// different actors: each line is there once.
TEST_P(OpenLandingTest, OpensAtTwoVersionsOfTheFileHoldEachPlainWriteOnce) {
  int n = 0;
  for (const bool blamed : {true, false}) {
    for (const bool taken_in : {true, false}) {
      SCOPED_TRACE(std::string(blamed ? "blamed" : "unblamed") +
                   (taken_in ? ", B takes in A's room" : ", both checkpoint"));
      const std::string path = "/two" + std::to_string(++n) + ".md";
      seed(path);
      plain(path, "hello\none\n", blamed);
      CoeditDoc a = must(fs->open_coedit(ctx(alice, 1), path));
      plain(path, "hello\none\ntwo\n", blamed);
      CoeditDoc b = must(other->open_coedit(ctx(bob, 2), path));
      if (taken_in) {
        ASSERT_OK(b.take_in(a.state_update(), a.held_senders()));
        EXPECT_EQ(b.text(), "hello\none\ntwo\n");
        ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b));
      } else {
        ASSERT_OK(other->checkpoint_coedit(ctx(bob, 2), path, b));
        ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, a));
        EXPECT_EQ(a.text(), "hello\none\ntwo\n");
      }
      EXPECT_EQ(text_of(path), "hello\none\ntwo\n");
    }
  }
}

// A client of worker A types; a plain write takes a line back out; worker B opens after it and
// the client moves there: the removal stands and the keystroke is there once.
TEST_P(OpenLandingTest, AClientMovingWorkersUndoesNoPlainWrite) {
  const std::string path = "/moves.md";
  seed(path);
  plain(path, "hello\none\n", true);
  CoeditDoc a = must(fs->open_coedit(ctx(alice, 1), path));
  Room room_a(peer, a);
  const Room::Member client{"mover", ctx(bob)};
  room_a.join(client);
  room_a.flush_replies();
  type(client.id, 10, "Z");
  room_a.push(client);
  EXPECT_EQ(a.text(), "hello\none\nZ");
  plain(path, "hello\n", true);
  CoeditDoc b = must(other->open_coedit(ctx(carol, 2), path));
  Room room_b(peer, b);
  room_b.reconnect(client);
  room_b.flush_replies();
  EXPECT_EQ(b.text(), "hello\nZ");
  ASSERT_OK(other->checkpoint_coedit(ctx(carol, 2), path, b));
  EXPECT_EQ(text_of(path), "hello\nZ");
}

// An agent loads the path after a plain write and proposes; another plain write follows. The
// preview shows the proposal's line once and the earlier write's line as it is.
TEST_P(OpenLandingTest, APreviewAfterALaterPlainWriteShowsEachLineOnce) {
  const std::string path = "/proposed.md";
  seed(path);
  plain(path, "hello\none\n", true);
  CoeditDoc mine = must(other->load_coedit_as(ctx(bob), path));
  ASSERT_OK(mine.insert(ctx(bob), 0, "P "));
  const std::int64_t id = must(other->suggest_coedit(ctx(bob), path, mine, std::nullopt));
  plain(path, "hello\none\ntwo\n", true);
  const auto preview = must(fs->preview_coedit_suggestion(*must(fs->get_suggestion(id))));
  EXPECT_EQ(preview.first, "hello\none\ntwo\n");
  EXPECT_EQ(preview.second, "P hello\none\ntwo\n");
}

// The racer reads the stored state and brings it to the file; before it lands, a plain write
// moves the file on and another handle (as another actor) opens and lands. The racer carries on
// from that landing instead of serving its own edits of the same text.
TEST_P(OpenLandingTest, AnOpenOutrunByAnotherTakesInWhatThatOneLanded) {
  for (const bool blamed : {true, false}) {
    SCOPED_TRACE(blamed ? "blamed" : "unblamed");
    const std::string path = blamed ? "/race-blamed.md" : "/race-unblamed.md";
    seed(path);
    plain(path, "hello\none\n", blamed);
    bool ran = false;
    std::optional<CoeditDoc> first;
    hooked->before_begin = [&](bool) {
      if (ran) return;
      ran = true;
      plain(path, "hello\none\ntwo\n", blamed);
      first.emplace(must(other->open_coedit(ctx(bob, 2), path)));
    };
    CoeditDoc late = must(racer->open_coedit(ctx(alice, 1), path));
    hooked->before_begin = nullptr;
    ASSERT_TRUE(ran);
    ASSERT_TRUE(first);
    EXPECT_EQ(late.text(), "hello\none\ntwo\n");
    ASSERT_OK(late.take_in(first->state_update(), first->held_senders()));
    EXPECT_EQ(late.text(), "hello\none\ntwo\n");
    ASSERT_OK(racer->checkpoint_coedit(ctx(alice, 1), path, late));
    EXPECT_EQ(text_of(path), "hello\none\ntwo\n");
  }
}

// A document made in memory lands only after taking in the stored state and the file: fed a
// room's state before that room merged a plain write, or fed only that room's later keystroke.
TEST_P(OpenLandingTest, ADocumentWithNoBaseTakesInTheStoredStateAndTheFile) {
  for (const bool broadcasts : {false, true}) {
    SCOPED_TRACE(broadcasts ? "fed only a keystroke" : "fed the room's state");
    const std::string path = broadcasts ? "/bare-typed.md" : "/bare-state.md";
    seed(path);
    CoeditDoc room = must(fs->open_coedit(ctx(alice, 1), path));
    ASSERT_OK(room.insert(ctx(bob), 0, "X"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, room));
    CoeditDoc bare;
    if (!broadcasts) ASSERT_OK(bare.take_in(room.state_update(), {}));
    plain(path, "Xhello\nW\n", true);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, room));
    std::string want = "Xhello\nW\n";
    if (broadcasts) {
      const crdt::StateVector before = room.doc().state_vector();
      ASSERT_OK(room.insert(ctx(bob), 1, "Y"));
      ASSERT_OK(bare.apply_update(room.doc().encode_state_as_update(before)));
      want = "XYhello\nW\n";
    }
    ASSERT_OK(other->checkpoint_coedit_unchecked(ctx(carol), path, bare));
    EXPECT_EQ(text_of(path), want);
    EXPECT_EQ(bare.text(), want);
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

// Co-editors write lines and checkpoint; a plain writer rewrites the file with lines much like
// theirs; a document opened afterwards checkpoints with no edit. Blame is as the plain write left
// it, and a second checkpoint with no edit changes nothing either. A document open all along
// that merges the write keeps the same blame; one with a keystroke of its own keeps that.
TEST_P(OpenLandingTest, ACheckpointWithNoEditMovesNoBlame) {
  std::mt19937 rng(7);
  const std::vector<std::string> words = {"ab", "ba", "abc", "a", "b", "cab"};
  auto line = [&] {
    std::string s;
    for (int i = 0, k = 1 + static_cast<int>(rng() % 4); i < k; ++i)
      s += words[rng() % words.size()] + (i + 1 < k ? " " : "");
    return s + "\n";
  };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const std::string path = "/blame" + std::to_string(round) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("start\n"))));
    CoeditDoc d = must(fs->open_coedit(ctx(alice), path));
    for (int i = 0; i < 6; ++i) {
      const std::string l = line();
      const auto at = static_cast<std::uint32_t>(d.text().size());
      ASSERT_OK(d.insert(ctx(i % 2 ? bob : alice, 1), at, l));
    }
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, d));
    // The plain writer keeps most lines, drops some and adds its own between them.
    std::string rewritten;
    std::string rest = d.text();
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n') + 1;
      const std::string kept = rest.substr(0, end);
      rest.erase(0, end);
      if (rng() % 4 != 0) rewritten += kept;
      if (rng() % 2 == 0) rewritten += line();
    }
    ASSERT_OK(fs->write_as(ctx(carol, 9), path, Bytes(rewritten)));
    const auto blamed = authors(*fs, path);
    if (round == 1) {
      // The document open all along merges the write at its checkpoint instead.
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, d));
      EXPECT_EQ(text_of(path), rewritten);
      EXPECT_EQ(authors(*fs, path), blamed);
      continue;
    }
    if (round == 3) {
      // The same with a keystroke typed in the middle of the text meanwhile: that one is its
      // typist's, and the merge lands every other byte.
      ASSERT_OK(d.insert(ctx(bob, 5), static_cast<std::uint32_t>(d.text().size() / 2), "Q"));
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, d));
      const std::string merged = text_of(path);
      const std::size_t q = merged.find('Q');
      ASSERT_NE(q, std::string::npos);
      EXPECT_EQ(merged.substr(0, q) + merged.substr(q + 1), rewritten);
      std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>> bytes;
      for (const auto& [len, actor, session] : authors(*fs, path))
        bytes.insert(bytes.end(), len, {actor, session});
      ASSERT_EQ(bytes.size(), merged.size());
      EXPECT_EQ(bytes[q], std::make_pair(bob, std::optional<std::int64_t>(5)));
      continue;
    }
    CoeditDoc opened = must(other->open_coedit(ctx(bob), path));
    ASSERT_OK(other->checkpoint_coedit(ctx(bob), path, opened));
    EXPECT_EQ(text_of(path), rewritten);
    EXPECT_EQ(authors(*fs, path), blamed);
    ASSERT_OK(other->checkpoint_coedit(ctx(bob), path, opened));
    EXPECT_EQ(authors(*fs, path), blamed);
  }
}

// One line changed inside by a plain write that blames all of it on the writer, under a session
// open all along (with its own keystroke elsewhere or none) or opened after the write: the
// checkpoints that follow, with no edit, leave the line the writer's.
TEST_P(OpenLandingTest, ACheckpointAfterAPlainWriteInsideALineKeepsItsBlame) {
  int n = 0;
  for (const bool open_before : {true, false}) {
    for (const bool typed : {false, true}) {
      if (typed && !open_before) continue;
      SCOPED_TRACE(std::string(open_before ? "open all along" : "opened after the write") +
                   (typed ? ", typed elsewhere" : ""));
      const std::string path = "/line" + std::to_string(++n) + ".md";
      ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("alpha\n"))));
      CoeditDoc d = must(fs->open_coedit(ctx(alice, 1), path));
      ASSERT_OK(d.insert(ctx(bob, 2), 6, "beta\n"));
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, d));
      ASSERT_OK(fs->write_as(ctx(carol, 3), path, Bytes(std::string("alpha\nbeXta\n"))));
      const auto written = authors(*fs, path);
      ASSERT_EQ(written.back(),
                std::make_tuple(std::uint64_t{6}, carol, std::optional<std::int64_t>(3)));
      CoeditDoc session = open_before ? std::move(d) : must(other->open_coedit(ctx(bob), path));
      auto expected = written;
      if (typed) {
        ASSERT_OK(session.insert(ctx(alice, 1), 0, "Q"));
        expected.insert(expected.begin(), {1, alice, 1});
      }
      for (int round = 0; round < 2; ++round) {
        ASSERT_OK(other->checkpoint_coedit(ctx(bob), path, session));
        EXPECT_EQ(authors(*fs, path), expected) << "checkpoint " << round;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenLandingTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
