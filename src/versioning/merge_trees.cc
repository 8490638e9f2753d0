// Three-way tree merge: ours and theirs against their base, name by name, with text files merged
// line by line. Writes objects only, never metadata.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine.h"
#include "core/sidecar_names.h"
#include "core/text.h"
#include "platform/textdiff/merge3.h"
#include "versioning/history.h"
#include "versioning/tree_object.h"

namespace vantrel {

std::string_view to_string(MergeOutcome::Kind kind) {
  switch (kind) {
    case MergeOutcome::Kind::AlreadyUpToDate:
      return "already_up_to_date";
    case MergeOutcome::Kind::FastForward:
      return "fast_forward";
    case MergeOutcome::Kind::Merged:
      return "merged";
    case MergeOutcome::Kind::Conflicts:
      return "conflicts";
  }
  return "conflicts";
}

std::map<std::string, TreeEntry> merge::entry_map(const std::vector<TreeEntry>& entries) {
  std::map<std::string, TreeEntry> map;
  for (const TreeEntry& e : entries)
    map.insert_or_assign(e.name, e);
  return map;
}

namespace {

using EntryMap = std::map<std::string, TreeEntry>;

// The merged file: its body, whether it holds a conflict, and theirs' body to keep beside it.
struct FileMerge {
  Hash body;
  bool conflict = false;
  std::optional<Hash> beside;
};

// One directory being merged. Its child's frame sits above it on the stack while the child is
// merged; the child's address then completes the entry the parent added for it.
struct Frame {
  std::size_t prefix_len = 0;  // of the walk's path buffer: frames keep no path of their own
  EntryMap base, ours, theirs;
  std::vector<std::string> names;  // of ours and theirs, ascending bytes
  std::size_t next = 0;
  std::vector<TreeEntry> out;
  std::set<std::string> taken;   // names of ours, theirs and the entries added
  std::set<std::string> placed;  // names an earlier entry's merge decided (a joined held file)
};

const TreeEntry* find(const EntryMap& map, const std::string& name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// Theirs' mode change survives when ours kept the base's mode; otherwise ours' mode holds.
std::uint32_t merged_mode(const TreeEntry* base, const TreeEntry& ours, const TreeEntry& theirs) {
  return base != nullptr && ours.mode == base->mode ? theirs.mode : ours.mode;
}

}  // namespace

Result<Hash> Fs::write_body(std::string_view text) const {
  VANTREL_TRY_ASSIGN(StoredBody stored, store_body(Bytes::copy_of(text)));
  if (stored.content) return *stored.content;
  return store_empty_manifest();
}

Result<Hash> Fs::merge_trees(const std::optional<Hash>& base, const std::optional<Hash>& ours,
                             const std::optional<Hash>& theirs, std::string_view prefix,
                             std::vector<Conflict>& conflicts, const LiveMap& live,
                             std::vector<LiveDoc>& hits, std::vector<Hash>* written) const {
  auto merge_file = [&](const TreeEntry* b, const TreeEntry& o,
                        const TreeEntry& t) -> Result<FileMerge> {
    VANTREL_TRY_ASSIGN(Bytes ours_body, read_body(o.hash));
    VANTREL_TRY_ASSIGN(Bytes theirs_body, read_body(t.hash));
    Bytes base_body;
    if (b != nullptr) {
      VANTREL_TRY_ASSIGN(base_body, read_body(b->hash));
    }
    if (text::valid_utf8(ours_body.view()) && text::valid_utf8(theirs_body.view()) &&
        text::valid_utf8(base_body.view())) {
      textdiff::MergeResult merged =
          textdiff::merge3(base_body.view(), ours_body.view(), theirs_body.view());
      VANTREL_TRY_ASSIGN(Hash body, write_body(merged.text));
      if (written != nullptr) written->push_back(body);
      return FileMerge{body, merged.conflict, std::nullopt};
    }
    if (o.hash == t.hash) return FileMerge{o.hash, false, std::nullopt};
    if (b != nullptr && o.hash == b->hash) return FileMerge{t.hash, false, std::nullopt};
    if (b != nullptr && t.hash == b->hash) return FileMerge{o.hash, false, std::nullopt};
    return FileMerge{o.hash, true, t.hash};
  };

  std::string path(prefix);  // the path being visited
  auto open_frame = [&](const std::optional<Hash>& b, const std::optional<Hash>& o,
                        const std::optional<Hash>& t) -> Result<Frame> {
    Frame f;
    f.prefix_len = path.size();
    VANTREL_TRY_ASSIGN(Tree base_tree, load_tree_opt(b));
    VANTREL_TRY_ASSIGN(Tree ours_tree, load_tree_opt(o));
    VANTREL_TRY_ASSIGN(Tree theirs_tree, load_tree_opt(t));
    f.base = merge::entry_map(base_tree.entries);
    f.ours = merge::entry_map(ours_tree.entries);
    f.theirs = merge::entry_map(theirs_tree.entries);
    for (const auto& [name, _] : f.ours)
      f.taken.insert(name);
    for (const auto& [name, _] : f.theirs)
      f.taken.insert(name);
    f.names.assign(f.taken.begin(), f.taken.end());
    return f;
  };

  auto seal = [&](Frame& f) -> Result<Hash> {
    std::stable_sort(f.out.begin(), f.out.end(),
                     [](const TreeEntry& a, const TreeEntry& b) { return a.name < b.name; });
    VANTREL_TRY_ASSIGN(Bytes bytes, (Tree{std::move(f.out)}.encode()));
    return content->put(bytes);
  };

  std::vector<Frame> stack;
  VANTREL_TRY_ASSIGN(Frame top, open_frame(base, ours, theirs));
  stack.push_back(std::move(top));
  for (;;) {
    Frame& f = stack.back();
    if (f.next == f.names.size()) {
      VANTREL_TRY_ASSIGN(Hash hash, seal(f));
      stack.pop_back();
      if (stack.empty()) return hash;
      stack.back().out.back().hash = hash;  // the entry added for this directory
      continue;
    }
    const std::string& name = f.names[f.next++];
    if (f.placed.contains(name)) continue;
    path.resize(f.prefix_len);
    path.push_back('/');
    path.append(name);
    const TreeEntry* b = find(f.base, name);
    const TreeEntry* o = find(f.ours, name);
    const TreeEntry* t = find(f.theirs, name);
    auto conflict = [&](std::string_view kind) { conflicts.push_back({path, std::string(kind)}); };

    if (o != nullptr && t != nullptr) {
      if (*o == *t) {
        f.out.push_back(*o);
        continue;
      }
      if (!live.empty()) {
        if (auto hit = live.find(path); hit != live.end()) hits.push_back(hit->second);
      }
      if (b != nullptr && *b == *o) {
        f.out.push_back(*t);
      } else if (b != nullptr && *b == *t) {
        f.out.push_back(*o);
      } else if (o->kind == TreeEntry::kSymlink && t->kind == TreeEntry::kSymlink) {
        f.out.push_back(*o);
        conflict("symlink");
      } else if (o->kind == TreeEntry::kDir && t->kind == TreeEntry::kDir) {
        std::optional<Hash> child_base;
        if (b != nullptr && b->kind == TreeEntry::kDir) child_base = b->hash;
        f.out.push_back({name, Hash(), merged_mode(b, *o, *t), TreeEntry::kDir});
        const Hash ours_hash = o->hash, theirs_hash = t->hash;
        VANTREL_TRY_ASSIGN(Frame child, open_frame(child_base, ours_hash, theirs_hash));
        stack.push_back(std::move(child));  // invalidates f, b, o, t
      } else if (o->kind == TreeEntry::kFile && t->kind == TreeEntry::kFile) {
        if (sidecar::opened_key_of_sidecar(path)) {
          // A co-edited document's state: both sides' histories joined, with the held file that
          // names the join in place of either side's, else the two as any files.
          const std::string held_name = sidecar::held_name(name);
          auto held_at = [&](const EntryMap& side) -> std::optional<Hash> {
            const TreeEntry* e = find(side, held_name);
            if (e == nullptr || e->kind != TreeEntry::kFile) return std::nullopt;
            return e->hash;
          };
          const std::uint32_t mode = merged_mode(b, *o, *t);
          VANTREL_TRY_ASSIGN(
              const std::optional<MergedSidecar> joined,
              merged_coedit_sidecar(o->hash, held_at(f.ours), t->hash, held_at(f.theirs)));
          if (joined) {
            f.out.push_back({name, joined->sidecar, mode, TreeEntry::kFile});
            if (joined->held) f.out.push_back({held_name, *joined->held, mode, TreeEntry::kFile});
            f.placed.insert(held_name);
            f.taken.insert(held_name);
            continue;
          }
        }
        const TreeEntry* file_base = b != nullptr && b->kind == TreeEntry::kFile ? b : nullptr;
        VANTREL_TRY_ASSIGN(FileMerge m, merge_file(file_base, *o, *t));
        f.out.push_back({name, m.body, merged_mode(b, *o, *t), TreeEntry::kFile});
        f.taken.insert(name);
        if (m.conflict) conflict("content");
        if (m.beside) {
          // The first name free among both sides and the entries added so far, so a stored tree
          // never holds a name twice.
          std::string side = name + ".theirs";
          for (unsigned n = 1; f.taken.contains(side); ++n)
            side = fmt("{}.theirs.{}", name, n);
          f.taken.insert(side);
          f.out.push_back({side, *m.beside, t->mode, TreeEntry::kFile});
        }
      } else {
        f.out.push_back(*o);
        conflict("type");
      }
      continue;
    }
    if (o != nullptr) {
      if (b == nullptr) {
        f.out.push_back(*o);
      } else if (*b != *o) {
        f.out.push_back(*o);
        conflict("modify/delete");
      }
      continue;
    }
    if (b == nullptr) {
      f.out.push_back(*t);
    } else if (*b != *t) {
      f.out.push_back(*t);
      conflict("delete/modify");
    }
  }
}

}  // namespace vantrel
