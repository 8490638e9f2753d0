// Usage and quotas: the usage reports, the two workspace limits (their text, setting and reading),
// the quota check every growing operation makes before it stores anything, and the statfs figures
// derived from usage and limits.
#include <limits>
#include <string>

#include "core/engine.h"
#include "core/text.h"

namespace vantrel {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The test b > max - a finds overflow without overflowing; a = max - 1 and b = 2 gives max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > kU64Max - a ? kU64Max : a + b;
}

// Floors at 0, so usage above a limit shows zero free instead of wrapping to a huge count.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
  return a > b ? a - b : 0;
}

// Rounds up: 4097 bytes in 4096-byte blocks gives 2.
std::uint64_t blocks_of(std::uint64_t bytes) {
  return bytes / engine::kStatfsBlockSize + (bytes % engine::kStatfsBlockSize != 0 ? 1 : 0);
}

// No limit is stored as the empty text, which parse_limit reads back as none.
std::string limit_text(std::optional<std::uint64_t> limit) {
  return limit ? std::to_string(*limit) : std::string();
}

// is_quota_refusal tells quota refusals apart from other TooLarge errors by these prefixes, so
// check_quota's messages must keep starting with them.
constexpr std::string_view kBytesRefused = "workspace quota exceeded: ";
constexpr std::string_view kInodesRefused = "workspace inode quota exceeded: ";

}  // namespace

namespace engine {

// Takes an optional '+' and then decimal digits only. Empty text (a cleared limit), any other
// character, or a value past 2^64-1 all give none. The test before each step refuses overflow
// without overflowing.
std::optional<std::uint64_t> parse_limit(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

bool is_quota_refusal(const VantrelError& error) {
  if (error.kind() != ErrorKind::TooLarge) return false;
  const std::string_view text = error.text();
  return text.starts_with(kBytesRefused) || text.starts_with(kInodesRefused);
}

// Without a limit, capacity is usage plus headroom but never below the floor, so a growing
// workspace always shows free room. A set limit is reported as it stands, even 0.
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

// A key that is absent, or that holds text parse_limit refuses, leaves that limit unset.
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

// replaced stays none when the path does not resolve or its inode has gone, so the write is
// charged as one new inode of full length.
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

// Replacing a body charges only its growth: rewriting 100 bytes to 150 adds 50 bytes and no inode,
// and shrinking adds nothing. A new file is charged its full length and one inode.
Result<void> Fs::check_quota_delta(std::optional<std::uint64_t> replaced,
                                   std::uint64_t new_len) const {
  if (replaced) return check_quota(new_len > *replaced ? new_len - *replaced : 0, 0);
  return check_quota(new_len, 1);
}

// Each limit is checked only when it is set. The sums saturate, so a vast growth is refused
// instead of wrapping, and reaching a limit exactly still passes.
Result<void> Fs::check_quota(std::uint64_t byte_growth, std::uint64_t inode_growth) const {
  VANTREL_TRY_ASSIGN(Quota q, quota());
  if (!q.bytes && !q.inodes) return {};
  VANTREL_TRY_ASSIGN(Usage used, usage());
  if (q.bytes) {
    const std::uint64_t would = saturating_add(used.bytes, byte_growth);
    if (would > *q.bytes) {
      return VantrelError::TooLarge(
          fmt("{}{} bytes would exceed the {}-byte limit (currently {} used)", kBytesRefused, would,
              *q.bytes, used.bytes));
    }
  }
  if (q.inodes) {
    const std::uint64_t would = saturating_add(used.inodes, inode_growth);
    if (would > *q.inodes) {
      return VantrelError::TooLarge(fmt("{}{} inodes would exceed the {} limit (currently {} used)",
                                        kInodesRefused, would, *q.inodes, used.inodes));
    }
  }
  return {};
}

// An unresolvable or relative path fails here; otherwise the store sums the subtree under the
// resolved inode.
Result<Usage> Fs::du(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::int64_t ino, resolve(path));
  return meta->subtree_usage(ino);
}

// The bytes key is written first. If that write fails, the inode limit is untouched; if the second
// write fails, the new byte limit is already stored.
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
