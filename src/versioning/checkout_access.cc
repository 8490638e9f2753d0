// The permission check of a checked checkout: the actor must hold write at every path whose entry
// the checkout changes (add, remove, replace, or give another kind, mode, body or target). The
// check is made of the plan each attempt applies, not of the working tree as it stood when the
// call began: a writer or a commit landing between a check and the planning would otherwise have
// the checkout change a path the check never saw change. Write at the root is checked first;
// where the actor's grants withhold write nowhere below it, every path is writable and nothing is
// checked. Otherwise only paths in the subtrees at the grants that withhold write can be refused,
// together with the co-editing sidecar directory: a sidecar carries its document's state, so
// changing one needs write at the document too. A refusal at a path the actor may not read names
// the grant that hides it instead.
//
// The check decides from the grants read when the call begins and reads nothing else, so it can
// run inside the exclusive transaction of a checkout's last attempt.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/sidecar_names.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

bool at_or_below(std::string_view path, std::string_view prefix) {
  return path == prefix || prefix == "/" ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

Result<std::optional<Fs::PlanCheck>> Fs::checkout_check(const WriteCtx& ctx) const {
  constexpr std::string_view kOp = "check out a branch";
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  VANTREL_TRY_ASSIGN(const acl::GrantSnapshot grants,
                     acl::snapshot_grants(*this, view.generation, ctx.actor));
  // The subtrees whose paths are judged: those at the grants that withhold write, and the sidecar
  // directory (whose entries are judged at their documents too).
  std::vector<std::string> judged;
  for (const auto& [prefix, perms] : grants.below_root)
    if (!perms.write()) judged.push_back(prefix);
  if (judged.empty()) return std::optional<PlanCheck>();
  judged.emplace_back(sidecar::kDir);

  const std::int64_t actor = ctx.actor;
  const bool enforce_reads = view.settings.enforce_reads;
  // The document a path under the sidecar directory stands for; none for any other path and for a
  // name no document could have made (it guards nothing).
  auto document_of = [](const std::string& path) -> std::optional<std::string> {
    const std::optional<std::string> document = sidecar::document_guarding(path);
    if (!document) return std::nullopt;
    Result<std::string> normal = acl::normalise(*document);
    if (!normal.ok()) return std::nullopt;
    return std::move(normal).value();
  };
  // A refusal names the path, unless the actor may not read it: then the grant that decides there
  // (its nearest), which is the actor's own and tells nothing of what lies below it.
  auto refusal = [=](const std::string& path, Perms perms) -> VantrelError {
    bool readable = !enforce_reads || grants.at(path).read();
    if (readable) {
      if (const std::optional<std::string> document = document_of(path))
        readable = grants.at(*document).read();
    }
    if (readable) return acl::denied(actor, kOp, path, perms);
    return acl::denied(actor, kOp, grants.nearest(path), perms);
  };
  PlanCheck check = [=](std::vector<std::string>& changed) -> Result<void> {
    // Judged in path order, so the refusal names the first refused path whatever order the plan
    // met them in.
    std::sort(changed.begin(), changed.end());
    changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
    for (const std::string& path : changed) {
      if (std::none_of(judged.begin(), judged.end(),
                       [&](const std::string& subtree) { return at_or_below(path, subtree); })) {
        continue;
      }
      const Perms perms = grants.at(path);
      if (!perms.write()) return refusal(path, perms);
      if (const std::optional<std::string> document = document_of(path)) {
        const Perms at_document = grants.at(*document);
        if (!at_document.write()) return refusal(*document, at_document);
      }
    }
    return {};
  };
  return std::optional<PlanCheck>(std::move(check));
}

}  // namespace vantrel
