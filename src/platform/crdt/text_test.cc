// Walks from a cursor: edits made one after another along a formatted text, each walking on from
// where the last one left its cursor, make exactly what the same edits walking from the text's
// start make.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/crdt/doc.h"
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

}  // namespace
}  // namespace vantrel::crdt
