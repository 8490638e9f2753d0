// Blame of a path: ranges, line numbers, sessions and actors from a stored map; the refusals.
#include <gtest/gtest.h>

#include <tuple>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

// TEST_P cases here run once per store kind in the instantiation at the end, so each blame
// expectation holds for the local, in-memory and Postgres stores alike.
class FsBlame : public EngineTest {
 protected:
  std::int64_t actor(std::string name) {
    ActorInit init;
    init.display_name = std::move(name);
    return must(meta_store->create_actor(init));
  }
  // Writes body at path and stores runs as the blame map of its content.
  void attributed(std::string_view path, std::string_view body, std::string_view runs) {
    ASSERT_OK(fs->write(path, bytes_of(body)));
    // The map is attached to the content hash the write just produced, the same hash Fs::blame
    // later uses to fetch both map and body.
    ASSERT_OK(meta_store->set_blob_blame(*must(fs->stat(path)).content, runs));
  }
  // Reduces each range to byte and line bounds, leaving out actor and session, so the geometry
  // compares in one expectation.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>> spans(
      std::string_view path) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t, std::uint32_t>> out;
    for (const BlameRange& r : must(fs->blame(path)))
      out.emplace_back(r.byte_start, r.byte_end, r.line_start, r.line_end);
    return out;
  }
};

TEST_P(FsBlame, RangesCarryLinesSessionsAndActors) {
  const std::int64_t a = actor("ann");
  const std::int64_t b = actor("bob");
  attributed("/two", "a\nb\n", fmt("{},0,4", a));
  std::vector<BlameRange> got = must(fs->blame("/two"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].actor.display_name, "ann");
  EXPECT_EQ(got[0].session, std::nullopt);
  EXPECT_EQ(spans("/two"), (decltype(spans("")){{0, 4, 1, 2}}));

  attributed("/x", "ab\ncd", fmt("{},3,3;{},0,2", a, b));
  got = must(fs->blame("/x"));
  EXPECT_EQ(got[0].session, std::optional<std::int64_t>(3));
  EXPECT_EQ(got[1].actor.id, b);
  EXPECT_EQ(spans("/x"), (decltype(spans("")){{0, 3, 1, 1}, {3, 5, 2, 2}}));
  attributed("/x", "ab\ncd", fmt("{},0,2;{},0,0;{},0,3", a, b, a));
  EXPECT_EQ(spans("/x"), (decltype(spans("")){{0, 2, 1, 1}, {2, 2, 1, 1}, {2, 5, 1, 2}}));
}

TEST_P(FsBlame, EmptyWithoutAMapAndRefusedWhenItDoesNotFit) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/empty", Bytes()));
  ASSERT_OK(fs->write("/plain", bytes_of("text")));
  ASSERT_OK(fs->symlink("/plain", "/link"));
  for (const char* p : {"/d", "/empty", "/plain", "/link"})
    EXPECT_TRUE(must(fs->blame(p)).empty()) << p;

  const std::int64_t a = actor("ann");
  attributed("/short", "hello", fmt("{},0,4", a));
  EXPECT_EQ(fs->blame("/short").error().message(),
            "corrupt object: /short: blame map covers 4 bytes but the content is 5 — refusing "
            "to attribute against a mismatched body");
  // The runs total 5 bytes, so the size check passes and the failure comes from looking up the
  // second run's actor.
  attributed("/ghost", "hello", fmt("{},0,2;42,0,3", a));
  EXPECT_EQ(fs->blame("/ghost").error().message(), "not found: actor 42");
  EXPECT_EQ(fs->blame("/missing").error().message(), "not found: /missing");
}

INSTANTIATE_TEST_SUITE_P(Stores, FsBlame,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
