// The actor registry and sessions: thin passes to the store, except find-or-create, which settles
// races for one subject through the store's unique index on it.
#include <utility>

#include "core/engine.h"

namespace vantrel {

ActorInit ActorInit::agent(std::string display_name, std::string model,
                           std::optional<std::int64_t> controller) {
  ActorInit init;
  init.kind = ActorKind::Agent;
  init.display_name = std::move(display_name);
  init.agent_model = std::move(model);
  init.controller_actor_id = controller;
  return init;
}

Result<std::int64_t> Fs::create_actor(const ActorInit& init) const {
  return meta->create_actor(init);
}

Result<std::optional<Actor>> Fs::get_actor(std::int64_t id) const {
  return meta->get_actor(id);
}

Result<std::vector<Actor>> Fs::list_actors() const {
  return meta->list_actors();
}

Result<std::int64_t> Fs::find_or_create_actor(const ActorInit& init) const {
  if (!init.auth_subject) {
    return VantrelError::InvalidArgument("find_or_create_actor requires auth_subject");
  }
  const std::string subject = *init.auth_subject;
  VANTREL_TRY_ASSIGN(std::optional<Actor> found, meta->actor_by_subject(subject));
  if (found) return found->id;
  Result<std::int64_t> created = meta->create_actor(init);
  if (created.ok()) return created;
  // Most likely a concurrent caller inserted the subject first and the unique index refused this
  // insert: its row is the answer. Otherwise the create's own error stands.
  VANTREL_TRY_ASSIGN(std::optional<Actor> winner, meta->actor_by_subject(subject));
  if (winner) return winner->id;
  return created;
}

Result<std::int64_t> Fs::create_session(std::int64_t actor,
                                        std::optional<std::string_view> client) const {
  return meta->create_session(actor, client, clock->now_secs());
}

Result<WritePolicy> Fs::write_policy_of(std::int64_t actor) const {
  VANTREL_TRY_ASSIGN(std::optional<Actor> found, meta->get_actor(actor));
  return found ? found->write_policy : WritePolicy::Direct;
}

}  // namespace vantrel
