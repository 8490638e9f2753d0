// Object transfer of one commit holding 10,000 files (100 directories of 100 files, 1 KiB
// bodies each, all distinct) from a local content store into an empty destination:
//  - local: another local content store;
//  - s3: the S3 emulator scripts/services starts (skipped when VANTREL_TEST_S3_ENDPOINT is
//    unset), under a fresh key prefix each iteration.
// Reported: objects and bytes written per second. The stores live under a fresh folder under
// $VANTREL_BENCH_DIR (default: the system's temporary folder).
// Also the same commit transferred again into a local destination that already holds it: while
// no branch there reaches it (its whole closure is taken back into use, what each object names
// read from the source), and once a branch does (nothing asked).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/sync.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr std::size_t kBodySize = 1024;

using bench::must;

const fs::path& bench_dir() {
  return bench::private_dir("transfer-bench");
}

Fs open_side(const fs::path& dir, content::ContentStoreRef content) {
  auto meta = must(sqlite::SqliteMetadataStore::open((dir / "meta.db").string()));
  Fs f = Fs::new_(meta, std::move(content));
  must(f.init());
  return f;
}

struct Source {
  std::unique_ptr<Fs> fs;
  Hash head;
};

Source& source() {
  static Source s = [] {
    fs::remove_all(bench_dir());
    const fs::path dir = bench_dir() / "source";
    fs::create_directories(dir);
    Source out;
    out.fs =
        std::make_unique<Fs>(open_side(dir, must(content::LocalCasStore::open(dir / "content"))));
    std::string body(kBodySize, 'x');
    for (int d = 0; d < kDirs; ++d) {
      must(out.fs->mkdir_p("/d" + std::to_string(d)));
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string tag = std::to_string(d) + "/" + std::to_string(f) + ":";
        body.replace(0, tag.size(), tag);
        must(out.fs->write("/d" + std::to_string(d) + "/f" + std::to_string(f),
                           Bytes::copy_of(body)));
      }
    }
    out.head = must(out.fs->commit("bench", "10,000 files"));
    return out;
  }();
  return s;
}

void report(benchmark::State& state, const maintenance::TransferStats& total) {
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(total.objects), benchmark::Counter::kIsRate);
  state.counters["bytes_per_s"] =
      benchmark::Counter(static_cast<double>(total.bytes), benchmark::Counter::kIsRate);
}

void BM_TransferLocal(benchmark::State& state) {
  Source& src = source();
  maintenance::TransferStats total;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir() / ("local-" + std::to_string(n++));
    fs::create_directories(dir);
    Fs dst = open_side(dir, must(content::LocalCasStore::open(dir / "content")));
    state.ResumeTiming();
    total += must(maintenance::transfer(*src.fs, dst, src.head));
  }
  report(state, total);
}
BENCHMARK(BM_TransferLocal)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// One destination holding the source's head, for the transfers made again.
Fs& holder() {
  static Fs f = [] {
    const fs::path dir = bench_dir() / "holder";
    fs::create_directories(dir);
    Fs dst = open_side(dir, must(content::LocalCasStore::open(dir / "content")));
    must(maintenance::transfer(*source().fs, dst, source().head));
    return dst;
  }();
  return f;
}

void BM_TransferAgainUnreachedLocal(benchmark::State& state) {
  Source& src = source();
  Fs& dst = holder();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(maintenance::transfer(*src.fs, dst, src.head)));
  state.counters["objects"] = 10'000 * 2 + kDirs + 2;
}
BENCHMARK(BM_TransferAgainUnreachedLocal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_TransferAgainReachedLocal(benchmark::State& state) {
  Source& src = source();
  Fs& dst = holder();
  if (!must(dst.branch_head("held"))) must(dst.cas_branch("held", std::nullopt, src.head));
  for (auto _ : state)
    benchmark::DoNotOptimize(must(maintenance::transfer(*src.fs, dst, src.head)));
}
BENCHMARK(BM_TransferAgainReachedLocal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_TransferS3(benchmark::State& state) {
  const char* endpoint = std::getenv("VANTREL_TEST_S3_ENDPOINT");
  if (!endpoint) {
    state.SkipWithError("VANTREL_TEST_S3_ENDPOINT is unset (start scripts/services first)");
    return;
  }
  Source& src = source();
  maintenance::TransferStats total;
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = bench_dir() / ("s3-" + std::to_string(n));
    fs::create_directories(dir);
    content::S3Config cfg;
    const char* bucket = std::getenv("VANTREL_TEST_S3_BUCKET");
    const char* region = std::getenv("VANTREL_TEST_S3_REGION");
    cfg.bucket = bucket ? bucket : "vantrel-test";
    cfg.region = region ? region : "us-east-1";
    cfg.endpoint = endpoint;
    cfg.allow_http = true;
    cfg.access_key_id = "testing";
    cfg.secret_access_key = "testing";
    // A prefix of its own per run: one left by an earlier run would be skipped, not written.
    cfg.prefix = "transfer-bench-" +
                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" +
                 std::to_string(n++);
    Fs dst = open_side(dir, must(content::ObjectContentStore::s3(cfg)));
    state.ResumeTiming();
    total += must(maintenance::transfer(*src.fs, dst, src.head));
  }
  report(state, total);
}
BENCHMARK(BM_TransferS3)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
