// A collection on an object store beside calls of other processes, over a store whose requests a
// test can hold and count: what a collection that died mid-sweep left in storage, and what calls
// cost while no collection runs. Every value of the store here is another process's: its own
// dates and markers, the same storage. Storage stamps objects by the test's clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/memory_client.h"
#include "platform/runtime/cancel.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

// Storage in memory, each request counted by kind and by whether it names the collection's meta
// slots.
class CountingClient final : public objstore::ObjectClient {
 public:
  explicit CountingClient(std::shared_ptr<objstore::ObjectClient> inner)
      : inner_(std::move(inner)) {}

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    count("head", key);
    return inner_->head(key);
  }
  objstore::Result<std::string> get(std::string_view key) override {
    count("get", key);
    return inner_->get(key);
  }
  objstore::Result<std::string> get_range(std::string_view key, uint64_t start,
                                          uint64_t end) override {
    count("get", key);
    return inner_->get_range(key, start, end);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    count("put", key);
    return inner_->put(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    count("put", key);
    return inner_->put_if_absent(key, body);
  }
  objstore::Status delete_(std::string_view key) override {
    count("delete", key);
    return inner_->delete_(key);
  }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    count("copy", key);
    return inner_->redate(key);
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    count("list", raw_prefix);
    return inner_->list_page(raw_prefix, page_token, max_keys);
  }

  // Requests since the last reset: "get", "head", ... for objects, "meta get" and the like for
  // the meta slots.
  std::map<std::string, int> counts() {
    std::lock_guard lk(mu_);
    return counts_;
  }
  void reset() {
    std::lock_guard lk(mu_);
    counts_.clear();
  }

 private:
  void count(std::string_view what, std::string_view key) {
    std::lock_guard lk(mu_);
    const bool meta = key.find(".meta/") != std::string_view::npos;
    ++counts_[(meta ? "meta " : "") + std::string(what)];
  }
  std::shared_ptr<objstore::ObjectClient> inner_;
  std::mutex mu_;
  std::map<std::string, int> counts_;
};

class SweepDeclarationTest : public ::testing::Test {
 protected:
  // Another process's value of the store.
  std::shared_ptr<content::ObjectContentStore> store_value() {
    return std::make_shared<content::ObjectContentStore>(client, "objects", clock);
  }
  std::unique_ptr<Fs> open_fs(content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(meta.open_again(), std::move(store), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }

  TempDir tmp;
  MetaDb meta{MetaKind::Sqlite, tmp.file("meta.db")};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::shared_ptr<CountingClient> client =
      std::make_shared<CountingClient>(std::make_shared<objstore::MemoryClient>(
          [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); }));
};

// Runs fn under a token of its own; cancels it after `limit` and says whether it had finished.
template <class F>
bool finishes_within(std::chrono::seconds limit, F fn) {
  rt::CancelToken token;
  auto done = std::async(std::launch::async, [&] {
    rt::CancelScope scope(token);
    fn();
  });
  const bool finished = done.wait_for(limit) == std::future_status::ready;
  token.cancel();
  done.get();
  return finished;
}

