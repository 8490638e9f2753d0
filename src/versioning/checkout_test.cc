// Checkout and fast-forward merge change only what differs: each is checked against a from-scratch
// materialisation of the same tree, over working trees in many states, on both metadata stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/engine.h"
#include "testing/versioning_test_util.h"
#include "versioning/history.h"

namespace vantrel::versioning_testing {
namespace {

// One path of the working tree as the checks see it.
struct Node {
  std::int64_t ino = 0;
  InodeKind kind = InodeKind::File;
  std::uint32_t mode = 0;
  std::int64_t nlink = 0;
  std::uint64_t size = 0;
  std::optional<Hash> content;
  std::string target;
  std::int64_t mtime = 0;

  // What a materialisation decides: everything but the inode number and the times. An empty
  // file kept as it was written has no content, one created from a tree the empty body's
  // address: the same body.
  bool same_shape(const Node& o, const Hash& empty) const {
    return kind == o.kind && mode == o.mode && nlink == o.nlink && size == o.size &&
           (kind != InodeKind::File || content.value_or(empty) == o.content.value_or(empty)) &&
           target == o.target;
  }
};
using Snapshot = std::map<std::string, Node>;

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [path, n] : s) {
    out += fmt("{} kind={} mode={:o} nlink={} size={} body={} target={}\n", path,
               static_cast<int>(n.kind), n.mode, n.nlink, n.size,
               n.content ? n.content->to_hex().substr(0, 8) : "-", n.target);
  }
  return out;
}

class Checkout : public VersioningTest {
 protected:
  void write(std::string_view path, std::string_view body) {
    must_ok(fs->write(path, bytes_of(body)));
  }

  Snapshot snapshot() {
    Snapshot out;
    std::vector<std::pair<std::string, std::int64_t>> stack{{"", fs->root}};
    while (!stack.empty()) {
      auto [dir, ino] = stack.back();
      stack.pop_back();
      for (const DirEntry& e : must(fs->meta->list_dir(ino))) {
        const std::string path = dir + "/" + e.name;
        const Inode inode = must(fs->meta->get_inode(e.ino)).value();
        Node n{inode.ino, inode.kind, inode.mode, inode.nlink, inode.size, inode.content, "", 0};
        n.mtime = inode.mtime;
        if (inode.kind == InodeKind::Symlink) n.target = must(fs->meta->get_symlink(e.ino)).value();
        if (inode.kind == InodeKind::Dir) stack.emplace_back(path, e.ino);
        out.emplace(path, n);
      }
    }
    return out;
  }

  // Every directory's times set far in the past, so a stamp shows.
  void age_directories() {
    const Snapshot now = snapshot();
    auto txn = must(fs->meta->begin());
    must_ok(txn->set_times(fs->root, 1000));
    for (const auto& [path, n] : now)
      if (n.kind == InodeKind::Dir) must_ok(txn->set_times(n.ino, 1000));
    must_ok(txn->commit());
  }

  void empty_trash() {
    for (const TrashEntry& e : must(fs->meta->list_trash()))
      must(fs->meta->delete_trash(e.id));
  }
};

// Whether an entry must keep its inode: it and every directory above it keep their kind, and a
// file or link also its mode and body (a hard link never: the tree's paths become separate files).
bool must_keep(const std::string& path, const Snapshot& before, const Snapshot& after) {
  for (std::size_t cut = path.find('/', 1);; cut = path.find('/', cut + 1)) {
    const std::string prefix = path.substr(0, cut);
    const auto b = before.find(prefix);
    const auto a = after.find(prefix);
    if (b == before.end() || a == after.end() || b->second.kind != a->second.kind) return false;
    if (cut == std::string::npos) break;
  }
  const Node& b = before.at(path);
  const Node& a = after.at(path);
  if (b.kind == InodeKind::Dir) return true;
  return b.nlink == 1 && b.mode == a.mode && b.content == a.content && b.target == a.target;
}

