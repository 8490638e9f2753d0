/*
 * Encodes and decodes the manifest and store descriptor objects, and runs the header checks that
 * every decoder runs first. Small helpers write and read little-endian integers one byte at a time
 * and stamp a kind's tag and version byte. ObjectKind::check_header gates each decode before any
 * payload field is read. Manifest::decode then ties the count field to the input length before it
 * allocates, and checks the summed chunk lengths against total. No state is kept between calls.
 */
#include "core/format.h"

#include <cstring>

#include "core/text.h"

namespace vantrel {

namespace {

// Writes v least significant byte first whatever the host byte order, so 0x11175 becomes 75 11 01
// 00.
void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_u64le(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Walks from the highest byte down and shifts the earlier bytes up, so the bytes 70 11 01 00 give
// 0x11170.
std::uint32_t get_u32le(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

std::uint64_t get_u64le(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i)
    v = (v << 8) | p[i];
  return v;
}

// Copies exactly kObjectTagSize bytes of the tag, so every tag in the table must be that long; the
// version byte follows at offset 4.
void put_header(std::uint8_t* p, const ObjectKind& kind) {
  std::memcpy(p, kind.tag.data(), kObjectTagSize);
  p[kObjectTagSize] = kind.version;
}

}  // namespace

bool ObjectKind::tagged(std::span<const std::uint8_t> bytes) const {
  return bytes.size() >= kObjectHeaderSize &&
         std::memcmp(bytes.data(), tag.data(), kObjectTagSize) == 0;
}

VantrelError ObjectKind::malformed() const {
  return VantrelError::Content(fmt("malformed {} object", name));
}

Result<std::uint8_t> ObjectKind::check_header(std::span<const std::uint8_t> bytes) const {
  // A short or foreign input is malformed before its version byte is examined; tagged guarantees
  // the byte read next exists.
  if (!tagged(bytes)) return malformed();
  const std::uint8_t found = bytes[kObjectTagSize];
  if (found == 0) return malformed();
  // Checked before any payload length, so a newer object is reported as UnsupportedFormat even
  // when its body would not fit this build's layout.
  if (found > version) {
    return VantrelError::UnsupportedFormat(std::string(name), found, version);
  }
  return found;
}

// ---- Manifest -----------------------------------------------------------------------------------

Result<void> Manifest::check_entry_count(std::uint64_t n) {
  if (n > kMaxEntries) {
    return VantrelError::TooLarge(
        fmt("manifest has {} chunks, more than the format's u32 count field can hold ({} max)", n,
            kMaxEntries));
  }
  return ok();
}

Result<Bytes> Manifest::encode() const {
  // Runs before the buffer is sized, so the u32 cast of n below cannot truncate.
  VANTREL_TRY(check_entry_count(chunks.size()));
  const std::size_t n = chunks.size();
  // For two entries this is 17 + 36 * 2 = 89 bytes.
  std::vector<std::uint8_t> out(kHeaderSize + kEntrySize * n);
  std::uint8_t* p = out.data();
  put_header(p, ObjectKind::kManifest);
  put_u64le(p + kTotalOffset, total);
  put_u32le(p + kCountOffset, static_cast<std::uint32_t>(n));
  p += kHeaderSize;
  for (const ChunkRef& c : chunks) {
    std::memcpy(p, c.hash.data(), kEntryHashSize);
    put_u32le(p + kEntryHashSize, c.len);
    p += kEntrySize;
  }
  return Bytes(std::move(out));
}

Result<Manifest> Manifest::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kManifest;
  VANTREL_TRY(kind.check_header(bytes));
  // check_header only guarantees 5 bytes, but total and count need all 17.
  if (bytes.size() < kHeaderSize) return kind.malformed();
  // The count field and the length must agree exactly, which also bounds the one allocation
  // below by the input's size.
  const std::uint64_t n = get_u32le(bytes.data() + kCountOffset);
  // The subtraction cannot underflow after the check above, and with n below 2^32 the product
  // stays well inside 64 bits.
  if (bytes.size() - kHeaderSize != kEntrySize * n) return kind.malformed();

  Manifest m;
  m.total = get_u64le(bytes.data() + kTotalOffset);
  m.chunks.resize(n);
  // n < 2^32 lengths below 2^32 each: the sum cannot wrap.
  std::uint64_t sum = 0;
  const std::uint8_t* p = bytes.data() + kHeaderSize;
  for (ChunkRef& c : m.chunks) {
    c.hash = Hash(std::span<const std::uint8_t, kEntryHashSize>(p, kEntryHashSize));
    c.len = get_u32le(p + kEntryHashSize);
    sum += c.len;
    p += kEntrySize;
  }
  // Runs only after every entry has been read, so a layout-valid object with a wrong total is
  // Corrupt rather than malformed.
  if (sum != m.total) {
    return VantrelError::Corrupt(fmt("manifest size {} != sum of chunk lengths {}", m.total, sum));
  }
  return m;
}

std::uint64_t Manifest::capacity_hint() const {
  // Every length is below 2^32, so stopping at the cap also rules out wrapping.
  std::uint64_t sum = 0;
  for (const ChunkRef& c : chunks) {
    sum += c.len;
    // Stops early: with three entries of 0xffffffff it returns the cap after the first.
    if (sum >= kMaxCapacityHint) return kMaxCapacityHint;
  }
  return sum;
}

// ---- Store descriptor ---------------------------------------------------------------------------

Bytes StoreDescriptor::encode() const {
  std::vector<std::uint8_t> out(kSize);
  put_header(out.data(), ObjectKind::kStoreDescriptor);
  out[kWriteVersionOffset] = write_version;
  out[kReadVersionOffset] = read_version;
  return Bytes(std::move(out));
}

Result<StoreDescriptor> StoreDescriptor::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kStoreDescriptor;
  VANTREL_TRY(kind.check_header(bytes));
  // Needs both version bytes; bytes past kSize are never read.
  if (bytes.size() < kSize) return kind.malformed();
  return StoreDescriptor{bytes[kWriteVersionOffset], bytes[kReadVersionOffset]};
}

Result<void> StoreDescriptor::check_readable() const {
  // Only read_version is compared, so a larger write_version is still readable.
  if (read_version > kLevel) return VantrelError::UnsupportedFormat("store", read_version, kLevel);
  return ok();
}

}  // namespace vantrel
