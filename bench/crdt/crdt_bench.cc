// Applies a generated editing trace (typing with a moving cursor, backspaces, cursor jumps, a
// little pasting) to a fresh text, one transaction per edit. The same trace is applied by yjs on
// node in the same run; the counters report both times and the ratio ours / yjs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "platform/crdt/doc.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

struct Edit {
  uint64_t pos;
  uint64_t del;
  std::string text;
};

std::vector<Edit> make_trace(size_t n) {
  std::mt19937 rng(42);
  std::vector<Edit> trace;
  uint64_t len = 0, cursor = 0;
  static const char* paste = "the quick brown fox jumps over the lazy dog. ";
  for (size_t i = 0; i < n; ++i) {
    uint32_t r = rng() % 100;
    if (r < 2 && len > 0) {
      cursor = rng() % (len + 1);  // jump
    }
    if (r < 80 || len == 0) {
      std::string ch(1, char('a' + rng() % 26));
      trace.push_back({cursor, 0, ch});
      ++cursor;
      ++len;
    } else if (r < 97) {
      if (cursor == 0) continue;
      trace.push_back({cursor - 1, 1, ""});
      --cursor;
      --len;
    } else {
      std::string p = paste;
      trace.push_back({cursor, 0, p});
      cursor += p.size();
      len += p.size();
    }
  }
  return trace;
}

const std::vector<Edit>& trace() {
  static const std::vector<Edit> t = make_trace(
      std::getenv("CRDT_BENCH_EDITS") ? size_t(std::atol(std::getenv("CRDT_BENCH_EDITS")))
                                      : 100000);
  return t;
}

struct YjsRun {
  double ms = -1;  // median of three runs; -1 without node
  double state_bytes = 0;
  double length = 0;
};

YjsRun yjs_run() {
  static const YjsRun run = [] {
    YjsRun out;
    setenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_ROOT, 0);
    testing::NodePeer peer;
    if (!peer.available()) return out;
    nlohmann::ordered_json cmd = {{"op", "bench_text"}, {"trace", nlohmann::ordered_json::array()}};
    for (const Edit& e : trace())
      cmd["trace"].push_back({e.pos, e.del, e.text});
    std::vector<double> runs;
    for (int i = 0; i < 3; ++i) {
      auto answer = peer.call(cmd);
      runs.push_back(answer["ns"].get<double>() / 1e6);
      out.state_bytes = answer["state_bytes"].get<double>();
      out.length = answer["length"].get<double>();
    }
    std::sort(runs.begin(), runs.end());
    out.ms = runs[1];
    return out;
  }();
  return run;
}

void apply_trace(Doc& doc) {
  Text text = doc.get_text("t");
  for (const Edit& e : trace()) {
    Transaction t(doc);
    if (e.del > 0) text.remove_range(t, e.pos, e.del);
    if (!e.text.empty()) text.insert(t, e.pos, e.text);
  }
}

void BM_ApplyTextTrace(benchmark::State& state) {
  double total_ms = 0;
  size_t bytes = 0;
  uint64_t length = 0;
  for (auto _ : state) {
    Doc doc(DocOptions{.client_id = 1});
    auto start = std::chrono::steady_clock::now();
    apply_trace(doc);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    bytes = doc.encode_state_as_update().size();
    length = doc.get_text("t").length();
    benchmark::DoNotOptimize(bytes);
  }
  double ours = total_ms / double(state.iterations());
  state.counters["edits"] = double(trace().size());
  state.counters["ours_ms"] = ours;
  state.counters["state_bytes"] = double(bytes);
  YjsRun theirs = yjs_run();
  if (theirs.ms > 0) {
    state.counters["yjs_ms"] = theirs.ms;
    state.counters["yjs_state_bytes"] = theirs.state_bytes;
    if (theirs.length != double(length)) state.SkipWithError("text length differs from the peer's");
    state.counters["ratio_ours_over_yjs"] = ours / theirs.ms;
  }
}
BENCHMARK(BM_ApplyTextTrace)->Unit(benchmark::kMillisecond)->Iterations(3);

