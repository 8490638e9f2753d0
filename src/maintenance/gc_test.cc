// Garbage collection over each metadata store (a SQLite file, a PostgreSQL database) and a local
// directory store whose object ages are set through the files' modification times: what a run
// keeps, its age gate and floor, its counters, its lease, a run racing a writer, and the read
// snapshot its mark reads each workspace's roots through.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "content/local_cas_store.h"
#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "sqlite/sqlite_store.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"

namespace vantrel {
namespace {

#define EXPECT_TRUE_OK(expr) EXPECT_TRUE((expr).ok())

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

class GcTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    meta = meta_db->store();
    local = must(content::LocalCasStore::open(tmp.file("store")));
    fs = std::make_unique<Fs>(meta, local, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
  }

  std::filesystem::path object_path(const Hash& h) const {
    const std::string hex = h.to_hex();
    return local->root() / "objects" / hex.substr(0, 2) / hex.substr(2);
  }

  // Dates the object secs seconds into the past.
  void age(const Hash& h, std::int64_t secs) const {
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(secs);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, object_path(h).c_str(), ts, 0), 0);
  }

  void age_all(std::int64_t secs) const {
    for (const Hash& h : must(local->list()))
      age(h, secs);
  }

  bool present(const Hash& h) const { return must(local->has(h)); }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<MetadataStore> meta;
  std::shared_ptr<content::LocalCasStore> local;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  std::unique_ptr<Fs> fs;
};

TEST_P(GcTest, GraceFloorRefusesOneToFiftyNineSeconds) {
  const Hash junk = must(local->put(bytes("junk")));
  age(junk, 1000);
  const Result<GcStats> refused = fs->gc_with_grace(59);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().message(),
            "invalid argument: gc grace of 59s is below the 60s dedup-refresh floor: a sweep with "
            "this grace can reclaim content a concurrent write has just deduplicated onto. Use at "
            "least 60s, or 0 to sweep a quiesced store with no age gate at all.");
  EXPECT_TRUE(present(junk));
  EXPECT_FALSE(fs->gc_with_grace(1).ok());
  // Nothing was taken: no lease row is left behind.
  EXPECT_TRUE(must(meta->list_locks()).empty());
  EXPECT_TRUE_OK(fs->gc_with_grace(60));
  EXPECT_FALSE(present(junk));
}

TEST_P(GcTest, BareStoreDeletesEveryOldObjectWithExactCounts) {
  const Hash old_a = must(local->put(bytes("aaaa")));
  const Hash old_b = must(local->put(bytes("bbbbbb")));
  const Hash edge = must(local->put(bytes("edge")));
  const Hash young = must(local->put(bytes("young")));
  age(old_a, 5000);
  age(old_b, 700);
  age(edge, 600);  // exactly the grace: old enough
  age(young, 100);

  EXPECT_EQ(must(fs->gc_with_grace(600)), (GcStats{0, 3, 4 + 6 + 4, 1, 0}));
  EXPECT_TRUE(present(young));
  EXPECT_FALSE(present(old_a) || present(old_b) || present(edge));

  // Grace 0 turns the age gate off.
  EXPECT_EQ(must(fs->gc_with_grace(0)), (GcStats{0, 1, 5, 0, 0}));
  EXPECT_TRUE(must(local->list()).empty());
  EXPECT_TRUE(must(meta->list_locks()).empty());
}

// An object the store cannot open to check its age under its lock (here a link to itself) is left
// in place and counted undated; the sweep goes on with the rest.
TEST_P(GcTest, ObjectsThatCannotBeOpenedAreSkippedAsUndated) {
  const Hash old_a = must(local->put(bytes("aaaa")));
  const Hash looped = Hash::of("a link to itself");
  const std::filesystem::path file = object_path(looped);
  std::filesystem::create_directories(file.parent_path());
  ASSERT_EQ(::symlink(file.filename().c_str(), file.c_str()), 0);
  const timespec old[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 5000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  age(old_a, 5000);

  EXPECT_EQ(must(fs->gc_with_grace(600)), (GcStats{0, 1, 4, 0, 1}));
  EXPECT_FALSE(present(old_a));
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);

  // Without the age gate as well: what the sweep could not delete is not counted as deleted.
  const Hash old_b = must(local->put(bytes("bbbbbb")));
  EXPECT_EQ(must(fs->gc_with_grace(0)), (GcStats{0, 1, 6, 0, 1}));
  EXPECT_FALSE(present(old_b));
  EXPECT_EQ(::lstat(file.c_str(), &st), 0);
}

TEST_P(GcTest, KeepsEverythingAnyWorkspaceReaches) {
  // main: two commits; dev: one more; a file only in the working tree; a symbolic link; trash;
  // a pending suggestion; a second workspace with its own commit.
  ASSERT_OK(fs->mkdir_p("/docs"));
  ASSERT_OK(fs->write("/docs/a.txt", bytes("alpha")));
  ASSERT_OK(fs->symlink("docs/a.txt", "/link"));
  must(fs->commit("t", "one"));
  ASSERT_OK(fs->write("/docs/a.txt", bytes("alpha two")));
  must(fs->commit("t", "two"));
  ASSERT_OK(fs->create_branch("dev"));
  ASSERT_OK(fs->checkout("dev"));
  ASSERT_OK(fs->write("/dev-only", bytes("on dev")));
  must(fs->commit("t", "dev"));
  ASSERT_OK(fs->checkout("main"));
  ASSERT_OK(fs->write("/uncommitted", bytes("live only")));
  ASSERT_OK(fs->set_trash_retention(1'000'000));
  ASSERT_OK(fs->write("/gone", bytes("in the trash")));
  ASSERT_OK(fs->remove_trashing("/gone"));

  ActorInit init;
  init.display_name = "author";
  const std::int64_t author = must(fs->create_actor(init));
  ASSERT_OK(meta->set_acl(author, "/", Perms{Perms::kRead | Perms::kPropose}, 1, std::nullopt));
  ASSERT_OK(fs->bump_acl_generation());
  const WriteCtx ctx{author, 1, std::nullopt};
  const std::int64_t pending = must(fs->suggest(ctx, "/docs/a.txt", bytes("proposed"), "p"));
  const std::int64_t rejected = must(fs->suggest(ctx, "/docs/a.txt", bytes("refused"), "r"));
  ASSERT_TRUE(must(meta->resolve_suggestion(rejected, SuggestionStatus::Rejected, author, 0)));

  const WorkspaceRoot other = must(meta->create_workspace("other"));
  Fs second(meta->with_workspace(other.id), local, clock, std::make_shared<AclCache>(),
            other.root_ino);
  ASSERT_OK(second.init());
  ASSERT_OK(second.write("/x", bytes("second workspace")));
  must(second.commit("t", "other"));

  const Hash junk = must(local->put(bytes("unreferenced")));
  const Hash rejected_body =
      Hash::from_hex(must(fs->get_suggestion(rejected))->proposed_hash.value()).value();
  age_all(10'000);
  const Hash young = must(local->put(bytes("young and unreferenced")));

  const std::size_t before = must(local->list()).size();
  const GcStats stats = must(fs->gc());
  EXPECT_EQ(stats.skipped_young, 1u);
  EXPECT_EQ(stats.skipped_undated, 0u);
  EXPECT_GE(stats.deleted, 2u);  // the junk, the rejected body (and earlier ref snapshots)
  // Everything listed is either kept (and marked) or deleted.
  EXPECT_EQ(before - stats.deleted, must(local->list()).size());
  EXPECT_FALSE(present(junk));
  EXPECT_FALSE(present(rejected_body));
  EXPECT_TRUE(present(young));

  // Every reachable thing still reads.
  EXPECT_EQ(must(fs->read("/docs/a.txt")).view(), "alpha two");
  EXPECT_EQ(must(fs->read("/uncommitted")).view(), "live only");
  EXPECT_EQ(must(second.read("/x")).view(), "second workspace");
  EXPECT_EQ(must(fs->log()).size(), 2u);
  EXPECT_TRUE_OK(fs->diff("main", "dev"));
  const Suggestion kept = must(fs->get_suggestion(pending)).value();
  EXPECT_TRUE(present(Hash::from_hex(kept.proposed_hash.value()).value()));
  EXPECT_TRUE_OK(fs->suggestion_texts(kept));
  for (const Hash& h : must(meta->trash_content_hashes()))
    EXPECT_TRUE(present(h));
  // A second run finds nothing more to delete and the same reachable set.
  const GcStats again = must(fs->gc_with_grace(0));
  EXPECT_EQ(again.reachable, stats.reachable);
  EXPECT_EQ(again.deleted, 1u);  // the young junk, now past a grace of 0

  // Checking out another branch and back replaces the working tree (the uncommitted file goes).
  ASSERT_OK(fs->checkout("dev"));
  EXPECT_EQ(must(fs->read("/dev-only")).view(), "on dev");
  ASSERT_OK(fs->checkout("main"));
  EXPECT_EQ(must(fs->read("/docs/a.txt")).view(), "alpha two");
}

TEST_P(GcTest, ExpiredTrashIsPurgedAndItsBodyCollected) {
  ASSERT_OK(fs->set_trash_retention(60));
  ASSERT_OK(fs->write("/gone", bytes("soon collected")));
  ASSERT_OK(fs->remove_trashing("/gone"));
  ASSERT_EQ(must(meta->trash_content_hashes()).size(), 1u);
  age_all(10'000);
  // Not yet expired: kept.
  EXPECT_EQ(must(fs->gc_with_grace(600)).deleted, 0u);
  // A retention that does not parse purges nothing either.
  ASSERT_OK(meta->set_config(engine::kTrashRetentionKey, " 1"));
  EXPECT_EQ(must(fs->gc_with_grace(600)).deleted, 0u);
  // "+1": every entry removed more than a second ago goes, and with it its body.
  ASSERT_OK(meta->set_config(engine::kTrashRetentionKey, "+1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const GcStats stats = must(fs->gc_with_grace(600));
  EXPECT_TRUE(must(meta->trash_content_hashes()).empty());
  EXPECT_GE(stats.deleted, 2u);  // manifest and chunk
}

TEST_P(GcTest, MissingCommitFailsTheRunAndReleasesTheLease) {
  const Hash missing = Hash::of("never stored");
  ASSERT_OK(meta->set_ref("main", missing.to_hex()));
  ASSERT_OK(meta->set_ref("upper", std::string(64, 'A')));  // passed over
  const Result<GcStats> failed = fs->gc();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "content missing for hash " + missing.to_hex());
  EXPECT_TRUE(must(meta->list_locks()).empty());
}

// A sweep cut short still takes the blame maps of the bodies it deleted with them: nothing later
// names those bodies again, so no later run would.
TEST_P(GcTest, SweepCutShortDropsTheBlameOfWhatItDeleted) {
  std::vector<Hash> bodies;
  for (int i = 0; i < 4; ++i) {
    bodies.push_back(must(local->put(bytes("body " + std::to_string(i)))));
    ASSERT_TRUE(must(meta->create_blob_blame(bodies.back(), "runs")));
  }
  age_all(3600);
  auto faulty = std::make_shared<content::testing::FaultStore>(local);
  faulty->fail_nth(content::testing::Op::DeleteIfOlderThan, 3,
                   VantrelError::Content("storage went away"));
  Fs cut(meta, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_FALSE(cut.gc_with_grace(60).ok());
  int gone = 0;
  for (const Hash& h : bodies) {
    if (present(h)) continue;
    ++gone;
    EXPECT_FALSE(must(meta->get_blob_blame(h)).has_value()) << h.to_hex();
  }
  EXPECT_EQ(gone, 2);
}

TEST_P(GcTest, LeaseExcludesAndStaleLeaseIsTakenOver) {
  auto leases = meta->with_workspace(1);
  const std::int64_t now = clock->now_secs();
  // Lease rows as another process left them: live at exactly 3600 s, stale past it.
  for (const auto& [age_secs, runs] : std::vector<std::pair<std::int64_t, bool>>{
           {0, false}, {3590, false}, {-100, false}, {3700, true}}) {
    ASSERT_TRUE(must(leases->acquire_lock(kGcLeasePath, "gc-other", now - age_secs)));
    const Result<GcStats> r = fs->gc();
    if (runs) {
      EXPECT_TRUE_OK(r);
      EXPECT_TRUE(must(meta->list_locks()).empty());
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().message().starts_with(
          "conflict: another garbage collection is already running (held by gc-"));
      const std::vector<LockInfo> rows = must(leases->list_locks());
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].owner, "gc-other");
      ASSERT_TRUE(must(leases->release_lock(kGcLeasePath, "gc-other")));
    }
  }
  // A handle bound to another workspace shares the lease.
  const WorkspaceRoot other = must(meta->create_workspace("other"));
  Fs second(meta->with_workspace(other.id), local, clock, std::make_shared<AclCache>(),
            other.root_ino);
  ASSERT_TRUE(must(leases->acquire_lock(kGcLeasePath, "gc-other", now)));
  EXPECT_EQ(second.gc().error().kind(), ErrorKind::Conflict);
}

TEST_P(GcTest, RacingWriterLosesNothingItCommitted) {
  // Bodies the writer will store, present beforehand as old unreachable objects: each write
  // deduplicates onto one and must re-date it before the sweep can reach it.
  constexpr int kFiles = 40;
  std::vector<std::string> texts;
  for (int i = 0; i < kFiles; ++i) {
    texts.push_back("body number " + std::to_string(i));
    age(must(local->put(bytes(texts.back()))), 10'000);
  }
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_OK(fs->write("/f" + std::to_string(i), bytes(texts[i])));
      must(fs->commit("w", "c" + std::to_string(i)));
    }
    done = true;
  });
  int runs = 0;
  while (!done) {
    const Result<GcStats> r = fs->gc_with_grace(60);
    ASSERT_OK(r);
    ++runs;
  }
  writer.join();
  ASSERT_OK(fs->gc_with_grace(60));
  EXPECT_GE(runs, 1);
  for (int i = 0; i < kFiles; ++i)
    EXPECT_EQ(must(fs->read("/f" + std::to_string(i))).view(), texts[i]);
  EXPECT_EQ(must(fs->log()).size(), static_cast<std::size_t>(kFiles));
}

