// PostgresTxn against the real server: finishing and abandoning, every data operation, the row
// locks between concurrent transactions, and the classes of the errors they return.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/text.h"
#include "platform/pg/listener.h"
#include "platform/runtime/test_util.h"
#include "postgres/test_util.h"

namespace vantrel::postgres {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::must;
using testing::PgStoreFixture;
using testing::ScopedEnv;

// Two distinct hashes of 64 hex digits each, so a test can tell an expected content from the one
// that replaces it; the `*` takes the parsed value on the assumption that parsing succeeds.
const Hash kH1 = *Hash::from_hex(std::string(64, 'a'));
const Hash kH2 = *Hash::from_hex(std::string(64, 'b'));

// Checks kind, class and origin separately, each with the error's message attached, so a failing
// case shows the server's own text.
void expect_backend(const VantrelError& e, ErrorClass c) {
  EXPECT_EQ(e.kind(), ErrorKind::Backend) << e.message();
  EXPECT_EQ(e.error_class(), c) << e.message();
  EXPECT_EQ(e.origin(), BackendOrigin::Metadata) << e.message();
}

// Waits until the pool holds no lent connection (a dropped transaction's rollback has finished).
void wait_pool_settled(const pg::Pool& pool) {
  // Polls every 10 ms for up to 10 s; idle equal to open means no connection is lent out.
  // ADD_FAILURE does not stop the test, so the checks that follow still run and show the state
  // left behind.
  const auto until = steady_clock::now() + std::chrono::seconds(10);
  while (steady_clock::now() < until) {
    const auto s = pool.stats();
    if (s.idle == s.open) return;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ADD_FAILURE() << "the pool did not settle";
}

using PgTxn = PgStoreFixture;

// ---- begin, commit, rollback, drop ---------------------------------------------------------

TEST_F(PgTxn, RunsReadCommittedAndIsSeenOnlyAfterCommit) {
  // Until commit, the write is invisible through the fixture's separate raw connection. Afterwards
  // the pool holds one open, idle connection, so the transaction's connection has gone back to the
  // pool.
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("main", "c1"));
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM ref"), "0");
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT value FROM ref WHERE workspace_id = 1 AND name = 'main'"), "c1");
  EXPECT_EQ(store->pool()->stats().open, 1u);
  EXPECT_EQ(store->pool()->stats().idle, 1u);

  // READ COMMITTED whatever the server's default: a statement sees rows committed after the
  // transaction's first statement (a snapshot level would not see the new ref and change nothing).
  exec("ALTER DATABASE " + db->name() + " SET default_transaction_isolation = 'repeatable read'");
  // A new store, so its connections open after the ALTER DATABASE and start with the repeatable
  // read default that begin has to override.
  auto fresh = must(PostgresMetadataStore::connect(db->url()));
  auto txn2 = must(fresh->begin());
  // A first statement runs before the raw insert below, so a snapshot level would have taken its
  // snapshot without the 'late' row.
  ASSERT_OK(txn2->set_config("first", "statement"));
  exec("INSERT INTO ref(workspace_id, name, value) VALUES (1, 'late', 'x')");
  // The compare-and-set finds "x" only if this later statement sees the row committed at 579.
  EXPECT_TRUE(must(txn2->cas_ref("late", "x", "y")));
  ASSERT_OK(txn2->commit());
  EXPECT_EQ(q("SELECT value FROM ref WHERE name = 'late'"), "y");
  // A begin/commit pair with nothing in between returns its connection too.
  ASSERT_OK(must(store->begin())->commit());
  // idle equals open after an empty begin/commit pair, so that pair handed its connection back as
  // well.
  EXPECT_EQ(store->pool()->stats().idle, store->pool()->stats().open);
}

// Once rolled back, further use throws std::logic_error rather than returning an error Result.
TEST_F(PgTxn, FinishedTransactionRefusesFurtherUse) {
  auto txn = must(store->begin());
  ASSERT_OK(txn->rollback());
  EXPECT_THROW((void)txn->set_ref("x", "y"), std::logic_error);
  EXPECT_THROW((void)txn->commit(), std::logic_error);
}

TEST_F(PgTxn, DropRollsBackAndKeepsThePoolWhole) {
  {
    // The transaction is dropped at the end of this block with neither commit nor rollback.
    auto txn = must(store->begin());
    ASSERT_OK(txn->set_ref("lost", "1"));
    EXPECT_TRUE(txn->create_inode(InodeKind::Dir, 040755, 0, 0).ok());
  }
  wait_pool_settled(*store->pool());
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM ref"), "0");
  // The one inode left is the root that init creates; the inode created inside the dropped
  // transaction is gone with the ref.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM inode"), "1");
  EXPECT_EQ(store->pool()->stats().open, 1u);  // rolled back and returned, not closed
  // The returned connection is clean: the next transaction works on it.
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("kept", "1"));
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM ref"), "1");
}

