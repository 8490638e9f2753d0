// Handles to the shared types of a Doc: Text, Array, Map and the XML family. A handle is a
// pointer-sized view of a type the document owns; it stays valid (possibly empty, once the type
// is deleted and collected) as long as the Doc lives. Reads need no transaction; every write
// takes the open Transaction of the handle's document. Not thread-safe, like the Doc.
//
// Text positions and lengths count in the document's OffsetKind (UTF-16 units, or UTF-8 bytes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crdt/any.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/status.h"
#include "platform/crdt/structs.h"

namespace vantrel::crdt {

// One entry of a text's formatted-content listing.
struct DeltaOp {
  enum class Kind { Text, Embed, Type };
  Kind kind = Kind::Text;
  std::string text;      // Text
  Any embed;             // Embed
  Type* type = nullptr;  // Type
  Attrs attributes;      // attributes in force (never null values); empty when none
  uint64_t units = 1;    // Embed, Type: the index units it counts
  bool operator==(const DeltaOp& o) const {
    return kind == o.kind && text == o.text && embed == o.embed && type == o.type &&
           attributes == o.attributes && units == o.units;
  }
};

class SharedType {
 public:
  SharedType() = default;
  explicit SharedType(Type* t) : t_(t) {}
  bool valid() const { return t_ != nullptr; }
  Type* raw() const { return t_; }
  TypeKind kind() const { return t_->kind; }
  Doc& doc() const { return *t_->doc; }
  // Length in index units (list items, or text units).
  uint64_t length() const { return t_->length; }
  // Counts the changes to this type's own content (not to nested types): while it stays the same,
  // so do the type's items, attributes and formatting.
  uint64_t changes() const { return t_->changes; }
  // The type as a plain value: arrays and maps as JSON-like values, texts as strings.
  Any to_json() const;

 protected:
  Type* t_ = nullptr;
};

class Text : public SharedType {
 public:
  using SharedType::SharedType;
  std::string to_string() const;
  std::vector<DeltaOp> delta() const { return delta(false); }
  // With `values`, content that a text never makes but a peer may put in it (list values, JSON,
  // binary, documents) is listed too, as an embed of its first value counting its length: what
  // maps byte offsets to indices must see every unit.
  std::vector<DeltaOp> delta(bool values) const;

