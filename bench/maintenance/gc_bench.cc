// Garbage collection over a local content store holding 100,000 objects: half of them reachable
// (the bodies of 50,000 committed files, 1 KiB each, in 500 directories of 100), half
// unreferenced. Each iteration puts the unreferenced half again and runs mark and sweep with a
// grace of 0, so the sweep deletes 50,000 objects. Reported: objects examined per second (listed
// and marked or deleted) and the process's peak resident memory per object. The store lives under
// a fresh folder under $VANTREL_BENCH_DIR (default: the system's temporary folder).
//
// The mark alone over a large working tree (BM_MarkWorkingTree): 50,000 uncommitted files with
// distinct 1 KiB bodies in 500 directories of 100, on SQLite (argument 0) and on PostgreSQL
// (argument 1, when VANTREL_TEST_PG_URL is set), alone or with a writer beside it that writes
// 1 KiB files as fast as it can for as long as the mark runs. The mark reads a workspace's roots
// from one read snapshot, which holds back what the backend keeps for it: reported with the
// writer are the files it wrote during the mark and, on SQLite, the size of the write-ahead log
// when the mark ended, the log having been emptied before it (its checkpoints cannot restart the
// log while a snapshot reads it).
//
// What a read snapshot holds back on SQLite (BM_LogBesideSnapshot): 2,000 files of 1 KiB written
// with no snapshot open (argument 0) and with one open the whole time (argument 1); reported is
// the write-ahead log's size afterwards, the log having been emptied before the writes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kDirs = 500;
constexpr int kFilesPerDir = 100;
constexpr int kLoose = kDirs * kFilesPerDir;
constexpr std::size_t kBodySize = 1024;

using bench::must;

const fs::path& bench_dir() {
  return bench::private_dir("gc-bench");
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

// Empties the write-ahead log of the database at path (a checkpoint that truncates it).
void truncate_log(const fs::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("checkpoint failed");
  }
  sqlite3_close(db);
}

void BM_MarkWorkingTree(benchmark::State& state) {
  const bool on_pg = state.range(0) == 1;
  const bool writer_beside = state.range(1) == 1;
  if (on_pg && !postgres::testing::env("VANTREL_TEST_PG_URL")) {
    state.SkipWithError("VANTREL_TEST_PG_URL is unset");
    return;
  }
  fs::remove_all(bench_dir());
  fs::create_directories(bench_dir());
  std::unique_ptr<postgres::testing::TempDatabase> pg_db;
  std::shared_ptr<MetadataStore> meta;
  if (on_pg) {
    pg_db = std::make_unique<postgres::testing::TempDatabase>();
    meta = must(postgres::PostgresMetadataStore::connect(pg_db->url()));
  } else {
    meta = must(sqlite::SqliteMetadataStore::open((bench_dir() / "meta.db").string()));
  }
  auto content =
      must(content::LocalCasStore::open(bench_dir() / "content", content::Durability::AtFlush));
  auto f = std::make_unique<Fs>(Fs::new_(meta, content));
  must(f->init());
  // The tree is made in one transaction: writing 50,000 files one by one would take minutes.
  {
    auto txn = must(f->meta->begin());
    for (int d = 0; d < kDirs; ++d) {
      const std::int64_t dir = must(txn->create_inode(InodeKind::Dir, 040755, 0, 0));
      must(txn->add_dentry(f->root, "d" + std::to_string(d), dir));
      for (int i = 0; i < kFilesPerDir; ++i) {
        const std::string tag = std::to_string(d) + "/" + std::to_string(i) + ":";
        const StoredBody body = must(f->store_body(Bytes::copy_of(body_for(tag))));
        const std::int64_t file = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
        must(txn->set_content(file, body.content, body.size));
        must(txn->add_dentry(dir, "f" + std::to_string(i), file));
      }
    }
    must(content->flush());
    must(txn->commit());
  }
  must(f->mkdir_p("/w"));
  const fs::path wal = bench_dir() / "meta.db-wal";
  std::uint64_t written = 0;
  std::uint64_t wal_peak = 0;
  std::uint64_t files = 0;
  for (auto _ : state) {
    if (!on_pg) truncate_log(bench_dir() / "meta.db");
    std::atomic<bool> marking{true};
    std::thread writer;
    if (writer_beside) {
      writer = std::thread([&] {
        while (marking.load()) {
          const std::string tag = "written " + std::to_string(files) + ":";
          must(f->write("/w/f" + std::to_string(files), Bytes::copy_of(body_for(tag))));
          ++files;
          ++written;
        }
      });
    }
    const std::size_t marked = must(f->mark_reachable(0)).size();
    marking = false;
    if (writer.joinable()) writer.join();
    if (!on_pg) {
      std::error_code ec;
      const std::uintmax_t size = fs::file_size(wal, ec);
      if (!ec) wal_peak = std::max<std::uint64_t>(wal_peak, size);
    }
    if (marked < 2u * kLoose) throw std::runtime_error("mark missed files");
  }
  if (writer_beside) {
    state.counters["files_written_per_mark"] =
        static_cast<double>(written) / static_cast<double>(state.iterations());
    if (!on_pg) state.counters["wal_bytes_at_mark_end"] = static_cast<double>(wal_peak);
  }
  f.reset();  // its connections close before the database is dropped
  pg_db.reset();
  fs::remove_all(bench_dir());
}
void BM_LogBesideSnapshot(benchmark::State& state) {
  constexpr int kWrites = 2000;
  const bool held = state.range(0) == 1;
  fs::remove_all(bench_dir());
  fs::create_directories(bench_dir());
  const fs::path db = bench_dir() / "meta.db";
  auto meta = must(sqlite::SqliteMetadataStore::open(db.string()));
  auto content =
      must(content::LocalCasStore::open(bench_dir() / "content", content::Durability::AtFlush));
  Fs f = Fs::new_(meta, content);
  must(f.init());
  std::uint64_t log_bytes = 0;
  int round = 0;
  for (auto _ : state) {
    truncate_log(db);
    std::unique_ptr<MetaSnapshot> snap;
    if (held) snap = must(meta->begin_snapshot());
    for (int i = 0; i < kWrites; ++i) {
      const std::string tag = std::to_string(round) + "/" + std::to_string(i) + ":";
      must(f.write("/f" + std::to_string(i), Bytes::copy_of(body_for(tag))));
    }
    snap.reset();
    ++round;
    log_bytes = std::max<std::uint64_t>(log_bytes, fs::file_size(bench_dir() / "meta.db-wal"));
  }
  state.counters["wal_bytes"] = static_cast<double>(log_bytes);
  state.counters["wal_bytes_per_write"] = static_cast<double>(log_bytes) / kWrites;
  fs::remove_all(bench_dir());
}
BENCHMARK(BM_LogBesideSnapshot)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("snapshot")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

BENCHMARK(BM_MarkWorkingTree)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"pg", "writer"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