TEST_F(PgTxn, DropAfterAFailedStatementStillRollsBack) {
  {
    auto txn = must(store->begin());
    ASSERT_OK(txn->set_ref("lost", "1"));
    // adjust_nlink on a missing inode fails on the server, which leaves the transaction aborted;
    // the drop that follows must still roll it back.
    EXPECT_FALSE(txn->adjust_nlink(999, 1).ok());  // aborts the transaction
  }
  wait_pool_settled(*store->pool());
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM ref"), "0");
  // The store still answers after the aborted transaction's connection was cleaned up.
  ASSERT_OK(store->ping());
}

TEST_F(PgTxn, RollbackAfterAFailedOperationHandsBackAUsableConnection) {
  auto txn = must(store->begin());
  // Commits "d" under the root first, so the second add_dentry below collides with it.
  auto dup_parent = must(txn->create_inode(InodeKind::Dir, 040755, 0, 0));
  ASSERT_OK(txn->add_dentry(1, "d", dup_parent));
  ASSERT_OK(txn->commit());

  auto failing = must(store->begin());
  auto r = failing->add_dentry(1, "d", dup_parent);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "already exists: d");
  // The server refuses every later statement of the aborted transaction (25P02, fatal).
  auto after = failing->set_ref("x", "y");
  ASSERT_FALSE(after.ok());
  expect_backend(after.error(), ErrorClass::Fatal);
  EXPECT_EQ(sqlstate_of(after.error()), "25P02");
  // Rolling back an aborted transaction succeeds and returns its connection for reuse.
  ASSERT_OK(failing->rollback());

  auto next = must(store->begin());
  ASSERT_OK(next->set_ref("x", "y"));
  ASSERT_OK(next->commit());
  // Still one open connection: the next transaction reused it instead of opening another.
  EXPECT_EQ(store->pool()->stats().open, 1u);
}

TEST_F(PgTxn, AFailedCommitReportsItsClassAndLeavesTheConnectionClean) {
  // A deferred check fails only at COMMIT.
  exec(
      "CREATE FUNCTION late_fail() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'late' USING ERRCODE = 'serialization_failure'; END $$;"
      "CREATE CONSTRAINT TRIGGER late_fail AFTER INSERT ON config DEFERRABLE INITIALLY "
      "DEFERRED FOR EACH ROW EXECUTE FUNCTION late_fail()");
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("r", "1"));
  ASSERT_OK(txn->set_config("k", "v"));
  auto c = txn->commit();
  ASSERT_FALSE(c.ok());
  expect_backend(c.error(), ErrorClass::Retryable);
  EXPECT_EQ(sqlstate_of(c.error()), "40001");
  // The failed commit also discarded the ref written before the config row.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM ref"), "0");
  auto next = must(store->begin());
  ASSERT_OK(next->set_ref("r", "2"));
  ASSERT_OK(next->commit());
  EXPECT_EQ(q("SELECT value FROM ref"), "2");
  EXPECT_EQ(store->pool()->stats().open, 1u);
}

TEST(PgTxnPool, WithOneConnectionABeginWaitsForTheDroppedTransactionsRollback) {
  VANTREL_REQUIRE_PG();
  testing::TempDatabase db;
  // Both variables are set before connect and stay set until the test ends.
  ScopedEnv size("VANTREL_PG_POOL_SIZE", "1");
  ScopedEnv wait("VANTREL_PG_WAIT_TIMEOUT_SECS", "5");
  auto store = must(PostgresMetadataStore::connect(db.url()));
  ASSERT_OK(store->init());
  // With a single connection, each begin in this loop can run only once the previous dropped
  // transaction has given its connection back.
  for (int i = 0; i < 3; ++i) {
    auto txn = must(store->begin());
    ASSERT_OK(txn->set_ref("r", std::to_string(i)));
    txn.reset();  // dropped: the next begin gets the connection once its rollback is done
  }
  auto txn = must(store->begin());
  // An absent expected value succeeds only when no ref 'r' exists, which shows none of the dropped
  // writes landed.
  ASSERT_OK(txn->cas_ref("r", std::nullopt, "final"));
  ASSERT_OK(txn->commit());
  pg::Connection raw = db.raw();
  // string_agg over every ref row yields just "final", so exactly one row exists.
  EXPECT_EQ(testing::scalar(raw, "SELECT string_agg(value, ',') FROM ref"), "final");
  EXPECT_EQ(store->pool()->stats().open, 1u);
}

