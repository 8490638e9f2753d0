#include "core/hole_budget.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/deferral.h"
#include "platform/runtime/wait.h"

namespace vantrel::engine {

namespace {

// A place in a pool's queue: granted when it reaches the head and fits.
struct Ticket {
  std::uint64_t bytes = 0;
  bool small = false;
  bool granted = false;
  bool taken = false;          // the grant became a Share
  std::function<void()> wake;  // a deferred call's resumption, once armed
  ~Ticket();
};

struct Pool {
  std::uint64_t in_use = 0;
  std::deque<Ticket*> queue;  // oldest first
};

struct State {
  std::mutex mu;
  std::condition_variable granted;
  Pool pools[2];  // large, small
  std::uint64_t peak = 0;
};

State& state() {
  static State* s = new State();  // never destroyed: shares may be given back during exit
  return *s;
}

Pool& pool_of(State& s, bool small) {
  return s.pools[small ? 1 : 0];
}

bool fits(const Pool& p, std::uint64_t bytes, bool small) {
  const std::uint64_t room = small ? HoleBudget::kSmallPool : HoleBudget::kBytes;
  return p.in_use == 0 || p.in_use + bytes <= room;
}

void count_locked(State& s, Pool& p, std::uint64_t bytes) {
  p.in_use += bytes;
  s.peak = std::max(s.peak, s.pools[0].in_use + s.pools[1].in_use);
}

// Grants the pool's queue from its head while the head fits (oldest first: a share never passes
// an older one of its pool). What deferred calls wait for is returned, to be run unlocked.
std::vector<std::function<void()>> grant_locked(State& s, Pool& p) {
  std::vector<std::function<void()>> wakes;
  bool any = false;
  while (!p.queue.empty() && fits(p, p.queue.front()->bytes, p.queue.front()->small)) {
    Ticket* t = p.queue.front();
    p.queue.pop_front();
    count_locked(s, p, t->bytes);
    t->granted = true;
    any = true;
    if (t->wake) wakes.push_back(std::move(t->wake));
  }
  if (any) s.granted.notify_all();
  return wakes;
}

void run(std::vector<std::function<void()>> wakes) {
  for (auto& w : wakes)
    w();
}

void give_back(std::uint64_t bytes, bool small) {
  if (bytes == 0) return;
  State& s = state();
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(s.mu);
    Pool& p = pool_of(s, small);
    p.in_use -= bytes;
    wakes = grant_locked(s, p);
  }
  run(std::move(wakes));
}

// Leaves the queue (or gives back a grant never taken); under the lock.
std::vector<std::function<void()>> leave_locked(State& s, Ticket& t) {
  Pool& p = pool_of(s, t.small);
  if (t.granted) {
    if (t.taken) return {};
    t.taken = true;
    p.in_use -= t.bytes;
  } else {
    p.queue.erase(std::remove(p.queue.begin(), p.queue.end(), &t), p.queue.end());
  }
  // Its leaving may let the ones behind it through.
  return grant_locked(s, p);
}

Ticket::~Ticket() {
  State& s = state();
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(s.mu);
    wakes = leave_locked(s, *this);
  }
  run(std::move(wakes));
}

// The key under which a deferred call keeps its ticket.
const int kDeferralKey = 0;

}  // namespace

HoleBudget::Share& HoleBudget::Share::operator=(Share&& o) noexcept {
  if (this != &o) {
    give_back(bytes_, small_);
    bytes_ = o.bytes_;
    small_ = o.small_;
    o.bytes_ = 0;
  }
  return *this;
}

HoleBudget::Share::~Share() {
  give_back(bytes_, small_);
}

Result<HoleBudget::Share> HoleBudget::take(std::uint64_t entries, std::uint64_t added) {
  if (entries == 0) return Share();
  const std::uint64_t bytes = entries * kBytesPerEntry;
  // A call adding a long hole is large; so is one holding more than the small pool, whatever it
  // adds (an edit of a huge sparse body), lest it make every other edit wait behind it.
  const bool small = std::min(added, entries) * kBytesPerEntry <= kSmall && bytes <= kSmallPool;
  State& s = state();
  rt::Deferral* deferral = rt::Deferral::current();

  // A call run again after it was deferred: the grant it waited for is its share, when it asks
  // for the same pool and no more (what is over is given back); else it queues again.
  if (deferral != nullptr) {
    if (auto kept = std::static_pointer_cast<Ticket>(deferral->held(&kDeferralKey))) {
      deferral->release(&kDeferralKey);
      std::vector<std::function<void()>> wakes;
      std::optional<Share> share;
      {
        std::lock_guard lock(s.mu);
        if (kept->granted && !kept->taken && kept->small == small && kept->bytes >= bytes) {
          kept->taken = true;
          Pool& p = pool_of(s, small);
          p.in_use -= kept->bytes - bytes;
          wakes = grant_locked(s, p);
          share.emplace(bytes, small);
        }
      }
      run(std::move(wakes));
      if (share) return std::move(*share);
      // kept goes here: a grant not taken is given back.
    }
  }

  std::unique_lock lock(s.mu);
  Pool& p = pool_of(s, small);
  if (p.queue.empty() && fits(p, bytes, small)) {
    count_locked(s, p, bytes);
    return Share(bytes, small);
  }
  if (deferral != nullptr) {
    // Waits without a thread: the call is run again once its ticket is granted.
    auto ticket = std::make_shared<Ticket>();
    ticket->bytes = bytes;
    ticket->small = small;
    p.queue.push_back(ticket.get());
    std::weak_ptr<Ticket> weak = ticket;
    lock.unlock();
    deferral->defer(&kDeferralKey, ticket, [weak](rt::Deferral::Resume resume) {
      auto t = weak.lock();
      if (!t) return;
      State& st = state();
      {
        std::lock_guard lk(st.mu);
        if (!t->granted) {
          t->wake = std::move(resume);
          return;
        }
      }
      resume();
    });
    return VantrelError::cancelled();
  }
  Ticket mine;
  mine.bytes = bytes;
  mine.small = small;
  p.queue.push_back(&mine);
  if (!rt::wait(lock, s.granted, rt::CancelToken::current(), [&] { return mine.granted; })) {
    // Destroying mine (below, unlocked) takes it out of the queue.
    lock.unlock();
    return VantrelError::cancelled();
  }
  mine.taken = true;
  lock.unlock();
  return Share(bytes, small);
}

std::uint64_t HoleBudget::in_use() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.pools[0].in_use + s.pools[1].in_use;
}

std::size_t HoleBudget::waiting() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.pools[0].queue.size() + s.pools[1].queue.size();
}

std::uint64_t HoleBudget::peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.peak;
}

void HoleBudget::reset_peak() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.peak = s.pools[0].in_use + s.pools[1].in_use;
}

}  // namespace vantrel::engine
