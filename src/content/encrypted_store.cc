/*
 * Wraps an inner content store so that object bytes are sealed with XChaCha20-Poly1305 under a key
 * derived from a passphrase with Argon2id, while meta, sidecar, listing, age and collection calls
 * go straight to the inner store. Each object's nonce is derived from the key and its plaintext
 * address, so one address always gets one nonce; every keyed write therefore insists the key
 * equals the hash of the plaintext. A read that fails to open is read again once, then reported as
 * Corrupt and the object is set aside.
 */
#include "content/encrypted_store.h"

#include <cstring>

#include "content/verifying_store.h"
#include "core/log.h"
#include "core/text.h"
#include "platform/blake3/blake3.h"

namespace vantrel::content {

// The two further inputs of the derivation are left empty; the derived key is moved into the new
// store and not returned to the caller.
Result<std::shared_ptr<EncryptedStore>> EncryptedStore::from_passphrase(
    ContentStoreRef inner, std::span<const std::uint8_t> passphrase,
    std::span<const std::uint8_t> salt) {
  crypto::SecretKey key;
  if (std::optional<std::string> reason =
          crypto::argon2id(kKeyParams, passphrase, salt, {}, {}, key.span())) {
    return VantrelError::Content(fmt("passphrase key derivation failed: {}", *reason));
  }
  return std::shared_ptr<EncryptedStore>(new EncryptedStore(std::move(inner), std::move(key)));
}

// Hashes key and address in derive-key mode under kNonceContext and keeps the first nonce.size()
// bytes of the digest, so the same content under the same key always seals to the same ciphertext.
crypto::Nonce EncryptedStore::nonce_for(const Hash& address) const {
  blake3::Hasher h = blake3::Hasher::derive_key(kNonceContext);
  h.update(key_.data(), crypto::kKeySize);
  h.update(address.data(), Hash::kSize);
  blake3::Digest out = h.finalize();
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), out.data(), nonce.size());
  // The hasher's buffered block still holds the key.
  crypto::wipe(&h, sizeof h);
  crypto::wipe(out.data(), out.size());
  return nonce;
}

std::optional<Bytes> EncryptedStore::seal_with(const crypto::Nonce& nonce,
                                               std::span<const std::uint8_t> plaintext) const {
  // No associated data is bound in, so only the nonce ties a ciphertext to its address.
  return crypto::xchacha_seal(key_, nonce, {}, plaintext);
}

std::optional<Bytes> EncryptedStore::open_with(const crypto::Nonce& nonce,
                                               std::span<const std::uint8_t> sealed) const {
  return crypto::xchacha_open(key_, nonce, {}, sealed);
}

// The judging step of get: it logs the address in hex and turns a failed open into Corrupt.
Result<Bytes> EncryptedStore::decrypt(const Hash& address, const Bytes& sealed) const {
  if (std::optional<Bytes> plain = open_with(nonce_for(address), sealed.span())) {
    return *std::move(plain);
  }
  const std::string hex = address.to_hex();
  log::warn("content failed authenticated decryption", {{"hash", hex}});
  return VantrelError::Corrupt(fmt("decryption failed for {} (wrong key or corrupt data)", hex));
}

Result<void> EncryptedStore::seal_and_put(const Hash& address, const Bytes& plaintext) {
  std::optional<Bytes> sealed = seal_with(nonce_for(address), plaintext.span());
  if (!sealed) return VantrelError::Content("encryption failed");
  // Only this ciphertext is ever stored under the address (its nonce comes from it), so a file
  // of another size there is damage, and the inner store writes it again.
  return inner_->put_keyed_exact(address, *sealed);
}

// The address is the hash of the plaintext, taken before sealing, so the ciphertext is stored
// under its plaintext's address.
Result<Hash> EncryptedStore::put(const Bytes& data) {
  const Hash address = Hash::of(data.span());
  VANTREL_TRY(seal_and_put(address, data));
  return address;
}

Result<void> EncryptedStore::put_keyed(const Hash& key, const Bytes& data) {
  // Refusing a key that is not the hash of the bytes keeps one nonce per address: two different
  // plaintexts under one key would be sealed with the same nonce.
  if (Hash::of(data.span()) != key) {
    return VantrelError::Content(
        "EncryptedStore::put_keyed requires a content-addressed key (key == hash of bytes); "
        "wrapping a non-content-addressed keyed store in encryption would reuse an AEAD nonce");
  }
  return seal_and_put(key, data);
}

