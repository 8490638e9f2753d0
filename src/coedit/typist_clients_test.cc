// Proposals written under the client id of an editor typing in a live room, before or after its
// words land, and a typist's words that reach several rooms of a path under different actors: the
// typist's words, its deletions and the accepted text all stay, on each metadata store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "coedit/proposal_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::must;
using testing::json;
using testing::peer_call;

class TypistClientTest : public proposal_testing::HonestProposalTest {};

// A proposal under the client of a typist whose words no landing holds yet takes the clocks the
// room already gave them: the room's next checkpoint keeps both texts, merging the accepted one
// as it merges a plain write.
TEST_P(TypistClientTest, ProposalUnderAnUnlandedTypistsClientLosesNothing) {
  proposal_under_live_typists_client("/unlanded.md", "t-unlanded", 778, false);
}

// Likewise for a typist whose words the room's first checkpoint landed already deleted: nothing of
// its client is left alive to tell whose it is, and the proposal's text and the typist's next
// words both stay.
TEST_P(TypistClientTest, ProposalUnderADeletedTypistsClientLosesNothing) {
  proposal_under_deleted_typists_client(false);
}

// The proposal's text sits where the typist types next, between the same neighbours at the same
// clocks: only the text tells the two apart.
TEST_P(TypistClientTest, ProposalUnderADeletedTypistsClientWhereItTypesLosesNothing) {
  proposal_under_deleted_typists_client(true);
}

// A proposal under an unlanded typist's client whose text comes to nothing leaves the file's text
// as it was; its deletion names the clocks the typist's words hold in the room, which keeps them.
TEST_P(TypistClientTest, ProposalUnderAnUnlandedTypistsClientThatErasesItsTextLosesNothing) {
  const std::string path = "/erased.md";
  const std::uint64_t typist_id = 781;
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  const auto t = open_typing(path, "t-erased", typist_id);
  type_in(*t, 7, "!");

  std::int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, 0, "bob ", &id, true));
  (void)fs->accept_suggestion(id, ctx(carol));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
  EXPECT_EQ(text_of(path), "one two!\n");
}

// The same where the erased text sat at the typist's very place: the collected struct keeps the
// neighbours of the typist's word and no text to tell it apart, and its deletion may not reach the
// word. Also when a plain write comes between, so that the room merges by text.
TEST_P(TypistClientTest, ProposalErasedAtAnUnlandedTypistsPlaceLosesNothing) {
  for (const bool written : {false, true}) {
    SCOPED_TRACE(written ? "after a plain write" : "same body");
    const std::string path = written ? "/erased-here-written.md" : "/erased-here.md";
    const std::uint64_t typist_id = written ? 784 : 783;
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    const auto t = open_typing(path, written ? "t-here-w" : "t-here", typist_id);
    type_in(*t, 7, "!");

    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, 7, "?", &id, true));
    (void)fs->accept_suggestion(id, ctx(carol));
    if (written) ASSERT_OK(fs->write_as(ctx(carol), path, Bytes(std::string("zero one two\n"))));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
    EXPECT_EQ(text_of(path), written ? "zero one two!\n" : "one two!\n");
  }
}

