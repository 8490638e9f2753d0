#include "coedit/changed_window.h"

#include <unordered_set>

#include "platform/crdt/any.h"

namespace vantrel::coedit {

namespace {

using crdt::ContentKind;
using crdt::Item;

// Items walked around one change before the whole text is scanned instead; a walk from an anchor
// to the change counts separately, against kAnchorSteps.
constexpr std::size_t kWindowSteps = 512;
constexpr std::size_t kAnchorSteps = 256;
// Added and deleted items of one transaction beyond which the change is not taken to be local.
constexpr std::size_t kMaxTouched = 256;

// The stamp a format item leaves in force: its string, none for null or any other value.
FlatStamp format_stamp(const Item& it) {
  const crdt::Any& v = it.content.values[0];
  if (v.is_string()) return v.as_string();
  return std::nullopt;
}

// UTF-8 bytes of the first `clocks` UTF-16 units of a string item.
std::uint64_t bytes_of_clocks(const Item& it, std::uint64_t clocks) {
  const std::string_view s = it.content.str;
  if (it.content.utf16_len == s.size()) return clocks;
  std::uint64_t i = 0;
  while (clocks > 0 && i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::uint64_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    const std::uint64_t units = n == 4 ? 2 : 1;
    if (units > clocks) break;
    clocks -= units;
    i += n;
  }
  return i;
}

struct Views {
  const crdt::StateVector& before;
  const std::unordered_set<const Item*>& deleted_now;

