// Edits the host makes on the server's documents: byte offsets into the text as text() spells it
// (an embed or values a yjs client put into the text count no bytes), and the stored-state budget
// that host edits and the merges of checkpoints meet as client updates do, over each metadata
// store (a SQLite file, a PostgreSQL database).
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/coedit_tree.h"
#include "coedit/peer_room.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "coedit/workspace.h"
#include "testing/engine_fixture.h"

namespace vantrel::coedit {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::TempDir;
using Room = testing::Room<CoeditDoc>;
using testing::json;

const WriteCtx kAlice{3, std::nullopt, std::nullopt};
const WriteCtx kBob{5, 8, std::nullopt};

// The text with "[*]" where an embed or a run of values sits.
std::string shown(CoeditDoc& d) {
  std::string out;
  for (const crdt::DeltaOp& op : d.doc().get_text(kContentName).delta(true))
    out += op.kind == crdt::DeltaOp::Kind::Text ? op.text : "[*]";
  return out;
}

std::string refusal(const Result<void>& r) {
  return r.ok() ? "ok" : r.error().text();
}

class HostEditsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
  }
  crdt::testing::NodePeer peer_;
};

// The host's insert walks from the last character before its place with the attributes in force
// there: the document it leaves must be the one the text's own insert at that index leaves, over
// texts of formats (several keys, forged and null stamps), embeds, deletions and multi-byte
// letters.
TEST(HostInsertTest, LeavesTheStateTheTextsOwnInsertLeaves) {
  const char* const pieces[] = {"a", "é", "😀", "xy", "\n"};
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    crdt::Doc editor(crdt::DocOptions{.client_id = 50, .offset_kind = crdt::OffsetKind::Utf8});
    crdt::Text et = editor.get_text(kContentName);
    for (int i = 0; i < 300; ++i) {
      crdt::Transaction txn(editor);
      const std::uint64_t len = et.length();
      const std::uint64_t at = len == 0 ? 0 : rng() % (len + 1);
      const std::uint32_t r = rng() % 100;
      const std::string piece = pieces[rng() % std::size(pieces)];
      if (r < 40) {
        (void)et.insert(txn, at, piece);
      } else if (r < 55) {
        const crdt::Any v = r < 48   ? crdt::Any::string("9,9")
                            : r < 51 ? crdt::Any::null()
                                     : crdt::Any::number(4);
        (void)et.insert(txn, at, piece, {{std::string(kAuthorKey), v}});
      } else if (r < 70) {
        (void)et.remove_range(txn, at, std::min<std::uint64_t>(1 + rng() % 3, len - at));
      } else if (r < 90) {
        const std::string key = r < 80 ? "bold" : r < 85 ? "i" : std::string(kAuthorKey);
        const crdt::Any v = r % 3 == 0 ? crdt::Any::null() : crdt::Any::boolean(true);
        (void)et.format(txn, at, std::min<std::uint64_t>(1 + rng() % 8, len - at), {{key, v}});
      } else {
        (void)et.insert_embed(txn, at, crdt::Any::string("img"));
      }
    }
    const crdt::Bytes state = editor.encode_state_as_update();
    CoeditDoc host = CoeditDoc::load(state).value();
    host.doc().set_client_id(77);
    crdt::Doc plain(crdt::DocOptions{.client_id = 77, .offset_kind = crdt::OffsetKind::Utf8});
    ASSERT_TRUE(plain.apply_update(state).ok());
    crdt::Text pt = plain.get_text(kContentName);
    for (int i = 0; i < 40; ++i) {
      // A byte offset on a character boundary, and the index the text's chunks map it to.
      const std::string text = host.text();
      std::uint64_t pos = rng() % (text.size() + 1);
      while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
      std::uint64_t bytes = 0, units = 0;
      std::optional<std::uint64_t> index;
      for (const crdt::DeltaOp& op : pt.delta(true)) {
        if (op.kind != crdt::DeltaOp::Kind::Text) {
          units += op.units;
          continue;
        }
        if (pos < bytes + op.text.size()) {
          index = units + (pos - bytes);
          break;
        }
        bytes += op.text.size();
        units += op.text.size();
      }
      const WriteCtx& ctx = i % 2 ? kAlice : kBob;
      ASSERT_TRUE(host.insert(ctx, std::uint32_t(pos), pieces[i % std::size(pieces)]).ok());
      {
        crdt::Transaction txn(plain);
        ASSERT_TRUE(
            pt.insert(txn, index.value_or(units), pieces[i % std::size(pieces)], author_attrs(ctx))
                .ok());
      }
      ASSERT_EQ(host.state_update(), plain.encode_state_as_update()) << "insert " << i;
    }
  }
}

