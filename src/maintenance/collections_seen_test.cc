// A collection through one handle is seen by every other handle on the same storage before it
// answers from the dates it noted: a workspace opened twice (two metadata handles, two values of
// its content store over the same storage), the first fetches a commit nothing there reaches, the
// second collects with grace 0 on the quiet store, and at once (well within the 20 s a store
// trusts what it dated lately) the first is sent the same commit again, by a transfer and by a
// resync. Each must copy what went, and the branch the resync moves must name readable content.
// Local, encrypted, packed, tiered and S3 stores under SQLite and PostgreSQL.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <tuple>

#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/tiered_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/sync.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

enum class StoreKind { Local, Encrypted, S3, Packed, Tiered };

class CollectionsSeenTest : public ::testing::TestWithParam<std::tuple<MetaKind, StoreKind>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (std::get<1>(GetParam()) == StoreKind::S3) {
      s3 = engine_testing::s3_test_config();
      if (!s3) GTEST_SKIP() << engine_testing::kNoS3;
    }
  }

  // A new value of the remote's content store: every call gives another over the same storage.
  content::ContentStoreRef remote_store() {
    const std::filesystem::path root = tmp.path() / "remote";
    switch (std::get<1>(GetParam())) {
      case StoreKind::Local:
        return must(content::LocalCasStore::open(root));
      case StoreKind::Encrypted:
        return engine_testing::encrypted_test_store(must(content::LocalCasStore::open(root)));
      case StoreKind::S3:
        return must(content::ObjectContentStore::s3(*s3));
      case StoreKind::Packed:
        return content::PackStore::new_(must(content::LocalCasStore::open(root / "data")),
                                        must(content::LocalCasStore::open(root / "index")));
      case StoreKind::Tiered:
        // Each value has a cache of its own, as each process does.
        return content::TieredStore::with_limits(
            must(content::LocalCasStore::open(tmp.path() / ("cache" + std::to_string(++caches)))),
            must(content::LocalCasStore::open(root)), content::CacheLimits{});
    }
    return nullptr;
  }

  std::unique_ptr<Fs> open_fs(std::shared_ptr<MetadataStore> meta, content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(std::move(meta), std::move(store), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }

  void expect_reads(const Fs& fs) {
    for (const auto& [path, body] : {std::pair{"/keep", keep.view()}, {"/a", "a\n"}}) {
      Result<Bytes> got = fs.read(path);
      ASSERT_TRUE(got.ok()) << path << ": " << got.error().message();
      EXPECT_TRUE(got->view() == body) << path;
    }
  }

  TempDir tmp;
  std::optional<content::S3Config> s3;
  std::shared_ptr<SystemClock> clock = std::make_shared<SystemClock>();
  const Bytes keep = pattern(300 << 10, 7);
  int caches = 0;
};

TEST_P(CollectionsSeenTest, ACollectionThroughAnotherHandleIsSeenBeforeNotedDatesAnswer) {
  MetaDb local_meta(MetaKind::Sqlite, tmp.file("local.db"));
  auto local = open_fs(local_meta.store(), must(content::LocalCasStore::open(tmp.path() / "l")));
  ASSERT_TRUE(local->write("/keep", keep).ok());
  ASSERT_TRUE(local->write("/a", Bytes::copy_of(std::string_view("a\n"))).ok());
  const Hash head = must(local->commit("tester", "m"));

  MetaDb remote_meta(std::get<0>(GetParam()), tmp.file("remote.db"));
  auto r1 = open_fs(remote_meta.store(), remote_store());
  auto r2 = open_fs(remote_meta.open_again(), remote_store());

  // Fetched: every object is new there, and r1 noted each as dated just now.
  const maintenance::TransferStats first = must(maintenance::transfer(*local, *r1, head));
  ASSERT_GT(first.objects, 0u);
  auto collect = [&] {
    const GcStats swept = must(r2->gc_with_grace(0));
    ASSERT_GT(swept.deleted, 0u);
  };

  // Sent again after r2 swept them: copied again, none counted as held.
  collect();
  SCOPED_TRACE("transfer again");
  const maintenance::TransferStats again = must(maintenance::transfer(*local, *r1, head));
  EXPECT_EQ(again.objects, first.objects);
  EXPECT_EQ(again.skipped, 0u);

  // A resync pushing the same commit after another sweep: copied, and the branch reads.
  collect();
  SCOPED_TRACE("resync");
  const maintenance::ResyncReport report =
      must(maintenance::resync(*local, *r1, "main", "tester", "merge"));
  EXPECT_EQ(report.pushed.objects, first.objects);
  EXPECT_EQ(must(r1->branch_head("main")), std::optional<Hash>(head));
  SCOPED_TRACE("reads");
  expect_reads(*r1);
  expect_reads(*open_fs(remote_meta.open_again(), remote_store()));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<MetaKind, StoreKind>>& info) {
  static const char* kinds[] = {"Local", "Encrypted", "S3", "Packed", "Tiered"};
  return std::string(std::get<0>(info.param) == MetaKind::Postgres ? "Postgres" : "Sqlite") +
         kinds[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Stores, CollectionsSeenTest,
    ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                       ::testing::Values(StoreKind::Local, StoreKind::Encrypted, StoreKind::S3,
                                         StoreKind::Packed, StoreKind::Tiered)),
    case_name);

}  // namespace
}  // namespace vantrel
