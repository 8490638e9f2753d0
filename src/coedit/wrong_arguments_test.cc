// Co-editing calls whose arguments disagree with what they act on are refused and change nothing:
// a document handed to a call for another path or another workspace than it was opened on, a file
// that is not UTF-8 text, and a client message under an actor the workspace never registered.
// Over each metadata store; the messages come from reference clients (yjs on node).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "coedit/actors_fixture.h"
#include "coedit/coedit_tree.h"
#include "coedit/live_hooks.h"
#include "coedit/opened_state.h"
#include "coedit/peer_room.h"
#include "coedit/sidecar.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"
#include "versioning/history.h"

namespace vantrel::coedit {
namespace {

using actors_testing::ctx;
using actors_testing::outcome;
using actors_testing::ThreeActorsTest;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;

class WrongArgumentsTest : public ThreeActorsTest {
 protected:
  // What a user sees of one workspace, and what the co-editing roads keep for its files: each
  // named file's body, blame and live marker, the sidecars, status, usage, the feed and the
  // suggestions.
  struct Seen {
    std::vector<std::string> bodies;
    std::vector<std::string> blames;
    std::vector<std::string> markers;
    std::vector<std::string> sidecars;
    std::size_t status = 0;
    std::uint64_t bytes = 0;
    std::size_t events = 0;
    std::size_t suggestions = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
    friend void PrintTo(const Seen& s, std::ostream* os) {
      for (const std::string& b : s.bodies)
        *os << "[" << b << "] ";
      for (const std::string& b : s.blames)
        *os << "{" << b << "} ";
      *os << s.status << " changed, " << s.bytes << " bytes, " << s.events << " events, "
          << s.suggestions << " suggestions, " << s.markers.size() << " markers, sidecars:";
      for (const std::string& n : s.sidecars)
        *os << " " << n;
    }
  };
  static Seen seen(const Fs& on, const std::vector<std::string>& paths) {
    Seen s;
    for (const std::string& p : paths) {
      const Result<Bytes> body = on.read(p);
      s.bodies.push_back(body.ok() ? std::string(body->view()) : "(none)");
      std::string blame;
      if (Result<std::vector<BlameRange>> ranges = on.blame(p); ranges.ok()) {
        for (const BlameRange& r : *ranges)
          blame += fmt("{}-{}:{} ", r.byte_start, r.byte_end, r.actor.id);
      }
      s.blames.push_back(blame);
      const std::optional<LiveDoc> marker = must(live::marker(on, p));
      s.markers.push_back(marker ? fmt("{}@{}", marker->content_hash.value_or("-"),
                                       marker->checkpointed_at.value_or(0))
                                 : "none");
    }
    if (Result<std::vector<DirEntry>> dir = on.ls(sidecar::kDir); dir.ok()) {
      for (const DirEntry& e : *dir)
        s.sidecars.push_back(e.name);
    }
    s.status = must(on.status()).size();
    s.bytes = must(on.usage()).bytes;
    s.events = must(on.meta->events_since(0, 1000)).size();
    s.suggestions = must(on.list_suggestions(std::nullopt, std::nullopt)).size();
    return s;
  }

