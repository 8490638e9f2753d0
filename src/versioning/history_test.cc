// Commit, log, status, diffs and checkout over a real SQLite file and a real content store.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "testing/versioning_test_util.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

std::string text(const auto& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

class History : public VersioningTest {
 protected:
  void write(std::string_view path, std::string_view body) {
    must_ok(fs->write(path, bytes_of(body)));
  }
  Hash do_commit(std::string_view message = "m") { return must(fs->commit("tester", message)); }
  std::map<std::string, std::string> status() {
    std::map<std::string, std::string> out;
    for (const DiffEntry& e : must(fs->status()))
      out[e.path] = std::string(to_string(e.status));
    return out;
  }
  std::vector<std::string> paths(const std::vector<DiffEntry>& entries) {
    std::vector<std::string> out;
    for (const DiffEntry& e : entries)
      out.push_back(e.path + " " + std::string(to_string(e.status)));
    return out;
  }
  Tree root_tree(const Hash& commit) {
    return must(fs->load_tree_opt(must(fs->commit_at(commit)).tree));
  }
  std::vector<std::string> names(const Tree& t) {
    std::vector<std::string> out;
    for (const TreeEntry& e : t.entries)
      out.push_back(e.name);
    return out;
  }
};

TEST_P(History, CommitsRecordTheTreeAndMoveTheBranch) {
  EXPECT_TRUE(must(fs->log()).empty());
  for (const char* name : {"/b", "/a", "/B", "/ab"})
    write(name, name);
  must(fs->mkdir_p("/empty"));
  write("/e", "");
  must(fs->symlink("t", "/ln"));
  EXPECT_EQ(status().size(), 6u);  // every file and link added; the directory is no path

  const Hash c1 = do_commit("one");
  EXPECT_EQ(ref("main"), c1.to_hex());
  EXPECT_TRUE(must(fs->status()).empty());
  const Tree t = root_tree(c1);
  EXPECT_EQ(names(t), (std::vector<std::string>{"B", "a", "ab", "b", "e", "empty", "ln"}));
  EXPECT_EQ(t.entries[4].hash, must(fs->store_empty_manifest()));
  EXPECT_EQ(t.entries[5].hash, Hash::of(std::string_view(must(Tree{}.encode()).view())));
  EXPECT_EQ(t.entries[6].hash, Hash::of(std::string_view("t")));
  EXPECT_EQ(t.entries[6].kind, TreeEntry::kSymlink);

  // No change: a new commit with the same tree and the first as its only parent.
  clock->advance(5);
  const Hash c2 = do_commit("two");
  EXPECT_NE(c1, c2);
  const Commit second = must(fs->commit_at(c2));
  EXPECT_EQ(second.tree, must(fs->commit_at(c1)).tree);
  EXPECT_EQ(second.parents, std::vector<Hash>{c1});
  EXPECT_EQ(second.timestamp, 1'700'000'005);
  const auto log = must(fs->log());
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].hash, c2);
  EXPECT_EQ(log[0].message, "two");
  EXPECT_EQ(log[1].hash, c1);
  EXPECT_TRUE(log[1].parents.empty());

  // A mode change alone is invisible to status but changes the stored tree.
  const Inode a = must(fs->stat("/a"));
  must_ok(fs->meta->set_mode(a.ino, 0600));
  EXPECT_TRUE(must(fs->status()).empty());
  const Hash c3 = do_commit();
  EXPECT_NE(must(fs->commit_at(c3)).tree, second.tree);
}

TEST_P(History, CommitRefusalsAndPendingMerges) {
  write("/f", "x");
  // Off mode comes first, even with a detached HEAD.
  set_ref("HEAD", Hash::of(std::string_view("x")).to_hex());
  must_ok(fs->set_versioning_mode(VersioningMode::Off));
  EXPECT_EQ(text(fs->commit("a", "m")), "invalid argument: versioning is disabled (off mode)");
  must_ok(fs->set_versioning_mode(VersioningMode::Native));
  EXPECT_EQ(text(fs->commit("a", "m")), "invalid argument: cannot commit with a detached HEAD");
  set_ref("HEAD", "ref:main");
  EXPECT_EQ(ref("main"), std::nullopt);
}

