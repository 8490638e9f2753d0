// Recovery from the content store alone: a workspace store is built, its metadata database thrown
// away, and a fresh database rebuilt from the surviving content store (local, packed and object
// stores), twice; and the branch decisions without any ref snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/rebuild.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

#define EXPECT_TRUE_OK(expr) EXPECT_TRUE((expr).ok())

using sqlite::testing::must;
using sqlite::testing::TempDir;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

enum class StoreKind { Local, Packed, Memory };

class RebuildTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  void SetUp() override { content = open_content(); }

  // The content store; for the packed store a new value over the same directories, so that only
  // what reached the store survives.
  content::ContentStoreRef open_content() {
    switch (GetParam()) {
      case StoreKind::Local:
        return must(content::LocalCasStore::open(tmp.file("store")));
      case StoreKind::Packed:
        return content::PackStore::with_target(
            must(content::LocalCasStore::open(tmp.file("packs"))),
            must(content::LocalCasStore::open(tmp.file("index"))), 4096);
      case StoreKind::Memory:
        if (!memory) memory = content::ObjectContentStore::in_memory();
        return memory;
    }
    return nullptr;
  }

  // A fresh metadata database over the content store.
  Fs fresh() {
    auto meta = must(sqlite::SqliteMetadataStore::open(tmp.file("m" + std::to_string(dbs++))));
    Fs fs(meta, content, clock, std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE_OK(fs.init());
    return fs;
  }

  Fs workspace(const Fs& fs, const std::string& name) {
    std::optional<WorkspaceRoot> ws = must(fs.meta->lookup_workspace(name));
    if (!ws) ws = must(fs.meta->create_workspace(name));
    Fs bound(fs.meta->with_workspace(ws->id), fs.content, clock, std::make_shared<AclCache>(),
             ws->root_ino);
    EXPECT_TRUE(bound.init().ok());
    return bound;
  }

  // Branches main and dev in the default workspace, main checked out, and a workspace "beta".
  void populate(const Fs& fs) {
    ASSERT_OK(fs.mkdir_p("/src/deep"));
    ASSERT_OK(fs.write("/src/deep/a.txt", bytes("alpha")));
    ASSERT_OK(fs.write("/README", bytes("read me")));
    ASSERT_OK(fs.write("/empty", Bytes()));
    ASSERT_OK(fs.symlink("src/deep/a.txt", "/link"));
    must(fs.commit("t", "one"));
    ASSERT_OK(fs.create_branch("dev"));
    ASSERT_OK(fs.checkout("dev"));
    ASSERT_OK(fs.write("/dev.txt", bytes("dev only")));
    must(fs.commit("t", "dev"));
    ASSERT_OK(fs.checkout("main"));
    ASSERT_OK(fs.write("/README", bytes("read me, again")));
    must(fs.commit("t", "two"));
    const Fs beta = workspace(fs, "beta");
    ASSERT_OK(beta.write("/b.txt", bytes("beta body")));
    must(beta.commit("t", "beta"));
    ASSERT_OK(fs.content->flush());
  }

  void expect_default_tree(const Fs& fs) {
    EXPECT_EQ(must(fs.read("/src/deep/a.txt")).view(), "alpha");
    EXPECT_EQ(must(fs.read("/README")).view(), "read me, again");
    EXPECT_EQ(must(fs.read("/empty")).size(), 0u);
    EXPECT_EQ(must(fs.readlink("/link")), "src/deep/a.txt");
    EXPECT_FALSE(fs.stat("/dev.txt").ok());
    EXPECT_TRUE(must(fs.status()).empty());
  }

  TempDir tmp;
  std::shared_ptr<content::ObjectContentStore> memory;
  content::ContentStoreRef content;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  int dbs = 0;
};

