// A collection beside calls that move what it must keep from a place its mark has not read yet
// to one it has: a file or a directory moved (by path and by the NFS road's inode-addressed
// rename), a file linked then unlinked, a file committed then removed while the history is
// walked. The mark is paused at a fixed point (the content store's hook on the read of a body it
// walks past) and the call runs there; every object is dated back past the grace first, so the
// age gate alone saves nothing. Then the largest graces, whose age gate must not wrap. Over each
// metadata store and local, packed, encrypted and object content stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/dump.h"
#include "testing/aging_stores.h"
#include "testing/dump_text.h"
#include "testing/engine_fixture.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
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
using engine_testing::TextLines;
using engine_testing::TextSink;

class GcRacesTest : public ::testing::TestWithParam<std::tuple<MetaKind, AgingKind>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(std::get<0>(GetParam()), tmp.file("meta.db"));
    faulty = std::make_shared<FaultStore>(
        engine_testing::make_aging_store(kind(), tmp.path() / "store", clock));
    fs = std::make_unique<Fs>(meta_db->store(), faulty, clock, std::make_shared<AclCache>(),
                              kRootIno);
    ASSERT_OK(fs->init());
    // The call under test runs once, when the collection reads the object `at`.
    faulty->set_hook([this](Op op, const Hash* hash) {
      if (op != Op::Get || hash == nullptr || *hash != at || !armed.exchange(false)) return;
      beside_result = beside();
    });
  }

  AgingKind kind() const { return std::get<1>(GetParam()); }

  void pass(std::int64_t secs) {
    engine_testing::pass_time(kind(), tmp.path() / "store", *clock, secs);
  }

  // Runs a collection with grace 60 that calls beside() when it reads `at`; every object is 120 s
  // old when it starts.
  void collect_with(const Hash& when_read, std::function<Result<void>()> call) {
    at = when_read;
    beside = std::move(call);
    pass(120);
    armed = true;
    ASSERT_OK(fs->gc_with_grace(60));
    EXPECT_FALSE(armed) << "the collection never read the object the call waits for";
    ASSERT_OK(beside_result);
  }

  // pass, then the store opened afresh: a local store answers reuse from the dates it noted
  // itself while they are recent, and its files were dated back behind it.
  void pass_reopening(std::int64_t secs) {
    pass(secs);
    if (kind() == AgingKind::Object) return;
    faulty = std::make_shared<FaultStore>(
        engine_testing::make_aging_store(kind(), tmp.path() / "store", clock));
    fs = std::make_unique<Fs>(meta_db->store(), faulty, clock, std::make_shared<AclCache>(),
                              kRootIno);
    ASSERT_OK(fs->init());
  }

  Hash body_of(const std::string& path) const { return must(fs->stat(path)).content.value(); }

  // A collection (grace 60) through `through` on a thread of its own, paused once its mark is
  // done, before its sweep lists the store; the hook must pass ListWithAge to paused_at_sweep.
  // Returns when it has paused (false when it never got there).
  bool start_paused_collection(const Fs& through) {
    marked = std::promise<void>();
    release = std::promise<void>();
    released = release.get_future().share();
    std::future<void> paused = marked.get_future();
    pause_armed = true;
    collector = std::thread([this, &through] { paused_result = through.gc_with_grace(60); });
    return paused.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  void paused_at_sweep(Op op) {
    if (op != Op::ListWithAge || !pause_armed.exchange(false)) return;
    marked.set_value();
    released.wait_for(std::chrono::seconds(30));
  }
  Result<GcStats> finish_paused_collection() {
    release.set_value();
    collector.join();
    return paused_result;
  }

  // The workspace dumped into sink, then 120 s on (the stores reopened) a store of its own, empty
  // and initialised, over the same content store: where the dump loads.
  void dump_beside_empty_store(DumpSink& sink, std::unique_ptr<Fs>& restored) {
    must(fs->dump(sink));
    ASSERT_NO_FATAL_FAILURE(pass_reopening(120));
    restored_db = std::make_unique<MetaDb>(std::get<0>(GetParam()), tmp.file("restored.db"));
    restored = std::make_unique<Fs>(restored_db->store(), faulty, clock,
                                    std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(restored->init());
  }

  // What a collection armed by collect_at_next_begin saw and did.
  struct BeginCollection {
    std::atomic<bool> stored{false}, once{true};  // once: not run yet
    Result<GcStats> collected = GcStats{};
  };
  // Once the store takes a put, the next BEGIN through `hooked` waits 70 s and a collection
  // (grace 60) runs meanwhile, into `c`. The caller disarms both hooks.
  void collect_at_next_begin(engine_testing::HookedStore& hooked, BeginCollection& c) {
    faulty->set_hook([&c](Op op, const Hash*) {
      if (op == Op::Put) c.stored = true;
    });
    hooked.before_begin = [this, &c](bool) {
      if (!c.stored || !c.once.exchange(false)) return;
      pass(70);
      c.collected = fs->gc_with_grace(60);
    };
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<MetaDb> restored_db;  // dump_beside_empty_store()'s
  std::shared_ptr<FaultStore> faulty;
  std::unique_ptr<Fs> fs;
  std::atomic<bool> armed{false};
  Hash at;
  std::function<Result<void>()> beside;
  Result<void> beside_result = ok();
  std::atomic<bool> pause_armed{false};
  std::promise<void> marked, release;
  std::shared_future<void> released;
  std::thread collector;
  Result<GcStats> paused_result = GcStats{};
};

// What moves zz/v (or the directory zz/sub) into a/ while the mark reads m/marker, all below a
// directory of the case's own: a is walked before m, zz after it.
struct Move {
  const char* name;
  const char* from;  // a file below zz before the call
  const char* to;    // its path below a afterwards
  std::function<Result<void>(const Fs&, const std::string& base)> call;
};

Result<void> vfs_rename(const Fs& fs, const std::string& base, const char* name) {
  VANTREL_TRY_ASSIGN(Inode from, fs.stat(base + "/zz"));
  VANTREL_TRY_ASSIGN(Inode to, fs.stat(base + "/a"));
  return fs.vfs_rename(from.ino, name, to.ino, name);
}

// Removes path and everything below it.
Result<void> remove_tree(const Fs& fs, const std::string& path) {
  VANTREL_TRY_ASSIGN(Inode inode, fs.stat(path));
  if (inode.kind == InodeKind::Dir) {
    VANTREL_TRY_ASSIGN(std::vector<DirEntry> entries, fs.ls(path));
    for (const DirEntry& e : entries)
      VANTREL_TRY(remove_tree(fs, path + "/" + e.name));
  }
  return fs.remove(path);
}

TEST_P(GcRacesTest, MoveIntoAWalkedDirectoryKeepsWhatMoved) {
  using B = const std::string&;
  const std::vector<Move> moves = {
      {"file moved", "zz/v", "a/v",
       [](const Fs& f, B b) { return f.rename(b + "/zz/v", b + "/a/v"); }},
      {"file moved by inode (the NFS road)", "zz/v", "a/v",
       [](const Fs& f, B b) { return vfs_rename(f, b, "v"); }},
      {"directory moved", "zz/sub/s1", "a/sub/s1",
       [](const Fs& f, B b) { return f.rename(b + "/zz/sub", b + "/a/sub"); }},
      {"directory moved by inode", "zz/sub/s1", "a/sub/s1",
       [](const Fs& f, B b) { return vfs_rename(f, b, "sub"); }},
      {"file linked, then its first name removed", "zz/v", "a/v",
       [](const Fs& f, B b) -> Result<void> {
         VANTREL_TRY(engine::link(f, b + "/zz/v", b + "/a", "v"));
         return f.remove(b + "/zz/v");
       }},
  };
  std::uint64_t seed = 1;
  int round = 0;
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    const std::string base = "/r" + std::to_string(round++);
    for (const char* dir : {"/a", "/m", "/zz/sub"})
      ASSERT_OK(fs->mkdir_p(base + dir));
    ASSERT_OK(fs->write(base + "/a/x", pattern(3000, ++seed)));
    ASSERT_OK(fs->write(base + "/m/marker", pattern(3000, ++seed)));
    for (const char* f : {"/zz/v", "/zz/sub/s0", "/zz/sub/s1", "/zz/sub/s2"})
      ASSERT_OK(fs->write(base + f, pattern(200 << 10, ++seed)));
    const std::string from = base + "/" + move.from, to = base + "/" + move.to;
    const Bytes moved = must(fs->read(from));

    collect_with(body_of(base + "/m/marker"), [&] { return move.call(*fs, base); });
    Result<Bytes> after = fs->read(to);
    EXPECT_TRUE(after.ok()) << after.error().message();
    if (after.ok()) {
      EXPECT_TRUE(after->view() == moved.view());
      // A later collection finds every object the tree names.
      pass(120);
      const Result<GcStats> again = fs->gc_with_grace(60);
      EXPECT_TRUE(again.ok()) << again.error().message();
      EXPECT_TRUE(must(fs->read(to)).view() == moved.view());
    }
    // What a lost body would leave would fail every later collection: the next case starts
    // without it.
    ASSERT_OK(remove_tree(*fs, base));
  }
}

// The refs are read first and name only the first commit; while its history is walked the file is
// committed and then removed from the working tree. The new commit's body was in the working
// tree when the mark began.
TEST_P(GcRacesTest, CommitThenRemoveWhileTheHistoryIsWalkedKeepsTheCommittedBody) {
  ASSERT_OK(fs->write("/old", pattern(2000, 1)));
  const Hash first = must(fs->commit("t", "one"));
  const Bytes body = pattern(300 << 10, 2);
  ASSERT_OK(fs->write("/f", body));
  Hash second;
  collect_with(first, [&]() -> Result<void> {
    VANTREL_TRY_ASSIGN(second, fs->commit("t", "two"));
    return fs->remove("/f");
  });

  const Commit c = must(fs->commit_at(second));
  const Tree tree = must(Tree::decode(must(fs->content->get(c.tree))));
  const TreeEntry* f = nullptr;
  for (const TreeEntry& e : tree.entries)
    if (e.name == "f") f = &e;
  ASSERT_NE(f, nullptr);
  Result<Bytes> committed = fs->read_body(f->hash);
  ASSERT_OK(committed);
  EXPECT_TRUE(committed->view() == body.view());
}

// A commit puts each tree of the working tree; one the store already holds unreferenced (left by
// a walk whose commit never landed) and younger than the refresh floor stays as old as it was. A
// collection that begins after that put and before the branch moves must not take it from under
// the commit.
TEST_P(GcRacesTest, CommitKeepsATreeItPutThatTheStoreHeldUnreferenced) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/d/f", pattern(2000, 4)));
  const Hash left = must(fs->build_tree(kRootIno));
  pass(50);
  // When the commit puts its root tree (after /d's), time passes and a collection runs.
  std::atomic<bool> once{true};
  Result<GcStats> beside_gc = GcStats{};
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Put || hash == nullptr || *hash != left || !once.exchange(false)) return;
    pass(30);
    beside_gc = fs->gc_with_grace(60);
  });
  const Hash committed = must(fs->commit("t", "one"));
  faulty->set_hook(nullptr);
  EXPECT_FALSE(once) << "the commit never put its root tree";
  ASSERT_OK(beside_gc);

  const Tree root = must(fs->load_tree_opt(must(fs->commit_at(committed)).tree));
  ASSERT_EQ(root.entries.size(), 1u);
  ASSERT_OK(fs->load_tree_opt(root.entries[0].hash));
}

