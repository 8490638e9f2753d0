// Working-tree snapshot and commit.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "core/util.h"
#include "versioning/commit_object.h"
#include "versioning/exclusive_road.h"
#include "versioning/refs.h"
#include "versioning/tree_generation.h"
#include "versioning/tree_object.h"

namespace vantrel {

using namespace versioning;
using engine::detail::checkpoint;

namespace {

VantrelError working_tree_moved(std::string_view why) {
  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                               fmt("the working tree changed while the commit read it ({})", why));
}

bool by_name(const TreeEntry& a, const TreeEntry& b) {
  return a.name < b.name;  // std::string compares bytes as unsigned
}

// One directory being snapshotted: its listing, its entries' inodes (read in one batch) and the
// tree entries made so far. A subdirectory's frame sits above its parent's on the walk's stack.
struct DirFrame {
  std::vector<DirEntry> listing;
  std::unordered_map<std::int64_t, Inode> inodes;
  std::vector<TreeEntry> entries;
  std::size_t next = 0;
};

}  // namespace

Result<Hash> Fs::build_tree(std::int64_t dir, MetaTxn* within) const {
  // The empty body's manifest is stored (and flushed) at most once per walk.
  std::optional<Hash> empty_manifest;
  // Every tree and link target put, with its bytes: a put of bytes the store holds leaves an
  // object younger than the refresh floor as old as it was, so each is taken back into use once
  // the walk is done.
  std::vector<engine::detail::Named> named;

  auto open_frame = [&](std::int64_t ino) -> Result<DirFrame> {
    DirFrame frame;
    if (within) {
      VANTREL_TRY_ASSIGN(frame.listing, within->list_dir(ino));
      std::vector<std::int64_t> inos;
      inos.reserve(frame.listing.size());
      for (const DirEntry& e : frame.listing)
        inos.push_back(e.ino);
      VANTREL_TRY_ASSIGN(std::vector<Inode> found, within->get_inodes(inos));
      frame.inodes.reserve(found.size());
      for (Inode& inode : found) {
        const std::int64_t number = inode.ino;
        frame.inodes.emplace(number, std::move(inode));
      }
    } else {
      VANTREL_TRY_ASSIGN(frame.listing, meta->list_dir(ino));
      // Swapped in rather than assigned: GCC 12 at -O3 reports a false -Wfree-nonheap-object on
      // the moved-from result of the assigned form.
      Result<std::unordered_map<std::int64_t, Inode>> listed =
          engine::detail::listed_inodes(*meta, frame.listing);
      if (!listed.ok()) return listed.error();
      frame.inodes.swap(*listed);
    }
    frame.entries.reserve(frame.listing.size());
    return frame;
  };

  auto seal = [&](DirFrame& frame) -> Result<Hash> {
    std::sort(frame.entries.begin(), frame.entries.end(), by_name);
    VANTREL_TRY_ASSIGN(Bytes bytes, (Tree{std::move(frame.entries)}.encode()));
    VANTREL_TRY_ASSIGN(Hash hash, content->put(bytes));
    named.push_back({hash, std::move(bytes)});
    return hash;
  };

  std::vector<DirFrame> stack;
  VANTREL_TRY_ASSIGN(DirFrame top, open_frame(dir));
  stack.push_back(std::move(top));
  for (;;) {
    DirFrame& frame = stack.back();
    if (frame.next == frame.listing.size()) {
      VANTREL_TRY_ASSIGN(Hash hash, seal(frame));
      stack.pop_back();
      if (stack.empty()) {
        VANTREL_TRY(engine::detail::keep_named(content, std::move(named),
                                               engine::upload_concurrency(), "commit"));
        return hash;
      }
      // The parent's entry for this directory was added with a placeholder address.
      stack.back().entries.back().hash = hash;
      continue;
    }
    const DirEntry& listed = frame.listing[frame.next++];
    auto found = frame.inodes.find(listed.ino);
    if (found == frame.inodes.end()) return VantrelError::NotFound(fmt("ino {}", listed.ino));
    const Inode& inode = found->second;
    TreeEntry entry{listed.name, Hash(), inode.mode, TreeEntry::kind_of(listed.kind)};
    if (listed.kind == InodeKind::Dir) {
      frame.entries.push_back(std::move(entry));
      VANTREL_TRY_ASSIGN(DirFrame child, open_frame(listed.ino));
      stack.push_back(std::move(child));  // invalidates frame
      continue;
    }
    if (listed.kind == InodeKind::Symlink) {
      VANTREL_TRY_ASSIGN(std::optional<std::string> target,
                         within ? within->get_symlink(listed.ino) : meta->get_symlink(listed.ino));
      Bytes bytes(target.value_or(std::string()));
      VANTREL_TRY_ASSIGN(entry.hash, content->put(bytes));
      named.push_back({entry.hash, std::move(bytes)});
    } else if (inode.content) {
      entry.hash = *inode.content;
    } else {
      if (!empty_manifest) {
        VANTREL_TRY_ASSIGN(empty_manifest, store_empty_manifest());
      }
      entry.hash = *empty_manifest;
    }
    frame.entries.push_back(std::move(entry));
  }
}