TEST_P(RebuildTest, EveryCommittedBranchAndFileComesBackTwice) {
  Fs original = fresh();
  populate(original);
  const auto main_tip = must(original.meta->get_ref("main")).value();
  const auto dev_tip = must(original.meta->get_ref("dev")).value();
  const Fs beta_original = workspace(original, "beta");
  const auto beta_tip = must(beta_original.meta->get_ref("main")).value();
  const std::string gen = must(original.meta->get_config(versioning::kRefsMirrorGenKey)).value();

  // The metadata database is lost; the content store survives.
  content = open_content();
  Fs first = fresh();
  const RebuildReport plan = must(first.scan_content());
  EXPECT_TRUE(plan.used_mirror);
  EXPECT_EQ(plan.checked_out, "main");
  EXPECT_EQ(plan.files + plan.dirs + plan.symlinks, 0u);

  const RebuildReport report = must(first.rebuild_from_content());
  EXPECT_TRUE(report.used_mirror);
  EXPECT_EQ(report.corrupt, 0u);
  EXPECT_EQ(report.commits_found, 4u);
  // The plan lists workspaces by name; the rebuild recovers "default" first.
  EXPECT_EQ(plan.branches.size(), 3u);
  EXPECT_EQ(report.branches, (std::vector<std::pair<std::string, std::string>>{
                                 {"dev", dev_tip}, {"main", main_tip}, {"main", beta_tip}}));
  EXPECT_EQ(report.checked_out, "main");
  // default: src, src/deep; README, empty, a.txt; link. beta: b.txt.
  EXPECT_EQ(report.dirs, 2u);
  EXPECT_EQ(report.files, 4u);
  EXPECT_EQ(report.symlinks, 1u);

  EXPECT_EQ(must(first.meta->get_ref("HEAD")), "ref:main");
  EXPECT_EQ(must(first.meta->get_ref("main")), main_tip);
  expect_default_tree(first);
  const Fs beta = workspace(first, "beta");
  EXPECT_EQ(must(beta.read("/b.txt")).view(), "beta body");
  EXPECT_EQ(must(beta.meta->get_ref("main")), beta_tip);
  ASSERT_OK(first.checkout("dev"));
  EXPECT_EQ(must(first.read("/dev.txt")).view(), "dev only");
  ASSERT_OK(first.checkout("main"));
  // The new snapshots carry a generation above the ones they were rebuilt from.
  EXPECT_GT(std::stoll(must(first.meta->get_config(versioning::kRefsMirrorGenKey)).value()),
            std::stoll(gen));

  // A second rebuild, into the same database and into another fresh one, gives the same result.
  ASSERT_OK(first.content->flush());
  const RebuildReport again = must(first.rebuild_from_content());
  EXPECT_EQ(again.branches, report.branches);
  expect_default_tree(first);
  ASSERT_OK(first.content->flush());
  content = open_content();
  Fs second = fresh();
  const RebuildReport third = must(second.rebuild_from_content());
  EXPECT_EQ(third.branches, report.branches);
  EXPECT_EQ(third.checked_out, "main");
  expect_default_tree(second);
  EXPECT_EQ(must(workspace(second, "beta").read("/b.txt")).view(), "beta body");
}

TEST_P(RebuildTest, UncommittedChangesAreRefusedBeforeAnythingIsWritten) {
  Fs original = fresh();
  populate(original);
  content = open_content();
  Fs target = fresh();
  ASSERT_OK(target.write("/draft", bytes("not committed")));
  const Result<RebuildReport> refused = target.rebuild_from_content();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(must(target.meta->list_refs()).size(), 1u);  // HEAD only
  EXPECT_FALSE(must(target.meta->lookup_workspace("beta")).has_value());
  EXPECT_EQ(must(target.read("/draft")).view(), "not committed");
}

// A failure at each point between writing a workspace's refs and finishing its working tree (a
// kill there leaves what a failed transaction leaves): nothing of that workspace is written, and
// a rerun recovers it whole.
TEST_P(RebuildTest, EachWorkspaceIsRecoveredWholeOrNotAtAll) {
  Fs original = fresh();
  populate(original);
  content = open_content();
  auto meta = must(sqlite::SqliteMetadataStore::open(tmp.file("hooked")));
  auto hooked = std::make_shared<engine_testing::HookedStore>(meta);
  Fs target(hooked, content, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(target.init());
  for (const char* op : {"truncate_tree", "add_dentry", "set_ref", "commit"}) {
    SCOPED_TRACE(op);
    bool fired = false;
    hooked->txn_fault = [&, op = std::string(op)](std::string_view at) -> Result<void> {
      // The first set_ref of the transaction writes a branch; a later one HEAD.
      if (at != op || fired) return {};
      fired = true;
      return VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Metadata, "killed");
    };
    EXPECT_FALSE(target.rebuild_from_content().ok());
    hooked->txn_fault = nullptr;
    EXPECT_TRUE(fired);
    const auto refs = must(target.meta->list_refs());
    ASSERT_EQ(refs.size(), 1u);
    EXPECT_EQ(refs[0].first, "HEAD");
    EXPECT_TRUE(must(target.ls("/")).empty());
    EXPECT_TRUE(must(target.status()).empty());
  }
  must(target.rebuild_from_content());
  EXPECT_EQ(must(target.meta->get_ref("HEAD")), "ref:main");
  expect_default_tree(target);
  EXPECT_EQ(must(workspace(target, "beta").read("/b.txt")).view(), "beta body");
}

