// The Python C API as this module uses it: the stable ABI of CPython 3.11 (Py_LIMITED_API is set
// by the build), and Ref, an owned reference.
//
// A Ref is touched only by a thread that holds the interpreter lock; code that may drop Python
// references without the lock (pool threads) goes through gil.h instead.
#pragma once

#ifndef Py_LIMITED_API
#error "the Python layer is built against the stable ABI: Py_LIMITED_API must be set"
#endif
#include <Python.h>

#include <utility>

namespace vantrel::py {

namespace gil {
// True once the interpreter has begun to exit (gil.h).
bool interpreter_exiting();
}  // namespace gil

// The string text, interned once per process and kept in slot (for names and keys used on every
// call). Null with an error set when it cannot be made. Called with the interpreter lock held.
inline PyObject* interned(PyObject*& slot, const char* text) {
  if (slot == nullptr) slot = PyUnicode_InternFromString(text);
  return slot;
}

class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (null allowed: an empty Ref).
  static Ref steal(PyObject* o) { return Ref(o); }
  // Adds a reference to a borrowed object.
  static Ref borrow(PyObject* o) {
    Py_XINCREF(o);
    return Ref(o);
  }

  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      drop(p_);
      p_ = std::exchange(other.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { drop(p_); }

  PyObject* get() const { return p_; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* o) : p_(o) {}
  // Once the interpreter exits, a Python thread that takes the lock back is ended by unwinding
  // its stack, after the lock was dropped: the Refs on that stack are destroyed without the lock.
  // From then on references are leaked, never released.
  static void drop(PyObject* o) {
    if (o != nullptr && !gil::interpreter_exiting()) Py_DECREF(o);
  }
  PyObject* p_ = nullptr;
};

}  // namespace vantrel::py
