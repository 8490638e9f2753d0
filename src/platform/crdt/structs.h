// The records a document is made of: Items (content with its YATA neighbours), GC structs
// (clock ranges whose content was collected) and Skip structs (gaps in merged updates), plus the
// shared types that Items live in. Owned by a Doc (or by a decoded Update before integration);
// not thread-safe. Internal to the CRDT layer, exposed for its tests.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crdt/any.h"
#include "platform/crdt/ids.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/shared_text.h"
#include "platform/crdt/struct_list.h"

namespace vantrel::crdt {

class Doc;
struct Type;

// Content refs of the v1 format (the low 5 bits of a struct's info byte).
enum class ContentKind : uint8_t {
  Deleted = 1,
  Json = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9,
};
inline constexpr uint8_t kRefGC = 0;
inline constexpr uint8_t kRefSkip = 10;

// Type refs inside Type content.
enum class TypeKind : uint8_t {
  Array = 0,
  Map = 1,
  Text = 2,
  XmlElement = 3,
  XmlFragment = 4,
  XmlHook = 5,
  XmlText = 6,
  Undefined = 255,  // a root named by a remote update before anyone asked for its kind
};

// A string behind one pointer, for what most structs leave absent (a map key, the name of a
// root parent before integration, JSON text): eight bytes when absent, an allocation of its own
// when present. Absent reads as the empty string.
class BoxedString {
 public:
  BoxedString() = default;
  BoxedString(const BoxedString& o) : p_(o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr) {}
  BoxedString(BoxedString&&) noexcept = default;
  BoxedString& operator=(const BoxedString& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<std::string>(*o.p_) : nullptr;
    return *this;
  }
  BoxedString& operator=(BoxedString&&) noexcept = default;
  BoxedString& operator=(std::string s) {
    p_ = std::make_unique<std::string>(std::move(s));
    return *this;
  }
  BoxedString& operator=(std::optional<std::string> s) {
    if (s) return *this = std::move(*s);
    p_.reset();
    return *this;
  }
  explicit operator bool() const { return p_ != nullptr; }
  const std::string& operator*() const { return p_ ? *p_ : empty(); }
  const std::string* operator->() const { return &**this; }
  void reset() { p_.reset(); }
  // What it takes on the heap: the box, with the allocator's header, and the string's buffer.
  uint64_t memory() const { return p_ ? sizeof(std::string) + 16 + heap_bytes(*p_) : 0; }

 private:
  static const std::string& empty() {
    static const std::string e;
    return e;
  }
  std::unique_ptr<std::string> p_;
};

// An optional ID in the room of an ID: no client id read or drawn reaches UINT64_MAX (ids stop
// at 2^53 - 1), so that value marks "none".
class OptionalId {
 public:
  OptionalId() = default;
  OptionalId(std::nullopt_t) {}          // NOLINT: converts as std::optional does
  OptionalId(const ID& id) : id_(id) {}  // NOLINT
  OptionalId(const std::optional<ID>& id) : id_(id ? *id : ID{kNone, 0}) {}  // NOLINT
  bool has_value() const { return id_.client != kNone; }
  explicit operator bool() const { return has_value(); }
  const ID& operator*() const { return id_; }
  ID& operator*() { return id_; }
  const ID* operator->() const { return &id_; }
  ID& emplace() { return id_ = ID{}; }
  void reset() { id_ = ID{kNone, 0}; }
  operator std::optional<ID>() const {  // NOLINT
    return has_value() ? std::optional<ID>(id_) : std::nullopt;
  }
  friend bool operator==(const OptionalId& a, const OptionalId& b) { return a.id_ == b.id_; }

 private:
  static constexpr uint64_t kNone = UINT64_MAX;
  ID id_{kNone, 0};
};

struct Content {
  ContentKind kind = ContentKind::Deleted;
  TypeKind type_kind = TypeKind::Undefined;  // Type
  uint64_t deleted_len = 0;                  // Deleted
  uint64_t utf16_len = 0;                    // String: clocks it takes
  // String (UTF-8; the pieces of a split share it), Format key, Type node/hook name, Doc guid.
  SharedText str;
  BoxedString json;  // Embed and Format: the JSON text as it travels
  // Any elements; Embed/Format parsed value; Doc options; Json (legacy) elements as strings of
  // their JSON text ("undefined" allowed); Binary: its bytes as one value.
  std::vector<Any> values;
  Type* type = nullptr;  // Type, once integrated

