// Inputs the fuzzers found, each a fault that is fixed: applied to the seeded document of
// apply_check.h, every invariant must hold with and without garbage collection.
#include <gtest/gtest.h>

#include "platform/crdt/apply_check.h"
#include "platform/crdt/test_util.h"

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

}  // namespace
}  // namespace vantrel::crdt
