// A collection beside a writer on an object store, with the collection's DELETE held after its age
// check: the writer (another handle, another store value over the same bucket) writes the bytes of
// an old unreachable object, which puts that object again, while the DELETE that the sweep decided
// on waits. The write must not be acknowledged naming what the DELETE then removes: it reads back
// afterwards, through a fresh store value (no cache of the writer's hides a loss). Every object is
// dated back an hour first, so the age check alone decides nothing. In memory, S3 and the GCS
// emulator; plain, encrypted, and behind a local read cache.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <tuple>

#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/tiered_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "testing/holding_client.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

enum class Service { Memory, S3, Gcs };

enum class Stack { Plain, Encrypted, Cached };

using engine_testing::HoldingClient;

class HeldDeleteTest : public ::testing::TestWithParam<std::tuple<Service, Stack>> {
 protected:
  void SetUp() override {
    switch (std::get<0>(GetParam())) {
      case Service::Memory: {
        auto memory = std::make_shared<objstore::MemoryClient>(
            [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });
        make_client = [memory] { return memory; };
        break;
      }
      case Service::S3: {
        std::optional<content::S3Config> config = engine_testing::s3_test_config();
        if (!config) GTEST_SKIP() << engine_testing::kNoS3;
        prefix = *config->prefix;
        make_client = [c = *config] {
          auto made =
              objstore::make_s3_client(c, objstore::client_options(), objstore::retry_config());
          if (!made.ok()) ADD_FAILURE() << "no S3 client";
          return made.ok() ? std::shared_ptr<objstore::ObjectClient>(*made) : nullptr;
        };
        break;
      }
      case Service::Gcs: {
        const char* host = std::getenv("VANTREL_TEST_GCS_EMULATOR");
        if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR is unset";
        ::setenv("STORAGE_EMULATOR_HOST", host, 1);
        content::GcsConfig c;
        const char* bucket = std::getenv("VANTREL_TEST_GCS_BUCKET");
        c.bucket = bucket != nullptr ? bucket : "vantrel-test";
        c.allow_http = true;
        prefix = "test-" + std::to_string(std::random_device()()) + "-" +
                 std::to_string(std::random_device()());
        make_client = [c] {
          auto made =
              objstore::make_gcs_client(c, objstore::client_options(), objstore::retry_config());
          if (!made.ok()) ADD_FAILURE() << "no GCS client";
          return made.ok() ? std::shared_ptr<objstore::ObjectClient>(*made) : nullptr;
        };
        break;
      }
    }
  }

  // A store value over the bucket (each value measures and notes on its own, as a process does).
  std::shared_ptr<content::ObjectContentStore> object_store(
      std::shared_ptr<objstore::ObjectClient> client) {
    return std::make_shared<content::ObjectContentStore>(std::move(client), prefix, clock);
  }

  content::ContentStoreRef stacked(content::ContentStoreRef object) {
    switch (std::get<1>(GetParam())) {
      case Stack::Plain:
        return object;
      case Stack::Encrypted:
        return engine_testing::encrypted_test_store(std::move(object));
      case Stack::Cached:
        return content::TieredStore::with_limits(
            must(content::LocalCasStore::open(tmp.path() / ("cache" + std::to_string(++caches)))),
            std::move(object), content::CacheLimits{});
    }
    return nullptr;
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
  int caches = 0;
};

TEST_P(HeldDeleteTest, AWriteOfAnOldObjectsBytesDuringItsHeldDeleteReadsBack) {
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  auto writer_object = object_store(make_client());
  auto writer = open_fs(meta.store(), stacked(writer_object));
  auto holding = std::make_shared<HoldingClient>(make_client());
  auto sweeper_object = object_store(holding);
  auto sweeper = open_fs(meta.open_again(), stacked(sweeper_object));

  // The old body goes unreachable when the file is written over; a kept file stays reachable.
  const Bytes old_body = pattern(3000, 11);
  ASSERT_OK(writer->write("/f", old_body));
  ASSERT_OK(writer->write("/f", pattern(2000, 12)));
  ASSERT_OK(writer->write("/kept", pattern(1000, 13)));
  // Both values have measured their clock offsets before the hour passes.
  must(sweeper_object->list_with_age());
  must(writer_object->list_with_age());
  clock->advance(3600);

  // The chunk of the old body (its only one) is what the writer's put re-dates.
  const Hash chunk = Hash::of(old_body.span());
  std::future<Result<void>> write;
  holding->hold(sweeper_object->path_for(chunk), [&] {
    write = std::async(std::launch::async, [&] { return writer->write("/g", old_body); });
    // The DELETE waits for the write, or for long enough that a write waiting for it is seen to.
    write.wait_for(std::chrono::seconds(3));
  });
  const GcStats swept = must(sweeper->gc_with_grace(60));
  ASSERT_TRUE(holding->held()) << "the sweep never deleted the old chunk";
  EXPECT_GE(swept.deleted, 1u);
  ASSERT_OK(write.get());

  auto reader = open_fs(meta.open_again(), stacked(object_store(make_client())));
  for (const Fs* fs : {reader.get(), writer.get()}) {
    Result<Bytes> got = fs->read("/g");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, old_body);
  }
  EXPECT_EQ(must(reader->read("/kept")), pattern(1000, 13));
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Service, Stack>>& info) {
  static const char* services[] = {"Memory", "S3", "Gcs"};
  static const char* stacks[] = {"Plain", "Encrypted", "Cached"};
  return std::string(services[static_cast<int>(std::get<0>(info.param))]) +
         stacks[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(
    Stores, HeldDeleteTest,
    ::testing::Combine(::testing::Values(Service::Memory, Service::S3, Service::Gcs),
                       ::testing::Values(Stack::Plain, Stack::Encrypted, Stack::Cached)),
    case_name);

}  // namespace
}  // namespace vantrel
