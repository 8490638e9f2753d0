// Keystrokes far apart on a long-edited text: what finding the place of each edit costs. A text
// of n items is built as two authors typing it a letter each in turn (so no two neighbours merge),
// then loaded by a server; then
//   - two typists each type at random places, one keystroke a message, turn about;
//   - ten writers each type at a place of their own, in turn;
//   - one writer types a letter at a time at places ever further down the text;
//   - the host inserts at random places (its own `insert`, byte offsets) and at the end, in a
//     text of no formats and in one stamped a character at a time, and removes a character the
//     same ways (its own `remove`), and removes one long stretch across many embeds;
//   - a stamped text's whole state encoded and loaded, with the heap the loaded document takes
//     (`stamped_state`);
//   - two typists at random places through one long session, timed early and late in it: with
//     the client typing between the server's calls (its walk of its own long text leaves the
//     server's memory out of the processor's caches), typed ahead and replayed back to back
//     (`session_ahead`: the server's work with warm caches), and typed ahead with the caches swept
//     before each call (`session_cold`: the same work from main memory).
// Every message goes through handle_sync and is timed on its own; yjs on node applies the same
// client updates to the same state in the same run. Prints one JSON object a line: the case, the
// items of the text, the median and mean microseconds a keystroke, yjs's mean and the ratio of the
// means. Plain calls only, so the same file measures older builds.
#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "platform/crdt/node_peer.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {
namespace {

const WriteCtx kTypist{77, 3, std::nullopt};
constexpr int kKeys = 400;  // timed keystrokes of each case
constexpr int kWarm = 40;   // sent before the clock starts

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// `items` one-letter items, typed at the end by two clients in turn.
crdt::Bytes long_edited(std::uint64_t items) {
  crdt::Doc d(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf16});
  crdt::Text text = d.get_text(kContentName);
  for (std::uint64_t i = 0; i < items; ++i) {
    d.set_client_id(1 + i % 2);
    crdt::Transaction txn(d);
    (void)text.insert(txn, i, std::string(1, char('a' + i % 26)));
  }
  return d.encode_state_as_update();
}

double yjs_ms(const crdt::Bytes& initial, const std::vector<crdt::Bytes>& updates,
              const std::string& text) {
  setenv("VANTREL_SOURCE_DIR", VANTREL_SOURCE_ROOT, 0);
  crdt::testing::NodePeer peer;
  if (!peer.available()) return -1;
  nlohmann::ordered_json cmd = {{"op", "bench_apply"},
                                {"name", kContentName},
                                {"initial", crdt::testing::hex(initial)},
                                {"warm", kWarm},
                                {"updates", nlohmann::ordered_json::array()}};
  for (const auto& u : updates)
    cmd["updates"].push_back(crdt::testing::hex(u));
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    auto answer = peer.call(cmd);
    if (!answer["ok"].get<bool>() || answer["text"] != text) return -2;
    runs.push_back(answer["ns"].get<double>() / 1e6);
  }
  std::sort(runs.begin(), runs.end());
  return runs[1];
}

void report(const char* name, std::uint64_t items, std::vector<double> us, double yjs_total_ms,
            std::uint64_t scans = 0) {
  double sum = 0;
  for (std::size_t i = kWarm; i < us.size(); ++i)
    sum += us[i];
  const double mean = sum / double(us.size() - kWarm);
  std::vector<double> timed(us.begin() + kWarm, us.end());
  std::sort(timed.begin(), timed.end());
  const double yjs = yjs_total_ms > 0 ? yjs_total_ms * 1000 / double(us.size() - kWarm) : -1;
  std::printf(
      "{\"case\": \"%s\", \"items\": %llu, \"median_us\": %.2f, \"mean_us\": %.2f, \"max_us\": "
      "%.1f, \"yjs_mean_us\": %.2f, \"ratio\": %.1f, \"whole_scans\": %llu, \"over_1ms\": %lld}\n",
      name, static_cast<unsigned long long>(items), timed[timed.size() / 2], mean, timed.back(),
      yjs, yjs > 0 ? mean / yjs : -1.0, static_cast<unsigned long long>(scans),
      static_cast<long long>(
          std::count_if(timed.begin(), timed.end(), [](double t) { return t > 1000; })));
  std::fflush(stdout);
}

