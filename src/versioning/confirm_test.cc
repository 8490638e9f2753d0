// What a call took back stays dated within the margin its commit relies on (a commit may follow
// a reuse by the difference between the refresh floor and the reuse margin), however long the
// confirmation before its transaction and the wait at the transaction's start took. The store
// makes every re-dating request cost time on the call's clock, so that a confirmation of a few
// batches lasts as long as one of tens of thousands of objects on an object store.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "content/testing/fault_store.h"
#include "core/content_store.h"
#include "core/util.h"
#include "testing/engine_fixture.h"
#include "versioning/take_back.h"

namespace vantrel {
namespace {

using content::testing::Op;
using engine_testing::EngineTest;
using engine_testing::must;
using engine_testing::StoreKind;

class ConfirmTest : public EngineTest {};

TEST_P(ConfirmTest, WhatWasTakenBackIsDatedWithinTheMarginWhenTheCommitLands) {
  // Six batches of a confirmation; each batch's requests make 5 s pass.
  const std::size_t batch = engine::upload_concurrency() * 16;
  const std::size_t requests_per_sec = batch / 5;
  std::vector<Hash> objects;
  for (std::size_t i = 0; i < 6 * batch; ++i)
    objects.push_back(must(faulty->put(Bytes::copy_of(std::to_string(i)))));

  std::mutex mu;
  std::unordered_map<Hash, std::int64_t> asked;
  // The walk's own dating counts: what it left young enough for the landing is not asked again.
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Reuse || hash == nullptr) return;
    const std::lock_guard<std::mutex> lock(mu);
    asked[*hash] = clock->now_secs();
  });
  versioning::TakeBack taken(*fs, "test");
  ASSERT_TRUE(taken.add_objects(objects).ok());
  clock->advance(25);  // a long walk: everything is too old to land with

  std::atomic<std::uint64_t> requests{0};
  faulty->set_hook([&](Op op, const Hash* hash) {
    if (op != Op::Reuse || hash == nullptr) return;
    {
      const std::lock_guard<std::mutex> lock(mu);
      asked[*hash] = clock->now_secs();
    }
    if (++requests % requests_per_sec == 0) clock->advance(1);
  });
  // Before the transaction: about 30 s for all of them.
  ASSERT_TRUE(taken.confirm().ok());
  // The transaction waits at its start (a writer ahead of it, a lock held by another commit).
  clock->advance(15);
  ASSERT_TRUE(taken.confirm_at_commit().ok());
  faulty->set_hook(nullptr);

  // The commit lands now: a collection whose mark began just before it must find every object
  // younger than the refresh floor, which reuse's promise leaves this much room for.
  const auto room = static_cast<std::int64_t>(content::kRefreshSecs - content::kReuseMarginSecs);
  std::int64_t oldest = 0;
  for (const Hash& h : objects) {
    ASSERT_TRUE(asked.contains(h));
    oldest = std::max(oldest, clock->now_secs() - asked.at(h));
  }
  EXPECT_LT(oldest, room) << "the commit lands " << oldest
                          << " s after an object it names was last dated";
}

TEST_P(ConfirmTest, WhatAgedWhileTheFirstPassAskedNothingIsDatedBeforeTheTransaction) {
  // Taken back lately, so the first pass has nothing to date; its settling waits long (for a
  // collection under way to pass what it declared), and everything is too old to land with after.
  std::vector<Hash> objects;
  for (int i = 0; i < 8; ++i)
    objects.push_back(must(faulty->put(Bytes::copy_of(std::to_string(i)))));
  versioning::TakeBack taken(*fs, "test");
  ASSERT_TRUE(taken.add_objects(objects).ok());
  clock->advance(5);

  std::mutex mu;
  bool settled_once = false;
  bool inside = false;
  int asked_inside = 0;
  std::unordered_map<Hash, std::int64_t> asked;
  faulty->set_hook([&](Op op, const Hash* hash) {
    const std::lock_guard<std::mutex> lock(mu);
    if (inside) ++asked_inside;
    if (op == Op::Reuse && hash != nullptr) asked[*hash] = clock->now_secs();
    if (op == Op::Settle && !settled_once) {
      settled_once = true;
      clock->advance(31);
    }
  });
  ASSERT_TRUE(taken.confirm().ok());
  {
    const std::lock_guard<std::mutex> lock(mu);
    inside = true;
  }
  ASSERT_TRUE(taken.confirm_at_commit().ok());
  faulty->set_hook(nullptr);

  EXPECT_EQ(asked_inside, 0) << "the transaction asked the store";
  const auto room = static_cast<std::int64_t>(content::kRefreshSecs - content::kReuseMarginSecs);
  for (const Hash& h : objects) {
    ASSERT_TRUE(asked.contains(h));
    EXPECT_LT(clock->now_secs() - asked.at(h), room);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, ConfirmTest, ::testing::Values(StoreKind::Memory),
                         engine_testing::store_name);

}  // namespace
}  // namespace vantrel
