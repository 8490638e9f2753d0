// The statements of the SQLite store's identity, review, feed, access, trash and dump operations
// that run on a connection whose lock the caller holds, so that a store operation (under the lock
// of one call) and its SqliteTxn twin (inside the open transaction) run exactly the same SQL; and
// the fixed lists these operations share (trash columns, dumpable tables). Pure functions of the
// connection they are given: the caller decides the thread, the lock and the transaction.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dump_tables.h"
#include "core/metadata.h"
#include "sqlite/connection.h"

namespace vantrel::sqlite {

// The columns of every whole-row trash read, in the order the trash row reader takes them.
inline constexpr std::string_view TRASH_COLS =
    "id, path, kind, mode, size, content_hash, symlink_target, uid, gid, actor_id, session_id, "
    "deleted_at";

// The dumpable tables and their name check live with the interface both stores share.
using ::vantrel::DUMP_TABLES;
using ::vantrel::validated_dump_table;

// The shortest decimal text that reads back as v, in fixed notation (no exponent): 3.0 gives "3",
// 2.5 "2.5", 1e20 a 1 and twenty zeros, 1e-7 "0.0000001", infinities "inf" and "-inf".
std::string real_to_text(double v);

namespace stmt {

// ---- Statements shared with SqliteTxn (ws is the handle's or the transaction's workspace) ------

// Inserts or replaces the runs of one body in workspace ws.
Result<void> set_file_blame(sqlite3* db, std::int64_t ws, const Hash& content, std::int64_t ino,
                            std::string_view runs);
Result<void> set_blob_blame(sqlite3* db, std::int64_t ws, const Hash& content,
                            std::string_view runs);
Result<void> carry_file_blame(sqlite3* db, std::int64_t ws, std::int64_t from, std::int64_t to,
                              const std::optional<Hash>& body);
// Appends one edit-operation row; returns its id.
Result<std::int64_t> append_edit_op(sqlite3* db, std::int64_t ws, const EditOpInit& init);
// Appends one change-feed event; returns its seq.
Result<std::int64_t> append_event(sqlite3* db, std::int64_t ws, const EventInit& init,
                                  std::int64_t ts);
// Stores one trash entry of ws; returns its id.
Result<std::int64_t> push_trash(sqlite3* db, std::int64_t ws, const TrashInit& init);
// Resolves a pending suggestion of ws; true when exactly one row changed.
Result<bool> resolve_suggestion(sqlite3* db, std::int64_t ws, std::int64_t id,
                                SuggestionStatus status, std::optional<std::int64_t> resolved_by,
                                std::int64_t ts);
// Inserts or replaces one grant of ws.
Result<void> set_acl(sqlite3* db, std::int64_t ws, std::int64_t actor, std::string_view path_prefix,
                     Perms perms, std::int64_t granted_at, std::optional<std::int64_t> granted_by);
// Removes one grant of ws; whether there was one.
Result<bool> remove_acl(sqlite3* db, std::int64_t ws, std::int64_t actor,
                        std::string_view path_prefix);
// An actor's write policy (global); NotFound "actor #{}" when there is no such actor.
Result<void> set_write_policy(sqlite3* db, std::int64_t actor, WritePolicy policy);
// Stores a pending suggestion of ws; returns its id.
Result<bool> pending_suggestion_proposes(sqlite3* db, std::int64_t ws, std::string_view place,
                                         std::string_view path, std::string_view proposed,
                                         std::int64_t except);
Result<std::int64_t> create_suggestion(sqlite3* db, std::int64_t ws, const SuggestionInit& init,
                                       std::int64_t created_ts);
// Creates or updates the path's live marker in ws (checkpointed_at replaced only when given).
Result<void> set_live_doc(sqlite3* db, std::int64_t ws, std::string_view path,
                          std::optional<std::int64_t> session, std::int64_t actor,
                          std::optional<std::string_view> content_hash, std::int64_t since,
                          std::optional<std::int64_t> checkpointed_at);

// ---- Reads shared with the read snapshot ----------------------------------------------------

// ws's suggestions matching the given filters, newest id first.
Result<std::vector<Suggestion>> list_suggestions(sqlite3* db, std::int64_t ws,
                                                 std::optional<SuggestionStatus> status,
                                                 std::optional<std::string_view> path);
// The content hash of every trash entry that has one, across all workspaces.
Result<std::vector<Hash>> trash_content_hashes(sqlite3* db);

// ---- Dump pieces without a transaction of their own --------------------------------------------

// Deletes every row of every dumpable table, in reverse dump order; stops at the first failure.
Result<void> delete_dump_tables(sqlite3* db);
// Inserts rows into a table already checked by validated_dump_table, one statement per row; each
// column name must be one of the table's own columns. Stops at the first failure.
Result<void> insert_dump_rows(sqlite3* db, std::string_view table, const std::vector<Row>& rows);

}  // namespace stmt

}  // namespace vantrel::sqlite
