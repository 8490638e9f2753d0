// FastCDC (2020 variant, with normalised chunking): content-defined cut points, so that equal
// bytes are cut into equal chunks wherever they sit in a file.
//
// Chunker is immutable after construction and may be shared by any threads. StreamChunker cuts
// a stream fed piece by piece into exactly the chunks Chunker cuts from the whole buffer; it is
// owned and used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vantrel::cdc {

struct Params {
  std::uint32_t min_size;  // no chunk but the last is shorter
  std::uint32_t avg_size;  // the size chunks are normalised towards
  std::uint32_t max_size;  // no chunk is longer
  std::uint32_t level;     // normalisation level
};

// The parameters every body of the engine is cut with: changing them changes every chunk.
inline constexpr Params kEngineParams{16384, 65536, 262144, 1};

// Empty when p can be used, else the reason it cannot.
std::string check(const Params& p);

// A chunk found by the cut loop; hash is the rolling gear hash at the cut (0 when the rest of
// the input was not longer than the minimum size and so was not scanned).
struct Chunk {
  std::uint64_t offset;
  std::size_t length;
  std::uint64_t hash;
};

class Chunker {
 public:
  // p must pass check(); otherwise std::invalid_argument with check()'s reason.
  explicit Chunker(const Params& p = kEngineParams);

  // The first chunk of data, where data is everything that remains of the input.
  Chunk cut(std::span<const std::uint8_t> data) const;
  // All chunks of a whole buffer in order: they cover it without gaps; none for empty input.
  std::vector<Chunk> chunks(std::span<const std::uint8_t> data) const;

  const Params& params() const { return params_; }

 private:
  Params params_;
  std::uint64_t mask_s_;
  std::uint64_t mask_l_;
  std::uint64_t mask_s_ls_;
  std::uint64_t mask_l_ls_;
};

struct StreamChunk {
  std::uint64_t offset;                // in the stream
  std::span<const std::uint8_t> data;  // valid until the next feed()
  std::uint64_t hash;
};

class StreamChunker {
 public:
  explicit StreamChunker(const Params& p = kEngineParams);

  // Appends the next bytes of the stream. Not allowed after finish().
  void feed(std::span<const std::uint8_t> data);
  // Marks the end of the stream, so that the remaining bytes can be cut.
  void finish();
  // The next chunk once its end is certain: when max_size bytes are buffered, or after finish().
  std::optional<StreamChunk> next();

  // Bytes fed and not yet returned by next().
  std::size_t buffered() const { return buf_.size() - begin_; }

 private:
  Chunker chunker_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;  // first byte not yet returned
  std::uint64_t offset_ = 0;
  bool finished_ = false;
};

namespace detail {
// Gear table of seed 0 and the same entries shifted left by one bit.
const std::uint64_t* gear();
const std::uint64_t* gear_shifted();
}  // namespace detail

}  // namespace vantrel::cdc
