// Deferral: lets a call put aside by its runner instead of holding a thread while it waits.
//
// A runner with a fixed set of threads (the network file server) installs a Deferral around each
// run of a call (Scope). Code that knows the call may be run again from its start with nothing
// lost (nothing it did so far is harmed by doing it again) says so with an Allow. A wait inside it
// that would block (a wait for memory a queue hands out) may then defer the call instead: it asks
// defer() with a key of its own and what it keeps for the call (a place in its queue), and fails
// the call's current run (the runner drops that run's answer). Once the run has unwound, the runner
// calls arm() with a function that runs the call again (queued behind the runner's other calls);
// the waiter calls it once what the call waits for is ready, and the next run finds what the
// waiter kept under its key (held()). What is kept lives as long as the Deferral: a call the
// runner drops (its connection or the runner gone) gives it up.
//
// Threads: a Deferral belongs to one call, run by one thread at a time; current() and Allow are
// the calling thread's. arm() may call its function at once, on the runner's thread.
#pragma once

#include <functional>
#include <memory>

namespace vantrel::rt {

class Deferral {
 public:
  using Resume = std::function<void()>;
  using Arm = std::function<void(Resume)>;

  // Installs d as the current thread's call for the scope's lifetime.
  class Scope {
   public:
    explicit Scope(Deferral* d);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Deferral* outer_;
    int outer_allowed_;
  };

  // While one lives (on the call's thread), a wait may defer the call.
  class Allow {
   public:
    Allow();
    ~Allow();
    Allow(const Allow&) = delete;
    Allow& operator=(const Allow&) = delete;
  };

  // The call running on this thread when a wait in it may defer it now, else null.
  static Deferral* current();

  // What a waiter kept for this call under key, from the run that deferred it; null if none.
  std::shared_ptr<void> held(const void* key) const;
  // Drops what is kept under key (the waiter took it up).
  void release(const void* key);

  // Defers the call: keeps what the waiter gives under key, and arm for the runner.
  void defer(const void* key, std::shared_ptr<void> kept, Arm arm);

  // For the runner, after a run: whether the run was deferred (then its answer is dropped, and
  // arm() must follow), cleared for the next run.
  bool take_deferred();
  // For the runner: hands resume to the waiter that deferred the last run.
  void arm(Resume resume);

 private:
  const void* key_ = nullptr;
  std::shared_ptr<void> kept_;
  Arm arm_;
  bool deferred_ = false;
};

}  // namespace vantrel::rt
