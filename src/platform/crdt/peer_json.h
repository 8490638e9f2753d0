// Test helper: a document's values and text delta as the yjs peer prints them (JSON), for
// comparing the two.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "platform/crdt/types.h"

namespace vantrel::crdt::testing {

using json = nlohmann::ordered_json;

// Converts an Any to JSON by recursing into arrays and objects, so nested values come out as
// nested JSON.
inline json any_json(const Any& a) {
  switch (a.kind()) {
    case Any::Kind::Null:
      return nullptr;
    case Any::Kind::Bool:
      return a.as_bool();
    case Any::Kind::Number:
      return a.as_number();
    case Any::Kind::String:
      return a.as_string();
    case Any::Kind::Array: {
      json arr = json::array();
      for (const Any& i : a.items())
        arr.push_back(any_json(i));
      return arr;
    }
    case Any::Kind::Object: {
      json obj = json::object();
      // Objects hold keys and items as parallel sequences, so key i pairs with item i;
      // ordered_json keeps them in that order.
      for (size_t i = 0; i < a.keys().size(); ++i)
        obj[a.keys()[i]] = any_json(a.items()[i]);
      return obj;
    }
    // Any other kind is written as null.
    default:
      return nullptr;
  }
}

inline json attrs_json(const Attrs& attrs) {
  json o = json::object();
  for (const auto& [k, v] : attrs)
    o[k] = any_json(v);
  return o;
}

inline json delta_json(const std::vector<DeltaOp>& ops) {
  json out = json::array();
  for (const DeltaOp& op : ops) {
    json j;
    // Text ops insert their string, and any other op inserts its embed converted by any_json.
    j["insert"] = op.kind == DeltaOp::Kind::Text ? json(op.text) : any_json(op.embed);
    // The attributes key is left out when an op has none.
    if (!op.attributes.empty()) j["attributes"] = attrs_json(op.attributes);
    out.push_back(j);
  }
  return out;
}

}  // namespace vantrel::crdt::testing