TEST_P(RebuildTest, EmptyStoreRebuildsNothing) {
  Fs fs = fresh();
  const RebuildReport report = must(fs.rebuild_from_content());
  EXPECT_EQ(report, RebuildReport{});
  const auto refs = must(fs.meta->list_refs());
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].first, "HEAD");
}

INSTANTIATE_TEST_SUITE_P(Stores, RebuildTest,
                         ::testing::Values(StoreKind::Local, StoreKind::Packed, StoreKind::Memory),
                         [](const auto& param_info) {
                           switch (param_info.param) {
                             case StoreKind::Local:
                               return std::string("Local");
                             case StoreKind::Packed:
                               return std::string("Packed");
                             default:
                               return std::string("Memory");
                           }
                         });

// ---- Branches without a ref snapshot ------------------------------------------------------------

Commit commit_of(const Hash& tree, std::vector<Hash> parents) {
  Commit c;
  c.tree = tree;
  c.parents = std::move(parents);
  return c;
}

TEST(RecoveryPlan, HeadsOfTheCommitGraph) {
  const Hash t = Hash::of("tree");
  std::map<Hash, Commit> commits;
  EXPECT_TRUE(infer_heads(commits).empty());
  EXPECT_EQ(pick_checkout({}, std::nullopt), std::nullopt);

  const Hash a = Hash::of("a"), b = Hash::of("b"), c = Hash::of("c"), x = Hash::of("x");
  commits[a] = commit_of(t, {});
  commits[b] = commit_of(t, {a});
  EXPECT_EQ(infer_heads(commits), (BranchList{{"main", b}}));
  // A second, unrelated chain: both heads, named by their hex order, and no "main".
  commits[x] = commit_of(t, {});
  BranchList two = infer_heads(commits);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].first, "recovered-1");
  EXPECT_LT(two[0].second.to_hex(), two[1].second.to_hex());
  EXPECT_EQ(pick_checkout(two, std::nullopt), "recovered-1");
  // A middle commit that did not survive splits its chain.
  commits.erase(x);
  commits[c] = commit_of(t, {Hash::of("lost")});
  EXPECT_EQ(infer_heads(commits).size(), 2u);
}

TEST(RecoveryPlan, BranchesFromASnapshot) {
  const Hash t = Hash::of("tree");
  const Hash a = Hash::of("a"), gone = Hash::of("gone");
  std::map<Hash, Commit> commits{{a, commit_of(t, {})}};
  const std::vector<std::pair<std::string, std::string>> refs{
      {"HEAD", "ref:dev"},        {"dev", gone.to_hex()},
      {"MERGE_HEAD", a.to_hex()}, {"topic", a.to_hex()},
      {"bad name..", a.to_hex()}, {"upper", std::string(64, 'A')},
      {"main", a.to_hex()},       {std::string(RefSnapshot::kWorkspacePseudoRef), "beta"}};
  const MirrorBranches m = resolve_mirror(refs, commits);
  EXPECT_EQ(m.branches, (BranchList{{"topic", a}, {"main", a}}));
  EXPECT_EQ(m.head, "dev");
  // HEAD names a branch that did not survive: "main" is checked out.
  EXPECT_EQ(pick_checkout(m.branches, m.head), "main");
  EXPECT_EQ(pick_checkout({{"topic", a}}, std::string("x")), "topic");
  EXPECT_EQ(resolve_mirror({{"HEAD", a.to_hex()}}, commits).head, std::nullopt);
}

}  // namespace
}  // namespace vantrel
