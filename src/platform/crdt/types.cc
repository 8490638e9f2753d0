#include "platform/crdt/types.h"

#include <algorithm>

#include "platform/crdt/type_ops.h"

namespace vantrel::crdt {
namespace detail {

std::pair<Item*, uint64_t> walk_from(const Doc& doc, Type* t, uint64_t index) {
  Item* p = t->marker.item;
  if (!p || t->has_formatting || p->parent != t || !p->is_item()) return {t->start, 0};
  uint64_t idx = t->marker.index;
  if (index < idx / 2) return {t->start, 0};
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
  if (item.content.kind == ContentKind::String && doc.offset_kind() == OffsetKind::Utf8)
    return units_of_utf8_prefix(item.content.str, units, clock);
  *clock = units;
  return true;
}

Status check_boundary(const Doc& doc, Type* t, uint64_t index) {
  if (index > t->length) return Status::error("index out of range");
  if (doc.offset_kind() != OffsetKind::Utf8) return Status();
  auto [n, pos] = walk_from(doc, t, index);
  for (; n; n = n->right) {
    uint64_t l = doc.index_len(*n);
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
  if (index == 0) return std::pair<Item*, Item*>{nullptr, t->start};
  auto [n, pos] = walk_from(doc, t, index);
  uint64_t rest = index - pos;
  if (rest == 0 && n) return std::pair<Item*, Item*>{n->left, n};
  for (; n; n = n->right) {
    uint64_t l = doc.index_len(*n);
    if (l == 0) continue;
    if (rest <= l) {
      if (rest < l) {
        uint64_t c = 0;
        if (!clock_offset(doc, *n, rest, &c))
          return Status::error("index is inside a UTF-8 character");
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
  if (index + length > t->length || index + length < index)
    return Status::error("range out of bounds");
  if (Status s = check_boundary(doc, t, index); !s.ok()) return s;
  if (Status s = check_boundary(doc, t, index + length); !s.ok()) return s;
  auto [n, pos] = walk_from(doc, t, index);
  uint64_t rest = index - pos;
  for (; n && rest > 0; n = n->right) {
    uint64_t l = doc.index_len(*n);
    if (l == 0) continue;
    if (rest < l) {
      uint64_t c = 0;
      clock_offset(doc, *n, rest, &c);
      doc.get_item_clean_start({n->id.client, n->id.clock + c});
      l = doc.index_len(*n);
    }
    rest -= l;
  }
  while (length > 0 && n) {
    if (!n->deleted && n->countable()) {
      uint64_t l = doc.index_len(*n);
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
  if (n) set_marker(t, n, index);
  return Status();
}

Content value_content(const Any& v) {
  Content c;
  if (v.kind() == Any::Kind::Binary) {
    c.kind = ContentKind::Binary;
    c.binary = v.as_bytes();
  } else {
    c.kind = ContentKind::Any;
    c.values.push_back(v);
  }
  return c;
}

Content type_content(Doc& doc, TypeKind kind, std::string name) {
  Content c;
  c.kind = ContentKind::Type;
  c.type_kind = kind;
  c.str = name;
  c.type = doc.new_type(kind, std::move(name));
  return c;
}

Item* list_insert_type(Doc& doc, Type* parent, Item* left, Item* right, TypeKind kind,
                       std::string name) {
  return doc.insert_local(parent, left, right, std::nullopt,
                          type_content(doc, kind, std::move(name)));
}

Item* map_current(Type* t, std::string_view key) {
  auto it = t->map.find(std::string(key));
  return it == t->map.end() ? nullptr : it->second;
}

void map_set(Doc& doc, Type* t, std::string key, Content content) {
  Item* left = map_current(t, key);
  doc.insert_local(t, left, nullptr, std::move(key), std::move(content));
}

}  // namespace detail

using namespace detail;

namespace {

// JavaScript's String(value), used where values are spliced into XML strings.
std::string js_to_string(const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Undefined:
      return "undefined";
    case Any::Kind::Null:
      return "null";
    case Any::Kind::Bool:
      return v.as_bool() ? "true" : "false";
    case Any::Kind::Number:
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
    case Any::Kind::Array: {
      std::string s;
      for (size_t i = 0; i < v.items().size(); ++i) {
        if (i) s += ',';
        if (!v.items()[i].is_nullish()) s += js_to_string(v.items()[i]);
      }
      return s;
    }
    case Any::Kind::Object:
      return "[object Object]";
  }
  return {};
}

Any type_to_json(Type* t);

Any item_value(const Item& it) {
  if (it.content.kind == ContentKind::Type) return type_to_json(it.content.type);
  return it.content.value_at(it.content.length() - 1);
}

Any type_to_json(Type* t) {
  switch (t->kind) {
    case TypeKind::Array: {
      std::vector<Any> out;
      for (Item* n = t->start; n; n = n->right) {
        if (n->deleted || !n->countable()) continue;
        if (n->content.kind == ContentKind::Type) {
          out.push_back(type_to_json(n->content.type));
        } else {
          for (size_t i = 0; i < n->content.length(); ++i)
            out.push_back(n->content.value_at(i));
        }
      }
      return Any::array(std::move(out));
    }
    case TypeKind::Map:
    case TypeKind::XmlHook: {
      Any obj = Any::object();
      for (const auto& [key, item] : t->map)
        if (!item->deleted) obj.set(key, item_value(*item));
      return obj;
    }
    case TypeKind::Text:
      return Any::string(Text(t).to_string());
    case TypeKind::XmlText:
      return Any::string(XmlText(t).to_xml_string());
    case TypeKind::XmlElement:
      return Any::string(XmlElement(t).to_xml_string());
    case TypeKind::XmlFragment:
      return Any::string(XmlFragment(t).to_xml_string());
    case TypeKind::Undefined:
      return Any();
  }
  return Any();
}

}  // namespace

Any SharedType::to_json() const {
  return type_to_json(t_);
}

// ---- Map ----

std::optional<Any> Map::get(std::string_view key) const {
  Item* it = map_current(t_, key);
  if (!it || it->deleted) return std::nullopt;
  return item_value(*it);
}

Type* Map::get_type(std::string_view key) const {
  Item* it = map_current(t_, key);
  if (!it || it->deleted || it->content.kind != ContentKind::Type) return nullptr;
  return it->content.type;
}

bool Map::contains(std::string_view key) const {
  Item* it = map_current(t_, key);
  return it && !it->deleted;
}

std::vector<std::string> Map::keys() const {
  std::vector<std::string> out;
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
  if (it) txn.doc().delete_item(it);
}

// ---- Array ----

std::vector<Any> Array::values() const {
  return to_json().items();
}

Any Array::get(uint64_t index) const {
  for (Item* n = t_->start; n; n = n->right) {
    if (n->deleted || !n->countable()) continue;
    if (index < n->len) {
      if (n->content.kind == ContentKind::Type) return type_to_json(n->content.type);
      return n->content.value_at(index);
    }
    index -= n->len;
  }
  return Any();
}

Type* Array::get_type(uint64_t index) const {
  for (Item* n = t_->start; n; n = n->right) {
    if (n->deleted || !n->countable()) continue;
    if (index < n->len) return n->content.kind == ContentKind::Type ? n->content.type : nullptr;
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
    left = doc.insert_local(t_, left, right, std::nullopt, std::move(pack));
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
  return it->content.type;
}

Status Array::remove_range(Transaction& txn, uint64_t index, uint64_t length) {
  return list_delete(txn.doc(), t_, index, length);
}

// ---- XML ----

std::vector<XmlNode> XmlContainer::children() const {
  std::vector<XmlNode> out;
  for (Item* n = t_->start; n; n = n->right)
    if (!n->deleted && n->content.kind == ContentKind::Type) out.emplace_back(n->content.type);
  return out;
}

std::vector<XmlNode> XmlContainer::descendants() const {
  std::vector<XmlNode> out;
  std::vector<Item*> stack;
  auto push_children = [&](Type* t) {
    std::vector<Item*> kids;
    for (Item* n = t->start; n; n = n->right)
      if (!n->deleted && n->content.kind == ContentKind::Type) kids.push_back(n);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it)
      stack.push_back(*it);
  };
  push_children(t_);
  while (!stack.empty()) {
    Item* n = stack.back();
    stack.pop_back();
    Type* t = n->content.type;
    out.emplace_back(t);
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
  return insert_element(txn, t_->length, std::move(tag)).value();
}

XmlText XmlContainer::push_text(Transaction& txn) {
  return insert_text(txn, t_->length).value();
}

Status XmlContainer::remove_range(Transaction& txn, uint64_t index, uint64_t length) {
  return list_delete(txn.doc(), t_, index, length);
}

std::optional<Any> XmlElement::get_attribute(std::string_view key) const {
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
std::string children_string(Type* t) {
  std::string s;
  for (const XmlNode& n : XmlContainer(t).children())
    s += n.to_xml_string();
  return s;
}
}  // namespace

std::string XmlFragment::to_xml_string() const {
  return children_string(t_);
}

std::string XmlElement::to_xml_string() const {
  std::string name = t_->name;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  // Appends only: g++ 12 at -O3 warns falsely about `literal + std::string` chains.
  std::string s(1, '<');
  s += name;
  for (const auto& [key, value] : attributes())
    s.append(1, ' ').append(key).append("=\"").append(js_to_string(value)).append(1, '"');
  s.append(1, '>').append(children_string(t_)).append("</").append(name).append(1, '>');
  return s;
}

std::string XmlNode::to_xml_string() const {
  switch (t_->kind) {
    case TypeKind::XmlElement:
      return XmlElement(t_).to_xml_string();
    case TypeKind::XmlText:
      return XmlText(t_).to_xml_string();
    case TypeKind::XmlFragment:
      return XmlFragment(t_).to_xml_string();
    default:
      return {};
  }
}

std::string XmlText::to_xml_string() const {
  std::string out;
  for (const DeltaOp& op : delta()) {
    std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> nodes;
    for (const auto& [name, value] : op.attributes) {
      std::vector<std::pair<std::string, std::string>> attrs;
      if (value.is_object()) {
        for (size_t i : value.js_key_order())
          attrs.emplace_back(value.keys()[i], js_to_string(value.items()[i]));
      } else if (value.is_string()) {
        // Enumerating a string yields its characters by index.
        const std::string& s = value.as_string();
        size_t k = 0;
        for (size_t i = 0; i < s.size(); ++k) {
          size_t n = 1;
          while (i + n < s.size() && (uint8_t(s[i + n]) & 0xC0) == 0x80)
            ++n;
          attrs.emplace_back(std::to_string(k), s.substr(i, n));
          i += n;
        }
      }
      std::sort(attrs.begin(), attrs.end());
      nodes.emplace_back(name, std::move(attrs));
    }
    std::sort(nodes.begin(), nodes.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, attrs] : nodes) {
      out.append(1, '<').append(name);
      for (const auto& [k, v] : attrs)
        out.append(1, ' ').append(k).append("=\"").append(v).append(1, '"');
      out += '>';
    }
    if (op.kind == DeltaOp::Kind::Text) {
      out += op.text;
    } else if (op.kind == DeltaOp::Kind::Embed) {
      out += js_to_string(op.embed);
    } else {
      out += XmlNode(op.type).to_xml_string();
    }
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it)
      out.append("</").append(it->first).append(1, '>');
  }
  return out;
}

}  // namespace vantrel::crdt
