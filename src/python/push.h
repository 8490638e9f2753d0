// The push classes of the PostgreSQL backend: Subscription (the change feed), CoeditRelayNote and
// CoeditRelaySub (the cross-worker co-editing relay).
//
// A Subscription or CoeditRelaySub object holds its subscription behind the same kind of lock as
// the co-editing documents (coedit.h): one recv at a time, the wait for the lock ending when the
// call is cancelled. The subscription lives while the object or a recv in progress holds it;
// dropping the last reference stops its listener and closes its connection.
//
// A subscription's cursor moves when it reads, before the caller has the batch: a recv whose
// future is cancelled once the batch is read (a time-out around it) would drop it. So each
// receiver keeps what its latest recv handed over until the next recv starts; cancelling that
// call (its future cancelled, or the task awaiting it cancelled before it woke with the result)
// gives the batch back, and the next recv returns batches given back, oldest first, before
// reading more. Two recvs in flight at once: the second to start takes the first's batch as taken.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/cancel.h"
#include "postgres/coedit_relay.h"
#include "postgres/event_subscription.h"
#include "python/coedit.h"
#include "python/py.h"

namespace vantrel::py {

// What a receiver handed over and its caller may not have taken yet. Threads: begin() and
// hand_over() run under the receiver's lock; give_back() runs on whatever thread cancels the
// call (the event loop's, or the call's own when the cancellation came first).
template <class Item>
class Handover : public std::enable_shared_from_this<Handover<Item>> {
 public:
  using Batch = std::vector<Item>;

  // At the start of a recv: what the previous one handed over was taken, unless it was given
  // back; the oldest batch given back, if any, is this recv's answer.
  std::optional<Batch> begin() {
    rt::CancelCallback ended;  // deregistered once the lock is let go: it may be running
    std::lock_guard lock(mu_);
    ended = std::move(watch_);
    out_.reset();
    if (back_.empty()) return std::nullopt;
    Batch b = std::move(back_.front());
    back_.pop_front();
    return b;
  }

  // Before a recv returns batch: a copy is kept until the next recv starts, and the cancellation
  // of this call gives it back (at once when the call is cancelled already).
  void hand_over(const Batch& batch) {
    if (batch.empty()) return;
    {
      std::lock_guard lock(mu_);
      out_ = batch;
    }
    rt::CancelCallback watch =
        rt::CancelToken::current().on_cancel([weak = this->weak_from_this()] {
          if (auto self = weak.lock()) self->give_back();
        });
    std::lock_guard lock(mu_);
    watch_ = std::move(watch);
  }

 private:
  void give_back() {
    std::lock_guard lock(mu_);
    if (!out_) return;
    back_.push_front(std::move(*out_));
    out_.reset();
  }

  std::mutex mu_;
  std::optional<Batch> out_;  // handed over, not known to be taken
  std::deque<Batch> back_;    // given back, oldest first
  rt::CancelCallback watch_;
};

// A subscription and its handover.
template <class Sub, class Item>
struct Receiver {
  explicit Receiver(Sub s) : sub(std::move(s)), handover(std::make_shared<Handover<Item>>()) {}

  // The next batch: one given back, else the subscription's next; kept until taken.
  Result<std::vector<Item>> recv() {
    std::optional<std::vector<Item>> back = handover->begin();
    std::vector<Item> batch;
    if (back) {
      batch = std::move(*back);
    } else {
      VANTREL_TRY_ASSIGN(batch, sub.recv());
    }
    handover->hand_over(batch);
    return batch;
  }

  Sub sub;
  std::shared_ptr<Handover<Item>> handover;
};

using EventReceiver = Receiver<postgres::EventSubscription, Event>;
using RelayReceiver = Receiver<postgres::CoeditRelaySub, postgres::CoeditRelayNote>;
using SubscriptionHandle = LockedDoc<EventReceiver>;
using CoeditRelaySubHandle = LockedDoc<RelayReceiver>;

// Each creates its class once per process: a new reference, or null with a Python error set.
PyObject* create_subscription_class(PyObject* module);
PyObject* create_coedit_relay_note_class(PyObject* module);
PyObject* create_coedit_relay_sub_class(PyObject* module);

}  // namespace vantrel::py
