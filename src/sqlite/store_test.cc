// Refs, configuration, counters, workspaces, tree truncation, conflicts and locks on a real file,
// including races between threads sharing one store.
#include <algorithm>
#include <thread>

#include "core/retry.h"

#include "sqlite/test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::must;
using testing::RawDb;
using testing::StoreFixture;

using Pairs = std::vector<std::pair<std::string, std::string>>;

TEST_F(StoreFixture, RefsAreKeptPerWorkspaceInByteOrder) {
  auto other = store->with_workspace(2);
  ASSERT_OK(store->set_ref("main", "a"));
  ASSERT_OK(store->set_ref("main", "b"));
  ASSERT_OK(store->set_ref("HEAD", "main"));
  ASSERT_OK(other->set_ref("main", "other"));
  EXPECT_EQ(must(store->get_ref("main")), std::optional<std::string>("b"));
  // Byte order: 'H' sorts before 'm', so HEAD is listed first.
  EXPECT_EQ(must(store->list_refs()), (Pairs{{"HEAD", "main"}, {"main", "b"}}));
  EXPECT_EQ(must(other->list_refs()), (Pairs{{"main", "other"}}));
  // A handle for a workspace that was never created still reads; it simply finds nothing.
  EXPECT_EQ(must(store->with_workspace(7)->get_ref("main")), std::nullopt);
  ASSERT_OK(store->delete_ref("main"));
  ASSERT_OK(store->delete_ref("main"));  // missing: no error
  EXPECT_EQ(must(store->get_ref("main")), std::nullopt);
  EXPECT_EQ(must(other->get_ref("main")), std::optional<std::string>("other"));
}

TEST_F(StoreFixture, CasRefCases) {
  // expected none: create only.
  EXPECT_TRUE(must(store->cas_ref("r", std::nullopt, "v1")));
  // Fails because "r" already exists after the first create.
  EXPECT_FALSE(must(store->cas_ref("r", std::nullopt, "v2")));
  EXPECT_EQ(must(store->get_ref("r")), std::optional<std::string>("v1"));
  // expected given: swap only while unchanged; never creates.
  EXPECT_FALSE(must(store->cas_ref("missing", "x", "y")));
  EXPECT_EQ(must(store->get_ref("missing")), std::nullopt);
  EXPECT_FALSE(must(store->cas_ref("r", "v0", "v2")));
  EXPECT_TRUE(must(store->cas_ref("r", "v1", "v2")));
  EXPECT_TRUE(must(store->cas_ref("r", "v2", "v2")));  // same value still counts as a change
  EXPECT_EQ(must(store->get_ref("r")), std::optional<std::string>("v2"));
}

// Eight threads, each with its own handle to workspace 1 of the same store, race to swap "base"
// for their own value. Losers must get false rather than a busy error, so errors stays 0 and
// winners is exactly 1.
TEST_F(StoreFixture, CasRefRaceHasOneWinner) {
  ASSERT_OK(store->set_ref("branch", "base"));
  constexpr int kThreads = 8;
  std::atomic<int> winners{0};
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto h = store->with_workspace(1);
      auto won = h->cas_ref("branch", "base", "t" + std::to_string(i));
      if (!won.ok()) ++errors;
      if (won.ok() && *won) ++winners;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(winners.load(), 1);
  // Which thread won is not fixed; the test only checks that "base" was replaced.
  EXPECT_NE(must(store->get_ref("branch")), std::optional<std::string>("base"));
}

TEST_F(StoreFixture, ConfigAndCounters) {
  ASSERT_OK(store->set_config("k", "1"));
  ASSERT_OK(store->set_config("k", "2"));
  EXPECT_EQ(must(store->get_config("k")), std::optional<std::string>("2"));
  EXPECT_EQ(must(store->get_config("absent")), std::nullopt);

  // An absent key starts the counter at 1.
  EXPECT_EQ(must(store->bump_counter("gen")), 1);
  EXPECT_EQ(must(store->bump_counter("gen")), 2);
  EXPECT_EQ(must(store->bump_counter("gen")), 3);
  EXPECT_EQ(must(store->get_config("gen")), std::optional<std::string>("3"));
  EXPECT_EQ(must(store->with_workspace(2)->bump_counter("gen")), 1);  // per workspace

  ASSERT_OK(store->set_config("neg", "-1"));
  // "-1" is canonical, so it bumps to 0, and the new value is stored back as the text "0".
  EXPECT_EQ(must(store->bump_counter("neg")), 0);
  EXPECT_EQ(must(store->get_config("neg")), std::optional<std::string>("0"));
}

