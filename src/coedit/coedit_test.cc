// The flat co-editing document: stamps, rebuilds, snapshots and the attribution of client updates.
#include "coedit/coedit.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <functional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "coedit/coedit_tree.h"
#include "coedit/stamps.h"
#include "coedit/test_client.h"
#include "platform/crdt/sync.h"

namespace vantrel::coedit {
namespace {

using testing::Client;
using testing::stamp;

const WriteCtx kAlice{3, std::nullopt, std::nullopt};
const WriteCtx kBob{5, 8, std::nullopt};

std::vector<AuthorSpan> runs(const CoeditDoc& d) {
  return d.snapshot().runs;
}

std::string invalid(const VantrelError& e) {
  EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument);
  return e.text();
}

// A payload one byte past the limit, every byte zero, that costs no memory until read.
class OversizedPayload {
 public:
  OversizedPayload() {
    void* p = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    EXPECT_NE(p, MAP_FAILED);
    data_ = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
  }
  ~OversizedPayload() {
    if (data_ != nullptr) munmap(const_cast<std::uint8_t*>(data_), kSize);
  }
  std::span<const std::uint8_t> span() const { return {data_, data_ ? kSize : 0}; }

  static constexpr std::size_t kSize = kMaxUpdateBytes + 1;

 private:
  const std::uint8_t* data_ = nullptr;
};

template <class T>
Result<void> outcome(const Result<T>& r) {
  if (!r.ok()) return r.error();
  return ok();
}

TEST(CoeditDocTest, PayloadsPastTheLimitAreRefusedUnread) {
  const OversizedPayload big;
  ASSERT_EQ(big.span().size(), std::size_t{268435457});
  const std::string refusal = "co-edit update of 268435457 bytes is over the 268435456-byte limit";
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "keep").ok());
  auto tree = CoeditTreeDoc::create("content");
  ASSERT_TRUE(tree.ok());
  tree->append_text(kAlice, "p", "keep").value();
  const crdt::Bytes flat_before = d.state_update();
  const crdt::Bytes tree_before = tree->state_update();

  const std::vector<std::pair<const char*, std::function<Result<void>()>>> calls = {
      {"load", [&] { return outcome(CoeditDoc::load(big.span())); }},
      {"apply_update", [&] { return d.apply_update(big.span()); }},
      {"apply_update_as", [&] { return outcome(d.apply_update_as(kBob, big.span())); }},
      {"handle_sync", [&] { return outcome(d.handle_sync(kBob, big.span())); }},
      {"apply_relayed", [&] { return outcome(d.apply_relayed(big.span())); }},
      {"tree load", [&] { return outcome(CoeditTreeDoc::load("content", big.span())); }},
      {"tree apply_update", [&] { return tree->apply_update(big.span()); }},
      {"tree apply_update_as", [&] { return outcome(tree->apply_update_as(kBob, big.span())); }},
      {"tree handle_sync", [&] { return outcome(tree->handle_sync(kBob, big.span())); }},
      {"tree apply_relayed", [&] { return outcome(tree->apply_relayed(big.span())); }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    const Result<void> r = call();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(invalid(r.error()), refusal);
  }
  EXPECT_EQ(d.state_update(), flat_before);
  EXPECT_EQ(tree->state_update(), tree_before);
}

TEST(CoeditDocTest, NewDocumentAndRoundTrip) {
  CoeditDoc d;
  EXPECT_EQ(d.text(), "");
  EXPECT_TRUE(runs(d).empty());
  ASSERT_TRUE(d.insert(kAlice, 0, "h\xC3\xA9llo").ok());
  EXPECT_EQ(runs(d), (std::vector<AuthorSpan>{{3, 0, 6}}));
  ASSERT_TRUE(d.insert(kBob, 6, "!").ok());
  auto e = CoeditDoc::load(d.state_update());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->text(), "h\xC3\xA9llo!");
  EXPECT_EQ(runs(*e), (std::vector<AuthorSpan>{{3, 0, 6}, {5, 8, 1}}));
  EXPECT_EQ(e->state_vector(), d.state_vector());
  // Each load is a server identity of its own.
  auto f = CoeditDoc::load(d.state_update());
  ASSERT_TRUE(f.ok());
  EXPECT_NE(e->doc().client_id(), f->doc().client_id());
  EXPECT_NE(e->doc().client_id(), d.doc().client_id());
}

TEST(CoeditDocTest, InsertAndRemoveOutsideTheTextAreRefused) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "a\xC3\xA9z").ok());
  const crdt::Bytes before = d.state_update();
  struct Case {
    std::uint32_t index, length;
    bool insert;
  } cases[] = {{5, 0, true},  {2, 0, true},  {2, 1, false}, {1, 1, false},
               {3, 2, false}, {0, 5, false}, {5, 0, false}};
  for (const Case& c : cases) {
    Result<void> r = c.insert ? d.insert(kAlice, c.index, "x") : d.remove(c.index, c.length);
    ASSERT_FALSE(r.ok()) << c.index;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(d.state_update(), before);
  }
  ASSERT_TRUE(d.remove(1, 2).ok());
  EXPECT_EQ(d.text(), "az");
}

TEST(CoeditDocTest, SnapshotMergesByParsedAuthor) {
  Client c{CoeditDoc()};
  c.insert(0, "aa", stamp("5"));
  c.insert(2, "bb", stamp("5,0"));
  c.insert(4, "cc", stamp("5,x"));
  c.insert(6, "dd", {{"a", crdt::Any::number(5)}});
  c.insert(8, "ee", stamp("junk"));
  c.insert(10, "ff", {{"a", crdt::Any::null()}});
  CoeditDoc d;
  ASSERT_TRUE(d.apply_update(c.update()).ok());  // stamps kept as they stand
  EXPECT_EQ(d.text(), "aabbccddeeff");
  EXPECT_EQ(runs(d), (std::vector<AuthorSpan>{{5, 0, 6}, {0, 0, 6}}));
}

TEST(CoeditDocTest, FromBlamed) {
  auto d = CoeditDoc::from_blamed("abcd", std::vector<AuthorSpan>{{0, 0, 1}, {7, 3, 2}, {1, 0, 1}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(runs(*d), (std::vector<AuthorSpan>{{0, 0, 1}, {7, 3, 2}, {1, 0, 1}}));
  // Text after the last span is left out.
  d = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 1}});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->text(), "a");
  for (auto spans : {std::vector<AuthorSpan>{{1, 0, 2}, {2, 0, 1}},  // ends inside é
                     std::vector<AuthorSpan>{{1, 0, 4}},             // past the end
                     std::vector<AuthorSpan>{{1, 0, 1}, {2, 0, UINT64_MAX}}}) {
    auto bad = CoeditDoc::from_blamed("a\xC3\xA9", spans);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(invalid(bad.error()), "co-edit rebuild: span not on a char boundary");
  }
}

