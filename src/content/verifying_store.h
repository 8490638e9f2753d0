// VerifyingStore: wraps another content store and checks every whole-object read against its
// address: the bytes that `get` (and through it `get_range`) hands back must hash under BLAKE3 to
// the requested Hash, or the read fails as Corrupt, so rotted bytes are refused, never served.
//
// A read that fails the check also takes the object out of service (the wrapped store's
// set_aside), so the next put of the same bytes stores them again instead of keeping the damage.
//
// Every other operation passes to the wrapped store unchanged (same arguments, same result or
// error); size_of answers none without asking it. Stateless apart from its shared handle on the
// wrapped store: any number of threads may call it at once; hashing runs on the calling thread.
#pragma once

#include <span>

#include <memory>

#include "core/content_store.h"

namespace vantrel::content {

class VerifyingStore final : public ContentStore {
 public:
  explicit VerifyingStore(ContentStoreRef inner) : inner_(std::move(inner)) {}

  const ContentStoreRef& inner() const { return inner_; }

  Result<Hash> put(const Bytes& data) override;
  Result<void> put_keyed(const Hash& key, const Bytes& data) override;
  Result<void> replace_keyed(const Hash& key, const Bytes& data) override;
  Result<void> put_meta(std::string_view name, const Bytes& data) override;
  Result<std::optional<Bytes>> get_meta(std::string_view name) override;
  // The wrapped store's bytes when they hash to `hash`; otherwise one warning event
  // ("content failed integrity verification", field hash), the wrapped store's set_aside (its
  // failure is logged and dropped) and Corrupt
  // "content {hash} failed its integrity check (got {digest})".
  Result<Bytes> get(const Hash& hash) override;
  // A verified whole get, then the clamped slice of it; never the wrapped get_range.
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
  Result<bool> reuse_with(const Hash& hash, const Bytes& bytes) override;
  // The wrapped store's, its bytes checked as get checks them.
  Result<std::optional<Bytes>> reuse_and_get(const Hash& hash) override;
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
  Result<void> set_aside(const Hash& hash) override;
  // The wrapped store's get_into, then the same check over dst. An object whose size differs
  // from dst's is read whole through get, so damage is still reported (and set aside) as such.
  Result<std::uint64_t> get_into(const Hash& hash, std::span<std::uint8_t> dst) override;
  // A verified whole get, then the slice copied (the interface's default, spelled out so the
  // wrapped store's range reads are never used).
  Result<std::size_t> get_range_into(const Hash& hash, std::uint64_t offset,
                                     std::span<std::uint8_t> dst) override;
  bool verifies_reads() const override { return true; }
  ReadCost read_cost() const override { return inner_->read_cost(); }

 private:
  // The warning, the set_aside and the Corrupt error of a failed check.
  VantrelError damaged(const Hash& hash, const Hash& digest);

  ContentStoreRef inner_;
};

// Calls store.set_aside(hash) for a read that found the object damaged; a failure is logged (one
// warning event, "damaged content could not be taken out of service") and dropped, so the caller
// reports the damage itself.
void set_aside_logged(ContentStore& store, const Hash& hash);

}  // namespace vantrel::content
