// Syncs of the write-ahead log, seen and steered through the store's sync hook: a change-feed event
// is handed out only once durable (sharing the sync with committers), and a failed sync is fatal
// for the handle, which then refuses writes before they begin.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using namespace std::chrono_literals;
using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::StoreFixture;

EventInit event(std::string path) {
  EventInit e;
  e.kind = "write";
  e.path = std::move(path);
  return e;
}

// Counts the syncs of one connection; the first one may be held until released.
struct SyncGate {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  bool hold_first = false;
  bool released = false;

  std::function<Result<void>()> hook() {
    return [this]() -> Result<void> {
      std::unique_lock l(mu);
      const int n = ++calls;
      cv.notify_all();
      if (n == 1 && hold_first) cv.wait(l, [&] { return released; });
      return ok();
    };
  }
  void restart(bool hold) {
    std::lock_guard l(mu);
    calls = 0;
    hold_first = hold;
  }
  int count() {
    std::lock_guard l(mu);
    return calls;
  }
  bool wait_for_calls(int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, 10s, [&] { return calls >= n; });
  }
  void release() {
    std::lock_guard l(mu);
    released = true;
    cv.notify_all();
  }
};

using LogSync = StoreFixture;

// An event appended without a sync of its own is synced by the read that first hands it out, and
// by no later read; an event from another connection (whose syncs this one cannot see) likewise.
TEST_F(LogSync, EventsAreHandedOutOnlyOnceDurable) {
  SyncGate gate;
  store->set_sync_hook(gate.hook());

  must(store->append_event(event("/a"), 1));
  EXPECT_EQ(gate.count(), 0);
  EXPECT_TRUE(must(store->events_since(1, 10)).empty());
  EXPECT_EQ(gate.count(), 0) << "no rows, nothing to make durable";
  EXPECT_EQ(must(store->events_since(0, 10)).size(), 1u);
  EXPECT_EQ(gate.count(), 1);
  EXPECT_EQ(must(store->events_since(0, 10)).size(), 1u);
  EXPECT_EQ(gate.count(), 1) << "known durable";

  // A synced commit after the event covers it.
  must(store->append_event(event("/b"), 2));
  must(store->set_config("k", "v"));
  EXPECT_EQ(gate.count(), 2);
  EXPECT_EQ(must(store->events_since(0, 10)).size(), 2u);
  EXPECT_EQ(gate.count(), 2);

  auto other = must(SqliteMetadataStore::open(path));
  SyncGate other_gate;
  other->set_sync_hook(other_gate.hook());
  must(other->append_event(event("/c"), 3));
  EXPECT_EQ(must(store->events_since(2, 10)).size(), 1u);
  EXPECT_EQ(gate.count(), 3);
  EXPECT_EQ(other_gate.count(), 0);
  EXPECT_EQ(must(store->events_since(0, 10)).size(), 3u);
  EXPECT_EQ(gate.count(), 3);
}

// A read that finds an event not yet durable waits for the sync a committer has under way (and
// returns only after it) instead of starting one of its own.
TEST_F(LogSync, ReadWaitsForTheCommittersSync) {
  SyncGate gate;
  store->set_sync_hook(gate.hook());
  must(store->append_event(event("/first"), 1));
  ASSERT_EQ(must(store->events_since(0, 10)).size(), 1u);  // the read knows the log from here
  ASSERT_EQ(gate.count(), 1);

  gate.restart(/*hold_first=*/true);
  must(store->append_event(event("/a"), 2));
  auto committer = std::async(std::launch::async, [&] { return store->set_config("k", "v"); });
  ASSERT_TRUE(gate.wait_for_calls(1));
  std::atomic<bool> returned{false};
  auto reader = std::async(std::launch::async, [&] {
    auto rows = store->events_since(1, 10);
    returned = true;
    return rows;
  });
  std::this_thread::sleep_for(50ms);  // room for a reader that does not wait to come back
  EXPECT_FALSE(returned.load());
  gate.release();
  ASSERT_TRUE(committer.get().ok());
  EXPECT_EQ(must(reader.get()).size(), 1u);
  EXPECT_EQ(gate.count(), 1);
}

// A failed sync fails the call that committed with a fatal error (nothing may retry it: each retry
// would commit again), and the handle refuses every later write before it begins, while reads of
// durable state go on; a new open writes again.
TEST_F(LogSync, FailedSyncIsFatalForTheHandle) {
  std::atomic<int> syncs{0};
  store->set_sync_hook([&]() -> Result<void> {
    ++syncs;
    return VantrelError::Io(EIO);
  });
  const VantrelError first = failure(store->set_config("k", "v1"));
  expect_fatal_backend(first);
  EXPECT_FALSE(first.is_retryable());
  EXPECT_NE(first.message().find("syncing the write-ahead log failed"), std::string::npos)
      << first.message();
  EXPECT_EQ(syncs.load(), 1);

  RawDb raw(path);
  const std::string events_before = raw.scalar("SELECT count(*) FROM fs_event");
  struct Write {
    const char* name;
    std::function<Result<void>()> run;
  };
  const Write writes[] = {
      {"plain write", [&] { return store->set_config("k", "v2"); }},
      {"unsynced append",
       [&]() -> Result<void> {
         VANTREL_TRY(store->append_event(event("/x"), 1));
         return ok();
       }},
      {"transaction",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(auto txn, store->begin());
         return txn->commit();
       }},
      {"other workspace", [&] { return store->with_workspace(1)->set_config("k", "v3"); }},
  };
  for (const Write& w : writes) {
    const VantrelError e = failure(w.run());
    expect_fatal_backend(e);
    EXPECT_EQ(e.message(), first.message()) << w.name;
  }
  EXPECT_EQ(syncs.load(), 1);
  EXPECT_EQ(raw.scalar("SELECT value FROM config WHERE key = 'k'"), "v1");
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM fs_event"), events_before);
  EXPECT_EQ(must(store->get_config("k")), std::optional<std::string>("v1"));

  auto reopened = must(SqliteMetadataStore::open(path));
  ASSERT_TRUE(reopened->set_config("k", "v4").ok());
  EXPECT_EQ(raw.scalar("SELECT value FROM config WHERE key = 'k'"), "v4");
}

}  // namespace
}  // namespace vantrel::sqlite
