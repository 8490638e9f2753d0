/*
 * Implements the strict text reads and the insert helper declared in row_readers.h. A text column
 * whose bytes fail the UTF-8 check becomes a binding error naming the column index, and an insert
 * answers with the connection's last inserted rowid.
 */
#include "sqlite/row_readers.h"

#include "core/text.h"

namespace vantrel::sqlite::rows {

Result<std::string> text(const Statement& st, int col) {
  VANTREL_TRY_ASSIGN(std::string v, st.text(col));
  if (!vantrel::text::valid_utf8(v)) {
    return binding_error(fmt("invalid UTF-8 text at column index: {}", col));
  }
  return v;
}

Result<std::optional<std::string>> opt_text(const Statement& st, int col) {
  VANTREL_TRY_ASSIGN(std::optional<std::string> v, st.opt_text(col));
  // A NULL column is passed through as none without any check.
  if (v && !vantrel::text::valid_utf8(*v)) {
    return binding_error(fmt("invalid UTF-8 text at column index: {}", col));
  }
  return v;
}

Result<std::int64_t> insert(sqlite3* db, std::string_view sql,
                            std::initializer_list<Param> params) {
  VANTREL_TRY(exec(db, sql, params));
  return static_cast<std::int64_t>(sqlite3_last_insert_rowid(db));
}

}  // namespace vantrel::sqlite::rows
