// A resync whose source lost an object the destination already holds: the transfer reads it
// from the destination, and so does what the resync reads after it to carry blame, so the
// resync finishes as the transfer does.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "content/object_content_store.h"
#include "content/verifying_store.h"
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
  std::shared_ptr<content::ObjectContentStore> store;
  std::unique_ptr<Fs> fs;
};

class ResyncLostSourceTest : public ::testing::Test {
 protected:
  Side open_side(const std::string& name) {
    Side side;
    side.meta = std::make_unique<MetaDb>(MetaKind::Sqlite, tmp.file(name + ".db"));
    side.store = content::ObjectContentStore::in_memory();
    // Checked as every opened store is.
    side.fs = std::make_unique<Fs>(side.meta->store(),
                                   std::make_shared<content::VerifyingStore>(side.store), clock,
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
  // Flips a bit of the object stored for h, as a disk or a bucket may.
  static void damage(const Side& side, const Hash& h) {
    auto body = side.store->client()->get(side.store->path_for(h));
    ASSERT_TRUE(body.ok());
    (*body)[7] = static_cast<char>((*body)[7] ^ 0x10);
    ASSERT_TRUE(side.store->client()->put(side.store->path_for(h), *body).ok());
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

// A source whose copies of objects the destination holds are damaged: a push of them, or of a
// commit on top of them, reads what the destination holds and copies nothing damaged.
TEST_F(ResyncLostSourceTest, ASourceWithDamagedCopiesOfWhatTheDestinationHoldsStillPushes) {
  Side local = open_side("local");
  Side remote = open_side("remote");
  write(local, "/a", "a1\n");
  ASSERT_TRUE(local.fs->mkdir_p("/d").ok());
  write(local, "/d/x", "x\n");
  const Hash first = must(local.fs->commit("tester", "first"));
  ASSERT_TRUE(maintenance::resync(*local.fs, *remote.fs, "main", "tester", "m").ok());
  // Objects only, on a branch the remote has no name for.
  ASSERT_TRUE(local.fs->create_branch("side").ok());
  ASSERT_TRUE(local.fs->checkout("side").ok());
  clock->advance(1);
  write(local, "/s", "side\n");
  const Hash aside = must(local.fs->commit("tester", "aside"));
  ASSERT_EQ(must(maintenance::transfer(*local.fs, *remote.fs, aside)).objects, 4u);
  ASSERT_TRUE(local.fs->checkout("main").ok());
  clock->advance(1);
  write(local, "/a", "a2\n");
  const Hash second = must(local.fs->commit("tester", "second"));

  // The local side's copies of what it pushed before (and no longer checks out) go bad.
  for (const Hash& c : {first, aside}) {
    damage(local, must(local.fs->commit_at(c)).tree);
    damage(local, c);
  }

  Result<maintenance::TransferStats> again = maintenance::transfer(*local.fs, *remote.fs, aside);
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->objects, 0u);
  EXPECT_TRUE(maintenance::transfer(*local.fs, *remote.fs, second).ok());
  ASSERT_TRUE(must(remote.fs->cas_branch("later", std::nullopt, second)));
  ASSERT_TRUE(remote.fs->checkout("later").ok());
  EXPECT_EQ(must(remote.fs->read("/a")).view(), "a2\n");
  EXPECT_EQ(must(remote.fs->read("/d/x")).view(), "x\n");
  ASSERT_TRUE(must(remote.fs->cas_branch("seen", std::nullopt, aside)));
  ASSERT_TRUE(remote.fs->checkout("seen").ok());
  EXPECT_EQ(must(remote.fs->read("/s")).view(), "side\n");
}

}  // namespace
}  // namespace vantrel