// A rebuild is made under an id derived from the text and its blame, so every worker, whatever
// its build, must make it struct for struct alike: the state is the one inserting each stretch
// at the text's end makes, stretches with no author taking the attributes in force.
TEST(CoeditDocTest, FromBlamedMakesTheStateOfInsertingEachStretchAtTheEnd) {
  std::mt19937 rng(7);
  const std::vector<std::string> pieces = {"a", "bc", "\xC3\xA9", "\n", "xyz", "\xE2\x82\xAC"};
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    std::string text;
    std::vector<AuthorSpan> spans;
    const int n = 1 + static_cast<int>(rng() % 40);
    for (int i = 0; i < n; ++i) {
      std::string piece;
      for (std::uint32_t k = 0, m = 1 + rng() % 3; k < m; ++k)
        piece += pieces[rng() % pieces.size()];
      const std::int64_t actor = static_cast<std::int64_t>(rng() % 4);
      spans.push_back({actor, actor == 0 ? 0 : static_cast<std::int64_t>(rng() % 2), piece.size()});
      text += piece;
    }
    CoeditDoc reference;
    reference.doc().set_client_id(rebuild_client_id(text, spans));
    {
      crdt::Text t = reference.doc().get_text(kContentName);
      crdt::Transaction txn(reference.doc());
      std::uint64_t pos = 0;
      for (const AuthorSpan& s : spans) {
        const std::string_view piece = std::string_view(text).substr(pos, s.len);
        ASSERT_TRUE((s.actor != 0 ? t.insert(txn, pos, piece, author_attrs(s.actor, s.session))
                                  : t.insert(txn, pos, piece))
                        .ok());
        pos += s.len;
      }
    }
    const CoeditDoc rebuilt = CoeditDoc::from_blamed(text, spans).value();
    EXPECT_EQ(rebuilt.state_update(), reference.state_update());
    EXPECT_EQ(rebuilt.text(), text);
  }
}

TEST(CoeditDocTest, BadUpdatesAreRefusedAndChangeNothing) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "keep").ok());
  const crdt::Bytes before = d.state_update();
  const crdt::Bytes junk = {0x01, 0x02, 0xff, 0x7f, 0x13};
  auto l = CoeditDoc::load(junk);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(invalid(l.error()).starts_with("bad co-edit update: "));
  ASSERT_FALSE(d.apply_update(junk).ok());
  auto r = d.apply_update_as(kBob, junk);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(invalid(r.error()).starts_with("bad co-edit update: "));
  // A valid update cut short: nothing of it lands.
  Client c(d);
  c.insert(4, "more text");
  crdt::Bytes u = c.update();
  u.resize(u.size() - 3);
  ASSERT_FALSE(d.apply_update_as(kBob, u).ok());
  EXPECT_EQ(d.state_update(), before);
}

