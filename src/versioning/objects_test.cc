/*
 * Pins the byte layout of commits, trees and ref snapshots: round trips, exact sizes and field
 * offsets. It also checks that each decoder reports bad headers, truncations and broken fields as
 * malformed. kinds() pairs each decoder with a valid sample, so the header and truncation tests
 * loop over all three kinds. The field tests patch bytes at offsets traced from the layout. The
 * encoder tests check limits: commits and trees refuse oversized texts, while a snapshot drops an
 * oversized ref and logs a warning.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/log.h"
#include "versioning/commit_object.h"
#include "versioning/ref_snapshot.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

using ByteVec = std::vector<std::uint8_t>;

Hash h(std::string_view seed) {
  return Hash::of(seed);
}

ByteVec vec(const Bytes& b) {
  return ByteVec(b.data(), b.data() + b.size());
}

Commit sample_commit() {
  // The negative timestamp and multi-byte author and message exercise the signed cast and
  // byte-counted lengths.
  return Commit{h("tree"), {h("p1"), h("p2")}, -1234567, "Zoë <z@example.org>", "merge ✓\n\nbody"};
}

Tree sample_tree() {
  return Tree{{{"a.txt", h("m"), 0100644, TreeEntry::kFile},
               {"dir", h("t"), 040755, TreeEntry::kDir},
               {"lien→", h("l"), 0120777, TreeEntry::kSymlink}}};
}

RefSnapshot sample_snapshot() {
  return RefSnapshot{
      7, {{"HEAD", "ref:main"}, {"main", h("c").to_hex()}, {"zweig-ü", h("d").to_hex()}}};
}

// An encode failure is flagged here, but the test still goes on with whatever bytes came back.
ByteVec encoded(const Commit& c) {
  auto b = c.encode();
  EXPECT_TRUE(b.ok());
  return vec(*b);
}
ByteVec encoded(const Tree& t) {
  auto b = t.encode();
  EXPECT_TRUE(b.ok());
  return vec(*b);
}
ByteVec encoded(const RefSnapshot& s) {
  return vec(s.encode());
}

// One decoder under test, reporting only how it failed (or "ok").
struct Kind {
  std::string name;
  ByteVec valid;
  std::function<Result<void>(const ByteVec&)> decode;
};

std::vector<Kind> kinds() {
  return {
      {"commit", encoded(sample_commit()),
       [](const ByteVec& b) -> Result<void> {
         VANTREL_TRY(Commit::decode(b));
         return {};
       }},
      {"tree", encoded(sample_tree()),
       [](const ByteVec& b) -> Result<void> {
         VANTREL_TRY(Tree::decode(b));
         return {};
       }},
      {"ref snapshot", encoded(sample_snapshot()),
       [](const ByteVec& b) -> Result<void> {
         VANTREL_TRY(RefSnapshot::decode(b));
         return {};
       }},
  };
}

// Both the error kind and the exact message are checked, and the message names the object kind.
void expect_malformed(const Kind& k, const ByteVec& bytes, const std::string& why) {
  Result<void> r = k.decode(bytes);
  ASSERT_FALSE(r.ok()) << k.name << ": " << why;
  EXPECT_EQ(r.error().kind(), ErrorKind::Content) << k.name << ": " << why;
  EXPECT_EQ(r.error().message(), "content store error: malformed " + k.name + " object") << why;
}

TEST(HistoryObjects, RoundTripsWithMultiByteTexts) {
  EXPECT_EQ(*Commit::decode(encoded(sample_commit())), sample_commit());
  EXPECT_EQ(*Tree::decode(encoded(sample_tree())), sample_tree());
  EXPECT_EQ(*RefSnapshot::decode(encoded(sample_snapshot())), sample_snapshot());
}

TEST(HistoryObjects, ExactSizesOfEmptyObjects) {
  const ByteVec commit = encoded(Commit{h("t"), {}, 0, "", ""});
  EXPECT_EQ(commit.size(), 55u);
  EXPECT_EQ(*Commit::decode(commit), (Commit{h("t"), {}, 0, "", ""}));

  const ByteVec tree = encoded(Tree{});
  // An empty tree is the tag, version 1 and a zero u32 count, with no entries after them.
  EXPECT_EQ(tree, (ByteVec{'V', 'N', 'T', 'T', 1, 0, 0, 0, 0}));
  EXPECT_TRUE(Tree::decode(tree)->entries.empty());

  const ByteVec snap = encoded(RefSnapshot{42, {}});
  // The 17 bytes are the 5-byte header, the 8-byte generation and the 4-byte count.
  EXPECT_EQ(snap.size(), 17u);
  EXPECT_EQ(*RefSnapshot::decode(snap), (RefSnapshot{42, {}}));

  // The layout's size formulas: 55 + 32 P + A + M, 9 + sum(39 + L), 17 + sum(6 + n + v).
  EXPECT_EQ(encoded(sample_commit()).size(),
            55 + 32 * 2 + sample_commit().author.size() + sample_commit().message.size());
  // "lien→" is 7 bytes, since the arrow takes 3 bytes in UTF-8, so this is 9 + 117 + 15 = 141.
  EXPECT_EQ(encoded(sample_tree()).size(), 9 + 3 * 39 + 5 + 3 + std::string("lien→").size());
}

TEST(HistoryObjects, CommitFieldOffsets) {
  const Commit c{h("tree"), {h("p")}, -2, "ab", "xyz"};
  const ByteVec b = encoded(c);
  ASSERT_EQ(b.size(), 55u + 32 + 2 + 3);
  EXPECT_EQ(0, std::memcmp(b.data(), "VNTC\x01", 5));
  EXPECT_EQ(0, std::memcmp(b.data() + 5, c.tree.data(), 32));
  // The parent count sits at 37, after the 5-byte header and the 32-byte tree hash. The parents
  // start 4 bytes later, at 41.
  EXPECT_EQ(b[37], 1);
  EXPECT_EQ(0, std::memcmp(b.data() + 41, c.parents[0].data(), 32));
  // -2 as a little-endian i64.
  EXPECT_EQ(b[73], 0xFE);
  for (int i = 74; i < 81; ++i)
    EXPECT_EQ(b[static_cast<std::size_t>(i)], 0xFF);
  // Here the author length is a u16 at 81, the author is at 83, the message length is a u32 at 85,
  // and the message is at 89.
  EXPECT_EQ(b[81], 2);
  EXPECT_EQ(b[82], 0);
  EXPECT_EQ(0, std::memcmp(b.data() + 83, "ab", 2));
  EXPECT_EQ(b[85], 3);
  EXPECT_EQ(0, std::memcmp(b.data() + 89, "xyz", 3));
}

TEST(HistoryObjects, WorkedSnapshotExampleIs66Bytes) {
  const RefSnapshot s{
      1, {{"HEAD", "ref:main"}, {std::string(RefSnapshot::kWorkspacePseudoRef), "default"}}};
  const ByteVec b = encoded(s);
  // This is the header, then generation 1 as eight bytes, then the count of 2.
  ByteVec want{'V', 'N', 'T', 'R', 1, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0};
  auto append = [&](std::string_view t) { want.insert(want.end(), t.begin(), t.end()); };
  want.insert(want.end(), {4, 0});
  append("HEAD");
  want.insert(want.end(), {8, 0, 0, 0});
  append("ref:main");
  want.insert(want.end(), {18, 0});
  // This name holds a leading NUL and is 18 bytes; the encoder writes it unchanged. The total is
  // 17 + (6+4+8) + (6+18+7) = 66.
  append(std::string_view("\0vantrel.workspace", 18));
  want.insert(want.end(), {7, 0, 0, 0});
  append("default");
  ASSERT_EQ(b.size(), 66u);
  EXPECT_EQ(b, want);
  EXPECT_EQ(*RefSnapshot::decode(b), s);
}

TEST(HistoryObjects, HeaderErrors) {
  for (const Kind& k : kinds()) {
    expect_malformed(k, {}, "empty");
    expect_malformed(k, ByteVec(k.valid.begin(), k.valid.begin() + 4), "tag only");
    ByteVec wrong_tag = k.valid;
    wrong_tag[3] = 'X';
    expect_malformed(k, wrong_tag, "foreign tag");
    ByteVec v0 = k.valid;
    v0[4] = 0;
    expect_malformed(k, v0, "version 0");
    // A version above 1 is an unsupported format, not a malformed one, while version 0 counts as
    // malformed.
    for (std::uint8_t v : {2, 255}) {
      ByteVec newer = k.valid;
      newer[4] = v;
      Result<void> r = k.decode(newer);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::UnsupportedFormat) << k.name;
      EXPECT_EQ(r.error().message(),
                "unsupported " + k.name + " format version " + std::to_string(v) +
                    " (this build reads up to v1): the object was written by a newer vantrel — "
                    "upgrade vantrel to read it");
    }
  }
  // The other kinds' valid objects are foreign to each decoder.
  const auto all = kinds();
  for (const Kind& k : all)
    for (const Kind& other : all)
      if (k.name != other.name) expect_malformed(k, other.valid, "the tag of " + other.name);
}

TEST(HistoryObjects, EveryTruncationIsMalformedAndTrailingBytesAreIgnored) {
  for (const Kind& k : kinds()) {
    // Every cut from 5 bytes up fails, which shows that each field is needed. Empty input and the
    // bare tag were covered above.
    for (std::size_t n = 5; n < k.valid.size(); ++n)
      expect_malformed(k, ByteVec(k.valid.begin(), k.valid.begin() + static_cast<long>(n)),
                       "cut to " + std::to_string(n));
    ByteVec longer = k.valid;
    longer.insert(longer.end(), {0xFF, 0x00, 'V', 'N'});
    EXPECT_TRUE(k.decode(longer).ok()) << k.name;
  }
  ByteVec commit = encoded(sample_commit());
  // A lone UTF-8 lead byte after the message still decodes, because trailing bytes are never read.
  commit.push_back(0xC3);
  EXPECT_EQ(*Commit::decode(commit), sample_commit());
}

// Bytes of a valid object with one region replaced, to break one field at a time.
ByteVec patched(ByteVec b, std::size_t at, const ByteVec& with) {
  // The region is overwritten in place and the size never changes, so at plus with.size() must fit
  // inside b.
  std::copy(with.begin(), with.end(), b.begin() + static_cast<long>(at));
  return b;
}

TEST(HistoryObjects, FieldErrors) {
  const Kind commit = kinds()[0];
  const Kind tree = kinds()[1];
  const Kind snap = kinds()[2];
  const ByteVec c = encoded(Commit{h("t"), {h("p")}, 5, "ab", "xyz"});  // author at 83, msg at 89
  const ByteVec t = encoded(Tree{{{"ab", h("x"), 0100644, 0}}});        // kind at 9, name at 16
  const ByteVec s = encoded(RefSnapshot{1, {{"ab", "cd"}}});            // name at 19, value at 25
  struct Case {
    const Kind* kind;
    ByteVec bytes;
    std::string why;
  };
  // 0xE8 0x03 is 1000 little-endian, and {0,0,0,1} is 2^24. Tree fields sit at 9 (kind), 14 (name
  // length) and 16 (name). Snapshot fields sit at 13 (count), 17 (name length), 19 (name), 21
  // (value length) and 25 (value).
  const std::vector<Case> cases{
      {&commit, patched(c, 37, {0xE8, 0x03, 0, 0}), "1000 parents, one present"},
      {&commit, patched(c, 81, {0xFF, 0xFF}), "author length past the end"},
      {&commit, patched(c, 85, {0, 0, 0, 1}), "message length past the end"},
      {&commit, patched(c, 84, {0xFF}), "author not UTF-8"},
      {&commit, patched(c, 89, {0xC3, 0x28}), "message not UTF-8"},
      {&commit, patched(c, 89, {0xED, 0xA0, 0x80}), "message holds a surrogate"},
      {&tree, patched(t, 9, {3}), "kind 3 in a complete entry"},
      {&tree, patched(t, 9, {0xFF}), "kind 255"},
      {&tree, patched(t, 5, {2, 0, 0, 0}), "count 2, one entry"},
      {&tree, patched(t, 14, {0x40, 0}), "name length past the end"},
      {&tree, patched(t, 16, {0xFF}), "name not UTF-8"},
      {&snap, patched(s, 13, {9, 0, 0, 0}), "count 9, one ref"},
      {&snap, patched(s, 17, {0x20, 0}), "name length past the end"},
      {&snap, patched(s, 21, {3, 0, 0, 0}), "value length past the end"},
      {&snap, patched(s, 19, {0x80}), "name not UTF-8"},
      {&snap, patched(s, 25, {0xC0, 0x80}), "overlong value"},
  };
  for (const Case& x : cases)
    expect_malformed(*x.kind, x.bytes, x.why);
}

TEST(HistoryObjects, DecoderKeepsStoredOrderAndNames) {
  // Out of order, a shared name, an empty name and one holding '/' and NUL: kept as stored.
  const Tree odd{{{"b", h("1"), 1, 0},
                  {"a", h("2"), 2, 1},
                  {"a", h("3"), 3, 2},
                  {"", h("4"), 4, 0},
                  {std::string("x/\0y", 4), h("5"), 5, 0}}};
  // The decoder enforces no order, uniqueness, non-empty names or rules on '/' and NUL; only the
  // kind and UTF-8 are checked.
  EXPECT_EQ(*Tree::decode(encoded(odd)), odd);
}

TEST(HistoryObjects, EncoderLimits) {
  // 65535 is the largest length a u16 field holds, and one byte more is refused.
  Commit c{h("t"), {}, 0, std::string(65535, 'a'), ""};
  EXPECT_TRUE(c.encode().ok());
  c.author.push_back('a');
  auto r = c.encode();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(r.error().message(),
            "too large: commit author is 65536 bytes, past the 65535 the format can address");

  Tree t{{{"ok", h("1"), 0, 0},
          {std::string(65536, 'n'), h("2"), 0, 0},
          {std::string(70000, 'm'), h("3"), 0, 0}}};
  auto tr = t.encode();
  ASSERT_FALSE(tr.ok());
  // The message reports the first oversized name, 65536, because encoding stops at the first
  // failure and never reaches the 70000-byte name.
  EXPECT_EQ(tr.error().message(),
            "too large: tree entry name is 65536 bytes, past the 65535 the format can address");
  t.entries.resize(1);
  t.entries[0].name = std::string(65535, 'n');
  EXPECT_EQ(*Tree::decode(*t.encode()), t);
}

TEST(HistoryObjects, SnapshotLeavesOutRefsTooLongForTheirFieldWithAWarning) {
  log::ScopedCapture logs;
  const RefSnapshot s{
      3, {{"a", "1"}, {std::string(65536, 'x'), "2"}, {std::string(65535, 'y'), "3"}, {"z", "4"}}};
  const Bytes b = s.encode();
  auto back = RefSnapshot::decode(b);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->refs.size(), 3u);
  EXPECT_EQ(back->refs[0].first, "a");
  EXPECT_EQ(back->refs[1].first.size(), 65535u);
  EXPECT_EQ(back->refs[2].first, "z");
  // The bytes are 17 plus "a" and "z" at 8 each, plus the kept 65535-byte name with its 6 length
  // bytes and one value byte.
  EXPECT_EQ(b.size(), 17 + (6 + 1 + 1) * 2 + (6 + 65535 + 1));
  const auto events = logs.events();
  // Only the 65536-byte name is warned about; the 65535-byte one fits.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].field("name_bytes")->text(), "65536");
}

TEST(HistoryObjects, ForgedCountsDoNotAllocate) {
  // A commit that claims 2^32 - 1 parents but holds one: the reservation is bounded by the input,
  // so this fails quickly and cleanly instead of trying to reserve 128 GiB.
  ByteVec c = encoded(Commit{h("t"), {h("p")}, 0, "", ""});
  expect_malformed(kinds()[0], patched(c, 37, {0xFF, 0xFF, 0xFF, 0xFF}), "forged parents");
  ByteVec t = encoded(Tree{});
  // The tree count sits at 5 and the snapshot count at 13, just after their fixed fields.
  expect_malformed(kinds()[1], patched(t, 5, {0xFF, 0xFF, 0xFF, 0xFF}), "forged entries");
  ByteVec s = encoded(RefSnapshot{});
  expect_malformed(kinds()[2], patched(s, 13, {0xFF, 0xFF, 0xFF, 0xFF}), "forged refs");
}

}  // namespace
}  // namespace vantrel
