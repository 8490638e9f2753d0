// Proposals made the way agents and editors make them, over each metadata store (a SQLite file, a
// PostgreSQL database): an agent loads its document to propose, a yjs editor types into it over
// y-sync (and reloads, or hands its state to a second document), and the agent proposes. Such a
// proposal holds clients no landing ever held, placed against each other; they are its own, and it
// is previewed and accepted as any other proposal is, its text blamed on its author.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coedit/proposal_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::must;
using proposal_testing::HonestProposalTest;
using testing::json;
using testing::peer_call;

// Each case ends with the proposal of " three" typed after "one two" by the editor (declaring the
// state vector it holds, or no base at all), by the agent's host call, or by a reloaded or second
// document, whole or in parts.
TEST_P(HonestProposalTest, FlatProposalsFromEditorsAreAcceptedForTheirAuthor) {
  using Room = testing::Room<CoeditDoc>;
  for (const std::string how : {"agent", "editor", "unbased", "reload", "host", "typo"}) {
    SCOPED_TRACE(how);
    const std::string path = "/" + how + ".md";
    const std::string ed = "ed-" + how;
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
    Room room(peer, mine);
    const Room::Member editor{ed, ctx(bob)};
    room.join(editor);
    room.flush_replies();

    std::int64_t id = 0;
    if (how == "agent" || how == "editor" || how == "unbased") {
      type_text(ed, 7, " three");
      room.push(editor);
      if (how == "agent") {
        id = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
      } else {
        const auto [sv, update] = editor_blobs(ed);
        id = must(fs->suggest_coedit_update(ctx(bob), path, how == "editor" ? sv : Bytes(), update,
                                            std::nullopt));
      }
    } else if (how == "reload") {
      type_text(ed, 7, " th");
      room.push(editor);
      copy_client(ed, "re-" + how);
      type_text("re-" + how, 10, "ree");
      const auto [sv, update] = editor_blobs("re-" + how);
      id = must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
    } else if (how == "host") {
      ASSERT_OK(mine.insert(ctx(bob), 7, " th"));
      room.reconnect(editor);
      room.flush_replies();
      type_text(ed, 10, "ree");
      room.push(editor);
      id = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
    } else {
      type_text(ed, 7, " thxee");
      room.push(editor);
      copy_client(ed, "fix-" + how);
      peer_call(peer, {{"op", "delete"},
                       {"id", "fix-" + how},
                       {"name", "content"},
                       {"index", 10},
                       {"length", 1}});
      type_text("fix-" + how, 10, "r");
      const auto [sv, update] = editor_blobs("fix-" + how);
      id = must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
    }

    ASSERT_NO_FATAL_FAILURE(expect_three_accepted_for_bob(id, path));
  }
}