// Each case: a client edits a shared document (ab by 1, cd by 5 in session 8) and the update is
// applied as Alice; the stamps must come out as `want`.
TEST(ApplyUpdateAsTest, StampsComeOutTrue) {
  struct Case {
    const char* name;
    std::function<void(Client&)> edit;
    std::vector<AuthorSpan> want;
    // The server's text before ("abcd" by actors 1 and 5) and who sends the update (Alice).
    std::string start = "abcd";
    std::vector<AuthorSpan> start_runs = {{1, 0, 2}, {5, 8, 2}};
    WriteCtx ctx = kAlice;
  } cases[] = {
      {"unstamped insert", [](Client& c) { c.insert(2, "XY"); }, {{1, 0, 2}, {3, 0, 2}, {5, 8, 2}}},
      {"insert stamped as another actor",
       [](Client& c) { c.insert(2, "XY", stamp("5,8")); },
       {{1, 0, 2}, {3, 0, 2}, {5, 8, 2}}},
      {"own stamp set on old text",
       [](Client& c) { c.format(2, 2, stamp("3,0")); },
       {{1, 0, 2}, {5, 8, 2}}},
      {"stamp removed",
       [](Client& c) {
         c.format(0, 4, {{"a", crdt::Any::null()}});
       },
       {{1, 0, 2}, {5, 8, 2}}},
      {"other attribute",
       [](Client& c) {
         c.format(0, 4, {{"bold", crdt::Any::boolean(true)}});
       },
       {{1, 0, 2}, {5, 8, 2}}},
      {"delete and retype the same character",
       [](Client& c) {
         c.remove(1, 1);
         c.insert(1, "b");
       },
       {{1, 0, 2}, {5, 8, 2}}},
      {"multi-byte insert",
       [](Client& c) { c.insert(4, "\xC3\xA9"); },
       {{1, 0, 2}, {5, 8, 2}, {3, 0, 2}}},
      {"emoji and combining mark",
       [](Client& c) {
         c.insert(1,
                  "\xF0\x9F\x98\x80"
                  "e\xCC\x81");
       },
       {{1, 0, 1}, {3, 0, 7}, {1, 0, 1}, {5, 8, 2}}},
      // Text moved past other text in one update: only the moved text is new, whichever pairing
      // of equal characters a shortest edit script prefers.
      {"own character moved before another author's",
       [](Client& c) {
         c.remove(1, 1);
         c.insert(0, "x");
       },
       {{2, 0, 1}, {1, 0, 1}},
       "Rx",
       {{1, 0, 1}, {2, 0, 1}},
       WriteCtx{2, std::nullopt, std::nullopt}},
      {"own characters moved before another author's",
       [](Client& c) {
         c.remove(1, 2);
         c.insert(0, "xx");
       },
       {{2, 0, 2}, {1, 0, 1}},
       "Rxx",
       {{1, 0, 1}, {2, 0, 2}},
       WriteCtx{2, std::nullopt, std::nullopt}},
      {"cut and pasted before the other half",
       [](Client& c) {
         c.remove(2, 2);
         c.insert(0, "cd");
       },
       {{3, 0, 2}, {1, 0, 2}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto d = CoeditDoc::from_blamed(k.start, k.start_runs);
    ASSERT_TRUE(d.ok());
    Client c(*d);
    k.edit(c);
    auto delta = d->apply_update_as(k.ctx, c.update());
    ASSERT_TRUE(delta.ok());
    EXPECT_FALSE(delta->empty());
    EXPECT_EQ(runs(*d), k.want);
    // The delta brings the client to the server's state.
    c.receive(*delta);
    EXPECT_EQ(c.doc.encode_state_as_update(), d->state_update());
    EXPECT_EQ(d->text(), c.text().to_string());
  }
}

TEST(ApplyUpdateAsTest, RightStampsAddNoFormattingAndRepeatsAddNothing) {
  CoeditDoc d;
  Client c(d);
  c.insert(0, "hi", stamp("3,0"));
  const crdt::Bytes u = c.update();
  auto delta = d.apply_update_as(kAlice, u);
  ASSERT_TRUE(delta.ok());
  EXPECT_EQ(*delta, u);  // the client's own content, nothing of the server's
  EXPECT_FALSE(d.doc().state_vector().contains(d.doc().client_id()));
  auto again = d.apply_update_as(kAlice, u);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(ApplyUpdateAsTest, DeletionOnlyUpdateIsSentOn) {
  auto d = CoeditDoc::from_blamed("abcd", std::vector<AuthorSpan>{{1, 0, 4}});
  ASSERT_TRUE(d.ok());
  Client c(*d);
  Client other(*d);
  c.remove(1, 2);
  auto delta = d->apply_update_as(kAlice, c.update());
  ASSERT_TRUE(delta.ok());
  ASSERT_FALSE(delta->empty());
  EXPECT_EQ(d->text(), "ad");
  other.receive(*delta);
  EXPECT_EQ(other.text().to_string(), "ad");
  // The same deletion again changes nothing.
  auto again = d->apply_update_as(kAlice, *delta);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
}

TEST(ApplyUpdateAsTest, ForgedUpdateUnderTheServerIdMovesTheServerToANewId) {
  CoeditDoc d;
  ASSERT_TRUE(d.insert(kAlice, 0, "ab").ok());
  const uint64_t server = d.doc().client_id();
  // A client that writes under the server's id.
  crdt::Doc forger(
      crdt::DocOptions{.client_id = server, .offset_kind = crdt::OffsetKind::Utf8, .gc = true});
  ASSERT_TRUE(forger.apply_update(d.state_update()).ok());
  forger.set_client_id(server);  // loading moved it off the id, as any honest peer does
  const crdt::StateVector sv = forger.state_vector();
  {
    crdt::Transaction t(forger);
    ASSERT_TRUE(forger.get_text(kContentName).insert(t, 2, "c").ok());
  }
  auto delta = d.apply_update_as(kBob, forger.encode_state_as_update(sv));
  ASSERT_TRUE(delta.ok());
  EXPECT_NE(d.doc().client_id(), server);
  EXPECT_EQ(runs(d), (std::vector<AuthorSpan>{{3, 0, 2}, {5, 8, 1}}));
}

// Consecutive updates reuse the text the previous one left; any other change in between must be
// seen by the next attribution.
TEST(ApplyUpdateAsTest, ChangesBetweenUpdatesAreSeen) {
  CoeditDoc d;
  Client c(d);
  c.insert(0, "ab", stamp("3,0"));
  ASSERT_TRUE(d.apply_update_as(kAlice, c.update()).ok());  // right stamps: nothing formatted
  ASSERT_TRUE(d.insert(kBob, 2, "XY").ok());
  ASSERT_TRUE(d.remove(0, 1).ok());
  c.receive(d.state_update());
  c.insert(3, "!", stamp("3,0"));
  auto delta = d.apply_update_as(kAlice, c.update());
  ASSERT_TRUE(delta.ok());
  EXPECT_EQ(d.text(), "bXY!");
  // Bob's text was there before this update: it keeps Bob's stamp.
  EXPECT_EQ(runs(d), (std::vector<AuthorSpan>{{3, 0, 1}, {5, 8, 2}, {3, 0, 1}}));
}

// The stamp of every character of `d`, one run per character: compares readably.
std::vector<std::pair<std::string, AuthorSpan>> per_char(const CoeditDoc& d) {
  const Snapshot snap = d.snapshot();
  std::vector<std::pair<std::string, AuthorSpan>> out;
  std::size_t run = 0;
  std::uint64_t used = 0;
  for (std::size_t i = 0; i < snap.text.size();) {
    const auto c = static_cast<unsigned char>(snap.text[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    while (run < snap.runs.size() && used == snap.runs[run].len)
      ++run, used = 0;
    const AuthorSpan& r = run < snap.runs.size() ? snap.runs[run] : AuthorSpan{};
    out.emplace_back(snap.text.substr(i, n), AuthorSpan{r.actor, r.session, 1});
    used += n;
    i += n;
  }
  return out;
}

// An update whose items depend on items the server lacks is held (taken, changing nothing) and
// integrates when another update supplies them: the held text is its sender's, whoever's update
// releases it.
TEST(HeldUpdateTest, HeldTextIsStampedWithTheSenderWhoseUpdateCarriedIt) {
  const WriteCtx kY{9, 1, std::nullopt};
  const AuthorSpan first{1, 0, 1}, y{9, 1, 1}, alice{3, 0, 1};
  for (const bool incremental : {true, false}) {
    SCOPED_TRACE(incremental ? "incremental" : "whole text");
    {
      // Alice gets Y's keystroke peer to peer and types right after it; hers reaches the server
      // first.
      auto d = CoeditDoc::from_blamed("Hi", std::vector<AuthorSpan>{{1, 0, 2}});
      ASSERT_TRUE(d.ok());
      d->set_incremental(incremental);
      Client yc(*d), a(*d);
      yc.insert(2, "x");
      a.receive(yc.doc.encode_state_as_update(yc.sv));
      a.insert(3, "AAAA");
      yc.insert(3, "y");
      auto held = d->apply_update_as(kAlice, a.update());
      ASSERT_TRUE(held.ok());
      EXPECT_EQ(d->text(), "Hi");
      ASSERT_TRUE(d->apply_update_as(kY, yc.update()).ok());
      std::vector<std::pair<std::string, AuthorSpan>> want = {{"H", first}, {"i", first}};
      for (std::size_t i = 2; i < d->text().size(); ++i) {
        const char ch = d->text()[i];
        want.emplace_back(std::string(1, ch), ch == 'A' ? alice : y);
      }
      EXPECT_EQ(per_char(*d), want) << d->text();
    }
    {
      // Every state vector shows Y's client id and next clock: Alice makes "I resign" follow
      // Y's next keystroke, forged in a replica of her own, and sends only her own text. When Y
      // types "Yo" it is released, and it still reads as hers.
      auto d = CoeditDoc::from_blamed("Hi", std::vector<AuthorSpan>{{1, 0, 2}});
      ASSERT_TRUE(d.ok());
      d->set_incremental(incremental);
      Client yc(*d), a(*d);
      crdt::Doc forged(crdt::DocOptions{
          .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf8, .gc = true});
      ASSERT_TRUE(forged.apply_update(d->state_update()).ok());
      forged.set_client_id(yc.doc.client_id());
      const crdt::StateVector sv = forged.state_vector();
      {
        crdt::Transaction t(forged);
        ASSERT_TRUE(forged.get_text(kContentName).insert(t, 2, "Y").ok());
      }
      a.receive(forged.encode_state_as_update(sv));
      a.insert(3, "I resign");
      ASSERT_TRUE(d->apply_update_as(kAlice, a.update()).ok());
      EXPECT_EQ(d->text(), "Hi");
      yc.insert(2, "Yo");
      ASSERT_TRUE(d->apply_update_as(kY, yc.update()).ok());
      // "HiYI resigno" or "HiYoI resign", as the two client ids order them.
      const std::string text = d->text();
      ASSERT_TRUE(text == "HiYI resigno" || text == "HiYoI resign") << text;
      std::vector<std::pair<std::string, AuthorSpan>> want = {{"H", first}, {"i", first}};
      for (std::size_t i = 2; i < text.size(); ++i)
        want.emplace_back(std::string(1, text[i]), text[i] == 'Y' || text[i] == 'o' ? y : alice);
      EXPECT_EQ(per_char(*d), want);
    }
  }
}

constexpr std::uint64_t kW = 1000;

// W's keystroke at `clock`: its first letter starts the document's content, each later one goes
// right after the one before.
crdt::Bytes keystroke_of_w(std::uint64_t clock) {
  crdt::Encoder enc;
  for (std::uint64_t v : {std::uint64_t{1}, std::uint64_t{1}, kW, clock})
    enc.write_var_uint(v);
  if (clock == 0) {
    enc.write_u8(4);
    enc.write_var_uint(1);
    enc.write_var_string(kContentName);
  } else {
    enc.write_u8(0x80 | 4);
    enc.write_var_uint(kW);
    enc.write_var_uint(clock - 1);
  }
  enc.write_var_string("w");
  enc.write_var_uint(0);
  return crdt::encode_sync_message(crdt::SyncMessage::update(enc.take()));
}

// A message of n fresh clients, each resting on an item nobody sent: refused.
crdt::Bytes fresh_clients_refused(std::uint64_t n) {
  crdt::Encoder enc;
  enc.write_var_uint(n);
  for (std::uint64_t c = 0; c < n; ++c) {
    for (std::uint64_t v : {std::uint64_t{1}, 5000 + c, std::uint64_t{0}})
      enc.write_var_uint(v);
    enc.write_u8(0x80 | 4);
    enc.write_var_uint(999'999);
    enc.write_var_uint(0);
    enc.write_var_string("z");
  }
  enc.write_var_uint(0);
  return crdt::encode_sync_message(crdt::SyncMessage::update(enc.take()));
}

// A note that a client's clocks were refused outlives other senders' refusals: a message of
// thousands of fresh client ids, each refused, must not push it out, or the client's next
// keystroke waits for the refused clocks for good, answered without an error.
TEST(HeldUpdateTest, ARefusedClientStaysToldToSyncBesideOthersRefusals) {
  CoeditDoc d;
  ASSERT_TRUE(d.handle_sync(kAlice, keystroke_of_w(0)).ok());
  // W's clocks 1 and 2 were refused (a message over its budget).
  d.doc().note_refused(kW, 1);
  // Another sender: 4,097 clients, each resting on an item nobody sent.
  EXPECT_FALSE(d.handle_sync(kBob, fresh_clients_refused(4097)).ok());
  auto next = d.handle_sync(kAlice, keystroke_of_w(3));
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().text().find("the client must sync again"), std::string::npos);
}

// The same for a client the store never held: its first message was refused (a new session's
// client id, with a paste over a bound), and another sender's refused message names 4,097 fresh
// clients. Its next keystroke must be told to sync again, not parked for the clocks it believes
// sent.
TEST(HeldUpdateTest, ARefusedClientNeverHeldStaysToldToSyncBesideOthersRefusals) {
  CoeditDoc d;
  {
    // Refused while alice's message was being taken.
    crdt::WorkBudget alices(0, payer_of(stamp_text(kAlice)));
    const crdt::Doc::WorkScope scope(d.doc(), alices);
    d.doc().note_refused(kW, 0);
  }
  EXPECT_FALSE(d.handle_sync(kBob, fresh_clients_refused(4097)).ok());
  auto next = d.handle_sync(kAlice, keystroke_of_w(1));
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().text().find("the client must sync again"), std::string::npos);
  EXPECT_FALSE(d.doc().has_pending());
}

// A client refused twice, landing what was refused first in between (it synced again): the second
// note stands, or its next keystroke waits for the second refused clocks for good, answered
// without an error.
TEST(HeldUpdateTest, AClientRefusedAgainAfterItSyncedIsToldAgain) {
  CoeditDoc d;
  ASSERT_TRUE(d.handle_sync(kAlice, keystroke_of_w(0)).ok());
  d.doc().note_refused(kW, 1);
  ASSERT_FALSE(d.handle_sync(kAlice, keystroke_of_w(2)).ok());
  ASSERT_TRUE(d.handle_sync(kAlice, keystroke_of_w(1)).ok());
  d.doc().note_refused(kW, 2);
  auto next = d.handle_sync(kAlice, keystroke_of_w(3));
  ASSERT_FALSE(next.ok());
  EXPECT_NE(next.error().text().find("its clock 2, which was refused"), std::string::npos);
  EXPECT_FALSE(d.doc().has_pending());
}

// d gets "hello" typed by alice; returns the update of a peer that takes d's "content" for a
// list and inserts values into it at index.
crdt::Bytes hello_and_values(CoeditDoc& d, std::uint64_t index,
                             const std::vector<crdt::Any>& values) {
  EXPECT_TRUE(d.insert(kAlice, 0, "hello").ok());
  crdt::Doc list(
      crdt::DocOptions{.client_id = 4242, .offset_kind = crdt::OffsetKind::Utf8, .gc = true});
  EXPECT_TRUE(list.apply_update(d.state_update()).ok());
  const crdt::StateVector had = list.state_vector();
  {
    crdt::Transaction txn(list);
    EXPECT_TRUE(list.get_array(kContentName).insert(txn, index, values).ok());
  }
  return list.encode_state_as_update(had);
}

// A client that takes "content" for a list pushes values into the text. They count one index
// unit each, as embedded values do, and add no bytes: the text stays attributable, whether the
// values come from a client or from a state stored earlier, so the document keeps taking edits,
// new clients and checkpoints.
TEST(ApplyUpdateAsTest, ValuesPushedIntoTheTextLeaveItAttributable) {
  CoeditDoc d;
  const crdt::Bytes update = hello_and_values(
      d, 0, {crdt::Any::array({crdt::Any::number(1), crdt::Any::number(2)}), crdt::Any::number(3)});
  auto pushed = d.apply_update_as(kBob, update);
  ASSERT_TRUE(pushed.ok()) << pushed.error().text();
  EXPECT_EQ(d.text(), "hello");

  auto reopened = CoeditDoc::load(d.state_update());
  ASSERT_TRUE(reopened.ok());
  for (const bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "live");
    CoeditDoc& doc = stored ? *reopened : d;
    Client c(doc);
    c.insert(7, " world");  // the two values, then "hello"
    c.remove(2, 1);
    auto r =
        doc.handle_sync(kAlice, crdt::encode_sync_message(crdt::SyncMessage::update(c.update())));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_TRUE(r->content_changed);
    EXPECT_EQ(doc.text(), "ello world");
    EXPECT_EQ(doc.snapshot().runs, (std::vector<AuthorSpan>{{3, 0, 10}}));
    // A new client syncs.
    r = doc.handle_sync(
        kBob, crdt::encode_sync_message(crdt::SyncMessage::step1(crdt::encode_state_vector({}))));
    ASSERT_TRUE(r.ok()) << r.error().text();
    auto joined = CoeditDoc::load(crdt::decode_sync_messages(r->reply).value()[0].payload);
    ASSERT_TRUE(joined.ok());
    EXPECT_EQ(joined->text(), "ello world");
  }
}

// Edits beside, between and over values a peer put into the text are read from the stretch they
// changed, as embedded values are: each character keeps or takes its stamp.
TEST(ApplyUpdateAsTest, EditsAroundValuesInTheTextKeepTheirStamps) {
  CoeditDoc d;
  const crdt::Bytes update = hello_and_values(d, 2, {crdt::Any::number(1), crdt::Any::number(2)});
  ASSERT_TRUE(d.apply_update_as(kAlice, update).ok());
  struct Step {
    std::function<void(Client&)> edit;
    std::string text;
    std::vector<AuthorSpan> runs;
  };
  const Step steps[] = {
      {[](Client& c) { c.insert(3, "X"); }, "heXllo", {{3, 0, 2}, {5, 8, 1}, {3, 0, 3}}},
      {[](Client& c) { c.insert(5, "Y"); }, "heXYllo", {{3, 0, 2}, {5, 8, 2}, {3, 0, 3}}},
      {[](Client& c) { c.remove(3, 1); }, "heYllo", {{3, 0, 2}, {5, 8, 1}, {3, 0, 3}}},
      {[](Client& c) { c.insert(1, "Z"); },
       "hZeYllo",
       {{3, 0, 1}, {5, 8, 1}, {3, 0, 1}, {5, 8, 1}, {3, 0, 3}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.text);
    Client c(d);
    s.edit(c);
    ASSERT_TRUE(d.apply_update_as(kBob, c.update()).ok());
    EXPECT_EQ(d.text(), s.text);
    EXPECT_EQ(runs(d), s.runs);
  }
}

// A client counting UTF-16 units can type between the halves of a four-byte character: the
// document then holds each half as U+FFFD. Those characters were live before the update and are
// after it, so they keep their stamp, and so does every other character the update kept.
TEST(ApplyUpdateAsTest, SplittingACharacterKeepsTheStampsOfKeptText) {
  const std::string emoji = "\xF0\x9F\x98\x80", half = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string start;
    std::vector<AuthorSpan> start_runs;
    // UTF-16 edits of the sender (actor 2) in one update: remove [at, at + n), then insert.
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::string>> edits;
    std::string want_text;
    std::vector<AuthorSpan> want;
  } cases[] = {
      {"a character moved past another author's",
       "Rx" + emoji,
       {{1, 0, 1}, {2, 0, 1}, {1, 0, 4}},
       {{1, 1, ""}, {0, 0, "x"}, {3, 0, "M"}},
       "xR" + half + "M" + half,
       {{2, 0, 1}, {1, 0, 4}, {2, 0, 1}, {1, 0, 3}}},
      {"a copy of another author's text pasted before it",
       "hello world" + emoji,
       {{5, 8, 11}, {1, 0, 4}},
       {{0, 0, "hello world"}, {23, 0, "M"}},
       "hello worldhello world" + half + "M" + half,
       {{2, 0, 11}, {5, 8, 11}, {1, 0, 3}, {2, 0, 1}, {1, 0, 3}}},
  };
  for (const Case& k : cases) {
    for (const bool incremental : {true, false}) {
      SCOPED_TRACE(std::string(k.name) + (incremental ? ", incremental" : ", whole text"));
      auto d = CoeditDoc::from_blamed(k.start, k.start_runs);
      ASSERT_TRUE(d.ok());
      d->set_incremental(incremental);
      crdt::Doc c(crdt::DocOptions{
          .client_id = std::nullopt, .offset_kind = crdt::OffsetKind::Utf16, .gc = true});
      ASSERT_TRUE(c.apply_update(d->state_update()).ok());
      const crdt::StateVector sv = c.state_vector();
      {
        crdt::Transaction t(c);
        crdt::Text text = c.get_text(kContentName);
        for (const auto& [at, n, ins] : k.edits) {
          if (n > 0) {
            ASSERT_TRUE(text.remove_range(t, at, n).ok());
          }
          if (!ins.empty()) {
            ASSERT_TRUE(text.insert(t, at, ins).ok());
          }
        }
      }
      ASSERT_TRUE(
          d->apply_update_as(WriteCtx{2, std::nullopt, std::nullopt}, c.encode_state_as_update(sv))
              .ok());
      EXPECT_EQ(d->text(), k.want_text);
      EXPECT_EQ(runs(*d), k.want);
    }
  }
}

// Select all and paste: the deleted and the pasted text are compared within a bound on the work,
// so a long paste is the sender's however much of it a full comparison would pair with the old
// text (of the same two letters here), and the text the update kept keeps its stamp.
TEST(ApplyUpdateAsTest, ALongPasteOverALongTextIsTheSenders) {
  std::mt19937 rng(3);
  auto letters = [&](std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += "ab"[rng() % 2];
    return s;
  };
  const std::string old_text = letters(20000);
  const std::string pasted = "c" + letters(19998) + "c";
  for (const bool incremental : {true, false}) {
    SCOPED_TRACE(incremental ? "incremental" : "whole text");
    auto d = CoeditDoc::from_blamed("<" + old_text + ">",
                                    std::vector<AuthorSpan>{{1, 0, 1}, {5, 8, 20000}, {1, 0, 1}});
    ASSERT_TRUE(d.ok());
    d->set_incremental(incremental);
    Client c(*d);
    c.remove(1, 20000);
    c.insert(1, pasted);
    ASSERT_TRUE(d->apply_update_as(kAlice, c.update()).ok());
    EXPECT_EQ(d->text(), "<" + pasted + ">");
    EXPECT_EQ(runs(*d), (std::vector<AuthorSpan>{{1, 0, 1}, {3, 0, 20000}, {1, 0, 1}}));
  }
}

// Typing over a selection deletes a character and inserts text in one update. Far from the start
// of a text of many items, that update is attributed from the stretch it changed, as plain typing
// is, never by reading the whole text again; the stamps come out as the whole-text road makes them.
TEST(ApplyUpdateAsTest, TypingOverASelectionReadsOnlyTheStretchItChanged) {
  CoeditDoc d;
  Client c(d);
  for (int i = 0; i < 3000; ++i)  // each letter in front of the last: one item each
    c.insert(0, "a", stamp("3,0"));
  ASSERT_TRUE(d.apply_update_as(kAlice, c.update()).ok());
  for (const std::uint64_t at : {2900, 1500, 40}) {
    SCOPED_TRACE(at);
    const std::uint64_t scans = d.whole_text_scans();
    {
      crdt::Transaction t(c.doc);
      ASSERT_TRUE(c.text().remove_range(t, at, 1).ok());
      ASSERT_TRUE(c.text().insert(t, at, "XY").ok());
    }
    ASSERT_TRUE(d.apply_update_as(kBob, c.update()).ok());
    EXPECT_EQ(d.whole_text_scans(), scans);
    c.receive(d.state_update());
  }
  EXPECT_EQ(d.text(), std::string(40, 'a') + "XY" + std::string(1459, 'a') + "XY" +
                          std::string(1399, 'a') + "XY" + std::string(99, 'a'));
  EXPECT_EQ(
      runs(d),
      (std::vector<AuthorSpan>{
          {3, 0, 40}, {5, 8, 2}, {3, 0, 1459}, {5, 8, 2}, {3, 0, 1399}, {5, 8, 2}, {3, 0, 99}}));
}

// An agent writing through the host while people type: the host's inserts and removals keep the
// stamped text the attribution reads from, so a client's keystroke after them is attributed from
// the stretch it changed, not by reading the whole text again. Inserts land past embeds at their
// offset and removals leave embeds where they are, as a scan reads them; the stamps, replies and
// state come out as the whole-text road makes them.
TEST(ApplyUpdateAsTest, HostEditsBetweenKeystrokesKeepTheStretchAttribution) {
  CoeditDoc fast;
  Client c(fast);
  for (int i = 0; i < 3000; ++i)  // each letter in front of the last: one item each
    c.insert(0, i % 7 ? "a" : "é", stamp("3,0"));
  {
    crdt::Transaction t(c.doc);
    ASSERT_TRUE(c.text().insert_embed(t, 1001, crdt::Any::string("img")).ok());
  }
  const crdt::Bytes first = c.update();
  CoeditDoc whole;
  whole.set_incremental(false);
  for (CoeditDoc* d : {&fast, &whole}) {
    d->doc().set_client_id(4242);
    ASSERT_TRUE(d->apply_update_as(kAlice, first).ok());
  }
  c.receive(fast.state_update());
  // The byte offset the embed sits at.
  std::uint64_t embed_byte = 0;
  for (const crdt::DeltaOp& op : fast.doc().get_text(kContentName).delta(true)) {
    if (op.kind != crdt::DeltaOp::Kind::Text) break;
    embed_byte += op.text.size();
  }
  struct HostEdit {
    bool insert;
    std::uint64_t at;
    std::uint64_t len;  // of a removal
  };
  const HostEdit edits[] = {{true, 2000, 0}, {true, embed_byte, 0},
                            {false, 10, 6},  {false, embed_byte - 2, 4},
                            {true, 0, 0},    {true, 3, 0}};
  std::uint64_t at = 2900;
  for (const HostEdit& e : edits) {
    SCOPED_TRACE(e.at);
    for (CoeditDoc* d : {&fast, &whole}) {
      if (e.insert)
        ASSERT_TRUE(d->insert(kBob, std::uint32_t(e.at), "Hé").ok());
      else
        ASSERT_TRUE(d->remove(std::uint32_t(e.at), std::uint32_t(e.len)).ok());
    }
    c.receive(fast.state_update());
    // A keystroke far from the host's edit.
    at = (at + 1777) % c.text().length();
    {
      crdt::Transaction t(c.doc);
      while (!c.text().insert(t, at, "k").ok())  // inside a character: the one before
        --at;
    }
    const crdt::Bytes u = crdt::encode_sync_message(crdt::SyncMessage::update(c.update()));
    const std::uint64_t scans = fast.whole_text_scans();
    auto a = fast.handle_sync(kAlice, u);
    auto b = whole.handle_sync(kAlice, u);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(fast.whole_text_scans(), scans);
    EXPECT_EQ(a->reply, b->reply);
    EXPECT_EQ(a->broadcast, b->broadcast);
    c.receive(fast.state_update());
  }
  EXPECT_EQ(fast.text(), whole.text());
  EXPECT_EQ(runs(fast), runs(whole));
  EXPECT_EQ(fast.state_update(), whole.state_update());
}

// Two workers serve one document, each taking in what the other attributed: a keystroke a
// worker's own client sends after a relayed frame is attributed from its stretch, not by reading
// the whole text again, and comes out as the whole-text road makes it.
TEST(ApplyUpdateAsTest, RelayedFramesBetweenKeystrokesKeepTheStretchAttribution) {
  CoeditDoc seed;
  Client c(seed);
  for (int i = 0; i < 3000; ++i)  // each letter in front of the last: one item each
    c.insert(0, i % 7 ? "a" : "é", stamp("3,0"));
  const crdt::Bytes state = c.doc.encode_state_as_update();
  CoeditDoc other = CoeditDoc::load(state).value();
  CoeditDoc fast = CoeditDoc::load(state).value();
  CoeditDoc whole = CoeditDoc::load(state).value();
  whole.set_incremental(false);
  other.doc().set_client_id(4241);
  fast.doc().set_client_id(4242);
  whole.doc().set_client_id(4242);
  c.mark();
  std::uint64_t at = 100;
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(k);
    at = (at + 1777) % c.text().length();
    {
      crdt::Transaction t(c.doc);
      if (k % 3 == 2) {
        while (!c.text().remove_range(t, at, 2).ok())  // inside a character: the one before
          --at;
      } else {
        while (!c.text().insert(t, at, k % 4 ? "k" : "ké").ok())
          --at;
      }
    }
    const crdt::Bytes u = crdt::encode_sync_message(crdt::SyncMessage::update(c.update()));
    if (k % 2 == 0) {
      // Through the other worker, relayed.
      auto r = other.handle_sync(kBob, u);
      ASSERT_TRUE(r.ok());
      ASSERT_TRUE(fast.apply_relayed(r->broadcast).ok());
      ASSERT_TRUE(whole.apply_relayed(r->broadcast).ok());
      c.receive(other.state_update());
      continue;
    }
    const std::uint64_t scans = fast.whole_text_scans();
    auto a = fast.handle_sync(kAlice, u);
    auto b = whole.handle_sync(kAlice, u);
    ASSERT_TRUE(a.ok() && b.ok());
    if (k > 1) {
      EXPECT_EQ(fast.whole_text_scans(), scans);
    }
    EXPECT_EQ(a->reply, b->reply);
    EXPECT_EQ(a->broadcast, b->broadcast);
    ASSERT_TRUE(other.apply_relayed(a->broadcast).ok());
    c.receive(fast.state_update());
  }
  EXPECT_EQ(fast.text(), whole.text());
  EXPECT_EQ(fast.text(), other.text());
  EXPECT_EQ(runs(fast), runs(whole));
  EXPECT_EQ(fast.state_update(), whole.state_update());
}

// A client that moved to a worker the relay has not caught up with edits text that worker has
// not seen yet: the worker holds the edit until a relayed frame brings the text, and neither that
// frame nor the client's step 2 (which finds it done) carries the edit. Every worker and every
// client must still end with it.
TEST(ApplyUpdateAsTest, AnEditHeldUntilARelayedFrameReachesEveryone) {
  struct Case {
    const char* name;
    bool deletes;  // or types after the text
    const char* want;
  };
  for (const Case& k : {Case{"deletes", true, "ac!"}, Case{"types", false, "abZc!"}}) {
    SCOPED_TRACE(k.name);
    CoeditDoc a, b;
    Client x(a), mover(a), stayer(b);
    x.insert(0, "abc");
    auto typed =
        a.handle_sync(kAlice, crdt::encode_sync_message(crdt::SyncMessage::update(x.update())));
    ASSERT_TRUE(typed.ok());
    for (Client* c : {&x, &mover})
      c->receive(crdt::decode_sync_messages(typed->broadcast).value()[0].payload);
    // On b, before the relay brings "abc": the keystroke's update carries its own edit alone.
    crdt::Bytes edit;
    if (k.deletes) {
      mover.remove(1, 1);
      crdt::DeleteSet gone;
      gone.add(x.doc.client_id(), 1, 1);
      crdt::Encoder enc;
      crdt::write_update(enc, {}, gone);
      edit = enc.take();
    } else {
      mover.insert(2, "Z");
      edit = mover.update();
    }
    auto held = b.handle_sync(kBob, crdt::encode_sync_message(crdt::SyncMessage::update(edit)));
    ASSERT_TRUE(held.ok());
    std::vector<crdt::Bytes> from_b{held->broadcast};
    ASSERT_TRUE(b.apply_relayed(typed->broadcast).ok());
    stayer.receive(crdt::decode_sync_messages(typed->broadcast).value()[0].payload);
    // The mover's step 2 answering b's step 1, then a keystroke of the client that stayed on b.
    auto step2 =
        b.handle_sync(kBob, crdt::encode_sync_message(crdt::SyncMessage::step2(
                                mover.doc.encode_state_as_update(b.doc().state_vector()))));
    ASSERT_TRUE(step2.ok());
    from_b.push_back(step2->broadcast);
    stayer.insert(stayer.text().length(), "!");
    auto key = b.handle_sync(kAlice,
                             crdt::encode_sync_message(crdt::SyncMessage::update(stayer.update())));
    ASSERT_TRUE(key.ok());
    from_b.push_back(key->broadcast);
    for (const crdt::Bytes& frame : from_b) {
      if (frame.empty()) continue;
      ASSERT_TRUE(a.apply_relayed(frame).ok());
      const std::vector<crdt::SyncMessage> messages = crdt::decode_sync_messages(frame).value();
      for (Client* c : {&x, &mover, &stayer})
        for (const crdt::SyncMessage& m : messages)
          c->receive(m.payload);
    }
    EXPECT_EQ(b.text(), k.want);
    EXPECT_EQ(a.text(), b.text());
    for (Client* c : {&x, &mover, &stayer}) {
      EXPECT_FALSE(c->doc.has_pending()) << c->doc.client_id();
      EXPECT_EQ(c->text().to_string(), b.text()) << c->doc.client_id();
    }
  }
}

TEST(ReconcileTest, KeepsSharedStampsAndStampsInsertedText) {
  auto d = CoeditDoc::from_blamed("abcd", std::vector<AuthorSpan>{{1, 0, 4}});
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(
      d->reconcile_with("abXcd", std::vector<AuthorSpan>{{1, 0, 2}, {7, 3, 1}, {1, 0, 2}}).ok());
  EXPECT_EQ(runs(*d), (std::vector<AuthorSpan>{{1, 0, 2}, {7, 3, 1}, {1, 0, 2}}));
  // Same text: nothing changes, even where the spans disagree.
  const crdt::Bytes sv = d->state_vector();
  ASSERT_TRUE(d->reconcile_with("abXcd", std::vector<AuthorSpan>{{9, 0, 5}}).ok());
  EXPECT_EQ(d->state_vector(), sv);
  // Deletions, multi-byte insertions split by author, and spans that run out.
  ASSERT_TRUE(d->reconcile_with("a\xC3\xA9\xF0\x9F\x98\x80"
                                "d!",
                                std::vector<AuthorSpan>{{1, 0, 1}, {2, 0, 2}, {4, 0, 5}})
                  .ok());
  EXPECT_EQ(d->text(),
            "a\xC3\xA9\xF0\x9F\x98\x80"
            "d!");
  auto got = runs(*d);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], (AuthorSpan{1, 0, 1}));
  EXPECT_EQ(got[1], (AuthorSpan{2, 0, 2}));
  EXPECT_EQ(got[2], (AuthorSpan{4, 0, 4}));
}

