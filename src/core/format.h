// The binary object formats of the content store that core defines: the object header and tag
// table shared by every binary object, the body manifest and the store descriptor.
//
// Plain values and pure functions over the bytes in hand: nothing here holds state, so any thread
// may call anything. Decoders never read past the input and allocate at most what the input's
// length can justify, so they are safe on untrusted bytes.
//
// Every binary object starts with the same 5-byte header:
//
//   +--------+---------+-------------------------------
//   | tag(4) | version | kind-specific payload ...
//   +--------+---------+-------------------------------
//
// The tag names the kind (table below); the version is the layout of the payload. A reader
// refuses, in this order: fewer than 5 bytes or a foreign tag (malformed), version 0 (malformed),
// a version above the one it knows (UnsupportedFormat, so a newer writer is named as the cause).
// All integers of every format are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel {

inline constexpr std::size_t kObjectTagSize = 4;
inline constexpr std::size_t kObjectVersionSize = 1;
inline constexpr std::size_t kObjectHeaderSize = kObjectTagSize + kObjectVersionSize;

// One kind of binary object: its tag, the name its errors use, and the version this build writes
// (which is also the highest it reads).
struct ObjectKind {
  std::string_view tag;   // kObjectTagSize ASCII bytes
  std::string_view name;  // e.g. "manifest": fills "malformed {} object" and UnsupportedFormat
  std::uint8_t version;

  // True when bytes holds at least a whole header and starts with this kind's tag. The version
  // byte is not examined, so a scan can sort objects by kind before it tries to decode them.
  bool tagged(std::span<const std::uint8_t> bytes) const;

  // Content "malformed {name} object".
  VantrelError malformed() const;

  // The header checks every decoder of this kind runs first, in their fixed order; returns the
  // version byte (1 ... version).
  Result<std::uint8_t> check_header(std::span<const std::uint8_t> bytes) const;

  // The tag table.
  static const ObjectKind kStoreDescriptor;
  static const ObjectKind kManifest;
  static const ObjectKind kCommit;
  static const ObjectKind kTree;
  static const ObjectKind kRefSnapshot;
  static const ObjectKind kPack;
  static const ObjectKind kPackIndexEntry;
};

inline constexpr ObjectKind ObjectKind::kStoreDescriptor{"VNTS", "store descriptor", 1};
inline constexpr ObjectKind ObjectKind::kManifest{"VNTM", "manifest", 1};
inline constexpr ObjectKind ObjectKind::kCommit{"VNTC", "commit", 1};
inline constexpr ObjectKind ObjectKind::kTree{"VNTT", "tree", 1};
inline constexpr ObjectKind ObjectKind::kRefSnapshot{"VNTR", "ref snapshot", 1};
inline constexpr ObjectKind ObjectKind::kPack{"VNTP", "pack", 1};
inline constexpr ObjectKind ObjectKind::kPackIndexEntry{"VNTI", "pack index entry", 2};

inline constexpr std::array<ObjectKind, 7> kObjectKinds{
    ObjectKind::kStoreDescriptor, ObjectKind::kManifest,
    ObjectKind::kCommit,          ObjectKind::kTree,
    ObjectKind::kRefSnapshot,     ObjectKind::kPack,
    ObjectKind::kPackIndexEntry,
};

// ---- Manifest ---------------------------------------------------------------------------------
//
// The chunk list of one body, stored as one object whose hash is the inode's content address.
// Exactly kHeaderSize + kEntrySize * n bytes for n entries:
//
//   offset        size  field
//   0             4     tag "VNTM"
//   4             1     version, 1
//   5             8     total: the body's length in bytes (u64)
//   13            4     n: the number of entries (u32)
//   17 + 36 i     32    entry i: the chunk's Hash, raw digest bytes
//   49 + 36 i     4     entry i: the chunk's length (u32)
//
// Entries are in body order: chunk i starts at the sum of the lengths before it. The lengths of a
// decoded manifest always add up to total.

// One manifest entry.
struct ChunkRef {
  Hash hash;
  std::uint32_t len = 0;

  friend bool operator==(const ChunkRef&, const ChunkRef&) = default;
};

struct Manifest {
  static constexpr std::size_t kTotalOffset = kObjectHeaderSize;
  static constexpr std::size_t kTotalSize = 8;
  static constexpr std::size_t kCountOffset = kTotalOffset + kTotalSize;
  static constexpr std::size_t kCountSize = 4;
  static constexpr std::size_t kHeaderSize = kCountOffset + kCountSize;
  static constexpr std::size_t kEntryHashSize = Hash::kSize;
  static constexpr std::size_t kEntryLenSize = 4;
  static constexpr std::size_t kEntrySize = kEntryHashSize + kEntryLenSize;
  // The count field is a u32.
  static constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();
  // Readers reserve at most this much for a body up front; the rest grows as chunks arrive.
  static constexpr std::uint64_t kMaxCapacityHint = 8 * 1024 * 1024;

  std::vector<ChunkRef> chunks;
  std::uint64_t total = 0;

  // The object bytes, written into one buffer of the exact final size. TooLarge when there are
  // more entries than the count field holds.
  Result<Bytes> encode() const;

  // The manifest held in object bytes. Content "malformed manifest object" for bytes that are not
  // a manifest of the known layout, UnsupportedFormat for a newer version, Corrupt when the entry
  // lengths do not add up to total (a well-formed but damaged object).
  static Result<Manifest> decode(std::span<const std::uint8_t> bytes);
  static Result<Manifest> decode(const Bytes& bytes) { return decode(bytes.span()); }

  // TooLarge when a manifest of n entries cannot be encoded; lets a caller that would grow a chunk
  // list refuse before it allocates.
  static Result<void> check_entry_count(std::uint64_t n);

  // The room to reserve for the body: the sum of the entry lengths, at most kMaxCapacityHint.
  std::uint64_t capacity_hint() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

static_assert(Manifest::kHeaderSize == 17 && Manifest::kEntrySize == 36);

// ---- Store descriptor -------------------------------------------------------------------------
//
// The format mark of a content store, kept in its meta slot "format". Exactly kSize bytes:
//
//   offset  size  field
//   0       4     tag "VNTS"
//   4       1     version, 1
//   5       1     write_version: the store format level of the newest build that stamped the store
//   6       1     read_version: the lowest store format level a build must read to use the store
//
// Bytes after the seventh are ignored, so a later layout may append fields.
struct StoreDescriptor {
  static constexpr std::size_t kWriteVersionOffset = kObjectHeaderSize;
  static constexpr std::size_t kReadVersionOffset = kWriteVersionOffset + 1;
  static constexpr std::size_t kSize = kReadVersionOffset + 1;
  // The store format level this build writes and reads.
  static constexpr std::uint8_t kLevel = 1;

  std::uint8_t write_version = kLevel;
  std::uint8_t read_version = kLevel;

  // The descriptor this build stamps: write_version 1, read_version 1.
  static StoreDescriptor current() { return {kLevel, kLevel}; }

  Bytes encode() const;

  // Content "malformed store descriptor object" or UnsupportedFormat for a newer object version.
  static Result<StoreDescriptor> decode(std::span<const std::uint8_t> bytes);
  static Result<StoreDescriptor> decode(const Bytes& bytes) { return decode(bytes.span()); }

  // UnsupportedFormat (kind "store") when the store needs a newer build to be read.
  Result<void> check_readable() const;

  friend bool operator==(const StoreDescriptor&, const StoreDescriptor&) = default;
};

static_assert(StoreDescriptor::kSize == 7);

}  // namespace vantrel
