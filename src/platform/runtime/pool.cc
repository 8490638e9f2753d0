#include "platform/runtime/pool.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/runtime/timer.h"

namespace vantrel::rt {

namespace detail {

struct PoolCore {
  explicit PoolCore(PoolOptions o) : opts(sanitize(std::move(o))) {}

  static PoolOptions sanitize(PoolOptions o) {
    o.max_threads = std::max<std::size_t>(1, o.max_threads);
    o.min_threads = std::min(o.min_threads, o.max_threads);
    return o;
  }

  // One per live thread: the task it runs, so a stop can cancel it.
  struct Slot {
    TaskBase* current = nullptr;
    bool counted = true;  // still included in `threads`
  };
  using SlotIt = std::list<Slot>::iterator;

  const PoolOptions opts;
  mutable std::mutex mu;
  std::condition_variable work_cv;  // threads wait here for work
  std::condition_variable exit_cv;  // wait_stopped() waits here for threads to exit
  std::deque<std::shared_ptr<TaskBase>> queue;
  std::list<Slot> slots;
  std::size_t threads = 0;
  std::size_t idle = 0;
  std::size_t spinning = 0;            // threads polling `queued` without the lock (at most one)
  std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
  std::size_t peak = 0;
  std::atomic<bool> stopping{false};  // written under the lock; a polling thread reads it without

  // Next unclaimed task, or null when the thread should exit. Called and returns with lk held.
  std::shared_ptr<TaskBase> next_task(std::unique_lock<std::mutex>& lk, SlotIt slot) {
    bool spun = false;
    for (;;) {
      while (!queue.empty()) {
        std::shared_ptr<TaskBase> t = std::move(queue.front());
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_relaxed);
        if (t->unclaimed()) return t;
        // A waiter ran it already; drop our reference outside the lock (its value may be big).
        lk.unlock();
        t.reset();
        lk.lock();
      }
      if (stopping) return nullptr;
      if (!spun && spinning == 0 && opts.spin.count() > 0) {
        spun = true;
        ++spinning;
        lk.unlock();
        spin_for_work();
        lk.lock();
        --spinning;
        continue;
      }
      ++idle;
      bool woke =
          work_cv.wait_for(lk, opts.idle_timeout, [&] { return !queue.empty() || stopping; });
      --idle;
      if (!woke && threads > opts.min_threads) {
        // Uncount now, so threads retiring together never go below the minimum.
        --threads;
        slot->counted = false;
        exit_cv.notify_all();
        return nullptr;
      }
    }
  }

  // Polls for queued work until some arrives, the pool stops or the spin time ends. Each round
  // offers the processor to any other runnable thread, so polling never delays the thread that is
  // about to submit the work.
  void spin_for_work() const {
    const auto until = std::chrono::steady_clock::now() + opts.spin;
    while (queued.load(std::memory_order_relaxed) == 0 &&
           !stopping.load(std::memory_order_relaxed)) {
      for (int i = 0; i < 16; ++i)
        cpu_relax();
      if (std::chrono::steady_clock::now() >= until) return;
      sched_yield();
    }
  }

  static void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  // A thread gets its thread-local storage (the C++ runtime's exception state among it) and its
  // malloc arena on first use. Where that first use falls inside a call that has just run out of
  // memory (an address-space cap), the C library cannot report the failure and aborts the process.
  // So every thread makes them before it takes work, and running out is left to the call's own
  // allocations, which report it.
  static void ready_thread() {
    // Declared pure: a result nobody reads would let the call be dropped.
    volatile int uncaught = std::uncaught_exceptions();
    (void)uncaught;
    (void)CancelToken::current();
    void* volatile block = std::malloc(64);  // volatile: the pair must not be folded away
    std::free(block);
  }

