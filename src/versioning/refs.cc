// Refs, HEAD, the versioning mode and the ref mirror.
#include "versioning/refs.h"

#include <charconv>
#include <limits>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/error.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/types.h"
#include "versioning/exclusive_road.h"
#include "versioning/object_memo.h"
#include "versioning/ref_snapshot.h"
#include "versioning/tree_generation.h"

namespace vantrel {

using namespace versioning;

// Each mode maps to the text stored under the versioning key; the return after the switch catches
// a value outside the three enumerators and reads it as "native".
std::string_view to_string(VersioningMode mode) {
  switch (mode) {
    case VersioningMode::Off:
      return "off";
    case VersioningMode::Native:
      return "native";
    case VersioningMode::Git:
      return "git";
  }
  return "native";
}

// Only the exact, case-sensitive texts "off" and "git" select those modes; an absent value, "OFF",
// " off", "" or anything else falls to Native, so an unknown setting leaves commits enabled.
VersioningMode engine::parse_versioning_mode(std::optional<std::string_view> value) {
  if (value == "off") return VersioningMode::Off;
  if (value == "git") return VersioningMode::Git;
  return VersioningMode::Native;
}

// The first-open defaults of a workspace (called by Fs::init): HEAD on the default branch and
// native versioning, each only when missing.
Result<void> Fs::init_versioning() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> head, meta->get_ref(kHeadRef));
  // The value written is "ref:main"; the branch ref itself is not created, so head_commit stays
  // empty until something sets main.
  if (!head) VANTREL_TRY(meta->set_ref(kHeadRef, fmt("{}{}", kBranchPrefix, kDefaultBranch)));
  VANTREL_TRY_ASSIGN(std::optional<std::string> mode, meta->get_config(kVersioningKey));
  if (!mode) VANTREL_TRY(meta->set_config(kVersioningKey, to_string(VersioningMode::Native)));
  return {};
}

Result<void> Fs::set_versioning_mode(VersioningMode mode) const {
  return meta->set_config(kVersioningKey, to_string(mode));
}

// A non-exclusive attempt gets a null transaction, and read_ref then reads the store directly. For
// an exclusive one, the memo's serve runs and the checkpoint must pass before the exclusive
// transaction is begun; a failed checkpoint returns before any transaction exists.
Result<std::unique_ptr<MetaTxn>> versioning::begin_attempt(MetadataStore& meta, bool exclusive,
                                                           ObjectMemo* memo) {
  if (!exclusive) return std::unique_ptr<MetaTxn>();
  if (memo != nullptr) memo->serve();
  VANTREL_TRY(engine::detail::checkpoint());
  return meta.begin_exclusive();
}

Result<std::optional<std::string>> versioning::read_ref(MetadataStore& meta, MetaTxn* txn,
                                                        std::string_view name) {
  // With a transaction the read sees that transaction's view; without one it goes straight to the
  // store.
  return txn ? txn->get_ref(name) : meta.get_ref(name);
}

// Three outcomes: no HEAD leaves every field empty; a detached value sets only commit (empty if it
// is not hex); a "ref:" value sets branch to the rest and commit to that branch's tip when the ref
// exists and parses. Only one step is followed.
Result<HeadRead> versioning::read_head(MetadataStore& meta, MetaTxn* txn) {
  HeadRead out;
  VANTREL_TRY_ASSIGN(out.value, read_ref(meta, txn, kHeadRef));
  if (!out.value) return out;
  const std::string_view value(*out.value);
  if (!value.starts_with(kBranchPrefix)) {
    out.commit = Hash::from_hex(value);
    return out;
  }
  out.branch.emplace(value.substr(kBranchPrefix.size()));
  VANTREL_TRY_ASSIGN(const std::optional<std::string> tip, read_ref(meta, txn, *out.branch));
  if (tip) out.commit = Hash::from_hex(*tip);
  return out;
}

