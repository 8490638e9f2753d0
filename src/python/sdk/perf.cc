/*
 * Measures the workspace's own write and read speed and reports a file's chunk layout. bench
 * validates its options, builds the file names and checks that the scratch directory holds none of
 * them, then bench_phases writes generated bodies, flushes, runs two verified read passes and
 * counts chunks. Shared state is the written flags, so clean-up removes only what this run
 * created. file_layout summarizes a manifest and, on request, asks the content store about each
 * distinct chunk through a bounded pool of concurrent queries.
 */
#include "python/sdk/perf.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "core/text.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/pool.h"
#include "platform/runtime/wait.h"

namespace vantrel::perf {

namespace {

// Upper bound for the saturating product and for the overflow guards in the decimal parsers.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// File i's seed is the run's seed XOR i times this 32-bit constant.
constexpr std::uint64_t kFileSeedStep = 0x9E3779B9;
constexpr std::string_view kNamePrefix = "bench-";
constexpr std::string_view kNameSuffix = ".bin";

// Clamps instead of wrapping: with a = 2^33 and b = 2^32, b exceeds max / a, so the result is
// kU64Max rather than a wrapped small number; a = 0 always gives 0.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return a != 0 && b > kU64Max / a ? kU64Max : a * b;
}

// "bench-" then i in decimal, zero-padded to at least four digits, then ".bin".
std::string bench_name(std::uint64_t i) {
  std::string digits = std::to_string(i);
  // For example 7 becomes "0007", while 12345 keeps all five digits.
  if (digits.size() < 4) digits.insert(0, 4 - digits.size(), '0');
  return std::string(kNamePrefix) + digits + std::string(kNameSuffix);
}

// The index i for which name is exactly bench_name(i), if any.
std::optional<std::uint64_t> bench_index(std::string_view name) {
  if (!name.starts_with(kNamePrefix) || !name.ends_with(kNameSuffix)) return std::nullopt;
  std::string_view digits =
      name.substr(kNamePrefix.size(), name.size() - kNamePrefix.size() - kNameSuffix.size());
  // bench_name never makes fewer than four digits, and more than 20 cannot fit in 64 bits.
  if (digits.size() < 4 || digits.size() > 20) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Rejects the digit that would push n past 2^64 - 1 before the multiply can wrap.
    if (n > (kU64Max - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  // The round trip rejects names that parse but are not this run's exact spelling, for example
  // "bench-00007.bin" or "bench-3.bin".
  if (bench_name(n) != name) return std::nullopt;
  return n;
}

Result<void> checkpoint() {
  // Polled once per file in the write phase, so a cancelled run stops between files rather than
  // midway through one.
  if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
  return {};
}

VantrelError out_of_memory(const BenchOpts& opts) {
  return VantrelError::TooLarge(
      fmt("not enough memory for a benchmark of {} files of {} bytes", opts.files, opts.file_size));
}

}  // namespace

// ---- Benchmark -------------------------------------------------------------------------------

BenchOpts BenchOpts::new_() {
  BenchOpts o;
  o.dir = std::string(kBenchDefaultDir);
  o.files = 8;
  o.file_size = 8388608;
  // Nanoseconds since the epoch serve as the seed; a clock set before the epoch gives a negative
  // count, and the fixed fallback is used instead.
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  o.seed = ns < 0 ? kBenchFallbackSeed : static_cast<std::uint64_t>(ns);
  return o;
}

void BenchStage::record(std::uint64_t n, Duration d) {
  ++ops;
  bytes += n;
  elapsed += d;
  // Samples are kept unsorted here; finish must run before quantile gives meaningful ranks.
  samples.push_back(d);
}

void BenchStage::finish() {
  std::sort(samples.begin(), samples.end());
}

Duration BenchStage::mean() const {
  if (ops == 0) return Duration(0);
  // Integer division truncates: eight samples summing to 36 ns give a mean of 4 ns.
  return Duration(elapsed.count() / static_cast<Duration::rep>(ops));
}

Duration BenchStage::quantile(double q) const {
  if (samples.empty()) return Duration(0);
  q = std::clamp(q, 0.0, 1.0);
  // Nearest rank: with 8 sorted samples, q = 0.5 gives k = 4 and reads samples[3], and q = 0.95
  // gives ceil(7.6) = 8 and reads the largest; q = 0 gives rank 0, which reads samples[0].
  const double k = std::ceil(static_cast<double>(samples.size()) * q);
  const std::size_t rank = std::min(static_cast<std::size_t>(k), samples.size());
  return samples[rank == 0 ? 0 : rank - 1];
}

Tunable Tunable::read(std::string_view name) {
  Tunable t;
  t.var = std::string(name);
  const char* raw = std::getenv(t.var.c_str());
  if (raw == nullptr) return t;
  std::string_view text(raw);
  // Rejected before parsing, so a value that is not valid UTF-8 reads as unset, as "\xff" does.
  if (!text::valid_utf8(text)) return t;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return t;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return t;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kU64Max - d) / 10) return t;
    n = n * 10 + d;
  }
  // Zero is treated like an unset value, so value holds only positive counts.
  if (n != 0) t.value = n;
  return t;
}

