// History objects in the content store: storing one, reading commits and trees, ancestry walks.
#include <vector>

#include "core/engine.h"
#include "versioning/commit_object.h"
#include "versioning/tree_object.h"

namespace vantrel {

// Flushes before returning the address, so a caller gets a hash only after the store accepted the
// flush; an error from either step comes back instead.
Result<Hash> Fs::put_object(const Bytes& bytes) const {
  VANTREL_TRY_ASSIGN(Hash hash, content->put(bytes));
  VANTREL_TRY(content->flush());
  return hash;
}

Result<Commit> Fs::commit_at(const Hash& hash) const {
  VANTREL_TRY_ASSIGN(Bytes bytes, content->get(hash));
  return Commit::decode(bytes);
}

// A missing tree loads as an empty Tree, so an absent side reads as a directory with no entries.
Result<Tree> Fs::load_tree_opt(const std::optional<Hash>& tree) const {
  if (!tree) return Tree{};
  VANTREL_TRY_ASSIGN(Bytes bytes, content->get(*tree));
  return Tree::decode(bytes);
}

// The result includes start itself; the seen set skips commits reached twice through merge
// parents.
Result<std::unordered_set<Hash>> Fs::ancestors(const Hash& start) const {
  std::unordered_set<Hash> seen;
  std::vector<Hash> stack{start};
  while (!stack.empty()) {
    const Hash next = stack.back();
    stack.pop_back();
    if (!seen.insert(next).second) continue;
    VANTREL_TRY_ASSIGN(Commit commit, commit_at(next));
    stack.insert(stack.end(), commit.parents.begin(), commit.parents.end());
  }
  return seen;
}

// Walks the whole history of descendant, so a commit counts as its own ancestor.
Result<bool> Fs::is_ancestor(const Hash& ancestor, const Hash& descendant) const {
  VANTREL_TRY_ASSIGN(std::unordered_set<Hash> history, ancestors(descendant));
  return history.contains(ancestor);
}

}  // namespace vantrel
