// Sequential write and read of 256 MiB through libnfs on loopback, against the in-memory
// filesystem: the cost of the server framework (RPC, XDR, threads) with a filesystem that costs
// almost nothing. Reported as bytes_per_second and as decimal MB/s.
#include <fcntl.h>
#include <nfsc/libnfs.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/oncrpc/memory_fs.h"
#include "platform/oncrpc/server.h"

namespace {

using vantrel::oncrpc::MemoryFs;
using vantrel::oncrpc::Server;

constexpr size_t kTotal = 256u * 1024 * 1024;
// Each client call hands libnfs this much; it splits it into WRITE/READ calls of wtmax/rtmax
// bytes and keeps them in flight together.
constexpr size_t kChunk = 8u * 1024 * 1024;

struct Mounted {
  std::shared_ptr<MemoryFs> fs = std::make_shared<MemoryFs>();
  std::unique_ptr<Server> server;
  nfs_context* nfs = nullptr;

  Mounted() {
    if (!Server::start("127.0.0.1:0", fs, &server).is_ok()) std::abort();
    nfs = nfs_init_context();
    const std::string port = std::to_string(server->port());
    const std::string url = "nfs://127.0.0.1/?nfsport=" + port + "&mountport=" + port;
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    if (u == nullptr || nfs_mount(nfs, u->server, u->path) != 0) {
      std::fprintf(stderr, "mount failed: %s\n", nfs_get_error(nfs));
      std::abort();
    }
    nfs_destroy_url(u);
  }
  ~Mounted() { nfs_destroy_context(nfs); }

  void write_file(const char* path, const std::vector<uint8_t>& chunk) {
    nfsfh* fh = nullptr;
    if (nfs_open2(nfs, path, O_CREAT | O_TRUNC | O_WRONLY, 0644, &fh) != 0) std::abort();
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      if (nfs_pwrite(nfs, fh, off, chunk.size(), chunk.data()) != static_cast<int>(chunk.size())) {
        std::abort();
      }
    }
    nfs_close(nfs, fh);
  }
};

void report(benchmark::State& state) {
  const double bytes = static_cast<double>(state.iterations()) * kTotal;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}

void BM_NfsSequentialWrite(benchmark::State& state) {
  Mounted m;
  const std::vector<uint8_t> chunk(kChunk, 0x5a);
  int i = 0;
  for (auto _ : state) {
    const std::string path = "/w" + std::to_string(i++);
    m.write_file(path.c_str(), chunk);
    state.PauseTiming();
    nfs_unlink(m.nfs, path.c_str());  // keeps memory flat across iterations
    state.ResumeTiming();
  }
  report(state);
}

void BM_NfsSequentialRead(benchmark::State& state) {
  Mounted m;
  m.write_file("/r", std::vector<uint8_t>(kChunk, 0xa5));
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    nfsfh* fh = nullptr;
    if (nfs_open(m.nfs, "/r", O_RDONLY, &fh) != 0) std::abort();
    for (size_t off = 0; off < kTotal; off += buf.size()) {
      if (nfs_pread(m.nfs, fh, off, buf.size(), buf.data()) != static_cast<int>(buf.size())) {
        std::abort();
      }
    }
    nfs_close(m.nfs, fh);
  }
  report(state);
}

BENCHMARK(BM_NfsSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_NfsSequentialRead)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
