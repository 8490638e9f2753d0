#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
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
  std::uint64_t chunk_len = 0;  // the whole chunk's, as the manifest says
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
  for (const engine::CachedManifest::Entry& c : cm.entries_in(start, end)) {
    const std::uint64_t s = c.start;
    const std::uint64_t e = s + c.chunk.len;
    if (e <= start) continue;
    const std::uint64_t from = std::max(start, s);
    const std::uint64_t to = std::min(end, e);
    out.push_back(
        Piece{c.chunk.hash, from - s, to - from, from - start, from == s && to == e, c.chunk.len});
  }
  return out;
}

// Fetches one piece into the body being assembled at base.
using PieceFetch = std::function<Result<void>(const Piece&, std::uint8_t* base)>;

// What the threads filling one body share. Pieces are claimed in body order from `next`; a
// piece's error is written only by the thread that claimed it.
struct FillState {
  PieceFetch fetch;
  const std::vector<Piece>* pieces = nullptr;
  std::uint8_t* base = nullptr;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::vector<std::optional<VantrelError>> errors;
  std::mutex mu;
  std::vector<rt::Task<bool>> helpers;  // started by the first helper, guarded by mu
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
      r = st.fetch(pieces[i], st.base);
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

// Pieces being fetched into base by helpers on the io pool; finish() has the calling thread join
// in (unless the owner only waits: see below) and returns the first failure in body order (no
// later piece is started after a failure). Started ahead, it fills one buffer while its owner works
// on another; such a job already has as many helpers as may fetch at once, so its owner only waits
// for them (owner_fetches false). Destroying an unfinished job stops it and waits for its helpers:
// base must outlive every claimed piece.
class FillJob {
 public:
  FillJob(const std::vector<Piece>& pieces, std::uint8_t* base, PieceFetch fetch,
          std::size_t helpers, bool owner_fetches = true)
      : st_(std::make_shared<FillState>()),
        token_(rt::CancelToken::current()),
        owner_fetches_(owner_fetches) {
    st_->fetch = std::move(fetch);
    st_->pieces = &pieces;
    st_->base = base;
    st_->errors.resize(pieces.size());
    helpers = std::min(helpers, pieces.size());
    if (helpers == 0) return;
    // The first helper starts the others: waking several threads from this one would hand them
    // its processor, and this thread has pieces to fetch or a buffer to write.
    first_ = rt::io().submit([st = st_, helpers] {
      std::vector<rt::Task<bool>> more;
      more.reserve(helpers - 1);
      // No more helpers than unclaimed pieces: none when this task runs late, or in a waiter.
      for (std::size_t i = 1; i < helpers && st->next.load() + i < st->pieces->size() &&
                              !st->stop.load(std::memory_order_relaxed);
           ++i) {
        more.push_back(rt::io().submit([st] {
          fill_some(*st);
          return true;
        }));
      }
      {
        std::lock_guard lk(st->mu);
        st->helpers = std::move(more);
      }
      fill_some(*st);
      return true;
    });
  }
  FillJob(const FillJob&) = delete;
  FillJob& operator=(const FillJob&) = delete;
  ~FillJob() {
    if (finished_) return;
    st_->stop.store(true);
    join();
  }

  Result<void> finish() {
    finished_ = true;
    if (owner_fetches_) fill_some(*st_);
    // A helper not started yet runs here, in its own place, so no more pieces are in flight than
    // the job has fetchers.
    join();
    // What helpers that never ran (a stopped pool) left: this thread is the only fetcher now.
    fill_some(*st_);
    for (std::optional<VantrelError>& e : st_->errors) {
      if (e) return std::move(*e);
    }
    if (token_.is_cancelled() || st_->next.load() < st_->pieces->size()) {
      return VantrelError::cancelled();
    }
    return ok();
  }

 private:
  // Every claimed piece must end before base may go: wait for the helpers whatever happens (a
  // helper not started yet runs here, finds nothing left and returns).
  void join() {
    if (!first_) return;
    first_->join(rt::CancelToken::none());
    std::vector<rt::Task<bool>> more;
    {
      std::lock_guard lk(st_->mu);
      more = std::move(st_->helpers);
    }
    for (const rt::Task<bool>& t : more)
      t.join(rt::CancelToken::none());
  }

