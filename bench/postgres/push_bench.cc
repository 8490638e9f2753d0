// Push delivery on PostgreSQL (loopback server of VANTREL_TEST_PG_URL, a database of the run's
// own):
//  - BM_FeedAppendToRecv: end-to-end latency of the change feed, from the start of an append on
//    one store handle to the moment a subscriber waiting in recv on its own connection holds the
//    event (manual time per event); BM_FeedAppend is the append alone, for reference;
//  - BM_RelayFrames/<publishers>: co-editing frames (120 bytes, the size of a typed word's
//    update) relayed from one worker to another: publishers on worker A publish a batch of
//    frames, worker B's subscription receives them all; items per second is frames delivered
//    (wall time). Publishes of one workspace are serialised by its advisory lock, so more
//    publishers add contention rather than throughput.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/pg/connection.h"
#include "platform/pg/settings.h"
#include "postgres/event_subscription.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"

namespace {

using namespace vantrel;
using Clock = std::chrono::steady_clock;

using bench::must;

bool have_pg() {
  const char* u = std::getenv("VANTREL_TEST_PG_URL");
  return u != nullptr && *u != '\0';
}

postgres::testing::TempDatabase& database() {
  static postgres::testing::TempDatabase db;
  static bool ready = [] {
    must(must(postgres::PostgresMetadataStore::connect(db.url()))->init());
    return true;
  }();
  (void)ready;
  return db;
}

std::shared_ptr<postgres::PostgresMetadataStore> open_store() {
  return must(postgres::PostgresMetadataStore::connect(database().url()));
}

EventInit event() {
  EventInit e;
  e.kind = "bench";
  e.path = "/";
  return e;
}

void BM_FeedAppend(benchmark::State& state) {
  if (!have_pg()) return state.SkipWithError("VANTREL_TEST_PG_URL is unset");
  auto store = open_store();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(store->append_event(event(), 0)));
}

void BM_FeedAppendToRecv(benchmark::State& state) {
  if (!have_pg()) return state.SkipWithError("VANTREL_TEST_PG_URL is unset");
  auto writer = open_store();
  auto reader = open_store();
  // Statistics as autovacuum keeps them on a live database: the earlier benchmarks' appends must
  // not leave the planner guessing.
  if (!database().raw().batch("ANALYZE fs_event").ok()) throw std::runtime_error("ANALYZE");
  const std::int64_t head = must(writer->append_event(event(), 0));
  postgres::EventSubscription sub = must(postgres::EventSubscription::open(*reader, head, {}));
  std::mutex mu;
  std::condition_variable cv;
  std::int64_t received = head;
  std::atomic<bool> done{false};
  std::thread subscriber([&] {
    while (!done.load()) {
      std::vector<Event> batch = must(sub.recv());
      if (batch.empty()) return;
      {
        std::lock_guard lock(mu);
        received = batch.back().seq;
      }
      cv.notify_one();
    }
  });
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const std::int64_t seq = must(writer->append_event(event(), 0));
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return received >= seq; });
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  done.store(true);
  must(writer->append_event(event(), 0));  // wakes the subscriber to see `done`
  subscriber.join();
}

void BM_RelayFrames(benchmark::State& state) {
  if (!have_pg()) return state.SkipWithError("VANTREL_TEST_PG_URL is unset");
  constexpr int kBatch = 400;
  const int publishers = static_cast<int>(state.range(0));
  auto b = open_store();
  postgres::CoeditRelaySub sub = must(b->coedit_subscribe());
  while (!must(sub.drain()).empty()) {
  }
  std::vector<std::shared_ptr<postgres::PostgresMetadataStore>> a;
  for (int p = 0; p < publishers; ++p)
    a.push_back(open_store());
  const std::string frame(120, 'f');
  const auto span = std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  std::int64_t delivered = 0;
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int p = 0; p < publishers; ++p) {
      threads.emplace_back([&, p] {
        for (int i = 0; i < kBatch / publishers; ++i)
          must(a[p]->coedit_publish("/doc.md", "a", span));
      });
    }
    std::int64_t got = 0;
    while (got < kBatch)
      got += static_cast<std::int64_t>(must(sub.recv()).size());
    for (std::thread& t : threads)
      t.join();
    delivered += got;
  }
  state.SetItemsProcessed(delivered);
}

BENCHMARK(BM_FeedAppend)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FeedAppendToRecv)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RelayFrames)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
