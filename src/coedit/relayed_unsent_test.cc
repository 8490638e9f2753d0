// What a worker keeps for its next broadcast when a frame it published comes back from the relay.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/sidecar.h"
#include "coedit/sync.h"
#include "coedit/test_client.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {
namespace {

using Clocks = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Clocks clocks_of(const crdt::DeleteSet& ds) {
  Clocks out;
  for (const auto& [client, ranges] : ds.clients)
    for (const crdt::DeleteRange& r : ranges)
      for (std::uint64_t c = r.clock; c < r.clock + r.len; ++c)
        out.emplace(client, c);
  return out;
}

// Deletions kept for the next broadcast, against frames carrying some of them (and others): what
// stays is exactly what no handed-back frame carried, in sorted and joined ranges, whatever the
// overlaps (a range cut in two, cut at either end, taken whole, untouched; clients the frame
// lacks, and clients only the frame has), few kept ranges or thousands, met by a frame's few
// deletions far apart or by hundreds.
TEST(RelayedUnsentTest, AHandedBackFrameTakesOffExactlyTheDeletionsItCarried) {
  std::mt19937_64 rng(11);
  auto ranges = [&](crdt::DeleteSet& ds, int count, std::uint64_t span) {
    for (int i = 0; i < count; ++i) {
      const std::uint64_t client = 1 + rng() % 3;
      ds.add(client, rng() % span, 1 + rng() % 6);
    }
  };
  struct Size {
    int rounds, kept, carried;
    std::uint64_t span;
  };
  const crdt::Doc doc;
  for (const Size& size :
       {Size{400, 40, 6, 120}, Size{30, 6000, 6, 30000}, Size{30, 6000, 2000, 30000}}) {
    for (int round = 0; round < size.rounds; ++round) {
      Unsent unsent;
      ranges(unsent.deleted, 1 + static_cast<int>(rng() % size.kept), size.span);
      unsent.deleted.sort_and_merge();
      Clocks expected = clocks_of(unsent.deleted);
      std::vector<crdt::Update> frame(1 + rng() % 3);
      for (crdt::Update& u : frame) {
        ranges(u.ds, static_cast<int>(rng() % size.carried), size.span + 10);
        for (const auto& at : clocks_of(u.ds))
          expected.erase(at);
      }
      relayed_unsent(doc, unsent, frame);
      EXPECT_EQ(clocks_of(unsent.deleted), expected) << size.kept << " kept, round " << round;
      crdt::DeleteSet joined = unsent.deleted;
      joined.sort_and_merge();
      EXPECT_EQ(joined.clients, unsent.deleted.clients) << size.kept << " kept, round " << round;
    }
  }
}

// Owed deletions are stored as spans read against the state's deletions: whatever the state
// deletes besides them (sent already), reading the spans back gives exactly what was owed, and a
// run of owed deletions with nothing else deleted between them takes one span.
TEST(RelayedUnsentTest, OwedDeletionsStoredAsSpansReadBackExactly) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 200; ++round) {
    crdt::Doc doc(crdt::DocOptions{
        .client_id = 5, .offset_kind = crdt::OffsetKind::Utf8, .gc = round % 2 == 0});
    {
      crdt::Transaction t(doc);
      ASSERT_TRUE(doc.get_text(kContentName).insert(t, 0, std::string(120, 'a'), {}).ok());
    }
    Unsent unsent;
    for (int i = 0; i < 1 + static_cast<int>(rng() % 30); ++i) {
      const std::uint64_t at = rng() % doc.get_text(kContentName).length();
      const bool owed = rng() % 3 != 0;
      crdt::DeleteSet was = doc.store_delete_set();
      was.sort_and_merge();
      {
        crdt::Transaction t(doc);
        ASSERT_TRUE(doc.get_text(kContentName).remove_range(t, at, 1).ok());
      }
      crdt::DeleteSet now = doc.store_delete_set();
      now.sort_and_merge();
      now.subtract(was);
      if (owed) unsent.deleted.merge_from(now);
    }
    unsent.deleted.sort_and_merge();
    const OwedToRelay stored = owed_to_relay(doc, unsent);
    std::size_t ranges = 0;
    for (const auto& [client, owed] : stored.deleted)
      ranges += owed.size();
    EXPECT_LE(ranges, unsent.deleted.clients[5].size()) << "round " << round;
    EXPECT_EQ(clocks_of(unsent_of(doc, stored).deleted), clocks_of(unsent.deleted))
        << "round " << round;
  }
  // Every other letter deleted, all owed: one span.
  crdt::Doc doc(crdt::DocOptions{.client_id = 5, .offset_kind = crdt::OffsetKind::Utf8});
  Unsent unsent;
  {
    crdt::Transaction t(doc);
    ASSERT_TRUE(doc.get_text(kContentName).insert(t, 0, std::string(200, 'a'), {}).ok());
  }
  for (std::uint64_t i = 0; i < 100; ++i) {
    crdt::Transaction t(doc);
    ASSERT_TRUE(doc.get_text(kContentName).remove_range(t, i, 1).ok());
  }
  unsent.deleted = doc.store_delete_set();
  unsent.deleted.sort_and_merge();
  ASSERT_EQ(unsent.deleted.clients[5].size(), 100u);
  EXPECT_EQ(owed_to_relay(doc, unsent).deleted,
            (std::map<std::uint64_t, std::vector<crdt::DeleteRange>>{{5, {{0, 199}}}}));
}

