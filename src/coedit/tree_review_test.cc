// The review road of tree proposals over each metadata store (a SQLite file, a PostgreSQL
// database): what was written after a proposal's base is never overwritten by its acceptance, and
// a proposal made by a yjs client is merged as its author's whatever stamps it carries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using testing::json;

class TreeReviewTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    fs = std::make_unique<Fs>(
        meta_db->store(), std::make_shared<FaultStore>(content::ObjectContentStore::in_memory()),
        std::make_shared<ManualClock>(1'700'000'000), std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    for (std::int64_t* a : {&alice, &bob, &carol}) {
      ActorInit init;
      init.display_name = "actor";
      *a = must(fs->create_actor(init));
    }
  }

  static WriteCtx ctx(std::int64_t actor) { return WriteCtx{actor, std::nullopt, std::nullopt}; }
  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  // Alice checkpoints "<p>hello</p>" from a document she saves with no editor attached (no live
  // marker stands for the session); the text's node id.
  std::string checkpointed_hello() {
    const Bytes body(std::string("<p>hello</p>"));
    EXPECT_TRUE(fs->write_as(ctx(alice), "/doc.xml", body).ok());
    CoeditTreeDoc live = must(fs->load_coedit_tree_as(ctx(alice), "/doc.xml", "content"));
    const std::string node = live.append_text(ctx(alice), "p", "hello").value();
    const std::vector<TreeSpan> spans = {{3, 8, node}};
    EXPECT_TRUE(fs->checkpoint_coedit_tree(ctx(alice), "/doc.xml", live, body, spans).ok());
    return node;
  }

  // (actor, bytes) runs of the file's blame.
  std::vector<std::pair<std::int64_t, std::uint64_t>> blame_of(const std::string& path) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const BlameRange& r : must(fs->blame(path))) {
      if (!out.empty() && out.back().first == r.actor.id)
        out.back().second += r.byte_end - r.byte_start;
      else
        out.emplace_back(r.actor.id, r.byte_end - r.byte_start);
    }
    return out;
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

// A plain write made after the proposal was taken is not in the proposal's document: accepting
// it would land the proposal's body over that write. It is refused as the flat acceptance refuses
// it, and so is its preview, which has no base to show.
TEST_P(TreeReviewTest, AcceptanceRefusesAProposalOverALaterWrite) {
  checkpointed_hello();
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/doc.xml", "content"));
  ASSERT_TRUE(mine.append_text(ctx(bob), "p", "bob").ok());
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), "/doc.xml", mine, std::nullopt));
  const std::string written = "<p>hello</p><p>agent</p>";
  ASSERT_OK(fs->write_as(ctx(alice), "/doc.xml", Bytes(written)));

  const std::string does_not_apply = fmt("suggestion #{} does not apply to this document", id);
  const Suggestion s = must(fs->get_suggestion(id)).value();
  const Result<SuggestionTexts> texts = fs->suggestion_texts(s);
  EXPECT_EQ(texts.ok() ? "ok" : texts.error().text(), does_not_apply);

  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_EQ(merged.plain_text(), "hellobob");
  const std::vector<TreeRun> runs = merged.runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<TreeSpan> spans = {{3, 8, *runs[0].node}, {15, 18, *runs[1].node}};
  const Result<void> accepted = fs->accept_coedit_tree_suggestion(
      ctx(carol), id, merged, Bytes(std::string("<p>hello</p><p>bob</p>")), spans);
  EXPECT_EQ(accepted.ok() ? "ok" : accepted.error().text(), does_not_apply);
  EXPECT_EQ(text_of("/doc.xml"), written);
  EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Pending);
}

