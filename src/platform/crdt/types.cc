/*
 * Implements the shared list and map operations and the read and edit methods of the Map, Array
 * and XML handles. List edits find their place through walk_from, which may start at the type's
 * search marker. list_position and list_delete turn an index into neighbours or a run of items,
 * splitting items with get_item_clean_start; list_delete then moves the marker to where it
 * stopped. With UTF-8 offsets, an index inside a multi-byte character is refused before anything
 * changes. Reading values out (type_to_json, js_to_string, xml_string) walks nested types with
 * explicit stacks, so nesting depth grows the heap, not the call stack.
 */
#include "platform/crdt/types.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/crdt/type_ops.h"

namespace vantrel::crdt {
namespace detail {

std::pair<Item*, uint64_t> walk_from(const Doc& doc, Type* t, uint64_t index) {
  Item* p = t->marker.item;
  // The marker is used only while it still belongs to this type and the type carries no formats;
  // otherwise the walk starts at the first item, at index 0.
  if (!p || t->has_formatting || p->parent != t || !p->is_item()) return {t->start, 0};
  uint64_t idx = t->marker.index;
  // A target in the first half of the marker's index is reached sooner from the start: with the
  // marker at 10, index 4 walks from the start, but index 6 walks back from the marker.
  if (index < idx / 2) return {t->start, 0};
  // Steps left until the item starts at or before the target, keeping idx at the start of p.
  // Example: marker item at 10, target 7, left neighbour 4 units long gives p = that neighbour and
  // idx = 6, so the caller walks 1 unit into it.
  while (p->left && idx > index) {
    p = p->left;
    idx -= doc.index_len(*p);
  }
  return {p, idx};
}

void set_marker(Type* t, Item* item, uint64_t index) {
  t->marker.item = item;
  t->marker.index = index;
}

bool clock_offset(const Doc& doc, const Item& item, uint64_t units, uint64_t* clock) {
  // Only string content under UTF-8 offsets measures its index in bytes, so it alone needs
  // converting and can land inside a character; all other content maps units to clock one to one.
  if (item.content.kind == ContentKind::String && doc.offset_kind() == OffsetKind::Utf8)
    return units_of_utf8_prefix(item.content.str, units, clock);
  *clock = units;
  return true;
}

Status check_boundary(const Doc& doc, Type* t, uint64_t index) {
  if (index > t->length) return Status::error("index out of range");
  if (doc.offset_kind() != OffsetKind::Utf8) return Status();
  // Starts where walk_from says; index 0, or an index at the start of that item, skips the loop
  // and is accepted.
  auto [n, pos] = walk_from(doc, t, index);
  // An item's start is a boundary: nothing past the index is walked (at the text's end, the
  // formats and deleted items left behind the last character).
  for (; n && pos < index; n = n->right) {
    // Counts each item visited.
    doc.count_index_step();
    uint64_t l = doc.index_len(*n);
    // The item holding the index is the only one checked; the offset into it is index - pos.
    if (index < pos + l) {
      uint64_t c = 0;
      if (!clock_offset(doc, *n, index - pos, &c))
        return Status::error("index is inside a UTF-8 character");
      return Status();
    }
    pos += l;
  }
  return Status();
}

Result<std::pair<Item*, Item*>> list_position(Doc& doc, Type* t, uint64_t index) {
  if (index > t->length) return Status::error("index out of range");
  // Index 0 inserts before the first item, even if formats or deleted items come first.
  if (index == 0) return std::pair<Item*, Item*>{nullptr, t->start};
  auto [n, pos] = walk_from(doc, t, index);
  uint64_t rest = index - pos;
  // Only a marker start can give rest 0 here, since index is above 0 and a walk from the start
  // begins at 0; the insert goes just before the marker item.
  if (rest == 0 && n) return std::pair<Item*, Item*>{n->left, n};
  for (; n; n = n->right) {
    uint64_t l = doc.index_len(*n);
    // Deleted items and formats take no index, so they can neither hold nor end the position.
    if (l == 0) continue;
    // rest == l places the insert right after n, ahead of any zero-length items that follow it.
    if (rest <= l) {
      // Inside n, the offset must be a character boundary before anything is split, so a refused
      // index changes nothing. Example: "aéz" in one item, index 2 falls inside é and is refused.
      if (rest < l) {
        uint64_t c = 0;
        if (!clock_offset(doc, *n, rest, &c))
          return Status::error("index is inside a UTF-8 character");
        // The split leaves n ending at the index, so its right neighbour is the rest of the old
        // item.
        doc.get_item_clean_start({n->id.client, n->id.clock + c});
      }
      return std::pair<Item*, Item*>{n, n->right};
    }
    rest -= l;
  }
  return Status::error("index out of range");
}

Status list_delete(Doc& doc, Type* t, uint64_t index, uint64_t length) {
  if (length == 0) return Status();
  // The second test catches a wrap-around of index + length in 64 bits.
  if (index + length > t->length || index + length < index)
    return Status::error("range out of bounds");
  // Both ends are checked before any item is split or deleted, so a refused range leaves the text
  // as it was.
  if (Status s = check_boundary(doc, t, index); !s.ok()) return s;
  if (Status s = check_boundary(doc, t, index + length); !s.ok()) return s;
  auto [n, pos] = walk_from(doc, t, index);
  uint64_t rest = index - pos;
  // Moves n to the first item at the index. The for-step runs once more after rest reaches 0, so n
  // ends on the item right of the last one skipped.
  for (; n && rest > 0; n = n->right) {
    uint64_t l = doc.index_len(*n);
    if (l == 0) continue;
    if (rest < l) {
      uint64_t c = 0;
      // The boundary is already checked above, so the result is not needed here.
      clock_offset(doc, *n, rest, &c);
      doc.get_item_clean_start({n->id.client, n->id.clock + c});
      // After the split n covers exactly the remaining rest, so rest drops to 0.
      l = doc.index_len(*n);
    }
    rest -= l;
  }
  // Deleted and uncountable items inside the range are passed over without counting toward length.
  while (length > 0 && n) {
    if (!n->deleted && n->countable()) {
      uint64_t l = doc.index_len(*n);
      // Splits off the tail so that only the front part, `length` units long, is deleted.
      if (length < l) {
        uint64_t c = 0;
        clock_offset(doc, *n, length, &c);
        doc.get_item_clean_start({n->id.client, n->id.clock + c});
        l = doc.index_len(*n);
      }
      doc.delete_item(n);
      length -= l;
    }
    n = n->right;
  }
  // The removed units no longer count, so the item after the range starts at `index`; without an
  // item left, the marker stays as it was.
  if (n) set_marker(t, n, index);
  return Status();
}

Content value_content(const Any& v) {
  Content c;
  // Byte arrays keep their own content kind; every other value travels as Any.
  c.kind = v.kind() == Any::Kind::Binary ? ContentKind::Binary : ContentKind::Any;
  c.values.push_back(v);
  return c;
}

Content type_content(Doc& doc, TypeKind kind, std::string name) {
  Content c;
  c.kind = ContentKind::Type;
  c.type_kind = kind;
  // Copied before `name` is moved into new_type below; the order matters.
  c.str = name;
  c.type = doc.new_type(kind, std::move(name));
  return c;
}

Item* list_insert_type(Doc& doc, Type* parent, Item* left, Item* right, TypeKind kind,
                       std::string name) {
  // No key: list children are placed only by their neighbours.
  return doc.insert_local(parent, left, right, std::nullopt,
                          type_content(doc, kind, std::move(name)));
}

Item* map_current(Type* t, std::string_view key) {
  // Builds a std::string because the map's keys are std::string. A deleted entry is still
  // returned; callers check `deleted`.
  auto it = t->map.find(std::string(key));
  return it == t->map.end() ? nullptr : it->second;
}

void map_set(Doc& doc, Type* t, std::string key, Content content) {
  Item* left = map_current(t, key);
  // The new item is placed right of the current entry for the key, or first when there is none.
  doc.insert_local(t, left, nullptr, std::move(key), std::move(content));
}

}  // namespace detail

using namespace detail;

namespace {

// JavaScript's String(value) of anything but an array.
std::string js_scalar_string(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
      return "undefined";
    case Any::Kind::Null:
      return "null";
    case Any::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Any::Kind::Number:
      // Binary prints each byte in decimal, joined by commas; arrays and objects give "[object
      // Object]".
      return js_number_string(v.as_number());
    case Any::Kind::BigInt:
      return std::to_string(v.as_bigint());
    case Any::Kind::String:
      return v.as_string();
    case Any::Kind::Binary: {
      std::string s;
      for (size_t i = 0; i < v.as_bytes().size(); ++i) {
        if (i) s += ',';
        s += std::to_string(v.as_bytes()[i]);
      }
      return s;
    }
    case Any::Kind::Array:
    case Any::Kind::Object:
      return "[object Object]";
  }
  // Reached only by a kind outside the enumerated ones.
  return {};
}

// JavaScript's String(value), used where values are spliced into XML strings. Nested arrays
// flatten with commas (nullish items print empty); the walk keeps its own stack because an
// array read from a nested shared type is as deep as a peer made it.
std::string js_to_string(const Any& v) {
  if (!v.is_array()) return js_scalar_string(v);
  std::string s;
  struct Frame {
    const Any* array;
    size_t next;
  };
  std::vector<Frame> stack{{&v, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.array->items().size()) {
      stack.pop_back();
      continue;
    }
    // The index is advanced before a possible push, which can move the vector and so invalidate
    // `f`.
    const size_t i = f.next++;
    // The comma goes before every item but an array's first, nested or not: [1,[2,null],3] gives
    // "1,2,,3".
    if (i) s += ',';
    const Any& item = f.array->items()[i];
    if (item.is_nullish()) continue;
    if (item.is_array())
      stack.push_back({&item, 0});
    else
      s += js_scalar_string(item);
  }
  return s;
}

// Declared here because type_to_json prints XML types with it and it is defined further down.
std::string xml_string(Type* root);

// The plain value of a type. Arrays and maps nest as deep as the document does, and a peer
// decides that depth, so the walk keeps its own stack of the containers being filled.
Any type_to_json(Type* root) {
  struct Frame {
    Type* t;
    Any value;
    Item* next = nullptr;                                // arrays: the next item to read
    std::map<std::string, Item*>::const_iterator entry;  // maps: the next entry to read
    std::string key;                                     // maps: where the open child lands
  };
  std::vector<Frame> stack;
  Any result;
  // Hands a finished value to the open container: appended to an array, or set under the key that
  // map frame recorded when it opened the child.
  auto deliver = [&](Any v) {
    if (stack.empty()) {
      result = std::move(v);
    } else if (Frame& f = stack.back(); f.t->kind == TypeKind::Array) {
      f.value.items().push_back(std::move(v));
    } else {
      f.value.set(std::move(f.key), std::move(v));
    }
  };
  // Arrays and maps open a frame to fill; text and XML kinds are delivered at once as strings, so
  // they need no frame.
  auto enter = [&](Type* t) {
    switch (t->kind) {
      case TypeKind::Array:
        stack.push_back({t, Any::array(), t->start, {}, {}});
        return;
      case TypeKind::Map:
      case TypeKind::XmlHook:
        stack.push_back({t, Any::object(), nullptr, t->map.begin(), {}});
        return;
      case TypeKind::Text:
        return deliver(Any::string(Text(t).to_string()));
      case TypeKind::XmlText:
      case TypeKind::XmlElement:
      case TypeKind::XmlFragment:
        return deliver(Any::string(xml_string(t)));
      case TypeKind::Undefined:
        return deliver(Any());
    }
    // Reached only by a kind outside the enumerated ones; it delivers undefined.
    deliver(Any());
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    Type* child = nullptr;
    if (f.t->kind == TypeKind::Array) {
      while (f.next && !child) {
        Item* n = f.next;
        f.next = n->right;
        // Deleted and uncountable items contribute nothing; one item may hold several plain
        // values, each pushed on its own.
        if (n->deleted || !n->countable()) continue;
        if (n->content.kind == ContentKind::Type) {
          child = f.t->doc->type_of(*n);
        } else {
          for (size_t i = 0; i < n->content.length(); ++i)
            f.value.items().push_back(n->content.value_at(i));
        }
      }
    } else {
      // Entries are read in the std::map's key order, so object keys come out sorted.
      while (f.entry != f.t->map.end() && !child) {
        const auto& [key, item] = *f.entry++;
        if (item->deleted) continue;
        if (item->content.kind == ContentKind::Type) {
          f.key = key;
          child = item->parent->doc->type_of(*item);
        } else {
          // Each map entry gives the last value its item holds.
          f.value.set(key, item->content.value_at(item->content.length() - 1));
        }
      }
    }
    if (child) {
      enter(child);  // may grow the stack: `f` is not used past this point
      continue;
    }
    // Moved out before pop_back, since `f` refers to the frame being popped.
    Any done = std::move(f.value);
    stack.pop_back();
    deliver(std::move(done));
  }
  return result;
}

Any item_value(const Item& it) {
  if (it.content.kind == ContentKind::Type) return type_to_json(it.parent->doc->type_of(it));
  return it.content.value_at(it.content.length() - 1);
}

}  // namespace

