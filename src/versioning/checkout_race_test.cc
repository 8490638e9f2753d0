// A checkout, a commit and the writers beside them, each race staged at a fixed point with the
// fixture's hooks, on both metadata stores: no entry outlives its inode, no acknowledged body is
// lost uncaptured, HEAD and the working tree move together, and a checkout finishes while others
// keep writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/engine.h"
#include "testing/versioning_test_util.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

class CheckoutBeside : public VersioningTest {
 protected:
  void write(std::string_view path, std::string_view body) {
    must_ok(fs->write(path, bytes_of(body)));
  }
  std::string read(std::string_view path) { return std::string(must(fs->read(path)).view()); }

  // main gets the files of `main_files`; branch `other` is main with `other_files` written over
  // it. The workspace is left on main. Returns other's root tree.
  Hash two_branches(const std::vector<std::pair<std::string, std::string>>& main_files,
                    const std::vector<std::pair<std::string, std::string>>& other_files) {
    for (const auto& [path, body] : main_files) {
      const std::size_t cut = path.rfind('/');
      if (cut > 0) must(fs->mkdir_p(path.substr(0, cut)));
      write(path, body);
    }
    must(fs->commit("t", "main"));
    must_ok(fs->create_branch("other"));
    must_ok(fs->checkout("other"));
    for (const auto& [path, body] : other_files) {
      const std::size_t cut = path.rfind('/');
      if (cut > 0) must(fs->mkdir_p(path.substr(0, cut)));
      write(path, body);
    }
    const Hash other = must(fs->commit("t", "other"));
    must_ok(fs->checkout("main"));
    return must(fs->commit_at(other)).tree;
  }

  Hash tree_of(std::string_view branch) {
    return must(fs->commit_at(*Hash::from_hex(*ref(branch)))).tree;
  }

  // The address of the tree of directory `name` in the root tree `root`.
  Hash subtree(const Hash& root, std::string_view name) {
    for (const TreeEntry& e : must(fs->load_tree_opt(root)).entries)
      if (e.name == name) return e.hash;
    ADD_FAILURE() << "no entry " << name;
    return Hash();
  }

  // Runs `race` once, when the content store is first asked for the object `at` (planning reads a
  // directory's tree right after listing the directory).
  void on_get(const Hash& at, std::function<void()> race) {
    auto fired = std::make_shared<bool>(false);  // the store may call copies of the hook
    faulty->set_hook([at, race, fired](Op op, const Hash* hash) {
      if (op != Op::Get || *fired || !hash || *hash != at) return;
      *fired = true;
      race();
    });
  }

  // Runs `race` each time the content store is asked for the object `at`.
  void on_get_every(const Hash& at, std::function<void()> race) {
    faulty->set_hook([at, race](Op op, const Hash* hash) {
      if (op == Op::Get && hash && *hash == at) race();
    });
  }

  // Entries that name no inode, and inodes no entry names (the root aside).
  std::string dangling() {
    return raw().scalar(
        "SELECT COUNT(*) FROM dentry d LEFT JOIN inode i ON i.ino = d.ino WHERE i.ino IS NULL");
  }
  std::string orphans() {
    return raw().scalar(
        fmt("SELECT COUNT(*) FROM inode i WHERE i.ino <> {} AND NOT EXISTS "
            "(SELECT 1 FROM dentry d WHERE d.ino = i.ino)",
            fs->root));
  }

  std::vector<Hash> trashed_bodies(std::string_view path) {
    std::vector<Hash> out;
    for (const TrashEntry& e : must(fs->meta->list_trash()))
      if (e.path == path && e.content_hash) out.push_back(*e.content_hash);
    return out;
  }

  // Checks out main or other, whichever HEAD (`head`) does not name; `switching` holds while it
  // runs, so hooks the checkout itself meets stay out of it.
  void switch_from(const std::optional<std::string>& head) {
    switching = true;
    ++switches;
    must_ok(fs->checkout(head == "ref:main" ? "other" : "main"));
    switching = false;
  }
  bool switching = false;
  int switches = 0;
};

