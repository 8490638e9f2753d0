// SSE4.1 kernels (compiled with -msse4.1): one compression with the state as four row vectors,
// and four inputs side by side with one state word of all four inputs per vector.
#include <immintrin.h>

#include "platform/blake3/backend.h"

namespace vantrel::blake3::detail {
namespace {

inline __m128i add(__m128i a, __m128i b) {
  return _mm_add_epi32(a, b);
}
inline __m128i xor_(__m128i a, __m128i b) {
  return _mm_xor_si128(a, b);
}
// Rotations by 16 and 8 move whole bytes, so one byte shuffle per vector replaces the two shifts
// and the or.
inline __m128i rot16(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
}
// Shifting right by 12 and or-ing with a left shift by 20 rotates every 32-bit lane right by 12;
// rot7 does the same with 7 and 25.
inline __m128i rot12(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 12), _mm_slli_epi32(x, 20));
}
inline __m128i rot8(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
}
inline __m128i rot7(__m128i x) {
  return _mm_or_si128(_mm_srli_epi32(x, 7), _mm_slli_epi32(x, 25));
}

// The same steps as the portable g on four lanes at once: in compress_rows the lanes are the four
// columns of one state, and in hash4 they are the same word of four inputs.
inline void g(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  a = add(add(a, b), mx);
  d = rot16(xor_(d, a));
  c = add(c, d);
  b = rot12(xor_(b, c));
  a = add(add(a, b), my);
  d = rot8(xor_(d, a));
  c = add(c, d);
  b = rot7(xor_(b, c));
}

// Packs four message words into one vector, lane k taking m[ik].
inline __m128i gather(const std::uint32_t m[16], int i0, int i1, int i2, int i3) {
  return _mm_setr_epi32(static_cast<int>(m[i0]), static_cast<int>(m[i1]), static_cast<int>(m[i2]),
                        static_cast<int>(m[i3]));
}

// Runs the seven rounds on the four state rows.
inline void compress_rows(__m128i r[4], const std::uint32_t cv[8], const std::uint8_t* block,
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  // Rows 0 and 1 are the chaining value, row 2 the first four kIv words, and row 3 the counter
  // low, counter high, block length and flags, matching the portable layout.
  r[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  r[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  r[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  r[3] =
      _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32), block_len, flags);
  for (const auto& s : kSchedule) {
    // One g call does all four column mixes: lane k of the message vectors takes the schedule pair
    // that the portable code gives column k.
    g(r[0], r[1], r[2], r[3], gather(m, s[0], s[2], s[4], s[6]), gather(m, s[1], s[3], s[5], s[7]));
    // Rotate rows 1-3 so that the diagonals line up as columns.
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(0, 3, 2, 1));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(2, 1, 0, 3));
    g(r[0], r[1], r[2], r[3], gather(m, s[8], s[10], s[12], s[14]),
      gather(m, s[9], s[11], s[13], s[15]));
    // These shuffles invert the three above (row 2 swaps its halves both times), so each round
    // begins with the rows back in column order.
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(2, 1, 0, 3));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(0, 3, 2, 1));
  }
}

// Transposes a 4x4 matrix of 32-bit words held as four rows: afterwards a holds word 0 of the old
// a, b, c and d in that order, b holds word 1, and so on.
inline void transpose4(__m128i& a, __m128i& b, __m128i& c, __m128i& d) {
  __m128i ab_lo = _mm_unpacklo_epi32(a, b);
  __m128i cd_lo = _mm_unpacklo_epi32(c, d);
  __m128i ab_hi = _mm_unpackhi_epi32(a, b);
  __m128i cd_hi = _mm_unpackhi_epi32(c, d);
  a = _mm_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm_unpackhi_epi64(ab_hi, cd_hi);
}

