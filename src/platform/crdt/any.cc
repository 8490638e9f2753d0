/*
 * Implements Any, a dynamically typed value of JavaScript-like kinds kept in 16 bytes. Strings,
 * byte arrays and array/object containers live behind heap pointers, and an empty array or object
 * may have no container at all. Copy, destruction, equality, the tagged binary encoding
 * (write_any/read_any), JSON output and the JSON parser all walk nesting with explicit stacks
 * instead of recursion, so depth is not limited by the call stack. Object keys keep insertion
 * order, while encoding and JSON output enumerate them in js_key_order. Decoding and parsing
 * charge estimated heap use as values are built, using the same boxed_bytes estimates that
 * heap_memory sums.
 */
#include "platform/crdt/any.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

namespace vantrel::crdt {

static_assert(sizeof(Any) == 16, "values are kept compact");

// Estimated cost of the heap object a kind points to: its size plus 16 bytes taken as the
// allocator's per-allocation overhead. Kinds stored inline cost 0.
uint64_t boxed_bytes(Any::Kind kind) {
  switch (kind) {
    case Any::Kind::String:
      return sizeof(std::string) + 16;
    case Any::Kind::Binary:
      return sizeof(Bytes) + 16;
    case Any::Kind::Array:
    case Any::Kind::Object:
      return sizeof(Any::Container) + 16;
    default:
      return 0;
  }
}

// Sums the estimated heap use of a value and everything under it, using an explicit stack. An
// Array or Object with neither items nor keys adds nothing, whether its container was never
// allocated or is empty. Otherwise it counts the container, its item and key arrays by capacity,
// and each key's own bytes, then pushes the children to visit.
uint64_t heap_memory(const Any& root) {
  uint64_t n = 0;
  std::vector<const Any*> todo{&root};
  while (!todo.empty()) {
    const Any* v = todo.back();
    todo.pop_back();
    switch (v->kind()) {
      case Any::Kind::String:
        n += boxed_bytes(v->kind()) + heap_bytes(v->as_string());
        break;
      case Any::Kind::Binary:
        // An empty byte array counts no buffer, matching what read_head charges when decoding one.
        n += boxed_bytes(v->kind()) + (v->as_bytes().empty() ? 0 : v->as_bytes().capacity() + 16);
        break;
      case Any::Kind::Array:
      case Any::Kind::Object:
        if (v->items().empty() && v->keys().empty()) break;
        n += boxed_bytes(v->kind()) + v->items().capacity() * sizeof(Any) + 16;
        if (!v->keys().empty()) n += v->keys().capacity() * sizeof(std::string) + 16;
        for (const std::string& k : v->keys())
          n += heap_bytes(k);
        for (const Any& c : v->items())
          todo.push_back(&c);
        break;
      default:
        break;
    }
  }
  return n;
}

namespace {
// Shared empty results that the accessors return when the kind does not match, so callers get a
// reference either way.
const std::string kNoString;
const Bytes kNoBytes;
const std::vector<Any> kNoItems;
const std::vector<std::string> kNoKeys;
}  // namespace

Any Any::boolean(bool b) {
  Any a(Kind::Bool);
  a.bits_.b = b;
  return a;
}
Any Any::number(double d) {
  Any a(Kind::Number);
  a.bits_.num = d;
  return a;
}
Any Any::bigint(int64_t v) {
  Any a(Kind::BigInt);
  a.bits_.big = v;
  return a;
}
Any Any::string(std::string s) {
  Any a(Kind::String);
  a.bits_.str = new std::string(std::move(s));
  return a;
}
Any Any::bytes(Bytes b) {
  Any a(Kind::Binary);
  a.bits_.bytes = new Bytes(std::move(b));
  return a;
}
Any Any::array(std::vector<Any> items) {
  Any a(Kind::Array);
  // An empty array keeps a null container pointer.
  if (!items.empty()) a.container()->items = std::move(items);
  return a;
}
Any Any::object(std::vector<std::pair<std::string, Any>> entries) {
  Any a(Kind::Object);
  // Goes through set(), so a repeated key replaces the earlier value in the earlier key's
  // position.
  for (auto& [k, v] : entries)
    a.set(std::move(k), std::move(v));
  return a;
}

// keys[i] pairs with values[i]. Both paths treat duplicates the same way: the key stays where it
// first appeared and takes the value of its last occurrence. For example, keys a, b, a with values
// 1, 2, 3 give {a: 3, b: 2}.
Any Any::object(std::vector<std::string> keys, std::vector<Any> values) {
  Any a(Kind::Object);
  const size_t n = keys.size();
  if (n <= 16) {
    // Narrow objects: a scan per key costs less than sorting.
    for (size_t i = 0; i < n; ++i)
      a.set(std::move(keys[i]), std::move(values[i]));
    return a;
  }
  // Entries sorted by key, first places first: each run of equal keys is one entry, at its
  // first place with its last value.
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i)
    order[i] = i;
  // The sort is stable, so equal keys keep their original order: order[i] is the first occurrence
  // in its run and order[j - 1] is the last.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t x, size_t y) { return keys[x] < keys[y]; });
  std::vector<bool> dropped(n, false);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && keys[order[j]] == keys[order[i]])
      ++j;
    if (j - i > 1) {
      values[order[i]] = std::move(values[order[j - 1]]);
      for (size_t k = i + 1; k < j; ++k)
        dropped[order[k]] = true;
    }
    i = j;
  }
  // Compacts the surviving entries in place, keeping their original order.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (dropped[i]) continue;
    if (kept != i) {
      keys[kept] = std::move(keys[i]);
      values[kept] = std::move(values[i]);
    }
    ++kept;
  }
  keys.resize(kept);
  values.resize(kept);
  Container* c = a.container();
  c->keys = std::move(keys);
  c->items = std::move(values);
  return a;
}