TEST_P(GcTest, TemporariesOfDeadWritersGoOnceAsOldAsTheGrace) {
  // The id of a process that has ended.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);

  // Objects' temporaries, and the meta slots' (a collection killed while it wrote its marker).
  const std::filesystem::path shard = local->root() / "objects" / "ab";
  const std::filesystem::path slots = local->root() / "meta";
  std::filesystem::create_directories(shard);
  std::filesystem::create_directories(slots);
  auto temp = [&](const std::filesystem::path& dir, std::string_view stem, pid_t pid, int seq,
                  std::int64_t age_secs) {
    const std::filesystem::path p =
        dir / (std::string(stem) + "." + std::to_string(pid) + "." + std::to_string(seq) + ".tmp");
    std::ofstream(p) << "partial";
    const auto when = std::chrono::system_clock::now() - std::chrono::seconds(age_secs);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    return p;
  };
  for (const auto& [dir, stem] : {std::pair{shard, "cdef"}, {slots, "sweeps"}}) {
    SCOPED_TRACE(dir.string());
    const auto dead_old = temp(dir, stem, child, 1, 1000);
    const auto dead_young = temp(dir, stem, child, 2, 10);
    const auto ours_old = temp(dir, stem, ::getpid(), 3, 1000);

    // Temporaries are not objects: the counters do not see them.
    EXPECT_EQ(must(fs->gc_with_grace(600)), (GcStats{0, 0, 0, 0, 0}));
    EXPECT_FALSE(std::filesystem::exists(dead_old));
    EXPECT_TRUE(std::filesystem::exists(dead_young));
    EXPECT_TRUE(std::filesystem::exists(ours_old));
  }
  // The slots themselves stay.
  EXPECT_TRUE(std::filesystem::exists(slots / "format"));
}