// A commit reads each file's body early in its walk and lands later. A body read, then replaced in
// the working tree, then swept by a collection another handle runs before the commit lands, is
// named by nothing the collection saw: the commit must not record it. The commit lands what the
// working tree holds, and both it and a later collection find every object.
TEST_P(GcRacesTest, CommitRecordsNoBodyCollectedAfterItsWalkReadIt) {
  ASSERT_OK(fs->write("/kept", pattern(2000, 5)));
  must(fs->commit("t", "one"));
  ASSERT_OK(fs->write("/f", pattern(300 << 10, 6)));
  pass(120);
  Fs other(meta_db->store(), faulty, clock, std::make_shared<AclCache>(), kRootIno);
  const Bytes now = pattern(200 << 10, 7);
  // The commit's first put is its root tree's, after the walk read /f.
  std::atomic<bool> once{true};
  Result<GcStats> beside_gc = GcStats{};
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put || !once.exchange(false)) return;
    ASSERT_OK(other.write("/f", now));
    beside_gc = other.gc_with_grace(60);
  });
  must(fs->commit("t", "two"));
  faulty->set_hook(nullptr);
  ASSERT_OK(beside_gc);
  EXPECT_GE(beside_gc->deleted, 1u) << "the collection swept nothing the commit could name";

  ASSERT_OK(fs->write("/f", pattern(10, 8)));
  // The commit holds what the working tree named as it landed.
  ASSERT_OK(fs->checkout("main"));
  EXPECT_TRUE(must(fs->read("/f")).view() == now.view());
  ASSERT_OK(fs->gc_with_grace(60));
}

