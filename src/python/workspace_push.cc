// Workspace methods of the PostgreSQL backend's push features: the change-feed subscription and
// the cross-worker co-editing relay. Each refuses a workspace without PostgreSQL before touching
// any store.
#include <optional>
#include <string>
#include <vector>

#include "postgres/postgres_store.h"
#include "python/push.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// Checks ws.pg directly instead of using require_pg, so that its error message can point callers
// to watch().
constexpr auto kSubscribe = awaitable(
    "subscribe($self, after_seq=0, branch=None)",
    "A push subscription to the change feed (PostgreSQL only): its recv() returns the events "
    "after after_seq, then waits for new ones. With branch, only the events recorded on that "
    "branch. On SQLite, poll with watch() instead.",
    [](sdk::Workspace ws, std::int64_t after_seq,
       std::optional<std::string> branch) -> Result<SubscriptionHandle> {
      // Returns the error before any subscription is opened.
      if (!ws.pg) {
        return VantrelError::InvalidArgument(
            "subscribe requires the Postgres backend; use watch() to poll");
      }
      // A failed open returns its error through the macro. On success the subscription is moved
      // into an EventReceiver, which the returned handle wraps.
      VANTREL_TRY_ASSIGN(postgres::EventSubscription sub,
                         postgres::EventSubscription::open(*ws.pg, after_seq, std::move(branch)));
      // The handle owns the receiver and, through it, the open subscription.
      return SubscriptionHandle(EventReceiver(std::move(sub)));
    });

constexpr auto kRelayInit = awaitable(
    "coedit_relay_init($self)",
    "Creates the co-editing relay's table when the database has none yet. Call it before a room "
    "accepts edits; safe to call from every worker.",
    [](sdk::Workspace ws) -> Result<void> {
      // require_pg takes the method's name. If it fails, the error is returned before the relay is
      // touched; the same guard opens every relay method below.
      VANTREL_TRY_ASSIGN(auto pg, ws.require_pg("coedit_relay_init"));
      return pg->coedit_relay_init();
    });

constexpr auto kPublish = awaitable(
    "coedit_publish($self, path, origin, delta, applied=None)",
    "Publishes one y-sync frame this worker applied to the document at path (the broadcast of "
    "handle_sync) under the worker's id origin, for the other workers of the workspace. applied "
    "is the document's relayed_seq() read after the call that made the frame: the other workers "
    "then know what the frame's worker had seen. A note is kept at least 5 minutes, then until "
    "coedit_covered says a landed state holds it.",
    [](sdk::Workspace ws, std::string path, std::string origin, Bytes delta,
       std::optional<std::int64_t> applied) -> Result<void> {
      VANTREL_TRY_ASSIGN(auto pg, ws.require_pg("coedit_publish"));
      // The delta bytes are passed as a span, and applied is forwarded as given, so it may be
      // empty.
      return pg->coedit_publish(path, origin, delta.span(), applied);
    });

constexpr auto kReplay = awaitable(
    "coedit_replay($self, path)",
    "Every note the relay still holds for path (matched exactly) in this workspace, oldest "
    "first: what a worker that starts hosting the document applies to catch up.",
    [](sdk::Workspace ws, std::string path) -> Result<std::vector<postgres::CoeditRelayNote>> {
      VANTREL_TRY_ASSIGN(auto pg, ws.require_pg("coedit_replay"));
      // Returns the notes in the order coedit_replay gives them; the docstring says that order is
      // oldest first.
      return pg->coedit_replay(path);
    });

constexpr auto kCovered = awaitable(
    "coedit_covered($self, path, seq)",
    "Records that the state this worker landed for path (a checkpoint or persist) holds every "
    "note of path up to seq, which it applied before that checkpoint began: call it after each "
    "one that succeeds. The relay prunes only notes a landed state holds, so a worker that starts "
    "hosting later still gets the whole document; notes of a path nobody covers are kept.",
    [](sdk::Workspace ws, std::string path, std::int64_t seq) -> Result<void> {
      VANTREL_TRY_ASSIGN(auto pg, ws.require_pg("coedit_covered"));
      // Forwards path and seq without checking them here.
      return pg->coedit_covered(path, seq);
    });

constexpr auto kRelaySubscribe = awaitable(
    "coedit_subscribe($self)",
    "Subscribes this worker to the workspace's co-editing relay (creating the table first when "
    "needed). The first recv() returns the notes still held; later ones wait for new notes.",
    [](sdk::Workspace ws) -> Result<CoeditRelaySubHandle> {
      VANTREL_TRY_ASSIGN(auto pg, ws.require_pg("coedit_subscribe"));
      // Subscribing can fail on its own after the backend check; the error is returned through the
      // macro and no handle is built.
      VANTREL_TRY_ASSIGN(postgres::CoeditRelaySub sub, pg->coedit_subscribe());
      // The subscription is moved into a RelayReceiver, which the returned handle wraps.
      return CoeditRelaySubHandle(RelayReceiver(std::move(sub)));
    });

}  // namespace

// Registers the six push methods in a single chain.
void add_push_methods(WorkspaceClass& cls) {
  cls.def<kSubscribe>()
      .def<kRelayInit>()
      .def<kPublish>()
      .def<kReplay>()
      .def<kCovered>()
      .def<kRelaySubscribe>();
}

}  // namespace vantrel::py
