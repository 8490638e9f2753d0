// Advisory path locks: exclusive claims on a path text by a named owner. Recorded and reported,
// never enforced: no file operation looks at them.
#include "core/engine.h"
#include "core/text.h"

namespace vantrel::engine {

Result<void> validate_lock_path(std::string_view path) {
  // The garbage collector's lease row lives in the same table under a key without a leading '/',
  // so no caller of lock or unlock can name it.
  if (path.empty() || path.front() != '/') {
    return VantrelError::InvalidPath(fmt("lock path must be absolute: {:?}", path));
  }
  if (path.find('\0') != std::string_view::npos) {
    return VantrelError::InvalidPath(fmt("lock path contains a NUL byte: {:?}", path));
  }
  return {};
}

Result<bool> lock(const Fs& fs, std::string_view path, std::string_view owner) {
  VANTREL_TRY(validate_lock_path(path));
  return fs.meta->acquire_lock(path, owner, fs.clock->now_secs());
}

Result<bool> unlock(const Fs& fs, std::string_view path, std::string_view owner) {
  VANTREL_TRY(validate_lock_path(path));
  return fs.meta->release_lock(path, owner);
}

Result<std::vector<LockInfo>> locks(const Fs& fs) {
  return fs.meta->list_locks();
}

}  // namespace vantrel::engine
