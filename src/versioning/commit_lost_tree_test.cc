// A commit or a merge over a branch commit whose store lost one of that commit's trees (damage,
// not a collection: the branch keeps them from every collection). A commit puts only what
// differs from the branch's commit, so the trees it reuses are confirmed held: one the store lost
// is put again from the working tree. A merge has no bytes of its own for what it reuses from
// either side: it names the lost tree in its refusal rather than land a commit that names it.
// (What lies below a tree the store still holds is not asked about: only a walk of every tree
// would tell, the cost of putting every tree again.)
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "core/format.h"
#include "platform/objstore/memory_client.h"
#include "testing/engine_fixture.h"
#include "testing/holding_client.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

using engine_testing::EngineTest;
using engine_testing::must;
using engine_testing::StoreKind;

class CommitLostTree : public EngineTest {
 protected:
  void write(std::string_view path, std::string_view data) {
    ASSERT_TRUE(fs->write(path, Bytes::copy_of(data)).ok());
  }
  // Commits over a new file whose chunk (or manifest) the store lost.
  void commit_with_lost_body(bool chunk);
  // The address of the tree at path ("/a/b") in commit's tree.
  Hash tree_at(const Hash& commit, std::string_view path) {
    Hash at = must(fs->commit_at(commit)).tree;
    for (const std::string_view name : must(Fs::split(path))) {
      const Tree t = must(Tree::decode(must(fs->get_object(at))));
      bool found = false;
      for (const TreeEntry& e : t.entries)
        if (e.name == name) at = e.hash, found = true;
      EXPECT_TRUE(found) << path;
    }
    return at;
  }
};

// Every tree below tree, and tree itself, reads.
Result<void> walk(const Fs& fs, const Hash& tree) {
  VANTREL_TRY_ASSIGN(Bytes b, fs.get_object(tree));
  VANTREL_TRY_ASSIGN(Tree t, Tree::decode(b));
  for (const TreeEntry& e : t.entries)
    if (e.kind == TreeEntry::kDir) VANTREL_TRY(walk(fs, e.hash));
  return {};
}

TEST_P(CommitLostTree, ACommitNamesOnlyTreesTheStoreHolds) {
  struct Case {
    std::string lost;     // the tree the store loses
    std::string changed;  // the file the next commit changes
  };
  // A lost tree beside the change at the top, one inside a changed directory, and the lost tree
  // holding the change itself (put anyway: it differs).
  const std::vector<Case> cases{{"/a", "/c"}, {"/a/b", "/a/x"}, {"/a/b/deep", "/a/b/deep/f"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lost + " lost, " + c.changed + " changed");
    ++round;
    ASSERT_TRUE(fs->mkdir_p("/a/b/deep").ok());
    ASSERT_TRUE(fs->mkdir_p("/d/e").ok());
    write("/a/b/deep/f", "f");
    write("/a/x", "x");
    write("/d/e/g", "g");
    write("/c", "c");
    const Hash p = must(fs->commit("t", "p" + std::to_string(round)));
    const Hash lost = tree_at(p, c.lost);
    ASSERT_TRUE(base->delete_(lost).ok());
    write(c.changed, "changed " + std::to_string(round));
    const Hash next = must(fs->commit("t", "c"));
    Result<void> whole = walk(*fs, must(fs->commit_at(next)).tree);
    EXPECT_TRUE(whole.ok()) << whole.error().message();
    // Back to the first state for the next case (the store holds everything again).
    write(c.changed, c.changed == "/a/x" ? "x" : c.changed == "/c" ? "c" : "f");
    ASSERT_TRUE(fs->commit("t", "back").ok());
  }
}

TEST_P(CommitLostTree, AMergeNamesOnlyTreesTheStoreHolds) {
  ASSERT_TRUE(fs->mkdir_p("/a/b").ok());
  write("/a/b/f", "f");
  write("/c", "c1");
  const Hash p = must(fs->commit("t", "p"));
  ASSERT_TRUE(fs->create_branch("topic").ok());
  ASSERT_TRUE(fs->checkout("topic").ok());
  write("/t", "topic");
  const Hash theirs = must(fs->commit("t", "topic"));
  ASSERT_TRUE(fs->checkout("main").ok());
  write("/c", "c2");
  const Hash ours = must(fs->commit("t", "ours"));
  ASSERT_EQ(tree_at(ours, "/a"), tree_at(p, "/a"));
  ASSERT_TRUE(base->delete_(tree_at(ours, "/a")).ok());

  Result<MergeOutcome> merged = fs->merge(theirs, "t", "merge");
  if (merged.ok()) {
    ASSERT_TRUE(merged->commit.has_value());
    Result<void> whole = walk(*fs, must(fs->commit_at(*merged->commit)).tree);
    EXPECT_TRUE(whole.ok()) << whole.error().message();
  } else {
    EXPECT_EQ(merged.error().kind(), ErrorKind::ContentMissing) << merged.error().message();
    EXPECT_NE(merged.error().message().find(tree_at(ours, "/a").to_hex()), std::string::npos)
        << merged.error().message();
    EXPECT_EQ(must(fs->head_commit()), ours);
    EXPECT_EQ(fs->stat("/t").error().kind(), ErrorKind::NotFound);  // the tree stays the branch's
  }
}

