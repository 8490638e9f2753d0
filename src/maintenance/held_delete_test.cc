// A collection beside a writer on an object store, with the collection's DELETE held after its age
// check: the writer (another handle, another store value over the same bucket) writes the bytes of
// an old unreachable object, which puts that object again, while the DELETE that the sweep decided
// on waits. The write must not be acknowledged naming what the DELETE then removes: it reads back
// afterwards, through a fresh store value (no cache of the writer's hides a loss). Every object
// stored so far is made an hour old first, so the age check alone decides nothing about them, while
// what is written or re-dated later is as young as the service says. In memory, S3 and the GCS
// emulator; plain, encrypted, and behind a local read cache.
//
// The sweep's declaration bounds only the deletions the service can refuse once they land late:
// on S3 by their signature's expiry, on GCS by the generation each one names. The GCS emulator
// ignores that generation, so the GCS cases run through a proxy that holds deletions to it as the
// service does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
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
#include "testing/forwarding_client.h"
#include "testing/gcs_conditions_proxy.h"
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

// Shows every object the service dated before a moment an hour older than it is. Ages come from
// the service's stamps, so a later write or re-date of the same key looks as young as it is,
// which moving the test's clock forward could not show: that would age later writes too.
class AgedClient final : public engine_testing::ForwardingClient {
 public:
  AgedClient(std::shared_ptr<objstore::ObjectClient> inner,
             std::shared_ptr<const std::atomic<std::int64_t>> aged_until)
      : ForwardingClient(std::move(inner)), aged_until_(std::move(aged_until)) {}

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    auto r = ForwardingClient::head(key);
    if (r.ok()) age(*r);
    return r;
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    auto r = ForwardingClient::list_page(raw_prefix, page_token, max_keys);
    if (r.ok())
      for (objstore::ObjectMeta& m : r->objects)
        age(m);
    return r;
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    return inner()->delete_seen(key, seen, late_until);
  }
  objstore::Result<bool> delete_seen_while(std::string_view key, const objstore::ObjectMeta& seen,
                                           std::optional<objstore::SystemTime>& late_until,
                                           const std::function<bool()>& may_send) override {
    return inner()->delete_seen_while(key, seen, late_until, may_send);
  }
  std::chrono::seconds late_deletion_window() const override {
    return inner()->late_deletion_window();
  }
  void set_clock_offset(std::chrono::seconds service_ahead,
                        std::chrono::seconds uncertain) override {
    inner()->set_clock_offset(service_ahead, uncertain);
  }

 private:
  void age(objstore::ObjectMeta& m) const {
    const objstore::SystemTime until{std::chrono::nanoseconds(aged_until_->load())};
    if (m.last_modified <= until) m.last_modified -= std::chrono::hours(1);
  }

  std::shared_ptr<const std::atomic<std::int64_t>> aged_until_;
};

