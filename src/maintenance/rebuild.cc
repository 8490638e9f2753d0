// Scan and rebuild from the content store. See rebuild.h.
#include "maintenance/rebuild.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "core/text.h"
#include "versioning/history.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel {
namespace {

constexpr std::uint8_t kReadableVersion = 1;

// Writes one workspace's branches, its working tree and HEAD in one transaction, so that a rerun
// after a kill finds either nothing or a finished workspace, then a new ref snapshot. generation
// is that of the snapshot the refs came from: the workspace's snapshot counter is raised to it in
// the same transaction, so the new snapshot supersedes it.
Result<void> recover_into(const Fs& target,
                          const std::vector<std::pair<std::string, std::string>>& refs,
                          const std::map<Hash, Commit>& commits, RebuildReport& report,
                          std::optional<std::uint64_t> generation) {
  // resolve_mirror keeps only valid branch names whose hashes are among the scanned commits.
  // pick_checkout then returns one of those names, or nothing when none survived.
  const MirrorBranches mirror = resolve_mirror(refs, commits);
  const std::optional<std::string> pick = pick_checkout(mirror.branches, mirror.head);
  if (!pick) return ok();  // no branch survived: nothing to write
  // pick_checkout only returns a name from mirror.branches, so this loop always finds it and tip
  // is always set.
  Hash tip;
  for (const auto& [name, hash] : mirror.branches) {
    if (name == *pick) {
      tip = hash;
      break;
    }
  }
  // The at() lookup cannot throw, because resolve_mirror kept only hashes present in commits.
  const Hash tree = commits.at(tip).tree;
  // The plan is built from the tree before the transaction opens, so a tree that cannot be read
  // fails before any ref is written.
  VANTREL_TRY_ASSIGN(MaterializePlan plan, target.plan_materialize(tree));
  std::optional<std::uint64_t> raise_to;
  if (generation) {
    VANTREL_TRY_ASSIGN(std::optional<std::string> current,
                       target.meta->get_config(versioning::kRefsMirrorGenKey));
    // A stored generation that does not parse completely counts as 0. For example, "12x" stops at
    // 'x', so ptr != end and have becomes 0.
    std::int64_t have = 0;
    if (current) {
      const char* end = current->data() + current->size();
      auto [ptr, ec] = std::from_chars(current->data(), end, have);
      if (ec != std::errc() || ptr != end) have = 0;
    }
    // The snapshot's generation is clamped so that it fits the signed value the stored text is
    // parsed back into.
    const std::uint64_t want = std::min<std::uint64_t>(
        *generation, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - 1));
    // The counter is only raised, never lowered. With have = 7 and generation 5, nothing is
    // written. With have = 3 and generation 5, raise_to becomes 5.
    if (have < 0 || static_cast<std::uint64_t>(have) < want) raise_to = want;
  }
  {
    VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, target.meta->begin());
    for (const auto& [name, hash] : mirror.branches)
      VANTREL_TRY(txn->set_ref(name, hash.to_hex()));
    VANTREL_TRY(target.replace_working_tree_in(*txn, plan));
    VANTREL_TRY(txn->set_ref("HEAD", "ref:" + *pick));
    if (raise_to)
      VANTREL_TRY(txn->set_config(versioning::kRefsMirrorGenKey, std::to_string(*raise_to)));
    VANTREL_TRY(txn->commit());
  }
  // The report is only filled after the commit succeeds, so a failed workspace adds no branches to
  // it.
  for (const auto& [name, hash] : mirror.branches)
    report.branches.emplace_back(name, hash.to_hex());
  VANTREL_TRY(target.tally_tree(report, tree));
  // The first workspace recovered sets checked_out. rebuild_from_content recovers "default" first,
  // so its pick is the one reported.
  if (!report.checked_out) report.checked_out = *pick;
  // A fresh ref snapshot is written only after the transaction commits.
  return target.mirror_refs();
}

