// PostgresSnapshot: beginning a read snapshot and its reads, through the statements the store runs.
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

Result<std::unique_ptr<MetaSnapshot>> PostgresMetadataStore::begin_snapshot() {
  return util::blocking_section([&]() -> Result<std::unique_ptr<MetaSnapshot>> {
    VANTREL_TRY_ASSIGN(pg::PooledConnection conn, acquire(true));
    // The transaction's snapshot is taken by its first query, not by BEGIN: both go together. On
    // failure the connection goes back to the pool, which closes it if it was left unclean.
    VANTREL_TRY(lift(conn->batch("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SELECT 1")));
    return std::unique_ptr<MetaSnapshot>(
        std::make_unique<PostgresSnapshot>(std::move(conn), workspace_id_));
  });
}

Result<std::vector<std::pair<std::string, std::string>>> PostgresSnapshot::list_refs() {
  return util::blocking_section([&] { return select_refs(client_.get(), workspace_id_); });
}

Result<std::optional<std::string>> PostgresSnapshot::get_config(std::string_view key) {
  return util::blocking_section([&] { return select_config(client_.get(), workspace_id_, key); });
}

Result<std::vector<DirEntry>> PostgresSnapshot::list_dir(std::int64_t dir) {
  return util::blocking_section([&] { return select_dir(client_.get(), dir); });
}

Result<std::vector<Inode>> PostgresSnapshot::get_inodes(std::span<const std::int64_t> inos) {
  if (inos.empty()) return std::vector<Inode>();
  return util::blocking_section([&] { return select_inodes(client_.get(), inos); });
}

Result<std::vector<Suggestion>> PostgresSnapshot::list_suggestions(
    std::optional<SuggestionStatus> status, std::optional<std::string_view> path) {
  return util::blocking_section(
      [&] { return select_suggestions(client_.get(), workspace_id_, status, path); });
}

Result<std::vector<Hash>> PostgresSnapshot::trash_content_hashes() {
  return util::blocking_section([&] { return select_trash_hashes(client_.get()); });
}

}  // namespace vantrel::postgres
