// Objects that come back: a call that makes reachable again what no root reached a moment before
// (a transfer, a resync either way, a merge of a fetched commit in each outcome, a branch moved
// to a transferred commit, a session revert that writes an earlier body again) takes it back
// into use before it commits, so a collection whose mark
// ran before the call cannot sweep it. The unreached objects are dated 120 s back, and the call
// runs inside the collection, after its marking and before its sweep (the store's listing hook),
// on local and object stores under SQLite and PostgreSQL. Afterwards every file of the commit
// the call made reachable reads, then and after a later collection. One serial shape as well:
// fetch, collect, resync.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/sync.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

using content::testing::FaultStore;
using content::testing::Op;
using engine_testing::AgingKind;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

enum class Road {
  Fetch,
  Resync,
  MergeFastForward,
  MergeCommit,
  MergeConflicts,
  Push,
  BranchMove,
  RevertSession
};

// One side: a workspace on its own metadata and content store.
struct Side {
  std::unique_ptr<MetaDb> meta;
  std::shared_ptr<FaultStore> store;
  std::unique_ptr<Fs> fs;
};

using Files = std::vector<std::pair<std::string, std::string>>;

class TakeBackTest : public ::testing::TestWithParam<std::tuple<MetaKind, AgingKind, Road>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    local = open_side("local", std::get<0>(GetParam()));
    remote = open_side("remote", MetaKind::Sqlite);
  }
  void TearDown() override {
    if (local.store) local.store->set_hook(nullptr);
    if (remote.store) remote.store->set_hook(nullptr);
  }

  Side open_side(const std::string& name, MetaKind meta_kind) {
    Side side;
    side.meta = std::make_unique<MetaDb>(meta_kind, tmp.file(name + ".db"));
    attach(side, engine_testing::make_aging_store(kind(), tmp.path() / name, clock));
    return side;
  }
  void attach(Side& side, content::ContentStoreRef store) {
    side.store = std::make_shared<FaultStore>(std::move(store));
    side.fs = std::make_unique<Fs>(side.meta->store(), side.store, clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(side.fs->init().ok());
  }

  Road road() const { return std::get<2>(GetParam()); }
  bool on_remote() const { return road() == Road::Push || road() == Road::BranchMove; }
  Side& target() { return on_remote() ? remote : local; }

  AgingKind kind() const { return std::get<1>(GetParam()); }

  // secs pass: every stored object gets that much older, and so does the clock collections
  // judge by (an object store's objects are dated by that clock).
  void pass(std::int64_t secs) {
    engine_testing::pass_time(kind(), tmp.path(), *clock, secs);
    if (kind() == AgingKind::Object) return;
    // A local store answers reuse from the dates it noted itself while they are recent, and
    // these files were dated back behind it: stores opened afresh read the dates from the files.
    for (auto [side, name] : {std::pair{&local, "local"}, std::pair{&remote, "remote"}})
      attach(*side, engine_testing::make_aging_store(kind(), tmp.path() / name, clock));
  }

  static void write(const Side& side, std::string_view path, std::string_view body) {
    ASSERT_TRUE(side.fs->write(path, Bytes::copy_of(body)).ok());
  }
  static Hash commit(const Side& side) { return must(side.fs->commit("tester", "m")); }
  static Result<void> resync(const Side& local, const Side& remote) {
    VANTREL_TRY(maintenance::resync(*local.fs, *remote.fs, "main", "tester", "merge"));
    return ok();
  }
  static Result<void> fetch(const Side& into, const Side& from, const Hash& head) {
    VANTREL_TRY(maintenance::transfer(*from.fs, *into.fs, head));
    return ok();
  }

  // The remote's first commit: /keep (several chunks), /d/x and /a.
  Hash first_commit() {
    write(remote, "/keep", keep.view());
    EXPECT_TRUE(remote.fs->mkdir_p("/d").ok());
    write(remote, "/d/x", "x");
    write(remote, "/a", "a1\n");
    return commit(remote);
  }
  // The second commit on side: /a changed, /new added.
  Hash second_commit(const Side& side) {
    clock->advance(1);
    write(side, "/a", "a2\n");
    write(side, "/new", "new\n");
    return commit(side);
  }

  // Leaves, 120 s old and reached by no root of the target side, the objects the road's call
  // makes reachable again.
  void arrange() {
    if (road() == Road::RevertSession) {
      // A session adds a line; the body before it is reached by nothing once it is replaced.
      const ActorInit init{ActorKind::Agent, "Bot", std::nullopt, "m", std::nullopt, std::nullopt};
      bot = must(local.fs->create_actor(init));
      session = must(local.fs->create_session(bot, "cli"));
      ASSERT_TRUE(local.fs
                      ->write_as(WriteCtx{bot, std::nullopt, std::nullopt}, "/r",
                                 Bytes::copy_of(std::string_view("base\n")))
                      .ok());
      ASSERT_TRUE(local.fs
                      ->write_as(WriteCtx{bot, session, std::nullopt}, "/r",
                                 Bytes::copy_of(std::string_view("base\nagent\n")))
                      .ok());
      pass(120);
      return;
    }
    const Hash c1 = first_commit();
    switch (road()) {
      case Road::Fetch:
      case Road::Resync:
        // The first commit was fetched before and nothing here reaches it; the second comes on
        // top of it.
        ASSERT_TRUE(fetch(local, remote, c1).ok());
        head = second_commit(remote);
        break;
      case Road::MergeFastForward:
      case Road::MergeCommit:
      case Road::MergeConflicts:
        // Both on the first commit; the second is fetched here but merged only by the call.
        ASSERT_TRUE(resync(local, remote).ok());
        head = second_commit(remote);
        ASSERT_TRUE(fetch(local, remote, head).ok());
        clock->advance(1);
        if (road() == Road::MergeCommit) write(local, "/b", "b\n");
        if (road() == Road::MergeConflicts) write(local, "/a", "ours\n");
        if (road() != Road::MergeFastForward) commit(local);
        break;
      case Road::Push:
      case Road::BranchMove:
        // The local side is ahead; its commit was pushed as objects only.
        ASSERT_TRUE(resync(local, remote).ok());
        head = second_commit(local);
        ASSERT_TRUE(fetch(remote, local, head).ok());
        break;
      case Road::RevertSession:
        break;
    }
    pass(120);
  }

  Result<void> call() {
    switch (road()) {
      case Road::Fetch:
        return fetch(local, remote, head);
      case Road::Resync:
      case Road::Push:
        return resync(local, remote);
      case Road::MergeFastForward:
      case Road::MergeCommit:
      case Road::MergeConflicts:
        VANTREL_TRY(local.fs->merge(head, "tester", "merge"));
        return ok();
      case Road::BranchMove:
        VANTREL_TRY(remote.fs->cas_branch("other", std::nullopt, head));
        return ok();
      case Road::RevertSession:
        // The body it writes is the earlier one: a write, which takes what it names back.
        VANTREL_TRY(local.fs->revert_session(bot, session, std::nullopt));
        return ok();
    }
    return VantrelError::InvalidArgument("road");
  }

  // What the target reads afterwards (after it checks out what the call moved, where the call
  // itself does not).
  Result<Files> files_after() {
    switch (road()) {
      case Road::Fetch:
        VANTREL_TRY(resync(local, remote));
        break;
      case Road::BranchMove:
        VANTREL_TRY(remote.fs->checkout("other"));
        break;
      default:
        break;
    }
    if (road() == Road::RevertSession) return Files{{"/r", "base\n"}};
    Files files = {{"/keep", std::string(keep.view())}, {"/d/x", "x"}, {"/new", "new\n"}};
    if (road() != Road::MergeConflicts) files.emplace_back("/a", "a2\n");
    if (road() == Road::MergeCommit) files.emplace_back("/b", "b\n");
    return files;
  }

  void expect_reads(const Files& files) {
    for (const auto& [path, body] : files) {
      Result<Bytes> got = target().fs->read(path);
      ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
      EXPECT_TRUE(got->view() == body) << path;
    }
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  Side local;
  Side remote;
  const Bytes keep = pattern(300 << 10, 5);
  Hash head;
  std::int64_t bot = 0, session = 0;
};

TEST_P(TakeBackTest, WhatACallMakesReachableAgainOutlivesACollectionBesideIt) {
  arrange();
  std::atomic<bool> armed{true};
  Result<void> called = ok();
  target().store->set_hook([&](Op op, const Hash*) {
    if (op == Op::ListWithAge && armed.exchange(false)) called = call();
  });
  ASSERT_TRUE(target().fs->gc_with_grace(60).ok());
  target().store->set_hook(nullptr);
  ASSERT_FALSE(armed) << "the race did not happen";
  ASSERT_TRUE(called.ok()) << called.error().message();
  const Files files = must(files_after());
  expect_reads(files);
  // Reached now: a later collection keeps it all.
  pass(120);
  ASSERT_TRUE(target().fs->gc_with_grace(60).ok());
  expect_reads(files);
}

// The serial shape: fetch, collect, resync.
class SerialTakeBackTest : public TakeBackTest {};

TEST_P(SerialTakeBackTest, FetchThenCollectThenResync) {
  arrange();
  ASSERT_TRUE(call().ok());
  ASSERT_TRUE(local.fs->gc_with_grace(60).ok());
  expect_reads(must(files_after()));
}

// What a collection took before the call: a transfer copies it again from its source, also below
// an object the destination still holds; a call without a source fails before it commits.
class LostTakeBackTest : public TakeBackTest {};

TEST_P(LostTakeBackTest, WhatWentIsCopiedAgainOrTheCallChangesNothing) {
  arrange();
  // Everything the target holds that nothing reaches goes, but the head.
  if (road() == Road::Fetch) {
    ASSERT_TRUE(fetch(local, remote, head).ok());
  }
  Side& side = target();
  const std::optional<Hash> before = must(side.fs->branch_head("main"));
  const std::vector<Hash> listed = must(side.store->list());
  {
    std::unordered_set<Hash> marked = must(side.fs->mark_reachable(clock->now_secs()));
    for (const Hash& h : listed)
      if (!marked.contains(h) && h != head) must(side.store->delete_(h));
  }
  switch (road()) {
    case Road::Fetch: {
      const maintenance::TransferStats stats =
          must(maintenance::transfer(*remote.fs, *local.fs, head));
      EXPECT_GT(stats.objects, 0u);
      EXPECT_EQ(stats.skipped, 1u);  // the head, held
      expect_reads(must(files_after()));
      break;
    }
    case Road::MergeFastForward: {
      Result<MergeOutcome> merged = local.fs->merge(head, "tester", "merge");
      ASSERT_FALSE(merged.ok());
      EXPECT_EQ(merged.error().kind(), ErrorKind::ContentMissing) << merged.error().message();
      EXPECT_EQ(must(side.fs->branch_head("main")), before);
      EXPECT_EQ(std::string(must(local.fs->read("/a")).view()), "a1\n");
      break;
    }
    default: {
      Result<bool> moved = remote.fs->cas_branch("other", std::nullopt, head);
      ASSERT_FALSE(moved.ok());
      EXPECT_EQ(moved.error().kind(), ErrorKind::ContentMissing) << moved.error().message();
      EXPECT_FALSE(must(remote.fs->branch_head("other")).has_value());
      break;
    }
  }
}

// What the destination holds is read from the destination: a source that lost the commit the
// destination fetched before (and its tree, a subtree and a body the new commit shares with it)
// still transfers the new commit on top of it.
class SourceLostTest : public TakeBackTest {};

TEST_P(SourceLostTest, ATransferReadsWhatTheDestinationHoldsFromTheDestination) {
  arrange();
  const Hash c1 = must(remote.fs->commit_at(head)).parents.at(0);
  const Hash c1_tree = must(remote.fs->commit_at(c1)).tree;
  const Tree t = must(remote.fs->load_tree_opt(c1_tree));
  std::vector<Hash> lost = {c1, c1_tree};
  for (const TreeEntry& e : t.entries)
    if (e.name == "d" || e.name == "keep") lost.push_back(e.hash);
  ASSERT_EQ(lost.size(), 4u);
  for (const Hash& h : lost)
    must(remote.store->delete_(h));

  const Result<maintenance::TransferStats> sent =
      maintenance::transfer(*remote.fs, *local.fs, head);
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  ASSERT_TRUE(local.fs->cas_branch("other", std::nullopt, head).ok());
  ASSERT_TRUE(local.fs->checkout("other").ok());
  expect_reads(
      {{"/keep", std::string(keep.view())}, {"/d/x", "x"}, {"/a", "a2\n"}, {"/new", "new\n"}});
}

// A commit long enough for what it took back to age dates each object again at most once before
// its transaction, and once more inside it only when that one ran long: every request here costs
// a second of the clock collections judge by.
class SlowCommitTest : public TakeBackTest {};

TEST_P(SlowCommitTest, ACommitDatesWhatItTookBackAtMostOnceMoreBeforeItsTransaction) {
  for (int i = 0; i < 40; ++i) {
    const std::string dir = "/d" + std::to_string(i);
    ASSERT_TRUE(local.fs->mkdir_p(dir).ok());
    write(local, dir + "/f", "body " + std::to_string(i) + "\n");
  }
  pass(120);
  std::mutex mu;
  std::unordered_map<Hash, int> asked;
  // A tree taken back right after the commit put it is answered from the note that put left in
  // the store, with no request: neither charged nor counted.
  std::unordered_set<Hash> just_put;
  local.store->set_hook([&](Op op, const Hash* h) {
    if (h == nullptr) return;
    const std::lock_guard<std::mutex> lock(mu);
    if (op == Op::Put) just_put.insert(*h);
    if (op != Op::Reuse || just_put.erase(*h) != 0) return;
    clock->advance(1);
    ++asked[*h];
  });
  commit(local);
  local.store->set_hook(nullptr);
  int most = 0;
  for (const auto& [h, n] : asked)
    most = std::max(most, n);
  // Taken back, dated once more before the transaction, and once inside it.
  EXPECT_LE(most, 3);
  expect_reads({{"/d7/f", "body 7\n"}});
}

// A commit costs what it changes: on a tree of old directories, one changed file stores and asks
// about the trees on its way and the commit, not every directory again.
TEST_P(SlowCommitTest, ACommitOfOneFileStoresOnlyTheTreesOnItsWay) {
  for (int i = 0; i < 60; ++i) {
    const std::string dir = "/d" + std::to_string(i) + "/sub";
    ASSERT_TRUE(local.fs->mkdir_p(dir).ok());
    write(local, dir + "/f", "body " + std::to_string(i) + "\n");
    ASSERT_TRUE(local.fs->symlink("f", dir + "/ln").ok());
  }
  commit(local);
  pass(120);
  write(local, "/d7/sub/f", "changed\n");
  local.store->reset_counts();
  commit(local);
  // The root, /d7 and /d7/sub, the commit and the refs' snapshot.
  EXPECT_EQ(local.store->calls(Op::Put), 5u);
  EXPECT_LE(local.store->total_calls(), 30u) << local.store->total_calls();
  expect_reads({{"/d7/sub/f", "changed\n"}, {"/d8/sub/f", "body 8\n"}});
  EXPECT_EQ(std::string(must(local.fs->readlink("/d8/sub/ln"))), "f");
  // What the branch names now is whole: a checkout elsewhere and back reads every file.
  ASSERT_TRUE(local.fs->create_branch("again").ok());
  ASSERT_TRUE(local.fs->checkout("again").ok());
  for (int i = 0; i < 60; i += 13) {
    const std::string f = "/d" + std::to_string(i) + "/sub/f";
    expect_reads({{f, i == 7 ? "changed\n" : "body " + std::to_string(i) + "\n"}});
  }
}

// A merge whose objects are old takes back nothing either parent reaches: the merged tree takes
// each side's entries from a different parent, and each is compared with every reached parent.
class MergeWalkTest : public TakeBackTest {};

TEST_P(MergeWalkTest, AMergeTakesBackNothingEitherParentReaches) {
  write(local, "/a", "a\n");
  commit(local);
  ASSERT_TRUE(local.fs->create_branch("feature").ok());
  ASSERT_TRUE(local.fs->checkout("feature").ok());
  ASSERT_TRUE(local.fs->mkdir_p("/f").ok());
  std::unordered_set<Hash> added;  // the bodies the feature adds
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/f/" + std::to_string(i);
    ASSERT_TRUE(local.fs->write(path, pattern(20 << 10, i + 10)).ok());
    added.insert(*must(local.fs->stat(path)).content);
  }
  const Hash feature = commit(local);
  ASSERT_TRUE(local.fs->checkout("main").ok());
  write(local, "/b", "b\n");
  commit(local);
  pass(120);

  std::atomic<int> asked{0};
  local.store->set_hook([&](Op op, const Hash* h) {
    if (op == Op::Reuse && h != nullptr && added.contains(*h)) ++asked;
  });
  const MergeOutcome merged = must(local.fs->merge(feature, "tester", "merge"));
  local.store->set_hook(nullptr);
  EXPECT_EQ(merged.kind, MergeOutcome::Kind::Merged);
  EXPECT_EQ(asked, 0);
  EXPECT_TRUE(must(local.fs->read("/f/7")) == pattern(20 << 10, 17));
  EXPECT_EQ(std::string(must(local.fs->read("/b")).view()), "b\n");
}

