#include "platform/crdt/shared_text.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel::crdt {
namespace {

// Pieces of a split keep their own bytes whatever happens to the others, and joining them again
// or growing one leaves the rest as they were.
TEST(SharedTextTest, PiecesKeepTheirBytesThroughSplitsAndAppends) {
  const std::string first = "the first line of the shared text\n";
  const std::string second = "the second line of the shared text\n";
  SharedText whole(first + second);
  SharedText right = whole.tail(first.size());
  whole.truncate(first.size());
  EXPECT_EQ(whole.view(), first);
  EXPECT_EQ(right.view(), second);

  SharedText middle = right;
  SharedText last = middle.tail(17);
  middle.truncate(17);
  // Joined in order again: the same buffer, only wider.
  SharedText joined = middle;
  joined.append(last);
  EXPECT_EQ(joined.view(), second);
  EXPECT_EQ(joined.view().data(), right.view().data());
  // A piece followed by others in its buffer copies before it grows; the others keep their bytes.
  middle.append(std::string_view("!!"));
  EXPECT_EQ(middle.view(), "the second line o!!");
  EXPECT_EQ(last.view(), "f the shared text\n");
  EXPECT_EQ(right.view(), second);
  EXPECT_EQ(whole.view(), first);

  // Alone at its buffer's end a text grows in place, and a view of itself appends whole.
  SharedText run(std::string_view("a"));
  for (int i = 0; i < 100; ++i)
    run.append(std::string_view("b"));
  run.append(run.view());
  EXPECT_EQ(run.view(), "a" + std::string(100, 'b') + "a" + std::string(100, 'b'));
}

// The piece that ends where its buffer's bytes end grows in place though others share the buffer
// (a run typed after an edit split it); a copy of it, which no longer ends there, grows apart.
TEST(SharedTextTest, LastPieceGrowsInPlaceBesideItsSiblings) {
  const std::string line = "a line of the shared text\n";
  SharedText left(line);
  left.append(std::string_view(line));  // a buffer with room after its bytes
  SharedText right = left.tail(line.size());
  left.truncate(line.size());
  SharedText copy = right;
  const char* at = right.view().data();
  for (int i = 0; i < 20; ++i)
    right.append(std::string_view("y"));
  EXPECT_EQ(right.view().data(), at);
  EXPECT_EQ(right.view(), line + std::string(20, 'y'));
  EXPECT_EQ(left.view(), line);
  EXPECT_EQ(copy.view(), line);
  copy.append(std::string_view("c"));
  EXPECT_EQ(copy.view(), line + "c");
  EXPECT_EQ(right.view(), line + std::string(20, 'y'));
  // Past the room it moves, and the pieces left behind keep their bytes.
  right.append(std::string(100, 'z'));
  EXPECT_EQ(right.view(), line + std::string(20, 'y') + std::string(100, 'z'));
  EXPECT_EQ(left.view(), line);
}

// Pieces of a few bytes live inside the object: they pin no buffer and split, grow and join as
// the others do, across the boundary of what fits inside.
TEST(SharedTextTest, SmallPiecesHoldTheirOwnBytes) {
  SharedText whole(std::string_view("abcdefghijklmnopqrstuvwxyz"));
  SharedText tiny = whole.tail(23);
  whole.truncate(3);
  EXPECT_EQ(whole.view(), "abc");
  EXPECT_EQ(tiny.view(), "xyz");
  EXPECT_EQ(whole.memory(), 0u);
  EXPECT_EQ(tiny.memory(), 0u);
  SharedText copy = tiny;
  tiny.append(std::string_view("123456789012"));  // exactly what fits
  EXPECT_EQ(tiny.view(), "xyz123456789012");
  tiny.append(std::string_view("6"));  // one past it
  EXPECT_EQ(tiny.view(), "xyz1234567890126");
  EXPECT_EQ(copy.view(), "xyz");
  SharedText moved = std::move(copy);
  EXPECT_EQ(moved.view(), "xyz");
  moved.append(moved);
  EXPECT_EQ(moved.view(), "xyzxyz");

  SharedText empty = whole.tail(3);
  EXPECT_TRUE(empty.empty());
  whole.truncate(0);
  EXPECT_TRUE(whole.empty());
  empty.append(tiny);
  EXPECT_EQ(empty.view(), "xyz1234567890126");
  EXPECT_TRUE(SharedText(std::string_view()).view().empty());
}

}  // namespace
}  // namespace vantrel::crdt
