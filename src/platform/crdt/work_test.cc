// What one message makes a document do is bounded by the message's size: shapes whose work grows
// faster than their size run out of their budget and are undone whole; honest shapes of the same
// size are taken.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

// `n` structs of clients `first`, `first` + 1, ..., one each, all setting key "k" of root map "m"
// (or of the map item `parent`) with no origin: every one lands at the left end of the key's
// chain and is compared with what the chain holds already.
Bytes claims_of_one_key(uint64_t first, uint64_t n, std::optional<ID> parent = std::nullopt) {
  Encoder enc;
  enc.write_var_uint(n);
  for (uint64_t c = first; c < first + n; ++c) {
    for (uint64_t v : {uint64_t{1}, c, uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x20 | 8);  // an Any value under a key, its parent named
    if (parent) {
      enc.write_var_uint(0);
      enc.write_var_uint(parent->client);
      enc.write_var_uint(parent->clock);
    } else {
      enc.write_var_uint(1);
      enc.write_var_string("m");
    }
    enc.write_var_string("k");
    enc.write_var_uint(1);
    enc.write_u8(126);  // null
  }
  enc.write_var_uint(0);
  return enc.take();
}

struct Server {
  Doc doc{DocOptions{.client_id = 1}};
  Server() {
    Transaction t(doc);
    doc.get_map("m").set(t, "k", Any::string("kept"));
    (void)doc.get_text("t").insert(t, 0, "hello");
  }
  // Applies `u` under its message's budget.
  Status take(const Bytes& u) {
    WorkBudget work(work_limit(u.size()));
    const Doc::WorkScope scope(doc, work);
    auto decoded = decode_update(u);
    EXPECT_TRUE(decoded.ok()) << decoded.message();
    return doc.apply_update(std::move(decoded).value());
  }
};

TEST(WorkBudgetTest, AShapeWhoseWorkOutgrowsItsSizeIsUndoneWhole) {
  Server server;
  // Another client's edits in the same update: a deletion of the server's text and an insertion.
  Doc other(DocOptions{.client_id = 5});
  ASSERT_TRUE(other.apply_update(server.doc.encode_state_as_update()).ok());
  {
    Transaction t(other);
    ASSERT_TRUE(other.get_text("t").remove_range(t, 1, 2).ok());
    ASSERT_TRUE(other.get_text("t").insert(t, 0, "new ").ok());
  }
  const Bytes edits = other.encode_state_as_update(server.doc.state_vector());
  auto with_edits = [&](const Bytes& claims) { return merge_updates({edits, claims}).value(); };
  const Bytes before = server.doc.encode_state_as_update();
  const uint64_t revision = server.doc.revision();
  for (const uint64_t n : {uint64_t{3000}, uint64_t{6000}}) {
    SCOPED_TRACE(n);
    const Status st = server.take(with_edits(claims_of_one_key(100, n)));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.message().starts_with("update would take more than ")) << st.message();
    EXPECT_EQ(server.doc.encode_state_as_update(), before);
    EXPECT_EQ(to_json(*server.doc.get_map("m").get("k")), "\"kept\"");
    EXPECT_EQ(server.doc.get_text("t").to_string(), "hello");
    EXPECT_EQ(server.doc.revision(), revision);
  }
  // Few enough claims fit, and the document still takes edits.
  ASSERT_TRUE(server.take(with_edits(claims_of_one_key(100, 200))).ok());
  EXPECT_EQ(server.doc.get_text("t").to_string(), "new hlo");
  {
    Transaction t(server.doc);
    ASSERT_TRUE(server.doc.get_text("t").insert(t, 0, "!").ok());
  }
  EXPECT_EQ(server.doc.get_text("t").to_string(), "!new hlo");
}

// Format structs after different characters of one long text, in no order, and deletions of
// different characters of it: each splits the text's run somewhere in its client's list of
// pieces. Split one at a time, each would move the list's tail along, work growing with their
// number squared; the document splits them in one pass, and the work grows with their number.
// Refused, the pieces join again as they were.
TEST(WorkBudgetTest, ManySplitsOfOneTextAreLinear) {
  auto shape = [](uint64_t n, bool deletions) {
    Encoder enc;
    if (deletions) {
      enc.write_var_uint(0);
      DeleteSet ds;
      for (uint64_t i = 0; i < n; ++i)
        ds.add(2, 3 * ((i * 7919) % n) + 1, 1);
      ds.write(enc);
      return enc.take();
    }
    for (uint64_t v : {uint64_t{1}, n, uint64_t{9}, uint64_t{0}})
      enc.write_var_uint(v);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = 3 * ((i * 7919) % n) + 1;
      enc.write_u8(0x80 | 0x40 | 6);  // a format with both origins
      for (uint64_t v : {uint64_t{2}, at, uint64_t{2}, at + 1})
        enc.write_var_uint(v);
      enc.write_var_string("b");
      enc.write_var_string("true");
    }
    enc.write_var_uint(0);
    return enc.take();
  };
  for (const bool deletions : {false, true}) {
    SCOPED_TRACE(deletions);
    auto work = [&](uint64_t n) {
      Doc doc(DocOptions{.client_id = 2});
      {
        Transaction t(doc);
        (void)doc.get_text("t").insert(t, 0, std::string(3 * n + 2, 'a'));
      }
      const Bytes before = doc.encode_state_as_update();
      const Bytes u = shape(n, deletions);
      {
        // Refused halfway: the text is one struct again.
        WorkBudget half(n);
        const Doc::WorkScope scope(doc, half);
        EXPECT_FALSE(doc.apply_update(decode_update(u).value()).ok());
      }
      EXPECT_EQ(doc.encode_state_as_update(), before);
      EXPECT_EQ(doc.structs().at(2).size(), 1u);
      const uint64_t start = doc.work_done();
      EXPECT_TRUE(doc.apply_update(u).ok());
      EXPECT_GE(doc.structs().at(2).size(), n + 1);  // one split each at least
      return doc.work_done() - start;
    };
    const uint64_t small = work(4000), large = work(16'000);
    EXPECT_LT(large, 5 * small) << small << " " << large;
  }
}

