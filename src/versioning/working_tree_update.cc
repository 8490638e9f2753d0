// A working-tree update: the working tree is read against the target tree (metadata only, one
// directory at a time, the way status reads it), and only what differs is written. A file or a
// link is unchanged when its inode's kind, mode and content address (a link: its target's address)
// equal the target entry's, so no manifest is read for it; the manifests read are those of files
// the update creates whose size no inode of the working tree already records.
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/namespace_passes.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "versioning/history.h"
#include "versioning/object_memo.h"
#include "versioning/plan_builder.h"
#include "versioning/tree_object.h"

namespace vantrel {

using namespace versioning;

namespace {

constexpr std::uint32_t kPermBits = 07777u;

bool same_kind(InodeKind kind, std::uint8_t tree_kind) {
  switch (kind) {
    case InodeKind::Dir:
      return tree_kind == TreeEntry::kDir;
    case InodeKind::Symlink:
      return tree_kind == TreeEntry::kSymlink;
    case InodeKind::File:
      break;
  }
  return tree_kind != TreeEntry::kDir && tree_kind != TreeEntry::kSymlink;
}

// One directory's entries on one side (the target, or the tree being left), by name; the first
// of two equal names is the one found, as the later one's creation is refused.
const std::shared_ptr<const Tree>& no_tree() {
  static const std::shared_ptr<const Tree> empty = std::make_shared<const Tree>();
  return empty;
}

struct Side {
  std::shared_ptr<const Tree> tree = no_tree();
  std::unordered_map<std::string_view, std::size_t> at;

  const std::vector<TreeEntry>& entries() const { return tree->entries; }
  void index() {
    at.reserve(entries().size());
    for (std::size_t i = 0; i < entries().size(); ++i)
      at.emplace(entries()[i].name, i);
  }
  std::optional<std::size_t> find(std::string_view name) const {
    const auto it = at.find(name);
    if (it == at.end()) return std::nullopt;
    return it->second;
  }
  const TreeEntry* entry(std::string_view name) const {
    const std::optional<std::size_t> i = find(name);
    return i ? &entries()[*i] : nullptr;
  }
};

VantrelError raced() {
  return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                               "the working tree changed while its update was planned");
}

}  // namespace