// A commit that ends a merge names the merged branch's side of the tree as MERGE_HEAD does until
// the commit lands: what either parent's tree holds is passed, not taken back again object by
// object, while what the resolution wrote is.
TEST_P(GcRacesTest, ACommitThatEndsAMergeTakesBackNothingEitherParentHolds) {
  constexpr int kFiles = 20;
  auto file = [](int i) { return "/d/f" + std::to_string(i); };
  auto text = [](int i, const char* line) {
    return Bytes::copy_of(std::to_string(i) + "\n" + line + "\nend\n");
  };
  ASSERT_OK(fs->mkdir_p("/d"));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_OK(fs->write(file(i), text(i, "base")));
  must(fs->commit("t", "base"));
  ASSERT_OK(fs->create_branch("theirs"));
  ASSERT_OK(fs->checkout("theirs"));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_OK(fs->write(file(i), text(i, "theirs")));
  const Hash theirs = must(fs->commit("t", "theirs"));
  ASSERT_OK(fs->checkout("main"));
  ASSERT_OK(fs->write(file(0), text(0, "ours")));
  must(fs->commit("t", "ours"));
  ASSERT_EQ(must(fs->merge(theirs, "t", "merge")).kind, MergeOutcome::Kind::Conflicts);
  ASSERT_OK(fs->write(file(0), text(0, "resolved")));
  std::vector<Hash> theirs_bodies;
  for (int i = 1; i < kFiles; ++i)
    theirs_bodies.push_back(body_of(file(i)));
  const Hash resolved = body_of(file(0));
  pass(30);
  std::mutex mu;
  std::unordered_set<Hash> asked;
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Reuse || hash == nullptr) return;
    std::lock_guard lk(mu);
    asked.insert(*hash);
  });
  must(fs->commit("t", "resolve"));
  faulty->set_hook(nullptr);
  EXPECT_TRUE(asked.contains(resolved));
  for (const Hash& h : theirs_bodies)
    EXPECT_FALSE(asked.contains(h)) << h.to_hex() << ": held by MERGE_HEAD, asked again";
  ASSERT_OK(fs->gc_with_grace(60));
  for (int i = 0; i < kFiles; ++i)
    ASSERT_OK(fs->read(file(i)));
}

