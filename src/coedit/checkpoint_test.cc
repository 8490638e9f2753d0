// What a co-editing checkpoint leaves when it stops part way, over each metadata store (a SQLite
// file, a PostgreSQL database): the body, the state files and the live marker land together or
// not at all, so a document opens again in step with its file and a client that reconnects with
// what it holds doubles nothing (yjs on node); and what a checkpoint meets beside a file replaced
// under it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/live_hooks.h"
#include "coedit/peer_room.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "platform/runtime/test_util.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::HookedStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::Op;
using engine_testing::TempDir;
using Room = testing::Room<CoeditDoc>;

WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

class CheckpointTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    hooked = std::make_shared<HookedStore>(meta_db->store());
    faulty = std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
    fs = fs_over(hooked);
    ASSERT_OK(fs->init());
    ActorInit init;
    init.display_name = "alice";
    alice = must(fs->create_actor(init));
    init.display_name = "bob";
    bob = must(fs->create_actor(init));
  }

  std::unique_ptr<Fs> fs_over(std::shared_ptr<MetadataStore> meta) {
    return std::make_unique<Fs>(std::move(meta), faulty, clock, std::make_shared<AclCache>(),
                                kRootIno);
  }

  // The process stops: once the transaction that commits `commits` times has, nothing else
  // reaches the store; with `at_commit` set that commit fails instead.
  void kill_after(int commits, bool at_commit) {
    seen_commits = 0;
    dead = false;
    hooked->txn_fault = [this, commits, at_commit](std::string_view op) -> Result<void> {
      if (dead) return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "killed");
      if (op == "commit" && ++seen_commits == commits) {
        dead = true;
        if (at_commit)
          return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "killed");
      }
      return ok();
    };
  }

  // `path` written as "hello\n" and opened by alice in session 1.
  CoeditDoc opened_hello(const std::string& path) {
    EXPECT_TRUE(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))).ok());
    return must(fs->open_coedit(ctx(alice, 1), path));
  }

  // Bob (session 2) joins room, as a client named after path, and has its replies.
  Room::Member bob_joins(Room& room, const std::string& path) {
    Room::Member b{path + "b", ctx(bob, 2)};
    room.join(b);
    room.flush_replies();
    return b;
  }

  // The workspace as a new process finds it: a handle of its own on the same stores.
  std::unique_ptr<Fs> restarted() { return fs_over(meta_db->open_again()); }

  std::string text_of(const Fs& on, const std::string& path) {
    return std::string(must(on.read(path)).view());
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<HookedStore> hooked;
  std::shared_ptr<FaultStore> faulty;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0;
  int seen_commits = 0;
  bool dead = false;
};

// A flat checkpoint killed at its commit leaves the earlier checkpoint whole; killed right after
// it, the new one whole, marker included. Either way the document opens in step with its file,
// and a client that typed since reconnects with its state without doubling anything.
TEST_P(CheckpointTest, AFlatCheckpointStoppedPartWayLeavesTheOldStateOrTheNew) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  for (const bool at_commit : {true, false}) {
    SCOPED_TRACE(at_commit ? "killed at the commit" : "killed right after the commit");
    const std::string path = at_commit ? "/at.md" : "/after.md";
    CoeditDoc doc = opened_hello(path);
    Room room(peer, doc);
    const Room::Member b = bob_joins(room, path);
    room.call({{"op", "insert"}, {"id", b.id}, {"name", "content"}, {"index", 0}, {"text", "A"}});
    room.push(b);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, doc));
    room.call({{"op", "insert"}, {"id", b.id}, {"name", "content"}, {"index", 7}, {"text", "B"}});
    room.push(b);
    ASSERT_EQ(doc.text(), "Ahello\nB");

    kill_after(1, at_commit);
    (void)fs->checkpoint_coedit(ctx(alice, 1), path, doc);
    hooked->txn_fault = nullptr;

    std::unique_ptr<Fs> next = restarted();
    EXPECT_EQ(text_of(*next, path), at_commit ? "Ahello\n" : "Ahello\nB");
    const std::optional<LiveDoc> marker = must(live::marker(*next, path));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->content_hash, must(next->stat(path)).content->to_hex());
    CoeditDoc again = must(next->open_coedit(ctx(alice, 1), path));
    EXPECT_EQ(again.text(), text_of(*next, path));
    Room back(peer, again);
    back.reconnect(b);
    back.flush_replies();
    EXPECT_EQ(again.text(), "Ahello\nB");
    EXPECT_EQ(back.call({{"op", "text"}, {"id", b.id}, {"name", "content"}})["text"], "Ahello\nB");
  }
}

