// The push classes of the PostgreSQL backend: Subscription (the change feed), CoeditRelayNote and
// CoeditRelaySub (the cross-worker co-editing relay).
//
// A Subscription or CoeditRelaySub object holds its subscription behind the same kind of lock as
// the co-editing documents (coedit.h): one recv at a time, the wait for the lock ending when the
// call is cancelled. The subscription lives while the object or a recv in progress holds it;
// dropping the last reference stops its listener and closes its connection.
#pragma once

#include "postgres/coedit_relay.h"
#include "postgres/event_subscription.h"
#include "python/coedit.h"
#include "python/py.h"

namespace vantrel::py {

using SubscriptionHandle = LockedDoc<postgres::EventSubscription>;
using CoeditRelaySubHandle = LockedDoc<postgres::CoeditRelaySub>;

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_subscription_class(PyObject* module);
PyObject* create_coedit_relay_note_class(PyObject* module);
PyObject* create_coedit_relay_sub_class(PyObject* module);

}  // namespace vantrel::py
