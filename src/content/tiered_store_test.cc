// The tiered read cache (a local directory store over an in-memory object store, each behind a
// fault-injecting wrapper) and its assembly: eviction by budget and free-space floor, verified
// hits, refetches, warm-up order.
#include "content/tiered_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/read_cache.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "content/verifying_store.h"
#include "core/log.h"

namespace vantrel::content {
namespace {

using testing::FaultStore;
using testing::Op;

// Half the u64 range is far beyond any filesystem's free space, so a floor set to it is never met.
constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max() / 2;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// n copies of c. Different fill characters give different digests for objects of equal size.
Bytes sized(std::size_t n, char c) {
  return Bytes(std::string(n, c));
}

// Totals go 10 + 20 = 30. Re-touching a at 5 gives 30 - 10 + 5 = 25 and moves a behind b. The
// max-size entry clamps the total, and forgetting it drops the total to 0 rather than back to 5.
TEST(CacheIndex, TouchForgetAndLeastRecent) {
  CacheIndex idx;
  const Hash a = Hash::of(std::string_view("a"));
  const Hash b = Hash::of(std::string_view("b"));
  EXPECT_EQ(idx.lru(), std::nullopt);
  idx.touch(a, 10);
  idx.touch(b, 20);
  EXPECT_EQ(idx.total(), 30u);
  EXPECT_EQ(idx.lru(), std::make_pair(a, std::uint64_t{10}));
  idx.touch(a, 5);  // new size, newest position
  EXPECT_EQ(idx.total(), 25u);
  EXPECT_EQ(idx.lru(), std::make_pair(b, std::uint64_t{20}));
  idx.forget(b);
  idx.forget(b);
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx.total(), 5u);
  idx.touch(b, std::numeric_limits<std::uint64_t>::max());  // saturates
  EXPECT_EQ(idx.total(), std::numeric_limits<std::uint64_t>::max());
  idx.forget(b);
  EXPECT_EQ(idx.total(), 0u);  // saturated subtraction
}

class TieredStoreTest : public ::testing::Test {
 protected:
  // Each call builds a fresh stack: a local directory cache and an in-memory backend, each wrapped
  // in a FaultStore for per-tier counts and faults. cache_local_ reaches the cache past its
  // wrapper. Calling make again reopens the same cache directory with a new, empty index.
  void make(CacheLimits limits) {
    cache_local_ = LocalCasStore::open(dir_.path() / "cache").value();
    cache_ = std::make_shared<FaultStore>(cache_local_);
    backend_ = std::make_shared<FaultStore>(ObjectContentStore::in_memory());
    store_ = TieredStore::with_limits(cache_, backend_, std::move(limits));
  }
  void make_budget(std::uint64_t max_bytes) {
    CacheLimits l;
    l.max_bytes = max_bytes;
    make(l);
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> cache_local_;
  std::shared_ptr<FaultStore> cache_, backend_;
  std::shared_ptr<TieredStore> store_;
};

// With no limit, record returns at once. The index stays empty and all three objects stay in the
// cache tier with no delete.
TEST_F(TieredStoreTest, WithoutLimitsNothingIsIndexedOrEvicted) {
  make({});
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(store_->put(sized(1000, c)).ok());
  EXPECT_EQ(store_->indexed_count(), 0u);
  EXPECT_EQ(cache_local_->list().value().size(), 3u);
  EXPECT_EQ(cache_->calls(Op::Delete), 0u);
}

// Traced: a, b and c total 300, which is not over. get(a) re-stamps a. Adding d (101) makes 401,
// so b goes (301, still over), then c (201), leaving a and d.
TEST_F(TieredStoreTest, BudgetEvictsLeastRecentFirst) {
  make_budget(300);
  const Hash a = store_->put(sized(100, 'a')).value();
  const Hash b = store_->put(sized(100, 'b')).value();
  const Hash c = store_->put(sized(100, 'c')).value();
  EXPECT_EQ(store_->indexed_bytes(), 300u);  // equal to the budget: within it
  EXPECT_EQ(cache_->calls(Op::Delete), 0u);

  ASSERT_TRUE(store_->get(a).ok());  // a becomes the most recent
  const Hash d = store_->put(sized(101, 'd')).value();
  EXPECT_FALSE(store_->indexed(b));
  EXPECT_FALSE(cache_local_->has(b).value());
  EXPECT_FALSE(store_->indexed(c));  // 401 - 100 = 301 still over: c goes too
  EXPECT_TRUE(store_->indexed(a));
  EXPECT_TRUE(store_->indexed(d));
  EXPECT_EQ(store_->indexed_bytes(), 201u);
}

// Any non-empty total exceeds a zero budget, so each put evicts down to one entry. The last put
// survives even at 5000 bytes.
TEST_F(TieredStoreTest, ZeroBudgetKeepsOnlyTheNewestEntry) {
  make_budget(0);
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(store_->put(sized(10, c)).ok());
  const Hash big = store_->put(sized(5000, 'z')).value();
  EXPECT_EQ(store_->indexed_count(), 1u);
  EXPECT_TRUE(store_->indexed(big));
  EXPECT_EQ(cache_local_->list().value(), std::vector<Hash>{big});
}

TEST_F(TieredStoreTest, FreeSpaceFloor) {
  // No filesystem has this much free: always low on space.
  CacheLimits low;
  low.min_free_bytes = kHuge;
  low.dir = dir_.path() / "cache";
  make(low);
  // The floor is never met, so each put after the first evicts down to one entry.
  for (char c : {'a', 'b', 'c'})
    ASSERT_TRUE(store_->put(sized(10, c)).ok());
  EXPECT_EQ(store_->indexed_count(), 1u);
  EXPECT_EQ(cache_local_->list().value().size(), 1u);

  // Without a directory there is no probe, so no eviction.
  low.dir.reset();
  // The floor without dir skips the probe, and with no max_bytes nothing is over budget, so both
  // new entries stay.
  make(low);
  for (char c : {'d', 'e'})
    ASSERT_TRUE(store_->put(sized(10, c)).ok());
  EXPECT_EQ(store_->indexed_count(), 2u);

  // A floor that holds.
  CacheLimits fine;
  // Free space can't be below 0, so this floor always holds.
  fine.min_free_bytes = 0;
  fine.dir = dir_.path() / "cache";
  make(fine);
  for (char c : {'f', 'g'})
    ASSERT_TRUE(store_->put(sized(10, c)).ok());
  EXPECT_EQ(store_->indexed_count(), 2u);
}

// Overwriting the cached file with bytes of another digest drives get down its verification path.
TEST_F(TieredStoreTest, CorruptedCacheEntryIsRefetched) {
  make_budget(1 << 20);
  const Bytes a = bytes("good bytes");
  const Hash h = store_->put(a).value();
  {
    std::ofstream f(cache_local_->path_for(h), std::ios::binary | std::ios::trunc);
    f << "rotted";
  }
  // Counting from zero here isolates the single backend get that the refetch costs.
  backend_->reset_counts();
  log::ScopedCapture capture;
  EXPECT_EQ(store_->get(h).value(), a);
  EXPECT_EQ(backend_->calls(Op::Get), 1u);
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "cached object failed verification; evicting and refetching from the backend");
  EXPECT_EQ(events[0].field("hash")->text(), h.to_hex());
  // Re-cached: the next read is a verified hit.
  EXPECT_EQ(cache_local_->get(h).value(), a);
  EXPECT_EQ(store_->get(h).value(), a);
  // The count is still one: the second read is a verified cache hit and doesn't reach the backend.
  EXPECT_EQ(backend_->calls(Op::Get), 1u);
}

// k is not the digest of the data, so the cached copy never passes re-hashing and each get reaches
// the backend. The capture takes the verification warnings this logs.
TEST_F(TieredStoreTest, KeyedObjectIsNeverServedFromTheCache) {
  make_budget(1 << 20);
  const Hash k = Hash::of(std::string_view("not the digest"));
  ASSERT_TRUE(store_->put_keyed(k, bytes("sealed")).ok());
  log::ScopedCapture capture;
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(store_->get(k).value(), bytes("sealed"));
  EXPECT_EQ(backend_->calls(Op::Get), 2u);
}

// A miss still costs one cache delete, because evict runs before the backend read. The backend's
// ContentMissing reaches the caller with no fill attempted.
TEST_F(TieredStoreTest, MissesEvictFirstAndBackendErrorsPassThrough) {
  make_budget(1 << 20);
  const Hash h = Hash::of(std::string_view("nowhere"));
  Result<Bytes> r = store_->get(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(cache_->calls(Op::Delete), 1u);
  EXPECT_EQ(cache_->calls(Op::Put), 0u);

  // A failed fill returns the backend's bytes and records nothing.
  const Hash a = backend_->put(bytes("only remote")).value();
  // Only the next cache put fails. get still returns the backend's bytes, and record is skipped.
  cache_->fail_nth(Op::Put, 1, VantrelError::Content("cache full"));
  EXPECT_EQ(store_->get(a).value(), bytes("only remote"));
  EXPECT_FALSE(store_->indexed(a));

  // A failed backend put writes nothing to the cache.
  backend_->fail_nth(Op::Put, 1, VantrelError::Content("remote down"));
  Result<Hash> p = store_->put(bytes("never stored"));
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "content store error: remote down");
  // The count is still the single put from the earlier fill attempt: the backend failure returns
  // before the cache is written.
  EXPECT_EQ(cache_->calls(Op::Put), 1u);
}

// The range hit is answered by the cache alone, and a stays least recent because get_range doesn't
// record.
TEST_F(TieredStoreTest, RangesReadTheCacheWithoutRecencyOrFill) {
  make_budget(1 << 20);
  const Hash a = store_->put(bytes("0123456789")).value();
  const Hash b = store_->put(bytes("second")).value();
  backend_->reset_counts();
  EXPECT_EQ(store_->get_range(a, 2, 3).value(), bytes("234"));
  EXPECT_EQ(backend_->calls(Op::GetRange), 0u);
  // a stays the least recent: a range hit does not refresh it.
  const Hash c = store_->put(Bytes(std::string((1 << 20) - 15, 'c'))).value();
  EXPECT_FALSE(store_->indexed(a));
  EXPECT_TRUE(store_->indexed(b));
  EXPECT_TRUE(store_->indexed(c));

  // Absent from the cache: the backend answers and nothing is cached.
  EXPECT_EQ(store_->get_range(a, 8, 100).value(), bytes("89"));
  EXPECT_EQ(backend_->calls(Op::GetRange), 1u);
  EXPECT_FALSE(cache_local_->has(a).value());
}

TEST_F(TieredStoreTest, HasAsksTheBackend) {
  make_budget(1 << 20);
  const Hash h = store_->put(bytes("cached, then lost remotely")).value();
  // Deleting through the backend wrapper's inner store bypasses the tiered store, leaving a cached
  // copy the backend no longer has.
  ASSERT_TRUE(backend_->inner()->delete_(h).ok());
  EXPECT_TRUE(cache_local_->has(h).value());
  EXPECT_FALSE(store_->has(h).value());
  EXPECT_EQ(cache_->calls(Op::Has), 0u);
}

// delete_ removes the cache copy but not the index entry. The following get misses, and its evict
// drops the entry, bringing the indexed bytes to zero.
TEST_F(TieredStoreTest, DeleteLeavesTheIndexEntry) {
  make_budget(1 << 20);
  const Bytes a = bytes("deleted");
  const Hash h = store_->put(a).value();
  EXPECT_EQ(store_->delete_(h).value(), a.size());
  EXPECT_FALSE(cache_local_->has(h).value());
  EXPECT_EQ(store_->indexed_bytes(), a.size());
  EXPECT_FALSE(store_->get(h).ok());
  EXPECT_EQ(store_->indexed_bytes(), 0u);

  const Hash g = store_->put(a).value();
  // delete_if_older_than goes through sweep_if_older_than. A fresh object is too young for an
  // hour's minimum age, so nothing is deleted in either tier; with a zero age it is deleted from
  // both.
  EXPECT_EQ(store_->delete_if_older_than(g, 3600).value(), std::nullopt);
  EXPECT_TRUE(cache_local_->has(g).value());
  EXPECT_EQ(store_->delete_if_older_than(g, 0).value(), std::optional<std::uint64_t>(a.size()));
  EXPECT_FALSE(cache_local_->has(g).value());
  EXPECT_EQ(store_->size_of(g).value(), std::nullopt);
}

// The cache fails to take the new value, so replace_keyed evicts the old cached copy. The next get
// can then see only the backend's new bytes.
TEST_F(TieredStoreTest, FailedCacheReplaceEvicts) {
  make_budget(1 << 20);
  const Hash k = Hash::of(std::string_view("k"));
  ASSERT_TRUE(store_->put_keyed(k, bytes("old")).ok());
  cache_->fail_nth(Op::ReplaceKeyed, 1, VantrelError::Content("cache write failed"));
  ASSERT_TRUE(store_->replace_keyed(k, bytes("new")).ok());
  EXPECT_FALSE(cache_local_->has(k).value());
  EXPECT_FALSE(store_->indexed(k));
  EXPECT_EQ(store_->get(k).value(), bytes("new"));
}

// ---- Assembly and warm-up ---------------------------------------------------------------------

TEST(ReadCache, AssemblyCreatesTheDirectory) {
  // cached_content creates the nested cache path with its objects directory and returns a
  // VerifyingStore on the outside. The range read shows data passing through the whole stack.
  testing::TempDir dir;
  CacheConfig config;
  config.dir = dir.path() / "a" / "b" / "cache";
  ContentStoreRef store = cached_content(ObjectContentStore::in_memory(), config).value();
  EXPECT_TRUE(std::filesystem::is_directory(config.dir / "objects"));
  ASSERT_NE(dynamic_cast<VerifyingStore*>(store.get()), nullptr);
  const Hash h = store->put(bytes("through the stack")).value();
  EXPECT_EQ(store->get_range(h, 8, 3).value(), bytes("the"));
}

// Five 100-byte objects under a 250-byte budget. Warm-up stamps them in listing order, then evicts
// from the first listed: 500, 400, 300, 200, keeping the last two.
TEST(ReadCache, WarmUpTrimsInListingOrder) {
  testing::TempDir dir;
  std::vector<Hash> listed;
  {
    // This handle is dropped at the end of the block, before the directory is reopened as the
    // cache, so the cache starts from what is on disk.
    auto local = LocalCasStore::open(dir.path()).value();
    for (char c : {'a', 'b', 'c', 'd', 'e'})
      ASSERT_TRUE(local->put(sized(100, c)).ok());
    listed = local->list().value();
  }
  auto cache = LocalCasStore::open(dir.path()).value();
  CacheLimits limits;
  limits.max_bytes = 250;
  limits.min_free_bytes = 0;
  limits.dir = dir.path();
  auto tiered = TieredStore::with_limits(cache, ObjectContentStore::in_memory(), limits);
  ASSERT_TRUE(tiered->warm_index().ok());
  // The first listed go first, until the total is within the budget.
  const std::vector<Hash> kept(listed.end() - 2, listed.end());
  EXPECT_EQ(cache->list().value(), kept);
  EXPECT_EQ(tiered->indexed_bytes(), 200u);

  // A zero budget through the assembly keeps one object.
  CacheConfig config;
  config.dir = dir.path();
  // Assembling over the same directory with a zero budget warms up again and trims the two
  // remaining objects to the last listed one.
  config.max_bytes = 0;
  ASSERT_TRUE(cached_content(ObjectContentStore::in_memory(), config).ok());
  EXPECT_EQ(cache->list().value(), std::vector<Hash>{listed.back()});
}

// Only what list returns is indexed and evicted. The stray file, larger than both objects, is
// neither counted nor removed, and the zero budget trims the two objects to one.
TEST(ReadCache, FilesTheStoreDoesNotListAreLeftAlone) {
  testing::TempDir dir;
  auto local = LocalCasStore::open(dir.path()).value();
  ASSERT_TRUE(local->put(sized(100, 'x')).ok());
  ASSERT_TRUE(local->put(sized(100, 'y')).ok());
  const std::filesystem::path stray = dir.path() / "objects" / "zz";
  std::filesystem::create_directories(stray);
  std::ofstream(stray / "not-an-object.tmp") << std::string(1000, 's');
  CacheConfig config;
  config.dir = dir.path();
  config.max_bytes = 0;
  ASSERT_TRUE(cached_content(ObjectContentStore::in_memory(), config).ok());
  EXPECT_EQ(local->list().value().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(stray / "not-an-object.tmp"));
}

TEST(ReadCache, AssemblyErrors) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  CacheConfig config;
  // A regular file where the cache directory should be makes assembly fail with an Io error.
  config.dir = dir.path() / "file";
  Result<ContentStoreRef> r = cached_content(ObjectContentStore::in_memory(), config);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);

  auto cache = std::make_shared<FaultStore>(LocalCasStore::open(dir.path() / "c").value());
  // warm_index returns the cache tier's listing failure with its message unchanged.
  cache->fail_nth(Op::List, 1, VantrelError::Content("unlistable"));
  CacheLimits limits;
  limits.max_bytes = 1;
  auto tiered = TieredStore::with_limits(cache, ObjectContentStore::in_memory(), limits);
  Result<void> w = tiered->warm_index();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "content store error: unlistable");
}

}  // namespace
}  // namespace vantrel::content