  uint64_t length() const;
  bool countable() const { return kind != ContentKind::Deleted && kind != ContentKind::Format; }
  bool mergeable() const {
    return kind == ContentKind::Deleted || kind == ContentKind::Json ||
           kind == ContentKind::String || kind == ContentKind::Any;
  }
  // Keeps the first `offset` clocks and returns the rest. A String split between the halves of a
  // surrogate pair turns both halves into U+FFFD so every peer splitting there agrees.
  Content split(uint64_t offset);
  // Drops the first `offset` clocks for good; what stays holds its own bytes only.
  void drop_front(uint64_t offset);
  // Appends `right` (same mergeable kind).
  void append(Content&& right);
  // Writes the payload starting `offset` clocks in (no split in memory).
  void write(Encoder& enc, uint64_t offset) const;
  // Reads the payload of content ref `ref`.
  static bool read(Decoder& dec, uint8_t ref, Content* out);
  // Elements as values (Any, Json, Binary, Embed, String for arrays, ...).
  Any value_at(size_t i) const;
  // What the content takes on the heap (a type's own record included, once integrated).
  uint64_t memory() const;
};

enum class StructKind : uint8_t { Item, GC, Skip };

struct Item {
  ID id;
  uint64_t len = 0;
  StructKind kind = StructKind::Item;
  bool deleted = false;  // GC structs count as deleted
  bool keep = false;
  // The parent as written on the wire, kept for structs that are not integrated yet.
  enum class WireParent : uint8_t { None, Root, Id };
  WireParent wire_parent = WireParent::None;
  // Who sent the struct, as a number the caller tagged its update with before applying it (0:
  // untagged). It stays with the struct while the struct waits for its dependencies, so a caller
  // attributing what a transaction integrated can tell structs it held back from the update at
  // hand. The document never reads it.
  uint32_t sender = 0;
  OptionalId origin;
  OptionalId right_origin;
  Item* left = nullptr;
  Item* right = nullptr;
  Type* parent = nullptr;
  BoxedString parent_sub;
  BoxedString wire_parent_name;
  ID wire_parent_id;
  Content content;

  ID last_id() const { return {id.client, id.clock + len - 1}; }
  bool countable() const { return kind == StructKind::Item && content.countable(); }
  bool is_item() const { return kind == StructKind::Item; }
  uint8_t info_ref() const {
    return kind == StructKind::GC     ? kRefGC
           : kind == StructKind::Skip ? kRefSkip
                                      : uint8_t(content.kind);
  }
};

// Search marker: a recently used (item, index) pair so that index lookups near the last edit do
// not walk the whole list.
struct Marker {
  Item* item = nullptr;
  uint64_t index = 0;
};

// A type's keys, allocated with the first: most types (every list, every empty map) never hold
// one. Reads as an empty std::map until then.
class TypeMap {
 public:
  using Map = std::map<std::string, Item*>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  iterator begin() { return get().begin(); }
  iterator end() { return get().end(); }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  iterator find(const std::string& key) { return get().find(key); }
  const_iterator find(const std::string& key) const { return get().find(key); }
  Item*& operator[](const std::string& key) {
    if (!m_) m_ = std::make_unique<Map>();
    return (*m_)[key];
  }
  void clear() { m_.reset(); }
  void erase(iterator it) { m_->erase(it); }

 private:
  // Never written to: every read of an absent map shares it.
  Map& get() const {
    static Map none;
    return m_ ? *m_ : none;
  }
  std::unique_ptr<Map> m_;
};

struct Type {
  Doc* doc = nullptr;
  TypeKind kind = TypeKind::Undefined;
  bool is_root = false;
  bool has_formatting = false;
  std::string name;       // XmlElement node name, XmlHook hook name
  std::string root_name;  // for root types
  Item* item = nullptr;   // the Item whose content this type is (nested types)
  Item* start = nullptr;  // first item of the list
  TypeMap map;            // current (rightmost) item of each key
  uint64_t length = 0;    // in the document's index units
  Marker marker;
  // Bumped by every change to the type's own list or map (an item integrated into it or deleted
  // from it, a split that rewrote text, its collection): equal counts mean equal content, so
  // readers can keep what they derived from it.
  uint64_t changes = 0;
};

using ClientStructs = BlockList<Item>;
// Structs per client, ascending clock.
using StructMap = std::map<uint64_t, ClientStructs>;

// Index of the struct containing `clock`, or npos.
size_t find_struct_index(const ClientStructs& structs, uint64_t clock);
inline constexpr size_t kNoIndex = size_t(-1);

}  // namespace vantrel::crdt
