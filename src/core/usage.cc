// Usage report, the two workspace limits and the statfs figures derived from them.
#include <limits>
#include <string>

#include "core/engine.h"

namespace vantrel {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

std::uint64_t blocks_of(std::uint64_t bytes) {
  return bytes / engine::kStatfsBlockSize + (bytes % engine::kStatfsBlockSize != 0 ? 1 : 0);
}

std::string limit_text(std::optional<std::uint64_t> limit) {
  return limit ? std::to_string(*limit) : std::string();
}

}  // namespace

namespace engine {

FsStat fs_stat_of(const Usage& used, const Quota& limits) {
  const std::uint64_t total_bytes =
      limits.bytes ? *limits.bytes
                   : std::max(saturating_add(used.bytes, kStatfsHeadroomBytes), kStatfsMinBytes);
  const std::uint64_t total_inodes =
      limits.inodes
          ? *limits.inodes
          : std::max(saturating_add(used.inodes, kStatfsHeadroomInodes), kStatfsMinInodes);
  FsStat st;
  st.block_size = kStatfsBlockSize;
  st.total_blocks = blocks_of(total_bytes);
  // From bytes, not from block counts: a partly used block still offers its free part.
  st.free_blocks = blocks_of(saturating_sub(total_bytes, used.bytes));
  st.total_inodes = total_inodes;
  st.free_inodes = saturating_sub(total_inodes, used.inodes);
  return st;
}

}  // namespace engine

Result<Usage> Fs::du(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::int64_t ino, resolve(path));
  return meta->subtree_usage(ino);
}

Result<void> Fs::set_quota(std::optional<std::uint64_t> bytes,
                           std::optional<std::uint64_t> inodes) const {
  VANTREL_TRY(meta->set_config(engine::kQuotaBytesKey, limit_text(bytes)));
  return meta->set_config(engine::kQuotaInodesKey, limit_text(inodes));
}

Result<FsStat> Fs::statfs() const {
  VANTREL_TRY_ASSIGN(Usage used, usage());
  VANTREL_TRY_ASSIGN(Quota limits, quota());
  return engine::fs_stat_of(used, limits);
}

}  // namespace vantrel