// A hard link made between the planning and the transaction: the replaced file's inode stays
// while the new name holds it, so the attempt plans again and sees the name.
TEST_P(CheckoutBeside, AHardLinkMadeMeanwhileNeverDangles) {
  const Hash other = two_branches({{"/hot", "main"}, {"/keep/k", "k"}}, {{"/hot", "other"}});
  on_get(subtree(other, "keep"), [&] {
    must(engine::vfs_link(*fs, must(fs->stat("/hot")).ino, must(fs->stat("/keep")).ino, "alias"));
  });
  must_ok(fs->checkout("other"));
  faulty->set_hook(nullptr);
  EXPECT_EQ(dangling(), "0");
  EXPECT_EQ(orphans(), "0");
  EXPECT_EQ(read("/hot"), "other");
  EXPECT_EQ(read("/keep/k"), "k");
  EXPECT_TRUE(must(fs->status()).empty());
}

// A write in place between the planning and the transaction is not discarded unseen: the attempt
// plans again, and the body it then discards is kept in the trash.
TEST_P(CheckoutBeside, AWriteInPlaceMeanwhileIsCaptured) {
  const Hash other = two_branches({{"/hot", "main"}}, {{"/hot", "other"}});
  must_ok(fs->set_trash_retention(3600));
  const std::int64_t ino = must(fs->stat("/hot")).ino;
  std::optional<Hash> acked;
  on_get(other, [&] {
    write("/hot", "acknowledged");
    const Inode now = must(fs->stat("/hot"));
    ASSERT_EQ(now.ino, ino);  // in place
    acked = now.content;
  });
  must_ok(fs->checkout("other"));
  faulty->set_hook(nullptr);
  ASSERT_TRUE(acked.has_value());
  EXPECT_EQ(read("/hot"), "other");
  EXPECT_EQ(trashed_bodies("/hot"), std::vector<Hash>{*acked});
}

// A checkout that lands while a commit walks the working tree: the commit never records the
// other branch's tree (or a mix of both) on the branch it read; it is made again on the branch
// HEAD names now.
TEST_P(CheckoutBeside, ACommitNeverRecordsAnotherBranchsTree) {
  two_branches({{"/d1/x", "m1"}, {"/d2/y", "m2"}}, {{"/d1/x", "o1"}, {"/d2/y", "o2"}});
  const std::string main_before = *ref("main");
  const std::string other_before = *ref("other");
  const Hash other_tree = tree_of("other");
  // The walk stores d1's tree before it lists d2.
  bool fired = false;
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put || fired) return;
    fired = true;
    must_ok(fs->checkout("other"));
  });
  const Hash made = must(fs->commit("t", "racing"));
  faulty->set_hook(nullptr);
  ASSERT_TRUE(fired);
  EXPECT_EQ(*ref("main"), main_before);
  EXPECT_EQ(*ref("HEAD"), "ref:other");
  EXPECT_EQ(*ref("other"), made.to_hex());
  const Commit c = must(fs->commit_at(made));
  EXPECT_EQ(c.tree, other_tree);
  EXPECT_EQ(c.parents, std::vector<Hash>{*Hash::from_hex(other_before)});
}

// Two checkouts at once, the first planning no change: HEAD never names one branch while the tree
// holds the other.
TEST_P(CheckoutBeside, HeadAndTreeMoveTogether) {
  two_branches({{"/a", "main"}}, {{"/a", "other"}});
  must_ok(fs->create_branch("same"));  // main's commit: nothing to change
  on_get(tree_of("same"), [&] { must_ok(fs->checkout("other")); });
  must_ok(fs->checkout("same"));
  faulty->set_hook(nullptr);
  EXPECT_EQ(*ref("HEAD"), "ref:same");
  EXPECT_EQ(read("/a"), "main");
  EXPECT_TRUE(must(fs->status()).empty());
}

