// The y-sync exchange of a flat document, message by message.
#include "coedit/sync.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <functional>
#include <optional>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/sidecar.h"
#include "coedit/stamps.h"
#include "coedit/test_client.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {
namespace {

using crdt::SyncMessage;
using testing::Client;
using testing::deletions_of;

const WriteCtx kAlice{3, std::nullopt, std::nullopt};

crdt::Bytes cat(std::initializer_list<crdt::Bytes> parts) {
  crdt::Bytes out;
  for (const auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}
crdt::Bytes msg(const SyncMessage& m) {
  return crdt::encode_sync_message(m);
}
std::vector<SyncMessage> read_all(const crdt::Bytes& b) {
  auto r = crdt::decode_sync_messages(b);
  EXPECT_TRUE(r.ok()) << r.message();
  return r.ok() ? r.value() : std::vector<SyncMessage>{};
}

TEST(DriveSyncTest, EmptyPayloadAndMessagesThatChangeNothing) {
  CoeditDoc d;
  auto r = d.handle_sync(kAlice, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->reply.empty() && r->broadcast.empty() && !r->content_changed);

  const crdt::Bytes aware =
      msg(SyncMessage::awareness(crdt::encode_awareness_update({{7, 1, R"({"user":"x"})"}})));
  const crdt::Bytes query = msg(SyncMessage::query_awareness());
  const crdt::Bytes auth = msg(SyncMessage::permission_denied("no"));
  crdt::Bytes custom = {9, 2, 0xAB, 0xCD};
  r = d.handle_sync(kAlice, cat({aware, auth, query, custom}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->reply.empty());
  EXPECT_EQ(r->broadcast, cat({aware, query}));
  EXPECT_FALSE(r->content_changed);
  EXPECT_EQ(d.text(), "");
}

// Awareness states are forwarded as they came, so they are checked as the clients receiving them
// will parse them: JSON nested up to the limit passes; past it, or not JSON at all, the whole
// payload is refused and nothing is forwarded or applied (brackets inside strings do not count).
TEST(DriveSyncTest, AwarenessNotJsonOrNestedPastTheLimitIsRefused) {
  auto nested = [](size_t depth, std::string_view inner) {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
  };
  auto aware = [](std::string state) {
    return msg(SyncMessage::awareness(crdt::encode_awareness_update({{7, 1, std::move(state)}})));
  };
  const std::string too_deep =
      "bad awareness update: awareness state " + std::string(crdt::kJsonTooDeep);
  const std::string not_json = "bad awareness update: awareness state is not JSON";
  struct Case {
    std::string state;
    std::string error;  // empty: taken
  };
  const std::vector<Case> cases = {
      {nested(crdt::kMaxValueDepth, ""), ""},
      {"{\"a\":" + nested(crdt::kMaxValueDepth - 1, R"("[[[{{\"[")") + "}", ""},
      {"null", ""},
      {" {\"cursor\":{\"anchor\":3},\"name\":\"b\\u00e9\"}\n", ""},
      {nested(crdt::kMaxValueDepth + 1, ""), too_deep},
      {"{\"a\":" + nested(crdt::kMaxValueDepth, "1") + "}", too_deep},
      {nested(1'000'000, "0"), too_deep},
      {"{", not_json},
      {"]]]", not_json},
      {"hello", not_json},
      {"", not_json},
      {"{\"a\":1}}", not_json},
      {"{\"a\":1} {}", not_json},
      {"[1,]", not_json},
      {"{'a':1}", not_json},
      {"\"line\nbreak\"", not_json},
      {"[01]", not_json},
      {"[-]", not_json},
      {"[1.]", not_json},
      {"[1 2]", not_json},
      {"{\"a\" 1}", not_json},
      {"\"\\x\"", not_json},
      {"\"\\u12\"", not_json},
      {"nul", not_json},
      {"[-0.5e+3,true,false,null,\"\\ud83d\\u00e9\\/\"]", ""},
  };
  for (const Case& c : cases) {
    CoeditDoc d;
    Client client(d);
    client.insert(0, "x");
    const crdt::Bytes frame = aware(c.state);
    auto r = d.handle_sync(kAlice, cat({msg(SyncMessage::update(client.update())), frame}));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(read_all(r->broadcast).back(), read_all(frame)[0]);
      EXPECT_EQ(d.text(), "x");
    } else {
      ASSERT_FALSE(r.ok()) << c.state.substr(0, 40);
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().text(), c.error) << c.state.substr(0, 40);
      EXPECT_EQ(d.text(), "");
    }
  }
  // An awareness update whose entries cannot be read is refused too.
  crdt::Bytes cut = crdt::encode_awareness_update({{7, 1, "{}"}});
  cut.pop_back();
  auto r = CoeditDoc().handle_sync(kAlice, msg(SyncMessage::awareness(cut)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().text().starts_with("bad awareness update: ")) << r.error().text();
}

TEST(DriveSyncTest, StepOneThenUpdatesAnswerInPayloadOrder) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "ab").ok());
  Client c(d);
  const crdt::Bytes step1_empty = msg(SyncMessage::step1(crdt::encode_state_vector({})));
  c.insert(2, "X");
  const crdt::Bytes u1 = c.update();
  c.insert(3, "Y");
  const crdt::Bytes u2 = c.update();
  auto r = d.handle_sync(
      kAlice, cat({step1_empty, msg(SyncMessage::update(u1)), msg(SyncMessage::step2(u2))}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->content_changed);
  auto reply = read_all(r->reply);
  auto broadcast = read_all(r->broadcast);
  // One answer to the step 1 and one delta for both updates to the others; the sender holds
  // both updates and its typist's stamp already covers them: nothing more comes back.
  ASSERT_EQ(reply.size(), 1u);
  ASSERT_EQ(broadcast.size(), 1u);
  EXPECT_EQ(reply[0].kind, SyncMessage::Kind::SyncStep2);
  // The step 2 answer was made before the updates: it loads into "ab" with the stamps.
  auto early = CoeditDoc::load(reply[0].payload);
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(early->text(), "ab");
  EXPECT_EQ(early->snapshot().runs, (std::vector<AuthorSpan>{{3, 0, 2}}));
  ASSERT_TRUE(early->apply_update(broadcast[0].payload).ok());
  EXPECT_EQ(early->text(), "abXY");
  EXPECT_EQ(early->snapshot().runs, d.snapshot().runs);

  // Updates the document holds already: nothing to send.
  r = d.handle_sync(kAlice, cat({msg(SyncMessage::update(u1)), msg(SyncMessage::update(u2))}));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->reply.empty() && r->broadcast.empty() && !r->content_changed);
}

// What one payload makes the server build is bounded by the payload and one copy of the
// document's state: however many step 1 messages it holds, one step 2 answers them all (for the
// least any of them holds), and its updates reach the others and the sender as one delta that
// carries the document's delete set once.
TEST(DriveSyncTest, APayloadGetsOneAnswerAndOneDelta) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, std::string(8000, 'a')).ok());
  Client writer(d);
  for (std::uint64_t i = 0; i < 2000; ++i)
    writer.remove(i * 3, 1);  // 2,000 deleted ranges
  ASSERT_TRUE(d.apply_update_as(kAlice, writer.update()).ok());
  const std::size_t state = d.state_update().size();
  Client other(d);

  crdt::Bytes asks;
  for (int i = 0; i < 300; ++i)
    asks = cat({asks, msg(SyncMessage::step1(i % 2 ? other.doc.encode_state_vector()
                                                   : crdt::encode_state_vector({})))});
  auto r = d.handle_sync(kAlice, asks);
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto reply = read_all(r->reply);
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_LE(r->reply.size(), state + 8);
  auto loaded = CoeditDoc::load(reply[0].payload);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(loaded->text(), d.text());

  crdt::Bytes typed;
  for (std::uint64_t i = 0; i < 500; ++i) {
    writer.insert(i * 2, "b");
    typed = cat({typed, msg(SyncMessage::update(writer.update()))});
  }
  r = d.handle_sync(kAlice, cat({typed, asks}));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(read_all(r->broadcast).size(), 1u);
  EXPECT_LE(r->broadcast.size(), typed.size() + state);
  EXPECT_LE(r->reply.size(), r->broadcast.size() + 2 * state);
  EXPECT_TRUE(r->content_changed);
  // The others end where the server is, stamps included.
  other.receive(read_all(r->broadcast)[0].payload);
  auto seen = CoeditDoc::load(other.doc.encode_state_as_update());
  ASSERT_TRUE(seen.ok());
  EXPECT_EQ(seen->text(), d.text());
  EXPECT_EQ(seen->snapshot().runs, d.snapshot().runs);
}

TEST(DriveSyncTest, BadFramesFailWithTheirTexts) {
  CoeditDoc d;
  Client c(d);
  c.insert(0, "kept");
  const crdt::Bytes update = c.update();
  const crdt::Bytes good = msg(SyncMessage::update(update));
  struct Case {
    const char* name;
    crdt::Bytes payload;
    const char* prefix;
  } cases[] = {
      {"truncated message", {0, 2, 50, 1}, "bad y-sync frame: "},
      {"unknown sync sub-type", {0, 7, 0}, "bad y-sync frame: "},
      {"bad state vector", {0, 0, 2, 0x85, 0x85}, "bad y-sync frame: "},
      {"bad update inside a message", {0, 2, 3, 1, 2, 3}, "bad co-edit update: "},
      // Nothing of a payload is applied unless all of it can be: a change applied and then
      // refused would reach neither the sender nor the others.
      {"valid update, then a truncated one", cat({good, {good.begin(), good.end() - 3}}),
       "bad y-sync frame: "},
      {"valid update, then an update cut inside its message",
       cat({good, msg(SyncMessage::update({update.begin(), update.end() - 2}))}),
       "bad co-edit update: "},
      {"valid update, then an unknown sync message type", cat({good, {0, 7, 0}}),
       "bad y-sync frame: "},
      {"valid update, then garbage", cat({good, {0xFF, 0xFF, 0xFF}}), "bad y-sync frame: "},
      {"step 1, valid update, then a bad state vector",
       cat({msg(SyncMessage::step1(crdt::encode_state_vector({}))), good, {0, 0, 2, 0x85, 0x85}}),
       "bad y-sync frame: "},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CoeditDoc fresh;
    auto r = fresh.handle_sync(kAlice, k.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_TRUE(r.error().text().starts_with(k.prefix)) << r.error().text();
    EXPECT_EQ(fresh.state_vector(), crdt::encode_state_vector({}));
  }
}

// Updates that wait for an item the document lacks are held, and every joining client and
// checkpoint gets what is held: past the bound an update is refused and nothing changes.
TEST(DriveSyncTest, WhatWaitsForMissingItemsIsBounded) {
  CoeditDoc d;
  Client c(d);
  c.insert(0, "x");
  const crdt::Bytes first = c.update();  // withheld: everything after it waits for it
  const std::string mb(1'000'000, 'y');
  auto send = [&](const crdt::Bytes& u) {
    return d.handle_sync(kAlice, msg(SyncMessage::update(u)));
  };
  const std::uint64_t fit = kMaxHeldBytes / (mb.size() + 100);
  for (std::uint64_t i = 0; i < fit; ++i) {
    c.insert(1 + i * mb.size(), mb);
    auto r = send(c.update());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_FALSE(r->content_changed);
  }
  EXPECT_GT(d.doc().held_bytes(), fit * mb.size());
  crdt::Bytes state = d.state_update();
  EXPECT_LT(state.size(), kMaxHeldBytes);
  c.insert(1 + fit * mb.size(), mb);
  const crdt::Bytes over = c.update();
  auto refused = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_TRUE(r.error().text().starts_with("co-edit update would leave ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with(
        " bytes waiting for missing items, over the 16777216-byte limit"))
        << r.error().text();
    EXPECT_EQ(d.state_update(), state);
  };
  refused(send(over));
  refused(d.apply_update_as(kAlice, over));
  // What releases the held updates is taken, and then the refused one fits.
  auto r = send(first);
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(d.doc().held_bytes(), 0u);
  ASSERT_TRUE(send(over).ok());
  EXPECT_EQ(d.text(), "x" + std::string((fit + 1) * mb.size(), 'y'));

  // Deletions of clocks the document has not seen wait too.
  crdt::DeleteSet ds;
  for (std::uint64_t k = 0; k < 3'400'000; ++k)
    ds.add(77, (std::uint64_t{1} << 21) + 2 * k, 1);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  const crdt::Bytes deletions = enc.take();
  ASSERT_GT(deletions.size(), kMaxHeldBytes);
  state = d.state_update();
  refused(send(deletions));
}

// One message's updates share one bound: many small updates that each fit refuse the payload
// when together they would take more than the payload's bound, and nothing of it is applied.
TEST(DriveSyncTest, APayloadsUpdatesShareOneMemoryBound) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "ab").ok());
  const crdt::Bytes state = d.state_update();
  crdt::Bytes payload;
  for (std::uint64_t c = 0; c < 170; ++c) {
    const crdt::Bytes u = crdt::testing::gc_structs(1000 + c, 3000);
    ASSERT_TRUE(crdt::decode_update(u).ok());  // each fits on its own
    const crdt::Bytes m = msg(SyncMessage::update(u));
    payload.insert(payload.end(), m.begin(), m.end());
  }
  ASSERT_GT(payload.size(), 1'000'000u);
  auto r = d.handle_sync(kAlice, payload);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "bad co-edit update: update of " + std::to_string(payload.size()) +
                                  " bytes would take more than 50 times its size in memory");
  EXPECT_EQ(d.state_update(), state);
  // The same updates a few at a time are taken.
  for (std::uint64_t c = 0; c < 4; ++c)
    ASSERT_TRUE(
        d.handle_sync(kAlice, msg(SyncMessage::update(crdt::testing::gc_structs(1000 + c, 3000))))
            .ok());
  // A frame another worker relays is what its document took, judged as a stored state is.
  CoeditDoc relayed;
  ASSERT_TRUE(relayed.apply_relayed(payload).ok());
  EXPECT_EQ(relayed.doc().state(1169), 3000u);
}

