#include "platform/runtime/cancel.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vantrel::rt {

namespace detail {

// One registered callback, owned by its CancelCallback; linked into the state's list while
// registered.
struct CancelNode {
  std::function<void()> fn;
  CancelNode* prev = nullptr;
  CancelNode* next = nullptr;
  bool linked = false;
  // Points at a flag on the cancelling thread's stack while fn runs, so a callback that
  // deregisters itself tells the cancel loop not to touch the node again.
  bool* destroyed = nullptr;
};

struct CancelState {
  std::mutex mu;
  // Wakes wait_for() callers on cancel and deregistrations waiting for a running callback.
  std::condition_variable cv;
  std::atomic<bool> cancelled{false};
  CancelNode* head = nullptr;
  CancelNode* tail = nullptr;
  CancelNode* running = nullptr;
  std::thread::id running_thread;
  // For a child token: its registration on the parent, dropped with this state.
  CancelCallback parent_link;

  void link(CancelNode* n) {
    n->prev = tail;
    n->next = nullptr;
    if (tail != nullptr) {
      tail->next = n;
    } else {
      head = n;
    }
    tail = n;
    n->linked = true;
  }

  void unlink(CancelNode* n) {
    if (n->prev != nullptr) {
      n->prev->next = n->next;
    } else {
      head = n->next;
    }
    if (n->next != nullptr) {
      n->next->prev = n->prev;
    } else {
      tail = n->prev;
    }
    n->prev = n->next = nullptr;
    n->linked = false;
  }

  void cancel() {
    std::unique_lock lk(mu);
    if (cancelled.load(std::memory_order_relaxed)) return;
    cancelled.store(true, std::memory_order_release);
    cv.notify_all();
    running_thread = std::this_thread::get_id();
    while (head != nullptr) {
      CancelNode* n = head;
      unlink(n);
      running = n;
      bool destroyed = false;
      n->destroyed = &destroyed;
      lk.unlock();
      n->fn();
      lk.lock();
      if (!destroyed) n->destroyed = nullptr;
      running = nullptr;
      cv.notify_all();
    }
  }

  void deregister(CancelNode* n) {
    std::unique_lock lk(mu);
    if (n->linked) {
      unlink(n);
      return;
    }
    if (running != n) return;  // already ran
    if (running_thread == std::this_thread::get_id()) {
      // Deregistering from inside the callback: the cancel loop must forget the node.
      if (n->destroyed != nullptr) *n->destroyed = true;
      return;
    }
    cv.wait(lk, [&] { return running != n; });
  }
};

}  // namespace detail

namespace {
thread_local const CancelToken* tls_current = nullptr;
}  // namespace

CancelToken::CancelToken() : state_(std::make_shared<detail::CancelState>()) {}

CancelToken CancelToken::none() {
  return CancelToken(nullptr);
}

CancelToken CancelToken::current() {
  return tls_current != nullptr ? *tls_current : CancelToken(nullptr);
}

CancelToken CancelToken::child() const {
  auto c = std::make_shared<detail::CancelState>();
  if (state_ != nullptr) {
    std::weak_ptr<detail::CancelState> weak = c;
    // The weak pointer keeps the link from extending the child's life; the parent's cancel loop
    // holds a strong reference only while it cancels the child.
    c->parent_link = on_cancel([weak] {
      if (auto s = weak.lock()) s->cancel();
    });
  }
  return CancelToken(std::move(c));
}

void CancelToken::cancel() const {
  // A local reference: a callback may drop the last token that owns this state.
  if (auto s = state_) s->cancel();
}

bool CancelToken::is_cancelled() const {
  return state_ != nullptr && state_->cancelled.load(std::memory_order_acquire);
}

bool CancelToken::wait_for(std::chrono::nanoseconds d) const {
  return wait_until(detail::deadline_after(d));
}

bool CancelToken::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (state_ == nullptr) {
    std::this_thread::sleep_until(deadline);
    return true;
  }
  std::unique_lock lk(state_->mu);
  return !state_->cv.wait_until(lk, deadline,
                                [&] { return state_->cancelled.load(std::memory_order_relaxed); });
}

CancelCallback CancelToken::on_cancel(std::function<void()> fn) const {
  CancelCallback cb;
  if (state_ == nullptr) return cb;
  auto node = std::make_unique<detail::CancelNode>();
  node->fn = std::move(fn);
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      state_->link(node.get());
      cb.state_ = state_;
      cb.node_ = std::move(node);
      return cb;
    }
  }
  node->fn();
  return cb;
}

CancelCallback::CancelCallback() = default;
CancelCallback::CancelCallback(CancelCallback&& other) noexcept = default;
CancelCallback::~CancelCallback() {
  reset();
}

CancelCallback& CancelCallback::operator=(CancelCallback&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    node_ = std::move(other.node_);
  }
  return *this;
}

void CancelCallback::reset() {
  if (node_ != nullptr) {
    state_->deregister(node_.get());
    node_.reset();
  }
  state_.reset();
}

CancelScope::CancelScope(CancelToken token) : token_(std::move(token)), previous_(tls_current) {
  tls_current = &token_;
}

CancelScope::~CancelScope() {
  tls_current = previous_;
}

}  // namespace vantrel::rt