Any::Container* Any::container() {
  // The container is allocated lazily, on the first non-const access.
  if (!bits_.box) bits_.box = new Container();
  return bits_.box;
}

const std::string& Any::as_string() const {
  return kind_ == Kind::String ? *bits_.str : kNoString;
}
const Bytes& Any::as_bytes() const {
  return kind_ == Kind::Binary ? *bits_.bytes : kNoBytes;
}
const std::vector<Any>& Any::items() const {
  return is_container() && bits_.box ? bits_.box->items : kNoItems;
}
std::vector<Any>& Any::items() {
  if (is_container()) return container()->items;
  // Kinds that are not containers get a per-thread scratch list, cleared on every call, so writing
  // to it changes nothing in the value.
  thread_local std::vector<Any> scratch;
  scratch.clear();
  return scratch;
}
const std::vector<std::string>& Any::keys() const {
  return kind_ == Kind::Object && bits_.box ? bits_.box->keys : kNoKeys;
}

const Any* Any::get(std::string_view key) const {
  // A linear scan over keys. A non-object, or an object without a container, finds nothing.
  const auto& ks = keys();
  for (size_t i = 0; i < ks.size(); ++i)
    if (ks[i] == key) return &bits_.box->items[i];
  return nullptr;
}

void Any::set(std::string key, Any value) {
  // set() does nothing on a non-object. An existing key is overwritten in place, keeping its
  // position; otherwise the pair is appended.
  if (kind_ != Kind::Object) return;
  Container* c = container();
  for (size_t i = 0; i < c->keys.size(); ++i) {
    if (c->keys[i] == key) {
      c->items[i] = std::move(value);
      return;
    }
  }
  c->keys.push_back(std::move(key));
  c->items.push_back(std::move(value));
}

bool Any::erase(std::string_view key) {
  if (kind_ != Kind::Object || !bits_.box) return false;
  Container* c = bits_.box;
  for (size_t i = 0; i < c->keys.size(); ++i) {
    if (c->keys[i] == key) {
      // Erasing at the same index in both lists keeps keys and items aligned and the remaining
      // entries in order.
      c->keys.erase(c->keys.begin() + long(i));
      c->items.erase(c->items.begin() + long(i));
      return true;
    }
  }
  return false;
}

Any::Any(const Any& o) : kind_(o.kind_) {
  // Level by level with a stack of its own, as destruction goes. Each list is reserved whole
  // before its children are copied in, so the pointers kept to them stay valid.
  auto shallow = [](Any& to, const Any& from) {
    switch (from.kind_) {
      case Kind::String:
        to.bits_.str = new std::string(*from.bits_.str);
        break;
      case Kind::Binary:
        to.bits_.bytes = new Bytes(*from.bits_.bytes);
        break;
      case Kind::Array:
      case Kind::Object:
        to.bits_.box = nullptr;
        if (from.bits_.box) to.container()->keys = from.bits_.box->keys;
        break;
      default:
        to.bits_ = from.bits_;
        break;
    }
  };
  // The root is copied shallowly first. A scalar, or a container with no items, is then complete.
  shallow(*this, o);
  if (o.items().empty()) return;
  std::vector<std::pair<Any*, const Any*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [to, from] = todo.back();
    todo.pop_back();
    std::vector<Any>& into = to->container()->items;
    into.reserve(from->items().size());
    for (const Any& child : from->items()) {
      // Each child is made with its kind, then filled by shallow. Its own children are copied
      // later, when its pair comes off the stack.
      into.push_back(Any(child.kind_));
      Any& copy = into.back();
      shallow(copy, child);
      if (!child.items().empty()) todo.emplace_back(&copy, &child);
    }
  }
}

