// The Python class Workspace: a box around one workspace handle (sdk::Workspace), created by the
// static openers and by the `workspace` method; it has no constructor.
//
// Its methods are declared in groups, one file each (workspace_<group>.cc), and each group adds
// its descriptors to the class builder through its add_*_methods function; create_workspace_class
// calls every group. A new group: write workspace_<group>.cc with the descriptors and an
// add_<group>_methods(WorkspaceClass&), declare it below, call it in workspace.cc, and list the
// file in CMakeLists.txt.
#pragma once

#include "python/binder.h"
#include "python/py.h"
#include "python/sdk/workspace.h"

namespace vantrel::py {

using WorkspaceClass = ClassBuilder<sdk::Workspace>;

void add_open_methods(WorkspaceClass& cls);         // the open_* static methods
void add_manage_methods(WorkspaceClass& cls);       // workspace, workspaces, ready, ..., mount
void add_file_methods(WorkspaceClass& cls);         // read, read_range, write, ls, stat
void add_hostio_methods(WorkspaceClass& cls);       // write_path, read_to_path
void add_tree_methods(WorkspaceClass& cls);         // mkdir_p, remove, rename, symlink, ..., chown
void add_xattr_methods(WorkspaceClass& cls);        // getxattr, setxattr, listxattr, removexattr
void add_lock_methods(WorkspaceClass& cls);         // lock, unlock, locks
void add_usage_methods(WorkspaceClass& cls);        // usage, du, quota, set_quota, statfs
void add_trash_methods(WorkspaceClass& cls);        // trash_retention, ..., remove_trashing
void add_corpus_methods(WorkspaceClass& cls);       // passages
void add_perf_methods(WorkspaceClass& cls);         // bench, file_layout
void add_identity_methods(WorkspaceClass& cls);     // actors, sessions, write policies, attribution
void add_acl_methods(WorkspaceClass& cls);          // access-control switches and checks
void add_nfs_methods(WorkspaceClass& cls);          // serve_nfs
void add_attribution_methods(WorkspaceClass& cls);  // write_as_blamed, blame, edit_ops, revert
void add_grant_methods(WorkspaceClass& cls);        // grant, revoke, list_grants, effective_perms
void add_maintenance_methods(WorkspaceClass& cls);  // dump_as, backup_metadata, load
void add_gc_methods(WorkspaceClass& cls);           // gc, gc_with_grace, repack, scan, rebuild
void add_review_methods(WorkspaceClass& cls);       // suggestions, review, feed, presence, markers
// Across two workspaces.
void add_sync_methods(WorkspaceClass& cls);  // push_objects, fetch_objects, resync
// Co-editing in the workspace.
void add_coedit_methods(WorkspaceClass& cls);  // open_coedit, ..., checkpoint_coedit_tree
void add_push_methods(WorkspaceClass& cls);  // subscribe, coedit_relay_init, ..., coedit_subscribe

// The Python form of an actor (workspace_identity.cc); it has no key for the write policy.
Dict actor_dict(const Actor& a);
// A change-feed event as the dict that watch and Subscription.recv return.
Dict event_dict(Event e);

// commit, log, status, diffs, branches, checkout, merges, conflicts and the versioning mode
void add_versioning_methods(WorkspaceClass& cls);

// Creates the class once per process: a new reference, or null with a Python error set.
PyObject* create_workspace_class(PyObject* module);

}  // namespace vantrel::py