// Same check and same write path as put_keyed, so the replacement also goes through
// put_keyed_exact.
Result<void> EncryptedStore::replace_keyed(const Hash& key, const Bytes& data) {
  if (Hash::of(data.span()) != key) {
    return VantrelError::Content(
        "EncryptedStore::replace_keyed requires a content-addressed key (key must equal the hash "
        "of the plaintext)");
  }
  return seal_and_put(key, data);
}

// Meta values reach the inner store as given; this layer does not seal them.
Result<void> EncryptedStore::put_meta(std::string_view name, const Bytes& data) {
  return inner_->put_meta(name, data);
}

Result<std::optional<Bytes>> EncryptedStore::get_meta(std::string_view name) {
  return inner_->get_meta(name);
}

Result<Bytes> EncryptedStore::get(const Hash& hash) {
  VANTREL_TRY_ASSIGN(const Bytes sealed, inner_->get(hash));
  if (std::optional<Bytes> plain = open_with(nonce_for(hash), sealed.span())) {
    return *std::move(plain);
  }
  // Read once more before judging: bytes damaged on the way are no reason to set the object aside.
  VANTREL_TRY_ASSIGN(const Bytes again, inner_->get(hash));
  Result<Bytes> plain = decrypt(hash, again);
  // Only a second failed open sets the object aside; an error from the re-read itself returns
  // before that.
  if (!plain.ok()) set_aside_logged(*inner_, hash);
  return plain;
}

Result<Bytes> EncryptedStore::get_range(const Hash& hash, std::uint64_t offset,
                                        std::uint64_t length) {
  // The tag covers the whole ciphertext, so a range is cut from the fully decrypted object and
  // costs a complete get.
  VANTREL_TRY_ASSIGN(const Bytes whole, get(hash));
  return slice_range(whole, offset, length);
}

// From here on calls forward unchanged: presence, listing, ages, removal, sweeps and collection
// marks act on stored ciphertext by address, which is the plaintext address.
Result<bool> EncryptedStore::has(const Hash& hash) {
  return inner_->has(hash);
}

Result<std::vector<Hash>> EncryptedStore::list() {
  return inner_->list();
}

Result<std::vector<AgedHash>> EncryptedStore::list_with_age() {
  return inner_->list_with_age();
}

Result<void> EncryptedStore::touch(const Hash& hash) {
  return inner_->touch(hash);
}

Result<bool> EncryptedStore::reuse(const Hash& hash) {
  return inner_->reuse(hash);
}

Result<std::optional<Bytes>> EncryptedStore::get_sidecar(std::string_view name) {
  return inner_->get_sidecar(name);
}

Result<Bytes> EncryptedStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  return inner_->put_sidecar_if_absent(name, data);
}

Result<std::uint64_t> EncryptedStore::delete_(const Hash& hash) {
  return inner_->delete_(hash);
}

Result<Swept> EncryptedStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  return inner_->sweep_if_older_than(hash, min_age);
}

Result<std::optional<std::uint64_t>> EncryptedStore::age_of(const Hash& hash) {
  return inner_->age_of(hash);
}

Result<void> EncryptedStore::flush() {
  return inner_->flush();
}

Result<void> EncryptedStore::barrier() {
  return inner_->barrier();
}

Result<std::uint64_t> EncryptedStore::repack() {
  return inner_->repack();
}

Result<void> EncryptedStore::ping() {
  return inner_->ping();
}

Result<void> EncryptedStore::set_aside(const Hash& hash) {
  return inner_->set_aside(hash);
}

Result<void> EncryptedStore::mark_collection(bool done) {
  return inner_->mark_collection(done);
}

Result<void> EncryptedStore::see_collections() {
  return inner_->see_collections();
}

Result<void> EncryptedStore::declare_sweep(std::span<const Hash> next) {
  return inner_->declare_sweep(next);
}

Result<std::vector<std::size_t>> EncryptedStore::settle(std::span<const Hash> hashes) {
  return inner_->settle(hashes);
}

}  // namespace vantrel::content
