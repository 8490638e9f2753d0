// Opening, loading and previewing a co-edited document are reads: they need the rights a read
// needs, a refused call lands nothing, and an open with no edit leaves nothing a user sees (no
// workspace file, nothing status, usage or the feed show). Over each metadata store.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "coedit/actors_fixture.h"
#include "coedit/coedit_tree.h"
#include "coedit/opened_state.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"

namespace vantrel::coedit {
namespace {

using actors_testing::ctx;
using actors_testing::outcome;
using actors_testing::ThreeActorsTest;
using engine_testing::MetaKind;
using engine_testing::must;

class OpenIsReadTest : public ThreeActorsTest {
 protected:
  // What a user sees of the workspace: its usage, its status, the feed and the sidecar directory.
  struct Seen {
    Usage usage;
    std::size_t status = 0;
    std::size_t events = 0;
    std::vector<std::string> sidecars;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
      *os << s.usage.inodes << " inodes, " << s.usage.bytes << " bytes, " << s.status
          << " changed, " << s.events << " events, sidecars:";
      for (const std::string& n : s.sidecars)
        *os << " " << n;
    }
  };
  Seen seen() {
    Seen s{must(fs->usage()),
           must(fs->status()).size(),
           must(fs->meta->events_since(0, 1000)).size(),
           {}};
    Result<std::vector<DirEntry>> dir = fs->ls(sidecar::kDir);
    if (dir.ok())
      for (const DirEntry& e : *dir)
        s.sidecars.push_back(e.name);
    return s;
  }
};

// Proposals refused to an actor with no grant under default deny, to a reader, and to an actor
// never registered, over private files never co-edited: nothing of them lands anywhere.
TEST_P(OpenIsReadTest, ARefusedProposalWritesNothing) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->grant(bob, "/", Perms{Perms::kRead}, std::nullopt));
  const std::vector<std::string> paths = {"/a.md", "/b.md"};
  for (const std::string& p : paths)
    ASSERT_OK(fs->write_as(ctx(alice), p, Bytes("private " + p + "\n")));
  ASSERT_OK(fs->commit("alice", "files"));
  const Seen before = seen();
  for (const std::string& p : paths) {
    CoeditDoc mine;
    ASSERT_OK(mine.insert(ctx(carol), 0, "proposed\n"));
    for (const std::int64_t who : {carol, bob, std::int64_t{9999}}) {
      SCOPED_TRACE(p + " as actor " + std::to_string(who));
      const Result<std::int64_t> refused = fs->suggest_coedit(ctx(who), p, mine, std::nullopt);
      ASSERT_FALSE(refused.ok());
      EXPECT_EQ(refused.error().kind(), who == 9999 ? ErrorKind::NotFound : ErrorKind::Denied);
    }
  }
  EXPECT_EQ(seen(), before);
  EXPECT_TRUE(must(fs->list_suggestions(std::nullopt, std::nullopt)).empty());
}

