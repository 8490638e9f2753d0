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

}  // namespace

Result<Bytes> read_or_create_salt(ContentStore& inner) {
  VANTREL_TRY_ASSIGN(const std::optional<Bytes> found, inner.get_sidecar(kSaltSidecar));
  if (found) {
    if (found->empty()) return empty_salt();
    return *found;
  }
  std::uint8_t fresh[kSaltSize];
  if (std::optional<std::string> err = crypto::fill_random(fresh)) {
    return VantrelError::Content(fmt("failed to generate encryption salt: {}", *err));
  }
  VANTREL_TRY_ASSIGN(Bytes salt,
                     inner.put_sidecar_if_absent(kSaltSidecar, Bytes::copy_of(std::span(fresh))));
  if (salt.empty()) return empty_salt();
  return salt;
}

Result<ContentStoreRef> encrypted_content(ContentStoreRef inner, std::string_view passphrase) {
  VANTREL_TRY_ASSIGN(const Bytes salt, read_or_create_salt(*inner));
  VANTREL_TRY_ASSIGN(std::shared_ptr<EncryptedStore> store,
                     EncryptedStore::from_passphrase(inner, as_bytes(passphrase), salt.span()));
  VANTREL_TRY_ASSIGN(std::optional<Bytes> check, inner->get_sidecar(kKeyCheckSidecar));
  if (!check) {
    VANTREL_TRY_ASSIGN(const Bytes fresh, new_key_check(*store));
    // Another opener may have landed first: what is stored is what must verify.
    VANTREL_TRY_ASSIGN(check, inner->put_sidecar_if_absent(kKeyCheckSidecar, fresh));
  }
  VANTREL_TRY(verify_key_check(*store, *check));
  return ContentStoreRef(std::move(store));
}

}  // namespace vantrel::content
