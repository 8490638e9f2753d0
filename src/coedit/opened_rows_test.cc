// What an open keeps beside the workspace (the row that lets every later open carry on from what
// the first one made): it costs about what the document's text does, rows written by the build
// before still read, and it goes with its file. Over each metadata store.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/stamps.h"
#include "coedit/started_rows.h"
#include "coedit/test_client.h"
#include "coedit/workspace.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"
#include "versioning/refs.h"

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
    hooked = std::make_shared<engine_testing::HookedStore>(meta_db->open_again());
    racer = std::make_unique<Fs>(hooked, content, clock, std::make_shared<AclCache>(), kRootIno);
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
  // A handle whose next transaction runs something on another handle first.
  std::shared_ptr<engine_testing::HookedStore> hooked;
  std::unique_ptr<Fs> racer;
  std::int64_t alice = 0;

  // Every road by which a file's last name goes, each given the path as the file was written.
  struct RemovalRoad {
    const char* name;
    std::function<Result<void>(const std::string&)> remove;
  };
  std::vector<RemovalRoad> removal_roads() {
    return {
        {"remove", [this](const std::string& p) { return fs->remove(p); }},
        {"remove_as", [this](const std::string& p) { return fs->remove_as(ctx(alice), p); }},
        {"unlink by name",
         [this](const std::string& p) { return fs->vfs_unlink(kRootIno, p.substr(1)); }},
        {"remove spelled otherwise", [this](const std::string& p) { return fs->remove("/" + p); }},
    };
  }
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
  const HeldSenders held{{"a stamp"}, {{7, 0, 3, 0}}, {}, {}};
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

// What an open or a load keeps of a file that never had a sidecar is about that file alone: it
// goes when the file's last name is removed, on every road a removal takes, so files made, read
// and removed leave no row behind.
TEST_P(OpenedRowsTest, WhatAnOpenKeptOfAFileGoesWithItsLastName) {
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ActorInit reviewer;
  reviewer.display_name = "bob";
  const std::int64_t bob = must(fs->create_actor(reviewer));
  std::vector<RemovalRoad> roads = removal_roads();
  roads.push_back({"accepted removal", [&](const std::string& p) -> Result<void> {
                     VANTREL_TRY_ASSIGN(const std::int64_t id,
                                        fs->suggest_delete(ctx(alice), p, "drop"));
                     return fs->accept_suggestion(id, ctx(bob));
                   }});
  const std::string body(1800, 'x');
  std::vector<std::string> paths;
  for (int round = 0; round < 48; ++round) {
    const RemovalRoad& r = roads[round % roads.size()];
    SCOPED_TRACE(r.name);
    const std::string path = "/churn" + std::to_string(round) + ".md";
    paths.push_back(path);
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(body + std::to_string(round) + "\n")));
    // Every third open spells the path otherwise: one file, one row, however it is named.
    const std::string spelled = round % 3 == 2 ? "/" + path : path;
    if (round % 2 == 0) {
      ASSERT_OK(fs->open_coedit(ctx(alice), spelled));
    } else {
      ASSERT_OK(fs->load_coedit_as(ctx(alice), spelled));
    }
    ASSERT_TRUE(row_of(path));
    ASSERT_OK(r.remove(path));
  }
  ASSERT_OK(fs->set_trash_retention(3600));
  const std::string trashed = "/trashed.md";
  paths.push_back(trashed);
  ASSERT_OK(fs->write_as(ctx(alice), trashed, Bytes(body)));
  ASSERT_OK(fs->open_coedit(ctx(alice), trashed));
  ASSERT_OK(fs->remove_as(ctx(alice), trashed));
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(row_of(path));
    EXPECT_FALSE(must(fs->meta->get_config(detail::parked_index_key(coedit_sidecar_path(path)))));
  }
  // A name of the file left elsewhere keeps it: the row stays while the file does.
  ASSERT_OK(fs->write_as(ctx(alice), "/kept.md", Bytes(body)));
  ASSERT_OK(fs->open_coedit(ctx(alice), "/kept.md"));
  ASSERT_OK(engine::link(*fs, "/kept.md", "/", "also.md"));
  ASSERT_OK(fs->remove("/kept.md"));
  EXPECT_TRUE(row_of("/kept.md"));
}

