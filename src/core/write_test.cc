// Whole-file write: round trips at chunk edges, replace semantics, the refusals, lost creator
// races, transient failures retried with their warnings, and cancellation that changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "platform/runtime/cancel.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

// Fixture for whole-file writes, run once for each store kind listed at the end.
class FsWrite : public EngineTest {
 protected:
  // Success maps to "<ok>", so a refusal that wrongly passes still fails EXPECT_EQ with a readable
  // value instead of calling error() on a good result.
  std::string error_of(const Result<void>& r) { return r.ok() ? "<ok>" : r.error().message(); }
};

TEST_P(FsWrite, RoundTripsFromEmptyToSeveralMiB) {
  // Sizes sit on and one past power-of-two edges (16383/16384, 262144/262145) and run to several
  // MiB; 0 checks that an empty body also round-trips.
  const std::size_t sizes[] = {0,      1,      16383,  16384,   65536,
                               262144, 262145, 524288, 3 << 20, (5 << 20) + 123};
  for (std::size_t n : sizes) {
    const std::string path = "/f" + std::to_string(n);
    const Bytes body = pattern(n, n + 1);
    ASSERT_OK(fs->write(path, body));
    EXPECT_EQ(must(fs->read(path)), body) << n;
    const Inode st = must(fs->stat(path));
    EXPECT_EQ(st.kind, InodeKind::File);
    // Octal 0100644 is a regular file with mode bits 644.
    EXPECT_EQ(st.mode, 0100644u);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.size, n);
    // An empty body keeps no content reference; any non-empty one gets one.
    EXPECT_EQ(st.content.has_value(), n != 0) << n;
  }
}

TEST_P(FsWrite, ReplaceKeepsTheInodeAndUpdatesTimes) {
  ASSERT_OK(fs->write("/f", bytes_of("one")));
  const Inode first = must(fs->stat("/f"));
  {
    RawSql db = raw();
    // Times are pushed back to 5 so that rewriting identical bytes must visibly advance mtime and
    // ctime even though the content stays equal.
    db.exec("UPDATE inode SET mtime = 5, ctime = 5 WHERE ino = " + std::to_string(first.ino));
  }
  ASSERT_OK(fs->write("/f", bytes_of("one")));
  const Inode same = must(fs->stat("/f"));
  // The same bytes give the same content value, so only the times show the rewrite happened.
  EXPECT_EQ(same.content, first.content);
  EXPECT_GT(same.mtime, 5);
  EXPECT_GT(same.ctime, 5);

  ASSERT_OK(fs->write("/f", bytes_of("a longer second body")));
  const Inode second = must(fs->stat("/f"));
  EXPECT_EQ(second.ino, first.ino);
  // 20 is the length of "a longer second body"; the inode number stays the same because land_body
  // reuses an existing file's ino.
  EXPECT_EQ(second.size, 20u);
  EXPECT_EQ(must(fs->read("/f")).view(), "a longer second body");
  // Writing an empty body drops the content back to nullopt rather than pointing at empty content.
  ASSERT_OK(fs->write("/f", Bytes()));
  EXPECT_EQ(must(fs->stat("/f")).content, std::nullopt);
  EXPECT_EQ(must(fs->read("/f")).size(), 0u);
}

