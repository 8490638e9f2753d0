// Workspace methods of the actor registry and sessions, write policies and the attribution
// requirement. The registry is global to the store: every workspace of it sees the same actors.
// None of these appends a change-feed event; only set_write_policy_as checks a permission.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/engine.h"
#include "identity/acl.h"
#include "python/workspace.h"

namespace vantrel::py {

// Builds the one dict shape that every actor-returning method in this file hands to Python, with
// the same eight keys each time. The optional fields go in exactly as the Actor holds them. The
// function sits outside the anonymous namespace, so it has external linkage.
Dict actor_dict(const Actor& a) {
  Dict d;
  d.set("id", a.id)
      .set("kind", std::string(to_string(a.kind)))
      .set("display_name", a.display_name)
      .set("auth_subject", a.auth_subject)
      .set("agent_model", a.agent_model)
      .set("agent_vendor", a.agent_vendor)
      .set("controller_actor_id", a.controller_actor_id)
      .set("created_at", a.created_at);
  return d;
}

namespace {

// A failed lookup passes through VANTREL_TRY_ASSIGN unchanged as the error. Finding nothing is not
// an error: it becomes an empty optional. A found actor becomes its dict, so actor and
// actor_by_subject give the same shape.
Result<std::optional<Dict>> optional_actor_dict(Result<std::optional<Actor>> found) {
  VANTREL_TRY_ASSIGN(std::optional<Actor> actor, std::move(found));
  if (!actor) return std::optional<Dict>();
  return std::optional<Dict>(actor_dict(*actor));
}

// Sets only kind, display name and subject, and every other ActorInit field keeps its default.
// create_human and find_or_create_human both use it, so the two paths register the same shape of
// human.
ActorInit human_init(std::string name, std::optional<std::string> subject) {
  ActorInit init;
  init.kind = ActorKind::Human;
  init.display_name = std::move(name);
  init.auth_subject = std::move(subject);
  return init;
}

// ---- Actors and sessions -----------------------------------------------------------------------

constexpr auto kCreateHuman = awaitable(
    "create_human($self, name, auth_subject=None)", "Register a human actor; returns its id.",
    [](sdk::Workspace ws, std::string name, std::optional<std::string> auth_subject) {
      // An absent auth_subject reaches human_init as nullopt, so the human is created with no
      // external identity.
      return ws.fs.create_actor(human_init(std::move(name), std::move(auth_subject)));
    });

// Unlike find_or_create_agent, this path sets no auth_subject after ActorInit::agent. An agent
// made here can therefore be looked up only by its numeric id, not through actor_by_subject.
constexpr auto kCreateAgent = awaitable(
    "create_agent($self, name, model, controller=None)",
    "Register an agent actor (optionally controlled by a human); returns id.",
    [](sdk::Workspace ws, std::string name, std::string model,
       std::optional<std::int64_t> controller) {
      // controller is passed to ActorInit::agent as given, nullopt when None. Any check that the
      // controller exists happens inside the engine, not here.
      return ws.fs.create_actor(ActorInit::agent(std::move(name), std::move(model), controller));
    });

constexpr auto kFindOrCreateHuman = awaitable(
    "find_or_create_human($self, auth_subject, display_name)",
    "Idempotently map your app's user id (`auth_subject`) to a **human** actor: returns the "
    "existing actor for that subject, or creates one. Race-safe.",
    [](sdk::Workspace ws, std::string auth_subject, std::string display_name) {
      // The argument order is swapped on purpose. Python passes the subject first, but human_init
      // takes the display name first and the subject second.
      return ws.fs.find_or_create_actor(
          human_init(std::move(display_name), std::move(auth_subject)));
    });

constexpr auto kFindOrCreateAgent = awaitable(
    "find_or_create_agent($self, auth_subject, display_name, model, controller=None)",
    "Idempotently map an external identity to an **agent** actor.",
    [](sdk::Workspace ws, std::string auth_subject, std::string display_name, std::string model,
       std::optional<std::int64_t> controller) {
      ActorInit init = ActorInit::agent(std::move(display_name), std::move(model), controller);
      // ActorInit::agent takes no subject, so the external identity is set on the record it
      // returns, before the lookup that is keyed on it.
      init.auth_subject = std::move(auth_subject);
      // Both the lookup and the creation happen inside find_or_create_actor. This lambda does no
      // lookup of its own, so there is no gap here between checking and creating.
      return ws.fs.find_or_create_actor(init);
    });

// A missing id resolves to None rather than raising, because optional_actor_dict turns an empty
// result into an empty optional.
constexpr auto kActor = awaitable(
    "actor($self, id)",
    "Look up an actor by its numeric id, or `None`. Resolves the bare `actor_id` carried by "
    "events/suggestions/presence to a full actor dict.",
    [](sdk::Workspace ws, std::int64_t id) { return optional_actor_dict(ws.fs.get_actor(id)); });

constexpr auto kActorBySubject = awaitable(
    "actor_by_subject($self, subject)",
    "Look up an actor by external identity (`auth_subject`); returns a dict or `None`. Use this "
    "(or `find_or_create_*`) to map your app's user id to an vantrel actor without keeping a side "
    "table.",
    [](sdk::Workspace ws, std::string subject) {
      // Goes straight to the metadata backend through ws.fs.meta, not through an engine method,
      // and then uses the same None-or-dict conversion as actor.
      return optional_actor_dict(ws.fs.meta->actor_by_subject(subject));
    });

constexpr auto kListActors = awaitable(
    "list_actors($self)",
    "Every registered actor (oldest first). Handy to build a client-side directory that resolves "
    "the `actor_id` in events/suggestions to a name.",
    [](sdk::Workspace ws) -> Result<std::vector<Dict>> {
      // A listing error returns before any dict is built. On success the order is whatever
      // list_actors yields, and each actor becomes a dict of the shape actor_dict makes.
      VANTREL_TRY_ASSIGN(std::vector<Actor> actors, ws.fs.list_actors());
      std::vector<Dict> out;
      out.reserve(actors.size());
      for (const Actor& a : actors)
        out.push_back(actor_dict(a));
      return out;
    });

constexpr auto kCreateSession = awaitable(
    "create_session($self, actor_id, client=None)", "Open a session for an actor; returns its id.",
    [](sdk::Workspace ws, std::int64_t actor_id, std::optional<std::string> client) {
      // The optional string is narrowed to an optional view of the same text. The view points into
      // client, which lives until the lambda returns, so it stays valid for the whole
      // create_session call.
      std::optional<std::string_view> text;
      if (client) text = *client;
      return ws.fs.create_session(actor_id, text);
    });

// ---- Write policies and attribution ------------------------------------------------------------

constexpr auto kSetWritePolicy = awaitable(
    "set_write_policy($self, actor_id, policy)",
    "Set an actor's write policy: `\"direct\"` (writes land) or `\"propose\"` (writes are routed "
    "through the suggestion queue for review by a different actor). A bounded, actor-agnostic "
    "trust gate; the default is `\"direct\"`.",
    [](sdk::Workspace ws, std::int64_t actor_id, std::string policy) -> Result<void> {
      // The policy text is parsed first. An unknown value returns the parse error before
      // set_write_policy runs, so a bad text never changes the stored policy.
      VANTREL_TRY_ASSIGN(const WritePolicy parsed, identity::parse_write_policy(policy));
      return ws.fs.set_write_policy(actor_id, parsed);
    });

constexpr auto kSetWritePolicyAs = awaitable(
    "set_write_policy_as($self, ctx, actor_id, policy)",
    "`set_write_policy`, checked at the root \u2014 the policy is the fallback wherever no grant "
    "applies, so setting it reaches every path.",
    [](sdk::Workspace ws, WriteCtx ctx, std::int64_t actor_id, std::string policy) -> Result<void> {
      // A bad policy text is refused whoever asks, before anything is checked.
      VANTREL_TRY_ASSIGN(const WritePolicy parsed, identity::parse_write_policy(policy));
      // The permission check at the root happens inside set_write_policy_as. It runs only after
      // the text has parsed, so a bad policy text is reported ahead of a missing permission.
      return ws.fs.set_write_policy_as(ctx, actor_id, parsed);
    });

constexpr auto kEnsureMayWrite = awaitable(
    "ensure_may_write($self, ctx, op)",
    "Raise `PermissionError` if `ctx`'s actor is propose-only.\n\nEvery attributed method above "
    "applies this itself; it is exposed for the administrative operations that have no "
    "attributed variant (registering an actor, setting a policy), so a Python surface can gate "
    "those the same way.",
    [](sdk::Workspace ws, WriteCtx ctx, std::string op) {
      // op is passed through only to name the operation. Whether the actor is propose-only is
      // decided by ensure_may_write from ctx.
      return ws.fs.ensure_may_write(ctx, op);
    });

// Reads the workspace's switch and nothing else. It checks no actor, so it cannot tell whether a
// given caller would be refused.
constexpr auto kRequireAttribution = awaitable(
    "require_attribution($self)",
    "Whether this workspace requires every surface-initiated mutation to name an actor. Off by "
    "default.\n\nThis is an attribution-**completeness** switch, not a security boundary: it "
    "makes an unattributed mutation an error so a blame trail has no holes in it, and it says "
    "nothing about who may do what. `grant`/`revoke` and the write policy are the access-control "
    "layer.",
    [](sdk::Workspace ws) { return ws.fs.require_attribution(); });

// Only flips the switch. It takes no ctx and checks no permission, so any holder of the workspace
// can turn it on or off.
constexpr auto kSetRequireAttribution = awaitable(
    "set_require_attribution($self, required)", "Turn the attribution requirement on or off.",
    [](sdk::Workspace ws, bool required) { return ws.fs.set_require_attribution(required); });

// The refusal, and the None returned when attribution is off, both come from ensure_attributed.
// This binding adds only the op text for the error message.
constexpr auto kEnsureAttributed = awaitable(
    "ensure_attributed($self, op)",
    "Refuse an unattributed mutation when this workspace requires attribution.\n\n**A surface "
    "calls this on the path where no actor was named** \u2014 it is what makes "
    "`require_attribution` mean anything. Enforcement is surface-side by design (the "
    "unattributed engine ops exist for internal machinery and are exempt by construction), so a "
    "workspace with the switch on is only actually enforced on the surfaces that call it. The CLI "
    "does; a Python service has to, and could not before this was bound.\n\n`op` names the "
    "operation in the error. Raises `PermissionError`, or returns `None` when attribution is not "
    "required.",
    [](sdk::Workspace ws, std::string op) { return ws.fs.ensure_attributed(op); });

}  // namespace

// Each def adds one method to the Python class, and def returns the class so the calls chain. A
// constant left out of this chain never reaches Python.
void add_identity_methods(WorkspaceClass& cls) {
  cls.def<kCreateHuman>()
      .def<kCreateAgent>()
      .def<kFindOrCreateHuman>()
      .def<kFindOrCreateAgent>()
      .def<kActor>()
      .def<kActorBySubject>()
      .def<kListActors>()
      .def<kCreateSession>()
      .def<kSetWritePolicy>()
      .def<kSetWritePolicyAs>()
      .def<kEnsureMayWrite>()
      .def<kRequireAttribution>()
      .def<kSetRequireAttribution>()
      .def<kEnsureAttributed>();
}

}  // namespace vantrel::py
