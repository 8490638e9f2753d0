// Walks from a cursor: edits made one after another along a formatted text, each walking on from
// where the last one left its cursor, make exactly what the same edits walking from the text's
// start make.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/crdt/doc.h"
#include "platform/crdt/type_ops.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {
namespace {

Attrs author(const std::string& who) {
  return {{"a", Any::string(who)}};
}

// A text of runs by three authors, with multi-byte characters, some of it deleted: formats and
// deleted items lie between many of its characters.
void seed_text(Doc& doc, uint32_t seed) {
  std::mt19937 rng(seed);
  Text t = doc.get_text("t");
  Transaction txn(doc);
  const char* pieces[] = {"ab", "é", "cde", "\xe2\x82\xac", "f\n", "gh"};
  uint64_t len = 0;
  for (int i = 0; i < 60; ++i) {
    const std::string piece = pieces[rng() % 6];
    const uint64_t at = len == 0 ? 0 : rng() % 2 ? len : 0;
    ASSERT_TRUE(t.insert(txn, at, piece, author(std::string(1, char('x' + rng() % 3)))).ok());
    len += piece.size();
  }
  // Some land inside a character and are refused: what stays deleted is what matters.
  for (int i = 0; i < 12; ++i)
    (void)t.remove_range(txn, 3 * i + 1, 1);
}

struct Edit {
  enum Kind { Remove, Stamped, Plain } kind;
  uint64_t index;
  uint64_t len = 0;  // Remove
  std::string text;  // Stamped, Plain
  std::string who;   // Stamped
};

// Ascending edits on the text as it reads after the ones before, each at a character boundary:
// removals, stamped and plain insertions, several at one place.
std::vector<Edit> edits_for(const std::string& text, uint32_t seed) {
  std::mt19937 rng(seed * 7 + 1);
  auto boundary = [&](uint64_t i) {
    return i >= text.size() || (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  };
  std::vector<Edit> out;
  uint64_t at = 0;      // in the text as it reads now
  uint64_t old_at = 0;  // in the text before the edits
  while (old_at < text.size()) {
    const uint64_t skip = rng() % 4;
    for (uint64_t i = 0; i < skip && old_at < text.size(); ++i) {
      do {
        ++old_at, ++at;
      } while (!boundary(old_at));
    }
    switch (rng() % 3) {
      case 0: {
        uint64_t end = old_at;
        for (uint64_t i = 0, n = 1 + rng() % 3; i < n && end < text.size(); ++i) {
          do {
            ++end;
          } while (!boundary(end));
        }
        if (end == old_at) break;
        out.push_back({Edit::Remove, at, end - old_at, {}, {}});
        old_at = end;
        break;
      }
      case 1: {
        const std::string s = rng() % 2 ? "Q" : "\xc3\xa0R";
        out.push_back({Edit::Stamped, at, 0, s, std::string(1, char('w' + rng() % 4))});
        at += s.size();
        break;
      }
      default:
        out.push_back({Edit::Plain, at, 0, "p", {}});
        at += 1;
        break;
    }
  }
  return out;
}

TEST(TextCursorTest, EditsWalkingOnFromTheirCursorMakeWhatWalksFromTheStartMake) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DocOptions options{.client_id = 11, .offset_kind = OffsetKind::Utf8};
    Doc base(options);
    seed_text(base, seed);
    const Bytes state = base.encode_state_as_update();
    const std::vector<Edit> edits = edits_for(base.get_text("t").to_string(), seed);

    options.client_id = 12;
    Doc from_start(options), walked(options);
    ASSERT_TRUE(from_start.apply_update(state).ok());
    ASSERT_TRUE(walked.apply_update(state).ok());
    from_start.set_client_id(12);
    walked.set_client_id(12);
    {
      Text t = from_start.get_text("t");
      Transaction txn(from_start);
      for (const Edit& e : edits) {
        Status st = e.kind == Edit::Remove    ? t.remove_range(txn, e.index, e.len)
                    : e.kind == Edit::Stamped ? t.insert(txn, e.index, e.text, author(e.who))
                                              : t.insert(txn, e.index, e.text);
        ASSERT_TRUE(st.ok()) << st.message();
      }
    }
    {
      Text t = walked.get_text("t");
      Transaction txn(walked);
      Text::Cursor cursor;
      for (const Edit& e : edits) {
        Status st;
        if (e.kind == Edit::Remove) {
          st = t.remove_from(txn, cursor, e.index, e.len);
        } else if (e.kind == Edit::Stamped) {
          Text::Cursor from = cursor;
          st = t.insert_from(txn, from, e.index, e.text, author(e.who), &cursor);
        } else {
          st = t.insert_placed_from(txn, cursor, e.index, e.text, nullptr);
        }
        ASSERT_TRUE(st.ok()) << st.message();
      }
    }
    EXPECT_EQ(walked.get_text("t").to_string(), from_start.get_text("t").to_string());
    EXPECT_EQ(walked.encode_state_as_update(), from_start.encode_state_as_update());
  }
}

