// The engine's performance module: a benchmark of the workspace's own write and read paths, and
// the chunk layout report of one file.
//
// bench writes generated files into a scratch directory of the workspace, flushes the content
// store, reads every file back twice and verifies it, counts the chunks, and reports throughput
// and latency per phase. It only ever writes and removes files it created itself: it refuses to
// start when one of its file names is already taken, and its clean-up removes only the files
// this run wrote. file_layout reads a file's manifest (and, when asked, probes the content store
// for each distinct chunk) and changes nothing.
//
// Plain functions over an engine handle; values are owned by their caller; any thread may call
// them (they block on store I/O, probes fan out on the io pool).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/engine.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::perf {

using Duration = std::chrono::nanoseconds;

// The engine's content-defined chunking bounds, as reports show them.
struct ChunkerBounds {
  std::uint32_t min = 16384;
  std::uint32_t avg = 65536;
  std::uint32_t max = 262144;
};

// ---- Benchmark -------------------------------------------------------------------------------

inline constexpr std::string_view kBenchDefaultDir = "/.vantrel-bench";
// The seed when the wall clock reads before the epoch.
inline constexpr std::uint64_t kBenchFallbackSeed = 0x1165E1F;

struct BenchOpts {
  std::string dir;
  std::uint64_t files = 0;
  std::uint64_t file_size = 0;
  std::uint64_t seed = 0;
  bool keep = false;
  bool force = false;

  // "/.vantrel-bench", 8 files of 8 MiB, seeded from the wall clock's nanoseconds.
  static BenchOpts new_();
};

// The measurements of one phase: one sample per operation.
struct BenchStage {
  std::vector<Duration> samples;
  Duration elapsed{0};  // the sum of the samples, not the phase's wall time
  std::uint64_t ops = 0;
  std::uint64_t bytes = 0;

  void record(std::uint64_t n, Duration d);
  // Sorts the samples ascending; the quantiles need it.
  void finish();
  Duration mean() const;
  // The sample at rank ceil(count * q) (q clamped to [0, 1]; rank 0 reads the smallest); zero
  // without samples.
  Duration quantile(double q) const;
};

// An environment tuning value as the engine would read it: an optional '+' and decimal digits,
// within 64 bits and not 0; anything else (unset too) reads as none.
struct Tunable {
  std::string var;
  std::optional<std::uint64_t> value;

  static Tunable read(std::string_view name);
};

struct BenchReport {
  Tunable upload_concurrency;
  Tunable fetch_concurrency;
  BenchOpts opts;  // dir exactly as given
  BenchStage write;
  BenchStage read;
  BenchStage reread;
  std::uint64_t total_bytes = 0;
  std::uint64_t chunks = 0;
  std::uint64_t distinct_chunks = 0;
  ChunkerBounds chunker;
  bool kept = false;
};

// SplitMix64 output of the seed, as little-endian 64-bit words, cut to length bytes.
Bytes generated(std::uint64_t length, std::uint64_t seed);

// The checks, the scratch directory, the phases and the clean-up (unless opts.keep).
Result<BenchReport> bench(const Fs& fs, const BenchOpts& opts);
// The measured phases over the given file names; written collects the names this run wrote.
Result<BenchReport> bench_phases(const Fs& fs, std::span<const std::string> names,
                                 const BenchOpts& opts, std::vector<bool>& written);
// One read pass: every name read and checked against its expected length and hash.
Result<BenchStage> bench_read_pass(const Fs& fs, std::span<const std::string> names,
                                   std::span<const Hash> expected, std::uint64_t size);

// ---- File layout -----------------------------------------------------------------------------

// Where the histogram's buckets end (inclusive); longer chunks count in the last one.
inline constexpr std::uint32_t kLayoutBuckets[5] = {16384, 32768, 65536, 131072, 262144};
// Existence queries in flight while probing residency.
inline constexpr std::size_t kProbeConcurrency = 32;
inline constexpr std::size_t kMissingSampleSize = 8;

struct Residency {
  std::uint64_t present = 0;
  std::uint64_t present_bytes = 0;
  std::uint64_t missing = 0;
  std::vector<Hash> missing_sample;  // the first missing chunks, in probe completion order
};

struct FileLayout {
  std::uint64_t size = 0;
  std::optional<Hash> manifest;
  std::uint64_t chunks = 0;
  std::uint64_t distinct_chunks = 0;
  std::uint64_t distinct_bytes = 0;
  std::optional<std::uint32_t> smallest;
  std::optional<std::uint32_t> largest;
  std::optional<std::uint32_t> median;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> histogram;  // (bound, count), five
  std::optional<Residency> residency;
  ChunkerBounds chunker;
};

// The report of the manifest's entries (no residency).
FileLayout summarize(std::span<const ChunkRef> entries, std::optional<Hash> content,
                     std::uint64_t size);
// The first occurrence of each hash, in manifest order.
std::vector<ChunkRef> distinct_chunks(std::span<const ChunkRef> entries);

// The outcome of one existence query.
struct ProbeOutcome {
  ChunkRef chunk;
  Result<bool> held;
};
// ContentStore::has for each chunk, at most kProbeConcurrency in flight; every query runs to the
// end, and the outcomes come back in the order they completed.
Result<std::vector<ProbeOutcome>> probe_residency(const Fs& fs, std::span<const ChunkRef> chunks);

// The layout of the regular file at path, resolved as a read resolves it; probe adds residency.
Result<FileLayout> file_layout(const Fs& fs, std::string_view path, bool probe);

}  // namespace vantrel::perf
