// ChunkCache: chunks whose bytes were checked against their hash when they were fetched, kept by
// hash so that reads of nearby ranges (range reads, NFS reads) neither fetch nor hash a chunk
// again, and reads that follow one another get the chunks ahead of them fetched in advance.
//
// A chunk is immutable under its hash, so an entry never goes stale. Only verified bytes may be
// inserted (the caller's promise: a verifying store stack checked them); a chunk found damaged is
// never inserted, and every fetch from a store is still verified by that stack. The cache is
// bounded by the bytes it holds (64 MiB by default) and evicts the least recently used chunk
// first.
//
// It also keeps what read-ahead needs: which chunks are being fetched ahead (so two readers do
// not fetch the same one), the damage that fetches made ahead found (handed to the read that needs
// the chunk: the store has taken the chunk out of service since, and the reader must learn of the
// damage rather than of a missing chunk), and where the last reads of a few bodies ended (to tell
// a sequential reader).
//
// Threads: every member may be called from any thread; one mutex guards the state and is held
// for map and list work only, never across a fetch.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/byte_lru.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/hash.h"
#include "platform/runtime/cancel.h"

namespace vantrel::engine {

class ChunkCache {
 public:
  static constexpr std::size_t kDefaultBudget = std::size_t{64} << 20;

  explicit ChunkCache(std::size_t budget = kDefaultBudget) : chunks_(budget) {}

  // The chunk's bytes (now the most recently used), or none.
  std::optional<Bytes> find(const Hash& hash);
  // Keeps verified, the checked bytes of the chunk `hash`, evicting least recently used chunks
  // past the budget. A chunk larger than the whole budget is not kept.
  void insert(const Hash& hash, Bytes verified);
  bool contains(const Hash& hash) const;

  // Read-ahead: of `wanted`, the chunks neither cached, nor being fetched, nor found damaged, now
  // marked as being fetched by the caller, who ends each with end_fetch.
  std::vector<Hash> claim_fetches(const std::vector<Hash>& wanted);
  // Ends a claimed fetch. A Corrupt failure is kept (a few at most) for take_failure; other
  // failures are dropped, and the reader's own fetch meets them again or not.
  void end_fetch(const Hash& hash, std::optional<VantrelError> failure = std::nullopt);
  // The damage a fetch made ahead found in hash, removed from the cache.
  std::optional<VantrelError> take_failure(const Hash& hash);
  bool being_fetched(const Hash& hash) const;
  // When hash is being fetched ahead, waits for that fetch to end (it runs on the io pool, which
  // never waits on a reader), waking early on cancellation of token; then, or at once, the chunk
  // when the cache holds it. Only a body's own thread may wait here, never io work.
  std::optional<Bytes> find_after_fetch(const Hash& hash, const rt::CancelToken& token);

  // The chunks of one read, looked up under one lock: for each hash its bytes when cached (now
  // the most recently used), else whether a fetch ahead is bringing it.
  struct Lookup {
    std::optional<Bytes> bytes;
    bool coming = false;
  };
  std::vector<Lookup> lookup(const std::vector<Hash>& hashes);

  // True when a read of body [offset, end) starts near where the reads of the same body got to
  // (within the read's own length, or 64 KiB), before or after: a sequential reader, whose
  // concurrent reads may arrive a little out of order. Records how far it got either way; a few
  // bodies are remembered at a time.
  bool follows(const Hash& body, std::uint64_t offset, std::uint64_t end);
  // For a read that follows: the body bytes [from, to) to fetch ahead now, so that reads ahead
  // reach `window` past its end. None while less than half of that is missing: read-ahead then
  // runs in steps of several reads rather than a small one per read (each step wakes a thread,
  // which costs the reader about as much as copying a MiB). Records how far reads ahead were
  // asked to reach.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> ahead_of(const Hash& body,
                                                                  std::uint64_t offset,
                                                                  std::uint64_t end,
                                                                  std::uint64_t window);

  std::size_t size() const;
  std::size_t used_bytes() const;
  std::size_t fetches_in_flight() const;

 private:
  static constexpr std::size_t kMaxFailures = 64;
  static constexpr std::size_t kMaxStreams = 64;
  static constexpr std::uint64_t kMinSlack = 64 << 10;

  mutable std::mutex mu_;
  std::condition_variable fetch_ended_;
  ByteLru<Bytes> chunks_;
  std::unordered_set<Hash> fetching_;
  std::vector<std::pair<Hash, VantrelError>> failures_;  // oldest first
  struct Stream {
    Hash body;
    std::uint64_t last_end = 0;   // where its reads got to
    std::uint64_t ahead_end = 0;  // how far reads ahead were asked to reach
  };
  // The stream of body after a read of [offset, end), and whether the read followed.
  std::pair<Stream*, bool> note_read_locked(const Hash& body, std::uint64_t offset,
                                            std::uint64_t end);

  std::vector<Stream> streams_;
  std::size_t next_stream_ = 0;  // the slot a new body replaces
};

}  // namespace vantrel::engine