// What the text holds besides characters (an embedded value, values a peer pushed into it) takes
// index units but no bytes: an outside write edits the characters it changed, wherever they sit
// among those, and keeps the rest.
TEST(ReconcileTest, EditsTheCharactersBesideEmbeddedValues) {
  const std::function<void(crdt::Transaction&, crdt::Text)> odd[] = {
      [](crdt::Transaction& t, crdt::Text text) {
        ASSERT_TRUE(text.insert_embed(t, 2, crdt::Any::string("img")).ok());
      },
      [](crdt::Transaction& t, crdt::Text text) {
        ASSERT_TRUE(crdt::Array(text.raw())
                        .insert(t, 2, {crdt::Any::number(1), crdt::Any::number(2)})
                        .ok());
      },
  };
  for (const auto& put : odd) {
    for (const std::string target : {"heo", "hellX", "hXllo", "heXYo!"}) {
      SCOPED_TRACE(target);
      CoeditDoc d;
      ASSERT_TRUE(d.insert(kAlice, 0, "hello").ok());
      Client c(d);
      {
        crdt::Transaction t(c.doc);
        put(t, c.text());
      }
      ASSERT_TRUE(d.apply_update_as(kBob, c.update()).ok());
      const std::uint64_t units = Client(d).text().length() - 5;
      ASSERT_TRUE(d.reconcile_with(target, std::vector<AuthorSpan>{{7, 0, target.size()}}).ok());
      EXPECT_EQ(d.text(), target);
      EXPECT_EQ(Client(d).text().length(), target.size() + units);
    }
  }
}

