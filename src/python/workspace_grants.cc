// Workspace methods of permission grants: grant and revoke (unchecked for provisioning, checked
// twins for services), the listing and the effective-permission query. Permission names are parsed
// when the method is called, so a bad name raises before any awaitable exists.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/text.h"
#include "identity/acl.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// A permission set given as text ("read+write", "read,write", "read write") or as an iterable of
// names.
struct PermsArg {
  // A bit set built only by or-ing the read, write and propose flags.
  Perms perms;
};

// Adds the named permission; false with ValueError set for an unknown name.
bool add_name(std::string name, Perms& perms) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "read") {
    perms.bits |= Perms::kRead;
  } else if (name == "write") {
    perms.bits |= Perms::kWrite;
  } else if (name == "propose") {
    perms.bits |= Perms::kPropose;
  } else if (name != "none") {
    const std::string message = fmt(
        "unknown permission {:?} (expected \"read\", \"write\", \"propose\", or \"none\")", name);
    PyErr_SetString(PyExc_ValueError, message.c_str());
    return false;
  }
  return true;
}

}  // namespace

template <>
struct FromPy<PermsArg> {
  static bool convert(PyObject* o, PermsArg& out) {
    // Reset first, so a refused conversion never leaves bits from an earlier value.
    out.perms = Perms{};
    if (PyUnicode_Check(o)) {
      std::string names;
      if (!convert_str(o, names)) return false;
      std::size_t start = 0;
      // The <= bound lets a text ending in a separator yield one last empty piece, which is
      // skipped. start always moves past end, so the loop ends. For "Read + write" the pieces are
      // "Read", "", "", "write", giving read and write.
      while (start <= names.size()) {
        std::size_t end = names.find_first_of("+, ", start);
        if (end == std::string::npos) end = names.size();
        const std::string_view piece =
            text::trim_white_space(std::string_view(names).substr(start, end - start));
        // Empty pieces are skipped, so "", "+" or "," give an empty set rather than an error.
        if (!piece.empty() && !add_name(std::string(piece), out.perms)) return false;
        start = end + 1;
      }
      return true;
    }
    // A non-str object that is not iterable makes PyObject_GetIter raise TypeError, and false
    // passes it on.
    Ref iter = Ref::steal(PyObject_GetIter(o));
    if (!iter) return false;
    // PyIter_Next returns null both at the end and on error. The check after the loop tells the
    // two apart.
    while (Ref item = Ref::steal(PyIter_Next(iter.get()))) {
      std::string name;
      if (!convert_str(item.get(), name)) return false;
      if (!add_name(std::move(name), out.perms)) return false;
    }
    // An error raised during iteration is reported as a failed conversion, not an empty set.
    return !PyErr_Occurred();
  }
};

namespace {

// Names always come in the fixed order read, write, propose, and a set with no bits gives an empty
// list.
Value perms_list(Perms perms) {
  List names;
  if (perms.read()) names.items.emplace_back("read");
  if (perms.write()) names.items.emplace_back("write");
  if (perms.propose()) names.items.emplace_back("propose");
  return Value(std::move(names));
}

// The perms are listed as names, the same form effective_perms returns.
Dict grant_dict(const AclGrant& g) {
  Dict d;
  d.set("actor_id", g.actor_id)
      .set("path_prefix", g.path_prefix)
      .set("perms", perms_list(g.perms))
      .set("granted_at", g.granted_at)
      .set("granted_by", g.granted_by);
  return d;
}

constexpr auto kGrant = awaitable(
    "grant($self, actor_id, path_prefix, perms, granted_by=None)",
    "Grant `perms` to an actor under `path_prefix` (absolute; `\"/\"` is the whole workspace). "
    "`granted_by` names the actor making the change, for the audit trail \u2014 every grant "
    "change is recorded in the change feed.\n\nA relative prefix is refused rather than read as "
    "absolute: a grant that silently applied to a subtree the operator did not mean would fail "
    "open.",
    [](sdk::Workspace ws, std::int64_t actor_id, std::string path_prefix, PermsArg perms,
       std::optional<std::int64_t> granted_by) {
      // Unchecked. Only granted_by, when given, is passed on, and no actor authorises the change.
      return ws.fs.grant(actor_id, path_prefix, perms.perms, granted_by);
    });

constexpr auto kGrantAs = awaitable(
    "grant_as($self, ctx, actor_id, path_prefix, perms)",
    "`grant`, performed **by** `ctx` and checked: the granter needs `write` at the prefix, and "
    "may not hand on a permission it does not hold there. `granted_by` is recorded from `ctx`, "
    "not supplied by the caller.\n\n**This is the form a service must use.** Plain `grant` takes "
    "no authorization at all \u2014 it exists for provisioning, which has no actor to check "
    "\u2014 so an admin endpoint built on it would let any authenticated caller grant itself "
    "`write` at `/`. Raises `PermissionError` when refused.",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t actor_id, std::string path_prefix,
       PermsArg perms) { return ws.fs.grant_as(ctx, actor_id, path_prefix, perms.perms); });

