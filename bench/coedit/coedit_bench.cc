// A client types into documents of 10 KB, 100 KB and 1 MB: each keystroke is one update sent
// through handle_sync, and the client takes the reply before its next keystroke, as a live editor
// does. The documents are built by typing too: five authors type them a line per update through
// the server, so the document stays shaped as a real one (its runs, stamps and deletions). The
// trace is recorded once against a server with a fixed client id, then replayed and timed against
// a fresh one loaded from the same state, after a warm-up of the first keystrokes. yjs on node
// applies the server's deltas of the same trace to the same state in the same run (warm-up
// excluded alike); the counters give both times per keystroke and the ratio ours / yjs. The same
// deltas are also fed to apply_relayed, as another worker would. A last benchmark sends one update
// holding n scattered one-character insertions, so the cost per edit shows whether it stays
// linear in n; two more replace a whole document in one update (select all, then paste or type),
// whose cost must stay about linear in the text replaced; one sends one insert carrying many
// format attributes, whose cost must stay about linear in their number. Keystrokes sent while
// another client's update waits for a missing item show that what waits is not sent again with
// each of them. The host's own keystrokes on the server are timed on the same documents.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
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
constexpr size_t kWarm = 100;  // keystrokes replayed before the clock starts

// ASCII prose typed a line per update by five authors taking turns every 2 KB, through a server.
crdt::Bytes initial_state(size_t size) {
  static const char* words[] = {"the ",   "shared ", "document ", "keeps ", "who ",
                                "wrote ", "every ",  "run ",      "of ",    "text\n"};
  static std::map<size_t, crdt::Bytes> built;
  if (auto f = built.find(size); f != built.end()) return f->second;
  std::mt19937 rng(7);
  CoeditDoc server;
  crdt::Doc client(
      crdt::DocOptions{.client_id = 999, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  size_t typed = 0;
  while (typed < size) {
    std::string line;
    while (line.size() < 60)
      line += words[rng() % 10];
    line.resize(std::min(line.size(), size - typed));
    {
      crdt::Transaction txn(client);
      (void)text.insert(txn, text.length(), line);
    }
    const WriteCtx author{std::int64_t(1 + (typed / 2048) % 5), 0, std::nullopt};
    typed += line.size();
    CoeditSyncReply reply =
        server.handle_sync(author, crdt::encode_sync_message(crdt::SyncMessage::update(last)))
            .value();
    const std::vector<crdt::SyncMessage> messages = crdt::decode_sync_messages(reply.reply).value();
    for (const crdt::SyncMessage& m : messages)
      (void)client.apply_update(m.payload);
  }
  return built[size] = server.state_update();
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double yjs_ms(const Trace& t, size_t warm) {
  setenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_ROOT, 0);
  crdt::testing::NodePeer peer;
  if (!peer.available()) return -1;
  nlohmann::ordered_json cmd = {{"op", "bench_apply"},
                                {"name", kContentName},
                                {"initial", crdt::testing::hex(t.initial)},
                                {"warm", warm},
                                {"updates", nlohmann::ordered_json::array()}};
  for (const auto& d : t.deltas)
    cmd["updates"].push_back(crdt::testing::hex(d));
  std::vector<double> runs;
  for (int i = 0; i < 5; ++i) {
    auto answer = peer.call(cmd);
    if (!answer["ok"].get<bool>() || answer["text"] != t.final_text) return -2;
    runs.push_back(answer["ns"].get<double>() / 1e6);
  }
  return median(runs);
}

void BM_KeystrokesThroughSync(benchmark::State& state) {
  const Trace t = record(size_t(state.range(0)));
  // The deltas answering the first kWarm payloads: yjs skips as many updates in its warm-up.
  size_t warm_deltas = 0;
  {
    CoeditDoc probe = server_from(t.initial);
    for (size_t i = 0; i < kWarm && i < t.payloads.size(); ++i) {
      auto r = probe.handle_sync(kTypist, t.payloads[i]).value();
      warm_deltas += crdt::decode_sync_messages(r.reply).value().size();
    }
  }
  std::vector<double> runs;
  std::vector<double> calls;  // each keystroke on its own, in microseconds
  for (auto _ : state) {
    CoeditDoc server = server_from(t.initial);
    for (size_t i = 0; i < kWarm && i < t.payloads.size(); ++i)
      (void)server.handle_sync(kTypist, t.payloads[i]);
    double total = 0;
    for (size_t i = kWarm; i < t.payloads.size(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      auto r = server.handle_sync(kTypist, t.payloads[i]);
      benchmark::DoNotOptimize(r);
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      total += us;
      calls.push_back(us);
    }
    runs.push_back(total / 1000);
    if (server.text() != t.final_text) state.SkipWithError("replay diverged from the recording");
  }
  const double ms = median(runs);
  // A keystroke takes microseconds: the median of single calls is little moved by a loaded
  // machine, where a whole replay's sum is.
  state.counters["median_call_us"] = median(calls);
  const double keys = double(t.payloads.size() - std::min(kWarm, t.payloads.size()));
  state.counters["keystrokes"] = keys;
  state.counters["us_per_key"] = ms * 1000 / keys;
  state.counters["keys_per_s"] = keys / (ms / 1000);
  const double theirs = yjs_ms(t, warm_deltas);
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
    ->Iterations(7);

// The host types into the same documents on the server (insert and backspace at UTF-8 byte offsets
// of the text, at its end or in its middle), as an agent editing in place does: each call maps its
// offset through the text and is judged by the stored-state budget before it applies.
void BM_HostKeystrokes(benchmark::State& state) {
  const crdt::Bytes initial = initial_state(size_t(state.range(0)));
  const bool middle = state.range(1) == 1;
  std::vector<double> calls;
  for (auto _ : state) {
    CoeditDoc d = CoeditDoc::load(initial).value();
    auto at = std::uint32_t(middle ? d.text().size() / 2 : d.text().size());
    for (size_t i = 0; i < keystrokes(); ++i) {
      const auto start = std::chrono::steady_clock::now();
      // A word typed, then its last letter taken back.
      const bool back = i % 5 == 4;
      auto r = back ? d.remove(--at, 1) : d.insert(kTypist, at++, "e");
      const double us =
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count();
      if (!r.ok()) state.SkipWithError(r.error().text().c_str());
      calls.push_back(us);
    }
  }
  state.counters["median_call_us"] = median(calls);
}
BENCHMARK(BM_HostKeystrokes)
    ->ArgsProduct({{10 << 10, 100 << 10, 1 << 20}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The server's deltas of the same trace as another worker applies them: apply_relayed.
void BM_RelayedKeystrokes(benchmark::State& state) {
  const Trace t = record(size_t(state.range(0)));
  std::vector<crdt::Bytes> frames;
  for (const auto& d : t.deltas)
    frames.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(d)));
  const size_t warm = std::min<size_t>(kWarm, frames.size());
  std::vector<double> runs;
  for (auto _ : state) {
    CoeditDoc peer = server_from(t.initial);
    for (size_t i = 0; i < warm; ++i)
      (void)peer.apply_relayed(frames[i]);
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = warm; i < frames.size(); ++i)
      benchmark::DoNotOptimize(peer.apply_relayed(frames[i]));
    runs.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count());
    if (peer.text() != t.final_text) state.SkipWithError("relayed replay diverged");
  }
  const double ms = median(runs);
  const double updates = double(frames.size() - warm);
  state.counters["us_per_update"] = ms * 1000 / updates;
  const double theirs = yjs_ms(t, warm);
  if (theirs > 0) {
    state.counters["yjs_us_per_update"] = theirs * 1000 / updates;
    state.counters["ratio_ours_over_yjs"] = ms / theirs;
  }
}
BENCHMARK(BM_RelayedKeystrokes)
    ->Arg(10 << 10)
    ->Arg(100 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(7);

// While another client's update waits for an item the server lacks, a client types one
// character per update. What waits is a paste of arg bytes whose client's first keystroke the
// server never got, or (arg 0) a million deletions, each a range of its own, of a client the
// server has not heard of. A keystroke's reply and broadcast carry what it changed, and what
// waits is looked at again only when something it waits for may have come, so neither the
// keystroke's time nor its bytes follow what is held.
void BM_KeystrokesWhileHeld(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const crdt::Bytes initial = initial_state(100 << 10);
  crdt::Bytes last;
  if (size == 1) {
    // Arg 1: four messages of 1,000 structs far past their clients' states, a client each
    // (what fits under the bound on the clients that wait).
  } else if (size > 0) {
    crdt::Doc waiting(
        crdt::DocOptions{.client_id = 2000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
    (void)waiting.apply_update(initial);
    crdt::Text text = waiting.get_text(kContentName);
    waiting.observe_update([&](const crdt::Bytes& u, bool local) {
      if (local) last = u;
    });
    {
      crdt::Transaction txn(waiting);
      (void)text.insert(txn, 0, "x");
    }
    crdt::Transaction txn(waiting);
    (void)text.insert(txn, 1, std::string(size, 'p'));
  } else {
    crdt::DeleteSet ds;
    for (uint64_t i = 0; i < 1'000'000; ++i)
      ds.add(2000, 2 * i, 1);
    crdt::Encoder enc;
    crdt::write_update(enc, {}, ds);
    last = enc.take();
  }
  std::vector<crdt::Bytes> held;
  if (size == 1) {
    for (uint64_t m = 0; m < 4; ++m)
      held.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(
          crdt::testing::far_future_structs(1'000'000 + m * 1'000, 1'000))));
  } else {
    held.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(last)));
  }
  // The typist's keystrokes, recorded against a server holding the paste.
  std::vector<crdt::Bytes> keys;
  {
    crdt::Doc typist(
        crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
    (void)typist.apply_update(initial);
    crdt::Text text = typist.get_text(kContentName);
    typist.observe_update([&](const crdt::Bytes& u, bool local) {
      if (local) keys.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(u)));
    });
    for (size_t i = 0; i < 200; ++i) {
      crdt::Transaction txn(typist);
      (void)text.insert(txn, text.length() / 2, "k");
    }
  }
  std::vector<double> calls;
  double bytes = 0;
  for (auto _ : state) {
    CoeditDoc server = server_from(initial);
    for (const crdt::Bytes& h : held) {
      auto r = server.handle_sync(WriteCtx{5, 0, std::nullopt}, h);
      if (!r.ok() || !server.doc().has_pending()) state.SkipWithError("the paste was not held");
    }
    state.counters["held_bytes"] = double(server.doc().held_bytes());
    for (const crdt::Bytes& k : keys) {
      const auto start = std::chrono::steady_clock::now();
      auto reply = server.handle_sync(kTypist, k);
      calls.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!reply.ok()) state.SkipWithError("a keystroke was refused");
      bytes += double(reply->broadcast.size());
    }
  }
  state.counters["median_call_us"] = median(calls);
  state.counters["broadcast_bytes_per_key"] = bytes / double(calls.size());
}
BENCHMARK(BM_KeystrokesWhileHeld)
    ->Arg(0)
    ->Arg(1)
    ->Arg(1 << 20)
    ->Arg(6 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// One update holding n one-character insertions at scattered places of the 100 KB document.
void BM_ScatteredEditsInOneUpdate(benchmark::State& state) {
  const size_t n = size_t(state.range(0));
  const crdt::Bytes initial = initial_state(100 << 10);
  crdt::Doc client(
      crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  (void)client.apply_update(initial);
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes payload;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) payload = crdt::encode_sync_message(crdt::SyncMessage::update(u));
  });
  {
    std::mt19937 rng(5);
    crdt::Transaction txn(client);
    for (size_t i = 0; i < n; ++i)
      (void)text.insert(txn, rng() % (text.length() + 1), std::string(1, char('a' + rng() % 26)));
  }
  double ms = 0;
  for (auto _ : state) {
    CoeditDoc server = server_from(initial);
    const auto start = std::chrono::steady_clock::now();
    auto r = server.handle_sync(kTypist, payload);
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok()) state.SkipWithError("the update was refused");
  }
  ms /= double(state.iterations());
  state.counters["ms_per_update"] = ms;
  state.counters["us_per_edit"] = ms * 1000 / double(n);
}
BENCHMARK(BM_ScatteredEditsInOneUpdate)
    ->Arg(2500)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(40000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Typing over a one-character selection, top to bottom of a 1 MB / 5 MB document: each edit is
// one update that deletes a character and inserts two. Its cost should be a keystroke's, not a
// read of the whole text; `whole_scans` counts the edits that read it all.
void BM_TypingOverSelections(benchmark::State& state) {
  const crdt::Bytes initial = initial_state(size_t(state.range(0)));
  constexpr size_t kEdits = 1000;
  std::vector<double> calls;
  std::uint64_t scans = 0;
  for (auto _ : state) {
    CoeditDoc server = server_from(initial);
    crdt::Doc client(
        crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
    (void)client.apply_update(initial);
    crdt::Text text = client.get_text(kContentName);
    crdt::Bytes last;
    client.observe_update([&](const crdt::Bytes& u, bool local) {
      if (local) last = u;
    });
    const std::uint64_t step = text.length() / (kEdits + 1);
    for (size_t i = 1; i <= kEdits; ++i) {
      {
        crdt::Transaction txn(client);
        (void)text.remove_range(txn, i * step, 1);
        (void)text.insert(txn, i * step, "xy");
      }
      const crdt::Bytes payload = crdt::encode_sync_message(crdt::SyncMessage::update(last));
      const auto start = std::chrono::steady_clock::now();
      auto r = server.handle_sync(kTypist, payload);
      calls.push_back(
          std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
              .count());
      if (!r.ok()) state.SkipWithError("an edit was refused");
      const std::vector<crdt::SyncMessage> replies = crdt::decode_sync_messages(r->reply).value();
      for (const crdt::SyncMessage& m : replies)
        (void)client.apply_update(m.payload);
    }
    scans = server.whole_text_scans();
  }
  state.counters["median_edit_us"] = median(calls);
  state.counters["whole_scans"] = double(scans);
}
BENCHMARK(BM_TypingOverSelections)
    ->Arg(1 << 20)
    ->Arg(5 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// Select all, then in the same update paste other prose of the same words (arg 0: 100 KB over a
// 100 KB document) or type 100 characters (arg 1: over a 300 KB document).
void BM_ReplaceEverything(benchmark::State& state) {
  const bool paste = state.range(0) == 0;
  const size_t size = paste ? 100 << 10 : 300 << 10;
  const crdt::Bytes initial = initial_state(size);
  crdt::Doc client(
      crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
  (void)client.apply_update(initial);
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes payload;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) payload = crdt::encode_sync_message(crdt::SyncMessage::update(u));
  });
  std::string typed;
  {
    static const char* words[] = {"the ",   "shared ", "document ", "keeps ", "who ",
                                  "wrote ", "every ",  "run ",      "of ",    "text\n"};
    std::mt19937 rng(11);
    while (typed.size() < (paste ? size : 100))
      typed += words[rng() % 10];
    typed.resize(paste ? size : 100);
    crdt::Transaction txn(client);
    (void)text.remove_range(txn, 0, text.length());
    (void)text.insert(txn, 0, typed);
  }
  double ms = 0;
  for (auto _ : state) {
    CoeditDoc server = server_from(initial);
    const auto start = std::chrono::steady_clock::now();
    auto r = server.handle_sync(kTypist, payload);
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!r.ok() || server.text() != typed) state.SkipWithError("the update was not taken");
  }
  state.counters["ms_per_update"] = ms / double(state.iterations());
  state.counters["update_bytes"] = double(payload.size());
}
BENCHMARK(BM_ReplaceEverything)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

