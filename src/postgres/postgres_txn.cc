// PostgresTxn: finishing, abandoning, and the data operations inside the open transaction.
#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "core/types.h"
#include "platform/runtime/pool.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

constexpr const char* kUniqueViolation = "23505";

// Locks the inode's row until the transaction ends (waiting for another holder first) without
// changing it; the row count says whether the inode still exists.
Result<bool> lock_inode_row(pg::Connection& c, std::int64_t ino) {
  VANTREL_TRY_ASSIGN(
      std::uint64_t n,
      lift(c.execute("UPDATE inode SET nlink = nlink WHERE ino = $1", {p_int(ino)})));
  return n > 0;
}

// Locks the inode's row, then deletes it with the statement delete_inode (which names the inode
// as $1 and may test more parameters after it) and, when that removed it, its link target and
// attributes. False when the inode is gone or the statement's condition kept it.
Result<bool> delete_inode_where(pg::Connection& c, std::int64_t ino, const char* delete_inode,
                                std::initializer_list<pg::Param> params) {
  VANTREL_TRY_ASSIGN(bool exists, lock_inode_row(c, ino));
  if (!exists) return false;
  VANTREL_TRY_ASSIGN(std::uint64_t n, lift(c.execute(delete_inode, params)));
  if (n != 1) return false;
  VANTREL_TRY(lift(c.execute("DELETE FROM symlink WHERE ino = $1", {p_int(ino)})));
  VANTREL_TRY(lift(c.execute("DELETE FROM xattr WHERE ino = $1", {p_int(ino)})));
  return true;
}

}  // namespace

Result<void> truncate_workspace_tree(pg::Connection& c, std::int64_t workspace_id) {
  // A writer locks the parent's inode row before it adds an entry (add_dentry) and commits the
  // entry together with its new inode. Under READ COMMITTED each statement here sees what was
  // committed when it began, so deleting the entries first would miss every entry committed
  // between that statement and the inode deletion, and leave it naming inodes that are gone. So
  // the rows go first and the entries after:
  //  - the root's row is locked: no entry can be added under it until this transaction ends;
  //  - every other inode row of the workspace is deleted, and so locked, in rounds until a round
  //    finds none. A writer that held a parent's lock when a round reached it has committed by
  //    the time the round deletes the parent, and the next round sees (and deletes) the inodes it
  //    made; a writer that comes later waits and then finds its parent gone;
  //  - then the entries under the root and under every deleted inode, in a statement that sees
  //    everything those writers committed.
  VANTREL_TRY_ASSIGN(
      std::optional<pg::Row> ws,
      lift(c.query_opt("SELECT root_ino FROM workspace WHERE id = $1", {p_int(workspace_id)})));
  if (!ws) return ok();
  VANTREL_TRY_ASSIGN(const std::int64_t root, lift(ws->int8(0)));
  VANTREL_TRY(lock_inode_row(c, root));
  std::vector<std::int64_t> gone;
  for (;;) {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("DELETE FROM inode WHERE workspace_id = $1 AND ino <> $2 RETURNING ino",
                     {p_int(workspace_id), p_int(root)})));
    if (rows.size() == 0) break;
    for (const pg::Row& row : rows) {
      VANTREL_TRY_ASSIGN(std::int64_t ino, lift(row.int8(0)));
      gone.push_back(ino);
    }
  }
  VANTREL_TRY(
      lift(c.execute("DELETE FROM symlink WHERE ino = ANY($1)", {pg::Param::int8_array(gone)})));
  gone.push_back(root);
  VANTREL_TRY(
      lift(c.execute("DELETE FROM xattr WHERE ino = ANY($1)", {pg::Param::int8_array(gone)})));
  VANTREL_TRY(lift(
      c.execute("DELETE FROM dentry WHERE parent_ino = ANY($1)", {pg::Param::int8_array(gone)})));
  return ok();
}

