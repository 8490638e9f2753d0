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
#include <thread>

#include "content/dated_objects.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/memory_client.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"
#include "testing/tcp_proxy.h"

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
  EXPECT_TRUE(second->error().message().starts_with(
      "conflict: another garbage collection is already running (held by gc-"));
  // A repack deletes beside calls as a sweep does, under the same lease.
  ASSERT_TRUE(repacked.has_value());
  ASSERT_FALSE(repacked->ok());
  EXPECT_TRUE(repacked->error().message().starts_with(
      "conflict: a garbage collection or a repack is already running (held by gc-"));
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

// A refusal names the run that holds the row and how long ago it renewed it, after the refusal's
// own text.
TEST_P(GcLeaseTest, ARefusalNamesTheHolderAndItsAge) {
  auto fs = process(std::make_shared<ObservedClient>(bucket));
  auto rows = meta->store()->with_workspace(1);
  struct Case {
    std::string holder;
    std::int64_t stale_after;
  };
  for (const Case& c :
       {Case{"gc-elsewhere", kGcLeaseStaleSecs}, Case{"repack-elsewhere", kRepackLeaseStaleSecs}}) {
    ASSERT_TRUE(must(rows->acquire_lock(kGcLeasePath, c.holder, clock->now_secs() - 42)));
    const std::string held = " (held by " + c.holder + ", renewed 42 s ago; taken over once " +
                             "unrenewed for " + std::to_string(c.stale_after) + " s)";
    const Result<GcStats> gc = fs->gc_with_grace(60);
    ASSERT_FALSE(gc.ok());
    EXPECT_EQ(gc.error().message(),
              "conflict: another garbage collection is already running" + held);
    const Result<std::uint64_t> repacked = fs->repack();
    ASSERT_FALSE(repacked.ok());
    EXPECT_EQ(repacked.error().message(),
              "conflict: a garbage collection or a repack is already running" + held);
    ASSERT_TRUE(must(rows->release_lock(kGcLeasePath, c.holder)));
  }
}

// The database goes away (a restart, as its clients see it) just as a collection is about to
// release its lease.
class GcLeaseReleaseTest : public GcLeaseTest {
 protected:
  void SetUp() override {
    GcLeaseTest::SetUp();
    if (IsSkipped()) return;
    proxy = std::make_unique<testing::TcpProxy>(testing::url_port(meta->url()));
  }
  // A collecting process whose metadata connections go through the proxy.
  std::unique_ptr<Fs> proxied(const std::shared_ptr<ObservedClient>& client) {
    auto rows = must(postgres::PostgresMetadataStore::connect(proxy->url_through(meta->url())));
    auto fs = std::make_unique<Fs>(rows, store_over(client), clock, std::make_shared<AclCache>(),
                                   kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }
  std::unique_ptr<testing::TcpProxy> proxy;
};

// Back within a second: the release is tried again and lands, and the next run goes ahead.
TEST_P(GcLeaseReleaseTest, ALeaseIsReleasedOnceTheDatabaseAnswersAgain) {
  auto client = std::make_shared<ObservedClient>(bucket);
  auto fs = proxied(client);
  std::thread back;
  client->before_delete = [&](int n) {
    if (n != kObjects) return;
    proxy->cut();
    back = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      proxy->restore();
    });
  };
  const Result<GcStats> stats = fs->gc_with_grace(60);
  back.join();
  ASSERT_TRUE(stats.ok()) << stats.error().message();
  EXPECT_EQ(stats->deleted, static_cast<std::uint64_t>(kObjects));
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
  EXPECT_TRUE(process(std::make_shared<ObservedClient>(bucket))->gc_with_grace(60).ok());
}

// Gone for longer than the release is tried: the run says that it could not release its lease,
// and the next run of this process releases it before it takes it.
TEST_P(GcLeaseReleaseTest, ARunThatCouldNotReleaseItsLeaseSaysSo) {
  auto client = std::make_shared<ObservedClient>(bucket);
  auto fs = proxied(client);
  client->before_delete = [&](int n) {
    if (n == kObjects) proxy->cut();
  };
  const Result<GcStats> stats = fs->gc_with_grace(60);
  ASSERT_FALSE(stats.ok());
  EXPECT_TRUE(stats.error().message().starts_with(
      "metadata store error: the garbage collection ran but could not release its lease ("))
      << stats.error().message();
  ASSERT_EQ(must(meta->store()->list_locks()).size(), 1u);
  proxy->restore();
  const Result<GcStats> next = process(std::make_shared<ObservedClient>(bucket))->gc_with_grace(60);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
}

// A long transaction holds the lease table past the deadline of a take's statement: the run gives
// up, but its statement lands once the table is free. The row it left is this process's own, so
// its next run releases it and goes ahead.
TEST_P(GcLeaseReleaseTest, ARowATakeLeftWhenItGaveUpIsReleasedByTheNextRun) {
  auto fs = process(std::make_shared<ObservedClient>(bucket));
  engine_testing::RawSql holder = meta->raw();
  holder.exec("BEGIN; LOCK TABLE file_lock IN EXCLUSIVE MODE");
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::seconds(MetadataStore::kLockCallDeadlineSecs + 2));
    holder.exec("ROLLBACK");
  });
  const Result<GcStats> given_up = fs->gc_with_grace(60);
  ends.join();
  ASSERT_FALSE(given_up.ok());
  for (int i = 0; i < 100 && must(meta->store()->list_locks()).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(must(meta->store()->list_locks()).size(), 1u) << "the abandoned take never landed";

  const Result<GcStats> next = fs->gc_with_grace(60);
  ASSERT_TRUE(next.ok()) << next.error().message();
  EXPECT_TRUE(must(meta->store()->list_locks()).empty());
}

INSTANTIATE_TEST_SUITE_P(Stores, GcLeaseReleaseTest, ::testing::Values(MetaKind::Postgres),
                         engine_testing::meta_name);

INSTANTIATE_TEST_SUITE_P(Stores, GcLeaseTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel
