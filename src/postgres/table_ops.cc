// PostgresMetadataStore: whole-table export, import and reset for the portable metadata dump
// (every workspace of the database at once), and the removal of a workspace's working tree.
#include <algorithm>
#include <cstring>
#include <string>

#include "core/dump_tables.h"
#include "core/text.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"

namespace vantrel::postgres {

namespace {

// Type OIDs a dump cell is read from, beyond those pg::oid names.
constexpr pg::Oid kInt2 = 21;
constexpr pg::Oid kName = 19;
constexpr pg::Oid kJson = 114;
constexpr pg::Oid kBpchar = 1042;

bool is_integer_type(pg::Oid t) {
  return t == kInt2 || t == pg::oid::kInt4 || t == pg::oid::kInt8;
}
bool is_text_type(pg::Oid t) {
  return t == pg::oid::kText || t == pg::oid::kVarchar || t == kBpchar || t == kName || t == kJson;
}

// An identifier between double quotes, an embedded quote doubled.
std::string quote_ident(std::string_view name) {
  std::string out = "\"";
  for (char ch : name) {
    if (ch == '"') out.push_back('"');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

std::int64_t big_endian(std::string_view bytes) {
  std::uint64_t v = 0;
  for (unsigned char b : bytes)
    v = (v << 8) | b;
  // Sign-extend from the field's width.
  const unsigned bits = static_cast<unsigned>(bytes.size() * 8);
  if (bits < 64 && bits > 0 && (v >> (bits - 1)) & 1u) v |= ~std::uint64_t{0} << bits;
  return static_cast<std::int64_t>(v);
}

Result<Cell> export_cell(const pg::Row& row, int col, std::string_view table) {
  const pg::Oid type = row.column_type(col);
  if (row.is_null(col)) return Cell(std::monostate{});
  if (type == pg::oid::kBool) {
    VANTREL_TRY_ASSIGN(bool b, lift(row.boolean(col)));
    return Cell(std::int64_t{b ? 1 : 0});
  }
  if (is_integer_type(type)) {
    VANTREL_TRY_ASSIGN(std::optional<std::string_view> raw, lift(row.raw(col, {type})));
    return Cell(big_endian(raw.value_or("")));
  }
  if (type == pg::oid::kBytea) {
    VANTREL_TRY_ASSIGN(std::vector<std::uint8_t> bytes, lift(row.bytea(col)));
    return Cell(Bytes::copy_of(std::span<const std::uint8_t>(bytes)));
  }
  if (is_text_type(type)) {
    VANTREL_TRY_ASSIGN(std::optional<std::string_view> raw, lift(row.raw(col, {type})));
    return Cell(text::utf8_lossy(raw.value_or("")));
  }
  return VantrelError::Metadata(fmt("column {:?} of table {} has type {}, which a dump cannot hold",
                                    row.column_name(col), table, pg::type_name(type)));
}

std::string_view cell_kind(const Cell& cell) {
  switch (cell.index()) {
    case 1:
      return "integer";
    case 2:
      return "text";
    case 3:
      return "bytes";
    default:
      return "null";
  }
}

// The parameter for cell in a column of type `type`; a cell of a kind the column does not hold is
// refused rather than sent for the server to reinterpret.
Result<pg::Param> import_param(const Cell& cell, pg::Oid type, std::string_view column,
                               std::string_view table) {
  bool fits = false;
  pg::Param p = pg::Param::null();
  switch (cell.index()) {
    case 0:
      return pg::Param::null();
    case 1:
      fits = is_integer_type(type);
      p = pg::Param::int8(std::get<std::int64_t>(cell));
      break;
    case 2:
      fits = is_text_type(type);
      p = pg::Param::text(std::get<std::string>(cell));
      break;
    default:
      fits = type == pg::oid::kBytea;
      p = pg::Param::bytea(std::get<Bytes>(cell).span());
      break;
  }
  if (!fits) {
    return VantrelError::InvalidArgument(
        fmt("column {:?} of table {} is of type {} and cannot hold a {} value", column, table,
            pg::type_name(type), cell_kind(cell)));
  }
  return p;
}

struct Column {
  std::string name;
  pg::Oid type = 0;
};

Result<std::vector<Column>> table_columns(pg::Connection& c, std::string_view table) {
  VANTREL_TRY_ASSIGN(
      pg::Rows rows,
      lift(c.query("SELECT attname::text, atttypid::bigint FROM pg_attribute\n"
                   "         WHERE attrelid = to_regclass($1) AND attnum > 0 AND NOT attisdropped",
                   {p_text(quote_ident(table))})));
  std::vector<Column> out;
  for (const pg::Row& row : rows) {
    Column col;
    VANTREL_TRY_ASSIGN(col.name, lift(row.text(0)));
    VANTREL_TRY_ASSIGN(std::int64_t type, lift(row.int8(1)));
    col.type = static_cast<pg::Oid>(type);
    out.push_back(std::move(col));
  }
  return out;
}

// The identity column of the tables whose key the server draws, for the fix-up after an import.
std::optional<std::string_view> identity_column(std::string_view table) {
  static constexpr std::pair<std::string_view, std::string_view> kIdentity[] = {
      {"inode", "ino"}, {"actor", "id"},     {"session", "id"}, {"suggestion", "id"},
      {"trash", "id"},  {"workspace", "id"}, {"edit_op", "id"}, {"tool_calls", "id"},
  };
  for (const auto& [t, col] : kIdentity) {
    if (t == table) return col;
  }
  return std::nullopt;
}

// Rows per INSERT: a statement carries many rows in one round trip, and the protocol counts a
// statement's parameters in 16 bits.
constexpr std::size_t kBatchRows = 1000;
constexpr std::size_t kMaxParams = 65535;

// Appends the parameters of row's cells, its column names and cell kinds checked against the
// table's own columns first: a dump is outside input.
Result<void> append_row_params(const Row& row, const std::vector<Column>& columns,
                               std::string_view table, std::vector<pg::Param>& params) {
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& name = row[i].first;
    auto col = std::find_if(columns.begin(), columns.end(),
                            [&](const Column& k) { return k.name == name; });
    if (col == columns.end()) {
      return VantrelError::InvalidArgument(fmt("table {} has no column named {:?}", table, name));
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (row[j].first == name) {
        return VantrelError::InvalidArgument(
            fmt("column {:?} is named twice in a row of table {}", name, table));
      }
    }
    VANTREL_TRY_ASSIGN(pg::Param p, import_param(row[i].second, col->type, name, table));
    params.push_back(std::move(p));
  }
  return ok();
}

bool same_columns(const Row& a, const Row& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first) return false;
  }
  return true;
}

// Inserts the rows in order, each run of rows naming the same columns as multi-row INSERTs.
Result<void> insert_rows(pg::Connection& c, std::string_view table, const std::vector<Row>& rows) {
  VANTREL_TRY_ASSIGN(std::vector<Column> columns, table_columns(c, table));
  std::vector<pg::Param> params;
  std::string sql;
  for (std::size_t begin = 0; begin < rows.size();) {
    const Row& first = rows[begin];
    const std::size_t width = first.size();
    const std::size_t most = width == 0 ? 1 : std::min(kBatchRows, kMaxParams / width);
    params.clear();
    std::size_t end = begin;
    while (end < rows.size() && end - begin < most &&
           (end == begin || same_columns(rows[end], first))) {
      VANTREL_TRY(append_row_params(rows[end], columns, table, params));
      ++end;
    }
    // The names were checked against the table's columns above, and are quoted even so.
    sql.assign("INSERT INTO \"").append(table).append("\"(");
    for (std::size_t i = 0; i < width; ++i) {
      if (i > 0) sql += ", ";
      sql += quote_ident(first[i].first);
    }
    sql += ") VALUES ";
    std::size_t n = 0;
    for (std::size_t r = begin; r < end; ++r) {
      sql += r == begin ? "(" : ", (";
      for (std::size_t i = 0; i < width; ++i) {
        if (i > 0) sql += ", ";
        sql += '$';
        sql += std::to_string(++n);
      }
      sql += ')';
    }
    VANTREL_TRY(lift(c.execute(sql, std::span<const pg::Param>(params))));
    begin = end;
  }
  if (std::optional<std::string_view> col = identity_column(table)) {
    // Inside the transaction: a failure here fails the import, so no rows are reported stored
    // that its rollback would drop.
    VANTREL_TRY(
        lift(c.execute(fmt("SELECT setval(pg_get_serial_sequence('{}', '{}'), GREATEST((SELECT "
                           "COALESCE(MAX(\"{}\"), 1) FROM \"{}\"), 1))",
                           table, *col, *col, table))));
  }
  return ok();
}

}  // namespace

