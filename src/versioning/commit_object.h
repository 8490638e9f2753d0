// Commit: one snapshot of a workspace's working tree, stored as an immutable content object whose
// address (the BLAKE3 hash of its bytes) is the commit's identity.
//
// Plain value and pure functions over bytes: nothing here touches a store or shared state, so any
// thread may call anything. Storing and loading is the caller's work (Fs::put_object,
// Fs::commit_at). The decoder is safe on untrusted bytes: it never reads past the input and
// reserves room only for as many parents as the input can hold.
//
// Byte layout (P parents, author of A bytes, message of M bytes; 55 + 32 P + A + M bytes):
//
//   offset          size  field
//   0               4     tag "VNTC"
//   4               1     version, 1
//   5               32    tree: the root directory's tree object
//   37              4     P: parent count (u32)
//   41              32 P  parents, first parent first
//   41 + 32 P       8     timestamp: Unix seconds (i64)
//   49 + 32 P       2     A: author length (u16)
//   51 + 32 P       A     author, UTF-8
//   51 + 32 P + A   4     M: message length (u32)
//   55 + 32 P + A   M     message, UTF-8
//
// Integers are little-endian; there is no padding. Bytes after the message are ignored.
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

namespace vantrel {

struct Commit {
  static constexpr std::size_t kTreeOffset = kObjectHeaderSize;
  static constexpr std::size_t kParentCountOffset = kTreeOffset + Hash::kSize;
  static constexpr std::size_t kParentsOffset = kParentCountOffset + 4;
  // Tag, version, tree and parent count: what every commit holds before its parents.
  static constexpr std::size_t kHeadSize = kParentsOffset;
  static constexpr std::size_t kTimestampSize = 8;
  static constexpr std::size_t kAuthorLenSize = 2;
  static constexpr std::size_t kMessageLenSize = 4;
  // A commit without parents, author or message.
  static constexpr std::size_t kMinSize =
      kHeadSize + kTimestampSize + kAuthorLenSize + kMessageLenSize;
  static constexpr std::uint64_t kMaxParents = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint64_t kMaxAuthor = std::numeric_limits<std::uint16_t>::max();
  static constexpr std::uint64_t kMaxMessage = std::numeric_limits<std::uint32_t>::max();

  Hash tree;
  // The first parent is the commit the branch pointed at before; a merge commit has a second.
  std::vector<Hash> parents;
  std::int64_t timestamp = 0;
  std::string author;
  std::string message;

  // The object bytes. TooLarge, checked in this order, for more parents than the count field
  // holds, an author past 65535 bytes or a message past 4294967295 bytes.
  Result<Bytes> encode() const;

  // Content "malformed commit object" for bytes that are not a version-1 commit (short, foreign
  // tag, version 0, a count or length running past the end, invalid UTF-8); UnsupportedFormat
  // for a version above 1.
  static Result<Commit> decode(std::span<const std::uint8_t> bytes);
  static Result<Commit> decode(const Bytes& bytes) { return decode(bytes.span()); }

  friend bool operator==(const Commit&, const Commit&) = default;
};

static_assert(Commit::kHeadSize == 41 && Commit::kMinSize == 55);

}  // namespace vantrel
