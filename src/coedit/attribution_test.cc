// The attribution of client updates reads only what an update changed; these tests hold it to the
// attribution that scans and compares the whole text, over many random editing sessions.
#include <gtest/gtest.h>

#include <random>

#include "coedit/coedit.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/types.h"

namespace vantrel::coedit {
namespace {

constexpr std::uint64_t kServerId = 900001;
const WriteCtx kCtxs[] = {{7, std::nullopt, std::nullopt}, {8, 2, std::nullopt}};

const char* const kPieces[] = {"a", "b", " ", "\n", "é", "😀", "ab", "xyz"};

struct Editor {
  explicit Editor(std::uint64_t id, const crdt::Bytes& state)
      : doc(crdt::DocOptions{.client_id = id, .offset_kind = crdt::OffsetKind::Utf8, .gc = true}) {
    EXPECT_TRUE(doc.apply_update(state).ok());
    mark = doc.state_vector();
    doc.observe_update([this](const crdt::Bytes& u, bool local) {
      if (local) sent.push_back(u);
    });
  }
  crdt::Text text() { return doc.get_text(kContentName); }

  // A character boundary of the text at or before a random index.
  std::uint64_t position(std::mt19937& rng) {
    const std::uint64_t len = text().length();
    return len == 0 ? 0 : rng() % (len + 1);
  }

  // One to three random edits in one transaction; refused ones (inside a character) are dropped.
  void edit(std::mt19937& rng) {
    crdt::Transaction txn(doc);
    const int edits = rng() % 6 == 0 ? 1 + int(rng() % 3) : 1;
    for (int e = 0; e < edits; ++e) {
      const std::uint64_t at = position(rng);
      const std::uint32_t r = rng() % 100;
      const std::string piece = kPieces[rng() % std::size(kPieces)];
      if (r < 45) {
        (void)text().insert(txn, at, piece);
      } else if (r < 55) {
        // Stamps a client may forge: another author, nothing, or not a string at all.
        const crdt::Any v = r < 50   ? crdt::Any::string("9,9")
                            : r < 52 ? crdt::Any::null()
                                     : crdt::Any::number(42);
        (void)text().insert(txn, at, piece, {{"a", v}});
      } else if (r < 75) {
        (void)text().remove_range(txn, at,
                                  std::min<std::uint64_t>(1 + rng() % 4, text().length() - at));
      } else if (r < 90) {
        const crdt::Any v = r < 80   ? crdt::Any::string("5,0")
                            : r < 84 ? crdt::Any::null()
                                     : crdt::Any::string("7,0");
        const char* key = r < 87 ? "a" : "b";
        (void)text().format(txn, at, std::min<std::uint64_t>(1 + rng() % 6, text().length() - at),
                            {{key, v}});
      } else if (r < 93) {
        (void)text().insert_embed(txn, at, crdt::Any::string("img"));
      } else {
        // Typing on: the character after the previous edit.
        (void)text().insert(txn, std::min<std::uint64_t>(at + 1, text().length()), "t");
      }
    }
  }

  // Builds and drops a nested map under another root, then sends everything since the last
  // payload as one update: it carries the collected children as deleted ranges of their own.
  void churn() {
    crdt::Map m = doc.get_map("m");
    {
      crdt::Transaction txn(doc);
      crdt::Map nested(m.set_type(txn, "k", crdt::TypeKind::Map));
      nested.set(txn, "v", crdt::Any::number(1));
      nested.set(txn, "w", crdt::Any::string("x"));
    }
    {
      crdt::Transaction txn(doc);
      m.set(txn, "k", crdt::Any::number(2));
    }
    sent.clear();
    sent.push_back(doc.encode_state_as_update(mark));
  }

  crdt::Bytes take() {
    mark = doc.state_vector();
    crdt::Bytes out;
    for (const crdt::Bytes& u : sent) {
      const crdt::Bytes m = crdt::encode_sync_message(crdt::SyncMessage::update(u));
      out.insert(out.end(), m.begin(), m.end());
    }
    sent.clear();
    return out;
  }
  void receive(const crdt::Bytes& frame) {
    auto messages = crdt::decode_sync_messages(frame);
    ASSERT_TRUE(messages.ok());
    for (const crdt::SyncMessage& m : messages.value())
      ASSERT_TRUE(doc.apply_update(m.payload).ok());
    sent.clear();
  }