  void run(SlotIt slot) {
    std::string name = opts.name.substr(0, 15);
    pthread_setname_np(pthread_self(), name.c_str());
    ready_thread();
    // Runs on a normal exit and on a forced unwind of this thread alike.
    struct Leave {
      PoolCore* core;
      SlotIt slot;
      ~Leave() {
        std::lock_guard lk(core->mu);
        if (slot->counted) --core->threads;
        core->slots.erase(slot);
        core->exit_cv.notify_all();
      }
    } leave{this, slot};
    std::unique_lock lk(mu);
    while (std::shared_ptr<TaskBase> t = next_task(lk, slot)) {
      slot->current = t.get();
      lk.unlock();
      t->execute();
      lk.lock();
      slot->current = nullptr;
      lk.unlock();
      t.reset();
      lk.lock();
    }
  }
};

namespace {

void start_thread(const std::shared_ptr<PoolCore>& core, PoolCore::SlotIt slot) {
  try {
    std::thread([core, slot] { core->run(slot); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the task stays queued for a later thread or for a waiter to run it.
    std::lock_guard lk(core->mu);
    core->slots.erase(slot);
    --core->threads;
    core->exit_cv.notify_all();
  }
}

}  // namespace
}  // namespace detail

// ---- Fork ---------------------------------------------------------------------------------------
//
// fork() copies only the calling thread. A pool's state in the child describes threads that do not
// exist there (counted as live or idle, holding claimed tasks, perhaps holding the pool's mutex),
// so work submitted in the child would wait for ever. The child therefore gives every pool a fresh
// state with the same options; the old state is leaked, never touched again: its tasks belong to
// the parent. The timer thread is rebuilt the same way (timer.cc).

namespace {

std::mutex& pools_mu() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

std::vector<Pool*>& live_pools() {
  static std::vector<Pool*>* const pools = new std::vector<Pool*>;
  return *pools;
}

void before_fork() {
  pools_mu().lock();  // no pool is created or destroyed while the process is copied
}

void after_fork_in_parent() {
  pools_mu().unlock();
}

void after_fork_in_child() {
  for (Pool* p : live_pools())
    p->rebuild_after_fork();
  detail::rebuild_timers_after_fork();
  pools_mu().unlock();  // taken by this thread in before_fork
}

}  // namespace

void detail::watch_fork() {
  static std::once_flag once;
  std::call_once(once,
                 [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
}

void Pool::rebuild_after_fork() {
  // Only the forking thread runs in the child: nothing else reads core_ now.
  auto* abandoned = new std::shared_ptr<detail::PoolCore>(std::move(core_));
  core_ = std::make_shared<detail::PoolCore>((*abandoned)->opts);
  core_->stopping.store((*abandoned)->stopping.load());
}

Pool::Pool(PoolOptions options) : core_(std::make_shared<detail::PoolCore>(std::move(options))) {
  detail::watch_fork();
  std::lock_guard lk(pools_mu());
  live_pools().push_back(this);
}

Pool::~Pool() {
  request_stop();
  wait_stopped(std::nullopt);
  std::lock_guard lk(pools_mu());
  auto& pools = live_pools();
  pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
}

void Pool::enqueue(std::shared_ptr<detail::TaskBase> task) {
  detail::PoolCore& c = *core_;
  std::unique_lock lk(c.mu);
  if (c.stopping) {
    lk.unlock();
    task->token().cancel();
    task->execute();  // destroys the closure unrun and wakes waiters
    return;
  }
  c.queue.push_back(std::move(task));
  c.queued.store(c.queue.size(), std::memory_order_relaxed);
  // A spinning thread takes one task without being woken.
  const bool wake = c.queue.size() > c.spinning;
  bool spawn = c.idle + c.spinning < c.queue.size() && c.threads < c.opts.max_threads;
  detail::PoolCore::SlotIt slot;
  if (spawn) {
    slot = c.slots.emplace(c.slots.end());
    ++c.threads;
    c.peak = std::max(c.peak, c.threads);
  }
  lk.unlock();
  if (wake) c.work_cv.notify_one();
  if (spawn) detail::start_thread(core_, slot);
}

void Pool::request_stop() {
  detail::PoolCore& c = *core_;
  std::vector<CancelToken> tokens;
  std::deque<std::shared_ptr<detail::TaskBase>> orphans;
  {
    std::lock_guard lk(c.mu);
    c.stopping = true;
    for (const auto& t : c.queue)
      tokens.push_back(t->token());
    for (const auto& s : c.slots) {
      if (s.current != nullptr) tokens.push_back(s.current->token());
    }
    // Without threads nobody would drain the queue.
    if (c.threads == 0) {
      orphans.swap(c.queue);
      c.queued.store(0, std::memory_order_relaxed);
    }
  }
  c.work_cv.notify_all();
  for (const CancelToken& t : tokens)
    t.cancel();
  for (const auto& t : orphans) {
    t->token().cancel();
    t->execute();
  }
}

bool Pool::wait_stopped(std::optional<std::chrono::steady_clock::time_point> deadline) {
  detail::PoolCore& c = *core_;
  std::unique_lock lk(c.mu);
  if (!deadline) {
    c.exit_cv.wait(lk, [&] { return c.threads == 0; });
    return true;
  }
  return c.exit_cv.wait_until(lk, *deadline, [&] { return c.threads == 0; });
}

bool Pool::shutdown(std::chrono::milliseconds grace) {
  request_stop();
  return wait_stopped(std::chrono::steady_clock::now() + grace);
}

PoolStats Pool::stats() const {
  std::lock_guard lk(core_->mu);
  return PoolStats{core_->threads, core_->idle, core_->queue.size(), core_->peak};
}

const PoolOptions& Pool::options() const {
  return core_->opts;
}

namespace {

std::atomic<Pool*> g_workers{nullptr};
std::atomic<Pool*> g_io{nullptr};
std::atomic<Pool*> g_feeders{nullptr};

void exit_hook() {
  shutdown_runtime(std::chrono::milliseconds(1000));
}

void register_exit_hook() {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(exit_hook); });
}

std::size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 4 : n;
}

}  // namespace

Pool& workers() {
  // Leaked on purpose: a late caller during exit finds a stopped pool, never a destroyed one.
  static Pool* const pool = [] {
    register_exit_hook();
    auto* p = new Pool(PoolOptions{"vantrel-body", 256, 0, std::chrono::seconds(10)});
    g_workers.store(p);
    return p;
  }();
  return *pool;
}

Pool& io() {
  static Pool* const pool = [] {
    register_exit_hook();
    auto* p = new Pool(PoolOptions{"vantrel-io", std::max<std::size_t>(64, 4 * hardware_threads()),
                                   0, std::chrono::seconds(10)});
    g_io.store(p);
    return p;
  }();
  return *pool;
}

Pool& feeders() {
  static Pool* const pool = [] {
    register_exit_hook();
    auto* p = new Pool(PoolOptions{"vantrel-feed", 256, 0, std::chrono::seconds(10)});
    g_feeders.store(p);
    return p;
  }();
  return *pool;
}

void shutdown_runtime(std::chrono::milliseconds grace) {
  auto deadline = std::chrono::steady_clock::now() + grace;
  Pool* w = g_workers.load();
  Pool* i = g_io.load();
  Pool* f = g_feeders.load();
  // Stop everything first, so cancelled bodies and their io work wind down together.
  if (w != nullptr) w->request_stop();
  if (i != nullptr) i->request_stop();
  if (f != nullptr) f->request_stop();
  detail::request_stop_timers();
  if (w != nullptr) w->wait_stopped(deadline);
  if (i != nullptr) i->wait_stopped(deadline);
  if (f != nullptr) f->wait_stopped(deadline);
  detail::wait_timers_stopped(deadline);
}

}  // namespace vantrel::rt
