/*
 * Checks the chunker against fixed expectations: how the gear table is derived, cut lengths and
 * hashes on a reference image for three parameter sets, coverage and size bounds on synthetic
 * inputs, agreement between StreamChunker and Chunker over many ways of splitting the same bytes,
 * and rejection of unusable Params. Synthetic data comes from a seeded mt19937_64, so every run
 * sees the same bytes and therefore the same cuts.
 */
#include "platform/cdc/fastcdc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <vector>

#include "platform/blake3/blake3.h"

namespace vantrel::cdc {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  // The same seed always gives the same bytes; only the low eight bits of each 64-bit draw are
  // kept.
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v)
    b = static_cast<std::uint8_t>(rng());
  return v;
}

std::vector<std::uint8_t> reference_image() {
  // The image is found under VANTREL_SOURCE_DIR, or else relative to the working directory. A
  // missing file reads as an empty vector and fails the size assertion in the test that uses it.
  const char* root = std::getenv("VANTREL_SOURCE_DIR");
  std::filesystem::path path =
      std::filesystem::path(root ? root : ".") / "src/platform/cdc/testdata/SekienAkashita.jpg";
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string hex(const blake3::Digest& d) {
  // Lowercase hex, high nibble first, two characters per digest byte.
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (std::uint8_t b : d) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

TEST(FastCdc, GearTableFollowsTheMd5Rule) {
  const std::uint64_t* gear = detail::gear();
  const std::uint64_t* shifted = detail::gear_shifted();
  // Three entries are pinned to fixed values. The loop then checks that every shifted entry is its
  // gear entry moved left by one bit, which is the relation cut() relies on to hash two bytes per
  // step.
  EXPECT_EQ(gear[0], 0x3b5d3c7d207e37dcULL);
  EXPECT_EQ(gear[1], 0x784d68ba91123086ULL);
  EXPECT_EQ(gear[255], 0xaabd2b2a451504e1ULL);
  for (int i = 0; i < 256; ++i)
    EXPECT_EQ(shifted[i], gear[i] << 1) << i;
}

TEST(FastCdc, ReferenceCutPoints) {
  const std::vector<std::uint8_t> image = reference_image();
  ASSERT_EQ(image.size(), 109466u);
  struct Case {
    Params params;
    std::vector<std::size_t> lengths;
    std::vector<std::uint64_t> hashes;
  };
  // With the engine parameters no cut is found before the image ends, so the whole image is one
  // chunk. Its hash equals the first case's last hash: each byte shifts the hash left by one bit,
  // so after 64 bytes it depends only on those bytes, and both chunks end at the image's last
  // byte.
  const Case cases[] = {
      {{4096, 16384, 65535, 1},
       {21325, 17140, 28084, 18217, 24700},
       {17968276318003433923ULL, 8197189939299398838ULL, 13019990849178155730ULL,
        4509236223063678303ULL, 2504464741100432583ULL}},
      {{8192, 32768, 131072, 1}, {66549, 42917}, {15733367461443853673ULL, 6321136627705800457ULL}},
      {kEngineParams, {109466}, {2504464741100432583ULL}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.avg_size);
    const std::vector<Chunk> chunks = Chunker(c.params).chunks(image);
    ASSERT_EQ(chunks.size(), c.lengths.size());
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, offset);
      EXPECT_EQ(chunks[i].length, c.lengths[i]);
      EXPECT_EQ(chunks[i].hash, c.hashes[i]);
      offset += chunks[i].length;
    }
  }

  // The chunk contents, by their published BLAKE3 digests.
  const char* digests[] = {
      "261930e84e14c240210ae8c459acc4bb85dd52f1b91c868f2106dbc1ceb3acca",
      "a01747cf21202f0068b8897d2be92aa4479b7ac7207b3baa5057b8ec75fa1c10",
      "01e5305fb8f54d214ed2946843ea360fb9bb3f5df66ef3e34fb024d32ebcaee1",
      "fc28c67b6ef846a841452a215bf704058f65cba5c1d78160398d3c2e046642f9",
      "f6996300fce24d3da56c81ea52e5f4f461ce6adb4496f65252996e1082471aac",
  };
  // Uses the first parameter set again and compares each chunk's bytes, found through its offset
  // and length, with an expected BLAKE3 digest.
  const std::vector<Chunk> chunks = Chunker({4096, 16384, 65535, 1}).chunks(image);
  ASSERT_EQ(chunks.size(), std::size(digests));
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::span<const std::uint8_t> bytes(image.data() + chunks[i].offset, chunks[i].length);
    EXPECT_EQ(hex(blake3::hash(bytes)), digests[i]) << i;
  }
}