// The run list of per-byte authors (actor, session 0).
std::vector<AuthorSpan> spans_of_authors(const std::vector<std::int64_t>& authors) {
  std::vector<AuthorSpan> out;
  for (std::int64_t a : authors) {
    if (!out.empty() && out.back().actor == a)
      ++out.back().len;
    else
      out.push_back({a, 0, 1});
  }
  return out;
}

// Text written outside the session that differs everywhere between common ends: past the bound
// on the difference's work the ends keep their stamps and the rest is the writer's, as the target
// spans say, not pieces of it matched with the old text's characters.
TEST(ReconcileTest, AWriteThatDiffersEverywhereKeepsTheEndsAndTakesTheRest) {
  std::mt19937 rng(3);
  auto letters = [&](char edge, std::size_t n) {
    std::string s(n, edge);
    for (std::size_t i = 1; i + 1 < n; ++i)
      s[i] = "abcdefghij klmnop"[rng() % 17];
    return s;
  };
  const std::string head = "# Title\n", tail = "\nThe end.\n";
  const std::string old_mid = letters('x', 6000), new_mid = letters('y', 6000);
  std::vector<AuthorSpan> old_spans{{1, 0, head.size()}};
  for (std::size_t at = 0; at < old_mid.size(); at += 50)
    old_spans.push_back({at % 100 == 0 ? 2 : 3, 0, 50});
  old_spans.push_back({1, 0, tail.size()});
  auto d = CoeditDoc::from_blamed(head + old_mid + tail, old_spans);
  ASSERT_TRUE(d.ok());
  ASSERT_TRUE(d->reconcile_with(head + new_mid + tail,
                                std::vector<AuthorSpan>{
                                    {9, 0, head.size() + 3000}, {8, 4, 3000}, {9, 0, tail.size()}})
                  .ok());
  EXPECT_EQ(d->text(), head + new_mid + tail);
  EXPECT_EQ(runs(*d), (std::vector<AuthorSpan>{
                          {1, 0, head.size()}, {9, 0, 3000}, {8, 4, 3000}, {1, 0, tail.size()}}));
}