Result<std::vector<Row>> PostgresMetadataStore::export_table(std::string_view table) {
  VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(table));
  return with_client([&](pg::Connection& c) -> Result<std::vector<Row>> {
    VANTREL_TRY_ASSIGN(pg::Rows rows, lift(c.query(dump_table_select(name))));
    std::vector<Row> out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
      Row r;
      r.reserve(static_cast<std::size_t>(row.columns()));
      for (int col = 0; col < row.columns(); ++col) {
        VANTREL_TRY_ASSIGN(Cell cell, export_cell(row, col, name));
        r.emplace_back(row.column_name(col), std::move(cell));
      }
      out.push_back(std::move(r));
    }
    return out;
  });
}

Result<void> PostgresMetadataStore::import_table(std::string_view table,
                                                 const std::vector<Row>& rows) {
  VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(table));
  if (rows.empty()) return ok();
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    VANTREL_TRY(insert_rows(c, name, rows));
    return lift(txn.commit());
  });
}

Result<void> PostgresMetadataStore::reset_and_import(const std::vector<TableRows>& tables) {
  std::vector<std::string_view> names;
  names.reserve(tables.size());
  for (const TableRows& t : tables) {
    VANTREL_TRY_ASSIGN(std::string_view name, validated_dump_table(t.first));
    names.push_back(name);
  }
  // One transaction: a row the server refuses rolls the reset back with it.
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // Every writer of the tables about to be emptied is held off from the check to the commit
    // (readers are not): a row committed before the lock is seen by the check, none can land
    // after it. A writer that holds one of them and waits for another ends in a deadlock the
    // server breaks, and either side retries.
    std::string tables_list;
    for (std::string_view table : DUMP_TABLES)
      tables_list += fmt("{}\"{}\"", tables_list.empty() ? "" : ", ", table);
    VANTREL_TRY(lift(c.execute(fmt("LOCK TABLE {} IN EXCLUSIVE MODE", tables_list))));
    VANTREL_TRY_ASSIGN(pg::Row held, lift(c.query_one(std::string(kLoadTargetHoldingsSql))));
    LoadTargetHoldings holdings;
    VANTREL_TRY_ASSIGN(holdings.inodes, lift(held.int8(0)));
    VANTREL_TRY_ASSIGN(holdings.branches, lift(held.int8(1)));
    VANTREL_TRY_ASSIGN(holdings.actors, lift(held.int8(2)));
    VANTREL_TRY_ASSIGN(holdings.grants, lift(held.int8(3)));
    VANTREL_TRY_ASSIGN(holdings.written, lift(held.text(4)));
    VANTREL_TRY(refuse_to_load_over(holdings));
    for (auto it = DUMP_TABLES.rbegin(); it != DUMP_TABLES.rend(); ++it) {
      VANTREL_TRY(lift(c.execute(fmt("DELETE FROM \"{}\"", *it))));
    }
    for (std::size_t i = 0; i < tables.size(); ++i) {
      if (!tables[i].second.empty()) VANTREL_TRY(insert_rows(c, names[i], tables[i].second));
    }
    // The store loaded holds the dumped registry and goes on alone from here.
    VANTREL_TRY(note_registry_copy(c));
    return lift(txn.commit());
  });
}

Result<void> PostgresMetadataStore::reset_for_load() {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    for (auto it = DUMP_TABLES.rbegin(); it != DUMP_TABLES.rend(); ++it) {
      VANTREL_TRY(lift(c.execute(fmt("DELETE FROM \"{}\"", *it))));
    }
    return lift(txn.commit());
  });
}

Result<void> PostgresMetadataStore::truncate_tree() {
  // One transaction, so a failure part-way never leaves inodes without their entries.
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    VANTREL_TRY(truncate_workspace_tree(c, workspace_id_));
    return lift(txn.commit());
  });
}

}  // namespace vantrel::postgres