// Clients owed from their first clock are stored as spans of the state's clients: a span ends at
// a client the state holds that is owed less or nothing, and reads back exactly what was owed.
TEST(RelayedUnsentTest, ClientsOwedWholeStoredAsSpansReadBackExactly) {
  crdt::Doc doc(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf8});
  for (std::uint64_t client = 1; client <= 8; ++client) {
    crdt::Doc typist(crdt::DocOptions{.client_id = client, .offset_kind = crdt::OffsetKind::Utf8});
    {
      crdt::Transaction t(typist);
      ASSERT_TRUE(typist.get_text(kContentName).insert(t, 0, "ab", {}).ok());
    }
    ASSERT_TRUE(doc.apply_update(typist.encode_state_as_update(crdt::StateVector{})).ok());
  }
  Unsent unsent;
  // Clients 2 to 4 and 6 whole, 5 from its second letter; 1, 7 and 8 owe nothing; 99 is unknown.
  unsent.from = {{2, 0}, {3, 0}, {4, 0}, {5, 1}, {6, 0}, {99, 0}};
  const OwedToRelay stored = owed_to_relay(doc, unsent);
  EXPECT_EQ(stored.whole, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 4}, {6, 6}}));
  EXPECT_EQ(stored.from, (crdt::StateVector{{5, 1}}));
  unsent.from.erase(99);
  EXPECT_EQ(unsent_of(doc, stored).from, unsent.from);
}

// What a document owed the relay when its state was stored goes out with the next broadcast of
// the document that loads it, and nothing after: only what the state holds (clocks it lacks and
// deletions of text it keeps are no one's word), through the held file's encoding.
TEST(RelayedUnsentTest, WhatAStoredStateOwedTheRelayGoesOutWithTheNextBroadcast) {
  const WriteCtx alice{3, std::nullopt, std::nullopt};
  auto update = [](const crdt::Bytes& u) {
    return crdt::encode_sync_message(crdt::SyncMessage::update(u));
  };
  CoeditDoc d;
  testing::Client host(d);
  host.doc.set_client_id(5);
  host.insert(0, "xyz");
  ASSERT_TRUE(d.handle_sync(alice, update(host.update())).ok());
  host.remove(1, 1);
  ASSERT_TRUE(d.handle_sync(alice, update(host.update())).ok());
  // "y" and "z" are owed, and the deletion of "y"; "x" is live and client 99 unknown.
  HeldSenders stored;
  stored.owed.from = {{5, 1}, {99, 0}};
  stored.owed.deleted = {{5, {{0, 2}}}, {99, {{0, 1}}}};
  const std::string file = encode_held(stored);
  const std::optional<HeldSenders> read =
      decode_held(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, stored);
  auto loaded = CoeditDoc::load(d.state_update(), *read);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->held_senders().owed, (OwedToRelay{{{5, 1}}, {{5, {{1, 1}}}}, {}}));

  testing::Client typist(*loaded);
  for (const char* letter : {"!", "?"}) {
    typist.insert(0, letter);
    auto out = loaded->handle_sync(alice, update(typist.update()));
    ASSERT_TRUE(out.ok()) << out.error().text();
    auto sent = decode_relayed(out->broadcast);
    ASSERT_TRUE(sent.ok());
    ASSERT_EQ(sent->size(), 1u);
    const crdt::Update& u = sent->front();
    crdt::DeleteSet ds = u.ds;
    ds.sort_and_merge();
    if (letter[0] == '!') {
      ASSERT_TRUE(u.structs.contains(5));
      EXPECT_EQ(u.structs.at(5).front()->id.clock, 1u);
      EXPECT_EQ(ds.clients,
                (std::map<std::uint64_t, std::vector<crdt::DeleteRange>>{{5, {{1, 1}}}}));
    } else {
      EXPECT_FALSE(u.structs.contains(5));
      EXPECT_TRUE(ds.empty());
    }
  }
  EXPECT_TRUE(loaded->held_senders().owed.empty());
  EXPECT_EQ(loaded->text(), "?!xz");
}