TEST_F(StoreFixture, CounterRefusesTextThatIsNotCanonicalInteger) {
  // The largest integer has no successor: bumping it would leave a real number behind.
  for (const char* value : {"007", "+5", " 5", "5 ", "5.0", "1.0", "", "abc", "9223372036854775808",
                            "9223372036854775807"}) {
    // A key holding quotes checks the escaping in the error text, where each quote inside the
    // quoted key becomes \".
    ASSERT_OK(store->set_config("key \"q\"", value));
    auto bumped = store->bump_counter("key \"q\"");
    ASSERT_FALSE(bumped.ok()) << value;
    EXPECT_EQ(bumped.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(bumped.error().text(),
              "config key \"key \\\"q\\\"\" does not hold an integer, so it cannot be used as a "
              "counter");
    // A refused bump leaves the stored text exactly as it was.
    EXPECT_EQ(must(store->get_config("key \"q\"")), std::optional<std::string>(value));
  }
}

// Six threads do 50 bumps each, 300 in all. Even-numbered threads use store and odd ones a second
// open of the file, and retry::retrying absorbs busy errors between the two connections. The
// sorted values must be exactly 1 through 300, with no duplicate and no gap.
TEST_F(StoreFixture, ConcurrentBumpsNeverShareAValue) {
  constexpr int kThreads = 6;
  constexpr int kBumps = 50;
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  // Two handles per open and a second open of the same file: SQLite's locking arbitrates those.
  auto second = must(SqliteMetadataStore::open(path));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      MetadataStore& s = (i % 2 == 0) ? static_cast<MetadataStore&>(*store) : *second;
      for (int k = 0; k < kBumps; ++k) {
        auto v = retry::retrying("bump", [&] { return s.bump_counter("acl.generation"); });
        if (v.ok()) seen[i].push_back(*v);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  std::vector<std::int64_t> all;
  for (auto& s : seen)
    all.insert(all.end(), s.begin(), s.end());
  std::sort(all.begin(), all.end());
  // A bump that still failed after retrying would be missing from seen, and this size check would
  // catch it.
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kBumps));
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(all[i], static_cast<std::int64_t>(i + 1));
}

TEST_F(StoreFixture, Workspaces) {
  // The default workspace always exists, with id 1 and root inode 1.
  EXPECT_EQ(must(store->list_workspaces()), (std::vector<WorkspaceInfo>{{1, "default", 1}}));
  const std::int64_t probe = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  const WorkspaceRoot w = must(store->create_workspace("second"));
  EXPECT_GT(w.id, 1);
  // probe was created first, so the new root's ino must be greater, which shows the root is a
  // freshly made inode.
  EXPECT_GT(w.root_ino, probe);
  EXPECT_EQ(must(store->lookup_workspace("second")), std::optional<WorkspaceRoot>(w));
  EXPECT_EQ(must(store->lookup_workspace("nope")), std::nullopt);
  EXPECT_EQ(must(store->list_workspaces()),
            (std::vector<WorkspaceInfo>{{1, "default", 1}, {w.id, "second", w.root_ino}}));
  const Inode root = *must(store->get_inode(w.root_ino));
  EXPECT_EQ(root.kind, InodeKind::Dir);
  EXPECT_EQ(root.mode, 040755u);
  EXPECT_EQ(root.nlink, 1);
  EXPECT_EQ(root.size, 0u);
  EXPECT_EQ(root.content, std::nullopt);
  EXPECT_EQ(root.mtime, root.ctime);
  // A new workspace counts only its root: one inode, and 0 in the second field.
  EXPECT_EQ(must(store->with_workspace(w.id)->workspace_usage()), (Usage{1, 0}));

  RawDb raw(path);
  // Counts inodes before the duplicate attempts, so any left behind by a refused create would show
  // up.
  const std::string inodes = raw.scalar("SELECT COUNT(*) FROM inode");
  for (const char* taken : {"default", "second"}) {
    auto dup = store->create_workspace(taken);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().kind(), ErrorKind::AlreadyExists);
    EXPECT_EQ(dup.error().text(), std::string("workspace ") + taken);
  }
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM inode"), inodes);  // nothing of the attempt remains
}