void abandon_transaction(pg::PooledConnection client) {
  // The ROLLBACK runs on the io pool so the dropping thread never waits for the server; the
  // connection returns to the pool only once it is clean. A task the runtime refuses is destroyed
  // unrun, and the pool then closes the connection (it is still inside a transaction), which ends
  // the transaction on the server just the same.
  auto task = [conn = std::move(client)]() mutable {
    if (!conn->batch("ROLLBACK").ok()) {
      pg::Connection gone = std::move(conn).detach();  // closes as it goes out of scope
    }
  };
  // Under a token of its own: the body that dropped the transaction may be the one cancelled.
  (void)rt::io().submit(std::move(task), rt::CancelToken::none());
}

PostgresTxn::~PostgresTxn() {
  if (!client_) return;
  pg::PooledConnection held = std::move(*client_);
  client_.reset();
  abandon_transaction(std::move(held));
}

pg::Connection& PostgresTxn::conn() {
  if (!client_) throw std::logic_error("transaction already finished");
  return client_->get();
}

Result<void> PostgresTxn::finish(std::string_view sql) {
  pg::Connection& c = conn();
  pg::PooledConnection held = std::move(*client_);
  client_.reset();
  // held goes back to the pool on return, whatever the outcome; the pool closes a connection a
  // failed COMMIT left inside a transaction or lost, so no half-finished session is lent again.
  return util::blocking_section([&] { return lift(c.batch(sql)); });
}

Result<void> PostgresTxn::commit() {
  return finish("COMMIT");
}

Result<void> PostgresTxn::rollback() {
  return finish("ROLLBACK");
}

Result<std::int64_t> PostgresTxn::create_inode(InodeKind kind, std::uint32_t mode,
                                               std::uint32_t uid, std::uint32_t gid) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<std::int64_t> {
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        lift(c.query_one("INSERT INTO inode(workspace_id, kind, mode, nlink, size, content_hash, "
                         "mtime, ctime, uid, gid)\n"
                         "         VALUES ($1, $2, $3, 1, 0, NULL, $4, $4, $5, $6) RETURNING ino",
                         {p_int(workspace_id_), p_text(to_string(kind)), p_u32(mode),
                          p_int(util::now_secs()), p_u32(uid), p_u32(gid)})));
    return lift(row.int8(0));
  });
}

Result<void> PostgresTxn::set_content(std::int64_t ino, const std::optional<Hash>& content,
                                      std::uint64_t size) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute(
            "UPDATE inode SET content_hash = $1, size = $2, mtime = $3, ctime = $3 WHERE ino = $4",
            {p_opt_hash(content), p_u64(size), p_int(util::now_secs()), p_int(ino)})));
    if (n == 0) {
      return VantrelError::NotFound(
          fmt("inode {} was removed before its content could be written", ino));
    }
    return ok();
  });
}

Result<bool> PostgresTxn::set_content_if(std::int64_t ino, const std::optional<Hash>& expected,
                                         const std::optional<Hash>& content, std::uint64_t size) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute("UPDATE inode SET content_hash = $1, size = $2, mtime = $3, ctime = $3\n"
                       "         WHERE ino = $4 AND content_hash IS NOT DISTINCT FROM $5",
                       {p_opt_hash(content), p_u64(size), p_int(util::now_secs()), p_int(ino),
                        p_opt_hash(expected)})));
    return n == 1;
  });
}

Result<void> PostgresTxn::set_nlink(std::int64_t ino, std::int64_t nlink) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("UPDATE inode SET nlink = $1 WHERE ino = $2", {p_int(nlink), p_int(ino)})));
    return ok();
  });
}

Result<std::int64_t> PostgresTxn::adjust_nlink(std::int64_t ino, std::int64_t delta) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<std::int64_t> {
    // A missing inode returns no row: query_one's row-count error, a fatal Backend error.
    VANTREL_TRY_ASSIGN(pg::Row row,
                       lift(c.query_one("UPDATE inode SET nlink = nlink + $1 WHERE ino = $2 "
                                        "RETURNING nlink",
                                        {p_int(delta), p_int(ino)})));
    return lift(row.int8(0));
  });
}

Result<bool> PostgresTxn::delete_inode_if_childless(std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    return delete_inode_where(
        c, ino,
        "DELETE FROM inode WHERE ino = $1\n"
        "         AND NOT EXISTS (SELECT 1 FROM dentry WHERE parent_ino = $1)",
        {p_int(ino)});
  });
}

