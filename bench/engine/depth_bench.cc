// Whole-tree walks over one file at the bottom of a chain of directories, 1,000 and 10,000 deep,
// on SQLite and on PostgreSQL (when VANTREL_TEST_PG_URL is set), each with a local content store.
// A walk that is linear in entries plus depth takes about ten times as long at 10,000 as at 1,000;
// the summary prints each walk's two times and their ratio, and flags a ratio above 15 (which
// means some step grows with the square of the depth). The walks:
//  - passages of the whole workspace (with text and blame);
//  - status before the first commit, then the commit itself, then status again (clean);
//  - the usage recount of the root (du "/");
//  - the mark phase of garbage collection;
//  - a metadata dump (into a sink that drops the bytes);
//  - a rebuild of the working tree from the content store.
// The content store is opened as a workspace opens it (objects durable at each flush). The data
// lives under $VANTREL_BENCH_DIR (default: the system's temporary directory).
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "maintenance/dump.h"
#include "maintenance/rebuild.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"
#include "python/sdk/corpus.h"
#include "sqlite/sqlite_store.h"
#include "versioning/history.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kShallow = 1000;
constexpr int kDeep = 10000;
constexpr double kMaxRatio = 15.0;

using bench::must;

class NullSink final : public DumpSink {
 public:
  Result<void> write(std::string_view bytes) override {
    written += bytes.size();
    return {};
  }
  Result<void> flush() override { return {}; }
  std::uint64_t written = 0;
};

// A fresh metadata store (a SQLite file or a database of its own) and content directory, holding
// a chain of `depth` directories "d" with the file "f" at its bottom.
class DeepTree {
 public:
  DeepTree(bool on_pg, int depth) {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl =
        (fs::path(base ? base : fs::temp_directory_path().c_str()) / "depth-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    std::shared_ptr<MetadataStore> meta;
    if (on_pg) {
      pg_db_ = std::make_unique<postgres::testing::TempDatabase>();
      meta = must(postgres::PostgresMetadataStore::connect(pg_db_->url()));
    } else {
      meta = must(sqlite::SqliteMetadataStore::open((dir_ / "meta.db").string()));
    }
    fs = std::make_unique<Fs>(Fs::new_(
        meta, must(content::LocalCasStore::open(dir_ / "c", content::Durability::AtFlush))));
    must(fs->init());
    const StoredBody body = must(fs->store_body(Bytes::copy_of(std::string_view("deep\n"))));
    auto txn = must(fs->meta->begin());
    std::int64_t parent = fs->root;
    for (int i = 0; i < depth; ++i) {
      const std::int64_t ino = must(txn->create_inode(InodeKind::Dir, 040755, 0, 0));
      must(txn->add_dentry(parent, "d", ino));
      parent = ino;
    }
    const std::int64_t file = must(txn->create_inode(InodeKind::File, 0100644, 0, 0));
    must(txn->set_content(file, body.content, body.size));
    must(txn->add_dentry(parent, "f", file));
    must(txn->commit());
  }
  ~DeepTree() {
    fs.reset();  // its connections close before the database is dropped
    pg_db_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  DeepTree(const DeepTree&) = delete;
  DeepTree& operator=(const DeepTree&) = delete;

  std::unique_ptr<Fs> fs;

 private:
  std::unique_ptr<postgres::testing::TempDatabase> pg_db_;
  fs::path dir_;
};

double seconds(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each walk's time in seconds, in the order run.
using Times = std::vector<std::pair<std::string, double>>;

Times walk_all(bool on_pg, int depth) {
  DeepTree tree(on_pg, depth);
  const Fs& f = *tree.fs;
  Times out;
  // Walks that change nothing are timed five times and keep their best, so that one slow
  // moment of a millisecond-long walk does not show as growth.
  auto time = [&](const std::string& name, const std::function<void()>& body, int runs = 5) {
    double best = seconds(body);
    for (int i = 1; i < runs; ++i)
      best = std::min(best, seconds(body));
    out.emplace_back(name, best);
    std::fprintf(stderr, "  %-8s depth %5d  %-14s %9.3f s\n", on_pg ? "postgres" : "sqlite", depth,
                 name.c_str(), out.back().second);
  };
  time("passages", [&] {
    corpus::PassageOptions options;
    options.segmentation = corpus::Segmentation::content_defined(256, 1024, 4096);
    if (must(corpus::passages(f, options)).size() != 1) throw std::runtime_error("passages");
  });
  time("status", [&] {
    if (must(f.status()).size() != 1) throw std::runtime_error("status");
  });
  time(
      "commit", [&] { must(f.commit("bench", "deep")); }, 1);
  time("status clean", [&] {
    if (!must(f.status()).empty()) throw std::runtime_error("status after commit");
  });
  time("usage recount", [&] {
    if (must(f.du("/")).inodes != static_cast<std::uint64_t>(depth) + 2) {
      throw std::runtime_error("du");
    }
  });
  time("gc marking", [&] { must(f.mark_reachable(0)); });
  time("dump", [&] {
    NullSink sink;
    must(f.dump(sink));
  });
  time(
      "rebuild", [&] { must(f.rebuild_from_content()); }, 1);
  return out;
}

}  // namespace

int main() {
  std::vector<bool> stores{false};
  if (postgres::testing::env("VANTREL_TEST_PG_URL")) {
    stores.push_back(true);
  } else {
    std::printf("VANTREL_TEST_PG_URL is unset: SQLite only\n");
  }
  bool within = true;
  std::map<bool, std::pair<Times, Times>> results;
  for (bool on_pg : stores)
    results[on_pg] = {walk_all(on_pg, kShallow), walk_all(on_pg, kDeep)};
  std::printf("%-9s %-14s %12s %12s %7s\n", "store", "walk", "depth 1,000", "depth 10,000",
              "ratio");
  for (bool on_pg : stores) {
    const auto& [shallow, deep] = results[on_pg];
    for (std::size_t i = 0; i < shallow.size(); ++i) {
      const double ratio = deep[i].second / shallow[i].second;
      const bool ok = ratio <= kMaxRatio;
      within = within && ok;
      std::printf("%-9s %-14s %10.3f s %10.3f s %7.1f%s\n", on_pg ? "postgres" : "sqlite",
                  shallow[i].first.c_str(), shallow[i].second, deep[i].second, ratio,
                  ok ? "" : "  (above 15)");
    }
  }
  std::printf(within ? "every walk within a ratio of 15\n" : "some walk above a ratio of 15\n");
  return within ? 0 : 1;
}