Bytes generated(std::uint64_t length, std::uint64_t seed) {
  // The length is cast to size_t, so a length that size_t cannot hold is truncated before the
  // allocation.
  std::vector<std::uint8_t> out(static_cast<std::size_t>(length));
  std::uint64_t state = seed;
  // Each step advances the state by a fixed increment and mixes it into one 64-bit word; the last
  // word is cut to the bytes that remain, so a shorter output is always a prefix of a longer one
  // with the same seed.
  for (std::size_t at = 0; at < out.size(); at += 8) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    const std::size_t n = std::min<std::size_t>(8, out.size() - at);
    for (std::size_t b = 0; b < n; ++b)
      out[at + b] = static_cast<std::uint8_t>(z >> (8 * b));
  }
  return Bytes(std::move(out));
}

Result<BenchStage> bench_read_pass(const Fs& fs, std::span<const std::string> names,
                                   std::span<const Hash> expected, std::uint64_t size) {
  BenchStage stage;
  // Only as many names as have an expected hash are read.
  const std::size_t n = std::min(names.size(), expected.size());
  stage.samples.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    VANTREL_TRY_ASSIGN(Bytes body, fs.read(names[i]));
    // The clock stops right after the read, so hashing and comparing fall outside the sample.
    stage.record(size, std::chrono::steady_clock::now() - t0);
    // Any mismatch ends the pass with Corrupt, because timings of a wrong read path are worthless.
    if (body.size() != size || Hash::of(body.span()) != expected[i]) {
      return VantrelError::Corrupt(
          fmt("benchmark read back {} bytes of {} that do not match the {} written — the read "
              "path is broken, so no timing from this run means anything",
              body.size(), names[i], size));
    }
  }
  stage.finish();
  return stage;
}

Result<BenchReport> bench_phases(const Fs& fs, std::span<const std::string> names,
                                 const BenchOpts& opts, std::vector<bool>& written) {
  BenchReport report;
  std::vector<Hash> expected;
  expected.reserve(names.size());
  report.write.samples.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    VANTREL_TRY(checkpoint());
    // File i's body comes from seed ^ (i * step), so the files differ from one another and each
    // one can be regenerated from opts alone.
    Bytes body = generated(opts.file_size, opts.seed ^ (std::uint64_t(i) * kFileSeedStep));
    // The hash is taken before the write so both read passes can verify the stored bytes against
    // it.
    expected.push_back(Hash::of(body.span()));
    const auto t0 = std::chrono::steady_clock::now();
    VANTREL_TRY(fs.write(names[i], body));
    report.write.record(opts.file_size, std::chrono::steady_clock::now() - t0);
    // Marked only after a successful write, so a failed write leaves its name to be skipped at
    // clean-up.
    written[i] = true;
  }
  // Flushing between the phases keeps write-side buffering out of the read timings.
  VANTREL_TRY(fs.content->flush());
  VANTREL_TRY_ASSIGN(report.read, bench_read_pass(fs, names, expected, opts.file_size));
  VANTREL_TRY_ASSIGN(report.reread, bench_read_pass(fs, names, expected, opts.file_size));

  std::unordered_set<Hash> distinct;
  for (const std::string& name : names) {
    VANTREL_TRY_ASSIGN(RangeSource source, fs.open_for_range(name));
    // A file without a manifest adds no chunks; distinct counts a hash once across all files.
    if (!source.manifest) continue;
    report.chunks += source.manifest->chunks.size();
    for (const ChunkRef& c : source.manifest->chunks)
      distinct.insert(c.hash);
  }
  report.distinct_chunks = distinct.size();

  report.upload_concurrency = Tunable::read("VANTREL_UPLOAD_CONCURRENCY");
  report.fetch_concurrency = Tunable::read("VANTREL_FETCH_CONCURRENCY");
  // Saturates instead of wrapping when files times file_size exceeds 64 bits.
  report.total_bytes = saturating_mul(opts.files, opts.file_size);
  // The read passes sort their own samples; the write stage is sorted here, once all its samples
  // are in.
  report.write.finish();
  report.opts = opts;
  report.kept = opts.keep;
  return report;
}

