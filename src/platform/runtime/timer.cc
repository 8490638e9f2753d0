#include "platform/runtime/timer.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/runtime/pool.h"

namespace vantrel::rt {

namespace detail {

class TimerService;

struct TimerEntry {
  enum class State { kPending, kRunning, kDone };
  std::function<void()> fn;
  // The service that scheduled it; one from before a fork is never waited on.
  TimerService* service = nullptr;
  // Both guarded by the service's mutex; key orders the entry among the due timers.
  State state = State::kPending;
  std::pair<std::chrono::steady_clock::time_point, std::uint64_t> key;
};

using Clock = std::chrono::steady_clock;

// The process-wide timer thread. Leaked on purpose: the detached thread may outlive exit
// handlers, so the service it uses must never be destroyed. A forked child replaces it (the
// copy's thread does not exist there) and leaks the copy.
class TimerService {
 public:
  static TimerService& get() {
    TimerService* s = current().load(std::memory_order_acquire);
    if (s == nullptr) {
      static TimerService* const first = [] {
        watch_fork();
        auto* made = new TimerService();
        current().store(made, std::memory_order_release);
        return made;
      }();
      (void)first;
      s = current().load(std::memory_order_acquire);
    }
    return *s;
  }

  // In a forked child, on its only thread.
  static void rebuild() {
    TimerService* old = current().load(std::memory_order_acquire);
    if (old == nullptr) return;
    auto* fresh = new TimerService();
    fresh->stopping_ = old->stopping_;
    current().store(fresh, std::memory_order_release);
  }

  bool schedule(Clock::time_point when, const std::shared_ptr<TimerEntry>& e) {
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    e->service = this;
    e->key = {when, seq_++};
    due_.emplace(e->key, e);
    if (!started_) {
      try {
        std::thread([this] { run(); }).detach();
        started_ = true;
      } catch (const std::system_error&) {
        due_.clear();
        return false;
      }
    }
    lk.unlock();
    cv_.notify_one();
    return true;
  }

  bool cancel(const std::shared_ptr<TimerEntry>& e) {
    std::unique_lock lk(mu_);
    if (e->service != this) {
      // Scheduled before a fork: it never fires in this process, and a callback that was running
      // then ran on a thread that is not here to finish it.
      const bool pending = e->state == TimerEntry::State::kPending;
      e->state = TimerEntry::State::kDone;
      std::function<void()> fn = std::move(e->fn);
      lk.unlock();
      return pending;
    }
    if (e->state == TimerEntry::State::kPending) {
      e->state = TimerEntry::State::kDone;
      due_.erase(e->key);
      std::function<void()> fn = std::move(e->fn);
      lk.unlock();  // the closure's destructor runs outside the lock
      return true;
    }
    if (e->state == TimerEntry::State::kRunning && std::this_thread::get_id() != thread_id_) {
      cv_.wait(lk, [&] { return e->state != TimerEntry::State::kRunning; });
    }
    return false;
  }

  void request_stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  bool wait_stopped(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, deadline, [&] { return !started_ || exited_; });
  }

 private:
  TimerService() = default;

  static std::atomic<TimerService*>& current() {
    static std::atomic<TimerService*> s{nullptr};
    return s;
  }

  void run() {
    pthread_setname_np(pthread_self(), "vantrel-timer");
    std::unique_lock lk(mu_);
    thread_id_ = std::this_thread::get_id();
    while (!stopping_) {
      if (due_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = due_.begin();
      const Clock::time_point when = first->first.first;
      if (when > Clock::now()) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::shared_ptr<TimerEntry> e = std::move(first->second);
      due_.erase(first);
      e->state = TimerEntry::State::kRunning;
      std::function<void()> fn = std::move(e->fn);
      lk.unlock();
      fn();
      fn = nullptr;
      lk.lock();
      e->state = TimerEntry::State::kDone;
      cv_.notify_all();  // a cancel() may wait for this callback
    }
    exited_ = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  // Wakes the timer thread (new earliest timer, stop) and cancel()/wait_stopped() waiters.
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, std::uint64_t>, std::shared_ptr<TimerEntry>> due_;
  std::uint64_t seq_ = 0;
  std::thread::id thread_id_;
  bool started_ = false;
  bool stopping_ = false;
  bool exited_ = false;
};

void request_stop_timers() {
  TimerService::get().request_stop();
}

bool wait_timers_stopped(std::chrono::steady_clock::time_point deadline) {
  return TimerService::get().wait_stopped(deadline);
}

void rebuild_timers_after_fork() {
  TimerService::rebuild();
}

}  // namespace detail

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    cancel();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

bool Timer::cancel() {
  if (entry_ == nullptr) return false;
  bool prevented = detail::TimerService::get().cancel(entry_);
  entry_.reset();
  return prevented;
}

Timer run_after(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto e = std::make_shared<detail::TimerEntry>();
  e->fn = std::move(fn);
  Timer t;
  auto when = detail::deadline_after(delay);
  if (detail::TimerService::get().schedule(when, e)) t.entry_ = std::move(e);
  return t;
}

}  // namespace vantrel::rt
