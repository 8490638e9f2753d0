// Several rooms of one tree path over each metadata store (a SQLite file, a PostgreSQL database):
// a room that takes a peer's landing (or an acceptance) as its base lands nothing twice, loses
// nothing and never lands over a plain write; a proposal is judged by what its update continues.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "coedit/coedit_tree.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

class TreeRoomsTest : public ::testing::TestWithParam<MetaKind> {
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
  std::string text_of(const std::string& p) { return std::string(must(fs->read(p)).view()); }
  static std::string body_of(CoeditTreeDoc& d) {
    return d.doc().get_xml_fragment("content").to_xml_string();
  }
  static void share(CoeditTreeDoc& to, const CoeditTreeDoc& from) {
    ASSERT_OK(to.apply_update(from.state_update()));
  }
  Result<void> checkpoint(std::int64_t who, CoeditTreeDoc& d) {
    return fs->checkpoint_coedit_tree(ctx(who), path, d, Bytes(body_of(d)), {});
  }
  static std::string outcome(const Result<void>& r) {
    if (r.ok()) return "ok";
    return r.error().kind() == ErrorKind::Conflict ? "Conflict" : r.error().message();
  }

  // Alice checkpoints "<p>s</p>" from a document saved with no editor attached.
  void seeded() {
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("<p>s</p>"))));
    CoeditTreeDoc d = must(fs->load_coedit_tree_as(ctx(alice), path, "content"));
    ASSERT_TRUE(d.append_text(ctx(alice), "p", "s").ok());
    ASSERT_OK(checkpoint(alice, d));
  }

  const std::string path = "/t.xml";
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

// R1 holds all R0 landed and has an edit of its own; a plain write then replaces the file. R1 may
// neither persist nor checkpoint over it: its base moved to R0's landing, not to the plain write.
TEST_P(TreeRoomsTest, ARoomHoldingAPeerLandingNeverLandsOverALaterPlainWrite) {
  seeded();
  CoeditTreeDoc r0 = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc r1 = must(fs->open_coedit_tree(ctx(bob), path, "content"));
  ASSERT_TRUE(r0.append_text(ctx(alice), "p", "a").ok());
  share(r1, r0);
  ASSERT_OK(checkpoint(alice, r0));
  ASSERT_TRUE(r1.append_text(ctx(bob), "p", "b").ok());
  ASSERT_OK(fs->persist_coedit_tree(path, r1));
  share(r0, r1);
  ASSERT_OK(checkpoint(alice, r0));
  ASSERT_TRUE(r1.append_text(ctx(bob), "p", "c").ok());
  const std::string plain = "<p>plain</p>";
  ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(plain)));
  EXPECT_EQ(outcome(fs->persist_coedit_tree(path, r1)), "Conflict");
  EXPECT_EQ(outcome(checkpoint(bob, r1)), "Conflict");
  EXPECT_EQ(outcome(checkpoint(alice, r0)), "Conflict");
  EXPECT_EQ(text_of(path), plain);
  EXPECT_FALSE(must(fs->open_coedit_tree(ctx(carol), path, "content")).resumed());
}

// Three rooms each add a paragraph; only some of them meet before each lands or persists. Every
// paragraph ends in the file once, and a later open resumes exactly the file's text.
TEST_P(TreeRoomsTest, ThreeRoomsLandingAndPersistingInTurnKeepEachParagraphOnce) {
  seeded();
  CoeditTreeDoc r0 = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc r1 = must(fs->open_coedit_tree(ctx(bob), path, "content"));
  CoeditTreeDoc r2 = must(fs->open_coedit_tree(ctx(carol), path, "content"));
  ASSERT_TRUE(r0.append_text(ctx(alice), "p", "a").ok());
  ASSERT_TRUE(r1.append_text(ctx(bob), "p", "b").ok());
  ASSERT_TRUE(r2.append_text(ctx(carol), "p", "c").ok());
  share(r0, r1);
  ASSERT_OK(checkpoint(alice, r0));
  ASSERT_OK(fs->persist_coedit_tree(path, r1));
  ASSERT_OK(fs->persist_coedit_tree(path, r2));
  std::string held = r2.plain_text();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, "abcs");
  // R0 takes in R2's paragraph while landing a body its client serialised before it arrived.
  ASSERT_OK(checkpoint(alice, r0));
  ASSERT_TRUE(r1.append_text(ctx(bob), "p", "d").ok());
  ASSERT_OK(fs->persist_coedit_tree(path, r1));
  share(r2, r1);
  ASSERT_OK(checkpoint(carol, r2));
  for (CoeditTreeDoc* r : {&r0, &r1}) {
    share(*r, r2);
    ASSERT_OK(checkpoint(alice, *r));
  }
  CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(carol), path, "content"));
  EXPECT_TRUE(again.resumed());
  EXPECT_EQ(body_of(again), text_of(path));
  std::string landed = again.plain_text();
  std::sort(landed.begin(), landed.end());
  EXPECT_EQ(landed, "abcds");
}

