// Text with formatting: positions that carry the attributes in force, attribute minimisation,
// negation and restoring around inserts and formats, and the tidy-up of formatting gaps left by
// deletions. Format items take a clock but no index unit.
#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/crdt/type_ops.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {

using namespace detail;

namespace {

// Attributes in force, with the insertion-order semantics of a JavaScript Map. An insert or a
// format may carry any number of attributes, and every format item of a walk sets or removes one:
// past a few entries the keys are indexed, so each step costs the same however many are in force.
// A removed entry leaves a hole that later compactions close, which keeps the order of the rest.
class AttrMap {
 public:
  AttrMap() = default;
  explicit AttrMap(Attrs entries) {
    for (auto& [k, v] : entries)
      set(k, std::move(v));
  }

  const Any* get(std::string_view key) const {
    const std::optional<std::size_t> i = find(key);
    return i ? &slots_[*i]->second : nullptr;
  }
  Any get_or_null(std::string_view key) const {
    const Any* v = get(key);
    return v ? *v : Any::null();
  }
  void set(const std::string& key, Any value) {
    if (const std::optional<std::size_t> i = find(key)) {
      slots_[*i]->second = std::move(value);
      return;
    }
    slots_.emplace_back(std::in_place, key, std::move(value));
    ++live_;
    if (!index_.empty())
      index_.emplace(key, slots_.size() - 1);
    else if (live_ > kLinearEntries)
      reindex();
  }
  void erase(std::string_view key) {
    const std::optional<std::size_t> i = find(key);
    if (!i) return;
    if (!index_.empty()) index_.erase(index_.find(key));
    slots_[*i].reset();
    --live_;
    // Holes never outnumber the entries, so walks and copies stay in proportion to them.
    if (slots_.size() > 2 * live_ + kLinearEntries) compact();
  }
  bool empty() const { return live_ == 0; }

  // The entries in order.
  template <class Fn>
  void for_each(Fn fn) const {
    for (const auto& e : slots_)
      if (e) fn(e->first, e->second);
  }
  Attrs entries() const {
    Attrs out;
    out.reserve(live_);
    for_each([&](const std::string& k, const Any& v) { out.emplace_back(k, v); });
    return out;
  }

 private:
  static constexpr std::size_t kLinearEntries = 8;

  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };

  std::optional<std::size_t> find(std::string_view key) const {
    if (!index_.empty()) {
      auto it = index_.find(key);
      if (it == index_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i] && slots_[i]->first == key) return i;
    return std::nullopt;
  }
  void compact() {
    std::erase_if(slots_, [](const auto& e) { return !e.has_value(); });
    reindex();
  }
  void reindex() {
    index_.clear();
    if (live_ <= kLinearEntries) return;
    index_.reserve(slots_.size());
    for (std::size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) index_.emplace(slots_[i]->first, i);
  }