// Like grant, unchecked. revoked_by is only passed on.
constexpr auto kRevoke =
    awaitable("revoke($self, actor_id, path_prefix, revoked_by=None)",
              "Remove a grant, reporting whether one was there.",
              [](sdk::Workspace ws, std::int64_t actor_id, std::string path_prefix,
                 std::optional<std::int64_t> revoked_by) {
                return ws.fs.revoke(actor_id, path_prefix, revoked_by);
              });

constexpr auto kRevokeAs =
    awaitable("revoke_as($self, ctx, actor_id, path_prefix)",
              "`revoke`, performed **by** `ctx` and checked: `write` at the prefix, the same "
              "administrative gate as `grant_as`.",
              [](sdk::Workspace ws, WriteCtx ctx, std::int64_t actor_id, std::string path_prefix) {
                // granted_by here comes from ctx, as in grant_as, rather than from an argument.
                return ws.fs.revoke_as(ctx, actor_id, path_prefix);
              });

constexpr auto kListGrants = awaitable(
    "list_grants($self, actor_id=None)",
    "Every grant in this workspace, or just one actor's, as a list of "
    "`{actor_id, path_prefix, perms, granted_at, granted_by}`.",
    [](sdk::Workspace ws, std::optional<std::int64_t> actor_id) -> Result<std::vector<Dict>> {
      // With no actor_id every grant is listed. The dicts keep the order the engine returns.
      VANTREL_TRY_ASSIGN(std::vector<AclGrant> grants, ws.fs.list_grants(actor_id));
      std::vector<Dict> out;
      out.reserve(grants.size());
      for (const AclGrant& g : grants)
        out.push_back(grant_dict(g));
      return out;
    });

constexpr auto kEffectivePerms = awaitable(
    "effective_perms($self, actor_id, path)",
    "The permissions an actor has at `path`, as a list of names.\n\nLongest matching prefix "
    "wins, matched on directory boundaries. With **no** matching grant this falls back to the "
    "actor's write policy rather than denying \u2014 grants are additive refinement, so a "
    "workspace that has never written one behaves exactly as it did before ACLs existed. Flip "
    "that with `set_acl_default_deny(True)`.",
    [](sdk::Workspace ws, std::int64_t actor_id, std::string path) -> Result<Value> {
      // Answered for the path as the checks decide it ("//docs/x" is "/docs/x"), so a host that
      // asks before acting gets the answer the check will give.
      VANTREL_TRY_ASSIGN(const std::string normal, acl::normalise(path));
      // Normalisation runs first, and its error is returned before the engine is asked.
      VANTREL_TRY_ASSIGN(const Perms perms, ws.fs.effective_perms(actor_id, normal));
      return perms_list(perms);
    });

}  // namespace

// Registers the grant and revoke pairs, the listing and the effective-permission query.
void add_grant_methods(WorkspaceClass& cls) {
  cls.def<kGrant>()
      .def<kGrantAs>()
      .def<kRevoke>()
      .def<kRevokeAs>()
      .def<kListGrants>()
      .def<kEffectivePerms>();
}

}  // namespace vantrel::py