// Held structs are bounded in memory as well as in bytes: structs seven bytes long each, every
// message under its own bound, stop being held once they would take more than kMaxHeldMemory.
TEST(DriveSyncTest, WhatWaitsForMissingItemsIsBoundedInMemory) {
  CoeditDoc d;
  std::uint64_t clock = 0;
  const std::uint64_t per = 60'000;
  std::optional<VantrelError> refused;
  std::uint64_t sent = 0;
  crdt::Bytes state;
  for (int i = 0; i < 40 && !refused; ++i) {
    state = d.state_update();
    const crdt::Bytes u = crdt::testing::strings_after_missing(&clock, per, "0");
    auto r = d.handle_sync(kAlice, msg(SyncMessage::update(u)));
    if (!r.ok()) {
      refused = r.error();
      break;
    }
    sent += u.size();
    EXPECT_LE(d.doc().held_memory(), kMaxHeldMemory);
  }
  ASSERT_TRUE(refused);
  EXPECT_LT(sent, kMaxHeldBytes);  // the bytes would still fit
  EXPECT_TRUE(refused->text().ends_with(
      " bytes of memory waiting for missing items, over the 268435456-byte limit"))
      << refused->text();
  EXPECT_EQ(d.state_update(), state);
  EXPECT_GT(d.doc().held_memory(), kMaxHeldMemory / 2);
}