  std::vector<std::optional<std::pair<std::string, Any>>> slots_;
  std::size_t live_ = 0;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

const Any& format_value(const Item& it) {
  return it.content.values[0];
}

void update_attrs(AttrMap& attrs, const Item& fmt) {
  if (format_value(fmt).is_null()) {
    attrs.erase(fmt.content.str);
  } else {
    attrs.set(fmt.content.str.string(), format_value(fmt));
  }
}

struct Pos {
  Item* left = nullptr;
  Item* right = nullptr;
  uint64_t index = 0;
  AttrMap attrs;
};

void forward(const Doc& doc, Pos& pos) {
  doc.count_index_step();
  Item* r = pos.right;
  if (!r->deleted) {
    if (r->content.kind == ContentKind::Format)
      update_attrs(pos.attrs, *r);
    else
      pos.index += doc.index_len(*r);
  }
  pos.left = r;
  pos.right = r->right;
}

Status find_next(Doc& doc, Pos& pos, uint64_t count) {
  while (pos.right && count > 0) {
    doc.count_index_step();
    Item* r = pos.right;
    if (!r->deleted) {
      if (r->content.kind == ContentKind::Format) {
        update_attrs(pos.attrs, *r);
      } else {
        uint64_t l = doc.index_len(*r);
        if (count < l) {
          uint64_t c = 0;
          if (!clock_offset(doc, *r, count, &c))
            return Status::error("index is inside a UTF-8 character");
          doc.get_item_clean_start({r->id.client, r->id.clock + c});
          l = doc.index_len(*r);
        }
        pos.index += l;
        count -= l;
      }
    }
    pos.left = r;
    pos.right = r->right;
  }
  return Status();
}

// Where a cursor stands (`first` is the item after it), the cursor spent: its attributes move
// into the position.
Pos spend(Text::Cursor& cursor, Item* first) {
  Pos pos;
  pos.left = cursor.after;
  pos.right = first;
  pos.index = cursor.index;
  pos.attrs = AttrMap(std::move(cursor.in_force));
  cursor = Text::Cursor();
  return pos;
}

Result<Pos> find_position(Doc& doc, Type* t, uint64_t index, bool use_marker) {
  if (index > t->length) return Status::error("index out of range");
  Pos pos;
  pos.right = t->start;
  if (use_marker) {
    auto [from, idx] = walk_from(doc, t, index);
    pos.left = from ? from->left : nullptr;
    pos.right = from;
    pos.index = idx;
  }
  if (Status s = find_next(doc, pos, index - pos.index); !s.ok()) return s;
  return pos;
}

Content format_content(const std::string& key, const Any& value) {
  Content c;
  c.kind = ContentKind::Format;
  c.str = key;
  c.json = to_json(value);
  c.values.push_back(value);
  return c;
}

void insert_at(Doc& doc, Type* t, Pos& pos, Content content) {
  pos.right = doc.insert_local(t, pos.left, pos.right, std::nullopt, std::move(content));
  forward(doc, pos);
}

// Where a format put right before `right` is integrated from so that peers order it as that
// item's sibling: `right`'s own origin, when the walk every peer's integration makes from there
// (mirrored here) places it directly left of `right`; null otherwise, or when more than a few
// dozen items lie between (then the item left of it is the origin, as for any insert). Null
// inside: the start of the text.
std::optional<Item*> sibling_origin(const Doc& doc, const Type* t, Item* right) {
  if (!right) return std::nullopt;
  Item* origin = nullptr;
  if (right->origin) {
    origin = doc.find_item(*right->origin);
    if (!origin || origin->last_id() != *right->origin) return std::nullopt;
  }
  if (origin == right->left) return std::nullopt;  // already its neighbour
  constexpr int kMaxWalk = 64;
  const uint64_t me = doc.client_id();
  std::vector<const Item*> before, conflicting;
  auto has = [](const std::vector<const Item*>& v, const Item* x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  Item* left = origin;
  Item* o = origin ? origin->right : t->start;
  for (int steps = 0; o && o != right; o = o->right) {
    if (++steps > kMaxWalk) return std::nullopt;
    before.push_back(o);
    conflicting.push_back(o);
    if (o->origin == right->origin) {
      if (o->id.client < me) {
        left = o;
        conflicting.clear();
      } else if (o->right_origin && *o->right_origin == right->id) {
        break;
      }
    } else if (const Item* oi = o->origin ? doc.find_item(*o->origin) : nullptr;
               oi && has(before, oi)) {
      if (!has(conflicting, oi)) {
        left = o;
        conflicting.clear();
      }
    } else {
      break;
    }
  }
  if (left != right->left) return std::nullopt;
  return origin;
}

// Inserts a format right before pos.right. Stamps placed from the item left of them drift away
// from the text they stamp once text typed on other replicas at the same origin arrives (every
// peer orders it between the two); placed as the stamped item's sibling they stay beside it.
void insert_before_sibling(Doc& doc, Type* t, Pos& pos, Content content) {
  const std::optional<Item*> origin = sibling_origin(doc, t, pos.right);
  if (!origin) {
    insert_at(doc, t, pos, std::move(content));
    return;
  }
  pos.right = doc.insert_local(t, *origin, pos.right, std::nullopt, std::move(content));
  forward(doc, pos);
}

// Moves past deleted items and formats that already hold the wanted value.
void minimize_changes(const Doc& doc, Pos& pos, const AttrMap& wanted) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip =
        r->deleted || (r->content.kind == ContentKind::Format &&
                       attr_values_equal(wanted.get_or_null(r->content.str), format_value(*r)));
    if (!skip) break;
    forward(doc, pos);
  }
}