TEST_P(FsWrite, Refusals) {
  ASSERT_OK(fs->write("/f", bytes_of("file")));
  const std::int64_t f = must(fs->resolve("/f"));
  // The directory and symlink are built straight in the metadata store under parent 1, which the
  // paths below reach as "/d" and "/l".
  const std::int64_t d = must(meta_store->create_inode(InodeKind::Dir, kDirMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(1, "d", d));
  const std::int64_t l = must(meta_store->create_inode(InodeKind::Symlink, kSymlinkMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(1, "l", l));
  ASSERT_OK(meta_store->set_symlink(l, "/f"));
  // Compared at the end: no refusal may leave anything counted in usage.
  const Usage before = must(fs->usage());

  const Bytes body = bytes_of("x");
  EXPECT_EQ(error_of(fs->write("/missing/x", body)), "not found: /missing/x");
  EXPECT_EQ(error_of(fs->write("/", body)), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->write("rel", body)), "invalid path: path must be absolute: rel");
  EXPECT_EQ(error_of(fs->write("/d", body)), "is a directory: /d");
  // This message names the blocking inode by number, not by path.
  EXPECT_EQ(error_of(fs->write("/f/x", body)), fmt("not a directory: ino {}", f));
  // A link is never written through, nor given a body of its own.
  EXPECT_EQ(error_of(fs->write("/l", body)), "invalid argument: /l is a symlink");
  EXPECT_EQ(must(fs->readlink("/l")), "/f");
  EXPECT_EQ(must(fs->stat("/l")).size, 0u);
  EXPECT_EQ(must(fs->read("/f")).view(), "file");
  EXPECT_EQ(must(fs->usage()), before);
}

// The hook answers each lookup of "x" with the name absent, then commits the racer's entry, so
// create_file_in always meets AlreadyExists.
TEST_P(FsWrite, SixteenLostCreatorPassesGiveConflict) {
  // Another writer creates the name right after each lookup and removes it again before the next,
  // so every pass's insert meets AlreadyExists.
  int lookups = 0;
  // Far more than the pass limit, so the racer wins every pass of the first write.
  int races = 1000;
  std::optional<std::int64_t> racer;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name != "x" || lookups >= races) return meta_store->lookup(parent, name);
    ++lookups;
    VANTREL_TRY(meta_store->remove_dentry(parent, name));
    VANTREL_TRY_ASSIGN(std::optional<std::int64_t> seen, meta_store->lookup(parent, name));
    // One racer inode is reused across rounds, which is why the inode count rises by exactly one.
    if (!racer) {
      VANTREL_TRY_ASSIGN(racer, meta_store->create_inode(InodeKind::File, kFileMode, 0, 0));
    }
    VANTREL_TRY(meta_store->add_dentry(parent, name, *racer));
    return seen;
  };
  const Usage before = must(fs->usage());
  auto lost = fs->write("/x", bytes_of("mine"));
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error().message(), "conflict: /x: too many concurrent creators");
  // Exactly kCreatorPasses lookups show that the Conflict ends the write without the retry wrapper
  // starting it again.
  EXPECT_EQ(lookups, engine::kCreatorPasses);
  // Only the racer's inode was added; every pass's own inode was rolled back.
  EXPECT_EQ(must(fs->usage()).inodes, before.inodes + 1);

  // When the racer stops after three rounds, the fourth pass replaces the racer's file.
  lookups = 0;
  // From the fourth lookup on, the hook defers to the real store, which finds the racer's file;
  // that pass sets the body on its inode, and the counter stays at 3.
  races = 3;
  ASSERT_OK(fs->write("/x", bytes_of("mine")));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(must(fs->resolve("/x")), *racer);
  EXPECT_EQ(must(fs->read("/x")).view(), "mine");
}

TEST_P(FsWrite, ConcurrentCreatorsAllSucceedAndOneFileRemains) {
  const Usage before = must(fs->usage());
  constexpr int kWriters = 8;
  std::vector<Bytes> bodies;
  // Lengths 20000..20007 make every body distinct, so the final read identifies exactly one
  // writer.
  for (int i = 0; i < kWriters; ++i)
    bodies.push_back(pattern(20000 + i, i));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      // Losers of the create race replace the winner's body on the next pass rather than failing.
      if (!fs->write("/same", bodies[i]).ok()) ++failures;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(must(fs->usage()).inodes, before.inodes + 1);
  const Bytes got = must(fs->read("/same"));
  // Which writer lands last is not fixed; the test only requires the result to be one whole body.
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end());
}