// A collection died after declaring its first batch (its marker still says under way). Long after,
// other processes write the bytes of objects it declared: each write lands at once, as no deletion
// of that batch can land any more, rather than every process waiting out a stall of its own.
TEST_F(SweepDeclarationTest, ADeclarationLeftByADeadCollectionHoldsNoLaterCall) {
  const Bytes body = pattern(200 << 10, 3);
  {
    auto writer = open_fs(store_value());
    ASSERT_TRUE(writer->write("/f", body).ok());
    ASSERT_TRUE(writer->remove("/f").ok());
  }
  clock->advance(3600);
  const std::vector<Hash> listed = must(store_value()->list());
  ASSERT_FALSE(listed.empty());
  // A live collection's fresh declaration holds a write of what it names until it moves on.
  {
    auto live = store_value();
    ASSERT_TRUE(live->mark_collection(false).ok());
    ASSERT_TRUE(live->declare_sweep(listed).ok());
    auto fs = open_fs(store_value());
    auto wrote = std::async(std::launch::async, [&] { return fs->write("/h", body); });
    EXPECT_EQ(wrote.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
    ASSERT_TRUE(live->declare_sweep({}).ok());
    ASSERT_TRUE(wrote.get().ok());
    // Its next batch names them again (what a collection does before its age checks); then it
    // is killed.
    ASSERT_TRUE(live->declare_sweep(listed).ok());
  }
  clock->advance(3600);
  for (int process = 0; process < 2; ++process) {
    SCOPED_TRACE(process);
    auto fs = open_fs(store_value());
    Result<void> wrote = VantrelError::cancelled();
    EXPECT_TRUE(finishes_within(std::chrono::seconds(10),
                                [&] { wrote = fs->write("/g" + std::to_string(process), body); }));
    ASSERT_TRUE(wrote.ok()) << wrote.error().message();
    EXPECT_TRUE(must(fs->read("/g" + std::to_string(process))) == body);
  }
}

// A collection is killed moments after declaring a batch, a write of what it named already
// waiting. Storage's clock runs as the wall's does. While the collection lives the write waits
// however long it works; once it is dead the write goes on as soon as no deletion of the batch can
// land, not once the declaration is old enough to be taken for a stalled run's.
TEST_F(SweepDeclarationTest, AWriteWaitsForALiveCollectionButNotLongForADeadOne) {
  const Bytes body = pattern(200 << 10, 5);
  {
    auto writer = open_fs(store_value());
    ASSERT_TRUE(writer->write("/f", body).ok());
    ASSERT_TRUE(writer->remove("/f").ok());
  }
  clock->advance(3600);
  const std::vector<Hash> listed = must(store_value()->list());
  ASSERT_FALSE(listed.empty());
  std::atomic<bool> stop{false};
  std::thread ticking([&] {
    while (!stop.load()) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      clock->advance(1);
    }
  });
  auto sweeping = store_value();
  ASSERT_TRUE(sweeping->mark_collection(false).ok());
  ASSERT_TRUE(sweeping->declare_sweep(listed).ok());
  auto fs = open_fs(store_value());
  rt::CancelToken token;
  auto wrote = std::async(std::launch::async, [&] {
    rt::CancelScope scope(token);
    return fs->write("/h", body);
  });
  const auto alive_for =
      std::chrono::seconds(3 * content::ObjectContentStore::kDeclarationKeepSecs + 2);
  EXPECT_EQ(wrote.wait_for(alive_for), std::future_status::timeout)
      << "the write went on while the collection that declared its objects still ran";
  sweeping.reset();  // killed: nothing more of it is written
  const bool finished = wrote.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  token.cancel();
  const Result<void> result = wrote.get();
  stop = true;
  ticking.join();
  ASSERT_TRUE(finished) << "the write still waited for the dead collection's declaration";
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_TRUE(must(fs->read("/h")) == body);
}

// While no collection or repack runs, a write costs one read of the collection marker beside its
// own puts: over the object store itself, and packed over it (a local index beside), where the
// write settles the pack its seal wrote.
TEST_F(SweepDeclarationTest, AWriteReadsTheMarkerOnceWhileNothingRuns) {
  for (const bool packed : {false, true}) {
    SCOPED_TRACE(packed ? "packed" : "plain");
    content::ContentStoreRef store = store_value();
    if (packed) {
      store =
          content::PackStore::new_(store, must(content::LocalCasStore::open(tmp.path() / "index")));
    }
    auto fs = open_fs(store);
    ASSERT_TRUE(fs->write("/warm", pattern(1000, 1)).ok());
    client->reset();
    for (int i = 0; i < 4; ++i)
      ASSERT_TRUE(fs->write("/f" + std::to_string(i), pattern(1000 + i, 2)).ok());
    std::map<std::string, int> counts = client->counts();
    EXPECT_EQ(counts["meta get"], 4);
    EXPECT_EQ(counts["meta put"], 0);
    EXPECT_EQ(counts["meta head"], 0);
    // Packed: one pack put a write; plain: a head and a put for the chunk and for the manifest.
    EXPECT_EQ(counts["put"], packed ? 4 : 8);
    EXPECT_EQ(counts["head"], packed ? 0 : 8);
    EXPECT_EQ(counts["copy"] + counts["delete"] + counts["list"], 0);
  }
}

}  // namespace
}  // namespace vantrel
