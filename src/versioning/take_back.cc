// Taking a commit's closure back into use before a call makes it reachable (see take_back.h).
#include "versioning/take_back.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"
#include "core/engine.h"
#include "core/engine_detail.h"
#include "core/util.h"
#include "versioning/commit_object.h"
#include "versioning/refs.h"
#include "versioning/tree_object.h"

namespace vantrel::versioning {

using engine::detail::checkpoint;
using engine::detail::each_in_order;

namespace {

// fn(0) .. fn(n - 1) on the io pool, in order, a batch of consecutive indices per task: a record
// may name hundreds of thousands of objects, and one task each would cost a thread hand-off per
// object, more than a cheap store's answer. Batches stay small enough that at least a few times
// the fetch concurrency of them run, so a store that answers over the network is asked as many
// at a time as before.
template <class T, class F>
Result<std::vector<T>> batched(std::size_t n, F fn) {
  const std::size_t limit = engine::fetch_concurrency();
  const std::size_t per = std::clamp<std::size_t>(n / (limit * 4), 1, 256);
  VANTREL_TRY_ASSIGN(std::vector<std::vector<T>> parts,
                     each_in_order<std::vector<T>>(
                         (n + per - 1) / per, limit, [=](std::size_t b) -> Result<std::vector<T>> {
                           std::vector<T> out;
                           for (std::size_t i = b * per; i < std::min(n, b * per + per); ++i) {
                             VANTREL_TRY(checkpoint());
                             VANTREL_TRY_ASSIGN(T value, fn(i));
                             out.push_back(std::move(value));
                           }
                           return out;
                         }));
  std::vector<T> all;
  all.reserve(n);
  for (std::vector<T>& part : parts)
    for (T& value : part)
      all.push_back(std::move(value));
  return all;
}

}  // namespace

TakeBack::TakeBack(const Fs& fs, std::string_view road) : fs_(fs), road_(road) {
  // Read at the call's start, before it puts anything: what the call puts and notes itself then
  // stands, and what the store noted before is dropped when another handle collected since.
  Result<void> seen = fs_.content->see_collections();
  if (!seen.ok()) unseen_ = std::move(seen).error();
}

Result<void> TakeBack::add(const Hash& commit) {
  VANTREL_TRY(walk({{commit, Kind::Commit, {}, true}}, nullptr));
  return {};
}

Result<void> TakeBack::add_tree(const Hash& tree, std::vector<Hash> bases) {
  VANTREL_TRY(walk({{tree, Kind::Tree, std::move(bases), true}}, nullptr));
  return {};
}

Result<TakeBack::Walk> TakeBack::add_from(const Hash& commit, const Fs& source) {
  return walk({{commit, Kind::Commit, {}, true}}, &source);
}

void TakeBack::stored(const Hash& hash) {
  if (kept_set_.insert(hash).second) kept_.push_back(hash);
}

Result<std::vector<Hash>> TakeBack::take(std::span<const Hash> hashes) {
  if (unseen_) return *unseen_;
  std::vector<Hash> ask;
  {
    std::unordered_set<Hash> seen;
    for (const Hash& h : hashes)
      if (!kept_set_.contains(h) && seen.insert(h).second) ask.push_back(h);
  }
  if (ask.empty()) return ask;
  if (!first_asked_) first_asked_ = fs_.clock->now_secs();
  const content::ContentStoreRef store = fs_.content;
  const std::vector<Hash>* asked = &ask;
  VANTREL_TRY_ASSIGN(const std::vector<std::uint8_t> served,
                     batched<std::uint8_t>(ask.size(), [=](std::size_t i) -> Result<std::uint8_t> {
                       VANTREL_TRY_ASSIGN(const bool held, store->reuse((*asked)[i]));
                       return static_cast<std::uint8_t>(held);
                     }));
  for (std::size_t i = 0; i < ask.size(); ++i) {
    if (served[i] == 0) {
      return VantrelError::ContentMissing(
          fmt("{} (collected before the {} naming it committed)", ask[i].to_hex(), road_));
    }
  }
  for (const Hash& h : ask)
    stored(h);
  return ask;
}

Result<void> TakeBack::add_objects(std::span<const Hash> objects) {
  VANTREL_TRY(take(objects));
  return {};
}

Result<void> TakeBack::add_bodies(std::span<const Hash> manifests) {
  if (unseen_) return *unseen_;
  // A slice at a time, so what is held of manifests and their chunks' addresses stays the same
  // whatever the number of bodies (what was taken back is kept for confirm in any case).
  constexpr std::size_t kSlice = 4096;
  const content::ContentStoreRef store = fs_.content;
  for (std::size_t from = 0; from < manifests.size(); from += kSlice) {
    // A manifest taken back already had its chunks taken back with it.
    std::vector<Hash> ask;
    {
      std::unordered_set<Hash> seen;
      for (const Hash& h : manifests.subspan(from, std::min(kSlice, manifests.size() - from)))
        if (!kept_set_.contains(h) && seen.insert(h).second) ask.push_back(h);
    }
    if (ask.empty()) continue;
    if (!first_asked_) first_asked_ = fs_.clock->now_secs();
    // Each manifest is taken back and read at once: the store opens it once for both.
    const std::vector<Hash>* asked = &ask;
    VANTREL_TRY_ASSIGN(std::vector<std::optional<Bytes>> read,
                       batched<std::optional<Bytes>>(
                           ask.size(), [=](std::size_t i) -> Result<std::optional<Bytes>> {
                             return store->reuse_and_get((*asked)[i]);
                           }));
    std::vector<Hash> chunks;
    for (std::size_t i = 0; i < ask.size(); ++i) {
      if (!read[i]) {
        return VantrelError::ContentMissing(
            fmt("{} (collected before the {} naming it committed)", ask[i].to_hex(), road_));
      }
      VANTREL_TRY_ASSIGN(const Manifest m, Manifest::decode(*read[i]));
      read[i].reset();
      for (const ChunkRef& c : m.chunks)
        chunks.push_back(c.hash);
    }
    for (const Hash& h : ask)
      stored(h);
    VANTREL_TRY(take(chunks));
  }
  return {};
}

Result<void> TakeBack::confirm() const {
  // Taken back lately enough, the objects are still within what the margin promises a commit
  // (the commit follows within the slack of content::kReuseMarginSecs); asked again otherwise.
  if (!first_asked_ || fs_.clock->now_secs() - *first_asked_ < engine::detail::kConfirmAfterSecs)
    return {};
  std::vector<engine::detail::Named> named;
  named.reserve(kept_.size());
  for (const Hash& h : kept_)
    named.push_back({h, Bytes()});
  return engine::detail::keep_named(fs_.content, std::move(named), engine::upload_concurrency(),
                                    road_);
}

Result<void> TakeBack::read_branches() {
  if (branches_read_) return {};
  VANTREL_TRY_ASSIGN(const auto refs, fs_.meta->list_refs());
  for (const auto& [name, value] : refs) {
    // HEAD names a branch, and MERGE_HEAD goes away with the merge it belongs to.
    if (name == kHeadRef || name == kMergeHeadRef) continue;
    if (const std::optional<Hash> h = Hash::from_hex(value))
      if (reached_.insert(*h).second) frontier_.push_back(*h);
  }
  branches_read_ = true;
  return {};
}

Result<std::optional<Commit>> TakeBack::read_reached(const Hash& commit) {
  Result<Commit> read = fs_.commit_at(commit);
  if (!read.ok()) {
    // A history this store lost in part: what lies behind it counts as reached by nothing,
    // which only makes the walk take more back.
    if (read.error().kind() == ErrorKind::ContentMissing) return std::optional<Commit>();
    return std::move(read).error();
  }
  tree_of_.insert_or_assign(commit, read->tree);
  return std::optional<Commit>(std::move(read).value());
}

Result<bool> TakeBack::reached(const Hash& commit) {
  VANTREL_TRY(read_branches());
  while (!reached_.contains(commit) && !frontier_.empty()) {
    VANTREL_TRY(checkpoint());
    const Hash h = frontier_.back();
    frontier_.pop_back();
    VANTREL_TRY_ASSIGN(const std::optional<Commit> read, read_reached(h));
    if (!read) continue;
    for (const Hash& p : read->parents)
      if (reached_.insert(p).second) frontier_.push_back(p);
  }
  return reached_.contains(commit);
}

Result<std::vector<Hash>> TakeBack::reached_trees_below(const Hash& commit, const Fs* source,
                                                        std::unordered_map<Hash, Commit>& fresh) {
  const content::ContentStoreRef own = fs_.content;
  const content::ContentStoreRef reader = source != nullptr ? source->content : own;
  std::vector<Hash> trees;
  std::unordered_set<Hash> seen{commit};
  std::vector<Hash> todo{commit};
  while (!todo.empty()) {
    VANTREL_TRY(checkpoint());
    const Hash h = todo.back();
    todo.pop_back();
    // Taken back by this call already, or the head a branch holds: the walk passes it unread.
    if (kept_set_.contains(h) || (h == commit && reached_.contains(h))) continue;
    VANTREL_TRY_ASSIGN(const bool is_reached, reached(h));
    if (is_reached) {
      std::optional<Hash> tree;
      if (auto it = tree_of_.find(h); it != tree_of_.end()) {
        tree = it->second;
      } else {
        VANTREL_TRY_ASSIGN(const std::optional<Commit> read, read_reached(h));
        if (read) tree = read->tree;
      }
      if (tree && std::find(trees.begin(), trees.end(), *tree) == trees.end())
        trees.push_back(*tree);
      continue;
    }
    Result<Bytes> bytes = reader->get(h);
    if (!bytes.ok() && bytes.error().kind() == ErrorKind::ContentMissing && reader != own)
      bytes = own->get(h);
    if (!bytes.ok()) {
      // The walk meets it and copies it or fails; nothing below it is compared with.
      if (bytes.error().kind() == ErrorKind::ContentMissing) continue;
      return std::move(bytes).error();
    }
    VANTREL_TRY_ASSIGN(Commit c, Commit::decode(*bytes));
    for (const Hash& p : c.parents)
      if (seen.insert(p).second) todo.push_back(p);
    fresh.emplace(h, std::move(c));
  }
  return trees;
}

Result<TakeBack::Walk> TakeBack::walk(std::vector<Item> level, const Fs* source) {
  Walk out;
  std::unordered_set<Hash> held;
  const content::ContentStoreRef own = fs_.content;
  const content::ContentStoreRef reader = source != nullptr ? source->content : own;
  const std::size_t limit = engine::fetch_concurrency();
  if (unseen_) return *unseen_;
  // Read first, so that a head a branch holds passes without asking the store.
  VANTREL_TRY(read_branches());
  // Every new commit's tree is compared with the trees of the reached commits below the new
  // ones: a chain's head has a new parent too, and what it keeps of older history is held.
  std::unordered_map<Hash, Commit> fresh;
  std::vector<Hash> reached_trees;
  for (const Item& item : level) {
    if (item.kind != Kind::Commit) continue;
    VANTREL_TRY_ASSIGN(const std::vector<Hash> below,
                       reached_trees_below(item.hash, source, fresh));
    for (const Hash& t : below) {
      if (std::find(reached_trees.begin(), reached_trees.end(), t) == reached_trees.end())
        reached_trees.push_back(t);
    }
  }

  while (!level.empty()) {
    VANTREL_TRY(checkpoint());
    // The objects of this level that must be asked about, each once.
    std::vector<Item> ask;
    std::unordered_map<Hash, std::size_t> asked_at;
    for (const Item& item : level) {
      const bool passed =
          std::find(item.bases.begin(), item.bases.end(), item.hash) != item.bases.end() ||
          kept_set_.contains(item.hash) ||
          (item.kind == Kind::Commit && reached_.contains(item.hash));
      if (passed) {
        if (item.from_absent) held.insert(item.hash);
        continue;
      }
      if (out.absent.contains(item.hash)) continue;
      if (auto it = asked_at.find(item.hash); it != asked_at.end()) {
        ask[it->second].from_absent = ask[it->second].from_absent || item.from_absent;
        continue;
      }
      asked_at.emplace(item.hash, ask.size());
      ask.push_back(item);
    }
    std::vector<Hash> hashes;
    hashes.reserve(ask.size());
    for (const Item& item : ask)
      hashes.push_back(item.hash);
    if (!first_asked_ && !hashes.empty()) first_asked_ = fs_.clock->now_secs();
    VANTREL_TRY_ASSIGN(const std::vector<std::size_t> gone,
                       engine::detail::reuse_each(own, hashes, limit));
    std::vector<bool> lacking(ask.size(), false);
    for (const std::size_t i : gone)
      lacking[i] = true;

    // What each object names is read for those past the branches.
    std::vector<std::size_t> to_read;
    for (std::size_t i = 0; i < ask.size(); ++i) {
      const Item& item = ask[i];
      if (!lacking[i]) {
        if (item.kind == Kind::Commit) {
          VANTREL_TRY_ASSIGN(const bool is_reached, reached(item.hash));
          if (is_reached) {
            if (item.from_absent) held.insert(item.hash);
            continue;
          }
        }
        stored(item.hash);
        if (item.from_absent) held.insert(item.hash);
      } else {
        if (source == nullptr) {
          return VantrelError::ContentMissing(
              fmt("{} (collected before the {} naming it committed)", item.hash.to_hex(), road_));
        }
        out.absent.insert(item.hash);
      }
      out.children.try_emplace(item.hash);
      if (item.kind != Kind::Chunk) to_read.push_back(i);
    }

    struct Read {
      Bytes object;
      std::vector<Bytes> bases;
    };
    const std::vector<Item>* items = &ask;
    const std::vector<std::size_t>* picks = &to_read;
    const std::unordered_map<Hash, Commit>* commits = &fresh;
    VANTREL_TRY_ASSIGN(
        std::vector<Read> reads,
        each_in_order<Read>(to_read.size(), limit, [=](std::size_t k) -> Result<Read> {
          const Item& item = (*items)[(*picks)[k]];
          Read r;
          if (item.kind == Kind::Commit && commits->contains(item.hash)) return r;  // read above
          VANTREL_TRY_ASSIGN(r.object, reader->get(item.hash));
          if (item.kind != Kind::Tree) return r;
          for (const Hash& b : item.bases) {
            // The base is reached in this store; the source holds it too unless it lost it.
            Result<Bytes> base = reader->get(b);
            if (!base.ok() && base.error().kind() == ErrorKind::ContentMissing && reader != own)
              base = own->get(b);
            VANTREL_TRY_ASSIGN(Bytes bytes, std::move(base));
            r.bases.push_back(std::move(bytes));
          }
          return r;
        }));

    std::vector<Item> next;
    for (std::size_t k = 0; k < to_read.size(); ++k) {
      const Item& item = ask[to_read[k]];
      const bool absent = out.absent.contains(item.hash);
      std::vector<Hash>& children = out.children[item.hash];
      switch (item.kind) {
        case Kind::Commit: {
          Commit c;
          if (auto it = fresh.find(item.hash); it != fresh.end()) {
            c = it->second;
          } else {
            VANTREL_TRY_ASSIGN(c, Commit::decode(reads[k].object));
          }
          next.push_back({c.tree, Kind::Tree, reached_trees, absent});
          children.push_back(c.tree);
          for (const Hash& p : c.parents) {
            next.push_back({p, Kind::Commit, {}, absent});
            children.push_back(p);
          }
          break;
        }
        case Kind::Tree: {
          VANTREL_TRY_ASSIGN(const Tree t, Tree::decode(reads[k].object));
          // Every reached parent's entry of the same name and kind: a merge takes each side's
          // unchanged subtrees from a different parent.
          std::vector<Tree> base_trees;
          std::unordered_map<std::string_view, std::vector<const TreeEntry*>> base_entries;
          base_trees.reserve(reads[k].bases.size());
          for (const Bytes& b : reads[k].bases) {
            VANTREL_TRY_ASSIGN(Tree bt, Tree::decode(b));
            base_trees.push_back(std::move(bt));
          }
          for (const Tree& bt : base_trees)
            for (const TreeEntry& e : bt.entries)
              base_entries[e.name].push_back(&e);
          for (const TreeEntry& e : t.entries) {
            const Kind kind = e.kind == TreeEntry::kFile  ? Kind::Manifest
                              : e.kind == TreeEntry::kDir ? Kind::Tree
                                                          : Kind::Chunk;
            std::vector<Hash> bases;
            if (auto it = base_entries.find(e.name); it != base_entries.end()) {
              for (const TreeEntry* b : it->second)
                if (b->kind == e.kind) bases.push_back(b->hash);
            }
            next.push_back({e.hash, kind, std::move(bases), absent});
            children.push_back(e.hash);
          }
          break;
        }
        case Kind::Manifest: {
          VANTREL_TRY_ASSIGN(const Manifest m, Manifest::decode(reads[k].object));
          for (const ChunkRef& c : m.chunks) {
            next.push_back({c.hash, Kind::Chunk, {}, absent});
            children.push_back(c.hash);
          }
          break;
        }
        case Kind::Chunk:
          break;
      }
    }
    level = std::move(next);
  }
  out.held = held.size();
  return out;
}

}  // namespace vantrel::versioning
