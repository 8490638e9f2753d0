// The asyncio bridge: how a method hands its body to the runtime and returns an asyncio future.
//
// spawn() runs under the interpreter lock, on the caller's thread. It takes the running event loop
// (asyncio's RuntimeError when there is none, and then nothing starts) and a copy of the caller's
// contextvars context, creates a future on that loop whose cancel() cancels the body's CancelToken
// before it returns (so what the body releases on cancellation is released before the caller can
// see the future cancelled; on a loop with a future type of its own, a done-callback does it a
// loop pass later; a task that awaits the future and is cancelled after its result is set, before
// it wakes, cancels the token too, as that result is lost to it), submits the body under that token
// to the bridge's own pool of call threads, and returns the future.
//
// The body runs without the lock. When it ends, the same thread (call threads may wait for the
// lock; the runtime's workers never do) attaches to the interpreter, drops the result if the
// future was cancelled, else converts it and schedules the future's set_result or set_exception on
// the loop with call_soon_threadsafe and the copied context; that callback checks `cancelled`
// again before setting. A failure to deliver (a closed loop) is printed as Python prints errors.
// A C++ exception escaping a body completes the future with InternalError (errors.h): a defect,
// never an expected failure; std::bad_alloc becomes the TooLarge error.
//
// Python objects held by a call are released only under the lock; once the interpreter exits
// (gil.h) they are leaked and nothing is delivered.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "python/convert.h"
#include "python/errors.h"
#include "python/py.h"

namespace vantrel::py::bridge {

// One body and its result.
class Work {
 public:
  virtual ~Work() = default;
  // Runs the body on a worker thread, without the lock. Never throws.
  virtual void run() noexcept = 0;
  // Under the lock, after run(): the result (new reference), or null with the exception set as
  // Python's error indicator.
  virtual PyObject* result() = 0;
};

// Starts work and returns its future (new reference), or null with a Python error set (no running
// loop: nothing was started).
PyObject* spawn(std::unique_ptr<Work> work);

// From a body run by spawn(): fn runs (once, on the loop's thread, without the lock) when the
// body's result has been set on its future and no task awaiting the future gave it up; never when
// the call is cancelled (its token is then). False, and fn dropped, on any other thread.
bool on_delivered(std::function<void()> fn);

// The text of a C++ exception escaping a body ("unknown error" when it carries none).
std::string describe_exception(std::exception_ptr e);

// Tells the delivery that a body ran out of memory: the address space held back for that moment
// is handed back before its result is delivered (see bridge.cc).
void note_out_of_memory() noexcept;
// Sets InternalError with its fixed prefix and the text; returns null.
PyObject* raise_internal(std::string_view text);

// ---- Body results --------------------------------------------------------------------------

// The value type a body returns: void, T, Result<T> or PyResult<T> (void results are Unit).
template <class R>
struct OutcomeOf {
  using type = R;
};
template <>
struct OutcomeOf<void> {
  using type = Unit;
};
template <class T>
struct OutcomeOf<Result<T>> {
  using type = T;
};
template <>
struct OutcomeOf<Result<void>> {
  using type = Unit;
};
template <class T>
struct OutcomeOf<PyResult<T>> {
  using type = T;
};

// Calls f with the tuple's elements and returns its result as a PyResult. std::bad_alloc becomes
// TooLarge; other exceptions pass on to the caller.
template <class F, class Tuple>
auto invoke_body(F& f, Tuple&& args) {
  using R = decltype(std::apply(f, std::forward<Tuple>(args)));
  using V = typename OutcomeOf<R>::type;
  try {
    if constexpr (std::is_void_v<R>) {
      std::apply(f, std::forward<Tuple>(args));
      return PyResult<V>(Unit{});
    } else if constexpr (std::is_same_v<R, Result<void>>) {
      Result<void> r = std::apply(f, std::forward<Tuple>(args));
      if (!r.ok()) return PyResult<V>(r.error());
      return PyResult<V>(Unit{});
    } else {
      return PyResult<V>(std::apply(f, std::forward<Tuple>(args)));
    }
  } catch (const std::bad_alloc&) {
    note_out_of_memory();
    return PyResult<V>(VantrelError::TooLarge("not enough memory for this operation"));
  }
}

// Converts a finished result: the value as a new reference, or null with the error raised.
template <class V>
PyObject* finish(PyResult<V>&& r) {
  if (!r.ok()) return raise(r.error());
  return to_py(std::move(r.value()));
}

// A body with its converted arguments (the self value first, for methods).
template <class F, class Tuple>
class BodyWork final : public Work {
  using V =
      typename OutcomeOf<decltype(std::apply(std::declval<F&>(), std::declval<Tuple>()))>::type;

 public:
  BodyWork(F f, Tuple args) : f_(std::move(f)), args_(std::in_place, std::move(args)) {}

  void run() noexcept override {
    try {
      out_.emplace(invoke_body(f_, std::move(*args_)));
    } catch (...) {
      panic_ = describe_exception(std::current_exception());
    }
    args_.reset();  // the arguments go here, without the lock
  }

  PyObject* result() override {
    if (!out_) return raise_internal(panic_);
    return finish(std::move(*out_));
  }

 private:
  F f_;
  std::optional<Tuple> args_;
  std::optional<PyResult<V>> out_;
  std::string panic_;
};

template <class F, class Tuple>
std::unique_ptr<Work> make_work(F f, Tuple args) {
  return std::make_unique<BodyWork<F, Tuple>>(std::move(f), std::move(args));
}

}  // namespace vantrel::py::bridge
