// The invariants of applying a remote update, shared by the apply fuzzer and its regression
// tests: a seeded document (formatted text, a map with a nested map, an array and an XML
// fragment, edited by two clients with deletions) receives the update, then
//   refused:  the document encodes byte-for-byte as before;
//   accepted: lengths match the items they count, the full state re-encoded and applied to a fresh
//   document
//             gives the same contents, and applying the same update again changes nothing.
// Test-only; not thread-safe (each call builds its own documents).
#pragma once

#include <string>
#include <vector>

#include "platform/crdt/any.h"
#include "platform/crdt/doc.h"
#include "platform/crdt/lib0.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt::testing {

namespace apply_detail {

inline Attrs attr(const char* key, Any value) {
  return {{key, std::move(value)}};
}

// Client 1 writes most of the state; client 2 edits concurrently and the edits are exchanged.
// Returns false when a seeding edit fails (a fault of its own).
inline bool build(Doc& doc) {
  bool good = true;
  auto ok = [&](const Status& s) { good = good && s.ok(); };
  Doc other(DocOptions{.client_id = 2, .gc = doc.gc_enabled()});
  {
    Transaction t(doc);
    Text text = doc.get_text("t");
    ok(text.insert(t, 0, "hello world"));
    ok(text.format(t, 0, 5, attr("bold", Any::boolean(true))));
    ok(text.insert_embed(t, 6, Any::object({{"image", Any::string("x.png")}})));
    ok(text.insert(t, text.length(), "\xF0\x9F\x8C\x8D!"));
  }
  {
    Transaction t(doc);
    ok(doc.get_text("t").remove_range(t, 2, 2));
    Map m = doc.get_map("m");
    m.set(t, "k", Any::string("v"));
    m.set(t, "n", Any::number(42));
    Map sub(m.set_type(t, "sub", TypeKind::Map));
    sub.set(t, "q", Any::array({Any::number(1), Any::string("w")}));
    Array a = doc.get_array("a");
    ok(a.insert(t, 0, {Any::number(1), Any::string("x"), Any::boolean(true)}));
    XmlFragment x = doc.get_xml_fragment("x");
    XmlElement p = x.push_element(t, "p");
    p.set_attribute(t, "align", Any::string("center"));
    XmlText xt = p.push_text(t);
    ok(xt.insert(t, 0, "hi there"));
    ok(xt.format(t, 0, 2, attr("b", Any::object())));
  }
  ok(other.apply_update(doc.encode_state_as_update()));
  {
    Transaction t(other);
    ok(other.get_text("t").insert(t, 3, "Q", attr("italic", Any::boolean(true))));
    other.get_map("m").set(t, "k", Any::string("from2"));
    ok(other.get_array("a").remove_range(t, 1, 1));
    other.get_xml_fragment("x").push_text(t);
  }
  {
    Transaction t(doc);
    doc.get_map("m").remove(t, "n");
    ok(doc.get_text("t").format(t, 1, 6, attr("bold", Any::null())));
  }
  ok(doc.apply_update(other.encode_state_as_update(doc.state_vector())));
  return good;
}

inline std::string delta_string(const Text& text) {
  std::string s;
  for (const DeltaOp& op : text.delta()) {
    s += std::to_string(int(op.kind));
    s += '|';
    s += op.kind == DeltaOp::Kind::Text    ? op.text
         : op.kind == DeltaOp::Kind::Embed ? to_json(op.embed)
                                           : std::to_string(int(op.type->kind));
    for (const auto& [k, v] : op.attributes)
      s += '|' + k + '=' + to_json(v);
    s += '\n';
  }
  return s;
}

// Whether every type under `root` (nested ones too) has the length its live items add up to.
inline bool lengths_hold(const Doc& doc, Type* root) {
  std::vector<Type*> todo{root};
  while (!todo.empty()) {
    Type* t = todo.back();
    todo.pop_back();
    uint64_t sum = 0;
    auto visit = [&](Item* n) {
      if (n->is_item() && n->content.kind == ContentKind::Type && n->content.type)
        todo.push_back(n->content.type);
    };
    for (Item* n = t->start; n; n = n->right) {
      sum += doc.index_len(*n);
      visit(n);
    }
    for (const auto& [key, n] : t->map)
      visit(n);
    if (sum != t->length) return false;
  }
  return true;
}

// The contents of the seeded roots; *broken names a type whose length disagrees with its items.
inline std::string view(Doc& doc, std::string* broken) {
  Text text = doc.get_text("t");
  Array a = doc.get_array("a");
  XmlFragment x = doc.get_xml_fragment("x");
  Map m = doc.get_map("m");
  for (const SharedType& root : {SharedType(text), SharedType(a), SharedType(x), SharedType(m)})
    if (!lengths_hold(doc, root.raw()) && broken->empty())
      *broken = "a length disagrees with the items it counts";
  std::string s = text.to_string() + "\n" + delta_string(text);
  s += to_json(m.to_json()) + "\n";
  s += to_json(a.to_json()) + "\n";
  s += x.to_xml_string() + "\n";
  for (const auto& [client, clock] : doc.state_vector())
    s += std::to_string(client) + ':' + std::to_string(clock) + ' ';
  s += doc.has_pending() ? "pending" : "";
  return s;
}

}  // namespace apply_detail

// Empty when every invariant holds, else what broke.
inline std::string check_apply(ByteView update, bool gc) {
  using namespace apply_detail;
  Doc doc(DocOptions{.client_id = 1, .gc = gc});
  if (!build(doc)) return "seeding the document failed";
  const Bytes before = doc.encode_state_as_update();
  const uint64_t started = doc.work_done();
  const Status st = doc.apply_update(update);
  const uint64_t steps = doc.work_done() - started;
  if (!st.ok()) {
    if (st.message().empty()) return "refused without a message";
    if (doc.encode_state_as_update() != before) return "a refused update changed the document";
    return {};
  }
  std::string broken;
  const std::string seen = view(doc, &broken);
  Doc fresh(DocOptions{.client_id = 7, .gc = gc});
  if (!fresh.apply_update(doc.encode_state_as_update()).ok())
    return "the document's own full state is refused";
  if (view(fresh, &broken) != seen) return "the re-encoded state gives other contents";
  if (!doc.apply_update(update).ok()) return "the same update is refused the second time";
  if (view(doc, &broken) != seen) return "applying the same update again changed the contents";
  // The same update under a budget it runs out of halfway: refused with the document as it was
  // (which then takes the update whole), or taken with what it released put back.
  if (steps > 1) {
    Doc half(DocOptions{.client_id = 1, .gc = gc});
    if (!build(half)) return "seeding the document failed";
    const std::string view_before = view(half, &broken);
    WorkBudget work(steps / 2);
    Status stopped;
    {
      const Doc::WorkScope scope(half, work);
      stopped = half.apply_update(decode_update(update).value());
    }
    if (stopped.ok()) {
      (void)view(half, &broken);
    } else {
      if (half.encode_state_as_update() != before)
        return "an update stopped by its budget changed the document";
      if (view(half, &broken) != view_before)
        return "an update stopped by its budget changed the contents";
      if (!half.apply_update(update).ok())
        return "an update stopped by its budget is refused after";
      if (view(half, &broken) != seen)
        return "an update stopped by its budget gives other contents";
    }
  }
  return broken;
}

}  // namespace vantrel::crdt::testing
