// SqliteSnapshot: the reads of one read transaction, through the statements the store runs.
#include "sqlite/sqlite_store.h"
#include "sqlite/statements.h"
#include "sqlite/table_statements.h"

namespace vantrel::sqlite {

// Rolls back the read transaction that begin_snapshot opened, if it is still open, so the
// snapshot's hold on the database ends with the object.
SqliteSnapshot::~SqliteSnapshot() {
  rollback_if_open(guard_.db());
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteSnapshot::list_refs() {
  // Each read runs through util::blocking_section on the guard's connection, so every call sees
  // the data as of the read that begin_snapshot made when it opened the transaction.
  return util::blocking_section([&] { return stmt::list_refs(guard_.db(), workspace_id_); });
}

Result<std::optional<std::string>> SqliteSnapshot::get_config(std::string_view key) {
  return util::blocking_section([&] { return stmt::get_config(guard_.db(), workspace_id_, key); });
}

Result<std::vector<DirEntry>> SqliteSnapshot::list_dir(std::int64_t dir) {
  // Unlike the reads above, this one passes no workspace_id_, only the directory's inode number.
  return util::blocking_section([&] { return stmt::list_dir(guard_.db(), dir); });
}

Result<std::vector<Inode>> SqliteSnapshot::get_inodes(std::span<const std::int64_t> inos) {
  return util::blocking_section([&] { return stmt::get_inodes(guard_.db(), inos); });
}

Result<std::vector<Suggestion>> SqliteSnapshot::list_suggestions(
    std::optional<SuggestionStatus> status, std::optional<std::string_view> path) {
  return util::blocking_section(
      [&] { return stmt::list_suggestions(guard_.db(), workspace_id_, status, path); });
}

// Passes no workspace_id_ either: the statement gets the connection alone.
Result<std::vector<Hash>> SqliteSnapshot::trash_content_hashes() {
  return util::blocking_section([&] { return stmt::trash_content_hashes(guard_.db()); });
}

}  // namespace vantrel::sqlite