Any& Any::operator=(const Any& o) {
  // Copies into a temporary and then moves it in, so a copy that throws leaves this value
  // unchanged.
  if (this != &o) *this = Any(o);
  return *this;
}

Any& Any::operator=(Any&& o) noexcept {
  if (this != &o) {
    // The old contents are released first. bits_ is copied as raw storage whatever the kind, and
    // the source is marked Undefined so that its destructor does not free the pointers now owned
    // here.
    release();
    kind_ = o.kind_;
    bits_ = o.bits_;
    o.kind_ = Kind::Undefined;
  }
  return *this;
}

void Any::release() noexcept {
  switch (kind_) {
    case Kind::String:
      delete bits_.str;
      break;
    case Kind::Binary:
      delete bits_.bytes;
      break;
    case Kind::Array:
    case Kind::Object: {
      Container* top = bits_.box;
      if (!top) break;
      // When no child holds a container, deleting the top runs only one level of child
      // destructors.
      if (std::none_of(top->items.begin(), top->items.end(),
                       [](const Any& a) { return a.is_container() && a.bits_.box; })) {
        delete top;  // the common flat case
        break;
      }
      // Containers are taken out of their parents before the parents go, so no destructor
      // below recurses more than one level.
      std::vector<Container*> doomed{top};
      while (!doomed.empty()) {
        Container* c = doomed.back();
        doomed.pop_back();
        for (Any& child : c->items) {
          if (child.is_container() && child.bits_.box) {
            doomed.push_back(child.bits_.box);
            // Marking the child Undefined detaches it, so its destructor, run by delete c, frees
            // nothing below it. The detached container is deleted later from the list.
            child.kind_ = Kind::Undefined;
          }
        }
        delete c;
      }
      break;
    }
    default:
      break;
  }
  kind_ = Kind::Undefined;
}

namespace {

// Compares everything but the children; pushes the pairs of children still to compare.
bool shallow_equal(const Any& a, const Any& b,
                   std::vector<std::pair<const Any*, const Any*>>& todo) {
  // Kinds must match, so Number 1 and BigInt 1 are different.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::Undefined:
    case Any::Kind::Null:
      return true;
    case Any::Kind::Bool:
      return a.as_bool() == b.as_bool();
    case Any::Kind::Number:
      // Here NaN equals NaN, unlike in js_strict_equal, and 0 equals -0.
      return a.as_number() == b.as_number() ||
             (std::isnan(a.as_number()) && std::isnan(b.as_number()));
    case Any::Kind::BigInt:
      return a.as_bigint() == b.as_bigint();
    case Any::Kind::String:
      return a.as_string() == b.as_string();
    case Any::Kind::Binary:
      return a.as_bytes() == b.as_bytes();
    case Any::Kind::Array:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i)
        todo.emplace_back(&a.items()[i], &b.items()[i]);
      return true;
    case Any::Kind::Object: {
      // Objects compare as key sets regardless of order: with equal key counts, each key of a is
      // looked up in b and its value is queued for comparison.
      if (a.keys().size() != b.keys().size()) return false;
      for (size_t i = 0; i < a.keys().size(); ++i) {
        const Any* other = b.get(a.keys()[i]);
        if (!other) return false;
        todo.emplace_back(&a.items()[i], other);
      }
      return true;
    }
  }
  return false;
}

}  // namespace

bool Any::operator==(const Any& o) const {
  // Pairs still to compare are kept on an explicit stack, and the comparison stops at the first
  // mismatch.
  std::vector<std::pair<const Any*, const Any*>> todo{{this, &o}};
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    if (!shallow_equal(*a, *b, todo)) return false;
  }
  return true;
}

bool is_array_index_key(std::string_view key) {
  // Accepts canonical decimals below 4294967295, the range JavaScript treats as array indices. "0"
  // and "42" pass; "01", "-1", "" and "4294967295" do not. Allowing at most ten digits keeps v
  // well within uint64_t.
  if (key.empty() || key.size() > 10) return false;
  if (key.size() > 1 && key[0] == '0') return false;
  uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  return v < 4294967295ull;
}