// `writers` clients in turn, each at a place of its own (moving with prob. 1/50), or at a random
// place each keystroke when `writers` is 0 (two typists), or one client a keystroke a place from
// the top of the text down when it is -1; one letter in ten is a deletion.
void typists(const char* name, std::uint64_t items, int writers) {
  const crdt::Bytes initial = long_edited(items);
  // The keystrokes are made first, so that only the server's work is timed (and profiled).
  crdt::Doc client(crdt::DocOptions{.client_id = 500, .offset_kind = crdt::OffsetKind::Utf16});
  (void)client.apply_update(initial);
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  std::mt19937_64 rng(items + std::uint64_t(writers));
  const int n = writers == 0 ? 2 : writers < 0 ? 1 : writers;
  std::vector<std::uint64_t> at(static_cast<std::size_t>(n));
  for (auto& p : at)
    p = writers < 0 ? 0 : rng() % (text.length() + 1);
  std::vector<crdt::Bytes> updates;
  for (int k = 0; k < kWarm + kKeys; ++k) {
    const int w = k % n;
    std::uint64_t& p = at[std::size_t(w)];
    if (writers < 0)
      p += 1 + rng() % 4000;  // one keystroke a place, from the top of the text to its bottom
    else if (writers == 0 || rng() % 50 == 0)
      p = rng() % (text.length() + 1);
    p = std::min(p, text.length());
    client.set_client_id(500 + std::uint64_t(w));
    {
      crdt::Transaction txn(client);
      if (rng() % 10 == 0 && p > 0) {
        (void)text.remove_range(txn, p - 1, 1);
        --p;
      } else {
        (void)text.insert(txn, p, std::string(1, char('a' + rng() % 26)));
        ++p;
      }
    }
    updates.push_back(last);
  }
  CoeditDoc server = CoeditDoc::load(initial).value();
  std::vector<double> us;
  for (const crdt::Bytes& u : updates) {
    const crdt::Bytes m = crdt::encode_sync_message(crdt::SyncMessage::update(u));
    const double t0 = now();
    auto r = server.handle_sync(kTypist, m);
    us.push_back((now() - t0) * 1e6);
    if (!r.ok()) {
      std::printf("{\"case\": \"%s\", \"error\": \"%s\"}\n", name, r.error().text().c_str());
      return;
    }
  }
  const std::string final_text = server.text();
  if (final_text != text.to_string())
    std::printf("{\"case\": \"%s\", \"error\": \"diverged\"}\n", name);
  report(name, items, us, yjs_ms(initial, updates, final_text), server.whole_text_scans());
}

// A text of `items` characters stamped by two authors in turn, a character each (so a stamp
// format sits before every one), as an open of a file so blamed builds it.
CoeditDoc stamped_text(std::uint64_t items) {
  std::string text;
  std::vector<AuthorSpan> spans;
  for (std::uint64_t i = 0; i < items; ++i) {
    text += char('a' + i % 26);
    spans.push_back({std::int64_t(3 + i % 2), 0, 1});
  }
  return CoeditDoc::from_blamed(text, spans).value();
}

// The host's own insert at random byte offsets (or at the end of the text, `at_end`) of a text
// of one-letter items, unformatted or stamped, or with `removing` its removal of the character
// there; the first edit is timed on its own.
void host_edits(const char* name, std::uint64_t items, bool stamped, bool at_end,
                bool removing = false) {
  CoeditDoc server = stamped ? stamped_text(items) : CoeditDoc::load(long_edited(items)).value();
  std::mt19937_64 rng(items);
  std::uint64_t size = items;
  std::vector<double> us;
  for (int k = 0; k < kWarm + kKeys / 4; ++k) {
    const std::uint64_t p =
        removing ? (at_end ? size - 1 : rng() % size) : (at_end ? size : rng() % (size + 1));
    const double t0 = now();
    auto r = removing ? server.remove(std::uint32_t(p), 1)
                      : server.insert(kTypist, std::uint32_t(p), "h");
    us.push_back((now() - t0) * 1e6);
    if (!r.ok()) {
      std::printf("{\"case\": \"%s\", \"error\": \"%s\"}\n", name, r.error().text().c_str());
      return;
    }
    size = removing ? size - 1 : size + 1;
  }
  std::printf("{\"case\": \"%s_first\", \"items\": %llu, \"first_us\": %.1f}\n", name,
              static_cast<unsigned long long>(items), us.front());
  report(name, items, us, -1);
}

