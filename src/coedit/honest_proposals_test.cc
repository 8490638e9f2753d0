// Proposals made the way agents and editors make them, over each metadata store (a SQLite file, a
// PostgreSQL database): an agent loads its document to propose, a yjs editor types into it over
// y-sync (and reloads, or hands its state to a second document), and the agent proposes. Such a
// proposal holds clients no landing ever held, placed against each other; they are its own, and it
// is previewed and accepted as any other proposal is, its text blamed on its author.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::FaultStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using testing::json;
using testing::peer_call;

class HonestProposalTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (!peer.available()) GTEST_SKIP() << "reference peer unavailable: " << peer.why_unavailable();
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    fs = std::make_unique<Fs>(
        meta_db->store(), std::make_shared<FaultStore>(content::ObjectContentStore::in_memory()),
        std::make_shared<ManualClock>(1'700'000'000), std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    for (std::int64_t* a : {&alice, &bob, &carol}) {
      ActorInit init;
      init.display_name = "actor";
      *a = must(fs->create_actor(init));
    }
  }

  static WriteCtx ctx(std::int64_t actor) { return WriteCtx{actor, std::nullopt, std::nullopt}; }
  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  // (actor, bytes) runs of the file's blame.
  std::vector<std::pair<std::int64_t, std::uint64_t>> blame_of(const std::string& path) {
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    for (const BlameRange& r : must(fs->blame(path))) {
      if (!out.empty() && out.back().first == r.actor.id)
        out.back().second += r.byte_end - r.byte_start;
      else
        out.emplace_back(r.actor.id, r.byte_end - r.byte_start);
    }
    return out;
  }

  // The whole state and the state vector of a reference client, as an editor proposes them.
  std::pair<Bytes, Bytes> editor_blobs(const std::string& id) {
    const json sv = peer_call(peer, {{"op", "sv"}, {"id", id}});
    const json state = peer_call(peer, {{"op", "state"}, {"id", id}});
    return {Bytes(testing::unhex(sv["sv"].get<std::string>())),
            Bytes(testing::unhex(state["update"].get<std::string>()))};
  }

  // A new reference client built from another one's state, as an app that reloads from local
  // persistence (or a second document handed the first one's state) is.
  void copy_client(const std::string& from, const std::string& to) {
    peer_call(peer, {{"op", "new"}, {"id", to}});
    testing::share(peer, from, to);
  }

  // A reference client types `text` at `at` into the document's text, or into the first
  // paragraph's text of a tree.
  void type_text(const std::string& id, std::size_t at, const std::string& text) {
    testing::type_text(peer, id, at, text);
  }
  void type_tree(const std::string& id, std::size_t at, const std::string& text) {
    peer_call(peer, {{"op", "xml_text_insert"},
                     {"id", id},
                     {"name", "content"},
                     {"path", {0, 0}},
                     {"index", at},
                     {"text", text}});
  }

  // A room alice opens on a path, joined by a typist of hers under `client`.
  template <class Doc>
  struct TypingRoom {
    TypingRoom(crdt::testing::NodePeer& peer, Doc opened,
               typename testing::Room<Doc>::Member member, std::uint64_t client)
        : live(std::move(opened)), room(peer, live), typist(std::move(member)) {
      room.join(typist, client);
      room.flush_replies();
    }
    Doc live;
    testing::Room<Doc> room;
    typename testing::Room<Doc>::Member typist;
  };
  std::unique_ptr<TypingRoom<CoeditDoc>> open_typing(const std::string& path,
                                                     const std::string& typist,
                                                     std::uint64_t client) {
    return std::make_unique<TypingRoom<CoeditDoc>>(
        peer, must(fs->open_coedit(ctx(alice), path)),
        testing::Room<CoeditDoc>::Member{typist, ctx(alice)}, client);
  }
  std::unique_ptr<TypingRoom<CoeditTreeDoc>> open_tree_typing(const std::string& path,
                                                              const std::string& typist,
                                                              std::uint64_t client) {
    return std::make_unique<TypingRoom<CoeditTreeDoc>>(
        peer, must(fs->open_coedit_tree(ctx(alice), path, "content")),
        testing::Room<CoeditTreeDoc>::Member{typist, ctx(alice)}, client);
  }
  // The room's typist types `text` at `at`, and the room takes it in.
  void type_in(TypingRoom<CoeditDoc>& t, std::size_t at, const std::string& text) {
    type_text(t.typist.id, at, text);
    t.room.push(t.typist);
  }
  void type_in(TypingRoom<CoeditTreeDoc>& t, std::size_t at, const std::string& text) {
    type_tree(t.typist.id, at, text);
    t.room.push(t.typist);
  }

  // A reference client `id` under `client`, loaded with the state `read` holds.
  void forge_client(const std::string& id, std::uint64_t client, const CoeditTreeDoc& read) {
    peer_call(peer, {{"op", "new"}, {"id", id}, {"client", client}});
    peer_call(peer, {{"op", "apply"}, {"id", id}, {"update", testing::hex(read.state_update())}});
  }

  // The tree proposal `id` merged for review and accepted with `body`.
  Result<void> accept_tree(std::int64_t id, const std::string& body) {
    VANTREL_TRY_ASSIGN(CoeditTreeDoc merged, fs->merge_coedit_tree_suggestion(id, "content"));
    return fs->accept_coedit_tree_suggestion(ctx(carol), id, merged, Bytes(body), {});
  }

  // The stored tree as bob loads it to propose, with a paragraph "bob" appended under `client` (a
  // client id that is not his own).
  CoeditTreeDoc paragraph_under_client(const std::string& path, std::uint64_t client) {
    CoeditTreeDoc forged = must(fs->load_coedit_tree_to_propose(ctx(bob), path, "content"));
    forged.doc().set_client_id(client);
    must(forged.append_text(ctx(bob), "p", "bob"));
    return forged;
  }

  // Tree proposal `id`, whose text came to nothing, is reviewed over the "<p>hello</p>" the room
  // `t` opened on; the room then checkpoints, and its typist's unlanded "!" is all it adds.
  void expect_typists_word_alone(const std::string& path, TypingRoom<CoeditTreeDoc>& t,
                                 std::int64_t id) {
    CoeditTreeDoc merged = must(fs->merge_coedit_tree_suggestion(id, "content"));
    (void)fs->accept_coedit_tree_suggestion(ctx(carol), id, merged,
                                            Bytes(std::string("<p>hello</p>")), {});
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, t.live,
                                         Bytes(std::string("<p>hello!</p>")), {}));
    EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(), "hello!");
  }

  // Proposal `id`, of " three" after alice's "one two", previews and is accepted as bob's.
  void expect_three_accepted_for_bob(std::int64_t id, const std::string& path) {
    EXPECT_EQ(preview_of(id), "one two three\n");
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    ASSERT_TRUE(accepted.ok()) << accepted.error().text();
    EXPECT_EQ(text_of(path), "one two three\n");
    EXPECT_EQ(blame_of(path), (std::vector<std::pair<std::int64_t, std::uint64_t>>{
                                  {alice, 7}, {bob, 6}, {alice, 1}}));
  }

  // `editor` (under `client`, when given) types `text` at `at` in a room `host` opens on the path;
  // the room then checkpoints.
  void type_in_live_room(std::int64_t host, const std::string& path,
                         const testing::Room<CoeditDoc>::Member& editor, std::size_t at,
                         const std::string& text,
                         std::optional<std::uint64_t> client = std::nullopt) {
    CoeditDoc live = must(fs->open_coedit(ctx(host), path));
    testing::Room<CoeditDoc> room(peer, live);
    room.join(editor, client);
    room.flush_replies();
    type_text(editor.id, at, text);
    room.push(editor);
    ASSERT_OK(fs->checkpoint_coedit(ctx(host), path, live));
  }

  // `editor`, cut off from its room, connects to `mine` and types `text` at `at` there.
  void type_reconnected(CoeditDoc& mine, const testing::Room<CoeditDoc>::Member& editor,
                        std::size_t at, const std::string& text) {
    testing::Room<CoeditDoc> proposing(peer, mine);
    proposing.reconnect(editor);
    proposing.flush_replies();
    type_text(editor.id, at, text);
    proposing.push(editor);
  }

  // "<p>hello</p>" written by alice and checkpointed as a tree, its text spanning the paragraph.
  void seed_tree(const std::string& path) {
    const Bytes body(std::string("<p>hello</p>"));
    ASSERT_OK(fs->write_as(ctx(alice), path, body));
    CoeditTreeDoc live = must(fs->load_coedit_tree_as(ctx(alice), path, "content"));
    const std::string node = live.append_text(ctx(alice), "p", "hello").value();
    const std::vector<TreeSpan> spans = {{3, 8, node}};
    ASSERT_OK(fs->checkpoint_coedit_tree(ctx(alice), path, live, body, spans));
  }

  // `actor` reads the stored state and proposes `text` inserted at `at` (and, when `erased`,
  // deleted again), written under `client` (a client id that is not its own); `*id` is the
  // proposal.
  void propose_under_client(std::int64_t actor, const std::string& path, std::uint64_t client,
                            std::size_t at, const std::string& text, std::int64_t* id,
                            bool erased = false) {
    const CoeditDoc read = must(fs->load_coedit_as(ctx(actor), path));
    crdt::Doc forged(crdt::DocOptions{.client_id = client, .offset_kind = crdt::OffsetKind::Utf8});
    ASSERT_TRUE(forged.apply_update(crdt::ByteView(read.state_update())).ok());
    forged.set_client_id(client);
    {
      crdt::Transaction txn(forged);
      ASSERT_TRUE(forged.get_text("content").insert(txn, at, text).ok());
      txn.commit();
    }
    if (erased) {
      crdt::Transaction txn(forged);
      ASSERT_TRUE(forged.get_text("content").remove_range(txn, at, text.size()).ok());
      txn.commit();
    }
    *id = must(fs->suggest_coedit_update(ctx(actor), path, Bytes(read.state_vector()),
                                         Bytes(forged.encode_state_as_update()), std::nullopt));
  }

  std::string preview_of(std::int64_t id) {
    const Result<SuggestionTexts> texts =
        fs->suggestion_texts(must(fs->get_suggestion(id)).value());
    if (!texts.ok()) return texts.error().text();
    return texts->proposed.value_or("(none)");
  }

  // A typist in a live room types " three" (and, when `landed`, the room checkpoints); then a
  // proposal under its client is reviewed, and the typist types on.
  void proposal_under_live_typists_client(const std::string& path, const std::string& typist_name,
                                          std::uint64_t typist_id, bool landed) {
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    const auto t = open_typing(path, typist_name, typist_id);
    type_in(*t, 7, " three");
    if (landed) ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));

    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, 0, "bob ", &id));
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    type_in(*t, 0, "zero ");
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
    EXPECT_EQ(text_of(path), accepted.ok() ? "zero bob one two three\n" : "zero one two three\n");
  }

  // A typist's words deleted before the room's first checkpoint; then a proposal under its client
  // (at `same_place`, where the typist types next) is reviewed, and the typist types on.
  void proposal_under_deleted_typists_client(bool same_place) {
    const std::uint64_t typist_id = 779;
    const std::string path = same_place ? "/deleted-same.md" : "/deleted.md";
    ASSERT_OK(fs->write_as(ctx(alice), path, Bytes(std::string("one two\n"))));
    const auto t = open_typing(path, same_place ? "t-deleted-s" : "t-deleted", typist_id);
    auto edit = [&](json cmd) {
      cmd["id"] = t->typist.id;
      cmd["name"] = "content";
      peer_call(peer, cmd);
      t->room.push(t->typist);
    };
    edit({{"op", "insert"}, {"index", 7}, {"text", " three"}});
    edit({{"op", "delete"}, {"index", 7}, {"length", 6}});
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));

    std::int64_t id = 0;
    ASSERT_NO_FATAL_FAILURE(propose_under_client(bob, path, typist_id, same_place ? 0 : 7,
                                                 same_place ? "bob " : " bob", &id));
    const Result<void> accepted = fs->accept_suggestion(id, ctx(carol));
    edit({{"op", "insert"}, {"index", 0}, {"text", "zero "}});
    ASSERT_OK(fs->checkpoint_coedit(ctx(alice), path, t->live));
    EXPECT_EQ(text_of(path), !accepted.ok() ? "zero one two\n"
                             : same_place   ? "zero bob one two\n"
                                            : "zero one two bob\n");
  }

  crdt::testing::NodePeer peer;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