// A writer who typed a text and then a heading before it leaves the heading's last letter left of
// the text's first, whose clock is lower: a letter typed between the two names a right origin
// before its origin in one client. Beside it, the message's other letters into the text are still
// cut at once, as they are without it.
TEST(WorkBudgetTest, ManySplitsOfOneTextStayLinearBesideALetterBetweenRunsTypedInReverse) {
  auto work = [](uint64_t n) {
    Doc doc(DocOptions{.client_id = 2});
    const uint64_t body = 3 * n + 2;
    {
      Transaction t(doc);
      (void)doc.get_text("t").insert(t, 0, std::string(body, 'a'));
    }
    {
      Transaction t(doc);
      (void)doc.get_text("t").insert(t, 0, "head");
    }
    Encoder enc;
    for (uint64_t v : {uint64_t{1}, n + 1, uint64_t{9}, uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 0x40 | 4);  // between the heading's last letter and the text's first
    for (uint64_t v : {uint64_t{2}, body + 3, uint64_t{2}, uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_var_string("j");
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = 3 * ((i * 7919) % n) + 1;
      enc.write_u8(0x80 | 0x40 | 4);
      for (uint64_t v : {uint64_t{2}, at, uint64_t{2}, at + 1})
        enc.write_var_uint(v);
      enc.write_var_string("x");
    }
    enc.write_var_uint(0);
    const Bytes u = enc.take();
    WorkBudget budget(work_limit(u.size()));
    const Doc::WorkScope scope(doc, budget);
    const uint64_t start = doc.work_done();
    EXPECT_TRUE(doc.apply_update(u).ok());
    EXPECT_EQ(doc.get_text("t").to_string().substr(0, 6), "headja");
    return doc.work_done() - start;
  };
  const uint64_t small = work(4000), large = work(16'000);
  EXPECT_LT(large, 5 * small) << small << " " << large;
}

// A struct whose right origin is at or before its origin inside one piece, which no client that
// placed a letter between two items sends, leaves the cuts of its message inside that piece to be
// made one at a time, each moving the list's tail along: they are charged for every struct they
// move, and the message is refused within its budget, the document as it was. The same letters
// without it are cut at once and taken.
TEST(WorkBudgetTest, CutsLeftOneAtATimeBesideAStructBackwardsInOnePieceAreChargedForWhatTheyMove) {
  const uint64_t n = 20'000, body = 3 * n + 2;
  for (const bool backwards : {false, true}) {
    SCOPED_TRACE(backwards);
    Doc doc(DocOptions{.client_id = 2});
    {
      Transaction t(doc);
      (void)doc.get_text("t").insert(t, 0, std::string(body, 'a'));
    }
    const Bytes before = doc.encode_state_as_update();
    Encoder enc;
    for (uint64_t v : {uint64_t{1}, n + (backwards ? 1 : 0), uint64_t{9}, uint64_t{0}})
      enc.write_var_uint(v);
    if (backwards) {
      enc.write_u8(0x80 | 0x40 | 4);
      for (uint64_t v : {uint64_t{2}, body - 2, uint64_t{2}, uint64_t{1}})
        enc.write_var_uint(v);
      enc.write_var_string("j");
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t at = 3 * ((i * 7919) % n) + 1;
      enc.write_u8(0x80 | 0x40 | 4);
      for (uint64_t v : {uint64_t{2}, at, uint64_t{2}, at + 1})
        enc.write_var_uint(v);
      enc.write_var_string("x");
    }
    enc.write_var_uint(0);
    const Bytes u = enc.take();
    WorkBudget budget(work_limit(u.size()));
    const Doc::WorkScope scope(doc, budget);
    const Status s = doc.apply_update(u);
    EXPECT_EQ(s.ok(), !backwards) << s.message();
    if (backwards) {
      EXPECT_EQ(doc.encode_state_as_update(), before);
    }
  }
}

// A collected piece keeps only a clock range, its parts merged whatever their order in the text
// they left: a client that typed inside a nested text before another deleted it names an origin
// and a right origin inside one such piece, right before left, and an honest client sends that.
// Its message is taken beside letters typed inside that author's long run of pieces elsewhere,
// each cut there charged as any other.
TEST(WorkBudgetTest, AHonestLetterInACollectedTextBesideCutsInALongListIsTaken) {
  constexpr uint64_t kPieces = 100'000, kCuts = 30;
  Doc author(DocOptions{.client_id = 1});
  {
    Transaction t(author);
    Text inner(author.get_map("m").set_type(t, "inner", TypeKind::Text));
    ASSERT_TRUE(inner.insert(t, 0, "abc").ok());
    ASSERT_TRUE(inner.insert(t, 0, "d").ok());  // typed before what was typed first
    Text text = author.get_text("t");
    for (uint64_t i = 0; i < kPieces; ++i)  // pairs typed each ahead of the one before
      ASSERT_TRUE(text.insert(t, 0, "ab").ok());
  }
  Doc server(DocOptions{.client_id = 9});
  ASSERT_TRUE(server.apply_update(author.encode_state_as_update()).ok());
  Doc writer(DocOptions{.client_id = 2});
  ASSERT_TRUE(writer.apply_update(author.encode_state_as_update()).ok());
  const StateVector known = server.state_vector();
  {
    Transaction t(writer);
    Text inner(writer.get_map("m").get_type("inner"));
    ASSERT_TRUE(inner.insert(t, 1, "z").ok());  // between "d" and "a"
    Text text = writer.get_text("t");
    for (uint64_t k = 0; k < kCuts; ++k)  // inside the pairs typed first, at the text's end
      ASSERT_TRUE(text.insert(t, 2 * kPieces - 1 - 2 * k, "y").ok());
  }
  const Bytes typed = writer.encode_state_as_update(known);
  const StateVector before_delete = author.state_vector();
  {
    Transaction t(author);
    author.get_map("m").remove(t, "inner");
  }
  ASSERT_TRUE(server.apply_update(author.encode_state_as_update(before_delete)).ok());

  WorkBudget budget(work_limit(typed.size()));
  {
    const Doc::WorkScope scope(server, budget);
    const Status s = server.apply_update(typed);
    ASSERT_TRUE(s.ok()) << s.message();
  }
  ASSERT_TRUE(author.apply_update(typed).ok());
  EXPECT_EQ(server.get_text("t").to_string(), author.get_text("t").to_string());
}
// What waits lands on the budget it brought when it was parked: a small update that releases a
// long run parked before it is taken.
TEST(WorkBudgetTest, WhatWaitsLandsOnTheBudgetItBroughtWhenParked) {
  Server server;
  Doc other(DocOptions{.client_id = 5});
  ASSERT_TRUE(other.apply_update(server.doc.encode_state_as_update()).ok());
  {
    Transaction t(other);
    ASSERT_TRUE(other.get_text("t").insert(t, 5, " world").ok());
  }
  const Bytes first = other.encode_state_as_update(server.doc.state_vector());
  const StateVector mid = other.state_vector();
  {
    Transaction t(other);
    ASSERT_TRUE(other.get_text("t").insert(t, 11, std::string(3000, '!')).ok());
  }
  const Bytes second = other.encode_state_as_update(mid);
  ASSERT_TRUE(server.take(second).ok());
  EXPECT_TRUE(server.doc.has_pending());
  ASSERT_TRUE(server.take(first).ok());
  EXPECT_FALSE(server.doc.has_pending());
  EXPECT_EQ(server.doc.get_text("t").to_string(), "hello world" + std::string(3000, '!'));
}

// Claims parked until a typist's next map lands cost more than they brought when they land: each
// lands on what it brought, and those that run out of it are dropped, while the typist's updates
// are all taken, the one that released them included, and nothing waits any more.
TEST(WorkBudgetTest, WhatWaitsCannotMakeTheUpdateThatReleasesItFail) {
  Server server;
  Doc typist(DocOptions{.client_id = 5});
  ASSERT_TRUE(typist.apply_update(server.doc.encode_state_as_update()).ok());
  StateVector sv = typist.state_vector();
  auto edit = [&](const std::function<void(Transaction&)>& fn) {
    {
      Transaction t(typist);
      fn(t);
    }
    const Bytes u = typist.encode_state_as_update(sv);
    sv = typist.state_vector();
    return u;
  };
  const ID next_item{5, typist.state(5)};
  const Bytes map = edit([&](Transaction& t) {
    Array a = typist.get_array("a");
    ASSERT_TRUE(a.insert_type(t, 0, TypeKind::Map).ok());
  });
  ASSERT_TRUE(server.take(claims_of_one_key(100, 3000, next_item)).ok());
  EXPECT_EQ(server.doc.held_clients(), 3000u);

  const uint64_t tried = server.doc.work_done();
  ASSERT_TRUE(server.take(map).ok());
  EXPECT_GT(server.doc.work_done() - tried, work_limit(map.size()));  // they were tried
  EXPECT_EQ(server.doc.get_array("a").length(), 1u);
  EXPECT_EQ(server.doc.held_clients(), 0u);
  const uint64_t landed = server.doc.structs().size();
  EXPECT_GT(landed, 100u);
  EXPECT_LT(landed, 3000u);
  const uint64_t before = server.doc.work_done();
  ASSERT_TRUE(
      server.take(edit([&](Transaction& t) { (void)typist.get_text("t").insert(t, 0, "k"); }))
          .ok());
  EXPECT_LT(server.doc.work_done() - before, 100u);
  EXPECT_EQ(server.doc.get_text("t").to_string(), "khello");
  EXPECT_EQ(server.doc.held_bytes(), 0u);
  Doc joining(DocOptions{.client_id = 12});
  ASSERT_TRUE(joining.apply_update(server.doc.encode_state_as_update()).ok());
  EXPECT_EQ(joining.encode_state_as_update(), server.doc.encode_state_as_update());
}

// Deletions another sender left held for clocks a typist has not reached cost the typist's own
// messages nothing: neither the forecast nor the landing walks them, whether the keystroke
// reaches none of them, makes the first due, or the message deletes the typist's own text. What
// the forecast says is what the landing leaves.
TEST(WorkBudgetTest, DeletionsHeldForAClientAreNotChargedToItsKeystrokes) {
  constexpr uint64_t kHeld = 200'000;
  for (const uint64_t first_gap : {uint64_t{1}, uint64_t{0}}) {
    SCOPED_TRACE(first_gap);
    Server server;
    Doc typist(DocOptions{.client_id = 5});
    ASSERT_TRUE(typist.apply_update(server.doc.encode_state_as_update()).ok());
    StateVector sv = typist.state_vector();
    auto edit = [&](const std::function<void(Transaction&)>& fn) {
      {
        Transaction t(typist);
        fn(t);
      }
      const Bytes u = typist.encode_state_as_update(sv);
      sv = typist.state_vector();
      return u;
    };
    ASSERT_TRUE(
        server.take(edit([&](Transaction& t) { (void)typist.get_text("t").insert(t, 0, "typed"); }))
            .ok());
    DeleteSet ds;
    for (uint64_t k = 0; k < kHeld; ++k)
      ds.add(5, typist.state(5) + first_gap + 2 * k, 1);
    Encoder enc;
    write_update(enc, {}, ds);
    ASSERT_TRUE(server.take(enc.take()).ok());
    ASSERT_EQ(server.doc.held_pieces(), kHeld);

    for (const bool own_deletion : {false, true}) {
      const Bytes u = edit([&](Transaction& t) {
        Text text = typist.get_text("t");
        if (own_deletion) {
          ASSERT_TRUE(text.remove_range(t, 0, 2).ok());
        }
        ASSERT_TRUE(text.insert(t, 0, "k").ok());
      });
      auto decoded = decode_update(u);
      ASSERT_TRUE(decoded.ok());
      const Update* const one[] = {&decoded.value()};
      const uint64_t before = server.doc.work_done();
      const Doc::Held held = server.doc.held_after(one);
      ASSERT_TRUE(server.take(u).ok());
      EXPECT_LT(server.doc.work_done() - before, 1000u);
      EXPECT_EQ(held.bytes, server.doc.held_bytes());
      EXPECT_EQ(held.memory, server.doc.held_memory());
    }
    // One held range met one of the two keystrokes and deleted it; nothing else landed.
    EXPECT_EQ(server.doc.held_pieces(), kHeld - 1);
    EXPECT_EQ(server.doc.get_text("t").to_string(), first_gap ? "ypedhello" : "kypedhello");
  }
}

// A typist's keystroke that waits for another's text is released with claims parked by others on
// the same text, claims whose landing costs far more than they brought: the keystroke lands all
// the same, the claims that ran out of what they brought are dropped, and what the document holds
// is what it encodes for anyone who joins.
TEST(WorkBudgetTest, AStructThatWaitedLandsWhateverIsReleasedWithIt) {
  Server server;
  Doc d(DocOptions{.client_id = 10});
  Doc w(DocOptions{.client_id = 11});
  for (Doc* doc : {&d, &w})
    ASSERT_TRUE(doc->apply_update(server.doc.encode_state_as_update()).ok());
  const StateVector d_before = d.state_vector();
  {
    Transaction t(d);
    ASSERT_TRUE(d.get_text("t").insert(t, 0, "A").ok());
  }
  const Bytes typed = d.encode_state_as_update(d_before);
  ASSERT_TRUE(w.apply_update(typed).ok());
  const StateVector w_before = w.state_vector();
  {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, 1, "w").ok());
  }
  const Bytes keystroke = w.encode_state_as_update(w_before);
  ASSERT_TRUE(server.take(keystroke).ok());
  ASSERT_TRUE(server.doc.has_pending());
  // A map right after D's "A", and one claim on one of its keys for each of many clients.
  Encoder enc;
  for (uint64_t v : {uint64_t{1}, uint64_t{1}, uint64_t{50}, uint64_t{0}})
    enc.write_var_uint(v);
  enc.write_u8(0x80 | 7);  // a type after an item
  enc.write_var_uint(10);
  enc.write_var_uint(0);
  enc.write_var_uint(1);  // a map
  enc.write_var_uint(0);
  const Bytes hostile =
      merge_updates({enc.take(), claims_of_one_key(100, 3000, ID{50, 0})}).value();
  ASSERT_TRUE(server.take(hostile).ok());
  ASSERT_TRUE(server.take(typed).ok());
  EXPECT_EQ(server.doc.get_text("t").to_string(), "Awhello");
  {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, 2, "x").ok());
  }
  ASSERT_TRUE(server.take(w.encode_state_as_update(server.doc.state_vector())).ok());
  EXPECT_EQ(server.doc.get_text("t").to_string(), "Awxhello");
  // A joining peer reads what the document reads.
  Doc joining(DocOptions{.client_id = 12});
  ASSERT_TRUE(joining.apply_update(server.doc.encode_state_as_update()).ok());
  EXPECT_EQ(joining.get_text("t").to_string(), "Awxhello");
  EXPECT_EQ(joining.encode_state_as_update(), server.doc.encode_state_as_update());
}

