// Metadata dump and load of a SQLite store holding 100,000 inodes (files under 100 directories,
// each with its directory entry, plus a few hundred rows of the other tables), with the reference
// that makes the figures meaningful measured in the same run: the backend's own online copy of
// the same database (backup_metadata), which moves the same rows without any conversion.
//  - dump: every table exported, written as JSON Lines through the file writer and committed;
//  - load: the file read, checked and held in memory, then every table replaced in one
//    transaction of a fresh store;
//  - for each, rows per second and the peak resident memory the operation added (VmHWM after
//    resetting it, less the resident size before).
// The stores live under $VANTREL_BENCH_DIR (default: the working directory).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "maintenance/dump.h"
#include "maintenance/dump_file.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kInodes = 100000;
constexpr int kDirs = 100;

std::map<std::string, double>& figures() {
  static std::map<std::string, double> f;
  return f;
}

using bench::must;

void exec(sqlite3* db, const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "sqlite error";
    sqlite3_free(msg);
    throw std::runtime_error(text);
  }
}

// Kilobytes of a line of /proc/self/status ("VmRSS:", "VmHWM:").
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return 0;
}

// Resets the peak resident size to the current one (Linux: "5" to clear_refs).
void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct World {
  fs::path dir;
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  std::unique_ptr<Fs> source;
  std::string dump_path;
  int stores = 0;

  World() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "maintenance-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    dump_path = (dir / "store.jsonl").string();
    source = std::make_unique<Fs>(fresh());
    populate((dir / "s0.db").string());
  }
  ~World() {
    source.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  Fs fresh() {
    auto meta = must(sqlite::SqliteMetadataStore::open(
        (dir / ("s" + std::to_string(stores++) + ".db")).string()));
    Fs f(meta, content, std::make_shared<SystemClock>(), std::make_shared<AclCache>(), kRootIno);
    must(f.init());
    return f;
  }

  // The tree is written with plain SQL in one transaction: building it through the engine would
  // take far longer than the runs it serves, and the rows are the ones the engine writes.
  void populate(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
    exec(db, "BEGIN");
    std::string sql;
    for (int d = 0; d < kDirs; ++d) {
      const int ino = 2 + d;
      exec(db,
           "INSERT INTO inode(ino, kind, mode, nlink, size, mtime, ctime, workspace_id) "
           "VALUES (" +
               std::to_string(ino) + ", 'dir', 16877, 1, 0, 1700000000, 1700000000, 1)");
      exec(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (1, 'dir" + std::to_string(d) +
                   "', " + std::to_string(ino) + ")");
    }
    sqlite3_stmt* ins_inode = nullptr;
    sqlite3_stmt* ins_dentry = nullptr;
    sqlite3_prepare_v2(
        db,
        "INSERT INTO inode(ino, kind, mode, nlink, size, content_hash, mtime, ctime, "
        "workspace_id) VALUES (?1, 'file', 33188, 1, ?2, ?3, 1700000000, "
        "1700000000, 1)",
        -1, &ins_inode, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO dentry(parent_ino, name, ino) VALUES (?1, ?2, ?3)", -1,
                       &ins_dentry, nullptr);
    const int files = kInodes - 1 - kDirs;
    for (int i = 0; i < files; ++i) {
      const std::int64_t ino = 2 + kDirs + i;
      // A body the content store holds: a load takes back what its rows name.
      const std::string hash = must(source->store_body(Bytes::copy_of(std::string_view(
                                        reinterpret_cast<const char*>(&ino), sizeof ino))))
                                   .content->to_hex();
      const std::string name = "file-" + std::to_string(i) + ".txt";
      sqlite3_bind_int64(ins_inode, 1, ino);
      sqlite3_bind_int64(ins_inode, 2, 1000 + i % 5000);
      sqlite3_bind_text(ins_inode, 3, hash.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(ins_inode) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(ins_inode);
      sqlite3_bind_int64(ins_dentry, 1, 2 + i % kDirs);
      sqlite3_bind_text(ins_dentry, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ins_dentry, 3, ino);
      if (sqlite3_step(ins_dentry) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(ins_dentry);
    }
    sqlite3_finalize(ins_inode);
    sqlite3_finalize(ins_dentry);
    for (int a = 0; a < 100; ++a) {
      exec(db, "INSERT INTO actor(kind, display_name, created_at) VALUES ('human', 'user " +
                   std::to_string(a) + "', 1700000000)");
      exec(db,
           "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) VALUES "
           "(1, " +
               std::to_string(a + 1) + ", '/dir" + std::to_string(a) + "', 3, 1)");
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
  }
};

World& world() {
  static World w;
  return w;
}

void report(benchmark::State& state, const std::string& name, double secs, std::uint64_t rows,
            long peak_kb) {
  state.counters["rows/s"] = benchmark::Counter(double(rows) / secs);
  state.counters["peak_MiB"] = double(peak_kb) / 1024.0;
  figures()[name + "_secs"] = secs;
  figures()[name + "_rows"] = double(rows);
  figures()[name + "_peak_kb"] = double(peak_kb);
}

void BM_Dump(benchmark::State& state) {
  World& w = world();
  std::uint64_t rows = 0;
  double secs = 0;
  long peak = 0;
  for (auto _ : state) {
    const long before = status_kb("VmRSS:");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    maintenance::DumpFileWriter out(w.dump_path);
    rows = must(w.source->dump(out));
    must(out.commit());
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, status_kb("VmHWM:") - before);
    state.SetIterationTime(secs);
  }
  report(state, "dump", secs, rows, peak);
}
BENCHMARK(BM_Dump)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_Load(benchmark::State& state) {
  World& w = world();
  if (!fs::exists(w.dump_path)) {
    maintenance::DumpFileWriter out(w.dump_path);
    must(w.source->dump(out));
    must(out.commit());
  }
  std::uint64_t rows = 0;
  double secs = 0;
  long peak = 0;
  for (auto _ : state) {
    const Fs target = w.fresh();
    const long before = status_kb("VmRSS:");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    maintenance::DumpFileReader in(must(HostFile::open_read(w.dump_path)));
    rows = must(target.load(in)).total_rows();
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = std::max(peak, status_kb("VmHWM:") - before);
    state.SetIterationTime(secs);
  }
  report(state, "load", secs, rows, peak);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_BackupReference(benchmark::State& state) {
  World& w = world();
  double secs = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string dest = (w.dir / ("backup-" + std::to_string(n++) + ".db")).string();
    const auto start = std::chrono::steady_clock::now();
    must(w.source->meta->backup_to(dest));
    secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(secs);
  }
  figures()["backup_secs"] = secs;
}
BENCHMARK(BM_BackupReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& f = figures();
  if (f.count("dump_secs") && f.count("load_secs") && f.count("backup_secs")) {
    std::printf("\nSummary (%d inodes; reference: the backend's online copy of the same store):\n",
                kInodes);
    for (const char* op : {"dump", "load"}) {
      const std::string k = op;
      std::printf(
          "  %s: %.0f rows in %.2f s = %.0f rows/s, peak +%.1f MiB, %.1fx the copy's time\n", op,
          f[k + "_rows"], f[k + "_secs"], f[k + "_rows"] / f[k + "_secs"],
          f[k + "_peak_kb"] / 1024.0, f[k + "_secs"] / f["backup_secs"]);
    }
    std::printf("  online copy: %.3f s\n", f["backup_secs"]);
  }
  return 0;
}
