// Passages: a workspace subtree cut into byte ranges for an outside retrieval pipeline. Each
// passage is one range of one file with the BLAKE3 hash of exactly its bytes, optionally those
// bytes, and optionally the authorship of its bytes clipped from the file's blame.
//
// The walk, filter, cut and attribution are plain functions over an engine handle (Fs) and its
// reads; nothing here writes, locks or emits. Values are owned by their caller; any thread may
// call any function (passages and corpus_files block on store reads).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/engine.h"
#include "core/hash.h"
#include "core/result.h"

namespace vantrel::corpus {

// How one body is cut into passages.
struct Segmentation {
  enum class Kind { WholeFile, Fixed, Lines, ContentDefined };
  Kind kind = Kind::ContentDefined;
  std::uint64_t size = 0;     // Fixed: bytes per passage; Lines: lines per passage
  std::uint64_t overlap = 0;  // Fixed, Lines: bytes or lines shared by neighbours
  std::uint64_t min = 0;      // ContentDefined: chunk bounds in bytes
  std::uint64_t avg = 0;
  std::uint64_t max = 0;

  static Segmentation whole_file() { return {Kind::WholeFile}; }
  static Segmentation fixed(std::uint64_t size, std::uint64_t overlap) {
    return {Kind::Fixed, size, overlap};
  }
  static Segmentation lines(std::uint64_t size, std::uint64_t overlap) {
    return {Kind::Lines, size, overlap};
  }
  static Segmentation content_defined(std::uint64_t min, std::uint64_t avg, std::uint64_t max) {
    return {Kind::ContentDefined, 0, 0, min, avg, max};
  }

  // The (start, end) byte ranges of a body of n bytes, ascending, covering 0..n (overlapping by
  // the overlap for Fixed and Lines); none for an empty body. ContentDefined bounds are first
  // clamped (min 64 to 64 MiB; max above min and at least 1024, at most 1 GiB; avg between
  // max(min, 256) and max) and must then suit the chunker: check() says whether they do.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans(
      std::span<const std::uint8_t> body) const;
  // Empty when spans() can cut with these parameters, else the reason it cannot.
  std::string check() const;
};

// The largest `size` whose content-defined bounds (size / 4, size, size * 4) all stay inside
// the ranges the chunker accepts.
inline constexpr std::uint64_t kMaxContentDefinedSize = 0x400000;

struct PassageOptions {
  Segmentation segmentation;
  std::string root = "/";
  std::optional<std::vector<std::string>> exts;  // none: every file
  std::uint64_t max_file_bytes = 0;              // 0: no limit
  bool with_text = true;
  bool with_blame = true;
};

struct Passage {
  std::string path;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;  // exclusive
  Hash hash;                   // of the bytes [byte_start, byte_end)
  std::optional<Bytes> text;   // those bytes, when asked for
  std::vector<BlameRange> blame;
};

// Trims White_Space, drops trailing '/', gives "/" for nothing left and puts a '/' in front of a
// relative rest. Nothing else is normalised.
std::string normalize_dir(std::string_view text);
// dir + "/" + name, without doubling the root's slash.
std::string join_path(std::string_view dir, std::string_view name);
// True when the path's extension (after its last '.', which must lie in the last component)
// equals one of exts, ignoring ASCII case and the entries' leading dots.
bool ext_matches(std::string_view path, std::span<const std::string> exts);
// The blame ranges overlapping [start, end), cut to it; the rest of each range is kept as is.
std::vector<BlameRange> clip_blame(std::span<const BlameRange> ranges, std::uint64_t start,
                                   std::uint64_t end);

// The regular files at or below root (a normalised path), in byte order of their paths. A file
// root lists itself; symbolic links are neither listed nor followed. Walks with an explicit stack.
Result<std::vector<std::string>> corpus_files(const Fs& fs, const std::string& root);

// Every passage of the files under options.root, files in path order, each file's passages in
// span order. An error of the walk or of a read ends the call; a blame that cannot be read only
// leaves that file's passages without blame.
Result<std::vector<Passage>> passages(const Fs& fs, const PassageOptions& options);

}  // namespace vantrel::corpus
