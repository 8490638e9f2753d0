// Assembly of an encrypted content stack: the salt and key-check sidecars of the inner store, the
// key derivation, and the EncryptedStore over the inner store. The workspace handle's encrypted
// openers call encrypted_content and open the workspace over its result (no verifying store).
//
// Sidecar "keysalt": the raw salt bytes, no header. Created on first use with 16 bytes from the
// operating system's random source through put_sidecar_if_absent, so concurrent first openers
// agree on the one that landed; any non-empty content found is used unchanged.
//
// Sidecar "keycheck": proves at open that the passphrase derives the key the store was written
// with, so a wrong passphrase is refused instead of writing objects under a second key:
//
//   offset  size  field
//   0       24    nonce, random, drawn when the sidecar was written
//   24      16    XChaCha20-Poly1305 ciphertext of kKeyCheckPlaintext under the store key
//   40      16    Poly1305 tag
//
// Written (first writer wins) when absent, verified whenever present.
//
// Synchronous: the Argon2id derivation runs on the calling thread.
#pragma once

#include <string_view>

#include "core/content_store.h"
#include "content/crypto.h"

namespace vantrel::content {

inline constexpr std::string_view kSaltSidecar = "keysalt";
inline constexpr std::size_t kSaltSize = 16;

inline constexpr std::string_view kKeyCheckSidecar = "keycheck";
inline constexpr std::string_view kKeyCheckPlaintext = "vantrel-keycheck";
inline constexpr std::size_t kKeyCheckSize =
    crypto::kNonceSize + kKeyCheckPlaintext.size() + crypto::kTagSize;
static_assert(kKeyCheckSize == 56);

// The salt: the "keysalt" sidecar, created with 16 random bytes when absent. Content "the stored
// encryption salt is empty (refusing to derive a key from it)" for an empty one, Content "failed
// to generate encryption salt: {}" when the random source fails; inner-store errors unchanged.
Result<Bytes> read_or_create_salt(ContentStore& inner);

// The EncryptedStore over inner under the passphrase's key, after the key check: InvalidArgument
// "wrong passphrase: the key check of this encrypted store does not match" when the "keycheck"
// sidecar does not open under the derived key, Corrupt for a key-check sidecar of the wrong size;
// the errors of read_or_create_salt and of the derivation otherwise.
Result<ContentStoreRef> encrypted_content(ContentStoreRef inner, std::string_view passphrase);

}  // namespace vantrel::content
