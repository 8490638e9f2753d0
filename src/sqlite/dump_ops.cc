// SqliteMetadataStore: whole-table export, import and reset for the portable metadata dump. These
// act on the whole database file, every workspace at once.
#include <algorithm>
#include <charconv>
#include <memory>

#include "core/text.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using RawStmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// The export reads values of any storage class, which the typed reads of Statement refuse by
// design, so it works on the raw statement.
Result<RawStmt> prepare_select_all(sqlite3* db, std::string_view table) {
  const std::string sql = fmt("SELECT * FROM \"{}\"", table);
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return sqlite_error(db, rc);
  }
  return RawStmt(raw);
}

std::vector<std::string> column_names(sqlite3_stmt* st) {
  std::vector<std::string> names;
  const int n = sqlite3_column_count(st);
  names.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    names.emplace_back(name != nullptr ? name : "");
  }
  return names;
}

// One column value as a dump cell. Invalid UTF-8 in a text is replaced, never refused, so a dump
// of a damaged row still completes.
Cell sqlite_cell(sqlite3_stmt* st, int col) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, col));
    case SQLITE_FLOAT:
      return real_to_text(sqlite3_column_double(st, col));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      return text::utf8_lossy(std::string_view(p != nullptr ? p : "", p != nullptr ? n : 0));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, col));
      const auto n = static_cast<std::size_t>(sqlite3_column_bytes(st, col));
      if (p == nullptr || n == 0) return Bytes();
      return Bytes::copy_of(std::span<const std::uint8_t>(p, n));
    }
    default:
      return std::monostate{};
  }
}

// An identifier between double quotes, an embedded quote doubled.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Param cell_param(const Cell& cell) {
  switch (cell.index()) {
    case 1:
      return Param(std::get<std::int64_t>(cell));
    case 2:
      return Param(std::string_view(std::get<std::string>(cell)));
    case 3:
      return Param::blob(std::get<Bytes>(cell).span());
    default:
      return Param(std::nullopt);
  }
}

}  // namespace

Result<std::string_view> validated_dump_table(std::string_view name) {
  for (std::string_view table : DUMP_TABLES) {
    if (table == name) return table;
  }
  return VantrelError::InvalidArgument(fmt("{:?} is not a dumpable table", name));
}

std::string real_to_text(double v) {
  // Fixed notation without a precision gives the shortest digits that read back as v.
  char buf[512];
  const auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

namespace stmt {

Result<void> delete_dump_tables(sqlite3* db) {
  for (auto it = DUMP_TABLES.rbegin(); it != DUMP_TABLES.rend(); ++it) {
    VANTREL_TRY(exec(db, fmt("DELETE FROM \"{}\"", *it), {}));
  }
  return ok();
}

Result<void> insert_dump_rows(sqlite3* db, std::string_view table, const std::vector<Row>& rows) {
  // A dump is outside input: its column names are matched against the table's own before they
  // reach a statement, and quoted even so.
  VANTREL_TRY_ASSIGN(Statement probe,
                     Statement::prepare(db, "SELECT name FROM pragma_table_info(?1)", {table}));
  VANTREL_TRY_ASSIGN(std::vector<std::string> columns,
                     rows::all<std::string>(probe, [](const Statement& s) { return s.text(0); }));

  std::vector<Param> params;
  for (const Row& row : rows) {
    std::string names;
    std::string values;
    params.clear();
    params.reserve(row.size());
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& name = row[i].first;
      if (std::find(columns.begin(), columns.end(), name) == columns.end()) {
        return binding_error(fmt("table {} has no column named {:?}", table, name));
      }
      // SQLite would keep the first of two values for one column and drop the other silently.
      for (std::size_t j = 0; j < i; ++j) {
        if (row[j].first == name) {
          return binding_error(fmt("column {:?} is named twice in a row of table {}", name, table));
        }
      }
      if (i > 0) {
        names += ", ";
        values += ", ";
      }
      names += quote_ident(name);
      values += fmt("?{}", i + 1);
      params.push_back(cell_param(row[i].second));
    }
    const std::string sql = fmt("INSERT INTO \"{}\"({}) VALUES ({})", table, names, values);
    VANTREL_TRY_ASSIGN(Statement st, Statement::prepare(db, sql, params));
    VANTREL_TRY(st.run());
  }
  return ok();
}

}  // namespace stmt

Result<std::vector<Row>> SqliteMetadataStore::export_table(std::string_view table) {
  VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(table));
  return with_db([&](sqlite3* db) -> Result<std::vector<Row>> {
    VANTREL_TRY_ASSIGN(RawStmt st, prepare_select_all(db, name));
    // The names are taken after the first step: a schema changed by another connection since the
    // prepare makes SQLite prepare the statement again, with the current columns.
    int rc = sqlite3_step(st.get());
    const std::vector<std::string> columns = column_names(st.get());
    std::vector<Row> out;
    for (; rc == SQLITE_ROW; rc = sqlite3_step(st.get())) {
      Row row;
      row.reserve(columns.size());
      for (std::size_t i = 0; i < columns.size(); ++i) {
        row.emplace_back(columns[i], sqlite_cell(st.get(), static_cast<int>(i)));
      }
      out.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return sqlite_error(db, rc);
    return out;
  });
}

Result<void> SqliteMetadataStore::import_table(std::string_view table,
                                               const std::vector<Row>& rows) {
  VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(table));
  if (rows.empty()) return ok();
  return with_db([&](sqlite3* db) {
    return in_transaction(db, "BEGIN DEFERRED",
                          [&] { return stmt::insert_dump_rows(db, name, rows); });
  });
}

Result<void> SqliteMetadataStore::reset_for_load() {
  return with_db([&](sqlite3* db) {
    return in_transaction(db, "BEGIN DEFERRED", [&] { return stmt::delete_dump_tables(db); });
  });
}

}  // namespace vantrel::sqlite
