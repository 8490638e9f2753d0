// 10,000 client updates to an element tree of 1,000 nodes (500 paragraphs, each an element holding
// one text node) through handle_sync: each update types or deletes one character in a random
// paragraph, and the client takes the reply before its next edit, as a live editor does. Every
// update makes the server walk and diff the whole tree twice. The trace is recorded once against a
// server with a fixed client id, then replayed and timed against a fresh one built the same way.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "coedit/coedit_tree.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {
namespace {

constexpr std::uint64_t kServerId = 4242;
constexpr int kParagraphs = 500;
const WriteCtx kTypist{77, 3, std::nullopt};

size_t updates() {
  const char* env = std::getenv("COEDIT_TREE_BENCH_UPDATES");
  return env ? size_t(std::atol(env)) : 10000;
}

crdt::Bytes initial_state() {
  CoeditTreeDoc d = CoeditTreeDoc::create("content").value();
  for (int i = 0; i < kParagraphs; ++i)
    d.append_text(WriteCtx{1 + i % 5, std::nullopt, std::nullopt}, "p",
                  "paragraph " + std::to_string(i) + " of the shared document")
        .value();
  return d.state_update();
}

CoeditTreeDoc server_from(const crdt::Bytes& state) {
  CoeditTreeDoc d = CoeditTreeDoc::load("content", state).value();
  d.doc().set_client_id(kServerId);
  return d;
}

struct Trace {
  crdt::Bytes initial;
  std::vector<crdt::Bytes> payloads;
  std::string final_text;
};

Trace record() {
  Trace t;
  t.initial = initial_state();
  CoeditTreeDoc server = server_from(t.initial);
  crdt::Doc client(
      crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  (void)client.apply_update(t.initial);
  std::vector<crdt::Text> texts;
  for (const crdt::XmlNode& n : client.get_xml_fragment("content").descendants())
    if (n.is_text()) texts.emplace_back(n.raw());
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  std::mt19937 rng(42);
  for (size_t i = 0; i < updates(); ++i) {
    crdt::Text& text = texts[rng() % texts.size()];
    {
      crdt::Transaction txn(client);
      const uint64_t len = text.length();
      if (rng() % 10 == 0 && len > 1)
        (void)text.remove_range(txn, rng() % len, 1);
      else
        (void)text.insert(txn, rng() % (len + 1), std::string(1, char('a' + rng() % 26)));
    }
    t.payloads.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(last)));
    CoeditSyncReply reply = server.handle_sync(kTypist, t.payloads.back()).value();
    const std::vector<crdt::SyncMessage> messages = crdt::decode_sync_messages(reply.reply).value();
    for (const crdt::SyncMessage& m : messages)
      (void)client.apply_update(m.payload);
  }
  t.final_text = server.plain_text();
  return t;
}

void BM_TreeUpdatesThroughSync(benchmark::State& state) {
  const Trace t = record();
  double ms = 0;
  for (auto _ : state) {
    CoeditTreeDoc server = server_from(t.initial);
    const auto start = std::chrono::steady_clock::now();
    for (const auto& p : t.payloads) {
      auto r = server.handle_sync(kTypist, p);
      benchmark::DoNotOptimize(r);
    }
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (server.plain_text() != t.final_text)
      state.SkipWithError("replay diverged from the recording");
  }
  ms /= double(state.iterations());
  const double n = double(t.payloads.size());
  state.counters["updates"] = n;
  state.counters["us_per_update"] = ms * 1000 / n;
  state.counters["updates_per_s"] = n / (ms / 1000);
}
BENCHMARK(BM_TreeUpdatesThroughSync)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace vantrel::coedit

BENCHMARK_MAIN();