// A stamped text of `items` letters: its whole state encoded, then loaded into a new document,
// each timed (the median of three), and the heap that document holds once loaded.
void stamped_state(std::uint64_t items) {
  CoeditDoc built = stamped_text(items);
  std::vector<double> encode_ms, load_ms;
  crdt::Bytes state;
  for (int i = 0; i < 3; ++i) {
    const double t0 = now();
    state = built.state_update();
    encode_ms.push_back((now() - t0) * 1e3);
  }
  std::size_t heap = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t before = mallinfo2().uordblks;
    const double t0 = now();
    auto loaded = CoeditDoc::load(state);
    load_ms.push_back((now() - t0) * 1e3);
    if (!loaded.ok()) {
      std::printf("{\"case\": \"stamped_state\", \"error\": \"%s\"}\n",
                  loaded.error().text().c_str());
      return;
    }
    heap = mallinfo2().uordblks - before;
  }
  std::sort(encode_ms.begin(), encode_ms.end());
  std::sort(load_ms.begin(), load_ms.end());
  std::printf(
      "{\"case\": \"stamped_state\", \"items\": %llu, \"state_bytes\": %zu, \"encode_ms\": "
      "%.1f, \"load_ms\": %.1f, \"loaded_heap_mb\": %.1f}\n",
      static_cast<unsigned long long>(items), state.size(), encode_ms[1], load_ms[1],
      double(heap) / 1e6);
}

// The host's removal of one long stretch of a text of `items` letters with an embed after each
// (images between the words), from byte 100 to the end, after the removals of the last letter
// that the warm-up makes: the removal takes one stretch of text between each two embeds.
void host_remove_across_embeds(std::uint64_t items) {
  crdt::Doc editor(crdt::DocOptions{.client_id = 50, .offset_kind = crdt::OffsetKind::Utf8});
  crdt::Text t = editor.get_text(kContentName);
  {
    crdt::Transaction txn(editor);
    for (std::uint64_t i = 0; i < items; ++i) {
      (void)t.insert(txn, 2 * i, std::string(1, char('a' + i % 26)));
      (void)t.insert_embed(txn, 2 * i + 1, crdt::Any::string("img"));
    }
  }
  CoeditDoc server = CoeditDoc::load(editor.encode_state_as_update()).value();
  for (int k = 0; k < kWarm; ++k) {
    const auto size = std::uint32_t(server.text().size());
    if (!server.remove(size - 1, 1).ok()) return;
  }
  const auto size = std::uint32_t(server.text().size());
  const double t0 = now();
  auto r = server.remove(100, size - 100);
  const double us = (now() - t0) * 1e6;
  if (!r.ok()) {
    std::printf("{\"case\": \"host_remove_across_embeds\", \"error\": \"%s\"}\n",
                r.error().text().c_str());
    return;
  }
  std::printf("{\"case\": \"host_remove_across_embeds\", \"items\": %llu, \"us\": %.1f}\n",
              static_cast<unsigned long long>(items), us);
}

enum class Replay { Live, Ahead, Cold };

// Reads a buffer larger than the processor's caches, so that what the next call reads comes from
// main memory.
void sweep_caches() {
  static std::vector<unsigned char> junk(std::size_t{64} << 20);
  for (std::size_t i = 0; i < junk.size(); i += 64)
    junk[i] = static_cast<unsigned char>(junk[i] + 1);
}