TEST(PgTxnPool, TransactionsQueuedBehindAnExclusiveOneLeaveReadsAConnection) {
  VANTREL_REQUIRE_PG();
  testing::TempDatabase db;
  ScopedEnv size("VANTREL_PG_POOL_SIZE", "4");
  // Generous: nothing below should wait for a connection at all.
  ScopedEnv wait("VANTREL_PG_WAIT_TIMEOUT_SECS", "20");
  auto store = must(PostgresMetadataStore::connect(db.url()));
  ASSERT_OK(store->init());
  const std::uint64_t limit = store->pool()->transaction_limit();
  // The limit must stay below the pool size so that at least one connection is left for reads
  // outside transactions.
  ASSERT_LT(limit, 4u);

  // The exclusive transaction holds the workspace until its commit at 735, so no writer can get
  // past the lock before then.
  auto exclusive = must(store->begin_exclusive());
  // More writers than the pool has connections, all waiting behind the exclusive transaction.
  constexpr int kWriters = 8;
  std::atomic<int> committed{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      Result<std::unique_ptr<MetaTxn>> txn = store->begin();
      // A writer whose begin fails never increments committed, so the final count catches it.
      if (!txn.ok()) return;
      if ((*txn)->set_config("w" + std::to_string(i), "1").ok() && (*txn)->commit().ok()) {
        ++committed;
      }
    });
  }
  // Every writer is queued: those with a connection at the server's lock, the rest for a turn.
  // Only this database's waiters count: the server is shared with tests running beside this one.
  pg::Connection raw = db.raw();
  std::string at_lock;
  const bool queued = rt::testing::eventually(
      [&] {
        // The query counts ungranted advisory lock requests in this database only, as other tests
        // share the server.
        at_lock = testing::scalar(
            raw,
            "SELECT COUNT(*)::text FROM pg_locks WHERE locktype = 'advisory' AND NOT granted "
            "AND database = (SELECT oid FROM pg_database WHERE datname = current_database())");
        // The exclusive transaction counts toward the limit, so limit - 1 writers get connections
        // and wait at the lock while the others queue in the pool. For example, with a limit of 3,
        // two writers wait at the lock and six wait for a turn.
        return at_lock == std::to_string(limit - 1) &&
               store->pool()->stats().transactions_waiting == kWriters - (limit - 1);
      },
      std::chrono::seconds(30));
  EXPECT_TRUE(queued) << "writers did not queue: " << at_lock << " at the lock";
  if (queued) {
    // A read outside any transaction still finds a connection.
    Result<std::optional<Inode>> root = store->get_inode(1);
    EXPECT_TRUE(root.ok() && root->has_value()) << (root.ok() ? "" : root.error().message());
  }

  // The writers are let go whatever happened above: a thread left running ends the whole binary.
  const Result<void> released = exclusive->commit();
  EXPECT_TRUE(released.ok()) << released.error().message();
  for (std::thread& t : writers)
    t.join();
  EXPECT_EQ(committed.load(), kWriters);
}

TEST(PgTxnPool, ABeginWhoseWaitForTheWorkspaceASessionTimeoutEndsIsRetryable) {
  VANTREL_REQUIRE_PG();
  testing::TempDatabase db;
  ScopedEnv timeout("VANTREL_PG_STATEMENT_TIMEOUT_MS", "150");
  auto store = must(PostgresMetadataStore::connect(db.url()));
  ASSERT_OK(store->init());
  // Another session holds workspace 1 alone until the end of this test.
  pg::Connection holder = db.raw();
  // Opens a transaction on the raw session and takes the workspace's transaction lock there; the
  // lock is held until the ROLLBACK at 761.
  ASSERT_TRUE(
      holder.batch(fmt("BEGIN; SELECT pg_advisory_xact_lock({}, 1)", kWorkspaceTxnLockClass)).ok());
  // Both the shared and the exclusive begin wait for the same lock, so both must hit the 150 ms
  // statement timeout.
  for (const bool exclusive : {false, true}) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    Result<std::unique_ptr<MetaTxn>> txn = exclusive ? store->begin_exclusive() : store->begin();
    ASSERT_FALSE(txn.ok());
    expect_backend(txn.error(), ErrorClass::Retryable);
    // A wait for the workspace that the timeout ends is Retryable with 57014, whereas the same
    // SQLSTATE from a statement inside a transaction is Fatal (see the cases at 1146).
    EXPECT_EQ(sqlstate_of(txn.error()), "57014");
  }
  // Once the workspace is free the same call runs (a statement the timeout ends inside a
  // transaction stays fatal: see ServerErrorsAreClassedBySqlstate).
  ASSERT_TRUE(holder.batch("ROLLBACK").ok());
  ASSERT_OK(must(store->begin())->commit());
}

// ---- inode operations ----------------------------------------------------------------------