TEST_P(Checkout, OnlyWhatDiffersChanges) {
  // main: the tree being left. other: one file changed, one added below a new directory, one
  // removed, and a directory that becomes a file.
  write("/a", "a");
  write("/same", "same");
  must(fs->mkdir_p("/d/sub"));
  write("/d/x", "x");
  write("/d/sub/y", "y");
  must(fs->symlink("a", "/ln"));
  must(fs->mkdir_p("/swap"));
  write("/swap/in", "in");
  write("/old", "old");
  const Hash left = must(fs->commit("t", "left"));
  must_ok(fs->create_branch("other"));
  must_ok(fs->checkout("other"));
  write("/d/x", "x2");
  must_ok(fs->remove("/old"));
  must_ok(fs->remove("/swap/in"));
  must_ok(fs->rmdir("/swap"));
  write("/swap", "now a file");
  must(fs->mkdir_p("/new"));
  write("/new/n", "n");
  const Hash right = must(fs->commit("t", "right"));
  const Hash left_tree = must(fs->commit_at(left)).tree;
  const Hash right_tree = must(fs->commit_at(right)).tree;

  must_ok(fs->replace_working_tree(right_tree));
  const Snapshot scratch = snapshot();
  const Hash empty = must(fs->store_empty_manifest());

  struct Case {
    const char* name;
    std::function<void()> change;
    std::vector<std::string> trashed;  // paths whose bodies the switch keeps in the trash
  };
  const std::vector<Case> cases = {
      {"clean", [] {}, {}},
      {"edited file", [&] { write("/same", "edited"); }, {"/same"}},
      {"edited file the switch changes", [&] { write("/d/x", "mine"); }, {"/d/x"}},
      {"file already as the target has it", [&] { write("/d/x", "x2"); }, {}},
      {"untracked file", [&] { write("/untracked", "u"); }, {"/untracked"}},
      {"untracked nested directories",
       [&] {
         must(fs->mkdir_p("/u1/u2/u3"));
         write("/u1/u2/u3/f", "deep");
         write("/d/sub/extra", "e");
       },
       {"/d/sub/extra", "/u1/u2/u3/f"}},
      {"deleted file", [&] { must_ok(fs->remove("/same")); }, {}},
      {"deleted directory",
       [&] {
         must_ok(fs->remove("/d/sub/y"));
         must_ok(fs->rmdir("/d/sub"));
       },
       {}},
      {"file mode", [&] { must_ok(fs->meta->set_mode(must(fs->stat("/a")).ino, 0600)); }, {}},
      {"directory mode", [&] { must_ok(fs->meta->set_mode(must(fs->stat("/d")).ino, 0700)); }, {}},
      {"symlink retargeted",
       [&] {
         must_ok(fs->remove("/ln"));
         must(fs->symlink("same", "/ln"));
       },
       {}},
      {"symlink where a file was",
       [&] {
         must_ok(fs->remove("/a"));
         must(fs->symlink("x", "/a"));
       },
       {}},
      {"file where a directory was",
       [&] {
         must_ok(fs->remove("/d/sub/y"));
         must_ok(fs->rmdir("/d/sub"));
         write("/d/sub", "file");
       },
       {"/d/sub"}},
      {"directory where a file was",
       [&] {
         must_ok(fs->remove("/a"));
         must(fs->mkdir_p("/a/deeper"));
         write("/a/deeper/inner", "i");
       },
       {"/a/deeper/inner"}},
      {"directory where the target has a file",
       [&] { write("/swap/later", "l"); },  // the working tree still has main's /swap directory
       {"/swap/later"}},
      {"hard link",
       [&] { must(engine::vfs_link(*fs, must(fs->stat("/same")).ino, fs->root, "hard")); },
       {"/hard"}},
  };
  struct Switch {
    const char* name;
    std::function<void()> run;
  };
  const std::vector<Switch> switches = {
      {"checkout", [&] { must_ok(fs->checkout("other")); }},
      {"fast-forward merge",
       [&] { EXPECT_EQ(must(fs->merge(right, "t", "m")).kind, MergeOutcome::Kind::FastForward); }},
  };
  for (const Switch& sw : switches) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt("{}: {}", sw.name, c.name));
      // Back on main at the left commit, from scratch.
      must_ok(fs->set_trash_retention(std::nullopt));
      must_ok(fs->replace_working_tree(left_tree));
      set_ref("main", left.to_hex());
      set_ref("HEAD", "ref:main");
      empty_trash();
      must_ok(fs->set_trash_retention(3600));
      c.change();
      age_directories();
      const Snapshot before = snapshot();

      // The plan fetches the manifests it needs on several pool threads at once.
      std::mutex fetched_mu;
      std::set<Hash> fetched;
      faulty->set_hook([&](content::testing::Op op, const Hash* hash) {
        if (op != content::testing::Op::Get || !hash) return;
        const std::lock_guard<std::mutex> lock(fetched_mu);
        fetched.insert(*hash);
      });
      sw.run();
      faulty->set_hook(nullptr);
      const Snapshot after = snapshot();

      // The same tree as a from-scratch materialisation.
      bool same = after.size() == scratch.size();
      for (const auto& [path, n] : after)
        same = same && scratch.contains(path) && n.same_shape(scratch.at(path), empty);
      EXPECT_TRUE(same) << "after:\n" << describe(after) << "scratch:\n" << describe(scratch);
      EXPECT_TRUE(must(fs->status()).empty());

      std::set<std::int64_t> old_inos;
      for (const auto& [path, n] : before)
        old_inos.insert(n.ino);
      for (const auto& [path, n] : after) {
        if (must_keep(path, before, after)) {
          EXPECT_EQ(n.ino, before.at(path).ino) << path;
          // An unchanged file's manifest is never read.
          if (n.content && n.kind == InodeKind::File) {
            EXPECT_FALSE(fetched.contains(*n.content)) << path;
          }
        } else {
          EXPECT_FALSE(old_inos.contains(n.ino)) << path << " reuses an inode";
        }
      }
      // A directory's times move exactly when its entries change.
      auto entries_of = [](const Snapshot& s, const std::string& dir) {
        std::map<std::string, std::int64_t> out;
        for (const auto& [path, n] : s)
          if (path.rfind('/') == dir.size() && path.starts_with(dir)) out.emplace(path, n.ino);
        return out;
      };
      for (const auto& [path, n] : after) {
        if (n.kind != InodeKind::Dir || !before.contains(path) || before.at(path).ino != n.ino) {
          continue;
        }
        const bool changed = entries_of(before, path) != entries_of(after, path);
        EXPECT_EQ(n.mtime != 1000, changed) << path;
      }
      const bool root_changed = entries_of(before, "") != entries_of(after, "");
      EXPECT_EQ(must(fs->meta->get_inode(fs->root))->mtime != 1000, root_changed);

      std::vector<std::string> trashed;
      for (const TrashEntry& e : must(fs->meta->list_trash()))
        trashed.push_back(e.path);
      std::sort(trashed.begin(), trashed.end());
      EXPECT_EQ(trashed, c.trashed);
    }
  }
}

