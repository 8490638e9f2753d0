/*
 * Computes BLAKE3 digests into Hash values and converts them to and from 64-character lower-case
 * hex text. Inputs of 1 MiB or more are split over the calling thread and helpers of the io pool.
 * from_hex decodes only after every check has passed.
 */
#include "core/hash.h"

#include <algorithm>
#include <thread>

#include "platform/blake3/blake3.h"
#include "platform/runtime/for_each.h"

namespace vantrel {

namespace {

// Only lower-case digits are accepted; -1 marks any other character, including 'A' to 'F'.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Hash Hash::of(std::span<const std::uint8_t> data) {
  return Hash(blake3::hash(data));
}

Hash Hash::of_parallel(std::span<const std::uint8_t> data) {
  // Below this, waking helpers costs about as much as they would save.
  constexpr std::size_t kParallelFrom = 1 << 20;
  if (data.size() < kParallelFrom) return of(data);
  // Keeps the calling thread's share out of the helper count: 8 hardware threads give 7 helpers,
  // and a reported 0 gives none.
  const std::size_t helpers = std::max(1u, std::thread::hardware_concurrency()) - 1;
  return Hash(blake3::hash_parallel(
      data, [helpers](std::size_t n, const std::function<void(std::size_t)>& task) {
        rt::for_each_index(rt::io(), n, helpers, task);
      }));
}

std::string Hash::to_hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(2 * kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) {
    // High nibble first: byte 0xaf gives "af".
    out[2 * i] = kDigits[bytes_[i] >> 4];
    out[2 * i + 1] = kDigits[bytes_[i] & 0xF];
  }
  return out;
}

std::optional<Hash> Hash::from_hex(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return std::nullopt;
  }
  if (text.size() % 2 != 0) return std::nullopt;
  for (char c : text) {
    if (hex_value(c) < 0) return std::nullopt;
  }
  if (text.size() != 2 * kSize) return std::nullopt;
  Digest bytes;
  for (std::size_t i = 0; i < kSize; ++i) {
    // Two characters make one byte: "af" gives 10 << 4 | 15 = 0xaf.
    bytes[i] = static_cast<std::uint8_t>(hex_value(text[2 * i]) << 4 | hex_value(text[2 * i + 1]));
  }
  return Hash(bytes);
}

}  // namespace vantrel
