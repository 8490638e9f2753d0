// SqliteTxn: every operation inside an open transaction, commit, rollback, drop, a COMMIT that
// fails, and writers on several threads sharing one store.
#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/text.h"
#include "sqlite/test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::must;
using testing::RawDb;
using testing::StoreFixture;

// Builds a hash whose 64 hex digits are all the given digit, so each test can name distinct bodies
// by one character; the digit must be a hex digit, because the optional from from_hex is
// dereferenced unchecked.
Hash hash_of(char digit) {
  return *Hash::from_hex(std::string(64, digit));
}

// Inodes created inside a transaction continue the id sequence of those created outside it. The
// content compare-and-set succeeds only on an exact match of the current body, and link counts do
// plain arithmetic.
TEST_F(StoreFixture, TxnInodeOperations) {
  const std::int64_t before_txn = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  auto txn = must(store->begin());
  const std::int64_t a = must(txn->create_inode(InodeKind::File, 0100600, 5, 6));
  EXPECT_GT(a, before_txn);
  EXPECT_GT(must(txn->create_inode(InodeKind::File, 0100644, 0, 0)), a);

  // set_content and its compare-and-set twin.
  ASSERT_OK(txn->set_content(a, hash_of('a'), 3));
  // Fails because a already holds hash 'a': an expected nullopt means the inode must have no
  // content at all.
  EXPECT_FALSE(must(txn->set_content_if(a, std::nullopt, hash_of('b'), 4)));
  // A wrong expected hash also leaves the content untouched and returns false rather than an
  // error.
  EXPECT_FALSE(must(txn->set_content_if(a, hash_of('c'), hash_of('b'), 4)));
  // The expected value matches, so the content is cleared (nullopt, size 0); this is what lets the
  // next line's nullopt expectation succeed.
  EXPECT_TRUE(must(txn->set_content_if(a, hash_of('a'), std::nullopt, 0)));
  EXPECT_TRUE(must(txn->set_content_if(a, std::nullopt, hash_of('b'), 4)));
  // An unknown inode makes the compare-and-set return false, whereas the plain set_content below
  // reports an error.
  EXPECT_FALSE(must(txn->set_content_if(999, std::nullopt, hash_of('b'), 4)));
  auto gone = txn->set_content(999, hash_of('b'), 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().text(), "inode 999 was removed before its content could be written");

  // Link counts.
  EXPECT_EQ(must(txn->adjust_nlink(a, -1)), 0);
  // No clamp at zero: a new inode starts at 1, so 1-1 gives 0, then -1, then +3 gives 2;
  // adjust_nlink returns the count after the change.
  EXPECT_EQ(must(txn->adjust_nlink(a, -1)), -1);
  EXPECT_EQ(must(txn->adjust_nlink(a, +3)), 2);
  // set_nlink replaces the count outright, so the committed value is 1 regardless of the
  // arithmetic above.
  ASSERT_OK(txn->set_nlink(a, 1));
  // Unlike set_content_if, adjusting a missing inode is a fatal backend error, not a false.
  auto missing = txn->adjust_nlink(999, 1);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(missing.error().error_class(), ErrorClass::Fatal);
  ASSERT_OK(txn->commit());

  // After commit the last writes win: body 'b' and size 4 from the successful compare-and-set,
  // nlink 1, and mode, uid and gid from the creation call.
  const Inode ia = *must(store->get_inode(a));
  EXPECT_EQ(ia.content, std::optional<Hash>(hash_of('b')));
  EXPECT_EQ(ia.size, 4u);
  EXPECT_EQ(ia.nlink, 1);
  EXPECT_EQ(ia.mode, 0100600u);
  EXPECT_EQ(std::make_pair(ia.uid, ia.gid), std::make_pair(5u, 6u));
}

