#include "coedit/text_places.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "coedit/coedit.h"
#include "coedit/runs.h"
#include "coedit/stamp_notes.h"
#include "coedit/stamps.h"
#include "platform/crdt/any.h"

namespace vantrel::coedit {

using namespace detail;

namespace {

// Sets or removes an attribute as a walk over the text does (a key set again keeps its place).
void apply_format(crdt::Attrs& attrs, const crdt::Item& f) {
  const std::string_view key = f.content.str;
  auto at = std::find_if(attrs.begin(), attrs.end(), [&](const auto& e) { return e.first == key; });
  const bool remove = f.content.values.empty() || f.content.values[0].is_null();
  if (remove) {
    if (at != attrs.end()) attrs.erase(at);
  } else if (at != attrs.end()) {
    at->second = f.content.values[0];
  } else {
    attrs.emplace_back(std::string(key), f.content.values[0]);
  }
}

// What a place's walk read before the item it goes on from: bytes and index units, the formats
// in force (by key, with what their values take) and the place so far.
struct PlaceWalk {
  const crdt::Item* from = nullptr;
  std::uint64_t bytes = 0;
  std::uint64_t units = 0;
  std::map<std::string, std::uint64_t, std::less<>> in_force;
  InsertPlace place;
};

// The place of byte `pos`, walking on from `w`; none past the end. With `marks` (of the text as
// it reads now), every so many characters walked are marked. `walked` counts the items walked.
std::optional<InsertPlace> insert_place_from(const crdt::Doc& doc, std::uint64_t pos, PlaceWalk w,
                                             OffsetMarks* marks, std::uint64_t& walked) {
  std::uint64_t bytes = w.bytes, units = w.units;
  std::optional<std::uint64_t> index;
  InsertPlace& out = w.place;
  std::map<std::string, std::uint64_t, std::less<>>& in_force = w.in_force;
  std::size_t texts = 0;
  // Formats passed since the last character: they join the cursor's attributes once a character
  // follows them.
  std::vector<const crdt::Item*> pending;
  for (const crdt::Item* it = w.from; it && !index; it = it->right) {
    ++walked;
    if (it->deleted) continue;
    if (it->content.kind == crdt::ContentKind::Format) {
      const std::string_view key = it->content.str;
      if (it->content.values.empty() || it->content.values[0].is_null())
        in_force.erase(std::string(key));
      else
        in_force[std::string(key)] = it->content.memory();
      pending.push_back(it);
      continue;
    }
    const std::uint64_t n = doc.index_len(*it);
    if (it->content.kind == crdt::ContentKind::String) {
      if (marks && n > 0 && ++texts % kPlaceMarkGap == 0) marks->add(it->id, bytes);
      if (pos < bytes + n) index = units + (pos - bytes);
      bytes += n;
    }
    if (index || n == 0) continue;
    units += n;
    for (const crdt::Item* f : pending)
      apply_format(out.cursor.in_force, *f);
    pending.clear();
    out.cursor.after = const_cast<crdt::Item*>(it);
    out.cursor.index = units;
  }
  if (!index && pos == bytes) index = units;
  if (!index) return std::nullopt;
  out.index = *index;
  out.formats = in_force.size();
  out.format_memory = 0;
  for (const auto& [key, memory] : in_force)
    out.format_memory += key.size() + memory;
  return out;
}

// What a format of the author's stamp takes, as a walk over the text counts it.
std::uint64_t stamp_format_memory(const std::string& stamp) {
  crdt::Content c;
  c.kind = crdt::ContentKind::Format;
  c.str = std::string(kAuthorKey);
  c.values.push_back(crdt::Any::string(stamp));
  c.json = crdt::to_json(c.values[0]);
  return c.memory();
}

// Whole walks' worth of items that host edits and repairs walk before the text is read whole to
// be kept.
constexpr std::uint64_t kWalksBeforeKeeping = 8;

VantrelError refused(std::string_view what, const crdt::Status& s) {
  return VantrelError::InvalidArgument(std::string(what) + ": " + s.message());
}

}  // namespace

namespace detail {

std::optional<InsertPlace> insert_place(const crdt::Doc& doc, const crdt::Text& t,
                                        std::uint64_t pos, OffsetMarks* marks,
                                        std::uint64_t* walked) {
  std::uint64_t none = 0;
  PlaceWalk w;
  w.from = t.raw()->start;
  return insert_place_from(doc, pos, std::move(w), marks, walked ? *walked : none);
}

std::optional<WalkStart> walk_start_near(const crdt::Doc& doc, const crdt::Text& t,
                                         const StampedText& kept, const OffsetMarks& marks,
                                         std::uint64_t pos) {
  if (pos == 0 || pos > kept.size()) return std::nullopt;
  std::uint64_t before = pos - 1;
  // The item holding the mark may hold `pos` itself: then the mark before that item serves.
  for (int tries = 0; tries < 2; ++tries) {
    const std::optional<std::pair<crdt::ID, std::uint64_t>> mark = marks.at_or_before(before);
    if (!mark) return std::nullopt;
    const crdt::ID id = mark->first;
    const std::uint64_t marked = mark->second;
    const crdt::Item* x = doc.find_item(id);
    if (!x || !x->is_item() || x->deleted || x->parent != t.raw() || x->parent_sub ||
        x->content.kind != crdt::ContentKind::String || x->content.str.empty())
      return std::nullopt;
    const std::string_view s = x->content.str;
    const std::uint64_t into = bytes_of_clocks(s, id.clock - x->id.clock);
    if (into > marked) return std::nullopt;
    const std::uint64_t start = marked - into;
    const std::uint64_t end = start + s.size();
    if (end > kept.size()) return std::nullopt;
    if (end > pos) {
      if (start == 0) return std::nullopt;
      before = start - 1;
      continue;
    }
    WalkStart w;
    w.from = x->right;
    w.bytes = end;
    w.units = kept.index_of(start) + s.size();
    w.cursor.after = const_cast<crdt::Item*>(x);
    w.cursor.index = w.units;
    if (const FlatStamp& stamp = kept.stamp_at(end - 1))
      w.cursor.in_force.emplace_back(std::string(kAuthorKey), crdt::Any::string(*stamp));
    return w;
  }
  return std::nullopt;
}

std::optional<InsertPlace> insert_place_near(const crdt::Doc& doc, const crdt::Text& t,
                                             const StampedText& kept, OffsetMarks& marks,
                                             std::uint64_t pos, std::uint64_t& walked) {
  std::optional<WalkStart> start = walk_start_near(doc, t, kept, marks, pos);
  if (!start) return std::nullopt;
  PlaceWalk w;
  w.from = start->from;
  w.bytes = start->bytes;
  w.units = start->units;
  for (const auto& [key, value] : start->cursor.in_force)
    w.in_force.emplace(key, stamp_format_memory(value.as_string()));
  w.place.cursor = std::move(start->cursor);
  return insert_place_from(doc, pos, std::move(w), &marks, walked);
}

FormatKinds format_kinds(const crdt::Type& text) {
  FormatKinds out;
  for (const crdt::Item* it = text.start; it; it = it->right) {
    if (it->deleted || it->content.kind != crdt::ContentKind::Format) continue;
    if (it->content.str != kAuthorKey) {
      out.other_keys = true;
      continue;
    }
    const crdt::Any& v = it->content.values[0];
    if (!v.is_string() && !v.is_null()) out.odd_stamps = true;
  }
  return out;
}

}  // namespace detail

bool CoeditDoc::keep_text_to_walk() {
  if (kept_ && kept_->revision == doc_->revision()) return true;
  if (walked_unkept_ == 0) {
    // The document's structs: what a walk over the whole text passes, about.
    std::uint64_t items = 0;
    for (const auto& [client, list] : doc_->structs())
      items += list.size();
    unkept_budget_ = kWalksBeforeKeeping * (items + 1);
  }
  if (walked_unkept_ < unkept_budget_) return false;
  return keep_text();
}

bool CoeditDoc::keep_text() {
  if (kept_ && kept_->revision == doc_->revision()) return true;
  kept_.reset();
  if (!incremental_) return false;
  walked_unkept_ = 0;
  ++whole_text_scans_;
  crdt::Text t = content();
  const std::string text = t.to_string();
  const Scan<FlatStamp> scan = scan_runs<FlatStamp>(t, &text, raw_author, true);
  if (!scan.indexable) return false;
  kept_ = Kept{doc_->revision(), StampedText::from_scan(scan), std::nullopt, {}};
  const FormatKinds kinds = format_kinds(*t.raw());
  kept_->odd_stamps = kinds.odd_stamps;
  kept_->other_keys = kinds.other_keys;
  // Marks over the whole text, so that no later search walks far to find its first one.
  std::uint64_t bytes = 0;
  std::size_t texts = 0;
  for (const crdt::Item* it = t.raw()->start; it; it = it->right) {
    if (it->deleted || it->content.kind != crdt::ContentKind::String || it->content.str.empty())
      continue;
    if (++texts % kPlaceMarkGap == 0) kept_->marks.add(it->id, bytes);
    bytes += it->content.str.size();
  }
  return true;
}

Result<void> CoeditDoc::give_stamps_to(const ItemStamps& stamps) {
  VANTREL_TRY_ASSIGN(const bool near, give_stamps_near(stamps));
  if (near) return ok();
  return give_stamps(*doc_, content(), stamps, nullptr, "co-edit relay");
}

Result<bool> CoeditDoc::give_stamps_near(const ItemStamps& stamps) {
  // A stamp the kept text reads as none may be a value that is not a string: what a format puts
  // back after a fix is then known only to a walk.
  if (!keep_text_to_walk()) {
    // The walk that gives them passes the whole text.
    walked_unkept_ += unkept_budget_ / kWalksBeforeKeeping;
    return false;
  }
  if (kept_->odd_stamps) return false;
  crdt::Text t = content();
  struct Fix {
    crdt::ID first;           // its first character
    std::uint64_t start = 0;  // bytes of the kept text
    std::uint64_t index = 0;
    std::uint64_t len = 0;
    std::optional<std::string> stamp;
  };
  std::vector<Fix> fixes;
  // Each text item the stretches touch is read once, as give_stamps' walk reads it: where a
  // recorded stretch's stamp differs from the one the item reads, it is a fix.
  std::unordered_set<const crdt::Item*> read;
  for (const auto& [client, list] : stamps) {
    const auto found = doc_->structs().find(client);
    if (found == doc_->structs().end()) continue;
    const crdt::ClientStructs& structs = found->second;
    for (const ItemStamp& r : list) {
      std::size_t i = crdt::find_struct_index(structs, r.clock);
      if (i == crdt::kNoIndex) continue;
      for (; i < structs.size() && structs[i]->id.clock < r.clock + r.len; ++i) {
        const crdt::Item& it = *structs[i];
        if (!it.is_item() || it.deleted || it.parent != t.raw() || it.parent_sub ||
            it.content.kind != crdt::ContentKind::String || it.content.str.empty() ||
            !read.insert(&it).second)
          continue;
        const std::uint64_t offset = offset_now(*doc_, it, kept_->marks);
        if (offset >= kept_->text.size()) return false;
        const FlatStamp current = kept_->text.stamp_at(offset);
        const std::string_view text = it.content.str.view();
        const std::uint64_t end = it.id.clock + it.len;
        std::uint64_t clock = it.id.clock;
        std::uint64_t at = 0;
        while (clock < end) {
          const ItemStamp* s = stamp_of(stamps, it.id.client, clock);
          std::uint64_t upto = end;
          if (s) {
            upto = std::min(end, s->clock + s->len);
          } else {
            const auto next =
                std::upper_bound(list.begin(), list.end(), clock,
                                 [](std::uint64_t c, const ItemStamp& x) { return c < x.clock; });
            if (next != list.end() && next->clock < upto) upto = next->clock;
          }
          const std::uint64_t bytes =
              upto == end ? text.size() : bytes_of_clocks(text, upto - it.id.clock);
          if (s && s->stamp != current && bytes > at)
            fixes.push_back({crdt::ID{it.id.client, clock}, offset + at,
                             kept_->text.index_of(offset) + at, bytes - at, s->stamp});
          at = bytes;
          clock = upto;
        }
      }
    }
  }
  if (fixes.empty()) return true;
  std::sort(fixes.begin(), fixes.end(),
            [](const Fix& a, const Fix& b) { return a.index < b.index; });
  // Stretches that follow each other with one stamp are one fix, as give_stamps makes them.
  std::vector<Fix> merged;
  for (Fix& f : fixes)
    if (!merged.empty() && merged.back().index + merged.back().len == f.index &&
        merged.back().stamp == f.stamp)
      merged.back().len += f.len;
    else
      merged.push_back(std::move(f));
  crdt::Transaction txn(*doc_);
  for (const Fix& f : merged) {
    // Each fix formats from right before the item holding its first character now (a fix before
    // it may have split that item), with the stamp the kept text, mended as it goes, gives there.
    const crdt::Item* x = doc_->find_item(f.first);
    if (!x) return refused("co-edit relay", crdt::Status::error("a stamped character is gone"));
    const std::uint64_t x_offset = offset_now(*doc_, *x, kept_->marks);
    crdt::Text::Cursor from;
    from.after = x->left;
    from.index = kept_->text.index_of(x_offset);
    from.in_force = {attr_or_null(kAuthorKey, kept_->text.stamp_at(x_offset))};
    if (crdt::Status st = t.format_from(txn, from, f.index, f.len,
                                        {attr_or_null(kAuthorKey, f.stamp)}, kStampOnly);
        !st.ok())
      return refused("co-edit relay", st);
    kept_->text.restamp(f.start, f.len, f.stamp);
  }
  txn.commit();
  kept_->revision = doc_->revision();
  return true;
}

}  // namespace vantrel::coedit
