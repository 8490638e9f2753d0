/*
 * Tests Bytes and BytesBuilder. Comparing data() pointers before and after a move shows that
 * storage is taken over or shared rather than copied. Other cases check slice clamping at and past
 * the end, and read a slice on another thread after its parent is gone.
 */
#include "core/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

TEST(Bytes, TakesBuffersOverWithoutCopying) {
  std::string big(1000, 'x');
  const char* storage = big.data();
  Bytes b(std::move(big));
  EXPECT_EQ(b.size(), 1000u);
  EXPECT_EQ(reinterpret_cast<const char*>(b.data()), storage);

  std::vector<std::uint8_t> v{1, 2, 3};
  const std::uint8_t* vdata = v.data();
  Bytes bv(std::move(v));
  EXPECT_EQ(bv.data(), vdata);
  EXPECT_EQ(bv[2], 3);

  EXPECT_TRUE(Bytes().empty());
  // An empty string gives the same empty value as the default constructor, with no owner.
  EXPECT_TRUE(Bytes(std::string()).empty());
}

TEST(Bytes, SlicesShareStorageAndClampToTheEnd) {
  const Bytes b = Bytes::copy_of(std::string_view("0123456789"));
  const Bytes mid = b.slice(2, 5);
  EXPECT_EQ(mid.view(), "23456");
  EXPECT_EQ(mid.data(), b.data() + 2);
  EXPECT_EQ(mid.slice(1, 2).view(), "34");
  EXPECT_EQ(mid.slice(1, 2).data(), b.data() + 3);

  EXPECT_EQ(b.slice(8, 100).view(), "89");
  EXPECT_TRUE(b.slice(10, 1).empty());
  EXPECT_TRUE(b.slice(50, 1).empty());
  EXPECT_TRUE(b.slice(3, 0).empty());
  // SIZE_MAX as len is clamped to the 6 bytes left after offset 4 instead of overflowing.
  EXPECT_EQ(b.slice(4, SIZE_MAX).view(), "456789");
  EXPECT_EQ(b.slice_from(7).view(), "789");
}

TEST(Bytes, SliceOutlivesTheOriginalAcrossThreads) {
  Bytes tail;
  {
    Bytes whole = Bytes::copy_of(std::string_view("abcdef"));
    // The slice holds whole's owner, so the storage survives whole leaving scope. The lambda
    // captures tail by value, which adds another reference.
    tail = whole.slice(3, 3);
  }
  std::string seen;
  std::thread t([&seen, tail] { seen = std::string(tail.view()); });
  t.join();
  EXPECT_EQ(seen, "def");
  EXPECT_EQ(tail, Bytes::copy_of(std::string_view("def")));
}

TEST(BytesBuilder, FreezesWithoutCopying) {
  BytesBuilder builder(16);
  builder.append(std::string_view("head:"));
  builder.append(Bytes::copy_of(std::string_view("body")));
  builder.push_back('!');
  const std::uint8_t* storage = builder.data();
  Bytes frozen = std::move(builder).freeze();
  EXPECT_EQ(frozen.view(), "head:body!");
  EXPECT_EQ(frozen.data(), storage);

  BytesBuilder exact;
  exact.resize(4);
  exact.data()[3] = 'z';
  EXPECT_EQ(std::move(exact).freeze().view(), std::string_view("\0\0\0z", 4));
}

}  // namespace
}  // namespace vantrel