  struct Road {
    const char* name;
    std::function<Result<void>()> call;
  };
};

// A document of /notes.txt with text typed into it, handed to every road that lands or proposes a
// document for another path (or for the same path of another workspace): each is refused, and
// neither file, nor anything else, changes. The document then still lands where it was opened.
TEST_P(WrongArgumentsTest, ADocumentLandsOnlyWhereItWasOpened) {
  const std::vector<std::string> paths = {"/notes.txt", "/budget.txt", "/notes.xml", "/budget.xml"};
  ASSERT_OK(fs->write_as(ctx(alice), "/notes.txt", Bytes(std::string("notes\n"))));
  ASSERT_OK(fs->write_as(ctx(alice), "/budget.txt", Bytes(std::string("rent 1200\nfood 300\n"))));
  // The same body at both tree paths: nothing but the path tells their documents apart.
  for (const char* p : {"/notes.xml", "/budget.xml"})
    ASSERT_OK(fs->write_as(ctx(alice), p, Bytes(std::string("<p>same</p>"))));
  const WorkspaceRoot second = must(fs->meta->create_workspace("second"));
  const Fs other = fs->rebind(fs->meta->with_workspace(second.id), second.root_ino);
  ASSERT_OK(other.init());
  ASSERT_OK(other.write_as(ctx(alice), "/notes.txt", Bytes(std::string("notes\n"))));
  // Another store, whose actors and files carry the same ids and paths as this one's.
  MetaDb another_db(GetParam(), tmp.file("another.db"));
  const Fs another(another_db.open_again(), content::ObjectContentStore::in_memory(), clock,
                   std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(another.init());
  for (auto [name, id] : {std::pair{"alice", alice}, {"bob", bob}, {"carol", carol}}) {
    ActorInit init;
    init.display_name = name;
    ASSERT_EQ(must(another.create_actor(init)), id);
  }
  ASSERT_OK(another.write_as(ctx(alice), "/notes.txt", Bytes(std::string("theirs\n"))));
  ASSERT_OK(another.write_as(ctx(alice), "/notes.xml", Bytes(std::string("<p>same</p>"))));

  CoeditDoc opened = must(fs->open_coedit(ctx(alice), "/notes.txt"));
  ASSERT_OK(opened.insert(ctx(alice), 0, "TODO: "));
  CoeditDoc loaded = must(fs->load_coedit_as(ctx(carol), "/notes.txt"));
  ASSERT_OK(loaded.insert(ctx(carol), 0, "LOADED "));
  CoeditTreeDoc tree = must(fs->open_coedit_tree(ctx(alice), "/notes.xml", "content"));
  const std::string node = must(tree.append_text(ctx(alice), "p", "typed"));
  const Bytes tree_body(std::string("<p>same</p><p>typed</p>"));
  const std::vector<TreeSpan> spans = {{11, 23, node}};
  // A copy of this store made once the documents were open holds the same registry, files and
  // content, yet goes on alone: it is another store too.
  std::optional<Fs> copy;
  if (!meta_db->on_postgres()) {
    const std::string copied = tmp.file("copy.db");
    ASSERT_OK(fs->meta->backup_to(copied));
    copy.emplace(fs->rebind(must(sqlite::SqliteMetadataStore::open(copied)), kRootIno));
  }

  std::vector<Road> roads = {
      {"checkpoint_coedit, an opened document",
       [&] { return fs->checkpoint_coedit(ctx(alice), "/budget.txt", opened); }},
      {"checkpoint_coedit, a loaded document",
       [&] { return fs->checkpoint_coedit(ctx(alice), "/budget.txt", loaded); }},
      {"checkpoint_coedit, the path in another workspace",
       [&] { return other.checkpoint_coedit(ctx(alice), "/notes.txt", opened); }},
      {"suggest_coedit",
       [&] { return outcome(fs->suggest_coedit(ctx(carol), "/budget.txt", loaded, "p")); }},
      {"checkpoint_coedit_tree",
       [&] {
         return fs->checkpoint_coedit_tree(ctx(alice), "/budget.xml", tree, tree_body, spans);
       }},
      {"persist_coedit_tree", [&] { return fs->persist_coedit_tree("/budget.xml", tree); }},
      {"suggest_coedit_tree",
       [&] { return outcome(fs->suggest_coedit_tree(ctx(carol), "/budget.xml", tree, "p")); }},
      {"checkpoint_coedit, the path in another store",
       [&] { return another.checkpoint_coedit(ctx(alice), "/notes.txt", opened); }},
      {"suggest_coedit, the path in another store",
       [&] { return outcome(another.suggest_coedit(ctx(carol), "/notes.txt", loaded, "p")); }},
      {"checkpoint_coedit_tree, the path in another store",
       [&] {
         return another.checkpoint_coedit_tree(ctx(alice), "/notes.xml", tree, tree_body, spans);
       }},
  };
  if (copy) {
    roads.push_back({"checkpoint_coedit, the path in a copy of the store",
                     [&] { return copy->checkpoint_coedit(ctx(alice), "/notes.txt", opened); }});
  }
  const Seen before = seen(*fs, paths);
  const Seen other_before = seen(other, {"/notes.txt"});
  const Seen another_before = seen(another, {"/notes.txt", "/notes.xml"});
  const std::optional<Seen> copy_before =
      copy ? std::optional<Seen>(seen(*copy, paths)) : std::nullopt;
  const crdt::Bytes opened_state = opened.state_update();
  const crdt::Bytes tree_state = tree.state_update();
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<void> refused = r.call();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument) << refused.error().message();
    EXPECT_NE(refused.error().message().find("opened on /notes."), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(seen(*fs, paths), before);
    EXPECT_EQ(seen(other, {"/notes.txt"}), other_before);
    EXPECT_EQ(seen(another, {"/notes.txt", "/notes.xml"}), another_before);
    if (copy) {
      EXPECT_EQ(seen(*copy, paths), *copy_before);
    }
    EXPECT_EQ(opened.state_update(), opened_state);
    EXPECT_EQ(tree.state_update(), tree_state);
  }

  // Each still lands, whole, on its own path, through any handle on its store.
  const Fs twice = fs->rebind(meta_db->open_again(), kRootIno);
  ASSERT_OK(twice.checkpoint_coedit(ctx(alice), "/notes.txt", opened));
  EXPECT_EQ(std::string(must(fs->read("/notes.txt")).view()), "TODO: notes\n");
  ASSERT_OK(fs->checkpoint_coedit(ctx(carol), "/notes.txt", loaded));
  EXPECT_EQ(std::string(must(fs->read("/notes.txt")).view()), "LOADED TODO: notes\n");
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), "/notes.xml", tree, tree_body, spans));
  EXPECT_EQ(must(fs->read("/notes.xml")), tree_body);
  EXPECT_EQ(std::string(must(fs->read("/budget.txt")).view()), "rent 1200\nfood 300\n");
  EXPECT_EQ(std::string(must(fs->read("/budget.xml")).view()), "<p>same</p>");

  // A document made in memory belongs to the path it first lands on.
  CoeditDoc bare;
  ASSERT_OK(bare.insert(ctx(bob), 0, "fresh\n"));
  ASSERT_OK(fs->checkpoint_coedit(ctx(bob), "/fresh.txt", bare));
  const Result<void> elsewhere = fs->checkpoint_coedit(ctx(bob), "/budget.txt", bare);
  ASSERT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(std::string(must(fs->read("/budget.txt")).view()), "rent 1200\nfood 300\n");
}