// A client's first edit typed before it synced has no neighbours: placing it walks the whole
// text, as every peer does, and a message is not charged for that one walk however long the text.
// A message of many such items is charged for the others.
TEST(WorkBudgetTest, OneItemWithNoNeighboursWalksTheTextAtTheProtocolsCost) {
  Doc doc(DocOptions{.client_id = 3});
  {
    Transaction t(doc);
    Text text = doc.get_text("t");
    for (int i = 0; i < 20'000; ++i)
      ASSERT_TRUE(text.insert(t, 0, "a").ok());
  }
  auto first_edit = [](uint64_t client) {
    Doc fresh(DocOptions{.client_id = client});
    {
      Transaction t(fresh);
      (void)fresh.get_text("t").insert(t, 0, "Z");
    }
    return fresh.encode_state_as_update();
  };
  const Bytes one = first_edit(50);
  const Bytes two = merge_updates({first_edit(51), first_edit(52)}).value();
  auto take = [&](const Bytes& u) {
    WorkBudget work(1000);
    const Doc::WorkScope scope(doc, work);
    return doc.apply_update(decode_update(u).value());
  };
  const Bytes before = doc.encode_state_as_update();
  EXPECT_FALSE(take(two).ok());
  EXPECT_EQ(doc.encode_state_as_update(), before);
  ASSERT_TRUE(take(one).ok());
  EXPECT_EQ(doc.get_text("t").length(), 20'001u);
}

// Every step 2 carries its sender's whole delete set, so a peer in sync sends again deletions of
// everything the document deleted: a text of more separate structs than the allowance, all
// deleted, takes that message, and the same ranges named over and over walk the structs once.
TEST(WorkBudgetTest, DeletionsSentAgainAreTakenAndWalkTheDocumentOnce) {
  const uint64_t n = kWorkAllowance + kWorkAllowance / 8;
  Doc doc(DocOptions{.client_id = 3});
  {
    // Each character typed before the last: one struct each, none merges with its neighbour.
    Transaction t(doc);
    Text text = doc.get_text("t");
    for (uint64_t i = 0; i < n; ++i)
      ASSERT_TRUE(text.insert(t, 0, "a").ok());
  }
  {
    Transaction t(doc);
    ASSERT_TRUE(doc.get_text("t").remove_range(t, 0, n).ok());
  }
  ASSERT_GE(doc.structs().at(3).size(), n);
  const Bytes state = doc.encode_state_as_update();
  // What a peer holding the same state answers a step 1 with: no struct, every deletion.
  const Bytes again = doc.encode_state_as_update(doc.state_vector());
  Encoder repeated;
  repeated.write_var_uint(0);
  repeated.write_var_uint(1);
  repeated.write_var_uint(1);
  repeated.write_var_uint(3);
  repeated.write_var_uint(1000);
  for (int i = 0; i < 1000; ++i) {
    repeated.write_var_uint(0);
    repeated.write_var_uint(n);
  }
  for (const Bytes& u : {again, repeated.take()}) {
    WorkBudget work(work_limit(u.size()));
    const Doc::WorkScope scope(doc, work);
    const uint64_t before = doc.work_done();
    const Status st = doc.apply_update(u);
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_LT(doc.work_done() - before, 2 * n);
    EXPECT_EQ(doc.encode_state_as_update(), state);
  }
}

}  // namespace
}  // namespace vantrel::crdt

