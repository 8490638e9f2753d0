// The review suites' store: a SQLite file, or a database of its own on the PostgreSQL server of
// scripts/services (skipped when VANTREL_TEST_PG_URL is unset), with an author and a reviewer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine.h"
#include "testing/engine_fixture.h"

namespace vantrel::review_testing {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Opens the parameter's store: true when the test may go on.
class StoreHolder {
  // First: the store lets go of its database before the database is dropped.
  std::unique_ptr<engine_testing::MetaDb> db_;

 public:
  bool open(Backend backend, const sqlite::testing::TempDir& tmp) {
    if (backend == Backend::Postgres && !engine_testing::postgres_available()) return false;
    db_ = std::make_unique<engine_testing::MetaDb>(backend == Backend::Postgres
                                                       ? engine_testing::MetaKind::Postgres
                                                       : engine_testing::MetaKind::Sqlite,
                                                   tmp.file("meta.db"));
    store = db_->store();
    return true;
  }

  std::shared_ptr<MetadataStore> store;
};

}  // namespace vantrel::review_testing
