/*
 * Tests reading commits and trees back from the content store, and the ancestry queries that walk
 * commit parents, on each store kind. The fixture's commit helper stores a commit with the given
 * parents. Its faulty store counts gets, so a test can check how many objects a walk read.
 * GraphDag builds a large random history and compares ancestors and is_ancestor with a plain walk
 * over parent lists kept in memory.
 */
#include <gtest/gtest.h>

#include <random>
#include <unordered_map>

#include "testing/versioning_test_util.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning_testing {
namespace {

class Graph : public VersioningTest {};

TEST_P(Graph, CommitAndTreeReads) {
  const Hash parent = commit({}, "first");
  // A negative timestamp and a non-ASCII message check that encoding and decoding return every
  // field unchanged.
  const Commit c{Hash::of(std::string_view("root")), {parent}, -5, "me", "second ✓"};
  const Hash h = must(fs->put_object(must(c.encode())));
  EXPECT_EQ(must(fs->commit_at(h)), c);

  const Tree t{{{"a", parent, 0100644, TreeEntry::kFile}}};
  const Hash th = must(fs->put_object(must(t.encode())));
  EXPECT_EQ(must(fs->load_tree_opt(th)), t);

  // With counts reset, loading no tree must give an empty tree without asking the store for
  // anything.
  faulty->reset_counts();
  EXPECT_TRUE(must(fs->load_tree_opt(std::nullopt)).entries.empty());
  EXPECT_EQ(faulty->calls(Op::Get), 0u);

  // Missing objects and objects of the wrong kind.
  const Hash absent = Hash::of(std::string_view("absent"));
  EXPECT_EQ(fs->commit_at(absent).error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(fs->load_tree_opt(absent).error().kind(), ErrorKind::ContentMissing);
  // An object that exists but holds a tree fails as malformed, not as missing, when read as a
  // commit.
  EXPECT_EQ(fs->commit_at(th).error().message(), "content store error: malformed commit object");
  EXPECT_EQ(fs->load_tree_opt(h).error().message(), "content store error: malformed tree object");
}

TEST_P(Graph, AncestryEdges) {
  //   root - a - merge
  //      \- b -/
  const Hash root = commit({}, "root");
  const Hash a = commit({root}, "a");
  const Hash b = commit({root}, "b");
  const Hash merge = commit({a, b}, "merge");

  EXPECT_TRUE(must(fs->is_ancestor(a, a)));
  EXPECT_TRUE(must(fs->is_ancestor(root, a)));
  EXPECT_FALSE(must(fs->is_ancestor(a, root)));
  EXPECT_FALSE(must(fs->is_ancestor(a, b)));
  EXPECT_TRUE(must(fs->is_ancestor(b, merge))) << "second parent";

  faulty->reset_counts();
  const auto all = must(fs->ancestors(merge));
  EXPECT_EQ(all, (std::unordered_set<Hash>{root, a, b, merge}));
  // Four commits mean four gets: the walk records commits already seen, so root, reached through
  // both a and b, is fetched once.
  EXPECT_EQ(faulty->calls(Op::Get), 4u) << "root is reached twice but read once";

  // An ancestor not stored at all is still answered from the descendant's history.
  EXPECT_FALSE(must(fs->is_ancestor(Hash::of(std::string_view("x")), merge)));
}

TEST_P(Graph, MissingCommitInHistoryFailsTheWalk) {
  const Hash root = commit({}, "root");
  const Hash gone = Hash::of(std::string_view("a commit that was never stored"));
  const Hash a = commit({root}, "a");
  const Hash b = commit({gone}, "b");
  const Hash merge = commit({a, b}, "merge");
  // root is found through a, yet the hole below b still fails the call.
  auto r = fs->is_ancestor(root, merge);
  // The walk fails on any parent it cannot load, even after the ancestor has been found.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(r.error().message(), "content missing for hash " + gone.to_hex());
}

INSTANTIATE_TEST_SUITE_P(Stores, Graph,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

// A generated history of 5,000 commits (branches forking off random older commits, merges of
// two heads), checked against a plain walk over the parent lists kept in memory.
class GraphDag : public VersioningTest {};

TEST_P(GraphDag, MatchesAReferenceWalk) {
  // A fixed seed makes the generated history the same on every run.
  std::mt19937_64 rng(20);
  std::vector<Hash> commits;
  std::unordered_map<Hash, std::vector<Hash>> parents;
  std::vector<std::size_t> heads;
  auto add = [&](std::vector<Hash> ps) {
    const Hash h = commit(ps, "c" + std::to_string(commits.size()));
    parents[h] = std::move(ps);
    commits.push_back(h);
    return commits.size() - 1;
  };
  heads.push_back(add({}));
  while (commits.size() < 5000) {
    const std::uint64_t roll = rng() % 100;
    // Of each 100 rolls, 0–7 fork a branch, 8–17 merge two heads when there are at least two, and
    // the rest extend a random head.
    if (roll < 8) {
      // A new branch from any earlier commit.
      heads.push_back(add({commits[rng() % commits.size()]}));
    } else if (roll < 18 && heads.size() >= 2) {
      // A merge of two heads; the second is retired.
      const std::size_t i = rng() % heads.size();
      std::size_t j = rng() % heads.size();
      // With at least two heads, stepping j forward makes it differ from i. For example, with two
      // heads and i = j = 1, j becomes 0.
      if (i == j) j = (j + 1) % heads.size();
      heads[i] = add({commits[heads[i]], commits[heads[j]]});
      // heads[i] is set before j is erased, so a shift of later indices cannot lose the merge
      // commit.
      heads.erase(heads.begin() + static_cast<long>(j));
    } else {
      std::size_t& head = heads[rng() % heads.size()];
      head = add({commits[head]});
    }
  }
  // The reference set includes start itself, as ancestors does. parents.at cannot throw here,
  // because every hash reached came from add.
  auto reference = [&](const Hash& start) {
    std::unordered_set<Hash> seen{start};
    std::vector<Hash> todo{start};
    while (!todo.empty()) {
      const Hash h = todo.back();
      todo.pop_back();
      for (const Hash& p : parents.at(h))
        if (seen.insert(p).second) todo.push_back(p);
    }
    return seen;
  };

  // The start points are the newest commit, every live head, and ten random commits. Each one also
  // gets five is_ancestor checks against random commits.
  std::vector<Hash> starts{commits.back()};
  for (std::size_t i : heads)
    starts.push_back(commits[i]);
  for (int i = 0; i < 10; ++i)
    starts.push_back(commits[rng() % commits.size()]);
  for (const Hash& s : starts) {
    const auto want = reference(s);
    EXPECT_EQ(must(fs->ancestors(s)), want);
    for (int k = 0; k < 5; ++k) {
      const Hash other = commits[rng() % commits.size()];
      EXPECT_EQ(must(fs->is_ancestor(other, s)), want.contains(other));
    }
  }
  EXPECT_EQ(must(fs->ancestors(commits.back())).size(), reference(commits.back()).size());
}

// Runs on the memory store only.
INSTANTIATE_TEST_SUITE_P(Stores, GraphDag, ::testing::Values(StoreKind::Memory), store_name);

}  // namespace
}  // namespace vantrel::versioning_testing
