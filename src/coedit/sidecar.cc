#include "coedit/sidecar.h"

#include <algorithm>
#include <cstring>

#include "core/sidecar_names.h"
#include "core/text.h"
#include "platform/crdt/lib0.h"

namespace vantrel::coedit {

namespace {

Hash digest_at(std::span<const std::uint8_t> bytes) {
  return Hash(bytes.first<Hash::kSize>());
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

void append_senders(std::string& out, const HeldSenders& senders) {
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
  append(out, enc.take());
}

// Reads the held senders at the front of `bytes`; none when they are malformed. `read` receives
// how many bytes they took.
std::optional<HeldSenders> read_senders(std::span<const std::uint8_t> bytes, std::size_t& read) {
  crdt::Decoder dec(bytes);
  HeldSenders out;
  const std::uint64_t k = dec.read_var_uint();
  // Every entry takes at least one byte, so a count past what is left is malformed.
  if (!dec.ok() || k > dec.remaining()) return std::nullopt;
  out.stamps.reserve(k);
  for (std::uint64_t i = 0; i < k && dec.ok(); ++i)
    out.stamps.push_back(dec.read_var_string());
  const std::uint64_t m = dec.read_var_uint();
  if (!dec.ok() || m > dec.remaining()) return std::nullopt;
  out.ranges.reserve(m);
  for (std::uint64_t i = 0; i < m && dec.ok(); ++i) {
    HeldRange r;
    r.client = dec.read_var_uint();
    r.clock = dec.read_var_uint();
    r.len = dec.read_var_uint();
    const std::uint64_t stamp = dec.read_var_uint();
    if (!dec.ok() || r.len == 0 || stamp >= k) return std::nullopt;
    r.stamp = static_cast<std::uint32_t>(stamp);
    out.ranges.push_back(r);
  }
  if (!dec.ok()) return std::nullopt;
  read = dec.position();
  return out;
}

}  // namespace

std::string coedit_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::flat_name(path);
}

std::string coedit_tree_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::tree_name(path);
}

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 1 + Hash::kSize) return std::nullopt;
  if (bytes[0] == kFlatSidecarVersion)
    return FlatSidecar{digest_at(bytes.subspan(1)), bytes.subspan(1 + Hash::kSize), {}};
  if (bytes[0] != kFlatSendersSidecarVersion) return std::nullopt;
  const std::span<const std::uint8_t> rest = bytes.subspan(1 + Hash::kSize);
  std::size_t read = 0;
  std::optional<HeldSenders> senders = read_senders(rest, read);
  if (!senders) return std::nullopt;
  return FlatSidecar{digest_at(bytes.subspan(1)), rest.subspan(read), std::move(*senders)};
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
  std::size_t read = 0;
  std::optional<HeldSenders> senders = read_senders(rest, read);
  if (!senders) return std::nullopt;
  return TreeSidecar{root, digest, rest.subspan(read), std::move(*senders)};
}

std::string frame_sidecar(std::string_view body, std::span<const std::uint8_t> update,
                          const HeldSenders& senders) {
  std::string out;
  out.reserve(1 + Hash::kSize + update.size());
  out.push_back(
      static_cast<char>(!senders.empty() ? kFlatSendersSidecarVersion : kFlatSidecarVersion));
  append(out, Hash::of(body).bytes());
  if (!senders.empty()) append_senders(out, senders);
  append(out, update);
  return out;
}

Result<std::string> frame_tree_sidecar(std::string_view root, std::string_view body,
                                       std::span<const std::uint8_t> update,
                                       const HeldSenders& senders) {
  return frame_tree_sidecar_digest(root, Hash::of(body), update, senders);
}

Result<std::string> frame_tree_sidecar_digest(std::string_view root, const Hash& digest,
                                              std::span<const std::uint8_t> update,
                                              const HeldSenders& senders) {
  if (root.size() > 255) {
    return VantrelError::InvalidArgument("co-edit tree root name must be at most 255 bytes");
  }
  std::string out;
  out.reserve(2 + root.size() + Hash::kSize + update.size());
  out.push_back(
      static_cast<char>(!senders.empty() ? kTreeSendersSidecarVersion : kTreeSidecarVersion));
  out.push_back(static_cast<char>(root.size()));
  out.append(root);
  append(out, digest.bytes());
  if (!senders.empty()) append_senders(out, senders);
  append(out, update);
  return out;
}

}  // namespace vantrel::coedit
