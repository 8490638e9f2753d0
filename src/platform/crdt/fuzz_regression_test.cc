// Inputs the fuzzers found, each a fault that is fixed: applied to the seeded document of
// apply_check.h, every invariant must hold with and without garbage collection.
#include <gtest/gtest.h>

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
};
// clang-format on

TEST(FuzzRegressionTest, ApplyKeepsDocumentConsistent) {
  for (const Case& c : kApplyCases) {
    const Bytes in = testing::unhex(c.hex);
    for (bool gc : {true, false})
      EXPECT_EQ(testing::check_apply(in, gc), "") << c.name << (gc ? " (gc)" : " (no gc)");
  }
}

// A chain of maps nested as deep as the update is long (here 1.8 MB), whose outermost entry the
// same update deletes. Deleting and collecting the chain recursed once per level and overflowed
// the stack.
TEST(FuzzRegressionTest, DeeplyNestedTypesAreDeletedAndCollected) {
  constexpr uint64_t kDepth = 200000;
  constexpr uint64_t kClient = 5;
  Encoder enc;
  enc.write_var_uint(1);
  enc.write_var_uint(kDepth);
  enc.write_var_uint(kClient);
  enc.write_var_uint(0);
  for (uint64_t level = 0; level < kDepth; ++level) {
    enc.write_u8(uint8_t(ContentKind::Type) | 0x20);  // with a parent key
    if (level == 0) {
      enc.write_var_uint(1);
      enc.write_var_string("m");
    } else {
      enc.write_var_uint(0);
      enc.write_var_uint(kClient);
      enc.write_var_uint(level - 1);
    }
    enc.write_var_string("a");
    enc.write_var_uint(uint64_t(TypeKind::Map));
  }
  DeleteSet ds;
  ds.add(kClient, 0, 1);
  ds.write(enc);
  for (bool gc : {true, false}) {
    Doc doc(DocOptions{.client_id = 1, .gc = gc});
    ASSERT_TRUE(doc.apply_update(enc.bytes()).ok());
    EXPECT_TRUE(doc.get_map("m").keys().empty());
    EXPECT_EQ(doc.state(kClient), kDepth);
    Doc fresh(DocOptions{.client_id = 2, .gc = gc});
    ASSERT_TRUE(fresh.apply_update(doc.encode_state_as_update()).ok());
    EXPECT_TRUE(fresh.get_map("m").keys().empty());
    EXPECT_EQ(fresh.state(kClient), kDepth);
  }
}

}  // namespace
}  // namespace vantrel::crdt