// The tree road of the same: a tree room's unlanded typist's word, and a proposal under its client
// that typed at the same place and removed it again.
TEST_P(TypistClientTest, TreeProposalErasedAtAnUnlandedTypistsPlaceLosesNothing) {
  const std::string path = "/erased-here.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 787;
  const auto t = open_tree_typing(path, "t-here-tree", typist_id);
  type_in(*t, 5, "!");

  forge_client("forger-tree", typist_id,
               must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
  type_tree("forger-tree", 5, "?");
  peer_call(peer, {{"op", "xml_text_delete"},
                   {"id", "forger-tree"},
                   {"name", "content"},
                   {"path", {0, 0}},
                   {"index", 5},
                   {"length", 1}});
  const auto [sv, update] = editor_blobs("forger-tree");
  const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
  ASSERT_NO_FATAL_FAILURE(expect_typists_word_alone(path, *t, id));
}

// The erasing proposal is made while the typist's word is unlanded and accepted only after the
// typist's room has landed it: the word is the path's history by then, and a proposal that never
// saw it may not delete it; the reviewer's preview is refused alike. On the flat road and on the
// tree road.
TEST_P(TypistClientTest, ProposalErasedAtATypistsPlaceAcceptedAfterItsWordLandedLosesNothing) {
  {
    const std::string path = "/erased-late.xml";
    ASSERT_NO_FATAL_FAILURE(seed_tree(path));
    const std::uint64_t typist_id = 792;
    const auto t = open_tree_typing(path, "t-erased-late-tree", typist_id);
    type_in(*t, 5, "!");
    forge_client("forger-late-tree", typist_id,
                 must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
    type_tree("forger-late-tree", 5, "?");
    peer_call(peer, {{"op", "xml_text_delete"},
                     {"id", "forger-late-tree"},
                     {"name", "content"},
                     {"path", {0, 0}},
                     {"index", 5},
                     {"length", 1}});
    const auto [sv, update] = editor_blobs("forger-late-tree");
    const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                         Bytes(std::string("<p>hello!</p>")), {}));
    EXPECT_FALSE(fs->preview_coedit_tree_suggestion(*must(fs->get_suggestion(id))).ok());
    EXPECT_NO_FATAL_FAILURE(expect_typists_word_alone(path, *t, id));
  }
  // Also where its text stays (a word of the typist's length at the typist's place): the
  // acceptance would keep the typist's word at those clocks and drop the accepted one.
  for (const bool erased : {true, false}) {
    SCOPED_TRACE(erased ? "erased" : "kept");
    const std::string path = erased ? "/erased-late.md" : "/kept-late.md";
    const std::uint64_t typist_id = erased ? 791 : 793;
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    const auto t = open_typing(path, erased ? "t-erased-late" : "t-kept-late", typist_id);
    type_in(*t, 7, "!");

    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, 7, "?", &id, erased));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
    EXPECT_FALSE(fs->preview_coedit_suggestion(*must(fs->get_suggestion(id))).ok());
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
    const std::string text = text_of(path);
    EXPECT_NE(text.find('!'), std::string::npos) << text;
    if (accepted.ok() && !erased) {
      EXPECT_NE(text.find('?'), std::string::npos) << text;
    }
    if (!accepted.ok() || erased) {
      EXPECT_EQ(text, "one two!\n");
    }
    EXPECT_EQ(t->live.text(), text);
  }
}

// The erasing proposal also brings many clients of its own, with lower ids than the typist's,
// more than a checkpoint notes for one actor: the typist's client still counts as the proposal's.
TEST_P(TypistClientTest, ProposalErasedAtATypistsPlaceBehindManyOwnClientsLosesNothing) {
  const std::string path = "/erased-many.md";
  const std::uint64_t typist_id = 100'000;
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  const auto t = open_typing(path, "t-erased-many", typist_id);
  type_in(*t, 7, "!");

  const CoeditDoc read = must(fs->load_coedit_as(ctx(bob), path));
  crdt::Doc forged(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf8});
  ASSERT_TRUE(forged.apply_update(crdt::ByteView(read.state_update())).ok());
  auto typed_and_erased = [&](std::uint64_t client, std::size_t at, const char* text) {
    forged.set_client_id(client);
    for (const bool erase : {false, true}) {
      crdt::Transaction txn(forged);
      ASSERT_TRUE((erase ? forged.get_text("content").remove_range(txn, at, 1)
                         : forged.get_text("content").insert(txn, at, text))
                      .ok());
      txn.commit();
    }
  };
  for (std::uint64_t client = 1; client <= 64; ++client)
    ASSERT_NO_FATAL_FAILURE(typed_and_erased(client, 0, "d"));
  ASSERT_NO_FATAL_FAILURE(typed_and_erased(typist_id, 7, "?"));
  const std::int64_t id =
      must(fs->suggest_coedit_update(ctx(bob), path, Bytes(read.state_vector()),
                                     Bytes(forged.encode_state_as_update()), std::nullopt));
  (void)fs->accept_suggestion(id, ctx(carol));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
  EXPECT_EQ(text_of(path), "one two!\n");
  EXPECT_EQ(t->live.text(), "one two!\n");
}

// The tree road of the same: the erasing tree proposal's many clients of its own each typed a
// character into the paragraph and removed it.
TEST_P(TypistClientTest, TreeProposalErasedAtATypistsPlaceBehindManyOwnClientsLosesNothing) {
  const std::string path = "/erased-many.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 100'000;
  const auto t = open_tree_typing(path, "t-erased-many-tree", typist_id);
  type_in(*t, 5, "!");

  auto typed_and_erased = [&](const std::string& id, std::size_t at, const std::string& text) {
    type_tree(id, at, text);
    peer_call(peer, {{"op", "xml_text_delete"},
                     {"id", id},
                     {"name", "content"},
                     {"path", {0, 0}},
                     {"index", at},
                     {"length", 1}});
  };
  forge_client("forger-many-tree", typist_id,
               must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
  for (std::uint64_t client = 1; client <= 64; ++client) {
    const std::string id = "decoy-tree-" + std::to_string(client);
    peer_call(peer, {{"op", "new"}, {"id", id}, {"client", client}});
    testing::share(peer, "forger-many-tree", id);
    typed_and_erased(id, 0, "d");
    testing::share(peer, id, "forger-many-tree");
  }
  typed_and_erased("forger-many-tree", 5, "?");
  const auto [sv, update] = editor_blobs("forger-many-tree");
  const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
  ASSERT_NO_FATAL_FAILURE(expect_typists_word_alone(path, *t, id));
}

// An attribute a proposal under an unlanded typist's client sets, at the clock where the typist set
// another attribute of the same element to the same value: the room, persisting, takes the
// accepted attribute in under a client of its own, and keeps both.
TEST_P(TypistClientTest, TreeAttributeUnderAnUnlandedTypistsClientLosesNothing) {
  const std::string path = "/attribute.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 788;
  const auto t = open_tree_typing(path, "t-attribute", typist_id);
  auto set_attribute = [&](const std::string& id, const std::string& key) {
    peer_call(peer, {{"op", "xml_set_attr"},
                     {"id", id},
                     {"name", "content"},
                     {"path", {0}},
                     {"key", key},
                     {"value", "x"}});
  };
  set_attribute(t->typist.id, "class");
  t->room.push(t->typist);

  forge_client("forger-attribute", typist_id,
               must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
  set_attribute("forger-attribute", "id");
  const auto [sv, update] = editor_blobs("forger-attribute");
  const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
  CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
  const Result<void> accepted = fs->accept_coedit_tree_suggestion(
      ctx(carol), id, merged, Bytes(std::string("<p id=\"x\">hello</p>")), {});
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p class=\"x\">hello</p>")), {}));
  peer_call(peer, {{"op", "new"}, {"id", "attribute-reader"}});
  peer_call(
      peer,
      {{"op", "apply"},
       {"id", "attribute-reader"},
       {"update",
        testing::hex(must(fs->open_coedit_tree(ctx(carol), path, "content")).state_update())}});
  const std::string xml =
      peer_call(peer, {{"op", "xml"}, {"id", "attribute-reader"}, {"name", "content"}})["xml"];
  EXPECT_NE(xml.find("class=\"x\""), std::string::npos) << xml;
  if (accepted.ok()) {
    EXPECT_NE(xml.find("id=\"x\""), std::string::npos) << xml;
  }
}

// The honest road beside it: a typist's word, typed in one room and not landed, is deleted by the
// typist after it moved to a second room of the path (no relay between them); the second room
// lands first. The first room takes that deletion in as it stands, and the word stays gone.
TEST_P(TypistClientTest, WordDeletedInTheRoomItsTypistMovedToStaysDeleted) {
  using Room = testing::Room<CoeditDoc>;
  const std::string path = "/moved.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
  CoeditDoc second = must(fs->open_coedit(ctx(alice), path));
  Room left(peer, first);
  Room moved_to(peer, second);
  const Room::Member typist{"t-moved", ctx(carol)};
  left.join(typist, 785);
  left.flush_replies();
  type_text(typist.id, 7, "!");
  left.push(typist);
  moved_to.reconnect(typist);
  moved_to.flush_replies();
  peer_call(
      peer,
      {{"op", "delete"}, {"id", typist.id}, {"name", "content"}, {"index", 7}, {"length", 1}});
  moved_to.push(typist);
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
  for (int round = 0; round < 2; ++round) {
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, first));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
  }
  EXPECT_EQ(text_of(path), "one two\n");
  EXPECT_EQ(first.text(), "one two\n");
}