// A write stores its body, then its transaction waits at its start (behind an exclusive one) for
// longer than the margin its storing promised, while a collection another handle runs sweeps the
// body nothing names yet. The write must not land naming it: it fails and the file keeps what it
// held. Each road that stores a body and then lands it.
TEST_P(GcRacesTest, AWriteThatWaitedToBeginLandsNoSweptBody) {
  auto hooked = std::make_shared<engine_testing::HookedStore>(meta_db->store());
  Fs writer(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  const ActorInit bot{ActorKind::Agent, "Bot", std::nullopt, "m", std::nullopt, std::nullopt};
  const WriteCtx ctx{must(fs->create_actor(bot)), std::nullopt, std::nullopt};
  struct Road {
    const char* name;
    std::function<Result<void>(const std::string&, const Bytes&)> write;
  };
  const std::vector<Road> roads = {
      {"write", [&](const std::string& p, const Bytes& b) { return writer.write(p, b); }},
      {"write_as",
       [&](const std::string& p, const Bytes& b) { return writer.write_as(ctx, p, b); }},
      {"NFS write",
       [&](const std::string& p, const Bytes& b) -> Result<void> {
         VANTREL_TRY_ASSIGN(const Inode inode, writer.stat(p));
         VANTREL_TRY_ASSIGN(const bool done, writer.vfs_write_attempt(inode.ino, 0, b));
         if (!done) return VantrelError::Conflict("the body changed meanwhile");
         return ok();
       }},
  };
  int n = 0;
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    ++n;
    const std::string path = "/f" + std::to_string(n);
    const Bytes before = pattern(1000, 10 + n);
    ASSERT_OK(fs->write(path, before));
    // Once the body is stored, the landing's BEGIN waits 70 s, and a collection runs meanwhile.
    BeginCollection gc;
    collect_at_next_begin(*hooked, gc);
    const Result<void> written = road.write(path, pattern(100 << 10, 20 + n));
    hooked->before_begin = nullptr;
    faulty->set_hook(nullptr);
    EXPECT_FALSE(gc.once) << "the write never began a transaction after storing its body";
    ASSERT_OK(gc.collected);
    EXPECT_GE(gc.collected->deleted, 1u);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), ErrorKind::ContentMissing) << written.error().message();
    EXPECT_TRUE(must(fs->read(path)).view() == before.view());
  }
  ASSERT_OK(fs->gc_with_grace(60));
}