Result<void> PostgresTxn::delete_inode(std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> { return delete_inode_rows(c, ino); });
}

Result<bool> PostgresTxn::delete_inode_if_unnamed(std::int64_t ino,
                                                  const std::optional<Hash>& content) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    // Held first: a writer of the body or a linker (whose add_dentry commits with its nlink
    // update of this row) has committed or waits, so the statement below sees its work, or the
    // writer then finds the inode gone.
    return delete_inode_where(
        c, ino,
        "DELETE FROM inode WHERE ino = $1 AND content_hash IS NOT DISTINCT FROM $2\n"
        "         AND NOT EXISTS (SELECT 1 FROM dentry WHERE ino = $1)",
        {p_int(ino), p_opt_hash(content)});
  });
}

Result<void> PostgresTxn::add_dentry(std::int64_t parent, std::string_view name, std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    // Holding the parent's row first means this entry and the parent's removal by
    // delete_inode_if_childless never both commit.
    VANTREL_TRY_ASSIGN(bool exists, lock_inode_row(c, parent));
    if (!exists) return VantrelError::NotFound(fmt("parent inode {} no longer exists", parent));
    auto added = c.execute("INSERT INTO dentry(parent_ino, name, ino) VALUES ($1, $2, $3)",
                           {p_int(parent), p_text(name), p_int(ino)});
    if (!added.ok()) {
      if (added.error().sqlstate == kUniqueViolation) {
        return VantrelError::AlreadyExists(std::string(name));
      }
      return pg_error(std::move(added).error());
    }
    return ok();
  });
}

Result<void> PostgresTxn::remove_dentry(std::int64_t parent, std::string_view name) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(lift(c.execute("DELETE FROM dentry WHERE parent_ino = $1 AND name = $2",
                               {p_int(parent), p_text(name)})));
    return ok();
  });
}

Result<bool> PostgresTxn::remove_dentry_if(std::int64_t parent, std::string_view name,
                                           std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute("DELETE FROM dentry WHERE parent_ino = $1 AND name = $2 AND ino = $3",
                       {p_int(parent), p_text(name), p_int(ino)})));
    return n == 1;
  });
}

Result<bool> PostgresTxn::entries_stand(std::span<const EntrySeen> seen) {
  if (seen.empty()) return true;
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    // One statement for the whole path. A locking read: a move or removal of any of the rows
    // waits for this transaction, and a row one committed meanwhile is not found.
    // Rows are counted against the distinct entries: a caller may name one entry twice.
    std::vector<const EntrySeen*> distinct;
    distinct.reserve(seen.size());
    for (const EntrySeen& e : seen) {
      const bool repeated = std::any_of(distinct.begin(), distinct.end(), [&](const EntrySeen* d) {
        return d->parent == e.parent && d->name == e.name && d->ino == e.ino;
      });
      if (!repeated) distinct.push_back(&e);
    }
    std::string sql = "SELECT 1 FROM dentry WHERE (parent_ino, name, ino) IN (VALUES ";
    std::vector<pg::Param> params;
    params.reserve(distinct.size() * 3);
    for (std::size_t i = 0; i < distinct.size(); ++i) {
      sql += fmt("{}(${}::BIGINT, ${}::TEXT, ${}::BIGINT)", i == 0 ? "" : ", ", 3 * i + 1,
                 3 * i + 2, 3 * i + 3);
      params.push_back(p_int(distinct[i]->parent));
      params.push_back(p_text(distinct[i]->name));
      params.push_back(p_int(distinct[i]->ino));
    }
    sql += ") FOR SHARE";
    VANTREL_TRY_ASSIGN(const pg::Rows rows, lift(c.query(sql, params)));
    return static_cast<std::size_t>(rows.size()) == distinct.size();
  });
}

