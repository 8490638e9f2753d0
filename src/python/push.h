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
// receiver keeps what a recv handed over until that call's result reached the task awaiting it;
// cancelling the call (its future cancelled, or the task awaiting it cancelled before it woke with
// the result) gives the batch back, and the next recv returns batches given back, oldest first,
// before reading more. A recv already waiting for the subscription is woken to take a batch given
// back meanwhile; one that has read a batch of its own returns that, and the batch given back
// comes next.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/runtime/cancel.h"
#include "postgres/coedit_relay.h"
#include "postgres/event_subscription.h"
#include "python/bridge.h"
#include "python/coedit.h"
#include "python/py.h"

namespace vantrel::py {

// What a receiver handed over and its caller may not have taken yet; wake (when set) is called
// after each batch given back, without the lock, to end the wait of a recv under way. Threads:
// begin() and hand_over() run under the receiver's lock; give_back() runs on whatever thread
// cancels the call (the event loop's, or the call's own when the cancellation came first), taken()
// on the loop's once the call's result reached the task awaiting it.
template <class Item>
class Handover : public std::enable_shared_from_this<Handover<Item>> {
 public:
  using Batch = std::vector<Item>;

  explicit Handover(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

  // Before a recv reads (and each time its wait is woken): the oldest batch given back, if any,
  // is this recv's answer.
  std::optional<Batch> begin() {
    std::lock_guard lock(mu_);
    if (back_.empty()) return std::nullopt;
    Batch b = std::move(back_.front());
    back_.pop_front();
    back_ids_.pop_front();
    return b;
  }

  // Before a recv returns batch: a copy is kept until the call's result reached the task
  // awaiting it, and the cancellation of this call gives it back (at once when the call is
  // cancelled already). Each call's batch is its own: a recv started meanwhile (a second
  // receiver) takes none of them as taken.
  void hand_over(const Batch& batch) {
    if (batch.empty()) return;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      id = ++last_;
      out_.emplace(id, Out{batch, {}});
    }
    auto weak = this->weak_from_this();
    if (!bridge::on_delivered([weak, id] {
          if (auto self = weak.lock()) self->taken(id);
        })) {
      taken(id);  // no caller to wait for
      return;
    }
    // Deregistered, unlocked, when the batch was taken or given back already.
    rt::CancelCallback watch = rt::CancelToken::current().on_cancel([weak, id] {
      if (auto self = weak.lock()) self->give_back(id);
    });
    std::lock_guard lock(mu_);
    if (auto it = out_.find(id); it != out_.end()) it->second.watch = std::move(watch);
  }

 private:
  struct Out {
    Batch batch;
    rt::CancelCallback watch;  // deregistered only outside mu_: it may be running
  };

  void give_back(std::uint64_t id) {
    {
      std::lock_guard lock(mu_);
      auto it = out_.find(id);
      if (it == out_.end()) return;
      // Before any batch handed over later, which is newer.
      auto at = std::upper_bound(back_ids_.begin(), back_ids_.end(), id);
      back_.insert(back_.begin() + (at - back_ids_.begin()), std::move(it->second.batch));
      back_ids_.insert(at, id);
      // The watch is this callback itself (or not stored yet): destroying it from inside is
      // allowed.
      out_.erase(it);
    }
    // A recv may be waiting for newer items already: it would not look here until one came.
    if (wake_) wake_();
  }

  void taken(std::uint64_t id) {
    rt::CancelCallback watch;  // deregistered once the lock is let go: it may be running
    std::lock_guard lock(mu_);
    auto it = out_.find(id);
    if (it == out_.end()) return;
    watch = std::move(it->second.watch);
    out_.erase(it);
  }

  const std::function<void()> wake_;
  std::mutex mu_;
  std::uint64_t last_ = 0;
  std::map<std::uint64_t, Out> out_;    // handed over, not known to be taken
  std::deque<Batch> back_;              // given back, oldest first
  std::deque<std::uint64_t> back_ids_;  // the hand-over of each, in the same order
};

// A subscription and its handover. A batch given back nudges the subscription, so that a recv
// waiting in it looks at the handover again.
template <class Sub, class Item>
struct Receiver {
  explicit Receiver(Sub s)
      : sub(std::move(s)), handover(std::make_shared<Handover<Item>>(sub.nudger())) {}

  // The next batch: one given back, else the subscription's next; kept until taken.
  Result<std::vector<Item>> recv() {
    std::vector<Item> batch;
    for (;;) {
      if (std::optional<std::vector<Item>> back = handover->begin()) {
        batch = std::move(*back);
        break;
      }
      VANTREL_TRY_ASSIGN(std::optional<std::vector<Item>> got, sub.recv_or_nudged());
      if (got) {
        batch = std::move(*got);
        break;
      }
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
