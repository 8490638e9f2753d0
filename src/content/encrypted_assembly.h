// Assembly of an encrypted content stack: the salt and key-check sidecars of the inner store, the
// key derivation, and the EncryptedStore over the inner store. The workspace handle's encrypted
// openers call encrypted_content and open the workspace over a verifying store on its result.
//
// A content store holds one kind of objects: encryption starts (the salt is drawn) only in a store
// that holds no object yet, and plain openers refuse a store that has a salt (require_plain).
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
// Written (first writer wins) when absent, verified whenever present. A store that holds objects
// but no key check (written before it existed, or the sidecar was lost) proves the passphrase on a
// stored object first: the key check is written only once one opens under the derived key.
//
// Synchronous: the Argon2id derivation runs on the calling thread.
#pragma once

#include <string_view>

#include "content/crypto.h"
#include "core/content_store.h"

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
// without a key check, InvalidArgument "wrong passphrase: no stored object of this encrypted store
// opens under it" when stored objects were tried and none opened. InvalidArgument
// kUnencryptedObjectsText when the store has no salt yet but holds objects, or has no key check and
// only unencrypted objects were found. The errors of read_or_create_salt and of the derivation
// otherwise.
Result<ContentStoreRef> encrypted_content(ContentStoreRef inner, std::string_view passphrase);

inline constexpr std::string_view kUnencryptedObjectsText =
    "the content store holds unencrypted objects: encryption cannot start in it";
inline constexpr std::string_view kEncryptedStoreText =
    "the content store is encrypted: open it with an encrypted opener and its passphrase";

// Refuses (InvalidArgument kEncryptedStoreText) a store that has the "keysalt" sidecar, before a
// plain opener writes clear text into an encrypted store; the store's errors unchanged.
Result<void> require_plain(ContentStore& store);

}  // namespace vantrel::content