Result<std::optional<std::int64_t>> PostgresTxn::parent_of(std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<std::optional<std::int64_t>> {
    // A locking read: the entry stays as read until this transaction ends, so a concurrent move
    // of it waits (or deadlocks and retries) instead of both moves passing their ancestry walks
    // on the tree as it was. A locked row that its mover deleted meanwhile is skipped; the plain
    // read that follows (a new snapshot) then finds where it went, and the loop locks that.
    for (;;) {
      VANTREL_TRY_ASSIGN(
          std::optional<pg::Row> row,
          lift(c.query_opt("SELECT parent_ino FROM dentry WHERE ino = $1 LIMIT 1 FOR UPDATE",
                           {p_int(ino)})));
      if (row) {
        VANTREL_TRY_ASSIGN(std::int64_t parent, lift(row->int8(0)));
        return std::optional<std::int64_t>(parent);
      }
      VANTREL_TRY_ASSIGN(
          std::optional<pg::Row> moved,
          lift(c.query_opt("SELECT 1 FROM dentry WHERE ino = $1 LIMIT 1", {p_int(ino)})));
      if (!moved) return std::optional<std::int64_t>();
    }
  });
}

Result<void> PostgresTxn::set_symlink(std::int64_t ino, std::string_view target) {
  // A text value cannot hold NUL: the server's refusal would be a fatal backend error.
  VANTREL_TRY(engine::validate_symlink_target(target));
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO symlink(ino, target) VALUES ($1, $2)\n"
                       "         ON CONFLICT (ino) DO UPDATE SET target = EXCLUDED.target",
                       {p_int(ino), p_text(target)})));
    return ok();
  });
}

Result<void> PostgresTxn::set_blob_blame(const Hash& content, std::string_view runs) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return upsert_blob_blame(c, workspace_id_, content, runs); });
}

Result<void> PostgresTxn::set_file_blame(const Hash& content, std::int64_t ino,
                                         std::string_view runs) {
  pg::Connection& c = conn();
  return util::blocking_section(
      [&] { return postgres::set_file_blame(c, workspace_id_, content, ino, runs); });
}

Result<void> PostgresTxn::carry_file_blame(std::span<const BlameCarry> carries) {
  pg::Connection& c = conn();
  // Two statements for a run of carries: all the replaced maps go, then all the maps are copied.
  // That is the carries one by one while no target of the run is another's target or source; a
  // carry that would break it starts the next run.
  const auto run = [&](std::span<const BlameCarry> part) -> Result<void> {
    std::vector<std::int64_t> from;
    std::vector<std::int64_t> to;
    std::string bodies;
    from.reserve(part.size());
    to.reserve(part.size());
    for (const BlameCarry& carry : part) {
      from.push_back(carry.from);
      to.push_back(carry.to);
      if (!bodies.empty()) bodies.push_back(',');
      bodies += carry.body ? carry.body->to_hex() : std::string("-");
    }
    return util::blocking_section([&]() -> Result<void> {
      VANTREL_TRY(
          lift(c.execute("WITH m(f, t, h) AS (SELECT * FROM unnest($2::BIGINT[], $3::BIGINT[],\n"
                         "                                         string_to_array($4, ',')))\n"
                         "DELETE FROM blob_blame b USING m\n"
                         "  WHERE b.workspace_id = $1 AND b.ino = m.t AND b.ino <> 0\n"
                         "    AND (b.content_hash = NULLIF(m.h, '-') OR b.content_hash IN (\n"
                         "         SELECT s.content_hash FROM blob_blame s\n"
                         "         WHERE s.workspace_id = $1 AND s.ino = m.f AND s.ino <> 0))",
                         {p_int(workspace_id_), pg::Param::int8_array(from),
                          pg::Param::int8_array(to), p_text(bodies)})));
      VANTREL_TRY(lift(c.execute(
          "INSERT INTO blob_blame(workspace_id, content_hash, ino, runs)\n"
          "  SELECT s.workspace_id, s.content_hash, m.t, s.runs\n"
          "  FROM unnest($2::BIGINT[], $3::BIGINT[]) AS m(f, t)\n"
          "  JOIN blob_blame s ON s.workspace_id = $1 AND s.ino = m.f AND s.ino <> 0",
          {p_int(workspace_id_), pg::Param::int8_array(from), pg::Param::int8_array(to)})));
      return ok();
    });
  };
  std::unordered_set<std::int64_t> sources;
  std::unordered_set<std::int64_t> targets;
  std::size_t start = 0;
  for (std::size_t i = 0; i < carries.size(); ++i) {
    const BlameCarry& carry = carries[i];
    if (targets.contains(carry.to) || targets.contains(carry.from) || sources.contains(carry.to)) {
      VANTREL_TRY(run(carries.subspan(start, i - start)));
      start = i;
      sources.clear();
      targets.clear();
    }
    sources.insert(carry.from);
    targets.insert(carry.to);
  }
  if (start < carries.size()) VANTREL_TRY(run(carries.subspan(start)));
  return ok();
}

