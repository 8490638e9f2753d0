/*
 * Tests chunk_bounds, StreamCutter and covering_chunks on seeded random data, so every run sees
 * the same bytes and cuts. expect_valid_cut checks the size rules common to every cut. streamed
 * feeds one input in cycled piece sizes and checks each chunk's bytes against the input, so its
 * bounds can be compared with the whole cut. manifest_of builds manifests from given entry
 * lengths, with a distinct hash per index.
 */
#include "core/chunk.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace vantrel {
namespace {

// Keeps the low byte of each 64-bit draw; the seed makes the data repeatable.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out)
    b = static_cast<std::uint8_t>(rng());
  return out;
}

void expect_valid_cut(const std::vector<chunk::Bound>& bounds, std::size_t size) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    EXPECT_EQ(bounds[i].offset, at) << "chunk " << i;
    // Offsets must run back to back up to size, and lengths must lie within 1 to 262144. Only the
    // last chunk may fall below 16384.
    EXPECT_LE(bounds[i].length, 262144u) << "chunk " << i;
    EXPECT_GT(bounds[i].length, 0u) << "chunk " << i;
    if (i + 1 < bounds.size()) {
      EXPECT_GE(bounds[i].length, 16384u) << "chunk " << i;
    }
    at += bounds[i].length;
  }
  EXPECT_EQ(at, size);
}

TEST(ChunkBounds, SmallAndEmptyInputs) {
  EXPECT_TRUE(chunk::chunk_bounds(std::span<const std::uint8_t>()).empty());
  const auto ten = random_bytes(10, 1);
  EXPECT_EQ(chunk::chunk_bounds(ten), (std::vector<chunk::Bound>{{0, 10}}));
  // Up to the minimum size nothing is scanned: one chunk whatever the bytes.
  const auto min = random_bytes(16384, 2);
  EXPECT_EQ(chunk::chunk_bounds(min), (std::vector<chunk::Bound>{{0, 16384}}));
}

TEST(ChunkBounds, CoversInputWithinTheSizeLimits) {
  // Zeros never hit a cut point, so they are cut at the maximum size.
  const std::vector<std::uint8_t> zeros(262145, 0);
  // 262145 zero bytes give one maximum-size chunk, then a 1-byte remainder.
  EXPECT_EQ(chunk::chunk_bounds(zeros), (std::vector<chunk::Bound>{{0, 262144}, {262144, 1}}));

  for (std::size_t size : {262145u, 1000003u}) {
    const auto data = random_bytes(size, static_cast<std::uint32_t>(size));
    const auto bounds = chunk::chunk_bounds(data);
    EXPECT_GE(bounds.size(), 2u);
    expect_valid_cut(bounds, size);
    EXPECT_EQ(chunk::chunk_bounds(Bytes::copy_of(data)), bounds);
  }
}

TEST(ChunkBounds, CutsResynchroniseAfterAnEdit) {
  // Content-defined: inserting bytes near the front leaves the later chunks unchanged.
  const auto data = random_bytes(2 << 20, 7);
  // edited is data with 37 bytes of 0xab inserted at offset 1000.
  std::vector<std::uint8_t> edited(data.begin(), data.begin() + 1000);
  edited.insert(edited.end(), 37, 0xab);
  edited.insert(edited.end(), data.begin() + 1000, data.end());
  const auto a = chunk::chunk_bounds(data);
  const auto b = chunk::chunk_bounds(edited);
  ASSERT_GE(a.size(), 4u);
  ASSERT_EQ(a.size(), b.size());
  // Only chunks from index 2 on are compared; the first ones, near the insertion, are left
  // unchecked.
  for (std::size_t i = 2; i < a.size(); ++i) {
    EXPECT_EQ(b[i].offset, a[i].offset + 37);
    EXPECT_EQ(b[i].length, a[i].length);
  }
}

// What a streamed import produces when it reads the input in pieces of the given sizes (cycled).
std::vector<chunk::Bound> streamed(const std::vector<std::uint8_t>& data,
                                   const std::vector<std::size_t>& piece_sizes) {
  std::vector<chunk::Bound> out;
  auto take = [&](chunk::StreamCutter& cut) {
    while (auto c = cut.next()) {
      const auto& b = out.emplace_back(chunk::Bound{c->offset, c->data.size()});
      EXPECT_EQ(c->data.view(),
                std::string_view(reinterpret_cast<const char*>(data.data()) + b.offset, b.length));
    }
  };
  chunk::StreamCutter cut;
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    // The last piece is shortened to what remains, so the piece sizes need not divide the input.
    const std::size_t n = std::min(piece_sizes[i % piece_sizes.size()], data.size() - at);
    cut.feed(std::span(data).subspan(at, n));
    at += n;
    // Chunks are drained after every feed, as a streamed import does, so partial chunks must be
    // carried across pieces.
    take(cut);
  }
  cut.finish();
  // After finish, the held remainder, and with it the last chunk, can be cut.
  take(cut);
  return out;
}

