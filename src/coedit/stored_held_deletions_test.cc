// Held deletions stored beside the state that holds them: the held file names them as spans of
// that state's deletions, and what loads the state, or a join of it with another, holds each
// sender's again and no more.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/sidecar.h"
#include "coedit/stamps.h"
#include "coedit/sync.h"
#include "coedit/test_client.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {
namespace {

using crdt::SyncMessage;
using testing::Client;
using testing::deletions_of;

const WriteCtx kAlice{3, std::nullopt, std::nullopt};
const WriteCtx kBob{4, std::nullopt, std::nullopt};
constexpr std::uint64_t kUnseen = 77;
constexpr std::uint64_t kFlood = 1000;  // Alice deletes every other clock of 0 .. 2 x kFlood

crdt::Bytes msg(const SyncMessage& m) {
  return crdt::encode_sync_message(m);
}

// Client kUnseen's letters 0 .. 2 x kFlood, as the one who wrote them sends them.
crdt::Bytes unseen_letters() {
  const CoeditDoc fresh;
  Client typist(fresh);
  typist.doc.set_client_id(kUnseen);
  typist.insert(0, std::string(2 * kFlood, 'a'));
  return typist.update();
}

// An update message deleting every other clock of client kUnseen, `count` of them from clock 0.
crdt::Bytes every_other_deleted(std::uint64_t count) {
  crdt::DeleteSet ds;
  for (std::uint64_t i = 0; i < count; ++i)
    ds.add(kUnseen, 2 * i, 1);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  return msg(SyncMessage::update(enc.take()));
}

// Alice floods deletions of every other clock of a client nobody sent yet; Bob's deletion and a
// relayed one (nobody's) fall between two of hers.
CoeditDoc flooded() {
  CoeditDoc d;
  EXPECT_TRUE(d.handle_sync(kAlice, every_other_deleted(kFlood)).ok());
  EXPECT_TRUE(
      d.handle_sync(kBob, msg(SyncMessage::update(deletions_of({{kUnseen, 1001, 1}})))).ok());
  EXPECT_TRUE(d.apply_update(deletions_of({{kUnseen, 1501, 1}})).ok());
  return d;
}

// Who holds what: per sender, each share's client, bytes and memory.
std::vector<std::array<std::uint64_t, 4>> shares(const CoeditDoc& d) {
  std::vector<std::array<std::uint64_t, 4>> out;
  for (const auto& [payer, list] : d.doc().held_by_sender())
    for (const crdt::Doc::HeldShare& s : list)
      out.push_back({payer, s.client, s.bytes, s.memory});
  return out;
}

// Alice's deletions give way; then the letters come. What is left deleted is Bob's and the
// relayed one.
std::string after_alice_gives_way(CoeditDoc& d) {
  d.doc().drop_held_deletions(payer_of(stamp_text(kAlice)), kUnseen);
  EXPECT_TRUE(d.handle_sync(kBob, msg(SyncMessage::update(unseen_letters()))).ok());
  return d.text();
}

TEST(StoredHeldDeletions, AFloodIsStoredOnceAndLoadsToItsSenders) {
  CoeditDoc d = flooded();
  const crdt::Bytes state = d.state_update();
  const HeldSenders held = d.held_senders();
  // The held file picks the flood out of the state rather than repeating it.
  EXPECT_LT(encode_held(held).size(), 100u);
  auto loaded = CoeditDoc::load(state, held);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->state_update(), state);
  EXPECT_EQ(loaded->handed_state(), d.handed_state());
  EXPECT_EQ(shares(*loaded), shares(d));
  EXPECT_EQ(loaded->held_senders(), held);
  // Taking its own stored state back holds nothing twice.
  ASSERT_TRUE(d.take_in(state, held).ok());
  EXPECT_EQ(d.state_update(), state);
  EXPECT_EQ(d.doc().held_pieces(), loaded->doc().held_pieces());
  const std::string text = after_alice_gives_way(d);
  EXPECT_EQ(text.size(), 2 * kFlood - 2);
  EXPECT_EQ(after_alice_gives_way(*loaded), text);
}

// A state joined with another that deletes a clock between Alice's spans (a merge of branches,
// a write reconciled with a base) keeps that deletion nobody's: her spans are narrowed to what
// her own state deletes first.
TEST(StoredHeldDeletions, SpansReadAgainstAJoinedStateTakeOnlyTheirOwn) {
  CoeditDoc d = flooded();
  const crdt::Bytes state = d.state_update();
  const HeldSenders held = d.held_senders();
  const crdt::Bytes other = deletions_of({{kUnseen, 1003, 1}});
  auto joined = crdt::merge_updates({state, other});
  ASSERT_TRUE(joined.ok()) << joined.message();
  auto narrowed = held_within(held, state);
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().text();
  auto loaded = CoeditDoc::load(joined.value(), *narrowed);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->state_update(), joined.value());
  ASSERT_TRUE(d.apply_update(other).ok());
  EXPECT_EQ(shares(*loaded), shares(d));
  const std::string text = after_alice_gives_way(d);
  EXPECT_EQ(text.size(), 2 * kFlood - 3);
  EXPECT_EQ(after_alice_gives_way(*loaded), text);
  // Narrowed against a state that is not theirs, they name nothing it lacks.
  auto none = held_within(held, deletions_of({{kUnseen, 5000, 1}}));
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->deletions.empty());
}

// Held senders that name the state's deletions under many stamps (another writer's held file,
// a few bytes a stamp) would have the document hold a copy of them per stamp: it holds no more
// than a document's live senders may, the rest once as nobody's, and still deletes what the
// state deletes when the letters come.
TEST(StoredHeldDeletions, ManyStampsNamingAStateHoldItWithinTheBounds) {
  constexpr std::uint64_t kRanges = 40000;
  CoeditDoc d;
  ASSERT_TRUE(d.handle_sync(kAlice, every_other_deleted(kRanges)).ok());
  const crdt::Bytes state = d.state_update();
  HeldSenders forged;
  for (std::int64_t actor = 10; actor < 170; ++actor) {
    forged.stamps.push_back(stamp_text(actor, 0));
    forged.deletions.push_back(
        {kUnseen, 0, std::uint64_t{1} << 40, static_cast<std::uint32_t>(forged.stamps.size() - 1)});
  }
  auto loaded = CoeditDoc::load(state, forged);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->state_update(), state);
  EXPECT_LE(loaded->doc().held_bytes(), kMaxHeldBytes + 2 * d.doc().held_bytes());
  const CoeditDoc fresh;
  Client typist(fresh);
  typist.doc.set_client_id(kUnseen);
  typist.insert(0, "abcdefgh");
  auto landed = loaded->handle_sync(kBob, msg(SyncMessage::update(typist.update())));
  ASSERT_TRUE(landed.ok()) << landed.error().text();
  EXPECT_EQ(loaded->text(), "bdfh");
}

}  // namespace
}  // namespace vantrel::coedit
