// Proposals made as CRDT updates over each metadata store (a SQLite file, a PostgreSQL database):
// proposing from live documents, texts
// and diffs, acceptance merged with concurrent edits and attributed to the author, files never
// co-edited before, writes made outside the session, and tree proposals with their review road.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/started_rows.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

class CoeditSuggestionTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    const std::shared_ptr<MetadataStore>& store = meta_db->store();
    auto content = std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
    fs = std::make_unique<Fs>(store, content, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    for (std::int64_t* a : {&alice, &bob, &carol}) {
      ActorInit init;
      init.display_name = "actor";
      *a = must(fs->create_actor(init));
    }
  }

  static WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
    return WriteCtx{actor, session, std::nullopt};
  }

  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  std::vector<AuthorSpan> blame_of(const std::string& path) {
    std::vector<AuthorSpan> out;
    for (const BlameRange& r : must(fs->blame(path))) {
      const AuthorSpan s{r.actor.id, r.session.value_or(0), r.byte_end - r.byte_start};
      if (!out.empty() && out.back().actor == s.actor && out.back().session == s.session) {
        out.back().len += s.len;
      } else {
        out.push_back(s);
      }
    }
    return out;
  }

  // /t.xml written as "<p>a</p>" and checkpointed from a co-edit whose "content" root holds that
  // paragraph, typed by alice; a_node is the paragraph's node.
  void checkpointed_tree(std::string& a_node) {
    const Bytes body(std::string("<p>a</p>"));
    ASSERT_OK(fs->write_as(ctx(alice), "/t.xml", body));
    CoeditTreeDoc live = must(fs->open_coedit_tree(ctx(alice), "/t.xml", "content"));
    a_node = live.append_text(ctx(alice), "p", "a").value();
    const std::vector<TreeSpan> spans = {{3, 4, a_node}};
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), "/t.xml", live, body, spans));
  }

  SuggestionStatus status_of(std::int64_t id) { return must(fs->get_suggestion(id))->status; }

  static std::string message_of(const Result<void>& r) {
    return r.ok() ? "ok" : r.error().message();
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

TEST_P(CoeditSuggestionTest, ProposalFromALiveDocumentMergesWithConcurrentEditsForItsAuthor) {
  ASSERT_OK(fs->write_as(ctx(alice), "/a.md", Bytes(std::string("one\ntwo\n"))));
  CoeditDoc live = must(fs->open_coedit(ctx(alice), "/a.md"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/a.md", live));

  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), "/a.md"));
  ASSERT_OK(mine.insert(ctx(bob), 8, "three\n"));
  const std::int64_t id = must(fs->suggest_coedit(ctx(bob, 7), "/a.md", mine, "add three"));
  const Suggestion s = must(fs->get_suggestion(id)).value();
  EXPECT_EQ(s.kind, SuggestionKind::Crdt);
  EXPECT_EQ(s.summary, "add three");
  EXPECT_EQ(must(fs->coedit_suggestion_update(s)).size(), mine.state_update().size());

  const SuggestionTexts texts = must(fs->suggestion_texts(s));
  EXPECT_EQ(texts.base, "one\ntwo\n");
  EXPECT_EQ(texts.proposed, "one\ntwo\nthree\n");
  EXPECT_EQ(must(fs->suggestion_diff(id)),
            "--- original\n+++ modified\n@@ -1,2 +1,3 @@\n one\n two\n+three\n");

  // A disjoint edit lands in the meantime; the proposal neither clobbers it nor goes stale.
  ASSERT_OK(live.insert(ctx(alice), 0, "zero\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/a.md", live));
  EXPECT_EQ(must(fs->supersede_stale_byte_suggestions("/a.md", std::nullopt)), 0u);
  EXPECT_EQ(must(fs->suggestion_texts(s)).proposed, "zero\none\ntwo\nthree\n");

  EXPECT_EQ(message_of(fs->accept_suggestion(id, ctx(bob))),
            fmt("invalid argument: suggestion #{} cannot be accepted by its author (actor {}); "
                "acceptance requires "
                "a different reviewer",
                id, bob));
  ASSERT_OK(fs->accept_suggestion(id, ctx(carol)));
  EXPECT_EQ(text_of("/a.md"), "zero\none\ntwo\nthree\n");
  EXPECT_EQ(blame_of("/a.md"), (std::vector<AuthorSpan>{{alice, 0, 13}, {bob, 7, 6}}));
  const Suggestion done = must(fs->get_suggestion(id)).value();
  EXPECT_EQ(done.status, SuggestionStatus::Accepted);
  EXPECT_EQ(done.resolved_by, carol);
  // The sidecar follows the landed text, so the next session resumes it.
  EXPECT_EQ(must(fs->load_coedit(ctx(carol), "/a.md")).text(), "zero\none\ntwo\nthree\n");
}

