// Tree: one directory of a commit's snapshot, stored as an immutable content object.
//
// Plain values and pure functions over bytes, callable from any thread. The decoder is safe on
// untrusted bytes: it never reads past the input and reserves room only for as many entries as
// the input can hold.
//
// Byte layout (N entries; an entry whose name is L bytes takes 39 + L bytes):
//
//   offset  size  field
//   0       4     tag "VNTT"
//   4       1     version, 1
//   5       4     N: entry count (u32)
//   9       ...   the N entries, each:
//
//   offset in entry  size  field
//   0                1     kind: 0 file, 1 dir, 2 symlink
//   1                4     mode: the inode's mode as stored, type and permission bits (u32)
//   5                2     L: name length (u16)
//   7                L     name, UTF-8
//   7 + L            32    hash
//
// What hash addresses depends on kind: a file's body manifest (an empty file's addresses the
// stored empty manifest), a directory's tree object, a link's target text stored as is.
//
// Writers store entries in ascending byte order of name, one per name, and sort before encoding.
// The decoder keeps the stored order and checks neither order nor uniqueness, nor what a name
// holds beyond valid UTF-8. Integers are little-endian; bytes after the last entry are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/format.h"
#include "core/hash.h"
#include "core/result.h"
#include "core/types.h"

namespace vantrel {

struct TreeEntry {
  // The kind byte's values.
  static constexpr std::uint8_t kFile = 0;
  static constexpr std::uint8_t kDir = 1;
  static constexpr std::uint8_t kSymlink = 2;

  std::string name;  // one path component
  Hash hash;
  std::uint32_t mode = 0;
  std::uint8_t kind = kFile;

  // The kind byte of an inode of that kind.
  static constexpr std::uint8_t kind_of(InodeKind k) {
    return k == InodeKind::Dir ? kDir : k == InodeKind::Symlink ? kSymlink : kFile;
  }

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

struct Tree {
  static constexpr std::size_t kCountOffset = kObjectHeaderSize;
  static constexpr std::size_t kHeadSize = kCountOffset + 4;
  // Kind, mode and name length: what an entry holds before its name.
  static constexpr std::size_t kEntryHeadSize = 1 + 4 + 2;
  // An entry with an empty name.
  static constexpr std::size_t kMinEntrySize = kEntryHeadSize + Hash::kSize;
  static constexpr std::uint64_t kMaxEntries = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint64_t kMaxName = std::numeric_limits<std::uint16_t>::max();

  std::vector<TreeEntry> entries;

  // The object bytes. TooLarge for more entries than the count field holds, or for the first
  // entry (in entry order) whose name is past 65535 bytes.
  Result<Bytes> encode() const;

  // Content "malformed tree object" for bytes that are not a version-1 tree (short, foreign tag,
  // version 0, an entry running past the end, a kind above 2, invalid UTF-8); UnsupportedFormat
  // for a version above 1.
  static Result<Tree> decode(std::span<const std::uint8_t> bytes);
  static Result<Tree> decode(const Bytes& bytes) { return decode(bytes.span()); }

  friend bool operator==(const Tree&, const Tree&) = default;
};

static_assert(Tree::kHeadSize == 9 && Tree::kMinEntrySize == 39);

}  // namespace vantrel
