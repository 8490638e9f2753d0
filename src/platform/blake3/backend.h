// Internal to vantrel_blake3: the compression kernels and the table that picks one set of them
// for this CPU. Each instruction-set file is compiled with its own -m flags, so nothing here
// may pull in inline library code (it could be merged with a baseline copy at link time).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vantrel::blake3::detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kOutLen = 32;

enum Flag : std::uint8_t {
  kChunkStart = 1 << 0,
  kChunkEnd = 1 << 1,
  kParent = 1 << 2,
  kRoot = 1 << 3,
  kKeyedHash = 1 << 4,
  kDeriveKeyContext = 1 << 5,
  kDeriveKeyMaterial = 1 << 6,
};

// The SHA-256 initial hash value; also the key of the unkeyed modes.
inline constexpr std::uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the seven rounds: round r reads word kSchedule[r][i] where the
// straightforward description reads word i, which equals applying the permutation r times.
inline constexpr std::uint8_t kSchedule[7][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8},
    {3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1},
    {10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6},
    {12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4},
    {9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7},
    {11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13},
};

// static: every instruction-set file gets its own copy (see above).
static inline std::uint32_t load_le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

static inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

// cv = first half of the compression of one block (the new chaining value).
using CompressInPlaceFn = void (*)(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                   std::uint8_t block_len, std::uint64_t counter,
                                   std::uint8_t flags);
// out = all 64 bytes of the compression of one block (extended output of a root node).
using CompressXofFn = void (*)(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                               std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                               std::uint8_t out[64]);
// Hashes n_inputs inputs of n_blocks whole blocks each, all starting from key, and writes the
// 32-byte chaining value of input i to out + 32 * i. Input i uses counter + i when
// increment_counter (chunks), else counter (parent nodes). The first block also gets
// flags_start, the last flags_end.
using HashManyFn = void (*)(const std::uint8_t* const* inputs, std::size_t n_inputs,
                            std::size_t n_blocks, const std::uint32_t key[8], std::uint64_t counter,
                            bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                            std::uint8_t flags_end, std::uint8_t* out);

struct Backend {
  const char* name;
  std::size_t degree;  // inputs hashed side by side by one hash_many step
  CompressInPlaceFn compress_in_place;
  CompressXofFn compress_xof;
  HashManyFn hash_many;
};

void portable_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                                std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void portable_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                           std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                           std::uint8_t out[64]);
void portable_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs,
                        std::size_t n_blocks, const std::uint32_t key[8], std::uint64_t counter,
                        bool increment_counter, std::uint8_t flags, std::uint8_t flags_start,
                        std::uint8_t flags_end, std::uint8_t* out);

#if defined(__x86_64__)
#define VANTREL_BLAKE3_X86 1
void sse41_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                             std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void sse41_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                        std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                        std::uint8_t out[64]);
void sse41_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                     const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                     std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                     std::uint8_t* out);
void avx2_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                    const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                    std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                    std::uint8_t* out);
void avx512_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                              std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
void avx512_compress_xof(const std::uint32_t cv[8], const std::uint8_t block[kBlockLen],
                         std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags,
                         std::uint8_t out[64]);
void avx512_hash_many(const std::uint8_t* const* inputs, std::size_t n_inputs, std::size_t n_blocks,
                      const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                      std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                      std::uint8_t* out);
#endif

}  // namespace vantrel::blake3::detail