// The same roads for a tree: an editor types into the agent's replica of "<p>hello</p>" and adds a
// paragraph; the proposal is previewed, merged for review and accepted.
TEST_P(HonestProposalTest, TreeProposalsFromEditorsAreAccepted) {
  using Room = testing::Room<CoeditTreeDoc>;
  for (const std::string how : {"agent", "editor", "unbased", "reload", "host", "typo"}) {
    SCOPED_TRACE(how);
    const std::string path = "/" + how + ".xml";
    const std::string ed = "ed-" + how;
    ASSERT_NO_FATAL_FAILURE(seed_tree(path));
    CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
    ASSERT_TRUE(mine.resumed());
    Room room(peer, mine);
    const Room::Member editor{ed, ctx(bob)};
    room.join(editor);
    room.flush_replies();

    std::int64_t id = 0;
    if (how == "agent" || how == "editor" || how == "unbased") {
      type_tree(ed, 5, " there");
      testing::add_element(peer, ed, "p", 1, "bob");
      room.push(editor);
      if (how == "agent") {
        id = must(fs->suggest_coedit_tree(ctx(bob), path, mine, std::nullopt));
      } else {
        const auto [sv, update] = editor_blobs(ed);
        id = must(fs->suggest_coedit_tree_update(ctx(bob), path, how == "editor" ? sv : Bytes(),
                                                 update, std::nullopt));
      }
    } else if (how == "reload") {
      type_tree(ed, 5, " th");
      room.push(editor);
      copy_client(ed, "re-" + how);
      type_tree("re-" + how, 8, "ere");
      testing::add_element(peer, "re-" + how, "p", 1, "bob");
      const auto [sv, update] = editor_blobs("re-" + how);
      id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
    } else if (how == "host") {
      ASSERT_TRUE(mine.append_text(ctx(bob), "p", "bob").ok());
      room.reconnect(editor);
      room.flush_replies();
      type_tree(ed, 5, " there");
      room.push(editor);
      id = must(fs->suggest_coedit_tree(ctx(bob), path, mine, std::nullopt));
    } else {
      type_tree(ed, 5, " thxre");
      testing::add_element(peer, ed, "p", 1, "bob");
      room.push(editor);
      copy_client(ed, "fix-" + how);
      peer_call(peer, {{"op", "xml_text_delete"},
                       {"id", "fix-" + how},
                       {"name", "content"},
                       {"path", {0, 0}},
                       {"index", 8},
                       {"length", 1}});
      peer_call(peer, {{"op", "xml_text_insert"},
                       {"id", "fix-" + how},
                       {"name", "content"},
                       {"path", {0, 0}},
                       {"index", 8},
                       {"text", "e"}});
      const auto [sv, update] = editor_blobs("fix-" + how);
      id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
    }

    EXPECT_EQ(preview_of(id), "hello therebob");
    CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
    EXPECT_EQ(merged.plain_text(), "hello therebob");
    const std::string body = "<p>hello there</p><p>bob</p>";
    const Result<void> accepted =
        fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body), {});
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(text_of(path), body);
    EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Accepted);
  }
}

// The editor adds a paragraph over y-sync (the server stamps its characters), then the app
// reloads and removes that paragraph again before adding another: what lay inside the removed
// paragraph, the editor's characters and the server's stamps on them, is carried as collected
// garbage with no place of its own, and the proposal is still the editor's honest one.
TEST_P(HonestProposalTest, TreeProposalRemovingItsOwnParagraphIsAccepted) {
  using Room = testing::Room<CoeditTreeDoc>;
  const std::string path = "/removed.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  Room room(peer, mine);
  const Room::Member editor{"ed-removed", ctx(bob)};
  room.join(editor);
  room.flush_replies();
  testing::add_element(peer, editor.id, "p", 1, "draft");
  room.push(editor);

  copy_client(editor.id, "re-removed");
  peer_call(peer, {{"op", "xml_text_delete"},
                   {"id", "re-removed"},
                   {"name", "content"},
                   {"path", json::array()},
                   {"index", 1},
                   {"length", 1}});
  testing::add_element(peer, "re-removed", "p", 1, "bob");
  const auto [sv, update] = editor_blobs("re-removed");
  const std::int64_t id =
      must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));

  EXPECT_EQ(preview_of(id), "hellobob");
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const std::string body = "<p>hello</p><p>bob</p>";
  const Result<void> accepted =
      fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body), {});
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(text_of(path), body);
}

