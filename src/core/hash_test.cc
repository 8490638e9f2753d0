/*
 * Checks that the hex form round-trips and refuses every other text, that ordering and equality go
 * bytewise so Hash keys both map kinds, and that of matches known digests.
 */
#include "core/hash.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <unordered_set>

namespace vantrel {
namespace {

// The digest of empty input, the same text test OfIsTheBlake3Digest expects.
const std::string kLower = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(Hash, HexRoundTripsInLowerCaseOnly) {
  auto h = Hash::from_hex(kLower);
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->to_hex(), kLower);
  EXPECT_EQ(h->to_string(), kLower);
  // The first two characters become byte 0 and the last two become byte 31.
  EXPECT_EQ(h->bytes()[0], 0xaf);
  EXPECT_EQ(h->bytes()[31], 0x62);

  std::string upper = kLower;
  for (auto& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same digits in upper case are refused, not folded.
  EXPECT_FALSE(Hash::from_hex(upper).has_value());
}

TEST(Hash, FromHexRefusesEveryOtherForm) {
  // Each text fails a different check: "ab" and the 33-byte text are valid hex but decode to the
  // wrong length.
  const std::string refused[] = {
      "",
      "ab",                  // one decoded byte
      kLower.substr(0, 63),  // odd length
      kLower + "00",         // 33 bytes
      kLower.substr(0, 62) + "g0",
      kLower.substr(0, 62) + " 0",
      "A" + kLower.substr(1),      // upper case even at the right length
      kLower.substr(0, 63) + "Z",  // upper case wins over the non-hex test
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(Hash::from_hex(text).has_value()) << text;
  }
}

TEST(Hash, OrdersBytewiseAndKeysMaps) {
  Hash::Digest a{}, b{};
  a[0] = 1;
  b[0] = 1;
  b[31] = 1;
  // zero sorts below ha because byte 0 is 0 against 1, and ha sorts below hb because they tie up
  // to byte 31.
  const Hash ha(a), hb(b), zero;
  EXPECT_LT(zero, ha);
  EXPECT_LT(ha, hb);
  EXPECT_NE(ha, hb);
  EXPECT_EQ(ha, Hash(a));

  // Hash(a) equals ha, so the set keeps two elements.
  std::unordered_set<Hash> set{ha, hb, Hash(a)};
  EXPECT_EQ(set.size(), 2u);
  std::map<Hash, int> ordered{{hb, 2}, {ha, 1}};
  // begin() is the smallest key, ha.
  EXPECT_EQ(ordered.begin()->second, 1);
}

TEST(Hash, OfIsTheBlake3Digest) {
  EXPECT_EQ(Hash::of(std::string_view()).to_hex(),
            "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(Hash::of(std::string_view("abc")).to_hex(),
            "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
}

}  // namespace
}  // namespace vantrel
