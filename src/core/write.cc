#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/retry.h"
#include "core/text.h"

namespace vantrel {

using engine::detail::checkpoint;

Result<void> Fs::write(std::string_view path, const Bytes& body) const {
  return retry::retrying("write", [&] { return write_attempt(path, body); });
}

Result<void> Fs::write_attempt(std::string_view path, const Bytes& body) const {
  // A parent that goes after its look-up (a checkout replaces the directory) is looked up again;
  // the body is stored once, after the first look-up.
  std::optional<StoredBody> stored;
  std::int64_t kept_at = 0;
  return engine::detail::with_fresh_lookups(
      *meta, [&](engine::detail::LookedUp& seen) -> Result<void> {
        VANTREL_TRY_ASSIGN(const ParentName here, resolve_parent(path));
        seen.push_back(here.parent);
        VANTREL_TRY(ensure_dir(here.parent));
        if (!stored) {
          VANTREL_TRY(check_quota_for_path(path, body.size()));
          // Every byte is stored and flushed before the transaction, which stays short.
          kept_at = clock->now_secs();
          VANTREL_TRY_ASSIGN(stored, store_body(body));
        }
        return engine::detail::land_body(*this, here, path, *stored, kept_at);
      });
}

Result<void> engine::detail::land_body(const Fs& fs, const ParentName& at, std::string_view path,
                                       const StoredBody& stored, std::int64_t kept_at) {
  for (int pass = 0; pass < kCreatorPasses; ++pass) {
    VANTREL_TRY_ASSIGN(std::optional<Inode> existing,
                       fs.lookup_file_inode(at.parent, at.name, path));
    if (existing && existing->kind == InodeKind::Symlink) {
      return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
    }
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, fs.meta->begin());
    std::int64_t ino;
    if (existing) {
      ino = existing->ino;
    } else {
      Result<std::int64_t> created = fs.create_file_in(*txn, at.parent, at.name);
      if (!created.ok()) {
        if (created.error().kind() != ErrorKind::AlreadyExists) return std::move(created).error();
        // Another writer committed the name since the look-up: the next pass replaces its body.
        VANTREL_TRY(txn->rollback());
        continue;
      }
      ino = *created;
    }
    Result<void> set = txn->set_content(ino, stored.content, stored.size);
    if (existing && !set.ok() && set.error().kind() == ErrorKind::NotFound) {
      // Replaced since the look-up: the next pass writes whatever holds the path now.
      VANTREL_TRY(txn->rollback());
      continue;
    }
    VANTREL_TRY(std::move(set));
    VANTREL_TRY(confirm_body(fs, stored, kept_at));
    VANTREL_TRY(checkpoint());
    return txn->commit();
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent creators", path));
}

}  // namespace vantrel
