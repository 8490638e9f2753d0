/*
 * Keeps trees and commits read from the store. Until serve() is called, every read goes to the
 * store and is recorded. After that, a recorded object is returned instead. Sizes and link targets
 * are only looked up here; keep_size and keep_target fill them.
 */
#include "versioning/object_memo.h"

#include <utility>

#include "core/engine.h"

namespace vantrel {

Result<std::shared_ptr<const Tree>> ObjectMemo::tree(const Fs& fs, const Hash& hash) {
  if (serving_) {
    if (auto it = trees_.find(hash); it != trees_.end()) return it->second;
  }
  VANTREL_TRY_ASSIGN(Tree loaded, fs.load_tree_opt(hash));
  // A shared pointer lets every later hit hand out this same tree without copying it. A miss while
  // serving is loaded and kept the same way.
  auto shared = std::make_shared<const Tree>(std::move(loaded));
  trees_.insert_or_assign(hash, shared);
  return shared;
}

Result<Commit> ObjectMemo::commit(const Fs& fs, const Hash& hash) {
  if (serving_) {
    if (auto it = commits_.find(hash); it != commits_.end()) return it->second;
  }
  VANTREL_TRY_ASSIGN(Commit loaded, fs.commit_at(hash));
  commits_.insert_or_assign(hash, loaded);
  return loaded;
}

std::optional<std::uint64_t> ObjectMemo::size(const Hash& manifest) const {
  if (!serving_) return std::nullopt;
  auto it = sizes_.find(manifest);
  if (it == sizes_.end()) return std::nullopt;
  return it->second;
}

const std::string* ObjectMemo::target(const Hash& link) const {
  if (!serving_) return nullptr;
  auto it = targets_.find(link);
  return it == targets_.end() ? nullptr : &it->second;
}

}  // namespace vantrel
