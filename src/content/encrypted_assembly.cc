/*
 * Opens an encrypted content stack over an inner store. It refuses to start encryption beside
 * plain objects, reads or creates the salt sidecar, derives the key through
 * EncryptedStore::from_passphrase, and proves the passphrase against the key-check sidecar before
 * handing the store out. When no key check exists, a stored object must open first, and only then
 * is a fresh check offered through put_sidecar_if_absent, so concurrent openers all verify the one
 * that landed.
 */
#include "content/encrypted_assembly.h"

#include <cstring>

#include "content/encrypted_store.h"
#include "core/text.h"

namespace vantrel::content {

namespace {

VantrelError empty_salt() {
  return VantrelError::Content(
      "the stored encryption salt is empty (refusing to derive a key from it)");
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The result is the nonce followed by the sealed plaintext and tag, the layout verify_key_check
// splits at nonce.size().
Result<Bytes> new_key_check(const EncryptedStore& store) {
  crypto::Nonce nonce;
  if (std::optional<std::string> err = crypto::fill_random(nonce)) {
    return VantrelError::Content(fmt("failed to generate the key check: {}", *err));
  }
  std::optional<Bytes> sealed = store.seal_with(nonce, as_bytes(kKeyCheckPlaintext));
  if (!sealed) return VantrelError::Content("encryption failed");
  BytesBuilder out(kKeyCheckSize);
  out.append(std::span<const std::uint8_t>(nonce));
  out.append(*sealed);
  return std::move(out).freeze();
}

// The size check comes first so the nonce copy and the subspan stay inside the sidecar; any
// failure to open, or a mismatched plaintext, is reported as a wrong passphrase.
Result<void> verify_key_check(const EncryptedStore& store, const Bytes& check) {
  if (check.size() != kKeyCheckSize) {
    return VantrelError::Corrupt(fmt("the encryption key-check sidecar is {} bytes, expected {}",
                                     check.size(), kKeyCheckSize));
  }
  crypto::Nonce nonce;
  std::memcpy(nonce.data(), check.data(), nonce.size());
  std::optional<Bytes> plain = store.open_with(nonce, check.span().subspan(nonce.size()));
  if (!plain || plain->view() != kKeyCheckPlaintext) {
    return VantrelError::InvalidArgument(
        "wrong passphrase: the key check of this encrypted store does not match");
  }
  return ok();
}

// How many stored objects a store without a key check reads, at most, to prove the passphrase.
constexpr int kProbeReads = 8;

// A store with objects but no key check: the passphrase must open one of them.
Result<void> verify_on_stored_object(const EncryptedStore& store, ContentStore& inner) {
  VANTREL_TRY_ASSIGN(const std::vector<Hash> stored, inner.list());
  int reads = 0;
  int failed = 0;
  int plain = 0;
  for (const Hash& address : stored) {
    // reads counts every object tried, missing ones included, so with reads starting at 0 the loop
    // breaks on the ninth object and at most kProbeReads gets are made.
    if (reads++ == kProbeReads) break;
    Result<Bytes> sealed = inner.get(address);
    if (!sealed.ok()) {
      if (sealed.error().kind() == ErrorKind::ContentMissing) continue;  // deleted meanwhile
      return std::move(sealed).error();
    }
    // An object is stored under the hash of its plaintext, so bytes that hash to their own address
    // are counted as plain.
    if (Hash::of(sealed->span()) == address) {
      ++plain;
    } else if (store.open_with(store.nonce_for(address), sealed->span())) {
      return ok();
    } else {
      ++failed;  // a wrong key, or one damaged object
    }
  }
  // A failed open outranks plain finds; with only plain objects the store is refused as mixed; an
  // empty list, or only vanished objects, passes and lets the key check be written.
  if (failed > 0) {
    return VantrelError::InvalidArgument(
        "wrong passphrase: no stored object of this encrypted store opens under it");
  }
  if (plain > 0) return VantrelError::InvalidArgument(std::string(kUnencryptedObjectsText));
  return ok();
}

}  // namespace

Result<void> require_plain(ContentStore& store) {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> salt, store.get_sidecar(kSaltSidecar));
  if (salt) return VantrelError::InvalidArgument(std::string(kEncryptedStoreText));
  return ok();
}

Result<Bytes> read_or_create_salt(ContentStore& inner) {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> found, inner.get_sidecar(kSaltSidecar));
  if (found) {
    // An empty salt is refused both when found and, below, when the racing put returns one.
    if (found->empty()) return empty_salt();
    return *found;
  }
  std::uint8_t fresh[kSaltSize];
  if (std::optional<std::string> err = crypto::fill_random(fresh)) {
    return VantrelError::Content(fmt("failed to generate encryption salt: {}", *err));
  }
  // put_sidecar_if_absent returns what is stored, another opener's salt if it landed first, so
  // every opener derives from the same bytes.
  VANTREL_TRY_ASSIGN(Bytes salt,
                     inner.put_sidecar_if_absent(kSaltSidecar, Bytes::copy_of(std::span(fresh))));
  if (salt.empty()) return empty_salt();
  return salt;
}

Result<ContentStoreRef> encrypted_content(ContentStoreRef inner, std::string_view passphrase) {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> had_salt, inner->get_sidecar(kSaltSidecar));
  if (!had_salt) {
    // Every object of an encrypted store is written after its salt: objects without one are
    // plain, and encrypting beside them would mix two kinds of objects under one address space.
    VANTREL_TRY_ASSIGN(const std::vector<Hash> stored, inner->list());
    if (!stored.empty()) {
      return VantrelError::InvalidArgument(std::string(kUnencryptedObjectsText));
    }
  }
  VANTREL_TRY_ASSIGN(const Bytes salt, read_or_create_salt(*inner));
  VANTREL_TRY_ASSIGN(std::shared_ptr<EncryptedStore> store,
                     EncryptedStore::from_passphrase(inner, as_bytes(passphrase), salt.span()));
  VANTREL_TRY_ASSIGN(std::optional<Bytes> check, inner->get_sidecar(kKeyCheckSidecar));
  if (!check) {
    // The stored-object proof runs before any key check is written, so a wrong passphrase cannot
    // record a check under its own key.
    VANTREL_TRY(verify_on_stored_object(*store, *inner));
    VANTREL_TRY_ASSIGN(const Bytes fresh, new_key_check(*store));
    // Another opener may have landed first: what is stored is what must verify.
    VANTREL_TRY_ASSIGN(check, inner->put_sidecar_if_absent(kKeyCheckSidecar, fresh));
  }
  VANTREL_TRY(verify_key_check(*store, *check));
  return ContentStoreRef(std::move(store));
}

}  // namespace vantrel::content
