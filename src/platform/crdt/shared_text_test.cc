#include "platform/crdt/shared_text.h"

#include <gtest/gtest.h>

namespace vantrel::crdt {
namespace {

// Pieces of a split keep their own bytes whatever happens to the others, and joining them again
// or growing one leaves the rest as they were.
TEST(SharedTextTest, PiecesKeepTheirBytesThroughSplitsAndAppends) {
  SharedText whole(std::string_view("hello, shared world"));
  SharedText right = whole.tail(7);
  whole.truncate(7);
  EXPECT_EQ(whole.view(), "hello, ");
  EXPECT_EQ(right.view(), "shared world");

  SharedText middle = right;
  SharedText last = middle.tail(6);
  middle.truncate(6);
  // Joined in order again: the same buffer, only wider.
  SharedText joined = middle;
  joined.append(last);
  EXPECT_EQ(joined.view(), "shared world");
  EXPECT_EQ(joined.view().data(), right.view().data());
  // A piece that shares its buffer copies before it grows; the others keep their bytes.
  middle.append(std::string_view("!!"));
  EXPECT_EQ(middle.view(), "shared!!");
  EXPECT_EQ(last.view(), " world");
  EXPECT_EQ(right.view(), "shared world");
  // Alone at its buffer's end it grows in place, and a view of itself appends whole.
  SharedText run(std::string_view("a"));
  for (int i = 0; i < 100; ++i)
    run.append(std::string_view("b"));
  run.append(run.view());
  EXPECT_EQ(run.view(), "a" + std::string(100, 'b') + "a" + std::string(100, 'b'));

  SharedText empty = whole.tail(99);
  EXPECT_TRUE(empty.empty());
  whole.truncate(0);
  EXPECT_TRUE(whole.empty());
  EXPECT_EQ(whole.memory(), 0u);
  empty.append(last);
  EXPECT_EQ(empty.view(), " world");
}

}  // namespace
}  // namespace vantrel::crdt
