// Plain C++ compression kernels: the reference every vector path is tested against, and the
// fallback on CPUs without SSE4.1.
#include "platform/blake3/backend.h"

namespace vantrel::blake3::detail {
namespace {

// Right rotation by n bits; the callers here pass 16, 12, 8 and 7.
inline std::uint32_t rotr(std::uint32_t x, int n) {
  return (x >> n) | (x << (32 - n));
}

// The mixing function: two add-xor-rotate passes over words a, b, c and d, the first taking
// message word mx and the second my.
inline void g(std::uint32_t v[16], int a, int b, int c, int d, std::uint32_t mx, std::uint32_t my) {
  v[a] = v[a] + v[b] + mx;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + my;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// Fills the 16-word state v and runs every round of kSchedule; cv and block are only read, so
// callers can still use the input cv after the call.
void compress(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
              std::uint32_t v[16]) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  for (int i = 0; i < 8; ++i)
    v[i] = cv[i];
  for (int i = 0; i < 4; ++i)
    v[8 + i] = kIv[i];
  // Words 12 and 13 hold the 64-bit counter, low half first; word 14 holds the block length and
  // word 15 the flags.
  v[12] = static_cast<std::uint32_t>(counter);
  v[13] = static_cast<std::uint32_t>(counter >> 32);
  v[14] = block_len;
  v[15] = flags;
  // Each round mixes the four columns, then the four diagonals, taking message words in the order
  // the schedule row gives.
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
}

}  // namespace

// Replaces cv with the first half of the state folded onto the second: word i becomes v[i] ^ v[i +
// 8].
void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t v[16];
  compress(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i)
    cv[i] = v[i] ^ v[i + 8];
}

// Writes 64 bytes: the same 32 as the in-place form, then v[i + 8] ^ cv[i], which uses the
// untouched input cv.
void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]) {
  std::uint32_t v[16];
  compress(cv, block, block_len, counter, flags, v);
  for (int i = 0; i < 8; ++i) {
    store_le32(out + 4 * i, v[i] ^ v[i + 8]);
    store_le32(out + 32 + 4 * i, v[i + 8] ^ cv[i]);
  }
}

// Hashes n_inputs inputs of n_blocks full blocks each, starting every input from key, and writes
// 32 bytes per input contiguously into out.
void portable_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs,
                        std::size_t n_blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out) {
  for (std::size_t i = 0; i < n_inputs; ++i) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w)
      cv[w] = key[w];
    // flags_start goes on the first block only and flags_end on the last, so a single block gets
    // both.
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      if (b + 1 == n_blocks) block_flags |= flags_end;
      portable_compress_in_place(cv, inputs[i] + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w)
      store_le32(out + 32 * i + 4 * w, cv[w]);
    // With increment_counter, input i uses counter + i; otherwise all inputs share counter.
    if (increment_counter) ++counter;
  }
}

}  // namespace vantrel::blake3::detail
