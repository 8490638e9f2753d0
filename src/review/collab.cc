// The change feed's engine writer and presence: session heartbeats, the sessions seen within a
// window (read-filtered for an actor) and the reaping of rows whose sessions stopped.
#include "core/engine.h"

namespace vantrel {

Result<std::int64_t> Fs::record_event(const EventInit& init) const {
  return meta->append_event(init, clock->now_secs());
}

Result<void> Fs::touch(std::int64_t actor, std::int64_t session,
                       std::optional<std::string_view> path) const {
  return meta->touch_presence(session, actor, path, clock->now_secs());
}

Result<std::vector<Presence>> Fs::presence(std::int64_t window_secs) const {
  // Plain differences: a negative window reaches into the future and lists nothing past.
  return meta->active_presence(clock->now_secs() - window_secs);
}

Result<std::vector<Presence>> Fs::presence_as(const WriteCtx& ctx, std::int64_t window_secs) const {
  VANTREL_TRY(ensure_registered(ctx));
  VANTREL_TRY_ASSIGN(std::vector<Presence> rows, presence(window_secs));
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  if (!view.settings.enforce_reads) return rows;
  std::vector<Presence> kept;
  for (Presence& row : rows) {
    // Even a row without a path tells that a neighbour is connected: it goes too.
    if (!row.path) continue;
    VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, *row.path));
    if (readable) kept.push_back(std::move(row));
  }
  return kept;
}

Result<std::uint64_t> Fs::reap_presence(std::int64_t grace_secs) const {
  return meta->reap_presence(clock->now_secs() - grace_secs);
}

}  // namespace vantrel
