// Stamps come from clients, and a client may stamp text with any actor id. An id that names no
// registered actor must never reach a blame map: every later blame of the file would fail to name
// its author. Such runs go to the actor who checkpoints.
#include <unordered_map>
#include <utility>

#include "coedit/workspace.h"
#include "core/log.h"

namespace vantrel::coedit {

Result<std::vector<attribution::BlameRun>> registered_runs(
    const Fs& fs, const WriteCtx& ctx, std::string_view path,
    std::vector<attribution::BlameRun> runs) {
  // The checkpointing actor was checked by its caller.
  std::unordered_map<std::int64_t, bool> registered{{ctx.actor, true}};
  for (attribution::BlameRun& run : runs) {
    auto [known, fresh] = registered.try_emplace(run.actor, false);
    if (fresh) {
      VANTREL_TRY_ASSIGN(const std::optional<Actor> actor, fs.meta->get_actor(run.actor));
      known->second = actor.has_value();
      if (!known->second) {
        log::warn(
            "co-edit checkpoint: text stamped with an actor id that is not registered is "
            "attributed to the checkpointing actor",
            {{"path", path}, {"stamped", run.actor}, {"actor", ctx.actor}});
      }
    }
    if (!known->second) {
      run.actor = ctx.actor;
      run.session = ctx.session.value_or(0);
    }
  }
  return runs;
}

}  // namespace vantrel::coedit