// Inserts a format item for every wanted value not already in force; returns what to restore.
AttrMap insert_attributes(Doc& doc, Type* t, Pos& pos, const AttrMap& wanted) {
  AttrMap negated;
  wanted.for_each([&](const std::string& key, const Any& value) {
    Any current = pos.attrs.get_or_null(key);
    if (!attr_values_equal(current, value)) {
      negated.set(key, std::move(current));
      insert_at(doc, t, pos, format_content(key, value));
    }
  });
  return negated;
}

// With `tight`, deleted items are not walked past: the restoring formats go right after the last
// item formatted.
void insert_negated(Doc& doc, Type* t, Pos& pos, AttrMap negated, bool tight = false) {
  while (pos.right) {
    Item* r = pos.right;
    bool skip = r->deleted && !tight;
    if (!skip && r->content.kind == ContentKind::Format) {
      const Any* want = negated.get(r->content.str);
      skip = want && attr_values_equal(*want, format_value(*r));
    }
    if (!skip) break;
    if (!r->deleted) negated.erase(r->content.str);
    forward(doc, pos);
  }
  negated.for_each([&](const std::string& key, const Any& value) {
    insert_at(doc, t, pos, format_content(key, value));
  });
}

// After a deletion: drops format items of the gap that are overridden later in the same gap or
// that set the value already in force at its start.
void cleanup_gap(Doc& doc, Item* start, Item* curr, const AttrMap& start_attrs,
                 AttrMap& curr_attrs) {
  Item* end = start;
  // The last format of each key in the gap (keys are the items' own strings, which stay put).
  std::unordered_map<std::string_view, Item*> end_formats;
  while (end && (!end->countable() || end->deleted)) {
    if (!end->deleted && end->content.kind == ContentKind::Format)
      end_formats[end->content.str] = end;
    end = end->right;
  }
  bool reached_curr = false;
  for (; start != end; start = start->right) {
    if (start == curr) reached_curr = true;
    if (start->deleted || start->content.kind != ContentKind::Format) continue;
    std::string_view key = start->content.str;
    const Any& value = format_value(*start);
    Any start_value = start_attrs.get_or_null(key);
    auto f = end_formats.find(key);
    Item* last = f == end_formats.end() ? nullptr : f->second;
    if (last != start || js_strict_equal(start_value, value)) {
      doc.delete_item(start);
      if (!reached_curr && js_strict_equal(curr_attrs.get_or_null(key), value) &&
          !js_strict_equal(start_value, value)) {
        if (start_value.is_null())
          curr_attrs.erase(key);
        else
          curr_attrs.set(std::string(key), start_value);
      }
    }
    if (!reached_curr && !start->deleted) update_attrs(curr_attrs, *start);
  }
}

AttrMap normalized(const Attrs& attrs) {
  // The attributes behave as a JavaScript object: a key given twice keeps its first place and its
  // last value, index-like keys come first in numeric order, and undefined means null.
  AttrMap m;
  bool index_keys = false;
  for (const auto& [k, v] : attrs) {
    m.set(k, v.is_undefined() ? Any::null() : v);
    index_keys = index_keys || is_array_index_key(k);
  }
  if (!index_keys) return m;
  Attrs ordered = m.entries();
  auto rest = std::stable_partition(ordered.begin(), ordered.end(),
                                    [](const auto& e) { return is_array_index_key(e.first); });
  std::sort(ordered.begin(), rest, [](const auto& a, const auto& b) {
    return a.first.size() != b.first.size() ? a.first.size() < b.first.size() : a.first < b.first;
  });
  return AttrMap(std::move(ordered));
}