// A proposal made over a file that its host removes before review: its base rests on the file's
// text, which the path no longer holds. Its preview and acceptance are refused as for any proposal
// that no longer applies, nothing comes back, and it stays pending, for its reviewer to reject.
TEST_P(OpenedRowsTest, AProposalOverAFileRemovedSinceItsBaseDoesNotApply) {
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ActorInit agent;
  agent.display_name = "bot";
  const std::int64_t bot = must(fs->create_actor(agent));
  ActorInit reviewer;
  reviewer.display_name = "bob";
  const std::int64_t bob = must(fs->create_actor(reviewer));
  auto refused = [&](std::int64_t id, const std::function<Result<void>()>& accept) {
    const std::string does_not_apply = fmt("suggestion #{} does not apply to this document", id);
    const Suggestion s = must(fs->get_suggestion(id)).value();
    const Result<SuggestionTexts> texts = fs->suggestion_texts(s);
    EXPECT_EQ(texts.ok() ? "ok" : texts.error().text(), does_not_apply);
    const Result<void> accepted = accept();
    EXPECT_EQ(accepted.ok() ? "ok" : accepted.error().text(), does_not_apply);
    EXPECT_FALSE(fs->stat(s.path).ok());
    EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Pending);
    ASSERT_OK(fs->reject_suggestion(id, ctx(bob)));
  };
  {
    SCOPED_TRACE("flat");
    ASSERT_OK(fs->write_as(ctx(alice), "/f0.txt", Bytes(std::string(1800, 'x') + "\n")));
    CoeditDoc mine = must(fs->load_coedit_as(ctx(bot), "/f0.txt"));
    ASSERT_OK(mine.insert(ctx(bot), 0, "hi "));
    const std::int64_t id = must(fs->suggest_coedit(ctx(bot), "/f0.txt", mine, std::nullopt));
    ASSERT_OK(fs->remove_as(ctx(alice), "/f0.txt"));
    refused(id, [&] { return fs->accept_suggestion(id, ctx(bob)); });
  }
  {
    SCOPED_TRACE("tree");
    const Bytes hello(std::string("<p>hello</p>"));
    ASSERT_OK(fs->write_as(ctx(alice), "/doc.xml", hello));
    CoeditTreeDoc live = must(fs->load_coedit_tree_as(ctx(alice), "/doc.xml", "content"));
    const std::string typed = must(live.append_text(ctx(alice), "p", "hello"));
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), "/doc.xml", live, hello,
                                         std::vector<TreeSpan>{{3, 8, typed}}));
    CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bot), "/doc.xml", "content"));
    const std::string node = must(mine.append_text(ctx(bot), "p", "bot"));
    const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bot), "/doc.xml", mine, std::nullopt));
    ASSERT_OK(fs->remove_as(ctx(alice), "/doc.xml"));
    const std::vector<TreeSpan> spans = {{3, 8, typed}, {15, 18, node}};
    refused(id, [&] {
      return fs->accept_coedit_tree_suggestion(ctx(bob), id, mine,
                                               Bytes(std::string("<p>hello</p><p>bot</p>")), spans);
    });
  }
  // A proposal of a file that did not exist at its base still creates it.
  CoeditDoc fresh = must(fs->load_coedit_as(ctx(bot), "/new.txt"));
  ASSERT_OK(fresh.insert(ctx(bot), 0, "new"));
  const std::int64_t id = must(fs->suggest_coedit(ctx(bot), "/new.txt", fresh, std::nullopt));
  ASSERT_OK(fs->accept_suggestion(id, ctx(bob)));
  EXPECT_EQ(must(fs->read("/new.txt")).view(), "new");
}