TEST_P(FsWrite, TransientFailuresAreRetriedWithWarnings) {
  log::ScopedCapture capture;
  const VantrelError busy =
      VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Content, "busy");
  // The first two content puts fail as retryable; the third attempt succeeds.
  faulty->fail_nth(Op::Put, 1, busy);
  faulty->fail_nth(Op::Put, 2, busy);
  ASSERT_OK(fs->write("/r", bytes_of("retried")));
  EXPECT_EQ(must(fs->read("/r")).view(), "retried");
  const auto events = capture.events();
  ASSERT_EQ(events.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const log::Event& e = events[i];
    EXPECT_EQ(e.level, log::Level::Warn);
    EXPECT_EQ(e.message, "backend asked to retry the transaction");
    ASSERT_TRUE(e.field("op") && e.field("attempt") && e.field("max_attempts") && e.field("error"));
    EXPECT_EQ(e.field("op")->text(), "write");
    EXPECT_EQ(e.field("attempt")->text(), std::to_string(i + 1));
    // The retry limit of 5 matches the five Put calls checked further down.
    EXPECT_EQ(e.field("max_attempts")->text(), "5");
    EXPECT_EQ(e.field("error")->text(), busy.message());
  }

  // Five transient failures in a row: the fifth is the result.
  faulty->reset_counts();
  faulty->fail_from(Op::Put, 1, busy);
  EXPECT_EQ(error_of(fs->write("/r", bytes_of("never"))), busy.message());
  EXPECT_EQ(faulty->calls(Op::Put), 5u);
  // The failed write left the earlier body in place.
  EXPECT_EQ(must(fs->read("/r")).view(), "retried");
}

TEST_P(FsWrite, CancellationLeavesTheFileAsItWas) {
  ASSERT_OK(fs->write("/f", bytes_of("before")));
  const Inode was = must(fs->stat("/f"));
  const Usage before = must(fs->usage());
  // Cancelled inside the transaction (before commit), after the body is stored (before begin).
  for (bool in_txn : {true, false}) {
    rt::CancelToken token;
    rt::CancelScope scope(token);
    if (in_txn) {
      hooked->after_begin = [&] { token.cancel(); };
    } else {
      faulty->set_hook([&](Op op, const Hash*) {
        if (op == Op::Flush) token.cancel();
      });
    }
    // Both an existing file and a new name are tried, covering the replace and the create branches
    // of land_body.
    for (const char* path : {"/f", "/new"}) {
      auto r = fs->write(path, bytes_of("after"));
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
    }
    // Hooks are cleared so that the next iteration and the final checks run unhindered.
    hooked->after_begin = nullptr;
    faulty->set_hook(nullptr);
  }
  EXPECT_EQ(must(fs->stat("/f")), was);
  EXPECT_EQ(must(fs->read("/f")).view(), "before");
  EXPECT_EQ(fs->stat("/new").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(must(fs->usage()), before);
}

// A write whose commit landed but whose log sync failed cannot be retried (each attempt would
// commit again): it fails with a fatal error after one transaction, and the handle refuses later
// writes before their transaction begins.
TEST_P(FsWrite, FailedLogSyncIsFatalAndNeverRetried) {
  auto* sqlite_store = dynamic_cast<sqlite::SqliteMetadataStore*>(meta_store.get());
  // Other stores have no sync hook to fail, so the test does not apply to them.
  if (sqlite_store == nullptr) GTEST_SKIP() << "the log sync is the SQLite store's";
  log::ScopedCapture capture;
  int begins = 0;
  hooked->after_begin = [&] { ++begins; };
  // Every log sync fails with EIO, after the commit itself has been applied.
  sqlite_store->set_sync_hook([]() -> Result<void> { return VantrelError::Io(EIO); });

  const auto first = fs->write("/f", bytes_of("once"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().error_class(), ErrorClass::Fatal) << first.error().message();
  // One begin proves the fatal error was not retried.
  EXPECT_EQ(begins, 1);
  const auto later = fs->write("/g", bytes_of("refused"));
  ASSERT_FALSE(later.ok());
  // The later write is refused with the stored fatal error before any transaction begins.
  EXPECT_EQ(later.error().message(), first.error().message());
  EXPECT_EQ(begins, 1);
  for (const log::Event& e : capture.events())
    EXPECT_NE(e.message, "backend asked to retry the transaction");
  hooked->after_begin = nullptr;

  RawSql sql = raw();
  // The commit of /f landed even though its sync failed; /g never got an entry.
  EXPECT_EQ(sql.scalar("SELECT count(*) FROM dentry WHERE name = 'f'"), "1");
  EXPECT_EQ(sql.scalar("SELECT count(*) FROM dentry WHERE name = 'g'"), "0");
}

// Each test runs against the local, in-memory and Postgres stores.
INSTANTIATE_TEST_SUITE_P(Stores, FsWrite,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