TEST_F(PgTxn, CreateInodeAndContent) {
  auto txn = must(store->begin());
  // The uid, the gid and the size at 771 lie beyond 32-bit signed range, so the check at 773 shows
  // they are stored without truncation.
  const auto ino = must(txn->create_inode(InodeKind::Symlink, 0120777, 4000000000u, 4294967295u));
  // The root holds inode 1, so the first inode created gets 2.
  EXPECT_EQ(ino, 2);
  ASSERT_OK(txn->set_content(ino, kH1, 5000000000ull));
  ASSERT_OK(txn->commit());
  // 0120777 octal is 41471 decimal. nlink starts at 1, and mtime equals ctime on creation.
  EXPECT_EQ(q("SELECT concat_ws(' ', workspace_id, kind, mode, nlink, size, content_hash, uid, "
              "gid, mtime = ctime, mtime > 0) FROM inode WHERE ino = 2"),
            "1 symlink 41471 1 5000000000 " + kH1.to_hex() + " 4000000000 4294967295 t t");

  // A workspace-bound transaction records its workspace on new inodes.
  auto ws7 = must(store->with_workspace(7)->begin());
  const auto in7 = must(ws7->create_inode(InodeKind::File, 0100644, 0, 0));
  // An absent hash is stored as NULL, and the query prints that NULL as the text 'NULL'.
  ASSERT_OK(ws7->set_content(in7, std::nullopt, 0));
  ASSERT_OK(ws7->commit());
  EXPECT_EQ(q("SELECT workspace_id || ' ' || coalesce(content_hash, 'NULL') FROM inode WHERE "
              "ino = " +
              std::to_string(in7)),
            "7 NULL");

  auto gone = must(store->begin());
  auto r = gone->set_content(999, kH1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(r.error().message(),
            "not found: inode 999 was removed before its content could be written");
}

TEST_F(PgTxn, SetContentIfComparesAbsentAndPresentContent) {
  auto setup = must(store->begin());
  const auto empty = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  const auto full = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(setup->set_content(full, kH1, 3));
  ASSERT_OK(setup->commit());

  struct Case {
    std::int64_t ino;
    std::optional<Hash> expected;
    bool changed;
  };
  // The content changes to kH2 only when the current content equals the expected one, where
  // absence counts as a value: the empty inode matches nullopt, the full one matches kH1, and the
  // missing inode 999 yields false rather than an error.
  const Case cases[] = {
      {empty, std::nullopt, true}, {full, std::nullopt, false}, {empty, kH1, false},
      {full, kH2, false},          {full, kH1, true},           {999, std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto txn = must(store->begin());
    EXPECT_EQ(must(txn->set_content_if(c.ino, c.expected, kH2, 9)), c.changed)
        << c.ino << " " << (c.expected ? c.expected->to_hex() : "none");
    // Each case is rolled back, so every case starts from the contents setup committed.
    ASSERT_OK(txn->rollback());
  }
}

TEST_F(PgTxn, LinkCounts) {
  auto txn = must(store->begin());
  const auto ino = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(txn->set_nlink(ino, 2));
  EXPECT_EQ(must(txn->adjust_nlink(ino, -1)), 1);
  // Starting from 1, subtracting 3 stores -2: the count goes below zero instead of being held at
  // zero.
  EXPECT_EQ(must(txn->adjust_nlink(ino, -3)), -2);  // not clamped
  ASSERT_OK(txn->set_nlink(999, 5));                // no row, no error
  ASSERT_OK(txn->commit());

  // A fresh transaction, because the failure at 829 aborts whatever transaction it runs in.
  auto missing = must(store->begin());
  auto r = missing->adjust_nlink(999, 1);
  ASSERT_FALSE(r.ok());
  expect_backend(r.error(), ErrorClass::Fatal);
}

TEST_F(PgTxn, DeleteInodeIfChildless) {
  auto setup = must(store->begin());
  const auto dir = must(setup->create_inode(InodeKind::Dir, 040755, 0, 0));
  const auto child = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  const auto empty = must(setup->create_inode(InodeKind::Dir, 040755, 0, 0));
  ASSERT_OK(setup->add_dentry(1, "dir", dir));
  ASSERT_OK(setup->add_dentry(dir, "child", child));
  ASSERT_OK(setup->add_dentry(1, "empty", empty));
  ASSERT_OK(setup->set_symlink(empty, "t"));
  ASSERT_OK(setup->commit());
  // The raw insert gives the empty directory an attribute row, so the deletion has one to remove.
  exec("INSERT INTO xattr(ino, name, value) VALUES (" + std::to_string(empty) +
       ", 'user.a', "
       "'\\x01')");

  auto txn = must(store->begin());
  // dir still has "child" under it, so it is kept; empty has no children, so it goes; the missing
  // inode returns false without an error.
  EXPECT_FALSE(must(txn->delete_inode_if_childless(dir)));
  EXPECT_TRUE(must(txn->delete_inode_if_childless(empty)));
  EXPECT_FALSE(must(txn->delete_inode_if_childless(999)));
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT string_agg(ino::text, ',' ORDER BY ino) FROM inode"),
            "1," + std::to_string(dir) + "," + std::to_string(child));
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM symlink) || ' ' || (SELECT COUNT(*) FROM xattr)"),
            "0 0");
  // Its own entry stays for the caller.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM dentry WHERE name = 'empty'"), "1");
}

