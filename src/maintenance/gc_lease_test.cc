// The collection lease while a collection runs for longer than the age at which a lease is taken
// for dead: one that keeps going keeps its lease, and one whose lease went (it stopped for that
// long, then woke) deletes nothing more and leaves the marker of the one that took over alone. Each
// collection is another process's: its own metadata connection and store value over one bucket in
// memory, whose objects are dated by the test's clock, as are the lease rows.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>

#include "content/dated_objects.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/memory_client.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

// Passes every request on; counts the DELETEs of objects and the writes of meta slots, and runs
// the hook (with the DELETE's number, from 1) before each DELETE of an object is passed on.
class ObservedClient final : public engine_testing::ForwardingClient {
 public:
  explicit ObservedClient(std::shared_ptr<objstore::ObjectClient> inner)
      : ForwardingClient(std::move(inner)) {}

  std::function<void(int)> before_delete;
  std::atomic<int> deletes{0};
  std::atomic<int> meta_puts{0};

  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    if (is_meta(key)) ++meta_puts;
    return inner()->put(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    if (is_meta(key)) ++meta_puts;
    return inner()->put_if_absent(key, body);
  }
  objstore::Status delete_(std::string_view key) override {
    if (!is_meta(key)) {
      const int n = ++deletes;
      if (before_delete) before_delete(n);
    }
    return inner()->delete_(key);
  }

 private:
  static bool is_meta(std::string_view key) { return key.find(".meta/") != std::string_view::npos; }
};

class GcLeaseTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    // Unreachable objects, an hour old when the collections start.
    auto writer = store_over(bucket);
    for (int i = 0; i < kObjects; ++i)
      must(writer->put(Bytes::copy_of("unreachable " + std::to_string(i))));
    clock->advance(3600);
  }

  std::shared_ptr<content::ObjectContentStore> store_over(
      std::shared_ptr<objstore::ObjectClient> client) {
    return std::make_shared<content::ObjectContentStore>(std::move(client), "objects", clock);
  }
  // A collecting process of its own over the bucket, its requests seen by `client`.
  std::unique_ptr<Fs> process(const std::shared_ptr<ObservedClient>& client) {
    auto fs = std::make_unique<Fs>(meta->open_again(), store_over(client), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }
  std::string marker() {
    const std::optional<Bytes> m = must(store_over(bucket)->get_meta(content::kCollectionSlot));
    return m ? std::string(m->view()) : std::string();
  }

  static constexpr int kObjects = 8;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::shared_ptr<objstore::ObjectClient> bucket = std::make_shared<objstore::MemoryClient>(
      [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });
};

// Each deletion takes the collection twenty minutes: long past the takeover age in all, but never
// that long since it last kept its lease. A second collection meanwhile is turned away.
TEST_P(GcLeaseTest, ACollectionThatKeepsGoingKeepsItsLease) {
  auto first = std::make_shared<ObservedClient>(bucket);
  auto fs = process(first);
  auto other = process(std::make_shared<ObservedClient>(bucket));
  std::optional<Result<GcStats>> second;
  std::optional<Result<std::uint64_t>> repacked;
  first->before_delete = [&](int n) {
    clock->advance(1200);
    if (n != 5) return;
    second = other->gc_with_grace(60);
    repacked = other->repack();
  };
  const Result<GcStats> stats = fs->gc_with_grace(60);
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->deleted, static_cast<std::uint64_t>(kObjects));
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->ok());
  EXPECT_EQ(second->error().message(), "conflict: another garbage collection is already running");
  // A repack deletes beside calls as a sweep does, under the same lease.
  ASSERT_TRUE(repacked.has_value());
  ASSERT_FALSE(repacked->ok());
  EXPECT_EQ(repacked->error().message(),
            "conflict: a garbage collection or a repack is already running");
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
  EXPECT_TRUE(other->repack().ok());
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
}

// The first collection stops for over an hour with its first DELETE in hand; a second takes its
// lease over and is still sweeping when the first wakes. The first sends no other DELETE and
// writes no marker: the second's "under way" stands until the second itself says done.
TEST_P(GcLeaseTest, ACollectionWhoseLeaseWasTakenDeletesNothingMore) {
  auto first = std::make_shared<ObservedClient>(bucket);
  auto then = std::make_shared<ObservedClient>(bucket);
  auto fs = process(first);
  auto other = process(then);

  std::mutex mu;
  std::condition_variable cv;
  bool second_sweeping = false, second_may_go = false;
  then->before_delete = [&](int n) {
    if (n != 1) return;
    std::unique_lock lk(mu);
    second_sweeping = true;
    cv.notify_all();
    cv.wait(lk, [&] { return second_may_go; });
  };
  auto let_second_go = [&] {
    std::lock_guard lk(mu);
    second_may_go = true;
    cv.notify_all();
  };
  std::future<Result<GcStats>> second;
  std::string second_marker;
  int first_puts_on_waking = 0;
  first->before_delete = [&](int n) {
    if (n != 1) return;
    clock->advance(3601);
    second = std::async(std::launch::async, [&] { return other->gc_with_grace(60); });
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return second_sweeping; });
    second_marker = marker();
    first_puts_on_waking = first->meta_puts.load();
  };

  const Result<GcStats> stats = fs->gc_with_grace(60);
  const std::string after_first = marker();
  const int first_deletes = first->deletes.load();
  const int first_puts = first->meta_puts.load();
  let_second_go();
  const Result<GcStats> second_stats = second.get();

  EXPECT_EQ(first_deletes, 1);  // the one it had sent before it stopped
  EXPECT_EQ(first_puts, first_puts_on_waking);
  EXPECT_EQ(after_first, second_marker);
  EXPECT_TRUE(content::collection_under_way(after_first));
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error().kind(), ErrorKind::Conflict);
  ASSERT_TRUE(second_stats.ok()) << second_stats.error().message();
  EXPECT_FALSE(content::collection_under_way(marker()));
  EXPECT_TRUE(must(store_over(bucket)->list()).empty());
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, GcLeaseTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel
