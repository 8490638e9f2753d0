// A client types into documents of 10 KB, 100 KB and 1 MB: each keystroke is one update sent
// through handle_sync, whose attribution rescans and diffs the whole text, and the client takes
// the reply before its next keystroke, as a live editor does. The trace is recorded once against
// a server with a fixed client id, then replayed and timed against a fresh one built the same way.
// yjs on node applies the server's deltas of the same trace to the same starting state in the same
// run; the counters give both times per keystroke and the ratio ours / yjs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "coedit/coedit.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {
namespace {

constexpr std::uint64_t kServerId = 4242;
const WriteCtx kTypist{77, 3, std::nullopt};

size_t keystrokes() {
  const char* env = std::getenv("COEDIT_BENCH_KEYS");
  return env ? size_t(std::atol(env)) : 2000;
}

// ASCII prose in spans of about 2 KB by five authors.
crdt::Bytes initial_state(size_t size) {
  static const char* words[] = {"the ",   "shared ", "document ", "keeps ", "who ",
                                "wrote ", "every ",  "run ",      "of ",    "text\n"};
  std::mt19937 rng(7);
  std::string text;
  while (text.size() < size)
    text += words[rng() % 10];
  text.resize(size);
  std::vector<AuthorSpan> spans;
  for (size_t pos = 0; pos < size; pos += 2048)
    spans.push_back({std::int64_t(1 + spans.size() % 5), 0, std::min<size_t>(2048, size - pos)});
  auto doc = CoeditDoc::from_blamed(text, spans);
  return doc.value().state_update();
}

CoeditDoc server_from(const crdt::Bytes& state) {
  CoeditDoc d = CoeditDoc::load(state).value();
  d.doc().set_client_id(kServerId);
  return d;
}

struct Trace {
  crdt::Bytes initial;
  std::vector<crdt::Bytes> payloads;  // what the client sent, one y-sync update per keystroke
  std::vector<crdt::Bytes> deltas;    // what the server gained from each
  std::string final_text;
};

Trace record(size_t size) {
  Trace t;
  t.initial = initial_state(size);
  CoeditDoc server = server_from(t.initial);
  crdt::Doc client(
      crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  (void)client.apply_update(t.initial);
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  std::mt19937 rng(42);
  uint64_t cursor = text.length() / 2;
  for (size_t i = 0; i < keystrokes(); ++i) {
    const uint32_t r = rng() % 100;
    if (r < 3) cursor = rng() % (text.length() + 1);
    {
      crdt::Transaction txn(client);
      if (r < 88 || cursor == 0) {
        (void)text.insert(txn, cursor, std::string(1, r < 80 ? char('a' + rng() % 26) : ' '));
        ++cursor;
      } else {
        (void)text.remove_range(txn, cursor - 1, 1);
        --cursor;
      }
    }
    t.payloads.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(last)));
    CoeditSyncReply reply = server.handle_sync(kTypist, t.payloads.back()).value();
    const std::vector<crdt::SyncMessage> messages = crdt::decode_sync_messages(reply.reply).value();
    for (const crdt::SyncMessage& m : messages) {
      (void)client.apply_update(m.payload);
      t.deltas.push_back(m.payload);
    }
  }
  t.final_text = server.text();
  return t;
}

double yjs_ms(const Trace& t) {
  setenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_ROOT, 0);
  crdt::testing::NodePeer peer;
  if (!peer.available()) return -1;
  nlohmann::ordered_json cmd = {{"op", "bench_apply"},
                                {"name", kContentName},
                                {"initial", crdt::testing::hex(t.initial)},
                                {"updates", nlohmann::ordered_json::array()}};
  for (const auto& d : t.deltas)
    cmd["updates"].push_back(crdt::testing::hex(d));
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    auto answer = peer.call(cmd);
    if (!answer["ok"].get<bool>() || answer["text"] != t.final_text) return -2;
    runs.push_back(answer["ns"].get<double>() / 1e6);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

void BM_KeystrokesThroughSync(benchmark::State& state) {
  const Trace t = record(size_t(state.range(0)));
  double ms = 0;
  for (auto _ : state) {
    CoeditDoc server = server_from(t.initial);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : t.payloads) {
      auto r = server.handle_sync(kTypist, p);
      benchmark::DoNotOptimize(r);
    }
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (server.text() != t.final_text) state.SkipWithError("replay diverged from the recording");
  }
  ms /= double(state.iterations());
  const double keys = double(t.payloads.size());
  state.counters["keystrokes"] = keys;
  state.counters["us_per_key"] = ms * 1000 / keys;
  state.counters["keys_per_s"] = keys / (ms / 1000);
  const double theirs = yjs_ms(t);
  if (theirs == -2) state.SkipWithError("yjs ended with another text");
  if (theirs > 0) {
    state.counters["yjs_us_per_key"] = theirs * 1000 / keys;
    state.counters["ratio_ours_over_yjs"] = ms / theirs;
  }
}
BENCHMARK(BM_KeystrokesThroughSync)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
}  // namespace vantrel::coedit

BENCHMARK_MAIN();