// check_boundary walking from `first`, which starts at index `at` (at most `index`): the items
// before it end before the index, so the answer is the same.
Status check_boundary_from(const Doc& doc, Type* t, Item* first, uint64_t at, uint64_t index) {
  if (index > t->length) return Status::error("index out of range");
  if (doc.offset_kind() != OffsetKind::Utf8) return Status();
  // An item's start is a boundary: the walk ends there, not past whatever follows the index (at
  // the text's end, the formats and deleted items left behind the last character).
  for (Item* n = first; n && at < index; n = n->right) {
    doc.count_index_step();
    uint64_t l = doc.index_len(*n);
    if (index < at + l) {
      uint64_t c = 0;
      if (!clock_offset(doc, *n, index - at, &c))
        return Status::error("index is inside a UTF-8 character");
      return Status();
    }
    at += l;
  }
  return Status();
}

// Inserts `content` at `pos`, whose attributes are all those in force there: with exactly `attrs`
// when given, else with those in force. `pos` ends after the attributes restored behind it;
// `placed`, when given, is set to the point right after the content, ahead of them.
void insert_at_pos(Doc& doc, Type* t, Pos& pos, Content content, const Attrs* attrs,
                   Pos* placed = nullptr) {
  AttrMap wanted = attrs ? normalized(*attrs) : pos.attrs;
  pos.attrs.for_each([&](const std::string& key, const Any&) {
    if (!wanted.get(key)) wanted.set(key, Any::null());
  });
  minimize_changes(doc, pos, wanted);
  AttrMap negated = insert_attributes(doc, t, pos, wanted);
  uint64_t at = pos.index;
  pos.right = doc.insert_local(t, pos.left, pos.right, std::nullopt, std::move(content));
  Item* item = pos.right;
  forward(doc, pos);
  if (placed) *placed = pos;
  insert_negated(doc, t, pos, std::move(negated));
  set_marker(t, item, at);
}

Status insert_content(Transaction& txn, Type* t, uint64_t index, Content content,
                      const Attrs* attrs) {
  Doc& doc = txn.doc();
  if (Status s = check_boundary(doc, t, index); !s.ok()) return s;
  auto found = find_position(doc, t, index, attrs == nullptr);
  if (!found.ok()) return found.status();
  insert_at_pos(doc, t, found.value(), std::move(content), attrs);
  return Status();
}

Content string_content(std::string_view text) {
  Content c;
  c.kind = ContentKind::String;
  c.str = std::string(text);
  c.utf16_len = utf16_length(text);
  return c;
}

}  // namespace

std::string Text::to_string() const {
  std::string s;
  for (Item* n = t_->start; n; n = n->right)
    if (!n->deleted && n->content.kind == ContentKind::String) s += n->content.str;
  return s;
}

std::vector<DeltaOp> Text::delta(bool values) const {
  std::vector<DeltaOp> ops;
  AttrMap attrs;
  std::string run;
  auto pack = [&] {
    if (run.empty()) return;
    DeltaOp op;
    op.text = std::move(run);
    op.attributes = attrs.entries();
    ops.push_back(std::move(op));
    run.clear();
  };
  for (Item* n = t_->start; n; n = n->right) {
    if (n->deleted) continue;
    switch (n->content.kind) {
      case ContentKind::String:
        run += n->content.str;
        break;
      case ContentKind::Embed:
      case ContentKind::Type: {
        pack();
        DeltaOp op;
        if (n->content.kind == ContentKind::Embed) {
          op.kind = DeltaOp::Kind::Embed;
          op.embed = n->content.values[0];
        } else {
          op.kind = DeltaOp::Kind::Type;
          op.type = n->parent->doc->type_of(*n);
        }
        op.attributes = attrs.entries();
        ops.push_back(std::move(op));
        break;
      }
      case ContentKind::Format:
        pack();
        update_attrs(attrs, *n);
        break;
      default: {
        if (!values || !n->countable()) break;
        pack();
        DeltaOp op;
        op.kind = DeltaOp::Kind::Embed;
        if (!n->content.values.empty()) op.embed = n->content.values[0];
        op.units = n->len;
        op.attributes = attrs.entries();
        ops.push_back(std::move(op));
        break;
      }
    }
  }
  pack();
  return ops;
}