  // `before` names the clients changed since: the others' items were all there.
  bool existed(const Item& it) const {
    auto b = before.find(it.id.client);
    return b == before.end() || it.id.clock < b->second;
  }
  bool live_before(const Item& it) const {
    return existed(it) && (!it.deleted || deleted_now.contains(&it));
  }
  static bool live_after(const Item& it) { return !it.deleted; }
  // Text both views hold unchanged, with at least one byte.
  bool stable_text(const Item& it) const {
    return it.content.kind == ContentKind::String && !it.deleted && existed(it) &&
           !it.content.str.empty();
  }
  std::uint64_t bytes_before(const Item& it) const {
    return it.content.kind == ContentKind::String && live_before(it) ? it.content.str.size() : 0;
  }
};

// Where a kept character sits now: the item holding it and the byte offset that item starts at.
std::optional<std::pair<const Item*, std::uint64_t>> resolve(const Views& v, const crdt::Doc& doc,
                                                             const TextAnchor& anchor) {
  const Item* a = doc.find_item(anchor.id);
  if (!a || a->content.kind != ContentKind::String || !v.live_before(*a)) return std::nullopt;
  const std::uint64_t into = bytes_of_clocks(*a, anchor.id.clock - a->id.clock);
  if (into > anchor.offset) return std::nullopt;
  return std::pair{a, anchor.offset - into};
}

// The byte offset, in the text before, at which `item` starts. Counted from the anchor when it
// is near, else from the nearest mark to the left (or the start of the text); the walk leaves
// marks behind it, every kMarkGap items of text, for the next far jump.
constexpr std::size_t kMarkGap = 32;
std::optional<std::uint64_t> offset_before(const Views& v, const Item* item, const crdt::Doc& doc,
                                           const std::optional<TextAnchor>& anchor,
                                           OffsetMarks& marks) {
  if (anchor) {
    if (auto found = resolve(v, doc, *anchor)) {
      const auto [a, a_start] = *found;
      // Both ways at once: the anchor is usually a few items from the change.
      const Item* l = item;
      const Item* r = item;
      std::uint64_t left_sum = 0;   // bytes of the items from l up to item
      std::uint64_t right_sum = 0;  // bytes of the items from item up to r
      for (std::size_t step = 0; step < kAnchorSteps && (l || r); ++step) {
        if (l) {
          if (l == a) return a_start + left_sum;
          // A mark passed on the way counts as well as the anchor: far from the last edit, the
          // next mark is never more than a few dozen items off, while the anchor may be anywhere.
          if (v.bytes_before(*l) > 0)
            if (const std::optional<std::uint64_t> at = marks.find(l->id)) return *at + left_sum;
          l = l->left;
          if (l) left_sum += v.bytes_before(*l);
        }
        if (r) {
          if (r == a) {
            if (right_sum > a_start) return std::nullopt;
            return a_start - right_sum;
          }
          right_sum += v.bytes_before(*r);
          r = r->right;
        }
      }
    }
  }
  // Left to the nearest mark, or to the start of the text, marking on the way: a walk over
  // text no mark covers yet is made once, and later searches there stop within a few items.
  // Marks sit on the first character of an item of text that was live before (a merge may have
  // taken that item's start away since: the walk then goes on to the next mark).
  std::vector<std::pair<crdt::ID, std::uint64_t>> passed;  // id, bytes from it up to item
  std::uint64_t sum = 0;                                   // bytes of the items from l up to item
  std::uint64_t from = 0;  // the offset of the mark reached, 0 at the start
  std::size_t live = 0;
  for (const Item* l = item; l; l = l->left) {
    if (v.bytes_before(*l) > 0) {
      if (const std::optional<std::uint64_t> at = marks.find(l->id)) {
        from = *at;
        break;
      }
      if (++live % kMarkGap == 0) passed.emplace_back(l->id, sum);
    }
    if (l->left) sum += v.bytes_before(*l->left);
  }
  const std::uint64_t offset = from + sum;
  for (const auto& [id, after] : passed)
    marks.add(id, offset - after);
  return offset;
}

}  // namespace

std::optional<ChangedWindow> find_changed_window(const crdt::Doc& doc, const crdt::Type* text,
                                                 const crdt::StateVector& before,
                                                 const crdt::DeleteSet& deleted,
                                                 const StampedText& before_text,
                                                 const std::optional<TextAnchor>& anchor,
                                                 OffsetMarks& marks) {
  // What the transaction touched in this text: the items it added and the items it deleted.
  std::unordered_set<const Item*> touched;
  std::unordered_set<const Item*> deleted_now;
  auto in_text = [&](const Item& it) {
    return it.is_item() && it.parent == text && !it.parent_sub;
  };
  for (const auto& [client, from] : before) {
    auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    if (list.empty() || list.back()->id.clock + list.back()->len <= from) continue;
    std::size_t i = crdt::find_struct_index(list, from);
    if (i == crdt::kNoIndex) i = 0;
    for (; i < list.size(); ++i) {
      if (list[i]->id.clock + list[i]->len <= from || !in_text(*list[i])) continue;
      touched.insert(list[i].get());
      if (touched.size() > kMaxTouched) return std::nullopt;
    }
  }
  for (const auto& [client, ranges] : deleted.clients) {
    auto found = doc.structs().find(client);
    if (found == doc.structs().end()) continue;
    const crdt::ClientStructs& list = found->second;
    for (const crdt::DeleteRange& r : ranges) {
      std::size_t i = crdt::find_struct_index(list, r.clock);
      if (i == crdt::kNoIndex) continue;
      for (; i < list.size() && list[i]->id.clock < r.clock + r.len; ++i) {
        if (!in_text(*list[i])) continue;
        touched.insert(list[i].get());
        deleted_now.insert(list[i].get());
        if (touched.size() > kMaxTouched) return std::nullopt;
      }
    }
  }
  if (touched.empty()) {
    ChangedWindow same;
    same.anchor = anchor;
    return same;
  }

  const Views v{before, deleted_now};
  // The window starts after the nearest unchanged text item left of the leftmost changed item.
  // With several changed items, the leftmost is found by looking both ways at once from one of
  // them: which one the set yields first is arbitrary, and the others lie on either side, usually
  // next to it (a selection typed over: the deleted item and the inserted one side by side).
  const Item* first = *touched.begin();
  std::size_t steps = 0;
  if (touched.size() > 1) {
    std::size_t found = 1;
    const Item* l = first->left;
    const Item* r = first->right;
    while (found < touched.size() && (l || r)) {
      if (l) {
        if (++steps > kWindowSteps) return std::nullopt;
        if (touched.contains(l)) {
          first = l;
          ++found;
        }
        l = l->left;
      }
      if (r && found < touched.size()) {
        if (++steps > kWindowSteps) return std::nullopt;
        if (touched.contains(r)) ++found;
        r = r->right;
      }
    }
    if (found < touched.size()) return std::nullopt;
  }
  const Item* left = first->left;
  while (left && !v.stable_text(*left)) {
    if (++steps > kWindowSteps) return std::nullopt;
    left = left->left;
  }
  ChangedWindow w;
  if (left) {
    auto at = offset_before(v, left, doc, anchor, marks);
    if (!at) return std::nullopt;
    w.anchor = TextAnchor{left->id, *at};
    w.left = const_cast<Item*>(left);
    w.start = *at + left->content.str.size();
  }
  if (w.start > before_text.size()) return std::nullopt;

  // Walk the window once, reading both versions: the text before (items live before the
  // transaction) and after (items live now). It ends once every changed item is behind and both
  // versions have the same stamp in force, since from there on the two read the same items alike.
  FlatStamp stamp_before = w.start > 0 ? before_text.stamp_at(w.start - 1) : FlatStamp{};
  FlatStamp stamp_after = stamp_before;
  std::string old_text;
  RunList<FlatStamp> old_runs;
  std::vector<std::uint64_t> old_embeds;
  std::size_t seen = 0;
  for (const Item* it = left ? left->right : text->start;; it = it->right) {
    if (!it) {
      if (seen != touched.size()) return std::nullopt;
      break;
    }
    if (seen == touched.size() && stamp_before == stamp_after) break;
    if (++steps > kWindowSteps) return std::nullopt;
    if (touched.contains(it)) ++seen;
    const bool was = v.live_before(*it);
    const bool is = Views::live_after(*it);
    if (!was && !is) continue;
    switch (it->content.kind) {
      case ContentKind::String:
        push_edit(w.kept,
                  was && is ? textdiff::OpKind::kEqual
                  : was     ? textdiff::OpKind::kDelete
                            : textdiff::OpKind::kInsert,
                  it->content.str.size());
        if (was) {
          push_run(old_runs, stamp_before, it->content.str.size());
          old_text += it->content.str;
        }
        if (is) {
          if (!was) w.inserted.push_back({it->id, it->len, w.new_text.size()});
          push_run(w.new_runs, stamp_after, it->content.str.size());
          push_run(w.new_senders, was ? 0 : it->sender, it->content.str.size());
          w.new_text += it->content.str;
        }
        break;
      case ContentKind::Embed:
      case ContentKind::Type:
        if (was) old_embeds.push_back(old_text.size());
        if (is) w.new_embeds.push_back(w.new_text.size());
        break;
      case ContentKind::Format:
        if (it->content.str == kAuthorKey) {
          if (was) stamp_before = format_stamp(*it);
          if (is) stamp_after = format_stamp(*it);
          if (is && !stamp_after && !it->content.values[0].is_null()) w.odd_stamps = true;
        } else if (is) {
          w.other_keys = true;
        }
        break;
      case ContentKind::Deleted:
        break;
      default:
        // Values a peer put into the text: as many embedded values as they count, as a scan
        // reads them.
        if (was) old_embeds.insert(old_embeds.end(), it->len, old_text.size());
        if (is) w.new_embeds.insert(w.new_embeds.end(), it->len, w.new_text.size());
        break;
    }
  }

  // The version before must be what the kept text says it was; anything else (an anchor gone
  // wrong, a split that rewrote a character) sends the caller to a whole scan.
  w.old_len = old_text.size();
  if (w.start + w.old_len > before_text.size() ||
      before_text.substr(w.start, w.old_len) != old_text)
    return std::nullopt;
  RunList<FlatStamp> kept;
  before_text.runs(w.start, w.start + w.old_len, kept);
  if (kept != old_runs || before_text.embeds_from(w.start, old_embeds.size()) != old_embeds)
    return std::nullopt;
  w.old_embeds = old_embeds.size();
  const std::uint64_t units_after = before_text.size() - w.old_len + w.new_text.size() +
                                    before_text.embeds() - old_embeds.size() + w.new_embeds.size();
  if (units_after != text->length) return std::nullopt;
  return w;
}

std::uint64_t offset_now(const crdt::Doc& doc, const crdt::Item& item, OffsetMarks& marks) {
  const crdt::StateVector none;
  const std::unordered_set<const Item*> deleted_now;
  return *offset_before(Views{none, deleted_now}, &item, doc, std::nullopt, marks);
}

void move_marks(OffsetMarks& marks, const ChangedWindow& w) {
  marks.replace(w.start, w.old_len, w.new_text.size());
  // The next change near this one counts from here.
  if (w.anchor) marks.add(w.anchor->id, w.anchor->offset);
}

std::vector<DivergingRange<FlatStamp>> attribute_window(StampedText& text, const ChangedWindow& w,
                                                        const Senders& senders,
                                                        const std::string* mine) {
  const std::uint64_t p = w.start;
  RunList<FlatStamp> old_runs;
  text.runs(p, p + w.old_len, old_runs);
  RunReader<std::uint32_t> tags(w.new_senders);
  RunReader<FlatStamp> actual(w.new_runs);
  const RunList<FlatStamp> required = intended_stamps_at<FlatStamp>(
      anchored_edits(w.kept, text.substr(p, w.old_len), w.new_text), old_runs, FlatStamp{},
      [&](std::uint64_t at, std::uint64_t n, RunList<FlatStamp>& out) {
        if (!mine) {
          actual.pieces(at, n,
                        [&](const FlatStamp& s, std::uint64_t len) { push_run(out, s, len); });
          return;
        }
        tags.pieces(at, n, [&](std::uint32_t tag, std::uint64_t len) {
          push_run(out, senders.stamp(tag, *mine), len);
        });
      });
  std::vector<DivergingRange<FlatStamp>> out = diverging_runs(required, w.new_runs);
  for (DivergingRange<FlatStamp>& d : out)
    d.start += p;
  text.replace(p, w.old_len, w.old_embeds, w.new_text, w.new_runs, w.new_embeds);
  return out;
}

}  // namespace vantrel::coedit