// A proposal under an unlanded typist's client puts its text at the clocks the typist's deleted
// word held, between the same neighbours: nothing is left of the typist's word to tell the two
// apart, and the room's next checkpoint takes the accepted text for that word.
TEST_P(TypistClientTest, ProposalAtAnUnlandedTypistsDeletedWordLosesNothing) {
  const std::string path = "/deleted-here.md";
  const std::uint64_t typist_id = 786;
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  const auto t = open_typing(path, "t-deleted-here", typist_id);
  type_in(*t, 7, "!");
  peer_call(
      peer,
      {{"op", "delete"}, {"id", t->typist.id}, {"name", "content"}, {"index", 7}, {"length", 1}});
  t->room.push(t->typist);

  std::int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, 7, "?", &id));
  const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
  EXPECT_EQ(text_of(path), accepted.ok() ? "one two?\n" : "one two\n");
}

// The tree road of the same: the typist's word typed and deleted in a tree room, unlanded; a
// proposal under its client types at the word's place, and the room persists, then checkpoints.
TEST_P(TypistClientTest, TreeProposalAtAnUnlandedTypistsDeletedWordLosesNothing) {
  const std::string path = "/deleted-here.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 794;
  const auto t = open_tree_typing(path, "t-deleted-here-tree", typist_id);
  type_in(*t, 5, "!");
  peer_call(peer, {{"op", "xml_text_delete"},
                   {"id", t->typist.id},
                   {"name", "content"},
                   {"path", {0, 0}},
                   {"index", 5},
                   {"length", 1}});
  t->room.push(t->typist);

  forge_client("forger-deleted-tree", typist_id,
               must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
  type_tree("forger-deleted-tree", 5, "?");
  const auto [sv, update] = editor_blobs("forger-deleted-tree");
  const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
  const Result<void> accepted = accept_tree(id, "<p>hello?</p>");
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(
      ctx(alice), path, t->live,
      Bytes(std::string(accepted.ok() ? "<p>hello?</p>" : "<p>hello</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(),
            accepted.ok() ? "hello?" : "hello");
}

// A typist's word reaches a second room whose host took its editor in under another actor, and
// lands from there; a plain write removes its line, and the second room lands that; the first
// room, which holds the word alive, checkpoints after. The line stays removed.
TEST_P(TypistClientTest, LineAPlainWriteRemovedStaysRemovedWhereItsTypistJoinedUnderAnotherActor) {
  using Room = testing::Room<CoeditDoc>;
  const std::string path = "/removed-line.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\ntwo\n"))));
  CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
  CoeditDoc second = must(fs->open_coedit(ctx(alice), path));
  Room left(peer, first), right(peer, second);
  const Room::Member as_carol{"t-removed-line", ctx(carol)}, as_bob{"t-removed-line", ctx(bob)};
  left.join(as_carol, 796);
  left.flush_replies();
  type_text(as_carol.id, 4, "X");
  left.push(as_carol);
  right.reconnect(as_bob);
  right.flush_replies();
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
  ASSERT_EQ(text_of(path), "one\nXtwo\n");
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one\n"))));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, first));
  EXPECT_EQ(text_of(path), "one\n");
  EXPECT_EQ(first.text(), "one\n");
}