// Another worker's frame reaches every worker as this one's would: what it carries of what this
// document owes goes out no more, whichever worker published it, and only the run it carries on
// from the first owed clock (a frame with a gap before its structs leaves the owed clock where it
// is). What it does not carry stays owed.
TEST(RelayedUnsentTest, AnotherWorkersFrameTakesOffWhatItCarriedOfWhatIsOwed) {
  // Client 7 typed "ab", "cd", "ef" (clocks 0-1, 2-3, 4-5): one update each; "a" deleted alone.
  crdt::Doc typist(crdt::DocOptions{.client_id = 7, .offset_kind = crdt::OffsetKind::Utf8});
  std::vector<crdt::Bytes> typed;
  for (const char* two : {"ab", "cd", "ef"}) {
    const crdt::StateVector before = typist.state_vector();
    {
      crdt::Transaction t(typist);
      ASSERT_TRUE(typist.get_text(kContentName).insert(t, 2 * typed.size(), two, {}).ok());
    }
    typed.push_back(typist.encode_state_as_update(before));
  }
  auto of = [&](std::initializer_list<int> which) {
    std::vector<crdt::Update> frame;
    for (int i : which) {
      if (i < 0) {
        frame.emplace_back().ds.add(7, 0, 1);
        continue;
      }
      auto u = crdt::decode_update(typed[static_cast<std::size_t>(i)]);
      EXPECT_TRUE(u.ok());
      frame.push_back(std::move(u).value());
    }
    return frame;
  };
  const std::map<std::uint64_t, std::vector<crdt::DeleteRange>> owed_deleted{{7, {{0, 2}}}};
  struct Case {
    const char* what;
    std::initializer_list<int> frame;
    crdt::StateVector from;  // owed after it
    std::map<std::uint64_t, std::vector<crdt::DeleteRange>> deleted;
  };
  const Case cases[] = {
      {"the owed run's first part", {1}, {{7, 4}}, owed_deleted},
      {"all of it", {1, 2}, {}, owed_deleted},
      {"what comes after a gap", {2}, {{7, 2}}, owed_deleted},
      {"what came before", {0}, {{7, 2}}, owed_deleted},
      {"one owed deletion", {-1}, {{7, 2}}, {{7, {{1, 1}}}}},
  };
  for (const Case& c : cases) {
    crdt::Doc doc(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf8});
    for (const crdt::Bytes& u : typed)
      ASSERT_TRUE(doc.apply_update(u).ok());
    {
      crdt::Transaction t(doc);
      ASSERT_TRUE(doc.get_text(kContentName).remove_range(t, 0, 2).ok());
    }
    Unsent unsent;
    unsent.from = {{7, 2}};
    unsent.deleted.clients = owed_deleted;
    ASSERT_TRUE(apply_relayed_updates(doc, of(c.frame), unsent).ok()) << c.what;
    EXPECT_EQ(unsent.from, c.from) << c.what;
    unsent.deleted.sort_and_merge();
    EXPECT_EQ(unsent.deleted.clients, c.deleted) << c.what;
  }
}

}  // namespace
}  // namespace vantrel::coedit