Result<std::int64_t> PostgresTxn::append_edit_op(const EditOpInit& init) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return insert_edit_op(c, workspace_id_, init); });
}

Result<void> PostgresTxn::truncate_tree() {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return truncate_workspace_tree(c, workspace_id_); });
}

Result<void> PostgresTxn::set_ref(std::string_view name, std::string_view value) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO ref(workspace_id, name, value) VALUES ($1, $2, $3)\n"
                       "         ON CONFLICT (workspace_id, name) DO UPDATE SET value = "
                       "excluded.value",
                       {p_int(workspace_id_), p_text(name), p_text(value)})));
    return ok();
  });
}

Result<bool> PostgresTxn::cas_ref(std::string_view name, std::optional<std::string_view> expected,
                                  std::string_view new_value) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    Result<std::uint64_t> n =
        expected ? lift(c.execute(
                       "UPDATE ref SET value = $1\n"
                       "         WHERE workspace_id = $2 AND name = $3 AND value = $4",
                       {p_text(new_value), p_int(workspace_id_), p_text(name), p_text(*expected)}))
                 : lift(c.execute("INSERT INTO ref(workspace_id, name, value) VALUES ($1, $2, $3)\n"
                                  "         ON CONFLICT (workspace_id, name) DO NOTHING",
                                  {p_int(workspace_id_), p_text(name), p_text(new_value)}));
    VANTREL_TRY_ASSIGN(std::uint64_t changed, std::move(n));
    return changed == 1;
  });
}

Result<void> PostgresTxn::delete_ref(std::string_view name) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(lift(c.execute("DELETE FROM ref WHERE workspace_id = $1 AND name = $2",
                               {p_int(workspace_id_), p_text(name)})));
    return ok();
  });
}

Result<void> PostgresTxn::set_conflict(std::string_view path, std::string_view kind) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO conflict(workspace_id, path, kind) VALUES ($1, $2, $3)\n"
                       "         ON CONFLICT (workspace_id, path) DO UPDATE SET kind = "
                       "excluded.kind",
                       {p_int(workspace_id_), p_text(path), p_text(kind)})));
    return ok();
  });
}

Result<void> PostgresTxn::clear_conflicts() {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("DELETE FROM conflict WHERE workspace_id = $1", {p_int(workspace_id_)})));
    return ok();
  });
}

Result<void> PostgresTxn::set_config(std::string_view key, std::string_view value) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO config(workspace_id, key, value) VALUES ($1, $2, $3)\n"
                       "         ON CONFLICT (workspace_id, key) DO UPDATE SET value = "
                       "excluded.value",
                       {p_int(workspace_id_), p_text(key), p_text(value)})));
    return ok();
  });
}

Result<void> PostgresTxn::delete_config(std::string_view key) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(lift(c.execute("DELETE FROM config WHERE workspace_id = $1 AND key = $2",
                               {p_int(workspace_id_), p_text(key)})));
    return ok();
  });
}

Result<void> PostgresTxn::delete_config_prefix(std::string_view prefix) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    // The key column orders by the database's collation, which need not be byte order: no range
    // of it is sure to hold exactly the keys with the prefix, while starts_with is exact under
    // any (and the key index answers it where the database orders by bytes).
    VANTREL_TRY(
        lift(c.execute("DELETE FROM config WHERE workspace_id = $1 AND starts_with(key, $2)",
                       {p_int(workspace_id_), p_text(prefix)})));
    return ok();
  });
}

