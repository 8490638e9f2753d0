// Where a commit's walk found each body, confirmed at its landing (see walked_files.h).
#include "versioning/walked_files.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel::versioning {

namespace {

// Entries one confirmation statement names at most: a backend binds a few parameters per entry
// and caps the parameters of one statement.
constexpr std::size_t kEntriesPerCheck = 2048;

// Where inodes are now, as a transaction sees the tree: the entries from one up to a directory
// above it, each directory's parent and listing read once for every path asked.
class Places {
 public:
  using Names = std::unordered_map<std::int64_t, std::string>;  // by inode

  explicit Places(MetaTxn& txn) : txn_(txn) {}

  // The entries naming ino and each directory above it, up to (not including) top; none when
  // nothing names one of them, or the chain never reaches top. walked: where the walk found
  // them (the file first, then each directory up): an inode still listed there is not asked its
  // parent, so a move of a directory above costs a listing per directory, not a read per file.
  Result<std::optional<std::vector<EntrySeen>>> path_to(std::int64_t ino, std::int64_t top,
                                                        const std::vector<EntrySeen>& walked) {
    std::unordered_map<std::int64_t, std::int64_t> was_in;
    for (const EntrySeen& e : walked)
      was_in.emplace(e.ino, e.parent);
    std::vector<EntrySeen> path;
    std::unordered_set<std::int64_t> passed;
    for (std::int64_t at = ino; at != top;) {
      if (!passed.insert(at).second) return std::optional<std::vector<EntrySeen>>();
      std::optional<std::int64_t> parent;
      const Names* names = nullptr;
      if (const auto it = was_in.find(at); it != was_in.end()) {
        VANTREL_TRY_ASSIGN(names, names_in(it->second));
        if (names->contains(at)) parent = it->second;
      }
      if (!parent) {
        VANTREL_TRY_ASSIGN(parent, parent_of(at));
        if (!parent) return std::optional<std::vector<EntrySeen>>();
        VANTREL_TRY_ASSIGN(names, names_in(*parent));
      }
      const auto name = names->find(at);
      if (name == names->end()) return std::optional<std::vector<EntrySeen>>();
      path.push_back({*parent, name->second, at});
      at = *parent;
    }
    return std::optional<std::vector<EntrySeen>>(std::move(path));
  }

 private:
  Result<std::optional<std::int64_t>> parent_of(std::int64_t ino) {
    const auto known = parents_.find(ino);
    if (known != parents_.end()) return known->second;
    VANTREL_TRY_ASSIGN(const std::optional<std::int64_t> parent, txn_.parent_of(ino));
    parents_.emplace(ino, parent);
    return parent;
  }
  Result<const Names*> names_in(std::int64_t dir) {
    auto known = names_.find(dir);
    if (known == names_.end()) {
      VANTREL_TRY_ASSIGN(const std::vector<DirEntry> listing, txn_.list_dir(dir));
      Names names;
      for (const DirEntry& e : listing)
        names.try_emplace(e.ino, e.name);
      known = names_.emplace(dir, std::move(names)).first;
    }
    return &known->second;
  }

  MetaTxn& txn_;
  std::unordered_map<std::int64_t, std::optional<std::int64_t>> parents_;
  // Entries' names point into these.
  std::unordered_map<std::int64_t, Names> names_;
};

}  // namespace

void WalkedFiles::dir(std::int64_t parent, std::string_view name, std::int64_t ino) {
  dirs_.insert_or_assign(ino, Entry{parent, std::string(name), ino});
}

void WalkedFiles::file(std::int64_t parent, std::string_view name, std::int64_t ino,
                       const Hash& body) {
  files_.try_emplace(body, Entry{parent, std::string(name), ino});
}

void WalkedFiles::clear() {
  dirs_.clear();
  files_.clear();
}