Result<BenchReport> bench(const Fs& fs, const BenchOpts& opts) {
  if (opts.files == 0) return VantrelError::InvalidArgument("benchmark needs at least one file");
  if (opts.file_size == 0) {
    return VantrelError::InvalidArgument("benchmark needs a non-zero file size");
  }
  std::string_view dir_view = opts.dir;
  // Trailing slashes are trimmed, so "/b/" works in "/b", and "", "/" and "//" all end up empty
  // and are refused as the root.
  while (!dir_view.empty() && dir_view.back() == '/')
    dir_view.remove_suffix(1);
  if (dir_view.empty()) {
    return VantrelError::InvalidArgument(
        "benchmark needs a subdirectory to run in, not the workspace root (it removes the "
        "directory it created afterwards)");
  }
  const std::string dir(dir_view);

  std::vector<std::string> names;
  std::vector<bool> written;
  // A huge file count can make reserve or assign throw, for example length_error for files = 2^64
  // - 1; both are reported as TooLarge before anything is created.
  try {
    names.reserve(opts.files);
    written.assign(opts.files, false);
    for (std::uint64_t i = 0; i < opts.files; ++i)
      names.push_back(dir + "/" + bench_name(i));
  } catch (const std::bad_alloc&) {
    return out_of_memory(opts);
  } catch (const std::length_error&) {
    return out_of_memory(opts);
  }

  // A listing that fails, for example because the directory does not exist yet, counts as empty;
  // mkdir_p then reports real path problems.
  if (Result<std::vector<DirEntry>> entries = fs.ls(dir); entries.ok() && !entries->empty()) {
    if (!opts.force) {
      const std::size_t n = entries->size();
      return VantrelError::InvalidArgument(
          fmt("{} already holds {} {}; pick an empty directory or pass force to run there anyway "
              "(the benchmark only ever writes and deletes its own bench-NNNN.bin files)",
              dir, n, n == 1 ? "entry" : "entries"));
    }
    // Forced into a used directory: a name the run would write must not be taken already, or
    // the run would overwrite (and its clean-up delete) a file it did not create.
    for (const DirEntry& e : *entries) {
      // Only names this run would write block it: with files = 2 an existing bench-0002.bin is
      // allowed, because the run writes only indices 0 and 1.
      if (std::optional<std::uint64_t> i = bench_index(e.name); i && *i < opts.files) {
        return VantrelError::InvalidArgument(
            fmt("{} already holds {}, which this benchmark did not create; remove it or pick "
                "another directory (the benchmark never overwrites or deletes a file it did not "
                "create)",
                dir, e.name));
      }
    }
  }
  VANTREL_TRY(fs.mkdir_p(dir));

  // Both branches of the try overwrite this value; it is read only if neither runs.
  Result<BenchReport> outcome = VantrelError::cancelled();
  try {
    outcome = bench_phases(fs, names, opts, written);
  } catch (const std::bad_alloc&) {
    outcome = out_of_memory(opts);
  } catch (const std::length_error&) {
    outcome = out_of_memory(opts);
  }

  // A cancelled run stops where it is, files and all.
  if (!opts.keep && !rt::CancelToken::current().is_cancelled()) {
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Removal errors are dropped so that the outcome returned is the phase's own result.
      if (written[i]) (void)fs.remove(names[i]);
    }
    (void)fs.rmdir(dir);  // stays while it holds anything else
  }
  return outcome;
}

// ---- File layout -----------------------------------------------------------------------------

std::vector<ChunkRef> distinct_chunks(std::span<const ChunkRef> entries) {
  std::vector<ChunkRef> out;
  std::unordered_set<Hash> seen;
  for (const ChunkRef& c : entries) {
    // insert reports whether the hash was new, so only the first occurrence is kept and manifest
    // order is preserved.
    if (seen.insert(c.hash).second) out.push_back(c);
  }
  return out;
}