TEST_F(PgTxn, DeleteInodeTakesLinkTargetAndAttributes) {
  auto setup = must(store->begin());
  const auto ino = must(setup->create_inode(InodeKind::Symlink, 0120777, 0, 0));
  ASSERT_OK(setup->set_symlink(ino, "a"));
  ASSERT_OK(setup->set_symlink(ino, "b"));  // replaces
  ASSERT_OK(setup->add_dentry(1, "l", ino));
  ASSERT_OK(setup->commit());
  EXPECT_EQ(q("SELECT target FROM symlink WHERE ino = " + std::to_string(ino)), "b");
  exec("INSERT INTO xattr(ino, name, value) VALUES (" + std::to_string(ino) + ", 'user.a', '')");

  auto txn = must(store->begin());
  ASSERT_OK(txn->delete_inode(ino));
  // Deleting an inode that does not exist returns success.
  ASSERT_OK(txn->delete_inode(999));
  ASSERT_OK(txn->commit());
  // Only the root inode remains, and the entry "l" still exists although its inode is gone.
  EXPECT_EQ(q("SELECT (SELECT COUNT(*) FROM inode) || ' ' || (SELECT COUNT(*) FROM symlink) || "
              "' ' || (SELECT COUNT(*) FROM xattr) || ' ' || (SELECT COUNT(*) FROM dentry)"),
            "1 0 0 1");
}

// ---- directory entries ---------------------------------------------------------------------

TEST_F(PgTxn, DirectoryEntries) {
  auto txn = must(store->begin());
  const auto a = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
  const auto b = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(txn->add_dentry(1, "a", a));
  ASSERT_OK(txn->add_dentry(1, "b", b));
  // A second name for inode a. Removing it below leaves "a" in place.
  ASSERT_OK(txn->add_dentry(1, "c", a));
  ASSERT_OK(txn->remove_dentry(1, "c"));
  ASSERT_OK(txn->remove_dentry(1, "nothing"));
  // Removal that re-checks the inode: only while the name still names it.
  EXPECT_FALSE(must(txn->remove_dentry_if(1, "a", b)));
  EXPECT_FALSE(must(txn->remove_dentry_if(1, "zz", a)));
  EXPECT_TRUE(must(txn->remove_dentry_if(1, "b", b)));
  auto missing_parent = txn->add_dentry(999, "x", a);
  ASSERT_FALSE(missing_parent.ok());
  EXPECT_EQ(missing_parent.error().message(), "not found: parent inode 999 no longer exists");
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT string_agg(parent_ino || '/' || name || '=' || ino, ',' ORDER BY name) "
              "FROM dentry"),
            "1/a=" + std::to_string(a));
}

// Waits until n backends of the server wait for a lock another transaction holds, so a test acts
// once its other thread is known to be blocked, however slow the machine.
bool backends_wait_for_locks(PgStoreFixture& f, int n) {
  // Counts this database's backends that wait on a lock, for up to 60 s, so parallel tests on the
  // same server do not count.
  return rt::testing::eventually(
      [&] {
        return std::stoi(f.q("SELECT count(*)::text FROM pg_stat_activity "
                             "WHERE datname = current_database() AND wait_event_type = 'Lock'")) >=
               n;
      },
      std::chrono::seconds(60));
}

TEST_F(PgTxn, AddDentryUnderADirectoryBeingRemovedWaitsForTheOutcome) {
  auto setup = must(store->begin());
  const auto dir = must(setup->create_inode(InodeKind::Dir, 040755, 0, 0));
  const auto file = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(setup->add_dentry(1, "d", dir));
  ASSERT_OK(setup->commit());

  // The rollback case runs first; the commit case then deletes dir for good.
  for (bool commit_removal : {false, true}) {
    auto remover = must(store->begin());
    // The uncommitted delete keeps dir's row locked, so the adder's add_dentry blocks until the
    // remover ends.
    ASSERT_TRUE(must(remover->delete_inode_if_childless(dir)));
    Result<void> added = ok();
    std::thread adder([&] {
      auto txn = must(store->begin());
      added = txn->add_dentry(dir, "f", file);
      // The adder rolls back its entry so dir is still childless when the commit case runs. A
      // failing ASSERT in this thread leaves only the lambda.
      if (added.ok()) ASSERT_OK(txn->rollback());
    });
    ASSERT_TRUE(backends_wait_for_locks(*this, 1));  // the adder waits on the row lock
    if (commit_removal) {
      ASSERT_OK(remover->commit());
    } else {
      ASSERT_OK(remover->rollback());
    }
    adder.join();
    if (commit_removal) {
      ASSERT_FALSE(added.ok());
      EXPECT_EQ(added.error().message(),
                "not found: parent inode " + std::to_string(dir) + " no longer exists");
    } else {
      ASSERT_OK(added);
    }
  }
}

// ---- refs, conflicts, configuration, blame, edit ops, truncate -----------------------------