TEST_P(History, AnOversizedAuthorLeavesTheBranch) {
  write("/f", "x");
  auto r = fs->commit(std::string(65536, 'a'), "m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(ref("main"), std::nullopt);
}

TEST_P(History, MergeHeadBecomesTheSecondParentAndIsCleared) {
  write("/f", "x");
  const Hash c1 = do_commit();
  const Hash other = commit({}, "elsewhere");
  for (const Hash& merge_head : {other, c1}) {
    set_ref("MERGE_HEAD", merge_head.to_hex());
    must_ok(fs->meta->set_conflict("/f", "content"));
    const Hash head = *must(fs->head_commit());
    const Hash c = do_commit();
    std::vector<Hash> want{head};
    if (merge_head != head) want.push_back(merge_head);
    EXPECT_EQ(must(fs->commit_at(c)).parents, want);
    EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
    EXPECT_TRUE(must(fs->meta->list_conflicts()).empty());
  }
}

TEST_P(History, StatusAndDiffOrderPathsByBytes) {
  write("/x", "file");
  write("/B", "1");
  write("/a.txt", "1");
  must(fs->mkdir_p("/a"));
  write("/a/b", "1");
  const Hash c1 = do_commit();
  must_ok(fs->remove("/x"));
  must(fs->mkdir_p("/x"));
  write("/x/y", "2");
  write("/B", "2");
  EXPECT_EQ(paths(must(fs->status())),
            (std::vector<std::string>{"/B modified", "/x deleted", "/x/y added"}));
  const Hash c2 = do_commit();
  EXPECT_EQ(paths(must(fs->diff(c1.to_hex(), "main"))),
            (std::vector<std::string>{"/B modified", "/x deleted", "/x/y added"}));
  EXPECT_EQ(paths(must(fs->diff("HEAD", c1.to_hex()))),
            (std::vector<std::string>{"/B modified", "/x added", "/x/y deleted"}));
  EXPECT_TRUE(must(fs->diff(c2.to_hex(), "HEAD")).empty());
  EXPECT_EQ(text(fs->diff("nope", "HEAD")), "not found: ref or commit nope");
}

TEST_P(History, DiffFileRendersUnifiedText) {
  write("/f", "a\n\nb\nc\n");
  write("/bin", "\xff\xfe old");
  const Hash c1 = do_commit();
  write("/f", "a\n\nB\nc");
  write("/bin", "\xfe\xff old");
  write("/new", "x\ny\n");
  must(fs->symlink("old-target", "/ln"));
  const Hash c2 = do_commit();
  const std::string a = c1.to_hex(), b = c2.to_hex();
  EXPECT_EQ(must(fs->diff_file(a, b, "/f")),
            "--- original\n+++ modified\n@@ -1,4 +1,4 @@\n a\n\n-b\n-c\n+B\n+c\n"
            "\\ No newline at end of file\n");
  EXPECT_EQ(must(fs->diff_file(a, b, "/new")),
            "--- original\n+++ modified\n@@ -0,0 +1,2 @@\n+x\n+y\n");
  // Both invalid sequences read as U+FFFD: equal texts, no hunk.
  EXPECT_EQ(must(fs->diff_file(a, b, "/bin")), "--- original\n+++ modified\n");
  EXPECT_EQ(must(fs->diff_file(a, b, "/ln")),
            "--- original\n+++ modified\n@@ -0,0 +1 @@\n+old-target\n"
            "\\ No newline at end of file\n");
  for (const char* path : {"f", "/f/", "/none", "//f", "/"})
    EXPECT_EQ(must(fs->diff_file(a, b, path)), "") << path;
  EXPECT_EQ(must(fs->diff_file(b, b, "/f")), "");
}

TEST_P(History, CheckoutRestoresTheCommittedTreeExactly) {
  write("/f", "body");
  write("/e", "");
  must(fs->mkdir_p("/d/sub"));
  write("/d/sub/g", "g");
  must(fs->symlink("../f", "/d/ln"));
  must_ok(fs->meta->set_mode(must(fs->stat("/f")).ino, 0755));
  must_ok(fs->meta->set_owner(must(fs->stat("/f")).ino, 7, 8));
  const Hash c1 = do_commit();
  must_ok(fs->create_branch("keep"));
  const std::int64_t old_ino = must(fs->stat("/f")).ino;
  const std::int64_t empty_ino = must(fs->stat("/e")).ino;

  // Working edits are discarded, whatever the branch.
  write("/f", "edited");
  write("/stray", "x");
  must_ok(fs->remove("/d/ln"));
  set_ref("MERGE_HEAD", c1.to_hex());
  must_ok(fs->meta->set_conflict("/f", "content"));
  clock->advance(100);
  must_ok(fs->checkout("keep"));
  EXPECT_EQ(ref("HEAD"), "ref:keep");
  EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
  EXPECT_TRUE(must(fs->meta->list_conflicts()).empty());
  EXPECT_TRUE(must(fs->status()).empty());
  const Inode f = must(fs->stat("/f"));
  EXPECT_NE(f.ino, old_ino);
  EXPECT_EQ(f.mode, 0100755u);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.nlink, 1);
  EXPECT_EQ(must(fs->read("/f")).view(), "body");
  // The empty file did not change, so it keeps its inode as written, without content (the tree
  // names it by the empty body's address).
  const Inode e = must(fs->stat("/e"));
  EXPECT_EQ(e.ino, empty_ino);
  EXPECT_EQ(e.size, 0u);
  EXPECT_EQ(e.content, std::nullopt);
  EXPECT_EQ(must(fs->readlink("/d/ln")), "../f");
  EXPECT_EQ(text(fs->stat("/stray")), "not found: /stray");
  std::vector<std::string> top;
  for (const DirEntry& d : must(fs->ls("/")))
    top.push_back(d.name);
  EXPECT_EQ(top, (std::vector<std::string>{"d", "e", "f"}));
}