  std::shared_ptr<FillState> st_;
  rt::CancelToken token_;
  std::optional<rt::Task<bool>> first_;
  const bool owner_fetches_;
  bool finished_ = false;
};

// Fetches every piece into base, at most the fetch concurrency at a time: this thread works
// through the pieces itself while helpers on the io pool claim the next ones as they start, so a
// small read never waits for another thread and a large one spreads its verification hashing.
Result<void> fill(const std::vector<Piece>& pieces, std::uint8_t* base, PieceFetch fetch) {
  if (rt::CancelToken::current().is_cancelled()) return VantrelError::cancelled();
  if (pieces.empty()) return ok();
  if (pieces.size() == 1) return fetch(pieces[0], base);
  return FillJob(pieces, base, std::move(fetch),
                 std::min(engine::fetch_concurrency(), pieces.size()) - 1)
      .finish();
}

// Body bytes [start, end) of a manifest in storage from alloc.
Result<Bytes> assemble(const content::ContentStoreRef& store, const engine::CachedManifest& cm,
                       std::uint64_t start, std::uint64_t end, const BodyAllocator& alloc) {
  if (start >= end) return Bytes();
  const std::vector<Piece> pieces = pieces_of(cm, start, end);
  VANTREL_TRY_ASSIGN(BodyBuffer buf, alloc(static_cast<std::size_t>(end - start)));
  VANTREL_TRY(fill(pieces, buf.data, [&store](const Piece& p, std::uint8_t* base) {
    return fetch_piece(*store, p, base);
  }));
  return std::move(buf.bytes);
}

// ---- Through the chunk cache ------------------------------------------------------------------

// A whole chunk of len bytes, read straight into a buffer of its own (which a verifying store
// checks in place), or the error that says why not.
Result<Bytes> fetch_whole(content::ContentStore& store, const Hash& hash, std::uint64_t len) {
  std::shared_ptr<std::uint8_t[]> buf =
      std::make_shared_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(len));
  std::uint8_t* data = buf.get();
  VANTREL_TRY_ASSIGN(
      const std::uint64_t n,
      store.get_into(hash, std::span<std::uint8_t>(data, static_cast<std::size_t>(len))));
  if (n != len) {
    return VantrelError::Corrupt(
        fmt("chunk {} has {} bytes but its manifest entry says {}", hash, n, len));
  }
  return Bytes::from_owner(std::move(buf), data, static_cast<std::size_t>(len));
}

// A whole chunk from a store that verifies its reads, kept in the cache. An error that a
// fetch made ahead met for the chunk is this fetch's error: the store may have taken a damaged
// chunk out of service since, and the reader must learn of the damage, not of a missing chunk.
Result<Bytes> fetch_chunk(content::ContentStore& store, engine::ChunkCache& cache, const Hash& hash,
                          std::uint64_t len) {
  if (std::optional<VantrelError> failed = cache.take_failure(hash)) return std::move(*failed);
  VANTREL_TRY_ASSIGN(Bytes got, fetch_whole(store, hash, len));
  cache.insert(hash, got);
  return got;
}

Result<void> copy_piece(const Bytes& chunk, const Piece& p, std::uint8_t* base) {
  if (chunk.size() != p.chunk_len) {
    return VantrelError::Corrupt(fmt("chunk {} has {} bytes but its manifest entry says {}", p.hash,
                                     chunk.size(), p.chunk_len));
  }
  std::memcpy(base + p.at, chunk.data() + p.offset, static_cast<std::size_t>(p.length));
  return ok();
}

// Chunks fetched ahead of a sequential reader, shared by the io tasks that fetch them. Each hash
// was claimed in the cache; whatever no task got to (the pool stopped) is released at the end.
struct AheadBatch {
  content::ContentStoreRef store;
  std::shared_ptr<engine::ChunkCache> cache;
  std::vector<Hash> hashes;
  std::vector<std::uint64_t> lens;
  std::atomic<std::size_t> next{0};

  ~AheadBatch() {
    for (std::size_t i = std::min(next.load(), hashes.size()); i < hashes.size(); ++i)
      cache->end_fetch(hashes[i]);
  }

  void drain() {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      if (i >= hashes.size()) return;
      std::optional<VantrelError> failure;
      try {
        Result<Bytes> got = fetch_whole(*store, hashes[i], lens[i]);
        if (!got.ok()) {
          failure = std::move(got).error();
        } else {
          cache->insert(hashes[i], std::move(got).value());
        }
      } catch (const std::exception&) {
        // Not kept: the reader fetches the chunk itself and meets the failure there.
      }
      cache->end_fetch(hashes[i], std::move(failure));
    }
  }
};

