// The cost of verifying every chunk read against its address: 64 MiB of 64 KiB chunks read back
// from a local directory store and from a packed store, each bare and under a VerifyingStore, in
// the same run. The files sit in the page cache after the first pass, so the figures are the
// read road's own cost, the worst case for the hashing share. A summary prints each verified
// throughput as a fraction of the bare one.
// The stores live under $VANTREL_BENCH_DIR (default: the working directory).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "content/local_cas_store.h"
#include "content/pack_store.h"
#include "content/verifying_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kChunks = 1024;  // 64 MiB

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base != nullptr ? base : ".") / "verify-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

struct Stored {
  content::ContentStoreRef bare;
  std::vector<Hash> hashes;
};

// Fills the stack once per process: random chunks, then flushed.
Stored fill(content::ContentStoreRef store) {
  std::mt19937_64 rng(7);
  Stored s{std::move(store), {}};
  for (std::size_t i = 0; i < kChunks; ++i) {
    std::string chunk(kChunk, '\0');
    for (std::size_t j = 0; j < kChunk; j += 8) {
      const std::uint64_t x = rng();
      for (int b = 0; b < 8; ++b)
        chunk[j + b] = static_cast<char>(x >> (8 * b));
    }
    s.hashes.push_back(s.bare->put(Bytes(std::move(chunk))).value());
  }
  if (!s.bare->flush().ok()) throw std::runtime_error("flush failed");
  return s;
}

BenchDir& dir() {
  static BenchDir d;
  return d;
}

const Stored& local() {
  static const Stored s = fill(content::LocalCasStore::open(dir().path() / "local").value());
  return s;
}

const Stored& packed() {
  static const Stored s =
      fill(content::PackStore::new_(content::LocalCasStore::open(dir().path() / "data").value(),
                                    content::LocalCasStore::open(dir().path() / "index").value()));
  return s;
}

void read_all(benchmark::State& state, const Stored& stored, bool verify) {
  content::ContentStoreRef store = stored.bare;
  if (verify) store = std::make_shared<content::VerifyingStore>(store);
  for (auto _ : state) {
    for (const Hash& h : stored.hashes) {
      Result<Bytes> r = store->get(h);
      if (!r.ok()) {
        state.SkipWithError("read failed");
        return;
      }
      benchmark::DoNotOptimize(r.value().data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk * kChunks));
}

void BM_Local_Bare(benchmark::State& state) {
  read_all(state, local(), false);
}
void BM_Local_Verified(benchmark::State& state) {
  read_all(state, local(), true);
}
void BM_Packed_Bare(benchmark::State& state) {
  read_all(state, packed(), false);
}
void BM_Packed_Verified(benchmark::State& state) {
  read_all(state, packed(), true);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto bt = r.counters.find("bytes_per_second");
      if (bt != r.counters.end()) seen[r.benchmark_name()] = bt->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seen;
};

}  // namespace

BENCHMARK(BM_Local_Bare)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Local_Verified)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Packed_Bare)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Packed_Verified)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : rec.seen)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  std::printf("\nsummary (64 KiB chunks, page cache warm)\n");
  for (const char* stack : {"Local", "Packed"}) {
    const double bare = get(std::string("BM_") + stack + "_Bare");
    const double verified = get(std::string("BM_") + stack + "_Verified");
    if (bare > 0 && verified > 0) {
      std::printf("  %-6s bare %8.1f MB/s, verified %8.1f MB/s: %.2fx the bare rate\n", stack,
                  bare / 1e6, verified / 1e6, verified / bare);
    }
  }
  benchmark::Shutdown();
  return 0;
}