TEST_F(StoreFixture, TxnEntriesAndDeletion) {
  const std::int64_t dir = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
  const std::int64_t file = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  const std::uint8_t v[] = {7};
  auto txn = must(store->begin());
  ASSERT_OK(txn->add_dentry(1, "d", dir));
  ASSERT_OK(txn->add_dentry(dir, "f", file));
  // A taken name is AlreadyExists even when it would point at a different inode; the error text is
  // just the name.
  auto taken = txn->add_dentry(dir, "f", dir);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(taken.error().text(), "f");
  auto orphan = txn->add_dentry(42000, "x", file);
  ASSERT_FALSE(orphan.ok());
  EXPECT_EQ(orphan.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(orphan.error().text(), "parent inode 42000 no longer exists");

  // A directory that still holds an entry is not deleted; the call reports false instead of
  // failing.
  EXPECT_FALSE(must(txn->delete_inode_if_childless(dir)));  // it holds f
  EXPECT_FALSE(must(txn->delete_inode_if_childless(999)));
  // remove_dentry_if removes only when the entry names the given inode, so the wrong inode leaves
  // "f" in place.
  EXPECT_FALSE(must(txn->remove_dentry_if(dir, "f", dir)));  // names another inode
  EXPECT_TRUE(must(txn->remove_dentry_if(dir, "f", file)));
  EXPECT_FALSE(must(txn->remove_dentry_if(dir, "f", file)));
  // set_symlink does not check the inode kind, so a directory accepts a target.
  ASSERT_OK(txn->set_symlink(dir, "odd but allowed"));
  ASSERT_OK(txn->commit());
  // Set outside the transaction so that the deletion below is shown to remove xattr rows committed
  // earlier.
  ASSERT_OK(store->set_xattr(dir, "user.x", v));

  txn = must(store->begin());
  EXPECT_TRUE(must(txn->delete_inode_if_childless(dir)));
  // The parent check sees a deletion made earlier in the same open transaction.
  auto under_deleted = txn->add_dentry(dir, "late", file);  // parent deleted in this txn
  ASSERT_FALSE(under_deleted.ok());
  EXPECT_EQ(under_deleted.error().text(), fmt("parent inode {} no longer exists", dir));
  ASSERT_OK(txn->remove_dentry(1, "d"));
  // Removing an entry that is already gone, or deleting an unknown inode, is not an error.
  ASSERT_OK(txn->remove_dentry(1, "d"));
  ASSERT_OK(txn->delete_inode(file));
  ASSERT_OK(txn->delete_inode(999));
  ASSERT_OK(txn->commit());
  // Deleting the inode also removed its symlink target and its xattrs.
  EXPECT_EQ(must(store->get_inode(dir)), std::nullopt);
  EXPECT_EQ(must(store->get_symlink(dir)), std::nullopt);
  EXPECT_TRUE(must(store->list_xattrs(dir)).empty());
  EXPECT_EQ(must(store->get_inode(file)), std::nullopt);
  EXPECT_TRUE(must(store->list_dir(1)).empty());
}

TEST_F(StoreFixture, TxnScopedRows) {
  // Workspace 2 is never created here; refs, conflicts and config rows are simply keyed by the
  // handle's workspace id.
  auto two = store->with_workspace(2);
  ASSERT_OK(store->set_ref("main", "old"));
  auto txn = must(two->begin());
  ASSERT_OK(txn->set_ref("main", "two"));
  EXPECT_TRUE(must(txn->cas_ref("main", "two", "two2")));
  // cas_ref compares against workspace 2's own value ("two2"), so workspace 1's "old" does not
  // match.
  EXPECT_FALSE(must(txn->cas_ref("main", "old", "x")));  // workspace 1's value is not seen
  // An expected nullopt means create only when absent, so the repeat on the next line returns
  // false.
  EXPECT_TRUE(must(txn->cas_ref("new", std::nullopt, "n")));
  EXPECT_FALSE(must(txn->cas_ref("new", std::nullopt, "m")));
  ASSERT_OK(txn->delete_ref("new"));
  ASSERT_OK(txn->set_conflict("/a", "both"));
  ASSERT_OK(txn->set_config("k", "v"));
  ASSERT_OK(txn->commit());
  EXPECT_EQ(must(store->get_ref("main")), std::optional<std::string>("old"));
  EXPECT_EQ(must(two->get_ref("main")), std::optional<std::string>("two2"));
  EXPECT_EQ(must(two->get_ref("new")), std::nullopt);
  EXPECT_EQ(must(two->get_config("k")), std::optional<std::string>("v"));
  EXPECT_EQ(must(two->list_conflicts()).size(), 1u);

  txn = must(two->begin());
  ASSERT_OK(txn->clear_conflicts());
  ASSERT_OK(txn->commit());
  EXPECT_TRUE(must(two->list_conflicts()).empty());
}

TEST_F(StoreFixture, TruncateTreeInTxnRollsBackWhole) {
  const std::int64_t d = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
  ASSERT_OK(store->add_dentry(1, "d", d));
  auto txn = must(store->begin());
  ASSERT_OK(txn->truncate_tree());
  // Rollback restores the whole truncated tree, so the root again lists its single entry.
  ASSERT_OK(txn->rollback());
  EXPECT_EQ(must(store->list_dir(1)).size(), 1u);
  txn = must(store->begin());
  ASSERT_OK(txn->truncate_tree());
  ASSERT_OK(txn->commit());
  EXPECT_EQ(must(store->workspace_usage()), (Usage{1, 0}));
}

TEST_F(StoreFixture, NothingIsVisibleBeforeCommitAndDropRollsBack) {
  RawDb raw(path);
  {
    auto txn = must(store->begin());
    ASSERT_OK(txn->set_ref("HEAD", "x"));
    const std::int64_t ino = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
    ASSERT_OK(txn->add_dentry(1, "f", ino));
    // The transaction's writes are not yet committed, so a second connection on the same file
    // still counts no refs.
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM ref"), "0");  // another connection sees nothing
  }                                                          // dropped while open
  auto txn = must(store->begin());                           // at once: the lock was released
  ASSERT_OK(txn->commit());
  EXPECT_EQ(must(store->get_ref("HEAD")), std::nullopt);
  EXPECT_TRUE(must(store->list_dir(1)).empty());
}

TEST_F(StoreFixture, FinishedTxnRefusesFurtherUse) {
  auto txn = must(store->begin());
  ASSERT_OK(txn->commit());
  // Once finished, a transaction throws logic_error on any further call instead of returning an
  // error, while the store stays usable.
  EXPECT_THROW((void)txn->set_ref("a", "b"), std::logic_error);
  EXPECT_THROW((void)txn->commit(), std::logic_error);
  EXPECT_TRUE(store->get_ref("a").ok());
}

TEST_F(StoreFixture, OtherThreadsWaitForTheTransaction) {
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("HEAD", "during"));
  std::atomic<bool> done{false};
  std::optional<std::string> seen;
  // This handle shares the store's lock, so its read blocks until the transaction ends.
  std::thread reader([&] {
    auto other = store->with_workspace(1);  // another handle of the same open
    seen = must(other->get_ref("HEAD"));
    done = true;
  });
  std::thread writer([&] {
    auto t2 = must(store->with_workspace(5)->begin());  // a second begin waits too
    EXPECT_TRUE(t2->commit().ok());
  });
  // Gives both threads time to reach the lock; the reader must still be waiting afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  ASSERT_OK(txn->commit());
  reader.join();
  writer.join();
  // The reader ran only after the commit, so it sees the committed value.
  EXPECT_EQ(seen, std::optional<std::string>("during"));
}