// A name created where the checkout creates one makes it plan again, not fail.
TEST_P(CheckoutBeside, ANameCreatedMeanwhileMeansPlanAgain) {
  const Hash other = two_branches({{"/a", "a"}}, {{"/e/f", "f"}, {"/g", "g"}});
  on_get(other, [&] {
    must(fs->mkdir_p("/e"));
    write("/g", "mine");
  });
  must_ok(fs->checkout("other"));
  faulty->set_hook(nullptr);
  EXPECT_EQ(read("/e/f"), "f");
  EXPECT_EQ(read("/g"), "g");
  EXPECT_TRUE(must(fs->status()).empty());
}

// A write whose file a checkout replaces after the write looked it up lands on the new file.
TEST_P(CheckoutBeside, AWriteLandsAfterACheckoutThatReplacedItsFile) {
  two_branches({{"/hot", "main"}}, {{"/hot", "other"}});
  ActorInit actor;
  actor.display_name = "writer";
  const WriteCtx ctx{must(fs->create_actor(actor)), std::nullopt, std::nullopt};
  struct Writer {
    const char* name;
    std::function<Result<void>(std::string_view)> write;
  };
  const std::vector<Writer> writers = {
      {"write", [&](std::string_view body) { return fs->write("/hot", bytes_of(body)); }},
      {"write_as",
       [&](std::string_view body) { return fs->write_as(ctx, "/hot", bytes_of(body)); }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.name);
    must_ok(fs->checkout("main"));
    bool fired = false;
    hooked->on_lookup = [&](std::int64_t parent,
                            std::string_view name) -> Result<std::optional<std::int64_t>> {
      auto found = hooked->inner->lookup(parent, name);
      if (!fired && name == "hot") {
        fired = true;
        must_ok(fs->checkout("other"));
      }
      return found;
    };
    const Result<void> written = w.write(w.name);
    hooked->on_lookup = nullptr;
    ASSERT_TRUE(fired);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(read("/hot"), w.name);
    EXPECT_EQ(*ref("HEAD"), "ref:other");
    EXPECT_EQ(dangling(), "0");
  }
}

// A writer that changes the file a checkout replaces during every planning: after its optimistic
// attempts the checkout lands where writers cannot interleave, and completes, fetching nothing
// from the content store and planning nothing while that transaction is open (the attempts
// before fetched it; the last plan is made just before it opens and checked in it).
// Each write it discarded is in the trash; the write that waited lands after it.
TEST_P(CheckoutBeside, ACheckoutFinishesWhileAWriterKeepsWriting) {
  const Hash other = two_branches({{"/hot", "main"}, {"/cold", "c"}}, {{"/hot", "other"}});
  must_ok(fs->set_trash_retention(3600));
  std::vector<Hash> acked;
  std::atomic<int> fetched_inside{0};
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Get) return;
    if (hooked->exclusive_open > 0) ++fetched_inside;
    if (hash && *hash == other && hooked->exclusive_begins == 0) {
      write("/hot", fmt("w{}", acked.size()));
      acked.push_back(*must(fs->stat("/hot")).content);
    }
  });
  // The working tree's listings inside the exclusive transaction: planned before it, the
  // checkout holds writers only while it lands.
  std::atomic<int> listed_inside{0};
  hooked->txn_fault = [&](std::string_view op) -> Result<void> {
    if (op == "list_dir" && hooked->exclusive_open > 0) ++listed_inside;
    return {};
  };
  // Once the exclusive transaction is open: it cannot land before the checkout does.
  std::thread late;
  std::atomic<bool> started{false};
  Result<void> late_written = VantrelError::InvalidArgument("not run");
  hooked->after_begin = [&] {
    if (hooked->exclusive_begins == 0 || started.exchange(true)) return;
    late = std::thread([&] { late_written = fs->write("/hot", bytes_of("late")); });
  };
  const Result<void> done = fs->checkout("other");
  if (late.joinable()) late.join();
  faulty->set_hook(nullptr);
  hooked->after_begin = nullptr;
  hooked->txn_fault = nullptr;
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_GE(hooked->exclusive_begins, 1);
  EXPECT_EQ(fetched_inside.load(), 0);
  EXPECT_EQ(listed_inside.load(), 0);
  ASSERT_TRUE(late_written.ok()) << late_written.error().message();
  EXPECT_EQ(*ref("HEAD"), "ref:other");
  EXPECT_EQ(read("/hot"), "late");
  EXPECT_EQ(read("/cold"), "c");
  ASSERT_FALSE(acked.empty());
  // The body the exclusive attempt discarded is the last acknowledged one.
  const std::vector<Hash> kept = trashed_bodies("/hot");
  EXPECT_NE(std::find(kept.begin(), kept.end(), acked.back()), kept.end());
  EXPECT_EQ(dangling(), "0");
  EXPECT_EQ(orphans(), "0");
}