// A transfer of several new commits compares each one's tree with the trees of the commits the
// branches reach below them, not only with a parent's: the head's parent is new as well.
TEST_P(MergeWalkTest, ATransferOfACommitChainTakesBackNothingTheBranchReaches) {
  ASSERT_TRUE(local.fs->mkdir_p("/f").ok());
  std::unordered_set<Hash> kept;  // the bodies the remote's branch reaches already
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/f/" + std::to_string(i);
    ASSERT_TRUE(local.fs->write(path, pattern(20 << 10, i + 10)).ok());
    kept.insert(*must(local.fs->stat(path)).content);
  }
  commit(local);
  ASSERT_TRUE(resync(local, remote).ok());
  second_commit(local);
  write(local, "/a", "a3\n");
  const Hash chain = commit(local);
  pass(120);

  std::atomic<int> asked{0};
  remote.store->set_hook([&](Op op, const Hash* h) {
    if (op == Op::Reuse && h != nullptr && kept.contains(*h)) ++asked;
  });
  const maintenance::TransferStats sent = must(maintenance::transfer(*local.fs, *remote.fs, chain));
  remote.store->set_hook(nullptr);
  EXPECT_GT(sent.objects, 0u);
  EXPECT_EQ(asked, 0);
  ASSERT_TRUE(remote.fs->cas_branch("other", std::nullopt, chain).ok());
  ASSERT_TRUE(remote.fs->checkout("other").ok());
  EXPECT_EQ(std::string(must(remote.fs->read("/a")).view()), "a3\n");
  EXPECT_TRUE(must(remote.fs->read("/f/7")) == pattern(20 << 10, 17));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<MetaKind, AgingKind, Road>>& info) {
  static const char* roads[] = {"Fetch",          "Resync", "MergeFastForward", "MergeCommit",
                                "MergeConflicts", "Push",   "BranchMove",       "RevertSession"};
  return std::string(std::get<0>(info.param) == MetaKind::Postgres ? "Postgres" : "Sqlite") +
         engine_testing::aging_name(std::get<1>(info.param)) +
         roads[static_cast<int>(std::get<2>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Roads, TakeBackTest,
    ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                       ::testing::Values(AgingKind::Local, AgingKind::Object),
                       ::testing::Values(Road::Fetch, Road::Resync, Road::MergeFastForward,
                                         Road::MergeCommit, Road::MergeConflicts, Road::Push,
                                         Road::BranchMove, Road::RevertSession)),
    case_name);
INSTANTIATE_TEST_SUITE_P(Roads, SerialTakeBackTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Local, AgingKind::Object),
                                            ::testing::Values(Road::Fetch)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Roads, SourceLostTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Local, AgingKind::Object),
                                            ::testing::Values(Road::Fetch)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Roads, SlowCommitTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Object),
                                            ::testing::Values(Road::Fetch)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Roads, MergeWalkTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Local, AgingKind::Object),
                                            ::testing::Values(Road::MergeCommit)),
                         case_name);
INSTANTIATE_TEST_SUITE_P(Roads, LostTakeBackTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Local, AgingKind::Object),
                                            ::testing::Values(Road::Fetch, Road::MergeFastForward,
                                                              Road::BranchMove)),
                         case_name);

}  // namespace
}  // namespace vantrel
