// The engine over PostgreSQL against the engine over SQLite, same run, same local content store
// kind, so the ratios mean something:
//  - 4 KiB files written per second (each a new file: one body, one metadata transaction);
//  - a listing of a directory of 10,000 entries (Fs::ls);
//  - PostgreSQL transactions per write, counted by the server (pg_stat_database, read after its
//    statistics are flushed); every autocommit statement counts as one, so this is also the
//    number of statements run outside the write's own transaction, plus that transaction.
// The server is the one of VANTREL_TEST_PG_URL (scripts/services); a database of the run's own is
// created and dropped. Loopback, so the figures are the store's cost and not a network's.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "platform/pg/connection.h"
#include "platform/pg/settings.h"
#include "postgres/postgres_store.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::size_t kSmall = 4096;
constexpr int kListed = 10'000;

using bench::must;

Bytes body(std::uint64_t seed) {
  std::string s(kSmall, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x >> 56);
  }
  return Bytes(std::move(s));
}

const char* pg_url() {
  const char* u = std::getenv("VANTREL_TEST_PG_URL");
  return u != nullptr && *u != '\0' ? u : nullptr;
}

pg::Connection connect(const std::string& url) {
  auto s = pg::ConnectSettings::parse(url);
  if (!s.ok()) throw std::runtime_error(s.error().message);
  auto c = pg::Connection::connect(*s, nullptr, pg::deadline_after(10));
  if (!c.ok()) throw std::runtime_error(c.error().message);
  return std::move(c).value();
}

std::string with_database(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme + 3);
  const auto query = url.find('?');
  const std::string tail = query == std::string::npos ? "" : url.substr(query);
  const std::string head =
      url.substr(0, slash == std::string::npos || slash > query ? query : slash);
  return head + "/" + db + tail;
}

// A scratch directory, a database of its own and an Fs over each metadata backend.
struct Stores {
  fs::path dir;
  std::string db_name;
  std::string db_url;
  std::unique_ptr<Fs> lite;
  std::unique_ptr<Fs> pg;

  Stores() {
    std::string tmpl = (fs::temp_directory_path() / "pg-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto sqlite = must(sqlite::SqliteMetadataStore::open((dir / "meta.db").string()));
    lite = std::make_unique<Fs>(Fs::new_(sqlite, must(content::LocalCasStore::open(dir / "a"))));
    must(lite->init());
    // Without a server the SQLite half still runs; the PostgreSQL cases skip, saying why.
    if (pg_url() == nullptr) return;
    db_name = "vantrel_bench_" + std::to_string(::getpid());
    pg::Connection admin = connect(pg_url());
    (void)admin.batch("DROP DATABASE IF EXISTS " + db_name);
    if (!admin.batch("CREATE DATABASE " + db_name).ok()) throw std::runtime_error("create db");
    db_url = with_database(pg_url(), db_name);
    auto store = must(postgres::PostgresMetadataStore::connect(db_url));
    pg = std::make_unique<Fs>(Fs::new_(store, must(content::LocalCasStore::open(dir / "b"))));
    must(pg->init());
  }
  ~Stores() {
    lite.reset();
    pg.reset();
    if (!db_name.empty()) try {
        pg::Connection admin = connect(pg_url());
        (void)admin.batch("DROP DATABASE IF EXISTS " + db_name + " WITH (FORCE)");
      } catch (...) {
      }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Stores& stores() {
  static Stores s;
  return s;
}

// Transactions the server has counted for the run's database, once the pooled sessions' pending
// statistics have been flushed (an idle session flushes them within ten seconds).
std::int64_t server_transactions() {
  std::this_thread::sleep_for(std::chrono::milliseconds(11500));
  pg::Connection c = connect(stores().db_url);
  auto row = c.query_one(
      "SELECT (xact_commit + xact_rollback)::bigint FROM pg_stat_database "
      "WHERE datname = current_database()");
  if (!row.ok()) throw std::runtime_error(row.error().message);
  return row->int8(0).value();
}

void small_writes(benchmark::State& state, bool on_pg) {
  if (on_pg && pg_url() == nullptr) {
    state.SkipWithError("VANTREL_TEST_PG_URL is unset");
    return;
  }
  Fs& fs = on_pg ? *stores().pg : *stores().lite;
  const std::string dir = "/w" + std::to_string(state.range(0));
  must(fs.mkdir_p(dir));
  std::uint64_t i = 0;
  for (auto _ : state) {
    must(fs.write(dir + "/f" + std::to_string(i), body(i)));
    ++i;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(i));
  state.SetBytesProcessed(static_cast<std::int64_t>(i * kSmall));
}

void BM_SmallWritesSqlite(benchmark::State& state) {
  small_writes(state, false);
}
void BM_SmallWritesPostgres(benchmark::State& state) {
  small_writes(state, true);
}

void listing(benchmark::State& state, bool on_pg) {
  if (on_pg && pg_url() == nullptr) {
    state.SkipWithError("VANTREL_TEST_PG_URL is unset");
    return;
  }
  Fs& fs = on_pg ? *stores().pg : *stores().lite;
  static bool filled[2] = {false, false};
  if (!filled[on_pg]) {
    // Entries only: the listing reads names and kinds, never bodies.
    const std::int64_t d = must(fs.mkdir_p("/big"));
    auto txn = must(fs.meta->begin());
    for (int k = 0; k < kListed; ++k) {
      const std::int64_t ino = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
      must(txn->add_dentry(d, "e" + std::to_string(k), ino));
    }
    must(txn->commit());
    filled[on_pg] = true;
  }
  for (auto _ : state) {
    auto entries = must(fs.ls("/big"));
    if (entries.size() != static_cast<std::size_t>(kListed)) throw std::runtime_error("short ls");
    benchmark::DoNotOptimize(entries);
  }
  state.SetItemsProcessed(state.iterations() * kListed);
}

void BM_List10kSqlite(benchmark::State& state) {
  listing(state, false);
}
void BM_List10kPostgres(benchmark::State& state) {
  listing(state, true);
}

BENCHMARK(BM_SmallWritesSqlite)->Arg(0)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SmallWritesPostgres)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0)
    ->UseRealTime();
BENCHMARK(BM_List10kSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_List10kPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  if (pg_url() == nullptr) {
    std::printf("VANTREL_TEST_PG_URL is unset: the PostgreSQL cases were skipped\n");
  } else {
    // Transactions per write on PostgreSQL: a fixed batch of writes between two server counts.
    Fs& fs = *stores().pg;
    must(fs.mkdir_p("/tx"));
    const std::int64_t before = server_transactions();
    constexpr int kBatch = 200;
    for (int i = 0; i < kBatch; ++i)
      must(fs.write("/tx/f" + std::to_string(i), body(i)));
    const std::int64_t after = server_transactions();
    // The flush-wait session's own transactions (one read each) are in the count: take them out.
    const double per_write = static_cast<double>(after - before - 1) / kBatch;
    std::printf(
        "postgres: %.2f server transactions per 4 KiB write (autocommit statements "
        "included)\n",
        per_write);
  }
  benchmark::Shutdown();
  return 0;
}