// Merges and resync's branch checkout beside a writer that changes the file they replace during
// every planning: they take the checkout's exclusive road after their optimistic attempts and
// land, fetching and planning nothing while the exclusive transaction is open.
TEST_P(CheckoutBeside, MergesFinishWhileAWriterKeepsWriting) {
  const Hash other_tree =
      two_branches({{"/hot", "main"}, {"/a", "a"}, {"/keep/k", "k"}}, {{"/hot", "other"}});
  const Hash forked = *Hash::from_hex(*ref("main"));
  const Hash theirs = *Hash::from_hex(*ref("other"));
  write("/a", "a2");
  const Hash ahead = must(fs->commit("t", "main moves on"));
  // Only planning reads it: it is the same on every side, so no merge of trees opens it.
  const Hash keep = subtree(other_tree, "keep");

  struct Case {
    const char* name;
    Hash main_at;   // where main is when the call starts
    std::string a;  // /a afterwards
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases = {
      {"fast-forward", forked, "a",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const MergeOutcome m, fs->merge(theirs, "t", "m"));
         EXPECT_EQ(m.kind, MergeOutcome::Kind::FastForward);
         return {};
       }},
      {"two parents", ahead, "a2",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const MergeOutcome m, fs->merge(theirs, "t", "m"));
         EXPECT_EQ(m.kind, MergeOutcome::Kind::Merged);
         return {};
       }},
      {"resync's branch checkout", ahead, "a",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const bool moved, fs->cas_branch_checkout("main", ahead, theirs));
         EXPECT_TRUE(moved);
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ref("main", c.main_at.to_hex());
    must_ok(fs->checkout("main"));
    hooked->exclusive_begins = 0;
    int writes = 0;
    std::atomic<int> fetched_inside{0};
    faulty->set_hook([&](Op op, const Hash* hash) {
      if (op != Op::Get) return;
      if (hooked->exclusive_open > 0) ++fetched_inside;
      if (hash && *hash == keep && hooked->exclusive_begins == 0) {
        write("/hot", fmt("w{}", writes++));
      }
    });
    std::atomic<int> listed_inside{0};
    hooked->txn_fault = [&](std::string_view op) -> Result<void> {
      if (op == "list_dir" && hooked->exclusive_open > 0) ++listed_inside;
      return {};
    };
    const Result<void> done = c.run();
    faulty->set_hook(nullptr);
    hooked->txn_fault = nullptr;
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_GE(writes, 2);
    EXPECT_GE(hooked->exclusive_begins, 1);
    EXPECT_EQ(fetched_inside.load(), 0);
    EXPECT_EQ(listed_inside.load(), 0);
    EXPECT_EQ(read("/hot"), "other");
    EXPECT_EQ(read("/a"), c.a);
    EXPECT_EQ(*ref("HEAD"), "ref:main");
    EXPECT_TRUE(must(fs->status()).empty());
    EXPECT_EQ(dangling(), "0");
    EXPECT_EQ(orphans(), "0");
  }
}