// A proposal deletes only what it holds: a deletion of clocks that neither the path's history
// nor the proposal holds would wait for whoever writes them, a typist of a live room whose id the
// proposer read in the stored state (its next clocks) or saw in the room (clocks not landed yet).
// Accepted, it would remove that typist's words at the room's next checkpoint.
TEST_P(HonestProposalTest, DeletionsOfClocksNobodyHoldsAreRefused) {
  using Room = testing::Room<CoeditDoc>;
  const std::uint64_t landed = 777, fresh = 888;  // a typist whose words landed; one still silent
  for (const std::uint64_t aimed : {landed, fresh}) {
    SCOPED_TRACE(aimed);
    const std::string path = "/aimed-" + std::to_string(aimed) + ".md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    CoeditDoc live = must(fs->open_coedit(ctx(alice), path));
    Room room(peer, live);
    const Room::Member typist{"t-" + path, ctx(alice)}, silent{"s-" + path, ctx(carol)};
    room.join(typist, landed);
    room.join(silent, fresh);
    room.flush_replies();
    type_text(typist.id, 7, " three");
    room.push(typist);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, live));

    // The stored state, with a deletion of the aimed client's clocks from where it stands on.
    const CoeditDoc read = must(fs->load_coedit_as(ctx(bob), path));
    const crdt::StateVector sv = crdt::decode_state_vector(read.state_vector()).value();
    const std::uint64_t from = sv.contains(aimed) ? sv.at(aimed) : 0;
    crdt::Bytes deletion = {0, 1};
    for (std::uint64_t v : {aimed, std::uint64_t{1}, from, std::uint64_t{1000}}) {
      for (; v >= 0x80; v >>= 7)
        deletion.push_back(static_cast<std::uint8_t>(v | 0x80));
      deletion.push_back(static_cast<std::uint8_t>(v));
    }
    const crdt::Bytes state = read.state_update();
    const crdt::Bytes update =
        crdt::merge_updates({crdt::ByteView(state), crdt::ByteView(deletion)}).value();
    const std::int64_t id = must(fs->suggest_coedit_update(
        ctx(bob), path, Bytes(read.state_vector()), Bytes(update), std::nullopt));
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    EXPECT_FALSE(accepted.ok());
    if (!accepted.ok()) {
      EXPECT_EQ(accepted.error().kind(), ErrorKind::Conflict);
    }

    const Room::Member& writer = aimed == landed ? typist : silent;
    type_text(writer.id, 0, "zero ");
    room.push(writer);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, live));
    EXPECT_EQ(text_of(path), "zero one two three\n");
  }
}

// A proposal that writes under a live typist's client id, at the clocks it is about to use, takes
// those clocks: the typist's next words and the accepted text then name the same structs, and one
// of them is lost at the room's next checkpoint.
TEST_P(HonestProposalTest, ProposalUnderALiveTypistsClientLosesNothing) {
  proposal_under_live_typists_client("/taken.md", "t-taken", 777, true);
}

// An editor's client stays its own after a plain write blames its words on the writer: the writer
// cannot fill the client's next clocks (the editor would lose the words it types there next), and
// the editor goes on proposing from it.
TEST_P(HonestProposalTest, EditorsClientStaysTheirsAfterAPlainWrite) {
  using Room = testing::Room<CoeditDoc>;
  const std::uint64_t editor_id = 555;
  const std::string path = "/kept.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
  Room room(peer, mine);
  const Room::Member editor{"ed-kept", ctx(bob)};
  room.join(editor, editor_id);
  room.flush_replies();
  auto propose = [&](std::size_t at, const std::string& text) {
    type_text(editor.id, at, text);
    room.push(editor);
    const auto [sv, update] = editor_blobs(editor.id);
    return must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
  };
  ASSERT_OK(fs->accept_suggestion(propose(7, " three"), ctx(carol)));
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two thXree\n"))));

  std::int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(propose_under_client(alice, path, editor_id, 0, "ada ", &id));
  const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
  EXPECT_FALSE(accepted.ok());

  mine = must(fs->load_coedit_as(ctx(bob), path));
  room.reconnect(editor);
  room.flush_replies();
  const Result<void> again = fs->accept_suggestion(propose(14, " four"), ctx(carol));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(text_of(path), accepted.ok() ? "ada one two thXree four\n" : "one two thXree four\n");
  EXPECT_EQ(blame_of(path), (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                                {alice, 14}, {bob, 5}, {alice, 1}}));
}

// An editor that typed in a live room goes on from the same client in a proposal of its author.
TEST_P(HonestProposalTest, EditorFromALiveRoomProposesFromItsClient) {
  using Room = testing::Room<CoeditDoc>;
  const std::string path = "/room.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  const Room::Member editor{"ed-room", ctx(bob)};
  ASSERT_NO_FATAL_FAILURE(type_in_live_room(bob, path, editor, 7, " three"));

  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
  type_reconnected(mine, editor, 13, " four");
  const auto [sv, update] = editor_blobs(editor.id);
  const std::int64_t id = must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
  const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(text_of(path), "one two three four\n");
}