// A merge stores what it merged (texts, trees, the merge commit), then its transaction waits at its
// start for longer than the margin its storing promised, while a collection another handle runs
// sweeps what nothing names yet. The merge must not land naming any of it, whether it ends in a
// merge commit or in the merged tree with conflicts: it fails and the working tree keeps ours.
TEST_P(GcRacesTest, AMergeThatWaitedToBeginLandsNoSweptBody) {
  auto hooked = std::make_shared<engine_testing::HookedStore>(meta_db->store());
  Fs merger(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  struct Case {
    const char* name;
    const char* theirs;
    const char* ours;
  };
  const std::string base = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  const std::vector<Case> cases = {
      {"conflicts", "1\n2\n3\n4\nT\n6\n7\n8\n9\n", "1\n2\n3\n4\nO\n6\n7\n8\n9\n"},
      {"merged", "T\n2\n3\n4\n5\n6\n7\n8\n9\n", "1\n2\n3\n4\n5\n6\n7\n8\nO\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/m" + std::to_string(++n);
    const std::string branch = "theirs" + std::to_string(n);
    ASSERT_OK(fs->write(path, Bytes::copy_of(base)));
    must(fs->commit("t", "base"));
    ASSERT_OK(fs->create_branch(branch));
    ASSERT_OK(fs->checkout(branch));
    ASSERT_OK(fs->write(path, Bytes::copy_of(std::string(c.theirs))));
    const Hash theirs = must(fs->commit("t", "theirs"));
    ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->write(path, Bytes::copy_of(std::string(c.ours))));
    const Hash ours = must(fs->commit("t", "ours"));
    // The worked-out merge is the store's first put: once it is stored, the landing's BEGIN waits
    // 70 s, and a collection runs meanwhile.
    BeginCollection gc;
    collect_at_next_begin(*hooked, gc);
    const Result<MergeOutcome> merged = merger.merge(theirs, "t", "merge");
    hooked->before_begin = nullptr;
    faulty->set_hook(nullptr);
    EXPECT_FALSE(gc.once) << "the merge never began a transaction after storing what it merged";
    ASSERT_OK(gc.collected);
    EXPECT_GE(gc.collected->deleted, 1u);
    ASSERT_FALSE(merged.ok()) << "the merge landed (" << to_string(merged->kind)
                              << ") naming an object a collection swept";
    EXPECT_EQ(merged.error().kind(), ErrorKind::ContentMissing) << merged.error().message();
    EXPECT_EQ(must(fs->branch_head("main")), ours);
    EXPECT_FALSE(must(fs->branch_head("MERGE_HEAD")).has_value());
    EXPECT_EQ(must(fs->read(path)).view(), c.ours);
  }
  ASSERT_OK(fs->gc_with_grace(60));
}

// A branch moved to a commit no branch reaches takes that commit back first; then its transaction
// waits at its start, and a collection another handle runs meanwhile sweeps the commit. The branch
// must not land naming it: the move fails and the branch stays.
TEST_P(GcRacesTest, ABranchMoveThatWaitedToBeginLandsNoSweptCommit) {
  ASSERT_OK(fs->write("/f", pattern(1000, 1)));
  const Hash first = must(fs->commit("t", "one"));
  ASSERT_OK(fs->write("/f", pattern(1000, 2)));
  const Hash second = must(fs->commit("t", "two"));
  ASSERT_OK(fs->create_branch("side"));
  // Nothing reaches second once both branches are back at first.
  ASSERT_TRUE(must(fs->cas_branch("main", second, first)));
  ASSERT_TRUE(must(fs->cas_branch("side", second, first)));
  auto hooked = std::make_shared<engine_testing::HookedStore>(meta_db->store());
  Fs mover(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  std::atomic<bool> once{true};
  Result<GcStats> collected = GcStats{};
  hooked->before_begin = [&](bool) {
    if (!once.exchange(false)) return;
    pass(70);
    collected = fs->gc_with_grace(60);
  };
  const Result<bool> moved = mover.cas_branch("side", first, second);
  hooked->before_begin = nullptr;
  EXPECT_FALSE(once) << "the move never began a transaction after taking the commit back";
  ASSERT_OK(collected);
  EXPECT_GE(collected->deleted, 1u);
  ASSERT_FALSE(moved.ok()) << "the branch moved to a commit a collection swept";
  EXPECT_EQ(moved.error().kind(), ErrorKind::ContentMissing) << moved.error().message();
  EXPECT_EQ(must(fs->branch_head("side")), first);
  ASSERT_OK(fs->gc_with_grace(60));
}

// The age gate is the grace plus the seconds the run has taken so far: the sum saturates, so the
// largest graces keep everything younger than themselves however long the run takes.
TEST_P(GcRacesTest, LargestGracesDeleteNothing) {
  const Hash junk = must(fs->content->put(pattern(1000, 3)));
  ASSERT_OK(fs->content->flush());
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t grace :
       {kMax, kMax - 1, kMax - 4, kMax - 5, kMax - 60, std::uint64_t{1} << 63}) {
    SCOPED_TRACE(grace);
    pass(100);
    // Five seconds go by between the mark's start and the listing.
    at = Hash();
    faulty->set_hook([this](Op op, const Hash*) {
      if (op == Op::ListWithAge && armed.exchange(false)) pass(5);
    });
    armed = true;
    const GcStats stats = must(fs->gc_with_grace(grace));
    EXPECT_FALSE(armed);
    EXPECT_EQ(stats.deleted, 0u);
    EXPECT_GE(stats.skipped_young, 1u);
    EXPECT_TRUE(must(fs->content->has(junk)));
  }
  // The same store with a grace it can meet: the object goes.
  EXPECT_GE(must(fs->gc_with_grace(600)).deleted, 1u);
  EXPECT_FALSE(must(fs->content->has(junk)));
}

// A suggestion reads its base when the call begins and records it once the proposal is stored.
// Meanwhile the file is overwritten, so nothing names the base, and a collection runs: one whose
// mark ends before the row lands must not sweep the base from under it; one that swept it already
// leaves the suggestion refused, naming it, with no row naming what is gone.
TEST_P(GcRacesTest, ASuggestionKeepsOrRefusesABaseOverwrittenDuringItsUpload) {
  ActorInit init;
  init.display_name = "author";
  const WriteCtx author{must(fs->create_actor(init)), std::nullopt, std::nullopt};
  struct Stage {
    const char* what;
    bool swept_before;  // the collection ends before the row lands
  };
  int round = 0;
  for (const Stage stage :
       {Stage{"collection beside the row", false}, Stage{"collection before the row", true}}) {
    SCOPED_TRACE(stage.what);
    const std::string path = "/doc" + std::to_string(round++);
    const Bytes base_text = pattern(3000, 10 + round);
    ASSERT_OK(fs->write(path, base_text));
    const Hash base = body_of(path);
    const Bytes proposal = pattern(100, 20 + round);
    const Hash proposal_chunk = Hash::of(proposal.span());
    ASSERT_NO_FATAL_FAILURE(pass_reopening(120));
    std::atomic<bool> once{true};
    bool paused = true;
    Result<GcStats> before = GcStats{};
    faulty->set_hook([&](Op op, const Hash* hash) {
      paused_at_sweep(op);
      if (op != Op::Put || hash == nullptr || *hash != proposal_chunk || !once.exchange(false))
        return;
      EXPECT_TRUE(fs->write(path, pattern(3000, 30 + round)).ok());
      if (stage.swept_before) {
        before = fs->gc_with_grace(60);
      } else {
        paused = start_paused_collection(*fs);
      }
    });
    const Result<std::int64_t> id = fs->suggest(author, path, proposal, {});
    if (!stage.swept_before) ASSERT_OK(finish_paused_collection());
    faulty->set_hook(nullptr);
    ASSERT_FALSE(once);
    ASSERT_TRUE(paused);
    ASSERT_OK(before);
    if (stage.swept_before) {
      ASSERT_FALSE(id.ok());
      EXPECT_EQ(id.error().kind(), ErrorKind::ContentMissing);
      EXPECT_NE(id.error().message().find(base.to_hex()), std::string::npos)
          << id.error().message();
      EXPECT_TRUE(must(fs->list_suggestions(SuggestionStatus::Pending, path)).empty());
    } else {
      ASSERT_OK(id);
      EXPECT_TRUE(must(fs->content_bytes(base)).view() == base_text.view());
      ASSERT_OK(fs->suggestion_diff(*id));
    }
    // Later collections find everything the pending suggestions name.
    pass(120);
    ASSERT_OK(fs->gc_with_grace(60));
    if (id.ok()) ASSERT_OK(fs->suggestion_diff(*id));
  }
}

// A store restored from a dump over a content store that holds every object it names, none of
// them referenced by the store's metadata, all old enough to sweep, while a collection of the
// store being loaded marks before the rows land and sweeps after: the load takes them back first.
TEST_P(GcRacesTest, ALoadKeepsWhatItsRowsNameFromACollectionBesideIt) {
  ASSERT_OK(fs->set_trash_retention(3600));
  ASSERT_OK(fs->mkdir_p("/d"));
  std::vector<std::pair<std::string, Bytes>> files = {{"/d/small", pattern(2000, 1)},
                                                      {"/d/large", pattern(300 << 10, 2)}};
  for (const auto& [path, body] : files)
    ASSERT_OK(fs->write(path, body));
  must(fs->commit("t", "one"));
  files[0].second = pattern(2000, 3);
  ASSERT_OK(fs->write(files[0].first, files[0].second));
  ASSERT_OK(fs->write("/d/gone", pattern(2000, 4)));
  ASSERT_OK(fs->remove("/d/gone"));
  ActorInit init;
  init.display_name = "author";
  const WriteCtx author{must(fs->create_actor(init)), std::nullopt, std::nullopt};
  const std::int64_t suggestion = must(fs->suggest(author, "/d/small", pattern(1000, 5), {}));
  TextSink sink;
  std::unique_ptr<Fs> restored_fs;
  ASSERT_NO_FATAL_FAILURE(dump_beside_empty_store(sink, restored_fs));
  const Fs& restored = *restored_fs;
  faulty->set_hook([this](Op op, const Hash*) { paused_at_sweep(op); });
  ASSERT_TRUE(start_paused_collection(restored));
  TextLines lines(sink.text);
  const Result<LoadReport> loaded = restored.load(lines);
  const Result<GcStats> collected = finish_paused_collection();
  faulty->set_hook(nullptr);
  ASSERT_OK(loaded);
  ASSERT_OK(collected);

  for (const auto& [path, body] : files) {
    const Result<Bytes> read = restored.read(path);
    ASSERT_TRUE(read.ok()) << path << ": " << read.error().message();
    EXPECT_TRUE(read->view() == body.view()) << path;
  }
  ASSERT_OK(restored.suggestion_diff(suggestion));
  ASSERT_OK(restored.checkout("main"));
  // A later collection of the restored store walks everything its rows name.
  pass(120);
  ASSERT_OK(restored.gc_with_grace(60));
}

// A dump naming objects the content store no longer holds (a collection of a store that did not
// know them swept them): the load fails naming one, and the store stays as it was, loadable.
TEST_P(GcRacesTest, ALoadNamingWhatTheStoreLacksFailsAndChangesNothing) {
  ASSERT_OK(fs->write("/f", pattern(2000, 1)));
  must(fs->commit("t", "one"));
  TextSink sink;
  std::unique_ptr<Fs> restored_fs;
  ASSERT_NO_FATAL_FAILURE(dump_beside_empty_store(sink, restored_fs));
  const Fs& restored = *restored_fs;
  ASSERT_GE(must(restored.gc_with_grace(60)).deleted, 3u);
  TextLines lines(sink.text);
  const Result<LoadReport> loaded = restored.load(lines);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::ContentMissing);
  EXPECT_NE(loaded.error().message().find("(collected before the load naming it committed)"),
            std::string::npos)
      << loaded.error().message();
  ASSERT_OK(restored.ensure_loadable());
  EXPECT_EQ(restored.stat("/f").error().kind(), ErrorKind::NotFound);
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<MetaKind, AgingKind>>& info) {
  return std::string(std::get<0>(info.param) == MetaKind::Sqlite ? "Sqlite" : "Postgres") +
         engine_testing::aging_name(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Stores, GcRacesTest,
                         ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                                            ::testing::Values(AgingKind::Local, AgingKind::Packed,
                                                              AgingKind::Encrypted,
                                                              AgingKind::Object)),
                         case_name);

}  // namespace
}  // namespace vantrel