// With reads enforced, an actor that may write or propose at a path but not read it is refused
// every road that hands it the document's text, as a read of the file is.
TEST_P(OpenIsReadTest, OpeningNeedsRead) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  ASSERT_OK(fs->grant(bob, "/", Perms{Perms::kWrite}, std::nullopt));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kPropose}, std::nullopt));
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ASSERT_OK(fs->write("/s.md", Bytes(std::string("secret\n"))));
  ASSERT_OK(fs->write("/s.xml", Bytes(std::string("<p>secret</p>"))));
  {
    CoeditDoc d = must(fs->open_coedit(ctx(alice), "/s.md"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/s.md", d));
  }
  // Written past its state: an open would bring the state to the file and keep what it made.
  ASSERT_OK(fs->write("/s.md", Bytes(std::string("secret\nmore\n"))));
  const std::string side = coedit_sidecar_path("/s.md");
  auto kept = [&] {
    return std::pair{must(fs->meta->get_config(detail::opened_key(side))),
                     must(fs->meta->get_config(detail::parked_index_key(side)))};
  };
  const auto kept_before = kept();
  CoeditDoc proposal;
  ASSERT_OK(proposal.insert(ctx(carol), 0, "proposed\n"));
  const Seen before = seen();
  struct Road {
    const char* name;
    std::int64_t actor;
    std::function<Result<void>(const WriteCtx&)> call;
  };
  const std::vector<Road> roads = {
      {"read_as", bob, [&](const WriteCtx& c) { return outcome(fs->read_as(c, "/s.md")); }},
      {"open_coedit", bob, [&](const WriteCtx& c) { return outcome(fs->open_coedit(c, "/s.md")); }},
      {"load_coedit_as (writer)", bob,
       [&](const WriteCtx& c) { return outcome(fs->load_coedit_as(c, "/s.md")); }},
      {"load_coedit_as (proposer)", carol,
       [&](const WriteCtx& c) { return outcome(fs->load_coedit_as(c, "/s.md")); }},
      {"suggest_coedit", carol,
       [&](const WriteCtx& c) {
         return outcome(fs->suggest_coedit(c, "/s.md", proposal, std::nullopt));
       }},
      {"open_coedit_tree", bob,
       [&](const WriteCtx& c) { return outcome(fs->open_coedit_tree(c, "/s.xml", "content")); }},
      {"load_coedit_tree_as", bob,
       [&](const WriteCtx& c) { return outcome(fs->load_coedit_tree_as(c, "/s.xml", "content")); }},
      {"load_coedit_tree_to_propose", carol,
       [&](const WriteCtx& c) {
         return outcome(fs->load_coedit_tree_to_propose(c, "/s.xml", "content"));
       }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<void> refused = r.call(ctx(r.actor));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
    EXPECT_NE(refused.error().message().find("may not read at /s."), std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(kept(), kept_before);
  // Given read as well, each may open.
  ASSERT_OK(fs->grant(bob, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kPropose | Perms::kRead}, std::nullopt));
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    ASSERT_OK(r.call(ctx(r.actor)));
  }
}

// Proposing from a document reads the path's document for the proposal's base, on the flat road
// and on the tree road alike: with reads enforced, a writer or a proposer that may not read the
// path is refused before anything lands (no suggestion, no event, no row beside it), and given
// read as well, each proposes.
TEST_P(OpenIsReadTest, ProposingFromADocumentNeedsReadOnBothRoads) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->set_acl_enforce_reads(true));
  ASSERT_OK(fs->grant(bob, "/", Perms{Perms::kWrite}, std::nullopt));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kPropose}, std::nullopt));
  ASSERT_OK(fs->write("/s.md", Bytes(std::string("secret\n"))));
  ASSERT_OK(fs->write("/s.xml", Bytes(std::string("<p>secret</p>"))));
  CoeditDoc flat;
  ASSERT_OK(flat.insert(ctx(carol), 0, "proposed\n"));
  CoeditTreeDoc tree = must(CoeditTreeDoc::create("content"));
  ASSERT_OK(tree.append_text(ctx(carol), "p", "proposed"));
  struct Road {
    const char* name;
    std::int64_t actor;
    std::function<Result<std::int64_t>(const WriteCtx&)> call;
  };
  auto flat_road = [&](const WriteCtx& c) {
    return fs->suggest_coedit(c, "/s.md", flat, std::nullopt);
  };
  auto tree_road = [&](const WriteCtx& c) {
    return fs->suggest_coedit_tree(c, "/s.xml", tree, std::nullopt);
  };
  const std::vector<Road> roads = {
      {"suggest_coedit (writer)", bob, flat_road},
      {"suggest_coedit (proposer)", carol, flat_road},
      {"suggest_coedit_tree (writer)", bob, tree_road},
      {"suggest_coedit_tree (proposer)", carol, tree_road},
  };
  const Seen before = seen();
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<std::int64_t> refused = r.call(ctx(r.actor));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::Denied);
    EXPECT_NE(refused.error().message().find("may not read at /s."), std::string::npos)
        << refused.error().message();
  }
  EXPECT_EQ(seen(), before);
  EXPECT_TRUE(must(fs->list_suggestions(std::nullopt, std::nullopt)).empty());
  const std::string flat_key = "coedit.brought:" + Hash::of(std::string_view("/s.md")).to_hex() +
                               ":" + must(fs->put_opaque(Bytes(flat.state_update())));
  const std::string tree_key = "coedit.brought:" + Hash::of(std::string_view("/s.xml")).to_hex() +
                               ":" + must(fs->put_opaque(Bytes(tree.state_update())));
  EXPECT_EQ(must(fs->meta->get_config(flat_key)), std::nullopt);
  EXPECT_EQ(must(fs->meta->get_config(tree_key)), std::nullopt);
  ASSERT_OK(fs->grant(bob, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kPropose | Perms::kRead}, std::nullopt));
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const std::int64_t id = must(r.call(ctx(r.actor)));
    EXPECT_EQ(must(fs->get_suggestion(id))->actor_id, r.actor);
  }
}

