// A resync whose source lost an object the destination already holds: the transfer reads it
// from the destination, and so does what the resync reads after it to carry blame, so the
// resync finishes as the transfer does.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/sync.h"
#include "testing/engine_fixture.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

struct Side {
  std::unique_ptr<MetaDb> meta;
  content::ContentStoreRef store;
  std::unique_ptr<Fs> fs;
};

class ResyncLostSourceTest : public ::testing::Test {
 protected:
  Side open_side(const std::string& name) {
    Side side;
    side.meta = std::make_unique<MetaDb>(MetaKind::Sqlite, tmp.file(name + ".db"));
    side.store = content::ObjectContentStore::in_memory();
    side.fs = std::make_unique<Fs>(side.meta->store(), side.store, clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(side.fs->init().ok());
    return side;
  }
  static void write(const Side& side, std::string_view path, std::string_view body) {
    ASSERT_TRUE(side.fs->write(path, Bytes::copy_of(body)).ok());
  }
  // The tree at /d in commit's tree.
  static Hash subtree(const Side& side, const Hash& commit) {
    const Hash top = must(side.fs->commit_at(commit)).tree;
    const Tree tree = must(Tree::decode(must(side.fs->get_object(top))));
    for (const TreeEntry& e : tree.entries)
      if (e.name == "d") return e.hash;
    ADD_FAILURE() << "no /d";
    return top;
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
};

TEST_F(ResyncLostSourceTest, ASourceThatLostWhatTheDestinationHoldsStillResyncs) {
  Side local = open_side("local");
  Side remote = open_side("remote");
  // The first commit on both sides.
  write(remote, "/a", "a1\n");
  ASSERT_TRUE(remote.fs->mkdir_p("/d").ok());
  write(remote, "/d/x", "x\n");
  const Hash first = must(remote.fs->commit("tester", "first"));
  ASSERT_TRUE(maintenance::resync(*local.fs, *remote.fs, "main", "tester", "m").ok());
  // The remote commits /a again on main (its /d unchanged) and works on another branch; then it
  // loses /d's tree, which the local side holds.
  clock->advance(1);
  write(remote, "/a", "a2\n");
  must(remote.fs->commit("tester", "second"));
  ASSERT_TRUE(remote.fs->create_branch("other").ok());
  ASSERT_TRUE(remote.fs->checkout("other").ok());
  ASSERT_TRUE(remote.store->delete_(subtree(remote, first)).ok());

  // The fetch brings only what the local side lacks, and what it reads of the commit afterwards
  // (to carry blame) it reads where it is held.
  Result<maintenance::ResyncReport> done =
      maintenance::resync(*local.fs, *remote.fs, "main", "tester", "m");
  ASSERT_TRUE(done.ok()) << done.error().message();
  EXPECT_EQ(done->outcome, maintenance::ResyncOutcome::FastForward);
  EXPECT_EQ(must(local.fs->read("/a")).view(), "a2\n");
  EXPECT_EQ(must(local.fs->read("/d/x")).view(), "x\n");
}

}  // namespace
}  // namespace vantrel
