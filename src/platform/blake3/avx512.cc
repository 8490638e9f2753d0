// AVX-512 kernels (compiled with -mavx512f -mavx512vl): sixteen inputs side by side in 512-bit
// vectors, eight in 256-bit vectors for the remainder, and one compression in row form; all use
// the native rotate instruction.
// GCC 12's AVX-512 intrinsics build "undefined" vectors by self-initialisation, which its own
// uninitialized-use warnings then flag wherever they are inlined.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/blake3/backend.h"

namespace vantrel::blake3::detail {
namespace {

// --- sixteen inputs ---

inline __m512i add(__m512i a, __m512i b) {
  return _mm512_add_epi32(a, b);
}
inline __m512i xor_(__m512i a, __m512i b) {
  return _mm512_xor_si512(a, b);
}

// Same G step as the eight-wide kernels, but AVX-512 has a native 32-bit rotate, so no shuffles or
// shift pairs are needed.
inline void g(__m512i& a, __m512i& b, __m512i& c, __m512i& d, __m512i mx, __m512i my) {
  a = add(add(a, b), mx);
  d = _mm512_ror_epi32(xor_(d, a), 16);
  c = add(c, d);
  b = _mm512_ror_epi32(xor_(b, c), 12);
  a = add(add(a, b), my);
  d = _mm512_ror_epi32(xor_(d, a), 8);
  c = add(c, d);
  b = _mm512_ror_epi32(xor_(b, c), 7);
}

// In place: afterwards r[k] holds word k of every input row.
inline void transpose16(__m512i r[16]) {
  // Within each 128-bit lane, gather word j of four consecutive rows.
  __m512i t[16];
  // Interleaves words of row pairs in every 128-bit lane: lane L of t[2i] holds words 4L and 4L +
  // 1 of rows 2i and 2i + 1, t[2i + 1] words 4L + 2 and 4L + 3.
  for (int i = 0; i < 8; ++i) {
    t[2 * i] = _mm512_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm512_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  __m512i u[16];  // u[4g + j], lane L: word 4L + j of rows 4g .. 4g + 3
  // Pairs t[4q] with t[4q + 2] (and t[4q + 1] with t[4q + 3]) so each 64-bit half carries two
  // rows; unpacking those halves puts one word of four rows in each lane.
  for (int q = 0; q < 4; ++q) {
    u[4 * q + 0] = _mm512_unpacklo_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 1] = _mm512_unpackhi_epi64(t[4 * q], t[4 * q + 2]);
    u[4 * q + 2] = _mm512_unpacklo_epi64(t[4 * q + 1], t[4 * q + 3]);
    u[4 * q + 3] = _mm512_unpackhi_epi64(t[4 * q + 1], t[4 * q + 3]);
  }
  // Then transpose the 4x4 grid of 128-bit lanes, for each j.
  for (int j = 0; j < 4; ++j) {
    // Cell (g, L) is lane L of u[4g + j]. 0x44 picks lanes 0-1 and 0xEE lanes 2-3 of two row
    // groups, so p holds cells (0,0), (0,1), (1,0), (1,1) and s those of groups 2 and 3.
    __m512i p = _mm512_shuffle_i32x4(u[j], u[4 + j], 0x44);
    __m512i q = _mm512_shuffle_i32x4(u[j], u[4 + j], 0xEE);
    __m512i s = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0x44);
    __m512i w = _mm512_shuffle_i32x4(u[8 + j], u[12 + j], 0xEE);
    // 0x88 takes even lanes and 0xDD odd lanes of p and s, so r[4L + j] gets cell (g, L) for g 0
    // to 3, word 4L + j of all rows; e.g. r[5] uses j 1, L 1.
    r[j] = _mm512_shuffle_i32x4(p, s, 0x88);
    r[4 + j] = _mm512_shuffle_i32x4(p, s, 0xDD);
    r[8 + j] = _mm512_shuffle_i32x4(q, w, 0x88);
    r[12 + j] = _mm512_shuffle_i32x4(q, w, 0xDD);
  }
}

// Hashes sixteen inputs in lockstep, one 64-byte block each per step, chained from key; input i's
// chaining value goes to out + 32 * i, 512 bytes in all.
void hash16(const std::uint8_t* const* inputs, std::size_t n_blocks, const std::uint32_t key[8],
            std::uint64_t counter, bool increment_counter, std::uint8_t flags,
            std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m512i h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = _mm512_set1_epi32(static_cast<int>(key[i]));
  alignas(64) std::uint32_t lo[16];
  alignas(64) std::uint32_t hi[16];
  // Per-lane split of the 64-bit counter, so input i gets counter + i with any carry into the high
  // word.
  for (int i = 0; i < 16; ++i) {
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m512i ctr_lo = _mm512_load_si512(lo);
  const __m512i ctr_hi = _mm512_load_si512(hi);
  // Chunks of a group lie back to back, so the next batch's bytes follow the last input. They
  // are fetched a line per input and block, spread over this batch: sixteen interleaved streams
  // are more than the hardware prefetcher follows well once the input is not in cache.
  const std::uint8_t* ahead = inputs[15] + n_blocks * kBlockLen;
  // With n_blocks 1 the one block gets flags_start and flags_end together.
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    if (b + 1 == n_blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m512i m[16];
    for (int i = 0; i < 16; ++i) {
      // Block b prefetches sixteen blocks past ahead, so over n_blocks steps it touches 16 *
      // n_blocks blocks, as much as the next sixteen inputs hold when they lie back to back.
      _mm_prefetch(reinterpret_cast<const char*>(ahead + (16 * b + i) * kBlockLen), _MM_HINT_T0);
      // One unaligned 64-byte load per input reads the whole block; x86 is little-endian, so lane
      // k is message word k as load_le32 reads it.
      m[i] = _mm512_loadu_si512(inputs[i] + off);
    }
    transpose16(m);
    // State rows: chaining value, four IV words, per-lane counter halves, a full block length and
    // the block's flags.
    __m512i v[16] = {h[0],
                     h[1],
                     h[2],
                     h[3],
                     h[4],
                     h[5],
                     h[6],
                     h[7],
                     _mm512_set1_epi32(static_cast<int>(kIv[0])),
                     _mm512_set1_epi32(static_cast<int>(kIv[1])),
                     _mm512_set1_epi32(static_cast<int>(kIv[2])),
                     _mm512_set1_epi32(static_cast<int>(kIv[3])),
                     ctr_lo,
                     ctr_hi,
                     _mm512_set1_epi32(static_cast<int>(kBlockLen)),
                     _mm512_set1_epi32(block_flags)};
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
    // Keeps only the first output half, the chaining value for the next block.
    for (int i = 0; i < 8; ++i)
      h[i] = xor_(v[i], v[i + 8]);
    block_flags = flags;
  }
  // Rows 8-15 are padding; after the transpose row i's low half is input i's chaining value.
  __m512i r[16];
  // Filling rows 8-15 with h makes lanes 8-15 of each result repeat lanes 0-7, which the store
  // drops.
  for (int i = 0; i < 8; ++i)
    r[i] = r[i + 8] = h[i];
  transpose16(r);
  for (int i = 0; i < 16; ++i) {
    // Storing the low 256 bits writes exactly input i's eight words.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), _mm512_castsi512_si256(r[i]));
  }
}

// --- eight inputs ---

inline void g8(__m256i& a, __m256i& b, __m256i& c, __m256i& d, __m256i mx, __m256i my) {
  a = _mm256_add_epi32(_mm256_add_epi32(a, b), mx);
  d = _mm256_ror_epi32(_mm256_xor_si256(d, a), 16);
  c = _mm256_add_epi32(c, d);
  b = _mm256_ror_epi32(_mm256_xor_si256(b, c), 12);
  a = _mm256_add_epi32(_mm256_add_epi32(a, b), my);
  d = _mm256_ror_epi32(_mm256_xor_si256(d, a), 8);
  c = _mm256_add_epi32(c, d);
  b = _mm256_ror_epi32(_mm256_xor_si256(b, c), 7);
}

// Same transpose as in the AVX2 kernel: unpacks within 128-bit halves, then joins lower (0x20) and
// upper (0x31) halves.
inline void transpose8(__m256i r[8]) {
  __m256i t[8];
  for (int i = 0; i < 4; ++i) {
    t[2 * i] = _mm256_unpacklo_epi32(r[2 * i], r[2 * i + 1]);
    t[2 * i + 1] = _mm256_unpackhi_epi32(r[2 * i], r[2 * i + 1]);
  }
  __m256i u[8];
  for (int i = 0; i < 2; ++i) {
    u[4 * i + 0] = _mm256_unpacklo_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 1] = _mm256_unpackhi_epi64(t[4 * i], t[4 * i + 2]);
    u[4 * i + 2] = _mm256_unpacklo_epi64(t[4 * i + 1], t[4 * i + 3]);
    u[4 * i + 3] = _mm256_unpackhi_epi64(t[4 * i + 1], t[4 * i + 3]);
  }
  for (int k = 0; k < 4; ++k) {
    r[k] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x20);
    r[k + 4] = _mm256_permute2x128_si256(u[k], u[k + 4], 0x31);
  }
}