// Returns key positions in JavaScript property order: index-like keys in ascending numeric order,
// then the rest in insertion order. For keys b, 10, 2, a this gives positions 2, 1, 0, 3, that is
// 2, 10, b, a.
std::vector<size_t> Any::js_key_order() const {
  const std::vector<std::string>& ks = keys();
  std::vector<size_t> idx, rest;
  for (size_t i = 0; i < ks.size(); ++i)
    (is_array_index_key(ks[i]) ? idx : rest).push_back(i);
  // For canonical decimals a shorter string is a smaller number, and strings of equal length
  // compare numerically as text.
  std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
    return ks[a].size() != ks[b].size() ? ks[a].size() < ks[b].size() : ks[a] < ks[b];
  });
  idx.insert(idx.end(), rest.begin(), rest.end());
  return idx;
}

// ---- binary form ----

namespace {

// A one-byte tag per value kind, written first by write_scalar or write_any and switched on by
// read_head. Any other byte fails decoding.
constexpr uint8_t kTagUndefined = 127, kTagNull = 126, kTagInt = 125, kTagF32 = 124, kTagF64 = 123,
                  kTagBigInt = 122, kTagFalse = 121, kTagTrue = 120, kTagString = 119,
                  kTagObject = 118, kTagArray = 117, kTagBytes = 116;

void write_number(Encoder& enc, double d) {
  // An integral value within ±2147483647 is written as a var int of its magnitude with a sign
  // flag; -0 also takes this path and keeps its sign, since signbit is set while the magnitude is
  // 0. Other values use four bytes when a float holds them exactly and eight otherwise, and NaN
  // always takes eight. For example, 0.5 is written as F32 and 0.1 as F64.
  if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) <= 2147483647.0) {
    enc.write_u8(kTagInt);
    enc.write_var_int(uint64_t(std::fabs(d)), std::signbit(d));
  } else if (std::isnan(d) || double(float(d)) != d) {
    enc.write_u8(kTagF64);
    enc.write_f64_be(d);
  } else {
    enc.write_u8(kTagF32);
    enc.write_f32_be(float(d));
  }
}

// One value without its children: a scalar whole, a container as its tag and entry count.
struct Head {
  Any scalar;
  bool container = false;
  bool object = false;
  uint64_t count = 0;
};

// Reads one tag and what follows it. Strings and byte arrays are charged to the decoder as they
// are built. For a container only the entry count is read, and read_any reads the entries. An
// unknown tag fails the decoder, and Undefined leaves scalar default-constructed.
Head read_head(Decoder& dec) {
  Head h;
  const uint8_t tag = dec.read_u8();
  if (!dec.ok()) return h;
  switch (tag) {
    case kTagUndefined:
      break;
    case kTagNull:
      h.scalar = Any::null();
      break;
    case kTagInt: {
      bool neg = false;
      uint64_t m = dec.read_var_int(&neg);
      double d = double(m);
      h.scalar = Any::number(neg ? -d : d);
      break;
    }
    case kTagF32:
      h.scalar = Any::number(double(dec.read_f32_be()));
      break;
    case kTagF64:
      h.scalar = Any::number(dec.read_f64_be());
      break;
    case kTagBigInt:
      h.scalar = Any::bigint(dec.read_i64_be());
      break;
    case kTagFalse:
      h.scalar = Any::boolean(false);
      break;
    case kTagTrue:
      h.scalar = Any::boolean(true);
      break;
    case kTagString: {
      std::string str = dec.read_var_string();
      dec.charge(heap_bytes(str) + boxed_bytes(Any::Kind::String));
      h.scalar = Any::string(std::move(str));
      break;
    }
    case kTagObject:
    case kTagArray:
      h.container = true;
      h.object = tag == kTagObject;
      h.count = dec.read_var_uint();
      break;
    case kTagBytes: {
      Bytes b = dec.read_var_bytes();
      dec.charge((b.empty() ? 0 : b.size() + 16) + boxed_bytes(Any::Kind::Binary));
      h.scalar = Any::bytes(std::move(b));
      break;
    }
    default:
      dec.fail("unknown value tag " + std::to_string(tag));
      break;
  }
  return h;
}

}  // namespace