// A body the working tree still names that the store lost (damage, not a collection: the working
// tree keeps what it names from every collection) is no race with a writer: the commit names what
// went, as a read of the file would, and retrying would find it gone again.
void CommitLostTree::commit_with_lost_body(bool chunk) {
  write("/c", "c");
  const Hash before = must(fs->commit("t", "before"));
  write("/lost", "a body the store loses");
  const Hash manifest = must(fs->stat("/lost")).content.value();
  const Hash lost =
      chunk ? must(Manifest::decode(must(fs->get_object(manifest)))).chunks.at(0).hash : manifest;
  ASSERT_TRUE(base->delete_(lost).ok());

  const Result<Hash> made = fs->commit("t", "after");
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().kind(), ErrorKind::ContentMissing) << made.error().message();
  EXPECT_FALSE(made.error().is_retryable()) << made.error().message();
  EXPECT_NE(made.error().message().find(lost.to_hex()), std::string::npos)
      << made.error().message();
  EXPECT_EQ(must(fs->head_commit()), before);
}

TEST_P(CommitLostTree, ACommitOfABodyWhoseChunkTheStoreLostNamesIt) {
  commit_with_lost_body(true);
}

TEST_P(CommitLostTree, ACommitOfABodyWhoseManifestTheStoreLostNamesIt) {
  commit_with_lost_body(false);
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitLostTree,
                         ::testing::Values(StoreKind::Memory, StoreKind::Local),
                         engine_testing::store_name);

// The handle that committed noted the trees it put. Another value over the same directory (a
// scan in another process) finds one of them damaged and sets it aside: the next commit of the
// handle must not name it again, as a handle opened afresh would not.
class CommitLostTreeElsewhere : public CommitLostTree {};

TEST_P(CommitLostTreeElsewhere, ATreeSetAsideByAnotherValueIsPutAgain) {
  ASSERT_TRUE(fs->mkdir_p("/a/b").ok());
  write("/a/b/f", "f");
  write("/c", "c1");
  const Hash p = must(fs->commit("t", "p"));
  const Hash lost = tree_at(p, "/a");
  auto other = must(content::LocalCasStore::open(tmp.path() / "content"));
  {
    std::ofstream damage(other->path_for(lost), std::ios::binary | std::ios::trunc);
    damage << "damaged";
  }
  ASSERT_TRUE(other->set_aside(lost).ok());
  ASSERT_FALSE(must(other->has(lost)));
  write("/c", "c2");
  const Hash next = must(fs->commit("t", "c"));
  Result<void> whole = walk(*fs, must(fs->commit_at(next)).tree);
  EXPECT_TRUE(whole.ok()) << whole.error().message();
}

// The same over an object store: another value removes a tree this value put and noted, by a
// deletion or by setting aside a copy it found damaged. This value cannot see that in its own
// notes; it learns of it from what the removal told the storage first.
TEST_P(CommitLostTreeElsewhere, ATreeAnotherValueLostOnAnObjectStoreIsPutAgain) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "set aside" : "deleted");
    auto storage = std::make_shared<objstore::MemoryClient>();
    auto mine = std::make_shared<content::ObjectContentStore>(storage);
    auto other = std::make_shared<content::ObjectContentStore>(storage);
    fs = std::make_unique<Fs>(hooked, mine, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(fs->init().ok());
    ASSERT_TRUE(fs->mkdir_p("/a/b").ok());
    write("/a/b/f", "f");
    write("/c", "c1");
    const Hash lost = tree_at(must(fs->commit("t", "p")), "/a");
    // A commit in between: this value's notes of the tree are read and trusted once before.
    write("/c", "c2");
    ASSERT_TRUE(fs->commit("t", "between").ok());
    if (damaged) {
      ASSERT_TRUE(storage->put(other->path_for(lost), "damaged").ok());
      ASSERT_TRUE(other->set_aside(lost).ok());
    } else {
      ASSERT_TRUE(other->delete_(lost).ok());
    }
    ASSERT_FALSE(must(other->has(lost)));
    write("/c", "c3");
    const Hash next = must(fs->commit("t", "c"));
    Result<void> whole = walk(*fs, must(fs->commit_at(next)).tree);
    EXPECT_TRUE(whole.ok()) << whole.error().message();
  }
}

// Two values over one local directory.
INSTANTIATE_TEST_SUITE_P(Stores, CommitLostTreeElsewhere, ::testing::Values(StoreKind::Local),
                         engine_testing::store_name);

// The removal lands a while after it was told (a DELETE held on its way): a commit of this value
// in between reads the news, asks storage about the tree and finds it still there. The value's
// next commit must not trust that answer once the removal landed. A deletion, and a scan setting
// the tree aside once damaged.
TEST_P(CommitLostTreeElsewhere, ATreeRemovedAfterTheValueAskedIsPutAgain) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "set aside" : "deleted");
    auto storage =
        std::make_shared<engine_testing::HoldingClient>(std::make_shared<objstore::MemoryClient>());
    auto mine = std::make_shared<content::ObjectContentStore>(storage);
    fs = std::make_unique<Fs>(hooked, mine, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(fs->init().ok());
    ASSERT_TRUE(fs->mkdir_p("/a/b").ok());
    write("/a/b/f", "f");
    write("/c", "c1");
    const Hash lost = tree_at(must(fs->commit("t", "p")), "/a");
    auto other = std::make_shared<content::ObjectContentStore>(storage);
    if (damaged) {
      ASSERT_TRUE(storage->put(other->path_for(lost), "damaged").ok());
    }
    storage->hold(other->path_for(lost), [&] {
      write("/c", "c2");
      ASSERT_TRUE(fs->commit("t", "while the removal is on its way").ok());
    });
    ASSERT_TRUE(damaged ? other->set_aside(lost).ok() : other->delete_(lost).ok());
    ASSERT_TRUE(storage->held());
    write("/c", "c3");
    const Hash next = must(fs->commit("t", "c"));
    Result<void> whole = walk(*fs, must(fs->commit_at(next)).tree);
    EXPECT_TRUE(whole.ok()) << whole.error().message();
  }
}

}  // namespace
}  // namespace vantrel
