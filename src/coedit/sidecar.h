// Sidecar files: the complete CRDT state of a co-edited document, kept as an ordinary workspace
// file under /.vantrel/ydoc beside the BLAKE3 digest of the body it was stored with, so that a
// reader can tell whether the file still holds exactly that body.
//
//   flat (version 1):  0x01 | digest (32) | state update (to the end)
//   tree (version 2):  0x02 | n (1) | root name (n, UTF-8) | digest (32) | state update
//   flat (version 3):  0x03 | digest (32) | held senders | state update (to the end)
//   tree (version 4):  0x04 | n (1) | root name (n, UTF-8) | digest (32) | held senders |
//                      state update
//
// Versions 3 and 4 add who sent the structs the state holds back for missing items (senders.h),
// so that held text keeps its sender across a reopen. Held senders, in lib0 encoding: a var uint
// k and k var strings (the senders' stamps), then a var uint m and m ranges, each a var uint
// client, first clock, length (not 0) and stamp index (below k). A state that holds back nothing
// with a known sender is written as version 1 or 2, which every reader takes; versions 1 and 2
// read as holding no known senders.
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

#include "coedit/senders.h"
#include "core/hash.h"
#include "core/result.h"
#include "core/sidecar_names.h"

namespace vantrel::coedit {

inline constexpr std::string_view kSidecarDir = sidecar::kDir;
inline constexpr std::uint8_t kFlatSidecarVersion = 0x01;
inline constexpr std::uint8_t kTreeSidecarVersion = 0x02;
inline constexpr std::uint8_t kFlatSendersSidecarVersion = 0x03;
inline constexpr std::uint8_t kTreeSendersSidecarVersion = 0x04;

std::string coedit_sidecar_path(std::string_view path);
std::string coedit_tree_sidecar_path(std::string_view path);

struct FlatSidecar {
  Hash digest;
  std::span<const std::uint8_t> update;
  HeldSenders senders;
};
struct TreeSidecar {
  std::string_view root;
  Hash digest;
  std::span<const std::uint8_t> update;
  HeldSenders senders;
};

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes);
std::optional<TreeSidecar> parse_tree_sidecar(std::span<const std::uint8_t> bytes);

// The flat sidecar bytes of a state stored with `body`, and the senders of what it holds back.
std::string frame_sidecar(std::string_view body, std::span<const std::uint8_t> update,
                          const HeldSenders& senders = {});
// InvalidArgument "co-edit tree root name must be at most 255 bytes" for a longer root.
Result<std::string> frame_tree_sidecar(std::string_view root, std::string_view body,
                                       std::span<const std::uint8_t> update,
                                       const HeldSenders& senders = {});
// The same with the body's digest given.
Result<std::string> frame_tree_sidecar_digest(std::string_view root, const Hash& digest,
                                              std::span<const std::uint8_t> update,
                                              const HeldSenders& senders = {});

}  // namespace vantrel::coedit
