// The three-way tree merge, the merge base and branch merges over real stores.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/versioning_test_util.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

std::vector<Conflict> conflicts_of(std::string path, std::string kind) {
  return {Conflict{std::move(path), std::move(kind)}};
}

std::string text(const auto& r) {
  return r.ok() ? std::string("ok") : r.error().message();
}

class Merge : public VersioningTest {
 protected:
  TreeEntry file(std::string name, std::string_view body, std::uint32_t mode = kFileMode) {
    return {std::move(name), must(fs->write_body(body)), mode, TreeEntry::kFile};
  }
  TreeEntry link(std::string name, std::string_view target) {
    return {std::move(name), must(fs->content->put(Bytes::copy_of(target))), 0120777,
            TreeEntry::kSymlink};
  }
  TreeEntry dir(std::string name, std::vector<TreeEntry> entries) {
    return {std::move(name), tree(std::move(entries)), kDirMode, TreeEntry::kDir};
  }
  Hash tree(std::vector<TreeEntry> entries) {
    return must(fs->content->put(must(Tree{std::move(entries)}.encode())));
  }
  std::optional<Hash> side(const std::optional<TreeEntry>& e) {
    if (!e) return tree({});
    return tree({*e});
  }

  struct Merged {
    Tree tree;
    std::vector<Conflict> conflicts;
    std::vector<LiveDoc> hits;
  };
  Merged merge3(const std::optional<Hash>& b, const std::optional<Hash>& o,
                const std::optional<Hash>& t, const LiveMap& live = {}) {
    Merged m;
    const Hash h = must(fs->merge_trees(b, o, t, "", m.conflicts, live, m.hits));
    m.tree = must(fs->load_tree_opt(h));
    return m;
  }
  std::string body(const TreeEntry& e) { return std::string(must(fs->read_body(e.hash)).view()); }

  void write(std::string_view path, std::string_view data) {
    must_ok(fs->write(path, bytes_of(data)));
  }
  Hash do_commit(std::string_view message = "m") { return must(fs->commit("tester", message)); }
};

