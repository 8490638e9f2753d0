// The working tree's generation: a counter that every transaction replacing entries of the working
// tree together with HEAD or a branch (checkout, merge) moves on, inside that transaction. A commit
// reads it before HEAD and the tree and lands only while it still holds that value, so it never
// records a tree that a checkout swapped under it; a checkout reads it before it plans and moves
// it on only from that value, so HEAD and the tree it planned move together or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/metadata.h"

namespace vantrel::versioning {

// Decimal text; absent until the first such transaction.
inline constexpr std::string_view kTreeGenKey = "worktree_gen";

// The value a reader saw (none while the key is absent).
using TreeGen = std::optional<std::string>;

inline Result<TreeGen> read_tree_gen(MetadataStore& meta) {
  return meta.get_config(kTreeGenKey);
}
// Through txn when one is open (held until it ends), else through the store.
inline Result<TreeGen> read_tree_gen(MetadataStore& meta, MetaTxn* txn) {
  return txn ? txn->get_config(kTreeGenKey) : meta.get_config(kTreeGenKey);
}
// Moves the generation on from seen; false when another transaction moved it first.
Result<bool> advance_tree_gen(MetaTxn& txn, const TreeGen& seen);
// Keeps it at seen until txn ends (an absent key is created at "0"); false when it moved.
Result<bool> hold_tree_gen(MetaTxn& txn, const TreeGen& seen);

}  // namespace vantrel::versioning
