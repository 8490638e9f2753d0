/*
 * Implements the wrappers declared in crypto.h: Argon2id key derivation through libargon2's
 * context interface, XChaCha20-Poly1305 sealing and opening through libsodium, random bytes from
 * getentropy, and the zeroing done by SecretKey. libsodium is set up lazily, once per process,
 * before each sealing or opening call. No function throws for a cryptographic failure. argon2id
 * and fill_random return the reason as a string and nothing on success. The two cipher calls
 * return the bytes, or nothing when the cipher refuses or a tag does not authenticate.
 */
#include "content/crypto.h"

#include <argon2.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

namespace vantrel::content::crypto {

namespace {

// call_once makes sodium_init run only once even when several threads seal or open at the same
// time.
void ensure_sodium() {
  static std::once_flag once;
  // sodium_init only fails when the library cannot set itself up at all; the AEAD and memzero
  // functions used here do not depend on its random generator.
  std::call_once(once, [] {
    if (sodium_init() < 0) return;
  });
}

// An empty span becomes a null pointer, passed along with its zero length.
std::uint8_t* mut(std::span<const std::uint8_t> s) {
  // libargon2 takes non-const pointers but reads only (no clearing flag is set).
  return s.empty() ? nullptr : const_cast<std::uint8_t*>(s.data());
}

}  // namespace

// Zeroes the key bytes on destruction.
SecretKey::~SecretKey() {
  wipe(bytes_.data(), bytes_.size());
}

// Copies the key bytes, then zeroes the source, so a moved-from key holds only zeros.
SecretKey::SecretKey(SecretKey&& other) noexcept : bytes_(other.bytes_) {
  wipe(other.bytes_.data(), other.bytes_.size());
}

SecretKey& SecretKey::operator=(SecretKey&& other) noexcept {
  // Without this self-move check, wiping other would zero the very key being kept.
  if (this != &other) {
    bytes_ = other.bytes_;
    wipe(other.bytes_.data(), other.bytes_.size());
  }
  return *this;
}

void wipe(void* data, std::size_t size) {
  sodium_memzero(data, size);
}

std::optional<std::string> argon2id(const Argon2Params& params,
                                    std::span<const std::uint8_t> password,
                                    std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> secret,
                                    std::span<const std::uint8_t> associated_data,
                                    std::span<std::uint8_t> out) {
  // Lengths above u32 would be truncated by the context's fields.
  if (password.size() > 0xffffffffu || salt.size() > 0xffffffffu || secret.size() > 0xffffffffu ||
      associated_data.size() > 0xffffffffu || out.size() > 0xffffffffu) {
    return std::string("input is too long");
  }
  // Value-initialised, so every context field not set below starts zero or null.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  ctx.pwd = mut(password);
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = mut(salt);
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = mut(secret);
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = mut(associated_data);
  ctx.adlen = static_cast<std::uint32_t>(associated_data.size());
  ctx.t_cost = params.t_cost;
  ctx.m_cost = params.m_cost_kib;
  ctx.lanes = params.parallelism;
  // The thread count matches the lane count, so each lane can run on its own thread.
  ctx.threads = params.parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  const int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc == ARGON2_OK) return std::nullopt;
  // On failure, out is zeroed so no partly derived bytes are left in it.
  wipe(out.data(), out.size());
  std::string reason = argon2_error_message(rc);
  // For example, a reason of "Salt is too short" is returned as "salt is too short".
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

std::optional<Bytes> xchacha_seal(const SecretKey& key, const Nonce& nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext) {
  ensure_sodium();
  // A plaintext above libsodium's limit is refused before any buffer is allocated for it.
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  // The output holds the ciphertext plus the tag: a 3000-byte plaintext gives 3016 bytes.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          out.data(), &len, plaintext.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len));
  return Bytes(std::move(out));
}

std::optional<Bytes> xchacha_open(const SecretKey& key, const Nonce& nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> sealed) {
  ensure_sodium();
  // Input shorter than a tag cannot authenticate, and would make the subtraction below wrap
  // around.
  if (sealed.size() < kTagSize) return std::nullopt;
  // A 3016-byte sealed input gives a 3000-byte plaintext buffer.
  std::vector<std::uint8_t> out(sealed.size() - kTagSize);
  unsigned long long len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          out.data(), &len, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    // A tag that does not authenticate returns nothing, so no unverified plaintext is ever handed
    // out.
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len));
  return Bytes(std::move(out));
}

std::optional<std::string> fill_random(std::span<std::uint8_t> out) {
  // getentropy serves at most 256 bytes per call.
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t n = std::min<std::size_t>(256, out.size() - at);
    if (::getentropy(out.data() + at, n) != 0)
      return std::error_code(errno, std::system_category()).message();
    at += n;
  }
  return std::nullopt;
}

}  // namespace vantrel::content::crypto