// Every row of the decision table, on one name "x": (base, ours, theirs) -> kept entry and
// conflict kind.
TEST_P(Merge, DecisionTable) {
  const TreeEntry f0 = file("x", "base\n"), f1 = file("x", "ours\n"), f2 = file("x", "theirs\n");
  const TreeEntry l1 = link("x", "a"), l2 = link("x", "b");
  const TreeEntry d1 = dir("x", {file("in", "1")});
  struct Case {
    std::string name;
    std::optional<TreeEntry> base, ours, theirs;
    std::optional<TreeEntry> want;  // none: absent from the result
    std::string conflict;           // empty: none
  };
  const std::vector<Case> cases{
      {"equal sides", f0, f1, f1, f1, ""},
      {"ours unchanged", f0, f0, f2, f2, ""},
      {"theirs unchanged", f0, f1, f0, f1, ""},
      {"both links", std::nullopt, l1, l2, l1, "symlink"},
      {"kinds differ", f0, f1, d1, f1, "type"},
      {"link and file", f0, l1, f2, l1, "type"},
      {"added by ours", std::nullopt, f1, std::nullopt, f1, ""},
      {"deleted by theirs", f0, f0, std::nullopt, std::nullopt, ""},
      {"modify/delete", f0, f1, std::nullopt, f1, "modify/delete"},
      {"added by theirs", std::nullopt, std::nullopt, f2, f2, ""},
      {"deleted by ours", f0, std::nullopt, f0, std::nullopt, ""},
      {"delete/modify", f0, std::nullopt, f2, f2, "delete/modify"},
      {"deleted on both", f0, std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Merged m = merge3(side(c.base), side(c.ours), side(c.theirs));
    if (c.want) {
      ASSERT_EQ(m.tree.entries.size(), 1u);
      EXPECT_EQ(m.tree.entries[0], *c.want);
    } else {
      EXPECT_TRUE(m.tree.entries.empty());
    }
    if (c.conflict.empty()) {
      EXPECT_TRUE(m.conflicts.empty());
    } else {
      EXPECT_EQ(m.conflicts, conflicts_of("/x", c.conflict));
    }
  }
  // No base hash at all reads as an empty base.
  EXPECT_EQ(merge3(std::nullopt, side(f1), side(std::nullopt)).tree.entries,
            std::vector<TreeEntry>{f1});
}

TEST_P(Merge, FilesMergeByLineAndKeepModeChanges) {
  const TreeEntry b0 = file("f", "a\nb\nc\nd\ne\n");
  // Both sides changed: lines merge, and theirs' mode change survives since ours kept the mode.
  Merged m = merge3(side(b0), side(file("f", "A\nb\nc\nd\ne\n")),
                    side(file("f", "a\nb\nc\nd\nE\n", 0100755)));
  ASSERT_EQ(m.tree.entries.size(), 1u);
  EXPECT_EQ(body(m.tree.entries[0]), "A\nb\nc\nd\nE\n");
  EXPECT_EQ(m.tree.entries[0].mode, 0100755u);
  EXPECT_TRUE(m.conflicts.empty());

  // Ours changed the mode: ours' mode wins.
  m = merge3(side(b0), side(file("f", "A\nb\nc\nd\ne\n", 0100700)),
             side(file("f", "a\nb\nc\nd\nE\n", 0100755)));
  EXPECT_EQ(m.tree.entries[0].mode, 0100700u);

  // Added on both sides without a b0: overlapping additions conflict, with markers.
  m = merge3(tree({}), side(file("f", "one\n")), side(file("f", "two\n")));
  EXPECT_EQ(body(m.tree.entries[0]),
            "<<<<<<< ours\none\n||||||| original\n=======\ntwo\n>>>>>>> theirs\n");
  EXPECT_EQ(m.conflicts, conflicts_of("/f", "content"));

  // A merge whose text is empty stores the empty manifest.
  m = merge3(side(file("f", "x\n")), side(file("f", "")), side(file("f", "x\n", 0100600)));
  EXPECT_EQ(m.tree.entries[0].hash, must(fs->store_empty_manifest()));

  // A directory b0 does not serve as a file's b0.
  m = merge3(side(dir("f", {})), side(file("f", "same\nours\n")), side(file("f", "same\nth\n")));
  EXPECT_EQ(m.conflicts, conflicts_of("/f", "content"));
}

TEST_P(Merge, BinaryConflictsKeepTheirsBesideUnderAFreeName) {
  const TreeEntry b0 = file("f", "\xff b0");
  const TreeEntry ours = file("f", "\xff ours");
  const TreeEntry theirs = file("f", "\xff theirs", 0100600);
  // Ours already holds "f.theirs" and theirs "f.theirs.1": the side copy takes "f.theirs.2".
  const Merged m = merge3(tree({b0}), tree({ours, file("f.theirs", "o")}),
                          tree({theirs, file("f.theirs.1", "t")}));
  std::vector<std::string> names;
  for (const TreeEntry& e : m.tree.entries)
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "f.theirs", "f.theirs.1", "f.theirs.2"}));
  EXPECT_EQ(m.tree.entries[0].hash, ours.hash);
  EXPECT_EQ(m.tree.entries[3].hash, theirs.hash);
  EXPECT_EQ(m.tree.entries[3].mode, 0100600u);
  EXPECT_EQ(m.conflicts, conflicts_of("/f", "content"));

  // One side unchanged: decided by hashes, nothing stored beside.
  const Merged clean = merge3(tree({b0}), tree({b0}), tree({theirs}));
  EXPECT_EQ(clean.tree.entries, std::vector<TreeEntry>{theirs});
}