TEST_F(StoreFixture, TruncateTreeEmptiesOneWorkspaceAtomically) {
  const WorkspaceRoot w2 = must(store->create_workspace("two"));
  auto two = store->with_workspace(w2.id);
  // build gives a workspace a directory "d" holding file "f", a symlink "l" pointing to "d/f", and
  // an xattr on both the file and the root.
  auto build = [](MetadataStore& s, std::int64_t root) {
    const std::int64_t dir = must(s.create_inode(InodeKind::Dir, 040755, 0, 0));
    const std::int64_t file = must(s.create_inode(InodeKind::File, 0100644, 0, 0));
    const std::int64_t link = must(s.create_inode(InodeKind::Symlink, 0120777, 0, 0));
    EXPECT_TRUE(s.add_dentry(root, "d", dir).ok());
    EXPECT_TRUE(s.add_dentry(dir, "f", file).ok());
    EXPECT_TRUE(s.add_dentry(root, "l", link).ok());
    EXPECT_TRUE(s.set_symlink(link, "d/f").ok());
    const std::uint8_t v[] = {1};
    EXPECT_TRUE(s.set_xattr(file, "user.x", v).ok());
    EXPECT_TRUE(s.set_xattr(root, "user.root", v).ok());
  };
  build(*store, 1);
  build(*two, w2.root_ino);
  ASSERT_OK(two->set_ref("HEAD", "main"));
  ASSERT_OK(two->set_config("c", "v"));

  ASSERT_OK(two->truncate_tree());
  // Only the root remains: one inode, 0 in the second field.
  EXPECT_EQ(must(two->workspace_usage()), (Usage{1, 0}));
  EXPECT_TRUE(must(two->list_dir(w2.root_ino)).empty());
  // The root's own xattr is removed too, even though the root inode stays.
  EXPECT_TRUE(must(two->list_xattrs(w2.root_ino)).empty());
  EXPECT_TRUE(must(two->get_inode(w2.root_ino)).has_value());
  EXPECT_EQ(must(two->get_ref("HEAD")), std::optional<std::string>("main"));
  EXPECT_EQ(must(two->get_config("c")), std::optional<std::string>("v"));
  // The default workspace is untouched.
  EXPECT_EQ(must(store->workspace_usage()), (Usage{4, 0}));
  EXPECT_EQ(must(store->list_dir(1)).size(), 2u);
  EXPECT_EQ(must(store->list_xattrs(1)), std::vector<std::string>{"user.root"});
  RawDb raw(path);
  // Only workspace one's symlink row is left; workspace two's went with its tree.
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM symlink"), "1");
}

TEST_F(StoreFixture, TruncateTreeFailureKeepsTheWholeTree) {
  const std::int64_t dir = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
  ASSERT_OK(store->add_dentry(1, "d", dir));
  const std::uint8_t v[] = {1};
  ASSERT_OK(store->set_xattr(dir, "user.x", v));
  {
    RawDb raw(path);
    // The last of the four deletions fails; the first three must not stay done.
    raw.exec(
        "CREATE TRIGGER no_inode_delete BEFORE DELETE ON inode BEGIN SELECT RAISE(ABORT, 'kept'); "
        "END");
  }
  // The trigger makes the inode deletion abort, so truncate_tree fails with a Fatal error. The
  // entry and the xattr deleted before it must be rolled back.
  auto failed = store->truncate_tree();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_class(), ErrorClass::Fatal);
  EXPECT_EQ(must(store->list_dir(1)).size(), 1u);
  EXPECT_EQ(must(store->list_xattrs(dir)), std::vector<std::string>{"user.x"});
  ASSERT_OK(store->set_ref("after", "ok"));  // the connection is usable and not inside a txn
}