// A yjs client proposes an element and a text stamped with Alice's stamp and node ids. Merged for
// review, they are the proposer's, and so is their blame once accepted.
TEST_P(TreeReviewTest, AProposalIsMergedAsItsAuthorsWhateverItsStampsSay) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  const std::string hello = checkpointed_hello();
  const CoeditTreeDoc replica =
      must(fs->load_coedit_tree_to_propose(ctx(bob), "/doc.xml", "content"));
  const std::string forged = fmt("{},0", alice);
  testing::peer_call(peer, {{"op", "new"}, {"id", "agent"}});
  testing::peer_call(
      peer, {{"op", "apply"}, {"id", "agent"}, {"update", testing::hex(replica.state_update())}});
  testing::peer_call(
      peer, {{"op", "xml_build"},
             {"id", "agent"},
             {"name", "content"},
             {"elements",
              json::array({json::array(
                  {"p", {{"a", forged}, {"n", hello}}, "bob", {{"a", forged}, {"n", hello}}})})}});
  // An embed after Alice's text claims her node id as the proposer's.
  testing::peer_call(peer, {{"op", "xml_text_insert_embed"},
                            {"id", "agent"},
                            {"name", "content"},
                            {"path", {0, 0}},
                            {"index", 5},
                            {"value", {{"image", "x.png"}}},
                            {"attrs", {{"a", fmt("{},0", bob)}, {"n", hello}}}});
  const json state = testing::peer_call(peer, {{"op", "state"}, {"id", "agent"}});
  const Bytes update(testing::unhex(state["update"].get<std::string>()));
  const Bytes base(replica.state_vector());
  const std::int64_t id =
      must(fs->suggest_coedit_tree_update(ctx(bob), "/doc.xml", base, update, std::nullopt));

  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const std::vector<TreeRun> runs = merged.runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0], (TreeRun{"hello", hello, alice, 0}));
  EXPECT_EQ(runs[1].text, "bob");
  EXPECT_EQ(runs[1].actor, bob);
  EXPECT_NE(runs[1].node, hello);

  const std::vector<TreeSpan> spans = {{3, 8, hello}, {15, 18, *runs[1].node}};
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged,
                                              Bytes(std::string("<p>hello</p><p>bob</p>")), spans));
  // Tags and the gap go to the proposer (the acceptance's context), hello to Alice, bob to Bob.
  EXPECT_EQ(blame_of("/doc.xml"),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{bob, 3}, {alice, 5}, {bob, 14}}));
}

// A proposal whose recorded base claims nothing is judged by the state its update carries on:
// the human's paragraph it holds was overwritten by a later plain write, so it is refused as a
// proposal with its honest base is, and nothing of the file moves to its author.
TEST_P(TreeReviewTest, AProposalIsJudgedByWhatItsUpdateCarriesOnNotByItsDeclaredBase) {
  checkpointed_hello();
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/doc.xml", "content"));
  ASSERT_TRUE(mine.append_text(ctx(bob), "p", "bob").ok());
  const crdt::Bytes state = mine.state_update();
  const std::int64_t id = must(fs->suggest_coedit_tree_update(
      ctx(bob), "/doc.xml", Bytes(std::string("\x00", 1)),
      Bytes(std::vector<std::uint8_t>(state.begin(), state.end())), std::nullopt));
  const std::string written = "<p>hello</p><p>agent</p>";
  ASSERT_OK(fs->write_as(ctx(alice), "/doc.xml", Bytes(written)));

  const std::string does_not_apply = fmt("suggestion #{} does not apply to this document", id);
  const Result<SuggestionTexts> texts = fs->suggestion_texts(must(fs->get_suggestion(id)).value());
  EXPECT_EQ(texts.ok() ? "ok" : texts.error().text(), does_not_apply);
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const std::vector<TreeRun> runs = merged.runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<TreeSpan> spans = {{3, 8, *runs[0].node}, {15, 18, *runs[1].node}};
  const Result<void> accepted = fs->accept_coedit_tree_suggestion(
      ctx(carol), id, merged, Bytes(std::string("<p>hello</p><p>bob</p>")), spans);
  EXPECT_EQ(accepted.ok() ? "ok" : accepted.error().text(), does_not_apply);
  EXPECT_EQ(text_of("/doc.xml"), written);
  EXPECT_EQ(blame_of("/doc.xml"),
            (std::vector<std::pair<std::int64_t, std::uint64_t>>{{alice, written.size()}}));
}