// Eight-wide pass for two to eight leftover inputs; output layout as hash16 but 256 bytes, and
// n_blocks 0 writes the key for each input.
void hash8(const std::uint8_t* const* inputs, std::size_t n_blocks, const std::uint32_t key[8],
           std::uint64_t counter, bool increment_counter, std::uint8_t flags,
           std::uint8_t flags_start, std::uint8_t flags_end, std::uint8_t* out) {
  __m256i h[8];
  for (int i = 0; i < 8; ++i)
    h[i] = _mm256_set1_epi32(static_cast<int>(key[i]));
  alignas(32) std::uint32_t lo[8];
  alignas(32) std::uint32_t hi[8];
  for (int i = 0; i < 8; ++i) {
    std::uint64_t c = counter + (increment_counter ? i : 0);
    lo[i] = static_cast<std::uint32_t>(c);
    hi[i] = static_cast<std::uint32_t>(c >> 32);
  }
  const __m256i ctr_lo = _mm256_load_si256(reinterpret_cast<const __m256i*>(lo));
  const __m256i ctr_hi = _mm256_load_si256(reinterpret_cast<const __m256i*>(hi));
  std::uint8_t block_flags = flags | flags_start;
  for (std::size_t b = 0; b < n_blocks; ++b) {
    if (b + 1 == n_blocks) block_flags |= flags_end;
    const std::size_t off = b * kBlockLen;
    __m256i m[16];
    for (int i = 0; i < 8; ++i) {
      // Two 32-byte halves per block: m[i] words 0-7, m[i + 8] words 8-15 of input i, each half
      // transposed on its own.
      m[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off));
      m[i + 8] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(inputs[i] + off + 32));
    }
    transpose8(m);
    transpose8(m + 8);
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
    for (const auto& s : kSchedule) {
      g8(v[0], v[4], v[8], v[12], m[s[0]], m[s[1]]);
      g8(v[1], v[5], v[9], v[13], m[s[2]], m[s[3]]);
      g8(v[2], v[6], v[10], v[14], m[s[4]], m[s[5]]);
      g8(v[3], v[7], v[11], v[15], m[s[6]], m[s[7]]);
      g8(v[0], v[5], v[10], v[15], m[s[8]], m[s[9]]);
      g8(v[1], v[6], v[11], v[12], m[s[10]], m[s[11]]);
      g8(v[2], v[7], v[8], v[13], m[s[12]], m[s[13]]);
      g8(v[3], v[4], v[9], v[14], m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i)
      h[i] = _mm256_xor_si256(v[i], v[i + 8]);
    block_flags = flags;
  }
  transpose8(h);
  for (int i = 0; i < 8; ++i) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * i), h[i]);
  }
}

