// Kernels of the write road: BLAKE3 with each compression kernel, and FastCDC cutting.
// After the Google Benchmark runs it measures `b3sum --num-threads 1` on the same bytes in the
// same run and prints our speed relative to it, and the chunker's speed in GB/s.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>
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
  double user;  // seconds of user CPU time
};

double seconds(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) + tv.tv_usec * 1e-6;
}

// Runs a shell command and returns its wall time and its children's user CPU time.
Times time_command(const std::string& cmd) {
  rusage before{};
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &before);
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = std::system(cmd.c_str());
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  getrusage(RUSAGE_CHILDREN, &after);
  if (rc != 0) return {-1, -1};
  return {dt.count(), seconds(after.ru_utime) - seconds(before.ru_utime)};
}

template <class F>
double time_ours(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  return dt.count();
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
// process start (a run over an empty file) is subtracted. Its wall time also holds the page
// faults of mapping the file, so its user CPU time is reported as well.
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
  double b3_wall = 1e30, b3_user = 1e30, start_wall = 1e30, start_user = 1e30;
  double ours_64m = 1e30, ours_1m = 1e30, ours_64k = 1e30;
  for (int round = 0; round < kRounds; ++round) {
    const Times full = time_command(b3 + file + " >/dev/null");
    const Times none = time_command(b3 + empty + " >/dev/null");
    if (full.wall < 0 || none.wall < 0) return;
    b3_wall = std::min(b3_wall, full.wall);
    b3_user = std::min(b3_user, full.user);
    start_wall = std::min(start_wall, none.wall);
    start_user = std::min(start_user, none.user);
    ours_64m = std::min(ours_64m,
                        time_ours([&] { benchmark::DoNotOptimize(vantrel::blake3::hash(data)); }));
    ours_1m = std::min(
        ours_1m, time_ours([&] {
          for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
            benchmark::DoNotOptimize(vantrel::blake3::hash(std::span(data).subspan(off, 1 << 20)));
          }
        }));
    ours_64k = std::min(
        ours_64k, time_ours([&] {
          for (std::size_t off = 0; off < data.size(); off += 64 << 10) {
            benchmark::DoNotOptimize(vantrel::blake3::hash(std::span(data).subspan(off, 64 << 10)));
          }
        }));
  }
  std::remove(file.c_str());
  std::remove(empty.c_str());
  const double gb = static_cast<double>(data.size()) / 1e9;
  const double b3_time = b3_wall - start_wall;
  const double b3_cpu = b3_user - start_user;
  std::printf("b3sum --num-threads 1, 64 MiB file: %.2f GB/s wall, %.2f GB/s user CPU\n",
              gb / b3_time, b3_cpu > 0 ? gb / b3_cpu : 0.0);
  const struct {
    const char* what;
    double t;
  } ours[] = {
      {"64 MiB in one call", ours_64m}, {"1 MiB inputs", ours_1m}, {"64 KiB inputs", ours_64k}};
  for (const auto& o : ours) {
    std::printf("blake3 %s: %.2f GB/s; blake3 ratio vs b3sum: %.2f (wall), %.2f (user CPU)\n",
                o.what, gb / o.t, o.t / b3_time, b3_cpu > 0 ? o.t / b3_cpu : 0.0);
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
