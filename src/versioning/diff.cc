// Log, status and diffs: read-only views of history and of the working tree against it.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/text.h"
#include "platform/textdiff/unified.h"
#include "versioning/commit_object.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel {

std::string_view to_string(DiffStatus status) {
  switch (status) {
    case DiffStatus::Added:
      return "added";
    case DiffStatus::Modified:
      return "modified";
    case DiffStatus::Deleted:
      return "deleted";
  }
  return "modified";
}

std::vector<DiffEntry> version::diff_maps(const PathMap& old_map, const PathMap& new_map) {
  // Both maps are ordered by path bytes, so one merge pass gives the entries already sorted.
  std::vector<DiffEntry> out;
  auto o = old_map.begin();
  auto n = new_map.begin();
  while (o != old_map.end() || n != new_map.end()) {
    if (n == new_map.end() || (o != old_map.end() && o->first < n->first)) {
      out.push_back({o->first, DiffStatus::Deleted});
      ++o;
    } else if (o == old_map.end() || n->first < o->first) {
      out.push_back({n->first, DiffStatus::Added});
      ++n;
    } else {
      if (o->second != n->second) out.push_back({n->first, DiffStatus::Modified});
      ++o;
      ++n;
    }
  }
  return out;
}

namespace {

std::string join(std::string_view prefix, std::string_view name) {
  std::string path;
  path.reserve(prefix.size() + 1 + name.size());
  path.append(prefix).push_back('/');
  path.append(name);
  return path;
}

// Each entry of a tree by name, the later of two equal names winning (as a map insert would).
std::unordered_map<std::string_view, const TreeEntry*> by_name(const Tree& tree) {
  std::unordered_map<std::string_view, const TreeEntry*> index;
  index.reserve(tree.entries.size());
  for (const TreeEntry& e : tree.entries)
    index[e.name] = &e;
  return index;
}

}  // namespace

Result<std::vector<CommitInfo>> Fs::log() const {
  std::vector<CommitInfo> out;
  VANTREL_TRY_ASSIGN(std::optional<Hash> head, head_commit());
  std::optional<Hash> next = head;
  while (next) {
    VANTREL_TRY_ASSIGN(Commit c, commit_at(*next));
    CommitInfo info{*next, std::move(c.author), std::move(c.message), c.timestamp,
                    std::move(c.parents)};
    next.reset();
    if (!info.parents.empty()) next = info.parents.front();
    out.push_back(std::move(info));
  }
  return out;
}

Result<void> Fs::flatten_tree(const Hash& tree, std::string_view prefix, PathMap& map) const {
  // Depth first in stored order, with an explicit stack. The path being visited is kept in one
  // buffer; a frame keeps only the length of its own prefix, so memory stays linear in depth.
  struct Frame {
    Tree tree;
    std::size_t prefix_len;
    std::size_t next = 0;
  };
  std::string path(prefix);
  std::vector<Frame> stack;
  VANTREL_TRY_ASSIGN(Tree top, load_tree_opt(tree));
  stack.push_back({std::move(top), path.size()});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.tree.entries.size()) {
      stack.pop_back();
      continue;
    }
    const TreeEntry& e = f.tree.entries[f.next++];
    path.resize(f.prefix_len);
    path.push_back('/');
    path.append(e.name);
    if (e.kind == TreeEntry::kDir) {
      VANTREL_TRY_ASSIGN(Tree child, load_tree_opt(e.hash));
      stack.push_back({std::move(child), path.size()});  // invalidates f
    } else {
      map.insert_or_assign(path, e.hash);
    }
  }
  return {};
}

Result<PathMap> Fs::flatten_commit(const Hash& commit) const {
  VANTREL_TRY_ASSIGN(Commit c, commit_at(commit));
  PathMap map;
  VANTREL_TRY(flatten_tree(c.tree, "", map));
  return map;
}

Result<void> Fs::flatten_working(std::int64_t dir, std::string_view prefix, PathMap& map) const {
  // The empty body's address, for files without content; computed, never stored.
  const Hash empty = Hash::of(Manifest{}.encode().value().span());
  struct Frame {
    std::vector<DirEntry> listing;
    std::unordered_map<std::int64_t, Inode> files;  // the listed files' inodes, read in one batch
    std::size_t prefix_len = 0;                     // of the path buffer, as in flatten_tree
    std::size_t next = 0;
  };
  std::string path(prefix);
  std::vector<Frame> stack;
  // Pushes the frame first and fills it in place: a Result<Frame> returned by value made GCC 12
  // at -O3 see the error's string freed through the map's storage (a false -Wfree-nonheap-object).
  auto open_frame = [&](std::int64_t ino) -> Result<void> {
    Frame& frame = stack.emplace_back();
    frame.prefix_len = path.size();
    VANTREL_TRY_ASSIGN(frame.listing, meta->list_dir(ino));
    VANTREL_TRY_ASSIGN(frame.files,
                       engine::detail::listed_inodes(*meta, frame.listing, InodeKind::File));
    return {};
  };
  VANTREL_TRY(open_frame(dir));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.listing.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& e = f.listing[f.next++];
    path.resize(f.prefix_len);
    path.push_back('/');
    path.append(e.name);
    switch (e.kind) {
      case InodeKind::Dir:
        VANTREL_TRY(open_frame(e.ino));  // invalidates f
        break;
      case InodeKind::Symlink: {
        VANTREL_TRY_ASSIGN(std::optional<std::string> target, meta->get_symlink(e.ino));
        map.insert_or_assign(path, Hash::of(std::string_view(target.value_or(""))));
        break;
      }
      case InodeKind::File: {
        auto found = f.files.find(e.ino);
        if (found == f.files.end()) return VantrelError::NotFound(path);
        map.insert_or_assign(path, found->second.content.value_or(empty));
        break;
      }
    }
  }
  return {};
}

Result<std::vector<DiffEntry>> Fs::status() const {
  VANTREL_TRY_ASSIGN(std::optional<Hash> head, head_commit());
  PathMap old_map;
  if (head) {
    VANTREL_TRY_ASSIGN(old_map, flatten_commit(*head));
  }
  PathMap new_map;
  VANTREL_TRY(flatten_working(root, "", new_map));
  return version::diff_maps(old_map, new_map);
}

Result<std::vector<DiffEntry>> Fs::diff(std::string_view from, std::string_view to) const {
  VANTREL_TRY_ASSIGN(Hash from_commit, resolve_commit(from));
  VANTREL_TRY_ASSIGN(Commit from_c, commit_at(from_commit));
  VANTREL_TRY_ASSIGN(Hash to_commit, resolve_commit(to));
  VANTREL_TRY_ASSIGN(Commit to_c, commit_at(to_commit));

  // Both trees are walked side by side; a directory with the same address on both sides holds
  // the same paths with the same addresses, so it adds nothing to the difference and is skipped.
  PathMap old_map, new_map;
  struct Pair {
    std::optional<Hash> from;
    std::optional<Hash> to;
    std::string prefix;
  };
  std::vector<Pair> stack{{from_c.tree, to_c.tree, ""}};
  while (!stack.empty()) {
    Pair p = std::move(stack.back());
    stack.pop_back();
    if (p.from && p.to && *p.from == *p.to) continue;
    if (!p.to) {
      VANTREL_TRY(flatten_tree(*p.from, p.prefix, old_map));
      continue;
    }
    if (!p.from) {
      VANTREL_TRY(flatten_tree(*p.to, p.prefix, new_map));
      continue;
    }
    VANTREL_TRY_ASSIGN(Tree a, load_tree_opt(p.from));
    VANTREL_TRY_ASSIGN(Tree b, load_tree_opt(p.to));
    const auto b_index = by_name(b);
    std::unordered_map<std::string_view, const TreeEntry*> a_dirs;
    for (const TreeEntry& e : a.entries) {
      std::string path = join(p.prefix, e.name);
      if (e.kind != TreeEntry::kDir) {
        old_map.insert_or_assign(std::move(path), e.hash);
        continue;
      }
      a_dirs[e.name] = &e;
    }
    for (const TreeEntry& e : b.entries) {
      if (e.kind != TreeEntry::kDir) new_map.insert_or_assign(join(p.prefix, e.name), e.hash);
    }
    // Directories: paired by name when both sides hold one, else flattened alone.
    for (const auto& [name, e] : a_dirs) {
      auto other = b_index.find(name);
      std::optional<Hash> to_hash;
      if (other != b_index.end() && other->second->kind == TreeEntry::kDir) {
        to_hash = other->second->hash;
      }
      stack.push_back({e->hash, to_hash, join(p.prefix, name)});
    }
    for (const TreeEntry& e : b.entries) {
      if (e.kind != TreeEntry::kDir || b_index.at(e.name) != &e) continue;
      if (a_dirs.contains(e.name)) continue;
      stack.push_back({std::nullopt, e.hash, join(p.prefix, e.name)});
    }
  }
  return version::diff_maps(old_map, new_map);
}

namespace {

// What a path names in a stored tree: the entry's address and kind, none when it names no file
// or link. The path must be "/" and names exactly as the flattened map's keys are written.
struct Side {
  Hash hash;
  std::uint8_t kind = TreeEntry::kFile;
};

}  // namespace

Result<std::string> Fs::diff_file(std::string_view from, std::string_view to,
                                  std::string_view path) const {
  auto lookup = [&](const Hash& commit_hash) -> Result<std::optional<Side>> {
    VANTREL_TRY_ASSIGN(Commit c, commit_at(commit_hash));
    if (!path.starts_with('/')) return std::optional<Side>();
    std::vector<std::string_view> names;
    std::size_t start = 1;
    for (;;) {
      const std::size_t slash = path.find('/', start);
      const std::string_view name = path.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (name.empty()) return std::optional<Side>();
      names.push_back(name);
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    Hash tree = c.tree;
    for (std::size_t i = 0; i < names.size(); ++i) {
      VANTREL_TRY_ASSIGN(Tree t, load_tree_opt(tree));
      const bool last = i + 1 == names.size();
      const TreeEntry* hit = nullptr;
      for (const TreeEntry& e : t.entries) {
        if (e.name == names[i] && ((e.kind == TreeEntry::kDir) != last)) hit = &e;
      }
      if (hit == nullptr) return std::optional<Side>();
      if (last) return std::optional<Side>(Side{hit->hash, hit->kind});
      tree = hit->hash;
    }
    return std::optional<Side>();
  };
  VANTREL_TRY_ASSIGN(Hash from_commit, resolve_commit(from));
  VANTREL_TRY_ASSIGN(std::optional<Side> old_side, lookup(from_commit));
  VANTREL_TRY_ASSIGN(Hash to_commit, resolve_commit(to));
  VANTREL_TRY_ASSIGN(std::optional<Side> new_side, lookup(to_commit));
  if (!old_side && !new_side) return std::string();
  if (old_side && new_side && old_side->hash == new_side->hash) return std::string();

  // A symbolic link's address names its target text, not a manifest: its side is that text.
  auto text_of = [&](const std::optional<Side>& side) -> Result<std::string> {
    if (side && side->kind == TreeEntry::kSymlink) {
      VANTREL_TRY_ASSIGN(Bytes target, content->get(side->hash));
      return text::utf8_lossy(target.span());
    }
    std::optional<Hash> manifest;
    if (side) manifest = side->hash;
    return side_text(manifest);
  };
  VANTREL_TRY_ASSIGN(std::string old_text, text_of(old_side));
  VANTREL_TRY_ASSIGN(std::string new_text, text_of(new_side));
  return textdiff::unified_diff(old_text, new_text);
}

Result<std::string> Fs::side_text(const std::optional<Hash>& manifest) const {
  if (!manifest) return std::string();
  VANTREL_TRY_ASSIGN(Bytes body, content_bytes(*manifest));
  return text::utf8_lossy(body.span());
}

}  // namespace vantrel