Any SharedType::to_json() const {
  return type_to_json(t_);
}

// ---- Map ----

std::optional<Any> Map::get(std::string_view key) const {
  Item* it = map_current(t_, key);
  // Missing and deleted keys both give nullopt.
  if (!it || it->deleted) return std::nullopt;
  return item_value(*it);
}

Type* Map::get_type(std::string_view key) const {
  Item* it = map_current(t_, key);
  if (!it || it->deleted || it->content.kind != ContentKind::Type) return nullptr;
  return t_->doc->type_of(*it);
}

bool Map::contains(std::string_view key) const {
  Item* it = map_current(t_, key);
  return it && !it->deleted;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
  // Deleted entries stay in the map and are skipped; keys come in sorted order.
  for (const auto& [key, item] : t_->map)
    if (!item->deleted) out.push_back(key);
  return out;
}

void Map::set(Transaction& txn, std::string key, const Any& value) {
  map_set(txn.doc(), t_, std::move(key), value_content(value));
}

Type* Map::set_type(Transaction& txn, std::string key, TypeKind kind, std::string name) {
  Content c = type_content(txn.doc(), kind, std::move(name));
  Type* nt = c.type;
  map_set(txn.doc(), t_, std::move(key), std::move(c));
  return nt;
}

void Map::remove(Transaction& txn, std::string_view key) {
  Item* it = map_current(t_, key);
  // The current entry is deleted whether it holds a value or a nested type.
  if (it) txn.doc().delete_item(it);
}