// A typist's word reaches a second room, whose host took the typist's editor in under another
// actor, and lands from there; the typist deletes it there, and that room lands the deletion; the
// first room, which holds the word alive, checkpoints after. The word stays deleted, on the flat
// road and on the tree road.
TEST_P(TypistClientTest, WordDeletedWhereItsTypistJoinedUnderAnotherActorStaysDeleted) {
  {
    using Room = testing::Room<CoeditDoc>;
    const std::string path = "/other-actor.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    CoeditDoc first = must(fs->open_coedit(ctx(alice), path));
    CoeditDoc second = must(fs->open_coedit(ctx(alice), path));
    Room left(peer, first), right(peer, second);
    const Room::Member as_carol{"t-other-actor", ctx(carol)}, as_bob{"t-other-actor", ctx(bob)};
    left.join(as_carol, 791);
    left.flush_replies();
    type_text(as_carol.id, 7, "!");
    left.push(as_carol);
    right.reconnect(as_bob);
    right.flush_replies();
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
    peer_call(
        peer,
        {{"op", "delete"}, {"id", as_bob.id}, {"name", "content"}, {"index", 7}, {"length", 1}});
    right.push(as_bob);
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second));
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, first));
    EXPECT_EQ(text_of(path), "one two\n");
    EXPECT_EQ(first.text(), "one two\n");
  }
  using Room = testing::Room<CoeditTreeDoc>;
  const std::string path = "/other-actor.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  CoeditTreeDoc first = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  CoeditTreeDoc second = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  Room left(peer, first), right(peer, second);
  const Room::Member as_carol{"t-other-actor-tree", ctx(carol)},
      as_bob{"t-other-actor-tree", ctx(bob)};
  left.join(as_carol, 792);
  left.flush_replies();
  type_tree(as_carol.id, 5, "!");
  left.push(as_carol);
  right.reconnect(as_bob);
  right.flush_replies();
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, second,
                                       Bytes(std::string("<p>hello!</p>")), {}));
  peer_call(peer, {{"op", "xml_text_delete"},
                   {"id", as_bob.id},
                   {"name", "content"},
                   {"path", {0, 0}},
                   {"index", 5},
                   {"length", 1}});
  right.push(as_bob);
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(alice), path, second, Bytes(std::string("<p>hello</p>")), {}));
  ASSERT_OK(fs->persist_coedit_tree(path, first));
  ASSERT_OK(
      fs->checkpoint_coedit_tree(ctx(alice), path, first, Bytes(std::string("<p>hello</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hello");
  EXPECT_EQ(first.plain_text(), "hello");
}

// The tree road of the same: a paragraph added and removed again under an unlanded typist's
// client.
TEST_P(TypistClientTest, TreeProposalUnderAnUnlandedTypistsClientThatErasesItsTextLosesNothing) {
  const std::string path = "/erased.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 782;
  const auto t = open_tree_typing(path, "t-erased-tree", typist_id);
  type_in(*t, 5, "!");

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  {
    crdt::Transaction txn(forged.doc());
    ASSERT_TRUE(forged.doc().get_xml_fragment("content").remove_range(txn, 1, 1).ok());
    txn.commit();
  }
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  ASSERT_NO_FATAL_FAILURE(expect_typists_word_alone(path, *t, id));
}

// A tree room that persisted after its typist typed has put the typist's client in the path's
// history: a proposal under that client is refused, and the room's next checkpoint keeps the
// typist's word alone. (Before the room persists or checkpoints nothing stored names the client:
// see the sibling below.)
TEST_P(TypistClientTest, TreeProposalUnderAPersistedRoomsTypistsClientIsRefused) {
  const std::string path = "/persisted.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 795;
  const auto t = open_tree_typing(path, "t-persisted-tree", typist_id);
  type_in(*t, 5, "!");
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  const Result<void> accepted = accept_tree(id, "<p>hello!</p><p>bob</p>");
  ASSERT_FALSE(accepted.ok());
  EXPECT_NE(accepted.error().message().find("does not apply to this document"), std::string::npos)
      << accepted.error().message();
  EXPECT_EQ(must(fs->get_suggestion(id))->status, SuggestionStatus::Pending);
  ASSERT_OK(
      t->live.apply_update(must(fs->open_coedit_tree(ctx(carol), path, "content")).state_update()));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>hello!</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hello!");
}

// The tree sibling: an accepted paragraph written under the client of a typist whose words no
// landing holds yet, then the room takes in what landed (it persists) and checkpoints.
TEST_P(TypistClientTest, TreeProposalUnderAnUnlandedTypistsClientLosesNothing) {
  const std::string path = "/unlanded.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 779;
  const auto t = open_tree_typing(path, "t-unlanded-tree", typist_id);
  type_in(*t, 5, "!");

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  const Result<void> accepted = accept_tree(id, "<p>hello</p><p>bob</p>");
  type_in(*t, 0, ">");
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(
      ctx(alice), path, t->live,
      Bytes(std::string(accepted.ok() ? "<p>>hello!</p><p>bob</p>" : "<p>>hello!</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(),
            accepted.ok() ? ">hello!bob" : ">hello!");
}

// A room that took an accepted paragraph in under a client of its own (its unlanded typist had
// filled the paragraph's client otherwise) lands both: the typist's client holds the typist's
// words in the path's history again. The paragraph's author goes on under the typist's client,
// from the document the paragraph came from (which still holds it there: merged, its text would
// rest on the typist's words) and from the landed state (the author no longer counts as the one
// who started that client): both are refused, previews too, and the typist types on.
TEST_P(TypistClientTest, ProposalsUnderAClientARoomTookBackAreRefused) {
  const std::string path = "/taken-back.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 797;
  const auto t = open_tree_typing(path, "t-taken-back", typist_id);
  type_in(*t, 5, "!");

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  ASSERT_OK(accept_tree(id, "<p>hello</p><p>bob</p>"));
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>hello!</p><p>bob</p>")), {}));
  ASSERT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hello!bob");

  must(forged.append_text(ctx(bob), "p", "again"));
  CoeditTreeDoc from_landed = paragraph_under_client(path, typist_id);
  for (const CoeditTreeDoc* proposal : {&forged, &from_landed}) {
    SCOPED_TRACE(proposal == &forged ? "from the first document" : "from the landed state");
    const std::int64_t again = must(fs->suggest_coedit_tree(ctx(bob), path, *proposal, {}));
    EXPECT_FALSE(fs->preview_coedit_tree_suggestion(*must(fs->get_suggestion(again))).ok());
    const Result<void> accepted = accept_tree(again, "<p>hello!</p><p>bob</p><p>bob</p>");
    ASSERT_FALSE(accepted.ok());
    EXPECT_NE(accepted.error().message().find("does not apply to this document"), std::string::npos)
        << accepted.error().message();
  }
  type_in(*t, 0, ">");
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>>hello!</p><p>bob</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), ">hello!bob");
}

// The room persists what it took in and lands nothing more for a while, or its process ends
// there and a room opened over the persisted state checkpoints: the stored state holds the
// typist's words under the typist's client from the persist on, and the paragraph's author may not
// go on under that client from it. Accepted, his text would sit at the clocks the typist types at
// next, and the room could land nothing after.
TEST_P(TypistClientTest, ProposalUnderAClientARoomTookBackIsRefusedOncePersisted) {
  for (const bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "reopened over the persisted state" : "the same room");
    const std::string path = reopened ? "/taken-back-reopened.xml" : "/taken-back-persisted.xml";
    ASSERT_NO_FATAL_FAILURE(seed_tree(path));
    const std::uint64_t typist_id = reopened ? 801 : 799;
    auto t = open_tree_typing(path, reopened ? "t-back-reopened" : "t-back-persisted", typist_id);
    type_in(*t, 5, "!");
    CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
    const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
    ASSERT_OK(accept_tree(id, "<p>hello</p><p>bob</p>"));
    ASSERT_OK(fs->persist_coedit_tree(path, t->live));
    if (reopened) {
      t.reset();
      CoeditTreeDoc again = must(fs->open_coedit_tree(ctx(alice), path, "content"));
      ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, again,
                                           Bytes(std::string("<p>hello!</p><p>bob</p>")), {}));
    }

    CoeditTreeDoc going_on = paragraph_under_client(path, typist_id);
    const std::int64_t again = must(fs->suggest_coedit_tree(ctx(bob), path, going_on, {}));
    EXPECT_FALSE(accept_tree(again, "<p>hello!</p><p>bob</p><p>bob</p>").ok());
    if (t) {
      type_in(*t, 0, ">");
      ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                           Bytes(std::string("<p>>hello!</p><p>bob</p>")), {}));
    }
    EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(),
              t ? ">hello!bob" : "hello!bob");
  }
}