Any read_any(Decoder& dec) {
  // Containers nest as deep as the bytes say, up to kMaxValueDepth: the reader keeps its own
  // stack of the open ones rather than recursing once per level.
  struct Open {
    bool object;
    uint64_t left;  // entries still to read
    std::vector<std::string> keys;
    std::vector<Any> items;
  };
  std::vector<Open> open;
  for (;;) {
    // Inside an object each entry is its key followed by its value, so the key is read before the
    // head.
    if (!open.empty() && open.back().object) {
      std::string key = dec.read_var_string();
      dec.charge(heap_bytes(key));
      open.back().keys.push_back(std::move(key));
    }
    Head h = read_head(dec);
    if (!dec.ok()) return Any();
    Any v;
    if (h.container) {
      // Every container counts, an empty one too.
      if (open.size() == kMaxValueDepth) {
        dec.fail(std::string(kValueTooDeep));
        return Any();
      }
      if (h.count > 0) {
        // Each entry takes at least a byte, so no more than the bytes left are reserved, and a
        // count that lies about them fails at the end of the data.
        const uint64_t n = std::min<uint64_t>(h.count, dec.remaining());
        // The charge comes before the reserve: per entry one Any slot, plus one string for
        // objects, plus a fixed overhead and one container box.
        if (!dec.charge(n * (sizeof(Any) + (h.object ? sizeof(std::string) : 0)) + 32 +
                        boxed_bytes(Any::Kind::Array)))
          return Any();
        Open o{h.object, h.count, {}, {}};
        if (h.object) o.keys.reserve(size_t(n));
        o.items.reserve(size_t(n));
        open.push_back(std::move(o));
        continue;
      }
      // An empty container is complete at once and never goes on the stack.
      v = h.object ? Any::object() : Any::array();
    } else {
      v = std::move(h.scalar);
    }
    // A whole value: it joins its container, and each container it completes joins its own.
    for (;;) {
      if (open.empty()) return v;
      Open& o = open.back();
      o.items.push_back(std::move(v));
      // left starts at count, which is above 0, so the container is complete when left reaches 0.
      // An enclosing container completed by it is handled by the next turn of this loop.
      if (--o.left > 0) break;
      // Keys were collected in order, so Any::object(keys, values) pairs them and resolves
      // duplicates to the last value at the first key's position.
      v = o.object ? Any::object(std::move(o.keys), std::move(o.items))
                   : Any::array(std::move(o.items));
      open.pop_back();
    }
  }
}

namespace {

// Everything but arrays and objects.
void write_scalar(Encoder& enc, const Any& v) {
  switch (v.kind()) {
    case Any::Kind::Array:
    case Any::Kind::Object:
      break;
    case Any::Kind::Undefined:
      enc.write_u8(kTagUndefined);
      break;
    case Any::Kind::Null:
      enc.write_u8(kTagNull);
      break;
    case Any::Kind::Bool:
      enc.write_u8(v.as_bool() ? kTagTrue : kTagFalse);
      break;
    case Any::Kind::Number:
      write_number(enc, v.as_number());
      break;
    case Any::Kind::BigInt:
      enc.write_u8(kTagBigInt);
      enc.write_i64_be(v.as_bigint());
      break;
    case Any::Kind::String:
      enc.write_u8(kTagString);
      enc.write_var_string(v.as_string());
      break;
    case Any::Kind::Binary:
      enc.write_u8(kTagBytes);
      enc.write_var_bytes(v.as_bytes());
      break;
  }
}

}  // namespace

// Writes an array or object as its tag and entry count, then each entry (for objects, the key
// string followed by the value). Objects follow js_key_order, so a decoded object holds its keys
// in that order.
void write_any(Encoder& enc, const Any& root) {
  // A stack of the open containers, as every walk over a value keeps.
  struct Frame {
    const Any* v;
    std::vector<size_t> order;  // objects: keys in enumeration order
    size_t pos = 0;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Any& v) {
    if (v.is_array()) {
      enc.write_u8(kTagArray);
      enc.write_var_uint(v.items().size());
      stack.push_back({&v, {}, 0});
    } else if (v.is_object()) {
      enc.write_u8(kTagObject);
      enc.write_var_uint(v.keys().size());
      stack.push_back({&v, v.js_key_order(), 0});
    } else {
      write_scalar(enc, v);
    }
  };
  enter(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t n = f.v->is_array() ? f.v->items().size() : f.order.size();
    if (f.pos == n) {
      stack.pop_back();
      continue;
    }
    const size_t i = f.v->is_array() ? f.pos : f.order[f.pos];
    ++f.pos;
    if (f.v->is_object()) enc.write_var_string(f.v->keys()[i]);
    enter(f.v->items()[i]);  // may grow the stack: `f` is not used after
  }
}

// ---- JSON text ----

