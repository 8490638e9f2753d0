// Steps one worker took while two worker processes relayed a document (testdata/relay_*.txt):
// its client's updates and the other worker's frames with their places, replayed on a document
// made as that worker's was, under its client id. What the letters of its own client read at the
// end is their typist's, whatever stale stamps the other worker's frames put in front of them.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "coedit/coedit.h"
#include "platform/crdt/test_util.h"

namespace vantrel::coedit {
namespace {

struct Replayed {
  std::string text;
  std::vector<AuthorSpan> runs;
  std::int64_t typist = 0;
  char letter = 0;
};

Replayed replay(const std::string& name) {
  std::ifstream in(std::string(VANTREL_SOURCE_ROOT) + "/src/coedit/testdata/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::optional<CoeditDoc> doc;
  std::uint64_t server = 0;
  Replayed out;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "server") {
      fields >> server;
    } else if (kind == "typist") {
      fields >> out.typist >> out.letter;
    } else if (kind == "open") {
      std::string state;
      fields >> state;
      Result<CoeditDoc> loaded = CoeditDoc::load(crdt::testing::unhex(state));
      EXPECT_TRUE(loaded.ok());
      if (!loaded.ok()) return out;
      doc.emplace(std::move(*loaded));
      doc->doc().set_client_id(server);
    } else if (kind == "up") {
      std::string frame;
      fields >> frame;
      EXPECT_TRUE(doc->handle_sync(WriteCtx{out.typist, std::nullopt, std::nullopt},
                                   crdt::testing::unhex(frame))
                      .ok());
    } else if (kind == "relayed") {
      RelayPlace place;
      std::int64_t applied = 0;
      std::string frame;
      fields >> place.seq >> place.origin >> applied >> frame;
      if (applied >= 0) place.applied = applied;
      EXPECT_TRUE(doc->apply_relayed(crdt::testing::unhex(frame), &place).ok());
    }
  }
  const Snapshot s = doc->snapshot();
  out.text = s.text;
  out.runs = s.runs;
  return out;
}

class RelayReplayTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RelayReplayTest, TypedLettersKeepTheirTypist) {
  const Replayed r = replay(GetParam());
  ASSERT_NE(r.typist, 0);
  std::string wrong;
  std::uint64_t at = 0;
  for (const AuthorSpan& run : r.runs) {
    for (std::uint64_t i = at; i < at + run.len; ++i)
      if (r.text[i] == r.letter && run.actor != r.typist)
        wrong += std::to_string(i) + ":" + std::to_string(run.actor) + " ";
    at += run.len;
  }
  EXPECT_EQ(wrong, "") << r.text;
}

// "second_stale_stamp": the other worker's repair of an earlier letter puts back, after it, the
// stamp its view had there, in front of letters typed here since, which an earlier frame of that
// worker had moved off their stamp once already. "typed_far_from_stamp": letters typed more than a
// short walk past the stamp they read, across many deleted items. "long_typed_run": a stale stamp
// in front of a run of letters typed here, among deleted ones, longer than a short walk.
INSTANTIATE_TEST_SUITE_P(Captured, RelayReplayTest,
                         ::testing::Values("relay_second_stale_stamp.txt",
                                           "relay_typed_far_from_stamp.txt",
                                           "relay_long_typed_run.txt"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           const std::string n = p.param;
                           return n.substr(6, n.size() - 10);
                         });

}  // namespace
}  // namespace vantrel::coedit