TEST_P(Merge, DirectoriesRecurseAndLiveMarkersAreReported) {
  const TreeEntry b0 = dir("d", {file("a", "1\n"), file("b", "1\n")});
  const TreeEntry ours = dir("d", {file("a", "2\n"), file("b", "1\n")});
  const TreeEntry theirs = dir("d", {file("a", "1\n"), file("b", "2\n"), link("c", "t")});
  LiveMap live;
  live["/d/b"] = LiveDoc{"/d/b", 3, 4, std::nullopt, 5, std::nullopt};
  live["/d"] = LiveDoc{"/d", 3, 4, std::nullopt, 5, std::nullopt};
  live["/d/a"] = LiveDoc{"/d/a", 3, 4, std::nullopt, 5, std::nullopt};
  const Merged m = merge3(tree({b0}), tree({ours}), tree({theirs}), live);
  EXPECT_TRUE(m.conflicts.empty());
  PathMap flat;
  must_ok(fs->flatten_tree(must(fs->content->put(must(m.tree.encode()))), "", flat));
  EXPECT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat.at("/d/a"), file("a", "2\n").hash);
  EXPECT_EQ(flat.at("/d/b"), file("b", "2\n").hash);
  // The directory differs on both sides; inside it, a and b differ between ours and theirs.
  std::vector<std::string> hit_paths;
  for (const LiveDoc& d : m.hits)
    hit_paths.push_back(d.path);
  EXPECT_EQ(hit_paths, (std::vector<std::string>{"/d", "/d/a", "/d/b"}));

  // A directory deleted on one side while the other emptied it stays, empty, with a conflict.
  const Merged emptied = merge3(tree({b0}), tree({}), tree({dir("d", {})}));
  ASSERT_EQ(emptied.tree.entries.size(), 1u);
  EXPECT_EQ(emptied.conflicts, conflicts_of("/d", "delete/modify"));
}

TEST_P(Merge, MergeBaseChoosesTheNearestBestAncestor) {
  const Hash root = commit({}, "root");
  const Hash a = commit({root}, "a");
  const Hash b = commit({root}, "b");
  // Criss-cross: both heads merge a and b; a is 1 step from head, b 2 steps.
  const Hash head_mid = commit({b}, "mid");
  const Hash head = commit({a, head_mid}, "head");
  const Hash theirs = commit({b, a}, "theirs");
  EXPECT_EQ(must(fs->merge_base(head, theirs)), a);
  // At equal distances the smaller hash wins.
  const Hash head2 = commit({a, b}, "head2");
  EXPECT_EQ(must(fs->merge_base(head2, theirs)), std::min(a, b));
  // root is common too, but below a and b: never chosen, however near.
  const Hash near = commit({root, a}, "near");
  EXPECT_EQ(must(fs->merge_base(near, theirs)), a);
  EXPECT_EQ(must(fs->merge_base(commit({}, "x"), commit({}, "y"))), std::nullopt);
}