TEST_P(CoeditSuggestionTest, FilesNeverCoEditedAcceptWithoutDuplicatesAndRefuseAfterOutsideWrites) {
  for (const std::string path : {"/fresh.md", "/moved.md", "/declared.md"}) {
    SCOPED_TRACE(path);
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("a\nb\n"))));
    CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
    ASSERT_OK(mine.insert(ctx(bob), 4, "c\n"));
    // A proposal whose recorded base claims nothing is judged by what its update carries on.
    const crdt::Bytes state = mine.state_update();
    const std::int64_t id =
        path == "/declared.md"
            ? must(fs->suggest_coedit_update(
                  ctx(bob), path, Bytes(std::string("\x00", 1)),
                  Bytes(std::vector<std::uint8_t>(state.begin(), state.end())), std::nullopt))
            : must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
    if (path == "/declared.md") {
      // The rewrite is merged from the state the update continues (the proposer's load landed
      // it), never overwritten from an empty base nor blamed on the proposer.
      ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("x\n"))));
      ASSERT_OK(fs->accept_suggestion(id, ctx(carol)));
      EXPECT_EQ(text_of(path), "x\nc\n");
      EXPECT_EQ(blame_of(path), (std::vector<AuthorSpan>{{alice, 0, 2}, {bob, 0, 2}}));
      continue;
    }
    const SuggestionTexts texts = must(fs->suggestion_texts(must(fs->get_suggestion(id)).value()));
    EXPECT_EQ(texts.base, "a\nb\n");
    EXPECT_EQ(texts.proposed, "a\nb\nc\n");
    if (path == "/fresh.md") {
      ASSERT_OK(fs->accept_suggestion(id, ctx(carol)));
      EXPECT_EQ(text_of(path), "a\nb\nc\n");
      EXPECT_EQ(blame_of(path), (std::vector<AuthorSpan>{{alice, 0, 4}, {bob, 0, 2}}));
      continue;
    }
    // Rewritten outside any session: the proposer's load landed the state its proposal
    // continues, so the rewrite is merged from there as any plain write is, once.
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("x\n"))));
    EXPECT_EQ(must(fs->supersede_stale_byte_suggestions(path, std::nullopt)), 0u);
    ASSERT_OK(fs->accept_suggestion(id, ctx(carol)));
    EXPECT_EQ(status_of(id), SuggestionStatus::Accepted);
    EXPECT_EQ(text_of(path), "x\nc\n");
    EXPECT_EQ(blame_of(path), (std::vector<AuthorSpan>{{alice, 0, 2}, {bob, 0, 2}}));

    // A proposal made over a rebuild no stored state holds (what the load kept put away since)
    // does not apply: it is refused, stays pending and the file keeps its text.
    ASSERT_OK(fs->remove(coedit_sidecar_path(path)));
    CoeditDoc later = must(fs->load_coedit_as(ctx(bob), path));
    ASSERT_OK(fs->meta->set_config(detail::opened_key(coedit_sidecar_path(path)), ""));
    ASSERT_OK(later.insert(ctx(bob), 0, "d\n"));
    const std::int64_t stale = must(fs->suggest_coedit_update(
        ctx(bob), path, Bytes(later.state_vector()), Bytes(later.state_update()), std::nullopt));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("y\n"))));
    // The reviewer's preview judges what the acceptance judges: it has no text to show.
    const Result<SuggestionTexts> shown =
        fs->suggestion_texts(must(fs->get_suggestion(stale)).value());
    EXPECT_EQ(shown.ok() ? "ok" : shown.error().message(),
              fmt("conflict: suggestion #{} does not apply to this document", stale));
    EXPECT_EQ(message_of(fs->accept_suggestion(stale, ctx(carol))),
              fmt("conflict: suggestion #{} does not apply to this document", stale));
    EXPECT_EQ(status_of(stale), SuggestionStatus::Pending);
    EXPECT_EQ(text_of(path), "y\n");
  }
}

