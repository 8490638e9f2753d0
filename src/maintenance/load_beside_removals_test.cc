// A load beside a writer that leaves no file standing: a file written and removed into the trash
// while the load takes back what its dump names leaves the store holding a trash entry (and the
// write's attribution) but no more inodes than before. The load still finds the store no longer
// empty and refuses, and the trash entry stays; on SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>

#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/dump.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using content::testing::FaultStore;
using content::testing::Op;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

class TextSink final : public DumpSink {
 public:
  std::string text;
  Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return ok();
  }
  Result<void> flush() override { return ok(); }
};

class TextLines final : public DumpLines {
 public:
  explicit TextLines(const std::string& text) : in_(text) {}
  Result<std::optional<std::string>> next_line() override {
    std::string line;
    if (!std::getline(in_, line)) return std::optional<std::string>();
    return std::optional<std::string>(std::move(line));
  }

 private:
  std::istringstream in_;
};

class LoadBesideRemovals : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
  }
  TempDir tmp;
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
};

TEST_P(LoadBesideRemovals, AFileWrittenAndTrashedWhileALoadRunsIsNotErased) {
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
  hooked->set_hook([&](Op op, const Hash*) {
    if (op != Op::Reuse || !armed.exchange(false)) return;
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

INSTANTIATE_TEST_SUITE_P(Stores, LoadBesideRemovals,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         [](const ::testing::TestParamInfo<MetaKind>& p) {
                           return std::string(p.param == MetaKind::Postgres ? "Postgres"
                                                                            : "Sqlite");
                         });

}  // namespace
}  // namespace vantrel