Result<std::vector<Hash>> WalkedFiles::not_named(MetaTxn& txn, std::span<const Hash> bodies) const {
  std::vector<Hash> unnamed;
  // Per body its file's entry and those of the directories above it, up to the root (which no
  // entry names); and every entry once, for the check of them all.
  std::vector<std::pair<Hash, std::vector<EntrySeen>>> paths;
  std::vector<EntrySeen> all;
  std::unordered_set<std::int64_t> files_seen;
  std::unordered_set<std::int64_t> dirs_seen;
  std::vector<std::int64_t> inos;
  std::unordered_map<std::int64_t, Hash> held;
  for (const Hash& body : bodies) {
    const auto file = files_.find(body);
    if (file == files_.end()) {
      unnamed.push_back(body);
      continue;
    }
    const Entry& f = file->second;
    if (!files_seen.insert(f.ino).second) {  // one file holds one body
      unnamed.push_back(body);
      continue;
    }
    std::vector<EntrySeen> path{{f.parent, f.name, f.ino}};
    all.push_back(path.back());
    for (auto d = dirs_.find(f.parent); d != dirs_.end(); d = dirs_.find(d->second.parent)) {
      path.push_back({d->second.parent, d->second.name, d->second.ino});
      if (dirs_seen.insert(d->first).second) all.push_back(path.back());
    }
    paths.emplace_back(body, std::move(path));
    inos.push_back(f.ino);
    held.emplace(f.ino, body);
  }
  bool stand = true;
  for (std::size_t from = 0; stand && from < all.size(); from += kEntriesPerCheck) {
    VANTREL_TRY_ASSIGN(stand, txn.entries_stand(std::span<const EntrySeen>(all).subspan(
                                  from, std::min(kEntriesPerCheck, all.size() - from))));
  }
  std::unordered_set<Hash> moved;
  if (!stand) {
    // Something was moved or removed beside the commit: only the bodies it took are dated again.
    // A file that was only moved (or sits below a moved directory) is still in the working tree,
    // where every collection's mark finds it: its place now is confirmed and held instead, so
    // that a move beside a long commit dates nothing again while the landing transaction is
    // open. Each file's place now is read a directory listing at a time (as the transaction sees
    // the tree), then all those places are confirmed and held a statement at a time; only when
    // one moved again in between (another transaction, on a backend that lets it) is each
    // confirmed on its own.
    Places places(txn);
    std::vector<std::pair<Hash, std::vector<EntrySeen>>> placed;
    std::vector<EntrySeen> now_all;
    std::unordered_set<std::int64_t> now_seen;
    for (const auto& [body, path] : paths) {
      VANTREL_TRY_ASSIGN(std::optional<std::vector<EntrySeen>> now,
                         places.path_to(path.front().ino, path.back().parent, path));
      if (!now) {
        moved.insert(body);
        continue;
      }
      for (const EntrySeen& e : *now)
        if (now_seen.insert(e.ino).second) now_all.push_back(e);
      placed.emplace_back(body, std::move(*now));
    }
    bool held_all = true;
    for (std::size_t from = 0; held_all && from < now_all.size(); from += kEntriesPerCheck) {
      VANTREL_TRY_ASSIGN(held_all, txn.entries_stand(std::span<const EntrySeen>(now_all).subspan(
                                       from, std::min(kEntriesPerCheck, now_all.size() - from))));
    }
    if (!held_all) {
      for (const auto& [body, now] : placed) {
        VANTREL_TRY_ASSIGN(const bool here, txn.entries_stand(now));
        if (!here) moved.insert(body);
      }
    }
  }
  VANTREL_TRY_ASSIGN(const std::vector<Inode> found, txn.hold_inodes(inos));
  std::unordered_set<std::int64_t> still;
  for (const Inode& inode : found) {
    const auto it = held.find(inode.ino);
    if (it != held.end() && inode.content == it->second) still.insert(inode.ino);
  }
  for (const auto& [ino, body] : held)
    if (!still.contains(ino) || moved.contains(body)) unnamed.push_back(body);
  return unnamed;
}

}  // namespace vantrel::versioning