// Two reviewers on handles of their own (separate connections, as two processes have) accept one
// proposal at the same moment, again and again: the checkpoint and the acceptance commit together,
// so one reviewer lands it and the other is told it is already accepted.
TEST_P(CoeditSuggestionTest, ConcurrentAcceptancesLandTheProposalOnce) {
  const Fs other(meta_db->open_again(), fs->content, clock, std::make_shared<AclCache>(), kRootIno);
  for (int trial = 0; trial < 8; ++trial) {
    SCOPED_TRACE(trial);
    const std::string path = fmt("/race{}.md", trial);
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("a\nb\n"))));
    CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
    ASSERT_OK(mine.insert(ctx(bob), 4, "c\n"));
    const std::int64_t id = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));

    std::atomic<int> ready{0};
    auto accept = [&](const Fs& handle, std::int64_t reviewer) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      return handle.accept_suggestion(id, ctx(reviewer));
    };
    Result<void> first = ok();
    std::thread rival([&] { first = accept(*fs, carol); });
    const Result<void> second = accept(other, alice);
    rival.join();

    ASSERT_NE(first.ok(), second.ok()) << message_of(first) << " / " << message_of(second);
    EXPECT_EQ(message_of(first.ok() ? second : first),
              fmt("invalid argument: suggestion #{} is already accepted", id));
    EXPECT_EQ(text_of(path), "a\nb\nc\n");
    const Suggestion done = must(fs->get_suggestion(id)).value();
    EXPECT_EQ(done.status, SuggestionStatus::Accepted);
    EXPECT_EQ(done.resolved_by, first.ok() ? carol : alice);
    int accepts = 0;
    for (const Event& e : must(fs->meta->events_since(0, 10000)))
      if (e.kind == "accept" && e.detail == fmt("suggestion #{}", id)) ++accepts;
    EXPECT_EQ(accepts, 1);
  }
}

TEST_P(CoeditSuggestionTest, BlobProposalsAreCheckedBeforeAnythingIsStored) {
  CoeditDoc doc;
  ASSERT_OK(doc.insert(ctx(bob), 0, "hi"));
  const crdt::Bytes u = doc.state_update();
  const Bytes update(std::vector<std::uint8_t>(u.begin(), u.end()));

  auto empty = fs->suggest_coedit_update(ctx(bob), "/n.md", Bytes(), Bytes(), std::nullopt);
  EXPECT_EQ(empty.error().message(),
            "invalid argument: co-edit suggestion: empty update proposes nothing");
  auto empty_tree =
      fs->suggest_coedit_tree_update(ctx(bob), "/n.md", Bytes(), Bytes(), std::nullopt);
  EXPECT_EQ(empty_tree.error().message(),
            "invalid argument: co-edit tree suggestion: empty update proposes nothing");
  auto bad = fs->suggest_coedit_update(ctx(bob), "/n.md", Bytes(), Bytes(std::string("\xff\xff")),
                                       std::nullopt);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_TRUE(bad.error().message().starts_with("invalid argument: bad co-edit update: "));
  EXPECT_TRUE(must(fs->list_suggestions(std::nullopt, std::nullopt)).empty());

  // Any base is taken as it is; an empty one names the empty manifest. Equal blobs share objects.
  const std::int64_t first =
      must(fs->suggest_coedit_update(ctx(bob), "/n.md", Bytes(), update, std::nullopt));
  const std::int64_t second =
      must(fs->suggest_coedit_update(ctx(bob), "/n.md", Bytes(), update, std::nullopt));
  const Suggestion a = must(fs->get_suggestion(first)).value();
  const Suggestion b = must(fs->get_suggestion(second)).value();
  EXPECT_EQ(a.base_hash, must(fs->put_opaque(Bytes())));
  EXPECT_EQ(a.base_hash, b.base_hash);
  EXPECT_EQ(a.proposed_hash, b.proposed_hash);
  EXPECT_EQ(must(fs->put_opaque(update)), a.proposed_hash);

  // The tree operations refuse other kinds, naming them.
  EXPECT_EQ(fs->coedit_tree_suggestion_update(first).error().message(),
            fmt("invalid argument: suggestion #{} is a crdt suggestion, not a tree co-edit "
                "proposal",
                first));
  EXPECT_EQ(fs->merge_coedit_tree_suggestion(999, "content").error().message(),
            "not found: suggestion #999");

  // Neither write nor propose: Denied, and no row.
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kRead}, std::nullopt));
  auto denied = fs->suggest_coedit_update(ctx(carol), "/n.md", Bytes(), update, std::nullopt);
  EXPECT_EQ(denied.error().kind(), ErrorKind::Denied);
  EXPECT_NE(denied.error().message().find("propose changes to"), std::string::npos);
  EXPECT_EQ(fs->load_coedit_tree_to_propose(ctx(carol), "/n.md", "content").error().kind(),
            ErrorKind::Denied);
  EXPECT_EQ(must(fs->list_suggestions(std::nullopt, std::nullopt)).size(), 2u);
}

