// The permission checks and the read filters. A check decides on the path's syntactic normal
// form, so "//secret/x" or "/secret//x/" cannot slip past a grant at "/secret", and reports the
// path as the caller gave it.
#include "core/engine.h"
#include "core/text.h"
#include "identity/acl.h"

namespace vantrel {

namespace {

enum class Need { Write, WriteOrPropose };

bool holds(Perms perms, Need need) {
  return need == Need::Write ? perms.write() : (perms.write() || perms.propose());
}

Result<void> check_at(const Fs& fs, const WriteCtx& ctx, std::string_view op, std::string_view path,
                      Need need) {
  VANTREL_TRY_ASSIGN(const std::string normal, acl::normalise(path));
  VANTREL_TRY_ASSIGN(const Perms perms, fs.effective_perms(ctx.actor, normal));
  if (holds(perms, need)) return {};
  return acl::denied(ctx.actor, op, path, perms);
}

}  // namespace

Result<void> Fs::ensure_may_write_at(const WriteCtx& ctx, std::string_view op,
                                     std::string_view path) const {
  return check_at(*this, ctx, op, path, Need::Write);
}

Result<void> Fs::ensure_may_propose_at(const WriteCtx& ctx, std::string_view op,
                                       std::string_view path) const {
  return check_at(*this, ctx, op, path, Need::WriteOrPropose);
}

Result<void> Fs::ensure_may_read_at(const WriteCtx& ctx, std::string_view op,
                                    std::string_view path) const {
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  if (!view.settings.enforce_reads) return {};
  VANTREL_TRY_ASSIGN(const std::string normal, acl::normalise(path));
  VANTREL_TRY_ASSIGN(const Perms perms, effective_perms_under(view.generation, ctx.actor, normal));
  if (perms.read()) return {};
  return acl::denied(ctx.actor, op, path, perms);
}

Result<void> Fs::ensure_may_write_workspace(const WriteCtx& ctx, std::string_view op) const {
  VANTREL_TRY_ASSIGN(const Perms perms, effective_perms(ctx.actor, "/"));
  if (perms.write()) return {};
  return acl::denied(ctx.actor, fmt("{} (it affects the whole workspace)", op), "/", perms);
}

Result<void> Fs::ensure_may_rename(const WriteCtx& ctx, std::string_view from,
                                   std::string_view to) const {
  VANTREL_TRY(ensure_may_write_at(ctx, "rename files from", from));
  return ensure_may_write_at(ctx, "rename files to", to);
}

Result<void> Fs::ensure_registered(const WriteCtx& ctx) const {
  VANTREL_TRY_ASSIGN(const std::optional<Actor> actor, meta->get_actor(ctx.actor));
  if (actor) return {};
  return VantrelError::NotFound(fmt("actor {}", ctx.actor));
}

Result<std::optional<Suggestion>> Fs::get_suggestion_as(const WriteCtx& ctx,
                                                        std::int64_t id) const {
  // The path to check comes from the suggestion, so it is read first; an unreadable one answers
  // exactly as a missing one.
  VANTREL_TRY_ASSIGN(std::optional<Suggestion> found, meta->get_suggestion(id));
  if (!found) return found;
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, found->path));
  if (!readable) return std::optional<Suggestion>();
  return found;
}

Result<bool> Fs::may_read_under(const AclView& view, const WriteCtx& ctx,
                                std::string_view path) const {
  if (!view.settings.enforce_reads) return true;
  Result<std::string> normal = acl::normalise(path);
  if (!normal.ok()) return false;
  VANTREL_TRY_ASSIGN(const Perms perms,
                     effective_perms_under(view.generation, ctx.actor, normal.value()));
  return perms.read();
}

}  // namespace vantrel
