/*
 * Builds the Python Workspace class by passing one shared ClassBuilder through every method
 * group's add_*_methods function in turn, then creating it on the module with the GIL released
 * whenever a handle is dropped.
 */
#include "python/workspace.h"

namespace vantrel::py {

PyObject* create_workspace_class(PyObject* module) {
  // The name and docstring given here become the class's own. Each group call after this only
  // appends descriptors to cls.
  WorkspaceClass cls(
      "vantrel.Workspace",
      "A workspace: a shared filesystem tree for humans and software agents, opened with one of "
      "the static open_* coroutines and driven with asynchronous methods. Cheap to hold: every "
      "workspace derived from it with workspace() shares the same backend.");
  add_open_methods(cls);
  add_manage_methods(cls);
  add_file_methods(cls);
  add_hostio_methods(cls);
  add_tree_methods(cls);
  add_xattr_methods(cls);
  add_lock_methods(cls);
  add_usage_methods(cls);
  add_trash_methods(cls);
  add_corpus_methods(cls);
  add_perf_methods(cls);
  add_identity_methods(cls);
  add_acl_methods(cls);
  add_nfs_methods(cls);
  add_versioning_methods(cls);
  add_attribution_methods(cls);
  add_grant_methods(cls);
  add_maintenance_methods(cls);
  add_gc_methods(cls);
  add_review_methods(cls);
  // Across two workspaces.
  add_sync_methods(cls);
  // Co-editing in the workspace.
  add_coedit_methods(cls);
  // add_push_methods is the last group added before the builder is finished.
  add_push_methods(cls);
  // Dropping the last handle may close a database and join store threads.
  return cls.release_gil_on_drop().create(module);
}

}  // namespace vantrel::py