// A state the document took and stored is proposed and previewed as it loads: a client with a
// small id that typed backwards and then deleted leaves a few bytes per keystroke in the state,
// far denser than any one message it sent.
TEST_P(CoeditSuggestionTest, AStoredStateIsProposedAndPreviewedAsItLoads) {
  ASSERT_OK(fs->write_as(ctx(alice), "/b.md", Bytes(std::string("keep\n"))));
  CoeditDoc live = must(fs->open_coedit(ctx(alice), "/b.md"));
  crdt::Doc client(crdt::DocOptions{.client_id = 7});
  ASSERT_TRUE(client.apply_update(live.state_update()).ok());
  crdt::Text text = client.get_text("content");
  constexpr std::uint64_t kKeys = 120'000;
  for (std::uint64_t i = 0; i < kKeys; ++i) {
    crdt::Transaction t(client);
    ASSERT_TRUE(text.insert(t, 0, "a").ok());
  }
  {
    crdt::Transaction t(client);
    ASSERT_TRUE(text.remove_range(t, 0, kKeys).ok());
  }
  ASSERT_OK(live.apply_update(client.encode_state_as_update(live.doc().state_vector())));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/b.md", live));
  const CoeditDoc reopened = must(fs->open_coedit(ctx(alice), "/b.md"));
  ASSERT_GT(reopened.state_update().size(), 500'000u);
  ASSERT_EQ(reopened.text(), "keep\n");

  const std::int64_t id = must(fs->suggest_coedit(ctx(bob), "/b.md", reopened, std::nullopt));
  const Suggestion s = must(fs->get_suggestion(id)).value();
  EXPECT_EQ(must(fs->preview_coedit_suggestion(s)).second, "keep\n");
}

TEST_P(CoeditSuggestionTest, TreeProposalsAreReviewedThroughAMergedReplica) {
  std::string a_node;
  ASSERT_NO_FATAL_FAILURE(checkpointed_tree(a_node));

  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/t.xml", "content"));
  EXPECT_TRUE(mine.resumed());
  const std::string b_node = mine.append_text(ctx(bob), "p", "b").value();
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), "/t.xml", mine, std::nullopt));
  const Suggestion s = must(fs->get_suggestion(id)).value();
  EXPECT_EQ(s.kind, SuggestionKind::CrdtTree);
  const SuggestionTexts texts = must(fs->suggestion_texts(s));
  EXPECT_EQ(texts.base, "a");
  EXPECT_EQ(texts.proposed, "ab");
  EXPECT_EQ(must(fs->coedit_tree_suggestion_update(id)).size(), mine.state_update().size());
  EXPECT_EQ(message_of(fs->accept_suggestion(id, ctx(carol)))
                .find(fmt("suggestion #{} is a tree-shaped co-edit proposal", id)),
            0u + std::string("invalid argument: ").size());

  const std::string body = "<p>a</p><p>b</p>";
  const std::vector<TreeSpan> spans = {{3, 4, a_node}, {11, 12, b_node}};
  // A document that does not hold the proposal is refused before anything lands.
  CoeditTreeDoc forged = must(fs->load_coedit_tree("/t.xml", "content"));
  EXPECT_EQ(
      message_of(fs->accept_coedit_tree_suggestion(ctx(carol), id, forged, Bytes(body), spans)),
      fmt("conflict: suggestion #{} is not contained in the reviewer's document", id));
  EXPECT_EQ(text_of("/t.xml"), "<p>a</p>");
  EXPECT_EQ(status_of(id), SuggestionStatus::Pending);

  // Another root merges into an empty document.
  EXPECT_FALSE(must(fs->merge_coedit_tree_suggestion(id, "doc")).resumed());
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  EXPECT_TRUE(merged.resumed());
  EXPECT_EQ(merged.plain_text(), "ab");
  EXPECT_EQ(message_of(fs->accept_coedit_tree_suggestion(ctx(bob), id, merged, Bytes(body), spans)),
            fmt("invalid argument: suggestion #{} cannot be accepted by its author (actor {}); "
                "acceptance requires a different reviewer",
                id, bob));
  const std::size_t events_before = must(fs->meta->events_since(0, 10000)).size();
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body), spans));
  EXPECT_EQ(text_of("/t.xml"), body);
  // Bytes no span covers go to the proposal's author, never to the approver.
  EXPECT_EQ(blame_of("/t.xml"),
            (std::vector<AuthorSpan>{{bob, 0, 3}, {alice, 0, 1}, {bob, 0, 12}}));
  EXPECT_EQ(status_of(id), SuggestionStatus::Accepted);
  EXPECT_EQ(must(fs->meta->events_since(0, 10000)).size(), events_before);
  EXPECT_EQ(
      message_of(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body), spans)),
      fmt("invalid argument: suggestion #{} is already accepted", id));
  // Resolved tree suggestions still read back and merge.
  EXPECT_EQ(must(fs->merge_coedit_tree_suggestion(id, "content")).plain_text(), "ab");
}