// The same for a tree: the document resumes from the state stored with the body the file holds
// (the persisted one, or the checkpoint's), never empty.
TEST_P(CheckpointTest, ATreeCheckpointStoppedPartWayLeavesTheOldStateOrTheNew) {
  for (const bool at_commit : {true, false}) {
    SCOPED_TRACE(at_commit ? "killed at the commit" : "killed right after the commit");
    const std::string path = at_commit ? "/at.xml" : "/after.xml";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("<p>a</p>"))));
    CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    doc.append_text(ctx(alice), "p", "one").value();
    ASSERT_OK(fs->persist_coedit_tree(path, doc));
    const crdt::Bytes persisted = doc.state_update();
    doc.append_text(ctx(alice), "p", "two").value();

    kill_after(1, at_commit);
    (void)fs->checkpoint_coedit_tree(ctx(alice), path, doc, Bytes(std::string("<p>ab</p>")), {});
    hooked->txn_fault = nullptr;

    std::unique_ptr<Fs> next = restarted();
    EXPECT_EQ(text_of(*next, path), at_commit ? "<p>a</p>" : "<p>ab</p>");
    CoeditTreeDoc again = must(next->open_coedit_tree(ctx(alice), path, "content"));
    EXPECT_TRUE(again.resumed());
    EXPECT_EQ(again.state_update(), at_commit ? persisted : doc.state_update());
    // The marker went with the body: the next checkpoint is no write made elsewhere.
    ASSERT_OK(next->checkpoint_coedit_tree(ctx(alice), path, again,
                                           Bytes(std::string("<p>abc</p>")), {}));
  }
}

// An accepted co-editing suggestion lands through the same checkpoint: stopped right after its
// transaction, the suggestion is accepted, the file holds the proposal and the sidecar is the
// state stored with it.
TEST_P(CheckpointTest, AnAcceptedSuggestionLandsWithItsState) {
  ASSERT_OK(fs->write_as(ctx(alice), "/s.md", Bytes(std::string("one\n"))));
  CoeditDoc live = must(fs->open_coedit(ctx(alice), "/s.md"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/s.md", live));
  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), "/s.md"));
  ASSERT_OK(mine.insert(ctx(bob), 4, "two\n"));
  const std::int64_t id = must(fs->suggest_coedit(ctx(bob), "/s.md", mine, std::nullopt));

  kill_after(1, false);
  (void)fs->accept_suggestion(id, ctx(alice));
  hooked->txn_fault = nullptr;

  std::unique_ptr<Fs> next = restarted();
  EXPECT_EQ(must(next->get_suggestion(id))->status, SuggestionStatus::Accepted);
  EXPECT_EQ(text_of(*next, "/s.md"), "one\ntwo\n");
  const Bytes side = must(next->read(coedit_sidecar_path("/s.md")));
  const std::optional<FlatSidecar> parsed = parse_sidecar(side.span());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->digest, Hash::of(std::string_view("one\ntwo\n")));
}