TEST_P(History, CheckoutRefusals) {
  write("/f", "x");
  const Hash c1 = do_commit();
  const std::int64_t ino = must(fs->stat("/f")).ino;
  set_ref("odd", "ref:main");
  struct Case {
    std::string name;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"missing", "not found: branch missing"},
           {"odd", "metadata store error: bad ref value"},
           {"has space", "invalid argument: invalid ref name \"has space\": contains ' '"},
           {"HEAD", "invalid argument: cannot check out \"HEAD\": it is not a branch"},
           {"MERGE_HEAD", "invalid argument: cannot check out \"MERGE_HEAD\": it is not a branch"},
       }) {
    EXPECT_EQ(text(fs->checkout(c.name)), c.error);
  }
  // The name rules come before the off-mode refusal.
  must_ok(fs->set_versioning_mode(VersioningMode::Off));
  EXPECT_EQ(text(fs->checkout("a b")), "invalid argument: invalid ref name \"a b\": contains ' '");
  EXPECT_EQ(text(fs->checkout("main")), "invalid argument: versioning is disabled (off mode)");
  EXPECT_EQ(must(fs->stat("/f")).ino, ino);
  EXPECT_EQ(ref("HEAD"), "ref:main");
  EXPECT_EQ(ref("main"), c1.to_hex());
}

// Writers adding files to a directory while another handle switches the working tree between two
// branches: whatever interleaving the stores allow, no directory entry may be left naming an inode
// (or a parent) that the checkout removed. Real threads, each with a store handle of its own.
class CheckoutRace : public History {};