// ---- Array ----

std::vector<Any> Array::values() const {
  // Reuses the JSON walk, so nested types come back as plain values.
  Any all = to_json();
  return std::move(all.items());
}

Any Array::get(uint64_t index) const {
  for (Item* n = t_->start; n; n = n->right) {
    if (n->deleted || !n->countable()) continue;
    // Counts n->len units per countable item; an index past the end gives undefined.
    if (index < n->len) {
      if (n->content.kind == ContentKind::Type) return type_to_json(t_->doc->type_of(*n));
      return n->content.value_at(index);
    }
    index -= n->len;
  }
  return Any();
}

Type* Array::get_type(uint64_t index) const {
  for (Item* n = t_->start; n; n = n->right) {
    if (n->deleted || !n->countable()) continue;
    if (index < n->len)
      return n->content.kind == ContentKind::Type ? t_->doc->type_of(*n) : nullptr;
    index -= n->len;
  }
  return nullptr;
}

Status Array::insert(Transaction& txn, uint64_t index, const std::vector<Any>& values) {
  Doc& doc = txn.doc();
  auto pos = list_position(doc, t_, index);
  if (!pos.ok()) return pos.status();
  // Plain variables rather than a structured binding: the lambda below captures them.
  auto left = pos.value().first;
  auto right = pos.value().second;
  // Consecutive plain values travel as one Any item; byte arrays as Binary items.
  Content pack;
  pack.kind = ContentKind::Any;
  auto flush = [&] {
    if (pack.values.empty()) return;
    // Each new item becomes the left neighbour of the next, so the values keep their order.
    left = doc.insert_local(t_, left, right, std::nullopt, std::move(pack));
    // Reset after the move so the next pack starts empty.
    pack = Content();
    pack.kind = ContentKind::Any;
  };
  for (const Any& v : values) {
    if (v.kind() == Any::Kind::Binary) {
      flush();
      left = doc.insert_local(t_, left, right, std::nullopt, value_content(v));
    } else {
      pack.values.push_back(v);
    }
  }
  flush();
  return Status();
}