// The same trace replayed as remote updates into a second document.
void BM_ApplyTraceUpdates(benchmark::State& state) {
  Doc source(DocOptions{.client_id = 1});
  std::vector<Bytes> updates;
  source.observe_update([&](const Bytes& u, bool) { updates.push_back(u); });
  apply_trace(source);
  for (auto _ : state) {
    Doc doc(DocOptions{.client_id = 2});
    for (const Bytes& u : updates)
      doc.apply_update(u);
    benchmark::DoNotOptimize(doc.get_text("t").length());
  }
  state.counters["updates"] = double(updates.size());
}
BENCHMARK(BM_ApplyTraceUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);

// Decoding an update whose one embed is an object of `range(0)` keys (1.2 MB at 100,000): each
// key used to be looked up among those before it.
void BM_DecodeWideEmbed(benchmark::State& state) {
  std::string json = "{";
  for (int64_t i = 0; i < state.range(0); ++i)
    json += (i ? ",\"" : "\"") + std::to_string(i * 7) + "k\":1";
  json += "}";
  Encoder enc;
  for (uint64_t v : {1, 1, 5, 0})  // one client, one struct, client 5, from clock 0
    enc.write_var_uint(v);
  enc.write_u8(5);  // an embed, its parent named
  enc.write_var_uint(1);
  enc.write_var_string("t");
  enc.write_var_string(json);
  enc.write_var_uint(0);  // no deletions
  const Bytes update = enc.take();
  for (auto _ : state) {
    auto decoded = decode_update(update);
    if (!decoded.ok()) state.SkipWithError(decoded.message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.counters["update_bytes"] = double(update.size());
}
BENCHMARK(BM_DecodeWideEmbed)->Unit(benchmark::kMillisecond)->Arg(10'000)->Arg(100'000);

// Releasing `range(0)` clients' letters parked on the item an honest keystroke (client 1,000,000)
// also waits for, when that item comes. range(1): the claims name each its own right neighbour
// far off (else none); range(2): their clients are above the keystroke's (else below). Timed:
// the message that releases them. Counters: the steps it was charged, whether the keystroke
// landed, how many claims landed.
Status take_on(Doc& doc, const Bytes& u) {
  WorkBudget work(work_limit(u.size()));
  const Doc::WorkScope scope(doc, work);
  auto decoded = decode_update(u);
  if (!decoded.ok()) return Status::error(decoded.message());
  return doc.apply_update(std::move(decoded).value());
}

void BM_ReleaseBesideClaims(benchmark::State& state) {
  const uint64_t claims = uint64_t(state.range(0));
  const bool far_right = state.range(1) != 0;
  const uint64_t first_claim = state.range(2) != 0 ? 2'000'000 : 100;
  double steps = 0, honest = 0, landed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Doc server(DocOptions{.client_id = 1});
    {
      Transaction t(server);
      (void)server.get_text("t").insert(t, 0, "hello");
    }
    const uint64_t fillers = far_right ? claims + 2 : 0;
    for (uint64_t k = 0; k < fillers; ++k) {
      Transaction t(server);
      (void)server.get_text("t").insert(t, 1, "z");
    }
    Doc d(DocOptions{.client_id = 50});
    (void)d.apply_update(server.encode_state_as_update());
    const StateVector before_a = d.state_vector();
    const uint64_t at = far_right ? 1 : 5;
    {
      Transaction t(d);
      (void)d.get_text("t").insert(t, at, "A");
    }
    const Bytes a = d.encode_state_as_update(before_a);
    Doc w(DocOptions{.client_id = 1'000'000});
    (void)w.apply_update(d.encode_state_as_update());
    const StateVector before_w = w.state_vector();
    {
      Transaction t(w);
      (void)w.get_text("t").insert(t, at + 1, "w");
    }
    Encoder enc;
    enc.write_var_uint(claims);
    for (uint64_t k = 0; k < claims; ++k) {
      for (const uint64_t v : {uint64_t{1}, first_claim + k, uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(far_right ? 0x80 | 0x40 | 4 : 0x80 | 4);
      enc.write_var_uint(50);
      enc.write_var_uint(0);
      if (far_right) {
        enc.write_var_uint(1);
        enc.write_var_uint(5 + fillers - 2 - k);
      }
      enc.write_var_string("h");
    }
    enc.write_var_uint(0);
    (void)take_on(server, w.encode_state_as_update(before_w));
    (void)take_on(server, enc.take());
    const uint64_t before = server.work_done();
    state.ResumeTiming();
    const Status s = take_on(server, a);
    state.PauseTiming();
    if (!s.ok()) state.SkipWithError(s.message().c_str());
    steps = double(server.work_done() - before);
    const std::string text = server.get_text("t").to_string();
    honest = text.find('w') != std::string::npos ? 1 : 0;
    landed = double(std::count(text.begin(), text.end(), 'h') - 1);
    state.ResumeTiming();
  }
  state.counters["steps"] = steps;
  state.counters["honest_landed"] = honest;
  state.counters["claims_landed"] = landed;
}
BENCHMARK(BM_ReleaseBesideClaims)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Args({4000, 0, 0})
    ->Args({4000, 0, 1})
    ->Args({4000, 1, 0})
    ->Args({4000, 1, 1});

// Finding the struct that holds a clock in one client's list of 1M structs, over list shapes an
// honest session makes and ones a sender can choose (one struct far longer than the rest pulls
// every guess made in proportion to the clock far off). range(0) picks the shape. Timed: 400k
// lookups of random struct starts, the same ones each run.
ClientStructs struct_list(int64_t shape, std::mt19937_64& rng) {
  constexpr size_t n = 1'000'000;
  ClientStructs list;
  list.reserve(n);
  uint64_t clock = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t len = 1;
    switch (shape) {
      case 1:  // alternating one and a thousand
        len = i % 2 ? 1000 : 1;
        break;
      case 2:  // random one to eight
        len = 1 + rng() % 8;
        break;
      case 3:  // one struct of 2^40 clocks first, then ones
        len = i == 0 ? uint64_t{1} << 40 : 1;
        break;
      case 4:  // a 2^40 struct in the middle
        len = i == n / 2 ? uint64_t{1} << 40 : 1;
        break;
      case 5:  // lengths of every scale, 1 to 2^40
        len = uint64_t{1} << (rng() % 41);
        break;
      case 6:  // half ones, then half thousands
        len = i < n / 2 ? 1 : 1000;
        break;
      case 7:  // a 50k paste, then typing
        len = i == 0 ? 50'000 : 1;
        break;
      default:  // one clock each
        break;
    }
    auto it = std::make_unique<Item>();
    it->id = ID{1, clock};
    it->len = len;
    clock += len;
    list.push_back(std::move(it));
  }
  return list;
}

template <class Find>
void time_lookups(benchmark::State& state, Find find) {
  std::mt19937_64 rng(11);
  const ClientStructs list = struct_list(state.range(0), rng);
  std::vector<uint64_t> clocks;
  for (int i = 0; i < 400'000; ++i)
    clocks.push_back(list[rng() % list.size()]->id.clock);
  size_t sum = 0;
  for (auto _ : state) {
    for (const uint64_t c : clocks)
      sum += find(list, c);
  }
  benchmark::DoNotOptimize(sum);
  state.counters["ns_per_lookup"] =
      benchmark::Counter(double(clocks.size()), benchmark::Counter::kIsIterationInvariantRate |
                                                    benchmark::Counter::kInvert);
}

void BM_FindStructIndex(benchmark::State& state) {
  time_lookups(state,
               [](const ClientStructs& list, uint64_t c) { return find_struct_index(list, c); });
}
BENCHMARK(BM_FindStructIndex)->Unit(benchmark::kMillisecond)->DenseRange(0, 7);

// The same lookups by a plain binary search over the whole list, for comparison.
void BM_FindStructIndexPlainSearch(benchmark::State& state) {
  time_lookups(state, [](const ClientStructs& list, uint64_t c) {
    auto it = std::upper_bound(
        list.begin(), list.end(), c,
        [](uint64_t k, const std::unique_ptr<Item>& s) { return k < s->id.clock; });
    return size_t(it - list.begin()) - 1;
  });
}
BENCHMARK(BM_FindStructIndexPlainSearch)->Unit(benchmark::kMillisecond)->DenseRange(0, 7);

}  // namespace
}  // namespace vantrel::crdt

BENCHMARK_MAIN();
