#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "core/chunk.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "core/util.h"
#include "platform/runtime/ordered_window.h"
#include "platform/runtime/pool.h"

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

// One piece of an assembled body: bytes [offset, offset + length) of a chunk, landing at `at` in
// the result. A whole chunk is fetched straight into the result; a part of one through the
// store's range read (which a verifying store serves from the whole, verified chunk).
struct Piece {
  Hash hash;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::uint64_t at = 0;
  bool whole = false;
};

Result<void> fetch_piece(content::ContentStore& store, const Piece& p, std::uint8_t* base) {
  const std::span<std::uint8_t> dst(base + p.at, static_cast<std::size_t>(p.length));
  if (p.whole) {
    VANTREL_TRY_ASSIGN(const std::uint64_t n, store.get_into(p.hash, dst));
    if (n != p.length) {
      return VantrelError::Corrupt(
          fmt("chunk {} has {} bytes but its manifest entry says {}", p.hash, n, p.length));
    }
    return ok();
  }
  VANTREL_TRY_ASSIGN(const std::size_t n, store.get_range_into(p.hash, p.offset, dst));
  if (n != p.length) {
    return VantrelError::Corrupt(
        fmt("chunk {} gave {} bytes for the {} bytes at offset {}", p.hash, n, p.length, p.offset));
  }
  return ok();
}

// The pieces of body bytes [start, end), start < end <= total.
std::vector<Piece> pieces_of(const engine::CachedManifest& cm, std::uint64_t start,
                             std::uint64_t end) {
  std::vector<Piece> out;
  const std::vector<ChunkRef>& chunks = cm.manifest.chunks;
  for (std::size_t i = cm.chunk_at(start); i < chunks.size() && cm.starts[i] < end; ++i) {
    const std::uint64_t s = cm.starts[i];
    const std::uint64_t e = s + chunks[i].len;
    if (e <= start) continue;
    const std::uint64_t from = std::max(start, s);
    const std::uint64_t to = std::min(end, e);
    out.push_back(Piece{chunks[i].hash, from - s, to - from, from - start, from == s && to == e});
  }
  return out;
}

// What the threads filling one body share. Pieces are claimed in body order from `next`; a
// piece's error is written only by the thread that claimed it.
struct FillState {
  content::ContentStoreRef store;
  const std::vector<Piece>* pieces = nullptr;
  std::uint8_t* base = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::optional<VantrelError>> errors;
};

// Claims and fetches pieces until none is left or one has failed.
void fill_some(FillState& st) {
  const std::vector<Piece>& pieces = *st.pieces;
  while (!st.stop.load(std::memory_order_relaxed)) {
    if (rt::CancelToken::current().is_cancelled()) {
      st.stop.store(true);
      return;
    }
    const std::size_t i = st.next.fetch_add(1);
    if (i >= pieces.size()) return;
    Result<void> r = ok();
    // Nothing may escape: a helper's exception would be lost, and the piece with it.
    try {
      r = fetch_piece(*st.store, pieces[i], st.base);
    } catch (const std::bad_alloc&) {
      r = VantrelError::TooLarge(fmt("not enough memory to read chunk {}", pieces[i].hash));
    } catch (const std::exception& e) {
      r = VantrelError::Content(fmt("reading chunk {} failed: {}", pieces[i].hash, e.what()));
    }
    if (!r.ok()) {
      st.errors[i] = std::move(r).error();
      st.stop.store(true);
    }
  }
}