Result<Type*> Array::insert_type(Transaction& txn, uint64_t index, TypeKind kind,
                                 std::string name) {
  auto pos = list_position(txn.doc(), t_, index);
  if (!pos.ok()) return pos.status();
  Item* it = list_insert_type(txn.doc(), t_, pos->first, pos->second, kind, std::move(name));
  // The handle of the nested type created with the item.
  return it->content.type;
}

Status Array::remove_range(Transaction& txn, uint64_t index, uint64_t length) {
  return list_delete(txn.doc(), t_, index, length);
}

// ---- XML ----

std::vector<XmlNode> XmlContainer::children() const {
  std::vector<XmlNode> out;
  for (Item* n = t_->start; n; n = n->right)
    if (!n->deleted && n->content.kind == ContentKind::Type) out.emplace_back(t_->doc->type_of(*n));
  return out;
}

std::vector<XmlNode> XmlContainer::descendants() const {
  std::vector<XmlNode> out;
  std::vector<Item*> stack;
  // Pushed last child first, so that they pop in order.
  auto push_children = [&](Type* t) {
    Item* last = t->start;
    while (last && last->right)
      last = last->right;
    for (Item* n = last; n; n = n->left)
      if (!n->deleted && n->content.kind == ContentKind::Type) stack.push_back(n);
  };
  push_children(t_);
  while (!stack.empty()) {
    Item* n = stack.back();
    stack.pop_back();
    Type* t = n->parent->doc->type_of(*n);
    out.emplace_back(t);
    // A depth-first pre-order walk; only elements and fragments have their children listed.
    if (t->kind == TypeKind::XmlElement || t->kind == TypeKind::XmlFragment) push_children(t);
  }
  return out;
}