// Structs far past their clients' states, each of a client of its own, wait for ever. What they
// take is charged as the heap really grows, so the bound on what waits holds in memory; and
// keystrokes that follow are taken as ever, however much waits.
TEST(DriveSyncTest, WhatWaitsIsChargedWhatItTakes) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps heap figures of its own";
#endif
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, std::string(1000, 'a')).ok());
  Client typist(d);
  const std::size_t heap = mallinfo2().uordblks;
  for (std::uint64_t m = 0; m < 3; ++m) {
    auto r = d.handle_sync(
        kAlice,
        msg(SyncMessage::update(crdt::testing::far_future_structs(1000 + m * 1'300, 1'300))));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  const std::size_t grown = mallinfo2().uordblks - heap;
  // Per waiting client the charge covers what it takes; the allocator's own bookkeeping adds a
  // few pages whatever is held.
  EXPECT_GE(d.doc().held_memory() + 64 * 1024, grown);
  EXPECT_LE(d.doc().held_memory(), grown * 3 / 2);
  for (int k = 0; k < 20; ++k) {
    typist.insert(500, "k");
    auto r = d.handle_sync(kAlice, msg(SyncMessage::update(typist.update())));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->content_changed);
  }
  EXPECT_EQ(d.text(), std::string(500, 'a') + std::string(20, 'k') + std::string(500, 'a'));
}

