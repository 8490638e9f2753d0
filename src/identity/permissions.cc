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

// One actor's grants and policy read from the store, with the switches of the generation.
struct LoadedAcl {
  ActorAcl entry;
  AclSettings settings;
};

Result<LoadedAcl> load_actor_acl(const Fs& fs, std::int64_t actor, std::uint64_t generation) {
  VANTREL_TRY_ASSIGN(std::vector<AclGrant> grants, fs.meta->list_acl(actor));
  VANTREL_TRY_ASSIGN(const WritePolicy policy, fs.write_policy_of(actor));
  AclSettings settings;
  if (std::optional<AclSettings> cached = fs.acl->settings(generation)) {
    settings = *cached;
  } else {
    VANTREL_TRY_ASSIGN(settings, read_switches(*fs.meta));
  }
  return LoadedAcl{ActorAcl(std::move(grants), policy), settings};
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
  VANTREL_TRY_ASSIGN(LoadedAcl loaded, load_actor_acl(*this, actor, generation));
  const std::optional<Perms> matched = loaded.entry.perms_at(path);
  const Perms otherwise = fallback(loaded.settings.default_deny, loaded.entry.write_policy());
  acl->put(generation, loaded.settings, actor, std::move(loaded.entry));
  return matched ? *matched : otherwise;
}

Result<acl::GrantSnapshot> acl::snapshot_grants(const Fs& fs, std::uint64_t generation,
                                                std::int64_t actor) {
  GrantSnapshot out;
  VANTREL_TRY_ASSIGN(out.below_root, fs.grants_below(generation, actor, "/"));
  VANTREL_TRY_ASSIGN(out.at_root, fs.effective_perms_under(generation, actor, "/"));
  return out;
}

Result<std::vector<std::pair<std::string, Perms>>> Fs::grants_below(std::uint64_t generation,
                                                                    std::int64_t actor,
                                                                    std::string_view path) const {
  if (auto hit = acl->below(generation, actor, path)) return std::move(*hit);
  VANTREL_TRY_ASSIGN(LoadedAcl loaded, load_actor_acl(*this, actor, generation));
  std::vector<std::pair<std::string, Perms>> below = loaded.entry.below(path);
  acl->put(generation, loaded.settings, actor, std::move(loaded.entry));
  return below;
}

}  // namespace vantrel
