// Grants and revocations: store the change and move the generation counter in one transaction,
// then append the change-feed event. The checked twins let an actor hand on only what it holds
// itself, judged in the transaction that stores the change.
#include <utility>

#include "core/engine.h"
#include "core/scope.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

// The stored form of a prefix: Scope::at's (trimmed, no trailing '/', "" for the whole workspace),
// with its components in the normal form the checks decide on, so that "//secret" is stored as
// "/secret" and a grant (a denying one too) covers exactly the paths the checks see there. A "."
// component is refused as the checks refuse it.
Result<std::string> stored_prefix(std::string_view path_prefix) {
  VANTREL_TRY_ASSIGN(const Scope scope, Scope::at(path_prefix));
  if (scope.is_whole()) return std::string();
  return acl::normalise(scope.root());
}

// The refusal of a checked grant change decides at the prefix's syntactic normal form ("/" for
// the whole workspace) and shows the normalised prefix (the empty text for the whole workspace).
// What ctx's actor holds at the prefix, once it is known to hold write there; judged notes the
// generation decided under.
Result<Perms> ensure_write_at_prefix(const Fs& fs, const WriteCtx& ctx, std::string_view op,
                                     const std::string& prefix, acl::Judged& judged) {
  VANTREL_TRY_ASSIGN(const std::string normal,
                     acl::normalise(prefix.empty() ? std::string_view("/") : prefix));
  VANTREL_TRY_ASSIGN(judged.generation, fs.acl_generation());
  VANTREL_TRY_ASSIGN(const Perms held,
                     fs.effective_perms_under(judged.generation, ctx.actor, normal));
  judged.note(fs, acl::Asked{acl::Asked::Kind::At, ctx.actor, normal, held, {}, false});
  if (held.write()) return held;
  return acl::denied(ctx.actor, op, prefix, held);
}

// What a granter holding perms somewhere may hand on there: what it holds, and propose with write.
Perms grantable(Perms held) {
  if (held.write()) held.bits |= Perms::kPropose;
  return held;
}

}  // namespace

Result<void> Fs::grant(std::int64_t actor, std::string_view path_prefix, Perms perms,
                       std::optional<std::int64_t> granted_by) const {
  return store_grant(actor, path_prefix, perms, granted_by, nullptr);
}

Result<void> Fs::store_grant(std::int64_t actor, std::string_view path_prefix, Perms perms,
                             std::optional<std::int64_t> granted_by, acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::string prefix, stored_prefix(path_prefix));
  const auto store = [&](MetaTxn& txn) -> Result<bool> {
    if (judged) VANTREL_TRY(judged->confirm(txn));
    VANTREL_TRY(txn.set_acl(actor, prefix, perms, clock->now_secs(), granted_by));
    return true;
  };
  VANTREL_TRY(change_acl(store, actor));
  return record_grant_event("acl_grant", prefix, actor, perms, granted_by);
}

Result<bool> Fs::revoke(std::int64_t actor, std::string_view path_prefix,
                        std::optional<std::int64_t> revoked_by) const {
  return remove_grant(actor, path_prefix, revoked_by, nullptr);
}

Result<bool> Fs::remove_grant(std::int64_t actor, std::string_view path_prefix,
                              std::optional<std::int64_t> revoked_by, acl::Judged* judged) const {
  VANTREL_TRY_ASSIGN(const std::string prefix, stored_prefix(path_prefix));
  const auto remove = [&](MetaTxn& txn) -> Result<bool> {
    if (judged) VANTREL_TRY(judged->confirm(txn));
    return txn.remove_acl(actor, prefix);
  };
  VANTREL_TRY_ASSIGN(const bool removed, change_acl(remove, actor));
  if (!removed) return false;
  VANTREL_TRY(record_grant_event("acl_revoke", prefix, actor, Perms{}, revoked_by));
  return true;
}

Result<void> Fs::record_grant_event(std::string_view kind, std::string_view prefix,
                                    std::int64_t grantee, Perms perms,
                                    std::optional<std::int64_t> by) const {
  EventInit event;
  event.actor_id = by;
  event.kind = std::string(kind);
  event.path = prefix.empty() ? std::string("/") : std::string(prefix);
  event.detail = fmt("actor {} -> {}", grantee, perms.to_string());
  // The branch only labels the event: a HEAD that cannot be read leaves it out.
  if (Result<std::optional<std::string>> branch = current_branch(); branch.ok()) {
    event.branch = std::move(branch).value();
  }
  VANTREL_TRY(meta->append_event(event, clock->now_secs()));
  return {};
}

Result<std::vector<AclGrant>> Fs::list_grants(std::optional<std::int64_t> actor) const {
  return meta->list_acl(actor);
}

Result<void> Fs::grant_as(const WriteCtx& ctx, std::int64_t actor, std::string_view path_prefix,
                          Perms perms) const {
  VANTREL_TRY_ASSIGN(const std::string prefix, stored_prefix(path_prefix));
  VANTREL_TRY(ensure_registered(ctx));
  // Judged where the grant is stored: a granter that lost the right meanwhile hands nothing on.
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<void> {
    VANTREL_TRY_ASSIGN(const Perms held,
                       ensure_write_at_prefix(*this, ctx, "grant permissions at", prefix, judged));
    if ((perms.bits & ~grantable(held).bits) != 0) {
      return VantrelError::Denied(
          fmt("actor {} may not grant {} at {}: it holds only {} there,                  and a "
              "grant cannot hand on a permission the granter does not have",
              ctx.actor, perms.to_string(), path_prefix, grantable(held).to_string()));
    }
    // The grant reaches every path below the prefix, so what the granter holds there bounds it as
    // much as what it holds at the prefix: a denial (an empty grant) or a narrower grant of its own
    // below would otherwise be handed on past it. Refused, as a move into such a subtree is;
    // carrying the granter's denials along would leave grants nobody asked for, which outlive the
    // denials they copied.
    VANTREL_TRY_ASSIGN(const std::string normal,
                       acl::normalise(prefix.empty() ? std::string_view("/") : prefix));
    VANTREL_TRY_ASSIGN(const auto below, grants_below(judged.generation, ctx.actor, normal));
    judged.note(*this,
                acl::Asked{acl::Asked::Kind::Below, ctx.actor, normal, Perms{}, below, false});
    for (const auto& [at, there] : below) {
      if ((perms.bits & ~grantable(there).bits) == 0) continue;
      return VantrelError::Denied(
          fmt("actor {} may not grant {} at {}: it holds only {} at {},                  and a "
              "grant cannot hand on a permission the granter does not have",
              ctx.actor, perms.to_string(), path_prefix, grantable(there).to_string(), at));
    }
    // A grant for an id that names no actor would sit unseen until that id is created.
    VANTREL_TRY_ASSIGN(const std::optional<Actor> grantee, meta->get_actor(actor));
    if (!grantee) return VantrelError::NotFound(fmt("actor {}", actor));
    return store_grant(actor, path_prefix, perms, ctx.actor, &judged);
  });
}

Result<bool> Fs::revoke_as(const WriteCtx& ctx, std::int64_t actor,
                           std::string_view path_prefix) const {
  VANTREL_TRY_ASSIGN(const std::string prefix, stored_prefix(path_prefix));
  VANTREL_TRY(ensure_registered(ctx));
  return acl::judged_afresh([&](acl::Judged& judged) -> Result<bool> {
    VANTREL_TRY(ensure_write_at_prefix(*this, ctx, "revoke permissions at", prefix, judged));
    return remove_grant(actor, path_prefix, ctx.actor, &judged);
  });
}

}  // namespace vantrel