TEST_P(Merge, BranchMergeOutcomes) {
  write("/f", "a\nb\nc\nd\ne\n");
  write("/g", "g\n");
  const Hash c1 = do_commit();
  EXPECT_EQ(text(fs->merge(c1, "t", "m")), "ok");
  EXPECT_EQ(must(fs->merge(c1, "t", "m")).kind, MergeOutcome::Kind::AlreadyUpToDate);
  must_ok(fs->create_branch("topic"));
  must_ok(fs->checkout("topic"));
  write("/f", "a\nb\nc\nd\nE\n");
  const Hash t1 = do_commit("topic");
  must_ok(fs->checkout("main"));

  // Fast-forward: drops working edits and a pending merge (its branch moved on).
  write("/stray", "x");
  set_ref("MERGE_HEAD", c1.to_hex());
  must_ok(fs->meta->set_conflict("/g", "content"));
  MergeOutcome o = must(fs->merge(t1, "t", "m"));
  EXPECT_EQ(o.kind, MergeOutcome::Kind::FastForward);
  EXPECT_EQ(o.commit, t1);
  EXPECT_EQ(ref("main"), t1.to_hex());
  EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
  EXPECT_TRUE(must(fs->meta->list_conflicts()).empty());
  EXPECT_TRUE(must(fs->status()).empty());
  EXPECT_EQ(must(fs->merge(c1, "t", "m")).kind, MergeOutcome::Kind::AlreadyUpToDate);

  // Diverged without conflicts: a merge commit with parents [head, theirs].
  write("/f", "A\nb\nc\nd\nE\n");
  const Hash m1 = do_commit();
  must_ok(fs->checkout("topic"));
  write("/g", "G\n");
  const Hash t2 = do_commit();
  must_ok(fs->checkout("main"));
  o = must(fs->merge(t2, "merger", "merge topic"));
  ASSERT_EQ(o.kind, MergeOutcome::Kind::Merged);
  const Commit merged = must(fs->commit_at(*o.commit));
  EXPECT_EQ(merged.parents, (std::vector<Hash>{m1, t2}));
  EXPECT_EQ(merged.author, "merger");
  EXPECT_EQ(must(fs->read("/f")).view(), "A\nb\nc\nd\nE\n");
  EXPECT_EQ(must(fs->read("/g")).view(), "G\n");
  EXPECT_TRUE(must(fs->status()).empty());

  // Diverged with conflicts: the branch stays, MERGE_HEAD and the rows are written.
  write("/g", "main\n");
  const Hash m2 = do_commit();
  must_ok(fs->checkout("topic"));
  write("/g", "topic\n");
  const Hash t3 = do_commit();
  must_ok(fs->checkout("main"));
  must_ok(fs->meta->set_conflict("/old", "content"));
  o = must(fs->merge(t3, "t", "m"));
  ASSERT_EQ(o.kind, MergeOutcome::Kind::Conflicts);
  EXPECT_EQ(o.conflicts, conflicts_of("/g", "content"));
  EXPECT_EQ(ref("main"), m2.to_hex());
  EXPECT_EQ(ref("MERGE_HEAD"), t3.to_hex());
  EXPECT_EQ(must(fs->meta->list_conflicts()),
            (std::vector<std::pair<std::string, std::string>>{{"/g", "content"}}));
  EXPECT_EQ(must(fs->read("/g")).view(),
            "<<<<<<< ours\nmain\n||||||| original\nG\n=======\ntopic\n>>>>>>> theirs\n");
  // The next commit records theirs and closes the merge.
  write("/g", "resolved\n");
  const Hash m3 = do_commit();
  EXPECT_EQ(must(fs->commit_at(m3)).parents, (std::vector<Hash>{m2, t3}));
  EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
  EXPECT_TRUE(must(fs->meta->list_conflicts()).empty());
}

TEST_P(Merge, BranchMergeRefusalsAndUnrelatedHistories) {
  const Hash stray = commit({}, "stray");
  EXPECT_EQ(text(fs->merge(stray, "t", "m")),
            "invalid argument: cannot merge before the first commit");
  write("/f", "ours\n");
  const Hash c1 = do_commit();
  set_ref("HEAD", c1.to_hex());
  EXPECT_EQ(text(fs->merge(stray, "t", "m")),
            "invalid argument: cannot merge with a detached HEAD");
  set_ref("HEAD", "ref:main");
  const Hash gone = Hash::of(std::string_view("never stored"));
  EXPECT_EQ(text(fs->merge(gone, "t", "m")), "content missing for hash " + gone.to_hex());

  // No common commit: everything merges against an empty base.
  Commit theirs{tree({{"g", must(fs->write_body("theirs\n")), kFileMode, TreeEntry::kFile}}),
                {},
                1,
                "x",
                "unrelated"};
  const Hash th = must(fs->put_object(must(theirs.encode())));
  const MergeOutcome o = must(fs->merge(th, "t", "m"));
  EXPECT_EQ(o.kind, MergeOutcome::Kind::Merged);
  EXPECT_EQ(must(fs->read("/g")).view(), "theirs\n");
  EXPECT_EQ(must(fs->read("/f")).view(), "ours\n");
}

TEST_P(Merge, LiveMarkersOnChangedPathsAreReturned) {
  write("/f", "1\n");
  write("/g", "1\n");
  must(fs->commit("t", "m"));
  must_ok(fs->create_branch("topic"));
  must_ok(fs->checkout("topic"));
  write("/f", "2\n");
  const Hash t1 = do_commit();
  must_ok(fs->checkout("main"));
  must_ok(fs->meta->set_live_doc("/f", 1, 2, std::nullopt, 3, std::nullopt));
  must_ok(fs->meta->set_live_doc("/g", 1, 2, std::nullopt, 3, std::nullopt));
  const auto [outcome, live] = must(fs->merge_live(t1, "t", "m"));
  EXPECT_EQ(outcome.kind, MergeOutcome::Kind::FastForward);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].path, "/f");
}

