// Hash: a 32-byte BLAKE3 digest, the address of every stored chunk, manifest and object.
//
// A plain copyable value without allocation: equality and ordering compare the bytes in order, it
// keys std::unordered_map (std::hash below) and std::map. Text form: 64 lower-case hexadecimal
// characters, first byte first; from_hex accepts exactly that form and nothing else.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantrel {

class Hash {
 public:
  static constexpr std::size_t kSize = 32;
  using Digest = std::array<std::uint8_t, kSize>;

  // All zero bytes (no content hashes to it; useful as a placeholder in containers).
  constexpr Hash() = default;
  explicit constexpr Hash(const Digest& bytes) : bytes_(bytes) {}
  explicit Hash(std::span<const std::uint8_t, kSize> bytes) {
    std::memcpy(bytes_.data(), bytes.data(), kSize);
  }

  // The BLAKE3 digest (standard unkeyed hash, 32-byte output) of data.
  static Hash of(std::span<const std::uint8_t> data);
  static Hash of(std::string_view data) {
    return of(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()),
                                            data.size()));
  }

  // The same digest, with a large input hashed on the calling thread and threads of the io pool
  // (never waiting on queued work, so any thread may call it).
  static Hash of_parallel(std::span<const std::uint8_t> data);

  // The 64-character lower-case text.
  std::string to_hex() const;
  std::string to_string() const { return to_hex(); }

  // The hash of a 64-character lower-case hexadecimal text; none for anything else. The checks run
  // in this order: an upper-case letter A-Z anywhere, an odd length, a non-hex character, a
  // decoded length other than 32 bytes.
  static std::optional<Hash> from_hex(std::string_view text);

  const Digest& bytes() const { return bytes_; }
  const std::uint8_t* data() const { return bytes_.data(); }

  friend bool operator==(const Hash&, const Hash&) = default;
  friend auto operator<=>(const Hash&, const Hash&) = default;

 private:
  Digest bytes_{};
};

}  // namespace vantrel

template <>
struct std::hash<vantrel::Hash> {
  std::size_t operator()(const vantrel::Hash& h) const noexcept {
    // The digest is uniformly distributed already: its first word is a good hash.
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof(v));
    return v;
  }
};
