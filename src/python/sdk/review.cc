// The workspace handle's policy-governed edits: the engine's routing, then, when the change
// landed, its change-feed event with the context's actor and session (best effort). A queued
// change gets only the suggestion's own "suggest" event, appended by the engine.
#include "core/engine.h"
#include "core/log.h"
#include "python/sdk/workspace.h"

namespace vantrel::sdk {

Result<RoutedEdit> Workspace::write_or_propose(const WriteCtx& ctx, std::string_view path,
                                               const Bytes& data,
                                               std::optional<std::string> summary) const {
  VANTREL_TRY_ASSIGN(const RoutedEdit routed,
                     fs.write_or_propose(ctx, path, data, std::move(summary)));
  if (routed.wrote()) emit(ctx.actor, ctx.session, "write", path, std::nullopt);
  return routed;
}

Result<RoutedEdit> Workspace::remove_or_propose(const WriteCtx& ctx, std::string_view path,
                                                std::optional<std::string> summary) const {
  log::emit(log::Level::Debug, "remove_or_propose", {{"path", path}});
  VANTREL_TRY_ASSIGN(const RoutedEdit routed, fs.remove_or_propose(ctx, path, std::move(summary)));
  if (routed.wrote()) emit(ctx.actor, ctx.session, "remove", path, std::nullopt);
  return routed;
}

}  // namespace vantrel::sdk
