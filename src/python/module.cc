// The extension module vantrel._vantrel: its definition and the execution step that registers the
// module's attributes in their fixed order. Nothing else happens at import: the runtime, its
// threads and every store are created by the first call that needs them.
#include "core/bytes.h"
#include "core/hash.h"
#include "python/binder.h"
#include "python/coedit.h"
#include "python/configs.h"
#include "python/errors.h"
#include "python/push.h"
#include "python/values.h"
#include "python/workspace.h"

namespace vantrel::py {

namespace {

constexpr auto kFuseMountable =
    sync("fuse_mountable()",
         "Whether this build can mount a workspace through FUSE: always False. Serve it over NFS "
         "(serve_nfs) or the HTTP API instead.",
         [] { return false; });

constexpr auto kContentHash =
    sync("content_hash(data)",
         "The content address of data (bytes, a byte array or a sequence of integers 0-255): the "
         "64-character lower-case hex BLAKE3 digest. The same text addresses chunks and passages "
         "inside vantrel.",
         [](Bytes data) {
           if (data.size() < (1 << 20)) return Hash::of(data.span()).to_hex();
           // Other Python threads run meanwhile: the input is immutable or our own copy.
           Hash h;
           {
             gil::Release unlocked;
             h = Hash::of_parallel(data.span());
           }
           return h.to_hex();
         });

PyObject* new_ref(PyObject* borrowed) {
  return Py_XNewRef(borrowed);
}

struct Registration {
  const char* name;
  PyObject* (*create)(PyObject* module);  // new reference, or null with an error set
};

// The module's attributes, added in exactly this order; the first failure aborts the import.
// Commented entries are the slots of classes that other parts of the system add.
const Registration kRegistrations[] = {
    {"Workspace", create_workspace_class},                                         // 1
    {"WriteCtx", create_write_ctx_class},                                          // 2
    {"WriteOutcome", create_write_outcome_class},                                  // 3
    {"Scope", create_scope_class},                                                 // 4
    {"S3Config", create_s3_config_class},                                          // 5
    {"GcsConfig", create_gcs_config_class},                                        // 6
    {"CacheConfig", create_cache_config_class},                                    // 7
    {"Subscription", create_subscription_class},                                   // 8
    {"CoeditDoc", create_coedit_doc_class},                                        // 9
    {"CoeditTreeDoc", create_coedit_tree_doc_class},                               // 10
    {"CoeditSyncReply", create_coedit_sync_reply_class},                           // 11
    {"CoeditRelayNote", create_coedit_relay_note_class},                           // 12
    {"CoeditRelaySub", create_coedit_relay_sub_class},                             // 13
    {"fuse_mountable", function_object<kFuseMountable>},                           // 14
    {"content_hash", function_object<kContentHash>},                               // 15
    {"VantrelError", [](PyObject*) { return new_ref(vantrel_error_class()); }},    // 16
    {"ConflictError", [](PyObject*) { return new_ref(conflict_error_class()); }},  // 17
};

int exec_module(PyObject* module) {
  PyObject* ok = guarded([&]() -> PyObject* {
    // Only a hook on the interpreter's exit (no thread, no runtime): a thread of the caller's
    // may be inside any function of the module when the interpreter finalises.
    if (!gil::watch_interpreter_exit()) return nullptr;
    for (const Registration& r : kRegistrations) {
      PyObject* value = r.create(module);
      if (value == nullptr) return nullptr;
      const int added = PyModule_AddObjectRef(module, r.name, value);
      Py_DECREF(value);
      if (added != 0) return nullptr;
    }
    Py_RETURN_NONE;
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_vantrel",
    "The compiled core of vantrel, a shared workspace filesystem for humans and software "
    "agents.\n\nThis extension is imported as vantrel._vantrel. The pure-Python package vantrel "
    "re-exports everything from it and adds optional integrations such as vantrel.fastapi.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace vantrel::py

PyMODINIT_FUNC PyInit__vantrel(void) {
  return PyModuleDef_Init(&vantrel::py::kModule);
}