// A writer removes a directory that a checkout or a fast-forward keeps and adds a file to, after
// the planning listed it: the attempt plans again and puts the directory back whole.
TEST_P(CheckoutBeside, AKeptDirectoryRemovedMeanwhileMeansPlanAgain) {
  const Hash other_tree = two_branches({{"/d/x", "x"}, {"/a", "a"}}, {{"/d/y", "y"}});
  const Hash theirs = *Hash::from_hex(*ref("other"));
  const Hash d = subtree(other_tree, "d");
  struct Case {
    const char* name;
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases = {
      {"checkout", [&] { return fs->checkout("other"); }},
      {"fast-forward",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(const MergeOutcome m, fs->merge(theirs, "t", "m"));
         EXPECT_EQ(m.kind, MergeOutcome::Kind::FastForward);
         return {};
       }},
  };
  const std::string main_at = *ref("main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_ref("main", main_at);
    must_ok(fs->checkout("main"));
    on_get(d, [&] {
      must_ok(fs->remove("/d/x"));
      must_ok(fs->rmdir("/d"));
    });
    const Result<void> done = c.run();
    faulty->set_hook(nullptr);
    ASSERT_TRUE(done.ok()) << done.error().message();
    EXPECT_EQ(read("/d/x"), "x");
    EXPECT_EQ(read("/d/y"), "y");
    EXPECT_EQ(read("/a"), "a");
    EXPECT_TRUE(must(fs->status()).empty());
    EXPECT_EQ(dangling(), "0");
  }
}

// Another checkout lands just before each exclusive transaction of a checkout begins: the plan
// made outside loses to it at its landing, and the transaction after reads the generation, the
// branch and HEAD inside itself, so it lands.
TEST_P(CheckoutBeside, AnExclusiveCheckoutCannotLoseToAnotherCheckout) {
  const Hash other = two_branches({{"/hot", "main"}}, {{"/hot", "other"}});
  int writes = 0;
  on_get_every(other, [&] {
    if (hooked->exclusive_begins == 0) write("/hot", fmt("w{}", writes++));
  });
  int switched = 0;
  hooked->before_begin = [&](bool exclusive) {
    if (!exclusive) return;
    ++switched;
    must_ok(fs->checkout("main"));
  };
  const Result<void> done = fs->checkout("other");
  hooked->before_begin = nullptr;
  faulty->set_hook(nullptr);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(switched, 2);
  EXPECT_EQ(*ref("HEAD"), "ref:other");
  EXPECT_EQ(read("/hot"), "other");
  EXPECT_TRUE(must(fs->status()).empty());
}