// Starts fetching the chunks of body bytes [from, to) that are neither cached nor being fetched,
// on the io pool, without waiting for them.
void read_ahead(const content::ContentStoreRef& store,
                const std::shared_ptr<engine::ChunkCache>& cache, const engine::CachedManifest& cm,
                std::uint64_t from, std::uint64_t to) {
  to = std::min(to, cm.total);
  if (from >= to) return;
  std::vector<Hash> wanted;
  std::unordered_map<Hash, std::uint64_t> lens;
  for (const engine::CachedManifest::Entry& c : cm.entries_in(from, to)) {
    wanted.push_back(c.chunk.hash);
    lens.emplace(c.chunk.hash, c.chunk.len);
  }
  auto batch = std::make_shared<AheadBatch>();
  batch->store = store;
  batch->cache = cache;
  batch->hashes = cache->claim_fetches(wanted);
  if (batch->hashes.empty()) return;
  for (const Hash& h : batch->hashes)
    batch->lens.push_back(lens[h]);
  // A task per several chunks: each start wakes a thread, which costs about as much as fetching
  // and checking a chunk. The reader starts one task, which starts the others: waking a handful
  // of threads from the reader's thread would hand them its processor.
  constexpr std::size_t kChunksPerTask = 8;
  const std::size_t tasks = std::min(engine::fetch_concurrency(),
                                     (batch->hashes.size() + kChunksPerTask - 1) / kChunksPerTask);
  // Detached from the reader's token: the chunks are worth having even if this read is
  // cancelled, and a claim must never be left behind by a task dropped unrun.
  rt::io().submit(
      [batch, tasks] {
        for (std::size_t i = 1; i < tasks; ++i)
          rt::io().submit([batch] { batch->drain(); }, rt::CancelToken::none());
        batch->drain();
      },
      rt::CancelToken::none());
}

// How far ahead of a sequential reader chunks are fetched: several of its reads, within bounds
// that keep most of the cache's budget for the chunks being read.
std::uint64_t ahead_window(std::uint64_t read_len) {
  constexpr std::uint64_t kMin = 1 << 20;
  constexpr std::uint64_t kMax = 16 << 20;
  return std::clamp<std::uint64_t>(16 * read_len, kMin, kMax);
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
  using Entry = std::shared_ptr<const engine::CachedManifest>;
  // Decoded straight into runs: a hole's entries are never held one by one.
  return manifests->get_or_load(hash, [&]() -> Result<Entry> {
    VANTREL_TRY_ASSIGN(Bytes bytes, content->get(hash));
    VANTREL_TRY_ASSIGN(engine::CachedManifest m, engine::CachedManifest::decode(bytes.span()));
    return std::make_shared<const engine::CachedManifest>(std::move(m));
  });
}

Result<Bytes> Fs::read_body_range(const Hash& hash, std::uint64_t offset, std::uint64_t length,
                                  const BodyAllocator& alloc) const {
  VANTREL_TRY_ASSIGN(auto cm, cached_manifest(hash));
  const std::uint64_t end = saturating_end(offset, length, cm->total);
  if (offset >= end) return Bytes();
  // Without a verifying store nothing may be kept, so neither is anything fetched ahead.
  if (!content->verifies_reads()) return assemble(content, *cm, offset, end, alloc);
  if (auto ahead = chunk_cache->ahead_of(hash, offset, end, ahead_window(end - offset))) {
    read_ahead(content, chunk_cache, *cm, ahead->first, ahead->second);
  }
  const std::vector<Piece> pieces = pieces_of(*cm, offset, end);
  VANTREL_TRY_ASSIGN(BodyBuffer buf, alloc(static_cast<std::size_t>(end - offset)));
  // Cached chunks are copied here; chunks being fetched ahead are waited for by this thread once
  // the rest are fetched whole (to be kept), several at a time. Fetching a chunk that is on its
  // way would only double the work, and io work must never wait, so the helpers do not.
  std::vector<Hash> hashes;
  hashes.reserve(pieces.size());
  for (const Piece& p : pieces)
    hashes.push_back(p.hash);
  const std::vector<engine::ChunkCache::Lookup> found = chunk_cache->lookup(hashes);
  std::vector<Piece> missing;
  std::vector<Piece> coming;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (found[i].bytes) {
      VANTREL_TRY(copy_piece(*found[i].bytes, pieces[i], buf.data));
    } else if (found[i].coming) {
      coming.push_back(pieces[i]);
    } else {
      missing.push_back(pieces[i]);
    }
  }
  const auto fetch = [this](const Piece& p, std::uint8_t* base) -> Result<void> {
    VANTREL_TRY_ASSIGN(Bytes chunk, fetch_chunk(*content, *chunk_cache, p.hash, p.chunk_len));
    return copy_piece(chunk, p, base);
  };
  VANTREL_TRY(fill(missing, buf.data, fetch));
  const rt::CancelToken token = rt::CancelToken::current();
  for (const Piece& p : coming) {
    if (std::optional<Bytes> got = chunk_cache->find_after_fetch(p.hash, token)) {
      VANTREL_TRY(copy_piece(*got, p, buf.data));
      continue;
    }
    if (token.is_cancelled()) return VantrelError::cancelled();
    // The fetch failed (its damage is handed over here) or its chunk was evicted already.
    VANTREL_TRY(fetch(p, buf.data));
  }
  return std::move(buf.bytes);
}