Result<WorkingTreeUpdate> Fs::plan_working_tree_update(const Hash& target,
                                                       const std::optional<Hash>& left,
                                                       bool capture, MetaTxn* within,
                                                       ObjectMemo* memo,
                                                       std::vector<std::string>* changed) const {
  WorkingTreeUpdate out;
  // Trees name an empty file by the empty body's address.
  const Hash empty = Hash::of(Manifest{}.encode().value().span());
  const std::int64_t now = clock->now_secs();
  std::vector<TrashInit> discarded;
  // The size of each body the update unlinks: a file created with one of them (a mode change, a
  // move) needs no manifest read.
  std::unordered_map<Hash, std::uint64_t> sizes{{empty, 0}};
  PlanBuilder builder(*this, out.fresh, memo);

  // A body that history holds at the path, or that the target puts back there, is not lost.
  auto keep_body = [&](const std::string& path, const Inode& inode, const TreeEntry* placed,
                       const TreeEntry* kept) {
    const Hash body = inode.content.value_or(empty);
    sizes.emplace(body, inode.size);
    if (!capture) return;
    if ((placed && placed->hash == body) || (kept && kept->hash == body)) return;
    TrashInit init;
    init.path = path;
    init.kind = InodeKind::File;
    init.mode = inode.mode;
    init.size = inode.size;
    init.content_hash = inode.content;
    init.uid = inode.uid;
    init.gid = inode.gid;
    init.deleted_at = now;
    discarded.push_back(std::move(init));
  };

  auto read_dir = [&](std::int64_t dir, std::vector<DirEntry>& listing,
                      std::unordered_map<std::int64_t, Inode>& inodes) -> Result<void> {
    if (within) {
      VANTREL_TRY_ASSIGN(listing, within->list_dir(dir));
      std::vector<std::int64_t> inos;
      inos.reserve(listing.size());
      for (const DirEntry& e : listing)
        inos.push_back(e.ino);
      VANTREL_TRY_ASSIGN(std::vector<Inode> found, within->get_inodes(inos));
      inodes.clear();
      inodes.reserve(found.size());
      for (Inode& inode : found) {
        const std::int64_t ino = inode.ino;
        inodes.emplace(ino, std::move(inode));
      }
    } else {
      VANTREL_TRY_ASSIGN(listing, meta->list_dir(dir));
      // Swapped in rather than assigned: GCC 12 at -O3 reports a false -Wfree-nonheap-object on
      // the moved-from result of the assigned form.
      Result<std::unordered_map<std::int64_t, Inode>> listed =
          engine::detail::listed_inodes(*meta, listing);
      if (!listed.ok()) return listed.error();
      inodes.swap(*listed);
    }
    // An entry whose inode is gone: removed or replaced since the listing (applying then finds
    // the entry changed, and the attempt plans again), or left naming nothing by a fault. Either
    // way only the entry goes.
    std::erase_if(listing, [&](const DirEntry& e) {
      if (inodes.contains(e.ino)) return false;
      out.unlinks.push_back({dir, e.name, e.ino, false, false, std::nullopt, true, {}});
      return true;
    });
    return {};
  };
  // A side's tree; a failure to read it is the walk's failure, reported in walk order.
  auto load_side = [&](const std::optional<Hash>& tree, Side& side) -> bool {
    if (!tree) return true;
    Result<std::shared_ptr<const Tree>> got = [&]() -> Result<std::shared_ptr<const Tree>> {
      if (memo) return memo->tree(*this, *tree);
      VANTREL_TRY_ASSIGN(Tree loaded, load_tree_opt(tree));
      return std::make_shared<const Tree>(std::move(loaded));
    }();
    if (!got.ok()) {
      builder.fail(std::move(got).error());
      return false;
    }
    side.tree = std::move(got).value();
    side.index();
    return true;
  };

  std::string path;
  // The path just built is one the update changes.
  auto note = [&] {
    if (changed) changed->push_back(path);
  };

  // Unlinks one entry with everything below it, keeping the bodies that would be lost. placed and
  // kept are the entries at its path in the target and in the tree being left.
  auto unlink_of = [&](std::int64_t parent, const DirEntry& e, const Inode& inode) {
    WorkingTreeUpdate::Unlink u{parent,          e.name,        e.ino, inode.kind == InodeKind::Dir,
                                inode.nlink > 1, inode.content, false, {}};
    if (inode.kind == InodeKind::File) u.path = path;
    return u;
  };
  auto row_of = [&](const Inode& inode) {
    if (inode.kind != InodeKind::File) return;
    if (std::optional<std::string> key = sidecar::opened_key_of_sidecar(path))
      out.opened_rows.push_back(std::move(*key));
  };
  auto unlink = [&](std::int64_t parent, const DirEntry& e, const Inode& inode,
                    const TreeEntry* placed, const TreeEntry* kept) -> Result<void> {
    out.unlinks.push_back(unlink_of(parent, e, inode));
    row_of(inode);
    note();
    if (inode.kind == InodeKind::File) keep_body(path, inode, placed, kept);
    if (inode.kind != InodeKind::Dir) return {};
    struct Frame {
      std::int64_t ino;
      std::size_t prefix_len;
      std::vector<DirEntry> listing;
      std::unordered_map<std::int64_t, Inode> inodes;
      Side placed, kept;  // read only while bodies are kept
      std::size_t next = 0;
    };
    auto open = [&](std::int64_t ino, const TreeEntry* p, const TreeEntry* k) -> Result<Frame> {
      Frame f{ino, path.size(), {}, {}, {}, {}};
      VANTREL_TRY(read_dir(ino, f.listing, f.inodes));
      if (capture) {
        if (p && p->kind == TreeEntry::kDir) load_side(p->hash, f.placed);
        if (k && k->kind == TreeEntry::kDir) load_side(k->hash, f.kept);
      }
      return f;
    };
    std::vector<Frame> stack;
    VANTREL_TRY_ASSIGN(Frame top, open(e.ino, placed, kept));
    stack.push_back(std::move(top));
    while (!stack.empty() && !builder.failed()) {
      Frame& f = stack.back();
      if (f.next == f.listing.size()) {
        stack.pop_back();
        continue;
      }
      const DirEntry& c = f.listing[f.next++];
      path.resize(f.prefix_len);
      path.push_back('/');
      path.append(c.name);
      const Inode& child = f.inodes.at(c.ino);
      const bool dir = child.kind == InodeKind::Dir;
      out.unlinks.push_back(unlink_of(f.ino, c, child));
      row_of(child);
      note();
      const TreeEntry* p = f.placed.entry(c.name);
      const TreeEntry* k = f.kept.entry(c.name);
      if (child.kind == InodeKind::File) keep_body(path, child, p, k);
      if (dir) {
        VANTREL_TRY_ASSIGN(Frame next, open(c.ino, p, k));
        stack.push_back(std::move(next));  // invalidates f
      }
    }
    return {};
  };

  // The compared walk: one frame per working directory that stays a directory.
  struct Frame {
    std::int64_t ino;
    std::size_t prefix_len;
    std::vector<DirEntry> listing;
    std::unordered_map<std::int64_t, Inode> inodes;
    Side target;
    Side left;  // read only while bodies are kept and it differs from the target
    bool left_is_target = false;
    std::vector<char> kept;  // per target entry: the working entry at its name stays
    bool stamped = false;
    std::size_t next = 0;
  };
  auto open = [&](std::int64_t ino, const Hash& tree,
                  const std::optional<Hash>& left_tree) -> Result<Frame> {
    Frame f{ino, path.size(), {}, {}, {}, {}, false, {}, false};
    VANTREL_TRY(read_dir(ino, f.listing, f.inodes));
    if (!load_side(tree, f.target)) return f;
    for (const TreeEntry& e : f.target.entries()) {
      if (Result<void> ok = engine::validate_component(e.name); !ok.ok()) {
        builder.fail(std::move(ok).error());
        return f;
      }
    }
    if (const std::optional<std::string_view> name = twice_named(f.target.entries())) {
      builder.fail(VantrelError::AlreadyExists(std::string(*name)));
      return f;
    }
    f.kept.assign(f.target.entries().size(), 0);
    if (capture && left_tree) {
      if (*left_tree == tree) {
        f.left_is_target = true;
      } else {
        load_side(left_tree, f.left);
      }
    }
    return f;
  };
  auto stamp = [&](Frame& f) {
    if (f.stamped) return;
    f.stamped = true;
    out.stamped.push_back(f.ino);
  };
  // A store whose listing leaves out an entry naming no inode still has the name taken: one the
  // target puts in dir is taken away first. The count of dir's entries tells whether it has any.
  // Read outside the transaction only (the exclusive road reads nothing else).
  auto drop_unlisted = [&](std::int64_t dir, const std::vector<DirEntry>& listing,
                           const std::vector<TreeEntry>& create) -> Result<void> {
    if (within) return {};
    VANTREL_TRY_ASSIGN(const std::uint64_t entries, meta->child_count(dir));
    if (entries <= listing.size()) return {};
    std::unordered_set<std::string_view> listed;
    for (const DirEntry& e : listing)
      listed.insert(e.name);
    for (const TreeEntry& e : create) {
      if (listed.contains(e.name)) continue;  // replaced: its entry is unlinked as read
      VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> ino, meta->lookup(dir, e.name));
      if (!ino) continue;
      const std::int64_t one[] = {*ino};
      VANTREL_TRY_ASSIGN(const std::vector<Inode> found, meta->get_inodes(one));
      // A name taken since the listing: plan again.
      if (!found.empty()) return raced();
      out.unlinks.push_back({dir, e.name, *ino, false, false, std::nullopt, true, {}});
    }
    return {};
  };

  // Every path a graft creates: the entries of the plan's list under the directory whose path is
  // path's first prefix_len characters, and everything below them.
  auto note_created = [&](std::size_t prefix_len, std::size_t list) {
    std::vector<std::pair<std::string, std::size_t>> todo{{path.substr(0, prefix_len), list}};
    while (!todo.empty()) {
      auto [dir, at] = std::move(todo.back());
      todo.pop_back();
      if (at >= out.fresh.dirs.size()) continue;  // a walk stopped by an error
      for (const PlanEntry& e : out.fresh.dirs[at]) {
        std::string created = dir + "/" + e.name;
        if (const auto* sub = std::get_if<PlanDir>(&e.node)) todo.emplace_back(created, sub->index);
        changed->push_back(std::move(created));
      }
    }
  };

  std::vector<Frame> stack;
  {
    VANTREL_TRY_ASSIGN(Frame top, open(root, target, capture ? left : std::nullopt));
    stack.push_back(std::move(top));
  }
  while (!stack.empty() && !builder.failed()) {
    Frame& f = stack.back();
    if (f.next == f.listing.size()) {
      // What the target has here that no working entry kept is created, in the tree's order.
      std::vector<TreeEntry> create;
      for (std::size_t i = 0; i < f.kept.size(); ++i)
        if (!f.kept[i]) create.push_back(f.target.entries()[i]);
      if (!create.empty()) {
        VANTREL_TRY(drop_unlisted(f.ino, f.listing, create));
        stamp(f);
        const std::size_t list = builder.add(std::move(create));
        out.grafts.push_back({f.ino, list, path.substr(0, f.prefix_len)});
        if (changed) note_created(f.prefix_len, list);
      }
      stack.pop_back();
      continue;
    }
    const DirEntry& e = f.listing[f.next++];
    path.resize(f.prefix_len);
    path.push_back('/');
    path.append(e.name);
    const Inode& inode = f.inodes.at(e.ino);
    const std::optional<std::size_t> ti = f.target.find(e.name);
    const TreeEntry* t = ti ? &f.target.entries()[*ti] : nullptr;
    const TreeEntry* l = f.left_is_target ? t : f.left.entry(e.name);

    bool keep = false;
    if (t && same_kind(inode.kind, t->kind)) {
      switch (inode.kind) {
        case InodeKind::Dir:
          keep = (inode.mode & ~kPermBits) == (t->mode & ~kPermBits);
          if (keep && inode.mode != t->mode) {
            out.modes.emplace_back(e.ino, t->mode & kPermBits);
            note();
          }
          break;
        case InodeKind::File: {
          // A hard link is never kept: the target's paths are independent files.
          const Hash body = inode.content.value_or(empty);
          keep = inode.nlink == 1 && inode.mode == t->mode && body == t->hash;
          break;
        }
        case InodeKind::Symlink:
          if (inode.nlink == 1 && inode.mode == t->mode) {
            VANTREL_TRY_ASSIGN(const std::optional<std::string> link,
                               within ? within->get_symlink(e.ino) : meta->get_symlink(e.ino));
            keep = Hash::of(std::string_view(link.value_or(""))) == t->hash;
          }
          break;
      }
    }
    if (!keep) {
      stamp(f);
      VANTREL_TRY(unlink(f.ino, e, inode, t, l));
      continue;
    }
    f.kept[*ti] = 1;
    if (inode.kind == InodeKind::Dir) {
      std::optional<Hash> left_child;
      if (capture && l && l->kind == TreeEntry::kDir) left_child = l->hash;
      const Hash child_tree = t->hash;
      VANTREL_TRY_ASSIGN(Frame child, open(e.ino, child_tree, left_child));
      stack.push_back(std::move(child));  // invalidates f, t and l
    }
  }
  VANTREL_TRY(builder.finish(sizes));
  if (capture) out.discarded = std::move(discarded);
  return out;
}

