// What one co-editing message makes a document do, in wall time: an honest keystroke through
// handle_sync with nothing held, beside many clients' held deletions and parked structs; and
// hostile shapes whose work grows faster than their size (structs parked each for a client of its
// own, format structs after scattered characters of a long text, structs all claiming one map key
// with no origin, step 1 messages with huge state vectors, cuts of one piece beside a letter
// pointing backwards in it), one message each against a fresh document, taken or refused. Prints
// one JSON object a line: the case, its size, the message bytes, the seconds it took (median per
// keystroke for the keystroke cases) and whether it was taken. Keystrokes placed past another
// sender's long run at their place, small messages asking for such walks, and a keystroke beside
// many one-letter clients are timed as well. Plain calls only, so the same file measures older
// builds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {
namespace {

const WriteCtx kClient{77, 3, std::nullopt};

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

crdt::Bytes message(const crdt::Bytes& update) {
  return crdt::encode_sync_message(crdt::SyncMessage::update(update));
}

void report(const char* name, std::uint64_t n, std::size_t bytes, double seconds, bool taken,
            const std::string& why = {}) {
  std::printf(
      "{\"case\": \"%s\", \"n\": %llu, \"bytes\": %zu, \"seconds\": %.9f, \"taken\": %s%s%s%s}\n",
      name, static_cast<unsigned long long>(n), bytes, seconds, taken ? "true" : "false",
      why.empty() ? "" : ", \"why\": \"", why.c_str(), why.empty() ? "" : "\"");
  std::fflush(stdout);
}

// Sends `payload` once to `d`, timed.
void send(CoeditDoc& d, const char* name, std::uint64_t n, const crdt::Bytes& payload) {
  const double t0 = now();
  auto r = d.handle_sync(kClient, payload);
  report(name, n, payload.size(), now() - t0, r.ok(), r.ok() ? "" : r.error().text());
}

// A client typing into the middle of a 100 KB text: the median time of one keystroke.
double keystroke_median(CoeditDoc& d) {
  crdt::Doc client(crdt::DocOptions{.client_id = 1000, .offset_kind = crdt::OffsetKind::Utf8});
  (void)client.apply_update(d.state_update());
  // What each transaction made, as a yjs client sends it.
  crdt::Bytes last;
  client.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  std::vector<double> times;
  for (int k = 0; k < 600; ++k) {
    {
      crdt::Transaction t(client);
      (void)client.get_text(kContentName).insert(t, 50'000 + std::uint64_t(k), "k");
    }
    const crdt::Bytes m = message(last);
    const double t0 = now();
    auto r = d.handle_sync(kClient, m);
    times.push_back(now() - t0);
    if (!r.ok()) return -1;
  }
  std::sort(times.begin() + 100, times.end());
  return times[100 + (times.size() - 100) / 2];
}

CoeditDoc text_of(std::size_t size) {
  CoeditDoc d;
  (void)d.insert(kClient, 0, std::string(size, 'a'));
  return d;
}

void keystrokes() {
  {
    CoeditDoc d = text_of(100'000);
    report("keystroke, nothing held", 0, 0, keystroke_median(d), true);
  }
  {
    // One deletion each of a clock nobody sent, for 300,000 clients.
    CoeditDoc d = text_of(100'000);
    crdt::DeleteSet ds;
    for (std::uint64_t c = 0; c < 300'000; ++c)
      ds.add(1'000'000 + c, 5, 1);
    crdt::Encoder enc;
    crdt::write_update(enc, {}, ds);
    const crdt::Bytes m = message(enc.take());
    send(d, "held deletions of unseen clients", 300'000, m);
    report("keystroke, deletions held for 300,000 clients", 300'000, m.size(), keystroke_median(d),
           true);
  }
  {
    // 1,200,000 one-clock deletions held for the typist's own clocks, the first its next one.
    CoeditDoc d = text_of(100'000);
    crdt::DeleteSet ds;
    for (std::uint64_t k = 0; k < 1'200'000; ++k)
      ds.add(1000, 2 * k, 1);
    crdt::Encoder enc;
    crdt::write_update(enc, {}, ds);
    const crdt::Bytes m = message(enc.take());
    send(d, "held deletions of the typist's clocks", 1'200'000, m);
    report("keystroke, 1,200,000 deletions held for the typist", 1'200'000, m.size(),
           keystroke_median(d), true);
  }
  {
    // Structs parked for 4,000 clients, then 560,000 of one client, 40,000 a message.
    CoeditDoc d = text_of(100'000);
    send(d, "parked structs of 4,000 clients", 4000,
         message(crdt::testing::far_future_structs(2'000'000, 4000)));
    std::uint64_t clock = 0;
    for (int m = 0; m < 14; ++m)
      (void)d.handle_sync(kClient,
                          message(crdt::testing::strings_after_missing(&clock, 40'000, "0")));
    report("keystroke, 4,000 clients and 560,000 structs parked", 560'000, 0, keystroke_median(d),
           true);
  }
}

// `n` structs after different characters of client 2's text, in no order, each a bold format
// opening there.
crdt::Bytes scattered_formats(std::uint64_t n) {
  crdt::Encoder enc;
  for (std::uint64_t v : {std::uint64_t{1}, n, std::uint64_t{9}, std::uint64_t{0}})
    enc.write_var_uint(v);
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = 7 * ((i * 7919) % n) + 3;
    enc.write_u8(0x80 | 0x40 | 6);  // a format with both origins
    for (std::uint64_t v : {std::uint64_t{2}, at, std::uint64_t{2}, at + 1})
      enc.write_var_uint(v);
    enc.write_var_string("bold");
    enc.write_var_string("true");
  }
  enc.write_var_uint(0);
  return enc.take();
}

// `n` letters of client 9 between neighbouring characters of client 2's text of 3n + 2 (one
// piece), in no order; with `backwards`, first a letter whose right origin is the text's second
// character and its origin the text's last but one: its message's cuts inside the piece are made
// one at a time.
crdt::Bytes cuts_in_one_piece(std::uint64_t n, bool backwards) {
  crdt::Encoder enc;
  for (std::uint64_t v : {std::uint64_t{1}, n + backwards, std::uint64_t{9}, std::uint64_t{0}})
    enc.write_var_uint(v);
  if (backwards) {
    enc.write_u8(0x80 | 0x40 | 4);
    for (std::uint64_t v : {std::uint64_t{2}, 3 * n, std::uint64_t{2}, std::uint64_t{1}})
      enc.write_var_uint(v);
    enc.write_var_string("j");
  }
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t at = 3 * ((i * 7919) % n) + 1;
    enc.write_u8(0x80 | 0x40 | 4);
    for (std::uint64_t v : {std::uint64_t{2}, at, std::uint64_t{2}, at + 1})
      enc.write_var_uint(v);
    enc.write_var_string("x");
  }
  enc.write_var_uint(0);
  return enc.take();
}

// `n` structs of clients 100, 101, ..., all setting key "k" of root map "m" with no origin.
crdt::Bytes claims_of_one_key(std::uint64_t n) {
  crdt::Encoder enc;
  enc.write_var_uint(n);
  for (std::uint64_t c = 100; c < 100 + n; ++c) {
    for (std::uint64_t v : {std::uint64_t{1}, c, std::uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x20 | 8);
    enc.write_var_uint(1);
    enc.write_var_string("m");
    enc.write_var_string("k");
    enc.write_var_uint(1);
    enc.write_u8(126);
  }
  enc.write_var_uint(0);
  return enc.take();
}

void hostile() {
  for (std::uint64_t n : {100'000, 200'000, 400'000}) {
    // Straight into a document: the held-client bound of handle_sync would refuse it first.
    crdt::Doc doc;
    const crdt::Bytes u = crdt::testing::far_future_structs(1000, n);
    const double t0 = now();
    const bool ok = doc.apply_update(u).ok();
    report("parked, one struct a client (document alone)", n, u.size(), now() - t0, ok);
  }
  for (std::uint64_t n : {100'000}) {
    CoeditDoc d;
    send(d, "parked, one struct a client", n, message(crdt::testing::far_future_structs(1000, n)));
  }
  for (std::uint64_t n : {20'000, 80'000, 200'000}) {
    crdt::Doc text(crdt::DocOptions{.client_id = 2});
    {
      crdt::Transaction t(text);
      (void)text.get_text(kContentName).insert(t, 0, std::string(1'500'000, 'a'));
    }
    CoeditDoc d = CoeditDoc::load(text.encode_state_as_update()).value();
    send(d, "format structs after scattered characters", n, message(scattered_formats(n)));
  }
  for (std::uint64_t n : {20'000, 80'000}) {
    // Items with no neighbours, each of a client of its own, sent to a text of 200,000 items:
    // each walks the text. Refused; the honest case beside it is as many items typed each before
    // the last, one struct each, sent in one message.
    CoeditDoc d;
    {
      crdt::Doc text(crdt::DocOptions{.client_id = 2});
      crdt::Transaction t(text);
      for (int i = 0; i < 200'000; ++i)
        (void)text.get_text(kContentName).insert(t, 0, "a");
      t.commit();
      d = CoeditDoc::load(text.encode_state_as_update()).value();
    }
    crdt::Encoder enc;
    enc.write_var_uint(n);
    for (std::uint64_t c = 0; c < n; ++c) {
      for (std::uint64_t v : {std::uint64_t{1}, 5000 + c, std::uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(4);  // a string, its parent named
      enc.write_var_uint(1);
      enc.write_var_string(kContentName);
      enc.write_var_string("z");
    }
    enc.write_var_uint(0);
    send(d, "items with no neighbours beside 200,000 items", n, message(enc.take()));
    crdt::Doc honest(crdt::DocOptions{.client_id = 3});
    {
      crdt::Transaction t(honest);
      for (std::uint64_t i = 0; i < n; ++i)
        (void)honest.get_text(kContentName).insert(t, 0, "a");
    }
    CoeditDoc e;
    send(e, "honest text of as many items", n, message(honest.encode_state_as_update()));
  }
  for (std::uint64_t n : {8'000, 32'000, 300'000}) {
    CoeditDoc d;
    send(d, "structs claiming one map key", n, message(claims_of_one_key(n)));
  }
  for (std::uint64_t n : {20'000, 100'000, 400'000})
    for (const bool backwards : {true, false}) {
      crdt::Doc text(crdt::DocOptions{.client_id = 2});
      {
        crdt::Transaction t(text);
        (void)text.get_text(kContentName).insert(t, 0, std::string(3 * n + 2, 'a'));
      }
      CoeditDoc d = CoeditDoc::load(text.encode_state_as_update()).value();
      send(d,
           backwards ? "cuts in one piece beside a letter pointing backwards in it"
                     : "the same cuts alone",
           n, message(cuts_in_one_piece(n, backwards)));
    }
  {
    CoeditDoc d = text_of(1000);
    crdt::StateVector sv;
    for (std::uint64_t c = 0; c < 2'000'000; ++c)
      sv[1'000'000 + c] = 5;
    const crdt::Bytes step1 =
        crdt::encode_sync_message(crdt::SyncMessage::step1(crdt::encode_state_vector(sv)));
    crdt::Bytes payload;
    for (int k = 0; k < 10; ++k)
      payload.insert(payload.end(), step1.begin(), step1.end());
    send(d, "ten step 1 messages of 2,000,000 clients", 10, payload);
  }
}

// Another sender's run of `n` one-letter items right after client `w`'s first item, under two
// client ids in turn (5 and 6: none merge, each below `w`).
crdt::Bytes run_after(std::uint64_t w, std::uint64_t n) {
  crdt::Encoder enc;
  enc.write_var_uint(2);
  for (std::uint64_t client : {5, 6}) {
    enc.write_var_uint(n / 2);
    enc.write_var_uint(client);
    enc.write_var_uint(0);
    for (std::uint64_t g = client - 5; g < n; g += 2) {
      enc.write_u8(0x80 | 4);
      enc.write_var_uint(g == 0 ? w : 5 + (g - 1) % 2);
      enc.write_var_uint(g == 0 ? 0 : (g - 1) / 2);
      enc.write_var_string("z");
    }
  }
  enc.write_var_uint(0);
  return enc.take();
}

// W types "X", then "Y" after it and "V" between the two before the run arrives: both are placed
// by a walk past the whole run. The run's message, then W's two letters in one message, then W's
// next keystroke after "Y". Then messages of 20 bytes or so, each of a client of its own above
// every other, placing a letter right after "X": each asks for a walk past the run; then the
// same with three letters a message.
void run_at_place(std::uint64_t n) {
  constexpr std::uint64_t kW = 1000;
  crdt::Doc w(crdt::DocOptions{.client_id = kW, .offset_kind = crdt::OffsetKind::Utf8});
  crdt::Bytes last;
  w.observe_update([&](const crdt::Bytes& u, bool local) {
    if (local) last = u;
  });
  auto type = [&](std::uint64_t at, const char* s) {
    crdt::Transaction t(w);
    (void)w.get_text(kContentName).insert(t, at, s);
  };
  CoeditDoc d;
  type(0, "X");
  (void)d.handle_sync(kClient, message(last));
  const crdt::StateVector had = w.state_vector();
  type(1, "Y");
  type(1, "V");
  const crdt::Bytes offline = message(w.encode_state_as_update(had));
  send(d, "run_at_place", n, message(run_after(kW, n)));
  send(d, "two keystrokes past run", n, offline);
  type(3, "!");
  send(d, "keystroke_after_them", n, message(last));
  for (std::uint64_t k = 0; k < 12; ++k) {
    crdt::Encoder enc;
    for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{1}, 1'000'000 + k, std::uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 4);
    enc.write_var_uint(kW);
    enc.write_var_uint(0);
    enc.write_var_string("w");
    enc.write_var_uint(0);
    send(d, "small message walking past run", n, message(enc.take()));
  }
  // Then messages of three letters there, each of a client of its own: each asks for three walks
  // past the run, taken while what the run paid lasts for their sender, then refused.
  for (std::uint64_t k = 0; k < 12; ++k) {
    crdt::Encoder enc;
    for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{3}, 2'000'000 + k, std::uint64_t{0}})
      enc.write_var_uint(v);
    for (int letter = 0; letter < 3; ++letter) {
      enc.write_u8(0x80 | 4);
      enc.write_var_uint(kW);
      enc.write_var_uint(0);
      enc.write_var_string("w");
    }
    enc.write_var_uint(0);
    send(d, "small message of three letters walking past run", n, message(enc.take()));
  }
}

// One message of `clients` letters, each of a fresh client above every other placing a letter
// right after "X", the first letter, of a document whose run of `n` items follows it: each letter
// asks for a walk past the run. Sent once to a fresh document, timed with the walks it made.
void walkers_in_one_message(std::uint64_t n, std::uint64_t clients) {
  constexpr std::uint64_t kW = 1000;
  crdt::Doc w(crdt::DocOptions{.client_id = kW, .offset_kind = crdt::OffsetKind::Utf8});
  {
    crdt::Transaction t(w);
    (void)w.get_text(kContentName).insert(t, 0, "X");
  }
  CoeditDoc d;
  (void)d.handle_sync(kClient, message(w.encode_state_as_update()));
  (void)d.handle_sync(kClient, message(run_after(kW, n)));
  crdt::Encoder enc;
  enc.write_var_uint(clients);
  for (std::uint64_t c = 0; c < clients; ++c) {
    for (std::uint64_t v : {std::uint64_t{1}, 3'000'000 + c, std::uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 4);
    enc.write_var_uint(kW);
    enc.write_var_uint(0);
    enc.write_var_string("w");
  }
  enc.write_var_uint(0);
  const crdt::Bytes payload = message(enc.take());
  const std::uint64_t before = d.doc().work_done();
  const double t0 = now();
  auto r = d.handle_sync(kClient, payload);
  const double took = now() - t0;
  const std::string name = "one message of " + std::to_string(clients) +
                           " fresh clients walking past run (walks " +
                           std::to_string(double(d.doc().work_done() - before) / double(n)) + ")";
  report(name.c_str(), n, payload.size(), took, r.ok(), r.ok() ? "" : r.error().text());
}

// `n` clients of one letter each, after the text's first letter in a chain, then a keystroke.
void many_clients(std::uint64_t n) {
  CoeditDoc d = text_of(100'000);
  crdt::Encoder enc;
  enc.write_var_uint(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t v : {std::uint64_t{1}, 2'000'000 + c, std::uint64_t{0}})
      enc.write_var_uint(v);
    if (c == 0) {
      enc.write_u8(4);  // a string, its parent named
      enc.write_var_uint(1);
      enc.write_var_string(kContentName);
    } else {
      enc.write_u8(0x80 | 4);
      enc.write_var_uint(2'000'000 + c - 1);
      enc.write_var_uint(0);
    }
    enc.write_var_string("c");
  }
  enc.write_var_uint(0);
  send(d, "one-letter clients", n, message(enc.take()));
  report("keystroke, one-letter clients", n, 0, keystroke_median(d), true);
}

}  // namespace
}  // namespace vantrel::coedit

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "all";
  if (which == "all" || which == "keystrokes") vantrel::coedit::keystrokes();
  if (which == "all" || which == "hostile") vantrel::coedit::hostile();
  if (which == "all" || which == "run") {
    vantrel::coedit::run_at_place(1'200'000);
    vantrel::coedit::run_at_place(4'000'000);
  }
  if (which == "all" || which == "walkers")
    for (const std::uint64_t clients : {4, 12})
      vantrel::coedit::walkers_in_one_message(1'000'000, clients);
  if (which == "all" || which == "clients") vantrel::coedit::many_clients(200'000);
}
