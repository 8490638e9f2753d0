// Test helpers: temporary directories and a second, raw SQLite connection on a store's file for
// arranging and inspecting rows the store's own operations cannot reach.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "sqlite/sqlite_store.h"

namespace vantrel::sqlite::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vantrel-sqlite-" + std::to_string(::getpid()) + "-" + std::to_string(seq++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A plain connection on the same file (write-ahead log, 5 s busy timeout).
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close(db_); }
  sqlite3* get() const { return db_; }

  void exec(const std::string& sql) {
    char* msg = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (msg ? msg : "");
    sqlite3_free(msg);
  }
  // Every row of a query, each column rendered as text ("NULL" for NULL; blobs as x'..').
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::vector<std::vector<std::string>> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
        << sql << ": " << sqlite3_errmsg(db_);
    if (st == nullptr) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL:
            row.emplace_back("NULL");
            break;
          case SQLITE_BLOB: {
            std::string hex = "x'";
            const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(st, i));
            static const char* digits = "0123456789abcdef";
            for (int k = 0; k < sqlite3_column_bytes(st, i); ++k) {
              hex += digits[p[k] >> 4];
              hex += digits[p[k] & 15];
            }
            row.push_back(hex + "'");
            break;
          }
          default:
            row.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, i)));
        }
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  std::string scalar(const std::string& sql) {
    auto r = rows(sql);
    return r.empty() || r[0].empty() ? "<none>" : r[0][0];
  }

 private:
  sqlite3* db_ = nullptr;
};

// A store on a new file in a temporary directory, initialised.
struct StoreFixture : ::testing::Test {
  TempDir tmp;
  std::string path = tmp.file("meta.db");
  std::shared_ptr<SqliteMetadataStore> store;

  void SetUp() override {
    auto opened = SqliteMetadataStore::open(path);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    store = *opened;
    auto done = store->init();
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
};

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

}  // namespace vantrel::sqlite::testing
