/*
 * Implements ChunkCache with one mutex over four pieces of state: a byte-budgeted LRU of verified
 * chunks, a set of hashes being fetched ahead, a bounded list of Corrupt failures, and a table of
 * read streams. Read-ahead claims hashes with claim_fetches and must end each with end_fetch,
 * which wakes readers blocked in find_after_fetch. lookup reports, per hash, whether the bytes are
 * cached or coming. follows and ahead_of both go through note_read_locked, which updates a body's
 * stream before deciding whether and how far to fetch ahead.
 */
#include "core/chunk_cache.h"

#include <algorithm>
#include <chrono>
#include <limits>

namespace vantrel::engine {

std::optional<Bytes> ChunkCache::find(const Hash& hash) {
  std::lock_guard lk(mu_);
  const Bytes* bytes = chunks_.find(hash);
  if (bytes == nullptr) return std::nullopt;
  // The returned Bytes shares the cached storage, so the caller keeps the bytes even if the entry
  // is evicted after the lock is released.
  return *bytes;
}

void ChunkCache::insert(const Hash& hash, Bytes verified) {
  // The size is read before verified is moved into the LRU.
  const std::size_t cost = verified.size();
  std::lock_guard lk(mu_);
  chunks_.insert(hash, std::move(verified), cost);
}

bool ChunkCache::contains(const Hash& hash) const {
  std::lock_guard lk(mu_);
  return chunks_.contains(hash);
}

std::vector<Hash> ChunkCache::claim_fetches(const std::vector<Hash>& wanted) {
  std::vector<Hash> out;
  std::lock_guard lk(mu_);
  for (const Hash& h : wanted) {
    if (chunks_.contains(h)) continue;
    // A hash with a kept Corrupt failure is not claimed again until take_failure removes that
    // failure.
    if (std::any_of(failures_.begin(), failures_.end(),
                    [&](const auto& f) { return f.first == h; })) {
      continue;
    }
    // Only the first claimer of a hash gets it, including when wanted lists the same hash twice.
    if (fetching_.insert(h).second) out.push_back(h);
  }
  return out;
}

void ChunkCache::end_fetch(const Hash& hash, std::optional<VantrelError> failure) {
  std::lock_guard lk(mu_);
  fetching_.erase(hash);
  // Waiters are woken on every end, success or failure, because they recheck fetching_ and the
  // cache themselves.
  fetch_ended_.notify_all();
  if (!failure || failure->kind() != ErrorKind::Corrupt) return;
  // Once 64 failures are kept, the oldest is dropped to make room.
  if (failures_.size() == kMaxFailures) failures_.erase(failures_.begin());
  failures_.emplace_back(hash, std::move(*failure));
}

std::optional<VantrelError> ChunkCache::take_failure(const Hash& hash) {
  std::lock_guard lk(mu_);
  auto it = std::find_if(failures_.begin(), failures_.end(),
                         [&](const auto& f) { return f.first == hash; });
  if (it == failures_.end()) return std::nullopt;
  VantrelError e = std::move(it->second);
  failures_.erase(it);
  return e;
}

bool ChunkCache::being_fetched(const Hash& hash) const {
  std::lock_guard lk(mu_);
  return fetching_.contains(hash);
}

std::optional<Bytes> ChunkCache::find_after_fetch(const Hash& hash, const rt::CancelToken& token) {
  std::unique_lock lk(mu_);
  // Cancellation is polled: a reader waits for one chunk's fetch, a short wait.
  while (fetching_.contains(hash) && !token.is_cancelled())
    fetch_ended_.wait_for(lk, std::chrono::milliseconds(5));
  const Bytes* bytes = chunks_.find(hash);
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

std::vector<ChunkCache::Lookup> ChunkCache::lookup(const std::vector<Hash>& hashes) {
  std::vector<Lookup> out(hashes.size());
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    if (const Bytes* bytes = chunks_.find(hashes[i])) {
      out[i].bytes = *bytes;
    } else {
      out[i].coming = fetching_.contains(hashes[i]);
    }
  }
  return out;
}

std::pair<ChunkCache::Stream*, bool> ChunkCache::note_read_locked(const Hash& body,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t end) {
  // Near the furthest end read so far, behind it or ahead of it: concurrent reads of one stream
  // (an NFS client keeps several in flight) arrive a little out of order.
  const std::uint64_t slack = std::max<std::uint64_t>(end - offset, kMinSlack);
  for (Stream& s : streams_) {
    if (s.body != body) continue;
    // Example: with last_end 200000 and slack 65536, offsets 134464 to 265536 count as near.
    const bool near = offset <= s.last_end + slack && offset + slack >= s.last_end;
    if (near) {
      s.last_end = std::max(s.last_end, end);
    } else {
      s.last_end = end;
      s.ahead_end = 0;  // a jump: what was fetched ahead is behind it or far ahead
    }
    return {&s, near};
  }
  if (streams_.size() < kMaxStreams) {
    streams_.push_back(Stream{body, end, 0});
    return {&streams_.back(), false};
  }
  // When all 64 slots are in use, slots are replaced in round-robin order, not by least recent
  // use.
  Stream& s = streams_[next_stream_];
  s = Stream{body, end, 0};
  next_stream_ = (next_stream_ + 1) % kMaxStreams;
  return {&s, false};
}

bool ChunkCache::follows(const Hash& body, std::uint64_t offset, std::uint64_t end) {
  std::lock_guard lk(mu_);
  return note_read_locked(body, offset, end).second;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> ChunkCache::ahead_of(const Hash& body,
                                                                            std::uint64_t offset,
                                                                            std::uint64_t end,
                                                                            std::uint64_t window) {
  std::lock_guard lk(mu_);
  auto [stream, near] = note_read_locked(body, offset, end);
  if (!near) return std::nullopt;
  const std::uint64_t from = std::max(stream->ahead_end, end);
  // When end + window would overflow, to is capped at end. That leaves from >= to, so no range is
  // returned.
  const std::uint64_t to =
      end > std::numeric_limits<std::uint64_t>::max() - window ? end : end + window;
  // Example: with window 1 MiB, end 4 MiB and ahead_end 4.75 MiB, only 0.25 MiB is missing, which
  // is below half, so nothing is fetched until reads advance end.
  if (from >= to || to - from < window / 2) return std::nullopt;
  stream->ahead_end = to;
  return std::pair{from, to};
}

std::size_t ChunkCache::size() const {
  std::lock_guard lk(mu_);
  return chunks_.size();
}

std::size_t ChunkCache::used_bytes() const {
  std::lock_guard lk(mu_);
  return chunks_.used_bytes();
}

std::size_t ChunkCache::fetches_in_flight() const {
  std::lock_guard lk(mu_);
  return fetching_.size();
}

}  // namespace vantrel::engine
