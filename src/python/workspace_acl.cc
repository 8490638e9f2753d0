// Workspace methods of the two access-control switches and three permission checks a host calls
// before operations of its own. The checked setters (_as) require write at the root first; the
// plain setters are for provisioning. None appends a change-feed event.
#include <string>

#include "core/engine.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Reads the whole AclSettings record and keeps only default_deny. If the settings read fails, the
// macro hands that failure back before the flag is touched.
constexpr auto kAclDefaultDeny = awaitable(
    "acl_default_deny($self)",
    "Whether an actor with no matching grant is denied rather than falling back to its write "
    "policy.",
    [](sdk::Workspace ws) -> Result<bool> {
      VANTREL_TRY_ASSIGN(const AclSettings s, ws.fs.acl_settings());
      return s.default_deny;
    });

// The plain setter takes no context and performs no permission check. The _as form further down is
// the one that checks a caller.
constexpr auto kSetAclDefaultDeny = awaitable(
    "set_acl_default_deny($self, deny)",
    "Switch the workspace between fallback (the default) and deny-by-default.\n\nDeny-by-default "
    "is the safer posture and the wrong *default*: turning it on stops every actor that has no "
    "explicit grant, which is all of them until an operator writes some. Making it a deliberate "
    "switch means the grants get written first.",
    [](sdk::Workspace ws, bool deny) { return ws.fs.set_acl_default_deny(deny); });

// Reads the same settings record as acl_default_deny, so each getter costs one full settings read.
constexpr auto kAclEnforceReads =
    awaitable("acl_enforce_reads($self)",
              "Whether reads are checked against `read` grants (issue #124). Off by default; see "
              "`set_acl_enforce_reads`.",
              [](sdk::Workspace ws) -> Result<bool> {
                VANTREL_TRY_ASSIGN(const AclSettings s, ws.fs.acl_settings());
                return s.enforce_reads;
              });

// Like set_acl_default_deny, this changes the switch for whoever calls it. The checked twin is
// set_acl_enforce_reads_as.
constexpr auto kSetAclEnforceReads = awaitable(
    "set_acl_enforce_reads($self, on)",
    "Turn read enforcement on or off for this workspace.\n\nOff by default, and deliberately a "
    "switch rather than a default: reads have never been checked, so an existing workspace holds "
    "no read grants and turning this on without writing them first stops every actor at once "
    "\u2014 the same hazard `set_acl_default_deny` carries.",
    [](sdk::Workspace ws, bool on) { return ws.fs.set_acl_enforce_reads(on); });

constexpr auto kSetAclDefaultDenyAs = awaitable(
    "set_acl_default_deny_as($self, ctx, deny)",
    "`set_acl_default_deny`, checked at the root \u2014 a workspace switch reaches every path, so "
    "it takes the whole-workspace check.",
    [](sdk::Workspace ws, WriteCtx ctx, bool deny) {
      // The only difference from the plain setter is ctx, passed to the engine's _as call, which
      // makes the root check before changing anything.
      return ws.fs.set_acl_default_deny_as(ctx, deny);
    });

constexpr auto kSetAclEnforceReadsAs = awaitable(
    "set_acl_enforce_reads_as($self, ctx, on)",
    "`set_acl_enforce_reads`, checked at the root. Ungated, an actor denied a read could switch "
    "enforcement off and retry.",
    [](sdk::Workspace ws, WriteCtx ctx, bool on) {
      // Mirrors set_acl_default_deny_as for the read switch. Both switches share the same
      // root-level gate.
      return ws.fs.set_acl_enforce_reads_as(ctx, on);
    });

constexpr auto kEnsureMayReadAt = awaitable(
    "ensure_may_read_at($self, ctx, op, path)",
    "Refuse a read of `path` for an actor without `read` there. Raises `PermissionError`, or "
    "returns `None` if allowed. A no-op unless the workspace has read enforcement on.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string op, std::string path) {
      // The op text is passed to the engine unchanged. This binding neither interprets it nor
      // checks it against a list.
      return ws.fs.ensure_may_read_at(ctx, op, path);
    });

constexpr auto kEnsureMayWriteAt = awaitable(
    "ensure_may_write_at($self, ctx, op, path)",
    "Refuse an operation at `path` for an actor without `write` there, the path-bearing "
    "counterpart of `ensure_may_write` (issue #123). Raises `PermissionError`, or returns `None` "
    "if allowed.\n\nThe denial deliberately says only that the actor may not perform the op, "
    "never whether the path exists \u2014 the check runs before any lookup precisely so it cannot "
    "leak existence.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string op, std::string path) {
      // The engine is called directly with path, and the binding does no lookup of its own. So
      // nothing here can reveal whether the path exists before the check decides.
      return ws.fs.ensure_may_write_at(ctx, op, path);
    });

constexpr auto kEnsureMayWriteWorkspace = awaitable(
    "ensure_may_write_workspace($self, ctx, op)",
    "Refuse an op that reaches **every** path for an actor without `write` at `/` \u2014 the "
    "path-less counterpart of `ensure_may_write_at` (issue #123).\n\nHaving no path is not the "
    "same as touching none: `commit`, `checkout`, `create_branch`, an unbounded `revert_session` "
    "and a `dump` all reach the whole workspace, so they are checked at the root rather than "
    "skipping the grant layer. A surface that adds its own workspace-wide route wants this one; "
    "the bound methods already call it themselves.\n\nRaises `PermissionError`, or returns `None` "
    "if allowed.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string op) {
      // This is the path-less form. The engine is given no path at all, rather than "/" passed
      // through ensure_may_write_at.
      return ws.fs.ensure_may_write_workspace(ctx, op);
    });

}  // namespace

// Adds the nine ACL descriptors to the Workspace builder. create_workspace_class calls this as one
// of its groups.
void add_acl_methods(WorkspaceClass& cls) {
  cls.def<kAclDefaultDeny>()
      .def<kSetAclDefaultDeny>()
      .def<kAclEnforceReads>()
      .def<kSetAclEnforceReads>()
      .def<kSetAclDefaultDenyAs>()
      .def<kSetAclEnforceReadsAs>()
      .def<kEnsureMayReadAt>()
      .def<kEnsureMayWriteAt>()
      .def<kEnsureMayWriteWorkspace>();
}

}  // namespace vantrel::py