// One insert of a yjs client carrying K distinct format attributes, through handle_sync of a flat
// document (arg 1: of a tree document, the text inside an element), against yjs applying the same
// update. Its cost must stay about linear in K.
void BM_InsertWithManyAttributes(benchmark::State& state) {
  const int k = int(state.range(0));
  const bool tree = state.range(1) == 1;
  setenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_ROOT, 0);
  crdt::testing::NodePeer peer;
  if (!peer.available()) {
    state.SkipWithError("the yjs peer is unavailable");
    return;
  }
  nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
  for (int i = 0; i < k; ++i)
    attrs["k" + std::to_string(i)] = "v" + std::to_string(i);
  (void)peer.call({{"op", "new"}, {"id", "c"}});
  if (tree)
    (void)peer.call({{"op", "xml_insert_element"},
                     {"id", "c"},
                     {"name", kContentName},
                     {"path", nlohmann::ordered_json::array()},
                     {"index", 0},
                     {"tag", "p"}});
  // The element goes to the server before the clock starts.
  const auto element_taken = peer.call({{"op", "take_local"}, {"id", "c"}, {"merge", true}});
  crdt::Bytes element;
  if (tree)
    element = crdt::encode_sync_message(crdt::SyncMessage::update(
        crdt::testing::unhex(element_taken["updates"][0].get<std::string>())));
  const nlohmann::ordered_json cmd =
      tree ? nlohmann::ordered_json{{"op", "xml_insert_text"},
                                    {"id", "c"},
                                    {"name", kContentName},
                                    {"path", {0}},
                                    {"index", 0},
                                    {"text", "hello"},
                                    {"attrs", attrs}}
           : nlohmann::ordered_json{{"op", "insert"}, {"id", "c"},       {"name", kContentName},
                                    {"index", 0},     {"text", "hello"}, {"attrs", attrs}};
  (void)peer.call(cmd);
  const auto taken = peer.call({{"op", "take_local"}, {"id", "c"}, {"merge", true}});
  const crdt::Bytes update = crdt::testing::unhex(taken["updates"][0].get<std::string>());
  const crdt::Bytes payload = crdt::encode_sync_message(crdt::SyncMessage::update(update));
  double ms = 0;
  for (auto _ : state) {
    std::optional<CoeditTreeDoc> tree_server;
    if (tree) {
      tree_server = CoeditTreeDoc::create(std::string(kContentName)).value();
      (void)tree_server->handle_sync(kTypist, element);
    }
    const auto start = std::chrono::steady_clock::now();
    bool taken_ok = false;
    if (tree) {
      taken_ok =
          tree_server->handle_sync(kTypist, payload).ok() && tree_server->doc().held_bytes() == 0;
    } else {
      CoeditDoc server;
      taken_ok = server.handle_sync(kTypist, payload).ok() && server.text() == "hello";
    }
    ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!taken_ok) state.SkipWithError("the update was not taken");
  }
  state.counters["ms_per_update"] = ms / double(state.iterations());
  state.counters["update_bytes"] = double(update.size());
  if (!tree) {
    const auto yjs = peer.call({{"op", "bench_apply"},
                                {"name", kContentName},
                                {"initial", "0000"},
                                {"updates", {crdt::testing::hex(update)}}});
    if (yjs["ok"].get<bool>()) state.counters["yjs_ms"] = yjs["ns"].get<double>() / 1e6;
  }
}
BENCHMARK(BM_InsertWithManyAttributes)
    ->ArgsProduct({{10000, 20000, 40000}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// The first open of a file never co-edited builds its document from the file's blame: two authors
// in turns over 3-byte stretches, n stretches. The cost must stay linear in n.
void BM_RebuildFromBlame(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text;
  std::vector<AuthorSpan> spans;
  for (std::size_t i = 0; i < n; ++i) {
    text += "ab\n";
    spans.push_back({static_cast<std::int64_t>(1 + i % 2), 0, 3});
  }
  for (auto _ : state) {
    Result<CoeditDoc> d = CoeditDoc::from_blamed(text, spans);
    if (!d.ok()) state.SkipWithError("the rebuild failed");
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_RebuildFromBlame)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond)->Iterations(1);

// A stored state brought to a file changed at every third byte by five authors, each change
// replacing one byte and removing the next: the old text goes whole and the new one comes in
// stretch by stretch, so one transaction deletes and merges many ranges of one client. n lines of
// about 22 bytes, first written by three authors in 7-byte stretches. The cost must stay linear.
void BM_ReconcileScatteredChanges(benchmark::State& state) {
  const auto lines = static_cast<std::size_t>(state.range(0));
  std::string base;
  for (std::size_t i = 0; i < lines; ++i)
    base += "line " + std::to_string(i) + " of the file\n";
  std::vector<AuthorSpan> spans;
  for (std::size_t i = 0; i < base.size(); i += 7)
    spans.push_back({static_cast<std::int64_t>(1 + (i / 7) % 3), 0,
                     std::min<std::uint64_t>(7, base.size() - i)});
  const crdt::Bytes stored = CoeditDoc::from_blamed(base, spans).value().state_update();
  std::string target;
  std::vector<AuthorSpan> changed;
  for (std::size_t i = 0; i < base.size(); ++i) {
    if (i % 3 == 0) {
      target += "\xC3\xA9";
      changed.push_back({static_cast<std::int64_t>(4 + i % 5), 0, 2});
    } else if (i % 3 == 2) {
      target += base[i];
      changed.push_back({0, 0, 1});
    }
  }
  for (auto _ : state) {
    CoeditDoc doc = CoeditDoc::load(stored).value();
    const auto start = std::chrono::steady_clock::now();
    Result<void> r = doc.reconcile_alike(stored, target, changed, true);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok() || doc.text() != target) state.SkipWithError("the reconcile failed");
  }
  state.counters["bytes"] = double(base.size());
}
BENCHMARK(BM_ReconcileScatteredChanges)
    ->Arg(4000)
    ->Arg(16000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
}  // namespace vantrel::coedit

BENCHMARK_MAIN();
