#include "python/gil.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace vantrel::py::gil {

namespace {

// The gate. Process-wide: the interpreter it guards is the process's one main interpreter.
struct Gate {
  std::mutex mu;
  std::condition_variable idle;
  bool closed = false;  // guarded by mu
  int attached = 0;
  // A copy of closed that every Ref destructor reads: no lock on that path.
  std::atomic<bool> exiting{false};
};

std::atomic<Gate*>& gate_slot() {
  static std::atomic<Gate*> slot{new Gate};  // leaked: pool threads may use it during process exit
  return slot;
}

Gate& gate() {
  return *gate_slot().load(std::memory_order_acquire);
}

// In a forked child, on its only thread: the copy may count threads that are not here (attached,
// or holding the gate's mutex), and the exit hook would wait for them for ever. A fresh gate,
// same open or closed state; the copy is leaked.
void renew_gate_after_fork() {
  Gate* old = &gate();
  auto* fresh = new Gate;
  fresh->closed = old->closed;
  fresh->exiting.store(old->exiting.load(std::memory_order_relaxed), std::memory_order_relaxed);
  gate_slot().store(fresh, std::memory_order_release);
}

// Whether this thread keeps its thread state, and whether it made one that it holds. The state is
// held by one count of the interpreter's own nesting counter for the thread, taken on the first
// attach; every later attach only takes the lock on that state and gives it back, so no state is
// made and deleted (with its frame stack mapped and unmapped) per call.
struct KeptState {
  bool wanted = false;
  bool held = false;
  KeptState() = default;
  KeptState(const KeptState&) = delete;
  KeptState& operator=(const KeptState&) = delete;
  ~KeptState();
};
thread_local KeptState t_kept;

KeptState::~KeptState() {
  if (!held) return;
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (g.closed) return;  // the interpreter is exiting (or gone): leak the state, touch nothing
    ++g.attached;
  }
  const PyGILState_STATE state = PyGILState_Ensure();
  PyGILState_Release(PyGILState_LOCKED);  // the count kept since the first attach
  PyGILState_Release(state);              // the last one: the state is deleted, the lock freed
  {
    std::lock_guard lk(g.mu);
    --g.attached;
  }
  g.idle.notify_all();
}

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    g.closed = true;
    g.exiting.store(true, std::memory_order_release);
  }
  {
    // Threads already attached need the lock to finish; let them have it.
    Release unlocked;
    std::unique_lock lk(g.mu);
    g.idle.wait(lk, [&] { return g.attached == 0; });
  }
  Py_RETURN_NONE;
}

PyMethodDef kExitHook = {"_vantrel_interpreter_exit", on_interpreter_exit, METH_NOARGS,
                         "Stops result delivery before the interpreter finalises."};

}  // namespace

bool watch_interpreter_exit() {
  static bool installed = false;  // guarded by the interpreter lock
  if (installed) return true;
  Ref atexit = Ref::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return false;
  Ref hook = Ref::steal(PyCFunction_NewEx(&kExitHook, nullptr, nullptr));
  if (!hook) return false;
  Ref r = Ref::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!r) return false;
  ::pthread_atfork(nullptr, nullptr, renew_gate_after_fork);
  installed = true;
  return true;
}

void keep_thread_state() {
  t_kept.wanted = true;
}

bool interpreter_exiting() {
  return gate().exiting.load(std::memory_order_acquire);
}

Attach::Attach() {
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    if (g.closed) return;
    ++g.attached;
  }
  const bool make_kept =
      t_kept.wanted && !t_kept.held && PyGILState_GetThisThreadState() == nullptr;
  state_ = PyGILState_Ensure();
  if (make_kept) {
    PyGILState_Ensure();  // the count that keeps the new state when this attach ends
    t_kept.held = true;
  }
  ok_ = true;
}

Attach::~Attach() {
  if (!ok_) return;
  PyGILState_Release(state_);
  Gate& g = gate();
  {
    std::lock_guard lk(g.mu);
    --g.attached;
  }
  g.idle.notify_all();
}

void drop(PyObject* a, PyObject* b, PyObject* c, PyObject* d) {
  if (a == nullptr && b == nullptr && c == nullptr && d == nullptr) return;
  Attach attach;
  if (!attach.ok()) return;  // the interpreter is exiting: leak rather than touch it
  Py_XDECREF(a);
  Py_XDECREF(b);
  Py_XDECREF(c);
  Py_XDECREF(d);
}

}  // namespace vantrel::py::gil
