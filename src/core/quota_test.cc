// Usage and quotas: the limit text rule, growth of new and replaced files, exact messages, and the
// write path refusing before it stores anything.
#include <gtest/gtest.h>

#include <limits>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

TEST(ParseLimit, Cases) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"", std::nullopt},
      {"0", 0},
      {"100", 100},
      {"+5", 5},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1e6", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& [t, want] : cases)
    EXPECT_EQ(engine::parse_limit(t), want) << t;
}

class FsQuota : public EngineTest {
 protected:
  // A file of `size` logical bytes at /name (no body needed for accounting).
  std::int64_t file(std::string_view name, std::uint64_t size) {
    const std::int64_t ino = must(meta_store->create_inode(InodeKind::File, kFileMode, 0, 0));
    EXPECT_TRUE(meta_store->add_dentry(1, name, ino).ok());
    EXPECT_TRUE(meta_store->set_content(ino, Hash::of(name), size).ok());
    return ino;
  }
  void set(std::string_view key, std::string_view value) {
    ASSERT_OK(meta_store->set_config(key, value));
  }
  std::string check(std::string_view path, std::uint64_t len) {
    auto r = fs->check_quota_for_path(path, len);
    return r.ok() ? "ok" : r.error().message();
  }
};

TEST_P(FsQuota, ByteLimit) {
  EXPECT_EQ(must(fs->quota()), Quota{});
  file("used", 30);
  const std::int64_t thirty = file("thirty", 30);
  EXPECT_EQ(must(fs->usage()), (Usage{3, 60}));  // the root counts as an inode
  EXPECT_EQ(check("/new", 1u << 30), "ok");

  set("quota.bytes", "100");
  EXPECT_EQ(must(fs->quota()), (Quota{100, std::nullopt}));
  EXPECT_EQ(check("/new", 40), "ok");
  EXPECT_EQ(check("/new", 41),
            "too large: workspace quota exceeded: 101 bytes would exceed the 100-byte limit "
            "(currently 60 used)");
  EXPECT_EQ(check("/thirty", 70), "ok");  // growth 40
  EXPECT_EQ(check("/thirty", 10), "ok");  // shrinking grows nothing
  EXPECT_EQ(check("/thirty", 71).substr(0, 46), "too large: workspace quota exceeded: 101 bytes");
  EXPECT_TRUE(fs->check_quota_for_ino(thirty, 70).ok());
  EXPECT_FALSE(fs->check_quota_for_ino(thirty, 71).ok());
  EXPECT_FALSE(fs->check_quota_for_ino(987654, 41).ok());  // a gone inode is a new file
  // A missing parent does not fail the check: the write counts as a new file.
  EXPECT_EQ(check("/no/such/dir/f", 40), "ok");
  EXPECT_NE(check("/no/such/dir/f", 41), "ok");
  // Saturating: a growth that would overflow is simply too much.
  EXPECT_FALSE(fs->check_quota(std::numeric_limits<std::uint64_t>::max(), 0).ok());

  for (const char* none : {"", "-1", "1e6"}) {
    set("quota.bytes", none);
    EXPECT_EQ(check("/new", 1u << 30), "ok") << none;
  }
  set("quota.bytes", "0");
  EXPECT_NE(check("/new", 1), "ok");
  EXPECT_EQ(check("/thirty", 30),
            "too large: workspace quota exceeded: 60 bytes would exceed "
            "the 0-byte limit (currently 60 used)");
}

TEST_P(FsQuota, InodeLimitAndByteLimitFirst) {
  for (const char* n : {"a", "b", "c", "d"})
    file(n, 10);
  set("quota.inodes", "+5");
  EXPECT_EQ(check("/new", 0),
            "too large: workspace inode quota exceeded: 6 inodes would exceed the 5 limit "
            "(currently 5 used)");
  EXPECT_EQ(check("/a", 1000), "ok");
  // Both limits broken: only the byte limit is reported.
  set("quota.bytes", "40");
  EXPECT_EQ(check("/new", 1),
            "too large: workspace quota exceeded: 41 bytes would exceed the 40-byte limit "
            "(currently 40 used)");
}

TEST_P(FsQuota, RefusedWriteStoresNothing) {
  file("used", 60);
  set("quota.bytes", "100");
  auto r = fs->write("/big", pattern(41));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(faulty->calls(Op::Put), 0u);
  EXPECT_EQ(fs->stat("/big").error().kind(), ErrorKind::NotFound);
  ASSERT_OK(fs->write("/fits", pattern(40)));
  EXPECT_EQ(must(fs->usage()), (Usage{3, 100}));
}

INSTANTIATE_TEST_SUITE_P(Stores, FsQuota,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
