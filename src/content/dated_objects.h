// DatedObjects: what one store value knows of when its objects were last dated (written,
// re-dated, or found young), so that reuse can answer for an object it dated lately without
// asking storage again. Dates are lower bounds, in whole seconds of the clock the caller passes
// as `now`; an entry counts as lately only while it is younger than kReuseMarginSecs. Entries
// older than that are dropped as the table grows, so it holds about what was dated within the
// margin. Any number of threads may call it.
//
// What it knows is only what this store value did: a deletion, a set-aside or a sweep through it
// forgets the object. A collection through another value (another handle or process) is learnt
// from the collection marker the sweep writes into storage before it deletes anything and again
// once it is done (see ContentStore::mark_collection): a marker read that differs from the last
// one drops every date noted before it, and while the marker says a collection is under way no
// date is trusted. A date is noted with the epoch read before the request that found it, so an
// answer that was under way when the marker changed is not kept either.
//
// It also knows which objects are settled (see ContentStore::settle): no collection can delete
// them because of an age check made before the request that noted them. Every note carries a
// sequence number; a marker read that finds the marker as it was and no collection under way
// settles every note made before the read began (settle_below), and a check of one object after
// a collection passed it settles that one (mark_settled). A new note unsettles its object.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/content_store.h"
#include "core/hash.h"

namespace vantrel::content {

// The slot the collection marker is kept in (a meta slot of the store that holds the objects).
inline constexpr std::string_view kCollectionSlot = "sweeps";

// The slot a deletion or a set-aside of one object writes a fresh token into before it removes
// the object, so that every other value learns its notes may name what is gone.
inline constexpr std::string_view kRemovalSlot = "removals";

// The marker a collection writes: whether it is done, and a token no other run writes.
std::string collection_marker(bool done);
// A token no other removal writes.
std::string removal_token();
// Whether a marker says a collection is under way.
bool collection_under_way(std::string_view marker);

class DatedObjects {
 public:
  // Read before a request whose answer is noted, and passed to note or observe.
  std::uint64_t epoch() const {
    std::lock_guard lk(mu_);
    return epoch_;
  }
  // hash was dated no earlier than secs (the later of two notes stands): it was written or
  // re-dated then, by a request begun in epoch.
  void note(const Hash& hash, std::int64_t secs, std::int64_t now, std::uint64_t epoch) {
    record(hash, secs, now, epoch, false, false);
  }
  // storage itself showed hash dated secs: that date stands, even against a later note (a date
  // moved back behind this value's back is believed once it is seen).
  void observe(const Hash& hash, std::int64_t secs, std::int64_t now, std::uint64_t epoch) {
    record(hash, secs, now, epoch, true, false);
  }
  // observe, for a check that found hash present after every collection that could have judged
  // it old had passed it: settled.
  void mark_settled(const Hash& hash, std::int64_t secs, std::int64_t now, std::uint64_t epoch) {
    record(hash, secs, now, epoch, true, true);
  }
  // The collection marker as storage holds it now (empty when no collection ever wrote one).
  // True when it differs from the last one read (or is the first).
  bool saw_marker(std::string_view marker);
  // The removal token as storage holds it now (empty when no removal ever wrote one): when it
  // differs from the last one read (or is the first), every date noted before is dropped.
  void saw_removals(std::string_view token);
  // The sequence number the next note gets: read before a marker read.
  std::uint64_t next_seq() const {
    std::lock_guard lk(mu_);
    return next_seq_;
  }
  // A marker read begun when next_seq() was seq found the marker unchanged and no collection
  // under way: every note made before it is settled.
  void settle_below(std::uint64_t seq) {
    std::lock_guard lk(mu_);
    settled_below_ = std::max(settled_below_, seq);
  }
  bool settled(const Hash& hash) const {
    std::lock_guard lk(mu_);
    auto it = dates_.find(hash);
    return it != dates_.end() && (it->second.settled || it->second.seq < settled_below_);
  }
  void forget(const Hash& hash) {
    std::lock_guard lk(mu_);
    dates_.erase(hash);
  }
  void clear() {
    std::lock_guard lk(mu_);
    dates_.clear();
  }
  // Whether hash was noted at all (whatever its age) since the last marker change, and no
  // collection the last marker read tells of is under way: this value knows the object is held.
  bool known(const Hash& hash) const {
    std::lock_guard lk(mu_);
    return trusting_ && dates_.contains(hash);
  }
  // Whether hash was noted dated less than kReuseMarginSecs before now, and no collection the
  // last marker read tells of is under way.
  bool lately(const Hash& hash, std::int64_t now) const {
    std::lock_guard lk(mu_);
    if (!trusting_) return false;
    auto it = dates_.find(hash);
    return it != dates_.end() && young(it->second.secs, now);
  }

 private:
  static constexpr std::size_t kFirstPrune = 4096;
  struct Entry {
    std::int64_t secs;
    std::uint64_t seq;
    bool settled;
  };
  void record(const Hash& hash, std::int64_t secs, std::int64_t now, std::uint64_t epoch,
              bool replace, bool settled) {
    std::lock_guard lk(mu_);
    if (epoch != epoch_) return;  // asked before a collection this value has learnt of since
    if (dates_.size() >= prune_at_) {
      std::erase_if(dates_, [&](const auto& entry) { return !young(entry.second.secs, now); });
      prune_at_ = std::max<std::size_t>(kFirstPrune, 2 * dates_.size());
    }
    const Entry fresh{secs, next_seq_++, settled};
    auto [it, added] = dates_.try_emplace(hash, fresh);
    if (!added) {
      it->second.secs = replace ? secs : std::max(it->second.secs, secs);
      it->second.seq = fresh.seq;
      it->second.settled = settled;
    }
  }
  static bool young(std::int64_t secs, std::int64_t now) {
    return now - secs < static_cast<std::int64_t>(kReuseMarginSecs);
  }

  mutable std::mutex mu_;
  std::unordered_map<Hash, Entry> dates_;  // guarded by mu_
  std::size_t prune_at_ = kFirstPrune;     // guarded by mu_
  // The last marker read (none before the first read) and how many changes of it were seen.
  std::optional<std::string> marker_;  // guarded by mu_
  // The last removal token read (none before the first read).
  std::optional<std::string> removals_;  // guarded by mu_
  std::uint64_t epoch_ = 0;              // guarded by mu_
  bool trusting_ = true;                 // guarded by mu_: the last marker read says done
  std::uint64_t next_seq_ = 0;           // guarded by mu_
  std::uint64_t settled_below_ = 0;      // guarded by mu_
};

}  // namespace vantrel::content