Status Text::insert(Transaction& txn, uint64_t index, std::string_view text) {
  if (text.empty()) return Status();
  if (!valid_utf8(text)) return Status::error("text is not valid UTF-8");
  return insert_content(txn, t_, index, string_content(text), nullptr);
}

Status Text::insert(Transaction& txn, uint64_t index, std::string_view text, const Attrs& attrs) {
  if (text.empty()) return Status();
  if (!valid_utf8(text)) return Status::error("text is not valid UTF-8");
  return insert_content(txn, t_, index, string_content(text), &attrs);
}

Status Text::insert_from(Transaction& txn, Cursor& cursor, uint64_t index, std::string_view text,
                         const Attrs& attrs, Cursor* placed) {
  if (text.empty()) return Status();
  if (!valid_utf8(text)) return Status::error("text is not valid UTF-8");
  if (index < cursor.index) return Status::error("insert cursor past the index");
  Doc& doc = txn.doc();
  Item* first = cursor.after ? cursor.after->right : t_->start;
  // Right after a character (or at the start) is a character boundary: checking it would walk
  // whatever deleted text lies between there and the next character, once per insert.
  if (index > cursor.index) {
    if (Status s = check_boundary_from(doc, t_, first, cursor.index, index); !s.ok()) return s;
  } else if (index > t_->length) {
    return Status::error("index out of range");
  }
  Pos pos = spend(cursor, first);
  if (Status s = find_next(doc, pos, index - pos.index); !s.ok()) return s;
  Pos right_after;
  insert_at_pos(doc, t_, pos, string_content(text), &attrs, &right_after);
  if (placed) {
    placed->after = right_after.left;
    placed->index = right_after.index;
    placed->in_force = right_after.attrs.entries();
  }
  cursor.after = pos.left;
  cursor.index = pos.index;
  cursor.in_force = pos.attrs.entries();
  return Status();
}

Status Text::insert_placed_from(Transaction& txn, Cursor& cursor, uint64_t index,
                                std::string_view text, const Attrs* attrs) {
  if (text.empty()) return Status();
  if (!valid_utf8(text)) return Status::error("text is not valid UTF-8");
  if (index < cursor.index) return Status::error("insert cursor past the index");
  Doc& doc = txn.doc();
  Item* first = cursor.after ? cursor.after->right : t_->start;
  // Right after a character (or at the start) is a character boundary: checking it would walk the
  // formats that close what was inserted last, which grow with every insert.
  if (index > cursor.index) {
    if (Status s = check_boundary_from(doc, t_, first, cursor.index, index); !s.ok()) return s;
  } else if (index > t_->length) {
    return Status::error("index out of range");
  }
  Pos pos = spend(cursor, first);
  if (Status s = find_next(doc, pos, index - pos.index); !s.ok()) return s;
  Pos placed;
  insert_at_pos(doc, t_, pos, string_content(text), attrs, &placed);
  cursor.after = placed.left;
  cursor.index = placed.index;
  cursor.in_force = placed.attrs.entries();
  return Status();
}