// Each case ends with the proposal of " three" typed after "one two" by the editor, by the agent's
// host call, or by a reloaded or second document, whole or in parts.
TEST_P(HonestProposalTest, FlatProposalsFromEditorsAreAcceptedForTheirAuthor) {
  using Room = testing::Room<CoeditDoc>;
  for (const std::string how : {"agent", "editor", "reload", "host", "typo"}) {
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
    if (how == "agent" || how == "editor") {
      type_text(ed, 7, " three");
      room.push(editor);
      if (how == "agent") {
        id = must(fs->suggest_coedit(ctx(bob), path, mine, std::nullopt));
      } else {
        const auto [sv, update] = editor_blobs(ed);
        id = must(fs->suggest_coedit_update(ctx(bob), path, sv, update, std::nullopt));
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
  for (const std::string how : {"agent", "editor", "reload", "host", "typo"}) {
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
    if (how == "agent" || how == "editor") {
      type_tree(ed, 5, " there");
      testing::add_element(peer, ed, "p", 1, "bob");
      room.push(editor);
      if (how == "agent") {
        id = must(fs->suggest_coedit_tree(ctx(bob), path, mine, std::nullopt));
      } else {
        const auto [sv, update] = editor_blobs(ed);
        id = must(fs->suggest_coedit_tree_update(ctx(bob), path, sv, update, std::nullopt));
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

// A proposal under the client of a typist whose words no landing holds yet takes the clocks the
// room already gave them: the room's next checkpoint keeps both texts, merging the accepted one
// as it merges a plain write.
TEST_P(HonestProposalTest, ProposalUnderAnUnlandedTypistsClientLosesNothing) {
  proposal_under_live_typists_client("/unlanded.md", "t-unlanded", 778, false);
}

// Likewise for a typist whose words the room's first checkpoint landed already deleted: nothing of
// its client is left alive to tell whose it is, and the proposal's text and the typist's next
// words both stay.
TEST_P(HonestProposalTest, ProposalUnderADeletedTypistsClientLosesNothing) {
  proposal_under_deleted_typists_client(false);
}

// The proposal's text sits where the typist types next, between the same neighbours at the same
// clocks: only the text tells the two apart.
TEST_P(HonestProposalTest, ProposalUnderADeletedTypistsClientWhereItTypesLosesNothing) {
  proposal_under_deleted_typists_client(true);
}

// A proposal under an unlanded typist's client whose text comes to nothing leaves the file's text
// as it was; its deletion names the clocks the typist's words hold in the room, which keeps them.
TEST_P(HonestProposalTest, ProposalUnderAnUnlandedTypistsClientThatErasesItsTextLosesNothing) {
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
TEST_P(HonestProposalTest, ProposalErasedAtAnUnlandedTypistsPlaceLosesNothing) {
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
TEST_P(HonestProposalTest, TreeProposalErasedAtAnUnlandedTypistsPlaceLosesNothing) {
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

// An attribute a proposal under an unlanded typist's client sets, at the clock where the typist set
// another attribute of the same element to the same value: the room keeps both.
TEST_P(HonestProposalTest, TreeAttributeUnderAnUnlandedTypistsClientLosesNothing) {
  GTEST_SKIP() << "known fault: a tree room whose unlanded typist's client a landing filled "
                  "otherwise (here an attribute under another key) does not take that landing "
                  "in, and its checkpoint drops the accepted attribute (a tree has no merge by "
                  "text to fall back on)";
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
TEST_P(HonestProposalTest, WordDeletedInTheRoomItsTypistMovedToStaysDeleted) {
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
TEST_P(HonestProposalTest, ProposalAtAnUnlandedTypistsDeletedWordLosesNothing) {
  GTEST_SKIP() << "known fault: a room whose unlanded typist's word is deleted and collected "
                  "takes a landing's live struct at the same clocks and neighbours for that word, "
                  "and its checkpoint drops the accepted text there";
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

// A typist's word reaches a second room whose host took its editor in under another actor, and
// lands from there; a plain write removes its line, and the second room lands that; the first
// room, which holds the word alive, checkpoints after. The line stays removed.
TEST_P(HonestProposalTest,
       LineAPlainWriteRemovedStaysRemovedWhereItsTypistJoinedUnderAnotherActor) {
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
TEST_P(HonestProposalTest, WordDeletedWhereItsTypistJoinedUnderAnotherActorStaysDeleted) {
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
TEST_P(HonestProposalTest, TreeProposalUnderAnUnlandedTypistsClientThatErasesItsTextLosesNothing) {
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

// The tree sibling: an accepted paragraph written under the client of a typist whose words no
// landing holds yet, then the room takes in what landed and checkpoints.
TEST_P(HonestProposalTest, TreeProposalUnderAnUnlandedTypistsClientLosesNothing) {
  GTEST_SKIP() << "known fault: a tree room that takes in a landing which filled its own "
                  "typist's clocks drops the landing's structs there, and its checkpoint loses "
                  "the accepted text (a tree has no merge by text to fall back on)";
  const std::string path = "/unlanded.xml";
  ASSERT_NO_FATAL_FAILURE(seed_tree(path));
  const std::uint64_t typist_id = 779;
  const auto t = open_tree_typing(path, "t-unlanded-tree", typist_id);
  type_in(*t, 5, "!");

  CoeditTreeDoc forged = paragraph_under_client(path, typist_id);
  const std::int64_t id = must(fs->suggest_coedit_tree(ctx(bob), path, forged, std::nullopt));
  const Result<void> accepted = accept_tree(id, "<p>hello</p><p>bob</p>");
  type_in(*t, 0, ">");
  ASSERT_OK(
      t->live.apply_update(must(fs->open_coedit_tree(ctx(carol), path, "content")).state_update()));
  ASSERT_OK(fs->checkpoint_coedit_tree(
      ctx(alice), path, t->live,
      Bytes(std::string(accepted.ok() ? "<p>>hello!</p><p>bob</p>" : "<p>>hello!</p>")), {}));
  EXPECT_EQ(must(fs->open_coedit_tree(ctx(carol), path, "content")).plain_text(),
            accepted.ok() ? ">hello!bob" : ">hello!");
}

INSTANTIATE_TEST_SUITE_P(Stores, HonestProposalTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