// A room holds part of a proposal (the proposer's first edit) and has an edit of its own when the
// whole proposal is accepted. Its persist takes the acceptance in; its checkpoint then lands its
// edit on top of the accepted file, each paragraph once.
TEST_P(TreeRoomsTest, ARoomHoldingPartOfAnAcceptedProposalPersistsAndLandsOnIt) {
  seeded();
  CoeditTreeDoc room = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  ASSERT_TRUE(mine.append_text(ctx(bob), "p", "bob").ok());
  share(room, mine);
  ASSERT_TRUE(mine.append_text(ctx(bob), "p", "more").ok());
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, mine, std::nullopt));
  ASSERT_TRUE(room.append_text(ctx(alice), "p", "r").ok());
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body_of(merged)), {}));
  const std::string accepted = text_of(path);
  EXPECT_EQ(accepted, body_of(merged));
  EXPECT_EQ(merged.plain_text(), "sbobmore");
  ASSERT_OK(fs->persist_coedit_tree(path, room));
  EXPECT_EQ(text_of(path), accepted);
  CoeditTreeDoc resumed = must(fs->open_coedit_tree(ctx(carol), path, "content"));
  EXPECT_TRUE(resumed.resumed());
  EXPECT_EQ(resumed.plain_text(), room.plain_text());
  ASSERT_OK(checkpoint(alice, room));
  // "r" and "more" went in at one place: their order is the clients' to decide.
  const std::string text = room.plain_text();
  EXPECT_TRUE(text == "sbobmorer" || text == "sbobrmore") << text;
  EXPECT_EQ(text_of(path), body_of(room));
}

// A proposal that only deletes (an agent loads the document and removes a paragraph) declares an
// empty base; its update carries on the structs it deletes. A plain write made before it is
// accepted holds none of them: the acceptance is refused and the write stays.
TEST_P(TreeRoomsTest, ADeletingProposalDoesNotLandOverALaterPlainWrite) {
  {
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("<p>s</p><p>world</p>"))));
    CoeditTreeDoc d = must(fs->load_coedit_tree_as(ctx(alice), path, "content"));
    ASSERT_TRUE(d.append_text(ctx(alice), "p", "s").ok());
    ASSERT_TRUE(d.append_text(ctx(alice), "p", "world").ok());
    ASSERT_OK(checkpoint(alice, d));
  }
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  {
    crdt::Transaction txn(mine.doc());
    ASSERT_TRUE(mine.doc().get_xml_fragment("content").remove_range(txn, 1, 1).ok());
    txn.commit();
  }
  const std::int64_t id = must(fs->suggest_coedit_tree_update(
      ctx(bob), path, Bytes(std::string(1, '\0')), Bytes(mine.state_update()), std::nullopt));
  const std::string written = "<p>s</p><p>world</p><p>agent</p>";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(written)));

  const std::string does_not_apply = fmt("suggestion #{} does not apply to this document", id);
  const Suggestion s = must(fs->get_suggestion(id)).value();
  const Result<SuggestionTexts> texts = fs->suggestion_texts(s);
  EXPECT_EQ(texts.ok() ? "ok" : texts.error().text(), does_not_apply);
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const Result<void> accepted =
      fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body_of(merged)), {});
  EXPECT_EQ(accepted.ok() ? "ok" : accepted.error().text(), does_not_apply);
  EXPECT_EQ(text_of(path), written);
}

// A document made in memory has no base: it reflects no file. Stored as the state of a file it
// does not reflect, a later open would resume it over that file, and the next checkpoint would
// land it over what was written plainly.
TEST_P(TreeRoomsTest, ADocumentWithNoBaseStoresNoStateForAFileItDoesNotReflect) {
  const std::string plain = "<p>plain</p>";
  ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(plain)));
  CoeditTreeDoc loose = must(CoeditTreeDoc::create("content"));
  ASSERT_TRUE(loose.append_text(ctx(bob), "p", "x").ok());
  EXPECT_EQ(outcome(fs->persist_coedit_tree(path, loose)), "Conflict");
  CoeditTreeDoc opened = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  EXPECT_FALSE(opened.resumed());
  EXPECT_EQ(text_of(path), plain);

  // Once it holds the state landed with the file, it reflects that file and stores on top of it;
  // a path with no file is reflected by any document.
  ASSERT_TRUE(opened.append_text(ctx(alice), "p", "plain").ok());
  ASSERT_OK(checkpoint(alice, opened));
  CoeditTreeDoc fed = must(CoeditTreeDoc::create("content"));
  ASSERT_OK(fed.apply_update(opened.state_update()));
  ASSERT_TRUE(fed.append_text(ctx(bob), "p", "more").ok());
  ASSERT_OK(fs->persist_coedit_tree(path, fed));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(alice), path, "content")).plain_text(), "plainmore");
  ASSERT_OK(fs->persist_coedit_tree("/new.xml", loose));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(alice), "/new.xml", "content")).plain_text(), "x");
}

// An honest proposal made under two client ids (an agent's client that reconnected with a new id,
// or a document loaded from another one's state and edited further): the second client's edits
// rest on the first's, which no landing holds. It declares its true base and is accepted.
TEST_P(TreeRoomsTest, AProposalMadeUnderTwoClientIdsIsAccepted) {
  seeded();
  CoeditTreeDoc one = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  const Bytes base(one.state_vector());
  ASSERT_TRUE(one.append_text(ctx(bob), "p", "x").ok());
  CoeditTreeDoc two = must(CoeditTreeDoc::load("content", one.state_update()));
  ASSERT_TRUE(two.append_text(ctx(bob), "p", "y").ok());
  const std::int64_t id = must(fs->suggest_coedit_tree_update(
      ctx(bob), path, base, Bytes(two.state_update()), std::nullopt));
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body_of(merged)), {}));
  EXPECT_EQ(text_of(path), body_of(merged));
}

INSTANTIATE_TEST_SUITE_P(Stores, TreeRoomsTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