// Same resolution as read_head, outside a transaction; any value that does not parse as a hash
// yields an empty result rather than an error, unlike resolve_commit.
Result<std::optional<Hash>> Fs::head_commit() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> head, meta->get_ref(kHeadRef));
  if (!head) return std::optional<Hash>();
  std::string_view value(*head);
  if (value.starts_with(kBranchPrefix)) {
    VANTREL_TRY_ASSIGN(std::optional<std::string> branch,
                       meta->get_ref(value.substr(kBranchPrefix.size())));
    if (!branch) return std::optional<Hash>();
    return Hash::from_hex(*branch);
  }
  return Hash::from_hex(value);
}

// Only the prefix is checked: the branch need not exist, "ref:" alone gives an empty name, and
// "ref: main" keeps the space.
Result<std::optional<std::string>> Fs::current_branch() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> head, meta->get_ref(kHeadRef));
  std::optional<std::string> branch;
  if (head && head->size() >= kBranchPrefix.size() &&
      head->compare(0, kBranchPrefix.size(), kBranchPrefix) == 0) {
    branch.emplace(head->substr(kBranchPrefix.size()));
  }
  return branch;
}

// The ref table is asked first, so a ref spelled like a hash beats the hash itself. A name that is
// no ref but parses as hex is returned without checking the store; otherwise NotFound. A stored
// value that does not parse is a Metadata error.
Result<Hash> Fs::resolve_commit(std::string_view name) const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> value, meta->get_ref(name));
  if (!value) {
    std::optional<Hash> hash = Hash::from_hex(name);
    if (!hash) return VantrelError::NotFound(fmt("ref or commit {}", name));
    return *hash;
  }
  std::string_view text(*value);
  std::optional<std::string> target;
  if (text.starts_with(kBranchPrefix)) {
    // Exactly one step: a "ref:" found there is not followed again.
    const std::string_view branch = text.substr(kBranchPrefix.size());
    VANTREL_TRY_ASSIGN(target, meta->get_ref(branch));
    if (!target) return VantrelError::NotFound(fmt("branch {}", branch));
    text = *target;
  }
  std::optional<Hash> hash = Hash::from_hex(text);
  if (!hash) return VantrelError::Metadata("bad ref value");
  return *hash;
}

Result<VersioningMode> Fs::versioning_mode() const {
  VANTREL_TRY_ASSIGN(std::optional<std::string> value, meta->get_config(kVersioningKey));
  if (!value) return engine::parse_versioning_mode(std::nullopt);
  return engine::parse_versioning_mode(std::string_view(*value));
}

// Returns the mode so callers can tell Native from Git without a second read.
Result<VersioningMode> Fs::ensure_commits_enabled() const {
  VANTREL_TRY_ASSIGN(VersioningMode mode, versioning_mode());
  if (mode == VersioningMode::Off) {
    return VantrelError::InvalidArgument("versioning is disabled (off mode)");
  }
  return mode;
}

// Checks run in order: name rules, the MERGE_HEAD reservation, the mode, then a head commit, so a
// bad name is reported even in off mode. The branch is created at HEAD's commit, detached or not.
// Creation is a compare-and-swap expecting absence, so any existing ref of that name, HEAD or a
// non-hash value included, gives AlreadyExists. The mirror runs only after success.
Result<void> Fs::create_branch(std::string_view name, const TxnCheck& check) const {
  VANTREL_TRY(engine::validate_ref_name(name));
  // While no merge is open MERGE_HEAD is absent, so the create-if-absent below would accept it
  // and a later conflicted merge would then take over the "branch".
  if (name == kMergeHeadRef) {
    return VantrelError::InvalidArgument(
        fmt("{:?} is reserved for merges and cannot be a branch", name));
  }
  VANTREL_TRY(ensure_commits_enabled());
  VANTREL_TRY_ASSIGN(std::optional<Hash> head, head_commit());
  if (!head) return VantrelError::InvalidArgument("cannot branch before the first commit");
  bool created = false;
  // With a check, it runs inside the same transaction as the swap; when the swap finds the name
  // taken, the transaction is not committed.
  if (check) {
    VANTREL_TRY(engine::detail::checkpoint());
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta->begin());
    VANTREL_TRY(check(*txn));
    VANTREL_TRY_ASSIGN(created, txn->cas_ref(name, std::nullopt, head->to_hex()));
    if (created) VANTREL_TRY(txn->commit());
  } else {
    VANTREL_TRY_ASSIGN(created, meta->cas_ref(name, std::nullopt, head->to_hex()));
  }
  if (!created) return VantrelError::AlreadyExists(fmt("branch {}", name));
  return mirror_refs_post_commit();
}

