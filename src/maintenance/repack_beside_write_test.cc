// A repack in one process beside a write in another, on a packed store over an object store (the
// index a local directory both share). The members of a dead pack are written again, in the same
// order: the writer seals a pack byte for byte the dead one, under the same key, and writes its
// locators, while the repack's DELETE of that pack, decided before, is held. The write must not be
// acknowledged naming what the DELETE then removes: it reads back afterwards through fresh store
// values. Every object is dated back an hour first (on S3 the writer's new copy looks as old), so
// no age check alone decides. In memory and on the S3 emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "testing/holding_client.h"

namespace vantrel {
namespace {

using engine_testing::HoldingClient;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

enum class Service { Memory, S3 };

class RepackBesideWriteTest : public ::testing::TestWithParam<Service> {
 protected:
  void SetUp() override {
    if (GetParam() == Service::Memory) {
      auto memory = std::make_shared<objstore::MemoryClient>(
          [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });
      make_client = [memory] { return memory; };
      return;
    }
    std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    prefix = *config->prefix;
    make_client = [c = *config]() -> std::shared_ptr<objstore::ObjectClient> {
      auto made = objstore::make_s3_client(c, objstore::client_options(), objstore::retry_config());
      if (!made.ok()) ADD_FAILURE() << "no S3 client";
      return made.ok() ? *made : nullptr;
    };
  }

  // One process's packed store: its own values over the bucket and over the shared index.
  std::shared_ptr<content::PackStore> packed(std::shared_ptr<objstore::ObjectClient> client,
                                             std::shared_ptr<content::ObjectContentStore>* data) {
    auto object = std::make_shared<content::ObjectContentStore>(std::move(client), prefix, clock);
    if (data != nullptr) *data = object;
    return content::PackStore::new_(object,
                                    must(content::LocalCasStore::open(tmp.path() / "index")));
  }

  std::unique_ptr<Fs> open_fs(std::shared_ptr<MetadataStore> meta, content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(std::move(meta), std::move(store), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  std::string prefix = "objects";
  std::function<std::shared_ptr<objstore::ObjectClient>()> make_client;
};

TEST_P(RepackBesideWriteTest, APackSealedAgainDuringItsHeldDeleteReadsBack) {
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  std::shared_ptr<content::ObjectContentStore> writer_data, repacker_data;
  auto writer_pack = packed(make_client(), &writer_data);
  auto writer = open_fs(meta.store(), writer_pack);
  auto holding = std::make_shared<HoldingClient>(make_client());
  auto repacker = open_fs(meta.open_again(), packed(holding, &repacker_data));

  // The old body's chunk and manifest make one pack, dead once the file is written over and
  // their locators are collected.
  const Bytes old_body = pattern(3000, 31);
  ASSERT_OK(writer->write("/f", old_body));
  const Hash dead = must(writer_pack->locate(Hash::of(old_body.span())))->pack;
  ASSERT_OK(writer->write("/f", pattern(2000, 32)));
  ASSERT_OK(writer->write("/kept", pattern(1000, 33)));
  must(repacker_data->list_with_age());
  must(writer_data->list_with_age());
  engine_testing::pass_time(engine_testing::AgingKind::Packed, tmp.path() / "index", *clock, 3600);
  ASSERT_GE(must(repacker->gc_with_grace(60)).deleted, 2u);

  std::future<Result<void>> write;
  holding->hold(repacker_data->path_for(dead), [&] {
    write = std::async(std::launch::async, [&] { return writer->write("/g", old_body); });
    // The DELETE waits for the write, or for long enough that a write waiting for it is seen to.
    write.wait_for(std::chrono::seconds(3));
  });
  ASSERT_OK(repacker->repack());
  ASSERT_TRUE(holding->held()) << "the repack never deleted the dead pack";
  ASSERT_OK(write.get());
  EXPECT_EQ(must(writer_pack->locate(Hash::of(old_body.span())))->pack, dead)
      << "the write sealed another pack: nothing raced";

  auto reader = open_fs(meta.open_again(), packed(make_client(), nullptr));
  for (const Fs* fs : {reader.get(), writer.get()}) {
    Result<Bytes> got = fs->read("/g");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, old_body);
  }
  EXPECT_EQ(must(reader->read("/kept")), pattern(1000, 33));
}

INSTANTIATE_TEST_SUITE_P(Stores, RepackBesideWriteTest,
                         ::testing::Values(Service::Memory, Service::S3), [](const auto& p) {
                           return p.param == Service::Memory ? "Memory" : "S3";
                         });

}  // namespace
}  // namespace vantrel
