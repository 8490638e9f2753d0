// Test helpers: a fresh database per test on the server from scripts/services (so tests run in
// parallel), a raw connection to arrange and inspect rows, and scoped environment variables.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/pg/connection.h"
#include "platform/pg/settings.h"
#include "postgres/postgres_store.h"
#include "postgres/temp_database.h"

namespace vantrel::postgres::testing {

#define VANTREL_REQUIRE_PG()                                                         \
  do {                                                                               \
    if (!::vantrel::postgres::testing::env("VANTREL_TEST_PG_URL")) {                 \
      GTEST_SKIP() << "VANTREL_TEST_PG_URL is unset (start scripts/services first)"; \
    }                                                                                \
  } while (0)

#define ASSERT_OK(expr)                                           \
  do {                                                            \
    auto&& vantrel_r_ = (expr);                                   \
    ASSERT_TRUE(vantrel_r_.ok()) << vantrel_r_.error().message(); \
  } while (false)

// The value of a Result that must be a success.
template <class T>
T must(Result<T> r) {
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    throw std::runtime_error(r.error().message());
  }
  return std::move(r).value();
}

// Sets (or, with nullopt, unsets) an environment variable for the guard's lifetime. Each test runs
// in a process of its own (ctest), so no other thread reads the environment meanwhile.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The first column of the first row of sql as text (the query casts it), or "<none>" / "NULL".
inline std::string scalar(pg::Connection& c, const std::string& sql) {
  auto rows = c.query(sql);
  if (!rows.ok()) throw std::runtime_error(sql + ": " + rows.error().message);
  if (rows->empty()) return "<none>";
  auto v = (*rows)[0].opt_text(0);
  if (!v.ok()) throw std::runtime_error(sql + ": " + v.error().message);
  return v->value_or("NULL");
}

// A fresh database with a connected, initialised store bound to workspace 1.
struct PgStoreFixture : ::testing::Test {
  std::unique_ptr<TempDatabase> db;
  std::shared_ptr<PostgresMetadataStore> store;
  std::optional<pg::Connection> raw;

  void SetUp() override {
    VANTREL_REQUIRE_PG();
    db = std::make_unique<TempDatabase>();
    auto connected = PostgresMetadataStore::connect(db->url());
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    store = *connected;
    ASSERT_OK(store->init());
    raw.emplace(db->raw());
  }
  void TearDown() override {
    raw.reset();
    store.reset();
    db.reset();
  }

  std::string q(const std::string& sql) { return scalar(*raw, sql); }
  void exec(const std::string& sql) {
    auto st = raw->batch(sql);
    ASSERT_TRUE(st.ok()) << sql << ": " << st.error().message;
  }
};

}  // namespace vantrel::postgres::testing
