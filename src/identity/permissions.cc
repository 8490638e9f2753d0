// The grant generation, the two switches and the effective-permission decision with its cache.
//
// Coherence rests on one order: a change stores its data, then moves the counter; a decision reads
// the counter, then the data, and trusts the cache only under the exact counter value it read.
// Data loaded after reading value g is at least as new as g, and any later change moves the
// counter past g, so the next decision reloads.
#include <optional>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// Without a matching grant: nothing under deny-by-default, else what the policy allows.
Perms fallback(bool default_deny, WritePolicy policy) {
  // Under deny-by-default the actor gets no permission at all, whatever its write policy says.
  if (default_deny) return Perms{};
  // A propose-only actor falls back to read plus propose. For example, with default_deny false and
  // policy Propose, the result is kRead|kPropose.
  if (policy == WritePolicy::Propose) return Perms{Perms::kRead | Perms::kPropose};
  // Any other policy, with deny-by-default off, falls back to every permission.
  return Perms{Perms::kAll};
}

// Reads both switches straight from the store with no cache. The first failing read returns its
// error.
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

// Grants and policy are always read fresh. The switches come from the cache only when it holds
// this exact generation. The caller read the generation first, so whatever is loaded here is at
// least as new as it.
Result<LoadedAcl> load_actor_acl(const Fs& fs, std::int64_t actor, std::uint64_t generation) {
  VANTREL_TRY_ASSIGN(std::vector<AclGrant> grants, fs.meta->list_acl(actor));
  VANTREL_TRY_ASSIGN(const WritePolicy policy, fs.write_policy_of(actor));
  AclSettings settings;
  if (std::optional<AclSettings> cached = fs.acl->settings(generation)) {
    settings = *cached;
  } else {
    // Switches read here are not cached by this function. The caller's acl->put stores them with
    // the entry.
    VANTREL_TRY_ASSIGN(settings, read_switches(*fs.meta));
  }
  return LoadedAcl{ActorAcl(std::move(grants), policy), settings};
}

}  // namespace

Result<std::uint64_t> Fs::acl_generation() const {
  VANTREL_TRY_ASSIGN(const std::optional<std::string> stored,
                     meta->get_config(acl::kGenerationKey));
  // An absent counter reads as generation 0.
  if (!stored) return std::uint64_t{0};
  return acl::parse_generation(std::string_view(*stored));
}

// Runs change inside one exclusive transaction and moves the counter in that same transaction, so
// data and counter commit together. Returns whether anything changed.
Result<bool> Fs::change_acl(const std::function<Result<bool>(MetaTxn&)>& change,
                            std::optional<std::int64_t> actor) const {
  Result<bool> changed = [&]() -> Result<bool> {
    VANTREL_TRY(engine::detail::checkpoint());
    VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, meta->begin_exclusive());
    // change reports whether it altered anything. When it reports false, the transaction rolls
    // back and the counter stays put, so caches stay valid.
    VANTREL_TRY_ASSIGN(const bool any, change(*txn));
    if (!any) {
      VANTREL_TRY(txn->rollback());
      return false;
    }
    // The counter moves after the change's writes, in the same transaction, keeping the
    // store-then-move order. actor is passed along as given.
    VANTREL_TRY(acl::bump_generation(*txn, actor));
    VANTREL_TRY(txn->commit());
    return true;
  }();
  // After any failure along the way, commit included, the cache is dropped so that later decisions
  // reload from the store.
  if (!changed.ok()) acl->invalidate();
  return changed;
}

Result<void> Fs::bump_acl_generation() const {
  // A change that writes nothing but reports true. Only the counter moves, which forces every
  // decision in this workspace to reload.
  VANTREL_TRY(change_acl([](MetaTxn&) -> Result<bool> { return true; }));
  return {};
}

Result<void> Fs::bump_acl_generation_everywhere() const {
  // This workspace moves first. If that fails, the others are not touched.
  VANTREL_TRY(bump_acl_generation());
  return bump_acl_generation_elsewhere();
}

Result<void> Fs::bump_acl_generation_elsewhere() const {
  Result<std::vector<WorkspaceInfo>> workspaces = meta->list_workspaces();
  if (!workspaces.ok()) {
    // Failing to list the workspaces still drops this handle's cache before returning the error.
    acl->invalidate();
    return std::move(workspaces).error();
  }
  for (const WorkspaceInfo& ws : workspaces.value()) {
    // Workspaces whose root is this handle's root are skipped.
    if (ws.root_ino == root) continue;  // this handle's workspace, moved above
    // Each other workspace's counter moves in a call of its own. A failure stops the loop and
    // drops the cache, and counters already moved stay moved.
    Result<void> bumped = acl::bump_generation(*meta->with_workspace(ws.id));
    if (!bumped.ok()) {
      acl->invalidate();
      return bumped;
    }
  }
  return {};
}

