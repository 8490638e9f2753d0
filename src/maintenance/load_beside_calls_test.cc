// A load beside calls: what another process writes while a load reads its dump and takes back
// what the dump names is never erased by the load's reset. The write lands from a second handle
// on the target's database, at the load's first request to the content store (after its early
// check, before its reset), on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/dump.h"
#include "testing/dump_text.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using content::testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using engine_testing::TextLines;
using engine_testing::TextSink;

class LoadBesideCalls : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
  }

  // A dump of a store with a few files, a branch and an actor, whose bodies are in content.
  std::string source_dump() {
    MetaDb db(MetaKind::Sqlite, tmp.file("source.db"));
    Fs source(db.store(), content, clock, std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(source.init().ok());
    EXPECT_TRUE(source.mkdir_p("/docs").ok());
    for (int i = 0; i < 3; ++i) {
      const std::string body = "dumped " + std::to_string(i) + "\n";
      EXPECT_TRUE(
          source.write("/docs/f" + std::to_string(i), Bytes::copy_of(std::string_view(body))).ok());
    }
    EXPECT_TRUE(source.commit("tester", "m").ok());
    ActorInit init;
    init.display_name = "dumped";
    init.auth_subject = "sub:dumped";
    EXPECT_TRUE(source.create_actor(init).ok());
    TextSink sink;
    EXPECT_TRUE(source.dump(sink).ok());
    return sink.text;
  }

  TempDir tmp;
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
};

TEST_P(LoadBesideCalls, WhatLandsWhileALoadRunsIsKeptAndTheLoadRefused) {
  const std::string dump = source_dump();
  struct Case {
    const char* name;
    // Runs on a second handle on the target while the load is under way.
    std::function<void(const Fs&)> beside;
    // What the target must still show afterwards.
    std::function<void(const Fs&)> kept;
    std::string refusal;
  };
  const std::string prefix = "invalid argument: refusing to load into a store that already ";
  const std::vector<Case> cases = {
      {"a write",
       [](const Fs& other) {
         ASSERT_TRUE(other.write("/mine", Bytes::copy_of(std::string_view("acknowledged"))).ok());
       },
       [](const Fs& fs) {
         const Result<Bytes> got = fs.read("/mine");
         ASSERT_TRUE(got.ok()) << got.error().message();
         EXPECT_EQ(got->view(), "acknowledged");
       },
       prefix + "holds 2 inodes; a load restores into an empty store, it does not merge (use "
                "`resync` to combine two live workspaces)"},
      {"an actor",
       [](const Fs& other) {
         ActorInit init;
         init.display_name = "meanwhile";
         init.auth_subject = "sub:meanwhile";
         ASSERT_TRUE(other.create_actor(init).ok());
       },
       [](const Fs& fs) {
         const std::vector<Actor> actors = must(fs.list_actors());
         ASSERT_EQ(actors.size(), 1u);
         EXPECT_EQ(actors[0].display_name, "meanwhile");
       },
       prefix + "has 1 registered actor(s); a load replaces the whole identity registry and "
                "every ACL grant with the dump's, so restoring over a configured store would "
                "silently hand it the dump author's permissions. Load into a store that has not "
                "been set up yet, or use `resync` to combine two live workspaces"},
      {"a branch",
       [](const Fs& other) { ASSERT_TRUE(other.meta->set_ref("dev", std::string(64, '0')).ok()); },
       [](const Fs& fs) { EXPECT_EQ(must(fs.list_branches()).size(), 1u); },
       prefix + "has branches; a load restores into an empty store, it does not merge"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MetaDb db(GetParam(), tmp.file("target" + std::to_string(round++) + ".db"));
    auto hooked = std::make_shared<FaultStore>(content);
    const Fs target(db.store(), hooked, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(target.init().ok());
    // Another process on the same store, writing to the content store directly.
    const Fs other(db.open_again(), content, clock, std::make_shared<AclCache>(), kRootIno);
    std::atomic<bool> done{false};
    hooked->set_hook([&](content::testing::Op, const Hash*) {
      if (!done.exchange(true)) c.beside(other);
    });
    TextLines in(dump);
    const Result<LoadReport> r = target.load(in);
    hooked->set_hook(nullptr);
    ASSERT_TRUE(done.load());
    ASSERT_FALSE(r.ok()) << "the load replaced what was written beside it";
    EXPECT_EQ(r.error().message(), c.refusal);
    c.kept(target);
  }
}

// A writer that leaves no file standing: a file written and removed into the trash while the load
// takes back what its dump names leaves the store holding a trash entry (and the write's
// attribution) but no more inodes than before. The load still finds the store no longer empty and
// refuses, and the trash entry stays.
TEST_P(LoadBesideCalls, AFileWrittenAndTrashedWhileALoadRunsIsNotErased) {
  MetaDb source_db(MetaKind::Sqlite, tmp.file("source.db"));
  const Fs source(source_db.store(), content, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_TRUE(source.init().ok());
  ASSERT_TRUE(source.write("/dumped", Bytes::copy_of(std::string_view("dumped\n"))).ok());
  TextSink dump;
  ASSERT_TRUE(source.dump(dump).ok());

  MetaDb target_db(GetParam(), tmp.file("target.db"));
  const auto hooked = std::make_shared<FaultStore>(content);
  const Fs target(target_db.store(), hooked, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_TRUE(target.init().ok());
  // Another process on the same store, writing beside the load.
  const Fs writer(target_db.open_again(), content, clock, std::make_shared<AclCache>(), kRootIno);
  std::atomic<bool> armed{true};
  Result<void> beside = ok();
  hooked->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::Reuse || !armed.exchange(false)) return;
    beside = [&]() -> Result<void> {
      VANTREL_TRY(writer.set_trash_retention(86'400));
      VANTREL_TRY(writer.write("/draft", Bytes::copy_of(std::string_view("draft\n"))));
      VANTREL_TRY(writer.remove_trashing("/draft"));
      return ok();
    }();
  });
  TextLines lines(dump.text);
  const Result<LoadReport> loaded = target.load(lines);
  hooked->set_hook(nullptr);
  ASSERT_FALSE(armed.load()) << "the load took nothing back";
  ASSERT_TRUE(beside.ok()) << beside.error().message();

  ASSERT_FALSE(loaded.ok()) << "the load erased what was written beside it";
  EXPECT_NE(loaded.error().message().find("refusing to load into a store that already"),
            std::string::npos)
      << loaded.error().message();
  const std::vector<TrashEntry> trash = must(writer.meta->list_trash());
  ASSERT_EQ(trash.size(), 1u);
  EXPECT_EQ(trash.front().path, "/draft");
  EXPECT_EQ(must(writer.trash_retention()), 86'400);
  EXPECT_FALSE(writer.stat("/dumped").ok());
}

INSTANTIATE_TEST_SUITE_P(Stores, LoadBesideCalls,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel
