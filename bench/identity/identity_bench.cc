// Permission decisions against a SQLite file, with the reference that makes them meaningful
// measured in the same run: one configuration read (the grant counter), which is all a decision
// answered from the handle's cache may cost.
//  - a cached ensure_may_write_at on a 20-component path (an actor with a handful of grants);
//  - retain_readable over 10,000 paths with read enforcement on (the counter read once per call);
//  - a cached ensure_may_rename of a directory: both ends, then one pass over the actor's grants
//    for each end (what lies below it), for the actor with a handful of grants and for one with
//    1,000 grants.
//  - a checked small write three directories down, and the in-transaction confirmation of the
//    entries its look-ups read (four of them) against an empty transaction.
// The store lives under $VANTREL_BENCH_DIR (default: the working directory). A summary of the
// ratios is printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kItems = 10000;
constexpr int kCrowdedGrants = 1000;

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

using bench::must;

// One store with an actor holding grants at a few depths, shared by every benchmark.
struct World {
  fs::path dir;
  std::unique_ptr<Fs> fs;
  std::int64_t actor = 0;
  std::int64_t crowded = 0;  // an actor with kCrowdedGrants grants
  std::string deep_path;
  std::vector<std::string> items;

  World() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "identity-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto meta = must(sqlite::SqliteMetadataStore::open((dir / "meta.db").string()));
    fs = std::make_unique<Fs>(meta, content::ObjectContentStore::in_memory(),
                              std::make_shared<SystemClock>(), std::make_shared<AclCache>(),
                              kRootIno);
    must(fs->init());
    ActorInit init;
    init.display_name = "bench";
    actor = must(fs->create_actor(init));
    const Perms rw{Perms::kRead | Perms::kWrite};
    for (const char* prefix : {"", "/c0", "/c0/c1/c2", "/c0/c1/c2/c3/c4/c5", "/hidden"}) {
      must(fs->meta->set_acl(actor, prefix, std::string_view(prefix) == "/hidden" ? Perms{} : rw, 0,
                             std::nullopt));
    }
    ActorInit many;
    many.display_name = "crowded";
    crowded = must(fs->create_actor(many));
    for (int i = 0; i < kCrowdedGrants; ++i) {
      must(fs->meta->set_acl(crowded, "/g" + std::to_string(i % 40) + "/p" + std::to_string(i), rw,
                             0, std::nullopt));
    }
    must(fs->bump_acl_generation());
    for (int i = 0; i < 20; ++i)
      deep_path += "/c" + std::to_string(i);
    items.reserve(kItems);
    for (int i = 0; i < kItems; ++i) {
      items.push_back((i % 10 == 0 ? "/hidden/f" : "/c0/c1/d" + std::to_string(i % 50) + "/f") +
                      std::to_string(i));
    }
  }
  ~World() {
    fs.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

// Calls per second of the timed loop that started at start.
void record(benchmark::State& state, const std::string& name,
            std::chrono::steady_clock::time_point start) {
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetItemsProcessed(state.iterations());
  if (secs > 0) rates()[name] = double(state.iterations()) / secs;
}

void BM_ConfigRead(benchmark::State& state) {
  World& w = world();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(w.fs->meta->get_config("acl.generation")));
  record(state, "config_read", start);
}
BENCHMARK(BM_ConfigRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CachedWriteCheckDeepPath(benchmark::State& state) {
  World& w = world();
  const WriteCtx ctx{w.actor, std::nullopt, std::nullopt};
  must(w.fs->ensure_may_write_at(ctx, "write files", w.deep_path));  // warm the cache
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    must(w.fs->ensure_may_write_at(ctx, "write files", w.deep_path));
  record(state, "write_check", start);
}
BENCHMARK(BM_CachedWriteCheckDeepPath)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Renames a directory holding grants below it (all with write) to a fresh name.
void rename_check(benchmark::State& state, std::int64_t actor, const std::string& from,
                  const std::string& name) {
  World& w = world();
  const WriteCtx ctx{actor, std::nullopt, std::nullopt};
  must(w.fs->ensure_may_rename(ctx, from, "/moved"));  // warm the cache
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    must(w.fs->ensure_may_rename(ctx, from, "/moved"));
  record(state, name, start);
}

void BM_CachedRenameCheck(benchmark::State& state) {
  rename_check(state, world().actor, "/c0", "rename_check");
}
BENCHMARK(BM_CachedRenameCheck)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CachedRenameCheck1000Grants(benchmark::State& state) {
  rename_check(state, world().crowded, "/g7", "rename_check_1000");
}
BENCHMARK(BM_CachedRenameCheck1000Grants)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RetainReadable10k(benchmark::State& state) {
  World& w = world();
  must(w.fs->set_acl_enforce_reads(true));
  const WriteCtx ctx{w.actor, std::nullopt, std::nullopt};
  std::size_t kept = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::vector<std::string> items = w.items;
    kept = must(w.fs->retain_readable(ctx, std::move(items),
                                      [](const std::string& p) -> const std::string& { return p; }))
               .size();
  }
  record(state, "retain_10k", start);
  must(w.fs->set_acl_enforce_reads(false));
  if (kept != std::size_t(kItems - kItems / 10)) throw std::runtime_error("unexpected filter");
  state.counters["paths/s"] =
      benchmark::Counter(double(state.iterations()) * kItems, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RetainReadable10k)->Unit(benchmark::kMillisecond)->UseRealTime();

// A checked write of a small body three directories down (the write's whole road: the grant check,
// the look-ups, the body, one transaction).
void BM_CheckedSmallWrite(benchmark::State& state) {
  World& w = world();
  const WriteCtx ctx{w.actor, std::nullopt, std::nullopt};
  must(w.fs->mkdir_p("/c0/c1/c2"));
  std::uint64_t n = 0;
  for (auto _ : state) {
    must(w.fs->write_or_propose(ctx, "/c0/c1/c2/small",
                                Bytes::copy_of("small " + std::to_string(n++) + "\n"),
                                std::nullopt));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CheckedSmallWrite)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The part of that road which confirms, inside the transaction, that the three directories and
// the file still stand where the look-ups found them; against an empty transaction.
void path_txn(benchmark::State& state, bool confirm) {
  World& w = world();
  must(w.fs->write_as(WriteCtx{w.actor, std::nullopt, std::nullopt}, "/c0/c1/c2/small",
                      Bytes::copy_of("x\n")));
  std::vector<EntrySeen> walked;
  std::int64_t at = kRootIno;
  for (std::string_view name : {"c0", "c1", "c2", "small"}) {
    const std::int64_t ino = must(w.fs->meta->lookup(at, name)).value();
    walked.push_back(EntrySeen{at, name, ino});
    at = ino;
  }
  for (auto _ : state) {
    std::unique_ptr<MetaTxn> txn = must(w.fs->meta->begin());
    if (confirm && !must(txn->entries_stand(walked))) throw std::runtime_error("moved");
    must(txn->rollback());
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_TxnAlone(benchmark::State& state) {
  path_txn(state, false);
}
BENCHMARK(BM_TxnAlone)->Unit(benchmark::kMicrosecond)->UseRealTime();
void BM_TxnConfirmingFourEntries(benchmark::State& state) {
  path_txn(state, true);
}
BENCHMARK(BM_TxnConfirmingFourEntries)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& r = rates();
  if (r.count("config_read") && r.count("write_check") && r.count("retain_10k")) {
    std::printf("\nSummary (calls per second; reference: one configuration read of the store):\n");
    std::printf("  configuration read:                        %12.0f/s\n", r["config_read"]);
    std::printf("  cached ensure_may_write_at, 20 components: %12.0f/s (%.2fx the read rate)\n",
                r["write_check"], r["write_check"] / r["config_read"]);
    std::printf(
        "  retain_readable of %d paths:            %12.1f/s (%.0f paths/s; a call costs "
        "%.1f reads' time)\n",
        kItems, r["retain_10k"], r["retain_10k"] * kItems, r["config_read"] / r["retain_10k"]);
  }
  if (r.count("config_read") && r.count("write_check") && r.count("rename_check") &&
      r.count("rename_check_1000")) {
    std::printf(
        "  cached ensure_may_rename, 5 grants:       %12.0f/s (%.2fx the read rate, %.2fx "
        "a write check)\n",
        r["rename_check"], r["rename_check"] / r["config_read"],
        r["rename_check"] / r["write_check"]);
    std::printf(
        "  cached ensure_may_rename, %d grants:    %12.0f/s (%.2fx the read rate, %.2fx "
        "a write check)\n",
        kCrowdedGrants, r["rename_check_1000"], r["rename_check_1000"] / r["config_read"],
        r["rename_check_1000"] / r["write_check"]);
  }
  return 0;
}
