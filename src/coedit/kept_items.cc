#include "coedit/kept_items.h"

#include <utility>

namespace vantrel::coedit {

namespace {

std::uint64_t char_len(unsigned char lead) {
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

bool is_text(const crdt::Item& it) {
  // Only text adds bytes; embedded values and formatting take none.
  return it.is_item() && it.content.kind == crdt::ContentKind::String;
}

void push_kept(std::vector<CharEdit>& kept, bool was, bool is, std::uint64_t bytes) {
  push_edit(kept,
            was && is ? textdiff::OpKind::kEqual
            : was     ? textdiff::OpKind::kDelete
                      : textdiff::OpKind::kInsert,
            bytes);
}

// Pairs the items live before the transaction with the text before as it was read, where some of
// them hold characters the transaction rewrote. Items hold clocks (UTF-16 units): an item ending
// on the first half of a four-byte character holds it as U+FFFD and stands for the whole of it,
// and the item that starts with its second half holds that as U+FFFD too, standing for no bytes.
class Speller {
 public:
  explicit Speller(std::string_view old_text) : old_(old_text) {}

  // Reads the next item live before; false when it cannot stand for the text that follows.
  bool take(std::string_view s) {
    if (!half_ && old_.substr(o_, s.size()) == s) {
      push(o_, s.size(), s.size());
      o_ += s.size();
      return true;
    }
    // Character by character, each against the old character it stands for.
    for (std::size_t i = 0; i < s.size();) {
      const std::uint64_t n = char_len(static_cast<unsigned char>(s[i]));
      const std::string_view c = s.substr(i, n);
      if (half_) {
        if (c != kReplacement) return false;
        push(half_at_, 0, n);
        half_ = false;
      } else {
        if (o_ >= old_.size()) return false;
        const std::uint64_t m = char_len(static_cast<unsigned char>(old_[o_]));
        if (old_.substr(o_, m) == c) {
          push(o_, m, m);
        } else if (m == 4 && c == kReplacement && i + n == s.size()) {
          // The first half ends the item; the item holding the second half comes next.
          push(o_, m, n);
          half_ = true;
          half_at_ = o_;
        } else {
          return false;
        }
        o_ += m;
      }
      i += n;
    }
    return true;
  }
  bool done() const { return !half_ && o_ == old_.size(); }
  std::vector<Respelled> take_parts() { return std::move(parts_); }

 private:
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  void push(std::uint64_t old_pos, std::uint64_t old_len, std::uint64_t new_len) {
    if (!parts_.empty() && old_len == new_len && parts_.back().old_len == parts_.back().new_len &&
        parts_.back().old_pos + parts_.back().old_len == old_pos) {
      parts_.back().old_len += old_len;
      parts_.back().new_len += new_len;
      return;
    }
    parts_.push_back({old_pos, old_len, new_len});
  }

  std::string_view old_;
  std::uint64_t o_ = 0;
  bool half_ = false;          // the next item starts with the second half of a character
  std::uint64_t half_at_ = 0;  // which starts here
  std::vector<Respelled> parts_;
};

}  // namespace

UpdatedItems::UpdatedItems(const crdt::StateVector& before, crdt::DeleteSet deleted)
    : before_(before), deleted_(std::move(deleted)) {
  deleted_.sort_and_merge();
}

std::optional<ItemEdits> kept_item_edits(const crdt::Type& text, const UpdatedItems& items,
                                         std::string_view old_text, std::string_view new_text) {
  ItemEdits out;
  std::vector<CharEdit> kept;
  std::uint64_t o = 0, y = 0;
  bool respell = false;
  for (const crdt::Item* it = text.start; it; it = it->right) {
    if (!is_text(*it)) continue;
    const bool was = items.live_before(*it);
    const bool is = UpdatedItems::live_after(*it);
    const std::string_view s = it->content.str;
    if (was && !respell) {
      if (old_text.substr(o, s.size()) == s)
        o += s.size();
      else
        respell = true;
    }
    if (is) {
      if (new_text.substr(y, s.size()) != s) return std::nullopt;
      y += s.size();
      push_run(out.senders, was ? 0 : it->sender, s.size());
    }
    if (was || is) push_kept(kept, was, is, s.size());
  }
  if (y != new_text.size()) return std::nullopt;
  if (!respell) {
    if (o != old_text.size()) return std::nullopt;
    out.edits = anchored_edits(kept, old_text, new_text);
    return out;
  }

  // The transaction rewrote characters it kept: the text before is taken as the items spell it.
  Speller speller(old_text);
  std::string spelled;
  spelled.reserve(old_text.size() + 16);
  for (const crdt::Item* it = text.start; it; it = it->right) {
    if (!is_text(*it) || !items.live_before(*it)) continue;
    if (!speller.take(it->content.str)) return std::nullopt;
    spelled += it->content.str;
  }
  if (!speller.done()) return std::nullopt;
  out.edits = anchored_edits(kept, spelled, new_text);
  out.old_text = std::move(spelled);
  out.respelled = speller.take_parts();
  return out;
}

}  // namespace vantrel::coedit