TEST_P(CheckoutRace, NoEntryOutlivesItsInode) {
  must(fs->mkdir_p("/d"));
  write("/d/base", "b");
  do_commit();
  must_ok(fs->create_branch("two"));
  must_ok(fs->checkout("two"));
  write("/d/more", "m");
  must(fs->mkdir_p("/e"));
  write("/e/x", "x");
  do_commit();

  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      Fs mine(open_again(), base, clock, std::make_shared<AclCache>(), kRootIno);
      for (int i = 0; !done.load(); ++i) {
        // Losing the directory to the checkout is an expected outcome; only the rows matter.
        (void)mine.write(fmt("/d/w{}-{}", w, i), bytes_of("w"));
      }
    });
  }
  for (int round = 0; round < 20; ++round)
    must_ok(fs->checkout(round % 2 == 0 ? "main" : "two"));
  done = true;
  for (std::thread& t : writers)
    t.join();

  RawSql sql = raw();
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM dentry d WHERE NOT EXISTS (SELECT 1 FROM inode i "
                       "WHERE i.ino = d.parent_ino) OR NOT EXISTS (SELECT 1 FROM inode i WHERE "
                       "i.ino = d.ino)"),
            "0");
  // Every inode but the root is named by some entry.
  EXPECT_EQ(sql.scalar("SELECT COUNT(*) FROM inode i WHERE i.ino <> 1 AND NOT EXISTS (SELECT 1 "
                       "FROM dentry d WHERE d.ino = i.ino)"),
            "0");
}

// Trees 10,000 directories deep go through every walk without exhausting the stack. (On the
// in-memory store only: the walks are the same, and a local store would write 10,000 files.)
class DeepHistory : public History {};

TEST_P(DeepHistory, EveryWalk) {
  constexpr int kDepth = 10000;
  {
    auto txn = must(fs->meta->begin());
    std::int64_t parent = fs->root;
    for (int i = 0; i < kDepth; ++i) {
      const std::int64_t ino = must(txn->create_inode(InodeKind::Dir, kDirMode, 0, 0));
      must_ok(txn->add_dentry(parent, "d", ino));
      parent = ino;
    }
    const std::int64_t file = must(txn->create_inode(InodeKind::File, kFileMode, 0, 0));
    must_ok(txn->add_dentry(parent, "f", file));
    must_ok(txn->commit());
  }
  std::string deep;
  for (int i = 0; i < kDepth; ++i)
    deep += "/d";
  deep += "/f";
  EXPECT_EQ(paths(must(fs->status())), std::vector<std::string>{deep + " added"});
  const Hash c1 = do_commit();
  EXPECT_TRUE(must(fs->status()).empty());
  must_ok(fs->create_branch("side"));
  must_ok(fs->checkout("side"));
  EXPECT_TRUE(must(fs->status()).empty());
  EXPECT_EQ(must(fs->diff(c1.to_hex(), "side")).size(), 0u);
  EXPECT_EQ(must(fs->diff_file(c1.to_hex(), "side", deep)), "");

  // Both sides change the deepest file: the merge descends all the way and lands clean.
  write(deep, "a\nb\nc\n");
  const Hash s1 = do_commit();
  must_ok(fs->checkout("main"));
  EXPECT_EQ(must(fs->merge(s1, "t", "m")).kind, MergeOutcome::Kind::FastForward);
  write(deep, "a\nb\nC\n");
  do_commit();
  must_ok(fs->checkout("side"));
  write(deep, "A\nb\nc\n");
  do_commit();
  const MergeOutcome o = must(fs->merge(*must(fs->branch_head("main")), "t", "m"));
  EXPECT_EQ(o.kind, MergeOutcome::Kind::Merged);
  EXPECT_EQ(must(fs->read(deep)).view(), "A\nb\nC\n");
  EXPECT_EQ(paths(must(fs->diff("main", "side"))), std::vector<std::string>{deep + " modified"});
}

// Replacing the working tree (a checkout, a fast-forward merge) discards uncommitted edits and
// untracked files. While trash is on, each regular file whose body would be lost goes to the
// trash in the replacement's transaction and restores byte for byte; with trash off nothing is
// kept.
class KeptOnReplace : public History {};