// A second room of the path opened after the acceptance holds the accepted paragraph under the
// typist's client as the path's history then had it. Once the typist's room has landed both
// texts, the second room's persist and checkpoint are refused as over a write made elsewhere:
// taken in as it stands, the landing would drop the typist's words where the second room holds
// the paragraph. Nothing is written, and the landed text stays.
TEST_P(TypistClientTest, RoomHoldingALandingAnotherRoomTookInOtherwiseIsRefused) {
  const std::string path = "/rebased-second.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 798;
  const auto t = open_tree_typing(path, "t-rebased-second", typist_id);
  type_in(*t, 5, "!");

  forge_client("forger-second", typist_id,
               must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content")));
  type_tree("forger-second", 0, "?");
  const auto [sv, update] = editor_blobs("forger-second");
  const std::int64_t id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, {}));
  ASSERT_OK(accept_tree(id, "<p>?hello</p>"));
  CoeditTreeDoc second = must(fs->open_coedit_tree(ctx(alice), path, "content"));
  ASSERT_EQ(second.plain_text(), "?hello");
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>?hello!</p>")), {}));
  ASSERT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "?hello!");

  EXPECT_FALSE(fs->persist_coedit_tree(path, second).ok());
  const Result<void> landed =
      fs->checkpoint_coedit_tree(ctx(alice), path, second, Bytes(std::string("<p>?hello</p>")), {});
  ASSERT_FALSE(landed.ok());
  EXPECT_EQ(landed.error().kind(), ErrorKind::Conflict);
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "?hello!");
  EXPECT_EQ(text_of(path), "<p>?hello!</p>");
}

