// The Workspace methods bench and file_layout (perf.h): a benchmark of the workspace's own write
// and read paths, and the chunk layout of one file.
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "python/sdk/perf.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// A dict built key by key from to_py values; the first failure leaves it empty (error set).
class DictBuilder {
 public:
  // PyDict_New can fail; d_ is then null, every set() call is skipped, and release() returns null
  // with the allocation error still set.
  DictBuilder() : d_(Ref::steal(PyDict_New())) {}

  // Converts value with to_py and stores it under key, then returns *this so that calls chain; a
  // builder that has already failed ignores the call.
  template <class T>
  DictBuilder& set(const char* key, T&& value) {
    // After the first failure, later keys are skipped, so the Python error that is set stays the
    // one from the step that failed.
    if (!d_) return *this;
    // to_py hands back a new reference, which o owns; PyDict_SetItemString takes its own reference
    // to the value, so o releases the original at the end of the call.
    Ref o = Ref::steal(to_py(std::forward<T>(value)));
    // A failed conversion or a failed insert drops the partly built dict, so release() can only
    // hand out a complete dict or null.
    if (!o || PyDict_SetItemString(d_.get(), key, o.get()) != 0) d_ = Ref();
    return *this;
  }
  // The dict (new reference), or null with the error set.
  PyObject* release() { return d_.release(); }

 private:
  // The dict being built; null once construction or any set() has failed.
  Ref d_;
};

// Treats the count as nanoseconds: a count of 1500000000 becomes 1.5.
double seconds(perf::Duration d) {
  return static_cast<double>(d.count()) / 1e9;
}

// Becomes a Python 3-tuple in the order min, avg, max.
std::tuple<std::uint32_t, std::uint32_t, std::uint32_t> chunker_tuple(
    const perf::ChunkerBounds& c) {
  return {c.min, c.avg, c.max};
}

// One tunable as {"var", "value"}; null with the error set if either conversion fails.
PyObject* tunable_dict(const perf::Tunable& t) {
  return DictBuilder().set("var", t.var).set("value", t.value).release();
}

// The rate is bytes over elapsed seconds, for example 8388608 bytes in 0.5 s gives 16777216.0; a
// zero elapsed time gives 0.0 instead of dividing by zero. The 1.0 quantile is reported as
// "max_secs".
PyObject* bench_stage_dict(const perf::BenchStage& s) {
  const double elapsed = seconds(s.elapsed);
  return DictBuilder()
      .set("ops", s.ops)
      .set("bytes", s.bytes)
      .set("elapsed_secs", elapsed)
      .set("bytes_per_sec", elapsed > 0 ? static_cast<double>(s.bytes) / elapsed : 0.0)
      .set("mean_secs", seconds(s.mean()))
      .set("p50_secs", seconds(s.quantile(0.5)))
      .set("p95_secs", seconds(s.quantile(0.95)))
      .set("max_secs", seconds(s.quantile(1.0)))
      .release();
}

// Builds every nested dict first and checks it before the outer dict is started, so a failed inner
// conversion returns null before any outer key is set. The finished Refs are then moved into the
// outer builder.
PyObject* bench_report_dict(const perf::BenchReport& r) {
  Ref opts = Ref::steal(DictBuilder()
                            .set("dir", r.opts.dir)
                            .set("files", r.opts.files)
                            .set("file_size", r.opts.file_size)
                            .set("seed", r.opts.seed)
                            .set("keep", r.opts.keep)
                            .set("force", r.opts.force)
                            .release());
  // The builder has already set the error, so null is simply passed up.
  if (!opts) return nullptr;
  Ref upload = Ref::steal(tunable_dict(r.upload_concurrency));
  Ref fetch = Ref::steal(tunable_dict(r.fetch_concurrency));
  Ref write = Ref::steal(bench_stage_dict(r.write));
  Ref read = Ref::steal(bench_stage_dict(r.read));
  Ref reread = Ref::steal(bench_stage_dict(r.reread));
  // One check covers all five conversions; Refs that did succeed release their dicts when the
  // function returns.
  if (!upload || !fetch || !write || !read || !reread) return nullptr;
  return DictBuilder()
      .set("opts", std::move(opts))
      .set("total_bytes", r.total_bytes)
      .set("chunker", chunker_tuple(r.chunker))
      .set("upload_concurrency", std::move(upload))
      .set("fetch_concurrency", std::move(fetch))
      .set("chunks", r.chunks)
      .set("distinct_chunks", r.distinct_chunks)
      .set("write", std::move(write))
      .set("read", std::move(read))
      .set("reread", std::move(reread))
      .set("kept", r.kept)
      .release();
}

PyObject* residency_dict(const perf::Residency& r) {
  return DictBuilder()
      .set("present", r.present)
      .set("present_bytes", r.present_bytes)
      .set("missing", r.missing)
      .set("missing_sample", r.missing_sample)
      .release();
}

