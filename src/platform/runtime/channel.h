// A bounded channel: items pass in FIFO order from any number of Sender handles to any number of
// Receiver handles, at most `capacity` waiting in between (send waits while the channel is full,
// which is what keeps a fast producer from running ahead of its consumer).
//
// Ends: when the last Sender is gone (destroyed or close()d), receivers get the items still
// buffered and then nullopt. When the last Receiver is gone, buffered items are dropped and every
// send fails with kClosed at once, so a producer stops as soon as nobody listens.
// Both send and recv wait cancellably (the token defaults to the calling thread's current one).
//
// Threads: the channel is safe for concurrent use through different handles; one handle object
// is used by one thread at a time (copy it for another thread).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"

namespace vantrel::rt {

enum class SendStatus { kSent, kClosed, kCancelled };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(std::max<std::size_t>(1, cap)) {}

  std::mutex mu;
  std::condition_variable not_empty;  // receivers wait here
  std::condition_variable not_full;   // senders wait here
  std::deque<T> items;
  const std::size_t capacity;
  std::size_t senders = 0;
  std::size_t receivers = 0;

  void add_sender() {
    std::lock_guard lk(mu);
    ++senders;
  }
  void add_receiver() {
    std::lock_guard lk(mu);
    ++receivers;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lk(mu);
      last = --senders == 0;
    }
    if (last) not_empty.notify_all();
  }
  void drop_receiver() {
    std::deque<T> dropped;  // destroyed outside the lock
    {
      std::lock_guard lk(mu);
      if (--receivers != 0) return;
      dropped.swap(items);
    }
    not_full.notify_all();
  }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity);

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  Sender(Sender&& o) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Sender() { close(); }

  // Waits while the channel is full. kClosed when no receiver is left (the value is dropped),
  // kCancelled when the token was cancelled first.
  SendStatus send(T value, const CancelToken& token = CancelToken::current()) const {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    if (!wait(lk, s.not_full, token,
              [&] { return s.receivers == 0 || s.items.size() < s.capacity; })) {
      return SendStatus::kCancelled;
    }
    if (s.receivers == 0) return SendStatus::kClosed;
    s.items.push_back(std::move(value));
    lk.unlock();
    s.not_empty.notify_one();
    return SendStatus::kSent;
  }

  // Releases this handle; the channel's sending end closes with the last one.
  void close() {
    if (auto s = std::move(state_)) s->drop_sender();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    state_->add_sender();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver& o) : state_(o.state_) {
    if (state_) state_->add_receiver();
  }
  Receiver(Receiver&& o) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    close();
    state_ = std::move(o.state_);
    return *this;
  }
  ~Receiver() { close(); }

  // The next item, waiting while the channel is empty. nullopt when every sender is gone and the
  // buffer is drained, or when the token was cancelled first (check the token to tell apart).
  std::optional<T> recv(const CancelToken& token = CancelToken::current()) const {
    auto& s = *state_;
    std::unique_lock lk(s.mu);
    if (!wait(lk, s.not_empty, token, [&] { return !s.items.empty() || s.senders == 0; })) {
      return std::nullopt;
    }
    if (s.items.empty()) return std::nullopt;
    std::optional<T> v(std::move(s.items.front()));
    s.items.pop_front();
    lk.unlock();
    s.not_full.notify_one();
    return v;
  }

  // Releases this handle; with the last one, buffered items are dropped and senders fail.
  void close() {
    if (auto s = std::move(state_)) s->drop_receiver();
  }

  bool valid() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t capacity);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {
    state_->add_receiver();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace vantrel::rt
