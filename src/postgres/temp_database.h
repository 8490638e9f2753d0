// A database of its own on the server from scripts/services, for tests that run in parallel; no
// test macros, so suites with helpers of their own can include it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "platform/pg/connection.h"
#include "platform/pg/settings.h"

namespace vantrel::postgres::testing {

inline std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// url with its database (the URI path) replaced by db.
inline std::string with_database(const std::string& url, const std::string& db) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  const auto query = url.find('?');
  if (slash == std::string::npos || (query != std::string::npos && slash > query)) {
    const std::string head = url.substr(0, query);
    const std::string tail = query == std::string::npos ? "" : url.substr(query);
    return head + "/" + db + tail;
  }
  const auto end = query == std::string::npos ? url.size() : query;
  return url.substr(0, slash + 1) + db + url.substr(end);
}

inline pg::Connection must_connect(const std::string& url) {
  auto s = pg::ConnectSettings::parse(url);
  if (!s.ok()) throw std::runtime_error(s.error().message);
  auto c = pg::Connection::connect(*s, nullptr, pg::deadline_after(10));
  if (!c.ok()) throw std::runtime_error(c.error().message);
  return std::move(c).value();
}

// A database of its own, created on construction and dropped (sessions and all) on destruction.
class TempDatabase {
 public:
  TempDatabase() : admin_url_(*env("VANTREL_TEST_PG_URL")) {
    static std::atomic<int> seq{0};
    std::random_device rd;
    name_ = "vantrel_t_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + "_" +
            std::to_string(rd() % 1000000);
    pg::Connection admin = must_connect(admin_url_);
    auto st = admin.batch("CREATE DATABASE " + name_);
    if (!st.ok()) throw std::runtime_error(st.error().message);
    url_ = with_database(admin_url_, name_);
  }
  ~TempDatabase() {
    try {
      pg::Connection admin = must_connect(admin_url_);
      (void)admin.batch("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (...) {
    }
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  const std::string& url() const { return url_; }
  const std::string& name() const { return name_; }
  pg::Connection raw() const { return must_connect(url_); }

 private:
  std::string admin_url_;
  std::string name_;
  std::string url_;
};

}  // namespace vantrel::postgres::testing
