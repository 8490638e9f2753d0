/*
 * Reads the workspace's byte and inode limits from configuration and refuses a write that would
 * take usage past them. check_quota_for_path and check_quota_for_ino find the size of the file a
 * write replaces. check_quota_delta turns that into byte and inode growth, and check_quota adds
 * the growth to current usage and compares each limit. Each entry point reads the limits again and
 * returns at once when neither is set, before any look-up or usage query.
 */
#include <limits>

#include "core/engine.h"
#include "core/text.h"

namespace vantrel {

namespace engine {

// Accepts an optional leading '+' and then decimal digits only. Empty text, a bare '+', any other
// character or a value above the uint64 maximum gives none, which quota() keeps as no limit.
std::optional<std::uint64_t> parse_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Checks that n * 10 + d stays within kMax before computing it, so the multiplication never
    // wraps.
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

}  // namespace engine

namespace {

// Clamps at the maximum, so a huge growth still compares as over the limit instead of wrapping to
// a small sum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

}  // namespace

Result<Quota> Fs::quota() const {
  Quota q;
  VANTREL_TRY_ASSIGN(std::optional<std::string> bytes, meta->get_config(engine::kQuotaBytesKey));
  if (bytes) q.bytes = engine::parse_limit(*bytes);
  VANTREL_TRY_ASSIGN(std::optional<std::string> inodes, meta->get_config(engine::kQuotaInodesKey));
  if (inodes) q.inodes = engine::parse_limit(*inodes);
  return q;
}

Result<Usage> Fs::usage() const {
  return meta->workspace_usage();
}

Result<void> Fs::check_quota_for_path(std::string_view path, std::uint64_t new_len) const {
  VANTREL_TRY_ASSIGN(Quota q, quota());
  if (!q.bytes && !q.inodes) return {};
  std::optional<std::uint64_t> replaced;
  // A path that does not resolve, for whatever reason, is written as a new file.
  if (Result<std::int64_t> ino = resolve(path); ino.ok()) {
    VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(*ino));
    if (inode) replaced = inode->size;
  }
  return check_quota_delta(replaced, new_len);
}

Result<void> Fs::check_quota_for_ino(std::int64_t ino, std::uint64_t new_len) const {
  VANTREL_TRY_ASSIGN(Quota q, quota());
  if (!q.bytes && !q.inodes) return {};
  VANTREL_TRY_ASSIGN(std::optional<Inode> inode, meta->get_inode(ino));
  std::optional<std::uint64_t> replaced;
  if (inode) replaced = inode->size;
  return check_quota_delta(replaced, new_len);
}

Result<void> Fs::check_quota_delta(std::optional<std::uint64_t> replaced,
                                   std::uint64_t new_len) const {
  // Replacing a file adds no inode and only its growth: 100 bytes rewritten as 150 counts 50, and
  // rewritten as 40 counts 0. A new file counts all its bytes and one inode.
  if (replaced) return check_quota(new_len > *replaced ? new_len - *replaced : 0, 0);
  return check_quota(new_len, 1);
}

Result<void> Fs::check_quota(std::uint64_t byte_growth, std::uint64_t inode_growth) const {
  VANTREL_TRY_ASSIGN(Quota q, quota());
  if (!q.bytes && !q.inodes) return {};
  VANTREL_TRY_ASSIGN(Usage used, usage());
  if (q.bytes) {
    const std::uint64_t would = saturating_add(used.bytes, byte_growth);
    if (would > *q.bytes) {
      return VantrelError::TooLarge(
          fmt("workspace quota exceeded: {} bytes would exceed the {}-byte limit (currently {} "
              "used)",
              would, *q.bytes, used.bytes));
    }
  }
  if (q.inodes) {
    const std::uint64_t would = saturating_add(used.inodes, inode_growth);
    if (would > *q.inodes) {
      return VantrelError::TooLarge(
          fmt("workspace inode quota exceeded: {} inodes would exceed the {} limit (currently {} "
              "used)",
              would, *q.inodes, used.inodes));
    }
  }
  return {};
}

}  // namespace vantrel