// The approver's write at the document is withdrawn (the call returns) after the acceptance's
// checks, while it stores the body it lands: the acceptance is refused as it would be after the
// withdrawal, and nothing lands.
TEST_P(CoeditSuggestionTest, ATreeAcceptanceHonoursAWithdrawalCommittedBeforeItLands) {
  std::string a_node;
  ASSERT_NO_FATAL_FAILURE(checkpointed_tree(a_node));
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/t.xml", "content"));
  const std::string b_node = mine.append_text(ctx(bob), "p", "b").value();
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), "/t.xml", mine, std::nullopt));
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));

  bool fired = false;
  auto* content = static_cast<FaultStore*>(fs->content.get());
  content->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::Put || fired) return;
    fired = true;
    EXPECT_TRUE(fs->grant(carol, "/t.xml", Perms{Perms::kRead | Perms::kPropose}, alice).ok());
  });
  const std::vector<TreeSpan> spans = {{3, 4, a_node}, {11, 12, b_node}};
  const Result<void> r = fs->accept_coedit_tree_suggestion(
      ctx(carol), id, merged, Bytes(std::string("<p>a</p><p>b</p>")), spans);
  content->set_hook(nullptr);
  EXPECT_TRUE(fired);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Denied) << r.error().message();
  EXPECT_EQ(text_of("/t.xml"), "<p>a</p>");
  EXPECT_EQ(status_of(id), SuggestionStatus::Pending);
}