// An editor whose words in a live room were all deleted before the room's first checkpoint (by
// itself, or by another member) leaves no text to tell whose client it is; it goes on proposing
// from that client as it would have after any other checkpoint.
TEST_P(HonestProposalTest, EditorWhoseRoomWordsWereDeletedProposesFromItsClient) {
  using Room = testing::Room<CoeditDoc>;
  for (const bool by_other : {false, true}) {
    SCOPED_TRACE(by_other ? "deleted by another member" : "deleted by the editor");
    const std::string path = by_other ? "/gone-other.md" : "/gone-own.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    const Room::Member editor{by_other ? "ed-gone-o" : "ed-gone-s", ctx(bob)};
    const Room::Member other{by_other ? "ot-gone-o" : "ot-gone-s", ctx(alice)};
    auto edit = [&](const Room::Member& m, json cmd) {
      cmd["id"] = m.id;
      cmd["name"] = "content";
      peer_call(peer, cmd);
    };
    CoeditDoc live = must(fs->open_coedit(ctx(bob), path));
    Room room(peer, live);
    room.join_all({editor, other});
    room.flush_replies();
    edit(editor, {{"op", "insert"}, {"index", 7}, {"text", " typo"}});
    room.push(editor);
    const Room::Member& deleter = by_other ? other : editor;
    edit(deleter, {{"op", "delete"}, {"index", 7}, {"length", 5}});
    room.push(deleter);
    ASSERT_OK(fs->checkpoint_coedit(ctx(bob), path, live));
    ASSERT_EQ(text_of(path), "one two\n");

    CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
    type_reconnected(mine, editor, 7, " three");
    const auto [sv, update] = editor_blobs(editor.id);
    const std::int64_t id =
        must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
    ASSERT_NO_FATAL_FAILURE(expect_three_accepted_for_bob(id, path));
  }
}

// The tree road of the same: an editor's words typed into a paragraph of a live room and deleted
// before its first checkpoint leave its client to it.
TEST_P(HonestProposalTest, TreeEditorWhoseRoomWordsWereDeletedProposesFromItsClient) {
  using Room = testing::Room<CoeditTreeDoc>;
  const std::string path = "/gone.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const Room::Member editor{"ed-gone-tree", ctx(bob)};
  auto edit = [&](json cmd) {
    cmd["id"] = editor.id;
    cmd["name"] = "content";
    cmd["path"] = {0, 0};
    peer_call(peer, cmd);
  };
  {
    CoeditTreeDoc live = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    Room room(peer, live);
    room.join(editor);
    room.flush_replies();
    edit({{"op", "xml_text_insert"}, {"index", 5}, {"text", " typo"}});
    room.push(editor);
    edit({{"op", "xml_text_delete"}, {"index", 5}, {"length", 5}});
    room.push(editor);
    ASSERT_OK(
        fs->checkpoint_coedit_tree(ctx(alice), path, live, Bytes(std::string("<p>hello</p>")), {}));
  }
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  Room proposing(peer, mine);
  proposing.reconnect(editor);
  proposing.flush_replies();
  edit({{"op", "xml_text_insert"}, {"index", 5}, {"text", " more"}});
  proposing.push(editor);
  const auto [sv, update] = editor_blobs(editor.id);
  const std::int64_t id =
      must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
  EXPECT_EQ(preview_of(id), "hello more");
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_OK(fs->accept_coedit_tree_suggestion(ctx(carol), id, merged,
                                              Bytes(std::string("<p>hello more</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hello more");
}

// An editor that typed in a live room under one actor moves, with its document, to the document
// an agent loaded to propose, and types on there under the client that actor started. Nothing in
// the proposal tells that editor's own words from another's written under its client id, and
// taken for the agent they would fill the clocks the editor's room types at next: the agent's
// proposal is refused and lands nothing. The editor's own actor proposes the same document.
TEST_P(HonestProposalTest, ALiveRoomsEditorMovedToAnAgentsDocumentProposesAsItsOwnActor) {
  using Room = testing::Room<CoeditDoc>;
  const std::string path = "/moved.md";
  ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(std::string("one two\n"))));
  const Room::Member editor{"ed-moved", ctx(alice)};
  ASSERT_NO_FATAL_FAILURE(type_in_live_room(alice, path, editor, 7, " three"));

  CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
  type_reconnected(mine, editor, 13, " four");
  const std::int64_t agents = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
  EXPECT_EQ(preview_of(agents), fmt("suggestion #{} does not apply to this document", agents));
  EXPECT_FALSE(fs->accept_suggestion(agents, ctx(carol)).ok());
  EXPECT_EQ(text_of(path), "one two three\n");

  const std::int64_t own = must(fs->suggest_coedit(ctx(alice), path, mine, std::nullopt));
  EXPECT_EQ(preview_of(own), "one two three four\n");
  const Result<void> accepted = fs->accept_suggestion(own, ctx(carol));
  ASSERT_TRUE(accepted.ok()) << accepted.error().text();
  EXPECT_EQ(text_of(path), "one two three four\n");
  EXPECT_EQ(blame_of(path), (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                                {carol, 7}, {alice, 11}, {carol, 1}}));
}