// Conflicts are per path and per workspace: re-setting "/b" replaces "modify" with "delete", and
// the list puts "/B" before "/b" in byte order. Locks are per workspace too, so bob can take "/p"
// in workspace 2 while alice holds it in workspace 1.
TEST_F(StoreFixture, ConflictsAndLocks) {
  auto other = store->with_workspace(2);
  ASSERT_OK(store->set_conflict("/b", "modify"));
  ASSERT_OK(store->set_conflict("/B", "add"));
  ASSERT_OK(store->set_conflict("/b", "delete"));
  ASSERT_OK(other->set_conflict("/b", "theirs"));
  EXPECT_EQ(must(store->list_conflicts()), (Pairs{{"/B", "add"}, {"/b", "delete"}}));
  ASSERT_OK(store->clear_conflicts());
  EXPECT_TRUE(must(store->list_conflicts()).empty());
  EXPECT_EQ(must(other->list_conflicts()), (Pairs{{"/b", "theirs"}}));

  EXPECT_TRUE(must(store->acquire_lock("/p", "alice", 10)));
  EXPECT_FALSE(must(store->acquire_lock("/p", "bob", 11)));
  // Even the holder cannot acquire again; the listed time stays 10 from the first acquire.
  EXPECT_FALSE(must(store->acquire_lock("/p", "alice", 12)));
  EXPECT_TRUE(must(other->acquire_lock("/p", "bob", 13)));
  EXPECT_EQ(must(store->list_locks()), (std::vector<LockInfo>{{"/p", "alice", 10}}));
  // bob does not hold "/p" here, so the release is refused and alice's lock stays.
  EXPECT_FALSE(must(store->release_lock("/p", "bob")));
  EXPECT_TRUE(must(store->release_lock("/p", "alice")));
  EXPECT_FALSE(must(store->release_lock("/p", "alice")));
  EXPECT_TRUE(must(store->list_locks()).empty());
  EXPECT_EQ(must(other->list_locks()), (std::vector<LockInfo>{{"/p", "bob", 13}}));
}

// Eight threads with distinct owners and times race for "/gc"; exactly one acquire returns true.
TEST_F(StoreFixture, LockRaceHasOneWinner) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto got = store->acquire_lock("/gc", "owner" + std::to_string(i), i);
      if (got.ok() && *got) ++winners;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(winners.load(), 1);
}

TEST_F(StoreFixture, WrongStorageClassIsFatalNotConverted) {
  {
    RawDb raw(path);
    // The raw connection bypasses the store. The ref column's text affinity turns the integer 42
    // into the text "42", while x'00' is stored as a blob.
    raw.exec("INSERT INTO ref(workspace_id, name, value) VALUES (1, 'n', 42)");  // text affinity
    raw.exec("INSERT INTO ref(workspace_id, name, value) VALUES (1, 'b', x'00')");
    // Stores text where an integer root is read, to check that lookup_workspace fails instead of
    // converting it.
    raw.exec("UPDATE workspace SET root_ino = 'one' WHERE id = 1");
  }
  // Text affinity stored the integer as text, so it reads back as text.
  EXPECT_EQ(must(store->get_ref("n")), std::optional<std::string>("42"));
  auto blob = store->get_ref("b");
  ASSERT_FALSE(blob.ok());
  // A blob where text is expected is a fatal error, not a conversion.
  EXPECT_EQ(blob.error().error_class(), ErrorClass::Fatal);
  auto text = store->lookup_workspace("default");
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(text.error().error_class(), ErrorClass::Fatal);
  EXPECT_NE(text.error().message().find("root_ino"), std::string::npos) << text.error().message();
}

// Inodes and directory entries are shared across workspaces, while refs and conflicts are not.
// Workspace 7's usage counts the inode it created even though workspace 1's root names it.
TEST_F(StoreFixture, HandlesShareInodesButNotScopedRows) {
  auto seven = store->with_workspace(7);
  const std::int64_t ino = must(seven->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(store->add_dentry(1, "shared", ino));
  EXPECT_EQ(must(seven->lookup(1, "shared")), std::optional<std::int64_t>(ino));
  EXPECT_EQ(must(store->get_inode(ino))->ino, ino);
  EXPECT_EQ(must(seven->workspace_usage()), (Usage{1, 0}));
  ASSERT_OK(store->set_ref("HEAD", "main"));
  EXPECT_EQ(must(seven->get_ref("HEAD")), std::nullopt);
  EXPECT_TRUE(must(seven->list_conflicts()).empty());
}

TEST_F(StoreFixture, ACallFromTheTransactionThreadIsRefusedNotHung) {
  auto txn = must(store->begin());
  // While a transaction from begin() is open on this thread, calls through any handle fail at once
  // instead of waiting for the connection: here a read on the default workspace and a write on
  // workspace 3.
  for (auto r : {store->get_ref("HEAD").ok(), store->with_workspace(3)->set_ref("a", "b").ok()}) {
    EXPECT_FALSE(r);
  }
  auto refused = store->get_config("x");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(refused.error().error_class(), ErrorClass::Fatal);
  // A second begin on the same thread is refused with a Fatal error too.
  auto again = store->begin();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().error_class(), ErrorClass::Fatal);
  ASSERT_OK(txn->commit());
  // After the commit, calls through the store work again.
  EXPECT_TRUE(store->get_ref("HEAD").ok());
}

}  // namespace
}  // namespace vantrel::sqlite
