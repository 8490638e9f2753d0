// Workspace methods of garbage collection, repacking and recovery from the content store: gc,
// gc_with_grace, repack, scan and rebuild. Each acts on the whole store, whatever workspace the
// handle is bound to; none takes a context, checks a permission or appends a change-feed event.
#include <cstdint>
#include <string>
#include <utility>

#include "core/engine.h"
#include "core/log.h"
#include "maintenance/rebuild.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// The keys match the dict gc and gc_with_grace promise to return.
Dict gc_stats_dict(const GcStats& s) {
  Dict d;
  d.set("reachable", s.reachable)
      .set("deleted", s.deleted)
      .set("bytes_freed", s.bytes_freed)
      .set("skipped_young", s.skipped_young)
      .set("skipped_undated", s.skipped_undated);
  return d;
}

// Setting tuple makes the two-element list come out as a Python tuple, not a list.
Value pair_of(Value a, Value b) {
  List t;
  t.tuple = true;
  t.items.push_back(std::move(a));
  t.items.push_back(std::move(b));
  return Value(std::move(t));
}

// Branches become (name, hex) pairs, and unsupported kinds become (kind, version) pairs, both in
// the order the report holds them.
Dict rebuild_report_dict(const RebuildReport& r) {
  List branches;
  for (const auto& [name, hex] : r.branches)
    branches.items.push_back(pair_of(name, hex));
  List kinds;
  for (const auto& [kind, version] : r.unsupported_kinds)
    kinds.items.push_back(pair_of(kind, std::uint64_t{version}));
  Dict d;
  d.set("objects_scanned", r.objects_scanned)
      .set("corrupt", r.corrupt)
      .set("commits_found", r.commits_found)
      .set("used_mirror", r.used_mirror)
      .set("branches", std::move(branches))
      .set("checked_out", r.checked_out)
      .set("dirs", r.dirs)
      .set("files", r.files)
      .set("symlinks", r.symlinks)
      .set("unsupported", r.unsupported)
      .set("unsupported_kinds", std::move(kinds));
  return d;
}

// An error passes through unchanged, and the dict is built only from a successful result.
// report_or_error below follows the same shape.
PyResult<Dict> stats_or_error(Result<GcStats> r) {
  if (!r.ok()) return r.error();
  return gc_stats_dict(r.value());
}

PyResult<Dict> report_or_error(Result<RebuildReport> r) {
  if (!r.ok()) return r.error();
  return rebuild_report_dict(r.value());
}

// The grace period is whatever the engine's plain gc chooses. gc_with_grace is the form that sets
// it explicitly.
constexpr auto kGc =
    awaitable("gc($self)",
              "Reclaim content unreachable from any ref or the live working tree. Returns\n"
              "`{reachable, deleted, bytes_freed, skipped_young, skipped_undated}`.\n"
              "\n"
              "Safe alongside active writers (the sweep is age-gated), though cheapest on\n"
              "a quiet workspace. A packed content store additionally needs `repack()` to\n"
              "actually hand the space back.",
              [](sdk::Workspace ws) -> PyResult<Dict> { return stats_or_error(ws.fs.gc()); });

constexpr auto kGcWithGrace =
    awaitable("gc_with_grace($self, grace_secs)",
              "[`gc`] with an explicit grace period in seconds. `0` disables the age gate\n"
              "and is only safe on a quiesced store; a value between 0 and the\n"
              "dedup-refresh floor is refused rather than silently honoured.",
              [](sdk::Workspace ws, std::uint64_t grace_secs) -> PyResult<Dict> {
                // The engine decides which grace values it refuses, and its error is returned as
                // is.
                return stats_or_error(ws.fs.gc_with_grace(grace_secs));
              });

constexpr auto kRepack =
    awaitable("repack($self)",
              "Rewrite packs to drop dead chunks, returning the bytes reclaimed. Only a\n"
              "packed store has anything to do here \u2014 and on one, this is the *only* way\n"
              "deleted content's space comes back. It holds the collection lease, so it\n"
              "fails with Conflict while a garbage collection (or another repack) runs.",
              [](sdk::Workspace ws) -> Result<std::uint64_t> { return ws.fs.repack(); });

constexpr auto kScan = awaitable(
    "scan($self)",
    "Read-only companion to `rebuild`: report what a rebuild would recover\n"
    "(commits, branches, the branch that would be checked out) without\n"
    "modifying the workspace.",
    [](sdk::Workspace ws) -> PyResult<Dict> { return report_or_error(ws.fs.scan_content()); });

constexpr auto kRebuild =
    awaitable("rebuild($self)",
              "Rebuild refs + the working tree from the content store's object graph, for\n"
              "disaster recovery after the metadata DB is lost. Open a workspace with a\n"
              "FRESH metadata DB pointed at the surviving content store (same S3/dir),\n"
              "then call this: it recovers committed files, directories, symlinks, and\n"
              "branch names/tips. Returns a report dict. Blame/attribution and\n"
              "uncommitted edits are NOT recovered (they live only in the DB).",
              [](sdk::Workspace ws) -> PyResult<Dict> {
                // Writes refs and the working tree. scan reports the same fields without writing.
                return report_or_error(ws.fs.rebuild_from_content());
              });

}  // namespace

// Registers the five store-wide methods.
void add_gc_methods(WorkspaceClass& cls) {
  cls.def<kGc>().def<kGcWithGrace>().def<kRepack>().def<kScan>().def<kRebuild>();
}

}  // namespace vantrel::py
