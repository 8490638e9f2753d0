// Every byte-exact case made with the reference peer: decode, integrate into a fresh document,
// re-encode, and compare bytes, state vectors, decoded structs and read-back values.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/crdt/doc.h"
#include "platform/crdt/sync.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"
#include "platform/crdt/update.h"

namespace vantrel::crdt {
namespace {

using nlohmann::json;
using testing::hex;
using testing::unhex;

// Parses the vectors file on the first call only; the function-local static keeps that one parse
// for every later call and every test. A missing or malformed file makes the parse throw.
const json& all_vectors() {
  static const json v = [] {
    std::ifstream in(testing::testdata_path("yjs-vectors.json"));
    return json::parse(in);
  }();
  return v;
}

// Maps an Any onto the JSON form the vectors record. JSON has no undefined, so it becomes
// {"undefined": true}, and binary becomes hex under "bytes_hex". Arrays and objects recurse, and
// an object pairs keys()[i] with items()[i].
json any_json(const Any& a) {
  switch (a.kind()) {
    case Any::Kind::Undefined:
      return json{{"undefined", true}};
    case Any::Kind::Null:
      return nullptr;
    case Any::Kind::Bool:
      return a.as_bool();
    case Any::Kind::Number:
      return a.as_number();
    case Any::Kind::BigInt:
      return a.as_bigint();
    case Any::Kind::String:
      return a.as_string();
    case Any::Kind::Binary:
      return json{{"bytes_hex", hex(a.as_bytes())}};
    case Any::Kind::Array: {
      json arr = json::array();
      for (const Any& i : a.items())
        arr.push_back(any_json(i));
      return arr;
    }
    case Any::Kind::Object: {
      json obj = json::object();
      for (size_t i = 0; i < a.keys().size(); ++i)
        obj[a.keys()[i]] = any_json(a.items()[i]);
      return obj;
    }
  }
  // Reached only if the kind is none of the enumerators above.
  return nullptr;
}

json id_json(const std::optional<ID>& id) {
  return id ? json::array({id->client, id->clock}) : json(nullptr);
}

// Builds the fields the vectors record for one struct. GC and Skip stop after id and length, since
// they carry no origins, parent or content.
json struct_json(const Item& it) {
  json s;
  s["kind"] = it.kind == StructKind::GC ? "GC" : it.kind == StructKind::Skip ? "Skip" : "Item";
  s["id"] = json::array({it.id.client, it.id.clock});
  s["length"] = it.len;
  if (it.kind != StructKind::Item) return s;
  s["origin"] = id_json(it.origin);
  s["right_origin"] = id_json(it.right_origin);
  // The parent as it was written on the wire: a root name, an item id, or null when the struct
  // wrote neither.
  if (it.wire_parent == Item::WireParent::Root)
    s["parent"] = json{{"root", *it.wire_parent_name}};
  else if (it.wire_parent == Item::WireParent::Id)
    s["parent"] = json{{"id", {it.wire_parent_id.client, it.wire_parent_id.clock}}};
  else
    s["parent"] = nullptr;
  s["parent_sub"] = it.parent_sub ? json(*it.parent_sub) : json(nullptr);
  const Content& c = it.content;
  json cj;
  // The content kind's numeric value, compared with the vector's ref number.
  cj["ref"] = int(c.kind);
  switch (c.kind) {
    case ContentKind::Deleted:
      cj["len"] = c.deleted_len;
      break;
    case ContentKind::String:
      cj["value"] = c.str;
      break;
    case ContentKind::Format:
      cj["key"] = c.str;
      cj["value"] = any_json(c.values[0]);
      break;
    case ContentKind::Embed:
      cj["value"] = any_json(c.values[0]);
      break;
    case ContentKind::Any:
    case ContentKind::Json: {
      json vals = json::array();
      // Any and Json contents carry one value per unit of their length.
      for (size_t i = 0; i < c.length(); ++i)
        vals.push_back(any_json(c.value_at(i)));
      cj["values"] = vals;
      break;
    }
    case ContentKind::Binary:
      cj["bytes_hex"] = hex(c.value_at(0).as_bytes());
      break;
    case ContentKind::Type:
      cj["type_ref"] = int(c.type_kind);
      if (c.type_kind == TypeKind::XmlElement) cj["node_name"] = c.str;
      break;
    case ContentKind::Doc:
      cj["guid"] = c.str;
      break;
  }
  s["content"] = cj;
  return s;
}

// Keeps only the fields our side produces, so both sides compare like for like.
json project(const json& expected_struct, const json& ours) {
  json out;
  // The result takes the vector's own values for each key that both sides have, and does the same
  // one level down inside "content". Fields only the vector records are dropped. Fields only our
  // side produces stay absent, so comparing ours with this result still fails on them.
  for (auto it = ours.begin(); it != ours.end(); ++it) {
    if (!expected_struct.contains(it.key())) continue;
    if (it.key() == "content") {
      json c;
      for (auto ci = it->begin(); ci != it->end(); ++ci)
        if (expected_struct["content"].contains(ci.key()))
          c[ci.key()] = expected_struct["content"][ci.key()];
      out["content"] = c;
    } else {
      out[it.key()] = expected_struct[it.key()];
    }
  }
  return out;
}

// Decodes one update and compares it struct by struct, then compares its delete set.
void check_decoded(const json& expected, const std::string& update_hex) {
  Bytes bytes = unhex(update_hex);
  auto up = decode_update(bytes);
  ASSERT_TRUE(up.ok()) << up.message();
  std::vector<json> ours;
  // Clients are walked in descending order, the order write_update puts client blocks in, so both
  // lists line up index by index.
  for (auto it = up->structs.rbegin(); it != up->structs.rend(); ++it)
    for (const auto& s : it->second)
      ours.push_back(struct_json(*s));
  std::vector<json> want;
  // Skip structs are dropped, because decoding does not keep them.
  for (const auto& s : expected["structs"])
    if (s["kind"] != "Skip") want.push_back(s);
  // Sizes must match before the loop below indexes both lists.
  ASSERT_EQ(ours.size(), want.size());
  for (size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(ours[i], project(want[i], ours[i])) << i;
  json ds = json::array();
  // Each client of the delete set becomes [client, [[clock, len], ...]], clients descending, as
  // the vectors write it.
  for (auto it = up->ds.clients.rbegin(); it != up->ds.clients.rend(); ++it) {
    json ranges = json::array();
    for (const auto& r : it->second)
      ranges.push_back({r.clock, r.len});
    ds.push_back({it->first, ranges});
  }
  EXPECT_EQ(ds, expected["delete_set"]);
}

// Each op becomes {"insert": text or embed}, with "attributes" added only when the op has any.
json delta_json(const std::vector<DeltaOp>& ops) {
  json out = json::array();
  for (const DeltaOp& op : ops) {
    json j;
    if (op.kind == DeltaOp::Kind::Text)
      j["insert"] = op.text;
    else
      j["insert"] = any_json(op.embed);
    if (!op.attributes.empty()) {
      json a = json::object();
      for (const auto& [k, v] : op.attributes)
        a[k] = any_json(v);
      j["attributes"] = a;
    }
    out.push_back(j);
  }
  return out;
}

// Each key of the result picks what to read back. Keys not listed here are ignored. "delta" and
// "length" read only the text "content", and "attributes" reads the first child of fragment "xml".
void check_result(Doc& doc, const json& result) {
  for (auto it = result.begin(); it != result.end(); ++it) {
    const std::string& what = it.key();
    if (what == "text") {
      for (auto t = it->begin(); t != it->end(); ++t)
        EXPECT_EQ(doc.get_text(t.key()).to_string(), t->get<std::string>());
    } else if (what == "delta") {
      EXPECT_EQ(delta_json(doc.get_text("content").delta()), *it);
    } else if (what == "length") {
      EXPECT_EQ(doc.get_text("content").length(), it->get<uint64_t>());
    } else if (what == "map") {
      for (auto m = it->begin(); m != it->end(); ++m)
        EXPECT_EQ(any_json(doc.get_map(m.key()).to_json()), *m);
    } else if (what == "array") {
      for (auto a = it->begin(); a != it->end(); ++a)
        EXPECT_EQ(any_json(doc.get_array(a.key()).to_json()), *a);
    } else if (what == "xml") {
      for (auto x = it->begin(); x != it->end(); ++x)
        EXPECT_EQ(doc.get_xml_fragment(x.key()).to_xml_string(), x->get<std::string>());
    } else if (what == "attributes") {
      auto kids = doc.get_xml_fragment("xml").children();
      // Asserting first keeps kids[0] in range.
      ASSERT_FALSE(kids.empty());
      json attrs = json::object();
      for (const auto& [k, v] : XmlElement(kids[0].raw()).attributes())
        attrs[k] = any_json(v);
      EXPECT_EQ(attrs, *it);
    }
  }
}

class VectorTest : public ::testing::TestWithParam<std::string> {
 protected:
  // Looks up the vector by name each time it is called. It throws if the name is missing.
  const json& c() {
    for (const auto& v : all_vectors())
      if (v["name"] == GetParam()) return v;
    throw std::runtime_error("no vector");
  }
};

TEST_P(VectorTest, DecodesIntegratesAndReencodesByteForByte) {
  const json& v = c();
  // The main update is checked only when the vector records its decoded structs.
  if (v.contains("decoded") && v.contains("update_hex") && v["decoded"].contains("structs"))
    check_decoded(v["decoded"], v["update_hex"]);
  for (auto [key, dec_key] :
       {std::pair{"delete_update_hex", "decoded_delete_update"},
        std::pair{"transaction_update_hex", "decoded_transaction_update"},
        std::pair{"client1_update_hex", "decoded_client1_update"},
        std::pair{"client2_update_hex", "decoded_client2_update"},
        std::pair{"full_state_while_pending_hex", "decoded_full_state_while_pending"},
        std::pair{"before_delete_update_hex", "decoded_before"},
        std::pair{"gc_off_update_hex", "decoded_gc_off"},
        std::pair{"second_update_hex", "decoded_second"}}) {
    // Each extra update is compared only when the vector holds both its bytes and its decoded
    // form.
    if (v.contains(key) && v.contains(dec_key)) check_decoded(v[dec_key], v[key]);
  }
  // Vectors without a main update, or with a sync frame, end after the decoding checks.
  if (!v.contains("update_hex") || v.contains("frame_hex")) return;
  // The document's client id is fixed so that re-encoding reproduces the vector's bytes exactly.
  Doc doc(DocOptions{.client_id = 1000});
  ASSERT_TRUE(doc.apply_update(unhex(v["update_hex"])).ok());
  // A fresh document that takes the update must give back byte-for-byte what it was given.
  EXPECT_EQ(hex(doc.encode_state_as_update()), v["update_hex"].get<std::string>());
  // For this vector the recorded state vector is the one the diff was taken against, not the one
  // the update gives.
  if (v.contains("state_vector_hex") && GetParam() != "diff_against_state_vector") {
    EXPECT_EQ(hex(doc.encode_state_vector()), v["state_vector_hex"].get<std::string>());
  }
  // These two describe a peer that held more than the update.
  if (v.contains("result") && GetParam() != "client_id_collision" &&
      GetParam() != "diff_against_state_vector")
    check_result(doc, v["result"]);
}

// One test per vector, in file order. Names are read at registration, so the file is parsed before
// any test runs.
std::vector<std::string> names() {
  std::vector<std::string> out;
  for (const auto& v : all_vectors())
    out.push_back(v["name"]);
  return out;
}

// The vector's name becomes the test's suffix, so each name must be one gtest accepts as a name.
INSTANTIATE_TEST_SUITE_P(Yjs, VectorTest, ::testing::ValuesIn(names()),
                         [](const auto& param_info) { return param_info.param; });

}  // namespace
}  // namespace vantrel::crdt