// Refuses a target whose working tree differs from its head commit: a rebuild replaces it.
Result<void> ensure_committed(const Fs& target, std::string_view name) {
  // An empty diff between the working tree and the head commit means there is nothing a rebuild
  // could lose.
  VANTREL_TRY_ASSIGN(std::vector<DiffEntry> changes, target.status());
  if (changes.empty()) return ok();
  return VantrelError::Conflict(
      fmt("workspace {:?} has uncommitted changes, which a rebuild would replace; commit or "
          "remove them first",
          name));
}

// Gives a handle on the same content store and clock, with metadata scoped to the workspace's id
// and rooted at its inode. It gets a fresh ACL cache of its own.
Fs bound_to(const Fs& fs, const WorkspaceRoot& ws) {
  return Fs(fs.meta->with_workspace(ws.id), fs.content, fs.clock, std::make_shared<AclCache>(),
            ws.root_ino);
}

}  // namespace

// Any unreadable snapshot blocks, reporting the highest version seen. Unreadable commits block
// every time when no snapshot was read. Once snapshots exist, they block only when some snapshot
// ref points straight at one. A commit that nothing names is then ignored.
std::optional<VantrelError> ContentScan::blocking_unsupported() const {
  if (!unsupported_snapshots.empty()) {
    const std::uint8_t v =
        *std::max_element(unsupported_snapshots.begin(), unsupported_snapshots.end());
    return VantrelError::UnsupportedFormat("ref snapshot", v, kReadableVersion);
  }
  if (unsupported_commits.empty()) return std::nullopt;
  std::optional<std::uint8_t> highest;
  if (snapshots.empty()) {
    for (const auto& [h, v] : unsupported_commits)
      highest = std::max(highest.value_or(0), v);
  } else {
    for (const auto& [ws, snap] : snapshots) {
      for (const auto& [name, value] : snap.refs) {
        const std::optional<Hash> h = Hash::from_hex(value);
        // Values that are not hashes, such as a symbolic "ref:main", cannot name a commit and are
        // skipped.
        if (!h) continue;
        auto it = unsupported_commits.find(*h);
        if (it != unsupported_commits.end()) highest = std::max(highest.value_or(0), it->second);
      }
    }
  }
  if (!highest) return std::nullopt;
  return VantrelError::UnsupportedFormat("commit", *highest, kReadableVersion);
}

// MERGE_HEAD and the workspace pseudo-ref never become branches. HEAD only counts as a symbolic
// "ref:<name>" with a valid name. Each HEAD entry resets the previous one, so the last HEAD wins,
// and a HEAD holding a raw hash leaves head empty.
MirrorBranches resolve_mirror(const std::vector<std::pair<std::string, std::string>>& refs,
                              const std::map<Hash, Commit>& commits) {
  MirrorBranches out;
  for (const auto& [name, value] : refs) {
    if (name == "MERGE_HEAD" || name == RefSnapshot::kWorkspacePseudoRef) continue;
    if (name == "HEAD") {
      out.head.reset();
      if (value.starts_with("ref:")) {
        std::string rest = value.substr(4);
        if (engine::validate_ref_name(rest).ok()) out.head = std::move(rest);
      }
      continue;
    }
    if (!engine::validate_ref_name(name).ok()) continue;
    const std::optional<Hash> h = Hash::from_hex(value);
    if (!h || !commits.contains(*h)) continue;
    out.branches.emplace_back(name, *h);
  }
  return out;
}