Result<std::uint64_t> Fs::export_body(const Manifest& manifest, const BodySink& sink) const {
  // Runs of whole chunks of about this many bytes: two buffers of it are held at a time.
  constexpr std::uint64_t kPieceBytes = 8 << 20;
  struct Run {
    std::vector<Piece> pieces;
    std::uint64_t bytes = 0;
  };
  std::vector<Run> runs;
  for (const ChunkRef& c : manifest.chunks) {
    if (runs.empty() || runs.back().bytes >= kPieceBytes) runs.emplace_back();
    Run& r = runs.back();
    r.pieces.push_back(Piece{c.hash, 0, c.len, r.bytes, true, c.len});
    r.bytes += c.len;
  }
  if (runs.empty()) return std::uint64_t{0};
  return guard_alloc("export a body", [&]() -> Result<std::uint64_t> {
    std::uint64_t biggest = 0;
    for (const Run& r : runs)
      biggest = std::max(biggest, r.bytes);
    // Not cleared first: every byte of a run is fetched into it before it goes to the sink.
    std::unique_ptr<std::uint8_t[]> buffers[2];
    buffers[0] = std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(biggest));
    if (runs.size() > 1) {
      buffers[1] =
          std::make_unique_for_overwrite<std::uint8_t[]>(static_cast<std::size_t>(biggest));
    }
    const PieceFetch fetch = [this](const Piece& p, std::uint8_t* base) {
      return fetch_piece(*content, p, base);
    };
    // The fetch limit holds throughout: the first run is fetched by this thread and limit - 1
    // helpers; every later one by limit helpers while this thread writes the run before it, and
    // this thread then only waits for them.
    const std::size_t limit = engine::fetch_concurrency();
    auto job = std::make_unique<FillJob>(runs[0].pieces, buffers[0].get(), fetch, limit - 1);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      VANTREL_TRY(job->finish());
      // The next run is fetched while this one goes to the sink.
      job.reset();
      if (i + 1 < runs.size()) {
        job = std::make_unique<FillJob>(runs[i + 1].pieces, buffers[(i + 1) % 2].get(), fetch,
                                        limit, /*owner_fetches=*/false);
      }
      const std::uint8_t* data = buffers[i % 2].get();
      VANTREL_TRY(
          sink(std::span<const std::uint8_t>(data, static_cast<std::size_t>(runs[i].bytes))));
      total += runs[i].bytes;
    }
    return total;
  });
}

Result<Bytes> Fs::read(std::string_view path) const {
  return read(path, heap_body_buffer);
}

Result<Bytes> Fs::read(std::string_view path, const BodyAllocator& alloc) const {
  VANTREL_TRY_ASSIGN(const Inode inode, resolve_inode(path));
  return read_file(inode, path, alloc);
}

Result<Bytes> Fs::read_file(const Inode& inode, std::string_view path,
                            const BodyAllocator& alloc) const {
  if (inode.kind == InodeKind::Dir) return VantrelError::IsADirectory(std::string(path));
  if (inode.kind == InodeKind::Symlink) {
    return VantrelError::InvalidArgument(fmt("{} is a symlink", path));
  }
  if (!inode.content) return Bytes();
  const Hash& hash = *inode.content;
  return guard_alloc(fmt("read the body of {}", hash), [&]() -> Result<Bytes> {
    VANTREL_TRY_ASSIGN(auto cm, cached_manifest(hash));
    return assemble(content, *cm, 0, cm->total, alloc);
  });
}

Result<Bytes> Fs::read_range(std::string_view path, std::uint64_t offset,
                             std::uint64_t length) const {
  return read_range(path, offset, length, heap_body_buffer);
}

Result<Bytes> Fs::read_range(std::string_view path, std::uint64_t offset, std::uint64_t length,
                             const BodyAllocator& alloc) const {
  VANTREL_TRY_ASSIGN(const Inode inode, resolve_inode(path));
  return read_file_range(inode, path, offset, length, alloc);
}

Result<Bytes> Fs::read_file_range(const Inode& inode, std::string_view path, std::uint64_t offset,
                                  std::uint64_t length, const BodyAllocator& alloc) const {
  if (inode.kind != InodeKind::File) {
    return VantrelError::InvalidArgument(fmt("{} is not a regular file", path));
  }
  if (!inode.content) return Bytes();
  try {
    return read_body_range(*inode.content, offset, length, alloc);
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