TEST_F(PgTxn, RefsConflictsAndConfigAreScopedToTheWorkspace) {
  // Workspace 2's rows show that none of workspace 1's writes, overwrites or clearing touch
  // another workspace.
  auto other = must(store->with_workspace(2)->begin());
  ASSERT_OK(other->set_ref("main", "w2"));
  ASSERT_OK(other->set_conflict("/p", "both"));
  ASSERT_OK(other->set_config("k", "w2"));
  ASSERT_OK(other->commit());

  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("main", "a"));
  ASSERT_OK(txn->set_ref("main", "b"));
  // An absent expected value fails while "main" exists, and the value is left as it was.
  EXPECT_FALSE(must(txn->cas_ref("main", std::nullopt, "c")));  // exists: unchanged
  EXPECT_FALSE(must(txn->cas_ref("main", "a", "c")));
  EXPECT_TRUE(must(txn->cas_ref("main", "b", "c")));
  EXPECT_TRUE(must(txn->cas_ref("new", std::nullopt, "n")));
  // A compare-and-set on a missing ref with an expected value returns false rather than creating
  // the ref.
  EXPECT_FALSE(must(txn->cas_ref("absent", "x", "y")));
  ASSERT_OK(txn->set_ref("gone", "g"));
  ASSERT_OK(txn->delete_ref("gone"));
  ASSERT_OK(txn->delete_ref("never"));
  ASSERT_OK(txn->set_conflict("/a", "x"));
  // Setting a path that already exists replaces its kind, so /a ends as y.
  ASSERT_OK(txn->set_conflict("/a", "y"));
  ASSERT_OK(txn->set_conflict("/b", "z"));
  ASSERT_OK(txn->set_config("k", "1"));
  ASSERT_OK(txn->set_config("k", "2"));
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT string_agg(workspace_id || ':' || name || '=' || value, ',' ORDER BY "
              "workspace_id, name) FROM ref"),
            "1:main=c,1:new=n,2:main=w2");
  EXPECT_EQ(q("SELECT string_agg(workspace_id || ':' || path || '=' || kind, ',' ORDER BY "
              "workspace_id, path) FROM conflict"),
            "1:/a=y,1:/b=z,2:/p=both");
  EXPECT_EQ(q("SELECT string_agg(workspace_id || ':' || value, ',' ORDER BY workspace_id) FROM "
              "config WHERE key = 'k'"),
            "1:2,2:w2");

  auto clear = must(store->begin());
  ASSERT_OK(clear->clear_conflicts());
  ASSERT_OK(clear->commit());
  EXPECT_EQ(q("SELECT string_agg(workspace_id || ':' || path, ',') FROM conflict"), "2:/p");
}

TEST_F(PgTxn, BlameAndEditOps) {
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_blob_blame(kH1, "runs-1"));
  // A second blame for the same hash replaces the first, so only "runs-2" remains.
  ASSERT_OK(txn->set_blob_blame(kH1, "runs-2"));
  EditOpInit op;
  op.actor_id = 3;
  op.ino = 1;
  op.path = "/f";
  op.op = "write";
  op.byte_start = 4;
  // The byte length lies beyond 32 bits and is read back exactly at 1013.
  op.byte_len = 5000000000;
  op.post_hash = kH2.to_hex();
  op.ts = 77;
  const auto id1 = must(txn->append_edit_op(op));
  // The second op adds the session, tool call and pre-hash that the first left unset, which the
  // query prints as '-'.
  op.session_id = 9;
  op.tool_call_id = 11;
  op.pre_hash = kH1.to_hex();
  const auto id2 = must(txn->append_edit_op(op));
  EXPECT_GT(id2, id1);
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT workspace_id || ' ' || content_hash || ' ' || runs FROM blob_blame"),
            "1 " + kH1.to_hex() + " runs-2");
  EXPECT_EQ(q("SELECT string_agg(concat_ws(' ', workspace_id, coalesce(session_id::text, '-'), "
              "actor_id, coalesce(tool_call_id::text, '-'), ino, path, op, byte_start, "
              "byte_len, coalesce(pre_hash, '-'), post_hash = '" +
              kH2.to_hex() + "', ts), ',' ORDER BY id) FROM edit_op"),
            "1 - 3 - 1 /f write 4 5000000000 - t 77,1 9 3 11 1 /f write 4 5000000000 " +
                kH1.to_hex() + " t 77");
}

TEST_F(PgTxn, TruncateTreeKeepsTheRootAndOtherWorkspaces) {
  auto txn = must(store->begin());
  const auto a = must(txn->create_inode(InodeKind::Dir, 040755, 0, 0));
  const auto b = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(txn->add_dentry(1, "a", a));
  ASSERT_OK(txn->add_dentry(a, "b", b));
  ASSERT_OK(txn->commit());
  exec("INSERT INTO xattr(ino, name, value) VALUES (1, 'user.root', '')");
  // Workspace 2's root 100 and its entry to 101 are written raw, so they must survive the
  // truncation of workspace 1.
  exec(
      "INSERT INTO workspace(id, name, root_ino, created_at) VALUES (2, 'two', 100, 0);"
      "INSERT INTO inode(ino, workspace_id, kind, mode, mtime, ctime) VALUES (100, 2, 'dir', "
      "16877, 0, 0), (101, 2, 'file', 33188, 0, 0);"
      "INSERT INTO dentry(parent_ino, name, ino) VALUES (100, 'x', 101)");

  auto t = must(store->begin());
  ASSERT_OK(t->truncate_tree());
  ASSERT_OK(t->commit());
  EXPECT_EQ(q("SELECT string_agg(ino::text, ',' ORDER BY ino) FROM inode"), "1,100,101");
  EXPECT_EQ(q("SELECT string_agg(parent_ino || '/' || name, ',') FROM dentry"), "100/x");
  // The root inode stays, but its extended attribute is removed along with the tree.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM xattr"), "0");
}