Result<XmlElement> XmlContainer::insert_element(Transaction& txn, uint64_t index, std::string tag) {
  auto pos = list_position(txn.doc(), t_, index);
  if (!pos.ok()) return pos.status();
  Item* it = list_insert_type(txn.doc(), t_, pos->first, pos->second, TypeKind::XmlElement,
                              std::move(tag));
  return XmlElement(it->content.type);
}

Result<XmlText> XmlContainer::insert_text(Transaction& txn, uint64_t index) {
  auto pos = list_position(txn.doc(), t_, index);
  if (!pos.ok()) return pos.status();
  Item* it = list_insert_type(txn.doc(), t_, pos->first, pos->second, TypeKind::XmlText, {});
  return XmlText(it->content.type);
}

XmlElement XmlContainer::push_element(Transaction& txn, std::string tag) {
  // The end index is never out of range, so value() always has a value.
  return insert_element(txn, t_->length, std::move(tag)).value();
}

XmlText XmlContainer::push_text(Transaction& txn) {
  return insert_text(txn, t_->length).value();
}

Status XmlContainer::remove_range(Transaction& txn, uint64_t index, uint64_t length) {
  return list_delete(txn.doc(), t_, index, length);
}

std::optional<Any> XmlElement::get_attribute(std::string_view key) const {
  // The attributes are the element's map entries, so the Map view reads them.
  return Map(t_).get(key);
}

Attrs XmlElement::attributes() const {
  Attrs out;
  for (const auto& [key, item] : t_->map)
    if (!item->deleted) out.emplace_back(key, item_value(*item));
  return out;
}

void XmlElement::set_attribute(Transaction& txn, std::string key, const Any& value) {
  map_set(txn.doc(), t_, std::move(key), value_content(value));
}

void XmlElement::remove_attribute(Transaction& txn, std::string_view key) {
  Map(t_).remove(txn, key);
}