// Short editor sessions in one room, each typing a letter that lands and deleting it before the
// next checkpoint: a client whose text is all gone leaves no row about who started it, so the
// rows stay as few as the clients the document still holds text of. The one left alive keeps its.
TEST_P(OpenedRowsTest, ClientsWhoseTextIsGoneLeaveNoStartedRows) {
  const std::string path = "/room.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string())));
  CoeditDoc room = must(fs->open_coedit(ctx(alice), path));
  std::vector<std::uint64_t> clients;
  for (int session = 0; session < 12; ++session) {
    testing::Client c(room);
    clients.push_back(c.doc.client_id());
    c.insert(0, "x");
    ASSERT_OK(room.apply_update_as(ctx(alice), c.update()));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, room));
    ASSERT_TRUE(must(detail::started_of(*fs, path, clients.back())));
    if (session + 1 == 12) break;
    c.remove(0, 1);
    ASSERT_OK(room.apply_update_as(ctx(alice), c.update()));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, room));
  }
  EXPECT_EQ(room.text(), "x");
  for (std::size_t i = 0; i < clients.size(); ++i)
    EXPECT_EQ(must(detail::started_of(*fs, path, clients[i])).has_value(), i + 1 == clients.size())
        << "session " << i;
}

// Files each typed in by an editor session that landed (a row says who started its client), then
// removed by every road a removal takes: the rows about the file's clients go with its last name.
// Another file's rows, and those of a file whose other name stays, are left.
TEST_P(OpenedRowsTest, RowsAboutAFilesClientsGoWithItsLastName) {
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  const std::vector<RemovalRoad> roads = removal_roads();
  auto typed_in = [&](const std::string& path) -> std::uint64_t {
    must(fs->write_as(ctx(alice), path, Bytes(std::string("notes\n"))));
    CoeditDoc room = must(fs->open_coedit(ctx(alice), path));
    testing::Client c(room);
    c.insert(0, "typed ");
    EXPECT_TRUE(room.apply_update_as(ctx(alice), c.update()).ok());
    EXPECT_TRUE(fs->checkpoint_coedit(ctx(alice), path, room).ok());
    EXPECT_TRUE(must(detail::started_of(*fs, path, c.doc.client_id())));
    return c.doc.client_id();
  };
  const std::uint64_t stays = typed_in("/stays.md");
  const std::uint64_t linked = typed_in("/linked.md");
  ASSERT_OK(engine::link(*fs, "/linked.md", "/", "also.md"));
  ASSERT_OK(fs->remove("/linked.md"));
  for (int n = 0; n < 50; ++n) {
    const RemovalRoad& r = roads[n % roads.size()];
    SCOPED_TRACE(r.name);
    const std::string path = "/typed" + std::to_string(n) + ".md";
    const std::uint64_t client = typed_in(path);
    ASSERT_OK(r.remove(path));
    EXPECT_FALSE(must(detail::started_of(*fs, path, client))) << path;
  }
  EXPECT_TRUE(must(detail::started_of(*fs, "/stays.md", stays)));
  EXPECT_TRUE(must(detail::started_of(*fs, "/linked.md", linked)));
}

