// What one transaction did to the characters of a text, read from the text's items while the
// transaction is still open (the items it deleted still hold their content until it ends): a
// character is kept when its item was live before the transaction and is live after it, removed
// when it was live only before, added when it is live only after. Attribution pairs old and new
// text on the kept characters, so the character difference never decides that text somebody else
// wrote is new. Reads the document only; callers hold the document's lock.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "coedit/runs.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/structs.h"

namespace vantrel::coedit {

class UpdatedItems {
 public:
  // `before`: the state vector when the transaction began (it must outlive this object);
  // `deleted`: the items the transaction deleted.
  UpdatedItems(const crdt::StateVector& before, crdt::DeleteSet deleted);

  bool existed(const crdt::Item& it) const {
    auto b = before_.find(it.id.client);
    return b != before_.end() && it.id.clock < b->second;
  }
  bool live_before(const crdt::Item& it) const {
    return existed(it) && (!it.deleted || deleted_.contains(it.id));
  }
  static bool live_after(const crdt::Item& it) { return !it.deleted; }

 private:
  const crdt::StateVector& before_;
  crdt::DeleteSet deleted_;  // sorted and merged
};

// The character changes from `old_text` to `new_text`, the plain text of `text` before and after
// the transaction, anchored on the characters it kept (anchored_edits). None when the items do
// not spell those two texts (a split that rewrote a character): the caller then compares the
// texts alone.
std::optional<std::vector<CharEdit>> kept_item_edits(const crdt::Type& text,
                                                     const UpdatedItems& items,
                                                     std::string_view old_text,
                                                     std::string_view new_text);

}  // namespace vantrel::coedit