// A head is a scanned commit that no other scanned commit lists as a parent. One head becomes
// "main". Several become "recovered-1", "recovered-2" and so on, numbered in hash order. No
// commits give an empty list.
BranchList infer_heads(const std::map<Hash, Commit>& commits) {
  std::set<Hash> parents;
  for (const auto& [h, c] : commits)
    parents.insert(c.parents.begin(), c.parents.end());
  // The map's order is the order of the hashes' bytes, which is that of their hex text.
  std::vector<Hash> heads;
  for (const auto& [h, c] : commits)
    if (!parents.contains(h)) heads.push_back(h);
  BranchList out;
  if (heads.size() == 1) {
    out.emplace_back("main", heads[0]);
  } else {
    for (std::size_t i = 0; i < heads.size(); ++i)
      out.emplace_back("recovered-" + std::to_string(i + 1), heads[i]);
  }
  return out;
}

// The checkout is chosen in order: the branch HEAD named, if it survived, then "main", then the
// first branch in list order. It is nullopt only when the list is empty.
std::optional<std::string> pick_checkout(const BranchList& branches,
                                         const std::optional<std::string>& head) {
  if (head) {
    for (const auto& [name, h] : branches)
      if (name == *head) return name;
  }
  if (branches.empty()) return std::nullopt;
  for (const auto& [name, h] : branches)
    if (name == "main") return name;
  return branches.front().first;
}

// Objects that fail to read are counted as corrupt and skipped. A commit is kept only if its tree
// object is present in content. Decode failures other than an unsupported format are dropped
// without a count.
Result<ContentScan> Fs::scan(RebuildReport& report) const {
  VANTREL_TRY_ASSIGN(std::vector<Hash> listed, content->list());
  report.objects_scanned = listed.size();
  ContentScan out;
  for (const Hash& h : listed) {
    Result<Bytes> got = content->get(h);
    if (!got.ok()) {
      ++report.corrupt;
      continue;
    }
    const Bytes& bytes = got.value();
    if (ObjectKind::kCommit.tagged(bytes.span())) {
      Result<Commit> c = Commit::decode(bytes);
      if (c.ok()) {
        Result<bool> present = content->has(c.value().tree);
        if (present.ok() && present.value()) out.commits.emplace(h, std::move(c).value());
      } else if (c.error().kind() == ErrorKind::UnsupportedFormat) {
        out.unsupported_commits[h] = c.error().found_version();
      }
    } else if (ObjectKind::kRefSnapshot.tagged(bytes.span())) {
      Result<RefSnapshot> s = RefSnapshot::decode(bytes);
      if (!s.ok()) {
        if (s.error().kind() == ErrorKind::UnsupportedFormat)
          out.unsupported_snapshots.push_back(s.error().found_version());
        continue;
      }
      // A snapshot without the workspace pseudo-ref belongs to the default workspace.
      std::string name(kDefaultWorkspaceName);
      for (const auto& [ref, value] : s.value().refs) {
        if (ref == RefSnapshot::kWorkspacePseudoRef) {
          name = value;
          break;
        }
      }
      // One snapshot is kept per workspace, the one with the highest generation. On a tie the
      // first one listed stays.
      auto it = out.snapshots.find(name);
      if (it == out.snapshots.end())
        out.snapshots.emplace(std::move(name), std::move(s).value());
      else if (it->second.generation < s.value().generation)
        it->second = std::move(s).value();
    }
  }
  report.commits_found = out.commits.size();
  // unsupported counts objects, while unsupported_kinds holds distinct (kind, version) pairs in
  // sorted order.
  report.unsupported = out.unsupported_commits.size() + out.unsupported_snapshots.size();
  std::set<std::pair<std::string, std::uint8_t>> kinds;
  for (const auto& [h, v] : out.unsupported_commits)
    kinds.emplace(std::string(ObjectKind::kCommit.name), v);
  for (std::uint8_t v : out.unsupported_snapshots)
    kinds.emplace(std::string(ObjectKind::kRefSnapshot.name), v);
  report.unsupported_kinds.assign(kinds.begin(), kinds.end());
  return out;
}

