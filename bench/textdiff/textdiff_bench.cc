// Line diffs of two 100k-line files: scattered edits (the common case of a write or a review),
// and no line in common (the worst case for the search, kept linear by setting aside lines found
// on one side only).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "platform/textdiff/text_diff.h"
#include "platform/textdiff/unified.h"

namespace {

constexpr int kLines = 100000;

std::string numbered(const char* prefix, int n) {
  std::string s;
  for (int i = 0; i < n; ++i)
    s += std::string(prefix) + std::to_string(i) + " of some file\n";
  return s;
}

// Every ~1000 lines one line is replaced, inserted or deleted.
std::string scattered_edit(const std::string& text) {
  std::mt19937 rng(42);
  std::string out;
  std::size_t pos = 0;
  int line = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos) + 1;
    const std::string_view l(text.data() + pos, end - pos);
    if (rng() % 1000 == 0) {
      switch (rng() % 3) {
        case 0:
          out += "replaced " + std::to_string(line) + "\n";
          break;
        case 1:
          out += "inserted " + std::to_string(line) + "\n";
          out += l;
          break;
        default:
          break;  // deleted
      }
    } else {
      out += l;
    }
    pos = end;
    ++line;
  }
  return out;
}

void BM_DiffLinesScattered(benchmark::State& state) {
  const std::string a = numbered("line ", kLines);
  const std::string b = scattered_edit(a);
  for (auto _ : state) {
    auto d = vantrel::textdiff::diff_lines(a, b);
    benchmark::DoNotOptimize(d.ops.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_DiffLinesScattered)->Unit(benchmark::kMillisecond);

void BM_UnifiedDiffScattered(benchmark::State& state) {
  const std::string a = numbered("line ", kLines);
  const std::string b = scattered_edit(a);
  for (auto _ : state) {
    std::string d = vantrel::textdiff::unified_diff(a, b);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_UnifiedDiffScattered)->Unit(benchmark::kMillisecond);

void BM_DiffLinesNothingInCommon(benchmark::State& state) {
  const std::string a = numbered("old ", kLines);
  const std::string b = numbered("new ", kLines);
  for (auto _ : state) {
    auto d = vantrel::textdiff::diff_lines(a, b);
    benchmark::DoNotOptimize(d.ops.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (a.size() + b.size())));
}
BENCHMARK(BM_DiffLinesNothingInCommon)->Unit(benchmark::kMillisecond);

}  // namespace
