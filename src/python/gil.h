// The interpreter lock as seen from threads the runtime owns, and the interpreter's exit.
//
// Pool threads (result delivery, dropping Python references held by a call) attach to the
// interpreter only through Attach. Once the interpreter begins to shut down, Attach refuses: the
// hook installed by watch_interpreter_exit runs among the interpreter's first exit steps (before
// it stops accepting threads), closes the gate and waits, with the lock released, for the threads
// already attached to finish. A refused caller drops its work and leaks its Python references
// rather than call into a finalising interpreter. Ref (py.h) leaks from then on too: a Python
// thread that takes the lock back while the interpreter finalises is ended by unwinding its stack
// without the lock, through whatever of our frames it was in.
//
// A thread that attaches for every call it finishes (the bridge's call threads, which may wait for
// the lock) asks to keep its thread state: made on its first attach and kept, detached, between
// attaches, it is deleted when the thread ends (under the gate, like any attach; leaked once the
// interpreter is exiting). Any other thread gets a fresh state per outermost attach.
//
// Release is the other direction: a thread holding the lock gives it up around a wait (a
// destructor that may join threads, a cancellation that runs callbacks).
#pragma once

#include "python/py.h"

namespace vantrel::py::gil {

// Installs the exit hook through the `atexit` module, once per process (each module does it when
// it is imported). Needs the lock. False with a Python error set when the hook cannot be
// registered.
bool watch_interpreter_exit();

// True once the interpreter has begun to exit (the gate is closed).
bool interpreter_exiting();

// Makes the calling thread keep its thread state between attaches until it ends (see above). Only
// for threads that may wait for the lock: the thread's end takes it. Cheap to call again.
void keep_thread_state();

// Attaches the calling thread to the interpreter (taking the lock; nesting is allowed) unless the
// interpreter is exiting. Check ok() before touching any Python object.
class Attach {
 public:
  Attach();
  ~Attach();
  Attach(const Attach&) = delete;
  Attach& operator=(const Attach&) = delete;
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  PyGILState_STATE state_{};
};

// Drops references from any thread: under an Attach, or leaked when the interpreter is exiting.
// Null pointers are skipped.
void drop(PyObject* a, PyObject* b = nullptr, PyObject* c = nullptr, PyObject* d = nullptr);

// Releases the lock held by the calling thread for its lifetime. Taking the lock back may end a
// Python thread while the interpreter finalises (pthread_exit unwinds the stack): the destructor
// lets that unwinding through instead of terminating the process.
class Release {
 public:
  Release() : saved_(PyEval_SaveThread()) {}
  ~Release() noexcept(false) { PyEval_RestoreThread(saved_); }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace vantrel::py::gil