// Writes that land between the plan an exclusive attempt makes outside its transaction and that
// transaction: its landing checks them as an optimistic landing does, and plans again inside
// rather than drop or resurrect what they did. Each road (a checkout, a fast-forward merge,
// resync's branch checkout) loses its optimistic attempts first, then meets each write.
TEST_P(CheckoutBeside, WritesBeforeAnExclusiveLandingAreNeverLostOrUndone) {
  two_branches({{"/hot", "main"}, {"/gone/x", "x"}, {"/keep/k", "k"}},
               {{"/hot", "other"}, {"/keep/new", "n"}, {"/fresh/f", "f"}});
  must_ok(fs->checkout("other"));
  must_ok(fs->remove("/gone/x"));
  must_ok(fs->rmdir("/gone"));
  const Hash other = must(fs->commit("t", "other without gone"));
  must_ok(fs->checkout("main"));
  const Hash start = *Hash::from_hex(*ref("main"));
  must_ok(fs->set_trash_retention(3600));

  struct Case {
    const char* name;
    const char* written;  // the path a body is written at, kept in the trash once discarded
    std::function<void(const std::string& body)> race;
  };
  const std::vector<Case> cases = {
      {"the replaced file written", "/hot", [&](const std::string& b) { write("/hot", b); }},
      {"a file made in a removed directory", "/gone/z",
       [&](const std::string& b) { write("/gone/z", b); }},
      {"a kept file moved into a removed directory", nullptr,
       [&](const std::string&) { must_ok(fs->rename("/keep/k", "/gone/k")); }},
      {"a removed file moved into a kept directory", nullptr,
       [&](const std::string&) { must_ok(fs->rename("/gone/x", "/keep/x")); }},
      {"a file at the name of a directory the update makes", "/fresh",
       [&](const std::string& b) { write("/fresh", b); }},
      {"the directory the update adds to removed", nullptr,
       [&](const std::string&) {
         must_ok(fs->remove("/keep/k"));
         must_ok(fs->rmdir("/keep"));
       }},
  };
  enum class Road { Checkout, FastForward, BranchCheckout };
  int round = 0;
  for (const Road road : {Road::Checkout, Road::FastForward, Road::BranchCheckout}) {
    for (const Case& c : cases) {
      const std::string branch = fmt("b{}", round);
      const std::string body = fmt("written in round {}", round++);
      SCOPED_TRACE(fmt("{}: {}", branch, c.name));
      must_ok(fs->checkout("main"));
      must_ok(fs->create_branch(branch));
      must_ok(fs->checkout(branch));
      // Every optimistic landing loses; the write lands just before the first exclusive
      // transaction, after the plan made outside it.
      bool racing = false, raced = false, exclusive = false;
      std::optional<Hash> acked;
      hooked->before_begin = [&](bool excl) {
        if (racing) return;
        exclusive = excl;
        if (!excl || raced) return;
        raced = racing = true;
        c.race(body);
        if (c.written) acked = must(fs->stat(c.written)).content;
        racing = false;
      };
      hooked->txn_fault = [&](std::string_view op) -> Result<void> {
        if (racing || exclusive || op != "cas_ref") return {};
        return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata, "lost");
      };
      Result<void> done;
      switch (road) {
        case Road::Checkout:
          done = fs->checkout("other");
          break;
        case Road::FastForward: {
          const Result<MergeOutcome> merged = fs->merge(other, "t", "m");
          if (!merged.ok()) done = merged.error();
          break;
        }
        case Road::BranchCheckout: {
          const Result<bool> swapped = fs->cas_branch_checkout(branch, start, other);
          if (!swapped.ok())
            done = swapped.error();
          else
            EXPECT_TRUE(*swapped);
          break;
        }
      }
      hooked->before_begin = nullptr;
      hooked->txn_fault = nullptr;
      ASSERT_TRUE(done.ok()) << done.error().message();
      EXPECT_TRUE(raced);
      EXPECT_EQ(*ref("HEAD"), road == Road::Checkout ? "ref:other" : "ref:" + branch);
      EXPECT_TRUE(must(fs->status()).empty());
      EXPECT_EQ(dangling(), "0");
      EXPECT_EQ(orphans(), "0");
      EXPECT_EQ(read("/hot"), "other");
      EXPECT_EQ(read("/keep/k"), "k");
      EXPECT_EQ(read("/keep/new"), "n");
      EXPECT_EQ(read("/fresh/f"), "f");
      // What the update discarded of a write is in the trash (resync's checkout keeps none).
      if (c.written && road != Road::BranchCheckout) {
        ASSERT_TRUE(acked.has_value());
        const std::vector<Hash> kept = trashed_bodies(c.written);
        EXPECT_NE(std::find(kept.begin(), kept.end(), *acked), kept.end());
      }
    }
  }
}

// A commit lands on the branch (through another handle) while a checkout of it is planned: the
// checkout plans again and checks out the new commit, as it would after that commit.
TEST_P(CheckoutBeside, ACheckoutOfABranchACommitJustMovedChecksItOut) {
  two_branches({{"/f", "one"}}, {{"/f", "two"}});
  const Hash tip = *Hash::from_hex(*ref("other"));
  auto other_meta = open_again();
  Fs other(other_meta, base, clock, std::make_shared<AclCache>(), kRootIno);
  on_get(tip, [&] {
    must_ok(other.checkout("other"));
    must_ok(other.write("/f", bytes_of("three")));
    must(other.commit("other", "racing"));
    must_ok(other.checkout("main"));
  });
  const Result<void> done = fs->checkout("other");
  faulty->set_hook(nullptr);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_NE(*ref("other"), tip.to_hex());
  EXPECT_EQ(*ref("HEAD"), "ref:other");
  EXPECT_EQ(read("/f"), "three");
  EXPECT_TRUE(must(fs->status()).empty());
}

