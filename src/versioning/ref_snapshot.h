// RefSnapshot: every ref of one workspace at one moment, written to the content store after each
// ref change (the ref mirror) so that branches can be rebuilt from the content store alone.
//
// Plain value and pure functions over bytes, callable from any thread. The decoder is safe on
// untrusted bytes: it never reads past the input and reserves room only for as many refs as the
// input can hold.
//
// Byte layout (R refs; a ref whose name is n bytes and value v bytes takes 6 + n + v bytes):
//
//   offset  size  field
//   0       4     tag "VNTR"
//   4       1     version, 1
//   5       8     generation (u64)
//   13      4     R: ref count (u32)
//   17      ...   the R refs, each:
//
//   offset in ref  size  field
//   0              2     n: name length (u16)
//   2              n     name, UTF-8
//   2 + n          4     v: value length (u32)
//   6 + n          v     value, UTF-8
//
// Refs are in the order the metadata store lists them (ascending name), followed by the
// pseudo-ref kWorkspacePseudoRef whose value is the workspace's name. Of several snapshots of one
// workspace, readers keep the highest generation (unsigned), the first found on a tie.
// Integers are little-endian; bytes after the last ref are ignored.
//
// Example: generation 1 of workspace "default" with only HEAD = "ref:main" is 66 bytes: the
// 17-byte head (count 2), 18 bytes for HEAD (2 + 4 + 4 + 8), 31 for the pseudo-ref (2 + 18 + 4 +
// 7).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/format.h"
#include "core/result.h"

namespace vantrel {

struct RefSnapshot {
  static constexpr std::size_t kGenerationOffset = kObjectHeaderSize;
  static constexpr std::size_t kCountOffset = kGenerationOffset + 8;
  static constexpr std::size_t kHeadSize = kCountOffset + 4;
  static constexpr std::size_t kNameLenSize = 2;
  static constexpr std::size_t kValueLenSize = 4;
  // A ref with an empty name and value.
  static constexpr std::size_t kMinRefSize = kNameLenSize + kValueLenSize;
  static constexpr std::uint64_t kMaxName = std::numeric_limits<std::uint16_t>::max();
  static constexpr std::uint64_t kMaxValue = std::numeric_limits<std::uint32_t>::max();
  static constexpr std::uint64_t kMaxRefs = std::numeric_limits<std::uint32_t>::max();

  // Names the workspace a snapshot belongs to. It starts with a NUL byte, so no real ref (whose
  // name passes the ref-name rules) can collide with it; it never lives in the ref table.
  static constexpr std::string_view kWorkspacePseudoRef{"\0vantrel.workspace", 18};

  std::uint64_t generation = 0;
  std::vector<std::pair<std::string, std::string>> refs;

  // The object bytes; never fails. Every length field matches what follows it: a ref whose name
  // or value is too long for its field (only possible with refs that bypassed the name rules, such
  // as a loaded metadata dump), and refs past the count field's limit, are left out with a
  // warning rather than truncated.
  Bytes encode() const;

  // Content "malformed ref snapshot object" for bytes that are not a version-1 snapshot (short,
  // foreign tag, version 0, a ref running past the end, invalid UTF-8); UnsupportedFormat for a
  // version above 1.
  static Result<RefSnapshot> decode(std::span<const std::uint8_t> bytes);
  static Result<RefSnapshot> decode(const Bytes& bytes) { return decode(bytes.span()); }

  friend bool operator==(const RefSnapshot&, const RefSnapshot&) = default;
};

static_assert(RefSnapshot::kHeadSize == 17 && RefSnapshot::kWorkspacePseudoRef.size() == 18);

}  // namespace vantrel