std::string js_number_string(double d) {
  // Formats a number as JavaScript's Number toString does: to_chars gives the shortest round-trip
  // digits, which are then placed according to the decimal exponent n. For example, 123.45 gives
  // digits 12345 and n = 3, so 123.45; 1e21 gives digits 1 and n = 22, which is past 21, so 1e+21;
  // 0.000001 gives n = -5, so 0.000001.
  if (std::isnan(d)) return "NaN";
  if (d == 0) return "0";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  // A negative value formats its magnitude behind a minus sign; -0 has already returned "0".
  if (d < 0) {
    std::string out(1, '-');
    return out.append(js_number_string(-d));
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  size_t e = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e; ++i)
    if (sci[i] != '.') digits += sci[i];
  // digits holds the k significant digits without the point, and n is the position of the decimal
  // point relative to them.
  int exp10 = std::atoi(sci.c_str() + e + 1);
  int k = int(digits.size());
  int n = exp10 + 1;
  // Appends only: g++ 12 at -O3 warns falsely about `literal + std::string` chains.
  std::string out;
  // The four branches are: an integer padded with trailing zeros, a point inside the digits,
  // leading zeros after "0.", and exponent form for everything else.
  if (k <= n && n <= 21) {
    out.append(digits).append(size_t(n - k), '0');
  } else if (0 < n && n <= 21) {
    out.append(digits, 0, size_t(n)).append(1, '.').append(digits, size_t(n));
  } else if (-6 < n && n <= 0) {
    out.append("0.").append(size_t(-n), '0').append(digits);
  } else {
    out.append(digits, 0, 1);
    if (k > 1) out.append(1, '.').append(digits, 1);
    out.append(1, 'e').append(1, n - 1 >= 0 ? '+' : '-').append(std::to_string(std::abs(n - 1)));
  }
  return out;
}

namespace {

void json_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  out += '"';
}

// Everything but arrays and objects.
void json_scalar(std::string& out, const Any& v, bool in_array) {
  switch (v.kind()) {
    case Any::Kind::Array:
    case Any::Kind::Object:
      break;
    case Any::Kind::Undefined:
      // Undefined is written as null inside an array. As an object member, json_value skips it
      // before it gets here.
      out += in_array ? "null" : "undefined";
      break;
    case Any::Kind::Null:
      out += "null";
      break;
    case Any::Kind::Bool:
      out += v.as_bool() ? "true" : "false";
      break;
    case Any::Kind::Number:
      // NaN and infinities become null, so js_number_string's NaN and Infinity spellings never
      // reach JSON output.
      out += std::isfinite(v.as_number()) ? js_number_string(v.as_number()) : "null";
      break;
    case Any::Kind::BigInt:
      out += std::to_string(v.as_bigint());
      break;
    case Any::Kind::String:
      json_string(out, v.as_string());
      break;
    case Any::Kind::Binary: {
      // A typed array serialises as an object keyed by index.
      out += '{';
      for (size_t i = 0; i < v.as_bytes().size(); ++i) {
        if (i) out += ',';
        out.append(1, '"')
            .append(std::to_string(i))
            .append("\":")
            .append(std::to_string(v.as_bytes()[i]));
      }
      out += '}';
      break;
    }
  }
}

// Values can nest as deep as the document they were read from: the walk keeps its own stack of
// the open arrays and objects.
void json_value(std::string& out, const Any& root, bool in_array) {
  struct Frame {
    const Any* v;
    std::vector<size_t> order;  // objects: keys in enumeration order
    size_t pos = 0;
    bool first = true;
  };
  std::vector<Frame> stack;
  auto enter = [&](const Any& v, bool array_item) {
    if (v.is_array()) {
      out += '[';
      stack.push_back({&v, {}, 0, true});
    } else if (v.is_object()) {
      out += '{';
      stack.push_back({&v, v.js_key_order(), 0, true});
    } else {
      json_scalar(out, v, array_item);
    }
  };
  enter(root, in_array);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.v->is_array()) {
      if (f.pos == f.v->items().size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.pos) out += ',';
      enter(f.v->items()[f.pos++], true);  // may grow the stack: `f` is not used after
      continue;
    }
    // A member whose value is Undefined is skipped entirely, key included. Because skipped members
    // leave gaps in pos, first tracks whether a comma is due.
    while (f.pos < f.order.size() && f.v->items()[f.order[f.pos]].is_undefined())
      ++f.pos;
    if (f.pos == f.order.size()) {
      out += '}';
      stack.pop_back();
      continue;
    }
    const size_t i = f.order[f.pos++];
    if (!f.first) out += ',';
    f.first = false;
    json_string(out, f.v->keys()[i]);
    out += ':';
    enter(f.v->items()[i], false);
  }
}

// Parses JSON text into an Any, reading s_ with the cursor i_. The first error is kept in err_ and
// moves i_ to the end, so every loop stops; parse() then turns it into a Status. With a budget,
// each string, key, container and list growth is charged before it is made, and an exhausted
// budget fails the parse with kOverBudget.
class JsonParser {
 public:
  JsonParser(std::string_view s, MemoryBudget* budget) : s_(s), budget_(budget) {}

