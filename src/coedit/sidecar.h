// Sidecar files: the complete CRDT state of a co-edited document, kept as an ordinary workspace
// file under /.vantrel/ydoc beside the BLAKE3 digest of the body it was stored with, so that a
// reader can tell whether the file still holds exactly that body.
//
//   flat (version 1):  0x01 | digest (32) | state update (to the end)
//   tree (version 2):  0x02 | n (1) | root name (n, UTF-8) | digest (32) | state update
//
// Who sent the structs a state holds back for missing items (senders.h) is kept in a file of its
// own beside the sidecar (its held file), so that held text keeps its sender across a reopen while
// the sidecar stays what every reader of it knows:
//
//   held file (version 1):  0x01 | BLAKE3 of the sidecar's bytes (32) | held senders (to the end)
//
// It counts only beside the very sidecar bytes it names. An open's kept row carries the same held
// senders beside its state (opened_state.h). Every number a var uint (lib0):
//
//   held senders:  k | k stamps (var string) | m | m ranges (client, first clock, length, stamp)
//                  [ g | g groups (stamp, client, n | n (first clock, length))
//                    [ c | c (client, first clock) | d | d (client, n | n (first clock, length))
//                      | s | s (first client, last client - first client) ] ]
//
// Lengths and n are not 0, stamp indices lie below k, and stamps come in order of first use over
// ranges and groups alike. The m ranges name the senders of held structs. The groups are the
// deletions of clocks not known yet that may still give way, each naming the actor whose they
// are. The last part is what the document that stored the state still owed the relay
// (OwedToRelay): clients owed from a clock, owed deletions, and spans of clients owed whole (from
// their first clock). Deletion ranges, held or owed, and spans of clients name what the state they
// lie beside holds within them, and may span clocks (or clients) it does not.
// Nothing follows the m ranges when nothing is held or owed beyond them, so such held senders are
// the bytes they always were. Else g is there (0 when no deletion is held), and after any group
// the owed part is always there (c = d = s = 0 when nothing is owed); after g = 0, c, d and s are
// not all 0. A build that took the groups as exact ranges ending the section refuses both shapes,
// and holds all of it as nobody's: a span read against a joined state would claim another's
// deletion and drop it when its actor gave way. Groups that end the section (exact ranges, which
// that build wrote) still read, as the spans they are. An earlier build
// kept them inside the sidecar, between digest and update (flat version 3, tree version 4); such
// sidecars are still read, never written.
//
// A flat sidecar is named by the lower-case hex of the document path's UTF-8 bytes, a tree sidecar
// by the letter t and the same hex, a held file by the letter h and its sidecar's name. Parsers
// never fail: bytes of the wrong shape are no sidecar, and the views they return point into the
// caller's bytes. Plain functions over values.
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
inline constexpr std::uint8_t kHeldFileVersion = 0x01;

std::string coedit_sidecar_path(std::string_view path);
std::string coedit_tree_sidecar_path(std::string_view path);
// The held file beside the sidecar at sidecar_path.
std::string coedit_held_path(std::string_view sidecar_path);

// `held` is the held senders section of a sidecar of version 3 or 4 (still encoded), else empty.
struct FlatSidecar {
  Hash digest;
  std::span<const std::uint8_t> update;
  std::span<const std::uint8_t> held;
};
struct TreeSidecar {
  std::string_view root;
  Hash digest;
  std::span<const std::uint8_t> update;
  std::span<const std::uint8_t> held;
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

// Held senders in their encoding.
std::string encode_held(const HeldSenders& senders);
// The held file for a sidecar of exactly these bytes.
std::string frame_held(std::span<const std::uint8_t> sidecar, const HeldSenders& senders);
// The held senders section of a held file written for exactly these sidecar bytes; none when it
// names other bytes or is no held file.
std::optional<std::span<const std::uint8_t>> parse_held(std::span<const std::uint8_t> held_file,
                                                        std::span<const std::uint8_t> sidecar);

// Held senders are judged whole before anything of them is kept: only the writer's form reads
// (every stamp named by a range, in order of first use), so each stamp comes with the bytes of a
// range as well as its own, and what they take in memory is bounded by a small multiple of
// their size (kHeldMemoryFactor, plus an allowance), never past the budget of a stored state.
inline constexpr std::uint64_t kHeldMemoryFactor = 16;
inline constexpr std::uint64_t kHeldMemoryAllowance = std::uint64_t{64} << 10;
// Decodes a held senders section; none when it is malformed or takes more memory than that.
std::optional<HeldSenders> decode_held(std::span<const std::uint8_t> section);

}  // namespace vantrel::coedit