// A file that is not UTF-8 text (Latin-1 here) is refused by every road that opens or loads a
// document of it, saying so, before anyone types; nothing is kept for it.
TEST_P(WrongArgumentsTest, AFileThatIsNotUtf8IsRefusedAtOpen) {
  const Bytes latin(std::string("caf\xe9 cr\xe8me\n"));
  ASSERT_OK(fs->write_as(ctx(alice), "/latin.txt", latin));
  CoeditDoc proposal;
  ASSERT_OK(proposal.insert(ctx(carol), 0, "proposed\n"));
  CoeditTreeDoc tree_proposal = must(CoeditTreeDoc::create("content"));
  ASSERT_OK(tree_proposal.append_text(ctx(carol), "p", "proposed"));
  const std::vector<Road> roads = {
      {"open_coedit", [&] { return outcome(fs->open_coedit(ctx(alice), "/latin.txt")); }},
      {"load_coedit_as", [&] { return outcome(fs->load_coedit_as(ctx(carol), "/latin.txt")); }},
      {"load_coedit", [&] { return outcome(fs->load_coedit(ctx(alice), "/latin.txt")); }},
      {"suggest_coedit",
       [&] { return outcome(fs->suggest_coedit(ctx(carol), "/latin.txt", proposal, "p")); }},
      {"open_coedit_tree",
       [&] { return outcome(fs->open_coedit_tree(ctx(alice), "/latin.txt", "content")); }},
      {"load_coedit_tree_as",
       [&] { return outcome(fs->load_coedit_tree_as(ctx(alice), "/latin.txt", "content")); }},
      {"load_coedit_tree_to_propose",
       [&] {
         return outcome(fs->load_coedit_tree_to_propose(ctx(carol), "/latin.txt", "content"));
       }},
      {"suggest_coedit_tree",
       [&] {
         return outcome(fs->suggest_coedit_tree(ctx(carol), "/latin.txt", tree_proposal, "p"));
       }},
  };
  const Seen before = seen(*fs, {"/latin.txt"});
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<void> refused = r.call();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_NE(refused.error().message().find("/latin.txt is not UTF-8 text"), std::string::npos)
        << refused.error().message();
    EXPECT_EQ(seen(*fs, {"/latin.txt"}), before);
  }
  EXPECT_EQ(must(fs->read("/latin.txt")), latin);
  EXPECT_EQ(must(fs->meta->get_config(detail::opened_key(coedit_sidecar_path("/latin.txt")))),
            std::nullopt);
}