Status Text::insert_embed(Transaction& txn, uint64_t index, const Any& embed, const Attrs& attrs) {
  Content c;
  c.kind = ContentKind::Embed;
  c.json = crdt::to_json(embed);
  c.values.push_back(embed);
  return insert_content(txn, t_, index, std::move(c), &attrs);
}

namespace {

// Deletes `length` index units of `t` from `pos` on, with the formats the gap left redundant.
void remove_at(Doc& doc, Type* t, Pos& pos, uint64_t length) {
  AttrMap start_attrs = pos.attrs;
  Item* start = pos.right;
  while (length > 0 && pos.right) {
    Item* r = pos.right;
    if (!r->deleted &&
        (r->content.kind == ContentKind::String || r->content.kind == ContentKind::Embed ||
         r->content.kind == ContentKind::Type)) {
      uint64_t l = doc.index_len(*r);
      if (length < l) {
        uint64_t c = 0;
        clock_offset(doc, *r, length, &c);
        doc.get_item_clean_start({r->id.client, r->id.clock + c});
        l = doc.index_len(*r);
      }
      length -= l;
      doc.delete_item(r);
    }
    forward(doc, pos);
  }
  if (start) cleanup_gap(doc, start, pos.right, start_attrs, pos.attrs);
  if (pos.right) set_marker(t, pos.right, pos.index);
}

}  // namespace

Status Text::remove_range(Transaction& txn, uint64_t index, uint64_t length) {
  if (length == 0) return Status();
  Doc& doc = txn.doc();
  if (index + length > t_->length || index + length < index)
    return Status::error("range out of bounds");
  if (Status s = check_boundary(doc, t_, index); !s.ok()) return s;
  if (Status s = check_boundary(doc, t_, index + length); !s.ok()) return s;
  auto found = find_position(doc, t_, index, true);
  if (!found.ok()) return found.status();
  remove_at(doc, t_, found.value(), length);
  return Status();
}

Status Text::remove_from(Transaction& txn, Cursor& cursor, uint64_t index, uint64_t length) {
  if (length == 0) return Status();
  Doc& doc = txn.doc();
  if (index + length > t_->length || index + length < index)
    return Status::error("range out of bounds");
  if (index < cursor.index) return Status::error("remove cursor past the range");
  Item* first = cursor.after ? cursor.after->right : t_->start;
  if (Status s = check_boundary_from(doc, t_, first, cursor.index, index); !s.ok()) return s;
  if (Status s = check_boundary_from(doc, t_, first, cursor.index, index + length); !s.ok())
    return s;
  Pos pos = spend(cursor, first);
  if (Status s = find_next(doc, pos, index - pos.index); !s.ok()) return s;
  // The walk ends right after the character before the range (or at the text's start), which
  // the removal keeps, and so do the attributes in force there.
  Cursor before{pos.left, pos.index, pos.attrs.entries()};
  remove_at(doc, t_, pos, length);
  cursor = std::move(before);
  return Status();
}

Status Text::format(Transaction& txn, uint64_t index, uint64_t length, const Attrs& attrs_in) {
  Cursor from;
  return format_from(txn, from, index, length, attrs_in);
}

