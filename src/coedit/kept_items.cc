#include "coedit/kept_items.h"

#include <utility>

namespace vantrel::coedit {

UpdatedItems::UpdatedItems(const crdt::StateVector& before, crdt::DeleteSet deleted)
    : before_(before), deleted_(std::move(deleted)) {
  deleted_.sort_and_merge();
}

std::optional<std::vector<CharEdit>> kept_item_edits(const crdt::Type& text,
                                                     const UpdatedItems& items,
                                                     std::string_view old_text,
                                                     std::string_view new_text) {
  std::vector<CharEdit> kept;
  std::uint64_t o = 0, y = 0;
  for (const crdt::Item* it = text.start; it; it = it->right) {
    // Only text adds bytes; embedded values and formatting take none.
    if (!it->is_item() || it->content.kind != crdt::ContentKind::String) continue;
    const bool was = items.live_before(*it);
    const bool is = UpdatedItems::live_after(*it);
    const std::string& s = it->content.str;
    if (was) {
      if (old_text.substr(o, s.size()) != s) return std::nullopt;
      o += s.size();
    }
    if (is) {
      if (new_text.substr(y, s.size()) != s) return std::nullopt;
      y += s.size();
    }
    if (was || is)
      push_edit(kept,
                was && is ? textdiff::OpKind::kEqual
                : was     ? textdiff::OpKind::kDelete
                          : textdiff::OpKind::kInsert,
                s.size());
  }
  if (o != old_text.size() || y != new_text.size()) return std::nullopt;
  return anchored_edits(kept, old_text, new_text);
}

}  // namespace vantrel::coedit