TEST_F(StoreFixture, FailedCommitIsRolledBackAndReleasesTheConnection) {
  {
    RawDb raw(path);
    // A deferred foreign key makes COMMIT fail while SQLite keeps the transaction open.
    raw.exec(
        "CREATE TABLE fk_parent(id INTEGER PRIMARY KEY);"
        "CREATE TABLE fk_child(pid INTEGER REFERENCES fk_parent(id) DEFERRABLE INITIALLY "
        "DEFERRED);"
        "CREATE TRIGGER ref_poison AFTER INSERT ON ref WHEN NEW.name = 'poison' BEGIN "
        "INSERT INTO fk_child VALUES (99); END;");
  }
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_ref("kept?", "no"));
  ASSERT_OK(txn->set_ref("poison", "x"));
  // The trigger inserts a child row 99 with no parent, and the deferred foreign key fails only at
  // COMMIT, with SQLITE_CONSTRAINT.
  auto failed = txn->commit();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(failed.error().error_class(), ErrorClass::Fatal);
  EXPECT_EQ(primary_code(failed.error()), SQLITE_CONSTRAINT);

  // The connection is free and outside any transaction: a new begin works, nothing was kept.
  auto next = store->begin();
  // This begin succeeds only because the failed commit rolled back and released the connection.
  ASSERT_TRUE(next.ok()) << next.error().message();
  ASSERT_OK((*next)->set_ref("after", "yes"));
  ASSERT_OK((*next)->commit());
  // The ref written before "poison" is gone as well: the whole transaction was discarded.
  EXPECT_EQ(must(store->get_ref("kept?")), std::nullopt);
  EXPECT_EQ(must(store->get_ref("after")), std::optional<std::string>("yes"));
}

TEST_F(StoreFixture, ConcurrentWritersSerialise) {
  const std::int64_t shared = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  constexpr int kThreads = 8;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each of the 8 threads runs 20 transactions, 160 in all, each adding one root entry and
    // bumping the shared link count.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        auto attempt = [&]() -> Result<void> {
          VANTREL_TRY_ASSIGN(auto txn, store->begin());
          VANTREL_TRY_ASSIGN(std::int64_t ino, txn->create_inode(InodeKind::File, 0100644, 0, 0));
          VANTREL_TRY(txn->add_dentry(1, fmt("t{}-{}", t, r), ino));
          VANTREL_TRY(txn->adjust_nlink(shared, 1));
          return txn->commit();
        };
        // Failures are counted rather than asserted, since the assertion is checked on the main
        // thread after join.
        if (!attempt().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(must(store->child_count(1)), static_cast<std::uint64_t>(kThreads * kRounds));
  // The inode starts at 1 and gains one link per transaction: 1 + 8 × 20 = 161.
  EXPECT_EQ(must(store->get_inode(shared))->nlink, 1 + kThreads * kRounds);
}

