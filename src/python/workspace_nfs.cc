// Workspace.serve_nfs: serves the workspace over NFSv3 on one TCP address until the caller stops
// it. The serving loop runs as the body of the returned future, on a runtime worker; the optional
// shutdown awaitable is turned into an asyncio future at call time, and its completion raises the
// loop's stop signal from the event loop's thread.
#include <memory>
#include <string>
#include <system_error>

#include "nfs/nfs_server.h"
#include "python/gil.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

// The shutdown awaitable as an asyncio future (held until the body ends) and the stop signal its
// completion raises. Without one (None) only the signal exists.
struct ShutdownWatch {
  struct Held {
    PyObject* future = nullptr;
    ~Held() { gil::drop(future); }  // any thread: under an attach, or leaked at exit
  };
  std::shared_ptr<nfs::StopSignal> stop = std::make_shared<nfs::StopSignal>();
  std::shared_ptr<Held> held;
};

// The capsule of the done-callback owns a reference to the stop signal.
constexpr const char* kCapsuleName = "vantrel.nfs.stop";

void free_capsule(PyObject* capsule) {
  delete static_cast<std::shared_ptr<nfs::StopSignal>*>(
      PyCapsule_GetPointer(capsule, kCapsuleName));
}

// fut.add_done_callback target: any completion (value, exception, cancellation) is the signal.
PyObject* on_shutdown_done(PyObject* capsule, PyObject* future) {
  auto* stop =
      static_cast<std::shared_ptr<nfs::StopSignal>*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (stop == nullptr) return nullptr;
  // The result is ignored; fetching an exception marks it retrieved, so asyncio does not report it.
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled != nullptr && cancelled == Py_False) {
    PyObject* exc = PyObject_CallMethod(future, "exception", nullptr);
    Py_XDECREF(exc);
  }
  Py_XDECREF(cancelled);
  PyErr_Clear();
  (*stop)->raise();
  Py_RETURN_NONE;
}

PyMethodDef g_done_def = {"_vantrel_nfs_shutdown_done", on_shutdown_done, METH_O, nullptr};

bool watch_shutdown(PyObject* awaitable, ShutdownWatch& out) {
  out = ShutdownWatch();
  if (awaitable == Py_None) return true;
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  Ref loop = Ref::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) return false;
  Ref ensure = Ref::steal(PyObject_GetAttrString(asyncio.get(), "ensure_future"));
  if (!ensure) return false;
  Ref args = Ref::steal(PyTuple_Pack(1, awaitable));
  Ref kwargs = Ref::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "loop", loop.get()) != 0) return false;
  Ref future = Ref::steal(PyObject_Call(ensure.get(), args.get(), kwargs.get()));
  if (!future) return false;
  auto* owned = new std::shared_ptr<nfs::StopSignal>(out.stop);
  Ref capsule = Ref::steal(PyCapsule_New(owned, kCapsuleName, free_capsule));
  if (!capsule) {
    delete owned;
    return false;
  }
  Ref callback = Ref::steal(PyCFunction_New(&g_done_def, capsule.get()));
  if (!callback) return false;
  Ref added =
      Ref::steal(PyObject_CallMethod(future.get(), "add_done_callback", "O", callback.get()));
  if (!added) return false;
  out.held = std::make_shared<ShutdownWatch::Held>();
  out.held->future = future.release();
  return true;
}

}  // namespace

template <>
struct FromPy<ShutdownWatch> {
  static bool convert(PyObject* o, ShutdownWatch& out) { return watch_shutdown(o, out); }
};

namespace {

constexpr auto kServeNfs = awaitable(
    "serve_nfs($self, addr, shutdown=None)",
    "Serves this workspace over NFSv3 (with MOUNT v3 and a port mapper on the same port) at "
    "addr, the text \"ip:port\" (the host \"auto\" binds the loopback address; port 0 picks a "
    "free one). NFS here has no authentication: anyone who can reach the address can read and "
    "change the workspace, so a non-loopback address is served with a warning.\n\n"
    "The returned awaitable (a future: wrap it with asyncio.ensure_future, not create_task) runs "
    "until it is cancelled, until the optional shutdown awaitable resolves (with any result), or "
    "until the server itself fails (a bad or busy address raises OSError when awaited). In every "
    "case the server is torn down (accept loop stopped, listening socket and port released, "
    "every connection and its socket gone) so that nothing outlives the call. shutdown is the "
    "deterministic way: its teardown finishes before the awaitable returns None, whereas a "
    "cancellation is delivered by the event loop and the teardown then completes in the "
    "background (the listening address is released by the cancellation itself). SIGINT or SIGTERM "
    "delivered to the process also stops every running server, "
    "and its awaitable returns None.\n\n"
    "Cancel-driven:\n\n"
    "    server = asyncio.ensure_future(ws.serve_nfs(\"127.0.0.1:2049\"))\n"
    "    ...\n"
    "    server.cancel()\n\n"
    "Graceful:\n\n"
    "    stop = asyncio.Event()\n"
    "    server = asyncio.ensure_future(ws.serve_nfs(\"127.0.0.1:2049\", stop.wait()))\n"
    "    ...\n"
    "    stop.set()\n"
    "    await server\n\n"
    "Unix only.",
    [](sdk::Workspace ws, std::string addr, ShutdownWatch shutdown) -> PyResult<Unit> {
      const oncrpc::Status st =
          nfs::serve_until(ws.fs, addr, shutdown.stop, rt::CancelToken::current());
      if (st.is_ok()) return Unit{};
      if (st.sys_errno() != 0)
        return io_err(std::error_code(st.sys_errno(), std::system_category()));
      return PyError::os_error(st.message());
    });

}  // namespace

void add_nfs_methods(WorkspaceClass& cls) {
  cls.def<kServeNfs>();
}

}  // namespace vantrel::py
