// The review suites' store: a SQLite file, or a database of its own on the PostgreSQL server of
// scripts/services (skipped when VANTREL_TEST_PG_URL is unset), with an author and a reviewer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/engine.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

namespace vantrel::review_testing {

enum class Backend { Sqlite, Postgres };

inline std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
  return info.param == Backend::Sqlite ? "Sqlite" : "Postgres";
}

// Opens the parameter's store: true when the test may go on.
class StoreHolder {
 public:
  bool open(Backend backend, const sqlite::testing::TempDir& tmp) {
    backend_ = backend;
    path_ = tmp.file("meta.db");
    if (backend == Backend::Postgres) {
      if (!postgres::testing::env("VANTREL_TEST_PG_URL")) return false;
      pg_db_ = std::make_unique<postgres::testing::TempDatabase>();
    }
    store = open_again();
    return true;
  }

  // Another store on the same database with connections of its own, as a second process has.
  std::shared_ptr<MetadataStore> open_again() const {
    if (backend_ == Backend::Postgres) {
      return sqlite::testing::must(postgres::PostgresMetadataStore::connect(pg_db_->url()));
    }
    return sqlite::testing::must(sqlite::SqliteMetadataStore::open(path_));
  }

  std::shared_ptr<MetadataStore> store;

 private:
  Backend backend_ = Backend::Sqlite;
  std::string path_;
  std::unique_ptr<postgres::testing::TempDatabase> pg_db_;
};

}  // namespace vantrel::review_testing