  // Plain insert: the text takes the attributes in force at the position.
  Status insert(Transaction& txn, uint64_t index, std::string_view text);
  // Insert with exactly these attributes (null values remove an attribute).
  Status insert(Transaction& txn, uint64_t index, std::string_view text, const Attrs& attrs);
  Status insert_embed(Transaction& txn, uint64_t index, const Any& embed, const Attrs& attrs = {});
  Status remove_range(Transaction& txn, uint64_t index, uint64_t length);
  // Sets (or with null removes) attributes over a range.
  Status format(Transaction& txn, uint64_t index, uint64_t length, const Attrs& attrs);
  // A place in the text to start a formatting walk from instead of the text's first item: the
  // point right after the live item `after` (the start of the text when null), its index, and
  // the attributes in force there (those of the keys to be formatted are enough; absent = null).
  // Whether formatting deletes the formats it makes redundant (as every peer does), or none.
  enum class FormatRemoves { Redundant, None };
  struct Cursor {
    Item* after = nullptr;
    uint64_t index = 0;
    Attrs in_force;
  };
  // format() walking from `cursor`, which must lie before `index`, or right after the character
  // that ends before it: same result, for the cost of the items in between. On success the cursor
  // moves right after the last character formatted, so ranges formatted in ascending order walk
  // the text once.
  //
  // With FormatRemoves::None no format item is deleted: a format inside the range that sets
  // another value is followed by one that sets the range's value again, and the walk stops at the
  // range's end. Formats that text typed elsewhere at the same time rests on then stay, so two
  // replicas formatting what each received at once merge into what each meant.
  Status format_from(Transaction& txn, Cursor& cursor, uint64_t index, uint64_t length,
                     const Attrs& attrs, FormatRemoves removes = FormatRemoves::Redundant);
  // insert() with exactly `attrs`, walking from `cursor`, whose attributes
  // in force must be all of them, as a cursor this call left holds. On success the cursor moves
  // right after what the insert added, so texts inserted in ascending order walk the text once.
  // A cursor stays good while nothing before it changes.
  // `placed`, when given, is set to the point right after the inserted characters, ahead of the
  // formats that restore the attributes behind them: a cursor remove_from() takes.
  Status insert_from(Transaction& txn, Cursor& cursor, uint64_t index, std::string_view text,
                     const Attrs& attrs, Cursor* placed = nullptr);
  // insert() (with exactly `attrs`, or without them the attributes in force) at `index`, placed
  // where insert() places it: right after the character before `index`, ahead of any formats
  // there. It walks from `cursor`, which must lie before `index` with all the attributes in force
  // there, or be one this call left. The cursor stays right after the inserted characters, ahead
  // of the formats that restore the attributes behind them: texts inserted one after another, each
  // where the last ended, come out as insert() makes them, for one walk of the text.
  Status insert_placed_from(Transaction& txn, Cursor& cursor, uint64_t index, std::string_view text,
                            const Attrs* attrs);
  // remove_range() walking from `cursor`, which must lie before `index` with all the attributes
  // in force there, or right after the character that ends at `index`: same result, for the cost
  // of the items in between. On success the cursor moves to the point right after the character
  // before the removed range, with the attributes in force there, so ranges removed in ascending
  // order (each index as it reads after the removals before it) walk the text once.
  Status remove_from(Transaction& txn, Cursor& cursor, uint64_t index, uint64_t length);
};

class XmlText : public Text {
 public:
  using Text::Text;
  // Each delta op wrapped in tags named after its attributes.
  std::string to_xml_string() const;
};

class Map : public SharedType {
 public:
  using SharedType::SharedType;
  std::optional<Any> get(std::string_view key) const;
  Type* get_type(std::string_view key) const;
  bool contains(std::string_view key) const;
  std::vector<std::string> keys() const;
  void set(Transaction& txn, std::string key, const Any& value);
  Type* set_type(Transaction& txn, std::string key, TypeKind kind, std::string name = {});
  void remove(Transaction& txn, std::string_view key);
};

class Array : public SharedType {
 public:
  using SharedType::SharedType;
  Any get(uint64_t index) const;
  Type* get_type(uint64_t index) const;
  std::vector<Any> values() const;
  Status insert(Transaction& txn, uint64_t index, const std::vector<Any>& values);
  Result<Type*> insert_type(Transaction& txn, uint64_t index, TypeKind kind, std::string name = {});
  Status remove_range(Transaction& txn, uint64_t index, uint64_t length);
};

class XmlElement;

// A child of an XML fragment or element.
class XmlNode : public SharedType {
 public:
  using SharedType::SharedType;
  bool is_element() const { return t_->kind == TypeKind::XmlElement; }
  bool is_text() const { return t_->kind == TypeKind::XmlText; }
  std::string to_xml_string() const;
};

// Children list shared by fragments and elements.
class XmlContainer : public SharedType {
 public:
  using SharedType::SharedType;
  uint64_t child_count() const { return t_->length; }
  std::vector<XmlNode> children() const;
  Result<XmlElement> insert_element(Transaction& txn, uint64_t index, std::string tag);
  Result<XmlText> insert_text(Transaction& txn, uint64_t index);
  XmlElement push_element(Transaction& txn, std::string tag);
  XmlText push_text(Transaction& txn);
  Status remove_range(Transaction& txn, uint64_t index, uint64_t length);
  // Descendants in pre-order (elements, texts and hooks), as a tree walker yields them.
  std::vector<XmlNode> descendants() const;
};

class XmlFragment : public XmlContainer {
 public:
  using XmlContainer::XmlContainer;
  std::string to_xml_string() const;
};

class XmlElement : public XmlContainer {
 public:
  using XmlContainer::XmlContainer;
  const std::string& tag() const { return t_->name; }
  std::optional<Any> get_attribute(std::string_view key) const;
  // Attribute values as they stand, in key order.
  Attrs attributes() const;
  void set_attribute(Transaction& txn, std::string key, const Any& value);
  void remove_attribute(Transaction& txn, std::string_view key);
  std::string to_xml_string() const;
};

}  // namespace vantrel::crdt
