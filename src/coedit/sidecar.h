// Sidecar files: the complete CRDT state of a co-edited document, kept as an ordinary workspace
// file under /.vantrel/ydoc beside the BLAKE3 digest of the body it was stored with, so that a
// reader can tell whether the file still holds exactly that body.
//
//   flat (version 1):  0x01 | digest (32) | state update (to the end)
//   tree (version 2):  0x02 | n (1) | root name (n, UTF-8) | digest (32) | state update
//
// A flat sidecar is named by the lower-case hex of the document path's UTF-8 bytes, a tree sidecar
// by the letter t and the same hex. Parsers never fail: bytes of the wrong shape are no sidecar,
// and the views they return point into the caller's bytes. Plain functions over values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/hash.h"
#include "core/result.h"
#include "core/sidecar_names.h"

namespace vantrel::coedit {

inline constexpr std::string_view kSidecarDir = sidecar::kDir;
inline constexpr std::uint8_t kFlatSidecarVersion = 0x01;
inline constexpr std::uint8_t kTreeSidecarVersion = 0x02;

std::string coedit_sidecar_path(std::string_view path);
std::string coedit_tree_sidecar_path(std::string_view path);

struct FlatSidecar {
  Hash digest;
  std::span<const std::uint8_t> update;
};
struct TreeSidecar {
  std::string_view root;
  Hash digest;
  std::span<const std::uint8_t> update;
};

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes);
std::optional<TreeSidecar> parse_tree_sidecar(std::span<const std::uint8_t> bytes);

// The flat sidecar bytes of a state stored with `body`.
std::string frame_sidecar(std::string_view body, std::span<const std::uint8_t> update);
// InvalidArgument "co-edit tree root name must be at most 255 bytes" for a longer root.
Result<std::string> frame_tree_sidecar(std::string_view root, std::string_view body,
                                       std::span<const std::uint8_t> update);
// The same with the body's digest given.
Result<std::string> frame_tree_sidecar_digest(std::string_view root, const Hash& digest,
                                              std::span<const std::uint8_t> update);

}  // namespace vantrel::coedit