// A checkpoint whose state files do not fit the quota, or whose sidecar cannot be stored, fails
// having landed nothing: the file, the sidecar and the marker stay as they were, and a client
// that reconnects with the text it typed doubles nothing.
TEST_P(CheckpointTest, ACheckpointWhoseSidecarCannotBeWrittenLandsNothing) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  const auto fatal = VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "down");
  for (const bool quota : {true, false}) {
    SCOPED_TRACE(quota ? "over the byte quota" : "the sidecar's put fails");
    const std::string path = quota ? "/quota.md" : "/put.md";
    CoeditDoc doc = opened_hello(path);
    Room room(peer, doc);
    const Room::Member b = bob_joins(room, path);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, doc));
    const Bytes sidecar = must(fs->read(coedit_sidecar_path(path)));
    const std::optional<LiveDoc> marker = must(live::marker(*fs, path));
    room.call({{"op", "insert"}, {"id", b.id}, {"name", "content"}, {"index", 6}, {"text", "B"}});
    room.push(b);

    if (quota) {
      // Room for the body's growth, not for the sidecar's as well.
      ASSERT_OK(fs->set_quota(must(fs->usage()).bytes + 4, std::nullopt));
    } else {
      // The checkpoint's puts are the body's and the sidecar's (chunk and manifest each): each
      // in turn fails.
      faulty->reset_counts();
      faulty->fail_nth(Op::Put, 1, fatal);
    }
    const Result<void> failed = fs->checkpoint_coedit(ctx(alice, 1), path, doc);
    ASSERT_FALSE(failed.ok());
    if (quota) {
      EXPECT_EQ(failed.error().kind(), ErrorKind::TooLarge) << failed.error().message();
    }
    faulty->clear_faults();
    ASSERT_OK(fs->set_quota(std::nullopt, std::nullopt));
    EXPECT_EQ(text_of(*fs, path), "hello\n");
    EXPECT_EQ(must(fs->read(coedit_sidecar_path(path))), sidecar);
    EXPECT_EQ(must(live::marker(*fs, path)), marker);

    CoeditDoc again = must(fs->open_coedit(ctx(alice, 1), path));
    Room back(peer, again);
    back.reconnect(b);
    back.flush_replies();
    EXPECT_EQ(again.text(), "hello\nB");
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice, 1), path, again));
    EXPECT_EQ(text_of(*fs, path), "hello\nB");
  }
}

// A file replaced under a checkpoint with the same text (a checkout there and back) is the file
// the checkpoint lands over, whichever read of its inode the replacement comes before, or when it
// comes after them all, before the transaction that lands.
TEST_P(CheckpointTest, AFileReplacedUnderACheckpointIsStillThere) {
  std::unique_ptr<Fs> other = fs_over(meta_db->store());
  // The sidecar directory is there already: the landing's is the checkpoint's one transaction.
  ASSERT_OK(fs->mkdir_p(std::string(kSidecarDir)));
  for (int n = 1; n <= 5; ++n) {
    const bool at_begin = n == 5;
    SCOPED_TRACE(at_begin ? std::string("replaced before the landing begins")
                          : "replaced before read " + std::to_string(n));
    const std::string path = "/notes" + std::to_string(n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("notes\n"))));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(doc.insert(ctx(bob), 6, "more\n"));
    const std::int64_t ino = must(fs->stat(path)).ino;
    auto replace = [&] {
      ASSERT_OK(other->remove(path));
      ASSERT_OK(other->write(path, Bytes(std::string("notes\n"))));
    };
    int reads = 0;
    hooked->on_get_inode = [&](std::int64_t read) {
      if (!at_begin && read == ino && ++reads == n) replace();
    };
    int begins = 0;
    hooked->before_begin = [&](bool) {
      if (at_begin && ++begins == 1) replace();
    };
    const Result<void> done = fs->checkpoint_coedit(ctx(alice), path, doc);
    hooked->on_get_inode = nullptr;
    hooked->before_begin = nullptr;
    ASSERT_OK(done);
    EXPECT_EQ(text_of(*fs, path), "notes\nmore\n");
    const std::optional<LiveDoc> marker = must(live::marker(*fs, path));
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->content_hash, must(fs->stat(path)).content->to_hex());
  }
}

