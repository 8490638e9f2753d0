// The re-read loop of the namespace writers (remove, rmdir, rename and their inode-addressed
// forms). Each pass reads outside any transaction and then, inside its transaction, removes an
// entry only while it still names the inode the pass read; a pass that finds it changed rolls back
// and reports false, and the next pass reads the tree again. Used by the engine's own .cc files.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/engine.h"
#include "core/error.h"
#include "core/metadata.h"
#include "core/result.h"
#include "core/text.h"

namespace vantrel::engine::detail {

// Runs pass() until it reports true or fails; Conflict "{what}: too many concurrent changes"
// after kCreatorPasses passes that each met a changed entry.
template <class F>
Result<void> until_settled(std::string_view what, F&& pass) {
  for (int n = 0; n < kCreatorPasses; ++n) {
    VANTREL_TRY_ASSIGN(bool done, pass());
    if (done) return {};
  }
  return VantrelError::Conflict(fmt("{}: too many concurrent changes", what));
}

// The transactions of a removal, after its reads found that (parent, name) names ino; false when
// the entry no longer names it. unlink_entry lowers the link count of a file or link and deletes
// the inode at 0 (remove.cc); rmdir_entry deletes an empty directory, NotEmpty (label) when it
// gained an entry (dirs.cc).
Result<bool> unlink_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                          std::int64_t ino);
Result<bool> rmdir_entry(MetadataStore& meta, std::int64_t parent, std::string_view name,
                         std::int64_t ino, std::string_view label);

}  // namespace vantrel::engine::detail