class HeldDeleteTest : public ::testing::TestWithParam<std::tuple<Service, Stack>> {
 protected:
  void SetUp() override {
    switch (std::get<0>(GetParam())) {
      case Service::Memory: {
        // Dated by the wall clock, as the services are, so that later writes look young.
        auto memory = std::make_shared<objstore::MemoryClient>(
            [] { return objstore::SystemTime(std::chrono::system_clock::now()); });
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
        proxy.emplace(std::string("http://") + host);
        ::setenv("STORAGE_EMULATOR_HOST", proxy->host().c_str(), 1);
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

  // A client of the service, through which what was stored before the hour passed looks old.
  std::shared_ptr<objstore::ObjectClient> client() {
    return std::make_shared<AgedClient>(make_client(), aged_until);
  }

  // Ages everything stored so far by an hour. Stamps are whole seconds on S3: what is written
  // from here on is stamped a second later at least.
  void an_hour_passes() {
    aged_until->store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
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
  std::optional<engine_testing::GcsConditionsProxy> proxy;
  std::shared_ptr<std::atomic<std::int64_t>> aged_until =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  std::string prefix = "objects";
  std::function<std::shared_ptr<objstore::ObjectClient>()> make_client;
  int caches = 0;
};

TEST_P(HeldDeleteTest, AWriteOfAnOldObjectsBytesDuringItsHeldDeleteReadsBack) {
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  auto writer_object = object_store(client());
  auto writer = open_fs(meta.store(), stacked(writer_object));
  auto holding = std::make_shared<HoldingClient>(client());
  auto sweeper_object = object_store(holding);
  auto sweeper = open_fs(meta.open_again(), stacked(sweeper_object));

  // The old body goes unreachable when the file is written over; a kept file stays reachable.
  const Bytes old_body = pattern(3000, 11);
  ASSERT_OK(writer->write("/f", old_body));
  ASSERT_OK(writer->write("/f", pattern(2000, 12)));
  ASSERT_OK(writer->write("/kept", pattern(1000, 13)));
  an_hour_passes();

  // The chunk of the old body (its only one) is what the writer's put re-dates.
  const Hash chunk = Hash::of(old_body.span());
  std::future<Result<void>> write;
  holding->hold(sweeper_object->path_for(chunk), [&] {
    write = std::async(std::launch::async, [&] { return writer->write("/g", old_body); });
    // The DELETE waits for the write, or for long enough that a write waiting for it is seen to.
    write.wait_for(std::chrono::seconds(3));
  });
  // A sweep on a service too slow for it to keep its declaration alive (a shared emulator under
  // load) keeps the chunk and sends no deletion: the collection runs again.
  GcStats swept = must(sweeper->gc_with_grace(60));
  for (int runs = 1; !holding->held() && runs < 10; ++runs)
    swept = must(sweeper->gc_with_grace(60));
  ASSERT_TRUE(holding->held()) << "the sweep never deleted the old chunk";
  // On GCS the DELETE names the generation the sweep judged, which the write replaced while it was
  // held: the service keeps the object. Elsewhere it goes, and the writer puts it again.
  if (std::get<0>(GetParam()) != Service::Gcs) {
    EXPECT_GE(swept.deleted, 1u);
  }
  ASSERT_OK(write.get());

  auto reader = open_fs(meta.open_again(), stacked(object_store(client())));
  for (const Fs* fs : {reader.get(), writer.get()}) {
    Result<Bytes> got = fs->read("/g");
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, old_body);
  }
  EXPECT_EQ(must(reader->read("/kept")), pattern(1000, 13));
}

// Stops every write of the sweep's declaration once told: its collection stands still, as one
// whose renewals wait in an overloaded service's queue does.
class StalledDeclarationClient final : public engine_testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  std::atomic<bool> stalled{false};

  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    if (refused(key)) return stall(key);
    return ForwardingClient::put_if_absent(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    if (refused(key)) return stall(key);
    return ForwardingClient::put_if_match(key, body, current);
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    return inner()->delete_seen(key, seen, late_until);
  }

 private:
  bool refused(std::string_view key) const { return stalled && key.ends_with(".meta/sweeping"); }
  static objstore::Error stall(std::string_view key) {
    return objstore::Error::make(objstore::ErrorKind::Transport,
                                 "PUT " + std::string(key) + ": timed out");
  }
};

class DeleteLandingLateTest : public HeldDeleteTest {};

// The DELETE the sweep sent lands only after the write was acknowledged: the sweep stopped keeping
// its declaration alive, so the writer took it for dead once the declaration lapsed and went on.
// What the write re-dated meanwhile is a generation the late DELETE does not name.
TEST_P(DeleteLandingLateTest, ADeleteLandingAfterTheWriteWasAcknowledgedRemovesNothingItReDated) {
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  auto writer_object = object_store(client());
  auto writer = open_fs(meta.store(), stacked(writer_object));
  auto stalling = std::make_shared<StalledDeclarationClient>(client());
  auto holding = std::make_shared<HoldingClient>(stalling);
  auto sweeper_object = object_store(holding);
  auto sweeper = open_fs(meta.open_again(), stacked(sweeper_object));

  const Bytes old_body = pattern(3000, 11);
  ASSERT_OK(writer->write("/f", old_body));
  ASSERT_OK(writer->write("/f", pattern(2000, 12)));
  an_hour_passes();

  const Hash chunk = Hash::of(old_body.span());
  std::future<Result<void>> write;
  holding->hold(sweeper_object->path_for(chunk), [&] {
    stalling->stalled = true;
    write = std::async(std::launch::async, [&] { return writer->write("/g", old_body); });
    // Bounded only so that a write that waits for good fails the case instead of hanging it.
    EXPECT_EQ(write.wait_for(std::chrono::seconds(120)), std::future_status::ready)
        << "the write waited for a collection that stopped keeping its declaration";
    stalling->stalled = false;
  });
  must(sweeper->gc_with_grace(60));
  ASSERT_TRUE(holding->held()) << "the sweep never deleted the old chunk";
  ASSERT_OK(write.get());

  auto reader = open_fs(meta.open_again(), stacked(object_store(client())));
  Result<Bytes> got = reader->read("/g");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, old_body);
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

// Only where the service holds a deletion to the generation it names: S3 bounds a late deletion by
// its signature's expiry instead, which a hold before signing cannot show, and nothing in memory
// lands late.
INSTANTIATE_TEST_SUITE_P(Stores, DeleteLandingLateTest,
                         ::testing::Values(std::make_tuple(Service::Gcs, Stack::Plain)), case_name);

}  // namespace
}  // namespace vantrel
