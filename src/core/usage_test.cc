// Subtree usage, the two limits as set_quota writes them, and the statfs arithmetic.
#include <gtest/gtest.h>

#include <limits>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

constexpr std::uint64_t kTiB = std::uint64_t(1) << 40;
constexpr std::uint64_t kGiB = std::uint64_t(1) << 30;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(FsStatOf, CapacityFollowsUsageOrTheLimits) {
  struct Case {
    Usage used;
    Quota limits;
    FsStat want;
  };
  const std::vector<Case> cases = {
      // Fresh: 1 TiB and 268435456 inodes at least.
      {{1, 0}, {}, {268435456, 268435456, 268435456, 268435455, 4096}},
      // Far above the floor: 16 GiB and 4194304 inodes of headroom.
      {{1000000000, 2 * kTiB},
       {},
       {(2 * kTiB + 16 * kGiB) / 4096, 4194304, 1004194304, 4194304, 4096}},
      // Limits divide up; usage above a limit shows zero free.
      {{5, 5000}, {10000, 7}, {3, 2, 7, 2, 4096}},
      {{9, 20000}, {10000, 7}, {3, 0, 7, 0, 4096}},
      {{1, 0}, {0, 0}, {0, 0, 0, 0, 4096}},
      // Saturating sums near the top of the range.
      {{kMax, kMax}, {}, {kMax / 4096 + 1, 0, kMax, 0, 4096}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engine::fs_stat_of(c.used, c.limits), c.want) << c.used.inodes << " " << c.used.bytes;
  }
}

class FsUsage : public EngineTest {};

TEST_P(FsUsage, DuCountsEachInodeOnceAndFollowsNoLink) {
  ASSERT_OK(fs->mkdir_p("/d/sub"));
  ASSERT_OK(fs->write("/d/a", pattern(100)));
  ASSERT_OK(fs->write("/d/sub/b", pattern(50)));
  ASSERT_OK(fs->symlink("/d", "/d/link"));
  // A second name of /d/a in the same directory counts once.
  ASSERT_OK(meta_store->add_dentry(must(fs->stat("/d")).ino, "a2", must(fs->stat("/d/a")).ino));
  EXPECT_EQ(must(fs->du("/d")), (Usage{5, 150}));  // d, sub, a, b, link
  EXPECT_EQ(must(fs->du("/d/a")), (Usage{1, 100}));
  EXPECT_EQ(must(fs->du("/d/link")), (Usage{1, 0}));
  EXPECT_EQ(must(fs->du("/")), must(fs->usage()));
  EXPECT_EQ(fs->du("/nope").error().message(), "not found: /nope");
  EXPECT_EQ(fs->du("d").error().kind(), ErrorKind::InvalidPath);
}

TEST_P(FsUsage, SetQuotaWritesBothKeysAndClearsWithTheEmptyText) {
  ASSERT_OK(fs->set_quota(5, 7));
  EXPECT_EQ(must(meta_store->get_config("quota.bytes")), std::optional<std::string>("5"));
  EXPECT_EQ(must(fs->quota()), (Quota{5, 7}));
  ASSERT_OK(fs->set_quota(0, std::nullopt));
  EXPECT_EQ(must(meta_store->get_config("quota.inodes")), std::optional<std::string>(""));
  EXPECT_EQ(must(fs->quota()), (Quota{0, std::nullopt}));
  EXPECT_EQ(must(fs->statfs()).total_blocks, 0u);
  ASSERT_OK(fs->set_quota(kMax, std::nullopt));
  EXPECT_EQ(must(fs->quota()).bytes, kMax);
  ASSERT_OK(fs->set_quota(std::nullopt, std::nullopt));
  EXPECT_EQ(must(fs->quota()), Quota{});
  EXPECT_EQ(must(fs->statfs()), engine::fs_stat_of(must(fs->usage()), Quota{}));
}

INSTANTIATE_TEST_SUITE_P(Stores, FsUsage, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
