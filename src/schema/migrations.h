// The metadata schema: an ordered ladder of twenty-one migrations, each the same change written for
// SQLite (run statement by statement by SqliteMetadataStore::init) and for PostgreSQL (run whole by
// the PostgreSQL store). Versions are applied in order and recorded in `schema_meta`; there are no
// down-migrations. Everything here is immutable data and pure functions: any thread may use it.
//
// Final schema (version 21), tables and the version that created them:
//   inode (1; workspace_id 11, uid/gid 17)   dentry (1)        symlink (1)
//   ref, config (2; re-keyed by workspace 11) conflict, file_lock (3; re-keyed 11)
//   actor, session, tool_calls, edit_op, line_blame (4; actor.write_policy 10, edit_op ws 12)
//   fs_event, presence (5; fs_event.branch 6, both ws 12)
//   suggestion (7; ws 12, kind 14, place 22)
//   blob_blame (8; re-keyed 13, by file too 21)   workspace (11)   live_doc (15; checkpointed_at
//   16) xattr (18)   trash (19)   acl (20)
// No table declares a foreign key; ids assigned by the database are AUTOINCREMENT (SQLite) or
// identity columns (PostgreSQL), so an id is never handed out twice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::schema {

struct Migration {
  std::string_view sqlite;    // statements separated by semicolons
  std::string_view postgres;  // the same change for PostgreSQL, run whole
  std::int64_t version;       // 1 to 21
};

inline constexpr std::int64_t kSchemaVersion = 22;

extern const std::array<Migration, kSchemaVersion> MIGRATIONS;

// The version table, created before the ladder runs.
inline constexpr std::string_view kSchemaMetaSqlite =
    "CREATE TABLE IF NOT EXISTS schema_meta(version INTEGER PRIMARY KEY, applied_at INTEGER NOT "
    "NULL);";
inline constexpr std::string_view kSchemaMetaPostgres =
    "CREATE TABLE IF NOT EXISTS schema_meta(version BIGINT PRIMARY KEY, applied_at BIGINT NOT "
    "NULL);";

// Cuts a script at every semicolon outside a single-quoted literal (a quote toggles the state, so
// a doubled quote inside a literal leaves it right); each piece is trimmed of Unicode white space
// and kept when not empty. The pieces are slices of script. Double-quoted identifiers and comments
// are not tracked: no script of the ladder holds a semicolon in one.
std::vector<std::string_view> sql_statements(std::string_view script);

// The numbered parameter texts ?first ... ?last, in order; empty when last < first.
std::vector<std::string> sql_placeholders(std::int64_t first, std::int64_t last);

}  // namespace vantrel::schema
