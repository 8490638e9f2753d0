/*
 * Wraps a content store so that every read handing back an object's bytes hashes them and compares
 * the result with the requested Hash before returning anything. On a mismatch, damaged logs a
 * warning, has the wrapped store set the object aside, and returns a Corrupt error. get is where
 * the ordinary read paths verify: get_range and get_range_into slice a verified whole read, and
 * get_into falls back to get when the sizes differ. reuse_and_get runs the same check itself.
 */
#include "content/verifying_store.h"

#include <algorithm>
#include <cstring>

#include "core/log.h"
#include "core/text.h"

namespace vantrel::content {

void set_aside_logged(ContentStore& store, const Hash& hash) {
  Result<void> r = store.set_aside(hash);
  // Only the set_aside failure is swallowed here, so a store that cannot set the object aside
  // still refuses the bad bytes through the caller's Corrupt error.
  if (!r.ok()) {
    log::warn("damaged content could not be taken out of service",
              {{"hash", hash.to_hex()}, {"error", r.error().to_string()}});
  }
}

Result<Hash> VerifyingStore::put(const Bytes& data) {
  return inner_->put(data);
}

Result<void> VerifyingStore::put_keyed(const Hash& key, const Bytes& data) {
  return inner_->put_keyed(key, data);
}

Result<void> VerifyingStore::replace_keyed(const Hash& key, const Bytes& data) {
  return inner_->replace_keyed(key, data);
}

Result<void> VerifyingStore::put_meta(std::string_view name, const Bytes& data) {
  return inner_->put_meta(name, data);
}

Result<std::optional<Bytes>> VerifyingStore::get_meta(std::string_view name) {
  return inner_->get_meta(name);
}

Result<Bytes> VerifyingStore::get(const Hash& hash) {
  // A wrapped-store error returns here before any hashing, so an absent object's ContentMissing
  // passes through with no warning logged.
  VANTREL_TRY_ASSIGN(Bytes bytes, inner_->get(hash));
  // The digest covers the bytes actually returned. An object written by put_keyed or replace_keyed
  // under a key that is not its content's hash therefore fails here as Corrupt on every read.
  const Hash digest = Hash::of(bytes.span());
  if (digest == hash) return bytes;
  return damaged(hash, digest);
}

Result<std::optional<Bytes>> VerifyingStore::reuse_and_get(const Hash& hash) {
  VANTREL_TRY_ASSIGN(std::optional<Bytes> bytes, inner_->reuse_and_get(hash));
  // An empty optional carries no bytes to hash, so it passes through unchecked.
  if (!bytes) return bytes;
  const Hash digest = Hash::of(bytes->span());
  if (digest == hash) return bytes;
  return damaged(hash, digest);
}

VantrelError VerifyingStore::damaged(const Hash& hash, const Hash& digest) {
  const std::string hex = hash.to_hex();
  log::warn("content failed integrity verification", {{"hash", hex}});
  // The warning is logged before set_aside runs, so if set_aside fails, its own warning follows
  // this one.
  set_aside_logged(*inner_, hash);
  // Both hashes go into the message: the requested one and the digest the bytes actually produced.
  return VantrelError::Corrupt(
      fmt("content {} failed its integrity check (got {})", hex, digest.to_hex()));
}

Result<std::uint64_t> VerifyingStore::get_into(const Hash& hash, std::span<std::uint8_t> dst) {
  VANTREL_TRY_ASSIGN(const std::uint64_t size, inner_->get_into(hash, dst));
  // dst can be checked in place only when the wrapped store filled it exactly, because only then
  // does it hold the whole object.
  if (size == dst.size()) {
    const Hash digest = Hash::of(std::span<const std::uint8_t>(dst.data(), dst.size()));
    if (digest == hash) return size;
    return damaged(hash, digest);
  }
  // A size mismatch is settled by a verified whole read. A truncated object, for example 7 bytes
  // against a 44-byte dst, still fails as Corrupt and is set aside; an intact object of another
  // size simply answers its size.
  VANTREL_TRY_ASSIGN(Bytes whole, get(hash));
  // Bytes are copied only when the verified object fits dst exactly; otherwise only the size is
  // answered.
  if (whole.size() == dst.size() && !whole.empty())
    std::memcpy(dst.data(), whole.data(), whole.size());
  return std::uint64_t{whole.size()};
}

Result<std::size_t> VerifyingStore::get_range_into(const Hash& hash, std::uint64_t offset,
                                                   std::span<std::uint8_t> dst) {
  // The range is requested with dst's length, so n never exceeds dst. For example, offset 6 of a
  // 44-byte object read into a 5-byte dst copies 5 bytes.
  VANTREL_TRY_ASSIGN(Bytes part, get_range(hash, offset, dst.size()));
  const std::size_t n = std::min(part.size(), dst.size());
  if (n != 0) std::memcpy(dst.data(), part.data(), n);
  return n;
}

Result<Bytes> VerifyingStore::get_range(const Hash& hash, std::uint64_t offset,
                                        std::uint64_t length) {
  // A partial read cannot be hashed against the object's address, so even a small range pays for a
  // whole verified read. As the tests show on a 10-byte object, offset 2 length 3 gives bytes 2 to
  // 4, offset 10 or length 0 gives nothing, and an oversized length from offset 7 gives the last 3
  // bytes.
  VANTREL_TRY_ASSIGN(Bytes whole, get(hash));
  return slice_range(whole, offset, length);
}

Result<bool> VerifyingStore::has(const Hash& hash) {
  return inner_->has(hash);
}

Result<std::vector<Hash>> VerifyingStore::list() {
  return inner_->list();
}

Result<std::vector<AgedHash>> VerifyingStore::list_with_age() {
  return inner_->list_with_age();
}

Result<void> VerifyingStore::touch(const Hash& hash) {
  return inner_->touch(hash);
}

Result<bool> VerifyingStore::reuse(const Hash& hash) {
  return inner_->reuse(hash);
}

Result<bool> VerifyingStore::reuse_with(const Hash& hash, const Bytes& bytes) {
  return inner_->reuse_with(hash, bytes);
}

Result<std::optional<Bytes>> VerifyingStore::get_sidecar(std::string_view name) {
  return inner_->get_sidecar(name);
}

Result<Bytes> VerifyingStore::put_sidecar_if_absent(std::string_view name, const Bytes& data) {
  return inner_->put_sidecar_if_absent(name, data);
}

Result<std::uint64_t> VerifyingStore::delete_(const Hash& hash) {
  return inner_->delete_(hash);
}

Result<Swept> VerifyingStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  return inner_->sweep_if_older_than(hash, min_age);
}

Result<std::optional<std::uint64_t>> VerifyingStore::age_of(const Hash& hash) {
  return inner_->age_of(hash);
}

Result<void> VerifyingStore::flush() {
  return inner_->flush();
}

Result<void> VerifyingStore::barrier() {
  return inner_->barrier();
}

Result<std::uint64_t> VerifyingStore::repack() {
  return inner_->repack();
}

Result<void> VerifyingStore::ping() {
  return inner_->ping();
}

Result<void> VerifyingStore::set_aside(const Hash& hash) {
  return inner_->set_aside(hash);
}

Result<void> VerifyingStore::mark_collection(bool done) {
  return inner_->mark_collection(done);
}

Result<void> VerifyingStore::see_collections() {
  return inner_->see_collections();
}

Result<void> VerifyingStore::declare_sweep(std::span<const Hash> next) {
  return inner_->declare_sweep(next);
}

Result<std::vector<std::size_t>> VerifyingStore::settle(std::span<const Hash> hashes) {
  return inner_->settle(hashes);
}

}  // namespace vantrel::content
