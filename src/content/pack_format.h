// The two binary formats of the pack store: the pack object (many members laid end to end, then
// an index and a trailer) and the locator (where one member lives). Plain values and pure
// functions: any thread may call anything. Decoders never read past their input and allocate at
// most what its length justifies, so they are safe on bytes from any store.
//
// Pack object, n members, integers little-endian. Unlike every other binary object it ENDS with
// its tag and version, so a writer can stream members before it knows the index:
//
//   offset          size       field
//   0               D          member bytes, concatenated in seal order (D = sum of lengths)
//   D               36 n       index: per member its key (32) then its length (u32)
//   D + 36n         4          index length in bytes (u32), always 36 n
//   D + 36n + 4     4          tag "VNTP"
//   D + 36n + 8     1          version, 1
//
// Offsets are implicit: member i starts at the sum of the lengths before it, so the members tile
// the data section exactly; n is the index length / 36. The empty pack is the 9-byte trailer. A
// pack's key in the data store is the BLAKE3 digest of the whole object, trailer included.
//
// Locator, version 2 (the only one written), exactly 46 bytes:
//
//   offset  size  field
//   0       4     tag "VNTI"
//   4       1     version, 2
//   5       32    pack: key of the pack object in the data store
//   37      4     offset of the member within the pack (u32)
//   41      4     len of the member (u32)
//   45      1     addressing: 0 content-addressed, 1 keyed
//
// Version 1 is the same without the addressing byte (45 bytes); it is read, never written, and
// decodes to Addressing::Unknown. The 32-bit fields bound a pack: a member may be at most kMaxU32
// bytes long and must end by byte kMaxU32 (readers sum the lengths in 32 bits), and the index may
// be at most kMaxU32 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::content {

// How a member's key relates to its bytes.
enum class Addressing : std::uint8_t {
  Content = 0,  // the key is the BLAKE3 digest of the bytes
  Keyed = 1,    // the caller chose the key (a transforming layer's ciphertext under its plaintext)
  Unknown = 2,  // decoded from a version-1 locator; never written
};

struct PackFormat {
  static constexpr std::uint64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

  static constexpr std::size_t kEntryKeySize = Hash::kSize;
  static constexpr std::size_t kEntryLenSize = 4;
  static constexpr std::size_t kEntrySize = kEntryKeySize + kEntryLenSize;

  static constexpr std::size_t kIndexLengthSize = 4;
  static constexpr std::size_t kTrailerSize =
      kIndexLengthSize + kObjectTagSize + kObjectVersionSize;

  // The most members one pack holds: the index length field is a u32.
  static constexpr std::uint64_t kMaxMembers = kMaxU32 / kEntrySize;

  // Bytes a pack adds to its members: the index and the trailer.
  static constexpr std::uint64_t overhead(std::uint64_t members) {
    return members * kEntrySize + kTrailerSize;
  }
};

static_assert(PackFormat::kEntrySize == 36 && PackFormat::kTrailerSize == 9);

// One member of a parsed pack.
struct PackMember {
  Hash key;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;

  friend bool operator==(const PackMember&, const PackMember&) = default;
};

// The members of a pack object, in pack order. Content "malformed pack trailer" for a short
// object, an index length that does not fit or is not a multiple of 36, or lengths that do not
// tile the data section; Content "malformed pack object" without the "VNTP" tag or with version
// 0; UnsupportedFormat ("pack", found, 1) for a newer version. A key may appear twice.
Result<std::vector<PackMember>> parse_trailer(std::span<const std::uint8_t> pack);

// TooLarge "pack {what} is {value} bytes, past the u32 the pack index can address (4294967295
// max); lower the pack target or store this object unpacked"; what is "offset", "chunk" or
// "trailer".
VantrelError pack_limit_error(std::string_view what, std::uint64_t value);

// Builds one pack object. Members are checked against the u32 limits as they are added (nothing
// is appended on a refusal), so a caller can close the pack and start another. One owner.
class PackBuilder {
 public:
  PackBuilder() = default;
  // Room for the members and the overhead, so the finished pack is one allocation.
  explicit PackBuilder(std::uint64_t member_bytes, std::uint64_t members);

  // Whether a member of len bytes may be appended: its length and its end within the u32 range,
  // and one more index entry within the u32 index length. The refusal names the first limit
  // passed ("chunk", "offset" with the member's end, "trailer"). A member that passes the chunk
  // limit always fits an empty builder.
  Result<void> check_room(std::uint64_t len) const;

  // check_room, then appends; returns the member's offset.
  Result<std::uint32_t> add(const Hash& key, std::span<const std::uint8_t> bytes);

  std::size_t members() const { return index_.size() / PackFormat::kEntrySize; }
  std::uint64_t data_bytes() const { return data_.size(); }

  // The whole pack object; the builder is left empty.
  Bytes finish() &&;

 private:
  BytesBuilder data_;
  std::vector<std::uint8_t> index_;
};

// Bounds of one pack, the u32 limits unless a test narrows them.
struct PackLimits {
  std::uint64_t max_end = PackFormat::kMaxU32;          // last byte a member may end at
  std::uint64_t max_members = PackFormat::kMaxMembers;  // index entries
};

// How members of these lengths, in this order, split into packs: the end index of each pack's run
// of members (the last is lengths.size()). A pack takes members while they fit; an empty input
// gives no pack. Every length must be at most limits.max_end.
std::vector<std::size_t> plan_packs(std::span<const std::uint64_t> lengths, PackLimits limits = {});

// A decoded locator.
struct PackLoc {
  static constexpr std::size_t kPackOffset = kObjectHeaderSize;
  static constexpr std::size_t kOffsetOffset = kPackOffset + Hash::kSize;
  static constexpr std::size_t kLenOffset = kOffsetOffset + 4;
  static constexpr std::size_t kAddressingOffset = kLenOffset + 4;
  static constexpr std::size_t kSizeV1 = kAddressingOffset;
  static constexpr std::size_t kSizeV2 = kAddressingOffset + 1;

  Hash pack;
  std::uint32_t offset = 0;
  std::uint32_t len = 0;
  Addressing addressing = Addressing::Content;

  // The 46-byte version-2 object; Keyed writes 1, anything else 0.
  Bytes encode() const;

  // Content "malformed pack index entry object" for a short object, a foreign tag, version 0, a
  // length other than 45 (v1) or 46 (v2), or an addressing byte above 1; UnsupportedFormat
  // ("pack index entry", found, 2) for version 3 or more.
  static Result<PackLoc> decode(std::span<const std::uint8_t> bytes);
  static Result<PackLoc> decode(const Bytes& bytes) { return decode(bytes.span()); }

  friend bool operator==(const PackLoc&, const PackLoc&) = default;
};

static_assert(PackLoc::kSizeV1 == 45 && PackLoc::kSizeV2 == 46);

}  // namespace vantrel::content
