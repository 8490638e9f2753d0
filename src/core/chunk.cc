#include "core/chunk.h"

#include <algorithm>

namespace vantrel {

namespace chunk {

std::vector<Bound> chunk_bounds(std::span<const std::uint8_t> data) {
  // Immutable after construction, so one instance serves every thread.
  static const cdc::Chunker chunker(cdc::kEngineParams);
  std::vector<Bound> out;
  if (data.empty()) return out;
  // Chunks average 64 KiB; reserving for that avoids most regrowth without trusting it.
  out.reserve(data.size() / cdc::kEngineParams.avg_size + 1);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const cdc::Chunk c = chunker.cut(data.subspan(offset));
    out.push_back({offset, c.length});
    offset += c.length;
  }
  return out;
}

std::optional<StreamedChunk> StreamCutter::next() {
  std::optional<cdc::StreamChunk> c = chunker_.next();
  if (!c) return std::nullopt;
  return StreamedChunk{c->offset, Bytes::copy_of(c->data)};
}

}  // namespace chunk

namespace engine {

std::vector<CoveredChunk> covering_chunks(const Manifest& m, std::uint64_t start,
                                          std::uint64_t end) {
  std::vector<CoveredChunk> out;
  // An inverted range covers nothing; without this an entry holding end would get a negative
  // length that wraps.
  if (start > end) return out;
  std::uint64_t e = 0;  // body offset where the current entry begins
  for (const ChunkRef& c : m.chunks) {
    const std::uint64_t f = e + c.len;
    if (f > start) {
      if (e >= end) break;
      const std::uint64_t from = std::max(start, e);
      out.push_back({c.hash, from - e, std::min(f, end) - from});
    }
    e = f;
  }
  return out;
}

}  // namespace engine

}  // namespace vantrel
