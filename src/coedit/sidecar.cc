#include "coedit/sidecar.h"

#include <algorithm>

#include "core/sidecar_names.h"
#include "core/text.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/update.h"

namespace vantrel::coedit {

namespace {

Hash digest_at(std::span<const std::uint8_t> bytes) {
  return Hash(bytes.first<Hash::kSize>());
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Held senders at the front of some bytes, read without keeping anything: how many bytes they
// take, how many stamps and ranges they hold, and whether they have the writer's form (every
// stamp named by a range, in order of first use).
struct HeldShape {
  std::size_t extent = 0;
  std::uint64_t stamps = 0;
  std::uint64_t ranges = 0;
  bool writers_form = false;
};

// None when they are malformed.
std::optional<HeldShape> held_shape(std::span<const std::uint8_t> bytes) {
  crdt::Decoder dec(bytes);
  HeldShape out;
  out.stamps = dec.read_var_uint();
  // Every entry takes at least one byte, so a count past what is left is malformed.
  if (!dec.ok() || out.stamps > dec.remaining()) return std::nullopt;
  for (std::uint64_t i = 0; i < out.stamps && dec.ok(); ++i)
    (void)dec.read_var_bytes_view();
  out.ranges = dec.read_var_uint();
  if (!dec.ok() || out.ranges > dec.remaining()) return std::nullopt;
  std::uint64_t named = 0;
  bool in_order = true;
  for (std::uint64_t i = 0; i < out.ranges && dec.ok(); ++i) {
    (void)dec.read_var_uint();
    (void)dec.read_var_uint();
    const std::uint64_t len = dec.read_var_uint();
    const std::uint64_t stamp = dec.read_var_uint();
    if (!dec.ok() || len == 0 || stamp >= out.stamps) return std::nullopt;
    in_order = in_order && stamp <= named;
    if (stamp == named) ++named;
  }
  if (!dec.ok()) return std::nullopt;
  out.extent = dec.position();
  out.writers_form = in_order && named == out.stamps;
  return out;
}

// The sidecar's held section (version 3 or 4) and its update after it; none when malformed.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>> split_held(
    std::span<const std::uint8_t> rest) {
  const std::optional<HeldShape> shape = held_shape(rest);
  if (!shape) return std::nullopt;
  return std::pair{rest.first(shape->extent), rest.subspan(shape->extent)};
}

}  // namespace

std::string coedit_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::flat_name(path);
}

std::string coedit_tree_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::tree_name(path);
}

std::string coedit_held_path(std::string_view sidecar_path) {
  const std::size_t slash = sidecar_path.rfind('/');
  return std::string(sidecar_path.substr(0, slash + 1)) +
         sidecar::held_name(sidecar_path.substr(slash + 1));
}

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 1 + Hash::kSize) return std::nullopt;
  const Hash digest = digest_at(bytes.subspan(1));
  const std::span<const std::uint8_t> rest = bytes.subspan(1 + Hash::kSize);
  if (bytes[0] == kFlatSidecarVersion) return FlatSidecar{digest, rest, {}};
  if (bytes[0] != kFlatSendersSidecarVersion) return std::nullopt;
  const auto split = split_held(rest);
  if (!split) return std::nullopt;
  return FlatSidecar{digest, split->second, split->first};
}

std::optional<TreeSidecar> parse_tree_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2) return std::nullopt;
  if (bytes[0] != kTreeSidecarVersion && bytes[0] != kTreeSendersSidecarVersion)
    return std::nullopt;
  const std::size_t n = bytes[1];
  if (bytes.size() - 2 < n) return std::nullopt;
  const std::string_view root(reinterpret_cast<const char*>(bytes.data() + 2), n);
  if (!text::valid_utf8(root)) return std::nullopt;
  if (bytes.size() - 2 - n < Hash::kSize) return std::nullopt;
  const Hash digest = digest_at(bytes.subspan(2 + n));
  const std::span<const std::uint8_t> rest = bytes.subspan(2 + n + Hash::kSize);
  if (bytes[0] == kTreeSidecarVersion) return TreeSidecar{root, digest, rest, {}};
  const auto split = split_held(rest);
  if (!split) return std::nullopt;
  return TreeSidecar{root, digest, split->second, split->first};
}