TEST_F(StoreFixture, TxnTwinsOfTheAttributionFeedAndReviewTables) {
  auto two = store->with_workspace(2);
  SuggestionInit proposal;
  proposal.actor_id = 7;
  proposal.path = "/a";
  // Created pending and outside any transaction, so the dropped transaction below has a committed
  // row to change.
  const std::int64_t suggestion = must(two->create_suggestion(proposal, 10));
  EditOpInit op;
  op.actor_id = 7;
  op.ino = 1;
  op.path = "/a";
  op.op = "write";
  op.byte_len = 3;
  op.ts = 11;
  EventInit event;
  event.actor_id = 7;
  event.kind = "write";
  event.path = "/a";

  {  // dropped without commit: nothing of it stays
    auto txn = must(two->begin());
    ASSERT_OK(txn->set_blob_blame(hash_of('a'), "7,0,3"));
    must(txn->append_edit_op(op));
    must(txn->append_event(event, 12));
    // The resolve succeeds inside the transaction, but dropping it restores the Pending status
    // checked below.
    EXPECT_TRUE(must(txn->resolve_suggestion(suggestion, SuggestionStatus::Accepted, 9, 13)));
  }
  EXPECT_EQ(must(two->get_blob_blame(hash_of('a'))), std::nullopt);
  EXPECT_TRUE(must(two->events_since(0, 10)).empty());
  EXPECT_EQ(must(two->get_suggestion(suggestion))->status, SuggestionStatus::Pending);

  auto txn = must(two->begin());
  ASSERT_OK(txn->set_blob_blame(hash_of('a'), "7,0,3"));
  const std::int64_t op_id = must(txn->append_edit_op(op));
  const std::int64_t seq = must(txn->append_event(event, 12));
  EXPECT_TRUE(must(txn->resolve_suggestion(suggestion, SuggestionStatus::Accepted, 9, 13)));
  // A suggestion that is no longer pending cannot be resolved again; the call returns false.
  EXPECT_FALSE(must(txn->resolve_suggestion(suggestion, SuggestionStatus::Rejected, 9, 14)));
  ASSERT_OK(txn->commit());

  EXPECT_EQ(must(two->get_blob_blame(hash_of('a'))), std::optional<std::string>("7,0,3"));
  // Blame is stored per workspace, so workspace 1 finds none for the same hash.
  EXPECT_EQ(must(store->get_blob_blame(hash_of('a'))), std::nullopt);  // workspace 1 sees none
  const auto ops = must(two->list_edit_ops(7, std::nullopt));
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].id, op_id);
  const auto events = must(two->events_since(0, 10));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].seq, seq);
  EXPECT_EQ(events[0].ts, 12);
  const auto resolved = must(two->get_suggestion(suggestion));
  EXPECT_EQ(resolved->status, SuggestionStatus::Accepted);
  EXPECT_EQ(resolved->resolved_by, std::optional<std::int64_t>(9));
}

// ---- Inode times -----------------------------------------------------------------------------

TEST_F(StoreFixture, TxnSetTimesTakesTheGivenMtimeOrNowAndAlwaysNowForCtime) {
  const std::int64_t a = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
  const std::int64_t b = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  auto txn = must(store->begin());
  ASSERT_OK(txn->set_times(a, 1234));
  // A missing mtime takes the current time, and an unknown inode on the next line is accepted
  // silently.
  ASSERT_OK(txn->set_times(b, std::nullopt));
  ASSERT_OK(txn->set_times(999, 5));  // an unknown inode is no error
  ASSERT_OK(txn->commit());
  const Inode ia = *must(store->get_inode(a));
  EXPECT_EQ(ia.mtime, 1234);
  // The ctime is always the current clock in seconds, even when the mtime is given explicitly.
  EXPECT_GT(ia.ctime, 1'600'000'000);
  const Inode ib = *must(store->get_inode(b));
  EXPECT_GT(ib.mtime, 1'600'000'000);
  // When the mtime is defaulted, both times come from the same reading and are equal.
  EXPECT_EQ(ib.ctime, ib.mtime);

  // Dropped, nothing changed.
  { ASSERT_OK(must(store->begin())->set_times(a, 99)); }
  // The set_times call in the transaction dropped just above left the committed mtime unchanged.
  EXPECT_EQ(must(store->get_inode(a))->mtime, 1234);
}

}  // namespace
}  // namespace vantrel::sqlite
