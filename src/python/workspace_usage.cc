// Workspace methods that report usage, read and set the two workspace limits, and answer statfs.
// None takes a WriteCtx, checks a permission or appends a change-feed event.
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Shared by usage and du, so both resolve to the same {"inodes", "bytes"} shape.
Dict usage_dict(const Usage& u) {
  Dict d;
  d.set("inodes", u.inodes).set("bytes", u.bytes);
  return d;
}

// Copies the five statfs figures under keys of the same names, with no arithmetic of its own.
Dict fs_stat_dict(const FsStat& s) {
  Dict d;
  d.set("block_size", s.block_size)
      .set("total_blocks", s.total_blocks)
      .set("free_blocks", s.free_blocks)
      .set("total_inodes", s.total_inodes)
      .set("free_inodes", s.free_inodes);
  return d;
}

constexpr auto kUsage = awaitable(
    "usage($self)",
    "Logical usage of the whole workspace: a dict \"inodes\" (the root included) and \"bytes\" "
    "(the sum of file sizes; deduplication and compression do not show).",
    [](sdk::Workspace ws) -> Result<Dict> {
      // A failing usage query returns its error before any dict is built.
      VANTREL_TRY_ASSIGN(Usage u, ws.fs.usage());
      return usage_dict(u);
    });

constexpr auto kDu = awaitable(
    "du($self, path)",
    "Logical usage of the subtree at path, as a dict \"inodes\" and \"bytes\"; each inode counts "
    "once however many names reach it. A file or a symbolic link counts as itself.",
    [](sdk::Workspace ws, std::string path) -> Result<Dict> {
      VANTREL_TRY_ASSIGN(Usage u, ws.fs.du(path));
      return usage_dict(u);
    });

constexpr auto kQuota = awaitable(
    "quota($self)",
    "The workspace's limits: a dict \"bytes\" and \"inodes\", each an int or None (no limit).",
    [](sdk::Workspace ws) -> Result<Dict> {
      VANTREL_TRY_ASSIGN(Quota q, ws.fs.quota());
      Dict d;
      // Each limit becomes an int or None, following what quota reports.
      d.set("bytes", q.bytes).set("inodes", q.inodes);
      return d;
    });

constexpr auto kSetQuota = awaitable(
    "set_quota($self, bytes=None, inodes=None)",
    "Sets both limits: a number sets a limit, None (or leaving the argument out) clears it. A "
    "limit below current usage is accepted; writes then refuse growth until usage falls under "
    "it.",
    [](sdk::Workspace ws, std::optional<std::uint64_t> bytes, std::optional<std::uint64_t> inodes) {
      // Both arguments are always passed, so an argument left out clears that limit rather than
      // keeping it. Example: set_quota(bytes=10**9) also removes any inode limit.
      return ws.fs.set_quota(bytes, inodes);
    });

constexpr auto kStatfs = awaitable(
    "statfs($self)",
    "The figures a mounted file system reports to statfs(2) and df: a dict \"block_size\" "
    "(4096), \"total_blocks\", \"free_blocks\", \"total_inodes\" and \"free_inodes\". Without "
    "limits the capacity is at least 1 TiB and 268435456 inodes and stays 16 GiB and 4194304 "
    "inodes above usage; a limit is the capacity.",
    [](sdk::Workspace ws) -> Result<Dict> {
      // The capacity rules the docstring gives are worked out in ws.fs.statfs. This binding only
      // reshapes the result.
      VANTREL_TRY_ASSIGN(FsStat s, ws.fs.statfs());
      return fs_stat_dict(s);
    });

}  // namespace

void add_usage_methods(WorkspaceClass& cls) {
  // Registers the five usage methods.
  cls.def<kUsage>().def<kDu>().def<kQuota>().def<kSetQuota>().def<kStatfs>();
}

}  // namespace vantrel::py