// Two typists in one long session, from a short text: each types at random places, one keystroke
// a message, turn about, one letter in ten a deletion, for `typed` keystrokes in all. A window of
// keystrokes is timed at each of `marks` keystrokes into the session; yjs on node applies the same
// window's client updates to the server's state at its start. Besides the times, the mean bytes a
// keystroke's broadcast carries in the window: a session's length must change neither. `replay`
// says how the window's calls are made (live, typed ahead, or typed ahead from cold caches).
void session(const char* name, std::uint64_t typed, std::initializer_list<std::uint64_t> marks,
             Replay replay) {
  crdt::Doc client(crdt::DocOptions{.client_id = 500, .offset_kind = crdt::OffsetKind::Utf16});
  crdt::Text text = client.get_text(kContentName);
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  CoeditDoc server;
  std::mt19937_64 rng(typed);
  std::uint64_t k = 0;
  for (const std::uint64_t mark : marks) {
    // Typed, not timed, up to the window.
    std::vector<crdt::Bytes> updates;
    auto keystroke = [&] {
      const std::uint64_t n = text.length();
      std::uint64_t p = rng() % (n + 1);
      client.set_client_id(500 + k % 2);
      {
        crdt::Transaction txn(client);
        if (rng() % 10 == 0 && p > 0)
          (void)text.remove_range(txn, p - 1, 1);
        else
          (void)text.insert(txn, p, std::string(1, char('a' + rng() % 26)));
      }
      ++k;
      return crdt::encode_sync_message(crdt::SyncMessage::update(last));
    };
    while (k + kWarm < mark) {
      if (!server.handle_sync(kTypist, keystroke()).ok()) {
        std::printf("{\"case\": \"session\", \"error\": \"refused\"}\n");
        return;
      }
    }
    const crdt::Bytes initial = server.state_update();
    std::vector<double> us;
    std::uint64_t broadcast = 0;
    std::vector<crdt::Bytes> typed_ahead;
    if (replay != Replay::Live)
      for (int i = 0; i < kWarm + kKeys; ++i)
        typed_ahead.push_back(keystroke());
    for (int i = 0; i < kWarm + kKeys; ++i) {
      const crdt::Bytes m = replay == Replay::Live ? keystroke() : typed_ahead[std::size_t(i)];
      if (replay == Replay::Cold) sweep_caches();
      updates.push_back(crdt::decode_sync_messages(m).value()[0].payload);
      const double t0 = now();
      auto r = server.handle_sync(kTypist, m);
      us.push_back((now() - t0) * 1e6);
      if (!r.ok()) {
        std::printf("{\"case\": \"session\", \"error\": \"%s\"}\n", r.error().text().c_str());
        return;
      }
      if (i >= kWarm) broadcast += r->broadcast.size();
    }
    const std::string final_text = server.text();
    if (final_text != text.to_string())
      std::printf("{\"case\": \"session\", \"error\": \"diverged\"}\n");
    std::printf("{\"case\": \"%s_broadcast\", \"typed\": %llu, \"mean_bytes\": %.1f}\n", name,
                static_cast<unsigned long long>(mark), double(broadcast) / kKeys);
    char label[64];
    std::snprintf(label, sizeof label, "%s_at_%llu_typed", name,
                  static_cast<unsigned long long>(mark));
    report(label, text.length(), us, yjs_ms(initial, updates, final_text),
           server.whole_text_scans());
  }
}

}  // namespace
}  // namespace vantrel::coedit

int main(int argc, char** argv) {
  using namespace vantrel::coedit;
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "two") {
    for (std::uint64_t n : {2'000, 40'000, 160'000})
      typists("two_typists", n, 0);
  }
  if (only.empty() || only == "ten") {
    for (std::uint64_t n : {100'000, 1'000'000})
      typists("ten_writers", n, 10);
  }
  if (only.empty() || only == "down") typists("top_to_bottom", 1'700'000, -1);
  if (only.empty() || only == "session") {
    session("session", 80'000, {2'000, 40'000, 80'000}, Replay::Live);
    session("session_ahead", 80'000, {2'000, 40'000, 80'000}, Replay::Ahead);
    session("session_cold", 80'000, {2'000, 40'000, 80'000}, Replay::Cold);
  }
  if (only.empty() || only == "host") {
    for (std::uint64_t n : {2'000, 20'000, 100'000, 1'000'000}) {
      host_edits("host_insert", n, false, false);
      host_edits("host_insert_stamped", n, true, false);
      host_edits("host_insert_stamped_end", n, true, true);
    }
  }
  if (only.empty() || only == "host" || only == "remove") {
    for (std::uint64_t n : {2'000, 20'000, 100'000, 1'000'000}) {
      host_edits("host_remove", n, false, false, true);
      host_edits("host_remove_stamped", n, true, false, true);
      host_edits("host_remove_stamped_end", n, true, true, true);
    }
  }
  if (only == "stamped_state") {
    for (std::uint64_t n : {100'000, 1'000'000})
      stamped_state(n);
  }
  if (only == "remove_stamped") {
    for (std::uint64_t n : {20'000, 100'000, 1'000'000})
      host_edits("host_remove_stamped", n, true, false, true);
  }
  if (only.empty() || only == "host" || only == "remove" || only == "embeds") {
    for (std::uint64_t n : {2'000, 8'000, 20'000})
      host_remove_across_embeds(n);
  }
  return 0;
}
