// Workspace methods that work across two workspaces: copying a commit's objects either way
// (push_objects, fetch_objects) and reconciling a branch with another workspace (resync).
#include <cstdint>
#include <optional>
#include <string>

#include "core/engine.h"
#include "maintenance/sync.h"
#include "python/workspace.h"

namespace vantrel::py {

// Another workspace handle passed as an argument. Argument slots are default-constructed before
// they are converted, which a handle is not.
struct Remote {
  // Empty only while the argument slot awaits conversion: FromPy<Remote>::convert returns true
  // only after emplacing a handle, so the method bodies below dereference ws with -> once binding
  // has succeeded.
  std::optional<sdk::Workspace> ws;
};

template <>
struct FromPy<Remote> {
  // Accepts only a Workspace instance. Anything else reports a not-instance error naming the
  // Workspace class and returns false, which leaves ws empty and stops the call before its body
  // runs.
  static bool convert(PyObject* o, Remote& out) {
    if (!is_instance<sdk::Workspace>(o)) return fail_not_instance(o, PyClass<sdk::Workspace>::name);
    // emplace is used because the slot starts empty and a handle cannot be default-constructed in
    // place.
    out.ws.emplace(unbox<sdk::Workspace>(o));
    return true;
  }
};

namespace {

// Gives the three-key dict that push_objects and fetch_objects resolve to, and that resync nests
// under "fetched" and "pushed".
Dict transfer_stats_dict(const maintenance::TransferStats& stats) {
  Dict d;
  d.set("objects", stats.objects).set("bytes", stats.bytes).set("skipped", stats.skipped);
  return d;
}

// Flattens a ResyncReport into the dict resync resolves to. Conflicts become {"path", "kind"}
// dicts, stale live paths a plain list of strings, and the outcome its text form.
Dict resync_report_dict(const maintenance::ResyncReport& report) {
  List conflicts;
  for (const Conflict& c : report.conflicts) {
    Dict cd;
    cd.set("path", c.path).set("kind", c.kind);
    conflicts.items.emplace_back(std::move(cd));
  }
  List stale;
  for (const std::string& p : report.stale_live_paths)
    stale.items.emplace_back(p);
  // head stays empty, which Python sees as None, when the report carries no head commit.
  std::optional<std::string> head;
  if (report.head) head = report.head->to_hex();
  Dict d;
  d.set("branch", report.branch)
      .set("outcome", std::string(maintenance::to_string(report.outcome)))
      .set("head", std::move(head))
      .set("fetched", transfer_stats_dict(report.fetched))
      .set("pushed", transfer_stats_dict(report.pushed))
      .set("blame_fetched", report.blame_fetched)
      .set("blame_pushed", report.blame_pushed)
      .set("conflicts", std::move(conflicts))
      .set("stale_live_paths", std::move(stale))
      .set("cas_retries", report.cas_retries)
      .set("remote_tree_updated", report.remote_tree_updated);
  return d;
}

// Shared by push_objects and fetch_objects, which differ only in which Fs is the source and which
// the destination. A head that does not parse returns its error before any transfer starts, and a
// failing transfer returns its own error.
PyResult<Dict> run_transfer(const Fs& src, const Fs& dst, const std::string& head) {
  PyResult<Hash> h = parse_hash(head);
  if (!h.ok()) return h.error();
  Result<maintenance::TransferStats> stats = maintenance::transfer(src, dst, h.value());
  if (!stats.ok()) return stats.error();
  return transfer_stats_dict(stats.value());
}

constexpr auto kPushObjects = awaitable(
    "push_objects($self, remote, head)",
    "Copies the commit head (64 hexadecimal digits) with its trees, file bodies and every ancestor "
    "from this workspace's content store into remote's, and resolves to {\"objects\", "
    "\"bytes\", \"skipped\"}. What remote already holds is not copied again: the walk stops at "
    "what one of remote's branches reaches, and what no branch there reaches is dated afresh (as "
    "a write dates what it names), so a garbage collection beside the call does not take it. No "
    "ref moves.",
    [](sdk::Workspace ws, Remote remote, std::string head) -> PyResult<Dict> {
      // This workspace is the source and remote the destination.
      return run_transfer(ws.fs, remote.ws->fs, head);
    });

constexpr auto kFetchObjects = awaitable(
    "fetch_objects($self, remote, head)",
    "Copies the commit head with its closure from remote's content store into this workspace's; "
    "the same as remote.push_objects(self, head).",
    [](sdk::Workspace ws, Remote remote, std::string head) -> PyResult<Dict> {
      // The roles are swapped: remote's store is the source and this workspace's store the
      // destination.
      return run_transfer(remote.ws->fs, ws.fs, head);
    });

constexpr auto kResync = awaitable(
    "resync($self, remote, branch, author, message)",
    "Brings branch to one commit in this workspace (which must have it checked out, with a clean "
    "working tree) and in remote: a side that is behind is moved forward, diverged sides are "
    "merged here under author and message and the merge is published to remote. Objects and "
    "blame travel both ways. Resolves to the report dict; \"outcome\" is one of \"up-to-date\", "
    "\"pushed\", \"fast-forward\", \"merged\" or \"conflicted\".",
    [](sdk::Workspace ws, Remote remote, std::string branch, std::string author,
       std::string message) -> PyResult<Dict> {
      Result<maintenance::ResyncReport> report =
          maintenance::resync(ws.fs, remote.ws->fs, branch, author, message);
      if (!report.ok()) return report.error();
      const maintenance::ResyncReport& r = report.value();
      // Only a report with a head and an outcome of Pushed, FastForward or Merged emits an event.
      // Up-to-date and conflicted reports, and any report without a head, reach Python with no
      // event.
      if (r.head && (r.outcome == maintenance::ResyncOutcome::Pushed ||
                     r.outcome == maintenance::ResyncOutcome::FastForward ||
                     r.outcome == maintenance::ResyncOutcome::Merged)) {
        // The detail is the outcome text, one space, then the head hex, for example "merged "
        // followed by the commit's hex digits.
        std::string detail =
            std::string(maintenance::to_string(r.outcome)) + " " + r.head->to_hex();
        // The event is emitted on this workspace only, never on remote, at the root path "/".
        ws.emit(std::nullopt, std::nullopt, "resync", "/", detail);
      }
      return resync_report_dict(r);
    });

}  // namespace

void add_sync_methods(WorkspaceClass& cls) {
  // Registers the three sync methods on the Python Workspace class. Each def returns the class, so
  // the calls chain.
  cls.def<kPushObjects>().def<kFetchObjects>().def<kResync>();
}

}  // namespace vantrel::py