// --- one compression, state as four rows ---

inline void g4(__m128i& a, __m128i& b, __m128i& c, __m128i& d, __m128i mx, __m128i my) {
  // G on four columns (or, after the rotations below, four diagonals) of a single state held as
  // four rows.
  a = _mm_add_epi32(_mm_add_epi32(a, b), mx);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 16);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 12);
  a = _mm_add_epi32(_mm_add_epi32(a, b), my);
  d = _mm_ror_epi32(_mm_xor_si128(d, a), 8);
  c = _mm_add_epi32(c, d);
  b = _mm_ror_epi32(_mm_xor_si128(b, c), 7);
}

inline __m128i gather(const std::uint32_t m[16], int i0, int i1, int i2, int i3) {
  return _mm_setr_epi32(static_cast<int>(m[i0]), static_cast<int>(m[i1]), static_cast<int>(m[i2]),
                        static_cast<int>(m[i3]));
}

// Runs all seven rounds on one block and leaves the full sixteen-word state in r; callers apply
// the final XORs.
inline void compress_rows(__m128i r[4], const std::uint32_t cv[8], const std::uint8_t* block,
                          std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  // load_le32 reads bytes, so the block needs no alignment.
  std::uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = load_le32(block + 4 * i);
  r[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  r[1] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  r[2] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kIv));
  // Row 3 holds counter low word, counter high word, block length and flags, in the order the
  // eight-wide kernels use for rows 12-15.
  r[3] =
      _mm_setr_epi32(static_cast<int>(counter), static_cast<int>(counter >> 32), block_len, flags);
  for (const auto& s : kSchedule) {
    // Column step: column i takes message words s[2i] and s[2i + 1].
    g4(r[0], r[1], r[2], r[3], gather(m, s[0], s[2], s[4], s[6]),
       gather(m, s[1], s[3], s[5], s[7]));
    // Rotating rows 1, 2, 3 left by one, two and three lanes lines up the diagonals as columns:
    // column 0 becomes words 0, 5, 10, 15, column 1 words 1, 6, 11, 12.
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(0, 3, 2, 1));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(2, 1, 0, 3));
    // Diagonal step with words s[8] to s[15], matching the last four steps of the wide kernels.
    g4(r[0], r[1], r[2], r[3], gather(m, s[8], s[10], s[12], s[14]),
       gather(m, s[9], s[11], s[13], s[15]));
    r[1] = _mm_shuffle_epi32(r[1], _MM_SHUFFLE(2, 1, 0, 3));
    r[2] = _mm_shuffle_epi32(r[2], _MM_SHUFFLE(1, 0, 3, 2));
    r[3] = _mm_shuffle_epi32(r[3], _MM_SHUFFLE(0, 3, 2, 1));
  }
}

}  // namespace

