// The benchmark and the file layout report: the generator, stage statistics, tunables, the
// layout summary, and whole runs against a real engine.
#include "python/sdk/perf.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testing/engine_fixture.h"

namespace vantrel::perf {
namespace {

using namespace engine_testing;
using std::chrono::nanoseconds;

// The 20-versus-24 comparison shows that a trailing partial word is cut from the same stream, not
// produced by another one.
TEST(Perf, GeneratedIsSplitMix64LittleEndian) {
  const Bytes eight = generated(8, 0);
  const std::uint64_t first = 0xE220A8397B1DCDAFull;  // SplitMix64's first output for seed 0
  for (std::size_t b = 0; b < 8; ++b)
    EXPECT_EQ(eight.data()[b], static_cast<std::uint8_t>(first >> (8 * b))) << b;
  EXPECT_EQ(generated(3, 0), eight.slice(0, 3));
  EXPECT_TRUE(generated(0, 0).empty());
  EXPECT_EQ(generated(20, 7), generated(24, 7).slice(0, 20));
  EXPECT_NE(generated(16, 1), generated(16, 2));
}

TEST(Perf, StageQuantilesAndMean) {
  // Durations are recorded from n down to 1, so the quantiles only come out right if finish sorts
  // them.
  auto stage_of = [](int n) {
    BenchStage s;
    for (int i = n; i >= 1; --i)
      s.record(10, nanoseconds(i));
    s.finish();
    return s;
  };
  EXPECT_EQ(BenchStage().quantile(0.5), nanoseconds(0));
  EXPECT_EQ(BenchStage().mean(), nanoseconds(0));
  const BenchStage one = stage_of(1);
  EXPECT_EQ(one.quantile(0.5), nanoseconds(1));
  EXPECT_EQ(one.quantile(0.95), nanoseconds(1));
  const BenchStage eight = stage_of(8);
  // With 8 samples: rank ceil(4.0) = 4 gives 4 ns, and rank ceil(7.6) = 8 gives 8 ns.
  EXPECT_EQ(eight.quantile(0.5), nanoseconds(4));
  EXPECT_EQ(eight.quantile(0.95), nanoseconds(8));
  EXPECT_EQ(eight.quantile(1.0), nanoseconds(8));
  EXPECT_EQ(eight.quantile(0.0), nanoseconds(1));
  // A q of 7.0 is clamped to 1.0, so it reads the largest sample.
  EXPECT_EQ(eight.quantile(7.0), nanoseconds(8));
  EXPECT_EQ(eight.ops, 8u);
  EXPECT_EQ(eight.bytes, 80u);
  // 8 + 7 + ... + 1 = 36 ns, and 36 / 8 truncates to a mean of 4 ns.
  EXPECT_EQ(eight.elapsed, nanoseconds(36));
  EXPECT_EQ(eight.mean(), nanoseconds(4));
  const BenchStage twenty = stage_of(20);
  EXPECT_EQ(twenty.quantile(0.5), nanoseconds(10));
  // With 20 samples, ceil(19.0) = 19 reads the 19th smallest, 19 ns.
  EXPECT_EQ(twenty.quantile(0.95), nanoseconds(19));
}

TEST(Perf, TunableReadsOnlyPositiveDecimals) {
  const char* var = "VANTREL_PERF_TEST_TUNABLE";
  // The cases cover empty, zero, a sign other than '+', a leading space, a trailing suffix, one
  // past 2^64 - 1, and a byte that is not valid UTF-8; all of these read as none.
  const std::vector<std::pair<const char*, std::optional<std::uint64_t>>> cases = {
      {"", std::nullopt},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {" 12", std::nullopt},
      {"12k", std::nullopt},
      {"+12", 12},
      {"12", 12},
      {"18446744073709551616", std::nullopt},
      {"\xff", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    ::setenv(var, text, 1);
    const Tunable t = Tunable::read(var);
    EXPECT_EQ(t.var, var);
    EXPECT_EQ(t.value, want) << text;
  }
  ::unsetenv(var);
  EXPECT_EQ(Tunable::read(var).value, std::nullopt);
}

// Each position gets a distinct hash from its index string, so equal lengths do not make chunks
// equal.
std::vector<ChunkRef> refs(std::initializer_list<std::uint32_t> lengths) {
  std::vector<ChunkRef> out;
  std::uint32_t i = 0;
  for (std::uint32_t len : lengths)
    out.push_back(ChunkRef{Hash::of(std::to_string(i++)), len});
  return out;
}

std::vector<std::uint64_t> counts(const FileLayout& l) {
  std::vector<std::uint64_t> out;
  for (const auto& [bound, n] : l.histogram)
    out.push_back(n);
  return out;
}

TEST(Perf, SummarizeBucketsMedianAndRepeats) {
  FileLayout l = summarize(refs({16384, 32768, 65536, 131072, 16385, 131073, 262144, 300000}),
                           std::nullopt, 0);
  // 16384 fills bucket 0; 32768 and 16385 fill bucket 1; 65536 bucket 2; 131072 bucket 3; and
  // 131073, 262144 and 300000 the last bucket.
  EXPECT_EQ(counts(l), (std::vector<std::uint64_t>{1, 2, 1, 1, 3}));
  EXPECT_EQ(l.histogram[0].first, 16384u);
  EXPECT_EQ(l.histogram[4].first, 262144u);
  EXPECT_EQ(summarize(refs({40, 10, 30, 20}), std::nullopt, 100).median, 30u);
  EXPECT_EQ(summarize(refs({10, 20, 30}), std::nullopt, 60).median, 20u);

  std::vector<ChunkRef> twice = refs({100});
  // The same ChunkRef twice: chunks counts both, while the distinct figures count it once.
  twice.push_back(twice[0]);
  l = summarize(twice, Hash::of("m"), 200);
  EXPECT_EQ(l.chunks, 2u);
  EXPECT_EQ(l.distinct_chunks, 1u);
  EXPECT_EQ(l.distinct_bytes, 100u);
  EXPECT_EQ(distinct_chunks(twice).size(), 1u);

  l = summarize({}, std::nullopt, 0);
  EXPECT_EQ(l.chunks, 0u);
  EXPECT_EQ(l.smallest, std::nullopt);
  EXPECT_EQ(l.median, std::nullopt);
  // All five buckets exist even when there are no chunks.
  EXPECT_EQ(counts(l), (std::vector<std::uint64_t>(5, 0)));
}

class PerfRun : public EngineTest {
 protected:
  // A fixed seed of 42 keeps the bodies reproducible; three files of 100000 bytes keep each run
  // small.
  BenchOpts small(std::string dir = "/b") {
    BenchOpts o = BenchOpts::new_();
    o.dir = std::move(dir);
    o.files = 3;
    o.file_size = 100000;
    o.seed = 42;
    return o;
  }
  std::vector<std::string> names(std::string_view dir) {
    std::vector<std::string> out;
    for (const DirEntry& e : must(fs->ls(dir)))
      out.push_back(e.name);
    return out;
  }
  bool exists(std::string_view path) { return fs->stat(path).ok(); }
};

TEST_P(PerfRun, ReportsEveryPhaseAndCleansUp) {
  // The trailing slash is trimmed for the work, but the report keeps the directory as given.
  const BenchReport r = must(bench(*fs, small("/b/")));
  EXPECT_EQ(r.opts.dir, "/b/");
  EXPECT_EQ(r.total_bytes, 300000u);
  for (const BenchStage* s : {&r.write, &r.read, &r.reread}) {
    EXPECT_EQ(s->ops, 3u);
    EXPECT_EQ(s->bytes, 300000u);
    EXPECT_TRUE(std::is_sorted(s->samples.begin(), s->samples.end()));
  }
  EXPECT_GE(r.chunks, 3u);
  // The bodies are random and seeded differently, so no chunk is expected to repeat across the
  // three files.
  EXPECT_EQ(r.distinct_chunks, r.chunks);
  EXPECT_FALSE(r.kept);
  // Without keep, the files and the directory the run created are all gone.
  EXPECT_FALSE(exists("/b"));
}

TEST_P(PerfRun, KeptFilesHoldTheGeneratedBodies) {
  BenchOpts o = small();
  o.keep = true;
  ASSERT_TRUE(bench(*fs, o).ok());
  EXPECT_EQ(names("/b"),
            (std::vector<std::string>{"bench-0000.bin", "bench-0001.bin", "bench-0002.bin"}));
  for (std::uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(must(fs->read(fmt("/b/bench-000{}.bin", i))),
              generated(100000, 42 ^ (i * 0x9E3779B9ull)));
  }
}

TEST_P(PerfRun, RefusesBadOptionsBeforeCreatingAnything) {
  BenchOpts o = small();
  o.files = 0;
  EXPECT_EQ(bench(*fs, o).error().message(), "invalid argument: benchmark needs at least one file");
  o = small();
  o.file_size = 0;
  EXPECT_EQ(bench(*fs, o).error().message(),
            "invalid argument: benchmark needs a non-zero file size");
  for (const char* root : {"", "/", "//"}) {
    EXPECT_EQ(bench(*fs, small(root)).error().message(),
              "invalid argument: benchmark needs a subdirectory to run in, not the workspace root "
              "(it removes the directory it created afterwards)");
  }
  // These errors come from the engine's own path handling when it makes the directory, not from
  // bench's checks.
  EXPECT_EQ(bench(*fs, small("rel")).error().kind(), ErrorKind::InvalidPath);
  ASSERT_OK(fs->write("/file", bytes_of("x")));
  EXPECT_EQ(bench(*fs, small("/file/sub")).error().kind(), ErrorKind::NotADirectory);
  o = small();
  o.files = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(bench(*fs, o).error().kind(), ErrorKind::TooLarge);
  // Nothing was created by any refused run: the root holds only the test's own file.
  EXPECT_EQ(names("/"), (std::vector<std::string>{"file"}));
}

TEST_P(PerfRun, ForceRunsBesideOtherFilesAndNeverTouchesThem) {
  ASSERT_OK(fs->mkdir_p("/b"));
  ASSERT_OK(fs->write("/b/notes", bytes_of("mine")));
  // One existing entry refuses an unforced run, and the message uses the singular.
  EXPECT_EQ(bench(*fs, small()).error().message(),
            "invalid argument: /b already holds 1 entry; pick an empty directory or pass force to "
            "run there anyway (the benchmark only ever writes and deletes its own bench-NNNN.bin "
            "files)");
  BenchOpts o = small();
  o.force = true;
  ASSERT_TRUE(bench(*fs, o).ok());
  // The forced run removed its own files, and rmdir left /b in place because notes is still there.
  EXPECT_EQ(names("/b"), (std::vector<std::string>{"notes"}));

  // A file under one of the run's own names was not made by it: the run refuses to start.
  ASSERT_OK(fs->write("/b/bench-0002.bin", bytes_of("also mine")));
  // "bench-3.bin" does not round-trip through bench_name, so it does not block a run.
  ASSERT_OK(fs->write("/b/bench-3.bin", bytes_of("not a bench name")));
  Result<BenchReport> refused = bench(*fs, o);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_NE(refused.error().message().find("bench-0002.bin"), std::string::npos);
  EXPECT_EQ(std::string(must(fs->read("/b/bench-0002.bin")).view()), "also mine");
  o.files = 2;  // bench-0002.bin is not among this run's names
  ASSERT_TRUE(bench(*fs, o).ok());
  EXPECT_EQ(names("/b"), (std::vector<std::string>{"bench-0002.bin", "bench-3.bin", "notes"}));
}

TEST_P(PerfRun, AnEmptyExistingDirectoryIsUsedAndRemoved) {
  ASSERT_OK(fs->mkdir_p("/b"));
  ASSERT_TRUE(bench(*fs, small()).ok());
  EXPECT_FALSE(exists("/b"));
}

TEST_P(PerfRun, AFailedWriteEndsTheRunAndRemovesWhatItWrote) {
  // 150000 bytes fits the first 100000-byte file but not the second, so the second write fails
  // with TooLarge.
  ASSERT_OK(fs->set_quota(150000, std::nullopt));
  Result<BenchReport> r = bench(*fs, small());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  EXPECT_FALSE(exists("/b"));
  // Only a single inode remains after clean-up.
  EXPECT_EQ(must(fs->usage()).inodes, 1u);

  BenchOpts o = small();
  o.keep = true;
  EXPECT_FALSE(bench(*fs, o).ok());
  // With keep, the one file written before the failure stays.
  EXPECT_EQ(names("/b"), (std::vector<std::string>{"bench-0000.bin"}));
}

TEST_P(PerfRun, FileLayoutOfKnownChunks) {
  ASSERT_OK(fs->write("/empty", Bytes()));
  FileLayout l = must(file_layout(*fs, "/empty", true));
  EXPECT_EQ(l.size, 0u);
  EXPECT_EQ(l.manifest, std::nullopt);
  // An empty file has no manifest, yet probing still yields a residency with zero counts.
  ASSERT_TRUE(l.residency);
  EXPECT_EQ(l.residency->present + l.residency->missing, 0u);

  ASSERT_OK(fs->write("/small", pattern(100)));
  l = must(file_layout(*fs, "/small", false));
  EXPECT_EQ(l.manifest, must(fs->stat("/small")).content);
  EXPECT_EQ(l.chunks, 1u);
  EXPECT_EQ(l.smallest, 100u);
  EXPECT_EQ(counts(l), (std::vector<std::uint64_t>{1, 0, 0, 0, 0}));

  // Zeros never meet the cut condition: every chunk is the largest, and all are the same.
  ASSERT_OK(fs->write("/zeros", Bytes(std::vector<std::uint8_t>(2 * 262144, 0))));
  faulty->reset_counts();
  l = must(file_layout(*fs, "/zeros", false));
  // Without probe, the layout comes from the manifest alone, and no existence query reaches the
  // store.
  EXPECT_EQ(faulty->calls(Op::Has), 0u);
  EXPECT_EQ(l.chunks, 2u);
  EXPECT_EQ(l.distinct_chunks, 1u);
  EXPECT_EQ(l.distinct_bytes, 262144u);
  EXPECT_EQ(counts(l), (std::vector<std::uint64_t>{0, 0, 0, 0, 2}));
  l = must(file_layout(*fs, "/zeros", true));
  // The two identical chunks share one hash, so the probe needs a single query.
  EXPECT_EQ(faulty->calls(Op::Has), 1u);
  EXPECT_EQ(l.residency->present, 1u);
  EXPECT_EQ(l.residency->present_bytes, 262144u);

  ASSERT_OK(fs->mkdir_p("/dir"));
  ASSERT_OK(fs->symlink("/small", "/link"));
  EXPECT_EQ(file_layout(*fs, "/dir", false).error().kind(), ErrorKind::IsADirectory);
  EXPECT_EQ(file_layout(*fs, "/link", false).error().message(),
            "invalid argument: /link is a symlink");
  EXPECT_EQ(file_layout(*fs, "/none", false).error().kind(), ErrorKind::NotFound);
}

TEST_P(PerfRun, ProbeCountsMissingChunksAndFailsOnAStoreError) {
  ASSERT_OK(fs->write("/f", pattern(3 << 20)));
  const Manifest m = *must(fs->open_for_range("/f")).manifest;
  const std::vector<ChunkRef> distinct = distinct_chunks(m.chunks);
  ASSERT_GE(distinct.size(), 20u);
  // Removes every distinct chunk from the store beneath the one the test counts calls on, so each
  // probe finds its chunk missing.
  for (const ChunkRef& c : distinct)
    ASSERT_TRUE(base->delete_(c.hash).ok());
  FileLayout l = must(file_layout(*fs, "/f", false));  // the manifest alone suffices
  EXPECT_EQ(l.residency, std::nullopt);
  l = must(file_layout(*fs, "/f", true));
  EXPECT_EQ(l.residency->present, 0u);
  EXPECT_EQ(l.residency->missing, distinct.size());
  // More than 8 chunks are missing, so the sample is capped at kMissingSampleSize.
  EXPECT_EQ(l.residency->missing_sample.size(), 8u);

  // One failing existence query is enough to fail the whole layout with that query's error kind.
  faulty->fail_nth(Op::Has, 5,
                   VantrelError::Backend(ErrorClass::Fatal, BackendOrigin::Content, "x"));
  EXPECT_EQ(file_layout(*fs, "/f", true).error().kind(), ErrorKind::Backend);
}

// Every run and layout test repeats against the local, memory and Postgres stores.
INSTANTIATE_TEST_SUITE_P(Stores, PerfRun,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel::perf