Result<bool> PostgresTxn::cas_config(std::string_view key, std::optional<std::string_view> expected,
                                     std::string_view new_value) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    Result<std::uint64_t> n =
        expected
            ? lift(c.execute(
                  "UPDATE config SET value = $1\n"
                  "         WHERE workspace_id = $2 AND key = $3 AND value = $4",
                  {p_text(new_value), p_int(workspace_id_), p_text(key), p_text(*expected)}))
            : lift(c.execute("INSERT INTO config(workspace_id, key, value) VALUES ($1, $2, $3)\n"
                             "         ON CONFLICT (workspace_id, key) DO NOTHING",
                             {p_int(workspace_id_), p_text(key), p_text(new_value)}));
    VANTREL_TRY_ASSIGN(std::uint64_t changed, std::move(n));
    return changed == 1;
  });
}

Result<std::int64_t> PostgresTxn::append_event(const EventInit& init, std::int64_t ts) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return insert_event(c, workspace_id_, init, ts); });
}

Result<bool> PostgresTxn::resolve_suggestion(std::int64_t id, SuggestionStatus status,
                                             std::optional<std::int64_t> resolved_by,
                                             std::int64_t ts) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute("UPDATE suggestion SET status = $1, resolved_by = $2, resolved_ts = $3\n"
                       "         WHERE id = $4 AND workspace_id = $5 AND status = 'pending'",
                       {p_text(to_string(status)), p_opt_int(resolved_by), p_int(ts), p_int(id),
                        p_int(workspace_id_)})));
    return n == 1;
  });
}

Result<bool> PostgresTxn::pending_suggestion_proposes(std::string_view place, std::string_view path,
                                                      std::string_view proposed,
                                                      std::int64_t except) {
  pg::Connection& c = conn();
  return util::blocking_section(
      [&] { return select_pending_proposes(c, workspace_id_, place, path, proposed, except); });
}

Result<std::int64_t> PostgresTxn::push_trash(const TrashInit& init) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return insert_trash(c, workspace_id_, init); });
}

Result<bool> PostgresTxn::delete_trash(std::int64_t id) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<bool> {
    VANTREL_TRY_ASSIGN(std::uint64_t n,
                       lift(c.execute("DELETE FROM trash WHERE id = $1 AND workspace_id = $2",
                                      {p_int(id), p_int(workspace_id_)})));
    return n > 0;
  });
}

Result<void> PostgresTxn::set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                    std::optional<std::uint32_t> gid) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(lift(
        c.execute("UPDATE inode SET uid = COALESCE($1, uid), gid = COALESCE($2, gid), "
                  "ctime = $3 WHERE ino = $4",
                  {uid ? p_u32(*uid) : pg::Param::null(), gid ? p_u32(*gid) : pg::Param::null(),
                   p_int(util::now_secs()), p_int(ino)})));
    return ok();
  });
}

// ---- Reads of the tree -----------------------------------------------------------------------

Result<std::vector<DirEntry>> PostgresTxn::list_dir(std::int64_t dir) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_dir(c, dir); });
}

Result<std::vector<Inode>> PostgresTxn::get_inodes(std::span<const std::int64_t> inos) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_inodes(c, inos); });
}

Result<std::vector<Inode>> PostgresTxn::hold_inodes(std::span<const std::int64_t> inos) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_inodes(c, inos, /*hold=*/true); });
}

Result<std::optional<std::string>> PostgresTxn::get_symlink(std::int64_t ino) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_symlink(c, ino); });
}

// ---- Reads of refs and configuration ---------------------------------------------------------
//
// FOR UPDATE: statements outside transactions take no workspace lock, so the row itself is held
// until this transaction ends.

namespace {

Result<std::optional<std::string>> held_text(pg::Connection& c, const char* sql,
                                             std::int64_t workspace_id, std::string_view key) {
  VANTREL_TRY_ASSIGN(std::optional<pg::Row> row,
                     lift(c.query_opt(sql, {p_int(workspace_id), p_text(key)})));
  if (!row) return std::optional<std::string>();
  VANTREL_TRY_ASSIGN(std::string value, lift(row->text(0)));
  return std::optional<std::string>(std::move(value));
}

}  // namespace

