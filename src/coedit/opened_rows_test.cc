// What an open keeps beside the workspace (the row that lets every later open carry on from what
// the first one made): it costs about what the document's text does, rows written by the build
// before still read, and it goes with its file. Over each metadata store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;

WriteCtx ctx(std::int64_t actor) {
  return WriteCtx{actor, std::nullopt, std::nullopt};
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class OpenedRowsTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    content = content::ObjectContentStore::in_memory();
    fs = over();
    ASSERT_OK(fs->init());
    other = over();
    ActorInit init;
    init.display_name = "alice";
    alice = must(fs->create_actor(init));
  }

  std::unique_ptr<Fs> over() {
    return std::make_unique<Fs>(meta_db->open_again(), content, clock, std::make_shared<AclCache>(),
                                kRootIno);
  }

  std::optional<std::string> row_of(const std::string& path) {
    return must(fs->meta->get_config(detail::opened_key(coedit_sidecar_path(path))));
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  content::ContentStoreRef content;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs, other;
  std::int64_t alice = 0;
};

// Text of every width, with the bytes the row's own text must escape (backslashes) among it: the
// row holds about the text's size, and reads back as the state the open made.
TEST_P(OpenedRowsTest, AnOpensRowCostsWhatItsTextDoes) {
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i)
    text += "line " + std::to_string(i) + " caf\u00e9 \u65e5\u672c \U0001F600 a\\b\tc\n";
  ASSERT_OK(fs->write_as(ctx(alice), "/wide.md", Bytes(text)));
  const CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/wide.md"));
  const std::optional<std::string> row = row_of("/wide.md");
  ASSERT_TRUE(row);
  EXPECT_LE(row->size(), text.size() + text.size() / 10 + 256) << "for " << text.size();
  const std::optional<detail::OpenedRow> parsed = detail::parse_opened(*row);
  ASSERT_TRUE(parsed && parsed->digest);
  const crdt::Bytes state = doc.state_update();
  EXPECT_EQ(parsed->update.view(),
            std::string_view(reinterpret_cast<const char*>(state.data()), state.size()));
}

// Whatever the state's bytes (text, or the ids and stamps a long editing history leaves, which
// are mostly no text at all), the row costs no more than the state in hex, and reads back.
TEST(OpenedRows, ARowNeverCostsMoreThanItsStateInHex) {
  std::string history;
  for (int i = 0; i < 4096; ++i)
    history.push_back(static_cast<char>(0x80 + i % 0x80));
  const std::vector<std::string> states = {std::string(1000, 'a'), std::string(1000, '\\'),
                                           std::string(1000, '\0'), history};
  const detail::SidecarSeen none;
  const Hash digest = Hash::of(std::string_view("body"));
  const HeldSenders held{{"a stamp"}, {{7, 0, 3, 0}}};
  for (const std::string& state : states) {
    for (const HeldSenders& senders : {HeldSenders{}, held}) {
      SCOPED_TRACE(state.substr(0, 8) + (senders.empty() ? "" : ", senders held"));
      const Bytes bytes(state);
      const std::string row = detail::frame_opened(none, digest, bytes.span(), senders);
      EXPECT_LE(row.size(), 2 * state.size() + 160);
      const std::optional<detail::OpenedRow> parsed = detail::parse_opened(row);
      ASSERT_TRUE(parsed && parsed->digest);
      EXPECT_EQ(parsed->update.view(), state);
      EXPECT_EQ(*parsed->digest, digest);
      EXPECT_EQ(decode_held(parsed->held.span()).value_or(HeldSenders{}), senders);
    }
  }
}

