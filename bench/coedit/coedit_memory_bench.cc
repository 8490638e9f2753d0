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
  explicit Client(std::uint64_t id) : doc(crdt::DocOptions{id, crdt::OffsetKind::Utf16, true}) {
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
  for (auto [mb, edits] : {std::pair{2, 500}, std::pair{5, 1000}}) {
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
           return std::pair{[payloads](CoeditDoc& doc) {
                              for (const auto& p : payloads) {
                                std::string s = sync(doc, p);
                                if (s != "taken") return s;
                              }
                              return std::string("taken");
                            },
                            std::uint64_t(size)};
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
                   return std::pair{[payloads](CoeditDoc& doc) {
                                      for (const auto& p : payloads) {
                                        std::string s = sync(doc, p);
                                        if (s != "taken") return s;
                                      }
                                      return std::string("taken");
                                    },
                                    std::uint64_t(size)};
                 }});
  // An outside write reconciled: one line in `every` changed over a text of `mb` MB.
  for (auto [mb, every] :
       {std::pair{1, 50}, std::pair{2, 50}, std::pair{5, 50}, std::pair{1, 10}}) {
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
                   for (int m = 0; m < 14; ++m) {
                     payloads.push_back(
                         message(crdt::testing::strings_after_missing(&clock, 60'000)));
                     total += payloads.back().size();
                   }
                   return std::pair{[payloads](CoeditDoc& d) {
                                      int taken = 0;
                                      for (const auto& p : payloads) {
                                        std::string s = sync(d, p);
                                        if (s != "taken")
                                          return std::to_string(taken) + " taken, then " + s;
                                        ++taken;
                                      }
                                      return std::string("taken");
                                    },
                                    total};
                 }});
  return out;
}

}  // namespace
}  // namespace vantrel::coedit

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  for (const auto& c : vantrel::coedit::cases())
    if (only.empty() || c.name.find(only) != std::string::npos) vantrel::coedit::run(c);
  return 0;
}
