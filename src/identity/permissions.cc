// The grant generation, the two switches and the effective-permission decision with its cache.
//
// Coherence rests on one order: a change stores its data, then moves the counter; a decision reads
// the counter, then the data, and trusts the cache only under the exact counter value it read.
// Data loaded after reading value g is at least as new as g, and any later change moves the
// counter past g, so the next decision reloads.
#include <utility>

#include "core/engine.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// Without a matching grant: nothing under deny-by-default, else what the policy allows.
Perms fallback(bool default_deny, WritePolicy policy) {
  if (default_deny) return Perms{};
  if (policy == WritePolicy::Propose) return Perms{Perms::kRead | Perms::kPropose};
  return Perms{Perms::kAll};
}

Result<AclSettings> read_switches(MetadataStore& store) {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> deny, store.get_config(acl::kDefaultDenyKey));
  VANTREL_TRY_ASSIGN(const std::optional<std::string> reads,
                     store.get_config(acl::kEnforceReadsKey));
  return AclSettings{acl::switch_on(deny), acl::switch_on(reads)};
}

}  // namespace

Result<std::uint64_t> Fs::acl_generation() const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> stored,
                     meta->get_config(acl::kGenerationKey));
  if (!stored) return std::uint64_t{0};
  return acl::parse_generation(std::string_view(*stored));
}

Result<void> Fs::bump_acl_generation() const {
  Result<void> bumped = acl::bump_generation(*meta);
  if (!bumped.ok()) acl->invalidate();
  return bumped;
}

Result<void> Fs::bump_acl_generation_everywhere() const {
  VANTREL_TRY(bump_acl_generation());
  Result<std::vector<WorkspaceInfo>> workspaces = meta->list_workspaces();
  if (!workspaces.ok()) {
    acl->invalidate();
    return std::move(workspaces).error();
  }
  for (const WorkspaceInfo& ws : workspaces.value()) {
    if (ws.root_ino == root) continue;  // this handle's workspace, moved above
    Result<void> bumped = acl::bump_generation(*meta->with_workspace(ws.id));
    if (!bumped.ok()) {
      acl->invalidate();
      return bumped;
    }
  }
  return {};
}

Result<AclView> Fs::acl_view() const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  if (std::optional<AclSettings> cached = acl->settings(generation)) {
    return AclView{generation, *cached};
  }
  VANTREL_TRY_ASSIGN(const AclSettings settings, read_switches(*meta));
  acl->put_settings(generation, settings);
  return AclView{generation, settings};
}

Result<AclSettings> Fs::acl_settings() const {
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  return view.settings;
}

Result<void> Fs::set_acl_default_deny(bool deny) const {
  VANTREL_TRY(meta->set_config(acl::kDefaultDenyKey, deny ? "1" : "0"));
  return bump_acl_generation();
}

Result<void> Fs::set_acl_enforce_reads(bool on) const {
  VANTREL_TRY(meta->set_config(acl::kEnforceReadsKey, on ? "1" : "0"));
  return bump_acl_generation();
}

Result<Perms> Fs::effective_perms(std::int64_t actor, std::string_view path) const {
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  return effective_perms_under(generation, actor, path);
}

Result<Perms> Fs::effective_perms_under(std::uint64_t generation, std::int64_t actor,
                                        std::string_view path) const {
  if (std::optional<CachedDecision> hit = acl->lookup(generation, actor, path)) {
    return hit->perms ? *hit->perms : fallback(hit->default_deny, hit->policy);
  }
  VANTREL_TRY_ASSIGN(std::vector<AclGrant> grants, meta->list_acl(actor));
  VANTREL_TRY_ASSIGN(const WritePolicy policy, write_policy_of(actor));
  AclSettings settings;
  if (std::optional<AclSettings> cached = acl->settings(generation)) {
    settings = *cached;
  } else {
    VANTREL_TRY_ASSIGN(settings, read_switches(*meta));
  }
  ActorAcl entry(std::move(grants), policy);
  const std::optional<Perms> matched = entry.perms_at(path);
  acl->put(generation, settings, actor, std::move(entry));
  return matched ? *matched : fallback(settings.default_deny, policy);
}

}  // namespace vantrel