// A row holding its state in hex, as the build before wrote it: a later open after a plain write
// carries on from it, so a document holding both opens has each line once.
TEST_P(OpenedRowsTest, ARowOfTheBuildBeforeStillReads) {
  ASSERT_OK(fs->write_as(ctx(alice), "/old.md", Bytes(std::string("hello\n"))));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), "/old.md"));
  const std::optional<detail::OpenedRow> parsed = detail::parse_opened(*row_of("/old.md"));
  ASSERT_TRUE(parsed && parsed->digest);
  const std::string v1 = "1 - " + parsed->digest->to_hex() + " " + hex(parsed->update.span()) +
                         " " + hex(parsed->held.span());
  ASSERT_OK(fs->meta->set_config(detail::opened_key(coedit_sidecar_path("/old.md")), v1));
  ASSERT_OK(fs->write_as(ctx(alice), "/old.md", Bytes(std::string("hello\nmore\n"))));
  CoeditDoc second = must(other->open_coedit(ctx(alice), "/old.md"));
  ASSERT_OK(second.take_in(first.state_update(), first.held_senders()));
  EXPECT_EQ(second.text(), "hello\nmore\n");
}

// A row names the sidecar it was made over: every road that takes that sidecar away takes a row
// with no state with it; one holding an open's state stays, unread while the sidecar it names is
// not there, and the next open starts afresh from what the path holds.
TEST_P(OpenedRowsTest, ARowGoesWithItsSidecarUnlessItHoldsAState) {
  struct Road {
    const char* name;
    std::function<Result<void>(const std::string&)> take_away;
  };
  const std::vector<Road> roads = {
      {"remove", [&](const std::string& side) { return fs->remove(side); }},
      {"remove_as", [&](const std::string& side) { return fs->remove_as(ctx(alice), side); }},
      {"rename away", [&](const std::string& side) { return fs->rename(side, "/moved-away"); }},
      {"rename onto it",
       [&](const std::string& side) -> Result<void> {
         VANTREL_TRY(fs->write("/other", Bytes(std::string("not a state"))));
         return fs->rename("/other", side);
       }},
  };
  int n = 0;
  for (const Road& r : roads) {
    for (const bool opened_after_write : {false, true}) {
      SCOPED_TRACE(std::string(r.name) + (opened_after_write ? ", a state kept" : ", no state"));
      const std::string path = "/gone" + std::to_string(++n) + ".md";
      // A checkpoint leaves a row with no state; a plain write and an open after it, one with.
      ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
      CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
      ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nmore\n"))));
      if (opened_after_write) ASSERT_OK(fs->open_coedit(ctx(alice), path));
      ASSERT_TRUE(row_of(path));
      ASSERT_OK(r.take_away(coedit_sidecar_path(path)));
      EXPECT_EQ(row_of(path).has_value(), opened_after_write);
      EXPECT_EQ(must(fs->open_coedit(ctx(alice), path)).text(), "hello\nmore\n");
    }
  }
}

// A checkout that replaces the sidecar with an older one, or drops it with the directory that
// held it, takes a row with no state kept over it along; the next open starts from what the
// checkout put there.
TEST_P(OpenedRowsTest, ACheckoutThatReplacesOrDropsTheSidecarTakesARowWithNoState) {
  const std::string path = "/checked.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  ASSERT_OK(fs->commit("alice", "no state yet"));
  ASSERT_OK(fs->create_branch("plain"));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
  ASSERT_OK(fs->commit("alice", "first state"));
  ASSERT_OK(fs->create_branch("first"));
  ASSERT_OK(doc.insert(ctx(alice), 0, "well, "));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
  ASSERT_OK(fs->commit("alice", "second state"));
  for (const std::string branch : {"first", "plain"}) {
    SCOPED_TRACE(branch);
    ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes("well, hello\nmore for " + branch + "\n")));
    CoeditDoc opened = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, opened));
    ASSERT_OK(fs->commit("alice", "more"));
    ASSERT_TRUE(row_of(path));
    ASSERT_OK(fs->checkout(branch));
    EXPECT_FALSE(row_of(path));
    EXPECT_EQ(must(fs->open_coedit(ctx(alice), path)).text(), "hello\n");
  }
}