inline __m128i loadu(const std::uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// Four inputs at once; out receives four 32-byte chaining values.
void hash4(const std::uint8_t* const* inputs, std::size_t n_blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  // h[i] holds chaining word i of all four inputs, one input per lane, starting from the key.
  __m128i h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = _mm_set1_epi32(static_cast<int>(key[i]));
  std::uint64_t c[4];
  // Lane i's counter is counter + i when increment_counter is set, so counter 8 gives 8, 9, 10,
  // 11; the 64-bit values are then split into a low-word vector and a high-word vector.
  for (int i = 0; i < 4; ++i)
    c[i] = counter + (increment_counter ? i : 0);
  const __m128i ctr_lo = _mm_setr_epi32(static_cast<int>(c[0]), static_cast<int>(c[1]),
                                        static_cast<int>(c[2]), static_cast<int>(c[3]));
  const __m128i ctr_hi = _mm_setr_epi32(static_cast<int>(c[0] >> 32), static_cast<int>(c[1] >> 32),
                                        static_cast<int>(c[2] >> 32), static_cast<int>(c[3] >> 32));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    if (b + 1 == n_blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m128i m[16];
    // Each pass loads words 4q to 4q + 3 from all four inputs and transposes them, so m[j] ends up
    // holding message word j of inputs 0 to 3.
    for (int q = 0; q < 4; ++q) {
      m[4 * q + 0] = loadu(inputs[0] + off + 16 * q);
      m[4 * q + 1] = loadu(inputs[1] + off + 16 * q);
      m[4 * q + 2] = loadu(inputs[2] + off + 16 * q);
      m[4 * q + 3] = loadu(inputs[3] + off + 16 * q);
      transpose4(m[4 * q + 0], m[4 * q + 1], m[4 * q + 2], m[4 * q + 3]);
    }
    // The block length word is kBlockLen in every lane, because this path takes only full blocks.
    __m128i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm_set1_epi32(static_cast<int>(kIv[0])),
                     _mm_set1_epi32(static_cast<int>(kIv[1])),
                     _mm_set1_epi32(static_cast<int>(kIv[2])),
                     _mm_set1_epi32(static_cast<int>(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm_set1_epi32(block_flags)};
    // With the state sliced by word, the column and diagonal steps index v exactly as the portable
    // code does.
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
  // Transposing back gives h[i] = words 0-3 and h[i + 4] = words 4-7 of input i's chaining value,
  // which are stored as 32 contiguous bytes per input.
  transpose4(h[0], h[1], h[2], h[3]);
  transpose4(h[4], h[5], h[6], h[7]);
  for (int i = 0; i < 4; ++i) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i), h[i]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32 * i + 16), h[i + 4]);
  }
}

}  // namespace

void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i r[4];
  compress_rows(r, cv, block, block_len, counter, flags);
  // Row 0 xor row 2 and row 1 xor row 3 give word i ^ word i + 8 for i from 0 to 7, the same
  // output as the portable in-place form.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), xor_(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), xor_(r[1], r[3]));
}

void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]) {
  __m128i r[4];
  compress_rows(r, cv, block, block_len, counter, flags);
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), xor_(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), xor_(r[1], r[3]));
  // Bytes 32 to 63 fold rows 2 and 3 onto the input cv, as the portable extended-output form does.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), xor_(r[2], cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), xor_(r[3], cv_hi));
}

void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out) {
  // Full groups of four go through hash4, and the counter advances by four per group when
  // increment_counter is set.
  while (n_inputs >= 4) {
    hash4(inputs, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += 4;
    n_inputs -= 4;
    out += 4 * kOutLen;
    if (increment_counter) counter += 4;
  }
  // For two or three leftovers, the extra lanes repeat the last input and get counters past the
  // real inputs; only n_inputs * kOutLen bytes of tmp are copied out, so the surplus results are
  // dropped.
  if (n_inputs >= 2) {
    // One padded pass (the last input repeated) beats two or three single compressions.
    const std::uint8_t* padded[4];
    alignas(16) std::uint8_t tmp[4 * kOutLen];
    for (std::size_t i = 0; i < 4; ++i)
      padded[i] = inputs[i < n_inputs ? i : n_inputs - 1];
    hash4(padded, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
    for (std::size_t i = 0; i < n_inputs * kOutLen; ++i)
      out[i] = tmp[i];
    return;
  }
  // Reached with zero or one input left, since two or more returned above; a single input is
  // compressed block by block as in the portable code.
  for (; n_inputs > 0; --n_inputs) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w)
      cv[w] = key[w];
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      if (b + 1 == n_blocks) block_flags |= flags_end;
      sse41_compress_in_place(cv, *inputs + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w)
      store_le32(out + 4 * w, cv[w]);
    ++inputs;
    out += kOutLen;
    if (increment_counter) ++counter;
  }
}

}  // namespace vantrel::blake3::detail