TEST(TextCursorTest, ARemovalRefusesWhatARemovalFromTheStartRefuses) {
  Doc doc(DocOptions{.client_id = 3, .offset_kind = OffsetKind::Utf8});
  Text t = doc.get_text("t");
  Transaction txn(doc);
  ASSERT_TRUE(t.insert(txn, 0, "a\xc3\xa9z", author("x")).ok());  // "aéz": é is bytes 1-2
  struct Case {
    uint64_t cursor_at, index, len;
    const char* error;
  } cases[] = {
      {0, 2, 1, "index is inside a UTF-8 character"},
      {0, 1, 1, "index is inside a UTF-8 character"},
      {0, 3, 2, "range out of bounds"},
      {3, 1, 1, "remove cursor past the range"},
  };
  for (const Case& c : cases) {
    Text::Cursor cursor{nullptr, c.cursor_at, {}};
    Status st = t.remove_from(txn, cursor, c.index, c.len);
    EXPECT_EQ(st.message(), c.error) << c.index << "+" << c.len;
  }
  EXPECT_EQ(t.to_string(), "a\xc3\xa9z");
}

// Texts typed by three replicas in rounds, exchanging updates between them: characters of 1 to 4
// bytes, embeds, formats and removals, so the list holds items of several clients, formats and
// deleted items between characters and behind the last one. Some seeds never format, so the
// text keeps its search marker.
void typed_by_three(Doc& merged, uint32_t seed) {
  std::mt19937 rng(seed);
  const bool formats = seed % 3 != 0;
  const char* chars[] = {"a", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"};
  std::vector<std::unique_ptr<Doc>> docs;
  for (uint64_t c = 1; c <= 3; ++c)
    docs.push_back(
        std::make_unique<Doc>(DocOptions{.client_id = c, .offset_kind = OffsetKind::Utf8}));
  for (int round = 0; round < 6; ++round) {
    for (auto& d : docs) {
      Text t = d->get_text("t");
      Transaction txn(*d);
      for (int op = 0; op < 8; ++op) {
        const uint64_t len = t.length();
        const uint64_t at = len == 0 ? 0 : rng() % 4 == 0 ? len : rng() % (len + 1);
        switch (rng() % 5) {
          case 0:
          case 1: {
            std::string s;
            for (uint32_t i = 0, n = 1 + rng() % 4; i < n; ++i)
              s += chars[rng() % 4];
            (void)(formats && rng() % 2
                       ? t.insert(txn, at, s, author(std::string(1, 'x' + rng() % 3)))
                       : t.insert(txn, at, s));
            break;
          }
          case 2:
            (void)t.insert_embed(txn, at, Any::string("img"));
            break;
          case 3:
            if (formats && len > 0)
              (void)t.format(txn, at, 1 + rng() % 6,
                             {{"b", rng() % 3 ? Any::boolean(true) : Any::null()}});
            break;
          default:
            if (len > 0) (void)t.remove_range(txn, at, std::min<uint64_t>(len - at, 1 + rng() % 5));
        }
      }
    }
    for (auto& from : docs)
      for (auto& to : docs)
        if (from != to) {
          ASSERT_TRUE(to->apply_update(from->encode_state_as_update()).ok());
        }
  }
  ASSERT_TRUE(merged.apply_update(docs[0]->encode_state_as_update()).ok());
}

// Which byte indexes of a text fall on a character: read from its listing, not its items.
std::vector<bool> boundaries(const Text& t) {
  std::vector<bool> out;
  for (const DeltaOp& op : t.delta(false)) {
    if (op.kind != DeltaOp::Kind::Text) {
      out.insert(out.end(), op.units, true);
      continue;
    }
    for (char c : op.text)
      out.push_back((static_cast<unsigned char>(c) & 0xC0) != 0x80);
  }
  out.push_back(true);  // the end
  return out;
}

// The boundary check walking every item from the first on to the end of the list.
Status check_walking_to_the_end(const Doc& doc, Type* t, uint64_t index) {
  if (index > t->length) return Status::error("index out of range");
  uint64_t at = 0;
  for (Item* n = t->start; n; n = n->right) {
    uint64_t l = doc.index_len(*n);
    if (index < at + l) {
      uint64_t c = 0;
      if (!detail::clock_offset(doc, *n, index - at, &c))
        return Status::error("index is inside a UTF-8 character");
      return Status();
    }
    at += l;
  }
  return Status();
}

// Every index of texts typed by several replicas gets the same answer from the boundary check,
// from a check walking the whole list and from each edit that takes an index (walking from the
// start or from a cursor): fine on a character, refused inside one or past the end.
TEST(TextCursorTest, EveryIndexIsJudgedAsTheTextReads) {
  const std::string inside = "index is inside a UTF-8 character";
  for (uint32_t seed = 1; seed <= 24; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    DocOptions options{.client_id = 9, .offset_kind = OffsetKind::Utf8};
    Doc doc(options);
    typed_by_three(doc, seed);
    Text t = doc.get_text("t");
    {
      // Behind the last character: a format that closes its run (when the text has formats)
      // and a deleted character.
      Transaction txn(doc);
      const uint64_t len = t.length();
      ASSERT_TRUE((seed % 3 ? t.insert(txn, len, "\xe2\x82\xacz", author("y"))
                            : t.insert(txn, len, "\xe2\x82\xacz"))
                      .ok());
      ASSERT_TRUE(t.remove_range(txn, len + 3, 1).ok());
      // A text without formats keeps its search marker where it was last edited, midway: the
      // checks below walk from it.
      const std::vector<bool> on_char = boundaries(t);
      uint64_t mid = t.length() / 2;
      while (!on_char[mid])
        ++mid;
      ASSERT_TRUE(t.insert(txn, mid, "\xc3\xa9").ok());
    }
    const Bytes state = doc.encode_state_as_update();
    const std::vector<bool> on_char = boundaries(t);
    const uint64_t len = t.length();
    ASSERT_EQ(on_char.size(), len + 1);
    for (uint64_t i = 0; i <= len + 1; ++i) {
      SCOPED_TRACE("index " + std::to_string(i) + " of " + std::to_string(len));
      const std::string want = i > len ? "index out of range" : on_char[i] ? "" : inside;
      EXPECT_EQ(check_walking_to_the_end(doc, t.raw(), i).message(), want);
      EXPECT_EQ(detail::check_boundary(doc, t.raw(), i).message(), want);
      if (i > len) continue;
      // Each edit on a replica of its own: an edit accepted changes the text.
      auto edit = [&](auto&& fn) {
        Doc r(options);
        EXPECT_TRUE(r.apply_update(state).ok());
        Text rt = r.get_text("t");
        Transaction txn(r);
        Text::Cursor cursor;
        Status st = fn(rt, txn, cursor);
        return st.message();
      };
      const std::string edits[] = {
          edit([&](Text& x, Transaction& txn, Text::Cursor&) { return x.insert(txn, i, "q"); }),
          edit([&](Text& x, Transaction& txn, Text::Cursor& c) {
            return x.insert_from(txn, c, i, "q", author("w"));
          }),
          edit([&](Text& x, Transaction& txn, Text::Cursor& c) {
            return x.insert_placed_from(txn, c, i, "q", nullptr);
          }),
          i == 0 ? want : edit([&](Text& x, Transaction& txn, Text::Cursor&) {
            return x.remove_range(txn, 0, i);
          }),
          i == 0 ? want : edit([&](Text& x, Transaction& txn, Text::Cursor& c) {
            return x.remove_from(txn, c, 0, i);
          }),
          i == len ? want : edit([&](Text& x, Transaction& txn, Text::Cursor&) {
            return x.remove_range(txn, i, len - i);
          }),
          i == 0 ? want : edit([&](Text& x, Transaction& txn, Text::Cursor& c) {
            return x.format_from(txn, c, 0, i, author("v"));
          }),
          i == len ? want : edit([&](Text& x, Transaction& txn, Text::Cursor& c) {
            return x.format_from(txn, c, i, len - i, author("v"));
          }),
      };
      for (size_t e = 0; e < std::size(edits); ++e)
        EXPECT_EQ(edits[e], want) << "edit " << e;
    }
  }
}

}  // namespace
}  // namespace vantrel::crdt