std::string frame_sidecar(std::string_view body, std::span<const std::uint8_t> update) {
  std::string out;
  out.reserve(1 + Hash::kSize + update.size());
  out.push_back(static_cast<char>(kFlatSidecarVersion));
  append(out, Hash::of(body).bytes());
  append(out, update);
  return out;
}

Result<std::string> frame_tree_sidecar(std::string_view root, std::string_view body,
                                       std::span<const std::uint8_t> update) {
  return frame_tree_sidecar_digest(root, Hash::of(body), update);
}

Result<std::string> frame_tree_sidecar_digest(std::string_view root, const Hash& digest,
                                              std::span<const std::uint8_t> update) {
  if (root.size() > 255) {
    return VantrelError::InvalidArgument("co-edit tree root name must be at most 255 bytes");
  }
  std::string out;
  out.reserve(2 + root.size() + Hash::kSize + update.size());
  out.push_back(static_cast<char>(kTreeSidecarVersion));
  out.push_back(static_cast<char>(root.size()));
  out.append(root);
  append(out, digest.bytes());
  append(out, update);
  return out;
}

std::string encode_held(const HeldSenders& senders) {
  crdt::Encoder enc;
  enc.write_var_uint(senders.stamps.size());
  for (const std::string& stamp : senders.stamps)
    enc.write_var_string(stamp);
  enc.write_var_uint(senders.ranges.size());
  for (const HeldRange& r : senders.ranges) {
    enc.write_var_uint(r.client);
    enc.write_var_uint(r.clock);
    enc.write_var_uint(r.len);
    enc.write_var_uint(r.stamp);
  }
  const crdt::Bytes& bytes = enc.bytes();
  return std::string(bytes.begin(), bytes.end());
}

std::string frame_held(std::span<const std::uint8_t> sidecar, const HeldSenders& senders) {
  std::string out(1, static_cast<char>(kHeldFileVersion));
  append(out, Hash::of(sidecar).bytes());
  out += encode_held(senders);
  return out;
}

std::optional<std::span<const std::uint8_t>> parse_held(std::span<const std::uint8_t> held_file,
                                                        std::span<const std::uint8_t> sidecar) {
  if (held_file.size() < 1 + Hash::kSize || held_file[0] != kHeldFileVersion) return std::nullopt;
  if (digest_at(held_file.subspan(1)) != Hash::of(sidecar)) return std::nullopt;
  return held_file.subspan(1 + Hash::kSize);
}

std::optional<HeldSenders> decode_held(std::span<const std::uint8_t> section) {
  // The shape is judged before anything is kept: bytes that are not the writer's form (a stamp
  // no range names costs memory its bytes do not pay for) allocate nothing.
  const std::optional<HeldShape> shape = held_shape(section);
  if (!shape || !shape->writers_form || shape->extent != section.size() ||
      shape->stamps > UINT32_MAX) {
    return std::nullopt;
  }
  crdt::Decoder dec(section);
  dec.set_memory_limit(std::min(kHeldMemoryFactor * section.size() + kHeldMemoryAllowance,
                                crdt::stored_state_memory_limit(section.size())));
  if (!dec.charge(shape->stamps * sizeof(std::string) + shape->ranges * sizeof(HeldRange)))
    return std::nullopt;
  HeldSenders out;
  out.stamps.reserve(shape->stamps);
  out.ranges.reserve(shape->ranges);
  (void)dec.read_var_uint();
  for (std::uint64_t i = 0; i < shape->stamps && dec.ok(); ++i) {
    std::string stamp = dec.read_var_string();
    if (!dec.charge(crdt::heap_bytes(stamp))) return std::nullopt;
    out.stamps.push_back(std::move(stamp));
  }
  (void)dec.read_var_uint();
  for (std::uint64_t i = 0; i < shape->ranges && dec.ok(); ++i) {
    HeldRange r;
    r.client = dec.read_var_uint();
    r.clock = dec.read_var_uint();
    r.len = dec.read_var_uint();
    r.stamp = static_cast<std::uint32_t>(dec.read_var_uint());
    out.ranges.push_back(r);
  }
  if (!dec.ok()) return std::nullopt;
  return out;
}

}  // namespace vantrel::coedit