// A commit reads HEAD once per attempt: checkouts switching HEAD after every read of it never
// pair one branch with another's commit, and the commit lands, on the branch HEAD names then,
// after that branch's tip.
TEST_P(CheckoutBeside, ACommitReadsHeadOnceWhileSwitchesLand) {
  two_branches({{"/a", "main"}}, {{"/a", "other"}});
  const std::map<std::string, std::string> tips = {{"main", *ref("main")},
                                                   {"other", *ref("other")}};
  hooked->on_get_ref = [&](std::string_view name, const std::optional<std::string>& value) {
    if (switching || name != "HEAD" || switches == 8) return;
    switch_from(value);
  };
  const Result<Hash> made = fs->commit("t", "racing");
  hooked->on_get_ref = nullptr;
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_GE(switches, 1);
  const std::string head = *ref("HEAD");
  const std::string branch = head.substr(4);
  EXPECT_EQ(*ref(branch), made->to_hex());
  const Commit c = must(fs->commit_at(*made));
  EXPECT_EQ(c.parents, std::vector<Hash>{*Hash::from_hex(tips.at(branch))});
  EXPECT_EQ(c.tree, must(fs->commit_at(*Hash::from_hex(tips.at(branch)))).tree);
  EXPECT_EQ(read("/a"), branch);
  EXPECT_TRUE(must(fs->status()).empty());
}

// Checkouts landing while each optimistic attempt of a commit walks the tree: the commit walks it
// inside an exclusive transaction and lands on the branch HEAD names.
TEST_P(CheckoutBeside, ACommitFinishesWhileCheckoutsKeepLanding) {
  two_branches({{"/d1/x", "m1"}, {"/d2/y", "m2"}}, {{"/d1/x", "o1"}, {"/d2/y", "o2"}});
  write("/d1/x", "edited");
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put || switching || hooked->exclusive_begins > 0) return;
    switch_from(ref("HEAD"));
  });
  const Result<Hash> made = fs->commit("t", "racing");
  faulty->set_hook(nullptr);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_GE(switches, 2);
  EXPECT_GE(hooked->exclusive_begins, 1);
  const std::string branch = ref("HEAD")->substr(4);
  EXPECT_EQ(*ref(branch), made->to_hex());
  EXPECT_TRUE(must(fs->status()).empty());
}

// A commit that lost its optimistic attempts to checkouts walks the working tree and stores its
// trees before its exclusive transaction: that transaction holds every writer (on SQLite, of the
// whole file), so it only lands what was walked, neither walking again nor putting anything.
TEST_P(CheckoutBeside, AnExclusiveCommitWalksAndStoresBeforeItsTransaction) {
  two_branches({{"/d1/x", "m1"}, {"/d2/y", "m2"}}, {{"/d1/x", "o1"}, {"/d2/y", "o2"}});
  write("/d1/x", "edited");
  bool armed = true;  // one switch per attempt, rearmed when the attempt's landing begins
  int puts_inside = 0;
  int walked_inside = 0;
  hooked->before_begin = [&](bool) {
    if (!switching) armed = true;
  };
  hooked->txn_fault = [&](std::string_view op) -> Result<void> {
    if (!switching && (op == "list_dir" || op == "get_inodes" || op == "get_symlink"))
      ++walked_inside;
    return {};
  };
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put) return;
    if (hooked->exclusive_open > 0) ++puts_inside;
    // Each optimistic attempt loses to a checkout landing while it walks.
    if (switching || !armed || hooked->exclusive_begins > 0 || switches == 2) return;
    armed = false;
    switch_from(ref("HEAD"));
  });
  const Result<Hash> made = fs->commit("t", "racing");
  faulty->set_hook(nullptr);
  hooked->before_begin = nullptr;
  hooked->txn_fault = nullptr;
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(hooked->exclusive_begins, 1);
  EXPECT_EQ(puts_inside, 0);
  EXPECT_EQ(walked_inside, 0);
  EXPECT_EQ(must(fs->load_tree_opt(tree_of(ref("HEAD")->substr(4)))).entries.size(), 2u);
  const std::string branch = ref("HEAD")->substr(4);
  EXPECT_EQ(*ref(branch), made->to_hex());
  EXPECT_TRUE(must(fs->status()).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, CheckoutBeside,
                         ::testing::Values(StoreKind::Memory, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
