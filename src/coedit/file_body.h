// Reads shared by the co-editing operations: a file's body with the content hash it was read
// under, and a file that may be missing.
#pragma once

#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/engine.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::coedit::detail {

struct FileBody {
  Bytes body;
  std::optional<Hash> content;  // none for a missing or empty file
  bool exists = false;
};

// Fs::read, also answering the content hash of the version read; a missing path is an absent,
// empty body. A directory or a symbolic link is refused as Fs::read refuses it.
Result<FileBody> read_versioned(const Fs& fs, std::string_view path);

// Fs::read, or none when the path does not resolve.
Result<std::optional<Bytes>> read_if_present(const Fs& fs, std::string_view path);

}  // namespace vantrel::coedit::detail
