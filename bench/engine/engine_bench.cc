// Engine throughput on a local content store and a SQLite file, with the references that make
// the numbers meaningful, measured in the same run:
//  - 64 MiB write and read through Fs, against the single-threaded FastCDC + BLAKE3 kernel;
//  - 4 KiB files written per second, against the durable-write floor of the same disk for the
//    same work: two objects each written to a temporary, fsync'ed, renamed and their directory
//    fsync'ed (chunk and manifest), plus one appended and fsync'ed log record (the SQLite commit
//    in write-ahead-log mode). That is the engine's fsync count per small file.
// The stores live under $VANTREL_BENCH_DIR (default: the working directory), so the floor is the
// disk's and not a RAM disk's. A summary of the ratios is printed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/chunk.h"
#include "core/engine.h"
#include "core/hash.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kBig = 64u << 20;
constexpr std::size_t kSmall = 4096;

std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

using bench::must;

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
  return Bytes(std::move(s));
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "engine-bench-XXXXXX").string();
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

// An initialised engine on a fresh SQLite file and local store.
struct Engine {
  ScratchDir dir;
  Fs fs = make();

  Fs make() {
    auto meta = must(sqlite::SqliteMetadataStore::open((dir.path() / "meta.db").string()));
    auto store = must(content::LocalCasStore::open(dir.path() / "content"));
    Fs f = Fs::new_(meta, store);
    must(f.init());
    return f;
  }
};

