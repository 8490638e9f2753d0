/*
 * Defines the Python classes for the PostgreSQL push feeds. Subscription and CoeditRelaySub wrap
 * locked receiver handles. Their recv awaitables take the handle's lock, then let the Receiver
 * return either a batch given back or the subscription's next one, handing it over before
 * returning. CoeditRelayNote is a value class that exposes a relay note's fields as read-only
 * properties. Each create function builds its class through ClassBuilder and adds it to the
 * module.
 */
#include "python/push.h"

#include <string>
#include <utility>
#include <vector>

#include "core/text.h"
#include "python/binder.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// ---- Subscription --------------------------------------------------------------------------

constexpr auto kRecv = awaitable(
    "recv($self)",
    "The next events after the subscription's cursor, oldest first, at most 1024, as dicts with "
    "the keys seq, actor_id, session_id, kind, path, detail, ts and branch. Waits while there is "
    "none; an empty list when the subscription's connection has ended.",
    [](SubscriptionHandle h) -> Result<std::vector<Dict>> {
      // The guard lives until the lambda returns, so the receiver stays locked through the wait
      // and the conversion below; a failure to lock comes back as the call's error.
      VANTREL_TRY_ASSIGN(auto guard, h.lock());
      // The batch is handed over inside recv, before the conversion, so cancelling the call after
      // this point still lets the handover give the batch back.
      VANTREL_TRY_ASSIGN(std::vector<Event> events, guard.doc().recv());
      std::vector<Dict> out;
      out.reserve(events.size());
      // Events are moved, not copied, into dicts in the order received, so the list stays oldest
      // first.
      for (Event& e : events)
        out.push_back(event_dict(std::move(e)));
      return out;
    });

std::string subscription_repr(const SubscriptionHandle&) {
  return "Subscription()";
}

// ---- CoeditRelayNote -----------------------------------------------------------------------

using postgres::CoeditRelayNote;

constexpr auto kSeq = property("seq", "The note's position in the relay.",
                               [](const CoeditRelayNote& n) { return n.seq; });
constexpr auto kOrigin = property("origin", "The id of the worker that published the note.",
                                  [](const CoeditRelayNote& n) { return n.origin; });
constexpr auto kPath = property("path", "The path of the document the note belongs to.",
                                [](const CoeditRelayNote& n) { return n.path; });
constexpr auto kDelta =
    property("delta", "The published y-sync frame, to pass to the hosted document's apply_relayed.",
             [](const CoeditRelayNote& n) { return n.delta; });

constexpr auto kApplied = property(
    "applied",
    "The last seq the publishing worker's document had applied when it made the frame; None when "
    "the worker did not say.",
    [](const CoeditRelayNote& n) { return n.applied; });

// Shows the delta's size rather than its bytes: a 40-byte frame reads as delta=40 bytes.
std::string note_repr(const CoeditRelayNote& n) {
  return fmt("CoeditRelayNote(seq={}, origin={:?}, path={:?}, delta={} bytes)", n.seq, n.origin,
             n.path, n.delta.size());
}

// ---- CoeditRelaySub ------------------------------------------------------------------------

constexpr auto kRelayRecv = awaitable(
    "recv($self)",
    "The next notes of the workspace's relay after the subscription's cursor, oldest first, at "
    "most 1024: every path and every origin, the worker's own included. Waits while there is "
    "none; an empty list when the subscription's connection has ended.",
    [](CoeditRelaySubHandle h) -> Result<std::vector<CoeditRelayNote>> {
      VANTREL_TRY_ASSIGN(auto guard, h.lock());
      // The notes are returned as they are, without the per-item conversion the event feed needs.
      return guard.doc().recv();
    });

std::string relay_sub_repr(const CoeditRelaySubHandle&) {
  return "CoeditRelaySub()";
}

}  // namespace

// The release_gil_on_drop step is set because dropping the last handle may stop a listener and
// close a connection, which can wait.
PyObject* create_subscription_class(PyObject* module) {
  return ClassBuilder<SubscriptionHandle>(
             "vantrel.Subscription",
             "A push subscription to a workspace's change feed (PostgreSQL only), made by "
             "Workspace.subscribe. Await recv() for each next batch of events.")
      .def<kRecv>()
      .repr<&subscription_repr>()
      .release_gil_on_drop()
      .create(module);
}

// There is no drop hook or lock here, because a note is a plain value with no connection of its
// own.
PyObject* create_coedit_relay_note_class(PyObject* module) {
  return ClassBuilder<CoeditRelayNote>(
             "vantrel.CoeditRelayNote",
             "One update another worker (or this one) published to the co-editing relay.")
      .property<kSeq>()
      .property<kOrigin>()
      .property<kPath>()
      .property<kDelta>()
      .property<kApplied>()
      .repr<&note_repr>()
      .create(module);
}

PyObject* create_coedit_relay_sub_class(PyObject* module) {
  return ClassBuilder<CoeditRelaySubHandle>(
             "vantrel.CoeditRelaySub",
             "A worker's subscription to the co-editing relay of a workspace (PostgreSQL only), "
             "made by Workspace.coedit_subscribe. Await recv() for each next batch of notes; skip "
             "the worker's own and those of paths it does not host.")
      .def<kRelayRecv>()
      .repr<&relay_sub_repr>()
      .release_gil_on_drop()
      .create(module);
}

}  // namespace vantrel::py
