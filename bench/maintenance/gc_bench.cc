// Garbage collection over a local content store holding 100,000 objects: half of them reachable
// (the bodies of 50,000 committed files, 1 KiB each, in 500 directories of 100), half
// unreferenced. Each iteration puts the unreferenced half again and runs mark and sweep with a
// grace of 0, so the sweep deletes 50,000 objects. Reported: objects examined per second (listed
// and marked or deleted) and the process's peak resident memory per object. The store lives under
// $VANTREL_BENCH_DIR (default: the working directory).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;
constexpr int kLoose = kDirs * kFilesPerDir;
constexpr std::size_t kBodySize = 1024;

using bench::must;

fs::path bench_dir() {
  const char* d = std::getenv("VANTREL_BENCH_DIR");
  return fs::path(d ? d : ".") / "gc_bench";
}

std::string body_for(const std::string& tag) {
  std::string body(kBodySize, 'x');
  body.replace(0, tag.size(), tag);
  return body;
}

void BM_GcMarkAndSweep(benchmark::State& state) {
  fs::remove_all(bench_dir());
  fs::create_directories(bench_dir());
  auto content = must(content::LocalCasStore::open(bench_dir() / "content"));
  auto meta = must(sqlite::SqliteMetadataStore::open((bench_dir() / "meta.db").string()));
  Fs f = Fs::new_(meta, content);
  must(f.init());
  for (int d = 0; d < kDirs; ++d) {
    must(f.mkdir_p("/d" + std::to_string(d)));
    for (int i = 0; i < kFilesPerDir; ++i) {
      const std::string tag = std::to_string(d) + "/" + std::to_string(i) + ":";
      must(f.write("/d" + std::to_string(d) + "/f" + std::to_string(i),
                   Bytes::copy_of(body_for(tag))));
    }
  }
  must(f.commit("bench", "50,000 files"));
  std::uint64_t examined = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kLoose; ++i) {
      const std::string body = body_for("loose " + std::to_string(i) + ":");
      must(content->put(Bytes::copy_of(body)));
    }
    must(content->flush());
    state.ResumeTiming();
    GcStats stats = must(f.gc_with_grace_unchecked(0));
    if (stats.deleted < static_cast<std::uint64_t>(kLoose))
      throw std::runtime_error("sweep kept objects");
    examined += stats.reachable + stats.deleted;
  }
  state.counters["objects_per_s"] =
      benchmark::Counter(static_cast<double>(examined), benchmark::Counter::kIsRate);
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  state.counters["peak_rss_bytes_per_object"] =
      static_cast<double>(ru.ru_maxrss) * 1024.0 / (2.0 * kLoose);
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_GcMarkAndSweep)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