TEST(FastCdc, EngineBoundsCoverInputWithinSizeLimits) {
  const Chunker chunker;
  // Empty input yields no chunks. Input no longer than min_size yields one chunk covering its
  // whole length.
  EXPECT_TRUE(chunker.chunks({}).empty());

  const std::vector<std::uint8_t> ten(10, 7);
  const std::vector<Chunk> one = chunker.chunks(ten);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].offset, 0u);
  EXPECT_EQ(one[0].length, 10u);

  // Random data, long runs of one byte value (where no cut is found) and the boundary size.
  std::vector<std::uint8_t> mixed = random_bytes(3 << 20, 5);
  // 900000 zero bytes in the middle. No cut is found inside them, so they must be cut at max_size,
  // which the check further down requires.
  std::fill(mixed.begin() + 1000000, mixed.begin() + 1900000, 0);
  // 262145 is one byte over max_size, so each of these inputs must make at least two chunks.
  const std::vector<std::uint8_t> inputs[] = {mixed, std::vector<std::uint8_t>(262145, 0),
                                              random_bytes(262145, 6)};
  for (const std::vector<std::uint8_t>& data : inputs) {
    const std::vector<Chunk> chunks = chunker.chunks(data);
    ASSERT_GE(chunks.size(), 2u);
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].offset, offset);
      EXPECT_LE(chunks[i].length, kEngineParams.max_size);
      if (i + 1 < chunks.size()) {
        // Only the last chunk may be shorter than min_size.
        EXPECT_GE(chunks[i].length, kEngineParams.min_size);
      }
      offset += chunks[i].length;
    }
    EXPECT_EQ(offset, data.size());
    // A second run over the same data gives the same count, because cut() keeps no state between
    // calls.
    EXPECT_EQ(chunker.chunks(data).size(), chunks.size());
    if (&data == &inputs[0]) {
      EXPECT_TRUE(std::any_of(chunks.begin(), chunks.end(), [](const Chunk& c) {
        return c.length == kEngineParams.max_size;
      })) << "the run of zeros is cut at the maximum size";
    }
  }
}

// Feeds data in pieces whose sizes cycle through sizes, draining after every piece.
std::vector<Chunk> stream_cut(const Params& p, const std::vector<std::uint8_t>& data,
                              const std::vector<std::size_t>& sizes) {
  // Each chunk returned by next() must start where the previous one ended and hold exactly the
  // source bytes at its offset. After finish() and a final drain, nothing may stay buffered.
  StreamChunker s(p);
  std::vector<Chunk> out;
  auto drain = [&] {
    while (auto c = s.next()) {
      EXPECT_EQ(c->offset, out.empty() ? 0 : out.back().offset + out.back().length);
      EXPECT_EQ(0, std::memcmp(c->data.data(), data.data() + c->offset, c->data.size()));
      out.push_back({c->offset, c->data.size(), c->hash});
    }
  };
  std::size_t pos = 0;
  for (std::size_t i = 0; pos < data.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], data.size() - pos);
    s.feed(std::span(data).subspan(pos, n));
    pos += n;
    drain();
  }
  s.finish();
  drain();
  EXPECT_EQ(s.buffered(), 0u);
  return out;
}

bool same(const std::vector<Chunk>& a, const std::vector<Chunk>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].hash != b[i].hash) {
      return false;
    }
  }
  return true;
}

TEST(FastCdc, StreamedCutsEqualWholeCuts) {
  std::vector<std::uint8_t> data = random_bytes((5 << 20) + 4321, 7);
  // A 600000-byte run of one value forces max-size cuts, which the streaming side must reproduce
  // without seeing the bytes that follow them.
  std::fill(data.begin() + 2000000, data.begin() + 2600000, 0xAB);
  // Piece sizes straddle max_size (262143, 262144, 262145) and mix very small with large pieces,
  // so next() sees buffers just short of, exactly at and past the amount it waits for.
  const std::vector<std::vector<std::size_t>> piece_sizes = {
      {1, 7, 4093, 65537, 1}, {262144}, {262143, 262145}, {1 << 20}, {3, 100003, 999, 70001},
  };
  for (const Params& p : {kEngineParams, Params{4096, 16384, 65535, 1}}) {
    const std::vector<Chunk> whole = Chunker(p).chunks(data);
    for (const auto& sizes : piece_sizes) {
      EXPECT_TRUE(same(stream_cut(p, data, sizes), whole))
          << "avg " << p.avg_size << ", first piece " << sizes[0];
    }
  }
  // Inputs shorter than one maximum chunk, and empty input.
  for (std::size_t len : {std::size_t{0}, std::size_t{10}, std::size_t{16384}, std::size_t{16385},
                          std::size_t{262143}}) {
    // The lengths are 0, 10, 16384 (equal to min_size, so never scanned), 16385 and 262143 (one
    // short of max_size, so nothing is returned until finish()). These exercise the end-of-stream
    // path alone.
    std::vector<std::uint8_t> small(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_TRUE(same(stream_cut(kEngineParams, small, {4096}), Chunker().chunks(small))) << len;
  }
}

TEST(FastCdc, RejectsUnusableParams) {
  // Each set breaks one rule of check(). For example, 64/64/64 at level 2 gives round(log2 64) = 6
  // bits, and 6 - 2 = 4 is below the smallest mask of five bits. Level 17 with an average of 65536
  // needs 16 + 17 = 33 bits, which is above 25.
  const Params bad[] = {
      {16, 65536, 262144, 1},       // minimum too small
      {65536, 16384, 262144, 1},    // minimum above average
      {16384, 65536, 32768, 1},     // average above maximum
      {16384, 65536, 262144, 17},   // masks beyond the table
      {64, 64, 64, 2},              // average too small for the level
      {16384, 65536, 1u << 31, 1},  // maximum too large
  };
  for (const Params& p : bad) {
    EXPECT_FALSE(check(p).empty()) << p.min_size << "/" << p.avg_size << "/" << p.max_size;
    // The constructor must refuse the same sets by throwing.
    EXPECT_THROW(Chunker{p}, std::invalid_argument);
  }
  EXPECT_TRUE(check(kEngineParams).empty());
}

}  // namespace
}  // namespace vantrel::cdc