// The removal by prefix takes the keys that begin with it, the prefix itself among them, and none
// beside them in key order (a shorter key, the next character up, a longer key that differs).
TEST_P(OpenedRowsTest, ARemovalByPrefixTakesOnlyKeysThatBeginWithIt) {
  const std::vector<std::pair<std::string, bool>> keys = {
      {"coedit.started:ab:", true},   {"coedit.started:ab:1", true},
      {"coedit.started:ab:99", true}, {"coedit.started:ab", false},
      {"coedit.started:ab;", false},  {"coedit.started:abc:1", false},
      {"coedit.started:a:1", false},  {"coedit.started:ac:1", false},
  };
  auto txn = must(fs->meta->begin());
  for (const auto& [key, goes] : keys)
    ASSERT_OK(txn->set_config(key, "1"));
  ASSERT_OK(txn->delete_config_prefix("coedit.started:ab:"));
  ASSERT_OK(txn->commit());
  for (const auto& [key, goes] : keys)
    EXPECT_EQ(must(fs->meta->get_config(key)).has_value(), !goes) << key;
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

// An open made while another sidecar is at the path (a checkout of another branch, or of a
// branch moved to an older commit) leaves what an open kept over the first sidecar, this build or
// the one before (which named no branch for it): when that sidecar comes back (a checkout, a
// merge), an open after one more plain write carries on from it, so a document still open from
// before and the new one hold each line once.
TEST_P(OpenedRowsTest, AnOpenOverAnotherSidecarLeavesWhatAnOpenKeptOverThisOne) {
  struct Road {
    const char* name;
    std::function<Result<void>(const std::string& bare, const Hash& bare_commit)> away;
    std::function<Result<void>(const Hash& main_head)> back;
  };
  auto checkout_main = [&](const Hash&) { return fs->checkout("main"); };
  std::string path;
  const std::vector<Road> roads = {
      {"a branch checked out and main again",
       [&](const std::string& bare, const Hash&) { return fs->checkout(bare); }, checkout_main},
      {"a row the build before kept (no index names its branch), a branch and main again",
       [&](const std::string& bare, const Hash&) -> Result<void> {
         VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs->meta->begin());
         VANTREL_TRY(txn->delete_config(detail::parked_index_key(coedit_sidecar_path(path))));
         VANTREL_TRY(txn->commit());
         return fs->checkout(bare);
       },
       checkout_main},
      {"a branch moved to an older commit and main again",
       [&](const std::string& bare, const Hash& at) -> Result<void> {
         VANTREL_TRY_ASSIGN(const bool moved, fs->cas_branch_checkout(bare, std::nullopt, at));
         if (!moved) return VantrelError::Conflict("the branch was there already");
         return {};
       },
       checkout_main},
      {"a branch checked out and main merged into it",
       [&](const std::string& bare, const Hash&) { return fs->checkout(bare); },
       [&](const Hash& main_head) -> Result<void> {
         VANTREL_TRY_ASSIGN(const MergeOutcome merged, fs->merge(main_head, "alice", "main"));
         (void)merged;
         return {};
       }},
  };
  int n = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    ++n;
    path = "/branches" + std::to_string(n) + ".md";
    const std::string bare = "bare" + std::to_string(n);
    if (n > 1) ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    const Hash no_state = must(fs->commit("alice", "no state"));
    // The cas road makes its own branch at that commit; the others check out one made here.
    if (std::string(r.name).find("older commit") == std::string::npos)
      ASSERT_OK(fs->create_branch(bare));
    CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\n"))));
    const Hash main_head = must(fs->commit("alice", "one"));
    CoeditDoc a = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(r.away(bare, no_state));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nbare\n"))));
    ASSERT_OK(other->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    ASSERT_OK(r.back(main_head));
    ASSERT_EQ(must(fs->read(path)).view(), "hello\none\n");
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\ntwo\n"))));
    CoeditDoc b = must(other->open_coedit(ctx(alice), path));
    ASSERT_OK(b.take_in(a.state_update(), a.held_senders()));
    EXPECT_EQ(b.text(), "hello\none\ntwo\n");
  }
}

// Two branches left at one sidecar version, each with a plain write of its own, and a third whose
// checkpoints come between: what an open kept on one branch is no start for an open on the other.
// Back on the first branch, an open (the file as that branch left it) and the document still
// open there from before hold each line once, and so on the second.
TEST_P(OpenedRowsTest, BranchesSharingOneSidecarVersionKeepTheirOwnPlainWrites) {
  const std::string path = "/shared.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\n"))));
  CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
  ASSERT_OK(fs->commit("alice", "base"));
  ASSERT_OK(fs->create_branch("first"));
  ASSERT_OK(fs->create_branch("second"));
  // Main checkpoints a sidecar of its own, so the head moves off the shared version.
  auto on_main = [&]() -> Result<void> {
    VANTREL_TRY(fs->checkout("main"));
    VANTREL_TRY_ASSIGN(const Bytes body, fs->read(path));
    VANTREL_TRY(fs->write_as(ctx(alice), path, Bytes(std::string(body.view()) + "m\n")));
    VANTREL_TRY_ASSIGN(CoeditDoc doc, fs->open_coedit(ctx(alice), path));
    VANTREL_TRY(fs->checkpoint_coedit(ctx(alice), path, doc));
    VANTREL_TRY(fs->commit("alice", "main"));
    return {};
  };
  const std::string first_text = "one\nfirst branch line\n";
  const std::string second_text = "one\nsecond branch text\n";
  ASSERT_OK(fs->checkout("first"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(first_text)));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->commit("alice", "first"));
  ASSERT_OK(on_main());
  ASSERT_OK(fs->checkout("second"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(second_text)));
  CoeditDoc second = must(other->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->commit("alice", "second"));
  ASSERT_OK(on_main());

  ASSERT_OK(fs->checkout("first"));
  CoeditDoc back = must(other->open_coedit(ctx(alice), path));
  ASSERT_OK(back.take_in(first.state_update(), first.held_senders()));
  EXPECT_EQ(back.text(), first_text);
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, back));
  ASSERT_OK(fs->commit("alice", "first again"));
  ASSERT_OK(fs->checkout("second"));
  CoeditDoc again = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(again.take_in(second.state_update(), second.held_senders()));
  EXPECT_EQ(again.text(), second_text);
}

