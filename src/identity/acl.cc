// The permission cache, one actor's prepared grants and the model's small helpers.
#include "identity/acl.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "core/acl_cache.h"
#include "core/engine.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/text.h"

namespace vantrel {

// ---- ActorAcl --------------------------------------------------------------------------------

ActorAcl::ActorAcl(std::vector<AclGrant> grants, WritePolicy policy) : policy_(policy) {
  by_prefix_.reserve(grants.size());
  for (AclGrant& grant : grants) {
    Result<Scope> scope = Scope::at(grant.path_prefix);
    if (!scope.ok()) {
      // Grants are stored normalised; a row from elsewhere (a metadata load) may not be. It can
      // match no checked path, so it is left out rather than failing every decision.
      log::warn("skipping a permission grant whose path prefix cannot be normalised",
                {{"actor", grant.actor_id},
                 {"prefix", grant.path_prefix},
                 {"error", scope.error().message()}});
      continue;
    }
    by_prefix_.insert_or_assign(scope.value().root(), grant.perms);
  }
}

std::optional<Perms> ActorAcl::perms_at(std::string_view path) const {
  if (by_prefix_.empty()) return std::nullopt;
  std::string_view candidate = path;
  while (true) {
    auto it = by_prefix_.find(candidate);
    if (it != by_prefix_.end()) return it->second;
    if (candidate.empty()) return std::nullopt;
    const std::size_t slash = candidate.rfind('/');
    candidate = slash == std::string_view::npos ? std::string_view() : candidate.substr(0, slash);
  }
}

std::vector<std::pair<std::string, Perms>> ActorAcl::below(std::string_view path) const {
  // Keys have no trailing '/' and the root's key is empty, so "/a" holds "/a/x" and "/" all but "".
  const std::string_view stem = path == "/" ? std::string_view() : path;
  std::vector<std::pair<std::string, Perms>> out;
  for (const auto& [prefix, perms] : by_prefix_) {
    if (prefix.size() > stem.size() && prefix.starts_with(stem) && prefix[stem.size()] == '/') {
      out.emplace_back(prefix, perms);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// ---- AclCache --------------------------------------------------------------------------------

std::optional<AclSettings> AclCache::settings(std::uint64_t generation) const {
  std::shared_lock lock(mu_);
  if (poisoned_ || generation_ != generation) return std::nullopt;
  return settings_;
}

std::optional<CachedDecision> AclCache::lookup(std::uint64_t generation, std::int64_t actor,
                                               std::string_view path) const {
  std::shared_lock lock(mu_);
  if (poisoned_ || generation_ != generation) return std::nullopt;
  auto it = actors_.find(actor);
  if (it == actors_.end()) return std::nullopt;
  return CachedDecision{it->second.perms_at(path), settings_.default_deny,
                        it->second.write_policy()};
}

std::optional<std::vector<std::pair<std::string, Perms>>> AclCache::below(
    std::uint64_t generation, std::int64_t actor, std::string_view path) const {
  std::shared_lock lock(mu_);
  if (poisoned_ || generation_ != generation) return std::nullopt;
  auto it = actors_.find(actor);
  if (it == actors_.end()) return std::nullopt;
  return it->second.below(path);
}

std::optional<WritePolicy> AclCache::policy(std::uint64_t generation, std::int64_t actor) const {
  std::shared_lock lock(mu_);
  if (poisoned_ || generation_ != generation) return std::nullopt;
  auto it = actors_.find(actor);
  if (it == actors_.end()) return std::nullopt;
  return it->second.write_policy();
}

void AclCache::adopt(std::uint64_t generation) {
  if (generation_ != generation) {
    actors_.clear();
    generation_ = generation;
  }
}

void AclCache::put_settings(std::uint64_t generation, AclSettings settings) {
  std::unique_lock lock(mu_);
  if (poisoned_) return;
  adopt(generation);
  settings_ = settings;
}

void AclCache::put(std::uint64_t generation, AclSettings settings, std::int64_t actor,
                   ActorAcl entry) {
  std::unique_lock lock(mu_);
  if (poisoned_) return;
  try {
    adopt(generation);
    settings_ = settings;
    actors_.insert_or_assign(actor, std::move(entry));
  } catch (...) {
    // Half an update must never answer: stop caching for the life of the handle.
    poisoned_ = true;
    generation_.reset();
    actors_.clear();
  }
}

void AclCache::invalidate() {
  std::unique_lock lock(mu_);
  generation_.reset();
  actors_.clear();
  settings_ = AclSettings{};
}

std::optional<std::uint64_t> AclCache::generation() const {
  std::shared_lock lock(mu_);
  return generation_;
}

std::size_t AclCache::actor_count() const {
  std::shared_lock lock(mu_);
  return actors_.size();
}

bool AclCache::poisoned() const {
  std::shared_lock lock(mu_);
  return poisoned_;
}

// ---- Helpers ---------------------------------------------------------------------------------

namespace acl {

std::uint64_t parse_generation(std::optional<std::string_view> text) {
  if (!text) return 0;
  std::string_view digits = *text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

bool switch_on(const std::optional<std::string>& text) {
  return text && *text == "1";
}

Result<void> bump_generation(MetadataStore& store) {
  VANTREL_TRY_ASSIGN(const std::unique_ptr<MetaTxn> txn, store.begin_exclusive());
  VANTREL_TRY(bump_generation(*txn));
  return txn->commit();
}

std::string changed_key(std::optional<std::int64_t> actor) {
  return actor ? fmt("{}.{}", kChangedKey, *actor) : std::string(kChangedKey);
}

namespace {

// The generations "{last} {before it}" of a changed key; what is missing or unreadable reads 0.
std::pair<std::uint64_t, std::uint64_t> parse_changes(const std::optional<std::string>& text) {
  if (!text) return {0, 0};
  const std::string_view all = *text;
  const std::size_t space = all.find(' ');
  if (space == std::string_view::npos) return {parse_generation(all), 0};
  return {parse_generation(all.substr(0, space)), parse_generation(all.substr(space + 1))};
}

}  // namespace

Result<void> bump_generation(MetaTxn& txn, std::optional<std::int64_t> actor) {
  // A value that is no canonical integer ("+7", "-1", "abc") reads leniently, and the next one
  // replaces it: every reader sees a change.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> stored, txn.get_config(kGenerationKey));
  std::optional<std::string_view> text;
  if (stored) text = *stored;
  const std::uint64_t next = parse_generation(text) + 1;  // wraps past the top: still a change
  VANTREL_TRY(txn.set_config(kGenerationKey, fmt("{}", next)));
  const std::string key = changed_key(actor);
  VANTREL_TRY_ASSIGN(const std::optional<std::string> changes, txn.get_config(key));
  return txn.set_config(key, fmt("{} {}", next, parse_changes(changes).first));
}

Result<bool> changed_at_most_once(MetadataStore& meta, std::uint64_t since,
                                  const std::vector<Asked>& asked) {
  auto after_since = [&](const std::optional<std::string>& text) {
    const auto [last, before] = parse_changes(text);
    return (last > since ? 1 : 0) + (before > since ? 1 : 0);
  };
  VANTREL_TRY_ASSIGN(const std::optional<std::string> everyone, meta.get_config(kChangedKey));
  const int shared = after_since(everyone);
  if (shared > 1) return false;
  std::vector<std::int64_t> actors;
  for (const Asked& a : asked) {
    if (a.kind == Asked::Kind::Reads) continue;
    if (std::find(actors.begin(), actors.end(), a.actor) != actors.end()) continue;
    actors.push_back(a.actor);
    VANTREL_TRY_ASSIGN(const std::optional<std::string> own, meta.get_config(changed_key(a.actor)));
    if (shared + after_since(own) > 1) return false;
  }
  return true;
}

Result<void> workspace_write(std::int64_t actor, std::string_view op, Perms at_root) {
  if (at_root.write()) return {};
  return denied(actor, fmt("{} (it affects the whole workspace)", op), "/", at_root);
}

void Judged::note(const Fs& from, Asked answer) {
  fs = &from;
  // Kept as asked, repeats too: a listing notes one answer per entry, and looking for repeats
  // would make it quadratic.
  asked.push_back(std::move(answer));
}

Result<void> Judged::confirm(MetaTxn& txn) {
  // Every change to the counter commits in an exclusive transaction, which cannot run beside this
  // one: the value read here, and the grants read after it, hold until this transaction ends,
  // without holding their rows.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> text, txn.read_config(kGenerationKey));
  const std::uint64_t now = parse_generation(text);
  if (now == generation) return {};
  if (judges_again()) {
    VANTREL_TRY_ASSIGN(const bool stands, fs->answers_stand(now, &txn, asked));
    if (stands) {
      generation = now;
      return {};
    }
  }
  moved = true;
  return grants_moved();
}

Result<bool> Judged::read_stands(const Fs& on) {
  const std::uint64_t since = generation;
  if (seen.moved) return false;
  // A listing read under the generation judged stands as read; one read under another is
  // confirmed whole.
  for (ReadSeen::Listed& l : seen.listed) {
    if (!l.generation || parse_generation(*l.generation) != since)
      seen.listings.emplace_back(l.dir, std::move(l.listing));
  }
  seen.listed.clear();
  for (int n = 0; n < kJudgedRounds; ++n) {
    VANTREL_TRY_ASSIGN(const MetadataStore::SeenConfirmed confirmed,
                       on.meta->confirm_seen(kGenerationKey, seen));
    if (!confirmed.stands) return false;
    std::optional<std::string_view> text;
    if (confirmed.value) text = *confirmed.value;
    const std::uint64_t now = parse_generation(text);
    if (now == generation) return true;
    if (!judges_again()) return false;
    VANTREL_TRY_ASSIGN(const bool same, fs->answers_stand(now, nullptr, asked));
    if (!same) return false;
    if (unnoted) {
      // What the read could not note ran at some moment between, not at either end: the same
      // answers at both ends say they held throughout only while they changed at most once (a
      // withdrawal and a grant again around the read would look like no change at all). The
      // stamps are read after the grants the answers were judged from.
      VANTREL_TRY_ASSIGN(const bool once, changed_at_most_once(*on.meta, since, asked));
      if (!once) return false;
    }
    generation = now;
  }
  return false;
}

VantrelError grants_moved() {
  return VantrelError::Conflict("the actor's grants changed while the call acted on them; retry");
}

Result<std::string> normalise(std::string_view path) {
  VANTREL_TRY_ASSIGN(std::vector<std::string_view> parts, Fs::split(path));
  if (parts.empty()) return std::string("/");
  std::string out;
  out.reserve(path.size());
  for (std::string_view part : parts) {
    out.push_back('/');
    out.append(part);
  }
  return out;
}

VantrelError denied(std::int64_t actor, std::string_view op, std::string_view path, Perms perms) {
  const std::string_view hint = perms.propose() ? kProposeHint : std::string_view();
  return VantrelError::Denied(fmt("actor {} may not {} at {} (effective permissions: {}){}", actor,
                                  op, path, perms.to_string(), hint));
}

std::string join_child(std::string_view prefix, std::string_view name) {
  while (!prefix.empty() && prefix.back() == '/')
    prefix.remove_suffix(1);
  return fmt("{}/{}", prefix, name);
}

namespace {

bool at_or_below(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

}  // namespace

Perms GrantSnapshot::at(std::string_view path) const {
  const std::string_view prefix = nearest(path);
  if (prefix == "/") return at_root;
  for (const auto& grant : below_root)
    if (grant.first == prefix) return grant.second;
  return at_root;
}

std::string_view GrantSnapshot::nearest(std::string_view path) const {
  std::string_view found = "/";
  for (const auto& grant : below_root)
    if (at_or_below(path, grant.first) && (found == "/" || grant.first.size() > found.size()))
      found = grant.first;
  return found;
}

}  // namespace acl

namespace identity {

Result<WritePolicy> parse_write_policy(std::string_view text) {
  if (text == "direct") return WritePolicy::Direct;
  if (text == "propose") return WritePolicy::Propose;
  return VantrelError::InvalidArgument(
      fmt("unknown write policy {:?} (expected `direct` or `propose`)", text));
}

}  // namespace identity

}  // namespace vantrel