// A byte offset on a character boundary of `text`, at random.
std::uint64_t boundary(const std::string& text, std::mt19937& rng) {
  std::uint64_t pos = rng() % (text.size() + 1);
  while (pos > 0 && pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
    --pos;
  return pos;
}

// The index the text's chunks map byte `pos` to (as the host's offsets read).
std::uint64_t index_of_byte(const crdt::Text& t, std::uint64_t pos) {
  std::uint64_t bytes = 0, units = 0;
  for (const crdt::DeltaOp& op : t.delta(true)) {
    if (op.kind != crdt::DeltaOp::Kind::Text) {
      units += op.units;
      continue;
    }
    if (pos < bytes + op.text.size()) return units + (pos - bytes);
    bytes += op.text.size();
    units += op.text.size();
  }
  return units;
}

// In a long text a host insert or removal finds its place from a mark a few dozen characters
// before it, not from the text's start, wherever it lands, in a text stamped a character at a
// time and in one of no formats.
TEST(HostInsertTest, InsertsAndRemovesFindTheirPlaceFromAMarkNearIt) {
  constexpr std::uint64_t kChars = 50'000;
  std::string letters;
  std::vector<AuthorSpan> spans;
  for (std::uint64_t i = 0; i < kChars; ++i) {
    letters += char('a' + i % 26);
    spans.push_back({std::int64_t(3 + i % 2), 0, 1});
  }
  crdt::Doc plain(crdt::DocOptions{.client_id = 1, .offset_kind = crdt::OffsetKind::Utf8});
  {
    crdt::Text t = plain.get_text(kContentName);
    for (std::uint64_t i = 0; i < kChars; ++i) {
      plain.set_client_id(1 + i % 2);
      crdt::Transaction txn(plain);
      ASSERT_TRUE(t.insert(txn, i, letters.substr(i, 1)).ok());
    }
  }
  struct Case {
    const char* name;
    CoeditDoc doc;
  };
  Case cases[] = {{"stamped", CoeditDoc::from_blamed(letters, spans).value()},
                  {"no formats", CoeditDoc::load(plain.encode_state_as_update()).value()}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(5);
    std::string model = letters;
    for (int i = 0; i < 60; ++i) {
      const std::uint64_t pos = i % 3 == 0 ? model.size() : rng() % (model.size() + 1);
      ASSERT_TRUE(c.doc.insert(i % 2 ? kAlice : kBob, std::uint32_t(pos), "xy").ok());
      model.insert(pos, "xy");
      // The first edits walk the text until their walks add up to eight whole texts' items (a
      // dozen of them here); the next reads it once and marks it.
      if (i > 12) {
        EXPECT_LE(c.doc.place_items_walked(), 200u) << "insert " << i << " at " << pos;
      }
      const std::uint64_t at = i % 3 == 1 ? model.size() - 3 : rng() % (model.size() - 3);
      const std::uint64_t len = i % 4;
      ASSERT_TRUE(c.doc.remove(std::uint32_t(at), std::uint32_t(len)).ok());
      model.erase(at, len);
      if (i > 12) {
        EXPECT_LE(c.doc.place_items_walked(), 200u) << "removal " << i << " at " << at;
      }
    }
    EXPECT_EQ(c.doc.text(), model);
    EXPECT_EQ(c.doc.whole_text_scans(), 1u);
  }
}

// Host inserts near the start of a long text that is not kept (an open) walk a few dozen items
// each: reading the whole text to keep it would cost more than all of them together, so it is
// not read. Inserts that walk far read it once their walks add up to a few whole texts.
TEST(HostInsertTest, ReadsTheTextWholeOnlyOnceItsWalksCostAsMuch) {
  constexpr std::uint64_t kChars = 20'000;
  std::string letters;
  std::vector<AuthorSpan> spans;
  for (std::uint64_t i = 0; i < kChars; ++i) {
    letters += char('a' + i % 26);
    spans.push_back({std::int64_t(3 + i % 2), 0, 1});
  }
  CoeditDoc doc = CoeditDoc::from_blamed(letters, spans).value();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(doc.insert(kAlice, std::uint32_t(i % 40), "h").ok());
    EXPECT_LE(doc.place_items_walked(), 200u);
  }
  EXPECT_EQ(doc.whole_text_scans(), 0u);
  std::uint64_t size = kChars + 100;
  for (int i = 0; i < 40; ++i, ++size)
    ASSERT_TRUE(doc.insert(kBob, std::uint32_t(size), "e").ok());
  EXPECT_EQ(doc.whole_text_scans(), 1u);
  EXPECT_LE(doc.place_items_walked(), 200u);
}