// Deletions of clocks nobody sent split nothing while they wait: a document holding most of
// what it may hold takes keystrokes as before, however many ranges wait, and its forecast gives
// back what it charged once it measures again.
TEST(DriveSyncTest, HeldDeletionsNeverWedgeTheDocument) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "abc").ok());
  Client typist(d);
  crdt::DeleteSet ds;
  for (std::uint64_t k = 0; k < 2'900'000; ++k)
    ds.add(77, (std::uint64_t{1} << 21) + 2 * k, 1);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  const crdt::Bytes deletions = enc.take();
  ASSERT_LT(deletions.size(), kMaxHeldBytes);
  auto r = d.handle_sync(kAlice, msg(SyncMessage::update(deletions)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(d.doc().held_bytes(), deletions.size() - 100);
  for (int k = 0; k < 3; ++k) {
    typist.insert(1, "k");
    r = d.handle_sync(kAlice, msg(SyncMessage::update(typist.update())));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  EXPECT_EQ(d.text(), "akkkbc");
  const std::uint64_t state = d.state_update().size();
  EXPECT_GE(d.doc().footprint().bytes, state);
  EXPECT_LE(d.doc().footprint().bytes, state + 8);
}

// Deletions held for one typist's clocks, up to the bound of what may wait, are no part of what
// the typist's own messages cost: its keystrokes, its resync and another client's deletion of its
// text are all taken.
TEST(DriveSyncTest, DeletionsHeldForATypistNeverLockItOut) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "abc").ok());
  Client typist(d);
  typist.insert(3, "xyz");
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(typist.update()))).ok());
  const std::uint64_t x = typist.doc.client_id();
  // One-clock ranges of the typist's clocks it has not reached, up to a few bytes under the
  // bound.
  crdt::DeleteSet ds;
  auto var_size = [](std::uint64_t v) {
    return v < 128 ? 1 : v < (1 << 14) ? 2 : v < (1 << 21) ? 3 : 4;
  };
  std::uint64_t size = 1 + 1 + var_size(x) + 4;
  for (std::uint64_t clock = typist.doc.state(x) + 1;
       size + var_size(clock) + 1 < kMaxHeldBytes - 4; clock += 2) {
    ds.add(x, clock, 1);
    size += var_size(clock) + 1;
  }
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  auto r = d.handle_sync(kAlice, msg(SyncMessage::update(enc.take())));
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_GT(d.doc().held_bytes(), kMaxHeldBytes - 64);

  for (int k = 0; k < 3; ++k) {
    typist.insert(6, "k");
    r = d.handle_sync(kAlice, msg(SyncMessage::update(typist.update())));
    ASSERT_TRUE(r.ok()) << r.error().text();
  }
  // Its resync: a step 1 and its whole state as step 2.
  crdt::Bytes resync = msg(SyncMessage::step1(typist.doc.encode_state_vector()));
  const crdt::Bytes step2 = msg(SyncMessage::step2(typist.doc.encode_state_as_update()));
  resync.insert(resync.end(), step2.begin(), step2.end());
  r = d.handle_sync(kAlice, resync);
  ASSERT_TRUE(r.ok()) << r.error().text();
  // Another client deletes the typist's text.
  Client other(d);
  other.remove(3, 3);
  r = d.handle_sync(kAlice, msg(SyncMessage::update(other.update())));
  ASSERT_TRUE(r.ok()) << r.error().text();
  // The second keystroke met the first held range; the others were kept.
  EXPECT_EQ(d.text(), "abckk");
}

// What one keystroke makes the document do does not grow with what waits: deletions of clocks
// nobody sent for many clients, and structs parked for many others.
TEST(DriveSyncTest, AKeystrokeCostsWhatItBringsWhateverIsHeld) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, std::string(100, 'a')).ok());
  Client typist(d);
  auto keystroke = [&] {
    typist.insert(50, "k");
    const std::uint64_t before = d.doc().work_done();
    auto r = d.handle_sync(kAlice, msg(SyncMessage::update(typist.update())));
    EXPECT_TRUE(r.ok()) << r.error().text();
    return d.doc().work_done() - before;
  };
  (void)keystroke();
  const std::uint64_t bare = keystroke();
  crdt::DeleteSet ds;
  for (std::uint64_t c = 0; c < 20'000; ++c)
    ds.add(1'000'000 + c, 5, 1);
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(enc.take()))).ok());
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(
                                        crdt::testing::far_future_structs(2'000'000, 2'000))))
                  .ok());
  ASSERT_GT(d.doc().held_pieces(), 20'000u);
  EXPECT_EQ(keystroke(), bare);
}

// Parking takes time linear in what is parked: one struct for each of many clients, each on a
// clock its client never sent. Past the bound on clients that wait, the payload is refused and
// nothing of it is kept.
TEST(DriveSyncTest, ParkingIsLinearAndBoundedByClients) {
  auto park = [](std::uint64_t clients) {
    CoeditDoc d;
    const std::uint64_t before = d.doc().work_done();
    auto r = d.handle_sync(
        kAlice, msg(SyncMessage::update(crdt::testing::far_future_structs(1000, clients))));
    EXPECT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(d.doc().held_clients(), clients);
    return d.doc().work_done() - before;
  };
  const std::uint64_t half = park(kMaxHeldClients / 2);
  const std::uint64_t whole = park(kMaxHeldClients);
  EXPECT_LE(whole, 2 * half + 100) << half << " " << whole;

  CoeditDoc d;
  ASSERT_TRUE(
      d.handle_sync(kAlice, msg(SyncMessage::update(crdt::testing::far_future_structs(1000, 10))))
          .ok());
  const crdt::Bytes state = d.state_update();
  auto r = d.handle_sync(
      kAlice,
      msg(SyncMessage::update(crdt::testing::far_future_structs(5000, kMaxHeldClients - 9))));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "co-edit update would leave " + std::to_string(kMaxHeldClients + 1) +
                                  " clients waiting for missing items, over the " +
                                  std::to_string(kMaxHeldClients) + "-client limit");
  EXPECT_EQ(d.state_update(), state);
  // More structs of the clients that wait already are taken.
  ASSERT_TRUE(
      d.handle_sync(kAlice, msg(SyncMessage::update(crdt::testing::far_future_structs(1000, 10))))
          .ok());
}

