// The permission model's texts and small pure helpers: configuration keys, how their stored
// values read, the syntactic normal form a checked path takes, the refusal message and the path
// of a directory entry for per-entry checks. Pure functions: any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/metadata.h"
#include "core/read_notes.h"
#include "core/records.h"
#include "core/result.h"

namespace vantrel {
class Fs;
}  // namespace vantrel

namespace vantrel::acl {

// Per-workspace configuration keys.
inline constexpr std::string_view kGenerationKey = "acl.generation";
inline constexpr std::string_view kDefaultDenyKey = "acl.default_deny";
inline constexpr std::string_view kEnforceReadsKey = "acl.enforce_reads";
inline constexpr std::string_view kRequireAttributionKey = "write.require_attribution";
// The generations of the last two changes to one actor's grants or policy ("acl.changed.{id}"),
// or to what may alter any actor's decisions (a switch, a change that names no actor:
// "acl.changed"), as "{last} {before it}". A checked read that answers from what it cannot note
// tells from them how often the answers it rests on may have changed while it read.
inline constexpr std::string_view kChangedKey = "acl.changed";
std::string changed_key(std::optional<std::int64_t> actor);

// The generation a stored text gives: an unsigned 64-bit decimal with an optional leading '+';
// anything else (blanks, a sign '-', letters, overflow, empty) and absence read as 0.
std::uint64_t parse_generation(std::optional<std::string_view> text);

// A switch is on only for the exact one-character text "1".
bool switch_on(const std::optional<std::string>& text);

// Moves the counter of the workspace store is bound to by one, in an exclusive transaction of its
// own (see Fs::change_acl).
Result<void> bump_generation(MetadataStore& store);
// The same inside txn, which must be exclusive: the stored value read leniently (as
// parse_generation) plus one, wrapping past the top (still a change). The change is noted as one
// to actor's grants or policy (kChangedKey), or to every actor's decisions without one.
Result<void> bump_generation(MetaTxn& txn, std::optional<std::int64_t> actor = std::nullopt);

// The path a check decides on: its components by the resolver's rules ("/" joined, empty pieces
// dropped; the root is "/"). A relative path or a "." / ".." / NUL component: InvalidPath, as the
// resolver refuses it. Touches no store.
Result<std::string> normalise(std::string_view path);

// The appended hint of a refusal whose permissions include propose.
inline constexpr std::string_view kProposeHint =
    "; this actor is propose-only here \u2014 submit a suggestion for review instead";

// Denied "actor {} may not {} at {} (effective permissions: {}){}": the operation phrase and the
// path as given, the permissions' text form, and kProposeHint when they include propose.
VantrelError denied(std::int64_t actor, std::string_view op, std::string_view path, Perms perms);

// The check of an operation that reaches every path, given the actor's permissions at "/":
// passes with write, else denied with op followed by " (it affects the whole workspace)".
Result<void> workspace_write(std::int64_t actor, std::string_view op, Perms at_root);

// The full path of entry name under prefix: every trailing '/' of prefix stripped, then
// "{prefix}/{name}" ("/a//" and "b" give "/a/b"; "/" or "" and "b" give "/b").
std::string join_child(std::string_view prefix, std::string_view name);

// One actor's grants as read at one moment, for a check that must decide later without reading the
// store (inside a transaction of its own call): the grants below the root (normalised prefixes,
// in prefix order; Fs::grants_below) and what holds at the root, which also holds wherever no
// grant below it matches.
struct GrantSnapshot {
  std::vector<std::pair<std::string, Perms>> below_root;
  Perms at_root;

  // What holds at a normalised path: the grant of its longest prefix, else the root's.
  Perms at(std::string_view path) const;
  // That grant's prefix ("/" for the root's).
  std::string_view nearest(std::string_view path) const;
};

// The snapshot of actor's grants under generation (through the decision cache).
Result<GrantSnapshot> snapshot_grants(const Fs& fs, std::uint64_t generation, std::int64_t actor);

// One answer a decision read of the grants: what holds for an actor at a normalised path, the
// actor's grants strictly below it, or whether reads are enforced.
struct Asked {
  enum class Kind : std::uint8_t { At, Below, Reads };
  Kind kind = Kind::At;
  std::int64_t actor = 0;
  std::string path;
  Perms perms;                                       // At
  std::vector<std::pair<std::string, Perms>> below;  // Below
  bool on = false;                                   // Reads

