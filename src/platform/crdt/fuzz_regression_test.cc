// Inputs the fuzzers found, each a fault that is fixed: applied to the seeded document of
// apply_check.h, every invariant must hold with and without garbage collection.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/crdt/apply_check.h"
#include "platform/crdt/test_util.h"
#include "platform/crdt/types.h"

namespace vantrel::crdt {
namespace {

struct Case {
  const char* name;
  const char* hex;
};

// clang-format off
const Case kApplyCases[] = {
  // A parked struct claims known ids with other content; the full state wrote it over the
  // store's own structs from that clock on.
  {"parked_struct_overlapping_known_ids",
   "0102010d0100020103617272" "2a01310a7b2261220002010304626f6c645d047472756500"},
  // A struct whose first part is known but whose parent is missing was parked whole; its full
  // state then sent only the unknown rest, continuing the known item, which a fresh document
  // integrated at once while this one still waited for the parent.
  {"partly_known_struct_waiting_for_its_parent", "01010100010000023f00615000"},
  // Deletions that first cut an emoji of the seeded text in two, then run out of a budget: the
  // halves, rewritten as replacement characters, stayed so when the rest was undone.
  {"emoji_cut_by_an_update_then_undone",
   "01010103840102036465660101262626262626010906010107636f6e74612101027404626f6c0006"
   "01077a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a7a02de03646566016f0126262626262626262626"
   "26262626242626262628000000000000002626262626262626262626262626262626010103840142"
   "03642166010200000000000069008401020364656601020000000000006900010001"},
};
// clang-format on

TEST(FuzzRegressionTest, ApplyKeepsDocumentConsistent) {
  for (const Case& c : kApplyCases) {
    const Bytes in = testing::unhex(c.hex);
    for (bool gc : {true, false})
      EXPECT_EQ(testing::check_apply(in, gc), "") << c.name << (gc ? " (gc)" : " (no gc)");
  }
}

// An update from client 5 that nests types of `kind` under the root `root`, levels `from` to
// `to` - 1, each inside the one before: maps under the key "a", arrays and XML elements (tag
// "p") as the only child. With `delete_outermost` the same update deletes the outermost one.
Bytes nested_update(uint64_t from, uint64_t to, TypeKind kind, const char* root,
                    bool delete_outermost) {
  constexpr uint64_t kClient = 5;
  const bool keyed = kind == TypeKind::Map;
  Encoder enc;
  enc.write_var_uint(1);
  enc.write_var_uint(to - from);
  enc.write_var_uint(kClient);
  enc.write_var_uint(from);
  for (uint64_t level = from; level < to; ++level) {
    enc.write_u8(uint8_t(ContentKind::Type) | (keyed ? 0x20 : 0));
    if (level == 0) {
      enc.write_var_uint(1);
      enc.write_var_string(root);
    } else {
      enc.write_var_uint(0);
      enc.write_var_uint(kClient);
      enc.write_var_uint(level - 1);
    }
    if (keyed) enc.write_var_string("a");
    enc.write_var_uint(uint64_t(kind));
    if (kind == TypeKind::XmlElement) enc.write_var_string("p");
  }
  DeleteSet ds;
  if (delete_outermost) ds.add(kClient, 0, 1);
  ds.write(enc);
  return enc.bytes();
}

// A chain of `depth` nested types takes more memory than one update of it may (a type and its
// item, some 600 bytes, for every six to nine bytes): it is sent in updates of 2,000 levels, as
// a peer would have to. The last one deletes the outermost type when asked.
std::vector<Bytes> nested_updates(uint64_t depth, TypeKind kind, const char* root,
                                  bool delete_outermost) {
  constexpr uint64_t kLevels = 2000;
  std::vector<Bytes> out;
  for (uint64_t from = 0; from < depth; from += kLevels) {
    const uint64_t to = std::min(depth, from + kLevels);
    out.push_back(nested_update(from, to, kind, root, delete_outermost && to == depth));
  }
  return out;
}

bool apply_all(Doc& doc, const std::vector<Bytes>& updates) {
  for (const Bytes& u : updates)
    if (!doc.apply_update(u).ok()) return false;
  return true;
}

std::string repeat(std::string_view s, uint64_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (uint64_t i = 0; i < n; ++i)
    out += s;
  return out;
}

// A chain of 200,000 nested maps (1.8 MB of updates), whose outermost entry the last update
// deletes. Deleting and collecting the chain recursed once per level and overflowed the stack.
TEST(FuzzRegressionTest, DeeplyNestedTypesAreDeletedAndCollected) {
  constexpr uint64_t kDepth = 200000;
  constexpr uint64_t kClient = 5;
  const std::vector<Bytes> updates = nested_updates(kDepth, TypeKind::Map, "m", true);
  for (bool gc : {true, false}) {
    Doc doc(DocOptions{.client_id = 1, .gc = gc});
    ASSERT_TRUE(apply_all(doc, updates));
    EXPECT_TRUE(doc.get_map("m").keys().empty());
    EXPECT_EQ(doc.state(kClient), kDepth);
    Doc fresh(DocOptions{.client_id = 2, .gc = gc});
    const Bytes state = doc.encode_state_as_update();
    // Collected, the chain is one run of clocks; kept, it is the whole chain again, a struct
    // and a map each level: either way its state loads whole.
    ASSERT_TRUE(fresh.apply_update(state).ok());
    EXPECT_TRUE(fresh.get_map("m").keys().empty());
    EXPECT_EQ(fresh.state(kClient), kDepth);
  }
}

// The same depth kept alive and read: the plain value, its JSON text, comparing and destroying
// it, the XML string and the descendants each recursed once per level.
TEST(FuzzRegressionTest, DeeplyNestedTypesAreRead) {
  constexpr uint64_t kDepth = 200000;
  {
    Doc doc(DocOptions{.client_id = 1});
    ASSERT_TRUE(apply_all(doc, nested_updates(kDepth, TypeKind::Map, "m", false)));
    const Any value = doc.get_map("m").to_json();
    const Any* level = &value;
    uint64_t depth = 0;
    while (level->is_object() && level->size() == 1) {
      level = level->get("a");
      ++depth;
    }
    EXPECT_EQ(depth, kDepth);
    EXPECT_TRUE(level->is_object() && level->size() == 0);
    EXPECT_EQ(to_json(value), repeat("{\"a\":", kDepth) + "{}" + repeat("}", kDepth));
    EXPECT_TRUE(*doc.get_map("m").get("a") == *value.get("a"));
  }
  {
    Doc doc(DocOptions{.client_id = 1});
    ASSERT_TRUE(apply_all(doc, nested_updates(kDepth, TypeKind::Array, "a", false)));
    Array a = doc.get_array("a");
    EXPECT_EQ(to_json(a.to_json()), repeat("[", kDepth + 1) + repeat("]", kDepth + 1));
    std::vector<Any> values = a.values();
    ASSERT_EQ(values.size(), 1u);
    EXPECT_TRUE(values[0] == a.get(0));
  }
  {
    Doc doc(DocOptions{.client_id = 1});
    ASSERT_TRUE(apply_all(doc, nested_updates(kDepth, TypeKind::XmlElement, "x", false)));
    XmlFragment x = doc.get_xml_fragment("x");
    const std::string xml = repeat("<p>", kDepth) + repeat("</p>", kDepth);
    EXPECT_EQ(x.to_xml_string(), xml);
    EXPECT_EQ(x.to_json(), Any::string(xml));
    const std::vector<XmlNode> all = x.descendants();
    ASSERT_EQ(all.size(), kDepth);
    EXPECT_TRUE(all.front().is_element() && all.back().is_element());
    EXPECT_EQ(XmlContainer(all.back().raw()).child_count(), 0u);
    EXPECT_EQ(XmlContainer(all.front().raw()).children().at(0).raw(), all[1].raw());
  }
}

}  // namespace
}  // namespace vantrel::crdt
