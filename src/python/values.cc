/*
 * Exposes three small value types to Python: a write context naming an actor and an optional
 * session, the outcome of a policy-governed edit, and a path scope. Each class is put together by
 * a ClassBuilder from constexpr descriptors: sync entries for static factories and methods,
 * property entries for getters, and a plain repr function. The create_* functions at the end pass
 * those descriptors to the builder and register the class on the module. The Scope bindings turn
 * refusals from the core Scope into Python exceptions: ValueError from resolve and
 * FileNotFoundError from require.
 */
#include "python/values.h"

#include <string>

#include "core/text.h"
#include "python/binder.h"

namespace vantrel::py {

namespace {

// Formats an optional id for the reprs. A present 7 gives "Some(7)" and an absent one gives
// "None", so both cases read the same way wherever they appear.
std::string optional_debug(const std::optional<std::int64_t>& v) {
  return v ? fmt("Some({})", *v) : std::string("None");
}

// ---- WriteCtx ------------------------------------------------------------------------------

constexpr auto kCtxActor =
    sync("actor(actor)",
         "A context for the actor, outside any session. Whether the actor exists is checked by the "
         "methods that use the context.",
         [](std::int64_t actor) {
           // Neither factory fills the third member. A context built from Python therefore always
           // leaves it empty.
           return WriteCtx{actor, std::nullopt, std::nullopt};
         });

constexpr auto kCtxSession =
    sync("session(actor, session)", "A context for the actor acting in the session.",
         [](std::int64_t actor, std::int64_t session) {
           // Same as the actor form except that the session is set. No check here ties the session
           // to the actor.
           return WriteCtx{actor, session, std::nullopt};
         });

constexpr auto kCtxActorId =
    property("actor_id", "The actor id.", [](const WriteCtx& c) { return c.actor; });

constexpr auto kCtxSessionId = property("session_id", "The session id, or None outside a session.",
                                        [](const WriteCtx& c) { return c.session; });

std::string ctx_repr(const WriteCtx& c) {
  // For example, actor 3 without a session prints "WriteCtx(actor=3, session=None)", and with
  // session 9 it prints "WriteCtx(actor=3, session=Some(9))".
  return fmt("WriteCtx(actor={}, session={})", c.actor, optional_debug(c.session));
}

// ---- WriteOutcome --------------------------------------------------------------------------

constexpr auto kOutcomeWrote =
    property("wrote", "True if the actor writes directly and the edit landed in the working tree.",
             [](const WriteOutcome& o) { return o.wrote; });

constexpr auto kOutcomeSuggestion = property(
    "suggestion_id",
    "The suggestion id if the actor is propose-only and the edit was queued for review; None "
    "when it was written directly.",
    [](const WriteOutcome& o) { return o.suggestion_id; });

std::string outcome_repr(const WriteOutcome& o) {
  // The branch is chosen on suggestion_id alone and never reads wrote. An outcome with id 12
  // prints "WriteOutcome(proposed suggestion #12)", and any outcome without an id prints the wrote
  // form.
  if (o.suggestion_id) return fmt("WriteOutcome(proposed suggestion #{})", *o.suggestion_id);
  return "WriteOutcome(wrote)";
}

// ---- Scope ---------------------------------------------------------------------------------

constexpr auto kScopeWhole =
    sync("whole()", "The scope of the whole workspace.", [] { return Scope::whole(); });

constexpr auto kScopeAt = sync(
    "at(root)",
    "A scope at root: surrounding white space trimmed, trailing slashes removed (\"/\" and the "
    "empty text give the whole workspace). A relative root, a '..' component or a NUL raises "
    "ValueError.",
    [](std::string root) { return Scope::at(root); });

constexpr auto kScopeContains = sync(
    "contains($self, path)",
    "Whether path (a str, or None for a record without a path) lies in the scope. Roots match on "
    "directory boundaries: /tenant-a contains /tenant-a/x but not /tenant-abc.",
    [](const Scope& s, std::optional<std::string> path) {
      // Turns the owned optional string into an optional view. The view points into path, which
      // lives until the lambda returns, so it outlives contains. None stays empty, which is the
      // record-without-a-path case.
      return s.contains(path ? std::optional<std::string_view>(*path) : std::nullopt);
    });

constexpr auto kScopeResolve =
    sync("resolve($self, path)",
         "The workspace path of a path given relative to the scope: a '/' is put in front when "
         "missing and the root before it. A '..' component raises ValueError before any lookup.",
         [](const Scope& s, std::string path) -> PyResult<std::string> {
           // Any empty result from resolve is reported with the '..' refusal text. No other reason
           // is told apart here.
           if (std::optional<std::string> r = s.resolve(path)) return std::move(*r);
           return PyError::value_error(std::string(describe(ScopeRefusal::DotDot)));
         });

constexpr auto kScopeRequire = sync(
    "require($self, path)",
    "Returns None when path lies in the scope, else raises FileNotFoundError: out of scope reads "
    "as not found, never as forbidden.",
    [](const Scope& s, std::optional<std::string> path) -> PyResult<Unit> {
      // The result of require is tested inverted: a false result means the path is inside and maps
      // to Unit, which Python sees as None. A true result means refused and raises with the
      // Outside text.
      if (!s.require(path ? std::optional<std::string_view>(*path) : std::nullopt)) return Unit{};
      return PyError::file_not_found(std::string(describe(ScopeRefusal::Outside)));
    });

constexpr auto kScopeRoot =
    property("root", "The normalised root, or an empty string for the whole workspace.",
             [](const Scope& s) { return s.root(); });

constexpr auto kScopeIsWhole =
    property("is_whole", "Whether this scope covers the whole workspace.",
             [](const Scope& s) { return s.is_whole(); });

std::string scope_repr(const Scope& s) {
  if (s.is_whole()) return "Scope(whole)";
  // The root is printed with fmt's debug specifier, so a root of /tenant-a shows as a quoted
  // string inside Scope(root=...).
  return fmt("Scope(root={:?})", s.root());
}

}  // namespace

// Chains the two factories, two getters and the repr onto the builder, then create registers the
// finished class on module.
PyObject* create_write_ctx_class(PyObject* module) {
  return ClassBuilder<WriteCtx>(
             "vantrel.WriteCtx",
             "The context to attribute a write to: the user or agent that the host resolved, and "
             "optionally its session. Build it with WriteCtx.actor or WriteCtx.session; it is "
             "passed by value to the attributed methods, which copy it.")
      .def<kCtxActor>()
      .def<kCtxSession>()
      .property<kCtxActorId>()
      .property<kCtxSessionId>()
      .repr<&ctx_repr>()
      .create(module);
}

PyObject* create_write_outcome_class(PyObject* module) {
  return ClassBuilder<WriteOutcome>(
             "vantrel.WriteOutcome",
             "The answer of a policy-governed edit: written directly, or queued for review as a "
             "suggestion.")
      .property<kOutcomeWrote>()
      .property<kOutcomeSuggestion>()
      .repr<&outcome_repr>()
      .create(module);
}

// Registers five callables and two getters for Scope, in the same pattern as the other two
// classes.
PyObject* create_scope_class(PyObject* module) {
  return ClassBuilder<Scope>(
             "vantrel.Scope",
             "Confines what a surface (a router, a connection) can address to one subtree.\n\n"
             "Scoping restricts what a surface can address; it is not authorisation. Roots match "
             "on directory boundaries, not as text prefixes. A caller's path is put inside the "
             "root (resolve) rather than compared with it. A record without a path is outside "
             "every scope but the whole one. Out of scope reads as not found, never as "
             "forbidden.")
      .def<kScopeWhole>()
      .def<kScopeAt>()
      .def<kScopeContains>()
      .def<kScopeResolve>()
      .def<kScopeRequire>()
      .property<kScopeRoot>()
      .property<kScopeIsWhole>()
      .repr<&scope_repr>()
      .create(module);
}

}  // namespace vantrel::py