// HEAD is skipped, and so is every ref whose value does not parse as a hash (a symbolic "ref:..."
// value, for instance); MERGE_HEAD appears while it holds a hash. Order is whatever list_refs
// gives.
Result<std::vector<std::pair<std::string, Hash>>> Fs::list_branches() const {
  VANTREL_TRY_ASSIGN(auto refs, meta->list_refs());
  std::vector<std::pair<std::string, Hash>> out;
  out.reserve(refs.size());
  for (auto& [name, value] : refs) {
    if (name == kHeadRef) continue;
    if (std::optional<Hash> hash = Hash::from_hex(value)) out.emplace_back(std::move(name), *hash);
  }
  return out;
}

// The generation is bumped first and on its own, so a later failure (listing, put, config write)
// still consumes it and a retry takes the next one. The pseudo-ref is added only for the workspace
// whose root matches this Fs; with no match the snapshot has none. refs_mirror is pointed at the
// new object last, and earlier objects stay in the store.
Result<void> Fs::mirror_refs() const {
  VANTREL_TRY_ASSIGN(std::int64_t generation, meta->bump_counter(kRefsMirrorGenKey));
  RefSnapshot snapshot;
  snapshot.generation = static_cast<std::uint64_t>(generation);
  VANTREL_TRY_ASSIGN(snapshot.refs, meta->list_refs());
  VANTREL_TRY_ASSIGN(std::vector<WorkspaceInfo> workspaces, meta->list_workspaces());
  for (WorkspaceInfo& ws : workspaces) {
    if (ws.root_ino == root) {
      snapshot.refs.emplace_back(std::string(RefSnapshot::kWorkspacePseudoRef), std::move(ws.name));
      break;
    }
  }
  VANTREL_TRY_ASSIGN(Hash hash, put_object(snapshot.encode()));
  return meta->set_config(kRefsMirrorKey, hash.to_hex());
}

Result<void> Fs::mirror_refs_post_commit() const {
  // A final retryable error is rewrapped as Metadata, saying the change already stands; any other
  // error, or success, passes through unchanged.
  Result<void> done = retry::retrying(kMirrorOp, [this] { return mirror_refs(); });
  if (!done.ok() && done.error().is_retryable()) {
    return VantrelError::Metadata(
        fmt("the operation committed, but mirroring refs for disaster recovery did not: {}. The "
            "commit is durable; re-run the operation only if you intend a second one.",
            done.error().message()));
  }
  return done;
}

// seen is parsed as a whole non-negative decimal, falling back to 0, and the next value is one
// more, wrapping to 0 at the int64 maximum. The swap expects the exact text seen, not the parsed
// number. Examples: "41" becomes "42"; "x" becomes "1" only if still "x"; absent becomes "1" only
// if still absent.
Result<bool> versioning::advance_tree_gen(MetaTxn& txn, const TreeGen& seen) {
  // A value that is not a count (set by hand) counts as 0: the swap still fails if it moved.
  std::int64_t n = 0;
  if (seen) {
    const auto [end, ec] = std::from_chars(seen->data(), seen->data() + seen->size(), n);
    if (ec != std::errc() || end != seen->data() + seen->size() || n < 0) n = 0;
  }
  const std::string next =
      std::to_string(n == std::numeric_limits<std::int64_t>::max() ? 0 : n + 1);
  if (seen) return txn.cas_config(kTreeGenKey, *seen, next);
  return txn.cas_config(kTreeGenKey, std::nullopt, next);
}

// Swaps the value for itself, so it succeeds only if nobody moved it, and writes nothing new; when
// absent it creates "0".
Result<bool> versioning::hold_tree_gen(MetaTxn& txn, const TreeGen& seen) {
  if (seen) return txn.cas_config(kTreeGenKey, *seen, *seen);
  return txn.cas_config(kTreeGenKey, std::nullopt, "0");
}

}  // namespace vantrel
