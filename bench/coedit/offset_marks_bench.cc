// Marks of byte offsets in a kept text (OffsetMarks) under the edits a session makes and under a
// hostile pattern: a span of marks replaced whole (emptying blocks) and as many marks added back
// in it (splitting blocks), step after step. range(0): the marks held.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "coedit/offset_marks.h"

namespace vantrel::coedit {
namespace {

constexpr std::uint64_t kGap = 10;  // bytes between two marks

OffsetMarks spread(std::uint64_t marks, std::uint64_t* next_clock) {
  OffsetMarks m;
  for (std::uint64_t i = 0; i < marks; ++i)
    m.add(crdt::ID{1, (*next_clock)++}, i * kGap);
  return m;
}

// One byte typed at a random place and its character marked, as a session's keystroke does.
void BM_MarksTyping(benchmark::State& state) {
  const std::uint64_t marks = std::uint64_t(state.range(0));
  std::uint64_t clock = 0, length = marks * kGap;
  OffsetMarks m = spread(marks, &clock);
  std::mt19937_64 rng(5);
  for (auto _ : state) {
    const std::uint64_t at = rng() % length;
    m.replace(at, 0, 1);
    m.add(crdt::ID{2, clock++}, at);
    ++length;
  }
}
BENCHMARK(BM_MarksTyping)->Arg(20'000)->Arg(200'000);

// 140 marks' span replaced by as many bytes, and 140 marks added back in it.
void BM_MarksSpanReplacedAndRefilled(benchmark::State& state) {
  const std::uint64_t marks = std::uint64_t(state.range(0));
  constexpr std::uint64_t kSpan = 140 * kGap;
  std::uint64_t clock = 0;
  OffsetMarks m = spread(marks, &clock);
  std::mt19937_64 rng(6);
  for (auto _ : state) {
    const std::uint64_t start = (rng() % (marks - 140)) * kGap;
    m.replace(start, kSpan, kSpan);
    for (std::uint64_t k = 0; k < 140; ++k)
      m.add(crdt::ID{2, clock++}, start + k * kGap);
  }
  state.counters["marks"] = double(m.size());
}
BENCHMARK(BM_MarksSpanReplacedAndRefilled)
    ->Unit(benchmark::kMicrosecond)
    ->Arg(20'000)
    ->Arg(200'000);

}  // namespace
}  // namespace vantrel::coedit

BENCHMARK_MAIN();
