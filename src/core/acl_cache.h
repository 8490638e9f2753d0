// ActorAcl and AclCache: one actor's grants prepared for the nearest-prefix lookup, and the
// permission cache of one engine handle.
//
// A cache belongs to one value of the workspace's grant generation (the configuration counter
// "acl.generation", which every change to grants, write policies or the switches moves). Every
// read names the generation its caller has just read from the store and answers only when the
// cache holds exactly that one; every put under another generation first throws everything away,
// so the cache never mixes two generations. The store, not the cache, keeps handles coherent.
//
// Ownership: copies of an Fs share one cache; every handle made by Fs::new_ or Fs::rebind gets its
// own, so permission data cached for one workspace never serves another. Threads: any thread may
// call any operation; reads take the lock shared, puts exclusively, and no operation holds the
// lock across anything but in-memory work. A put that fails half-way (an allocation failure)
// poisons the cache: from then on it answers nothing and stores nothing, and every decision reads
// the store, correct but slower.
//
// The operations are defined with the permission checks (identity/).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/records.h"

namespace vantrel {

// The two per-workspace switches that shape a decision.
struct AclSettings {
  bool default_deny = false;
  bool enforce_reads = false;

  friend bool operator==(const AclSettings&, const AclSettings&) = default;
};

// One actor's grants keyed by normalised prefix, and its write policy. Immutable once built.
class ActorAcl {
 public:
  ActorAcl() = default;
  // Each grant's prefix goes through Scope::at (trimmed, trailing '/' dropped, "/" becomes the
  // root's empty key); a later grant of the same key replaces an earlier one. A prefix Scope::at
  // refuses is skipped with a warning naming the actor and the prefix: it can match no path.
  ActorAcl(std::vector<AclGrant> grants, WritePolicy policy);

  // The grant of the longest prefix of path on '/' boundaries: path itself, then each text before
  // its last '/', down to the root's empty key. The path is taken as given (no normalisation), so
  // callers normalise first. None when no prefix matches; a grant of the empty set is an answer.
  std::optional<Perms> perms_at(std::string_view path) const;
  // The grants whose prefix lies strictly below the path (given normalised, "/" for the root), in
  // byte order of prefix: what a change of the whole subtree at path reaches besides path itself.
  // One pass over the actor's grants.
  std::vector<std::pair<std::string, Perms>> below(std::string_view path) const;
  WritePolicy write_policy() const { return policy_; }
  std::size_t size() const { return by_prefix_.size(); }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Perms, TextHash, std::equal_to<>> by_prefix_;
  WritePolicy policy_ = WritePolicy::Direct;
};

// What the cache answers for one actor at one path, read from one entry under one lock: the
// nearest grant (none when no grant matches), the deny-by-default switch and the actor's policy.
struct CachedDecision {
  std::optional<Perms> perms;
  bool default_deny = false;
  WritePolicy policy = WritePolicy::Direct;
};

class AclCache {
 public:
  AclCache() = default;
  AclCache(const AclCache&) = delete;
  AclCache& operator=(const AclCache&) = delete;

  // The switches cached under generation, if that is the cached generation.
  std::optional<AclSettings> settings(std::uint64_t generation) const;
  // The decision for actor at path, if generation is cached and the actor has an entry.
  std::optional<CachedDecision> lookup(std::uint64_t generation, std::int64_t actor,
                                       std::string_view path) const;
  // The actor's grants below path (ActorAcl::below), if generation is cached and the actor has an
  // entry.
  std::optional<std::vector<std::pair<std::string, Perms>>> below(std::uint64_t generation,
                                                                  std::int64_t actor,
                                                                  std::string_view path) const;
  // The cached actor's write policy under generation.
  std::optional<WritePolicy> policy(std::uint64_t generation, std::int64_t actor) const;

  // Both reset the cache to generation when it holds another one (or none), then overwrite the
  // switches; put also stores the actor's entry, replacing an earlier one.
  void put_settings(std::uint64_t generation, AclSettings settings);
  void put(std::uint64_t generation, AclSettings settings, std::int64_t actor, ActorAcl entry);

  // Forgets everything: the next decision reads the store. For a change whose generation bump
  // failed, so this handle at least never answers from data the change made stale.
  void invalidate();

  // What the cache holds, for tests and diagnostics.
  std::optional<std::uint64_t> generation() const;
  std::size_t actor_count() const;
  bool poisoned() const;

 private:
  // Under the exclusive lock: adopt generation, dropping the entries of any other one.
  void adopt(std::uint64_t generation);

  mutable std::shared_mutex mu_;
  // Guarded by mu_.
  bool poisoned_ = false;
  std::optional<std::uint64_t> generation_;
  std::unordered_map<std::int64_t, ActorAcl> actors_;
  AclSettings settings_;
};

}  // namespace vantrel
