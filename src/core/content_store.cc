/*
 * Default bodies for ContentStore's optional operations, built from its required ones, plus name
 * checks and range clamping. Calls go through virtual methods, so one override changes every
 * default built on it. For example, reuse_with and reuse_and_get go through reuse, which is has
 * then touch. delete_if_older_than goes through sweep_if_older_than, which is age_of then delete_.
 * barrier goes through flush, and get_into and get_range_into copy what get and get_range return.
 */
#include "core/content_store.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/text.h"

namespace vantrel::content {

Result<std::optional<std::uint64_t>> ContentStore::size_of(const Hash&) {
  return std::optional<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> ContentStore::delete_if_older_than(const Hash& hash,
                                                                        std::uint64_t min_age) {
  VANTREL_TRY_ASSIGN(const Swept swept, sweep_if_older_than(hash, min_age));
  // Any kept outcome becomes none, including Undated, which only an override can report.
  if (swept.outcome != Swept::Outcome::Deleted) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(swept.freed);
}

Result<Swept> ContentStore::sweep_if_older_than(const Hash& hash, std::uint64_t min_age) {
  // With min_age 0, age_of is never asked, so an undatable or absent object still goes to delete_,
  // which answers 0 freed for an empty address.
  if (min_age != 0) {
    VANTREL_TRY_ASSIGN(std::optional<std::uint64_t> age, age_of(hash));
    // Example: an age of 30 with min_age 60 is kept as Young, and so is an age of none.
    if (!age || *age < min_age) return Swept{Swept::Outcome::Young};
  }
  VANTREL_TRY_ASSIGN(std::uint64_t freed, delete_(hash));
  return Swept{Swept::Outcome::Deleted, freed};
}

bool ContentStore::known_held(const Hash&) {
  return false;
}

Result<bool> ContentStore::reuse(const Hash& hash) {
  VANTREL_TRY_ASSIGN(const bool present, has(hash));
  // An absent object is answered false without a touch.
  if (!present) return false;
  VANTREL_TRY(touch(hash));
  return true;
}

Result<void> ContentStore::mark_collection(bool) {
  return ok();
}

Result<void> ContentStore::see_collections() {
  return ok();
}

Result<void> ContentStore::see_removals() {
  return ok();
}

Result<void> ContentStore::declare_sweep(std::span<const Hash>) {
  return ok();
}

Result<std::vector<std::size_t>> ContentStore::settle(std::span<const Hash>) {
  return std::vector<std::size_t>();
}

Result<void> ContentStore::put_keyed_exact(const Hash& key, const Bytes& data) {
  return put_keyed(key, data);
}

Result<bool> ContentStore::reuse_with(const Hash& hash, const Bytes&) {
  return reuse(hash);
}

Result<std::optional<Bytes>> ContentStore::reuse_and_get(const Hash& hash) {
  VANTREL_TRY_ASSIGN(const bool held, reuse(hash));
  if (!held) return std::optional<Bytes>();
  Result<Bytes> bytes = get(hash);
  if (!bytes.ok()) {
    // A ContentMissing here means the object went between reuse and get, so it is answered like a
    // false reuse; any other error is passed on.
    if (bytes.error().kind() == ErrorKind::ContentMissing) return std::optional<Bytes>();
    return std::move(bytes).error();
  }
  return std::optional<Bytes>(std::move(bytes).value());
}

Result<std::uint64_t> ContentStore::remove_stale_temporaries(std::uint64_t) {
  return std::uint64_t{0};
}

Result<void> ContentStore::barrier() {
  return flush();
}

Result<void> ContentStore::replace_keyed_many(std::span<const KeyedBytes> entries) {
  // An error stops the loop, and the entries replaced before it stay written.
  for (const auto& [key, bytes] : entries)
    VANTREL_TRY(replace_keyed(key, bytes));
  return ok();
}

Result<void> ContentStore::flush() {
  return ok();
}

Result<std::uint64_t> ContentStore::repack() {
  return std::uint64_t{0};
}

Result<void> ContentStore::set_aside(const Hash& hash) {
  // The freed count is dropped; an absent object frees 0 and is not an error.
  VANTREL_TRY(delete_(hash));
  return ok();
}

Result<std::uint64_t> ContentStore::get_into(const Hash& hash, std::span<std::uint8_t> dst) {
  VANTREL_TRY_ASSIGN(Bytes whole, get(hash));
  // A size mismatch leaves dst untouched, but the size is still returned. An empty object skips
  // memcpy because its data pointer need not be valid.
  if (whole.size() == dst.size() && !whole.empty())
    std::memcpy(dst.data(), whole.data(), whole.size());
  return std::uint64_t{whole.size()};
}

Result<std::size_t> ContentStore::get_range_into(const Hash& hash, std::uint64_t offset,
                                                 std::span<std::uint8_t> dst) {
  VANTREL_TRY_ASSIGN(Bytes part, get_range(hash, offset, dst.size()));
  // The copy is capped at dst.size() in case an override's get_range answers more than was asked.
  const std::size_t n = std::min(part.size(), dst.size());
  if (n != 0) std::memcpy(dst.data(), part.data(), n);
  return n;
}

Result<void> validate_slot_name(std::string_view name) {
  bool valid = !name.empty() && name.size() <= 64 && name != "." && name != "..";
  for (char c : name) {
    // The loop stops at the first bad character, so "Meta" fails at 'M'.
    if (!valid) break;
    valid = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  }
  if (!valid)
    return VantrelError::InvalidArgument(fmt("invalid content-store slot name: {:?}", name));
  return ok();
}

VantrelError invalid_sidecar_name(std::string_view name) {
  return VantrelError::InvalidPath(fmt("invalid sidecar name: {:?}", name));
}

Result<void> validate_sidecar_name(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return invalid_sidecar_name(name);
  }
  return ok();
}

std::pair<std::uint64_t, std::uint64_t> clamp_range(std::uint64_t n, std::uint64_t offset,
                                                    std::uint64_t length) {
  const std::uint64_t start = std::min(offset, n);
  // room keeps start + length from overflowing. Example: n=100, offset=40, length=max gives
  // room=max-40; length exceeds it, so end=min(100, max)=100, giving [40,100). With offset=150,
  // start=end=100.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - start;
  const std::uint64_t end =
      std::min(n, length > room ? std::numeric_limits<std::uint64_t>::max() : start + length);
  return {start, end};
}

Bytes slice_range(const Bytes& whole, std::uint64_t offset, std::uint64_t length) {
  auto [start, end] = clamp_range(whole.size(), offset, length);
  // end is never below start, so this catches only an empty range. Both bounds are at most
  // whole.size(), so the casts to size_t keep their values.
  if (start >= end) return Bytes();
  return whole.slice(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

}  // namespace vantrel::content