// A commit that moves the branch while a conflicted merge is computed stops the merge: its tree
// was merged from the old head and would drop that commit's changes.
TEST_P(Merge, ConflictedMergeLosesToACommit) {
  write("/f", "base\n");
  const Hash c1 = do_commit();
  must_ok(fs->create_branch("topic"));
  must_ok(fs->checkout("topic"));
  write("/f", "topic\n");
  const Hash t1 = do_commit();
  must_ok(fs->checkout("main"));
  write("/f", "main\n");
  do_commit();

  auto other_meta = open_again();
  Fs other(other_meta, base, clock, std::make_shared<AclCache>(), kRootIno);
  bool fired = false;
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put || fired) return;
    fired = true;
    must_ok(other.write("/h", bytes_of("racing\n")));
    must(other.commit("other", "racing"));
  });
  EXPECT_EQ(text(fs->merge(t1, "t", "m")),
            "conflict: branch main moved concurrently; retry the merge");
  faulty->set_hook(nullptr);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ref("MERGE_HEAD"), std::nullopt);
  EXPECT_TRUE(must(fs->meta->list_conflicts()).empty());
  EXPECT_EQ(must(fs->read("/h")).view(), "racing\n");
  // Again from the new head: the racing commit's file survives the merge.
  EXPECT_EQ(must(fs->merge(t1, "t", "m")).kind, MergeOutcome::Kind::Conflicts);
  EXPECT_EQ(must(fs->read("/h")).view(), "racing\n");
  (void)c1;
}

// Two commits racing on one branch: the loser fails and the winner's value stays.
TEST_P(Merge, CommitLosesToACommit) {
  write("/f", "1");
  do_commit();
  auto other_meta = open_again();
  Fs other(other_meta, base, clock, std::make_shared<AclCache>(), kRootIno);
  std::optional<Hash> winner;
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Put || winner) return;
    winner = must(other.commit("other", "wins"));
  });
  EXPECT_EQ(text(fs->commit("t", "loses")),
            "metadata store error: branch moved concurrently; retry the commit");
  faulty->set_hook(nullptr);
  ASSERT_TRUE(winner);
  EXPECT_EQ(ref("main"), winner->to_hex());
}

// A merge of a one-commit branch over a long history reads each commit of that history at most
// once: its ancestry questions and its merge base share what they read.
TEST_P(Merge, AMergeReadsEachCommitOfTheHistoryOnce) {
  std::vector<Hash> history;
  for (int i = 0; i < 30; ++i) {
    write("/f", "v" + std::to_string(i) + "\n");
    history.push_back(do_commit());
  }
  must_ok(fs->create_branch("topic"));
  must_ok(fs->checkout("topic"));
  write("/t", "topic\n");
  const Hash theirs = do_commit("topic");
  must_ok(fs->checkout("main"));
  write("/f", "main\n");
  const Hash head = do_commit();
  std::mutex mu;
  std::map<Hash, int> reads;
  faulty->set_hook([&](content::testing::Op op, const Hash* h) {
    if (op != content::testing::Op::Get || h == nullptr) return;
    std::lock_guard<std::mutex> lock(mu);
    ++reads[*h];
  });
  const MergeOutcome o = must(fs->merge(theirs, "t", "m"));
  faulty->set_hook(nullptr);
  EXPECT_EQ(o.kind, MergeOutcome::Kind::Merged);
  for (const Hash& c : history)
    EXPECT_LE(reads[c], 1) << "commit " << (&c - history.data());
  (void)head;
}

INSTANTIATE_TEST_SUITE_P(Stores, Merge, ::testing::Values(StoreKind::Local, StoreKind::Memory),
                         store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