// This is a dry run: it reports what a rebuild would recover but writes nothing. It does not apply
// blocking_unsupported.
Result<RebuildReport> Fs::scan_content() const {
  RebuildReport report;
  VANTREL_TRY_ASSIGN(ContentScan s, scan(report));
  if (!s.snapshots.empty()) {
    report.used_mirror = true;
    for (const auto& [ws, snap] : s.snapshots) {
      const MirrorBranches mirror = resolve_mirror(snap.refs, s.commits);
      for (const auto& [name, h] : mirror.branches)
        report.branches.emplace_back(name, h.to_hex());
      if (ws == kDefaultWorkspaceName)
        report.checked_out = pick_checkout(mirror.branches, mirror.head);
    }
  } else {
    const BranchList heads = infer_heads(s.commits);
    for (const auto& [name, h] : heads)
      report.branches.emplace_back(name, h.to_hex());
    report.checked_out = pick_checkout(heads, std::nullopt);
  }
  return report;
}

Result<RebuildReport> Fs::rebuild_from_content() const {
  RebuildReport report;
  VANTREL_TRY_ASSIGN(ContentScan s, scan(report));
  // An unreadable format stops the rebuild before any workspace is checked or written.
  if (std::optional<VantrelError> blocked = s.blocking_unsupported()) return *blocked;

  // With no snapshot at all, branches are inferred from the commit graph into this handle's own
  // workspace. No generation is recorded for them.
  if (s.snapshots.empty()) {
    VANTREL_TRY(ensure_committed(*this, "this"));
    std::vector<std::pair<std::string, std::string>> refs;
    for (const auto& [name, h] : infer_heads(s.commits))
      refs.emplace_back(name, h.to_hex());
    VANTREL_TRY(recover_into(*this, refs, s.commits, report, std::nullopt));
    return report;
  }

  report.used_mirror = true;
  // Every workspace that exists already is checked before anything is written.
  for (const auto& [ws, snap] : s.snapshots) {
    VANTREL_TRY_ASSIGN(std::optional<WorkspaceRoot> found, meta->lookup_workspace(ws));
    if (found) VANTREL_TRY(ensure_committed(bound_to(*this, *found), ws));
  }
  // "default" first, then the others by name (the map's order, with "default" skipped).
  auto recover = [&](const std::string& ws, const RefSnapshot& snap) -> Result<void> {
    // A workspace named by a snapshot but missing from metadata is created before it is recovered.
    VANTREL_TRY_ASSIGN(std::optional<WorkspaceRoot> found, meta->lookup_workspace(ws));
    if (!found) {
      VANTREL_TRY_ASSIGN(WorkspaceRoot created, meta->create_workspace(ws));
      found = created;
    }
    return recover_into(bound_to(*this, *found), snap.refs, s.commits, report, snap.generation);
  };
  if (auto it = s.snapshots.find(std::string(kDefaultWorkspaceName)); it != s.snapshots.end())
    VANTREL_TRY(recover(it->first, it->second));
  for (const auto& [ws, snap] : s.snapshots) {
    if (ws == kDefaultWorkspaceName) continue;
    VANTREL_TRY(recover(ws, snap));
  }
  return report;
}

// The tree is walked depth-first with an explicit stack. Every entry that is neither a file nor a
// symlink is counted as a directory and descended into. A failing get or decode returns the error,
// leaving the counts gathered so far in the report.
Result<void> Fs::tally_tree(RebuildReport& report, const Hash& tree) const {
  std::vector<Hash> work{tree};
  while (!work.empty()) {
    const Hash h = work.back();
    work.pop_back();
    VANTREL_TRY_ASSIGN(Bytes bytes, content->get(h));
    VANTREL_TRY_ASSIGN(Tree t, Tree::decode(bytes));
    for (const TreeEntry& e : t.entries) {
      if (e.kind == TreeEntry::kFile) {
        ++report.files;
      } else if (e.kind == TreeEntry::kSymlink) {
        ++report.symlinks;
      } else {
        ++report.dirs;
        work.push_back(e.hash);
      }
    }
  }
  return ok();
}

}  // namespace vantrel
