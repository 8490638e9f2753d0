#include "python/bridge.h"

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

#include "platform/runtime/cancel.h"
#include "platform/runtime/pool.h"
#include "python/gil.h"

namespace vantrel::py::bridge {

namespace {

// Awaited bodies run here rather than on the runtime's workers, and each thread delivers its own
// body's result: a thread of this pool may wait for the interpreter lock (no runtime work ever
// waits for it), so a result reaches the loop without a hand-over to another thread. The cap is
// the workers' own. A thread that has delivered polls briefly for the next call: a caller
// awaiting calls one after another submits the next within about the time the loop takes to
// wake, and waking a sleeping thread would cost as much again.
rt::Pool& call_pool() {
  static rt::Pool* const pool = new rt::Pool(rt::PoolOptions{
      "vantrel-call", 256, 0, std::chrono::seconds(10), std::chrono::microseconds(500)});
  return *pool;
}

// A Python function, looked up once per process and kept (null with an error set on failure).
PyObject* cached_function(PyObject*& slot, const char* module, const char* name) {
  if (slot == nullptr) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    if (!m) return nullptr;
    slot = PyObject_GetAttrString(m.get(), name);
  }
  return slot;
}

// Address space held back for delivering an out-of-memory failure. A body that ran the process
// out of memory may leave what it used in place (a co-editing document keeps what it integrated
// before the failure), and then the few objects that completing its future needs cannot be had:
// the caller would wait for ever. The reservation maps no memory, only addresses, so it costs
// nothing until a cap on the address space makes it count.
constexpr std::size_t kReserveBytes = std::size_t{32} << 20;
std::atomic<bool> g_out_of_memory{false};
std::mutex g_reserve_mu;
void* g_reserve = nullptr;

void hold_reserve() {
  std::lock_guard lk(g_reserve_mu);
  if (g_reserve != nullptr) return;
  void* p =
      ::mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p != MAP_FAILED) g_reserve = p;
}

void release_reserve() {
  std::lock_guard lk(g_reserve_mu);
  if (g_reserve == nullptr) return;
  ::munmap(g_reserve, kReserveBytes);
  g_reserve = nullptr;
}

// Method and keyword names, interned once (see interned).
PyObject* g_cancelled_name = nullptr;
PyObject* g_create_future_name = nullptr;
PyObject* g_add_done_callback_name = nullptr;
PyObject* g_set_result_name = nullptr;
PyObject* g_set_exception_name = nullptr;
PyObject* g_call_soon_threadsafe_name = nullptr;
PyObject* g_context_name = nullptr;

// future.cancelled() (new reference), or null with an error set.
PyObject* call_cancelled(PyObject* future) {
  PyObject* name = interned(g_cancelled_name, "cancelled");
  return name == nullptr ? nullptr : PyObject_CallMethodObjArgs(future, name, nullptr);
}

PyObject* g_loop_name = nullptr;
PyObject* g_on_cancel_name = nullptr;
PyObject* g_body_future_class = nullptr;

// The class of the futures spawn() returns: an asyncio future whose cancel() cancels the body
// before it returns. A done-callback alone runs a loop pass later, after a caller that cancelled
// the future itself has already seen it cancelled (awaiting a cancelled future raises at once),
// so what the body releases on cancellation (a server's address) would still be held then.
//
// A task cancelled after the future's result was set but before the task woke (a time-out that
// fires in that loop pass) takes the cancellation instead of the result: the result is lost to
// it as if the call had been cancelled, so the body's token is cancelled then too (a body that
// keeps what it handed over gives it back). Such a task cancels the future first, which cannot
// take any more; the future notes that, and its done-callback (which runs before the task wakes)
// looks for a task awaiting it that is about to take a cancellation.
constexpr const char* kBodyFutureSource = R"(
import asyncio

class Future(asyncio.Future):
    __slots__ = ("_vantrel_on_cancel", "_vantrel_settled", "_vantrel_doubt")

    def cancel(self, *args, **kwargs):
        if self.done() and not getattr(self, "_vantrel_settled", False):
            self._vantrel_doubt = True
        cancelled = super().cancel(*args, **kwargs)
        if cancelled:
            self._vantrel_on_cancel(self)
        return cancelled

    def _vantrel_lost(self):
        if not getattr(self, "_vantrel_doubt", False):
            return False
        for task in asyncio.all_tasks(self.get_loop()):
            if getattr(task, "_fut_waiter", None) is self and getattr(task, "_must_cancel", False):
                return True
        return False
)";