Result<Hash> Fs::commit(std::string_view author, std::string_view message) const {
  return exclusive_road("commit",
                        [&](bool exclusive) { return commit_attempt(author, message, exclusive); });
}

Result<Hash> Fs::commit_attempt(std::string_view author, std::string_view message,
                                bool exclusive) const {
  VANTREL_TRY(ensure_commits_enabled());
  // Optimistic: HEAD and the tree read outside any transaction, checked in it. Exclusive: read
  // inside a transaction that no checkout's or writer's runs beside, so nothing read can move.
  VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, begin_attempt(*meta, exclusive, nullptr));
  // Read before HEAD and the tree: a checkout or merge that lands after this moves it on, and the
  // commit then reads again rather than record that tree (or a mix) on the branch read here.
  VANTREL_TRY_ASSIGN(const TreeGen generation, read_tree_gen(*meta, txn.get()));
  // HEAD once: its branch and that branch's commit come from the same read, so a switch never
  // pairs one branch with another's commit.
  VANTREL_TRY_ASSIGN(const HeadRead head_read, read_head(*meta, txn.get()));
  if (!head_read.branch) return VantrelError::InvalidArgument("cannot commit with a detached HEAD");
  const std::string& branch = *head_read.branch;
  const std::optional<Hash>& head = head_read.commit;
  VANTREL_TRY_ASSIGN(std::optional<std::string> merge_ref,
                     read_ref(*meta, txn.get(), kMergeHeadRef));
  std::optional<Hash> merge_head;
  if (merge_ref) merge_head = Hash::from_hex(*merge_ref);

  Commit commit;
  if (head) commit.parents.push_back(*head);
  if (merge_head && std::find(commit.parents.begin(), commit.parents.end(), *merge_head) ==
                        commit.parents.end()) {
    commit.parents.push_back(*merge_head);
  }
  Result<Hash> tree = build_tree(root, txn.get());
  if (!tree.ok() && tree.error().kind() == ErrorKind::NotFound) {
    // An entry listed whose inode went before it was read: a remove or a checkout got in, and
    // the walk is made again.
    return working_tree_moved(tree.error().message());
  }
  VANTREL_TRY_ASSIGN(commit.tree, std::move(tree));
  commit.timestamp = clock->now_secs();
  commit.author = std::string(author);
  commit.message = std::string(message);
  VANTREL_TRY_ASSIGN(Bytes bytes, commit.encode());
  VANTREL_TRY_ASSIGN(Hash hash, put_object(bytes));

  if (!txn) {
    VANTREL_TRY(checkpoint());
    VANTREL_TRY_ASSIGN(txn, meta->begin());
  }
  std::optional<std::string> expected;
  if (head) expected = head->to_hex();
  std::optional<std::string_view> expected_view;
  if (expected) expected_view = *expected;
  VANTREL_TRY_ASSIGN(bool moved, txn->cas_ref(branch, expected_view, hash.to_hex()));
  if (!moved) {
    (void)txn->rollback();
    return VantrelError::Metadata("branch moved concurrently; retry the commit");
  }
  // HEAD still names the branch, and the tree walked is still the one that goes with it.
  VANTREL_TRY_ASSIGN(const bool held, hold_tree_gen(*txn, generation));
  bool on_branch = false;
  if (held && head_read.value) {
    VANTREL_TRY_ASSIGN(on_branch, txn->cas_ref(kHeadRef, *head_read.value, *head_read.value));
  }
  if (!on_branch) {
    (void)txn->rollback();
    return working_tree_moved("a checkout moved HEAD or replaced the working tree");
  }
  if (merge_head) {
    VANTREL_TRY(txn->delete_ref(kMergeHeadRef));
    VANTREL_TRY(txn->clear_conflicts());
  }
  VANTREL_TRY(checkpoint());
  VANTREL_TRY(txn->commit());
  VANTREL_TRY(mirror_refs_post_commit());
  return hash;
}

}  // namespace vantrel
