// Where a commit's walk found each body, confirmed at its landing (see walked_files.h).
#include "versioning/walked_files.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace vantrel::versioning {

namespace {

// Entries one confirmation statement names at most: a backend binds a few parameters per entry
// and caps the parameters of one statement.
constexpr std::size_t kEntriesPerCheck = 2048;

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
    // Something was moved or removed beside the commit: which bodies it took is told one path at
    // a time, so that only those are dated again.
    for (const auto& [body, path] : paths) {
      VANTREL_TRY_ASSIGN(const bool here, txn.entries_stand(path));
      if (!here) moved.insert(body);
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