PyObject* body_future_class() {
  if (g_body_future_class != nullptr) return g_body_future_class;
  Ref globals = Ref::steal(PyDict_New());
  Ref module_name = Ref::steal(PyUnicode_FromString("vantrel._vantrel"));
  if (!globals || !module_name) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0 ||
      PyDict_SetItemString(globals.get(), "__name__", module_name.get()) != 0) {
    return nullptr;
  }
  Ref code = Ref::steal(Py_CompileString(kBodyFutureSource, "<vantrel bridge>", Py_file_input));
  if (!code) return nullptr;
  Ref ran = Ref::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!ran) return nullptr;
  PyObject* cls = PyDict_GetItemString(globals.get(), "Future");  // borrowed
  if (cls == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "the bridge's future class was not defined");
    return nullptr;
  }
  Py_INCREF(cls);
  g_body_future_class = cls;
  return cls;
}

PyObject* g_base_event_loop = nullptr;

// A future on loop: of body_future_class() where the loop makes asyncio's own futures (what
// BaseEventLoop.create_future makes, with cancel() overridden), else what the loop's own
// create_future makes (a loop with futures of its own keeps them; cancellation then reaches the
// body through the done-callback only).
Ref new_future(PyObject* loop) {
  PyObject* base = cached_function(g_base_event_loop, "asyncio", "BaseEventLoop");
  if (base == nullptr) return Ref();
  PyObject* create_future = interned(g_create_future_name, "create_future");
  if (create_future == nullptr) return Ref();
  Ref base_method = Ref::steal(PyObject_GetAttr(base, create_future));
  Ref own_method =
      Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(loop)), create_future));
  if (!base_method || !own_method) return Ref();
  if (base_method.get() != own_method.get()) {
    return Ref::steal(PyObject_CallMethodObjArgs(loop, create_future, nullptr));
  }
  PyObject* future_class = body_future_class();
  PyObject* loop_name = interned(g_loop_name, "loop");
  if (future_class == nullptr || loop_name == nullptr) return Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  Ref no_args = Ref::steal(PyTuple_New(0));
  if (!kwargs || !no_args || PyDict_SetItem(kwargs.get(), loop_name, loop) != 0) return Ref();
  return Ref::steal(PyObject_Call(future_class, no_args.get(), kwargs.get()));
}

PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_completer = nullptr;

// The done-callback's capsule: the token of the body to cancel, and what the body asked to run
// once its result reached the future and no task awaiting it gave it up.
constexpr const char* kTokenCapsule = "vantrel.cancel_token";

struct CallState {
  rt::CancelToken token;
  std::mutex mu;
  std::function<void()> delivered;
};

// The state of the call whose body runs on this thread, if any.
thread_local CallState* t_call = nullptr;

void free_token(PyObject* capsule) {
  delete static_cast<CallState*>(PyCapsule_GetPointer(capsule, kTokenCapsule));
}

PyObject* g_settled_name = nullptr;
PyObject* g_lost_name = nullptr;

// On a future of body_future_class(), once its result is set: notes that its done-callbacks ran,
// and whether a task awaiting it was cancelled in between (Py_True), new reference.
PyObject* settle(PyObject* future) {
  PyObject* settled = interned(g_settled_name, "_vantrel_settled");
  PyObject* lost = interned(g_lost_name, "_vantrel_lost");
  if (settled == nullptr || lost == nullptr) return nullptr;
  if (PyObject_SetAttr(future, settled, Py_True) != 0) return nullptr;
  return PyObject_CallMethodObjArgs(future, lost, nullptr);
}

