// The workspace handle's attributed writes and tree changes: the engine operation, then the
// change-feed event with the context's actor and session. The event follows the commit and is
// best effort (emit drops its own failures).
#include "core/engine.h"
#include "core/log.h"
#include "python/sdk/workspace.h"

namespace vantrel::sdk {

// The engine write runs first. On failure VANTREL_TRY returns its error before emit, so a failed
// write sends no "write" event. The debug log records the path and byte count even when the write
// then fails.
Result<void> Workspace::write_as(const WriteCtx& ctx, std::string_view path,
                                 const Bytes& data) const {
  log::emit(log::Level::Debug, "write_as", {{"path", path}, {"bytes", data.size()}});
  VANTREL_TRY(fs.write_as(ctx, path, data));
  emit(ctx.actor, ctx.session, "write", path, std::nullopt);
  return {};
}

// This is the same sequence as write_as, but the blame runs go to the engine along with the body,
// and nothing is logged. The event carries no blame, only the actor, session and path.
Result<void> Workspace::write_as_blamed(const WriteCtx& ctx, std::string_view path,
                                        const Bytes& data,
                                        std::span<const attribution::BlameRun> spans) const {
  VANTREL_TRY(fs.write_as_blamed(ctx, path, data, spans));
  emit(ctx.actor, ctx.session, "write", path, std::nullopt);
  return {};
}

// The host file is moved into the engine call, so this handle cannot use it afterwards. This is
// the only write logged at Info level, with the acting actor.
Result<void> Workspace::write_reader_as(const WriteCtx& ctx, std::string_view path,
                                        HostFile source) const {
  log::emit(log::Level::Info, "write_reader_as", {{"path", path}, {"actor", ctx.actor}});
  VANTREL_TRY(engine::write_reader_as(fs, ctx, path, std::move(source)));
  emit(ctx.actor, ctx.session, "write", path, std::nullopt);
  return {};
}

// A failed mkdir returns before emit, so the feed only ever sees directories that were created.
Result<void> Workspace::mkdir_as(const WriteCtx& ctx, std::string_view path) const {
  VANTREL_TRY(fs.mkdir_as(ctx, path));
  emit(ctx.actor, ctx.session, "mkdir", path, std::nullopt);
  return {};
}

// Both paths reach the event: "from" as its path and "to" as its second value. A feed reader can
// therefore tell both ends of the move.
Result<void> Workspace::rename_as(const WriteCtx& ctx, std::string_view from,
                                  std::string_view to) const {
  log::emit(log::Level::Debug, "rename_as", {{"from", from}, {"to", to}});
  VANTREL_TRY(fs.rename_as(ctx, from, to));
  emit(ctx.actor, ctx.session, "rename", from, to);
  return {};
}

// The event's path is the link that was created and its second value is the target. This is the
// reverse of the argument order.
Result<void> Workspace::symlink_as(const WriteCtx& ctx, std::string_view target,
                                   std::string_view linkpath) const {
  VANTREL_TRY(fs.symlink_as(ctx, target, linkpath));
  emit(ctx.actor, ctx.session, "symlink", linkpath, target);
  return {};
}

// No change-feed event is emitted here. The caller gets the engine's list of reverted paths
// unchanged, and a null prefix leaves the choice of scope to the engine.
Result<std::vector<std::string>> Workspace::revert_session(
    std::int64_t actor, std::int64_t session, std::optional<std::string_view> prefix) const {
  log::emit(log::Level::Info, "revert_session", {{"actor", actor}, {"session", session}});
  return fs.revert_session(actor, session, prefix);
}

// This is the attributed form of revert_session: ctx goes to the engine alongside the actor and
// session being reverted. Like the unattributed form, it logs but emits no event.
Result<std::vector<std::string>> Workspace::revert_session_as(
    const WriteCtx& ctx, std::int64_t actor, std::int64_t session,
    std::optional<std::string_view> prefix) const {
  log::emit(log::Level::Info, "revert_session_as", {{"actor", actor}, {"session", session}});
  return fs.revert_session_as(ctx, actor, session, prefix);
}

}  // namespace vantrel::sdk
