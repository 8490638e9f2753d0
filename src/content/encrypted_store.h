// EncryptedStore: wraps another content store and seals every object body before it reaches it,
// so the wrapped store (a local directory or an object store) holds only ciphertext.
//
// The scheme is convergent: an object keeps its ordinary address (BLAKE3 of the plaintext), and
// key and nonce are fixed per store and address, so equal plaintexts give equal stored bytes and
// everything above (deduplication, listing, garbage collection by address and age) works
// unchanged. The price: whoever can query the wrapped store by address learns whether a known
// plaintext is stored. Meta slots and sidecars are not objects and pass through in clear.
//
// Sealed object (what the wrapped store holds under address A), no header and no stored nonce:
//
//   offset  size  field
//   0       n     XChaCha20-Poly1305 ciphertext of the n-byte plaintext, no associated data
//   n       16    Poly1305 tag
//
//   key   = Argon2id v0x13 (m 19456 KiB, t 2, p 1; no secret, no associated data) over the
//           passphrase bytes and the salt (the "keysalt" sidecar, see encrypted_assembly.h)
//   nonce = first 24 bytes of BLAKE3 derive_key(kNonceContext, key || A)
//
// Ownership and threads: no mutable state after construction, so any number of threads may call
// it at once; hashing and the cipher run on the calling thread. The key lives only in memory and
// is wiped when the store goes; it is never written or logged.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "content/crypto.h"
#include "core/content_store.h"

namespace vantrel::content {

class EncryptedStore final : public ContentStore {
 public:
  // The BLAKE3 key-derivation context of every nonce. Changing it changes every nonce, so it is
  // fixed for the life of the stored data.
  static constexpr std::string_view kNonceContext = "vantrel xchacha nonce v1";
  static_assert(kNonceContext.size() == 24);

  static constexpr crypto::Argon2Params kKeyParams{2, 19456, 1};
  static constexpr std::size_t kSealOverhead = crypto::kTagSize;

  // Derives the key on the calling thread (tens of milliseconds, 19 MiB). Content "passphrase key
  // derivation failed: {reason}" when Argon2id refuses (a salt under 8 bytes: "salt is too
  // short"); an empty passphrase is accepted. Reads and writes nothing.
  static Result<std::shared_ptr<EncryptedStore>> from_passphrase(
      ContentStoreRef inner, std::span<const std::uint8_t> passphrase,
      std::span<const std::uint8_t> salt);

  const ContentStoreRef& inner() const { return inner_; }

  // The nonce of an address under this store's key.
  crypto::Nonce nonce_for(const Hash& address) const;
  // Opens sealed bytes read under `address`; Corrupt "decryption failed for {address} (wrong key
  // or corrupt data)" after one warning event ("content failed authenticated decryption", field
  // hash) when they do not authenticate.
  Result<Bytes> decrypt(const Hash& address, const Bytes& sealed) const;

  // Seals / opens a value under this store's key and an explicit nonce (the key check).
  std::optional<Bytes> seal_with(const crypto::Nonce& nonce,
                                 std::span<const std::uint8_t> plaintext) const;
  std::optional<Bytes> open_with(const crypto::Nonce& nonce,
                                 std::span<const std::uint8_t> sealed) const;

  Result<Hash> put(const Bytes& data) override;
  // The key must be the BLAKE3 digest of data (else Content, nothing written): two plaintexts
  // under one address would share a nonce.
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  // The same key check, then put_keyed: a content address fixes the sealed bytes.
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  // The opened object. Sealed bytes that do not authenticate are read once more; when they still
  // do not, the wrapped store sets the object aside and the read fails as decrypt does.
  Result<Bytes> get(const Hash& hash) override;
  // A whole get, then the clamped slice: the tag covers the whole object.
  Result<Bytes> get_range(const Hash& hash, std::uint64_t offset, std::uint64_t length) override;
  Result<bool> has(const Hash& hash) override;
  Result<std::vector<Hash>> list() override;
  Result<std::vector<AgedHash>> list_with_age() override;
  Result<void> touch(const Hash& hash) override;
  Result<bool> reuse(const Hash& hash) override;
  bool known_held(const Hash& hash) override { return inner_->known_held(hash); }
  Result<void> see_removals() override { return inner_->see_removals(); }
  Result<void> mark_collection(bool done) override;
  Result<void> see_collections() override;
  Result<void> declare_sweep(std::span<const Hash> next) override;
  Result<std::vector<std::size_t>> settle(std::span<const Hash> hashes) override;
  Result<std::optional<Bytes>> get_sidecar(std::string_view name) override;
  Result<Bytes> put_sidecar_if_absent(std::string_view name, const Bytes& data) override;
  Result<std::uint64_t> delete_(const Hash& hash) override;
  Result<Swept> sweep_if_older_than(const Hash& hash, std::uint64_t min_age) override;
  Result<std::optional<std::uint64_t>> age_of(const Hash& hash) override;
  Result<void> flush() override;
  Result<void> barrier() override;
  Result<std::uint64_t> remove_stale_temporaries(std::uint64_t min_age) override {
    return inner_->remove_stale_temporaries(min_age);
  }
  Result<std::uint64_t> repack() override;
  Result<void> ping() override;
  ReadCost read_cost() const override { return inner_->read_cost(); }
  Result<void> set_aside(const Hash& hash) override;

 private:
  EncryptedStore(ContentStoreRef inner, crypto::SecretKey key)
      : inner_(std::move(inner)), key_(std::move(key)) {}

  Result<void> seal_and_put(const Hash& address, const Bytes& plaintext);

  const ContentStoreRef inner_;
  const crypto::SecretKey key_;
};

}  // namespace vantrel::content