TEST_P(GcTest, RepackOfAStoreWithoutPacksIsZero) {
  EXPECT_EQ(must(fs->repack()), 0u);
}

// The read snapshot the mark reads a workspace through: it keeps seeing the moment it began while
// writers (plain calls, transactions, an exclusive one) commit beside it without waiting for it.
TEST_P(GcTest, ReadSnapshotSeesTheMomentItBeganWhileWritersGoOn) {
  const Hash one = Hash::of("one"), two = Hash::of("two");
  const std::int64_t dir = must(meta->create_inode(InodeKind::Dir, 040755, 0, 0));
  ASSERT_OK(meta->add_dentry(kRootIno, "d", dir));
  const std::int64_t file = must(meta->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(meta->set_content(file, one, 3));
  ASSERT_OK(meta->add_dentry(dir, "f", file));
  ASSERT_OK(meta->set_ref("main", one.to_hex()));
  ASSERT_OK(meta->set_config("refs_mirror", one.to_hex()));
  ActorInit actor;
  actor.display_name = "a";
  SuggestionInit init;
  init.actor_id = must(meta->create_actor(actor));
  init.path = "/d/f";
  init.proposed_hash = one.to_hex();
  const std::int64_t suggestion = must(meta->create_suggestion(init, 1));
  TrashInit gone;
  gone.path = "/gone";
  gone.content_hash = one;
  const std::int64_t trashed = must(meta->push_trash(gone));

  std::unique_ptr<MetaSnapshot> snap = must(meta->begin_snapshot());
  // Everything changes beside it, through every kind of write.
  ASSERT_OK(meta->set_ref("main", two.to_hex()));
  ASSERT_OK(meta->set_config("refs_mirror", two.to_hex()));
  ASSERT_TRUE(must(meta->resolve_suggestion(suggestion, SuggestionStatus::Accepted, 1, 2)));
  ASSERT_TRUE(must(meta->delete_trash(trashed)));
  {
    auto txn = must(meta->begin());
    ASSERT_OK(txn->remove_dentry(dir, "f"));
    ASSERT_OK(txn->add_dentry(kRootIno, "moved", file));
    ASSERT_OK(txn->commit());
  }
  {
    auto txn = must(meta->begin_exclusive());
    ASSERT_OK(txn->set_content(file, two, 3));
    ASSERT_OK(txn->commit());
  }

  auto names = [](const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const DirEntry& e : entries)
      out.push_back(e.name);
    return out;
  };
  using Refs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(must(snap->list_refs()), (Refs{{"HEAD", "ref:main"}, {"main", one.to_hex()}}));
  EXPECT_EQ(must(snap->get_config("refs_mirror")), one.to_hex());
  EXPECT_EQ(names(must(snap->list_dir(kRootIno))), std::vector<std::string>{"d"});
  EXPECT_EQ(names(must(snap->list_dir(dir))), std::vector<std::string>{"f"});
  const std::vector<std::int64_t> inos{file};
  const std::vector<Inode> inodes = must(snap->get_inodes(inos));
  ASSERT_EQ(inodes.size(), 1u);
  EXPECT_EQ(inodes[0].content, one);
  const std::vector<Suggestion> pending =
      must(snap->list_suggestions(SuggestionStatus::Pending, std::nullopt));
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, suggestion);
  EXPECT_EQ(must(snap->trash_content_hashes()), std::vector<Hash>{one});

  // A snapshot begun now sees the writes.
  snap.reset();
  snap = must(meta->begin_snapshot());
  EXPECT_EQ(must(snap->list_refs()), (Refs{{"HEAD", "ref:main"}, {"main", two.to_hex()}}));
  EXPECT_EQ(names(must(snap->list_dir(kRootIno))), (std::vector<std::string>{"d", "moved"}));
  EXPECT_EQ(must(snap->get_inodes(inos))[0].content, two);
  EXPECT_TRUE(must(snap->list_suggestions(SuggestionStatus::Pending, std::nullopt)).empty());
  EXPECT_TRUE(must(snap->trash_content_hashes()).empty());
}

// A SQLite database in memory has one connection only: the snapshot holds it, so a call the same
// thread makes meanwhile is refused rather than waiting for itself, and writes go on once it ends.
TEST(ReadSnapshotInMemoryTest, HoldsTheOnlyConnectionUntilItEnds) {
  auto meta = must(sqlite::SqliteMetadataStore::open(":memory:"));
  ASSERT_OK(meta->init());
  ASSERT_OK(meta->set_ref("main", "one"));
  {
    std::unique_ptr<MetaSnapshot> snap = must(meta->begin_snapshot());
    EXPECT_EQ(must(snap->list_refs()).size(), 1u);
    const Result<void> refused = meta->set_ref("main", "two");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Backend);
  }
  ASSERT_OK(meta->set_ref("main", "two"));
  EXPECT_EQ(must(meta->get_ref("main")), "two");
}

INSTANTIATE_TEST_SUITE_P(Stores, GcTest, ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel
