// Pack object and locator formats: round trips, the exact bytes of the trailer, every decoder
// refusal, and how a seal splits members over packs.
#include "content/pack_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantrel::content {
namespace {

// The string's bytes, with no terminator.
std::vector<std::uint8_t> raw(std::string_view s) {
  return {s.begin(), s.end()};
}

// Little-endian like the format, so hand-built packs match what PackBuilder writes.
void append_u32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i)
    v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}

// A pack with explicit (possibly inconsistent) index entries after `data`.
std::vector<std::uint8_t> pack_bytes(std::string_view data,
                                     const std::vector<std::uint32_t>& lengths,
                                     std::optional<std::uint32_t> index_len = std::nullopt,
                                     std::uint8_t version = 1) {
  // Data first, then one entry per length, keyed by the hash of the entry's position as text. Then
  // come the index length (36 per entry unless index_len overrides it), the tag and the version.
  std::vector<std::uint8_t> v = raw(data);
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    const Hash k = Hash::of(std::to_string(i));
    v.insert(v.end(), k.bytes().begin(), k.bytes().end());
    append_u32(v, lengths[i]);
  }
  append_u32(v, index_len.value_or(static_cast<std::uint32_t>(36 * lengths.size())));
  v.insert(v.end(), {'V', 'N', 'T', 'P', version});
  return v;
}

// An empty member takes the offset of the member after it, so the builder must return offsets 0,
// 5, 5, and parse_trailer must agree.
TEST(PackFormat, BuilderRoundTripsThroughParseTrailer) {
  PackBuilder b;
  const Hash ka = Hash::of(std::string_view("alpha"));
  const Hash kb = Hash::of(std::string_view("empty"));
  const Hash kc = Hash::of(std::string_view("gamma"));
  EXPECT_EQ(b.add(ka, raw("alpha")).value(), 0u);
  EXPECT_EQ(b.add(kb, {}).value(), 5u);
  EXPECT_EQ(b.add(kc, raw("gamma!")).value(), 5u);
  EXPECT_EQ(b.members(), 3u);
  const Bytes pack = std::move(b).finish();
  // 11 member bytes, plus three 36-byte entries, plus the 9-byte trailer: 128.
  ASSERT_EQ(pack.size(), 11 + PackFormat::overhead(3));
  EXPECT_EQ(pack.view().substr(0, 11), "alphagamma!");
  // The last 13 bytes: the last index entry's length, then index length 108, "VNTP", 1.
  const std::string tail(pack.view().substr(pack.size() - 13));
  EXPECT_EQ(tail, std::string("\x06\0\0\0\x6c\0\0\0VNTP\x01", 13));

  // The index stores no offsets; parse_trailer recovers them from the lengths alone.
  const std::vector<PackMember> members = parse_trailer(pack.span()).value();
  const std::vector<PackMember> want = {{ka, 0, 5}, {kb, 5, 0}, {kc, 5, 6}};
  EXPECT_EQ(members, want);
}

// A builder with no members still writes a trailer, with an index length of zero.
TEST(PackFormat, EmptyPackIsTheTrailerAlone) {
  const Bytes pack = PackBuilder().finish();
  EXPECT_EQ(pack.view(), std::string("\0\0\0\0VNTP\x01", 9));
  EXPECT_TRUE(parse_trailer(pack.span()).value().empty());
}

TEST(PackFormat, ParseTrailerRefusals) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::string want;  // the whole display text
  };
  const std::string trailer = "content store error: malformed pack trailer";
  const std::string object = "content store error: malformed pack object";
  std::vector<std::uint8_t> eight = pack_bytes("", {});
  // Dropping the first byte of the 9-byte empty pack leaves eight bytes, one short of a trailer.
  eight.erase(eight.begin());
  // Long enough for a trailer but carrying no tag, so the error is the object one.
  std::vector<std::uint8_t> untagged(100, 'x');
  // Traced through parse_trailer: 35 is not a multiple of 36. With abc and one entry, before is
  // 39, yet the index claims 72. Lengths 2,3 and 2,5 sum to 5 and 7 against 6 data bytes.
  // 0xffffffff plus 3 passes kMaxU32 at the second entry.
  const Case cases[] = {
      {"empty", {}, trailer},
      {"eight bytes", eight, trailer},
      {"no magic", untagged, object},
      {"version 0", pack_bytes("", {}, std::nullopt, 0), object},
      {"version 2", pack_bytes("", {}, std::nullopt, 2),
       "unsupported pack format version 2 (this build reads up to v1): the object was written by "
       "a newer vantrel — upgrade vantrel to read it"},
      {"index length 35", pack_bytes(std::string(40, 'd'), {}, 35), trailer},
      {"index longer than the object", pack_bytes("abc", {3}, 72), trailer},
      {"lengths short of the data", pack_bytes("abcdef", {2, 3}), trailer},
      {"lengths past the data", pack_bytes("abcdef", {2, 5}), trailer},
      {"running sum overflows u32", pack_bytes("ab", {0xffffffffu, 3}), trailer},
  };
  // The whole display text is compared, so a change to the error wording or its prefix fails here.
  for (const Case& c : cases) {
    Result<std::vector<PackMember>> r = parse_trailer(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Two entries with the same key parse as two members; parse_trailer does not reject repeats.
TEST(PackFormat, DuplicateKeysParse) {
  std::vector<std::uint8_t> v = raw("aabb");
  const Hash k = Hash::of(std::string_view("same"));
  for (int i = 0; i < 2; ++i) {
    v.insert(v.end(), k.bytes().begin(), k.bytes().end());
    append_u32(v, 2);
  }
  // 72 is two entries of 36 bytes.
  append_u32(v, 72);
  v.insert(v.end(), {'V', 'N', 'T', 'P', 1});
  const std::vector<PackMember> want = {{k, 0, 2}, {k, 2, 2}};
  EXPECT_EQ(parse_trailer(v).value(), want);
}

TEST(PackFormat, LimitErrorsAndSplitting) {
  // 4294967296 is kMaxU32 + 1.
  EXPECT_EQ(pack_limit_error("chunk", 4294967296).message(),
            "too large: pack chunk is 4294967296 bytes, past the u32 the pack index can address "
            "(4294967295 max); lower the pack target or store this object unpacked");
  PackBuilder b;
  // One byte past kMaxU32 fails the chunk limit even on an empty builder.
  Result<void> r = b.check_room(PackFormat::kMaxU32 + 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  // kMaxU32 itself fits, because on an empty builder it ends exactly at the limit.
  EXPECT_TRUE(b.check_room(PackFormat::kMaxU32).ok());

  struct Case {
    std::vector<std::uint64_t> lengths;
    PackLimits limits;
    std::vector<std::size_t> want;
  };
  // Traced through plan_packs: with max_end 10, 6 and 4 reach exactly 10, so 1 opens a new pack.
  // With 6,5,5,10, a split falls after 6 and after the two 5s. Five empty members with max_members
  // 2 split after every two. kMaxU32 fills a pack, so 1 goes alone.
  const Case cases[] = {
      {{}, {}, {}},
      {{1, 2, 3}, {}, {3}},
      {{6, 4, 1}, {10, 100}, {2, 3}},  // 6+4 ends exactly at the limit
      {{6, 5, 5, 10}, {10, 100}, {1, 3, 4}},
      {{0, 0, 0, 0, 0}, {10, 2}, {2, 4, 5}},  // the index bound
      {{PackFormat::kMaxU32, 1}, {}, {1, 2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(plan_packs(c.lengths, c.limits), c.want);
}

TEST(PackLoc, RoundTripsAndWritesVersion2) {
  for (Addressing a : {Addressing::Content, Addressing::Keyed}) {
    // Offset 1048576 is 0x100000 and len 4096 is 0x1000.
    const PackLoc loc{Hash::of(std::string_view("pack")), 1048576, 4096, a};
    const Bytes enc = loc.encode();
    ASSERT_EQ(enc.size(), 46u);
    EXPECT_EQ(enc.view().substr(0, 5), "VNTI\x02");
    EXPECT_EQ(enc[45], a == Addressing::Keyed ? 1 : 0);
    // Bytes 37 to 44 are the offset and then len, little-endian: 00 00 10 00 and 00 10 00 00.
    EXPECT_EQ(enc.view().substr(37, 8), std::string("\0\0\x10\0\0\x10\0\0", 8));
    EXPECT_EQ(PackLoc::decode(enc).value(), loc);
  }
  // A version-1 locator: the same without the addressing byte.
  const PackLoc loc{Hash::of(std::string_view("old")), 7, 9, Addressing::Content};
  // Cutting the addressing byte and setting byte 4 to 1 gives a 45-byte version-1 locator.
  std::string v1(loc.encode().view().substr(0, 45));
  v1[4] = 1;
  const PackLoc got = PackLoc::decode(Bytes(v1)).value();
  // Version 1 has no addressing byte, so decode reports Unknown.
  EXPECT_EQ(got.addressing, Addressing::Unknown);
  EXPECT_EQ(got.pack, loc.pack);
  EXPECT_EQ(got.offset, 7u);
  EXPECT_EQ(got.len, 9u);
}

TEST(PackLoc, DecodeRefusals) {
  const std::string good(PackLoc{Hash(), 0, 0, Addressing::Content}.encode().view());
  // A copy of the good locator with one byte changed.
  auto with = [&](std::size_t at, char c) {
    std::string s = good;
    s[at] = c;
    return s;
  };
  // Version byte 1 on all 46 bytes, which is the wrong length for version 1.
  std::string v1_long = with(4, 1);  // 46 bytes at version 1
  // A correct 45-byte version-1 locator, used here only to build the 44-byte case.
  std::string v1 = v1_long.substr(0, 45);
  const std::string malformed = "content store error: malformed pack index entry object";
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;
  };
  // Each case must fail with this exact text. Version 3 is the only one reported as unsupported
  // rather than malformed.
  const Case cases[] = {
      {"empty", "", malformed},
      {"four bytes", "VNTI", malformed},
      {"foreign tag", with(0, 'X'), malformed},
      {"version 0", with(4, 0), malformed},
      {"version 3", with(4, 3),
       "unsupported pack index entry format version 3 (this build reads up to v2): the object was "
       "written by a newer vantrel — upgrade vantrel to read it"},
      {"v2 addressing 2", with(45, 2), malformed},
      {"v2 short", good.substr(0, 45), malformed},
      {"v2 long", good + "x", malformed},
      {"v1 long", v1_long, malformed},
      {"v1 short", v1.substr(0, 44), malformed},
  };
  for (const Case& c : cases) {
    Result<PackLoc> r = PackLoc::decode(Bytes(c.bytes));
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vantrel::content
