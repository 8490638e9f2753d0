/*
 * Wraps OpenSSL for the digests, encodings and RSA signature used by request signing and
 * service-account tokens. Every function takes its input as a string view and returns raw bytes or
 * text, with no state of its own. The only shared setting is the library's initialisation, which
 * the constant in the anonymous namespace performs during static initialisation of this
 * translation unit, before any of the functions can be called.
 */
#include "platform/objstore/crypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <memory>

namespace vantrel::objstore::crypto {

namespace {

// The runtime's worker threads are not joined when the process exits, and a worker that signed a
// request holds per-thread library state its own exit frees. The library's exit-time cleanup
// frees that state too, from the exiting thread, at the same moment: told before its first use,
// the library leaves its memory to the process's end instead.
[[maybe_unused]] const bool kNoExitCleanup =
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

// SHA256 writes exactly SHA256_DIGEST_LENGTH (32) bytes into the preallocated string, so the
// result is raw digest bytes; callers wanting text pass it through hex.
std::string sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(),
         reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// The key length is narrowed to int for the HMAC call.
std::string hmac_sha256(std::string_view key, std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  // HMAC reports how many bytes it wrote; trimming to that length keeps the result exact (32 for
  // SHA-256) instead of trusting the preallocated size.
  out.resize(len);
  return out;
}

std::string hex(std::string_view raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  // Each byte becomes two characters, high nibble first: byte 0xAB gives index 10 then 11, so
  // "ab"; empty input gives an empty string.
  for (unsigned char c : raw) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Unpadded, each full group of 3 bytes gives 4 characters; a tail of 1 byte gives 2 and a tail of
// 2 gives 3, so 4 input bytes give 6 characters.
std::string base64url(std::string_view raw) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // This reserves the padded length, an upper bound on the unpadded result.
  out.reserve((raw.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[k])); };
  for (; i + 3 <= raw.size(); i += 3) {
    // The three bytes are packed into the low 24 bits, and four 6-bit slices from high to low pick
    // the characters: bytes 0x00 0x00 0x3F give v = 63, so the last slice is index 63.
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A lone trailing byte leaves 8 bits, which need two 6-bit slices; the second carries its low 2
  // bits followed by zeros.
  if (raw.size() - i == 1) {
    const uint32_t v = byte(i) << 16;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
  } else if (raw.size() - i == 2) {
    const uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out.push_back(kAlphabet[v >> 18 & 63]);
    out.push_back(kAlphabet[v >> 12 & 63]);
    out.push_back(kAlphabet[v >> 6 & 63]);
  }
  return out;
}

// Signs in two passes: the first EVP_DigestSign has no output buffer and only reports the largest
// possible signature length, the second signs into a buffer of that size, and the string is then
// trimmed to the length actually written.
Result<std::string> rs256_sign(std::string_view pem_private_key, std::string_view data) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem_private_key.data(), static_cast<int>(pem_private_key.size())), BIO_free);
  // Any failure here or below is reported as Config, since it comes from the configured key rather
  // than from the service.
  if (!bio) return Error::make(ErrorKind::Config, "out of memory reading the private key");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  // A key that does not parse, or parses as a non-RSA type such as EC, is refused before any
  // signing is attempted.
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) {
    return Error::make(ErrorKind::Config, "the service-account private key is not an RSA PEM key");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return Error::make(ErrorKind::Config, "could not sign with the service-account key");
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return Error::make(ErrorKind::Config, "could not sign with the service-account key");
  }
  sig.resize(len);
  return sig;
}

}  // namespace vantrel::objstore::crypto