// The bound on clients that wait holds per sender: one sender's items that wait for good fill it
// for that sender only. Another sender's item that waits is taken, a sender holding more giving
// way (its dropped client's clocks noted refused, so that client must sync again); a sender that
// would hold more than the others is refused, and what they hold stays. What no known sender
// parked (as an apply without a budget parks it) never gives way; what a loaded state parked is
// one sender's, and does.
TEST(DriveSyncTest, ClientsThatWaitAreBoundedPerSender) {
  using crdt::testing::far_future_structs;
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  auto park = [](CoeditDoc& d, const WriteCtx& who, std::uint64_t first, std::uint64_t n) {
    return d.handle_sync(who, msg(SyncMessage::update(far_future_structs(first, n))));
  };
  auto held_by = [](CoeditDoc& d, std::uint64_t sender) {
    const auto by = d.doc().held_by_sender();
    const auto it = by.find(sender);
    return it == by.end() ? std::size_t{0} : it->second.size();
  };
  CoeditDoc d;
  ASSERT_TRUE(park(d, bob, 100, 1).ok());
  ASSERT_TRUE(park(d, kAlice, 1000, kMaxHeldClients - 1).ok());
  auto r = park(d, kAlice, 9000, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find(std::to_string(kMaxHeldClients + 1) + " clients waiting"),
            std::string::npos)
      << r.error().text();
  EXPECT_EQ(held_by(d, 4), 1u);

  ASSERT_TRUE(park(d, bob, 200, 1).ok());
  EXPECT_EQ(d.doc().held_clients(), kMaxHeldClients);
  EXPECT_EQ(held_by(d, 4), 2u);
  EXPECT_EQ(held_by(d, 3), kMaxHeldClients - 2);
  const std::uint64_t dropped = 1000 + kMaxHeldClients - 2;
  EXPECT_EQ(d.doc().refused_from(dropped), std::uint64_t{1} << 30);
  // What is left waiting is counted as a document loading it counts it.
  CoeditDoc again;
  ASSERT_TRUE(again.doc().apply_update(d.doc().encode_state_as_update()).ok());
  EXPECT_EQ(again.doc().held_clients(), d.doc().held_clients());
  EXPECT_EQ(again.doc().held_bytes(), d.doc().held_bytes());
  EXPECT_EQ(again.doc().held_memory(), d.doc().held_memory());

  // Parked items nobody is known to have sent are nobody's to drop: beside them the bound holds
  // as before.
  CoeditDoc unknown;
  ASSERT_TRUE(unknown.doc().apply_update(far_future_structs(1000, kMaxHeldClients)).ok());
  EXPECT_FALSE(park(unknown, bob, 100, 1).ok());
  EXPECT_EQ(unknown.doc().held_clients(), kMaxHeldClients);
  // A loaded state's give way as a sender's.
  CoeditDoc loaded;
  ASSERT_TRUE(loaded.apply_update(far_future_structs(1000, kMaxHeldClients)).ok());
  EXPECT_EQ(held_by(loaded, crdt::kLoadedPayer), kMaxHeldClients);
  ASSERT_TRUE(park(loaded, bob, 100, 1).ok());
  EXPECT_EQ(held_by(loaded, crdt::kLoadedPayer), kMaxHeldClients - 1);
  EXPECT_EQ(held_by(loaded, 4), 1u);
}

// The bounds on the encoded bytes and the memory that wait hold per sender as that on clients
// does: one sender's few clients holding the whole bound on bytes give way to another sender's
// waiting letter, and each of its clients is counted by what it holds.
TEST(DriveSyncTest, BytesThatWaitAreBoundedPerSender) {
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  // A text of `size` bytes of `client`, on a clock its client never sent.
  auto park = [](CoeditDoc& d, const WriteCtx& who, std::uint64_t client, std::size_t size) {
    crdt::Encoder enc;
    for (const std::uint64_t v :
         {std::uint64_t{1}, std::uint64_t{1}, client, std::uint64_t{1} << 30})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 4);
    enc.write_var_uint(client);
    enc.write_var_uint((std::uint64_t{1} << 30) - 1);
    enc.write_var_string(std::string(size, 'z'));
    enc.write_var_uint(0);
    return d.handle_sync(who, msg(SyncMessage::update(enc.take())));
  };
  auto held_by = [](CoeditDoc& d, std::uint64_t sender) {
    const auto by = d.doc().held_by_sender();
    const auto it = by.find(sender);
    std::uint64_t bytes = 0;
    if (it != by.end())
      for (const auto& share : it->second)
        bytes += share.bytes;
    return bytes;
  };
  CoeditDoc d;
  constexpr std::size_t kQuarter = kMaxHeldBytes / 4 - 16;
  for (std::uint64_t c = 0; c < 4; ++c)
    ASSERT_TRUE(park(d, kAlice, 1000 + c, kQuarter).ok());
  EXPECT_EQ(held_by(d, 3), d.doc().held_bytes());
  auto r = park(d, kAlice, 1010, 1000);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text().find("bytes waiting for missing items"), std::string::npos)
      << r.error().text();
  ASSERT_TRUE(park(d, bob, 2000, 1000).ok());
  EXPECT_EQ(d.doc().held_clients(), 4u);
  EXPECT_EQ(held_by(d, 3) + held_by(d, 4), d.doc().held_bytes());
  EXPECT_LE(d.doc().held_bytes(), kMaxHeldBytes);
  EXPECT_EQ(d.doc().refused_from(1003), std::uint64_t{1} << 30);
  // Bob's next letter is his own: Alice's three clients stay.
  ASSERT_TRUE(park(d, bob, 2000 + 1, 1000).ok());
  EXPECT_EQ(d.doc().held_clients(), 5u);
}

// What each sender is counted for adds up to what waits in the document, in bytes and memory.
void held_shares_add_up(const CoeditDoc& d) {
  std::uint64_t bytes = 0, memory = 0;
  for (const auto& [sender, shares] : d.doc().held_by_sender())
    for (const auto& share : shares) {
      bytes += share.bytes;
      memory += share.memory;
    }
  EXPECT_EQ(bytes, d.doc().held_bytes());
  EXPECT_EQ(memory, d.doc().held_memory());
}

// What each parked client is counted for adds up to what waits in all as structs park, park
// beside those of their client parked before (sent again, or by another sender), and land.
TEST(DriveSyncTest, WhatEachSenderHoldsAddsUpToWhatWaits) {
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  const CoeditDoc fresh;
  {
    CoeditDoc d;
    Client typist(fresh);
    std::vector<crdt::Bytes> typed;
    for (const char* letter : {"a", "b", "c", "d"}) {
      typist.insert(0, letter);
      typed.push_back(typist.update());
    }
    for (const std::size_t i : {3, 2, 3}) {
      ASSERT_TRUE(d.handle_sync(i == 2 ? bob : kAlice, msg(SyncMessage::update(typed[i]))).ok());
      held_shares_add_up(d);
    }
    EXPECT_EQ(d.doc().held_by_sender().size(), 1u);
    // Its first letter lands, the others still waiting for its second, which releases them.
    for (const std::size_t i : {0, 1}) {
      ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(typed[i]))).ok());
      held_shares_add_up(d);
    }
    EXPECT_EQ(d.doc().held_clients(), 0u);
    EXPECT_EQ(d.text(), "dcba");
  }
  // A client whose first letter waits for one typist's letter and its second for another's: the
  // first typist's letter retries the client's, and what still waits for the other parks again.
  CoeditDoc d;
  Client one(fresh), two(fresh), both(fresh);
  one.insert(0, "a");
  two.insert(0, "z");
  const crdt::Bytes a = one.update(), z = two.update();
  ASSERT_TRUE(both.doc.apply_update(a).ok());
  ASSERT_TRUE(both.doc.apply_update(z).ok());
  both.mark();
  const std::string seen = both.text().to_string();
  both.insert(seen.find('a') + 1, "b");
  both.insert(both.text().to_string().find('z') + 1, "c");
  ASSERT_TRUE(d.handle_sync(bob, msg(SyncMessage::update(both.update()))).ok());
  held_shares_add_up(d);
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(a))).ok());
  held_shares_add_up(d);
  EXPECT_EQ(d.doc().held_clients(), 1u);
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(z))).ok());
  held_shares_add_up(d);
  EXPECT_EQ(d.doc().held_clients(), 0u);
  EXPECT_EQ(d.text().size(), 4u);
}

