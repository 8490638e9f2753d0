#include "coedit/sidecar.h"

#include <cstring>

#include "core/sidecar_names.h"
#include "core/text.h"

namespace vantrel::coedit {

namespace {

Hash digest_at(std::span<const std::uint8_t> bytes) {
  return Hash(bytes.first<Hash::kSize>());
}

void append(std::string& out, std::span<const std::uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

}  // namespace

std::string coedit_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::flat_name(path);
}

std::string coedit_tree_sidecar_path(std::string_view path) {
  return std::string(kSidecarDir) + "/" + sidecar::tree_name(path);
}

std::optional<FlatSidecar> parse_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 1 + Hash::kSize || bytes[0] != kFlatSidecarVersion) return std::nullopt;
  return FlatSidecar{digest_at(bytes.subspan(1)), bytes.subspan(1 + Hash::kSize)};
}

std::optional<TreeSidecar> parse_tree_sidecar(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 2 || bytes[0] != kTreeSidecarVersion) return std::nullopt;
  const std::size_t n = bytes[1];
  if (bytes.size() - 2 < n) return std::nullopt;
  const std::string_view root(reinterpret_cast<const char*>(bytes.data() + 2), n);
  if (!text::valid_utf8(root)) return std::nullopt;
  if (bytes.size() - 2 - n < Hash::kSize) return std::nullopt;
  return TreeSidecar{root, digest_at(bytes.subspan(2 + n)), bytes.subspan(2 + n + Hash::kSize)};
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

}  // namespace vantrel::coedit
