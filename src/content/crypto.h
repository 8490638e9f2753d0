// Thin wrappers over the cryptographic libraries the encrypted store uses: Argon2id (libargon2,
// which takes salts of any length from 8 bytes), XChaCha20-Poly1305 (libsodium), the operating
// system's random source, and a 32-byte key buffer that is wiped when it goes.
//
// Pure functions and plain values: any thread may call anything. Nothing here logs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"

namespace vantrel::content::crypto {

inline constexpr std::size_t kKeySize = 32;    // XChaCha20-Poly1305 key
inline constexpr std::size_t kNonceSize = 24;  // XChaCha20-Poly1305 nonce
inline constexpr std::size_t kTagSize = 16;    // Poly1305 tag

using Nonce = std::array<std::uint8_t, kNonceSize>;

// 32 key bytes, overwritten with zeros (sodium_memzero) when destroyed or moved from. Move-only,
// so a key is never copied by accident.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(SecretKey&& other) noexcept;
  SecretKey& operator=(SecretKey&& other) noexcept;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::span<std::uint8_t, kKeySize> span() { return bytes_; }
  std::span<const std::uint8_t, kKeySize> span() const { return bytes_; }

 private:
  std::array<std::uint8_t, kKeySize> bytes_{};
};

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size);

struct Argon2Params {
  std::uint32_t t_cost;       // passes
  std::uint32_t m_cost_kib;   // memory in KiB
  std::uint32_t parallelism;  // lanes (and threads)
};

// Argon2id, version 0x13, filling all of out. On a refusal returns libargon2's reason with its
// first letter in lower case (a salt under 8 bytes: "salt is too short").
std::optional<std::string> argon2id(const Argon2Params& params,
                                    std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> secret,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<std::uint8_t> out);

// Ciphertext (as long as the plaintext) followed by the 16-byte tag; none when the cipher refuses
// (a message longer than it can take).
std::optional<Bytes> xchacha_seal(const SecretKey& key, const Nonce& nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext);

// The plaintext when the sealed bytes authenticate under key, nonce and associated data.
std::optional<Bytes> xchacha_open(const SecretKey& key, const Nonce& nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> sealed);

// Fills out from the operating system's random source; the error's text on failure.
std::optional<std::string> fill_random(std::span<std::uint8_t> out);

}  // namespace vantrel::content::crypto