// A document opened while another handle's checkpoint lands between its read of the sidecar and
// its read of the file opens from the state that landed with that file: never rebuilt from the
// text under new ids (a flat document's clients would double it), never empty (a tree's).
TEST_P(CheckpointTest, ADocumentOpenedBesideACheckpointOpensFromItsState) {
  std::unique_ptr<Fs> other = restarted();
  for (const bool tree : {false, true}) {
    SCOPED_TRACE(tree ? "tree" : "flat");
    const std::string name = tree ? "beside.xml" : "beside.md";
    const std::string path = "/" + name;
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("<p>a</p>"))));
    std::optional<CoeditDoc> flat;
    std::optional<CoeditTreeDoc> elements;
    // The other handle's document, checkpointed once and edited since.
    if (tree) {
      elements = must(other->open_coedit_tree(ctx(bob), path, "content"));
      ASSERT_OK(other->checkpoint_coedit_tree(ctx(bob), path, *elements,
                                              Bytes(std::string("<p>a</p>")), {}));
      elements->append_text(ctx(bob), "p", "b").value();
    } else {
      flat = must(other->open_coedit(ctx(bob), path));
      ASSERT_OK(other->checkpoint_coedit(ctx(bob), path, *flat));
      ASSERT_OK(flat->insert(ctx(bob), 0, "b"));
    }
    bool landed = false;
    hooked->on_lookup = [&](std::int64_t parent, std::string_view entry) {
      if (entry == name && !landed) {
        landed = true;
        const Result<void> done =
            tree ? other->checkpoint_coedit_tree(ctx(bob), path, *elements,
                                                 Bytes(std::string("<p>ab</p>")), {})
                 : other->checkpoint_coedit(ctx(bob), path, *flat);
        EXPECT_TRUE(done.ok()) << done.error().message();
      }
      return hooked->inner->lookup(parent, entry);
    };
    if (tree) {
      CoeditTreeDoc opened = must(fs->open_coedit_tree(ctx(alice), path, "content"));
      hooked->on_lookup = nullptr;
      EXPECT_TRUE(opened.resumed());
      EXPECT_EQ(opened.state_update(), elements->state_update());
    } else {
      CoeditDoc opened = must(fs->open_coedit(ctx(alice), path));
      hooked->on_lookup = nullptr;
      EXPECT_EQ(opened.text(), "b<p>a</p>");
      EXPECT_EQ(opened.state_update(), flat->state_update());
    }
    EXPECT_TRUE(landed);
  }
}

// A checkpoint takes the sidecar directory's row, then the file's; a working-tree update takes
// the rows of the files whose mode it changes before the directories it stamps. Side by side on
// PostgreSQL the two wait for each other and the server fails one: the checkpoint, which did not
// land, runs again once the update is through, as a serial order would have it succeed.
TEST_P(CheckpointTest, ACheckpointThatMeetsADeadlockLandsAfterIt) {
  if (!meta_db->on_postgres()) GTEST_SKIP() << "rows are locked one by one only on PostgreSQL";
  ASSERT_OK(fs->write_as(ctx(alice), "/notes.md", Bytes(std::string("notes\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/notes.md"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/notes.md", doc));
  ASSERT_OK(doc.insert(ctx(bob), 6, "more\n"));
  const std::int64_t file = must(fs->stat("/notes.md")).ino;
  const std::int64_t dir = must(fs->stat(std::string(kSidecarDir))).ino;

  const std::shared_ptr<MetadataStore> other_store = meta_db->open_again();
  std::unique_ptr<MetaTxn> update = must(other_store->begin());
  ASSERT_OK(update->set_mode(file, 0600));
  Result<void> landed = ok();
  std::thread checkpoint([&] { landed = fs->checkpoint_coedit(ctx(alice), "/notes.md", doc); });
  engine_testing::RawSql raw = meta_db->raw();
  ASSERT_TRUE(rt::testing::eventually([&] {
    return raw.scalar(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock'") == "1";
  }));
  // The checkpoint waited first, so the server's check usually finds the circle on its side and
  // fails it; on a loaded machine the update's own check may run first and fail the update
  // instead. Either way the checkpoint lands.
  const Result<void> stamped = update->set_times(dir, std::nullopt);
  if (stamped.ok()) {
    ASSERT_TRUE(update->commit().ok());
  } else {
    EXPECT_TRUE(stamped.error().is_retryable()) << stamped.error().message();
    update.reset();
  }
  checkpoint.join();
  ASSERT_OK(landed);
  EXPECT_EQ(text_of(*fs, "/notes.md"), "notes\nmore\n");
  const Bytes side = must(fs->read(coedit_sidecar_path("/notes.md")));
  ASSERT_TRUE(parse_sidecar(side.span()));
  EXPECT_EQ(parse_sidecar(side.span())->digest, Hash::of(std::string_view("notes\nmore\n")));
}

INSTANTIATE_TEST_SUITE_P(Stores, CheckpointTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