// Each sidecar version an open kept a state over and then left costs a row. Past the bound on
// rows a path parks, a row a branch still gives stays: it may be the only record of plain writes
// a document opened there holds. A row goes with the state of its version carried on: an open
// back over it moves it to the head, a checkpoint takes it in.
TEST_P(OpenedRowsTest, APathKeepsEveryBranchsRowForSidecarsLeft) {
  const std::string path = "/versions.md";
  const std::string side = coedit_sidecar_path(path);
  const int versions = static_cast<int>(detail::kParkedPerPath) + 3;
  std::vector<detail::SidecarSeen> seen;
  std::vector<std::string> texts;
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("v\n"))));
  for (int i = 0; i < versions; ++i) {
    // A sidecar of its own per branch; on each, an open after a plain write keeps a state over it.
    texts.push_back("v\n" + std::to_string(i) + "\n");
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(texts.back())));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
    ASSERT_OK(fs->commit("alice", "version " + std::to_string(i)));
    ASSERT_OK(fs->create_branch("v" + std::to_string(i)));
    seen.push_back(must(detail::sidecar_seen(*fs, side)));
  }
  for (int i = 0; i < versions; ++i) {
    ASSERT_OK(fs->checkout("v" + std::to_string(i)));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(texts[i] + "more\n")));
    ASSERT_OK(fs->open_coedit(ctx(alice), path));
  }
  // Every version was left on a branch of its own.
  auto parked = [&](int i) {
    const std::optional<std::string> at = "ref:v" + std::to_string(i);
    return must(fs->meta->get_config(detail::parked_key(side, seen[i], at))).has_value();
  };
  // The last version is the head's; every one left before it is kept, past the bound.
  for (int i = 0; i < versions; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parked(i), i < versions - 1);
  }
  // Back over a kept version, an open after one more plain write carries on from its row, which
  // moves to the head; the head's state goes to a row of its own.
  const int back = versions - 2;
  ASSERT_OK(fs->checkout("v" + std::to_string(back)));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(texts[back] + "more\nstill\n")));
  ASSERT_OK(other->open_coedit(ctx(alice), path));
  EXPECT_FALSE(parked(back));
  EXPECT_TRUE(parked(versions - 1));
  // One row came back and one went: the oldest is still kept.
  EXPECT_TRUE(parked(0));
  // A checkpoint over a version whose state is parked takes it in, and the row goes.
  const int landed = versions - 3;
  ASSERT_OK(fs->checkout("v" + std::to_string(landed)));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(texts[landed] + "more\n")));
  CoeditDoc over = must(fs->open_coedit(ctx(alice), path));
  ASSERT_TRUE(parked(landed)) << "an open that finds its state current keeps nothing";
  ASSERT_OK(over.insert(ctx(alice), 0, "x"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, over));
  EXPECT_FALSE(parked(landed));
  EXPECT_EQ(must(fs->read(path)).view(), "x" + texts[landed] + "more\n");
}

