// Draining 100,000 change-feed events from a SQLite file the way watch pages through them: pages
// of 1000 rows after the last seq seen, until a page comes back empty. The figure is rows per
// second of the whole drain. The store lives under $VANTREL_BENCH_DIR (default: the working
// directory); the events are appended once, before the timed runs.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/text.h"
#include "sqlite/sqlite_store.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr std::int64_t kEvents = 100000;
constexpr std::int64_t kPage = 1000;

using bench::must;

struct World {
  fs::path dir;
  std::unique_ptr<Fs> fs;

  World() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "watch-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    auto meta = must(sqlite::SqliteMetadataStore::open((dir / "meta.db").string()));
    fs = std::make_unique<Fs>(meta, content::ObjectContentStore::in_memory(),
                              std::make_shared<SystemClock>(), std::make_shared<AclCache>(),
                              kRootIno);
    if (!fs->init().ok()) throw std::runtime_error("init failed");
    EventInit e;
    e.actor_id = 1;
    e.session_id = 2;
    e.branch = "main";
    for (std::int64_t i = 0; i < kEvents; ++i) {
      e.kind = i % 3 == 0 ? "write" : (i % 3 == 1 ? "rename" : "suggest");
      e.path = fmt("/project/src/module{}/file{}.py", i % 97, i);
      e.detail =
          i % 3 == 1 ? std::optional<std::string>(fmt("/project/dst/file{}.py", i)) : std::nullopt;
      must(fs->record_event(e));
    }
  }
  ~World() {
    fs.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

World& world() {
  static World w;
  return w;
}

void BM_WatchDrain100k(benchmark::State& state) {
  World& w = world();
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::int64_t after = 0;
    std::int64_t seen = 0;
    for (;;) {
      const std::vector<Event> page = must(w.fs->meta->events_since(after, kPage));
      if (page.empty()) break;
      seen += std::int64_t(page.size());
      after = page.back().seq;
    }
    if (seen != kEvents) throw std::runtime_error("drained the wrong number of events");
    rows += seen;
  }
  state.counters["rows/s"] = benchmark::Counter(double(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WatchDrain100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