// future.add_done_callback target: a cancelled future cancels its body, and so does one whose
// result a task awaiting it will not take.
PyObject* on_done(PyObject* capsule, PyObject* future) {
  Ref cancelled = Ref::steal(call_cancelled(future));
  if (!cancelled) return nullptr;
  if (cancelled.get() != Py_True &&
      Py_TYPE(future) == reinterpret_cast<PyTypeObject*>(g_body_future_class)) {
    cancelled = Ref::steal(settle(future));
    if (!cancelled) return nullptr;
  }
  auto* call = static_cast<CallState*>(PyCapsule_GetPointer(capsule, kTokenCapsule));
  if (call == nullptr) return nullptr;
  if (cancelled.get() == Py_True) {
    // Cancel callbacks may wait (for a callback running on another thread): not under the lock.
    gil::Release unlocked;
    call->token.cancel();
  } else {
    // The result reached the future and a task awaiting it takes it: the body's note, if any.
    std::function<void()> delivered;
    {
      std::lock_guard lock(call->mu);
      delivered = std::move(call->delivered);
    }
    if (delivered) {
      gil::Release unlocked;
      delivered();
    }
  }
  Py_RETURN_NONE;
}
PyMethodDef kOnDone = {"_vantrel_cancel_body", on_done, METH_O, nullptr};

// Runs on the loop thread: (future, setter, value). Sets the result unless the future was
// cancelled since the delivery thread looked.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "completer takes 3 arguments");
    return nullptr;
  }
  Ref cancelled = Ref::steal(call_cancelled(args[0]));
  if (!cancelled) return nullptr;
  if (cancelled.get() != Py_True) {
    Ref r = Ref::steal(PyObject_CallFunctionObjArgs(args[1], args[2], nullptr));
    if (!r) return nullptr;
  }
  Py_RETURN_NONE;
}
PyMethodDef kComplete = {"_vantrel_complete",
                         reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete)),
                         METH_FASTCALL, nullptr};

// The exception pending in the error indicator, as an object (new reference).
PyObject* take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb != nullptr && value != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return value;
}

// One call in flight: the body and the Python objects its delivery needs. The Python references
// are owned here and released under the lock (or leaked at interpreter exit).
class Call {
 public:
  // capsule: the done-callback's, kept while the body runs (the body may reach its state).
  Call(PyObject* loop, PyObject* future, PyObject* context, PyObject* capsule,
       std::unique_ptr<Work> work)
      : loop_(loop),
        future_(future),
        context_(context),
        capsule_(capsule),
        work_(std::move(work)) {}
  ~Call() {
    // Anything not yet released is dropped from whatever thread ends the call.
    gil::drop(loop_, future_, context_, capsule_);
    work_.reset();
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  void run() { work_->run(); }

  // On the thread that ran the body, which may wait for the lock.
  void deliver() {
    const bool out_of_memory = g_out_of_memory.exchange(false);
    if (out_of_memory) release_reserve();
    {
      gil::Attach attach;
      if (!attach.ok()) {
        loop_ = future_ = context_ = capsule_ = nullptr;  // the interpreter is exiting: leak
        return;
      }
      try {
        deliver_attached();
      } catch (...) {
        PyErr_Clear();  // bad_alloc while delivering: the future stays pending
      }
      Py_CLEAR(loop_);
      Py_CLEAR(future_);
      Py_CLEAR(context_);
      Py_CLEAR(capsule_);
    }
    work_.reset();  // a result nobody took is dropped without the lock
    if (out_of_memory) hold_reserve();
  }

 private:
  void deliver_attached() {
    Ref cancelled = Ref::steal(call_cancelled(future_));
    if (!cancelled) {
      PyErr_Print();
      return;
    }
    if (cancelled.get() == Py_True) return;
    PyObject* value = work_->result();
    PyObject** setter_slot = &g_set_result_name;
    const char* setter_name = "set_result";
    if (value == nullptr) {
      value = take_exception();
      setter_slot = &g_set_exception_name;
      setter_name = "set_exception";
      if (value == nullptr) return;
    }
    Ref v = Ref::steal(value);
    PyObject* setter_key = interned(*setter_slot, setter_name);
    Ref setter = Ref::steal(setter_key ? PyObject_GetAttr(future_, setter_key) : nullptr);
    PyObject* schedule_key = interned(g_call_soon_threadsafe_name, "call_soon_threadsafe");
    Ref schedule =
        Ref::steal(setter && schedule_key ? PyObject_GetAttr(loop_, schedule_key) : nullptr);
    Ref args =
        Ref::steal(setter && schedule ? PyTuple_Pack(4, g_completer, future_, setter.get(), v.get())
                                      : nullptr);
    Ref kwargs = Ref::steal(args ? PyDict_New() : nullptr);
    PyObject* context_key = kwargs ? interned(g_context_name, "context") : nullptr;
    if (context_key == nullptr || PyDict_SetItem(kwargs.get(), context_key, context_) != 0) {
      PyErr_Print();
      return;
    }
    Ref r = Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get()));
    if (!r) PyErr_Print();  // e.g. the loop is closed: reported, then dropped
  }

  PyObject* loop_;
  PyObject* future_;
  PyObject* context_;
  PyObject* capsule_;
  std::unique_ptr<Work> work_;
};

}  // namespace