TEST(StreamCutter, StreamedCutEqualsWholeCut) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const Case cases[] = {
      {0, {1}},
      {10, {3}},
      {300000, {1, 7, 4093}},
      {3 << 20, {65537, 1, 262143, 3, 1 << 20}},
      {5 << 20, {777777}},
      {(4 << 20) + 12345, {262144}},
  };
  std::uint32_t seed = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const auto data = random_bytes(c.size, seed++);
    const auto whole = chunk::chunk_bounds(data);
    EXPECT_EQ(streamed(data, c.pieces), whole);
  }

  // Long runs of zeros mixed with random bytes: cuts at the maximum size as well as by content.
  auto mixed = random_bytes(1 << 20, 99);
  // Inserting 700000 zeros at offset 300000 forces maximum-size cuts among the content-defined
  // ones.
  mixed.insert(mixed.begin() + 300000, 700000, 0);
  EXPECT_EQ(streamed(mixed, {12345, 99991}), chunk::chunk_bounds(mixed));
}

TEST(StreamCutter, StreamedChunksOutliveTheCutter) {
  const auto data = random_bytes(600000, 5);
  std::vector<Bytes> kept;
  {
    chunk::StreamCutter cut;
    cut.feed(data);
    cut.finish();
    while (auto c = cut.next())
      kept.push_back(std::move(c->data));
  }
  std::vector<std::uint8_t> joined;
  for (const Bytes& b : kept)
    joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, data);
}

Manifest manifest_of(std::initializer_list<std::uint32_t> lens) {
  Manifest m;
  int i = 0;
  for (std::uint32_t len : lens) {
    // Hashing "0", "1", "2" and so on keeps entries distinct, so each expected triple shows which
    // entry it came from.
    m.chunks.push_back({Hash::of(std::to_string(i++)), len});
    m.total += len;
  }
  return m;
}

TEST(CoveringChunks, RangesOverEntries) {
  const Manifest m = manifest_of({10, 10, 10});
  const Hash h0 = m.chunks[0].hash, h1 = m.chunks[1].hash, h2 = m.chunks[2].hash;
  using C = engine::CoveredChunk;
  struct Case {
    std::uint64_t start, end;
    std::vector<C> want;
  };
  // The entries span [0,10), [10,20) and [20,30). For example, {5, 25} takes offsets 5 to 10 of
  // the first entry, all of the second, and 0 to 5 of the third. {10, 10} skips the first entry
  // and stops at the second, which starts at end.
  const Case cases[] = {
      {5, 25, {{h0, 5, 5}, {h1, 0, 10}, {h2, 0, 5}}},
      {10, 20, {{h1, 0, 10}}},
      {0, 30, {{h0, 0, 10}, {h1, 0, 10}, {h2, 0, 10}}},
      {29, 30, {{h2, 9, 1}}},
      {12, 13, {{h1, 2, 1}}},
      // zero-length ranges: one empty triple strictly inside an entry, none on a boundary
      {15, 15, {{h1, 5, 0}}},
      {10, 10, {}},
      {0, 0, {}},
      {30, 30, {}},
      {20, 19, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.start << ".." << c.end);
    EXPECT_EQ(engine::covering_chunks(m, c.start, c.end), c.want);
  }
}

TEST(CoveringChunks, EmptyEntriesAndEmptyManifest) {
  EXPECT_TRUE(engine::covering_chunks(Manifest{}, 0, 0).empty());
  // An empty entry inside the range is listed with length 0, like any entry the range meets.
  const Manifest m = manifest_of({10, 0, 10});
  EXPECT_EQ(engine::covering_chunks(m, 5, 15),
            (std::vector<engine::CoveredChunk>{
                {m.chunks[0].hash, 5, 5}, {m.chunks[1].hash, 0, 0}, {m.chunks[2].hash, 0, 5}}));
  // Starting at 10, the empty middle entry ends at 10, which is not past start, so it is skipped
  // along with the first entry.
  EXPECT_EQ(engine::covering_chunks(m, 10, 15),
            (std::vector<engine::CoveredChunk>{{m.chunks[2].hash, 0, 5}}));
}

}  // namespace
}  // namespace vantrel
