// Write policies (a property of each actor, global to the store) and the per-workspace attribution
// requirement, a completeness switch that surfaces enforce by calling ensure_attributed.
#include "core/engine.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// Stores the policy and moves this workspace's counter in one transaction (judged, when given,
// confirmed there first), then every other workspace's.
Result<void> store_write_policy(const Fs& fs, std::int64_t actor, WritePolicy policy,
                                acl::Judged* judged) {
  const auto store = [&](MetaTxn& txn) -> Result<bool> {
    if (judged) VANTREL_TRY(judged->confirm(txn));
    VANTREL_TRY(txn.set_write_policy(actor, policy));
    return true;
  };
  VANTREL_TRY(fs.change_acl(store, actor));
  // The policy is the fallback of every workspace's decisions, so every workspace's caches must
  // see it, not only this handle's.
  return fs.bump_acl_generation_elsewhere();
}

}  // namespace

Result<void> Fs::set_write_policy(std::int64_t actor, WritePolicy policy) const {
  return store_write_policy(*this, actor, policy, nullptr);
}

Result<void> Fs::set_write_policy_as(const WriteCtx& ctx, std::int64_t actor,
                                     WritePolicy policy) const {
  VANTREL_TRY(ensure_registered(ctx));
  // Judged where the policy is stored: a caller that lost write at the root meanwhile sets nothing.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY(ensure_may_write_workspace(ctx, "set a write policy", &judged));
    return store_write_policy(*this, actor, policy, &judged);
  });
}

Result<void> Fs::ensure_may_write(const WriteCtx& ctx, std::string_view op) const {
  VANTREL_TRY_ASSIGN(const WritePolicy policy, write_policy_of(ctx.actor));
  if (policy == WritePolicy::Direct) return {};
  return VantrelError::Denied(fmt(
      "actor {} is propose-only and may not {} directly; submit a suggestion for review instead",
      ctx.actor, op));
}

Result<bool> Fs::require_attribution() const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> value,
                     meta->get_config(acl::kRequireAttributionKey));
  return acl::switch_on(value);
}

Result<void> Fs::set_require_attribution(bool required) const {
  // Not part of any permission decision: no generation moves.
  return meta->set_config(acl::kRequireAttributionKey, required ? "1" : "0");
}

Result<void> Fs::ensure_attributed(std::string_view op) const {
  VANTREL_TRY_ASSIGN(const bool required, require_attribution());
  if (!required) return {};
  return VantrelError::Denied(
      fmt("{} requires an actor: this workspace has write.require_attribution set, so every "
          "mutation must record who made it",
          op));
}

}  // namespace vantrel