// The second room of the path, opened over the acceptance, has a typist of its own whose words
// are unlanded when the first room lands both texts: they stay too, beside the first typist's
// words and the paragraph, once.
TEST_P(TypistClientTest, TypingInARoomOpenedOverALandingAnotherRoomTookBackLosesNothing) {
  GTEST_SKIP() << "known fault: a room opened over an acceptance's landing that another room "
                  "then took in under a client of its own holds the accepted paragraph under the "
                  "first typist's client id, as its clients do, where the path's history now holds "
                  "that typist's words; it is refused as over a write made elsewhere, and its "
                  "typist's unlanded words go with its reseed";
  const std::string path = "/second-typist.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const auto t = open_tree_typing(path, "t-first-typist", 802);
  type_in(*t, 5, "!");
  CoeditTreeDoc forged = paragraph_under_client(path, 802);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  ASSERT_OK(accept_tree(id, "<p>hello</p><p>bob</p>"));
  const auto second = open_tree_typing(path, "t-second-typist", 803);
  type_in(*second, 0, "<");
  ASSERT_OK(fs->persist_coedit_tree(path, t->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t->live,
                                       Bytes(std::string("<p>hello!</p><p>bob</p>")), {}));
  ASSERT_OK(fs->persist_coedit_tree(path, second->live));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, second->live,
                                       Bytes(std::string("<p><hello!</p><p>bob</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "<hello!bob");
}

// The flat road of the same: the first room merges the accepted text under its typist's client as
// a plain write, and the second room, whose typist typed over the acceptance, lands after it.
// Each text once, each blamed on its author, and the first room lands on after it.
TEST_P(TypistClientTest, TypingInAFlatRoomOpenedOverALandingAnotherRoomMergedLosesNothing) {
  const std::string path = "/second-typist.md";
  ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
  const auto t = open_typing(path, "t-first-flat", 804);
  type_in(*t, 7, "!");
  std::int64_t id = 0;
  ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, 804, 0, "bob ", &id));
  ASSERT_OK(fs->accept_suggestion(id, ctx(carol)));
  const auto second = open_typing(path, "t-second-flat", 805);
  type_in(*second, 0, "<");
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
  ASSERT_EQ(text_of(path), "bob one two!\n");
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, second->live));
  EXPECT_EQ(text_of(path), "<bob one two!\n");
  ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
  EXPECT_EQ(text_of(path), "<bob one two!\n");
  EXPECT_EQ(blame_of(path), (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                                {alice, 1}, {bob, 4}, {alice, 9}}));
  EXPECT_EQ(t->live.text(), "<bob one two!\n");
  EXPECT_EQ(second->live.text(), "<bob one two!\n");
}

INSTANTIATE_TEST_SUITE_P(Stores, TypistClientTest,
                         ::testing::Values(engine_testing::MetaKind::Sqlite,
                                           engine_testing::MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