// Rows no branch gives (those a detached position kept) still count against the bound: past it
// the oldest of them goes, while a branch's row, older than all of them, stays.
TEST_P(OpenedRowsTest, PastTheBoundTheOldestRowOfADetachedPositionGoes) {
  const std::string path = "/detached.md";
  const std::string side = coedit_sidecar_path(path);
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("v\n"))));
  CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
  ASSERT_OK(fs->commit("alice", "base"));
  ASSERT_OK(fs->create_branch("kept"));
  ASSERT_OK(fs->checkout("kept"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("v\nkept\n"))));
  ASSERT_OK(fs->open_coedit(ctx(alice), path));
  const detail::SidecarSeen kept_over = must(detail::sidecar_seen(*fs, side));
  ASSERT_OK(fs->commit("alice", "kept"));
  ASSERT_OK(fs->checkout("main"));
  const std::string main_ref = "ref:main";
  const int versions = static_cast<int>(detail::kParkedPerPath) + 2;
  std::vector<detail::SidecarSeen> seen;
  std::vector<std::string> at;
  for (int i = 0; i < versions; ++i) {
    // A sidecar version of its own, then an open after a plain write there while detached.
    const std::string text = "v\n" + std::to_string(i) + "\n";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(text)));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
    at.push_back(must(fs->commit("alice", "version " + std::to_string(i))).to_hex());
    seen.push_back(must(detail::sidecar_seen(*fs, side)));
    ASSERT_OK(fs->meta->set_ref(versioning::kHeadRef, at.back()));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(text + "detached\n")));
    ASSERT_OK(other->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->meta->set_ref(versioning::kHeadRef, main_ref));
  }
  // One more open on main parks the last detached row too.
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes("v\n" + std::to_string(versions) + "\n")));
  ASSERT_OK(fs->open_coedit(ctx(alice), path));
  auto parked = [&](const detail::SidecarSeen& over, const std::string& tag_source) {
    const std::optional<std::string> head = tag_source;
    return must(fs->meta->get_config(detail::parked_key(side, over, head))).has_value();
  };
  EXPECT_TRUE(parked(kept_over, "ref:kept"));
  const std::size_t listed = static_cast<std::size_t>(std::count_if(
      at.begin(), at.end(), [&](const std::string& a) { return parked(seen[&a - at.data()], a); }));
  EXPECT_EQ(listed, detail::kParkedPerPath - 1);
  EXPECT_FALSE(parked(seen.front(), at.front()));
  EXPECT_TRUE(parked(seen.back(), at.back()));
}

// With the state an open kept over the sidecar parked (an open over another sidecar came
// between), an open and a checkpoint over that sidecar race: whichever reads first and lands
// second goes round again and takes in what the other made, so the plain write is in the path's
// history once and every document agrees.
TEST_P(OpenedRowsTest, AnOpenAndACheckpointOverAParkedStateRace) {
  ASSERT_OK(fs->commit("alice", "empty"));
  ASSERT_OK(fs->create_branch("bare"));
  for (const bool open_races : {true, false}) {
    SCOPED_TRACE(open_races ? "an open reads, a checkpoint lands, the open keeps"
                            : "a checkpoint reads, an open keeps, the checkpoint lands");
    const std::string path = open_races ? "/race-open.md" : "/race-checkpoint.md";
    ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
    CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\n"))));
    ASSERT_OK(fs->commit("alice", "one"));
    CoeditDoc a = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkout("bare"));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("elsewhere\n"))));
    ASSERT_OK(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\none\ntwo\n"))));
    ASSERT_OK(a.insert(ctx(alice), 0, "A"));
    std::optional<CoeditDoc> opened;
    bool ran = false;
    hooked->before_begin = [&](bool) {
      if (ran) return;
      ran = true;
      if (open_races) {
        ASSERT_OK(other->checkpoint_coedit(ctx(alice), path, a));
      } else {
        opened = must(other->open_coedit(ctx(alice), path));
      }
    };
    if (open_races) {
      opened = must(racer->open_coedit(ctx(alice), path));
    } else {
      ASSERT_OK(racer->checkpoint_coedit(ctx(alice), path, a));
    }
    hooked->before_begin = nullptr;
    ASSERT_TRUE(ran);
    ASSERT_TRUE(opened);
    const std::string want = "Ahello\none\ntwo\n";
    EXPECT_EQ(a.text(), want);
    ASSERT_OK(opened->take_in(a.state_update(), a.held_senders()));
    EXPECT_EQ(opened->text(), want);
    CoeditDoc again = must(fs->open_coedit(ctx(alice), path));
    ASSERT_OK(again.take_in(a.state_update(), a.held_senders()));
    EXPECT_EQ(again.text(), want);
    EXPECT_EQ(must(fs->read(path)).view(), want);
  }
}