namespace {

// The XML of a fragment, element or text; other kinds print empty. Elements nest, and texts
// embed elements, as deep as a peer made them: the walk keeps a stack of what is still to
// print, either a type to expand or literal text.
std::string xml_string(Type* root) {
  struct Work {
    Type* t;  // nullptr: print `text`
    std::string text;
  };
  std::string out;
  std::vector<Work> todo;
  todo.push_back({root, {}});
  auto push_children = [&](Type* t) {
    const size_t at = todo.size();
    for (Item* n = t->start; n; n = n->right)
      if (!n->deleted && n->content.kind == ContentKind::Type)
        todo.push_back({t->doc->type_of(*n), {}});
    // Pushed in document order, then reversed, so the first child pops first.
    std::reverse(todo.begin() + long(at), todo.end());
  };
  while (!todo.empty()) {
    Work w = std::move(todo.back());
    todo.pop_back();
    if (!w.t) {
      out += w.text;
      continue;
    }
    Type* t = w.t;
    switch (t->kind) {
      case TypeKind::XmlFragment:
        push_children(t);
        break;
      case TypeKind::XmlElement: {
        std::string name = t->name;
        // Tag names print in lower case.
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        // Appends only: g++ 12 at -O3 warns falsely about `literal + std::string` chains.
        out.append(1, '<').append(name);
        for (const auto& [key, value] : XmlElement(t).attributes())
          out.append(1, ' ').append(key).append("=\"").append(js_to_string(value)).append(1, '"');
        out += '>';
        std::string close("</");
        close.append(name).append(1, '>');
        // Pushed before the children, so it pops after all of them have printed.
        todo.push_back({nullptr, std::move(close)});
        push_children(t);
        break;
      }
      case TypeKind::XmlText: {
        // Each op wrapped in tags named after its attributes; an embedded type prints in place.
        const size_t at = todo.size();
        for (const DeltaOp& op : Text(t).delta()) {
          std::string open, close;
          std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>
              nodes;
          // Each attribute of an op becomes a tag. An object gives its keys in js_key_order as tag
          // attributes, a string one attribute per character, any other value none.
          for (const auto& [name, value] : op.attributes) {
            std::vector<std::pair<std::string, std::string>> attrs;
            if (value.is_object()) {
              for (size_t i : value.js_key_order())
                attrs.emplace_back(value.keys()[i], js_to_string(value.items()[i]));
            } else if (value.is_string()) {
              // Enumerating a string yields its characters by index.
              const std::string& s = value.as_string();
              size_t k = 0;
              // k counts characters, not bytes, so "é!" yields 0="é" 1="!".
              for (size_t i = 0; i < s.size(); ++k) {
                size_t n = 1;
                while (i + n < s.size() && (uint8_t(s[i + n]) & 0xC0) == 0x80)
                  ++n;
                attrs.emplace_back(std::to_string(k), s.substr(i, n));
                i += n;
              }
            }
            // Sorted as strings, so key "10" comes before "2".
            std::sort(attrs.begin(), attrs.end());
            nodes.emplace_back(name, std::move(attrs));
          }
          // Tags nest by name: attributes b and a on "hi" print "<a ...><b ...>hi</b></a>", closed
          // in reverse.
          std::sort(nodes.begin(), nodes.end(),
                    [](const auto& a, const auto& b) { return a.first < b.first; });
          for (const auto& [name, attrs] : nodes) {
            open.append(1, '<').append(name);
            for (const auto& [k, v] : attrs)
              open.append(1, ' ').append(k).append("=\"").append(v).append(1, '"');
            open += '>';
          }
          for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
            close.append("</").append(it->first).append(1, '>');
          // Pushed in print order, reversed below with the rest of this text's pieces.
          if (op.kind == DeltaOp::Kind::Type) {
            todo.push_back({nullptr, std::move(open)});
            todo.push_back({op.type, {}});
            todo.push_back({nullptr, std::move(close)});
          } else {
            // Text is written as-is and other embeds through js_to_string.
            open += op.kind == DeltaOp::Kind::Text ? op.text : js_to_string(op.embed);
            open += close;
            todo.push_back({nullptr, std::move(open)});
          }
        }
        // Puts this text's pieces in pop order, so they print in op order.
        std::reverse(todo.begin() + long(at), todo.end());
        break;
      }
      default:
        // Other kinds print nothing.
        break;
    }
  }
  return out;
}

}  // namespace

std::string XmlFragment::to_xml_string() const {
  return xml_string(t_);
}

std::string XmlElement::to_xml_string() const {
  return xml_string(t_);
}

std::string XmlNode::to_xml_string() const {
  return xml_string(t_);
}

std::string XmlText::to_xml_string() const {
  return xml_string(t_);
}

}  // namespace vantrel::crdt
