// Reads shared by the co-editing operations: a file's body with the content hash it was read
// under, and a file that may be missing; and the write of a sidecar file.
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

// Writes the sidecar file at sidecar (under the sidecar directory, made first) for the document at
// document. Making the directory and writing into it are two steps, and a checkout between them
// takes the directory when its tree has none: the directory is made again and the sidecar written,
// up to engine::kCreatorPasses times, then Conflict "{document}: its sidecar {sidecar} was not
// written: too many concurrent changes". Other failures are returned as they are.
Result<void> write_sidecar(const Fs& fs, std::string_view document, std::string_view sidecar,
                           const Bytes& bytes);

}  // namespace vantrel::coedit::detail
