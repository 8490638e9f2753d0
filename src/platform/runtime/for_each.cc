#include "platform/runtime/for_each.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace vantrel::rt {

namespace {

// Shared with the helpers, which may start (and find nothing left) after the caller returned.
struct Loop {
  Loop(std::size_t count, const std::function<void(std::size_t)>* body) : n(count), task(body) {}

  // Claims and runs indices until none is left. task is dereferenced only after a successful
  // claim, and the caller is still waiting then.
  void drain() noexcept {
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= n) return;
      (*task)(i);
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == n) {
        std::lock_guard lock(mu);
        cv.notify_all();
      }
    }
  }

  const std::size_t n;
  const std::function<void(std::size_t)>* const task;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mu;
  std::condition_variable cv;
};

}  // namespace

void for_each_index(Pool& pool, std::size_t n, std::size_t helpers,
                    const std::function<void(std::size_t)>& task) {
  if (n == 0) return;
  auto loop = std::make_shared<Loop>(n, &task);
  helpers = std::min(helpers, n - 1);
  for (std::size_t k = 0; k < helpers; ++k)
    pool.submit([loop] { loop->drain(); });
  loop->drain();
  std::unique_lock lock(loop->mu);
  loop->cv.wait(lock, [&] { return loop->done.load(std::memory_order_acquire) == n; });
}

}  // namespace vantrel::rt