TEST_P(KeptOnReplace, DiscardedBodiesGoToTheTrash) {
  ActorInit init;
  init.display_name = "restorer";
  const WriteCtx restorer{must(fs->create_actor(init)), std::nullopt, std::nullopt};
  write("/f", "body");
  write("/same", "same");
  must(fs->mkdir_p("/d"));
  write("/d/g", "g");
  const Hash c1 = do_commit();
  must_ok(fs->create_branch("other"));
  must_ok(fs->checkout("other"));
  write("/match", "m");
  const Hash c2 = do_commit();
  must_ok(fs->checkout("main"));

  auto sink = std::make_shared<log::CaptureSink>();
  log::set_sink(sink);
  struct Case {
    const char* name;
    std::function<Result<void>()> replace;
  };
  const std::vector<Case> cases = {
      {"checkout", [&] { return fs->checkout("other"); }},
      {"fast-forward merge",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const MergeOutcome o, fs->merge(c2, "t", "m"));
         if (o.kind == MergeOutcome::Kind::FastForward) return {};
         return VantrelError::InvalidArgument("not a fast-forward");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string binary("\xff\x00\x01 not text", 12);
    write("/f", "edited");            // changed since the commit being left
    write("/stray", binary);          // not in it
    write("/d/new", "new");           // not in it, below a directory
    write("/untracked-empty", "");    // not in it, no body at all
    write("/match", "m");             // not in it, but the new tree holds the same body there
    must(fs->symlink("f", "/link"));  // links and directories are not bodies
    must(fs->mkdir_p("/empty-dir"));
    must_ok(fs->set_trash_retention(3600));
    // A replacement that fails after the bodies were recorded keeps none of them.
    hooked->txn_fault = [](std::string_view op) -> Result<void> {
      if (op != "remove_dentry_if") return {};
      return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "killed");
    };
    EXPECT_FALSE(c.replace().ok());
    hooked->txn_fault = nullptr;
    EXPECT_TRUE(must(fs->meta->list_trash()).empty());
    EXPECT_EQ(must(fs->read("/f")).view(), "edited");
    sink->clear();
    must_ok(c.replace());
    EXPECT_EQ(must(fs->read("/f")).view(), "body");
    std::map<std::string, TrashEntry> kept;
    for (TrashEntry& e : must(fs->meta->list_trash()))
      kept.emplace(e.path, std::move(e));
    std::vector<std::string> kept_paths;
    for (const auto& [path, e] : kept)
      kept_paths.push_back(path);
    EXPECT_EQ(kept_paths, (std::vector<std::string>{"/d/new", "/f", "/stray", "/untracked-empty"}));
    bool logged = false;
    for (const log::Event& e : sink->events()) {
      if (e.field("kept") != nullptr) logged = e.field("kept")->text() == "4";
    }
    EXPECT_TRUE(logged);

    // Each comes back byte for byte where nothing stands in its way.
    must_ok(fs->remove("/f"));
    const std::map<std::string, std::string> bodies = {
        {"/f", "edited"}, {"/stray", binary}, {"/d/new", "new"}, {"/untracked-empty", ""}};
    for (const auto& [path, body] : bodies) {
      EXPECT_EQ(must(fs->restore_trash(kept.at(path).id, restorer)), path);
      EXPECT_EQ(std::string(must(fs->read(path)).view()), body) << path;
    }

    // With trash off nothing is kept.
    must_ok(fs->set_trash_retention(std::nullopt));
    must_ok(fs->checkout("main"));
    must_ok(fs->meta->set_ref("main", c1.to_hex()));
    must_ok(fs->checkout("main"));
    EXPECT_TRUE(must(fs->meta->list_trash()).empty());
  }
  log::set_sink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Stores, History, ::testing::Values(StoreKind::Local, StoreKind::Memory),
                         store_name);
INSTANTIATE_TEST_SUITE_P(Stores, KeptOnReplace,
                         ::testing::Values(StoreKind::Memory, StoreKind::Postgres), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, CheckoutRace,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres), store_name);
INSTANTIATE_TEST_SUITE_P(Stores, DeepHistory, ::testing::Values(StoreKind::Memory), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
