// Small helpers shared by the identity, review, feed, access and trash operations of the SQLite
// store: strict UTF-8 text reads, the one-row and all-rows shapes of a query, and the last
// inserted id. Internal to src/sqlite; used by a thread that holds the connection's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "sqlite/connection.h"

namespace vantrel::sqlite::rows {

// A text column whose bytes must be well-formed UTF-8; other bytes are a fatal Backend error, as
// a value of the wrong storage class is.
Result<std::string> text(const Statement& st, int col);
Result<std::optional<std::string>> opt_text(const Statement& st, int col);

// Steps to the first row and reads it with read; no row gives none.
template <class T, class F>
Result<std::optional<T>> first(Statement& st, F read) {
  VANTREL_TRY_ASSIGN(bool row, st.next());
  if (!row) return std::optional<T>();
  VANTREL_TRY_ASSIGN(T value, read(st));
  return std::optional<T>(std::move(value));
}

// Reads every row with read, in statement order; the first failing row fails the whole list.
template <class T, class F>
Result<std::vector<T>> all(Statement& st, F read) {
  std::vector<T> out;
  for (;;) {
    VANTREL_TRY_ASSIGN(bool row, st.next());
    if (!row) return out;
    VANTREL_TRY_ASSIGN(T value, read(st));
    out.push_back(std::move(value));
  }
}

// Runs an insert and returns the connection's last inserted row id (the caller holds the lock, so
// it is this insert's).
Result<std::int64_t> insert(sqlite3* db, std::string_view sql, std::initializer_list<Param> params);

}  // namespace vantrel::sqlite::rows
