// DatedObjects: what one store value knows of when its objects were last dated (written,
// re-dated, or found young), so that reuse can answer for an object it dated lately without
// asking storage again. Dates are lower bounds, in whole seconds of the clock the caller passes
// as `now`; an entry counts as lately only while it is younger than kReuseMarginSecs. Entries
// older than that are dropped as the table grows, so it holds about what was dated within the
// margin. Any number of threads may call it.
//
// What it knows is only what this store value did: a deletion, a set-aside or a sweep through it
// forgets the object, while damage done to storage behind its back is seen only once the entry
// has aged past the margin.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/content_store.h"
#include "core/hash.h"

namespace vantrel::content {

class DatedObjects {
 public:
  // hash was dated no earlier than secs (the later of two notes stands): it was written or
  // re-dated then.
  void note(const Hash& hash, std::int64_t secs, std::int64_t now) {
    record(hash, secs, now, false);
  }
  // storage itself showed hash dated secs: that date stands, even against a later note (a date
  // moved back behind this value's back is believed once it is seen).
  void observe(const Hash& hash, std::int64_t secs, std::int64_t now) {
    record(hash, secs, now, true);
  }
  void forget(const Hash& hash) {
    std::lock_guard lk(mu_);
    dates_.erase(hash);
  }
  void clear() {
    std::lock_guard lk(mu_);
    dates_.clear();
  }
  // The date noted for hash, however old; none when nothing is noted.
  std::optional<std::int64_t> date_of(const Hash& hash) const {
    std::lock_guard lk(mu_);
    auto it = dates_.find(hash);
    if (it == dates_.end()) return std::nullopt;
    return it->second;
  }
  // Whether hash was noted dated less than kReuseMarginSecs before now.
  bool lately(const Hash& hash, std::int64_t now) const {
    const std::optional<std::int64_t> secs = date_of(hash);
    return secs && young(*secs, now);
  }

 private:
  static constexpr std::size_t kFirstPrune = 4096;
  void record(const Hash& hash, std::int64_t secs, std::int64_t now, bool replace) {
    std::lock_guard lk(mu_);
    if (dates_.size() >= prune_at_) {
      std::erase_if(dates_, [&](const auto& entry) { return !young(entry.second, now); });
      prune_at_ = std::max<std::size_t>(kFirstPrune, 2 * dates_.size());
    }
    auto [it, fresh] = dates_.try_emplace(hash, secs);
    if (!fresh) it->second = replace ? secs : std::max(it->second, secs);
  }
  static bool young(std::int64_t secs, std::int64_t now) {
    return now - secs < static_cast<std::int64_t>(kReuseMarginSecs);
  }

  mutable std::mutex mu_;
  std::unordered_map<Hash, std::int64_t> dates_;  // guarded by mu_
  std::size_t prune_at_ = kFirstPrune;            // guarded by mu_
};

}  // namespace vantrel::content
