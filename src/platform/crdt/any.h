// Any: the JSON-like value type that Yjs peers exchange (map values, array elements, formatting
// attribute values, embeds, awareness states), with its lib0 binary form and its JSON text form.
//
// Numbers are doubles, as on a JavaScript peer; bigint is a separate 64-bit kind. Objects keep
// their keys in insertion order; both writers put array-index-like keys first in ascending order,
// as a JavaScript peer enumerates them. Plain value type, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crdt/lib0.h"
#include "platform/crdt/status.h"

namespace vantrel::crdt {

class Any {
 public:
  enum class Kind : uint8_t {
    Undefined,
    Null,
    Bool,
    Number,
    BigInt,
    String,
    Binary,
    Array,
    Object
  };

  Any() = default;  // undefined
  // Values read from a deeply nested document nest as deep as a peer made them: destruction
  // walks its own stack rather than recursing once per level.
  ~Any() { release(); }
  // Copies walk their own stack too.
  Any(const Any& o);
  Any(Any&& o) noexcept : kind_(o.kind_), bits_(o.bits_) { o.kind_ = Kind::Undefined; }
  Any& operator=(const Any& o);
  Any& operator=(Any&& o) noexcept;
  static Any undefined() { return Any(); }
  static Any null() { return Any(Kind::Null); }
  static Any boolean(bool b);
  static Any number(double d);
  static Any bigint(int64_t v);
  static Any string(std::string s);
  static Any bytes(Bytes b);
  static Any array(std::vector<Any> items = {});
  static Any object() { return Any(Kind::Object); }
  // Object with the given entries, assigned in order (a repeated key keeps its first place).
  static Any object(std::vector<std::pair<std::string, Any>> entries);
  // The same from parallel lists of keys and values, in n log n time however wide: a repeated
  // key keeps its first place and takes its last value, as JavaScript assignment does.
  static Any object(std::vector<std::string> keys, std::vector<Any> values);

  Kind kind() const { return kind_; }
  bool is_undefined() const { return kind_ == Kind::Undefined; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_array() const { return kind_ == Kind::Array; }
  // undefined and null: what JavaScript's `value ?? null` treats as absent.
  bool is_nullish() const { return kind_ == Kind::Undefined || kind_ == Kind::Null; }

  bool as_bool() const { return kind_ == Kind::Bool && bits_.b; }
  double as_number() const { return kind_ == Kind::Number ? bits_.num : 0; }
  int64_t as_bigint() const { return kind_ == Kind::BigInt ? bits_.big : 0; }
  // Empty for a value of another kind.
  const std::string& as_string() const;
  const Bytes& as_bytes() const;
  // Array items, or object values; empty for scalars.
  const std::vector<Any>& items() const;
  // Mutable only on arrays and objects (anything else answers an empty list that is not kept).
  std::vector<Any>& items();
  const std::vector<std::string>& keys() const;
  // Object entry lookup; nullptr when absent.
  const Any* get(std::string_view key) const;
  // JavaScript assignment: replaces the value of an existing key in place, else appends.
  void set(std::string key, Any value);
  bool erase(std::string_view key);
  size_t size() const { return kind_ == Kind::Object ? keys().size() : items().size(); }

  // Deep structural equality (NaN equals NaN, so decoded values compare as written); walks its
  // own stack.
  bool operator==(const Any& o) const;

  // Object keys in the order a JavaScript peer enumerates them.
  std::vector<size_t> js_key_order() const;

 private:
  // Sixteen bytes a value: scalars inline, strings, bytes and containers behind one pointer (an
  // empty container holds none), so a list of small values costs a few times their encoded size.
  struct Container {
    std::vector<Any> items;         // array items, or object values
    std::vector<std::string> keys;  // object keys
  };
  explicit Any(Kind k) : kind_(k) {
    if (is_container()) bits_.box = nullptr;
  }
  friend uint64_t boxed_bytes(Any::Kind kind);
  bool is_container() const { return kind_ == Kind::Array || kind_ == Kind::Object; }
  Container* container();  // made on first need
  void release() noexcept;
  Kind kind_ = Kind::Undefined;
  union Bits {
    bool b;
    double num;
    int64_t big;
    std::string* str;
    Bytes* bytes;
    Container* box;
  } bits_{.big = 0};
};

// What a value of `kind` takes on the heap beyond its slot and its characters or bytes (the
// allocator's header included): the decoders charge it to their budgets.
uint64_t boxed_bytes(Any::Kind kind);
// What a value takes on the heap beyond its own slot, nested values included (no recursion).
uint64_t heap_memory(const Any& v);

// Attribute maps (formatting attributes, XML attributes): ordered (key, value) entries.
using Attrs = std::vector<std::pair<std::string, Any>>;

// Values nest at most this many containers deep (arrays and objects; the outermost and an empty
// one count), in the binary form and in JSON text alike. yjs on node with its default stack
// writes and re-encodes about 4,100 levels (embeds 4,096, fewer when called from deeper in its
// stack); the limit keeps a margin below that, so whatever is taken here every client can take
// and pass on. Deeper values are refused with a message that names the limit. No walk over a
// value recurses, so the limit is about peers, not this process's stack.
inline constexpr size_t kMaxValueDepth = 3500;
inline constexpr std::string_view kValueTooDeep = "value nested deeper than 3500 levels";
inline constexpr std::string_view kJsonTooDeep = "JSON nested deeper than 3500 levels";

// lib0 binary form (tags 127 down to 116). read_any charges the memory the value takes to the
// decoder's budget, and fails the decoder past kMaxValueDepth with kValueTooDeep.
void write_any(Encoder& enc, const Any& v);
Any read_any(Decoder& dec);

// JSON text as a compact JavaScript serializer writes it; undefined at top level writes
// "undefined" (the legacy JSON content uses that text for undefined elements). Any depth.
std::string to_json(const Any& v);
// Fails with kJsonTooDeep past kMaxValueDepth (never "invalid JSON"), and with kOverBudget when
// the value would take more memory than `budget` has left (charged as it is built).
Result<Any> parse_json(std::string_view text, MemoryBudget* budget = nullptr);

// JavaScript's Number-to-string conversion (shortest round trip, exponent rules of the language).
std::string js_number_string(double d);
// True when the key is a canonical array index ("0", "17"; not "01" or "-1").
bool is_array_index_key(std::string_view key);

// Value equality as the formatting rules use it: identical primitives, or objects (and arrays)
// whose entries are identical primitives one level deep.
bool attr_values_equal(const Any& a, const Any& b);
// JavaScript `===`: primitives by value; distinct objects are never identical.
bool js_strict_equal(const Any& a, const Any& b);

}  // namespace vantrel::crdt
