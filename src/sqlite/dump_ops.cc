// SqliteMetadataStore: whole-table export, import and reset for the portable metadata dump. These
// act on the whole database file, every workspace at once.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include "core/text.h"
#include "sqlite/row_readers.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/statements.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

namespace {

struct FinalizeStmt {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};
using RawStmt = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

Result<RawStmt> prepare_raw(sqlite3* db, const std::string& sql) {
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

// The kind of value a column takes, from its declared type: the words SQLite's own type affinity
// looks for, and the byte-string type names both dialects of the schema use.
enum class ColumnKind : std::uint8_t { Integer, Text, Bytes, Any };

struct Column {
  std::string name;
  ColumnKind kind = ColumnKind::Any;
};

ColumnKind kind_of_declared(std::string_view declared) {
  std::string upper(declared);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto has = [&](std::string_view word) { return upper.find(word) != std::string::npos; };
  if (has("INT")) return ColumnKind::Integer;
  if (has("CHAR") || has("CLOB") || has("TEXT")) return ColumnKind::Text;
  if (has("BLOB") || has("BYTEA")) return ColumnKind::Bytes;
  return ColumnKind::Any;
}

bool fits(ColumnKind kind, const Cell& cell) {
  if (std::holds_alternative<std::monostate>(cell)) return true;  // NOT NULL is SQLite's check
  switch (kind) {
    case ColumnKind::Integer:
      return std::holds_alternative<std::int64_t>(cell);
    case ColumnKind::Text:
      return std::holds_alternative<std::string>(cell);
    case ColumnKind::Bytes:
      return std::holds_alternative<Bytes>(cell);
    case ColumnKind::Any:
      return true;
  }
  return true;
}

std::string_view kind_word(ColumnKind kind) {
  switch (kind) {
    case ColumnKind::Integer:
      return "integer";
    case ColumnKind::Text:
      return "text";
    case ColumnKind::Bytes:
      return "byte-string";
    case ColumnKind::Any:
      break;
  }
  return "any";
}

std::string_view cell_word(const Cell& cell) {
  switch (cell.index()) {
    case 1:
      return "an integer";
    case 2:
      return "a text";
    case 3:
      return "a byte string";
    default:
      return "null";
  }
}

int bind_cell(sqlite3_stmt* st, int index, const Cell& cell) {
  switch (cell.index()) {
    case 1:
      return sqlite3_bind_int64(st, index, std::get<std::int64_t>(cell));
    case 2: {
      const std::string& text = std::get<std::string>(cell);
      return sqlite3_bind_text64(st, index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8);
    }
    case 3: {
      const Bytes& bytes = std::get<Bytes>(cell);
      // An empty byte string stays an empty BLOB, never NULL.
      if (bytes.size() == 0) return sqlite3_bind_zeroblob(st, index, 0);
      return sqlite3_bind_blob64(st, index, bytes.span().data(), bytes.size(), SQLITE_TRANSIENT);
    }
    default:
      return sqlite3_bind_null(st, index);
  }
}

}  // namespace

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
  VANTREL_TRY_ASSIGN(
      Statement probe,
      Statement::prepare(db, "SELECT name, type FROM pragma_table_info(?1)", {table}));
  VANTREL_TRY_ASSIGN(std::vector<Column> columns,
                     rows::all<Column>(probe, [](const Statement& s) -> Result<Column> {
                       VANTREL_TRY_ASSIGN(std::string name, s.text(0));
                       VANTREL_TRY_ASSIGN(std::string type, s.text(1));
                       return Column{std::move(name), kind_of_declared(type)};
                     }));

