/*
 * Encodes and decodes the pack object and its locator. PackBuilder appends member bytes to data_
 * and a 36-byte entry per member to index_, checking the u32 limits before each append. finish
 * joins the two and adds the trailer, and parse_trailer reads that trailer from the end of the
 * object to rebuild the member offsets. plan_packs decides in advance where a run of members
 * splits so that each pack stays within those limits. PackLoc::encode always writes version 2,
 * while decode also accepts version 1.
 */
#include "content/pack_format.h"

#include <cstring>

#include "core/text.h"

namespace vantrel::content {

namespace {

// Writes v least significant byte first: 108 becomes 6c 00 00 00.
void put_u32le(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Inverse of put_u32le. Each byte is widened to u32 before it is shifted, so the shift by 24 stays
// unsigned.
std::uint32_t get_u32le(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

VantrelError malformed_trailer() {
  return VantrelError::Content("malformed pack trailer");
}

}  // namespace

Result<std::vector<PackMember>> parse_trailer(std::span<const std::uint8_t> pack) {
  const ObjectKind& kind = ObjectKind::kPack;
  const std::size_t n = pack.size();
  // Anything shorter than the 9-byte trailer cannot hold the index length, the tag and the
  // version.
  if (n <= PackFormat::kTrailerSize - 1) return malformed_trailer();
  // The tag is the four bytes just before the final version byte, starting at n - 5.
  const std::uint8_t* tag = pack.data() + n - kObjectTagSize - kObjectVersionSize;
  if (std::memcmp(tag, kind.tag.data(), kObjectTagSize) != 0) return kind.malformed();
  const std::uint8_t version = pack[n - 1];
  if (version == 0) return kind.malformed();
  // A version newer than this build knows is reported as unsupported, not malformed.
  if (version > kind.version) {
    return VantrelError::UnsupportedFormat(std::string(kind.name), version, kind.version);
  }

  // before is where the index-length field starts, so everything ahead of it is data plus index.
  // For a 128-byte pack with 11 member bytes and three entries, before is 119, index_len is 108
  // and data_len is 11.
  const std::uint64_t before = n - PackFormat::kTrailerSize;
  const std::uint64_t index_len = get_u32le(pack.data() + before);
  // Checking index_len against before first keeps data_len from wrapping below zero.
  if (index_len > before || index_len % PackFormat::kEntrySize != 0) return malformed_trailer();
  const std::uint64_t data_len = before - index_len;

  std::vector<PackMember> members;
  members.reserve(index_len / PackFormat::kEntrySize);
  std::uint64_t sum = 0;
  // The index entries start right after the data section and run up to the index-length field.
  for (const std::uint8_t* p = pack.data() + data_len; p < pack.data() + before;
       p += PackFormat::kEntrySize) {
    PackMember m;
    m.key = Hash(std::span<const std::uint8_t, Hash::kSize>(p, Hash::kSize));
    m.len = get_u32le(p + PackFormat::kEntryKeySize);
    // Read before this member's length is added. The check below bounds sum, so every recorded
    // offset fits in u32.
    m.offset = static_cast<std::uint32_t>(sum);
    // The running sum is a u32: no member may end past byte 2^32 - 1.
    sum += m.len;
    // Checked per entry, so a huge length is caught at once: lengths 0xffffffff then 3 stop at the
    // second entry.
    if (sum > PackFormat::kMaxU32) return malformed_trailer();
    members.push_back(m);
  }
  // The lengths must cover the data section exactly. With 6 data bytes, lengths 2,3 (sum 5) and
  // lengths 2,5 (sum 7) are both refused.
  if (sum != data_len) return malformed_trailer();
  return members;
}

VantrelError pack_limit_error(std::string_view what, std::uint64_t value) {
  return VantrelError::TooLarge(
      fmt("pack {} is {} bytes, past the u32 the pack index can address "
          "({} max); lower the pack target or store this object unpacked",
          what, value, PackFormat::kMaxU32));
}

// Greedy. A member joins the open pack unless its length would carry the pack's end past max_end,
// or unless the pack already holds max_members members.
std::vector<std::size_t> plan_packs(std::span<const std::uint64_t> lengths, PackLimits limits) {
  std::vector<std::size_t> ends;
  std::uint64_t end = 0;
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    // Because of count > 0, a member always enters an empty pack, even one of max_end bytes. Given
    // the precondition, end never exceeds max_end, so max_end - end cannot wrap. With max_end 10,
    // lengths 6,5,5,10 give ends 1,3,4.
    if (count > 0 && (lengths[i] > limits.max_end - end || count == limits.max_members)) {
      ends.push_back(i);
      end = 0;
      count = 0;
    }
    end += lengths[i];
    ++count;
  }
  // Closes the last pack. With no lengths, count stays 0 and the result is empty.
  if (count > 0) ends.push_back(lengths.size());
  return ends;
}

PackBuilder::PackBuilder(std::uint64_t member_bytes, std::uint64_t members) {
  const std::uint64_t index = members * PackFormat::kEntrySize;
  // Reserves data, index and trailer together, so finish appends into the same buffer without
  // growing it.
  data_.reserve(static_cast<std::size_t>(member_bytes + index + PackFormat::kTrailerSize));
  index_.reserve(static_cast<std::size_t>(index));
}

Result<void> PackBuilder::check_room(std::uint64_t len) const {
  const std::uint64_t offset = data_.size();
  // Checks run in the order chunk, offset, trailer, so the refusal names the first limit passed.
  if (len > PackFormat::kMaxU32) return pack_limit_error("chunk", len);
  // Members must also END within the u32 range, or the reader's running offset would overflow.
  if (offset + len > PackFormat::kMaxU32) return pack_limit_error("offset", offset + len);
  // The index as it would be after one more 36-byte entry.
  const std::uint64_t index = index_.size() + PackFormat::kEntrySize;
  if (index > PackFormat::kMaxU32) return pack_limit_error("trailer", index);
  return ok();
}

Result<std::uint32_t> PackBuilder::add(const Hash& key, std::span<const std::uint8_t> bytes) {
  VANTREL_TRY(check_room(bytes.size()));
  // The member starts where the data currently ends. check_room has already kept that end within
  // u32.
  const auto offset = static_cast<std::uint32_t>(data_.size());
  data_.append(bytes);
  const std::size_t at = index_.size();
  index_.resize(at + PackFormat::kEntrySize);
  std::memcpy(index_.data() + at, key.data(), Hash::kSize);
  put_u32le(index_.data() + at + PackFormat::kEntryKeySize,
            static_cast<std::uint32_t>(bytes.size()));
  return offset;
}

// Final layout: the data, then the index copied after it, then the index length, the tag and the
// version.
Bytes PackBuilder::finish() && {
  data_.append(std::span<const std::uint8_t>(index_));
  std::uint8_t trailer[PackFormat::kTrailerSize];
  // The index length field. Its size was bounded by check_room on every add.
  put_u32le(trailer, static_cast<std::uint32_t>(index_.size()));
  std::memcpy(trailer + PackFormat::kIndexLengthSize, ObjectKind::kPack.tag.data(), kObjectTagSize);
  trailer[PackFormat::kTrailerSize - 1] = ObjectKind::kPack.version;
  data_.append(std::span<const std::uint8_t>(trailer, sizeof trailer));
  index_.clear();
  // The builder is rvalue-qualified here, so its buffer becomes the returned Bytes.
  return std::move(data_).freeze();
}

Bytes PackLoc::encode() const {
  std::vector<std::uint8_t> out(kSizeV2);
  const ObjectKind& kind = ObjectKind::kPackIndexEntry;
  std::memcpy(out.data(), kind.tag.data(), kObjectTagSize);
  out[kObjectTagSize] = kind.version;
  std::memcpy(out.data() + kPackOffset, pack.data(), Hash::kSize);
  put_u32le(out.data() + kOffsetOffset, offset);
  put_u32le(out.data() + kLenOffset, len);
  // Unknown and Content both write 0, so a decoded version-1 locator re-encodes as
  // content-addressed.
  out[kAddressingOffset] = addressing == Addressing::Keyed ? 1 : 0;
  return Bytes(std::move(out));
}

Result<PackLoc> PackLoc::decode(std::span<const std::uint8_t> bytes) {
  const ObjectKind& kind = ObjectKind::kPackIndexEntry;
  // check_header yields the version byte. The size check comes after it because the two versions
  // differ in length.
  VANTREL_TRY_ASSIGN(const std::uint8_t version, kind.check_header(bytes));
  PackLoc loc;
  if (version == 1) {
    if (bytes.size() != kSizeV1) return kind.malformed();
    loc.addressing = Addressing::Unknown;
  } else {
    // Only 0 and 1 are accepted, so the cast below yields Content or Keyed.
    if (bytes.size() != kSizeV2 || bytes[kAddressingOffset] > 1) return kind.malformed();
    loc.addressing = static_cast<Addressing>(bytes[kAddressingOffset]);
  }
  loc.pack =
      Hash(std::span<const std::uint8_t, Hash::kSize>(bytes.data() + kPackOffset, Hash::kSize));
  loc.offset = get_u32le(bytes.data() + kOffsetOffset);
  loc.len = get_u32le(bytes.data() + kLenOffset);
  return loc;
}

}  // namespace vantrel::content