// A write that lands between the planning read and the transaction makes the attempt plan again
// instead of unlinking an entry it never saw.
TEST_P(Checkout, AWriteDuringPlanningIsSeen) {
  write("/a", "a");
  write("/b", "b");
  must(fs->commit("t", "left"));
  must_ok(fs->create_branch("other"));
  must_ok(fs->checkout("other"));
  write("/a", "a2");
  const Hash right_tree = must(fs->commit_at(must(fs->commit("t", "right")))).tree;
  must_ok(fs->checkout("main"));
  const std::int64_t b_ino = must(fs->stat("/b")).ino;

  // The planning reads the target's root tree right after listing the root.
  bool raced = false;
  faulty->set_hook([&](content::testing::Op op, const Hash* hash) {
    if (op != content::testing::Op::Get || raced || !hash || *hash != right_tree) return;
    raced = true;
    // /a is replaced by a new inode after the planning listed it.
    must_ok(fs->remove("/a"));
    write("/a", "concurrent");
  });
  must_ok(fs->checkout("other"));
  faulty->set_hook(nullptr);
  EXPECT_TRUE(raced);
  EXPECT_EQ(must(fs->read("/a")).view(), "a2");
  EXPECT_EQ(must(fs->stat("/b")).ino, b_ino);
  EXPECT_TRUE(must(fs->status()).empty());
  // Nothing is left behind: every inode of the workspace is reachable.
  EXPECT_EQ(must(fs->meta->workspace_usage()).inodes, 3u);
}

INSTANTIATE_TEST_SUITE_P(Stores, Checkout,
                         ::testing::Values(StoreKind::Memory, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