  // Rows of one table nearly always name the same columns, so one prepared statement serves a
  // run of them; it is prepared again only when the column list changes.
  RawStmt insert;
  std::vector<std::string_view> insert_names;
  std::vector<std::string_view> names;
  for (const Row& row : rows) {
    names.clear();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const std::string& name = row[i].first;
      const auto col = std::find_if(columns.begin(), columns.end(),
                                    [&](const Column& c) { return c.name == name; });
      if (col == columns.end()) {
        return binding_error(fmt("table {} has no column named {:?}", table, name));
      }
      // SQLite would keep the first of two values for one column and drop the other silently.
      if (std::find(names.begin(), names.end(), std::string_view(name)) != names.end()) {
        return binding_error(fmt("column {:?} is named twice in a row of table {}", name, table));
      }
      // Without strict tables SQLite would store a value of any kind in any column, and every
      // later read of the row would fail.
      if (!fits(col->kind, row[i].second)) {
        return binding_error(fmt("column {:?} of table {} holds {} values, not {}", name, table,
                                 kind_word(col->kind), cell_word(row[i].second)));
      }
      names.push_back(name);
    }
    if (!insert || names != insert_names) {
      std::string list;
      std::string values;
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
          list += ", ";
          values += ", ";
        }
        list += quote_ident(names[i]);
        values += fmt("?{}", i + 1);
      }
      VANTREL_TRY_ASSIGN(
          insert, prepare_raw(db, fmt("INSERT INTO \"{}\"({}) VALUES ({})", table, list, values)));
      // The names of this row stay valid while the rows do; the next row is compared with them.
      insert_names = names;
    }
    sqlite3_stmt* st = insert.get();
    for (std::size_t i = 0; i < row.size(); ++i) {
      const int rc = bind_cell(st, static_cast<int>(i + 1), row[i].second);
      if (rc != SQLITE_OK) return sqlite_error(db, rc);
    }
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (rc != SQLITE_DONE) return sqlite_error(db, rc);
  }
  return ok();
}

}  // namespace stmt

Result<std::vector<Row>> SqliteMetadataStore::export_table(std::string_view table) {
  VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(table));
  return with_db([&](sqlite3* db) -> Result<std::vector<Row>> {
    VANTREL_TRY_ASSIGN(RawStmt st, prepare_raw(db, dump_table_select(name)));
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

Result<void> SqliteMetadataStore::reset_and_import(const std::vector<TableRows>& tables) {
  std::vector<std::string_view> names;
  names.reserve(tables.size());
  for (const TableRows& t : tables) {
    VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(t.first));
    names.push_back(name);
  }
  return with_db([&](sqlite3* db) {
    // IMMEDIATE: the write lock is held from the check on, so nothing lands between it and the
    // reset.
    return in_transaction(db, "BEGIN IMMEDIATE", [&]() -> Result<void> {
      VANTREL_TRY_ASSIGN(Statement held, Statement::prepare(db, kLoadTargetHoldingsSql));
      VANTREL_TRY_ASSIGN(const bool row, held.next());
      if (!row) return VantrelError::Metadata("the store's holdings query returned no row");
      LoadTargetHoldings holdings;
      VANTREL_TRY_ASSIGN(holdings.inodes, held.int64(0));
      VANTREL_TRY_ASSIGN(holdings.branches, held.int64(1));
      VANTREL_TRY_ASSIGN(holdings.actors, held.int64(2));
      VANTREL_TRY_ASSIGN(holdings.grants, held.int64(3));
      VANTREL_TRY_ASSIGN(holdings.written, held.text(4));
      VANTREL_TRY(held.run());
      VANTREL_TRY(refuse_to_load_over(holdings));
      VANTREL_TRY(stmt::delete_dump_tables(db));
      for (std::size_t i = 0; i < tables.size(); ++i) {
        VANTREL_TRY(stmt::insert_dump_rows(db, names[i], tables[i].second));
      }
      // The store loaded holds the dumped registry and goes on alone from here.
      return stmt::note_registry_copy(db);
    });
  });
}

Result<void> SqliteMetadataStore::reset_for_load() {
  return with_db([&](sqlite3* db) {
    return in_transaction(db, "BEGIN DEFERRED", [&] { return stmt::delete_dump_tables(db); });
  });
}

}  // namespace vantrel::sqlite
