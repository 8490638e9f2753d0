#include "core/chunk_cache.h"

#include <algorithm>
#include <chrono>

namespace vantrel::engine {

std::optional<Bytes> ChunkCache::find(const Hash& hash) {
  std::lock_guard lk(mu_);
  const Bytes* bytes = chunks_.find(hash);
  if (bytes == nullptr) return std::nullopt;
  return *bytes;
}

void ChunkCache::insert(const Hash& hash, Bytes verified) {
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
    if (std::any_of(failures_.begin(), failures_.end(),
                    [&](const auto& f) { return f.first == h; })) {
      continue;
    }
    if (fetching_.insert(h).second) out.push_back(h);
  }
  return out;
}

void ChunkCache::end_fetch(const Hash& hash, std::optional<VantrelError> failure) {
  std::lock_guard lk(mu_);
  fetching_.erase(hash);
  fetch_ended_.notify_all();
  if (!failure || failure->kind() != ErrorKind::Corrupt) return;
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

bool ChunkCache::follows(const Hash& body, std::uint64_t offset, std::uint64_t end) {
  // Near the furthest end read so far, behind it or ahead of it: concurrent reads of one stream
  // (an NFS client keeps several in flight) arrive a little out of order.
  const std::uint64_t slack = std::max<std::uint64_t>(end - offset, kMinSlack);
  std::lock_guard lk(mu_);
  for (auto& [h, last_end] : streams_) {
    if (h != body) continue;
    const bool near = offset <= last_end + slack && offset + slack >= last_end;
    last_end = near ? std::max(last_end, end) : end;
    return near;
  }
  if (streams_.size() < kMaxStreams) {
    streams_.emplace_back(body, end);
  } else {
    streams_[next_stream_] = {body, end};
    next_stream_ = (next_stream_ + 1) % kMaxStreams;
  }
  return false;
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
