// The permission pre-pass of a checked checkout: before anything changes, the actor must hold
// write at every path whose entry the checkout would change (add, remove, replace, or give another
// kind, mode, body or target). Write at the root is checked first; where the actor's grants
// withhold write nowhere below it, every path is writable and nothing more is read. Otherwise only
// the subtrees at the grants that withhold write can hold a refused path, so only those are
// compared, working tree against the branch's tree, together with the co-editing sidecar
// directory: a sidecar carries its document's state, so changing one needs write at the document
// too. A refusal at a path the actor may not read names the grant that hides it instead.
#include <algorithm>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "identity/acl.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel {

namespace {

// What an entry is, as far as a checkout compares it (a directory's hash is left zero).
// replaced: the checkout replaces this entry whatever the target holds (a hard-linked file or
// link is never kept, so that the target's paths stay independent files).
struct Node {
  std::uint8_t kind = TreeEntry::kFile;
  std::uint32_t mode = 0;
  Hash hash;
  bool replaced = false;
  friend bool operator==(const Node&, const Node&) = default;
};
using Subtree = std::map<std::string, Node>;

bool below(std::string_view path, std::string_view prefix) {
  return path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/';
}

bool at_or_below(std::string_view path, std::string_view prefix) {
  return path == prefix || prefix == "/" || below(path, prefix);
}

const TreeEntry* entry_named(const Tree& tree, std::string_view name) {
  for (const TreeEntry& e : tree.entries)
    if (e.name == name) return &e;
  return nullptr;
}

// The entries of the stored tree at prefix (normalised, not the root) and below it.
Result<Subtree> stored_subtree(const Fs& fs, const Hash& root, const std::string& prefix) {
  Subtree out;
  VANTREL_TRY_ASSIGN(const std::vector<std::string_view> parts, Fs::split(prefix));
  VANTREL_TRY_ASSIGN(Tree tree, fs.load_tree_opt(root));
  TreeEntry top;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const TreeEntry* e = entry_named(tree, parts[i]);
    if (!e) return out;
    if (i + 1 == parts.size()) {
      top = *e;
      break;
    }
    if (e->kind != TreeEntry::kDir) return out;
    VANTREL_TRY_ASSIGN(tree, fs.load_tree_opt(e->hash));
  }
  auto node_of = [](const TreeEntry& e) {
    return Node{e.kind, e.mode, e.kind == TreeEntry::kDir ? Hash() : e.hash};
  };
  out.emplace(prefix, node_of(top));
  if (top.kind != TreeEntry::kDir) return out;
  std::vector<std::pair<std::string, Hash>> stack{{prefix, top.hash}};
  while (!stack.empty()) {
    auto [dir, hash] = std::move(stack.back());
    stack.pop_back();
    VANTREL_TRY_ASSIGN(const Tree listing, fs.load_tree_opt(hash));
    for (const TreeEntry& e : listing.entries) {
      std::string path = dir + "/" + e.name;
      if (e.kind == TreeEntry::kDir) stack.emplace_back(path, e.hash);
      out.insert_or_assign(std::move(path), node_of(e));
    }
  }
  return out;
}

// The same of the working tree.
Result<Subtree> working_subtree(const Fs& fs, const std::string& prefix) {
  Subtree out;
  // A file without content has the empty manifest's address in a tree; computed, never stored.
  const Hash empty = Hash::of(Manifest{}.encode().value().span());
  auto node_of = [&](const Inode& inode) -> Result<Node> {
    Node node{TreeEntry::kind_of(inode.kind), inode.mode, Hash(), false};
    node.replaced = inode.kind != InodeKind::Dir && inode.nlink != 1;
    if (inode.kind == InodeKind::Symlink) {
      VANTREL_TRY_ASSIGN(const std::optional<std::string> target, fs.meta->get_symlink(inode.ino));
      node.hash = Hash::of(std::string_view(target.value_or("")));
    } else if (inode.kind == InodeKind::File) {
      node.hash = inode.content.value_or(empty);
    }
    return node;
  };

  VANTREL_TRY_ASSIGN(const std::vector<std::string_view> parts, Fs::split(prefix));
  std::int64_t ino = fs.root;
  for (std::string_view part : parts) {
    VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> child, fs.meta->lookup(ino, part));
    if (!child) return out;
    ino = *child;
  }
  VANTREL_TRY_ASSIGN(const std::optional<Inode> top, fs.meta->get_inode(ino));
  if (!top) return out;
  VANTREL_TRY_ASSIGN(Node top_node, node_of(*top));
  out.emplace(prefix, top_node);
  if (top->kind != InodeKind::Dir) return out;
  std::vector<std::pair<std::string, std::int64_t>> stack{{prefix, ino}};
  while (!stack.empty()) {
    auto [dir, dir_ino] = std::move(stack.back());
    stack.pop_back();
    VANTREL_TRY_ASSIGN(const std::vector<DirEntry> listing, fs.meta->list_dir(dir_ino));
    VANTREL_TRY_ASSIGN(const auto inodes, engine::detail::listed_inodes(*fs.meta, listing));
    for (const DirEntry& e : listing) {
      std::string path = dir + "/" + e.name;
      auto it = inodes.find(e.ino);
      if (it == inodes.end()) return VantrelError::NotFound(path);
      VANTREL_TRY_ASSIGN(const Node node, node_of(it->second));
      if (it->second.kind == InodeKind::Dir) stack.emplace_back(path, e.ino);
      out.insert_or_assign(std::move(path), node);
    }
  }
  return out;
}

}  // namespace

Result<void> Fs::ensure_may_check_out(const WriteCtx& ctx, std::string_view name) const {
  constexpr std::string_view kOp = "check out a branch";
  VANTREL_TRY_ASSIGN(const AclView view, acl_view());
  const std::uint64_t generation = view.generation;
  VANTREL_TRY_ASSIGN(const auto grants, grants_below(generation, ctx.actor, "/"));
  // The subtrees to compare: those at the grants that withhold write, and the sidecar directory
  // (whose entries are checked at their documents too); one nested in another is walked with it.
  std::vector<std::string> roots;
  for (const auto& [prefix, perms] : grants)
    if (!perms.write()) roots.push_back(prefix);
  if (roots.empty()) return {};
  roots.emplace_back(sidecar::kDir);
  std::vector<std::string> outermost;
  for (const std::string& subtree : roots) {
    bool nested = false;
    for (const std::string& other : roots)
      nested = nested || below(subtree, other);
    if (!nested && std::find(outermost.begin(), outermost.end(), subtree) == outermost.end())
      outermost.push_back(subtree);
  }

  // A refusal names the path, unless the actor may not read it: then the grant that decides there
  // (its nearest), which is the actor's own and tells nothing of what lies below it.
  auto refusal = [&](const std::string& path, Perms perms) -> Result<void> {
    VANTREL_TRY_ASSIGN(const bool readable, may_read_under(view, ctx, path));
    if (readable) return acl::denied(ctx.actor, kOp, path, perms);
    std::string_view nearest = "/";
    for (const auto& grant : grants)
      if (at_or_below(path, grant.first) && grant.first.size() > nearest.size())
        nearest = grant.first;
    return acl::denied(ctx.actor, kOp, nearest, perms);
  };
  auto ensure_writable = [&](const std::string& path) -> Result<void> {
    VANTREL_TRY_ASSIGN(const Perms perms, effective_perms_under(generation, ctx.actor, path));
    if (!perms.write()) return refusal(path, perms);
    const std::optional<std::string> document = sidecar::document_guarding(path);
    if (!document) return {};
    Result<std::string> normal = acl::normalise(*document);
    if (!normal.ok()) return {};  // a name no document could have made guards nothing
    VANTREL_TRY_ASSIGN(const Perms at_document,
                       effective_perms_under(generation, ctx.actor, normal.value()));
    if (!at_document.write()) return refusal(normal.value(), at_document);
    return {};
  };

  // A branch that cannot be had is the checkout's own error to give.
  VANTREL_TRY_ASSIGN(const std::optional<std::string> value, meta->get_ref(name));
  if (!value) return {};
  const std::optional<Hash> target = Hash::from_hex(*value);
  if (!target) return {};
  VANTREL_TRY_ASSIGN(const Commit commit, commit_at(*target));

  for (const std::string& prefix : outermost) {
    VANTREL_TRY_ASSIGN(const Subtree theirs, stored_subtree(*this, commit.tree, prefix));
    VANTREL_TRY_ASSIGN(const Subtree ours, working_subtree(*this, prefix));
    // Both maps are in path order: one merge pass finds every path whose entry would change.
    auto o = ours.begin();
    auto t = theirs.begin();
    while (o != ours.end() || t != theirs.end()) {
      const std::string* changed = nullptr;
      if (t == theirs.end() || (o != ours.end() && o->first < t->first)) {
        changed = &(o++)->first;
      } else if (o == ours.end() || t->first < o->first) {
        changed = &(t++)->first;
      } else {
        const bool same = o->second == t->second;
        changed = &o->first;
        ++o;
        ++t;
        if (same) continue;
      }
      VANTREL_TRY(ensure_writable(*changed));
    }
  }
  return {};
}

}  // namespace vantrel
