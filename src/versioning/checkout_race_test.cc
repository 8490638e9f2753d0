// A checkout, a commit and the writers beside them, each race staged at a fixed point with the
// fixture's hooks, on both metadata stores: no entry outlives its inode, no acknowledged body is
// lost uncaptured, HEAD and the working tree move together, and a checkout finishes while others
// keep writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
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
// attempts the checkout plans and applies where writers cannot interleave, and completes. Each
// write it discarded is in the trash; the write that waited lands after it.
TEST_P(CheckoutBeside, ACheckoutFinishesWhileAWriterKeepsWriting) {
  const Hash other = two_branches({{"/hot", "main"}, {"/cold", "c"}}, {{"/hot", "other"}});
  must_ok(fs->set_trash_retention(3600));
  std::vector<Hash> acked;
  std::thread late;
  Result<void> late_written = VantrelError::InvalidArgument("not run");
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Get || !hash || *hash != other) return;
    if (hooked->exclusive_begins == 0) {
      write("/hot", fmt("w{}", acked.size()));
      acked.push_back(*must(fs->stat("/hot")).content);
    } else if (!late.joinable()) {
      // It cannot land before the checkout does.
      late = std::thread([&] { late_written = fs->write("/hot", bytes_of("late")); });
    }
  });
  const Result<void> done = fs->checkout("other");
  if (late.joinable()) late.join();
  faulty->set_hook(nullptr);
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_GE(hooked->exclusive_begins, 1);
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

INSTANTIATE_TEST_SUITE_P(Stores, CheckoutBeside,
                         ::testing::Values(StoreKind::Memory, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