// A proposal notes beside it, when stored, the clients it brought; the row goes in the
// resolution of the last pending proposal that names it (accepted, rejected or withdrawn), on
// each road, and resolutions do what they did. A proposal stored without a row (by an older
// build) is reviewed as before.
TEST_P(CoeditSuggestionTest, AProposalsNoteRowGoesWithItsLastPendingProposal) {
  auto note_of = [&](std::int64_t id) {
    const Suggestion s = must(fs->get_suggestion(id)).value();
    return "coedit.brought:" + Hash::of(std::string_view(s.path)).to_hex() + ":" +
           s.proposed_hash.value();
  };
  auto noted = [&](std::int64_t id) { return must(fs->meta->get_config(note_of(id))).has_value(); };
  ASSERT_OK(fs->write_as(ctx(alice), "/n.md", Bytes(std::string("one\n"))));
  auto flat_proposal = [&](std::int64_t actor, std::size_t at, const std::string& line) {
    CoeditDoc mine = must(fs->load_coedit_as(ctx(actor), "/n.md"));
    EXPECT_TRUE(mine.insert(ctx(actor), at, line).ok());
    return mine;
  };
  // The same proposal twice: one row for both, kept while either is pending.
  const CoeditDoc twice = flat_proposal(bob, 4, "two\n");
  const std::int64_t withdrawn = must(fs->suggest_coedit(ctx(bob), "/n.md", twice, std::nullopt));
  const std::int64_t accepted = must(fs->suggest_coedit(ctx(bob), "/n.md", twice, std::nullopt));
  ASSERT_EQ(note_of(withdrawn), note_of(accepted));
  const std::int64_t rejected =
      must(fs->suggest_coedit(ctx(carol), "/n.md", flat_proposal(carol, 4, "three\n"), {}));
  const std::int64_t unnoted =
      must(fs->suggest_coedit(ctx(carol), "/n.md", flat_proposal(carol, 0, "four\n"), {}));
  for (const std::int64_t id : {withdrawn, rejected, unnoted})
    ASSERT_TRUE(noted(id)) << id;
  {
    const std::string key = note_of(unnoted);
    const std::unique_ptr<MetaTxn> txn = must(fs->meta->begin());
    ASSERT_OK(txn->delete_config(key));
    ASSERT_OK(txn->commit());
  }

  ASSERT_OK(fs->reject_suggestion(withdrawn, ctx(bob)));
  EXPECT_TRUE(noted(accepted));
  // A refused acceptance keeps it.
  EXPECT_FALSE(fs->accept_suggestion(accepted, ctx(bob)).ok());
  EXPECT_TRUE(noted(accepted));
  ASSERT_OK(fs->accept_suggestion(accepted, ctx(carol)));
  EXPECT_FALSE(noted(accepted));
  EXPECT_EQ(text_of("/n.md"), "one\ntwo\n");
  EXPECT_EQ(blame_of("/n.md"), (std::vector<AuthorSpan>{{alice, 0, 4}, {bob, 0, 4}}));
  ASSERT_OK(fs->reject_suggestion(rejected, ctx(alice)));
  EXPECT_FALSE(noted(rejected));
  ASSERT_OK(fs->accept_suggestion(unnoted, ctx(alice)));
  EXPECT_EQ(text_of("/n.md"), "four\none\ntwo\n");
  EXPECT_EQ(status_of(withdrawn), SuggestionStatus::Rejected);
  EXPECT_EQ(status_of(accepted), SuggestionStatus::Accepted);
  EXPECT_EQ(status_of(rejected), SuggestionStatus::Rejected);
  EXPECT_EQ(status_of(unnoted), SuggestionStatus::Accepted);
  std::vector<std::string> kinds;
  for (const Event& e : must(fs->meta->events_since(0, 10000)))
    if (e.kind == "suggest" || e.kind == "accept" || e.kind == "reject" || e.kind == "supersede")
      kinds.push_back(e.kind);
  EXPECT_EQ(kinds, (std::vector<std::string>{"suggest", "suggest", "suggest", "suggest", "reject",
                                             "accept", "reject", "accept"}));

  // The tree road: accepted, and withdrawn.
  std::string a_node;
  ASSERT_NO_FATAL_FAILURE(checkpointed_tree(a_node));
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), "/t.xml", "content"));
  const std::string b_node = mine.append_text(ctx(bob), "p", "b").value();
  const std::int64_t tree_accepted =
      must(fs->suggest_coedit_tree(ctx(bob), "/t.xml", mine, std::nullopt));
  CoeditTreeDoc other = must(fs->load_coedit_tree_to_propose(ctx(carol), "/t.xml", "content"));
  ASSERT_OK(other.append_text(ctx(carol), "p", "c"));
  const std::int64_t tree_withdrawn =
      must(fs->suggest_coedit_tree(ctx(carol), "/t.xml", other, std::nullopt));
  ASSERT_TRUE(noted(tree_accepted));
  ASSERT_TRUE(noted(tree_withdrawn));
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(tree_accepted, "content"));
  const std::vector<TreeSpan> spans = {{3, 4, a_node}, {11, 12, b_node}};
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), tree_accepted, merged,
                                              Bytes(std::string("<p>a</p><p>b</p>")), spans));
  EXPECT_FALSE(noted(tree_accepted));
  EXPECT_EQ(text_of("/t.xml"), "<p>a</p><p>b</p>");
  // The clients it brought stay noted as its author's.
  const crdt::StateVector landed =
      must(fs->load_coedit_tree("/t.xml", "content")).doc().state_vector();
  bool bobs = false;
  for (const auto& [client, clocks] : landed) {
    const auto started = must(detail::started_of(*fs, "/t.xml", client));
    bobs = bobs || (started && started->actor == bob);
  }
  EXPECT_TRUE(bobs);
  ASSERT_OK(fs->reject_suggestion(tree_withdrawn, ctx(carol)));
  EXPECT_FALSE(noted(tree_withdrawn));
  EXPECT_EQ(status_of(tree_accepted), SuggestionStatus::Accepted);
  EXPECT_EQ(status_of(tree_withdrawn), SuggestionStatus::Rejected);
}

INSTANTIATE_TEST_SUITE_P(Stores, CoeditSuggestionTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
