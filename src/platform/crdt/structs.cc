#include "platform/crdt/structs.h"

#include <algorithm>

namespace vantrel::crdt {

uint64_t Content::length() const {
  switch (kind) {
    case ContentKind::Deleted:
      return deleted_len;
    case ContentKind::String:
      return utf16_len;
    case ContentKind::Json:
    case ContentKind::Any:
      return values.size();
    default:
      return 1;
  }
}

namespace {

// The text after the four-byte character at byte `b`, behind a U+FFFD for its low surrogate.
SharedText replaced_tail(const SharedText& s, size_t b) {
  SharedText t(kReplacementChar);
  t.append(s.view().substr(b + 4));
  return t;
}

// The text from UTF-16 unit `offset` on; a lone low surrogate at the front becomes U+FFFD.
SharedText string_tail(const SharedText& s, uint64_t offset) {
  bool inside = false;
  size_t b = utf8_offset_of_unit(s, offset, &inside);
  return inside ? replaced_tail(s, b) : s.tail(b);
}

}  // namespace

Content Content::split(uint64_t offset) {
  Content right;
  right.kind = kind;
  switch (kind) {
    case ContentKind::Deleted:
      right.deleted_len = deleted_len - offset;
      deleted_len = offset;
      break;
    case ContentKind::Json:
    case ContentKind::Any: {
      // Both halves exactly as large as they are: the left keeps no room for the right's values.
      const auto cut = values.begin() + long(offset);
      right.values.assign(std::make_move_iterator(cut), std::make_move_iterator(values.end()));
      std::vector<Any>(std::make_move_iterator(values.begin()), std::make_move_iterator(cut))
          .swap(values);
      break;
    }
    case ContentKind::String: {
      bool inside = false;
      size_t b = utf8_offset_of_unit(str, offset, &inside);
      if (inside) {
        right.str = replaced_tail(str, b);
        SharedText left(str.view().substr(0, b));
        left.append(kReplacementChar);
        str = std::move(left);
      } else {
        right.str = str.tail(b);
        str.truncate(b);
      }
      right.utf16_len = utf16_len - offset;
      utf16_len = offset;
      break;
    }
    default:
      break;  // content of length 1 is never split
  }
  return right;
}

void Content::drop_front(uint64_t offset) {
  Content rest = split(offset);
  // A piece of the whole text would keep the dropped bytes alive, uncounted, behind a struct
  // that counts its own bytes only (one waiting for a missing item is charged by them).
  if (rest.kind == ContentKind::String) rest.str = SharedText(rest.str.view());
  *this = std::move(rest);
}

void Content::append(Content&& right) {
  switch (kind) {
    case ContentKind::Deleted:
      deleted_len += right.deleted_len;
      break;
    case ContentKind::Json:
    case ContentKind::Any:
      for (auto& v : right.values)
        values.push_back(std::move(v));
      break;
    case ContentKind::String:
      str.append(right.str);
      utf16_len += right.utf16_len;
      break;
    default:
      break;
  }
}

void Content::write(Encoder& enc, uint64_t offset) const {
  switch (kind) {
    case ContentKind::Deleted:
      enc.write_var_uint(deleted_len - offset);
      break;
    case ContentKind::Json:
      enc.write_var_uint(values.size() - offset);
      for (size_t i = offset; i < values.size(); ++i)
        enc.write_var_string(values[i].as_string());
      break;
    case ContentKind::Binary:
      enc.write_var_bytes(values[0].as_bytes());
      break;
    case ContentKind::String:
      enc.write_var_string(offset == 0 ? str.view() : string_tail(str, offset).view());
      break;
    case ContentKind::Embed:
      enc.write_var_string(*json);
      break;
    case ContentKind::Format:
      enc.write_var_string(str);
      enc.write_var_string(*json);
      break;
    case ContentKind::Type:
      enc.write_var_uint(uint8_t(type_kind));
      if (type_kind == TypeKind::XmlElement || type_kind == TypeKind::XmlHook)
        enc.write_var_string(str);
      break;
    case ContentKind::Any:
      enc.write_var_uint(values.size() - offset);
      for (size_t i = offset; i < values.size(); ++i)
        write_any(enc, values[i]);
      break;
    case ContentKind::Doc:
      enc.write_var_string(str);
      write_any(enc, values.empty() ? Any::object() : values[0]);
      break;
  }
}

namespace {

// Why the JSON text of `what` was refused: invalid, valid but nested past the limit, or too large
// for the memory budget.
std::string json_refusal(std::string_view what, const Status& s) {
  if (s.message() == kOverBudget) return std::string(kOverBudget);
  if (s.message() == kJsonTooDeep) return std::string(what) + " " + std::string(kJsonTooDeep);
  return what == "content" ? "invalid JSON content" : "invalid JSON in " + std::string(what);
}

// The memory `n` entries of a list take, reserved up front: each entry takes at least a byte on
// the wire, so never more than the bytes left (a count that lies fails at the end of the data).
template <class T>
bool reserve_charged(Decoder& dec, std::vector<T>& v, uint64_t n) {
  n = std::min<uint64_t>(n, dec.remaining());
  if (!dec.charge(n * sizeof(T) + 16)) return false;
  v.reserve(size_t(n));
  return true;
}

}  // namespace

bool Content::read(Decoder& dec, uint8_t ref, Content* out) {
  out->kind = ContentKind(ref);
  switch (ContentKind(ref)) {
    case ContentKind::Deleted:
      out->deleted_len = dec.read_var_uint();
      break;
    case ContentKind::Json: {
      uint64_t n = dec.read_var_uint();
      if (!reserve_charged(dec, out->values, n)) break;
      for (uint64_t i = 0; i < n && dec.ok(); ++i) {
        std::string s = dec.read_var_string();
        if (!dec.charge(heap_bytes(s) + boxed_bytes(Any::Kind::String))) break;
        if (s != "undefined") {
          // Parsed only to check it: what the value took is given back once it is gone.
          const uint64_t before = dec.budget().left();
          auto v = parse_json(s, &dec.budget());
          if (!v.ok()) {
            dec.fail(json_refusal("content", v.status()));
            break;
          }
          dec.budget().refund(before - dec.budget().left());
        }
        out->values.push_back(Any::string(std::move(s)));
      }
      break;
    }
    case ContentKind::Binary: {
      Bytes b = dec.read_var_bytes();
      if (!dec.charge(b.size() + 16 + boxed_bytes(Any::Kind::Binary) + sizeof(Any) + 16)) break;
      out->values.push_back(Any::bytes(std::move(b)));
      break;
    }
    case ContentKind::String:
      out->str = dec.read_var_string_view();
      dec.charge(heap_bytes(out->str));
      out->utf16_len = utf16_length(out->str);
      break;
    case ContentKind::Embed:
    case ContentKind::Format: {
      if (ref == uint8_t(ContentKind::Format)) out->str = dec.read_var_string_view();
      out->json = dec.read_var_string();
      if (!dec.charge(heap_bytes(out->str) + out->json.memory() + sizeof(Any))) break;
      auto v = parse_json(*out->json, &dec.budget());
      if (!v.ok()) {
        dec.fail(json_refusal(ref == uint8_t(ContentKind::Format) ? "format value" : "embed",
                              v.status()));
        break;
      }
      out->values.push_back(std::move(v).value());
      break;
    }
    case ContentKind::Type: {
      uint64_t k = dec.read_var_uint();
      if (!dec.ok()) break;
      if (k > 6) {
        dec.fail("unknown type ref " + std::to_string(k));
        break;
      }
      out->type_kind = TypeKind(k);
      if (out->type_kind == TypeKind::XmlElement || out->type_kind == TypeKind::XmlHook)
        out->str = dec.read_var_string_view();
      // The type the item makes is made once something is put into it (and charged with that).
      dec.charge(heap_bytes(out->str));
      break;
    }
    case ContentKind::Any: {
      uint64_t n = dec.read_var_uint();
      if (!reserve_charged(dec, out->values, n)) break;
      for (uint64_t i = 0; i < n && dec.ok(); ++i)
        out->values.push_back(read_any(dec));
      break;
    }
    case ContentKind::Doc:
      out->str = dec.read_var_string_view();
      if (!dec.charge(heap_bytes(out->str) + sizeof(Any))) break;
      out->values.push_back(read_any(dec));
      break;
    default:
      dec.fail("unknown content ref " + std::to_string(ref));
      break;
  }
  return dec.ok();
}

Any Content::value_at(size_t i) const {
  switch (kind) {
    case ContentKind::Any:
      return values[i];
    case ContentKind::Json: {
      if (values[i].as_string() == "undefined") return Any();
      auto v = parse_json(values[i].as_string());
      return v.ok() ? v.value() : Any();
    }
    case ContentKind::Binary:
    case ContentKind::Embed:
      return values.empty() ? Any() : values[0];
    case ContentKind::String:
      return Any::string(str.string());
    default:
      return Any();
  }
}

uint64_t Content::memory() const {
  auto values_memory = [&] {
    uint64_t n = values.empty() ? 0 : values.capacity() * sizeof(Any) + 16;
    for (const Any& v : values)
      n += heap_memory(v);
    return n;
  };
  switch (kind) {
    case ContentKind::String:
      return heap_bytes(str);
    case ContentKind::Type:
      return heap_bytes(str) + (type ? sizeof(Type) + 16 : 0);
    case ContentKind::Json:
    case ContentKind::Binary:
    case ContentKind::Embed:
    case ContentKind::Format:
    case ContentKind::Any:
    case ContentKind::Doc:
      return heap_bytes(str) + json.memory() + values_memory();
    default:
      return 0;
  }
}

size_t find_struct_index(const ClientStructs& structs, uint64_t clock) {
  const size_t n = structs.size();
  if (n == 0 || clock < structs.front()->id.clock) return kNoIndex;
  const Item& last = *structs.back();
  if (clock >= last.id.clock + last.len) return kNoIndex;
  // A client's structs follow each other's clocks, mostly a few clocks each: the place in
  // proportion to the clock is the one or near it. From there the search widens its steps up to
  // 1,023 places away (lists of random lengths put the guess a few hundred places off); a clock
  // not bracketed by then (a few long structs threw the guess far off) is searched for over the
  // whole list, whose first probes are the same for every lookup and stay in cache: at most ten
  // probes more than a plain search.
  const uint64_t from = structs.front()->id.clock;
  const double span = double(last.id.clock + last.len - from);
  const size_t guess =
      std::min(n - 1, static_cast<size_t>(double(clock - from) / span * double(n)));
  constexpr size_t kWidestStep = 512;
  // structs[lo - 1] starts at or before the clock, structs[hi] (when there) after it.
  size_t lo = 0, hi = n;
  if (structs[guess]->id.clock <= clock) {
    if (clock < structs[guess]->id.clock + structs[guess]->len) return guess;
    for (size_t a = guess, step = 1; step <= kWidestStep; step *= 2) {
      if (a + step >= n || structs[a + step]->id.clock > clock) {
        lo = a + 1;
        hi = std::min(n, a + step);
        break;
      }
      a += step;
    }
  } else {
    for (size_t b = guess, step = 1; step <= kWidestStep; step *= 2) {
      if (b < step || structs[b - step]->id.clock <= clock) {
        lo = b < step ? 0 : b - step + 1;
        hi = b;
        break;
      }
      b -= step;
    }
  }
  auto it = std::upper_bound(
      structs.begin() + std::ptrdiff_t(lo), structs.begin() + std::ptrdiff_t(hi), clock,
      [](uint64_t c, const std::unique_ptr<Item>& s) { return c < s->id.clock; });
  --it;
  if (clock >= (*it)->id.clock + (*it)->len) return kNoIndex;
  return size_t(it - structs.begin());
}

}  // namespace vantrel::crdt
