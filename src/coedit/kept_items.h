// What one transaction did to the characters of a text, read from the text's items while the
// transaction is still open (the items it deleted still hold their content until it ends): a
// character is kept when its item was live before the transaction and is live after it, removed
// when it was live only before, added when it is live only after. Attribution pairs old and new
// text on the kept characters, so the character difference never decides that text somebody else
// wrote is new. Reads the document only; callers hold the document's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "coedit/runs.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/structs.h"

namespace vantrel::coedit {

class UpdatedItems {
 public:
  // `before`: the clients the transaction added structs to, each with its clock when it began
  // (crdt::Doc::Since; a client it does not name held all its items then; it must outlive this
  // object); `deleted`: the items the transaction deleted.
  UpdatedItems(const crdt::StateVector& before, crdt::DeleteSet deleted);

  bool existed(const crdt::Item& it) const {
    auto b = before_.find(it.id.client);
    return b == before_.end() || it.id.clock < b->second;
  }
  bool live_before(const crdt::Item& it) const {
    return existed(it) && (!it.deleted || deleted_.contains(it.id));
  }
  static bool live_after(const crdt::Item& it) { return !it.deleted; }

 private:
  const crdt::StateVector& before_;
  crdt::DeleteSet deleted_;  // sorted and merged
};

// What the transaction did to the characters of one text.
struct ItemEdits {
  // The text before as its items spell it now, when that differs from the text as it was read: a
  // transaction that splits a character between the halves of a surrogate pair turns both halves
  // into U+FFFD. `respelled` then maps it onto the text as read (respell_runs), and `edits` run
  // from it.
  std::optional<std::string> old_text;
  std::vector<Respelled> respelled;
  // The character changes to the new text, anchored on the characters the transaction kept
  // (anchored_edits).
  std::vector<CharEdit> edits;
  // Over the new text: the sender tag of each inserted byte (Item::sender), 0 for kept text.
  RunList<std::uint32_t> senders;
};

// The changes from `old_text` to `new_text`, the plain text of `text` before and after the
// transaction. A character whose item was live before and after is kept, even where the
// transaction rewrote it. None only when the items cannot spell `old_text` at all, which no
// transaction does: the caller then compares the texts alone.
std::optional<ItemEdits> kept_item_edits(const crdt::Type& text, const UpdatedItems& items,
                                         std::string_view old_text, std::string_view new_text);

}  // namespace vantrel::coedit