// Nobody types: a committed file opened by a writer, loaded by a proposer and previewed, never
// co-edited or co-edited and then written plainly, at the quota. Nothing a user sees changes, and
// the next open still carries on from what the earlier ones made.
TEST_P(OpenIsReadTest, AnOpenWithNoEditLeavesTheTreeClean) {
  ASSERT_OK(fs->set_acl_default_deny(true));
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  ASSERT_OK(fs->grant(carol, "/", Perms{Perms::kPropose | Perms::kRead}, std::nullopt));
  ASSERT_OK(fs->write_as(ctx(alice), "/seeded.md", Bytes(std::string("hello\n"))));
  {
    CoeditDoc d = must(fs->open_coedit(ctx(alice), "/seeded.md"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/seeded.md", d));
  }
  ASSERT_OK(fs->write_as(ctx(alice), "/plain.md", Bytes(std::string("never co-edited\n"))));
  // Loaded to propose, as the guide says: a document made in memory rests on nothing of the
  // path's history, and its preview is refused as its acceptance is.
  CoeditDoc proposal = must(fs->load_coedit_as(ctx(carol), "/plain.md"));
  ASSERT_OK(proposal.insert(ctx(carol), 0, "P "));
  const std::int64_t id = must(fs->suggest_coedit(ctx(carol), "/plain.md", proposal, "p"));
  ASSERT_OK(fs->commit("alice", "files"));
  ASSERT_OK(fs->write_as(ctx(bob), "/seeded.md", Bytes(std::string("hello\none\n"))));
  ASSERT_OK(fs->write_as(ctx(bob), "/plain.md", Bytes(std::string("never co-edited\ntwo\n"))));
  // Room for nothing more than a few bytes.
  const Usage used = must(fs->usage());
  ASSERT_OK(fs->set_quota(used.bytes + 64, std::nullopt));
  const Seen before = seen();
  for (const std::string path : {"/seeded.md", "/plain.md"}) {
    SCOPED_TRACE(path);
    const std::string text = std::string(must(fs->read(path)).view());
    EXPECT_EQ(must(fs->open_coedit(ctx(alice), path)).text(), text);
    EXPECT_EQ(must(fs->load_coedit_as(ctx(carol), path)).text(), text);
    EXPECT_EQ(must(fs->load_coedit(ctx(alice), path)).text(), text);
  }
  ASSERT_OK(fs->suggestion_diff(id));
  EXPECT_EQ(seen(), before);
  // What the opens made is what the next one carries on from: its state holds theirs.
  CoeditDoc first = must(fs->load_coedit_as(ctx(carol), "/seeded.md"));
  ASSERT_OK(fs->write_as(ctx(bob), "/seeded.md", Bytes(std::string("hello\none\nthree\n"))));
  ASSERT_OK(fs->set_quota(std::nullopt, std::nullopt));
  CoeditDoc second = must(fs->open_coedit(ctx(alice), "/seeded.md"));
  ASSERT_OK(second.take_in(first.state_update(), first.held_senders()));
  EXPECT_EQ(second.text(), "hello\none\nthree\n");
}

// A document opened before its file was removed is refused when it lands, whether or not anyone
// opened or loaded the removed path meanwhile: what that read kept of the missing file is no
// landing, and the removal stands (no file comes back, empty or holding the text typed since).
TEST_P(OpenIsReadTest, AReadOfARemovedPathLeavesTheRemovalStanding) {
  ASSERT_OK(fs->grant(alice, "/", Perms{Perms::kWrite | Perms::kRead}, std::nullopt));
  struct Case {
    const char* name;
    bool typed;
    std::function<Result<void>(const std::string&)> between;
  };
  const std::vector<Case> cases = {
      {"no read", false, [](const std::string&) { return ok(); }},
      {"no read, typed", true, [](const std::string&) { return ok(); }},
      {"opened", false,
       [&](const std::string& p) { return outcome(fs->open_coedit(ctx(bob), p)); }},
      {"opened, typed", true,
       [&](const std::string& p) { return outcome(fs->open_coedit(ctx(bob), p)); }},
      {"loaded to propose, typed", true,
       [&](const std::string& p) { return outcome(fs->load_coedit_as(ctx(carol), p)); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/n" + std::to_string(n++) + ".md";
    ASSERT_OK(fs->write(path, Bytes(std::string("one\ntwo\n"))));
    CoeditDoc doc = must(fs->open_coedit(ctx(alice), path));
    if (c.typed) ASSERT_OK(doc.insert(ctx(alice), 0, "X"));
    ASSERT_OK(fs->remove(path));
    ASSERT_OK(c.between(path));
    const Result<void> landed = fs->checkpoint_coedit(ctx(alice), path, doc);
    ASSERT_FALSE(landed.ok());
    EXPECT_EQ(landed.error().kind(), ErrorKind::Conflict);
    EXPECT_NE(landed.error().message().find(std::string(coedit::kReasonRemoved)), std::string::npos)
        << landed.error().message();
    EXPECT_EQ(fs->read(path).error().kind(), ErrorKind::NotFound);
  }
}

// After an unattributed write the file has no blame, and the first landing gives its text to its
// own actor. Later landings keep that author for every character they keep: another actor's
// checkpoint with no edit, and an acceptance of a proposal loaded before the first landing that
// only adds a line, change nothing of it.
TEST_P(OpenIsReadTest, TextAnUnattributedWriteLeftKeepsItsFirstLandingsAuthor) {
  ASSERT_OK(fs->write_as(ctx(alice), "/n.md", Bytes(std::string("one\n"))));
  ASSERT_OK(fs->write("/n.md", Bytes(std::string("one\ntwo\n"))));
  CoeditDoc proposal = must(fs->load_coedit_as(ctx(carol), "/n.md"));
  auto authors = [&] {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>> out;
    for (const BlameRange& r : must(fs->blame("/n.md")))
      out.emplace_back(r.byte_start, r.byte_end, r.actor.id);
    return out;
  };
  using Runs = std::vector<std::tuple<std::uint64_t, std::uint64_t, std::int64_t>>;
  {
    CoeditDoc d = must(fs->open_coedit(ctx(bob), "/n.md"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(bob), "/n.md", d));
  }
  ASSERT_EQ(authors(), (Runs{{0, 8, bob}}));
  {
    CoeditDoc d = must(fs->open_coedit(ctx(alice), "/n.md"));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/n.md", d));
  }
  EXPECT_EQ(authors(), (Runs{{0, 8, bob}}));
  ASSERT_OK(proposal.insert(ctx(carol), 0, "zero\n"));
  const std::int64_t id = must(fs->suggest_coedit(ctx(carol), "/n.md", proposal, std::nullopt));
  ASSERT_OK(fs->accept_suggestion(id, ctx(alice)));
  EXPECT_EQ(std::string(must(fs->read("/n.md")).view()), "zero\none\ntwo\n");
  EXPECT_EQ(authors(), (Runs{{0, 5, carol}, {5, 13, bob}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, OpenIsReadTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
