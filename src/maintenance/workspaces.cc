#include "maintenance/workspaces.h"

namespace vantrel::maintenance {

Result<std::vector<Fs>> every_workspace(const Fs& fs) {
  VANTREL_TRY_ASSIGN(std::vector<WorkspaceInfo> all, fs.meta->list_workspaces());
  std::vector<Fs> out;
  out.reserve(all.size() + 1);
  out.push_back(fs);
  // Root inode numbers are unique across the store, so the handle's own workspace is the one
  // with its root.
  for (const WorkspaceInfo& ws : all) {
    if (ws.root_ino != fs.root)
      out.push_back(fs.rebind(fs.meta->with_workspace(ws.id), ws.root_ino));
  }
  return out;
}

}  // namespace vantrel::maintenance
