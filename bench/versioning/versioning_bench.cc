// Ancestry walks over a 100,000-commit chain on a local content store, with the reference that
// makes the number meaningful, measured in the same run:
//  - Fs::ancestors from the newest commit: commits walked per second (each commit read from the
//    store, decoded, and entered in the seen set);
//  - the same 100,000 objects read with ContentStore::get alone, in the same order: the store's
//    read floor for that walk.
// The chain is written once per run (in parallel, since every put is durable). The store lives
// under $VANTREL_BENCH_DIR (default: the working directory). A summary is printed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "sqlite/sqlite_store.h"
#include "versioning/commit_object.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kChain = 100'000;

using bench::must;

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "versioning-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// An engine whose content store holds a linear chain of kChain commits, oldest first.
struct Chain {
  ScratchDir dir;
  std::unique_ptr<Fs> fs;
  std::vector<Hash> commits;  // commits[i] has parent commits[i - 1]

  Chain() {
    auto meta = must(sqlite::SqliteMetadataStore::open((dir.path() / "meta.db").string()));
    auto store = must(content::LocalCasStore::open(dir.path() / "content"));
    fs = std::make_unique<Fs>(Fs::new_(meta, store));
    must(fs->init());
    // Addresses are computed here in order; the durable puts then run on many threads.
    std::vector<Bytes> objects;
    objects.reserve(kChain);
    commits.reserve(kChain);
    for (std::size_t i = 0; i < kChain; ++i) {
      Commit c{Hash::of(std::string_view("tree")),
               {},
               1'700'000'000 + static_cast<long>(i),
               "bench",
               "commit " + std::to_string(i)};
      if (i > 0) c.parents.push_back(commits.back());
      objects.push_back(must(c.encode()));
      commits.push_back(Hash::of(objects.back().span()));
    }
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 32; ++t) {
      writers.emplace_back([&] {
        for (std::size_t i = next++; i < kChain; i = next++)
          must(fs->content->put(objects[i]));
      });
    }
    for (std::thread& w : writers)
      w.join();
    must(fs->content->flush());
  }
};

Chain& chain() {
  static Chain c;
  return c;
}

void BM_Ancestors_100kChain(benchmark::State& state) {
  Chain& c = chain();
  for (auto _ : state) {
    const auto seen = must(c.fs->ancestors(c.commits.back()));
    if (seen.size() != kChain) state.SkipWithError("short walk");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChain));
}

void BM_Floor_GetOnly_100kChain(benchmark::State& state) {
  Chain& c = chain();
  for (auto _ : state) {
    for (auto it = c.commits.rbegin(); it != c.commits.rend(); ++it)
      benchmark::DoNotOptimize(must(c.fs->content->get(*it)));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChain));
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) seen[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seen;
};

}  // namespace

BENCHMARK(BM_Ancestors_100kChain)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Floor_GetOnly_100kChain)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : rec.seen)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  const double walk = get("BM_Ancestors_100kChain"), floor = get("BM_Floor_GetOnly_100kChain");
  std::printf("\nsummary\n");
  if (walk > 0 && floor > 0) {
    std::printf(
        "  ancestors over a %zu-commit chain: %.0f commits/s; store reads alone %.0f/s: "
        "%.0f%% of the read floor\n",
        kChain, walk, floor, 100.0 * walk / floor);
  }
  benchmark::Shutdown();
  return 0;
}
