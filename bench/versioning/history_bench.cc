// Commit, diff and checkout over a 10,000-file tree (100 directories of 100 files) on SQLite and
// a local content store, each beside git doing the same work on the same files in the same run:
//  - commit after changing one file, against `git commit -a`;
//  - the changed paths between two commits that differ in 10 files, against `git diff --stat`;
//  - checkout of a 10,000-file branch, against `git checkout -f` of it into an emptied work tree
//    (both build the whole tree; ours writes no bodies, only metadata).
// Figures are files of the tree per second; the summary prints the ratios. The data lives under
// $VANTREL_BENCH_DIR (default: the working directory). git is run as a child process, as people
// run it; it serves only as the timing reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.h"
#include "content/local_cas_store.h"
#include "core/engine.h"
#include "core/text.h"
#include "sqlite/sqlite_store.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"

namespace {

using namespace vantrel;
namespace fs = std::filesystem;

constexpr int kDirs = 100;
constexpr int kFilesPerDir = 100;
constexpr int kFiles = kDirs * kFilesPerDir;

using bench::must;

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string dir_name(int d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "d%03d", d);
  return buf;
}

std::string file_name(int f) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "f%03d.txt", f);
  return buf;
}

std::string rel(int i) {
  return dir_name(i / kFilesPerDir) + "/" + file_name(i % kFilesPerDir);
}

std::string body(int i, int version) {
  std::string s;
  for (int line = 0; line < 4; ++line)
    s += fmt("file {} line {} version {}\n", i, line, version);
  return s;
}

class ScratchDir {
 public:
  ScratchDir() {
    const char* base = std::getenv("VANTREL_BENCH_DIR");
    std::string tmpl = (fs::path(base ? base : ".") / "history-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = fs::absolute(tmpl);
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The same tree in a workspace and in a git work tree, with the same history: "main" at the
// base tree, "ten" with 10 files changed.
struct Setup {
  ScratchDir dir;
  std::unique_ptr<Fs> fs;
  fs::path work;
  std::string git;  // "git -C <work> ..." prefix
  Hash base_commit, ten_commit;
  int version = 1;

  Setup() {
    auto meta = must(sqlite::SqliteMetadataStore::open((dir.path() / "meta.db").string()));
    auto store = must(content::LocalCasStore::open(dir.path() / "content"));
    fs = std::make_unique<Fs>(Fs::new_(meta, store));
    must(fs->init());
    work = dir.path() / "git";
    git = "git -C '" + work.string() + "' -c user.name=bench -c user.email=bench@localhost ";

    // The workspace: bodies stored, then every inode and entry in one transaction.
    std::vector<StoredBody> stored;
    stored.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i)
      stored.push_back(must(fs->store_body(Bytes(body(i, 0)))));
    {
      auto txn = must(fs->meta->begin());
      for (int d = 0; d < kDirs; ++d) {
        const std::int64_t dino = must(txn->create_inode(InodeKind::Dir, kDirMode, 0, 0));
        must(txn->add_dentry(fs->root, dir_name(d), dino));
        for (int f = 0; f < kFilesPerDir; ++f) {
          const int i = d * kFilesPerDir + f;
          const std::int64_t ino = must(txn->create_inode(InodeKind::File, kFileMode, 0, 0));
          must(txn->set_content(ino, stored[i].content, stored[i].size));
          must(txn->add_dentry(dino, file_name(f), ino));
        }
      }
      must(txn->commit());
    }
    base_commit = must(fs->commit("bench", "base"));

    for (int d = 0; d < kDirs; ++d)
      fs::create_directories(work / dir_name(d));
    for (int i = 0; i < kFiles; ++i)
      std::ofstream(work / rel(i), std::ios::binary) << body(i, 0);
    run(git + "init -q -b main");
    run(git + "add -A");
    run(git + "commit -q -m base");

    // "ten": 10 files changed in 10 directories, on both sides.
    must(fs->create_branch("ten"));
    must(fs->checkout("ten"));
    run(git + "checkout -q -b ten");
    for (int k = 0; k < 10; ++k) {
      const int i = k * 1000 + 7;
      must(fs->write("/" + rel(i), Bytes(body(i, 1))));
      std::ofstream(work / rel(i), std::ios::binary) << body(i, 1);
    }
    ten_commit = must(fs->commit("bench", "ten"));
    run(git + "commit -qa -m ten");
    must(fs->checkout("main"));
    run(git + "checkout -q main");
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_Commit_OneChangedFile(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const int i = (s.version * 37) % kFiles;
    must(s.fs->write("/" + rel(i), Bytes(body(i, ++s.version))));
    state.ResumeTiming();
    benchmark::DoNotOptimize(must(s.fs->commit("bench", "one file")));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void BM_Git_CommitAll_OneChangedFile(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    state.PauseTiming();
    const int i = (s.version * 37) % kFiles;
    std::ofstream(s.work / rel(i), std::ios::binary) << body(i, ++s.version);
    state.ResumeTiming();
    run(s.git + "commit -qa -m one");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void BM_Diff_TenFiles(benchmark::State& state) {
  Setup& s = setup();
  const std::string a = s.base_commit.to_hex(), b = s.ten_commit.to_hex();
  for (auto _ : state) {
    const auto d = must(s.fs->diff(a, b));
    if (d.size() != 10) state.SkipWithError("wrong diff");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void BM_Git_DiffStat_TenFiles(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state)
    run(s.git + "diff --stat main~0 ten >/dev/null");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void BM_Checkout_Branch(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state)
    must(s.fs->checkout("ten"));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

void BM_Git_CheckoutForce_EmptiedTree(benchmark::State& state) {
  Setup& s = setup();
  run(s.git + "checkout -q ten");
  for (auto _ : state) {
    state.PauseTiming();
    for (int d = 0; d < kDirs; ++d)
      fs::remove_all(s.work / dir_name(d));
    state.ResumeTiming();
    run(s.git + "checkout -q -f ten");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles);
}

class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const auto it = r.counters.find("items_per_second");
      if (it != r.counters.end()) seen[r.benchmark_name()] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seen;
};

}  // namespace

BENCHMARK(BM_Commit_OneChangedFile)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Git_CommitAll_OneChangedFile)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0)
    ->UseRealTime();
BENCHMARK(BM_Diff_TenFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Git_DiffStat_TenFiles)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Checkout_Branch)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Git_CheckoutForce_EmptiedTree)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  auto get = [&](const std::string& prefix) {
    for (const auto& [name, v] : rec.seen)
      if (name.rfind(prefix, 0) == 0) return v;
    return 0.0;
  };
  std::printf("\nsummary (files of the %d-file tree per second; ratio = ours / git)\n", kFiles);
  const std::pair<const char*, const char*> pairs[] = {
      {"BM_Commit_OneChangedFile", "BM_Git_CommitAll_OneChangedFile"},
      {"BM_Diff_TenFiles", "BM_Git_DiffStat_TenFiles"},
      {"BM_Checkout_Branch", "BM_Git_CheckoutForce_EmptiedTree"},
  };
  for (const auto& [ours, theirs] : pairs) {
    const double a = get(ours), b = get(theirs);
    if (a > 0 && b > 0) {
      std::printf("  %-26s %12.0f files/s   git %12.0f files/s   ratio %.2f\n", ours, a, b, a / b);
    }
  }
  benchmark::Shutdown();
  return 0;
}