Result<AclView> Fs::acl_view() const {
  // The generation is read before the switches, so switches cached under it are never older than
  // it.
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

namespace {

// Stores a switch and moves the counter in one transaction; judged (when given) is confirmed
// there first.
Result<void> set_switch(const Fs& fs, std::string_view key, bool on, acl::Judged* judged) {
  // The judgement is confirmed inside the same transaction before the switch is written. A failing
  // confirm returns before anything is set.
  const auto store = [&](MetaTxn& txn) -> Result<bool> {
    if (judged) VANTREL_TRY(judged->confirm(txn));
    VANTREL_TRY(txn.set_config(key, on ? "1" : "0"));
    // Always reports a change, so the counter moves even when the stored value was already the
    // same.
    return true;
  };
  VANTREL_TRY(fs.change_acl(store));
  return {};
}

// A switch set by ctx's actor, which needs write at the root (op), judged where it is stored.
Result<void> set_switch_as(const Fs& fs, const WriteCtx& ctx, std::string_view op,
                           std::string_view key, bool on) {
  // Registration is checked first, outside the judged retry.
  VANTREL_TRY(fs.ensure_registered(ctx));
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    // Write at the workspace root is checked under a generation noted in judged. set_switch then
    // confirms that judgement in its transaction.
    VANTREL_TRY(fs.ensure_may_write_workspace(ctx, op, &judged));
    return set_switch(fs, key, on, &judged);
  });
}

}  // namespace

Result<void> Fs::set_acl_default_deny(bool deny) const {
  // The unchecked setter passes no judgement, so nothing is confirmed before the switch is stored.
  return set_switch(*this, acl::kDefaultDenyKey, deny, nullptr);
}

Result<void> Fs::set_acl_enforce_reads(bool on) const {
  return set_switch(*this, acl::kEnforceReadsKey, on, nullptr);
}

Result<void> Fs::set_acl_default_deny_as(const WriteCtx& ctx, bool deny) const {
  return set_switch_as(*this, ctx, "change the ACL default", acl::kDefaultDenyKey, deny);
}

Result<void> Fs::set_acl_enforce_reads_as(const WriteCtx& ctx, bool on) const {
  return set_switch_as(*this, ctx, "change read enforcement", acl::kEnforceReadsKey, on);
}

Result<Perms> Fs::effective_perms(std::int64_t actor, std::string_view path) const {
  // The counter is read before anything else, so the decision below is trusted only under that
  // value.
  VANTREL_TRY_ASSIGN(const std::uint64_t generation, acl_generation());
  return effective_perms_under(generation, actor, path);
}

Result<Perms> Fs::effective_perms_under(std::uint64_t generation, std::int64_t actor,
                                        std::string_view path) const {
  if (std::optional<CachedDecision> hit = acl->lookup(generation, actor, path)) {
    // A cached decision without perms means no grant matched. The fallback is rebuilt from the
    // cached switch and policy.
    return hit->perms ? *hit->perms : fallback(hit->default_deny, hit->policy);
  }
  VANTREL_TRY_ASSIGN(LoadedAcl loaded, load_actor_acl(*this, actor, generation));
  // The match and the fallback are computed before the entry is moved into the cache on the next
  // line.
  const std::optional<Perms> matched = loaded.entry.perms_at(path);
  const Perms otherwise = fallback(loaded.settings.default_deny, loaded.entry.write_policy());
  acl->put(generation, loaded.settings, actor, std::move(loaded.entry));
  return matched ? *matched : otherwise;
}