Result<void> Fs::apply_working_tree_update(MetaTxn& txn, const WorkingTreeUpdate& update,
                                           const FilePlaced* placed) const {
  // What is removed is what was planned: each entry only while it still names the inode read, a
  // directory only once nothing is left in it, a file or link only while it holds the body read
  // and no entry names it. Anything else means a writer got in since the planning read, and the
  // attempt plans again rather than drop a body it never saw or leave a name without its inode.
  // The directories whose entries change are taken first, as every writer takes a directory's
  // row before its entries' inodes (a linker, a remover), so none waits for the other in a circle.
  for (const auto& [ino, perms] : update.modes)
    VANTREL_TRY(txn.set_mode(ino, perms));
  for (const std::int64_t dir : update.stamped)
    VANTREL_TRY(txn.set_times(dir, std::nullopt));
  for (const WorkingTreeUpdate::Unlink& u : update.unlinks) {
    VANTREL_TRY_ASSIGN(const bool gone, txn.remove_dentry_if(u.parent, u.name, u.ino));
    if (!gone) return raced();
  }
  std::unordered_set<std::int64_t> linked_gone;  // inodes planned under several names
  for (const WorkingTreeUpdate::Unlink& u : update.unlinks) {
    if (u.gone) continue;
    if (u.dir) {
      VANTREL_TRY_ASSIGN(const bool gone, txn.delete_inode_if_childless(u.ino));
      if (!gone) return raced();
      continue;
    }
    if (u.linked && !linked_gone.insert(u.ino).second) continue;
    VANTREL_TRY_ASSIGN(const bool gone, txn.delete_inode_if_unnamed(u.ino, u.content));
    if (!gone) return raced();
  }
  // A file the update removes or replaces leaves its blame maps at its path, and a file made at a
  // path takes those kept there: a checkout coming back to a tree blames each file as its own
  // writes left it, never as another file holding the same bytes is blamed.
  std::vector<BlameCarry> left;
  for (const WorkingTreeUpdate::Unlink& u : update.unlinks) {
    if (u.dir || u.gone || u.path.empty()) continue;
    left.push_back({u.ino, path_blame_key(u.path), u.content});
  }
  if (!left.empty()) VANTREL_TRY(txn.carry_file_blame(left));
  std::vector<MadeFile> made;
  for (const WorkingTreeUpdate::Graft& g : update.grafts) {
    // Names within the plan are distinct (checked while planning): a taken one was taken since.
    // Every other parent is made here, so a missing one is a kept directory removed since.
    Result<void> grafted = apply_plan_into_txn(txn, update.fresh, g.parent, g.list, &made, g.path);
    if (!grafted.ok() && (grafted.error().kind() == ErrorKind::AlreadyExists ||
                          grafted.error().kind() == ErrorKind::NotFound)) {
      return raced();
    }
    VANTREL_TRY(std::move(grafted));
  }
  VANTREL_TRY(settle_made_files(txn, made, placed));
  for (const std::string& key : update.opened_rows)
    VANTREL_TRY(engine::detail::drop_opened_row(txn, key));
  return {};
}

}  // namespace vantrel
