// The co-editing operations' access to live-document markers: the path's marker, and setting it
// for an opener or a checkpointer, through the engine's marker operations.
#pragma once

#include <optional>
#include <string_view>

#include "core/engine.h"
#include "core/hash.h"
#include "core/records.h"
#include "core/result.h"

namespace vantrel::coedit::live {

// The path's marker, or none.
Result<std::optional<LiveDoc>> marker(const Fs& fs, std::string_view path);

// Records the marker for ctx: the file's current content hash (none when the path does not
// resolve or the file is empty), the clock's time as since (kept by an existing marker), and as
// checkpointed_at when `checkpoint` is set. judged (when given) is confirmed where it is stored.
Result<void> mark(const Fs& fs, const WriteCtx& ctx, std::string_view path, bool checkpoint,
                  acl::Judged* judged = nullptr);

// The file's current content hash: none when the path does not resolve or has no content.
Result<std::optional<Hash>> current_content(const Fs& fs, std::string_view path);

}  // namespace vantrel::coedit::live