// Ordinary outside edits of a larger file are found exactly: only what the writer changed is
// theirs, everything around it keeps its author. One place (a line added) or two far apart (a
// words replaced besides) are one shortest difference; words replaced in a hundred places are too
// much for that, and the lines both versions keep anchor the comparison of the lines between them.
// A character's author is that of the span it starts in, even where the span ends inside it.
TEST(ReconcileTest, OrdinaryEditsKeepTheAttributionAroundThem) {
  static const char* words[] = {"the ",   "shared ", "document ", "keeps ", "who ",
                                "wrote ", "every ",  "run ",      "of ",    "text\n"};
  std::mt19937 rng(8);
  std::string text;
  while (text.size() < 100'000)
    text += words[rng() % 10];
  text.resize(100'000);
  std::vector<std::int64_t> original(text.size());
  for (std::size_t i = 0; i < text.size(); ++i)
    original[i] = 1 + std::int64_t(i / 20'000);

  for (const std::size_t places : {2, 100}) {
    // Replacements (from the end, so the offsets hold): 40 bytes at 70,000, then every 550 bytes
    // below it as many more as asked; then a line at 10,000.
    std::string target = text;
    std::vector<std::int64_t> authors = original;
    for (std::size_t i = 0; i + 1 < places; ++i) {
      const std::size_t at = 70'000 - 550 * i;
      target.replace(at, 40, "QQQQ");
      authors.erase(authors.begin() + std::ptrdiff_t(at),
                    authors.begin() + std::ptrdiff_t(at + 40));
      authors.insert(authors.begin() + std::ptrdiff_t(at), 4, 9);
    }
    target.insert(10'000, "ZZZ\n");
    authors.insert(authors.begin() + 10'000, 4, 9);
    auto d = CoeditDoc::from_blamed(text, spans_of_authors(original));
    ASSERT_TRUE(d.ok());
    ASSERT_TRUE(d->reconcile_with(target, std::vector<AuthorSpan>{{9, 0, target.size()}}).ok());
    EXPECT_EQ(d->text(), target);
    EXPECT_EQ(runs(*d), spans_of_authors(authors)) << places;
  }

  auto e = CoeditDoc::from_blamed("ab", std::vector<AuthorSpan>{{1, 0, 2}});
  ASSERT_TRUE(e.ok());
  ASSERT_TRUE(e->reconcile_with("a\xC3\xA9\xC3\xA8"
                                "b",
                                std::vector<AuthorSpan>{{1, 0, 2}, {4, 0, 2}, {5, 0, 2}})
                  .ok());
  EXPECT_EQ(runs(*e), (std::vector<AuthorSpan>{{1, 0, 3}, {4, 0, 2}, {1, 0, 1}}));
}

}  // namespace
}  // namespace vantrel::coedit