// Returns null if the residency dict or any key fails to convert.
PyObject* file_layout_dict(const perf::FileLayout& l) {
  // Without probe data the "residency" key holds Py_None, borrowed here rather than stolen,
  // because the function does not own a reference to None.
  Ref residency;
  if (l.residency) {
    residency = Ref::steal(residency_dict(*l.residency));
    // A failed residency conversion returns before the outer dict is built.
    if (!residency) return nullptr;
  } else {
    residency = Ref::borrow(Py_None);
  }
  // Integer mean chunk size: a size of 10 in 3 chunks gives 3. With zero chunks the mean is left
  // empty instead of dividing by zero.
  std::optional<std::uint64_t> mean;
  if (l.chunks != 0) mean = l.size / l.chunks;
  // Total size over the bytes of the distinct chunks: an 8 MiB file whose distinct chunks add up
  // to 2 MiB gives 4.0. When there are no distinct bytes the ratio is 1.0, so the division by zero
  // is avoided.
  const double self_dedup =
      l.distinct_bytes == 0 ? 1.0
                            : static_cast<double>(l.size) / static_cast<double>(l.distinct_bytes);
  return DictBuilder()
      .set("size", l.size)
      .set("manifest", l.manifest)
      .set("chunks", l.chunks)
      .set("distinct_chunks", l.distinct_chunks)
      .set("distinct_bytes", l.distinct_bytes)
      .set("smallest", l.smallest)
      .set("largest", l.largest)
      .set("median", l.median)
      .set("mean", mean)
      .set("self_dedup", self_dedup)
      .set("histogram", l.histogram)
      .set("residency", std::move(residency))
      .set("chunker", chunker_tuple(l.chunker))
      .release();
}

}  // namespace

// These specializations let the awaitables below return a BenchReport or FileLayout directly;
// converting one to Python runs the matching dict builder above.
template <>
struct ToPy<perf::BenchReport> {
  static PyObject* convert(perf::BenchReport&& r) { return bench_report_dict(r); }
};
template <>
struct ToPy<perf::FileLayout> {
  static PyObject* convert(perf::FileLayout&& l) { return file_layout_dict(l); }
};

namespace {

// Arguments left as None keep the defaults of BenchOpts::new_(). keep and force are always copied
// from the two bools.
constexpr auto kBench = awaitable(
    "bench($self, dir=None, files=None, file_size=None, seed=None, keep=False, force=False)",
    "Benchmarks this workspace's write and read paths against its own stores: writes files "
    "generated from seed (default: the clock) into dir (default \"/.vantrel-bench\"; 8 files of "
    "8 MiB), flushes, reads every file back twice and verifies it, then removes what it wrote "
    "unless keep. A dir that already holds entries needs force; the benchmark never overwrites "
    "or deletes a file it did not create. Resolves to a report dict: \"opts\", \"total_bytes\", "
    "\"chunker\", \"upload_concurrency\", \"fetch_concurrency\", \"chunks\", "
    "\"distinct_chunks\", per-phase \"write\", \"read\" and \"reread\" (ops, bytes, "
    "elapsed_secs, bytes_per_sec, mean_secs, p50_secs, p95_secs, max_secs) and \"kept\".",
    [](sdk::Workspace ws, std::optional<std::string> dir, std::optional<std::uint64_t> files,
       std::optional<std::uint64_t> file_size, std::optional<std::uint64_t> seed, bool keep,
       bool force) {
      perf::BenchOpts opts = perf::BenchOpts::new_();
      if (dir) opts.dir = std::move(*dir);
      if (files) opts.files = *files;
      if (file_size) opts.file_size = *file_size;
      if (seed) opts.seed = *seed;
      opts.keep = keep;
      opts.force = force;
      // ws.fs is the filesystem the benchmark writes to and reads from; the resulting report is
      // converted through the ToPy<BenchReport> specialization above.
      return perf::bench(ws.fs, opts);
    });

constexpr auto kFileLayout = awaitable(
    "file_layout($self, path, probe=False)",
    "What the regular file at path costs to read, from its manifest: a dict \"size\", "
    "\"manifest\", \"chunks\", \"distinct_chunks\", \"distinct_bytes\", \"smallest\", "
    "\"largest\", \"median\", \"mean\", \"self_dedup\", \"histogram\" (five (bound, count) "
    "pairs), \"residency\" and \"chunker\". With probe the content store is asked for each "
    "distinct chunk and \"residency\" counts the chunks present and missing; otherwise it is "
    "None and the store is not contacted. Changes nothing.",
    [](sdk::Workspace ws, std::string path, bool probe) {
      // The probe flag is forwarded unchanged; the returned layout is converted through the
      // ToPy<FileLayout> specialization.
      return perf::file_layout(ws.fs, path, probe);
    });

}  // namespace

// Registers bench and file_layout on the Workspace class; each def() returns the class, which
// allows the chain.
void add_perf_methods(WorkspaceClass& cls) {
  cls.def<kBench>().def<kFileLayout>();
}

}  // namespace vantrel::py