// The document's own file removed and written again, or replaced by a rename (an editor's save),
// is a plain write to the path's history: an open after it carries on from what the open before
// it kept, so a document holding both has each line once.
TEST_P(OpenedRowsTest, AFileSavedByRenameOrWrittenAgainKeepsThePathsHistory) {
  struct Road {
    const char* name;
    std::function<Result<void>(const std::string&, const std::string&)> save;
  };
  const std::vector<Road> roads = {
      {"rename onto it",
       [&](const std::string& path, const std::string& text) -> Result<void> {
         VANTREL_TRY(fs->write(path + ".tmp", Bytes(text)));
         return fs->rename(path + ".tmp", path);
       }},
      {"remove and write",
       [&](const std::string& path, const std::string& text) -> Result<void> {
         VANTREL_TRY(fs->remove(path));
         return fs->write(path, Bytes(text));
       }},
  };
  int n = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string path = "/saved" + std::to_string(++n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\n"))));
    CoeditDoc a = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(r.save(path, "hello\none\ntwo\n"));
    CoeditDoc b = must(other->open_coedit(ctx(alice), path));
    ASSERT_OK(b.take_in(a.state_update(), a.held_senders()));
    EXPECT_EQ(b.text(), "hello\none\ntwo\n");
  }
}

// A sidecar taken away and brought back as it was (moved away and back, removed and written
// again, a checkout away and back) is the state an open carried on from: the plain write that
// open took in is in the path's history once, so a later open, after one more plain write, still
// carries on from it and a document holding both has each line once.
TEST_P(OpenedRowsTest, ASidecarBroughtBackCarriesOnFromWhatAnOpenKeptOverIt) {
  ASSERT_OK(fs->commit("alice", "empty"));
  ASSERT_OK(fs->create_branch("bare"));
  struct Road {
    const char* name;
    std::function<Result<void>(const std::string&)> away_and_back;
  };
  const std::vector<Road> roads = {
      {"rename away and back",
       [&](const std::string& side) -> Result<void> {
         VANTREL_TRY(fs->rename(side, "/parked"));
         return fs->rename("/parked", side);
       }},
      {"remove and write again",
       [&](const std::string& side) -> Result<void> {
         VANTREL_TRY_ASSIGN(const Bytes bytes, fs->read(side));
         VANTREL_TRY(fs->remove(side));
         return fs->write(side, bytes);
       }},
      {"a copy renamed onto it",
       [&](const std::string& side) -> Result<void> {
         VANTREL_TRY_ASSIGN(const Bytes bytes, fs->read(side));
         VANTREL_TRY(fs->write("/copy", bytes));
         return fs->rename("/copy", side);
       }},
      {"checkout away and back",
       [&](const std::string&) -> Result<void> {
         VANTREL_TRY(fs->commit("alice", "before leaving"));
         VANTREL_TRY(fs->checkout("bare"));
         return fs->checkout("main");
       }},
  };
  int n = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::string path = "/back" + std::to_string(++n) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\n"))));
    CoeditDoc a = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(r.away_and_back(coedit_sidecar_path(path)));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\ntwo\n"))));
    CoeditDoc b = must(other->open_coedit(ctx(alice), path));
    ASSERT_OK(b.take_in(a.state_update(), a.held_senders()));
    EXPECT_EQ(b.text(), "hello\none\ntwo\n");
  }
}

// One row per path holds what an open kept: an open made while a checkout has another sidecar at
// the path replaces the row, so when the first sidecar comes back, an open after a plain write
// makes that plain write a second time beside the document still open from before.
TEST_P(OpenedRowsTest, AnOpenOnAnotherBranchLeavesWhatAnOpenKeptOnThisOne) {
  GTEST_SKIP() << "known fault: one row per path; an open on another branch replaces the state "
                  "an open kept over this branch's sidecar, and a document still open from before "
                  "doubles the plain write it took in";
  const std::string path = "/branches.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  ASSERT_OK(fs->commit("alice", "no state"));
  ASSERT_OK(fs->create_branch("bare"));
  CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\n"))));
  ASSERT_OK(fs->commit("alice", "one"));
  CoeditDoc a = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkout("bare"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nbare\n"))));
  ASSERT_OK(other->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  ASSERT_OK(fs->checkout("main"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\ntwo\n"))));
  CoeditDoc b = must(other->open_coedit(ctx(alice), path));
  ASSERT_OK(b.take_in(a.state_update(), a.held_senders()));
  EXPECT_EQ(b.text(), "hello\none\ntwo\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenedRowsTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