// New chaining value: first half of the output, rows 0 ^ 2 and 1 ^ 3. cv is only written after
// compress_rows has read it.
void avx512_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags) {
  __m128i r[4];
  compress_rows(r, cv, block, block_len, counter, flags);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv), _mm_xor_si128(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(cv + 4), _mm_xor_si128(r[1], r[3]));
}

// Full 64-byte output: the first 32 bytes match the chaining value, the last 32 XOR rows 2 and 3
// with the input cv.
void avx512_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                         std::uint8_t out[64]) {
  __m128i r[4];
  compress_rows(r, cv, block, block_len, counter, flags);
  const __m128i cv_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv));
  const __m128i cv_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cv + 4));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_xor_si128(r[0], r[2]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_xor_si128(r[1], r[3]));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32), _mm_xor_si128(r[2], cv_lo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48), _mm_xor_si128(r[3], cv_hi));
}

void avx512_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out) {
  // Full sixteen-wide batches; the counter advances by sixteen so chunk i keeps counter + i.
  while (n_inputs >= 16) {
    hash16(inputs, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, out);
    inputs += 16;
    n_inputs -= 16;
    out += 16 * kOutLen;
    if (increment_counter) counter += 16;
  }
  if (n_inputs == 0) return;
  // A single input runs serially on the row kernel with the same flag rule as the wide passes, so
  // no lanes are wasted.
  if (n_inputs == 1) {
    std::uint32_t cv[8];
    for (int w = 0; w < 8; ++w)
      cv[w] = key[w];
    std::uint8_t block_flags = flags | flags_start;
    for (std::size_t b = 0; b < n_blocks; ++b) {
      if (b + 1 == n_blocks) block_flags |= flags_end;
      avx512_compress_in_place(cv, inputs[0] + b * kBlockLen, kBlockLen, counter, block_flags);
      block_flags = flags;
    }
    for (int w = 0; w < 8; ++w)
      store_le32(out + 4 * w, cv[w]);
    return;
  }
  // A partial batch is cheaper as one padded pass (the last input repeated in the unused lanes)
  // than as narrower passes plus single compressions, which run at a fraction of the width.
  const std::uint8_t* padded[16];
  alignas(32) std::uint8_t tmp[16 * kOutLen];
  // Unused lanes repeat the last input's pointer; e.g. n_inputs 11 fills lanes 11-15 with input
  // 10.
  for (std::size_t i = 0; i < 16; ++i)
    padded[i] = inputs[i < n_inputs ? i : n_inputs - 1];
  // Nine to fifteen inputs need the sixteen-wide pass, two to eight fit the eight-wide one; tmp
  // holds the larger 512-byte output.
  if (n_inputs > 8) {
    hash16(padded, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
  } else {
    hash8(padded, n_blocks, key, counter, increment_counter, flags, flags_start, flags_end, tmp);
  }
  // Copies only the real inputs' results: for n_inputs 11, 352 bytes.
  for (std::size_t i = 0; i < n_inputs * kOutLen; ++i)
    out[i] = tmp[i];
}

}  // namespace vantrel::blake3::detail
