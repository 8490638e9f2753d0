/*
 * Unit tests pin the byte layouts and the error order of the object formats. Helpers turn Bytes
 * and string literals into byte vectors, build a two-entry manifest, and check an error's kind
 * together with its full message text. The tests cover the uniqueness of the tag table, the order
 * of the header checks, exact manifest sizes and little-endian fields, agreement between count and
 * length, 64-bit summing of lengths, the entry-count limit and the capacity cap. They also cover
 * store descriptor decoding and readability.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace vantrel {
namespace {

using ByteVec = std::vector<std::uint8_t>;

ByteVec vec(const Bytes& b) {
  return ByteVec(b.begin(), b.end());
}

// A plain literal stops at its first NUL when it becomes a string_view, so the tests below build
// inputs with an embedded NUL as std::string with an explicit length.
ByteVec vec(std::string_view s) {
  return ByteVec(s.begin(), s.end());
}

Manifest two_chunks() {
  Manifest m;
  // 70000 is 0x11170, above 16 bits, so the third byte of the length field is exercised; total is
  // the exact sum 70000 + 5.
  m.chunks = {{Hash::of("first"), 70000}, {Hash::of("second"), 5}};
  m.total = 70005;
  return m;
}

// A failing ASSERT returns only from this helper. The message comparison includes the prefix that
// the error kind adds to its text.
void expect_error(const auto& result, ErrorKind kind, const std::string& message) {
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind(), kind) << result.error().message();
  EXPECT_EQ(result.error().message(), message);
}

// Every tag must be exactly four bytes because put_header copies that many, and tags and names
// must each be distinct across the table.
TEST(ObjectKind, TagTable) {
  std::set<std::string_view> tags, names;
  for (const ObjectKind& k : kObjectKinds) {
    EXPECT_EQ(k.tag.size(), kObjectTagSize) << k.name;
    tags.insert(k.tag);
    names.insert(k.name);
  }
  EXPECT_EQ(tags.size(), kObjectKinds.size());
  EXPECT_EQ(names.size(), kObjectKinds.size());
  EXPECT_EQ(ObjectKind::kCommit.tag, "VNTC");
  EXPECT_EQ(ObjectKind::kRefSnapshot.name, "ref snapshot");
  EXPECT_EQ(ObjectKind::kPackIndexEntry.version, 2);
  EXPECT_EQ(ObjectKind::kManifest.malformed().message(),
            "content store error: malformed manifest object");
}

// Four bytes is one short of a header. Version bytes 0 and 0xff are still accepted because tagged
// ignores them, and the tag comparison is case sensitive.
TEST(ObjectKind, TaggedNeedsTagAndOneMoreByteButIgnoresVersion) {
  EXPECT_FALSE(ObjectKind::kCommit.tagged(vec("VNTC")));
  EXPECT_TRUE(ObjectKind::kCommit.tagged(vec(std::string("VNTC\0", 5))));
  EXPECT_TRUE(ObjectKind::kCommit.tagged(vec("VNTC\xff trailing")));
  EXPECT_FALSE(ObjectKind::kRefSnapshot.tagged(vec("VNTC\x01")));
  EXPECT_FALSE(ObjectKind::kCommit.tagged(vec("")));
  EXPECT_FALSE(ObjectKind::kCommit.tagged(vec("vntc\x01")));
}

// An empty manifest is the header alone: tag, version 1, a zero total and a zero count.
TEST(Manifest, EmptyIsSeventeenBytes) {
  const Result<Bytes> enc = Manifest{}.encode();
  ASSERT_TRUE(enc.ok());
  ByteVec want = vec("VNTM\x01");
  want.resize(17, 0);
  EXPECT_EQ(vec(*enc), want);

  const Result<Manifest> dec = Manifest::decode(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_TRUE(dec->chunks.empty());
  EXPECT_EQ(dec->total, 0u);
}

// Two entries give 17 + 2 * 36 = 89 bytes; entry 0's length starts at 17 + 32 = 49 and entry 1's
// length at 49 + 36 = 85.
TEST(Manifest, LayoutIsLittleEndianWithRawDigests) {
  const Manifest m = two_chunks();
  const Result<Bytes> enc = m.encode();
  ASSERT_TRUE(enc.ok());
  const ByteVec b = vec(*enc);
  ASSERT_EQ(b.size(), 89u);
  EXPECT_EQ(ByteVec(b.begin(), b.begin() + 5), vec("VNTM\x01"));
  // total 70005 = 0x11175, count 2
  EXPECT_EQ(ByteVec(b.begin() + 5, b.begin() + 17),
            (ByteVec{0x75, 0x11, 0x01, 0, 0, 0, 0, 0, 2, 0, 0, 0}));
  EXPECT_EQ(ByteVec(b.begin() + 17, b.begin() + 49),
            ByteVec(m.chunks[0].hash.bytes().begin(), m.chunks[0].hash.bytes().end()));
  // 70000 = 0x11170, written low byte first.
  EXPECT_EQ(ByteVec(b.begin() + 49, b.begin() + 53), (ByteVec{0x70, 0x11, 0x01, 0}));
  EXPECT_EQ(ByteVec(b.begin() + 85, b.end()), (ByteVec{5, 0, 0, 0}));

  const Result<Manifest> dec = Manifest::decode(*enc);
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(*dec, m);
}

// Each variant breaks length - 17 == 36 * count: one byte more or fewer, a count of 3 over two
// entries, or a header one byte short of 17.
TEST(Manifest, LengthMustMatchCountExactly) {
  const ByteVec good = vec(*two_chunks().encode());
  ByteVec longer = good;
  longer.push_back(0);
  ByteVec shorter = good;
  shorter.resize(good.size() - 1);
  ByteVec count_one_more = good;
  count_one_more[13] = 3;
  // A count field claiming 2^32 - 1 entries over a tiny body: refused without allocating them.
  ByteVec huge_count = vec("VNTM\x01");
  huge_count.resize(17, 0);
  // Little-endian 0xffffffff; the exact-length check rejects it before resize is reached.
  huge_count[13] = huge_count[14] = huge_count[15] = huge_count[16] = 0xff;
  ByteVec truncated_header = vec("VNTM\x01");
  truncated_header.resize(16, 0);

  for (const ByteVec* b : {&longer, &shorter, &count_one_more, &huge_count, &truncated_header}) {
    expect_error(Manifest::decode(*b), ErrorKind::Content,
                 "content store error: malformed manifest object");
  }
}

TEST(Manifest, HeaderChecksRunInOrder) {
  struct Case {
    ByteVec bytes;
    ErrorKind kind;
    std::string message;
  };
  const std::string malformed = "content store error: malformed manifest object";
  const std::string newer =
      "unsupported manifest format version 2 (this build reads up to v1): the object was written "
      "by a newer vantrel \u2014 upgrade vantrel to read it";
  // Runs from the first check to the last: empty and four-byte inputs fail on length, and a
  // descriptor tag fails the tag comparison.
  const Case cases[] = {
      {vec(""), ErrorKind::Content, malformed},
      {vec("VNTM"), ErrorKind::Content, malformed},
      {vec(std::string("VNTS\x01") + std::string(12, '\0')), ErrorKind::Content, malformed},
      // version 0 is malformed whatever follows
      {vec(std::string("VNTM\0", 5) + std::string(12, '\0')), ErrorKind::Content, malformed},
      // a newer version wins over a length that could never be right
      {vec("VNTM\x02"), ErrorKind::UnsupportedFormat, newer},
      {vec(std::string("VNTM\x02") + std::string(100, 'x')), ErrorKind::UnsupportedFormat, newer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    expect_error(Manifest::decode(c.bytes), c.kind, c.message);
  }
  // 0xff is the highest possible version byte; the error keeps the kind name, the found version
  // and the maximum version as separate fields.
  const Result<Manifest> r = Manifest::decode(vec("VNTM\xff"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "manifest");
  EXPECT_EQ(r.error().found_version(), 255);
  EXPECT_EQ(r.error().max_version(), 1);
}

TEST(Manifest, LengthsNotAddingUpToTotalIsCorrupt) {
  Manifest m = two_chunks();
  m.total += 1;
  expect_error(Manifest::decode(*m.encode()), ErrorKind::Corrupt,
               "corrupt object: manifest size 70006 != sum of chunk lengths 70005");

  // Lengths are summed in 64 bits: two maximal entries do not wrap into a small total.
  Manifest wide;
  // Each length is the largest u32, so their sum 0x1fffffffe needs 33 bits; a 32-bit sum would
  // wrap to 0xfffffffe, and the second case shows that total is rejected.
  wide.chunks = {{Hash::of("a"), 0xffffffffu}, {Hash::of("b"), 0xffffffffu}};
  wide.total = 0x1fffffffeull;
  const Result<Manifest> ok = Manifest::decode(*wide.encode());
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  wide.total = 0xfffffffeull;
  expect_error(Manifest::decode(*wide.encode()), ErrorKind::Corrupt,
               "corrupt object: manifest size 4294967294 != sum of chunk lengths 8589934590");
}

TEST(Manifest, EntryCountLimitIsTheU32Field) {
  // 2^32 - 1 is accepted and 2^32 refused, the boundary of the u32 count.
  EXPECT_TRUE(Manifest::check_entry_count(4294967295ull).ok());
  expect_error(Manifest::check_entry_count(4294967296ull), ErrorKind::TooLarge,
               "too large: manifest has 4294967296 chunks, more than the format's u32 count field "
               "can hold (4294967295 max)");
}

// 200 * 65536 is 12.5 MiB and is capped; three entries give 196608; 128 entries reach exactly 8
// MiB, the cap itself; one 0xffffffff entry alone already exceeds it.
TEST(Manifest, CapacityHintIsCappedAtEightMiB) {
  Manifest m;
  EXPECT_EQ(m.capacity_hint(), 0u);
  m.chunks.assign(200, ChunkRef{Hash::of("c"), 65536});
  EXPECT_EQ(m.capacity_hint(), 8388608u);
  m.chunks.resize(3);
  EXPECT_EQ(m.capacity_hint(), 3u * 65536);
  m.chunks.assign(128, ChunkRef{Hash::of("c"), 65536});
  EXPECT_EQ(m.capacity_hint(), 8388608u);
  m.chunks.assign(3, ChunkRef{Hash::of("c"), 0xffffffffu});
  EXPECT_EQ(m.capacity_hint(), 8388608u);
}

TEST(StoreDescriptor, CurrentRoundTripsInSevenBytes) {
  const StoreDescriptor cur = StoreDescriptor::current();
  EXPECT_EQ(cur.write_version, 1);
  EXPECT_EQ(cur.read_version, 1);
  // Tag, object version 1, write_version 1, read_version 1.
  EXPECT_EQ(vec(cur.encode()), vec("VNTS\x01\x01\x01"));
  const Result<StoreDescriptor> dec = StoreDescriptor::decode(cur.encode());
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(*dec, cur);
  EXPECT_TRUE(dec->check_readable().ok());
}

TEST(StoreDescriptor, DecodeChecksRunInOrder) {
  const std::string malformed = "content store error: malformed store descriptor object";
  // Covers empty input, a tag alone, a manifest tag, object version 0, and five or six bytes that
  // hold a header but lack one or both version fields.
  for (const std::string& bad :
       {std::string(""), std::string("VNTS"), std::string("VNTM\x01\x01\x01"),
        std::string("VNTS\0\x01\x01", 7), std::string("VNTS\x01"), std::string("VNTS\x01\x01")}) {
    SCOPED_TRACE(::testing::PrintToString(vec(bad)));
    expect_error(StoreDescriptor::decode(vec(bad)), ErrorKind::Content, malformed);
  }
  // Five bytes with version 2 give UnsupportedFormat rather than malformed, because the version
  // check runs before the size check.
  expect_error(StoreDescriptor::decode(vec("VNTS\x02")), ErrorKind::UnsupportedFormat,
               "unsupported store descriptor format version 2 (this build reads up to v1): the "
               "object was written by a newer vantrel \u2014 upgrade vantrel to read it");

  // An eighth byte (a field of some later layout) is ignored.
  const Result<StoreDescriptor> longer = StoreDescriptor::decode(vec("VNTS\x01\x03\x01\x09"));
  ASSERT_TRUE(longer.ok()) << longer.error().message();
  EXPECT_EQ(longer->write_version, 3);
  EXPECT_EQ(longer->read_version, 1);
  EXPECT_TRUE(longer->check_readable().ok());
}

TEST(StoreDescriptor, NewerReadVersionDecodesButIsNotReadable) {
  // Object version 1 decodes. Read_version 2 is refused only by check_readable, so decoding and
  // readability are separate steps.
  const Result<StoreDescriptor> d = StoreDescriptor::decode(vec("VNTS\x01\x02\x02"));
  ASSERT_TRUE(d.ok()) << d.error().message();
  expect_error(d->check_readable(), ErrorKind::UnsupportedFormat,
               "unsupported store format version 2 (this build reads up to v1): the object was "
               "written by a newer vantrel \u2014 upgrade vantrel to read it");
  EXPECT_EQ(d->check_readable().error().found_version(), 2);
  // Only read_version decides: a store stamped by a newer build that old builds may read is fine.
  EXPECT_TRUE((StoreDescriptor{9, 1}).check_readable().ok());
  EXPECT_FALSE((StoreDescriptor{1, 255}).check_readable().ok());
}

}  // namespace
}  // namespace vantrel