  friend bool operator==(const Asked&, const Asked&) = default;
};

// A decision about an actor's grants made before the transaction that acts on it (a routed
// write, a move, a checkout's plan), and its confirmation inside that transaction. Every change
// to grants, policies or switches is stored first and then moves the generation counter, so a
// transaction that reads the generation the decision was made under acts on the grants that
// decided. One that reads another judges the decision again, from the grants as that transaction
// sees them, when the checks noted every answer it was made from (note): while each answer is the
// same the decision stands, whatever changed elsewhere (another actor's grants, other paths). A
// decision that read more than it noted (pin), or changed answers, refuses to act (`moved`,
// Conflict), and the caller decides again from the grants as they are now: a revoke committed
// before the acting transaction is always honoured.
struct Judged {
  std::uint64_t generation = 0;  // what the decision read
  bool moved = false;            // set when a transaction found the decision changed under it
  // The answers the decision was made from, and the handle whose grants they are; none when the
  // decision was made elsewhere.
  const Fs* fs = nullptr;
  std::vector<Asked> asked;
  bool pinned = false;  // the decision rests on more than it noted
  // What a checked read walked and answered from (engine::NotingReads), confirmed with the
  // decision in one view.
  ReadSeen seen = [] {
    ReadSeen s;
    s.generation_key = kGenerationKey;
    return s;
  }();
  // The read also answers from what it cannot note (a blame map, a link's target): under a moved
  // generation it stands only while its answers changed at most once since it was made.
  bool unnoted = false;

  // Notes one answer the decision read.
  void note(const Fs& from, Asked answer);
  // Says the decision rests on more than its noted answers: any move of the generation refuses.
  void pin() { pinned = true; }
  bool judges_again() const { return fs != nullptr && !pinned; }

  // Inside the acting transaction: passes while the generation is still the one judged, or while
  // every noted answer is the same under the generation that transaction reads (which it then
  // takes as the one judged). One read of the counter; a moved one reads the grants of the actors
  // asked about unless the handle's cache holds that generation.
  Result<void> confirm(MetaTxn& txn);
  // confirm as a hook of the acting transaction; this must outlive it.
  std::function<Result<void>(MetaTxn&)> confirming() {
    return [this](MetaTxn& txn) { return confirm(txn); };
  }
  // Outside any transaction, after a read: whether what the read saw (seen) and the decision
  // both stand at one moment, so that its answer is the one a read at that moment gives. Asks the
  // store to confirm seen with the generation in one view; under another generation than the one
  // judged, the noted answers are judged again from that generation's grants, and the view is
  // asked again, since grants read after the generation are that generation's only while it has
  // not moved on. Changes elsewhere (other actors, other paths, the same rights granted again)
  // never make it fail; a changed answer or anything seen that moved does.
  Result<bool> read_stands(const Fs& on);
};

// Whether the answers of asked changed at most once after generation since, as the stamps of
// kChangedKey read from meta tell (for each actor asked, its changes and those of everyone).
Result<bool> changed_at_most_once(MetadataStore& meta, std::uint64_t since,
                                  const std::vector<Asked>& asked);

// How many times a call decides again because its decision changed under it before it gives up
// with the Conflict: each round ends in a transaction that found the actor's own grants changed
// where the call acts, so only grants changing there faster than one short transaction exhaust
// them.
inline constexpr int kJudgedRounds = 8;

// round(judged) decides (noting the generation in judged) and acts (confirming inside its
// transaction); run again from a fresh Judged while the confirmation failed.
template <class F>
auto judged_afresh(F&& round) {
  for (int n = 1;; ++n) {
    Judged judged;
    auto out = round(judged);
    if (!judged.moved || n == kJudgedRounds) return out;
  }
}

// The refusal of a call whose grants kept moving under it for kJudgedRounds rounds.
VantrelError grants_moved();

// Inside a judged_afresh round, a read whose answer must stand like a checked read's: read()
// runs noting what it walks and answers from; its answer is handed back only while that and the
// round's decision stand together at one moment after it. Otherwise the round is marked moved
// (to run again) and the read answers grants_moved().
template <class F>
auto noted_read(Judged& judged, const Fs& fs, F&& read) -> decltype(read()) {
  auto out = [&] {
    engine::NotingReads noting(judged.seen);
    return read();
  }();
  if (!out.ok()) return out;
  auto stands = judged.read_stands(fs);
  if (!stands.ok()) return std::move(stands).error();
  if (stands.value()) return out;
  judged.moved = true;
  return grants_moved();
}

// A checked read: round(judged) decides (noting the generation in judged) and reads, noting what
// it walks and answers from. Its answer stands only while the decision and everything it read
// stand together at one moment after it (Judged::read_stands): a path that led out of the
// actor's reach while it walked, or a change committed before the read, sends it round again
// from the tree and the grants as they are now. Costs one statement beyond the read itself while
// nothing moved.
template <class F>
auto judged_read(const Fs& fs, F&& round) -> decltype(round(std::declval<Judged&>())) {
  for (int n = 1;; ++n) {
    Judged judged;
    auto out = [&] {
      engine::NotingReads noting(judged.seen);
      return round(judged);
    }();
    auto stands = judged.read_stands(fs);
    if (!stands.ok()) return std::move(stands).error();
    if (stands.value()) return out;
    if (n == kJudgedRounds) return grants_moved();
  }
}

}  // namespace vantrel::acl

namespace vantrel::identity {

// "direct" or "propose", byte for byte; anything else: InvalidArgument
// "unknown write policy {:?} (expected `direct` or `propose`)".
Result<WritePolicy> parse_write_policy(std::string_view text);

}  // namespace vantrel::identity