void BM_Kernel_CdcBlake3(benchmark::State& state) {
  const Bytes data = random_bytes(kBig, 1);
  for (auto _ : state) {
    for (const chunk::Bound& b : chunk::chunk_bounds(data)) {
      benchmark::DoNotOptimize(Hash::of(data.span().subspan(b.offset, b.length)));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  rates()["kernel"] = static_cast<double>(state.iterations() * kBig);
}

void BM_Engine_Write64MiB(benchmark::State& state) {
  Engine e;
  std::uint64_t seed = 100;
  double secs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes body = random_bytes(kBig, seed++);  // fresh bytes: nothing deduplicates
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    must(e.fs.write("/big", body));
    secs += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
  rates()["write"] = static_cast<double>(state.iterations() * kBig) / secs;
}

void BM_Engine_Read64MiB(benchmark::State& state) {
  Engine e;
  must(e.fs.write("/big", random_bytes(kBig, 7)));
  for (auto _ : state) {
    Bytes got = must(e.fs.read("/big"));
    if (got.size() != kBig) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}

void BM_Engine_Small4KiBFiles(benchmark::State& state) {
  Engine e;
  std::uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes body = random_bytes(kSmall, 1'000'000 + i);
    const std::string path = "/s" + std::to_string(i++);
    state.ResumeTiming();
    must(e.fs.write(path, body));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void fsync_or_throw(int fd) {
  if (::fsync(fd) != 0) throw std::runtime_error("fsync failed");
}

// The durable write of one object as a store must make it: temporary, fsync, rename, directory
// fsync, in a 2-hex shard directory.
void durable_object(const fs::path& root, const Bytes& data) {
  const std::string hex = Hash::of(data.span()).to_hex();
  const fs::path shard = root / hex.substr(0, 2);
  fs::create_directories(shard);
  const fs::path final_path = shard / hex.substr(2);
  const fs::path tmp = shard / (hex.substr(2) + ".tmp");
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    throw std::runtime_error("write failed");
  }
  fsync_or_throw(fd);
  ::close(fd);
  fs::rename(tmp, final_path);
  const int dfd = ::open(shard.c_str(), O_RDONLY | O_DIRECTORY);
  fsync_or_throw(dfd);
  ::close(dfd);
}

void BM_Floor_Small4KiBFiles(benchmark::State& state) {
  ScratchDir dir;
  const int log = ::open((dir.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
  const std::string record(4096 + 200, 'r');  // about one WAL frame of a commit
  std::uint64_t i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const Bytes body = random_bytes(kSmall, 1'000'000 + i);
    const Bytes manifest = random_bytes(53, 2'000'000 + i++);
    state.ResumeTiming();
    durable_object(dir.path(), body);
    durable_object(dir.path(), manifest);
    if (::write(log, record.data(), record.size()) < 0) throw std::runtime_error("log write");
    fsync_or_throw(log);
  }
  ::close(log);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// stat of a file one directory down, the floor of every small call: the engine's path resolution
// and inode read on SQLite, against the same SELECTs on statements prepared once and kept.
void BM_Engine_Stat(benchmark::State& state) {
  Engine e;
  must(e.fs.mkdir_p("/d"));
  must(e.fs.write("/d/f", random_bytes(kSmall, 3)));
  for (auto _ : state) {
    Inode got = must(e.fs.stat("/d/f"));
    benchmark::DoNotOptimize(got.size);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_Floor_StatSelects(benchmark::State& state) {
  Engine e;
  must(e.fs.mkdir_p("/d"));
  must(e.fs.write("/d/f", random_bytes(kSmall, 3)));
  sqlite3* db = nullptr;
  if (sqlite3_open((e.dir.path() / "meta.db").c_str(), &db) != SQLITE_OK) {
    throw std::runtime_error("open");
  }
  // The statements the engine runs: the directory's entry, then the file's entry with its inode.
  sqlite3_stmt* lookup = nullptr;
  sqlite3_stmt* inode = nullptr;
  sqlite3_prepare_v2(db, "SELECT ino FROM dentry WHERE parent_ino = ?1 AND name = ?2", -1, &lookup,
                     nullptr);
  sqlite3_prepare_v2(db,
                     "SELECT ino, kind, mode, nlink, size, content_hash, mtime, ctime, uid, gid "
                     "FROM inode WHERE ino = (SELECT ino FROM dentry WHERE parent_ino = ?1 AND "
                     "name = ?2)",
                     -1, &inode, nullptr);
  const std::int64_t root = e.fs.root;
  for (auto _ : state) {
    sqlite3_bind_int64(lookup, 1, root);
    sqlite3_bind_text(lookup, 2, "d", -1, SQLITE_TRANSIENT);
    const std::int64_t d = sqlite3_step(lookup) == SQLITE_ROW ? sqlite3_column_int64(lookup, 0) : 0;
    sqlite3_reset(lookup);
    sqlite3_bind_int64(inode, 1, d);
    sqlite3_bind_text(inode, 2, "f", -1, SQLITE_TRANSIENT);
    if (sqlite3_step(inode) != SQLITE_ROW) state.SkipWithError("no inode");
    // Every column read, as the engine reads them into its inode.
    std::int64_t sum = 0;
    for (int col : {0, 2, 3, 4, 6, 7, 8, 9})
      sum += sqlite3_column_int64(inode, col);
    const unsigned char* kind = sqlite3_column_text(inode, 1);
    const unsigned char* content = sqlite3_column_text(inode, 5);
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(kind)));
    benchmark::DoNotOptimize(std::string(reinterpret_cast<const char*>(content)));
    sqlite3_reset(inode);
  }
  sqlite3_finalize(lookup);
  sqlite3_finalize(inode);
  sqlite3_close(db);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

// Records items or bytes per second of every run, for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      const auto bt = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) seen[r.benchmark_name()] = it->second.value;
      if (bt != r.counters.end()) seen[r.benchmark_name()] = bt->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seen;
};

}  // namespace

BENCHMARK(BM_Kernel_CdcBlake3)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_Engine_Write64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Engine_Read64MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Engine_Small4KiBFiles)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Floor_Small4KiBFiles)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Engine_Stat)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Floor_StatSelects)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : rec.seen)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  const double kernel = get("BM_Kernel_CdcBlake3"), write = get("BM_Engine_Write64MiB"),
               read = get("BM_Engine_Read64MiB"), small = get("BM_Engine_Small4KiBFiles"),
               floor = get("BM_Floor_Small4KiBFiles");
  std::printf("\nsummary\n");
  if (kernel > 0) {
    std::printf("  kernel (FastCDC+BLAKE3, 1 thread): %8.1f MB/s\n", kernel / 1e6);
    std::printf("  engine write 64 MiB:              %8.1f MB/s  (%.2fx kernel)\n", write / 1e6,
                write / kernel);
    std::printf("  engine read 64 MiB:               %8.1f MB/s  (%.2fx kernel)\n", read / 1e6,
                read / kernel);
  }
  if (floor > 0) {
    std::printf("  4 KiB files: engine %.0f/s, durable-write floor %.0f/s: %.0f%% of floor\n",
                small, floor, 100.0 * small / floor);
  }
  const double stat = get("BM_Engine_Stat"), selects = get("BM_Floor_StatSelects");
  if (selects > 0) {
    std::printf("  stat: engine %.0f/s, kept-statement floor %.0f/s: %.2fx the floor's time\n",
                stat, selects, selects / stat);
  }
  benchmark::Shutdown();
  return 0;
}