// Deletions of clocks not written yet are held per sender, a range two senders sent in both: what
// each holds adds up to what waits, dropping one sender's leaves the other's (which lands when its
// clocks come), and the sender whose deletions were dropped is asked for its state once.
TEST(DriveSyncTest, HeldDeletionsAreHeldPerSender) {
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  CoeditDoc d;
  auto deleting = [](std::initializer_list<std::array<std::uint64_t, 3>> ranges) {
    return msg(SyncMessage::update(deletions_of(ranges)));
  };
  ASSERT_TRUE(d.handle_sync(kAlice, deleting({{77, 2, 2}, {77, 8, 1}})).ok());
  held_shares_add_up(d);
  ASSERT_TRUE(d.handle_sync(bob, deleting({{77, 3, 2}, {78, 0, 1}})).ok());
  held_shares_add_up(d);
  ASSERT_TRUE(d.handle_sync(kAlice, deleting({{77, 10, 1}})).ok());
  held_shares_add_up(d);
  const auto by = d.doc().held_by_sender();
  ASSERT_EQ(by.size(), 2u);
  std::uint64_t alice = 0, bobs = 0;
  for (const auto& [sender, shares] : by) {
    ASSERT_TRUE(
        std::all_of(shares.begin(), shares.end(), [](const auto& s) { return s.deletions; }));
    (shares.size() == 1 ? alice : bobs) = sender;
  }
  EXPECT_EQ(by.at(bobs).size(), 2u);
  // Bob's deletions of client 77 give way; Alice's of the same clocks stay.
  d.doc().drop_held_deletions(bobs, 77);
  held_shares_add_up(d);
  EXPECT_EQ(d.doc().held_by_sender().at(bobs).size(), 1u);
  EXPECT_FALSE(d.doc().deletions_dropped_for(alice));
  const crdt::Bytes asks = sync_start(d.doc(), ContestedIds{});
  auto r = d.handle_sync(kAlice, msg(SyncMessage::query_awareness()));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->reply.empty());
  for (int k = 0; k < 2; ++k) {
    r = d.handle_sync(bob, msg(SyncMessage::query_awareness()));
    ASSERT_TRUE(r.ok());
    // Asked once.
    EXPECT_EQ(r->reply, k == 0 ? asks : crdt::Bytes{}) << k;
  }
  // Client 77 writes its first nine letters: Alice's ranges up to them land; Bob's [3, 5) went.
  const CoeditDoc fresh;
  Client typist(fresh);
  typist.doc.set_client_id(77);
  typist.insert(0, "abcdefghi");
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(typist.update()))).ok());
  held_shares_add_up(d);
  EXPECT_EQ(d.text(), "abefgh");
  // Its tenth lands with Alice's last range; only Bob's deletion of client 78 still waits.
  typist.insert(9, "jk");
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(typist.update()))).ok());
  held_shares_add_up(d);
  EXPECT_EQ(d.text(), "abefghj");
  EXPECT_EQ(d.doc().held_by_sender().size(), 1u);
  EXPECT_EQ(d.doc().held_pieces(), 1u);
  // On a host's road nothing can ask: the host is told at the sender's next update, once.
  d.doc().drop_held_deletions(bobs, 78);
  EXPECT_EQ(d.doc().held_pieces(), 0u);
  typist.insert(0, "z");
  const crdt::Bytes z = typist.update();
  auto told = d.apply_update_as(bob, z);
  ASSERT_FALSE(told.ok());
  EXPECT_NE(told.error().text().find("must sync again"), std::string::npos) << told.error().text();
  EXPECT_TRUE(d.apply_update_as(bob, z).ok());
  EXPECT_EQ(d.text(), "zabefghj");
}

// A state stored with its held senders loads holding its held deletions as they were held: each
// sender's apart, where they may still give way, and a relayed frame's (nobody's, which never
// give way) beside them; a whole state handed out carries only the latter. Taking that state in
// again holds nothing twice.
TEST(DriveSyncTest, HeldDeletionsKeepTheirSendersThroughAStoredState) {
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  CoeditDoc d;
  ASSERT_TRUE(
      d.handle_sync(kAlice, msg(SyncMessage::update(deletions_of({{77, 2, 2}, {77, 8, 1}})))).ok());
  ASSERT_TRUE(
      d.handle_sync(bob, msg(SyncMessage::update(deletions_of({{77, 3, 2}, {78, 0, 1}})))).ok());
  ASSERT_TRUE(d.apply_update(deletions_of({{77, 4, 6}})).ok());
  const crdt::Bytes state = d.state_update();
  auto loaded = CoeditDoc::load(state, d.held_senders());
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->state_update(), state);
  EXPECT_EQ(loaded->handed_state(), d.handed_state());
  EXPECT_EQ(d.handed_state(), deletions_of({{77, 4, 6}}));
  // Held senders naming deletions the state does not hold make nothing of them.
  HeldSenders beyond = d.held_senders();
  beyond.deletions.push_back({77, 0, 2, 0});
  auto odd = CoeditDoc::load(state, beyond);
  ASSERT_TRUE(odd.ok()) << odd.error().text();
  EXPECT_EQ(odd->state_update(), state);
  ASSERT_TRUE(d.take_in(state, d.held_senders()).ok());
  EXPECT_EQ(d.state_update(), state);
  for (CoeditDoc* x : {&d, &*loaded}) {
    held_shares_add_up(*x);
    EXPECT_EQ(x->doc().held_by_sender().size(), 3u);
    // Bob's deletions of client 77 give way; Alice's and the frame's stay, and land.
    x->doc().drop_held_deletions(payer_of(stamp_text(bob)), 77);
    const CoeditDoc fresh;
    Client typist(fresh);
    typist.doc.set_client_id(77);
    typist.insert(0, "abcdefghij");
    ASSERT_TRUE(x->handle_sync(kAlice, msg(SyncMessage::update(typist.update()))).ok());
    EXPECT_EQ(x->text(), "ab");
    EXPECT_EQ(x->doc().held_pieces(), 1u);
  }
}

