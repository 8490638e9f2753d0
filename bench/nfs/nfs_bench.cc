// Sequential write and read of 1 GiB through libnfs against a served workspace (SQLite metadata,
// a local content store in a temporary directory), and the same bytes written and read whole
// through the workspace API in the same run. The server advertises rtmax = wtmax = 1 MiB (FSINFO),
// so the client sends 1 MiB WRITE and READ calls, several in flight; every WRITE splices its range
// into the body and stores a new manifest. Reported as bytes_per_second and as decimal MB/s;
// VANTREL_NFS_BENCH_MIB changes the size.
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "content/local_cas_store.h"
#include "core/engine.h"
#include "nfs/vantrel_nfs.h"
#include "platform/oncrpc/server.h"
#include "platform/oncrpc/service.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;

std::size_t total_bytes() {
  const char* mib = std::getenv("VANTREL_NFS_BENCH_MIB");
  return (mib != nullptr ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

// Each client call hands libnfs this much; it splits it into calls of wtmax/rtmax bytes.
constexpr std::size_t kChunk = 8u << 20;

// Incompressible, never repeating: no chunk of the body deduplicates against another.
Bytes body_of(std::size_t n) {
  std::string s(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(s.data() + i, &x, 8);
  }
  return Bytes(std::move(s));
}

struct Served {
  std::filesystem::path dir;
  std::unique_ptr<Fs> fs;
  std::unique_ptr<oncrpc::Server> server;
  nfs_context* nfs = nullptr;

  Served() {
    dir = std::filesystem::temp_directory_path() /
          ("vantrel-nfs-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    auto meta = sqlite::SqliteMetadataStore::open((dir / "meta.db").string());
    auto content = content::LocalCasStore::open(dir / "content");
    if (!meta.ok() || !content.ok()) std::abort();
    fs = std::make_unique<Fs>(Fs::new_(*meta, *content));
    if (!fs->init().ok()) std::abort();
    if (!oncrpc::Server::start("127.0.0.1:0", std::make_shared<nfs::VantrelNfs>(*fs), &server)
             .is_ok()) {
      std::abort();
    }
    nfs = nfs_init_context();
    const std::string port = std::to_string(server->port());
    const std::string url = "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port;
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) {
      std::fprintf(stderr, "mount failed: %s\n", nfs_get_error(nfs));
      std::abort();
    }
    nfs_destroy_url(u);
    std::fprintf(stderr, "FSINFO advertises rtmax %u, wtmax %u bytes\n", oncrpc::kReadMax,
                 oncrpc::kWriteMax);
  }
  ~Served() {
    nfs_destroy_context(nfs);
    server.reset();
    fs.reset();
    std::filesystem::remove_all(dir);
  }
};

Served& served() {
  static Served s;
  return s;
}

const Bytes& body() {
  static const Bytes b = body_of(total_bytes());
  return b;
}

void report(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(total_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_ApiWrite(benchmark::State& state) {
  Served& s = served();
  const Bytes& b = body();
  int i = 0;
  for (auto _ : state) {
    if (!s.fs->write("/api" + std::to_string(i++), b).ok()) std::abort();
  }
  report(state);
}

void BM_ApiRead(benchmark::State& state) {
  Served& s = served();
  if (!s.fs->stat("/api0").ok() && !s.fs->write("/api0", body()).ok()) std::abort();
  for (auto _ : state) {
    Result<Bytes> r = s.fs->read("/api0");
    if (!r.ok() || r->size() != total_bytes()) std::abort();
    benchmark::DoNotOptimize(r->data());
  }
  report(state);
}

void BM_NfsWrite(benchmark::State& state) {
  Served& s = served();
  const Bytes& b = body();
  int i = 0;
  for (auto _ : state) {
    const std::string path = "/nfs" + std::to_string(i++);
    nfsfh* fh = nullptr;
    if (nfs_open2(s.nfs, path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644, &fh) != 0) std::abort();
    for (std::size_t off = 0; off < b.size(); off += kChunk) {
      const std::size_t n = std::min(kChunk, b.size() - off);
      if (nfs_pwrite(s.nfs, fh, off, n, b.data() + off) != static_cast<int>(n)) {
        std::fprintf(stderr, "write failed: %s\n", nfs_get_error(s.nfs));
        std::abort();
      }
    }
    nfs_close(s.nfs, fh);
  }
  report(state);
}

void BM_NfsRead(benchmark::State& state) {
  Served& s = served();
  if (!s.fs->stat("/api0").ok() && !s.fs->write("/api0", body()).ok()) std::abort();
  std::vector<std::uint8_t> buf(kChunk);
  for (auto _ : state) {
    nfsfh* fh = nullptr;
    if (nfs_open(s.nfs, "/api0", O_RDONLY, &fh) != 0) std::abort();
    for (std::size_t off = 0; off < total_bytes(); off += buf.size()) {
      const std::size_t n = std::min(buf.size(), total_bytes() - off);
      if (nfs_pread(s.nfs, fh, off, n, buf.data()) != static_cast<int>(n)) std::abort();
    }
    nfs_close(s.nfs, fh);
  }
  report(state);
}

BENCHMARK(BM_ApiWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NfsWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ApiRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_NfsRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
