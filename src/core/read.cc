#include <algorithm>
#include <limits>
#include <utility>

#include "core/chunk.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/ordered_window.h"

namespace vantrel {

namespace {

using engine::detail::guard_alloc;

// One fetch, its length checked against what the manifest promised.
Result<Bytes> fetch(content::ContentStore& store, const FetchRequest& req) {
  Result<Bytes> got =
      req.whole ? store.get(req.hash) : store.get_range(req.hash, req.offset, req.length);
  if (!got.ok()) return got;
  if (got->size() != req.length) {
    if (req.whole) {
      return VantrelError::Corrupt(fmt("chunk {} has {} bytes but its manifest entry says {}",
                                       req.hash, got->size(), req.length));
    }
    return VantrelError::Corrupt(fmt("chunk {} gave {} bytes for the {} bytes at offset {}",
                                     req.hash, got->size(), req.length, req.offset));
  }
  return got;
}

std::uint64_t saturating_end(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  const std::uint64_t end = length > std::numeric_limits<std::uint64_t>::max() - offset
                                ? std::numeric_limits<std::uint64_t>::max()
                                : offset + length;
  return std::min(end, total);
}

std::vector<FetchRequest> range_requests(const Manifest& m, std::uint64_t offset,
                                         std::uint64_t length) {
  const std::uint64_t end = saturating_end(offset, length, m.total);
  std::vector<FetchRequest> reqs;
  if (offset > end) return reqs;
  for (const engine::CoveredChunk& c : engine::covering_chunks(m, offset, end)) {
    reqs.push_back(FetchRequest{c.hash, c.offset, c.length, false});
  }
  return reqs;
}

// Appends every item of the stream; the first error item ends it.
Result<Bytes> drain(BodyStream stream, BytesBuilder out) {
  while (std::optional<Result<Bytes>> item = stream.next()) {
    if (!item->ok()) return std::move(*item).error();
    out.append(**item);
  }
  return std::move(out).freeze();
}

}  // namespace

// ---- BodyStream -------------------------------------------------------------------------------

BodyStream::BodyStream() = default;
BodyStream::~BodyStream() = default;
BodyStream::BodyStream(BodyStream&&) noexcept = default;
BodyStream& BodyStream::operator=(BodyStream&&) noexcept = default;

BodyStream::BodyStream(content::ContentStoreRef store, std::vector<FetchRequest> requests,
                       std::size_t window)
    : store_(std::move(store)),
      requests_(std::move(requests)),
      window_size_(std::max<std::size_t>(1, window)) {}

void BodyStream::fill() {
  while (next_request_ < requests_.size() && !window_->full()) {
    // Each task keeps the store alive: an abandoned fetch may outlast the stream.
    const bool started = window_->push(
        [store = store_, req = requests_[next_request_]] { return fetch(*store, req); });
    if (!started) return;
    ++next_request_;
  }
}

std::optional<Result<Bytes>> BodyStream::next() {
  if (ended_) return std::nullopt;
  if (rt::CancelToken::current().is_cancelled()) {
    ended_ = true;
    window_.reset();
    return Result<Bytes>(VantrelError::cancelled());
  }
  if (!window_) {
    window_ = std::make_unique<rt::OrderedWindow<Result<Bytes>>>(
        window_size_, [](const Result<Bytes>& r) { return !r.ok(); });
  }
  fill();
  if (window_->empty()) {
    ended_ = true;
    window_.reset();
    return std::nullopt;
  }
  std::optional<Result<Bytes>> item = window_->pop();
  if (!item) {
    // The window gives nothing only when the consumer was cancelled while waiting.
    ended_ = true;
    window_.reset();
    return Result<Bytes>(VantrelError::cancelled());
  }
  if (!item->ok()) {
    ended_ = true;
    window_.reset();
  }
  return item;
}

// ---- Reads ------------------------------------------------------------------------------------

Result<Manifest> Fs::load_manifest(const Hash& hash) const {
  VANTREL_TRY_ASSIGN(Bytes bytes, content->get(hash));
  return Manifest::decode(bytes);
}

BodyStream Fs::content_stream(Manifest manifest) const {
  std::vector<FetchRequest> reqs;
  reqs.reserve(manifest.chunks.size());
  for (const ChunkRef& c : manifest.chunks)
    reqs.push_back(FetchRequest{c.hash, 0, c.len, true});
  return BodyStream(content, std::move(reqs), engine::fetch_concurrency());
}

Result<Bytes> Fs::content_bytes(const Hash& hash) const {
  return guard_alloc(fmt("read the body of {}", hash), [&]() -> Result<Bytes> {
    VANTREL_TRY_ASSIGN(Manifest m, load_manifest(hash));
    BytesBuilder out(m.capacity_hint());
    return drain(content_stream(std::move(m)), std::move(out));
  });
}

Result<Bytes> Fs::read_body(const Hash& hash) const {
  return content_bytes(hash);
}

Result<Bytes> Fs::read(std::string_view path) const {
  VANTREL_TRY_ASSIGN(Inode inode, resolve_inode(path));
  if (inode.kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode.kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  if (!inode.content) return Bytes();
  return content_bytes(*inode.content);
}

Result<Bytes> Fs::read_range(std::string_view path, std::uint64_t offset,
                             std::uint64_t length) const {
  VANTREL_TRY_ASSIGN(Inode inode, resolve_inode(path));
  if (inode.kind != InodeKind::File) {
    return VantrelError::InvalidArgument(fmt("{} is not a regular file", path));
  }
  if (!inode.content) return Bytes();
  return guard_alloc(fmt("read {}", path), [&]() -> Result<Bytes> {
    VANTREL_TRY_ASSIGN(Manifest m, load_manifest(*inode.content));
    const std::uint64_t end = saturating_end(offset, length, m.total);
    if (offset >= end) return Bytes();
    BytesBuilder out(std::min(m.capacity_hint(), end - offset));
    BodyStream stream(content, range_requests(m, offset, length), engine::fetch_concurrency());
    return drain(std::move(stream), std::move(out));
  });
}

BodyStream Fs::read_range_stream(Manifest manifest, std::uint64_t offset,
                                 std::uint64_t length) const {
  std::vector<FetchRequest> reqs = range_requests(manifest, offset, length);
  manifest = Manifest();  // the chunk list is not needed past this point
  return BodyStream(content, std::move(reqs), engine::fetch_concurrency());
}

Result<std::optional<Manifest>> Fs::open_for_stream(std::string_view path) const {
  VANTREL_TRY_ASSIGN(Inode inode, resolve_inode(path));
  if (inode.kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode.kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  if (!inode.content) return std::optional<Manifest>();
  VANTREL_TRY_ASSIGN(Manifest m, load_manifest(*inode.content));
  return std::optional<Manifest>(std::move(m));
}

Result<RangeSource> Fs::open_for_range(std::string_view path) const {
  VANTREL_TRY_ASSIGN(std::optional<Manifest> m, open_for_stream(path));
  RangeSource src;
  if (m) src.size = m->total;
  src.manifest = std::move(m);
  return src;
}

}  // namespace vantrel