// Held senders that are not what this system wrote (another writer's held file, one cut short
// at any byte) load to the very state they lie beside: deletions under many stamps, under the
// stamps of nobody and of a loaded state, or of known text the state keeps, delete nothing the
// state does not, and the letter a held deletion waits for still lands without it.
TEST(DriveSyncTest, HeldSendersOfAnotherWriterLoadTheStateAsItIs) {
  CoeditDoc d;
  Client host(d);
  host.doc.set_client_id(5);
  host.insert(0, "xyz");
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(host.update()))).ok());
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(deletions_of({{77, 2, 1}})))).ok());
  const crdt::Bytes state = d.state_update();
  HeldSenders forged = d.held_senders();
  ASSERT_EQ(forged.deletions.size(), 1u);
  for (const std::int64_t actor : {0, -1, 9, 10, 11}) {
    forged.stamps.push_back(stamp_text(actor, 0));
    const auto stamp = static_cast<std::uint32_t>(forged.stamps.size() - 1);
    forged.deletions.push_back({77, 2, 1, stamp});
    forged.deletions.push_back({5, 0, 3, stamp});
  }
  const std::string file = encode_held(forged);
  const crdt::Bytes letter = [] {
    const CoeditDoc fresh;
    Client typist(fresh);
    typist.doc.set_client_id(77);
    typist.insert(0, "abcd");
    return typist.update();
  }();
  ASSERT_TRUE(d.handle_sync(kAlice, msg(SyncMessage::update(letter))).ok());
  ASSERT_EQ(d.text(), "xyzabd");
  for (std::size_t cut = 0; cut <= file.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::optional<HeldSenders> held = decode_held(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(file.data()), cut));
    if (!held && cut < file.size()) continue;
    ASSERT_TRUE(held);
    auto loaded = CoeditDoc::load(state, *held);
    ASSERT_TRUE(loaded.ok()) << loaded.error().text();
    EXPECT_EQ(loaded->state_update(), state);
    EXPECT_EQ(loaded->text(), "xyz");
    ASSERT_TRUE(loaded->handle_sync(kAlice, msg(SyncMessage::update(letter))).ok());
    EXPECT_EQ(loaded->text(), d.text());
  }
}

// A host that applies a client's update itself (apply_update_as) holds what waits as a sync does:
// per sender, another sender's items that fill the bound giving way; and what it refuses is noted,
// so that the client's next update, which continues past it, is refused with a call to sync again
// instead of waiting for it for good while every call succeeds.
TEST(DriveSyncTest, AHostsApplyHoldsWhatWaitsAsASyncDoes) {
  using crdt::testing::far_future_structs;
  const WriteCtx bob{4, std::nullopt, std::nullopt};
  CoeditDoc d;
  ASSERT_TRUE(
      d.handle_sync(kAlice, msg(SyncMessage::update(far_future_structs(1000, kMaxHeldClients))))
          .ok());
  auto taken = d.apply_update_as(bob, far_future_structs(100, 1));
  ASSERT_TRUE(taken.ok()) << taken.error().text();
  const auto by = d.doc().held_by_sender();
  ASSERT_TRUE(by.contains(4));
  EXPECT_EQ(by.at(4).size(), 1u);
  EXPECT_EQ(by.at(3).size(), kMaxHeldClients - 1);

  // A client that has not seen what waits (a joining client gets it, and sends it back).
  const CoeditDoc fresh;
  Client typist(fresh);
  typist.insert(0, "a");
  crdt::Bytes first = typist.update();
  first.resize(first.size() - 4);
  EXPECT_FALSE(d.apply_update_as(bob, first).ok());
  typist.insert(1, "b");
  auto next = d.apply_update_as(bob, typist.update());
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().text().find("must sync again"), std::string::npos) << next.error().text();
}

