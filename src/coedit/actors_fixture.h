// The fixture of co-editing suites that need one workspace over a metadata store (a SQLite file, a
// PostgreSQL database) with three registered actors, alice, bob and carol, and a manual clock.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "testing/engine_fixture.h"

namespace vantrel::coedit::actors_testing {

inline WriteCtx ctx(std::int64_t actor, std::optional<std::int64_t> session = std::nullopt) {
  return WriteCtx{actor, session, std::nullopt};
}

// Whether a call went through, what it gave dropped.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return ok();
}

class ThreeActorsTest : public ::testing::TestWithParam<engine_testing::MetaKind> {
 protected:
  void SetUp() override {
    if (GetParam() == engine_testing::MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    meta_db = std::make_unique<engine_testing::MetaDb>(GetParam(), tmp.file("meta.db"));
    fs = std::make_unique<Fs>(meta_db->open_again(), content::ObjectContentStore::in_memory(),
                              clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_OK(fs->init());
    for (auto [name, id] : {std::pair{"alice", &alice}, {"bob", &bob}, {"carol", &carol}}) {
      ActorInit init;
      init.display_name = name;
      *id = engine_testing::must(fs->create_actor(init));
    }
  }

  engine_testing::TempDir tmp;
  std::unique_ptr<engine_testing::MetaDb> meta_db;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
  std::int64_t alice = 0, bob = 0, carol = 0;
};

}  // namespace vantrel::coedit::actors_testing