// A reference client typing under an actor the workspace never registered: its message is
// refused as every other co-editing road refuses that actor (not found), on a text and a tree
// document alike, and the document holds nothing of it; a registered client's typing lands.
TEST_P(WrongArgumentsTest, AMessageUnderAnUnregisteredActorIsRefused) {
  crdt::testing::NodePeer peer;
  if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
  constexpr std::int64_t kStranger = 9999;
  ASSERT_OK(fs->write_as(ctx(alice), "/live.txt", Bytes(std::string("hello\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/live.txt"));
  CoeditTreeDoc tree = must(fs->open_coedit_tree(ctx(alice), "/live.xml", "content"));

  // A client that holds the server's state and typed into it; its payload of what it typed.
  auto typed = [&](const std::string& id, const crdt::Bytes& state, bool text) {
    testing::peer_call(peer, {{"op", "new"}, {"id", id}});
    testing::peer_call(peer, {{"op", "apply"}, {"id", id}, {"update", testing::hex(state)}});
    testing::local_payload(peer, id);
    if (text) {
      testing::type_text(peer, id, 0, "typed by " + id + " ");
    } else {
      testing::add_element(peer, id, "p", 0, "typed by " + id);
    }
    return testing::local_payload(peer, id);
  };
  const crdt::Bytes stranger_text = typed("x", doc.state_update(), true);
  const crdt::Bytes stranger_tree = typed("y", tree.state_update(), false);
  const crdt::Bytes step1 = doc.sync_start();
  const crdt::Bytes doc_before = doc.state_update();
  const crdt::Bytes tree_before = tree.state_update();
  const Seen before = seen(*fs, {"/live.txt", "/live.xml"});
  const std::vector<Road> roads = {
      {"text, update", [&] { return outcome(doc.handle_sync(ctx(kStranger), stranger_text)); }},
      {"text, update put off",
       [&] { return outcome(doc.handle_sync(ctx(kStranger, 3), stranger_text, true)); }},
      {"text, step 1", [&] { return outcome(doc.handle_sync(ctx(kStranger), step1)); }},
      {"tree, update", [&] { return outcome(tree.handle_sync(ctx(kStranger), stranger_tree)); }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<void> refused = r.call();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(refused.error().message(), fmt("not found: actor {}", kStranger));
    EXPECT_EQ(doc.state_update(), doc_before);
    EXPECT_EQ(tree.state_update(), tree_before);
    EXPECT_EQ(seen(*fs, {"/live.txt", "/live.xml"}), before);
  }
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/live.txt", doc));
  EXPECT_EQ(std::string(must(fs->read("/live.txt")).view()), "hello\n");

  // A registered client's typing lands under its own name.
  const crdt::Bytes bobs = typed("b", doc.state_update(), true);
  ASSERT_OK(outcome(doc.handle_sync(ctx(bob), bobs)));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/live.txt", doc));
  EXPECT_EQ(std::string(must(fs->read("/live.txt")).view()), "typed by b hello\n");
  const std::vector<BlameRange> blame = must(fs->blame("/live.txt"));
  ASSERT_FALSE(blame.empty());
  EXPECT_EQ(blame.front().actor.id, bob);
}

// A host edit under an actor the workspace never registered is refused as that actor's messages
// are: it would otherwise land under the name of whoever checkpoints next. A document made in
// memory asks no one.
TEST_P(WrongArgumentsTest, AHostEditUnderAnUnregisteredActorIsRefused) {
  constexpr std::int64_t kStranger = 9999;
  ASSERT_OK(fs->write_as(ctx(alice), "/live.txt", Bytes(std::string("hello\n"))));
  CoeditDoc doc = must(fs->open_coedit(ctx(alice), "/live.txt"));
  CoeditTreeDoc tree = must(fs->open_coedit_tree(ctx(alice), "/live.xml", "content"));
  const crdt::Bytes doc_before = doc.state_update();
  const crdt::Bytes tree_before = tree.state_update();
  const std::vector<Road> roads = {
      {"insert", [&] { return doc.insert(ctx(kStranger), 0, "stranger "); }},
      {"append_text", [&] { return outcome(tree.append_text(ctx(kStranger), "p", "stranger")); }},
  };
  for (const Road& r : roads) {
    SCOPED_TRACE(r.name);
    const Result<void> refused = r.call();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), fmt("not found: actor {}", kStranger));
    EXPECT_EQ(doc.state_update(), doc_before);
    EXPECT_EQ(tree.state_update(), tree_before);
  }
  ASSERT_OK(doc.insert(ctx(bob), 0, "bob "));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), "/live.txt", doc));
  EXPECT_EQ(std::string(must(fs->read("/live.txt")).view()), "bob hello\n");
  EXPECT_EQ(must(fs->blame("/live.txt")).front().actor.id, bob);
  CoeditDoc bare;
  ASSERT_OK(bare.insert(ctx(kStranger), 0, "in memory"));
}

INSTANTIATE_TEST_SUITE_P(Stores, WrongArgumentsTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