Status Text::format_from(Transaction& txn, Cursor& cursor, uint64_t index, uint64_t length,
                         const Attrs& attrs_in, FormatRemoves removes) {
  const bool keep = removes == FormatRemoves::None;
  if (length == 0) return Status();
  Doc& doc = txn.doc();
  if (index + length < index) return Status::error("range out of bounds");
  if (index < cursor.index) return Status::error("format cursor past the range");
  const uint64_t end = index + length;
  Item* first = cursor.after ? cursor.after->right : t_->start;
  if (Status s = check_boundary_from(doc, t_, first, cursor.index, index); !s.ok()) return s;
  if (index + length <= t_->length) {
    if (Status s = check_boundary_from(doc, t_, first, cursor.index, index + length); !s.ok())
      return s;
  }
  Pos pos;
  pos.left = cursor.after;
  pos.right = first;
  pos.index = cursor.index;
  pos.attrs = AttrMap(cursor.in_force);
  if (Status s = find_next(doc, pos, index - pos.index); !s.ok()) return s;
  if (!pos.right) return Status();
  AttrMap attrs = normalized(attrs_in);
  minimize_changes(doc, pos, attrs);
  if (keep) {
    // Formats that keep what others wrote go right before the range's first character, past any
    // other formats and deleted items before it: placed as that character's sibling they stay
    // beside it, where a format another replica puts after the character before at the same
    // time cannot come between.
    while (pos.right && (pos.right->deleted || pos.right->content.kind == ContentKind::Format))
      forward(doc, pos);
  }
  AttrMap negated;
  if (keep) {
    bool placed = false;  // the formats after the first follow it
    attrs.for_each([&](const std::string& key, const Any& value) {
      Any current = pos.attrs.get_or_null(key);
      if (!attr_values_equal(current, value)) {
        negated.set(key, std::move(current));
        if (placed)
          insert_at(doc, t_, pos, format_content(key, value));
        else
          insert_before_sibling(doc, t_, pos, format_content(key, value));
        placed = true;
      }
    });
  } else {
    negated = insert_attributes(doc, t_, pos, attrs);
  }
  Item* last = nullptr;  // the last character formatted
  // Kept formats inside the range that set another value: the range's value is set again after
  // them, right before the next character.
  AttrMap reassert;
  while (pos.right &&
         (length > 0 || (!keep && !negated.empty() &&
                         (pos.right->deleted || pos.right->content.kind == ContentKind::Format)))) {
    Item* r = pos.right;
    if (!r->deleted) {
      if (r->content.kind == ContentKind::Format) {
        std::string_view key = r->content.str;
        const Any* want = attrs.get(key);
        if (want) {
          if (attr_values_equal(*want, format_value(*r))) {
            negated.erase(key);
            reassert.erase(key);
          } else {
            if (length == 0) break;
            negated.set(std::string(key), format_value(*r));
            if (keep) reassert.set(std::string(key), *want);
          }
          if (!keep) doc.delete_item(r);
        }
      } else {
        if (!reassert.empty()) {
          bool placed = false;
          reassert.for_each([&](const std::string& key, const Any& value) {
            if (placed)
              insert_at(doc, t_, pos, format_content(key, value));
            else
              insert_before_sibling(doc, t_, pos, format_content(key, value));
            placed = true;
          });
          reassert = AttrMap();
          r = pos.right;
        }
        uint64_t l = doc.index_len(*r);
        if (length < l) {
          uint64_t c = 0;
          clock_offset(doc, *r, length, &c);
          doc.get_item_clean_start({r->id.client, r->id.clock + c});
          l = doc.index_len(*r);
        }
        if (length > 0 && l > 0) last = r;
        length -= std::min(length, l);
      }
    }
    forward(doc, pos);
  }
  if (length > 0) {
    // Formatting past the end pads the text with newlines, as rich-text editors expect.
    Content c;
    c.kind = ContentKind::String;
    c.str = std::string(length, '\n');
    c.utf16_len = length;
    insert_at(doc, t_, pos, std::move(c));
    last = nullptr;
  }
  // Formats that keep what others wrote restore the value in force right after the range's last
  // character, before any deleted item: text typed elsewhere at the same time after one of those
  // items was typed where this range's value was never in force, and must not read it.
  insert_negated(doc, t_, pos, std::move(negated), keep);
  if (last) {
    // Right after the last character the formatted attributes are in force.
    AttrMap in_force(std::move(cursor.in_force));
    attrs.for_each([&](const std::string& key, const Any& value) {
      if (value.is_null())
        in_force.erase(key);
      else
        in_force.set(key, value);
    });
    cursor.after = last;
    cursor.index = end;
    cursor.in_force = in_force.entries();
  } else {
    cursor = Cursor();
  }
  return Status();
}

}  // namespace vantrel::crdt