Result<std::optional<std::string>> PostgresTxn::get_ref(std::string_view name) {
  pg::Connection& c = conn();
  return util::blocking_section([&] {
    return held_text(c, "SELECT value FROM ref WHERE workspace_id = $1 AND name = $2 FOR UPDATE",
                     workspace_id_, name);
  });
}

Result<std::optional<std::string>> PostgresTxn::get_config(std::string_view key) {
  pg::Connection& c = conn();
  return util::blocking_section([&] {
    return held_text(c, "SELECT value FROM config WHERE workspace_id = $1 AND key = $2 FOR UPDATE",
                     workspace_id_, key);
  });
}

Result<std::optional<std::string>> PostgresTxn::read_config(std::string_view key) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return select_config(c, workspace_id_, key); });
}

// ---- Grants, write policies, suggestions and live markers ----------------------------------

Result<void> PostgresTxn::set_acl(std::int64_t actor, std::string_view path_prefix, Perms perms,
                                  std::int64_t granted_at, std::optional<std::int64_t> granted_by) {
  pg::Connection& c = conn();
  return util::blocking_section([&] {
    return upsert_acl(c, workspace_id_, actor, path_prefix, perms, granted_at, granted_by);
  });
}

Result<bool> PostgresTxn::remove_acl(std::int64_t actor, std::string_view path_prefix) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return delete_acl(c, workspace_id_, actor, path_prefix); });
}

Result<void> PostgresTxn::set_write_policy(std::int64_t actor, WritePolicy policy) {
  pg::Connection& c = conn();
  return util::blocking_section([&] { return update_write_policy(c, actor, policy); });
}

Result<std::int64_t> PostgresTxn::create_suggestion(const SuggestionInit& init,
                                                    std::int64_t created_ts) {
  pg::Connection& c = conn();
  return util::blocking_section(
      [&] { return insert_suggestion(c, workspace_id_, init, created_ts); });
}

Result<void> PostgresTxn::set_live_doc(std::string_view path, std::optional<std::int64_t> session,
                                       std::int64_t actor,
                                       std::optional<std::string_view> content_hash,
                                       std::int64_t since,
                                       std::optional<std::int64_t> checkpointed_at) {
  pg::Connection& c = conn();
  return util::blocking_section([&] {
    return upsert_live_doc(c, workspace_id_, path, session, actor, content_hash, since,
                           checkpointed_at);
  });
}

// ---- Inode times ---------------------------------------------------------------------------

Result<void> PostgresTxn::set_times(std::int64_t ino, std::optional<std::int64_t> mtime) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(lift(
        c.execute("UPDATE inode SET mtime = COALESCE($1::BIGINT, $2), ctime = $2 WHERE ino = $3",
                  {p_opt_int(mtime), p_int(util::now_secs()), p_int(ino)})));
    return ok();
  });
}

Result<void> PostgresTxn::set_mode(std::int64_t ino, std::uint32_t perms) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("UPDATE inode SET mode = (mode & ~4095) | $1, ctime = $2 WHERE ino = $3",
                       {p_u32(perms & 07777u), p_int(util::now_secs()), p_int(ino)})));
    return ok();
  });
}

Result<void> PostgresTxn::refresh_live_doc(std::string_view path,
                                           std::optional<std::int64_t> session, std::int64_t actor,
                                           std::optional<std::string_view> content_hash,
                                           std::int64_t checkpointed_at) {
  pg::Connection& c = conn();
  return util::blocking_section([&]() -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("UPDATE live_doc SET session_id = $3, actor_id = $4, content_hash = $5, "
                       "checkpointed_at = $6 WHERE workspace_id = $1 AND path = $2",
                       {p_int(workspace_id_), p_text(path), p_opt_int(session), p_int(actor),
                        p_opt_text(content_hash), p_int(checkpointed_at)})));
    return ok();
  });
}

}  // namespace vantrel::postgres
