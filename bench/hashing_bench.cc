// Kernels of the write road: BLAKE3 with each compression kernel, and FastCDC cutting.
// After the Google Benchmark runs it measures `b3sum --num-threads 1` on the same bytes in the
// same run and prints our speed relative to it, and the chunker's speed in GB/s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/blake3/blake3.h"
#include "platform/cdc/fastcdc.h"

namespace {

using vantrel::blake3::Impl;

const std::vector<std::uint8_t>& bench_data() {
  static const std::vector<std::uint8_t> data = [] {
    std::vector<std::uint8_t> v(64 << 20);
    std::mt19937_64 rng(42);
    for (std::size_t i = 0; i < v.size(); i += 8) {
      const std::uint64_t x = rng();
      for (int b = 0; b < 8; ++b)
        v[i + b] = static_cast<std::uint8_t>(x >> (8 * b));
    }
    return v;
  }();
  return data;
}

void BM_Blake3(benchmark::State& state, Impl impl) {
  if (!vantrel::blake3::select(impl)) {
    state.SkipWithError("kernel not supported on this CPU");
    return;
  }
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  std::span<const std::uint8_t> input(bench_data().data(), len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vantrel::blake3::hash(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_FastCdc(benchmark::State& state) {
  const vantrel::cdc::Chunker chunker;
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  std::span<const std::uint8_t> input(bench_data().data(), len);
  for (auto _ : state) {
    benchmark::DoNotOptimize(chunker.chunks(input));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_FastCdcStream(benchmark::State& state) {
  const std::size_t len = static_cast<std::size_t>(state.range(0));
  std::span<const std::uint8_t> input(bench_data().data(), len);
  for (auto _ : state) {
    vantrel::cdc::StreamChunker s;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < len; pos += 1 << 20) {
      s.feed(input.subspan(pos, std::min<std::size_t>(1 << 20, len - pos)));
      while (auto c = s.next())
        ++n;
    }
    s.finish();
    while (auto c = s.next())
      ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

BENCHMARK(BM_FastCdc)->Arg(64 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FastCdcStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Keeps each run's bytes per second, by benchmark name, for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      auto it = r.counters.find("bytes_per_second");
      if (!r.error_occurred && it != r.counters.end()) rates[r.benchmark_name()] = it->second;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

struct Times {
  double wall;  // seconds
  double cpu;   // seconds of CPU time, user and system: not inflated by waiting for a core
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// Runs a shell command and returns its wall time and its children's CPU time.
Times time_command(const std::string& cmd) {
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  getrusage(RUSAGE_CHILDREN, &after);
  if (rc != 0) return {-1, -1};
  return {dt.count(), seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) -
                          seconds(before.ru_stime)};
}

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec * 1e-9;
}

template <class F>
Times time_ours(F&& f) {
  const double c0 = thread_cpu_seconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return {dt.count(), thread_cpu_seconds() - c0};
}

Times best_of(Times a, Times b) {
  return {std::min(a.wall, b.wall), std::min(a.cpu, b.cpu)};
}

std::string write_temp(std::span<const std::uint8_t> bytes) {
  char path[] = "/tmp/vantrel_bench_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {};
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

// Compares against `b3sum --num-threads 1` over the same 64 MiB, measured in turns with our own
// hashing so that load from other processes hits both alike; the best of each is kept. b3sum's
// process start (a run over an empty file) is subtracted. Both wall and CPU time are compared:
// CPU time is not inflated by waiting for a core on a busy machine.
void compare_with_b3sum() {
  if (std::system("b3sum --version >/dev/null 2>&1") != 0) {
    std::printf("b3sum not available: no ratio\n");
    return;
  }
  const std::vector<std::uint8_t>& data = bench_data();
  const std::string file = write_temp(data);
  const std::string empty = write_temp({});
  if (file.empty() || empty.empty()) return;
  const std::string b3 = "b3sum --num-threads 1 --no-names ";
  constexpr int kRounds = 15;
  const Times none{1e30, 1e30};
  Times b3_full = none, b3_start = none, ours_64m = none, ours_1m = none, ours_64k = none;
  auto hash_pieces = [&](std::size_t piece) {
    for (std::size_t off = 0; off < data.size(); off += piece) {
      benchmark::DoNotOptimize(vantrel::blake3::hash(std::span(data).subspan(off, piece)));
    }
  };
  for (int round = 0; round < kRounds; ++round) {
    const Times full = time_command(b3 + file + " >/dev/null");
    const Times start = time_command(b3 + empty + " >/dev/null");
    if (full.wall < 0 || start.wall < 0) return;
    b3_full = best_of(b3_full, full);
    b3_start = best_of(b3_start, start);
    ours_64m = best_of(ours_64m, time_ours([&] { hash_pieces(data.size()); }));
    ours_1m = best_of(ours_1m, time_ours([&] { hash_pieces(1 << 20); }));
    ours_64k = best_of(ours_64k, time_ours([&] { hash_pieces(64 << 10); }));
  }
  std::remove(file.c_str());
  std::remove(empty.c_str());
  const double gb = static_cast<double>(data.size()) / 1e9;
  const Times b3sum{b3_full.wall - b3_start.wall, b3_full.cpu - b3_start.cpu};
  std::printf("b3sum --num-threads 1, 64 MiB file: %.2f GB/s wall, %.2f GB/s CPU\n",
              gb / b3sum.wall, gb / b3sum.cpu);
  const struct {
    const char* what;
    Times t;
  } ours[] = {
      {"64 MiB in one call", ours_64m}, {"1 MiB inputs", ours_1m}, {"64 KiB inputs", ours_64k}};
  for (const auto& o : ours) {
    std::printf("blake3 %s: %.2f GB/s; blake3 ratio vs b3sum: %.2f (wall), %.2f (CPU)\n", o.what,
                gb / o.t.wall, o.t.wall / b3sum.wall, o.t.cpu / b3sum.cpu);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)bench_data();  // generated before any timing
  const Impl best = vantrel::blake3::selected();
  const std::vector<std::int64_t> sizes = {64 << 10, 1 << 20, 64 << 20};
  for (Impl impl : {Impl::portable, Impl::sse41, Impl::avx2, Impl::avx512}) {
    if (!vantrel::blake3::supported(impl)) continue;
    auto* b = benchmark::RegisterBenchmark(
        (std::string("BM_Blake3/") + vantrel::blake3::name(impl)).c_str(), BM_Blake3, impl);
    for (std::int64_t s : sizes)
      b->Arg(s);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  vantrel::blake3::select(best);

  std::printf("\nsummary (kernel picked for this CPU: %s; time ratios, goal <= 1.3)\n",
              vantrel::blake3::name(best));
  compare_with_b3sum();
  for (const char* name : {"BM_FastCdc/67108864", "BM_FastCdcStream/67108864"}) {
    auto it = recorder.rates.find(name);
    if (it == recorder.rates.end()) continue;
    std::printf("%s: %.2f GB/s per core (goal >= 1)\n", name, it->second / 1e9);
  }
  return 0;
}
