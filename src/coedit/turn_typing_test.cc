// Typists taking turns at the end of the text: every keystroke follows another typist's stamped
// text, so the server formats each one, and what those formats leave behind the last character
// (formats, and the ones cleaned away) piles up at the end as the session goes on. A keystroke
// walks what lies near it, never that pile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/test_client.h"
#include "platform/crdt/sync.h"

namespace vantrel::coedit {
namespace {

using testing::Client;

const WriteCtx kTypists[] = {
    {3, std::nullopt, std::nullopt}, {5, 8, std::nullopt}, {6, std::nullopt, std::nullopt}};

struct Turns {
  const char* name;
  int typists;
  std::string typed;  // each keystroke's text
  int workers;        // typist i sends to worker i % workers, the others take it relayed
};

// The most items one keystroke had the text operations of any worker step over, among the
// keystrokes [from, to) of a session where the typists append in turns.
struct Walks {
  std::uint64_t early = 0, late = 0;
};

Walks append_in_turns(const Turns& turns, int keys) {
  std::vector<std::unique_ptr<CoeditDoc>> workers;
  workers.push_back(std::make_unique<CoeditDoc>());
  EXPECT_TRUE(workers[0]->insert(kTypists[0], 0, "a short file\n").ok());
  for (int w = 1; w < turns.workers; ++w)
    workers.push_back(
        std::make_unique<CoeditDoc>(CoeditDoc::load(workers[0]->state_update()).value()));
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < turns.typists; ++i)
    clients.push_back(std::make_unique<Client>(*workers[i % turns.workers]));
  Walks out;
  for (int k = 0; k < keys; ++k) {
    const int i = k % turns.typists;
    Client& c = *clients[i];
    CoeditDoc& home = *workers[i % turns.workers];
    c.insert(c.text().length(), turns.typed);
    std::uint64_t steps_before = 0;
    for (const auto& w : workers)
      steps_before += w->doc().index_steps();
    auto r = home.handle_sync(kTypists[i],
                              crdt::encode_sync_message(crdt::SyncMessage::update(c.update())));
    EXPECT_TRUE(r.ok()) << r.error().text();
    if (!r.ok()) return out;
    for (const auto& w : workers)
      if (w.get() != &home) {
        auto repair = w->apply_relayed(r->broadcast);
        EXPECT_TRUE(repair.ok()) << repair.error().text();
        EXPECT_TRUE(repair.ok() && repair->empty());
      }
    std::uint64_t steps = 0;
    for (const auto& w : workers)
      steps += w->doc().index_steps();
    steps -= steps_before;
    if (k >= 40 && k < 80) out.early = std::max(out.early, steps);
    if (k >= keys - 40) out.late = std::max(out.late, steps);
    for (int j = 0; j < turns.typists; ++j)
      clients[j]->receive(workers[j % turns.workers]->state_update());
  }
  const std::string text = workers[0]->text();
  for (const auto& w : workers)
    EXPECT_EQ(w->text(), text);
  for (const auto& c : clients)
    EXPECT_EQ(c->text().to_string(), text);
  std::string expected = "a short file\n";
  for (int k = 0; k < keys; ++k)
    expected += turns.typed;
  EXPECT_EQ(text, expected);
  return out;
}

TEST(TurnTypingTest, AppendingInTurnsWalksAsMuchLateAsEarly) {
  const std::string line = "a line typed at the end 1\n";
  const Turns cases[] = {
      {"two typists, a character each", 2, "x", 1},
      {"two typists, a line each", 2, line, 1},
      {"three typists, a character each", 3, "x", 1},
      {"two typists on two workers, a character each", 2, "x", 2},
      {"three typists on two workers, a line each", 3, line, 2},
  };
  for (const Turns& turns : cases) {
    SCOPED_TRACE(turns.name);
    const Walks w = append_in_turns(turns, 600);
    EXPECT_GT(w.early, 0u);
    EXPECT_LE(w.late, 2 * w.early + 16) << "early " << w.early;
  }
}

}  // namespace
}  // namespace vantrel::coedit
