// AVX2 kernel (compiled with -mavx2): eight inputs side by side, one state word of all eight
// inputs per vector. Single compressions use the SSE4.1 kernel.
#include <immintrin.h>

#include "platform/blake3/backend.h"

namespace vantrel::blake3::detail {
namespace {

inline __m256i add(__m256i a, __m256i b) {
  return _mm256_add_epi32(a, b);
}
inline __m256i xor_(__m256i a, __m256i b) {
  return _mm256_xor_si256(a, b);
}
// Rotations by 16 and 8 bits move whole bytes inside each 32-bit word, so one byte shuffle does
// each.
inline __m256i rot16(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 2, 3, 0, 1, 6, 7, 4,
                          5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// AVX2 has no 32-bit rotate, so rotations by 12 and 7 combine a right shift with a left shift by
// the remaining bits (12 + 20, 7 + 25).
inline __m256i rot12(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 12), _mm256_slli_epi32(x, 20));
}
inline __m256i rot8(__m256i x) {
  return _mm256_shuffle_epi8(
      x, _mm256_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 1, 2, 3, 0, 5, 6, 7,
                          4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m256i rot7(__m256i x) {
  return _mm256_or_si256(_mm256_srli_epi32(x, 7), _mm256_slli_epi32(x, 25));
}

// One G step for eight independent states: lane j of every argument belongs to input j, and
// additions wrap per 32-bit lane, so lanes never mix.
inline void g(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx, __m256i my) {
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// In place: afterwards r[k] holds word k of every input row.
inline void transpose8(__m256i r[8]) {
  // Interleaves words of row pairs within each 128-bit half.
  __m256i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  __m256i u[8];
  // Interleaves 64-bit pairs: in each half, u[4i + k] now holds one word of rows 4i to 4i + 3.
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  // Joins the lower halves (word k of rows 0-7) and the upper halves (word 4 + k).
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// Writes input i's chaining value to out + 32 * i; with n_blocks 0 every output is the key.
void hash8(const std::uint8_t* const* inputs, std::size_t n_blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  // The 64-bit counter is split per lane so carries land right: counter 0xFFFFFFFF with i = 1
  // gives lo 0, hi 1.
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    // For n_blocks 1 the single block gets both flags_start and flags_end.
    if (b + 1 == n_blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m256i m[16];
    // x86 loads are little-endian, so each 32-bit lane holds a message word as load_le32 would
    // read it.
    for (int i = 0; i < 8; ++i) {
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off));
      m[i + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off + 32));
    }
    // Now m[k] holds message word k of all eight inputs.
    transpose8(m);
    transpose8(m + 8);
    // Row 14 is always a full block length, since hash_many takes only whole blocks.
    __m256i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm256_set1_epi32(static_cast<int>(kIv[0])),
                     _mm256_set1_epi32(static_cast<int>(kIv[1])),
                     _mm256_set1_epi32(static_cast<int>(kIv[2])),
                     _mm256_set1_epi32(static_cast<int>(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm256_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm256_set1_epi32(block_flags)};
    // One round per kSchedule row: four column steps, then four diagonal steps.
    for (const auto& s : kSchedule) {
      g(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
      g(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
      g(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
      g(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
      g(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
      g(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
      g(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
      g(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Back to one vector per input, so h[i] is input i's chaining value.
  transpose8(h);
  for (int i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
  }
}

}  // namespace

void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out) {
  while (n_inputs >= 8) {
    hash8(inputs, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += 8;
    n_inputs -= 8;
    out += 8 * kOutLen;
    // Keeps chunk i at counter + i across batches.
    if (increment_counter) counter += 8;
  }
  // Zero or one input goes to the SSE4.1 kernel.
  if (n_inputs < 2) {
    sse41_hash_many(inputs, n_inputs, n_blocks, key, counter, increment_counter, flags, flags_start,
                    flags_end, out);
    return;
  }
  // One padded pass (the last input repeated) beats narrower passes plus single compressions.
  const std::uint8_t* padded[8];
  alignas(32) std::uint8_t tmp[8 * kOutLen];
  // Lanes past n_inputs repeat the last input: n_inputs 3 gives inputs 0, 1, 2, 2, 2, 2, 2, 2;
  // their outputs are dropped.
  for (std::size_t i = 0; i < 8; ++i)
    padded[i] = inputs[i < n_inputs ? i : n_inputs - 1];
  hash8(padded, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
  // Copies only the real inputs' chaining values.
  for (std::size_t i = 0; i < n_inputs * kOutLen; ++i)
    out[i] = tmp[i];
}

}  // namespace vantrel::blake3::detail