// ---- change feed and suggestions -----------------------------------------------------------

TEST_F(PgTxn, AppendEventNotifiesOnCommitAndLeavesAGapOnRollback) {
  auto listen_conn = db->raw();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> payloads;
  // The callback runs on the listener's thread, so payloads is guarded by mu and waiters are woken
  // through cv.
  auto listener = pg::Listener::start(std::move(listen_conn), [&](pg::Notification n) {
    std::lock_guard l(mu);
    EXPECT_EQ(n.channel, "vantrel_events");
    payloads.push_back(n.payload);
    cv.notify_all();
  });
  ASSERT_TRUE(listener.ok()) << listener.error().message;
  ASSERT_TRUE((*listener)->listen("vantrel_events").ok());

  EventInit e;
  e.kind = "write";
  e.path = "/a";
  auto t1 = must(store->begin());
  const auto s1 = must(t1->append_event(e, 100));
  ASSERT_OK(t1->commit());

  auto t2 = must(store->begin());
  const auto lost = must(t2->append_event(e, 101));
  // The rolled-back event still used up a sequence number but sends no notification.
  ASSERT_OK(t2->rollback());

  e.actor_id = 4;
  e.session_id = 5;
  e.detail = "d";
  e.branch = "main";
  auto t3 = must(store->with_workspace(3)->begin());
  const auto s3 = must(t3->append_event(e, 102));
  ASSERT_OK(t3->commit());
  EXPECT_GT(lost, s1);
  // Sequence numbers keep rising across workspaces and past the gap the rollback left.
  EXPECT_GT(s3, lost);

  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return payloads.size() >= 2; }));
    // The extra wait after two payloads lets a stray third notification arrive and fail the
    // comparison.
    std::this_thread::sleep_for(milliseconds(100));
    EXPECT_EQ(payloads, (std::vector<std::string>{std::to_string(s1), std::to_string(s3)}));
  }
  EXPECT_EQ(q("SELECT string_agg(concat_ws(' ', seq, workspace_id, coalesce(actor_id::text, "
              "'-'), coalesce(session_id::text, '-'), kind, path, coalesce(detail, '-'), ts, "
              "coalesce(branch, '-')), ',' ORDER BY seq) FROM fs_event"),
            std::to_string(s1) + " 1 - - write /a - 100 -," + std::to_string(s3) +
                " 3 4 5 write /a d 102 main");
}

TEST_F(PgTxn, AppendersOfTheFeedTakeTurns) {
  EventInit e;
  e.kind = "k";
  e.path = "/";
  auto first = must(store->begin());
  const auto s1 = must(first->append_event(e, 1));
  // Starts as a success holding 0, so the Result is valid before the thread assigns it.
  Result<std::int64_t> second_seq = std::int64_t{0};
  std::atomic<bool> second_done{false};
  std::thread other([&] {
    auto txn = must(store->begin());
    second_seq = txn->append_event(e, 2);  // waits for the feed key
    second_done = true;
    ASSERT_OK(txn->commit());
  });
  // Acts only once the second appender is blocked on the feed key held by the first transaction.
  ASSERT_TRUE(backends_wait_for_locks(*this, 1));
  EXPECT_FALSE(second_done.load());
  ASSERT_OK(first->commit());
  other.join();
  EXPECT_GT(must(std::move(second_seq)), s1);
}

TEST_F(PgTxn, ResolveSuggestionOnlyWhilePendingInThisWorkspace) {
  exec(
      "INSERT INTO suggestion(id, workspace_id, actor_id, path, status, created_ts) VALUES"
      " (1, 1, 1, '/a', 'pending', 0), (2, 1, 1, '/b', 'accepted', 0), (3, 2, "
      "1, '/c', 'pending', 0)");
  auto txn = must(store->begin());
  // Only pending suggestion 1 of this workspace changes. Resolving it again finds it already
  // rejected, 2 is already accepted, 3 belongs to workspace 2 and 99 does not exist.
  EXPECT_TRUE(must(txn->resolve_suggestion(1, SuggestionStatus::Rejected, 8, 50)));
  EXPECT_FALSE(must(txn->resolve_suggestion(1, SuggestionStatus::Accepted, 8, 51)));
  EXPECT_FALSE(must(txn->resolve_suggestion(2, SuggestionStatus::Rejected, 8, 52)));
  EXPECT_FALSE(must(txn->resolve_suggestion(3, SuggestionStatus::Rejected, 8, 53)));
  EXPECT_FALSE(must(txn->resolve_suggestion(99, SuggestionStatus::Rejected, std::nullopt, 54)));
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT string_agg(concat_ws(' ', id, status, coalesce(resolved_by::text, '-'), "
              "coalesce(resolved_ts::text, '-')), ',' ORDER BY id) FROM suggestion"),
            "1 rejected 8 50,2 accepted - -,3 pending - -");
}