namespace vantrel::crdt {
namespace {

// Applies `u` to `doc` under its message's budget, as the server takes a message.
Status take_on(Doc& doc, const Bytes& u) {
  WorkBudget work(work_limit(u.size()));
  const Doc::WorkScope scope(doc, work);
  auto decoded = decode_update(u);
  if (!decoded.ok()) return Status::error(decoded.message());
  return doc.apply_update(std::move(decoded).value());
}

// A client whose structs waited runs out of what it brought partway through them as they land: it
// keeps what it landed before, is refused from where it ran out (the document says so), and a
// keystroke another client parked on what it did land lands with it, whichever of the two is
// placed first; the refused client sending again from there lands.
TEST(WorkBudgetTest, AClientThatWaitedAndRunsOutIsCutOffWhereItRanOut) {
  // A text of many pieces: an item with no neighbours walks all of it.
  Doc writer(DocOptions{.client_id = 2});
  {
    Transaction t(writer);
    for (int i = 0; i < 200'000; ++i)
      ASSERT_TRUE(writer.get_text("t").insert(t, 0, "w").ok());
  }
  struct S {
    std::optional<ID> origin;  // none: no neighbours, in root text "t"
    const char* text;
  };
  auto update = [](uint64_t client, uint64_t clock, const std::vector<S>& structs) {
    Encoder enc;
    for (uint64_t v : {uint64_t{1}, uint64_t(structs.size()), client, clock})
      enc.write_var_uint(v);
    for (const S& s : structs) {
      enc.write_u8(s.origin ? 0x80 | 4 : 4);
      if (s.origin) {
        enc.write_var_uint(s.origin->client);
        enc.write_var_uint(s.origin->clock);
      } else {
        enc.write_var_uint(1);
        enc.write_var_string("t");
      }
      enc.write_var_string(s.text);
    }
    DeleteSet().write(enc);
    return enc.take();
  };
  constexpr uint64_t kCut = 900;
  for (const uint64_t typist : {uint64_t{950}, uint64_t{800}}) {
    SCOPED_TRACE(typist);
    Server server;
    ASSERT_TRUE(server.doc.apply_update(writer.encode_state_as_update()).ok());
    // Three structs with no neighbours wait for their client's first; the typist's keystroke
    // waits for the first of them.
    ASSERT_TRUE(server.take(update(kCut, 1, {{{}, "a"}, {{}, "b"}, {{}, "c"}})).ok());
    ASSERT_TRUE(server.take(update(typist, 0, {{ID{kCut, 1}, "k"}})).ok());
    ASSERT_EQ(server.doc.held_clients(), 2u);
    // The first lands, and releases them: the first walk past the text is the protocol's, the
    // next runs out of all it may take.
    ASSERT_TRUE(server.take(update(kCut, 0, {{ID{2, 0}, "x"}})).ok());
    EXPECT_EQ(server.doc.state(kCut), 2u);
    EXPECT_TRUE(server.doc.dropped_at_release(kCut));
    EXPECT_EQ(server.doc.refused_from(kCut), std::optional<uint64_t>(2));
    EXPECT_EQ(server.doc.state(typist), 1u);
    EXPECT_FALSE(server.doc.has_pending());
    EXPECT_NE(server.doc.get_text("t").to_string().find("ak"), std::string::npos);
    ASSERT_TRUE(server.take(update(kCut, 2, {{{}, "b"}})).ok());
    EXPECT_EQ(server.doc.state(kCut), 3u);
    EXPECT_EQ(server.doc.refused_from(kCut), std::nullopt);
  }
}

// Another sender parks a struct on a clock a typist has not reached, and a long run of structs
// (one client, and many) on that struct. Each keystroke of the typist passes the clock its
// client was waited for at, so the struct parked on it is tried again and waits again; what
// waits on that struct cannot land before it, and a keystroke costs a few steps however much
// waits behind it. The keystroke that reaches the clock lands them all.
TEST(WorkBudgetTest, WhatWaitsBehindAStructThatCannotLandCostsAKeystrokeNothing) {
  constexpr uint64_t kTypist = 30, kAhead = 70, kReach = 10, kRun = 20'000;
  auto one = [](uint64_t client, uint64_t clock, ID origin) {
    Encoder enc;
    for (uint64_t v : {uint64_t{1}, uint64_t{1}, client, clock})
      enc.write_var_uint(v);
    enc.write_u8(0x84);
    enc.write_var_uint(origin.client);
    enc.write_var_uint(origin.clock);
    enc.write_var_string("x");
    DeleteSet().write(enc);
    return enc.take();
  };
  // `clients` runs of kRun / clients structs, each run's first resting on the struct ahead.
  auto runs = [](uint64_t clients) {
    Encoder enc;
    enc.write_var_uint(clients);
    for (uint64_t c = 0; c < clients; ++c) {
      const uint64_t client = 1000 + c, n = kRun / clients;
      for (uint64_t v : {n, client, uint64_t{0}})
        enc.write_var_uint(v);
      for (uint64_t i = 0; i < n; ++i) {
        enc.write_u8(0x84);
        enc.write_var_uint(i == 0 ? kAhead : client);
        enc.write_var_uint(i == 0 ? 0 : i - 1);
        enc.write_var_string("r");
      }
    }
    DeleteSet().write(enc);
    return enc.take();
  };
  for (const uint64_t clients : {uint64_t{1}, uint64_t{400}}) {
    SCOPED_TRACE(clients);
    Server server;
    const ID hello = server.doc.structs().at(1).back()->last_id();
    ASSERT_TRUE(take_on(server.doc, one(kTypist, 0, hello)).ok());
    ASSERT_TRUE(take_on(server.doc, one(kAhead, 0, ID{kTypist, kReach})).ok());
    ASSERT_TRUE(take_on(server.doc, runs(clients)).ok());
    ASSERT_EQ(server.doc.held_clients(), 1 + clients);
    for (uint64_t k = 1; k <= kReach; ++k) {
      const uint64_t before = server.doc.work_done();
      ASSERT_TRUE(take_on(server.doc, one(kTypist, k, ID{kTypist, k - 1})).ok());
      ASSERT_EQ(server.doc.state(kTypist), k + 1);
      if (k < kReach) {
        EXPECT_LT(server.doc.work_done() - before, 100u) << k;
      }
    }
    EXPECT_FALSE(server.doc.has_pending());
    EXPECT_EQ(server.doc.state(kAhead), 1u);
    EXPECT_EQ(server.doc.get_text("t").length(), 5 + 1 + kReach + 1 + kRun);
  }
}

// Keystrokes that arrive out of order (after a reconnect, or relayed by another worker) wait for
// the one before them and land when it comes. Placing one in the first piece of a client whose
// text lies in many pieces moves that client's list along, as it would have had it come in
// order: what waited lands as it would have then, and is never dropped.
TEST(WorkBudgetTest, AnHonestKeystrokeThatWaitedLandsWhereItWouldHaveInOrder) {
  Doc server(DocOptions{.client_id = 1});
  Doc d(DocOptions{.client_id = 10});
  {
    Transaction t(d);
    (void)d.get_text("t").insert(t, 0, std::string(1000, 'p'));
  }
  // Letters typed each at the start of the text: every one is a piece of its own.
  constexpr uint64_t kPieces = 200'000;
  for (uint64_t i = 0; i < kPieces; ++i) {
    Transaction t(d);
    (void)d.get_text("t").insert(t, 0, "q");
  }
  ASSERT_TRUE(take_on(server, d.encode_state_as_update()).ok());
  Doc w(DocOptions{.client_id = 20});
  ASSERT_TRUE(w.apply_update(server.encode_state_as_update()).ok());
  std::vector<Bytes> keys;
  for (const uint64_t at : {kPieces + 500, kPieces + 100}) {
    const StateVector sv = w.state_vector();
    {
      Transaction t(w);
      (void)w.get_text("t").insert(t, at, "y");
    }
    keys.push_back(w.encode_state_as_update(sv));
  }
  ASSERT_TRUE(take_on(server, keys[1]).ok());
  ASSERT_TRUE(server.has_pending());
  ASSERT_TRUE(take_on(server, keys[0]).ok());
  EXPECT_FALSE(server.has_pending());
  EXPECT_EQ(server.state_vector(), w.state_vector());
  EXPECT_TRUE(server.get_text("t").to_string() == w.get_text("t").to_string());
}

// Many clients' items parked on the item W's keystroke rests on, released with it: each lands on
// what it brought, and W's keystroke still lands (as it would have, had it come after them), and
// so does what W typed next. The claims come as clients below W, all before W's neighbour to the
// right, and as clients above W, each naming another right neighbour far off, so that W's walk
// passes every one placed before it, whichever order the release places them in.
TEST(WorkBudgetTest, AnHonestKeystrokeReleasedBesideManyClaimsOnItsPlaceLands) {
  struct Case {
    const char* name;
    uint64_t first_claim;
    bool far_right;
  };
  constexpr uint64_t kClaims = 2000;
  for (const Case& c : {Case{"below W, one place", 100, false},
                        Case{"above W, each its own right neighbour", 2'000'000, true}}) {
    SCOPED_TRACE(c.name);
    Doc server(DocOptions{.client_id = 1});
    {
      Transaction t(server);
      (void)server.get_text("t").insert(t, 0, "hello");
    }
    // Items of their own, one each, for the claims to name as their right neighbour.
    const uint64_t fillers = c.far_right ? kClaims + 2 : 0;
    for (uint64_t k = 0; k < fillers; ++k) {
      Transaction t(server);
      (void)server.get_text("t").insert(t, 1, "z");
    }
    Doc d(DocOptions{.client_id = 50});
    ASSERT_TRUE(d.apply_update(server.encode_state_as_update()).ok());
    const StateVector before_a = d.state_vector();
    const uint64_t at = c.far_right ? 1 : 5;
    {
      Transaction t(d);
      (void)d.get_text("t").insert(t, at, "A");
    }
    const Bytes a = d.encode_state_as_update(before_a);
    Doc w(DocOptions{.client_id = 1'000'000});
    ASSERT_TRUE(w.apply_update(d.encode_state_as_update()).ok());
    std::vector<Bytes> keys;
    for (const char* letter : {"w", "x"}) {
      const StateVector sv = w.state_vector();
      {
        Transaction t(w);
        (void)w.get_text("t").insert(t, at + 1 + keys.size(), letter);
      }
      keys.push_back(w.encode_state_as_update(sv));
    }
    // Each claim puts one letter right after D's "A", before it arrives.
    Encoder enc;
    enc.write_var_uint(kClaims);
    for (uint64_t k = 0; k < kClaims; ++k) {
      for (const uint64_t v : {uint64_t{1}, c.first_claim + k, uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(c.far_right ? 0x80 | 0x40 | 4 : 0x80 | 4);  // a string with its origin
      enc.write_var_uint(50);
      enc.write_var_uint(0);
      if (c.far_right) {
        // The server's fillers from its second item on, none of them beside "A".
        enc.write_var_uint(1);
        enc.write_var_uint(5 + fillers - 2 - k);
      }
      enc.write_var_string("h");
    }
    enc.write_var_uint(0);
    ASSERT_TRUE(take_on(server, keys[0]).ok());
    ASSERT_TRUE(take_on(server, enc.take()).ok());
    ASSERT_TRUE(take_on(server, a).ok());
    ASSERT_TRUE(take_on(server, keys[1]).ok());
    const std::string text = server.get_text("t").to_string();
    EXPECT_NE(text.find("wx"), std::string::npos) << text.substr(0, 40);
    const StateVector sv = server.state_vector();
    EXPECT_EQ(sv.contains(1'000'000) ? sv.at(1'000'000) : 0, 2u);
    EXPECT_EQ(server.held_clients(), 0u);
  }
}

// Claims by many clients right after the place of W's keystroke, each before a different letter
// of a run, so that each claim placed walks past all those placed before it, whichever order
// they land in; the claims use up what they brought, what the claims placed first pay for walks
// past them, and the release's allowance. W's keystroke, released with them, lands all the same
// whether W's client id is below or above theirs, and W's next keystroke lands after it.
TEST(WorkBudgetTest, AnHonestKeystrokeLandsBesideClaimsThatWalkPastEachOther) {
  constexpr uint64_t n = 4000;
  for (uint64_t w_client : {uint64_t{11}, uint64_t{9000}}) {
    SCOPED_TRACE(w_client);
    Server server;
    Doc r(DocOptions{.client_id = 50});
    ASSERT_TRUE(r.apply_update(server.doc.encode_state_as_update()).ok());
    const StateVector r_before = r.state_vector();
    {
      Transaction t(r);
      ASSERT_TRUE(r.get_text("t").insert(t, 5, std::string(n, 'r')).ok());
    }
    ASSERT_TRUE(server.take(r.encode_state_as_update(r_before)).ok());
    Doc d(DocOptions{.client_id = 10});
    Doc w(DocOptions{.client_id = w_client});
    for (Doc* doc : {&d, &w})
      ASSERT_TRUE(doc->apply_update(server.doc.encode_state_as_update()).ok());
    const StateVector d_before = d.state_vector();
    {
      Transaction t(d);
      ASSERT_TRUE(d.get_text("t").insert(t, 0, "A").ok());
    }
    const Bytes typed = d.encode_state_as_update(d_before);
    ASSERT_TRUE(w.apply_update(typed).ok());
    const StateVector w_before = w.state_vector();
    {
      Transaction t(w);
      ASSERT_TRUE(w.get_text("t").insert(t, 1, "w").ok());
    }
    ASSERT_TRUE(server.take(w.encode_state_as_update(w_before)).ok());
    Encoder enc;
    enc.write_var_uint(n);
    for (uint64_t c = 100; c < 100 + n; ++c) {
      for (uint64_t v : {uint64_t{1}, c, uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(0x80 | 0x40 | 4);  // a string with both neighbours named
      for (uint64_t v : {uint64_t{10}, uint64_t{0}, uint64_t{50}, c - 100})
        enc.write_var_uint(v);
      enc.write_var_string("z");
    }
    enc.write_var_uint(0);
    ASSERT_TRUE(server.take(enc.take()).ok());
    ASSERT_TRUE(server.take(typed).ok());
    EXPECT_NE(server.doc.get_text("t").to_string().find('w'), std::string::npos);
    // W's next keystroke as a client sends it: only what it typed since.
    const StateVector w_after = w.state_vector();
    {
      Transaction t(w);
      ASSERT_TRUE(w.get_text("t").insert(t, 2, "x").ok());
    }
    ASSERT_TRUE(server.take(w.encode_state_as_update(w_after)).ok());
    EXPECT_FALSE(server.doc.has_pending());
    EXPECT_NE(server.doc.get_text("t").to_string().find("wx"), std::string::npos);
  }
}

// A run of `n` one-letter items of text "t" right after client `w`'s first item, under clients 5
// and 6 in turn (none merge, each below `w`).
Bytes run_after(uint64_t w, uint64_t n, uint64_t clock = 0, uint64_t first = 5) {
  Encoder enc;
  enc.write_var_uint(2);
  for (uint64_t client : {first, first + 1}) {
    enc.write_var_uint(n / 2);
    enc.write_var_uint(client);
    enc.write_var_uint(0);
    for (uint64_t g = client - first; g < n; g += 2) {
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named
      enc.write_var_uint(g == 0 ? w : first + (g - 1) % 2);
      enc.write_var_uint(g == 0 ? clock : (g - 1) / 2);
      enc.write_var_string("z");
    }
  }
  enc.write_var_uint(0);
  return enc.take();
}

// Applies `u` to `doc` on a budget of `steps`, as sent by `sender`.
Status take_with(Doc& doc, const Bytes& u, uint64_t steps, uint64_t sender = 0) {
  WorkBudget work(steps, sender);
  const Doc::WorkScope scope(doc, work);
  return doc.apply_update(u);
}

// W types "X" and the server takes it; then, offline, W types `offline` at 1 one after another
// (so "Y" then "V" reads "XVY"), while another sender's run of kRun items lands right after "X":
// each of W's letters is then placed by a walk past the whole run, as every peer places it.
struct RunAtW {
  static constexpr uint64_t kW = 1000, kRun = 6000, kSteps = 1000;
  explicit RunAtW(std::initializer_list<const char*> offline) {
    {
      Transaction t(w);
      EXPECT_TRUE(w.get_text("t").insert(t, 0, "X").ok());
    }
    EXPECT_TRUE(server.apply_update(w.encode_state_as_update()).ok());
    had = w.state_vector();
    for (const char* letter : offline) {
      Transaction t(w);
      EXPECT_TRUE(w.get_text("t").insert(t, 1, letter).ok());
    }
    EXPECT_TRUE(take_on(server, run_after(kW, kRun)).ok());
  }
  // What W typed offline, as its reconnect sends it.
  Bytes offline() { return w.encode_state_as_update(had); }

  Doc server{DocOptions{.client_id = 1}};
  Doc w{DocOptions{.client_id = kW}};
  StateVector had;
};

// A message of `client`'s: `letters` one-letter items, each naming W's "X" as its left neighbour
// (each walks past whatever lies right after "X").
Bytes letters_after_x(uint64_t client, uint64_t letters, std::string_view letter) {
  Encoder enc;
  for (const uint64_t v : {uint64_t{1}, letters, client, uint64_t{0}})
    enc.write_var_uint(v);
  for (uint64_t i = 0; i < letters; ++i) {
    enc.write_u8(0x80 | 4);  // a string with its left neighbour named
    enc.write_var_uint(RunAtW::kW);
    enc.write_var_uint(0);
    enc.write_var_string(letter);
  }
  enc.write_var_uint(0);
  return enc.take();
}

// W's "Y" alone (its clock 1), naming W's "X" as its left neighbour: what W sends of it once the
// rest of what it typed has gone ahead.
Bytes w_y_alone() {
  Encoder enc;
  for (const uint64_t n : {uint64_t{1}, uint64_t{1}, RunAtW::kW, uint64_t{1}})
    enc.write_var_uint(n);
  enc.write_u8(0x80 | 4);  // a string with its left neighbour named, W's "X"
  enc.write_var_uint(RunAtW::kW);
  enc.write_var_uint(0);
  enc.write_var_string("Y");
  enc.write_var_uint(0);
  return enc.take();
}

// W types "X", then "Y" after it, "V" between the two and "U" between "X" and "V" while another
// sender's run lands right after "X": each of W's letters is placed by a walk past the whole run,
// as every peer places it. The walks past the two the protocol gives a message are taken on what
// the run's items paid when they landed, in one message whose own budget covers none, however
// many messages that walked past the run were refused before (each walk of theirs there was one
// the protocol gives a message). Messages that ask for more walks past the run than the protocol
// gives each keep being taken only as long as that lasts: then they pay for those walks
// themselves, and are refused.
TEST(WorkBudgetTest, WalksPastAnotherSendersRunAreTakenOnWhatItPaidAndNoMore) {
  RunAtW r({"Y", "V", "U"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  Doc& server = r.server;
  // Each: a letter walking past the run, and letters with no neighbours, whose walks over the
  // text beyond the first are more than the budget.
  for (uint64_t k = 0; k < 2 * kPassesPaid; ++k) {
    Encoder enc;
    enc.write_var_uint(4);
    for (const uint64_t c : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{4}}) {
      for (const uint64_t v : {uint64_t{1}, 2'000'000 + 4 * k + c, uint64_t{0}})
        enc.write_var_uint(v);
      if (c == 1) {
        enc.write_u8(0x80 | 4);
        enc.write_var_uint(kW);
        enc.write_var_uint(0);
      } else {
        enc.write_u8(4);  // a string, its parent named
        enc.write_var_uint(1);
        enc.write_var_string("t");
      }
      enc.write_var_string("r");
    }
    enc.write_var_uint(0);
    ASSERT_FALSE(take_with(server, enc.take(), kSteps).ok());
  }
  const Status all = take_with(server, r.offline(), kSteps);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(server.get_text("t").to_string(), "X" + std::string(kRun, 'z') + "UVY");

  // Three letters each of clients of their own, all right after "X" and above every client
  // there: three walks past the run a message.
  size_t taken = 0;
  Status last;
  for (uint64_t k = 0; k < 3 * kPassesPaid; ++k) {
    last = take_with(server, letters_after_x(1'000'000 + k, 3, "w"), kSteps);
    taken += last.ok();
  }
  EXPECT_LE(taken, kPassesPaid);
  ASSERT_FALSE(last.ok());
  EXPECT_TRUE(last.message().starts_with("update would take more than ")) << last.message();
}

// Other senders' messages that each ask for one walk past a run at W's place, as many as they
// like, with their letters after W's "X" or with no neighbours at all: each walk is the one the
// protocol asks for its message, and none of them takes from what the run paid, so W's "Y", typed
// after "X" before the run arrived, still lands past the run when W comes back.
TEST(WorkBudgetTest, OthersSingleWalksPastARunLeaveAnHonestWalkThere) {
  RunAtW r({"Y"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  Doc& server = r.server;
  for (uint64_t k = 0; k < 4 * kPassesPaid; ++k) {
    Encoder enc;
    for (const uint64_t v : {uint64_t{1}, uint64_t{1}, 1'000'000 + k, uint64_t{0}})
      enc.write_var_uint(v);
    if (k % 2 == 0) {
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named
      enc.write_var_uint(kW);
      enc.write_var_uint(0);
    } else {
      enc.write_u8(4);  // a string, its parent named
      enc.write_var_uint(1);
      enc.write_var_string("t");
    }
    enc.write_var_string("w");
    enc.write_var_uint(0);
    const Status one = take_with(server, enc.take(), kSteps);
    ASSERT_TRUE(one.ok()) << k << ": " << one.message();
  }
  const Status y = take_with(server, r.offline(), kSteps);
  ASSERT_TRUE(y.ok()) << y.message();
  const std::string text = server.get_text("t").to_string();
  EXPECT_EQ(text.substr(0, kRun + 2), "X" + std::string(kRun, 'z') + "Y");
}

// A small message of letters that each walk past another sender's run, refused, and sent again
// under new client ids: each time it walks the run about once beyond its budget, not all the run
// paid for.
TEST(WorkBudgetTest, ARefusedMessageWalksPastARunOnWhatItPaidOnce) {
  RunAtW r({});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  Doc& server = r.server;
  std::vector<uint64_t> work;
  for (uint64_t k = 0; k < 3; ++k) {
    const uint64_t before = server.work_done();
    ASSERT_FALSE(
        take_with(server, letters_after_x(1'000'000 + k, 2 * kPassesPaid, "h"), kSteps).ok());
    work.push_back(server.work_done() - before);
  }
  // "X" and the run: one walk over the document, then the message's budget.
  for (size_t k = 0; k < work.size(); ++k)
    EXPECT_LE(work[k], kRun + 2 + kSteps) << k;
  EXPECT_EQ(server.get_text("t").to_string(), "X" + std::string(kRun, 'z'));
}

// One small message of letters of fresh clients, each right after "X" and so each walking past
// the run, from a sender that spent nothing yet: whether it lands or is refused, it walks past
// the run about once beyond what its own budget pays, not once for each letter on what the run
// paid, and a refused one leaves the text as it was.
TEST(WorkBudgetTest, OneMessageOfManyWalkersWalksTheDocumentAboutOnceBeyondItsBudget) {
  constexpr uint64_t kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  for (const uint64_t letters : {uint64_t{4}, uint64_t{12}}) {
    SCOPED_TRACE(std::to_string(letters) + " letters");
    const bool failed_before = ::testing::Test::HasFailure();
    RunAtW r({});
    ASSERT_EQ(::testing::Test::HasFailure(), failed_before);
    Doc& server = r.server;
    Encoder enc;
    enc.write_var_uint(letters);
    for (uint64_t c = 0; c < letters; ++c) {
      for (const uint64_t v : {uint64_t{1}, 1'000'000 + c, uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named, W's "X"
      enc.write_var_uint(RunAtW::kW);
      enc.write_var_uint(0);
      enc.write_var_string("w");
    }
    enc.write_var_uint(0);
    const uint64_t before = server.work_done();
    const Status s = take_with(server, enc.take(), kSteps, 7);
    // The document holds the run, "X" and nothing else: one walk over it is the run.
    EXPECT_LE(server.work_done() - before, kRun + 2 + kSteps);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(server.get_text("t").to_string(), "X" + std::string(kRun, 'z'));
  }
}

// W's three letters typed at "X" before another sender's run there arrived ask for three walks
// past the run, one more than the protocol gives a message. Another sender's messages of three
// letters each there, taken while the run's credit lasts for that sender, spend only that
// sender's share: W's message, sent by someone else, still lands, and the other sender's walks
// past the run stay bounded by the protocol's walks and what the run paid.
TEST(WorkBudgetTest, AnHonestClientsThreeWalksPastARunLandAfterOthersSpentItsCredit) {
  RunAtW r({"Y", "V", "U"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  constexpr uint64_t kOther = 7, kWSender = 8;
  Doc& server = r.server;
  const uint64_t before = server.work_done();
  size_t taken = 0;
  for (uint64_t k = 0; k < 3 * kPassesPaid; ++k)
    taken += take_with(server, letters_after_x(1'000'000 + k, 3, "w"), kSteps, kOther).ok();
  EXPECT_LE(taken, kPassesPaid);
  // Each message's protocol walks, the run's credit once, and each refused message's own budget.
  EXPECT_LT(
      server.work_done() - before,
      (kPassWalksGranted * 3 * kPassesPaid + kPassesPaid + 1) * kRun + 3 * kPassesPaid * kSteps);
  const Status all = take_with(server, r.offline(), kSteps, kWSender);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_EQ(server.get_text("t").to_string().substr(0, kRun + 1), "X" + std::string(kRun, 'z'));
  EXPECT_NE(server.get_text("t").to_string().find("UVY"), std::string::npos);
}

// W's two letters typed at "X" before the run when every connection is taken under one actor, as
// a host that names no one user per client does: the other connections' messages are that
// actor's too, and spend its share of the run's credit until they are refused, but W's two walks
// past the run are the protocol's, taken whatever that share holds.
TEST(WorkBudgetTest, AnHonestClientsTwoWalksPastARunLandAfterOthersOfItsActorSpentItsShare) {
  RunAtW r({"Y", "V"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kRun = RunAtW::kRun, kSteps = RunAtW::kSteps, kGuest = 9;
  Doc& server = r.server;
  Status last;
  for (uint64_t k = 0; k < 3 * kPassesPaid; ++k)
    last = take_with(server, letters_after_x(1'000'000 + k, 3, "w"), kSteps, kGuest);
  ASSERT_FALSE(last.ok()) << "the actor's share was not spent";
  const Status both = take_with(server, r.offline(), kSteps, kGuest);
  ASSERT_TRUE(both.ok()) << both.message();
  EXPECT_EQ(server.get_text("t").to_string().substr(0, kRun + 1), "X" + std::string(kRun, 'z'));
  EXPECT_NE(server.get_text("t").to_string().find("VY"), std::string::npos);
}

// The same with three letters, each typed right after "X" before the run (the cursor moved back
// between them): each is placed by a walk past the run, as every peer places it, and the third
// must land as the first two do, whatever the other connections of its actor spent.
TEST(WorkBudgetTest, AnHonestClientsThreeWalksPastARunLandAfterOthersOfItsActorSpentItsShare) {
  RunAtW r({"Y", "V", "U"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kSteps = RunAtW::kSteps, kGuest = 9;
  Doc& server = r.server;
  Status last;
  for (uint64_t k = 0; k < 3 * kPassesPaid; ++k)
    last = take_with(server, letters_after_x(1'000'000 + k, 3, "w"), kSteps, kGuest);
  ASSERT_FALSE(last.ok()) << "the actor's share was not spent";
  const Status all = take_with(server, r.offline(), kSteps, kGuest);
  ASSERT_TRUE(all.ok()) << all.message();
  EXPECT_NE(server.get_text("t").to_string().find("UVY"), std::string::npos);
}

// W types "XPT", then offline one letter right after each of the three, while another sender puts
// a run right after each: each letter is placed by a walk past its run, as every peer places it,
// three walks in one message over distinct items, the last run longer than the message's budget.
// The other connections of its actor spent that actor's share of what the runs paid: W's letters
// land all the same, each past its run, and what the others' messages walked stays bounded.
TEST(WorkBudgetTest, AnHonestClientsLettersAtThreePlacesPastRunsLandAfterItsActorsShareIsSpent) {
  constexpr uint64_t kW = RunAtW::kW, kSteps = RunAtW::kSteps, kGuest = 9;
  constexpr uint64_t kRuns[] = {1000, 1000, 6000};
  Doc server(DocOptions{.client_id = 1});
  Doc w(DocOptions{.client_id = kW});
  {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, 0, "XPT").ok());
  }
  ASSERT_TRUE(server.apply_update(w.encode_state_as_update()).ok());
  const StateVector had = w.state_vector();
  for (const uint64_t at : {1, 3, 5}) {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, at, "1").ok());
  }
  for (uint64_t c = 0; c < 3; ++c)
    ASSERT_TRUE(take_on(server, run_after(kW, kRuns[c], c, 5 + 2 * c)).ok());
  // Letters right after "T", three a message, each walking past the longest run.
  const uint64_t before = server.work_done();
  Status last;
  for (uint64_t k = 0; k < 3 * kPassesPaid; ++k) {
    Encoder enc;
    for (const uint64_t v : {uint64_t{1}, uint64_t{3}, 1'000'000 + k, uint64_t{0}})
      enc.write_var_uint(v);
    for (int i = 0; i < 3; ++i) {
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named, W's "T"
      enc.write_var_uint(kW);
      enc.write_var_uint(2);
      enc.write_var_string("w");
    }
    enc.write_var_uint(0);
    last = take_with(server, enc.take(), kSteps, kGuest);
  }
  ASSERT_FALSE(last.ok()) << "the actor's share was not spent";
  // Each message one walk over the document at most at the protocol's cost, the runs' credit
  // once, and each message's own budget.
  const uint64_t runs = kRuns[0] + kRuns[1] + kRuns[2];
  EXPECT_LT(server.work_done() - before,
            3 * kPassesPaid * (2 * kRuns[2] + kSteps) + (kPassesPaid + 1) * runs);
  const Status all = take_with(server, w.encode_state_as_update(had), kSteps, kGuest);
  ASSERT_TRUE(all.ok()) << all.message();
  // The others' letters that were taken settle past W's after "T" (their clients are above W's).
  const std::string text = server.get_text("t").to_string();
  const std::string typed = "X" + std::string(kRuns[0], 'z') + "1P" + std::string(kRuns[1], 'z') +
                            "1T" + std::string(kRuns[2], 'z') + "1";
  EXPECT_TRUE(text.starts_with(typed));
  EXPECT_EQ(text.find_first_not_of('w', typed.size()), std::string::npos);
}

// Walks past a run beyond a message's first two are taken at the protocol's cost for about as
// many steps as the document holds structs. One client's letters typed one after another land as
// many structs and merge into one: a sender that sent a long run of them leaves the document
// small, and its later small messages, each walking many times past another run, are charged as
// when the document held no more than it holds.
TEST(WorkBudgetTest, LettersThatMergedGrantNoWalksToLaterMessages) {
  constexpr uint64_t kW = RunAtW::kW, kSteps = RunAtW::kSteps, kGuest = 9;
  constexpr uint64_t kTyped = 40000, kRun = 2000, kWalkers = 30;
  Doc server(DocOptions{.client_id = 1});
  Doc w(DocOptions{.client_id = kW});
  {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, 0, "X").ok());
  }
  ASSERT_TRUE(server.apply_update(w.encode_state_as_update()).ok());
  Encoder typed;
  for (const uint64_t v : {uint64_t{1}, kTyped, uint64_t{3}, uint64_t{0}})
    typed.write_var_uint(v);
  for (uint64_t g = 0; g < kTyped; ++g) {
    typed.write_u8(0x80 | 4);  // a string with its left neighbour named: the letter before
    typed.write_var_uint(g == 0 ? kW : 3);
    typed.write_var_uint(g == 0 ? 0 : g - 1);
    typed.write_var_string("m");
  }
  typed.write_var_uint(0);
  ASSERT_TRUE(take_on(server, typed.take()).ok());
  ASSERT_TRUE(take_on(server, run_after(kW, kRun)).ok());
  // Each message: letters of clients above the run's, each right after "X" and so walking past
  // the run.
  auto walkers = [&](uint64_t first) {
    Encoder enc;
    enc.write_var_uint(kWalkers);
    for (uint64_t i = 0; i < kWalkers; ++i) {
      for (const uint64_t v : {uint64_t{1}, first - i, uint64_t{0}})
        enc.write_var_uint(v);
      enc.write_u8(0x80 | 4);
      enc.write_var_uint(kW);
      enc.write_var_uint(0);
      enc.write_var_string("h");
    }
    enc.write_var_uint(0);
    return enc.take();
  };
  // The sender's share of what the structs paid is spent first.
  uint64_t first = 1'000'000;
  for (int k = 0; k < 64 && take_with(server, walkers(first), kSteps, kGuest).ok(); ++k)
    first -= kWalkers;
  const uint64_t before = server.work_done();
  constexpr uint64_t kMessages = 5;
  for (uint64_t k = 0; k < kMessages; ++k, first -= kWalkers)
    (void)take_with(server, walkers(first), kSteps, kGuest);
  // Two whole walks and a step per struct held (the run, the few others, and what the walkers
  // left), beyond the message's own budget.
  const uint64_t held = kRun + 64 * kWalkers + 8;
  EXPECT_LT((server.work_done() - before) / kMessages, 2 * held + held + kSteps);
}

// The same when W's letters come one at a time, "V" before "Y" it rests on: "V" waits, and when
// "Y" comes, whose walk past the run is that message's one walk, letters of other clients that
// rest on "Y" as well are released before "V" and settle between the run and "Y": "V" walks past
// the run once more, beyond what the message may walk, and is cut off, its client asked again.
// What W sends then lands "V" past the run as W's reconnect would have placed it, whether W's
// messages are sent by someone of their own or by the one actor every connection is taken under,
// whose share of the run's credit others spent.
TEST(WorkBudgetTest, AnHonestLetterThatWaitedWalksPastARunOnItsSendersShare) {
  constexpr uint64_t kW = RunAtW::kW, kSteps = RunAtW::kSteps, kClaims = 400;
  for (const uint64_t w_sender : {uint64_t{8}, uint64_t{0}}) {
    SCOPED_TRACE(w_sender == 0 ? "one actor" : "a sender of its own");
    RunAtW r({"Y", "V"});
    ASSERT_FALSE(::testing::Test::HasFailure());
    Doc& server = r.server;
    Status last;
    for (uint64_t k = 0; k < 3 * kPassesPaid; ++k)
      last = take_with(server, letters_after_x(1'000'000 + k, 3, "w"), kSteps);
    ASSERT_FALSE(last.ok()) << "the others' share was not spent";
    // One letter each of clients above W's, between "X" and W's "Y": each waits for "Y".
    Encoder claims;
    claims.write_var_uint(kClaims);
    for (uint64_t k = 0; k < kClaims; ++k) {
      for (const uint64_t v : {uint64_t{1}, 2'000'000 + k, uint64_t{0}})
        claims.write_var_uint(v);
      claims.write_u8(0x80 | 0x40 | 4);  // a string with both neighbours named
      for (const uint64_t v : {kW, uint64_t{0}, kW, uint64_t{1}})
        claims.write_var_uint(v);
      claims.write_var_string("c");
    }
    claims.write_var_uint(0);
    ASSERT_TRUE(take_with(server, claims.take(), work_limit(8 * kClaims)).ok());
    StateVector past_y = r.had;
    past_y[kW] = 2;
    const Bytes v = r.w.encode_state_as_update(past_y);
    const Bytes y = w_y_alone();
    ASSERT_TRUE(take_with(server, v, kSteps, w_sender).ok());
    ASSERT_TRUE(server.has_pending());
    const Status landed = take_with(server, y, kSteps, w_sender);
    ASSERT_TRUE(landed.ok()) << landed.message();
    EXPECT_EQ(server.state(kW), 2u);
    EXPECT_TRUE(server.dropped_at_release(kW));
    const Status again =
        take_with(server, r.w.encode_state_as_update(server.state_vector()), kSteps, w_sender);
    ASSERT_TRUE(again.ok()) << again.message();
    EXPECT_EQ(server.state(kW), 3u);
    EXPECT_TRUE(
        server.get_text("t").to_string().starts_with("X" + std::string(RunAtW::kRun, 'z') + "V"));
  }
}

// Many senders each park letters after "X" that wait for their client's first clock; one small
// message brings every first clock and releases them all. Each sender's letters walk past the run
// on that sender's share, but the message that releases them holds the document: its walks on
// what the run paid are bounded by that credit once, however many senders parked there, as a
// message of one sender's is. W's own share is left: its letters still land afterwards.
TEST(WorkBudgetTest, OneReleaseTakesARunsCreditOnceHoweverManySendersParkedOnIt) {
  RunAtW r({"Y", "V"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  constexpr uint64_t kSenders = 128, kFirst = 3'000'000, kWSender = 8;
  Doc& server = r.server;
  for (uint64_t p = 0; p < kSenders; ++p) {
    Encoder enc;
    for (const uint64_t v : {uint64_t{1}, kPassesPaid, kFirst + p, uint64_t{1}})
      enc.write_var_uint(v);
    for (uint64_t i = 0; i < kPassesPaid; ++i) {
      enc.write_u8(0x80 | 4);  // a string with its left neighbour named, W's "X"
      enc.write_var_uint(kW);
      enc.write_var_uint(0);
      enc.write_var_string("h");
    }
    enc.write_var_uint(0);
    ASSERT_TRUE(take_with(server, enc.take(), kSteps, 100 + p).ok());
  }
  ASSERT_TRUE(server.has_pending());
  // Each first clock right after the run's last item: none of them walks.
  Encoder release;
  release.write_var_uint(kSenders);
  for (uint64_t p = kSenders; p-- > 0;) {
    for (const uint64_t v : {uint64_t{1}, kFirst + p, uint64_t{0}})
      release.write_var_uint(v);
    release.write_u8(0x80 | 4);
    release.write_var_uint(6);
    release.write_var_uint(kRun / 2 - 1);
    release.write_var_string("r");
  }
  release.write_var_uint(0);
  const Bytes bytes = release.take();
  const uint64_t before = server.work_done();
  (void)take_with(server, bytes, work_limit(bytes.size()), 99);
  // The message's own budget, the one allowance what it releases shares, what each parked
  // sender brought, and the run's credit once with the protocol's walk.
  const uint64_t parked_budgets =
      kSenders * (kWorkPerByte * 16 * kPassesPaid + kWorkAllowance / 1024);
  EXPECT_LT(server.work_done() - before,
            work_limit(bytes.size()) + kWorkAllowance + parked_budgets + (kPassesPaid + 1) * kRun);
  const Status w = take_with(server, r.offline(), kSteps, kWSender);
  ASSERT_TRUE(w.ok()) << w.message();
  EXPECT_NE(server.get_text("t").to_string().find("VY"), std::string::npos);
}

// A message's own clients' structs that waited for it walk past another sender's run at the
// protocol's cost, then run out of their budgets on what lies after the run (the message's own
// letters there) and are dropped while the message lands: each such walk was made, and counts
// among the protocol's walks of the message, or a message that releases thousands of them holds
// the document for a walk past the run each. Structs of another client, parked first, leave
// nothing of the allowance what a release shares. W's reconnect still lands afterwards.
TEST(WorkBudgetTest, WalksPastARunByReleasedStructsThatRunOutCountAmongTheMessagesOwn) {
  RunAtW r({"Y", "V"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  constexpr uint64_t kReleased = 2000, kFirst = 3'000'000, kLone = 9'000'000, kLones = 20;
  Doc& server = r.server;
  // A letter after "X" for each client, waiting for the client's first clock; and letters with
  // no neighbours of one client above them all, each walking the whole text when released.
  Encoder parked;
  parked.write_var_uint(kReleased + 1);
  for (const uint64_t v : {kLones, kLone, uint64_t{1}})
    parked.write_var_uint(v);
  for (uint64_t i = 0; i < kLones; ++i) {
    parked.write_u8(4);  // a string with no neighbours, its parent named
    parked.write_var_uint(1);
    parked.write_var_string("t");
    parked.write_var_string("e");
  }
  for (uint64_t c = kFirst + kReleased; c-- > kFirst;) {
    for (const uint64_t v : {uint64_t{1}, c, uint64_t{1}})
      parked.write_var_uint(v);
    parked.write_u8(0x80 | 4);  // a string with its left neighbour named, W's "X"
    parked.write_var_uint(kW);
    parked.write_var_uint(0);
    parked.write_var_string("h");
  }
  parked.write_var_uint(0);
  ASSERT_TRUE(take_with(server, parked.take(), work_limit(16 * kReleased), 7).ok());
  ASSERT_TRUE(server.has_pending());
  // Every first clock: the lone client's with no neighbours, the others' right after the run's
  // last item, where the letters that waited find them after the run.
  Encoder release;
  release.write_var_uint(kReleased + 1);
  for (const uint64_t v : {uint64_t{1}, kLone, uint64_t{0}})
    release.write_var_uint(v);
  release.write_u8(4);
  release.write_var_uint(1);
  release.write_var_string("t");
  release.write_var_string("E");
  for (uint64_t c = kFirst + kReleased; c-- > kFirst;) {
    for (const uint64_t v : {uint64_t{1}, c, uint64_t{0}})
      release.write_var_uint(v);
    release.write_u8(0x80 | 4);
    release.write_var_uint(6);
    release.write_var_uint(kRun / 2 - 1);
    release.write_var_string("r");
  }
  release.write_var_uint(0);
  const Bytes bytes = release.take();
  const uint64_t before = server.work_done();
  ASSERT_TRUE(take_with(server, bytes, work_limit(bytes.size()), 7).ok());
  // The message's own budget, the one allowance what it releases shares, what the parked
  // structs brought, and walks past the run: the run's credit once and the protocol's walks.
  const uint64_t parked_budgets =
      (kReleased + 1) * kWorkAllowance / 1024 + kWorkPerByte * 16 * (kReleased + kLones);
  EXPECT_LT(server.work_done() - before, work_limit(bytes.size()) + kWorkAllowance +
                                             parked_budgets +
                                             (kPassesPaid + kPassWalksGranted + 1) * kRun);
  const Status w = take_with(server, r.offline(), kSteps, 8);
  ASSERT_TRUE(w.ok()) << w.message();
  EXPECT_NE(server.get_text("t").to_string().find("VY"), std::string::npos);
}

// W's "V" waits for its "Y"; another sender parks letters on "Y" too, under two clients above
// W's: the first asks for every walk past the run its sender's share and the message's credit
// give, the second for more than the allowance what a message releases shares. W's "Y" releases
// them all, theirs first: "Y" took the message's walk past the run, and "V", which would walk
// past it again, is cut off and its client asked again; whatever the others released beside it
// took, what W sends then lands "V" past the run.
TEST(WorkBudgetTest, AnHonestLetterReleasedBesideOthersWalksOnItsSendersShare) {
  RunAtW r({"Y", "V"});
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  constexpr uint64_t kWSender = 8, kOther = 9;
  Doc& server = r.server;
  // Letters of `client` between "X" and W's "Y", each walking past the run.
  auto on_y = [&](uint64_t client, uint64_t letters) {
    Encoder enc;
    for (const uint64_t v : {uint64_t{1}, letters, client, uint64_t{0}})
      enc.write_var_uint(v);
    for (uint64_t i = 0; i < letters; ++i) {
      enc.write_u8(0x80 | 0x40 | 4);  // a string with both neighbours named
      for (const uint64_t v : {kW, uint64_t{0}, kW, uint64_t{1}})
        enc.write_var_uint(v);
      enc.write_var_string("c");
    }
    enc.write_var_uint(0);
    return enc.take();
  };
  ASSERT_TRUE(take_with(server, on_y(3'000'000, 2 * kPassesPaid), kSteps, kOther).ok());
  const uint64_t past_allowance = kWorkAllowance / kRun + 2;
  ASSERT_TRUE(
      take_with(server, on_y(3'000'001, past_allowance), 64 * past_allowance * kWorkPerByte, kOther)
          .ok());
  StateVector past_y = r.had;
  past_y[kW] = 2;
  ASSERT_TRUE(take_with(server, r.w.encode_state_as_update(past_y), kSteps, kWSender).ok());
  ASSERT_TRUE(server.has_pending());
  const Status landed = take_with(server, w_y_alone(), kSteps, kWSender);
  ASSERT_TRUE(landed.ok()) << landed.message();
  EXPECT_TRUE(server.dropped_at_release(kW));
  const Status again =
      take_with(server, r.w.encode_state_as_update(server.state_vector()), kSteps, kWSender);
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(server.state(kW), 3u);
  EXPECT_TRUE(server.get_text("t").to_string().starts_with("X" + std::string(kRun, 'z') + "V"));
}

// W's "V", typed between "X" and H's "h" (which rests on "X": both walk past the run), waits for
// "h"; another sender parks letters at the same place in one message, each under a client of its
// own above W's, more than the allowance a release shares can walk past the run. H's "h" releases
// them all, theirs first: they walk past the run on their one sender's walk, then on their
// budgets and the allowance, and are cut off. "V" still walks past the run on its own sender's
// walk: it lands, and W's next keystroke after it is taken. However many clients the other
// sender's letters came under, the release walks past the run beyond what budgets pay once for
// each sender and once for its own letter.
TEST(WorkBudgetTest, AnHonestLetterReleasedAfterAnotherSendersLettersWalksOnItsSendersOwnWalk) {
  constexpr uint64_t kW = RunAtW::kW, kRun = RunAtW::kRun, kSteps = RunAtW::kSteps;
  constexpr uint64_t kH = 3000, kWSender = 8, kOther = 9, kHSender = 10;
  constexpr uint64_t kClients = kWorkAllowance / kRun + 64;
  RunAtW r({});
  ASSERT_FALSE(::testing::Test::HasFailure());
  Doc& server = r.server;
  // A letter of `client` at `clock` between "X" and H's "h".
  auto before_h = [&](Encoder& enc, uint64_t client, uint64_t clock, std::string_view letter) {
    for (const uint64_t n : {uint64_t{1}, client, clock})
      enc.write_var_uint(n);
    enc.write_u8(0x80 | 0x40 | 4);  // a string with both neighbours named
    for (const uint64_t n : {kW, uint64_t{0}, kH, uint64_t{0}})
      enc.write_var_uint(n);
    enc.write_var_string(letter);
  };
  // A message of `client`'s one letter at `clock`, right after `left`.
  auto after = [](uint64_t client, uint64_t clock, ID left, std::string_view letter) {
    Encoder enc;
    for (const uint64_t n : {uint64_t{1}, uint64_t{1}, client, clock})
      enc.write_var_uint(n);
    enc.write_u8(0x80 | 4);  // a string with its left neighbour named
    enc.write_var_uint(left.client);
    enc.write_var_uint(left.clock);
    enc.write_var_string(letter);
    enc.write_var_uint(0);
    return enc.take();
  };
  Encoder v;
  v.write_var_uint(1);
  before_h(v, kW, 1, "V");
  v.write_var_uint(0);
  ASSERT_TRUE(take_with(server, v.take(), kSteps, kWSender).ok());
  Encoder others;
  others.write_var_uint(kClients);
  for (uint64_t c = kClients; c-- > 0;)
    before_h(others, 2'000'000 + c, 0, "b");
  others.write_var_uint(0);
  const Bytes parked = others.take();
  ASSERT_TRUE(take_with(server, parked, work_limit(parked.size()), kOther).ok());
  ASSERT_TRUE(server.has_pending());

  const uint64_t before = server.work_done();
  const Status landed = take_with(server, after(kH, 0, {kW, 0}, "h"), kSteps, kHSender);
  ASSERT_TRUE(landed.ok()) << landed.message();
  // The message's budget, the allowance, what the parked clients brought, and walks past the run
  // for "h", for the other sender's letters and for "V".
  const uint64_t brought = (kClients + 1) * kWorkAllowance / 1024 + kWorkPerByte * parked.size();
  EXPECT_LT(server.work_done() - before, kSteps + kWorkAllowance + brought + 4 * kRun);
  EXPECT_FALSE(server.dropped_at_release(kW));
  EXPECT_EQ(server.state(kW), 2u);
  const Status next = take_with(server, after(kW, 2, {kW, 1}, "Q"), kSteps, kWSender);
  EXPECT_TRUE(next.ok()) << next.message();
  EXPECT_EQ(server.state(kW), 3u);
  EXPECT_TRUE(server.get_text("t").to_string().starts_with("X" + std::string(kRun, 'z') + "VQ"));
}

// A run after "X" of many clients' one item each, and senders that each send two letters after
// "X": each message's second walk passes every client of the run on what they paid. What the
// document keeps of what each sender took grows with the senders, not with the clients their
// walks passed: a message of a few bytes never makes the document take memory in proportion to
// the run, which would push an honest document over what a stored state may take.
TEST(WorkBudgetTest, WhatASenderTookOfTheCreditTakesMemoryForTheSenderNotForWhatItPassed) {
  constexpr uint64_t kW = RunAtW::kW, kClients = 20'000, kSenders = 16;
  Doc server(DocOptions{.client_id = 1});
  Doc w(DocOptions{.client_id = kW});
  {
    Transaction t(w);
    ASSERT_TRUE(w.get_text("t").insert(t, 0, "X").ok());
  }
  ASSERT_TRUE(server.apply_update(w.encode_state_as_update()).ok());
  Encoder run;
  run.write_var_uint(kClients);
  for (uint64_t c = kClients; c-- > 0;) {
    for (const uint64_t v : {uint64_t{1}, 100'000 + c, uint64_t{0}})
      run.write_var_uint(v);
    run.write_u8(0x80 | 4);  // a string with its left neighbour named
    run.write_var_uint(c == 0 ? kW : 100'000 + c - 1);
    run.write_var_uint(0);
    run.write_var_string("z");
  }
  run.write_var_uint(0);
  const Bytes r = run.take();
  ASSERT_TRUE(take_with(server, r, work_limit(r.size()), 7).ok());
  const uint64_t start = server.footprint().memory;
  for (uint64_t k = 0; k < kSenders; ++k) {
    const Bytes two = letters_after_x(5'000'000 + k, 2, "w");
    ASSERT_TRUE(take_with(server, two, work_limit(two.size()), 100 + k).ok());
  }
  EXPECT_LT(server.footprint().memory - start, kSenders * 1024);
}

// What a document keeps of each sender beside its state (what it let each take of a run's
// credit, the notes of clients refused) takes memory no state holds, and a load is judged with it.
TEST(WorkBudgetTest, WhatTheDocumentKeepsOfSendersCountsInItsFootprint) {
  RunAtW r({});
  ASSERT_FALSE(::testing::Test::HasFailure());
  Doc& server = r.server;
  const uint64_t start = server.footprint().memory;
  constexpr uint64_t kSenders = 64, kNotes = 1000;
  for (uint64_t k = 0; k < kSenders; ++k)
    ASSERT_FALSE(take_with(server, letters_after_x(1'000'000 + k, 2 * kPassesPaid, "h"),
                           RunAtW::kSteps, 100 + k)
                     .ok());
  const uint64_t walked = server.footprint().memory;
  EXPECT_GE(walked - start, kSenders * 2 * 2 * sizeof(uint64_t));
  {
    WorkBudget refusing(0, 7);
    const Doc::WorkScope scope(server, refusing);
    for (uint64_t c = 0; c < kNotes; ++c)
      server.note_refused(5'000'000 + c, 0);
  }
  const uint64_t noted = server.footprint().memory;
  EXPECT_GE(noted - walked, kNotes * 64);
  EXPECT_GE(server.footprint_after({}).memory, noted);
}

}  // namespace
}  // namespace vantrel::crdt