  crdt::Doc doc;
  std::vector<crdt::Bytes> sent;
  crdt::StateVector mark;  // what the server had been sent, as of the last payload
};

// A starting text of `spans` stretches by three authors, some of them multi-byte.
crdt::Bytes initial(std::mt19937& rng, int spans) {
  std::string text;
  std::vector<AuthorSpan> runs;
  for (int i = 0; i < spans; ++i) {
    std::string piece;
    const int n = 1 + int(rng() % 40);
    for (int j = 0; j < n; ++j)
      piece += kPieces[rng() % std::size(kPieces)];
    runs.push_back({std::int64_t(rng() % 3), 0, piece.size()});
    text += piece;
  }
  return CoeditDoc::from_blamed(text, runs).value().state_update();
}

// Two servers from one state under one client id, one attributing incrementally and one over the
// whole text, fed the same payloads by two editors: every reply, broadcast and error must agree,
// and so must the documents. Returns the whole-text scans the incremental server fell back to.
std::uint64_t run_session(std::uint32_t seed, int spans, int steps) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const crdt::Bytes state = initial(rng, spans);
  CoeditDoc fast = CoeditDoc::load(state).value();
  CoeditDoc whole = CoeditDoc::load(state).value();
  fast.doc().set_client_id(kServerId);
  whole.doc().set_client_id(kServerId);
  whole.set_incremental(false);
  std::vector<std::unique_ptr<Editor>> editors;
  editors.push_back(std::make_unique<Editor>(11, state));
  editors.push_back(std::make_unique<Editor>(12, state));

  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    if (rng() % 40 == 0) {
      // An edit of the server's own between updates.
      const WriteCtx& ctx = kCtxs[rng() % 2];
      const std::string t = fast.text();
      std::uint64_t at = rng() % (t.size() + 1);
      while (at > 0 && at < t.size() && (static_cast<unsigned char>(t[at]) & 0xC0) == 0x80)
        --at;
      (void)fast.insert(ctx, std::uint32_t(at), "S");
      (void)whole.insert(ctx, std::uint32_t(at), "S");
      for (auto& e : editors)
        e->receive(crdt::encode_sync_message(crdt::SyncMessage::update(fast.state_update())));
      continue;
    }
    const std::size_t who = rng() % editors.size();
    if (rng() % 30 == 0)
      editors[who]->churn();
    else
      editors[who]->edit(rng);
    const crdt::Bytes payload = editors[who]->take();
    const WriteCtx& ctx = kCtxs[rng() % 2];
    auto a = fast.handle_sync(ctx, payload);
    auto b = whole.handle_sync(ctx, payload);
    EXPECT_EQ(a.ok(), b.ok());
    if (!a.ok() || !b.ok()) {
      if (a.ok() != b.ok()) return 0;
      EXPECT_EQ(a.error().message(), b.error().message());
      continue;
    }
    EXPECT_EQ(a->reply, b->reply);
    EXPECT_EQ(a->broadcast, b->broadcast);
    EXPECT_EQ(a->content_changed, b->content_changed);
    editors[who]->receive(a->reply);
    editors[1 - who]->receive(a->broadcast);
    if (step % 16 == 0) {
      EXPECT_EQ(fast.text(), whole.text());
      EXPECT_EQ(fast.state_update(), whole.state_update());
    }
    if (::testing::Test::HasFailure()) return 0;
  }
  EXPECT_EQ(fast.text(), whole.text());
  EXPECT_EQ(fast.snapshot().runs, whole.snapshot().runs);
  EXPECT_EQ(fast.state_update(), whole.state_update());
  return fast.whole_text_scans();
}

TEST(IncrementalAttributionTest, AgreesWithWholeTextAttributionOverRandomSessions) {
  for (std::uint32_t seed = 1; seed <= 60; ++seed)
    run_session(seed, 12, 200);
}

TEST(IncrementalAttributionTest, AgreesOnLongerTextsWhereEditsAreFarApart) {
  // Hundreds of stretches: anchors are passed over and searches fall back to the whole text.
  for (std::uint32_t seed = 100; seed <= 105; ++seed)
    run_session(seed, 600, 300);
}

TEST(IncrementalAttributionTest, AgreesOnLongEditedTextsAtPlacesFarApart) {
  // Thousands of items (multi-byte letters, embeds, formats, forged stamps among them) and every
  // edit at a random place: offsets are counted from marks left by earlier edits and walks.
  // A mark gone wrong shows as a disagreement, or as windows refused for whole scans: those
  // come only from multi-edit transactions, the server's own edits and what follows them.
  for (std::uint32_t seed = 300; seed <= 302; ++seed) {
    const std::uint64_t scans = run_session(seed, 2500, 500);
    if (::testing::Test::HasFailure()) return;
    EXPECT_LT(scans, 500u / 4) << "seed " << seed;
  }
}

// Two documents of one text, a client each typing at the same place: the stamps each server put
// on its client's text meet in any order once one document takes in the other's state, and each
// character keeps its typist's stamp there.
TEST(TakeInAttributionTest, TextTypedAtOnePlaceInTwoDocumentsKeepsItsTypistsStamps) {
  const AuthorSpan writer[] = {{1, 0, 6}};
  const CoeditDoc seed = CoeditDoc::from_blamed("hello\n", writer).value();
  const WriteCtx typists[] = {{10, std::nullopt, std::nullopt}, {20, 3, std::nullopt}};
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    std::vector<CoeditDoc> rooms;
    for (int i = 0; i < 2; ++i) {
      rooms.push_back(CoeditDoc::load(seed.state_update()).value());
      crdt::Doc client(crdt::DocOptions{
          .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf8, .gc = true});
      ASSERT_TRUE(client.apply_update(seed.state_update()).ok());
      const crdt::StateVector sv = client.state_vector();
      {
        crdt::Transaction t(client);
        ASSERT_TRUE(client.get_text(kContentName).insert(t, 3, i == 0 ? "aaa" : "bbb").ok());
      }
      ASSERT_TRUE(rooms[i].apply_update_as(typists[i], client.encode_state_as_update(sv)).ok());
    }
    ASSERT_TRUE(rooms[1].take_in(rooms[0].state_update(), {}).ok());
    ASSERT_TRUE(rooms[0].take_in(rooms[1].state_update(), {}).ok());
    for (const CoeditDoc& room : rooms) {
      const Snapshot snap = room.snapshot();
      std::string who;
      for (const SnapshotRun& r : snap.runs)
        who += std::string(r.len, r.actor == 1    ? 'w'
                                  : r.actor == 10 ? 'a'
                                  : r.actor == 20 ? 'b'
                                                  : '?');
      std::string want = snap.text;
      for (char& c : want)
        c = c == 'a' || c == 'b' ? c : 'w';
      EXPECT_EQ(who, want) << snap.text;
    }
  }
}

}  // namespace
}  // namespace vantrel::coedit