// The tree roads of the same rule: an editor that proposed and was accepted types on and proposes
// again from its own client; a proposal written under a live typist's client is not taken, and the
// typist's next words and the earlier text all stay.
TEST_P(HonestProposalTest, TreeProposalsCarryOnOnlyTheirOwnClients) {
  using Room = testing::Room<CoeditTreeDoc>;
  const std::string path = "/own.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));

  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  Room room(peer, mine);
  const Room::Member editor{"ed-own", ctx(bob)};
  room.join(editor);
  room.flush_replies();
  type_tree(editor.id, 5, " th");
  room.push(editor);
  for (const std::string want : {"hello th", "hello there"}) {
    const auto [sv, update] = editor_blobs(editor.id);
    const std::int64_t id =
        must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
    const Result<void> accepted = accept_tree(id, "<p>" + want + "</p>");
    ASSERT_TRUE(accepted.ok()) << want << ": " << accepted.error().text();
    EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), want);
    type_tree(editor.id, 8, "ere");
  }

  const std::uint64_t typist_id = 777;
  const auto t = open_tree_typing(path, "t-own", typist_id);
  type_in(*t, 11, "!");
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>hello there!</p>")), {}));

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  const Result<void> accepted = accept_tree(id, "<p>hello there!</p><p>bob</p>");
  type_in(*t, 0, ">");
  // The room takes in what landed meanwhile, as a host does before it checkpoints again.
  ASSERT_OK(
      t->live.apply_update(must(fs->open_coedit_tree(ctx(carol), path, "content")).state_update()));
  ASSERT_OK(fs->checkpoint_coedit_tree(
      ctx(alice), path, t->live,
      Bytes(std::string(accepted.ok() ? "<p>>hello there!</p><p>bob</p>" : "<p>>hello there!</p>")),
      {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(),
            accepted.ok() ? ">hello there!bob" : ">hello there!");
}

// An editor that began in a live room stays its author's after a plain write blames some or all
// of its words on the writer: the writer's proposal at the client's next clocks is refused, and the
// editor proposes on from the same client.
TEST_P(HonestProposalTest, LiveEditorsClientStaysTheirsAfterAPlainWrite) {
  using Room = testing::Room<CoeditDoc>;
  struct Case {
    std::string name, written;
  };
  for (const Case& c : {Case{"some", "one two\nthXree\n"}, Case{"all", "one twoX\nthXree\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = "/" + c.name + ".md";
    const std::uint64_t editor_id = c.name == "some" ? 901 : 902;
    const Room::Member editor{"ed-" + c.name, ctx(bob)};
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    ASSERT_NO_FATAL_FAILURE(type_in_live_room(alice, path, editor, 7, "\nthree", editor_id));
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(c.written)));

    std::int64_t taken = 0;
    ASSERT_NO_FATAL_FAILURE(propose_under_client(alice, path, editor_id, 0, "ada ", &taken));
    EXPECT_EQ(preview_of(taken), fmt("suggestion #{} does not apply to this document", taken));
    EXPECT_FALSE(fs->accept_suggestion(taken, ctx(carol)).ok());

    CoeditDoc mine = must(fs->load_coedit_as(ctx(bob), path));
    type_reconnected(mine, editor, c.written.size() - 1, " four");
    const std::int64_t id = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    std::string want = c.written;
    want.insert(want.size() - 1, " four");
    EXPECT_EQ(text_of(path), want);
  }
}

// A tree editor that added a paragraph in a live room proposes more words into it from the same
// client: its element and its text are both stamped with its author.
TEST_P(HonestProposalTest, TreeEditorFromALiveRoomProposesIntoItsParagraph) {
  using Room = testing::Room<CoeditTreeDoc>;
  const std::string path = "/para.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const Room::Member editor{"ed-para", ctx(bob)};
  {
    CoeditTreeDoc live = must(fs->open_coedit_tree(ctx(alice), path, "content"));
    Room room(peer, live);
    room.join(editor);
    room.flush_replies();
    testing::add_element(peer, editor.id, "p", 1, "bob");
    room.push(editor);
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, live,
                                         Bytes(std::string("<p>hello</p><p>bob</p>")), {}));
  }
  CoeditTreeDoc mine = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
  Room proposing(peer, mine);
  proposing.reconnect(editor);
  proposing.flush_replies();
  peer_call(peer, {{"op", "xml_text_insert"},
                   {"id", editor.id},
                   {"name", "content"},
                   {"path", {1, 0}},
                   {"index", 3},
                   {"text", " more"}});
  proposing.push(editor);
  const auto [sv, update] = editor_blobs(editor.id);
  const std::int64_t id =
      must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
  EXPECT_EQ(preview_of(id), "hellobob more");
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  ASSERT_OK(fs->accept_coedit_tree_suggestion(
      ctx(carol), id, merged, Bytes(std::string("<p>hello</p><p>bob more</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hellobob more");
}

// A second author is handed the first one's pending proposal and fixes a typo inside its text;
// each proposal stands on its own, whichever is accepted first. Likewise a paragraph added to
// another author's pending tree proposal.
TEST_P(HonestProposalTest, ProposalOverAnotherAuthorsPendingProposalIsAccepted) {
  for (const bool first_ahead : {true, false}) {
    SCOPED_TRACE(first_ahead);
    const std::string path = first_ahead ? "/ahead.md" : "/behind.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    CoeditDoc bobs = must(fs->load_coedit_as(ctx(bob), path));
    ASSERT_OK(bobs.insert(ctx(bob), 7, " thxee"));
    const std::int64_t first = must(fs->suggest_coedit(ctx(bob), path, bobs, std::nullopt));

    CoeditDoc alices = must(fs->load_coedit_as(ctx(alice), path));
    const crdt::Bytes handed = bobs.state_update();
    ASSERT_OK(alices.apply_update(handed));
    ASSERT_OK(alices.remove(10, 1));
    ASSERT_OK(alices.insert(ctx(alice), 10, "r"));
    const std::int64_t fix = must(fs->suggest_coedit(ctx(alice), path, alices, std::nullopt));

    for (const std::int64_t id : first_ahead ? std::vector{first, fix} : std::vector{fix, first}) {
      const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
      EXPECT_TRUE(accepted.ok()) << id << ": " << accepted.error().text();
    }
    EXPECT_EQ(text_of(path), "one two three\n");
  }
  for (const bool first_ahead : {true, false}) {
    SCOPED_TRACE(first_ahead);
    const std::string path = first_ahead ? "/ahead.xml" : "/behind.xml";
    ASSERT_NO_FATAL_FAILURE(seed_tree(path));
    CoeditTreeDoc bobs = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
    must(bobs.append_text(ctx(bob), "p", "bob"));
    const std::int64_t first = must(fs->suggest_coedit_tree(ctx(bob), path, bobs, std::nullopt));

    CoeditTreeDoc alices = must(fs->load_coedit_tree_to_propose(ctx(alice), path, "content"));
    const crdt::Bytes handed = bobs.state_update();
    ASSERT_OK(alices.apply_update(handed));
    must(alices.append_text(ctx(alice), "p", "ada"));
    const std::int64_t next = must(fs->suggest_coedit_tree(ctx(alice), path, alices, std::nullopt));

    for (const std::int64_t id :
         first_ahead ? std::vector{first, next} : std::vector{next, first}) {
      const Result<void> accepted = accept_tree(id, "<p>hello</p><p>bob</p><p>ada</p>");
      EXPECT_TRUE(accepted.ok()) << id << ": " << accepted.error().text();
    }
    EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hellobobada");
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, HonestProposalTest,
                         ::testing::Values(engine_testing::MetaKind::Sqlite,
                                           engine_testing::MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
