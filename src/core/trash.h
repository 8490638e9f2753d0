// Trash records: what a capture hands to MetadataStore::push_trash (TrashInit) and what the store
// gives back (TrashEntry, the same fields after the id it assigns). Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/hash.h"
#include "core/types.h"

namespace vantrel {

struct TrashInit {
  std::string path;  // exactly as the removing caller gave it
  InodeKind kind = InodeKind::File;
  std::uint32_t mode = 0;            // full mode at removal
  std::uint64_t size = 0;            // logical size at removal
  std::optional<Hash> content_hash;  // the body's manifest; none for dirs, symlinks, empty files
  std::optional<std::string> symlink_target;  // symbolic links only
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::int64_t> actor_id;    // none for an unattributed removal
  std::optional<std::int64_t> session_id;  // the remover's session, when it had one
  std::int64_t deleted_at = 0;             // Unix seconds from the engine's Clock

  friend bool operator==(const TrashInit&, const TrashInit&) = default;
};

struct TrashEntry {
  std::int64_t id = 0;  // assigned by the store; increasing, never reused
  std::string path;
  InodeKind kind = InodeKind::File;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
  std::optional<Hash> content_hash;
  std::optional<std::string> symlink_target;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::optional<std::int64_t> actor_id;
  std::optional<std::int64_t> session_id;
  std::int64_t deleted_at = 0;

  // The entry that the store holds for init under id.
  static TrashEntry from_init(std::int64_t id, TrashInit init) {
    return TrashEntry{id,
                      std::move(init.path),
                      init.kind,
                      init.mode,
                      init.size,
                      init.content_hash,
                      std::move(init.symlink_target),
                      init.uid,
                      init.gid,
                      init.actor_id,
                      init.session_id,
                      init.deleted_at};
  }

  friend bool operator==(const TrashEntry&, const TrashEntry&) = default;
};

}  // namespace vantrel
