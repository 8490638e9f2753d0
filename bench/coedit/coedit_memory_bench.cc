// What co-editing messages and stored states cost in memory: each case runs in a child process of
// its own, which builds its input, resets its peak resident size and then takes the message (or
// loads the state); the peak above the resident size before it is the case's cost. Printed one
// JSON object a line: the case, the bytes it took in, the peak and what stays resident after it
// (both above the start), the peak as a multiple of the input, and what the document holds for
// missing items (encoded bytes, and memory as it counts it).
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/sidecar.h"
#include "coedit/sync.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {
namespace {

const WriteCtx kClient{77, 3, std::nullopt};

// A line "Name:   123 kB" of /proc/self/status, in bytes.
std::uint64_t status_bytes(const char* name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(name);
  while (std::getline(in, line))
    if (line.compare(0, n, name) == 0 && line[n] == ':')
      return std::stoull(line.substr(n + 1)) * 1024;
  return 0;
}

void reset_peak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

crdt::Bytes message(const crdt::Bytes& update) {
  return crdt::encode_sync_message(crdt::SyncMessage::update(update));
}

crdt::Bytes cat(const std::vector<crdt::Bytes>& parts) {
  crdt::Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A yjs-like client: a document of its own whose edits become updates.
struct Client {
  crdt::Doc doc;
  std::vector<crdt::Bytes> updates;
  explicit Client(std::uint64_t id)
      : doc(crdt::DocOptions{.client_id = id, .offset_kind = crdt::OffsetKind::Utf16, .gc = true}) {
    doc.observe_update([this](const crdt::Bytes& u, bool) { updates.push_back(u); });
  }
  void push(std::size_t n, int mod) {
    std::vector<crdt::Any> values;
    for (std::size_t i = 0; i < n; ++i)
      values.push_back(crdt::Any::number(double(int(i) % mod)));
    crdt::Array a = doc.get_array("arr");
    crdt::Transaction t(doc);
    (void)a.insert(t, a.length(), values);
  }
  // `n` empty maps (or arrays) made in one transaction: in a list, or under keys of one map.
  void empty_types(std::size_t n, crdt::TypeKind kind, bool keyed) {
    crdt::Transaction t(doc);
    crdt::Array a = doc.get_array("arr");
    crdt::Map m = doc.get_map("map");
    for (std::size_t i = 0; i < n; ++i) {
      if (keyed)
        m.set_type(t, "k" + std::to_string(i), kind);
      else
        a.insert_type(t, a.length(), kind);
    }
  }
  // What it made since the last call, one update message each, as one payload.
  crdt::Bytes take() {
    std::vector<crdt::Bytes> messages;
    for (const auto& u : updates)
      messages.push_back(crdt::encode_sync_message(crdt::SyncMessage::update(u)));
    updates.clear();
    return cat(messages);
  }
};

struct Case {
  std::string name;
  // Builds the input and the document; returns the step measured, and the bytes it takes in.
  std::function<std::pair<std::function<std::string(CoeditDoc&)>, std::uint64_t>(CoeditDoc&)> setup;
};

void run(const Case& c) {
  const pid_t pid = fork();
  if (pid != 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    return;
  }
  CoeditDoc doc;
  auto [step, input] = c.setup(doc);
  malloc_trim(0);  // what the set-up freed is not there for the step to reuse unseen
  const std::uint64_t before = status_bytes("VmRSS");
  reset_peak();
  const auto start = std::chrono::steady_clock::now();
  const std::string outcome = step(doc);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const std::uint64_t peak = status_bytes("VmHWM");
  malloc_trim(0);  // what was freed is not counted as kept
  const std::uint64_t after = status_bytes("VmRSS");
  const std::uint64_t above = peak > before ? peak - before : 0;
  std::printf(
      "{\"case\": \"%s\", \"input_bytes\": %llu, \"peak_bytes\": %llu, \"kept_bytes\": %lld, "
      "\"peak_per_input\": %.1f, \"held_bytes\": %llu, \"held_memory\": %llu, \"step_ms\": %.1f, "
      "\"outcome\": \"%s\"}\n",
      c.name.c_str(), static_cast<unsigned long long>(input),
      static_cast<unsigned long long>(above),
      static_cast<long long>(after) - static_cast<long long>(before),
      input ? double(above) / double(input) : 0.0,
      static_cast<unsigned long long>(doc.doc().held_bytes()),
      static_cast<unsigned long long>(doc.doc().held_memory()), ms, outcome.c_str());
  std::fflush(stdout);
  _exit(0);
}

std::string sync(CoeditDoc& doc, const crdt::Bytes& payload) {
  auto r = doc.handle_sync(kClient, payload);
  return r.ok() ? "taken" : "refused: " + r.error().text();
}

// A step that sends payloads in turn; its outcome says how many were taken before one was not.
std::function<std::string(CoeditDoc&)> taken_until_refused(std::vector<crdt::Bytes> payloads) {
  return [payloads = std::move(payloads)](CoeditDoc& d) {
    int taken = 0;
    for (const auto& p : payloads) {
      std::string s = sync(d, p);
      if (s != "taken") return std::to_string(taken) + " taken, then " + s;
      ++taken;
    }
    return std::string("taken");
  };
}

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"50,000 small ints in one update", [](CoeditDoc&) {
                   Client c(11);
                   c.push(50'000, 10);
                   crdt::Bytes p = c.take();
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  out.push_back({"embed of 10,000 digits", [](CoeditDoc&) {
                   Client c(12);
                   std::vector<crdt::Any> digits;
                   for (int i = 0; i < 10'000; ++i)
                     digits.push_back(crdt::Any::number(i % 10));
                   {
                     crdt::Transaction t(c.doc);
                     (void)c.doc.get_text(kContentName)
                         .insert_embed(t, 0,
                                       crdt::Any::object({{"series", crdt::Any::array(digits)}}));
                   }
                   crdt::Bytes p = c.take();
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  out.push_back({"load: 100,000 small ints pushed a thousand an update", [](CoeditDoc&) {
                   Client c(13);
                   for (int i = 0; i < 100; ++i)
                     c.push(1000, 64);
                   CoeditDoc server;
                   (void)server.handle_sync(kClient, c.take());
                   crdt::Bytes state = server.state_update();
                   return std::pair{[state](CoeditDoc& d) {
                                      auto r = CoeditDoc::load(state);
                                      if (!r.ok()) return "refused: " + r.error().text();
                                      d = std::move(r).value();
                                      return std::string("taken");
                                    },
                                    state.size()};
                 }});
  out.push_back({"load: 16 MB of distinct held senders beside a state", [](CoeditDoc&) {
                   // Each stamp its own (three bytes), each named by one range: what a crafted
                   // held file can ask of a load that holds nothing back.
                   crdt::Encoder enc;
                   const std::uint64_t n = 1'300'000;
                   enc.write_var_uint(n);
                   for (std::uint64_t i = 0; i < n; ++i)
                     enc.write_var_string(std::string{char('a' + i % 26), char('a' + i / 26 % 26),
                                                      char('a' + i / 676 % 26),
                                                      char('a' + i / 17576 % 26)});
                   enc.write_var_uint(n);
                   for (std::uint64_t i = 0; i < n; ++i)
                     for (const std::uint64_t v : {std::uint64_t{1}, i, std::uint64_t{1}, i})
                       enc.write_var_uint(v);
                   crdt::Bytes section = enc.bytes();
                   CoeditDoc server;
                   crdt::Bytes state = server.state_update();
                   return std::pair{[section, state](CoeditDoc& d) {
                                      std::optional<HeldSenders> senders = decode_held(section);
                                      if (!senders) return std::string("no senders");
                                      auto r = CoeditDoc::load(state, *senders);
                                      if (!r.ok()) return "refused: " + r.error().text();
                                      d = std::move(r).value();
                                      return std::string("taken");
                                    },
                                    section.size()};
                 }});
  out.push_back({"170 dense updates in one 1 MB payload", [](CoeditDoc&) {
                   std::vector<crdt::Bytes> parts;
                   for (std::uint64_t k = 0; k < 170; ++k)
                     parts.push_back(message(crdt::testing::gc_structs(1000 + k, 3000)));
                   crdt::Bytes p = cat(parts);
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  out.push_back({"170 text updates in one 1 MB payload", [](CoeditDoc&) {
                   Client c(14);
                   crdt::Text t = c.doc.get_text(kContentName);
                   for (int k = 0; k < 170; ++k) {
                     crdt::Transaction txn(c.doc);
                     (void)t.insert(txn, t.length(), std::string(6000, char('a' + k % 26)));
                   }
                   crdt::Bytes p = c.take();
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  // Honest editing: a client pastes a text, then edits it from top to bottom one update an edit
  // (each splits the text the server holds); the step is the edits, the input their text.
  for (const auto& [mb_, edits_] : {std::pair{2, 500}, std::pair{5, 1000}}) {
    const int mb = mb_, edits = edits_;  // plain names: lambdas capture them
    out.push_back(
        {std::to_string(mb) + " MB text edited top to bottom, " + std::to_string(edits) + " edits",
         [mb, edits](CoeditDoc& d) {
           const std::size_t size = std::size_t(mb) << 20;
           Client c(16);
           crdt::Text t = c.doc.get_text(kContentName);
           std::string text;
           for (std::size_t i = 0; text.size() < size; ++i)
             text += "line " + std::to_string(i) + " of the shared text\n";
           {
             crdt::Transaction txn(c.doc);
             (void)t.insert(txn, 0, text);
           }
           (void)sync(d, c.take());
           std::vector<crdt::Bytes> payloads;
           for (int k = 0; k < edits; ++k) {
             {
               crdt::Transaction txn(c.doc);
               (void)t.insert(txn, std::uint64_t(k) * (size / std::size_t(edits)), "x");
             }
             payloads.push_back(c.take());
           }
           return std::pair{taken_until_refused(std::move(payloads)), std::uint64_t(size)};
         }});
  }
  // Two peers: one edits a pasted text from top to bottom while its author types at its end, one
  // character after each edit (each keystroke joins the piece the last edit split off).
  out.push_back({"2 MB text, 500 edits while its author types at the end", [](CoeditDoc& d) {
                   const std::size_t size = std::size_t(2) << 20;
                   const int edits = 500;
                   Client author(16), editor(17);
                   crdt::Text at = author.doc.get_text(kContentName);
                   crdt::Text et = editor.doc.get_text(kContentName);
                   std::string text;
                   for (std::size_t i = 0; text.size() < size; ++i)
                     text += "line " + std::to_string(i) + " of the shared text\n";
                   {
                     crdt::Transaction txn(author.doc);
                     (void)at.insert(txn, 0, text);
                   }
                   (void)editor.doc.apply_update(author.doc.encode_state_as_update());
                   (void)sync(d, author.take());
                   std::vector<crdt::Bytes> payloads;
                   for (int k = 0; k < edits; ++k) {
                     {
                       crdt::Transaction txn(editor.doc);
                       (void)et.insert(txn, std::uint64_t(k) * (size / std::size_t(edits)), "x");
                     }
                     (void)author.doc.apply_update(editor.updates.back());
                     payloads.push_back(editor.take());
                     {
                       crdt::Transaction txn(author.doc);
                       (void)at.insert(txn, at.length(), "y");
                     }
                     (void)editor.doc.apply_update(author.updates.back());
                     payloads.push_back(author.take());
                   }
                   return std::pair{taken_until_refused(std::move(payloads)), std::uint64_t(size)};
                 }});
  // An outside write reconciled: one line in `every` changed over a text of `mb` MB.
  for (const auto& [mb_, every_] :
       {std::pair{1, 50}, std::pair{2, 50}, std::pair{5, 50}, std::pair{1, 10}}) {
    const int mb = mb_, every = every_;  // plain names: lambdas capture them
    out.push_back(
        {"reconcile " + std::to_string(mb) + " MB, one line in " + std::to_string(every) +
             " changed",
         [mb, every](CoeditDoc& d) {
           const std::size_t size = std::size_t(mb) << 20;
           std::string text, target;
           for (int i = 0; text.size() < size; ++i) {
             const std::string line = "line " + std::to_string(i) + " of the text\n";
             text += line;
             target += i % every == every - 1 ? "changed " + line : line;
           }
           auto r = CoeditDoc::from_blamed(text, std::vector<AuthorSpan>{{1, 0, text.size()}});
           if (r.ok()) d = std::move(r).value();
           return std::pair{[target](CoeditDoc& doc) {
                              auto t = doc.reconcile_with(
                                  target, std::vector<AuthorSpan>{{2, 0, target.size()}});
                              if (!t.ok()) return "refused: " + t.error().text();
                              return std::string(doc.text() == target ? "taken" : "wrong");
                            },
                            std::uint64_t(size)};
         }});
  }
  out.push_back({"held: 12.6 MB of small ints waiting for a missing item", [](CoeditDoc&) {
                   Client c(15);
                   c.push(1, 10);
                   c.take();  // withheld: everything after it waits for it
                   std::vector<crdt::Bytes> payloads;
                   std::uint64_t total = 0;
                   while (total < 12'600'000) {
                     c.push(500'000, 64);
                     payloads.push_back(c.take());
                     total += payloads.back().size();
                   }
                   return std::pair{[payloads](CoeditDoc& d) {
                                      for (const auto& p : payloads) {
                                        std::string s = sync(d, p);
                                        if (s != "taken") return s;
                                      }
                                      return std::string("taken");
                                    },
                                    total};
                 }});
  out.push_back({"held: dense structs until refused", [](CoeditDoc&) {
                   std::vector<crdt::Bytes> payloads;
                   std::uint64_t total = 0;
                   std::uint64_t clock = 0;
                   for (int m = 0; m < 24; ++m) {
                     payloads.push_back(
                         message(crdt::testing::strings_after_missing(&clock, 60'000, "0")));
                     total += payloads.back().size();
                   }
                   return std::pair{taken_until_refused(std::move(payloads)), total};
                 }});
  out.push_back({"held: 1,000 far-future structs a message, a client each", [](CoeditDoc&) {
                   std::vector<crdt::Bytes> payloads;
                   std::uint64_t total = 0;
                   for (std::uint64_t m = 0; m < 16; ++m) {
                     payloads.push_back(
                         message(crdt::testing::far_future_structs(1000 + m * 1'000, 1'000)));
                     total += payloads.back().size();
                   }
                   return std::pair{taken_until_refused(std::move(payloads)), total};
                 }});
  // What one payload makes the server build: a 1,200-byte payload of 300 step 1 messages
  // against a 1 MB document, and 2,000 one-character updates into a document with 20,000 deleted
  // ranges. The outcome tells the bytes of reply and broadcast.
  auto built = [](CoeditDoc& d, const crdt::Bytes& p) {
    auto r = d.handle_sync(kClient, p);
    if (!r.ok()) return "refused: " + r.error().text();
    return std::to_string(r->reply.size() + r->broadcast.size()) + " bytes built";
  };
  out.push_back({"300 step 1 messages against a 1 MB document", [built](CoeditDoc& d) {
                   (void)d.insert(kClient, 0, std::string(1 << 20, 'x'));
                   crdt::Bytes p;
                   for (int i = 0; i < 300; ++i)
                     p = cat({p, crdt::encode_sync_message(
                                     crdt::SyncMessage::step1(crdt::encode_state_vector({})))});
                   return std::pair{[p, built](CoeditDoc& doc) { return built(doc, p); }, p.size()};
                 }});
  out.push_back({"2,000 keystrokes in one payload, 20,000 deleted ranges", [built](CoeditDoc& d) {
                   (void)d.insert(kClient, 0, std::string(60'000, 'x'));
                   Client c(16);
                   (void)c.doc.apply_update(d.state_update());
                   c.updates.clear();
                   crdt::Text t = c.doc.get_text(kContentName);
                   {
                     crdt::Transaction txn(c.doc);
                     for (std::uint64_t i = 0; i < 20'000; ++i)
                       (void)t.remove_range(txn, i * 2, 1);
                   }
                   (void)d.handle_sync(kClient, c.take());
                   for (std::uint64_t i = 0; i < 2000; ++i) {
                     crdt::Transaction txn(c.doc);
                     (void)t.insert(txn, i * 10, "k");
                   }
                   const crdt::Bytes p = c.take();
                   return std::pair{[p, built](CoeditDoc& doc) { return built(doc, p); }, p.size()};
                 }});
  const struct {
    const char* name;
    std::size_t n;
    crdt::TypeKind kind;
    bool keyed;
  } empties[] = {
      {"10,000 empty maps in one update", 10'000, crdt::TypeKind::Map, false},
      {"10,000 empty arrays in one update", 10'000, crdt::TypeKind::Array, false},
      {"a map of 100,000 empty maps in one update", 100'000, crdt::TypeKind::Map, true},
  };
  for (const auto& e : empties) {
    out.push_back({e.name, [e](CoeditDoc&) {
                     Client c(3'000'000'016);  // a 32-bit id, as yjs draws
                     c.empty_types(e.n, e.kind, e.keyed);
                     crdt::Bytes p = c.take();
                     return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                   }});
  }
  out.push_back({"100,000 ints in one update", [](CoeditDoc&) {
                   Client c(17);
                   c.push(100'000, 1 << 20);
                   crdt::Bytes p = c.take();
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  out.push_back({"a 2 MB paste", [](CoeditDoc&) {
                   Client c(18);
                   {
                     crdt::Transaction t(c.doc);
                     std::string text;
                     for (int i = 0; text.size() < 2'000'000; ++i)
                       text += "line " + std::to_string(i) + " of the pasted text\n";
                     (void)c.doc.get_text(kContentName).insert(t, 0, text);
                   }
                   crdt::Bytes p = c.take();
                   return std::pair{[p](CoeditDoc& d) { return sync(d, p); }, p.size()};
                 }});
  // A local check, not for every run (about 1.5 GB): three ~95 MB updates grow the state past
  // what a stored state may hold; what the document takes must load again.
  out.push_back({"local: three 95 MB updates, then reload", [](CoeditDoc&) {
                   return std::pair{[](CoeditDoc& d) {
                                      std::string seen;
                                      for (int k = 0; k < 3; ++k) {
                                        Client c(20 + std::uint64_t(k));
                                        {
                                          crdt::Transaction t(c.doc);
                                          (void)c.doc.get_text(kContentName)
                                              .insert(t, 0, std::string(95'000'000, 'a' + k));
                                        }
                                        seen += sync(d, c.take()) + "; ";
                                      }
                                      auto r = CoeditDoc::load(d.state_update());
                                      return seen + "reload: " +
                                             (r.ok() ? "taken" : "refused: " + r.error().text());
                                    },
                                    std::uint64_t{285'000'000}};
                 }});
  // A local check (about 2.5 GB): a document past the floor of the stored-state memory bound (a
  // client with a small id typed four and a half million characters backwards) takes keystrokes
  // at the cost of what they add; the outcome gives the time per keystroke.
  out.push_back({"local: keystrokes in a document past 1 GiB in memory", [](CoeditDoc& doc) {
                   {
                     Client c(7);
                     crdt::Text text = c.doc.get_text(kContentName);
                     for (int i = 0; i < 4'500'000; ++i) {
                       crdt::Transaction t(c.doc);
                       (void)text.insert(t, 0, "a");
                     }
                     (void)doc.apply_update(c.doc.encode_state_as_update());
                   }
                   Client typist(8);
                   crdt::Text other = typist.doc.get_text("other");
                   std::vector<crdt::Bytes> keys;
                   for (int i = 0; i < 20; ++i) {
                     {
                       crdt::Transaction t(typist.doc);
                       (void)other.insert(t, std::uint64_t(i), "k");
                     }
                     keys.push_back(typist.take());
                   }
                   return std::pair{[keys](CoeditDoc& d) {
                                      (void)sync(d, keys.front());  // the first measures
                                      const auto t0 = std::chrono::steady_clock::now();
                                      std::string seen = "taken";
                                      for (std::size_t i = 1; i < keys.size(); ++i)
                                        if (std::string r = sync(d, keys[i]); r != "taken")
                                          seen = r;
                                      const std::chrono::duration<double, std::milli> ms =
                                          std::chrono::steady_clock::now() - t0;
                                      return seen + ", " +
                                             std::to_string(ms.count() / double(keys.size() - 1)) +
                                             " ms per keystroke";
                                    },
                                    std::uint64_t{keys.size()}};
                 }});
  return out;
}

}  // namespace
}  // namespace vantrel::coedit

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  for (const auto& c : vantrel::coedit::cases()) {
    // Local checks run only when asked for by name.
    if (only.empty() ? c.name.starts_with("local:") : c.name.find(only) == std::string::npos)
      continue;
    vantrel::coedit::run(c);
  }
  return 0;
}
