// WalkedFiles: where a commit's walk of the working tree found each body, so that the commit can
// confirm at its landing that the working tree still names it.
//
// A body the working tree names as a commit lands is kept from every collection without the commit
// dating it: a collection whose mark begins after the landing reaches it through the commit; one
// whose mark began earlier, after the file last came to hold it, finds it in the working tree; and
// the road that made the file hold it dated it for every collection whose mark began before that.
// So a commit whose dating of what it names outlasts the margin a landing may follow a dating by
// (a commit of thousands of directories on an object service) dates again before its landing only
// what no file names (its trees, link targets and the commit), and lands the bodies it names on
// the working tree's word, read inside the landing transaction and held until it commits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/hash.h"
#include "core/metadata.h"
#include "core/result.h"

namespace vantrel::versioning {

class WalkedFiles {
 public:
  // The entry (parent, name) that named directory ino when the walk listed it.
  void dir(std::int64_t parent, std::string_view name, std::int64_t ino);
  // The entry that named file ino, which held body when the walk read it. The first file met
  // holding a body is the one its confirmation asks about.
  void file(std::int64_t parent, std::string_view name, std::int64_t ino, const Hash& body);
  void clear();

  // Those of bodies that, as txn sees the tree, are no longer held by the file the walk found
  // them in, at the place the walk found that file (every entry from the root down naming what
  // it named) or, when that place moved, at the file's place now (a moved file stays in the
  // working tree); the others' entries and inodes are held until txn ends, so that none moves
  // before it commits. A body the walk did not find in a file is not named.
  Result<std::vector<Hash>> not_named(MetaTxn& txn, std::span<const Hash> bodies) const;

 private:
  struct Entry {
    std::int64_t parent = 0;
    std::string name;
    std::int64_t ino = 0;
  };
  std::unordered_map<std::int64_t, Entry> dirs_;  // by the directory's inode
  std::unordered_map<Hash, Entry> files_;         // by the body the file held
};

}  // namespace vantrel::versioning