bool on_delivered(std::function<void()> fn) {
  CallState* call = t_call;
  if (call == nullptr) return false;
  std::lock_guard lock(call->mu);
  call->delivered = std::move(fn);
  return true;
}

void note_out_of_memory() noexcept {
  g_out_of_memory.store(true);
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    const char* what = x.what();
    return what != nullptr && *what != '\0' ? what : "unknown error";
  } catch (...) {
    return "unknown error";
  }
}

PyObject* raise_internal(std::string_view text) {
  PyObject* cls = internal_error_class();
  if (cls == nullptr) return nullptr;
  std::string message(kInternalErrorPrefix);
  message.append(text.empty() ? std::string_view("unknown error") : text);
  return raise(PyError{internal_error_class, std::move(message)});
}

PyObject* spawn(std::unique_ptr<Work> work) {
  PyObject* get_running_loop = cached_function(g_get_running_loop, "asyncio", "get_running_loop");
  PyObject* copy_context = cached_function(g_copy_context, "contextvars", "copy_context");
  if (get_running_loop == nullptr || copy_context == nullptr) return nullptr;
  if (g_completer == nullptr) {
    g_completer = PyCFunction_NewEx(&kComplete, nullptr, nullptr);
    if (g_completer == nullptr) return nullptr;
  }

  Ref loop = Ref::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;  // asyncio's RuntimeError: nothing has started
  Ref context = Ref::steal(PyObject_CallNoArgs(copy_context));
  if (!context) return nullptr;
  Ref future = new_future(loop.get());
  if (!future) return nullptr;

  auto* state = new CallState();
  const rt::CancelToken token = state->token;
  Ref capsule = Ref::steal(PyCapsule_New(state, kTokenCapsule, free_token));
  if (!capsule) {
    delete state;
    return nullptr;
  }
  Ref callback = Ref::steal(PyCFunction_NewEx(&kOnDone, capsule.get(), nullptr));
  if (!callback) return nullptr;
  PyObject* add_done_callback = interned(g_add_done_callback_name, "add_done_callback");
  if (add_done_callback == nullptr) return nullptr;
  Ref added = Ref::steal(
      PyObject_CallMethodObjArgs(future.get(), add_done_callback, callback.get(), nullptr));
  if (!added) return nullptr;
  if (Py_TYPE(future.get()) == reinterpret_cast<PyTypeObject*>(g_body_future_class)) {
    PyObject* on_cancel_name = interned(g_on_cancel_name, "_vantrel_on_cancel");
    if (on_cancel_name == nullptr ||
        PyObject_SetAttr(future.get(), on_cancel_name, callback.get()) != 0) {
      return nullptr;
    }
  }
  if (!gil::watch_interpreter_exit()) return nullptr;
  hold_reserve();

  // The body may ask for a note once its result is delivered (on_delivered): the call keeps the
  // capsule, and the state in it, until then.
  auto call =
      std::make_shared<Call>(loop.release(), Ref::borrow(future.get()).release(), context.release(),
                             Ref::borrow(capsule.get()).release(), std::move(work));
  call_pool().submit(
      [call = std::move(call), state]() mutable {
        gil::keep_thread_state();
        t_call = state;
        call->run();
        t_call = nullptr;
        call->deliver();
      },
      token);
  return future.release();
}

}  // namespace vantrel::py::bridge