// ---- error classes -------------------------------------------------------------------------

TEST_F(PgTxn, ServerErrorsAreClassedBySqlstate) {
  exec(
      "CREATE FUNCTION fail_with() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "RAISE EXCEPTION 'forced' USING ERRCODE = NEW.value; END $$;"
      "CREATE TRIGGER fail_with BEFORE INSERT ON config FOR EACH ROW EXECUTE FUNCTION "
      "fail_with()");
  const struct {
    const char* sqlstate;
    ErrorClass cls;
  } cases[] = {
      {"40001", ErrorClass::Retryable},
      {"40P01", ErrorClass::Retryable},
      {"23505", ErrorClass::Fatal},
      {"57014", ErrorClass::Fatal},
  };
  for (const auto& c : cases) {
    auto txn = must(store->begin());
    auto r = txn->set_config("k", c.sqlstate);
    ASSERT_FALSE(r.ok()) << c.sqlstate;
    expect_backend(r.error(), c.cls);
    EXPECT_EQ(sqlstate_of(r.error()), c.sqlstate);
    // Retryable is the only non-Fatal class in this table, so is_retryable must hold exactly for
    // the 40001 and 40P01 cases.
    EXPECT_EQ(r.error().is_retryable(), c.cls != ErrorClass::Fatal);
  }
}

TEST_F(PgTxn, ARealDeadlockIsRetryable) {
  auto setup = must(store->begin());
  const auto x = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  const auto y = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(setup->commit());

  auto a = must(store->begin());
  auto b = must(store->begin());
  ASSERT_OK(a->adjust_nlink(x, 1));
  ASSERT_OK(b->adjust_nlink(y, 1));
  Result<std::int64_t> a_second = std::int64_t{0};
  std::thread t([&] {
    // Blocks, because b holds y's row from 1167.
    a_second = a->adjust_nlink(y, 1);  // waits for b
    // The failed side must roll back to release its row lock, or the other side keeps waiting.
    if (!a_second.ok()) ASSERT_OK(a->rollback());
  });
  ASSERT_TRUE(backends_wait_for_locks(*this, 1));
  auto b_second = b->adjust_nlink(x, 1);  // closes the cycle
  // The server breaks the cycle by failing one side; the other then proceeds.
  if (!b_second.ok()) ASSERT_OK(b->rollback());
  t.join();
  const VantrelError& e = !b_second.ok() ? b_second.error() : a_second.error();
  // Exactly one side fails; the error to check comes from whichever one did.
  ASSERT_NE(b_second.ok(), a_second.ok());
  expect_backend(e, ErrorClass::Retryable);
  EXPECT_EQ(sqlstate_of(e), "40P01");
}

TEST_F(PgTxn, ALostConnectionIsUnavailable) {
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("a", "1"));
  // Ends every session of this database except the raw one running the statement, including the
  // transaction's connection.
  exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + db->name() +
       "' AND pid <> pg_backend_pid()");
  // The first statement may still read the server's goodbye (57P01); from then on the session is
  // gone and nothing carries a SQLSTATE.
  (void)txn->set_ref("b", "2");
  auto r = txn->set_ref("c", "3");
  ASSERT_FALSE(r.ok());
  expect_backend(r.error(), ErrorClass::Unavailable);
  auto c = txn->commit();
  ASSERT_FALSE(c.ok());
  expect_backend(c.error(), ErrorClass::Unavailable);
  // The closed connection was dropped from the pool, and the next transaction opens a new one.
  auto next = must(store->begin());
  ASSERT_OK(next->set_ref("d", "4"));
  ASSERT_OK(next->commit());
  // Only "d" exists, since "a" was never committed on the ended session.
  EXPECT_EQ(q("SELECT string_agg(name, ',') FROM ref"), "d");
}

// ---- Inode times -----------------------------------------------------------------------------

TEST_F(PgTxn, SetTimesTakesTheGivenMtimeOrNowAndAlwaysNowForCtime) {
  auto setup = must(store->begin());
  const auto a = must(setup->create_inode(InodeKind::Dir, 040755, 0, 0));
  const auto b = must(setup->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(setup->commit());
  auto txn = must(store->begin());
  // a gets the given mtime; b gets the current time for both, so mtime equals ctime.
  ASSERT_OK(txn->set_times(a, 1234));
  ASSERT_OK(txn->set_times(b, std::nullopt));
  ASSERT_OK(txn->set_times(999, 5));  // an unknown inode is no error
  ASSERT_OK(txn->commit());
  EXPECT_EQ(q("SELECT concat_ws(' ', mtime, ctime > 1600000000) FROM inode WHERE ino = " +
              std::to_string(a)),
            "1234 t");
  EXPECT_EQ(q("SELECT concat_ws(' ', mtime > 1600000000, mtime = ctime) FROM inode WHERE ino = " +
              std::to_string(b)),
            "t t");
}

}  // namespace
}  // namespace vantrel::postgres