// The stretches of index units that bytes [pos, end) of the text's chunks lie in, ascending (an
// embed between them stays).
std::vector<std::pair<std::uint64_t, std::uint64_t>> unit_ranges(const crdt::Text& t,
                                                                 std::uint64_t pos,
                                                                 std::uint64_t end) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  std::uint64_t bytes = 0, units = 0;
  for (const crdt::DeltaOp& op : t.delta(true)) {
    if (op.kind != crdt::DeltaOp::Kind::Text) {
      units += op.units;
      continue;
    }
    const std::uint64_t a = std::max(pos, bytes), b = std::min(end, bytes + op.text.size());
    if (a < b) {
      if (!out.empty() && out.back().first + out.back().second == units + (a - bytes))
        out.back().second += b - a;
      else
        out.emplace_back(units + (a - bytes), b - a);
    }
    bytes += op.text.size();
    units += op.text.size();
  }
  return out;
}

// The host removes bytes [pos, end) of its text: that must leave the text without them and the
// state the text's own removal of the stretches they lie in leaves (a plain document recomputes
// it from the state before).
void remove_as_plain_removals_do(CoeditDoc& host, std::uint64_t pos, std::uint64_t end) {
  const std::string text = host.text();
  crdt::Doc plain(
      crdt::DocOptions{.client_id = host.doc().client_id(), .offset_kind = crdt::OffsetKind::Utf8});
  ASSERT_TRUE(plain.apply_update(host.state_update()).ok());
  crdt::Text pt = plain.get_text(kContentName);
  const auto ranges = unit_ranges(pt, pos, end);
  ASSERT_TRUE(host.remove(std::uint32_t(pos), std::uint32_t(end - pos)).ok());
  {
    crdt::Transaction txn(plain);
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
      ASSERT_TRUE(pt.remove_range(txn, it->first, it->second).ok());
  }
  ASSERT_EQ(host.text(), text.substr(0, pos) + text.substr(end));
  ASSERT_EQ(host.state_update(), plain.encode_state_as_update());
}

// Host inserts and removals among yjs clients' typing, deleting, formatting and embeds: each
// leaves the state the text's own insert at that index, or its own removal of those stretches,
// leaves (a plain document recomputes it from the state before), whether the kept text's marks
// found its place or a walk did; the clients, synced again, read what the host reads.
TEST_F(HostEditsTest, InsertsAndRemovesAmongClientsEditsLeaveWhatPlainOnesLeave) {
  enum class Formats { None, Stamps, AnyKey };
  struct Case {
    std::uint32_t seed;
    Formats formats;
  };
  const char* const pieces[] = {"a", "\xC3\xA9", "xy", "\n", "line\n"};
  for (const Case c :
       {Case{1, Formats::None}, Case{2, Formats::Stamps}, Case{3, Formats::Stamps},
        Case{4, Formats::Stamps}, Case{5, Formats::AnyKey}, Case{6, Formats::AnyKey}}) {
    SCOPED_TRACE("seed " + std::to_string(c.seed));
    std::mt19937 rng(c.seed);
    CoeditDoc host;
    ASSERT_TRUE(host.insert(kAlice, 0, "the first line\nand the second\n").ok());
    Room room(peer_, host);
    const Room::Member a{"a", kBob};
    const Room::Member b{"b", WriteCtx{9, 2, std::nullopt}};
    room.join_all({a, b});
    for (int step = 0; step < 240; ++step) {
      const Room::Member& m = step % 2 ? a : b;
      const std::uint32_t r = rng() % 100;
      if (r < 45) {
        const std::uint64_t len =
            room.call({{"op", "text"}, {"id", m.id}, {"name", "content"}})["length"];
        const std::uint64_t at = rng() % (len + 1);
        const std::uint32_t k = rng() % 100;
        if (k < 45 || len == 0) {
          room.call({{"op", "insert"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"text", std::string(1 + rng() % 3, char('a' + rng() % 26))}});
        } else if (k < 70) {
          room.call(
              {{"op", "delete"},
               {"id", m.id},
               {"name", "content"},
               {"index", std::min(at, len - 1)},
               {"length", 1 + rng() % std::min<std::uint64_t>(4, len - std::min(at, len - 1))}});
        } else if (k < 90 && c.formats != Formats::None && at < len) {
          json value = k < 80 ? json("9,9") : json(nullptr);
          std::string key(kAuthorKey);
          if (c.formats == Formats::AnyKey) {
            if (k % 3 == 0) key = "bold";
            if (k % 4 == 0) value = 4;
          }
          room.call({{"op", "format"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"length", 1 + rng() % std::min<std::uint64_t>(6, len - at)},
                     {"attrs", {{key, value}}}});
        } else {
          room.call({{"op", "insert_embed"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"value", {{"img", "x"}}}});
        }
        room.push(m);
      } else if (r < 78) {
        const std::string text = host.text();
        const std::uint64_t pos = boundary(text, rng);
        const std::string piece = pieces[rng() % std::size(pieces)];
        const WriteCtx& ctx = r % 2 ? kAlice : kBob;
        // A client id neither holds yet (a document that receives its own id draws another).
        const std::uint64_t id = kServerClientIdFloor + 1000 + std::uint64_t(step);
        host.doc().set_client_id(id);
        crdt::Doc plain(crdt::DocOptions{.client_id = id, .offset_kind = crdt::OffsetKind::Utf8});
        ASSERT_TRUE(plain.apply_update(host.state_update()).ok());
        crdt::Text pt = plain.get_text(kContentName);
        const std::uint64_t index = index_of_byte(pt, pos);
        ASSERT_TRUE(host.insert(ctx, std::uint32_t(pos), piece).ok()) << pos;
        {
          crdt::Transaction txn(plain);
          ASSERT_TRUE(pt.insert(txn, index, piece, author_attrs(ctx)).ok());
        }
        ASSERT_EQ(host.state_update(), plain.encode_state_as_update())
            << "step " << step << " at " << pos;
      } else if (r < 94) {
        const std::string text = host.text();
        const std::uint64_t pos = boundary(text, rng);
        const std::uint64_t len = rng() % 4 == 0 ? rng() % 40 : rng() % 6;
        std::uint64_t end = std::min<std::uint64_t>(text.size(), pos + len);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
          ++end;
        SCOPED_TRACE("step " + std::to_string(step) + " removing " + std::to_string(pos) + ".." +
                     std::to_string(end));
        remove_as_plain_removals_do(host, pos, end);
        if (HasFatalFailure()) return;
      } else {
        room.reconnect(m);
        room.flush_replies();
      }
    }
    for (const Room::Member& m : {a, b}) {
      room.reconnect(m);
      room.flush_replies();
    }
    for (const Room::Member& m : {a, b})
      EXPECT_EQ(room.call({{"op", "text"}, {"id", m.id}, {"name", "content"}})["text"],
                host.text());
  }
}