Result<bool> Fs::answers_stand(std::uint64_t now, MetaTxn* txn,
                               const std::vector<acl::Asked>& asked) const {
  // Without a transaction the store is read as every decision reads it: under a counter value
  // read first (now), through the cache.
  if (!txn) {
    // Any answer that differs from the one recorded makes the whole set fail at once, and the
    // remaining answers are not checked.
    for (const acl::Asked& a : asked) {
      switch (a.kind) {
        case acl::Asked::Kind::At: {
          VANTREL_TRY_ASSIGN(const Perms perms, effective_perms_under(now, a.actor, a.path));
          if (perms != a.perms) return false;
          break;
        }
        case acl::Asked::Kind::Below: {
          VANTREL_TRY_ASSIGN(const auto below, grants_below(now, a.actor, a.path));
          if (below != a.below) return false;
          break;
        }
        case acl::Asked::Kind::Reads: {
          std::optional<AclSettings> settings = acl->settings(now);
          if (!settings) {
            VANTREL_TRY_ASSIGN(settings, read_switches(*meta));
            // A cache miss on the switches fills the cache under now, so later decisions under now
            // reuse them.
            acl->put_settings(now, *settings);
          }
          if (settings->enforce_reads != a.on) return false;
          break;
        }
      }
    }
    return true;
  }
  // Inside the transaction: the cache when it holds now, else what the transaction reads, which is
  // what holds under now until it ends.
  std::optional<AclSettings> settings = acl->settings(now);
  auto settings_now = [&]() -> Result<AclSettings> {
    if (settings) return *settings;
    VANTREL_TRY_ASSIGN(const std::optional<std::string> deny,
                       txn->read_config(acl::kDefaultDenyKey));
    VANTREL_TRY_ASSIGN(const std::optional<std::string> reads,
                       txn->read_config(acl::kEnforceReadsKey));
    settings = AclSettings{acl::switch_on(deny), acl::switch_on(reads)};
    acl->put_settings(now, *settings);
    return *settings;
  };
  // Each actor's grants and policy are read through the transaction at most once per call, via a
  // linear search of read. The result is also cached under now.
  std::vector<std::pair<std::int64_t, ActorAcl>> read;
  auto entry_of = [&](std::int64_t actor) -> Result<const ActorAcl*> {
    for (const auto& [who, entry] : read)
      if (who == actor) return &entry;
    VANTREL_TRY_ASSIGN(std::vector<AclGrant> grants, txn->list_acl(actor));
    VANTREL_TRY_ASSIGN(const WritePolicy policy, txn->write_policy_of(actor));
    VANTREL_TRY_ASSIGN(const AclSettings now_settings, settings_now());
    ActorAcl entry(std::move(grants), policy);
    acl->put(now, now_settings, actor, entry);
    read.emplace_back(actor, std::move(entry));
    return &read.back().second;
  };
  for (const acl::Asked& a : asked) {
    switch (a.kind) {
      case acl::Asked::Kind::At: {
        Perms perms;
        // The cache is tried first. Only on a miss are the actor's grants read through the
        // transaction.
        if (std::optional<CachedDecision> hit = acl->lookup(now, a.actor, a.path)) {
          perms = hit->perms ? *hit->perms : fallback(hit->default_deny, hit->policy);
        } else {
          VANTREL_TRY_ASSIGN(const ActorAcl* entry, entry_of(a.actor));
          VANTREL_TRY_ASSIGN(const AclSettings now_settings, settings_now());
          const std::optional<Perms> matched = entry->perms_at(a.path);
          // Same rule as effective_perms_under: a matching grant wins, otherwise the fallback
          // applies, using the switches as read under now.
          perms = matched ? *matched : fallback(now_settings.default_deny, entry->write_policy());
        }
        if (perms != a.perms) return false;
        break;
      }
      case acl::Asked::Kind::Below: {
        std::optional<std::vector<std::pair<std::string, Perms>>> below =
            acl->below(now, a.actor, a.path);
        if (!below) {
          VANTREL_TRY_ASSIGN(const ActorAcl* entry, entry_of(a.actor));
          below = entry->below(a.path);
        }
        // The lists must be equal element by element, order included, for the answer to stand.
        if (*below != a.below) return false;
        break;
      }
      case acl::Asked::Kind::Reads: {
        VANTREL_TRY_ASSIGN(const AclSettings now_settings, settings_now());
        if (now_settings.enforce_reads != a.on) return false;
        break;
      }
    }
  }
  return true;
}

Result<acl::GrantSnapshot> acl::snapshot_grants(const Fs& fs, std::uint64_t generation,
                                                std::int64_t actor) {
  GrantSnapshot out;
  // Both answers are taken under the one generation given, so the snapshot reflects a single state
  // of the grants.
  VANTREL_TRY_ASSIGN(out.below_root, fs.grants_below(generation, actor, "/"));
  VANTREL_TRY_ASSIGN(out.at_root, fs.effective_perms_under(generation, actor, "/"));
  return out;
}

Result<std::vector<std::pair<std::string, Perms>>> Fs::grants_below(std::uint64_t generation,
                                                                    std::int64_t actor,
                                                                    std::string_view path) const {
  // On a cache hit the cached list is moved out as the result.
  if (auto hit = acl->below(generation, actor, path)) return std::move(*hit);
  VANTREL_TRY_ASSIGN(LoadedAcl loaded, load_actor_acl(*this, actor, generation));
  // The list is computed before the entry is moved into the cache.
  std::vector<std::pair<std::string, Perms>> below = loaded.entry.below(path);
  acl->put(generation, loaded.settings, actor, std::move(loaded.entry));
  return below;
}

}  // namespace vantrel
