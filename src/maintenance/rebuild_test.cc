// Recovery from the content store alone: a workspace store is built, its metadata database thrown
// away, and a fresh database (SQLite or PostgreSQL) rebuilt from the surviving content store
// (local, packed, in-memory and S3 object stores), twice; what a scan reports and a rebuild
// refuses of objects it cannot use; and the branch decisions without any ref snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/verifying_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/rebuild.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

#define EXPECT_TRUE_OK(expr) EXPECT_TRUE((expr).ok())

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

enum class StoreKind { Local, Packed, Memory, S3 };

class RebuildTest : public ::testing::TestWithParam<std::tuple<StoreKind, MetaKind>> {
 protected:
  void SetUp() override {
    if (meta_kind() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (store_kind() == StoreKind::S3) {
      s3 = engine_testing::s3_test_config();
      if (!s3) GTEST_SKIP() << engine_testing::kNoS3;
    }
    content = open_content();
  }

  StoreKind store_kind() const { return std::get<0>(GetParam()); }
  MetaKind meta_kind() const { return std::get<1>(GetParam()); }

  // The content store; for the packed and S3 stores a new value over the same directories or key
  // prefix, so that only what reached the store survives.
  content::ContentStoreRef open_content() {
    switch (store_kind()) {
      case StoreKind::Local:
        return must(content::LocalCasStore::open(tmp.file("store")));
      case StoreKind::Packed:
        return content::PackStore::with_target(
            must(content::LocalCasStore::open(tmp.file("packs"))),
            must(content::LocalCasStore::open(tmp.file("index"))), 4096);
      case StoreKind::Memory:
        if (!memory) memory = content::ObjectContentStore::in_memory();
        return memory;
      case StoreKind::S3:
        return must(content::ObjectContentStore::s3(*s3));
    }
    return nullptr;
  }

  // A fresh metadata database over the content store.
  Fs fresh() {
    dbs.push_back(
        std::make_unique<MetaDb>(meta_kind(), tmp.file("m" + std::to_string(dbs.size()))));
    Fs fs(dbs.back()->store(), content, clock, std::make_shared<AclCache>(), kRootIno);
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
  std::vector<std::unique_ptr<MetaDb>> dbs;
  std::optional<content::S3Config> s3;
  std::shared_ptr<content::ObjectContentStore> memory;
  content::ContentStoreRef content;
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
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
  dbs.push_back(std::make_unique<MetaDb>(meta_kind(), tmp.file("hooked")));
  auto hooked = std::make_shared<engine_testing::HookedStore>(dbs.back()->store());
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

std::string rebuild_case_name(
    const ::testing::TestParamInfo<std::tuple<StoreKind, MetaKind>>& info) {
  static const char* const kStores[] = {"Local", "Packed", "Memory", "S3"};
  return std::string(kStores[static_cast<int>(std::get<0>(info.param))]) +
         (std::get<1>(info.param) == MetaKind::Sqlite ? "Sqlite" : "Postgres");
}

// Every content store over SQLite; over PostgreSQL, a directory and the S3 emulator (the packed and
// in-memory stores add nothing a second metadata store would see).
INSTANTIATE_TEST_SUITE_P(Stores, RebuildTest,
                         ::testing::Values(std::tuple(StoreKind::Local, MetaKind::Sqlite),
                                           std::tuple(StoreKind::Packed, MetaKind::Sqlite),
                                           std::tuple(StoreKind::Memory, MetaKind::Sqlite),
                                           std::tuple(StoreKind::S3, MetaKind::Sqlite),
                                           std::tuple(StoreKind::Local, MetaKind::Postgres),
                                           std::tuple(StoreKind::S3, MetaKind::Postgres)),
                         rebuild_case_name);

// ---- Objects a rebuild cannot use
// ----------------------------------------------------------------

// The object's bytes with its version byte raised: what a newer build would have written.
Bytes newer(const Bytes& current, std::uint8_t version) {
  std::string b(current.view());
  b[kObjectTagSize] = static_cast<char>(version);
  return Bytes(std::move(b));
}

// Each case adds objects to a store whose default workspace committed once (its ref snapshot names
// "main"), then scans it and rebuilds it into a fresh database. A rebuild refuses, before writing
// anything, what it would lose: a newer-format ref snapshot, or a newer-format commit that a kept
// snapshot names. What it does not understand or cannot read is counted and passed over.
TEST(RebuildRefusals, NewerFormatsBlockAndOtherObjectsAreCountedAndPassedOver) {
  using Kinds = std::vector<std::pair<std::string, std::uint8_t>>;
  struct Store {
    content::LocalCasStore& local;
    Hash tip;
    Bytes tip_bytes;
    // A snapshot of the default workspace, newer than the one the commit left.
    Bytes snapshot(std::vector<std::pair<std::string, std::string>> refs) const {
      return RefSnapshot{1000, std::move(refs)}.encode();
    }
    Hash put(const Bytes& b) const { return must(local.put(b)); }
  };
  struct Case {
    const char* what;
    std::function<void(const Store&)> arrange;
    std::uint64_t added, unsupported, corrupt;
    Kinds kinds;
    std::optional<std::string> refused;  // the rebuild's error, or none: it goes through
  };
  const auto refusal = [](const std::string& kind, int version) {
    return "unsupported " + kind + " format version " + std::to_string(version) +
           " (this build reads up to v1): the object was written by a newer vantrel \u2014 "
           "upgrade vantrel to read it";
  };
  const std::vector<Case> cases{
      {"a newer commit a kept snapshot names",
       [](const Store& s) {
         const Hash next = s.put(newer(s.tip_bytes, 2));
         s.put(
             s.snapshot({{"HEAD", "ref:main"}, {"main", s.tip.to_hex()}, {"next", next.to_hex()}}));
       },
       2,
       1,
       0,
       {{"commit", 2}},
       refusal("commit", 2)},
      {"a newer commit no snapshot names",
       [](const Store& s) { s.put(newer(s.tip_bytes, 3)); },
       1,
       1,
       0,
       {{"commit", 3}},
       std::nullopt},
      {"newer ref snapshots, the highest version named",
       [](const Store& s) {
         s.put(newer(s.snapshot({{"HEAD", "ref:main"}}), 2));
         s.put(newer(s.snapshot({{"main", s.tip.to_hex()}}), 4));
       },
       2,
       2,
       0,
       {{"ref snapshot", 2}, {"ref snapshot", 4}},
       refusal("ref snapshot", 4)},
      {"an object of an unknown kind",
       [](const Store& s) { s.put(Bytes::copy_of("VNTZ\x01 a kind of a later build")); },
       1,
       0,
       0,
       {},
       std::nullopt},
      {"an unreadable object",
       [](const Store& s) {
         const std::string hex = s.put(Bytes::copy_of("soon damaged")).to_hex();
         std::ofstream(s.local.root() / "objects" / hex.substr(0, 2) / hex.substr(2),
                       std::ios::trunc)
             << "damaged";
       },
       1,
       0,
       1,
       {},
       std::nullopt},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    auto local = must(content::LocalCasStore::open(tmp.path() / "store"));
    // As every opener stacks it: a read checks the object's address.
    auto verified = std::make_shared<content::VerifyingStore>(local);
    const auto clock = std::make_shared<SystemClock>();
    const auto open_fs = [&](const std::string& db) {
      Fs fs(must(sqlite::SqliteMetadataStore::open(tmp.file(db))), verified, clock,
            std::make_shared<AclCache>(), kRootIno);
      EXPECT_TRUE_OK(fs.init());
      return fs;
    };
    Hash tip;
    {
      const Fs original = open_fs("original.db");
      ASSERT_OK(original.write("/a.txt", bytes("alpha")));
      tip = must(original.commit("t", "one"));
    }
    const std::uint64_t before = must(open_fs("probe.db").scan_content()).objects_scanned;
    c.arrange(Store{*local, tip, must(local->get(tip))});

    const Fs target = open_fs("fresh.db");
    const RebuildReport plan = must(target.scan_content());
    EXPECT_EQ(plan.objects_scanned, before + c.added);
    EXPECT_EQ(plan.unsupported, c.unsupported);
    EXPECT_EQ(plan.unsupported_kinds, c.kinds);
    EXPECT_EQ(plan.corrupt, c.corrupt);
    EXPECT_EQ(plan.commits_found, 1u);
    EXPECT_TRUE(plan.used_mirror);

    const Result<RebuildReport> rebuilt = target.rebuild_from_content();
    if (c.refused) {
      ASSERT_FALSE(rebuilt.ok());
      EXPECT_EQ(rebuilt.error().kind(), ErrorKind::UnsupportedFormat);
      EXPECT_EQ(rebuilt.error().message(), *c.refused);
      // Nothing written: no branch, no working tree, no new snapshot.
      EXPECT_EQ(must(target.meta->list_refs()).size(), 1u);  // HEAD only
      EXPECT_TRUE(must(target.ls("/")).empty());
      EXPECT_FALSE(must(target.meta->get_config(versioning::kRefsMirrorKey)).has_value());
    } else {
      ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
      EXPECT_EQ(rebuilt->unsupported_kinds, c.kinds);
      EXPECT_EQ(rebuilt->branches,
                (std::vector<std::pair<std::string, std::string>>{{"main", tip.to_hex()}}));
      EXPECT_EQ(must(target.read("/a.txt")).view(), "alpha");
    }
  }
}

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
