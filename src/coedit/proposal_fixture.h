// The fixture of the proposal suites: a workspace over one metadata store (a SQLite file, a
// PostgreSQL database) with three actors, yjs editors of reference joined to rooms that host
// documents of a path, and proposals made the way agents and editors make them (or written under
// another editor's client id).
#pragma once

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit::proposal_testing {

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

}  // namespace vantrel::coedit::proposal_testing