// Host removals in a long text whose kept marks move with frames another worker relays (its
// clients type, delete, format, undo and embed there) and with a client of this worker: each
// leaves the state the text's own removal of those stretches leaves, a removal past the end is
// refused and changes nothing, and both workers read one text at the end.
TEST_F(HostEditsTest, RemovesInALongTextFedByAnotherWorkerLeaveWhatPlainOnesLeave) {
  const char* const host_pieces[] = {"a", "\xC3\xA9", "\xF0\x9F\x98\x80", "xy", "\n", "line\n"};
  const char* const client_pieces[] = {"q", "zz", "\xC3\xA9w", "\n"};
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    CoeditDoc host;
    for (int i = 0; i < 1500; ++i) {
      const std::string text = host.text();
      ASSERT_TRUE(host.insert(i % 3 ? kAlice : kBob, std::uint32_t(boundary(text, rng)),
                              host_pieces[rng() % std::size(host_pieces)])
                      .ok());
    }
    CoeditDoc other = CoeditDoc::load(host.state_update()).value();
    Room here(peer_, host);
    Room there(peer_, other);
    const Room::Member a{"a", kBob};
    const Room::Member b{"b", WriteCtx{9, 2, std::nullopt}};
    here.join_all({a});
    there.join_all({b});
    here.call({{"op", "undo_track"}, {"id", a.id}, {"name", "content"}});
    there.call({{"op", "undo_track"}, {"id", b.id}, {"name", "content"}});
    for (int step = 0; step < 300; ++step) {
      const Room::Member& m = step % 2 ? a : b;
      Room& room = step % 2 ? here : there;
      const std::uint32_t r = rng() % 100;
      if (r < 40) {
        const std::uint64_t len =
            room.call({{"op", "text"}, {"id", m.id}, {"name", "content"}})["length"];
        const std::uint64_t at = rng() % (len + 1);
        const std::uint32_t k = rng() % 100;
        if (k < 35 || len == 0) {
          room.call({{"op", "insert"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"text", client_pieces[rng() % std::size(client_pieces)]}});
        } else if (k < 55) {
          const std::uint64_t from = std::min(at, len - 1);
          room.call({{"op", "delete"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", from},
                     {"length", 1 + rng() % std::min<std::uint64_t>(30, len - from)}});
        } else if (k < 75 && at < len) {
          const json value = k < 62 ? json("9,9") : k < 68 ? json(nullptr) : json("3,0");
          room.call({{"op", "format"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"length", 1 + rng() % std::min<std::uint64_t>(40, len - at)},
                     {"attrs", {{std::string(kAuthorKey), value}}}});
        } else if (k < 85) {
          room.call({{"op", k < 80 ? "undo" : "redo"}, {"id", m.id}});
        } else {
          room.call({{"op", "insert_embed"},
                     {"id", m.id},
                     {"name", "content"},
                     {"index", at},
                     {"value", {{"img", "x"}}}});
        }
        const CoeditSyncReply sent = room.push(m);
        if (sent.broadcast.empty()) continue;
        if (&room == &here) {
          ASSERT_TRUE(other.apply_relayed(sent.broadcast).ok());
        } else {
          Result<crdt::Bytes> repair = host.apply_relayed(sent.broadcast);
          ASSERT_TRUE(repair.ok()) << repair.error().text();
          if (!repair->empty()) {
            ASSERT_TRUE(other.apply_relayed(*repair).ok());
          }
        }
      } else if (r < 62) {
        const std::string text = host.text();
        ASSERT_TRUE(host.insert(r % 2 ? kAlice : kBob, std::uint32_t(boundary(text, rng)),
                                host_pieces[rng() % std::size(host_pieces)])
                        .ok());
      } else if (r < 93) {
        // At the end, at the start or anywhere; mostly a few characters, now and then hundreds.
        const std::string text = host.text();
        const std::uint64_t len = rng() % 12 == 0 ? rng() % 300 : rng() % 8;
        std::uint64_t pos = r < 66   ? text.size() - std::min<std::uint64_t>(text.size(), len)
                            : r < 69 ? 0
                                     : boundary(text, rng);
        while (pos > 0 && pos < text.size() &&
               (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
          --pos;
        std::uint64_t end = std::min<std::uint64_t>(text.size(), pos + len);
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
          ++end;
        SCOPED_TRACE("step " + std::to_string(step) + " removing " + std::to_string(pos) + ".." +
                     std::to_string(end));
        remove_as_plain_removals_do(host, pos, end);
        if (HasFatalFailure()) return;
        const crdt::Bytes kept = host.state_update();
        const auto size = std::uint32_t(host.text().size());
        EXPECT_EQ(refusal(host.remove(size, 1)),
                  "co-edit remove of 1 bytes at " + std::to_string(size) + ": range out of bounds");
        EXPECT_EQ(
            refusal(host.remove(size + 1, 0)),
            "co-edit remove of 0 bytes at " + std::to_string(size + 1) + ": index out of range");
        EXPECT_EQ(host.state_update(), kept);
      } else {
        ASSERT_TRUE(other
                        .apply_relayed(crdt::encode_sync_message(
                            crdt::SyncMessage::update(host.state_update())))
                        .ok());
        room.reconnect(m);
        room.flush_replies();
      }
    }
    // What each worker's clients sent there since, both ways.
    ASSERT_TRUE(host.apply_relayed(
                        crdt::encode_sync_message(crdt::SyncMessage::update(other.state_update())))
                    .ok());
    ASSERT_TRUE(other
                    .apply_relayed(
                        crdt::encode_sync_message(crdt::SyncMessage::update(host.state_update())))
                    .ok());
    EXPECT_EQ(other.text(), host.text());
  }
}

// A removal from the middle of a kept text to its end, across an embed after every letter of
// two authors' stamps: the stretches between the embeds leave what the text's own removals of
// them leave, and the embeds stay.
TEST(HostRemoveTest, AStretchAcrossManyEmbedsLeavesWhatPlainRemovalsLeave) {
  crdt::Doc editor(crdt::DocOptions{.client_id = 50, .offset_kind = crdt::OffsetKind::Utf8});
  crdt::Text et = editor.get_text(kContentName);
  {
    crdt::Transaction txn(editor);
    std::uint64_t at = 0;
    for (std::uint64_t i = 0; i < 600; ++i) {
      const std::string letter = i % 7 ? "a" : "\xC3\xA9";
      (void)et.insert(txn, at, letter, author_attrs(i % 3 ? kAlice : kBob));
      at += letter.size();
      (void)et.insert_embed(txn, at++, crdt::Any::string("img"));
    }
  }
  CoeditDoc host = CoeditDoc::load(editor.encode_state_as_update()).value();
  host.doc().set_client_id(77);
  // Removals of the last letter until the text is kept and marked.
  for (int i = 0; i < 40; ++i) {
    const std::string text = host.text();
    std::uint64_t last = text.size() - 1;
    while ((static_cast<unsigned char>(text[last]) & 0xC0) == 0x80)
      --last;
    ASSERT_TRUE(host.remove(std::uint32_t(last), std::uint32_t(text.size() - last)).ok());
  }
  crdt::Doc plain(crdt::DocOptions{.client_id = 77, .offset_kind = crdt::OffsetKind::Utf8});
  ASSERT_TRUE(plain.apply_update(host.state_update()).ok());
  crdt::Text pt = plain.get_text(kContentName);
  const std::string text = host.text();
  const auto ranges = unit_ranges(pt, 301, text.size() - 2);
  ASSERT_TRUE(host.remove(301, std::uint32_t(text.size() - 2 - 301)).ok());
  EXPECT_LE(host.place_items_walked(), 4 * text.size());
  {
    crdt::Transaction txn(plain);
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it)
      ASSERT_TRUE(pt.remove_range(txn, it->first, it->second).ok());
  }
  EXPECT_EQ(host.text(), text.substr(0, 301) + text.substr(text.size() - 2));
  EXPECT_EQ(host.state_update(), plain.encode_state_as_update());
  const std::string values = shown(host);
  std::size_t embeds = 0;
  for (std::size_t at = values.find("[*]"); at != std::string::npos;
       at = values.find("[*]", at + 1))
    ++embeds;
  EXPECT_EQ(embeds, 600u);
}

// Stamps given to stretches of a text's items (what a repair gives) leave the same state whether
// each stretch is found through the kept text or by a walk over the whole text, over texts of
// stamps (forged, null and odd values), embeds, deletions, multi-byte letters and host inserts.
TEST(GiveStampsTest, StretchesFoundThroughTheKeptTextGetWhatAWalkGives) {
  const char* const pieces[] = {"a", "\xC3\xA9", "xy", "\n"};
  const std::optional<std::string> stamps[] = {stamp_text(3, 0), stamp_text(5, 8), std::nullopt};
  for (std::uint32_t seed = 1; seed <= 16; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    crdt::Doc editor(crdt::DocOptions{.client_id = 50, .offset_kind = crdt::OffsetKind::Utf8});
    crdt::Text et = editor.get_text(kContentName);
    for (int i = 0; i < 400; ++i) {
      editor.set_client_id(50 + rng() % 3);
      crdt::Transaction txn(editor);
      const std::uint64_t len = et.length();
      const std::uint64_t at = len == 0 ? 0 : rng() % (len + 1);
      const std::uint32_t r = rng() % 100;
      const std::string piece = pieces[rng() % std::size(pieces)];
      // Values that are not a string only in the last seeds: the others are read through the
      // kept text throughout.
      const crdt::Any v = r % 4 == 0                ? crdt::Any::null()
                          : r % 4 == 1              ? crdt::Any::string(stamp_text(3, 0))
                          : r % 4 == 2 || seed < 13 ? crdt::Any::string("7,1")
                                                    : crdt::Any::number(4);
      if (r < 45) {
        (void)et.insert(txn, at, piece);
      } else if (r < 60) {
        (void)et.insert(txn, at, piece, {{std::string(kAuthorKey), v}});
      } else if (r < 75) {
        (void)et.remove_range(txn, at, std::min<std::uint64_t>(1 + rng() % 3, len - at));
      } else if (r < 95) {
        (void)et.format(txn, at, std::min<std::uint64_t>(1 + rng() % 8, len - at),
                        {{std::string(kAuthorKey), v}});
      } else {
        (void)et.insert_embed(txn, at, crdt::Any::string("img"));
      }
    }
    const crdt::Bytes state = editor.encode_state_as_update();
    CoeditDoc near = CoeditDoc::load(state).value();
    CoeditDoc walk = CoeditDoc::load(state).value();
    near.doc().set_client_id(77);
    walk.doc().set_client_id(77);
    walk.set_incremental(false);
    for (int round = 0; round < 20; ++round) {
      detail::ItemStamps given;
      for (int k = 0; k < 6; ++k) {
        const std::uint64_t client = rng() % 4 == 0 ? 77 : 50 + rng() % 3;
        const std::uint64_t held = near.doc().state(client);
        if (held == 0) continue;
        const std::uint64_t clock = rng() % held;
        given[client].push_back({clock, 1 + rng() % 12, stamps[rng() % std::size(stamps)]});
      }
      for (auto& [client, list] : given)
        std::sort(list.begin(), list.end(),
                  [](const detail::ItemStamp& x, const detail::ItemStamp& y) {
                    return x.clock < y.clock;
                  });
      ASSERT_TRUE(near.give_stamps_to(given).ok());
      ASSERT_TRUE(walk.give_stamps_to(given).ok());
      ASSERT_EQ(near.state_update(), walk.state_update()) << "round " << round;
      // A host insert between, kept by the text it mends.
      const std::string text = near.text();
      const std::uint64_t pos = boundary(text, rng);
      ASSERT_TRUE(near.insert(kAlice, std::uint32_t(pos), "h").ok());
      ASSERT_TRUE(walk.insert(kAlice, std::uint32_t(pos), "h").ok());
    }
  }
}

TEST_F(HostEditsTest, OffsetsAreBytesOfTheTextWithEmbedsAndValuesCountingNone) {
  // "abc", an embed a client put after it, then "éf" (é is two bytes).
  CoeditDoc embed;
  ASSERT_TRUE(embed
                  .insert(kAlice, 0,
                          "abc\xC3\xA9"
                          "f")
                  .ok());
  {
    Room room(peer_, embed);
    const Room::Member c{"embedder", kBob};
    room.join(c);
    room.flush_replies();
    room.call({{"op", "insert_embed"},
               {"id", c.id},
               {"name", "content"},
               {"index", 3},
               {"value", {{"img", "x"}}}});
    ASSERT_TRUE(room.push(c).content_changed);
  }
  ASSERT_EQ(shown(embed),
            "abc[*]\xC3\xA9"
            "f");
  // "abc", two values a client pushed onto "content" as a list, then "def" another typed.
  CoeditDoc values;
  ASSERT_TRUE(values.insert(kAlice, 0, "abc").ok());
  {
    Room room(peer_, values);
    const Room::Member v{"pusher", kBob};
    const Room::Member t{"typist", kBob};
    room.join_all({v, t});
    room.call({{"op", "array_push"}, {"id", v.id}, {"name", "content"}, {"values", {1, 2}}});
    room.push(v);
    room.call({{"op", "insert"}, {"id", t.id}, {"name", "content"}, {"index", 5}, {"text", "def"}});
    room.push(t);
  }
  ASSERT_EQ(shown(values), "abc[*]def");
  ASSERT_EQ(values.text(), "abcdef");

  struct Case {
    CoeditDoc* doc;
    std::function<Result<void>(CoeditDoc&)> edit;
    std::string want;  // what the document shows after, or the refusal
  };
  auto ins = [](std::uint32_t at, std::string s) {
    return [=](CoeditDoc& d) { return d.insert(kAlice, at, s); };
  };
  auto del = [](std::uint32_t at, std::uint32_t n) {
    return [=](CoeditDoc& d) { return d.remove(at, n); };
  };
  const std::string e = "\xC3\xA9";
  const std::vector<Case> cases = {
      {&embed, ins(6, "!"), "abc[*]" + e + "f!"},  // the end, as len(text().encode())
      {&embed, ins(5, "!"), "abc[*]" + e + "!f"},
      {&embed, ins(3, "!"), "abc[*]!" + e + "f"},  // where the embed sits: past it
      {&embed, ins(0, "!"), "!abc[*]" + e + "f"},
      {&embed, del(3, 2), "abc[*]f"},
      {&embed, del(2, 3), "ab[*]f"},  // across the embed, which stays
      {&embed, ins(4, "!"), "co-edit insert at 4: index is inside a UTF-8 character"},
      {&embed, ins(7, "!"), "co-edit insert at 7: index out of range"},
      {&embed, del(4, 2), "co-edit remove of 2 bytes at 4: index is inside a UTF-8 character"},
      {&embed, del(5, 2), "co-edit remove of 2 bytes at 5: range out of bounds"},
      {&embed, del(7, 0), "co-edit remove of 0 bytes at 7: index out of range"},
      {&values, ins(4, "X"), "abc[*]dXef"},
      {&values, ins(6, "!"), "abc[*]def!"},
      {&values, del(4, 2), "abc[*]d"},
      {&values, del(0, 6), "[*]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    CoeditDoc d = CoeditDoc::load(c.doc->state_update()).value();
    const crdt::Bytes before = d.state_update();
    const Result<void> r = c.edit(d);
    if (r.ok()) {
      EXPECT_EQ(shown(d), c.want);
    } else {
      EXPECT_EQ(r.error().text(), c.want);
      EXPECT_EQ(d.state_update(), before);
    }
  }
}

// The stored-state limit, lowered so that a test reaches it with a few kilobytes.
constexpr std::size_t kLimit = 64 * 1024;
const std::string kNear(60'000, 'x');
const std::string kMore(8 * 1024, 'y');

bool over_the_limit(const Result<void>& r, std::string_view what) {
  const std::string text = refusal(r);
  return text.starts_with("co-edit " + std::string(what) + " would make the document's state ") &&
         text.ends_with(" bytes, over the " + std::to_string(kLimit) +
                        "-byte limit of a stored state");
}

class HostEditBudgetTest : public ::testing::TestWithParam<MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (!peer_.available())
      GTEST_SKIP() << "reference peer unavailable: " << peer_.why_unavailable();
    meta_db = std::make_unique<MetaDb>(GetParam(), tmp.file("meta.db"));
    fs = std::make_unique<Fs>(
        meta_db->store(),
        std::make_shared<engine_testing::FaultStore>(content::ObjectContentStore::in_memory()),
        std::make_shared<ManualClock>(1'700'000'000), std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    ActorInit init;
    init.display_name = "actor";
    alice = must(fs->create_actor(init));
  }

  WriteCtx ctx() const { return WriteCtx{alice, std::nullopt, std::nullopt}; }
  std::string text_of(const std::string& path) { return std::string(must(fs->read(path)).view()); }

  crdt::testing::NodePeer peer_;
  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0;
  testing::StateLimit limit{kLimit};
};

// A document near the limit checkpoints and opens again; what would take it past the limit (a
// host's insert, a client's update, the merge of a write made outside the session) is refused
// before it applies, the document unchanged, and the next checkpoint lands.
TEST_P(HostEditBudgetTest, FlatEditsAndMergesAreJudgedBeforeTheyApply) {
  ASSERT_OK(fs->write_as(ctx(), "/f.txt", Bytes(std::string("seed\n"))));
  {
    CoeditDoc doc = must(fs->open_coedit(ctx(), "/f.txt"));
    ASSERT_OK(doc.insert(ctx(), 5, kNear));
    ASSERT_OK(fs->checkpoint_coedit(ctx(), "/f.txt", doc));
  }
  CoeditDoc doc = must(fs->open_coedit(ctx(), "/f.txt"));
  ASSERT_EQ(doc.text(), "seed\n" + kNear);
  const crdt::Bytes before = doc.state_update();

  EXPECT_TRUE(over_the_limit(doc.insert(ctx(), 5, kMore), "insert"));
  EXPECT_EQ(doc.state_update(), before);

  Room room(peer_, doc);
  // A client of a document the workspace opened writes under an actor it registered.
  ActorInit typing;
  typing.display_name = "typist";
  const Room::Member typist{"typist", WriteCtx{must(fs->create_actor(typing)), 8, std::nullopt}};
  room.join(typist);
  room.flush_replies();
  room.call(
      {{"op", "insert"}, {"id", typist.id}, {"name", "content"}, {"index", 0}, {"text", kMore}});
  const auto typed = doc.handle_sync(typist.ctx, testing::local_payload(peer_, typist.id));
  EXPECT_TRUE(over_the_limit(typed.ok() ? ok() : Result<void>(typed.error()), "update"));
  EXPECT_EQ(doc.state_update(), before);

  ASSERT_OK(fs->checkpoint_coedit(ctx(), "/f.txt", doc));

  // A write outside the session whose merge would take the state past the limit.
  const std::string written = "seed\n" + kNear + kMore;
  ASSERT_OK(fs->write_as(ctx(), "/f.txt", Bytes(written)));
  EXPECT_TRUE(over_the_limit(fs->checkpoint_coedit(ctx(), "/f.txt", doc), "merge"));
  EXPECT_EQ(doc.state_update(), before);
  EXPECT_EQ(text_of("/f.txt"), written);
  // Taking a long stretch out near the limit is taken: its text leaves the state.
  ASSERT_OK(doc.remove(5, 50'000));
}

TEST_P(HostEditBudgetTest, TreeAppendsAreJudgedBeforeTheyApply) {
  ASSERT_OK(fs->write_as(ctx(), "/t.xml", Bytes(std::string("<p>a</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(), "/t.xml", "content"));
  ASSERT_TRUE(doc.append_text(ctx(), "p", kNear).ok());
  ASSERT_OK(fs->persist_coedit_tree("/t.xml", doc));
  const crdt::Bytes before = doc.state_update();
  const Result<std::string> more = doc.append_text(ctx(), "p", kMore);
  EXPECT_TRUE(over_the_limit(more.ok() ? ok() : Result<void>(more.error()), "append"));
  EXPECT_EQ(doc.state_update(), before);
  ASSERT_OK(fs->persist_coedit_tree("/t.xml", doc));
  ASSERT_OK(fs->checkpoint_coedit_tree(ctx(), "/t.xml", doc, Bytes("<p>" + kNear + "</p>"), {}));
  EXPECT_EQ(must(fs->load_coedit_tree("/t.xml", "content")).state_update(), before);
}

// A state past the limit (the limit lowered after it was made) is refused by name before anything
// lands: the file keeps its body and no sidecar resumes.
TEST_P(HostEditBudgetTest, AStateOverTheLimitLandsNothing) {
  ASSERT_OK(fs->write_as(ctx(), "/t.xml", Bytes(std::string("<p>old</p>"))));
  CoeditTreeDoc doc = must(fs->open_coedit_tree(ctx(), "/t.xml", "content"));
  ASSERT_TRUE(doc.append_text(ctx(), "p", kNear).ok());
  const testing::StateLimit lower(kLimit / 2);
  const std::size_t state = doc.state_update().size();
  auto r = fs->checkpoint_coedit_tree(ctx(), "/t.xml", doc, Bytes(std::string("<p>a</p>")), {});
  EXPECT_EQ(refusal(r), "co-edit state of " + std::to_string(state) + " bytes is over the " +
                            std::to_string(kLimit / 2) + "-byte limit of a stored state");
  EXPECT_EQ(text_of("/t.xml"), "<p>old</p>");
  EXPECT_FALSE(must(fs->load_coedit_tree("/t.xml", "content")).resumed());
}

INSTANTIATE_TEST_SUITE_P(Stores, HostEditBudgetTest,
                         ::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                         engine_testing::meta_name);

}  // namespace
}  // namespace vantrel::coedit