// A flat document stamps each stretch of text an update adds, not each struct: a text typed at
// random places in one message, or map keys, are judged by about their own size, while characters
// each put beside a different one of the text before still count a stamp each. The bound always
// covers what is really sent.
TEST(DriveSyncTest, ABroadcastBoundCountsTheStretchesThatTakeStamps) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, std::string(2000, 'a')).ok());
  Client client(d);
  std::uint64_t seed = 7;
  auto random = [&](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  struct Shape {
    const char* name;
    std::function<void(crdt::Transaction&)> edit;
    bool honest;
    bool whole = false;  // sent with the whole state the client holds
  };
  const std::vector<Shape> shapes = {
      {"typed at random places of its own text",
       [&](crdt::Transaction& t) {
         crdt::Text text = client.text();
         ASSERT_TRUE(text.insert(t, 2000, "x").ok());
         for (int i = 0; i < 5'000; ++i)
           ASSERT_TRUE(text.insert(t, 2001 + random(text.length() - 2000), "y").ok());
       },
       true},
      {"map keys",
       [&](crdt::Transaction& t) {
         crdt::Map m = client.doc.get_map("m");
         for (int i = 0; i < 30'000; ++i)
           m.set(t, "k" + std::to_string(i), crdt::Any::number(i));
       },
       true},
      {"one character beside each of the text before",
       [&](crdt::Transaction& t) {
         crdt::Text text = client.text();
         for (std::uint64_t i = 0; i < 2000; ++i)
           ASSERT_TRUE(text.insert(t, 2 * i, "z").ok());
       },
       false},
      {"the same, with the text it follows sent again",
       [&](crdt::Transaction& t) {
         crdt::Text text = client.text();
         for (std::uint64_t i = 0; i < 2000; ++i)
           ASSERT_TRUE(text.insert(t, 3 * i + 1, "w").ok());
       },
       false, true},
  };
  for (const Shape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    {
      crdt::Transaction t(client.doc);
      shape.edit(t);
    }
    crdt::Bytes update = client.update();
    if (shape.whole) update = client.doc.encode_state_as_update();
    const crdt::Update decoded = crdt::decode_update(update).value();
    const crdt::Update* const one[] = {&decoded};
    const std::uint64_t bound = broadcast_bound(d.doc(), one, update.size(), stamp_text(kAlice));
    auto r = d.handle_sync(kAlice, msg(SyncMessage::update(update)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_LE(r->broadcast.size(), bound);
    if (shape.honest) {
      EXPECT_LT(bound, update.size() + update.size() / 8);
    }
    client.receive(d.state_update());
  }
}

// A tree document stamps every element it takes, so what it sends on is several times what came:
// the bound it judges an update by covers what it really sends, and an update whose broadcast
// could pass what other workers take of a relayed frame is refused before anything of it lands.
TEST(DriveSyncTest, ABroadcastOtherWorkersWouldRefuseIsRefusedAtItsSource) {
  auto d = CoeditTreeDoc::create("content").value();
  crdt::Doc client(crdt::DocOptions{.client_id = 31, .offset_kind = crdt::OffsetKind::Utf8});
  ASSERT_TRUE(client.apply_update(d.state_update()).ok());
  {
    crdt::Transaction t(client);
    crdt::XmlFragment root = client.get_xml_fragment("content");
    for (int i = 0; i < 20'000; ++i)
      (void)root.push_element(t, "p");
  }
  const crdt::Bytes update = client.encode_state_as_update();
  const crdt::Update decoded = crdt::decode_update(update).value();
  const crdt::Update* const one[] = {&decoded};
  auto r = d.handle_sync(kAlice, msg(SyncMessage::update(update)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_GT(r->broadcast.size(), 3 * update.size());
  EXPECT_LE(r->broadcast.size(), broadcast_bound(d.doc(), one, update.size(), stamp_text(kAlice)));
  auto peer = CoeditTreeDoc::create("content").value();
  ASSERT_TRUE(peer.apply_relayed(r->broadcast).ok());
  EXPECT_EQ(peer.state_update(), d.state_update());

  // Millions of elements in one update: fine for this worker, past what its peers take once
  // stamped.
  const std::uint64_t n = 2'500'000;
  crdt::Encoder enc;
  for (std::uint64_t v : {std::uint64_t{1}, n, std::uint64_t{77}, std::uint64_t{0}})
    enc.write_var_uint(v);
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i == 0) {
      enc.write_u8(7);  // a type, its parent named
      enc.write_var_uint(1);
      enc.write_var_string("content");
    } else {
      enc.write_u8(0x80 | 7);  // a type after the one before
      enc.write_var_uint(77);
      enc.write_var_uint(i - 1);
    }
    enc.write_var_uint(3);  // an element
    enc.write_var_string("p");
  }
  enc.write_var_uint(0);
  const crdt::Bytes many = enc.take();
  ASSERT_LT(many.size(), kMaxUpdateBytes / 8);
  const crdt::Bytes state = d.state_update();
  for (const bool as_sync : {true, false}) {
    auto refused = as_sync ? d.handle_sync(kAlice, msg(SyncMessage::update(many))).error()
                           : d.apply_update_as(kAlice, many).error();
    EXPECT_TRUE(refused.text().starts_with("co-edit update could make a broadcast of "))
        << refused.text();
    EXPECT_TRUE(
        refused.text().ends_with(" bytes, over the 268435456-byte limit of a relayed frame"))
        << refused.text();
    EXPECT_EQ(d.state_update(), state);
  }
}

TEST(ApplyRelayedTest, AppliesUpdatesWithTheirStampsAndIgnoresTheRest) {
  CoeditDoc d;
  Client c(d);
  c.insert(0, "abc", testing::stamp("42,1"));
  const crdt::Bytes frame =
      cat({msg(SyncMessage::step1(crdt::encode_state_vector({}))),
           msg(SyncMessage::update(c.update())), msg(SyncMessage::query_awareness())});
  ASSERT_TRUE(d.apply_relayed(frame).ok());
  EXPECT_EQ(d.snapshot().runs, (std::vector<AuthorSpan>{{42, 1, 3}}));
  auto bad = d.apply_relayed(crdt::Bytes{0, 2});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("bad relayed frame: "));
  bad = d.apply_relayed(crdt::Bytes{0, 2, 2, 1, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().text().starts_with("bad co-edit update: "));
  EXPECT_EQ(d.text(), "abc");
  // A bad message after a good update: neither is applied.
  c.insert(3, "d");
  bad = d.apply_relayed(cat({msg(SyncMessage::update(c.update())), {0, 2}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(d.text(), "abc");
}

}  // namespace
}  // namespace vantrel::coedit

namespace vantrel::coedit {
namespace {

// A message that only deletes brings no struct, but deleting the stamps the document wrote
// between stretches of different authors makes it write them again: the bound an update is
// judged by covers that broadcast too.
TEST(DriveSyncTest, ABroadcastBoundCoversRestampsADeletionMakes) {
  CoeditDoc d;
  for (int i = 0; i < 400; ++i) {
    testing::Client c(d);
    c.insert(c.text().length(), "ab");
    const WriteCtx who{3 + (i % 2), std::nullopt, std::nullopt};
    ASSERT_TRUE(d.apply_update_as(who, c.update()).ok());
  }
  // Every stamp the document wrote, deleted in one update.
  crdt::DeleteSet ds;
  for (const auto& [client, list] : d.doc().structs())
    for (const auto& s : list)
      if (s->is_item() && !s->deleted && s->content.kind == crdt::ContentKind::Format)
        ds.add(client, s->id.clock, s->len);
  ds.sort_and_merge();
  crdt::Encoder enc;
  crdt::write_update(enc, {}, ds);
  const crdt::Bytes update = enc.take();
  const crdt::Update decoded = crdt::decode_update(update).value();
  const crdt::Update* const one[] = {&decoded};
  const std::uint64_t bound = broadcast_bound(d.doc(), one, update.size(), stamp_text(kAlice));
  auto r = d.handle_sync(kAlice, msg(SyncMessage::update(update)));
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_LE(r->broadcast.size(), bound) << "update " << update.size() << " bytes";
}

}  // namespace
}  // namespace vantrel::coedit