// Two rooms of one path take in each other's state after every edit and land in turn: a room
// that holds all the other landed lands after it, and every persist stores what a later open
// resumes. The same for a room open while a proposal of its path is accepted.
TEST_P(TreeReviewTest, RoomsHoldingAPeersLandingLandAfterIt) {
  const std::string path = "/t.xml";
  CoeditTreeDoc r0 = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc r1 = must(fs->open_coedit_tree(ctx(bob), path, "content"));
  auto share = [&] {
    ASSERT_OK(r1.apply_update(r0.state_update()));
    ASSERT_OK(r0.apply_update(r1.state_update()));
  };
  auto resumed = [&](const std::string& want) {
    CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(carol), path, "content"));
    EXPECT_TRUE(again.resumed());
    EXPECT_EQ(again.plain_text(), want);
  };
  ASSERT_OK(r0.append_text(ctx(alice), "p", "a"));
  share();
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, r0, Bytes(std::string("<p>a</p>")), {}));
  ASSERT_OK(r1.append_text(ctx(bob), "p", "b"));
  share();
  ASSERT_OK(fs->persist_coedit_tree(path, r1));
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(alice), path, r0, Bytes(std::string("<p>a</p><p>b</p>")), {}));
  ASSERT_OK(r1.append_text(ctx(bob), "p", "c"));
  share();
  ASSERT_OK(fs->persist_coedit_tree(path, r1));
  resumed("abc");
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(bob), path, r1,
                                       Bytes(std::string("<p>a</p><p>b</p><p>c</p>")), {}));
  ASSERT_OK(fs->persist_coedit_tree(path, r0));
  resumed("abc");
  EXPECT_EQ(text_of(path), "<p>a</p><p>b</p><p>c</p>");

  // Four rooms in turn, each landing or storing after the others' landings it holds.
  std::vector<CoeditTreeDoc> rooms;
  for (int i = 0; i < 4; ++i)
    rooms.push_back(must(fs->open_coedit_tree(ctx(alice), "/r.xml", "content")));
  std::string typed;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    CoeditTreeDoc& r = rooms[std::size_t(round * 3 % 4)];
    typed += char('a' + round);
    ASSERT_OK(r.append_text(ctx(bob), "p", typed.substr(typed.size() - 1)));
    for (CoeditTreeDoc& from : rooms)
      for (CoeditTreeDoc& to : rooms)
        if (&from != &to) ASSERT_OK(to.apply_update(from.state_update()));
    if (round % 3 == 2) {
      ASSERT_OK(fs->persist_coedit_tree("/r.xml", r));
    } else {
      ASSERT_OK(
          fs->checkpoint_coedit_tree(ctx(bob), "/r.xml", r, Bytes("<p>" + typed + "</p>"), {}));
    }
  }
  CoeditTreeDoc last = must(fs->open_coedit_tree(ctx(carol), "/r.xml", "content"));
  EXPECT_TRUE(last.resumed());
  EXPECT_EQ(last.plain_text(), typed);

  // The room never took in what the acceptance landed: its persist takes it in and stores it
  // with the accepted file, and the room lands after the acceptance.
  checkpointed_hello();
  CoeditTreeDoc room = must(fs->open_coedit_tree(ctx(alice), "/doc.xml", "content"));
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/doc.xml", "content"));
  ASSERT_OK(mine.append_text(ctx(bob), "p", "bob"));
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), "/doc.xml", mine, std::nullopt));
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged,
                                              Bytes(std::string("<p>hello</p><p>bob</p>")), {}));
  ASSERT_OK(room.append_text(ctx(alice), "p", "more"));
  ASSERT_OK(fs->persist_coedit_tree("/doc.xml", room));
  CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(carol), "/doc.xml", "content"));
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(again.plain_text(), room.plain_text());
  EXPECT_EQ(room.plain_text().size(), std::string("hellobobmore").size());
  ASSERT_OK(fs->checkpoint_coedit_tree(
      ctx(alice), "/doc.xml", room, Bytes(std::string("<p>hello</p><p>bob</p><p>more</p>")), {}));
}

INSTANTIATE_TEST_SUITE_P(Stores, TreeReviewTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