// Fetches every piece into base, at most the fetch concurrency at a time: this thread works
// through the pieces itself while helpers on the io pool claim the next ones as they start, so a
// small read never waits for another thread and a large one spreads its verification hashing.
// The first failure in body order is returned and no later piece is started after it.
Result<void> fill(const content::ContentStoreRef& store, const std::vector<Piece>& pieces,
                  std::uint8_t* base) {
  const rt::CancelToken token = rt::CancelToken::current();
  if (token.is_cancelled()) return VantrelError::cancelled();
  if (pieces.size() == 1) return fetch_piece(*store, pieces[0], base);
  auto st = std::make_shared<FillState>();
  st->store = store;
  st->pieces = &pieces;
  st->base = base;
  st->errors.resize(pieces.size());
  const std::size_t helpers = std::min(engine::fetch_concurrency(), pieces.size()) - 1;
  std::vector<rt::Task<bool>> tasks;
  tasks.reserve(helpers);
  for (std::size_t i = 0; i < helpers; ++i) {
    tasks.push_back(rt::io().submit([st] {
      fill_some(*st);
      return true;
    }));
  }
  fill_some(*st);
  // Every claimed piece must end before base may go: wait for the helpers whatever happens (a
  // helper not started yet runs here, finds nothing left and returns).
  for (const rt::Task<bool>& t : tasks)
    t.join(rt::CancelToken::none());
  for (std::optional<VantrelError>& e : st->errors) {
    if (e) return std::move(*e);
  }
  if (token.is_cancelled() || st->next.load() < pieces.size()) return VantrelError::cancelled();
  return ok();
}

// Body bytes [start, end) of a manifest in storage from alloc.
Result<Bytes> assemble(const content::ContentStoreRef& store, const engine::CachedManifest& cm,
                       std::uint64_t start, std::uint64_t end, const BodyAllocator& alloc) {
  if (start >= end) return Bytes();
  const std::vector<Piece> pieces = pieces_of(cm, start, end);
  VANTREL_TRY_ASSIGN(BodyBuffer buf, alloc(static_cast<std::size_t>(end - start)));
  VANTREL_TRY(fill(store, pieces, buf.data));
  return std::move(buf.bytes);
}

}  // namespace

Result<BodyBuffer> heap_body_buffer(std::size_t size) {
  std::shared_ptr<std::uint8_t[]> buf = std::make_shared_for_overwrite<std::uint8_t[]>(size);
  std::uint8_t* data = buf.get();
  return BodyBuffer{Bytes::from_owner(std::move(buf), data, size), data};
}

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

Result<std::shared_ptr<const engine::CachedManifest>> Fs::cached_manifest(const Hash& hash) const {
  if (auto hit = manifests->find(hash)) return hit;
  VANTREL_TRY_ASSIGN(Manifest m, load_manifest(hash));
  auto entry = std::make_shared<const engine::CachedManifest>(std::move(m));
  manifests->insert(hash, entry);
  return entry;
}

Result<Bytes> Fs::read(std::string_view path) const {
  return read(path, heap_body_buffer);
}

Result<Bytes> Fs::read(std::string_view path, const BodyAllocator& alloc) const {
  VANTREL_TRY_ASSIGN(Inode inode, resolve_inode(path));
  if (inode.kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode.kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  if (!inode.content) return Bytes();
  const Hash& hash = *inode.content;
  return guard_alloc(fmt("read the body of {}", hash), [&]() -> Result<Bytes> {
    VANTREL_TRY_ASSIGN(auto cm, cached_manifest(hash));
    return assemble(content, *cm, 0, cm->manifest.total, alloc);
  });
}

Result<Bytes> Fs::read_range(std::string_view path, std::uint64_t offset,
                             std::uint64_t length) const {
  return read_range(path, offset, length, heap_body_buffer);
}

Result<Bytes> Fs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length,
                             const BodyAllocator& alloc) const {
  VANTREL_TRY_ASSIGN(Inode inode, resolve_inode(path));
  if (inode.kind != InodeKind::File) {
    return VantrelError::InvalidArgument(fmt("{} is not a regular file", path));
  }
  if (!inode.content) return Bytes();
  try {
    VANTREL_TRY_ASSIGN(auto cm, cached_manifest(*inode.content));
    const std::uint64_t end = saturating_end(offset, length, cm->manifest.total);
    return assemble(content, *cm, offset, end, alloc);
  } catch (const std::bad_alloc&) {
    return VantrelError::TooLarge(fmt("not enough memory to read {}", path));
  }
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
