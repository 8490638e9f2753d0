// _vantrel_testing: an extension built only for the tests, never installed. It carries the same
// binder, bridge and error mapping as vantrel._vantrel (the same library linked in) and exposes
// small functions that drive them before any engine method exists: awaitables that echo, fail,
// wait for cancellation or stop on a C++ exception, and synchronous probes of the converters and
// of the error mapping. It raises the exception classes of vantrel._vantrel (adopted at import).
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/records.h"
#include "core/types.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/timer.h"
#include "python/binder.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/values.h"

namespace vantrel::py {

namespace {

// Counters shared by every wait() body on any thread; they are never reset, so they accumulate for
// the life of the process.
std::atomic<std::int64_t> g_started{0};
std::atomic<std::int64_t> g_cancelled{0};
std::atomic<std::int64_t> g_finished{0};

// Maps an exact, case-sensitive variant name to an engine error. UnsupportedFormat, Backend and Io
// take fixed extra arguments, and Io ignores the text and always uses ENOENT. An unknown name
// throws std::invalid_argument.
VantrelError error_of(const std::string& kind, const std::string& text) {
  if (kind == "NotFound") return VantrelError::NotFound(text);
  if (kind == "AlreadyExists") return VantrelError::AlreadyExists(text);
  if (kind == "NotADirectory") return VantrelError::NotADirectory(text);
  if (kind == "IsADirectory") return VantrelError::IsADirectory(text);
  if (kind == "NotEmpty") return VantrelError::NotEmpty(text);
  if (kind == "InvalidPath") return VantrelError::InvalidPath(text);
  if (kind == "InvalidArgument") return VantrelError::InvalidArgument(text);
  if (kind == "Conflict") return VantrelError::Conflict(text);
  if (kind == "Denied") return VantrelError::Denied(text);
  if (kind == "TooLarge") return VantrelError::TooLarge(text);
  if (kind == "Corrupt") return VantrelError::Corrupt(text);
  if (kind == "UnsupportedFormat") return VantrelError::UnsupportedFormat(text, 3, 1);
  if (kind == "ContentMissing") return VantrelError::ContentMissing(text);
  if (kind == "Metadata") return VantrelError::Metadata(text);
  if (kind == "Content") return VantrelError::Content(text);
  if (kind == "Backend") {
    return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata, text);
  }
  if (kind == "Io") return VantrelError::Io(ENOENT);
  throw std::invalid_argument("unknown error kind " + kind);
}

// Passing bytes in and returning them unchanged exercises both the argument converter and the
// result converter for Bytes.
constexpr auto kEcho =
    awaitable("echo(data)", "Returns data, converted as bytes.", [](Bytes data) { return data; });

// As an awaitable, the error reaches Python only when the awaitable completes; map_error below
// raises the same mapping synchronously.
constexpr auto kFail = awaitable(
    "fail(kind, text)", "Fails with the engine error of that variant name.",
    [](std::string kind, std::string text) -> Result<Unit> { return error_of(kind, text); });

constexpr auto kMapError =
    sync("map_error(kind, text)", "Raises the engine error of that variant name at once.",
         [](std::string kind, std::string text) -> Result<Unit> { return error_of(kind, text); });

constexpr auto kIoError =
    sync("io_error(errno)", "Raises the host-file error of that operating-system error number.",
         [](std::int64_t code) -> PyResult<Unit> {
           // The number is wrapped as a system-category error_code before io_err maps it to a
           // Python exception.
           return io_err(std::error_code(int(code), std::system_category()));
         });

constexpr auto kWait = awaitable(
    "wait(ms)", "Waits on its cancellation token; True when the time passed, False when cancelled.",
    [](std::int64_t ms) {
      // started is incremented before sleeping, and exactly one of finished or cancelled
      // afterwards, so started minus both gives the number of bodies still running.
      g_started.fetch_add(1);
      // rt::sleep_for returns true when the whole time passed and false when the cancellation
      // token fired first.
      const bool full = rt::sleep_for(std::chrono::milliseconds(ms));
      (full ? g_finished : g_cancelled).fetch_add(1);
      return full;
    });

constexpr auto kCounters = sync("counters()", "Bodies of wait() started, cancelled, finished.", [] {
  // Each counter is loaded separately, so the dict is not a single consistent snapshot while
  // wait() bodies are running.
  Dict d;
  d.set("started", g_started.load());
  d.set("cancelled", g_cancelled.load());
  d.set("finished", g_finished.load());
  return d;
});

constexpr auto kPanic = awaitable(
    "panic(text=None)", "Throws a C++ exception (a std::runtime_error, or an int without text).",
    [](std::optional<std::string> text) -> int {
      if (text) throw std::runtime_error(*text);
      // Throwing an int, which is not a std::exception, checks that the bridge also handles
      // foreign exception types; the int return type only gives the lambda a result type.
      throw 42;
    });

constexpr auto kOutOfMemory =
    awaitable("out_of_memory()", "Throws std::bad_alloc.", []() -> int { throw std::bad_alloc(); });

constexpr auto kProbe =
    sync("probe(text, data, number, flag=False, count=None)", "Returns its converted arguments.",
         [](std::string text, Bytes data, std::int64_t number, bool flag,
            std::optional<std::uint64_t> count) {
           // Returns the arguments as a tuple so a test can compare each converted value; the flag
           // and count defaults come from the signature text.
           return std::make_tuple(std::move(text), std::move(data), number, flag, count);
         });

constexpr auto kU32 = sync("u32(n)", "Returns n, converted as a 32-bit unsigned integer.",
                           [](std::uint32_t n) { return n; });

constexpr auto kCtxActor = awaitable("ctx_actor(ctx)", "The actor id of a WriteCtx.",
                                     [](WriteCtx ctx) { return ctx.actor; });

constexpr auto kOutcome =
    sync("outcome(suggestion_id=None)", "A WriteOutcome.", [](std::optional<std::int64_t> id) {
      // outcome() yields {true, none}; outcome(5) yields {false, 5}: the first field is set only
      // when no id is given.
      return WriteOutcome{!id.has_value(), id};
    });

constexpr auto kParseHash = sync("parse_hash(text)", "parse_hash, as hex text again.",
                                 [](std::string text) { return parse_hash(text); });

constexpr auto kSplitParent = sync("split_parent(path)", "split_parent as a tuple.",
                                   [](std::string path) { return split_parent(path); });

constexpr auto kInode =
    sync("inode(kind, content=None)", "inode_dict of a sample inode.",
         [](std::string kind, std::optional<std::string> content) -> PyResult<Inode> {
           Inode inode;
           inode.ino = 7;
           // An unknown kind name falls back to File rather than failing; the other fields are
           // fixed sample values.
           inode.kind = parse_inode_kind(kind).value_or(InodeKind::File);
           inode.mode = default_mode(inode.kind);
           inode.nlink = 1;
           // The size is 3 when a content hash is given and 0 otherwise; a malformed hash returns
           // its parse error instead of an inode.
           inode.size = content ? 3 : 0;
           if (content) {
             PyResult<Hash> h = parse_hash(*content);
             if (!h.ok()) return h.error();
             inode.content = h.value();
           }
           inode.mtime = 100;
           inode.ctime = 101;
           inode.uid = 1000;
           inode.gid = 1001;
           return inode;
         });

constexpr auto kEntry =
    sync("entry(name, ino, kind)", "dir_entry_dict of an entry.",
         [](std::string name, std::int64_t ino, std::string kind) {
           // Uses the same File fallback for an unknown kind as inode().
           return DirEntry{std::move(name), ino, parse_inode_kind(kind).value_or(InodeKind::File)};
         });

// attach_on_threads(threads, attaches, make_marker): starts that many threads which keep their
// thread state (as the call threads do) and attach that many times each; on an attach that finds
// no marker in its thread state's dict, make_marker() is called and the result stored there. The
// threads have ended (their states deleted, or not) when it returns. RuntimeError when an attach
// was refused or a marker could not be stored.
PyObject* attach_on_threads(PyObject*, PyObject* args) {
  Py_ssize_t threads = 0;
  Py_ssize_t attaches = 0;
  PyObject* make_marker = nullptr;
  // "nnO" reads two Py_ssize_t counts and a borrowed callable.
  if (!PyArg_ParseTuple(args, "nnO", &threads, &attaches, &make_marker)) return nullptr;
  std::atomic<bool> failed{false};
  {
    // The GIL is released while the threads are started and joined; their attaches need it, so
    // holding it through join would deadlock.
    gil::Release unlocked;
    std::vector<std::thread> started;
    for (Py_ssize_t i = 0; i < threads; ++i) {
      // Captures by reference are valid because every thread is joined before this scope ends.
      started.emplace_back([&] {
        gil::keep_thread_state();
        for (Py_ssize_t j = 0; j < attaches; ++j) {
          gil::Attach attach;
          PyObject* dict = attach.ok() ? PyThreadState_GetDict() : nullptr;  // borrowed
          // A refused attach ends that thread at once, while a failed marker call or store below
          // only flags the failure and keeps looping.
          if (dict == nullptr) {
            failed = true;
            return;
          }
          // Once a marker is present, later attaches on that thread skip make_marker; this is how
          // a test sees whether the thread state outlived each attach.
          if (PyDict_GetItemString(dict, "vantrel_test_marker") != nullptr) continue;
          Ref marker = Ref::steal(PyObject_CallNoArgs(make_marker));
          if (!marker || PyDict_SetItemString(dict, "vantrel_test_marker", marker.get()) != 0) {
            // Clears the pending exception before this attach detaches, so no error stays set on
            // the thread state.
            PyErr_Clear();
            failed = true;
          }
        }
      });
    }
    for (std::thread& t : started)
      t.join();
  }
  if (failed) {
    PyErr_SetString(PyExc_RuntimeError, "an attach failed");
    return nullptr;
  }
  Py_RETURN_NONE;
}
// A plain METH_VARARGS entry, built outside the binder because this function manages threads and
// the GIL itself.
PyMethodDef kAttachOnThreads = {"attach_on_threads", attach_on_threads, METH_VARARGS,
                                "Attaches on threads that keep their thread state."};

PyObject* attach_on_threads_object(PyObject* module) {
  // No self object is bound; the module is passed so the function records which module owns it.
  return PyCFunction_NewEx(&kAttachOnThreads, nullptr, module);
}

// Pairs an attribute name with a factory that builds the function object for a given module.
struct Registration {
  const char* name;
  PyObject* (*create)(PyObject* module);
};

// Binder functions come from function_object<...>; the last entry uses the hand-written factory
// above.
const Registration kFunctions[] = {
    {"echo", function_object<kEcho>},
    {"fail", function_object<kFail>},
    {"map_error", function_object<kMapError>},
    {"io_error", function_object<kIoError>},
    {"wait", function_object<kWait>},
    {"counters", function_object<kCounters>},
    {"panic", function_object<kPanic>},
    {"out_of_memory", function_object<kOutOfMemory>},
    {"probe", function_object<kProbe>},
    {"u32", function_object<kU32>},
    {"ctx_actor", function_object<kCtxActor>},
    {"outcome", function_object<kOutcome>},
    {"parse_hash", function_object<kParseHash>},
    {"split_parent", function_object<kSplitParent>},
    {"inode", function_object<kInode>},
    {"entry", function_object<kEntry>},
    {"attach_on_threads", attach_on_threads_object},
};

int exec_module(PyObject* module) {
  // Setup order matters: the interpreter-exit watch comes first, then vantrel._vantrel is imported
  // so its exception classes, WriteCtx and WriteOutcome are adopted before any function that
  // raises or converts them is added. Any failure returns -1.
  if (!gil::watch_interpreter_exit()) return -1;
  Ref main = Ref::steal(PyImport_ImportModule("vantrel._vantrel"));
  if (!main) return -1;
  if (!adopt_exception_classes(main.get())) return -1;
  if (!adopt_class<WriteCtx>(main.get(), "WriteCtx")) return -1;
  if (!adopt_class<WriteOutcome>(main.get(), "WriteOutcome")) return -1;
  for (const Registration& r : kFunctions) {
    PyObject* f = r.create(module);
    if (f == nullptr) return -1;
    // PyModule_AddObjectRef adds its own reference, so the local one is released with Py_DECREF
    // whether or not the add succeeded.
    const int added = PyModule_AddObjectRef(module, r.name, f);
    Py_DECREF(f);
    if (added != 0) return -1;
  }
  return 0;
}

// Multi-phase initialisation: the exec slot runs exec_module on import, and the array ends with a
// zero entry.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

// A size of 0 means the module keeps no per-module state, since the counters are globals.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vantrel_testing",
    "Test helpers for the vantrel bridge.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vantrel::py

PyMODINIT_FUNC PyInit__vantrel_testing(void) {
  // PyModuleDef_Init only returns the definition; the import machinery then creates the module and
  // runs the exec slot.
  return PyModuleDef_Init(&vantrel::py::kModule);
}
