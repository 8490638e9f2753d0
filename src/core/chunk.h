// How bodies map onto chunks: the engine's content-defined cut of a body, whole or streamed, and
// the chunks of a manifest that cover a byte range.
//
// Every body is cut with the same fixed FastCDC parameters (cdc::kEngineParams: minimum 16384,
// average 65536, maximum 262144 bytes, normalisation level 1, gear table of seed 0), so equal bytes
// give equal chunks, and so equal hashes, however and wherever they are written. Changing them
// changes every chunk address.
//
// chunk_bounds and covering_chunks are pure functions: any thread may call them. A StreamCutter
// is owned and used by one thread at a time (the reader of a streamed import).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/format.h"
#include "core/hash.h"
#include "platform/cdc/fastcdc.h"

namespace vantrel {

namespace chunk {

// One chunk of a body held in memory: the bytes [offset, offset + length).
struct Bound {
  std::size_t offset = 0;
  std::size_t length = 0;

  friend bool operator==(const Bound&, const Bound&) = default;
};

// The chunks of data in order. They cover it exactly; every chunk but the last is at least
// 16384 bytes, none exceeds 262144; empty input gives none. CPU-bound: callers run it inside a
// blocking section.
std::vector<Bound> chunk_bounds(std::span<const std::uint8_t> data);
inline std::vector<Bound> chunk_bounds(const Bytes& data) {
  return chunk_bounds(data.span());
}

// One chunk of a stream, with its own copy of the bytes so it can outlive the cutter and travel to
// an upload on another thread.
struct StreamedChunk {
  std::uint64_t offset = 0;  // in the stream
  Bytes data;
};

// Cuts a stream fed in pieces of any size into exactly the chunks chunk_bounds gives for the whole
// stream, holding at most about one maximum-size chunk beyond the piece being fed.
//
//   StreamCutter cut;
//   while (read a piece) { cut.feed(piece); while (auto c = cut.next()) send(c->data); }
//   cut.finish(); while (auto c = cut.next()) send(c->data);
class StreamCutter {
 public:
  StreamCutter() : chunker_(cdc::kEngineParams) {}

  // The next bytes of the stream; not after finish().
  void feed(std::span<const std::uint8_t> piece) { chunker_.feed(piece); }
  // The end of the stream: the bytes still held can now be cut.
  void finish() { chunker_.finish(); }
  // The next chunk once its end cannot depend on bytes not yet fed; none when more input (or
  // finish()) is needed, or when everything has been returned.
  std::optional<StreamedChunk> next();

 private:
  cdc::StreamChunker chunker_;
};

}  // namespace chunk

namespace engine {

// The part of one manifest entry inside a requested body range.
struct CoveredChunk {
  Hash hash;
  std::uint64_t offset = 0;  // within the chunk
  std::uint64_t length = 0;

  friend bool operator==(const CoveredChunk&, const CoveredChunk&) = default;
};

// The entries of m overlapping the body range [start, end), in manifest order, each with the
// part of it inside the range. Entries ending at or before start are skipped and the walk stops
// at the first entry starting at or after end, so a zero-length range yields one empty triple
// strictly inside an entry and none on an entry boundary. Callers clamp end to m.total and pass
// start <= end.
std::vector<CoveredChunk> covering_chunks(const Manifest& m, std::uint64_t start,
                                          std::uint64_t end);

}  // namespace engine

}  // namespace vantrel
