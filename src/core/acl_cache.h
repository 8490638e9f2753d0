// AclCache: the permission cache of one engine handle. A new cache is empty: no grant generation
// recorded, no actor's grants cached, both workspace switches off. Copies of an Fs share one
// cache; every handle made by Fs::new_ or Fs::rebind gets its own, so permission data cached for
// one workspace never serves another.
//
// The permission checks own its meaning: they fill, read and discard the fields, always under mu.
// Any thread may use it while holding mu.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "core/records.h"

namespace vantrel {

class AclCache {
 public:
  // What the cache holds for one actor.
  struct ActorGrants {
    std::vector<AclGrant> grants;
    WritePolicy write_policy = WritePolicy::Direct;
  };

  AclCache() = default;
  AclCache(const AclCache&) = delete;
  AclCache& operator=(const AclCache&) = delete;

  std::mutex mu;
  // Guarded by mu.
  std::optional<std::int64_t> generation;
  std::unordered_map<std::int64_t, ActorGrants> actors;
  bool default_deny = false;
  bool enforce_reads = false;
};

}  // namespace vantrel