FileLayout summarize(std::span<const ChunkRef> entries, std::optional<Hash> content,
                     std::uint64_t size) {
  FileLayout layout;
  layout.size = size;
  layout.manifest = content;
  layout.chunks = entries.size();
  for (std::uint32_t bound : kLayoutBuckets)
    layout.histogram.emplace_back(bound, 0);
  std::vector<std::uint32_t> lengths;
  lengths.reserve(entries.size());
  for (const ChunkRef& c : entries) {
    lengths.push_back(c.len);
    std::size_t b = 0;
    // Finds the first bucket whose bound is at least the length: 16385 goes into the 32768 bucket,
    // and 300000 falls through to the last one.
    while (b + 1 < layout.histogram.size() && c.len > layout.histogram[b].first)
      ++b;
    ++layout.histogram[b].second;
  }
  if (!lengths.empty()) {
    std::sort(lengths.begin(), lengths.end());
    layout.smallest = lengths.front();
    layout.largest = lengths.back();
    // Takes the upper middle for even counts: lengths {10, 20, 30, 40} give index 2, so the median
    // is 30.
    layout.median = lengths[lengths.size() / 2];
  }
  // A hash that repeats in the manifest adds its length to distinct_bytes once.
  for (const ChunkRef& c : distinct_chunks(entries)) {
    ++layout.distinct_chunks;
    layout.distinct_bytes += c.len;
  }
  return layout;
}

Result<std::vector<ProbeOutcome>> probe_residency(const Fs& fs, std::span<const ChunkRef> chunks) {
  // Completions land here from the io pool; the shared state outlives a cancelled caller.
  struct Completions {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ProbeOutcome> done;
  };
  // Shared ownership keeps the mutex and vector alive for tasks that finish after a cancelled
  // caller has already returned.
  auto completions = std::make_shared<Completions>();
  const rt::CancelToken token = rt::CancelToken::current();
  std::vector<ProbeOutcome> out;
  out.reserve(chunks.size());
  std::size_t next = 0;
  std::size_t in_flight = 0;
  while (out.size() < chunks.size()) {
    // Tops up the window to kProbeConcurrency queries before each wait, so at most 32 are
    // outstanding.
    while (in_flight < kProbeConcurrency && next < chunks.size()) {
      rt::io().submit([completions, store = fs.content, chunk = chunks[next]] {
        // A store error stays inside the outcome; the caller decides what to do with it.
        Result<bool> held = store->has(chunk.hash);
        std::lock_guard lk(completions->mu);
        completions->done.push_back(ProbeOutcome{chunk, std::move(held)});
        completions->cv.notify_all();
      });
      ++next;
      ++in_flight;
    }
    std::unique_lock lk(completions->mu);
    // Waits until at least one completion arrives; a false return means the token was cancelled,
    // and the queries already submitted keep running on their own.
    if (!rt::wait(lk, completions->cv, token, [&] { return !completions->done.empty(); })) {
      return VantrelError::cancelled();
    }
    for (ProbeOutcome& o : completions->done)
      out.push_back(std::move(o));
    // Everything drained has finished, so in_flight shrinks by the batch size and the next
    // iteration refills that many slots.
    in_flight -= completions->done.size();
    completions->done.clear();
  }
  return out;
}

Result<FileLayout> file_layout(const Fs& fs, std::string_view path, bool probe) {
  VANTREL_TRY_ASSIGN(RangeSource source, fs.open_for_range(path));
  VANTREL_TRY_ASSIGN(Inode inode, fs.stat(path));
  // Static, so the reference below stays valid for a file without a manifest, such as an empty
  // one.
  static const std::vector<ChunkRef> kNone;
  const std::vector<ChunkRef>& entries = source.manifest ? source.manifest->chunks : kNone;
  FileLayout layout = summarize(entries, inode.content, source.size);
  if (!probe) return layout;
  // Each distinct hash is queried once: a file made of two identical chunks costs one existence
  // query.
  VANTREL_TRY_ASSIGN(std::vector<ProbeOutcome> outcomes,
                     probe_residency(fs, distinct_chunks(entries)));
  Residency r;
  for (const ProbeOutcome& o : outcomes) {
    // Queries all run to the end first, and then the first failed outcome in completion order
    // fails the whole layout.
    if (!o.held.ok()) return o.held.error();
    if (*o.held) {
      ++r.present;
      r.present_bytes += o.chunk.len;
    } else {
      ++r.missing;
      // Only the first kMissingSampleSize missing hashes are kept, while missing still counts
      // every one of them.
      if (r.missing_sample.size() < kMissingSampleSize) r.missing_sample.push_back(o.chunk.hash);
    }
  }
  layout.residency = std::move(r);
  return layout;
}

}  // namespace vantrel::perf