  Result<Any> parse() {
    Any v = value();
    ws();
    if (err_.empty() && i_ != s_.size()) err_ = "trailing characters";
    // Valid JSON nested past the limit, or too large for the budget, is refused as such, never
    // as invalid.
    if (err_ == kJsonTooDeep || err_ == kOverBudget) return Status::error(err_);
    if (!err_.empty()) return Status::error("invalid JSON: " + err_);
    return v;
  }

 private:
  void ws() {
    // Skips only the four whitespace characters JSON allows.
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool lit(std::string_view w) {
    if (s_.substr(i_, w.size()) == w) {
      i_ += w.size();
      return true;
    }
    return false;
  }
  Any fail(std::string_view m) {
    // Only the first message is kept, and moving i_ to the end stops every scan.
    if (err_.empty()) err_ = m;
    i_ = s_.size();
    return Any();
  }
  bool charge(uint64_t bytes) {
    if (!budget_ || budget_->charge(bytes)) return true;
    fail(kOverBudget);
    return false;
  }
  // Charges the growth a push onto `v` is about to cause (lists double when full), with the
  // allocator's own header.
  template <class T>
  bool charge_push(const std::vector<T>& v) {
    if (!budget_ || v.size() < v.capacity()) return true;
    // For example, a full list of capacity 4 charges 4 * sizeof(T) + 16 for its doubling, and an
    // empty list charges one element plus 16.
    return charge((v.capacity() == 0 ? 1 : v.capacity()) * sizeof(T) + 16);
  }
  // Encodes a code point as 1 to 4 UTF-8 bytes. Coming from string(), cp is at most 0x10FFFF and
  // never a surrogate.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t* out) {
    // Advances i_ over four hex digits. On failure i_ may already have moved, and the caller
    // either resets it or reports the error.
    if (i_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    *out = v;
    return true;
  }
  bool string(std::string* out) {
    ++i_;  // opening quote
    while (i_ < s_.size()) {
      unsigned char c = uint8_t(s_[i_]);
      if (c == '"') {
        ++i_;
        return true;
      }
      // Raw control characters are not allowed inside a string; they must be escaped.
      if (c < 0x20) return false;
      if (c != '\\') {
        *out += char(c);
        ++i_;
        continue;
      }
      if (++i_ >= s_.size()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            uint32_t lo = 0;
            if (hex4(&lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              i_ = save;
            }
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
          put_utf8(*out, cp);
          break;
        }
        default:
          return false;
      }
    }
    // The text ended before the closing quote.
    return false;
  }
  // A scalar: string, literal or number.
  Any scalar() {
    // value() has already checked that i_ < s_.size() before calling.
    const char c = s_[i_];
    if (c == '"') {
      std::string str;
      if (!string(&str)) return fail("bad string");
      if (!charge(heap_bytes(str) + boxed_bytes(Any::Kind::String))) return Any();
      return Any::string(std::move(str));
    }
    if (lit("true")) return Any::boolean(true);
    if (lit("false")) return Any::boolean(false);
    if (lit("null")) return Any::null();
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t start = i_;
      if (s_[i_] == '-') ++i_;
      auto digits = [&] {
        size_t b = i_;
        while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9')
          ++i_;
        return i_ - b;
      };
      size_t int_start = i_;
      if (digits() == 0) return fail("bad number");
      // A leading zero may not be followed by more digits: 0 and 0.5 pass, 01 fails.
      if (s_[int_start] == '0' && i_ - int_start > 1) return fail("bad number");
      if (i_ < s_.size() && s_[i_] == '.') {
        ++i_;
        if (digits() == 0) return fail("bad number");
      }
      if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
        ++i_;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
        if (digits() == 0) return fail("bad number");
      }
      double d = 0;
      // from_chars gets exactly the span that the grammar checks above accepted.
      auto r = std::from_chars(s_.data() + start, s_.data() + i_, d);
      if (r.ec == std::errc::result_out_of_range) {
        // Overflow becomes infinity and underflow zero, as the language's parser does.
        d = std::strtod(std::string(s_.substr(start, i_ - start)).c_str(), nullptr);
      } else if (r.ec != std::errc()) {
        return fail("bad number");
      }
      return Any::number(d);
    }
    return fail("unexpected character");
  }

  // A key and its colon, the object's opening brace or comma already read.
  bool key(std::vector<std::string>* keys) {
    ws();
    std::string k;
    if (i_ >= s_.size() || s_[i_] != '"' || !string(&k)) {
      fail("bad object key");
      return false;
    }
    // Both the list growth and the key's bytes are charged before the push.
    if (!charge_push(*keys) || !charge(heap_bytes(k))) return false;
    keys->push_back(std::move(k));
    ws();
    if (i_ >= s_.size() || s_[i_++] != ':') {
      fail("expected ':'");
      return false;
    }
    return true;
  }

  // Containers nest as deep as the text says, up to kMaxValueDepth: the parse keeps its own
  // stack of the open ones rather than recursing once per level. An object's entries are
  // gathered in lists and made one object when it closes, so a wide object costs n log n, not a
  // lookup of every key among those before it.
  Any value() {
    struct Open {
      bool object;
      std::vector<std::string> keys;  // an object's keys so far (one per value)
      std::vector<Any> items;
    };
    std::vector<Open> open;
    if (!charge(sizeof(Any))) return Any();  // the value itself
    for (;;) {
      ws();
      if (i_ >= s_.size()) return fail("unexpected end");
      const char c = s_[i_];
      Any v;
      if (c == '{' || c == '[') {
        // Every container counts, an empty one too.
        if (open.size() == kMaxValueDepth) {
          fail(kJsonTooDeep);
          return Any();
        }
        ++i_;
        ws();
        const char close = c == '{' ? '}' : ']';
        // An empty container closes at once and never joins open.
        if (i_ < s_.size() && s_[i_] == close) {
          ++i_;
          v = c == '{' ? Any::object() : Any::array();
        } else {
          // A non-empty container is charged one container box here; its lists are charged as they
          // grow, through charge_push.
          if (!charge(boxed_bytes(Any::Kind::Array))) return Any();
          open.push_back({c == '{', {}, {}});
          // An object's first key is read right after its brace, so keys holds one more entry than
          // items until that key's value arrives.
          if (open.back().object && !key(&open.back().keys)) return Any();
          continue;
        }
      } else {
        v = scalar();
        if (!err_.empty()) return Any();
      }
      // A whole value: it joins its container, and each container it completes joins its own.
      for (;;) {
        if (open.empty()) return v;
        Open& o = open.back();
        if (!charge_push(o.items)) return Any();
        o.items.push_back(std::move(v));
        ws();
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          // After a comma an object expects its next key, so a trailing comma before } fails there
          // as a bad object key.
          if (o.object && !key(&o.keys)) return Any();
          break;
        }
        if (i_ < s_.size() && s_[i_] == (o.object ? '}' : ']')) {
          ++i_;
          // Duplicate keys are resolved by Any::object(keys, values): the last value wins, at the
          // first key's position.
          v = o.object ? Any::object(std::move(o.keys), std::move(o.items))
                       : Any::array(std::move(o.items));
          open.pop_back();
          continue;
        }
        return fail(o.object ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  std::string_view s_;
  MemoryBudget* budget_;
  size_t i_ = 0;
  std::string err_;
};

bool is_primitive(const Any& a) {
  // Binary counts as non-primitive, along with arrays and objects.
  return !a.is_object() && !a.is_array() && a.kind() != Any::Kind::Binary;
}

}  // namespace

std::string to_json(const Any& v) {
  std::string out;
  json_value(out, v, false);
  return out;
}

Result<Any> parse_json(std::string_view text, MemoryBudget* budget) {
  // UTF-8 is validated over the whole text first, so the parser copies string bytes without
  // checking them again.
  if (!valid_utf8(text)) return Status::error("invalid JSON: bad UTF-8");
  return JsonParser(text, budget).parse();
}

bool js_strict_equal(const Any& a, const Any& b) {
  // Works like JavaScript ===: only primitives can compare equal. Numbers use ==, so NaN differs
  // from NaN and 0 equals -0.
  if (!is_primitive(a) || !is_primitive(b)) return false;
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Any::Kind::Number) return a.as_number() == b.as_number();
  return a == b;
}

bool attr_values_equal(const Any& a, const Any& b) {
  if (js_strict_equal(a, b)) return true;
  // Compares one level down only: objects by key set and arrays by position, with each member
  // compared through js_strict_equal. Any nested array or object therefore makes the two values
  // unequal.
  if (a.is_object() && b.is_object()) {
    if (a.keys().size() != b.keys().size()) return false;
    for (size_t i = 0; i < a.keys().size(); ++i) {
      const Any* o = b.get(a.keys()[i]);
      if (!o || !js_strict_equal(a.items()[i], *o)) return false;
    }
    return true;
  }
  if (a.is_array() && b.is_array()) {
    if (a.items().size() != b.items().size()) return false;
    for (size_t i = 0; i < a.items().size(); ++i)
      if (!js_strict_equal(a.items()[i], b.items()[i])) return false;
    return true;
  }
  return false;
}

}  // namespace vantrel::crdt