// A checkpoint that lands over the path's row while an open keeps what it made: each waits for
// what the other took, whichever waits first; neither fails on a circle of waits, and both land.
TEST_P(OpenedRowsTest, AnOpenKeepingBesideALandingCheckpointBothLand) {
  const std::string path = "/beside.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\n"))));
  CoeditDoc seeded = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, seeded));
  CoeditDoc typed = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(typed.insert(ctx(alice), 0, "A"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\ntwo\n"))));

  // The checkpoint's landing has read the path's row when it first asks for HEAD: the open runs
  // then, and the landing goes on once the open has had time to reach its own wait.
  Result<CoeditDoc> opened = VantrelError::Metadata("not run");
  std::thread open;
  bool ran = false;
  hooked->txn_fault = [&](std::string_view op) -> Result<void> {
    if (op != "get_ref" || ran) return {};
    ran = true;
    open = std::thread([&] { opened = other->open_coedit(ctx(alice), path); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return {};
  };
  const Result<void> landed = racer->checkpoint_coedit(ctx(alice), path, typed);
  hooked->txn_fault = nullptr;
  ASSERT_TRUE(ran);
  open.join();
  ASSERT_OK(landed);
  ASSERT_OK(opened);
  const std::string want = "Aone\ntwo\n";
  EXPECT_EQ(must(fs->read(path)).view(), want);
  ASSERT_OK(opened->take_in(typed.state_update(), typed.held_senders()));
  EXPECT_EQ(opened->text(), want);
}

// A message deleting single clocks of `client`.
crdt::Bytes deletions_of(std::uint64_t client, std::initializer_list<std::uint64_t> clocks) {
  crdt::DeleteSet ds;
  for (const std::uint64_t at : clocks)
    ds.add(client, at, 1);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  return crdt::encode_sync_message(crdt::SyncMessage::update(enc.take()));
}

// The text `doc` reads once the client `client` sends the 26 letters whose deletions wait there,
// as `sender`.
std::string once_its_letters_come(CoeditDoc& doc, const WriteCtx& sender, std::uint64_t client) {
  const CoeditDoc fresh;
  testing::Client typist(fresh);
  typist.doc.set_client_id(client);
  typist.insert(0, "abcdefghijklmnopqrstuvwxyz");
  must(doc.handle_sync(sender,
                       crdt::encode_sync_message(crdt::SyncMessage::update(typist.update()))));
  return doc.text();
}

// A deletion of a letter on its way, held in what an open kept on a branch, and gone from main's
// sidecar (it gave way there) before a later sender's held deletions around its clock were
// stored: after main is merged in, an open joins that sidecar with the kept state. The deletion
// is then nobody's, and the later sender's giving way leaves it: the letter stays deleted when
// it comes.
TEST_P(OpenedRowsTest, AKeptDeletionJoinedBetweenAnotherSendersHeldSpansStaysWhenTheyGiveWay) {
  constexpr std::uint64_t kUnseen = 777;
  const std::string path = "/held.md";
  auto actor = [&](const char* name) {
    ActorInit init;
    init.display_name = name;
    return ctx(must(fs->create_actor(init)));
  };
  const WriteCtx bob = actor("bob");
  const WriteCtx carol = actor("carol");
  auto deletes = [](std::initializer_list<std::uint64_t> clocks) {
    return deletions_of(kUnseen, clocks);
  };
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\n"))));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(first.handle_sync(bob, deletes({15})));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, first));
  ASSERT_OK(fs->commit("alice", "base"));
  ASSERT_OK(fs->create_branch("b2"));

  CoeditDoc on_main = must(fs->open_coedit(ctx(alice), path));
  on_main.doc().drop_held_deletions(payer_of(stamp_text(bob)), kUnseen);
  ASSERT_OK(on_main.handle_sync(carol, deletes({10, 20})));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, on_main));
  const Hash main_head = must(fs->commit("alice", "main"));

  ASSERT_OK(fs->checkout("b2"));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nb2\n"))));
  ASSERT_OK(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(fs->commit("alice", "b2"));
  ASSERT_OK(fs->merge(main_head, "alice", "main"));

  CoeditDoc later = must(other->open_coedit(ctx(alice), path));
  later.doc().drop_held_deletions(payer_of(stamp_text(carol)), kUnseen);
  EXPECT_EQ(once_its_letters_come(later, bob, kUnseen).substr(0, 25), "abcdefghijklmnoqrstuvwxyz");
}

// Deletions of three letters on their way, sent by bob on main; the middle one is also brought to
// b2 by another worker's frame (which names no sender: it never gives way there). Both branches
// type, so the merge joins their states: the middle deletion stays nobody's, and bob's giving way
// takes only the two beside it.
TEST_P(OpenedRowsTest, ADeletionWaitingAsNobodysOnOneSideOfAMergeStaysWhenItsSenderGivesWay) {
  constexpr std::uint64_t kUnseen = 777;
  const std::string path = "/held.md";
  ActorInit init;
  init.display_name = "bob";
  const WriteCtx bob = ctx(must(fs->create_actor(init)));
  auto deletes = [](std::initializer_list<std::uint64_t> clocks) {
    return deletions_of(kUnseen, clocks);
  };
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nP1\nP2\nP3\n"))));
  ASSERT_OK(fs->commit("alice", "base"));
  ASSERT_OK(fs->create_branch("b2"));
  CoeditDoc on_main = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(on_main.handle_sync(bob, deletes({14, 15, 16})));
  ASSERT_OK(on_main.insert(ctx(alice), 0, "M"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, on_main));
  ASSERT_OK(fs->commit("alice", "main"));
  ASSERT_OK(fs->checkout("b2"));
  CoeditDoc on_b2 = must(fs->open_coedit(ctx(alice), path));
  ASSERT_OK(on_b2.apply_relayed(deletes({15})));
  ASSERT_OK(on_b2.insert(ctx(alice), 14, "B"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, on_b2));
  const Hash b2_head = must(fs->commit("alice", "b2"));
  ASSERT_OK(fs->checkout("main"));
  ASSERT_OK(fs->merge(b2_head, "alice", "b2"));
  CoeditDoc later = must(other->open_coedit(ctx(alice), path));
  later.doc().drop_held_deletions(payer_of(stamp_text(bob)), kUnseen);
  EXPECT_EQ(once_its_letters_come(later, bob, kUnseen).substr(0, 25), "abcdefghijklmnoqrstuvwxyz");
}

// The same deletions, where the merge keeps one side's state whole: the side kept names the
// middle deletion bob's, and the other side, which typed nothing the kept one lacks, holds it as
// nobody's. It stays nobody's in what the merge keeps, whichever side that is.
TEST_P(OpenedRowsTest, ADeletionWaitingAsNobodysOnTheSideAMergeDropsStaysWhenItsSenderGivesWay) {
  constexpr std::uint64_t kUnseen = 777;
  ActorInit init;
  init.display_name = "bob";
  const WriteCtx bob = ctx(must(fs->create_actor(init)));
  auto deletes = [](std::initializer_list<std::uint64_t> clocks) {
    return deletions_of(kUnseen, clocks);
  };
  for (const bool names_on_main : {true, false}) {
    SCOPED_TRACE(names_on_main ? "main names it" : "the branch names it");
    const std::string path = names_on_main ? "/ours.md" : "/theirs.md";
    const std::string branch = names_on_main ? "keeps-ours" : "keeps-theirs";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("hello\nP1\nP2\nP3\n"))));
    ASSERT_OK(fs->commit("alice", "base"));
    ASSERT_OK(fs->create_branch(branch));
    Hash head;
    for (const bool on_main : {true, false}) {
      ASSERT_OK(fs->checkout(on_main ? "main" : branch));
      CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
      if (on_main == names_on_main) {
        ASSERT_OK(doc.handle_sync(bob, deletes({14, 15, 16})));
        ASSERT_OK(doc.insert(ctx(alice), 0, "M"));
      } else {
        ASSERT_OK(doc.apply_relayed(deletes({15})));
      }
      ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, doc));
      head = must(fs->commit("alice", on_main ? "main" : branch));
    }
    ASSERT_OK(fs->checkout("main"));
    ASSERT_OK(fs->merge(head, "alice", branch));
    CoeditDoc later = must(other->open_coedit(ctx(alice), path));
    later.doc().drop_held_deletions(payer_of(stamp_text(bob)), kUnseen);
    EXPECT_EQ(once_its_letters_come(later, bob, kUnseen).substr(0, 25),
              "abcdefghijklmnoqrstuvwxyz");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenedRowsTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
