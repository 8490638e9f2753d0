// PostgresMetadataStore: inodes, directory entries and symbolic-link targets outside a
// transaction. Each operation is one statement on one pooled connection, committing by itself;
// delete_inode is the exception, three deletions in one transaction of its own. Inode numbers are
// unique across the database, so only create_inode names the handle's workspace.
#include <algorithm>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/text.h"
#include "core/types.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// SQLSTATE of a unique violation; add_dentry compares the error's sqlstate with it to tell a name
// already taken apart from other failures.
constexpr const char* kUniqueViolation = "23505";

// Shared head of the listing queries: name, inode number and that inode's kind. The inner join
// leaves out a dentry whose inode row is missing, and the trailing newline lets callers append
// WHERE and ORDER BY clauses.
constexpr std::string_view kEntryColumns =
    "SELECT d.name, d.ino, i.kind\n"
    "         FROM dentry d JOIN inode i ON i.ino = d.ino\n";

// Converts rows in order; the first row row_to_dir_entry rejects aborts the whole listing with its
// error, so no partial vector is returned.
Result<std::vector<DirEntry>> read_entries(const pg::Rows& rows) {
  std::vector<DirEntry> out;
  out.reserve(static_cast<std::size_t>(rows.size()));
  for (const pg::Row& row : rows) {
    VANTREL_TRY_ASSIGN(DirEntry e, row_to_dir_entry(row));
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace

Result<std::optional<Inode>> PostgresMetadataStore::get_inode(std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<Inode>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kSelectInode) + "WHERE ino = $1", {p_int(ino)})));
    // No row (no such ino) is an empty optional, not an error; only a row that fails to convert is
    // an error.
    if (!row) return std::optional<Inode>();
    VANTREL_TRY_ASSIGN(Inode inode, row_to_inode(*row));
    return std::optional<Inode>(std::move(inode));
  });
}

Result<std::vector<Inode>> PostgresMetadataStore::get_inodes(std::span<const std::int64_t> inos) {
  // An empty span returns at once, without borrowing a pooled connection.
  if (inos.empty()) return std::vector<Inode>();
  return with_client([&](pg::Connection& c) { return select_inodes(c, inos); });
}

Result<std::int64_t> PostgresMetadataStore::create_inode(InodeKind kind, std::uint32_t mode,
                                                         std::uint32_t uid, std::uint32_t gid) {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    // A new inode starts with nlink 1, size 0 and no content hash, with mtime and ctime both set
    // from the single $4 timestamp; the server assigns ino and RETURNING hands it back.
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

// Writing content also sets mtime and ctime to now; an empty optional stores a NULL hash.
Result<void> PostgresMetadataStore::set_content(std::int64_t ino,
                                                const std::optional<Hash>& content,
                                                std::uint64_t size) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(
        std::uint64_t n,
        lift(c.execute(
            "UPDATE inode SET content_hash = $1, size = $2, mtime = $3, ctime = $3 WHERE ino = $4",
            {p_opt_hash(content), p_u64(size), p_int(util::now_secs()), p_int(ino)})));
    // n is the number of matched rows, so 0 means the inode row no longer exists, which is
    // reported as NotFound rather than success.
    if (n == 0) {
      return VantrelError::NotFound(
          fmt("inode {} was removed before its content could be written", ino));
    }
    return ok();
  });
}

// The matched-row count is not looked at, so a missing ino still returns ok; ctime is left
// unchanged.
Result<void> PostgresMetadataStore::set_nlink(std::int64_t ino, std::int64_t nlink) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("UPDATE inode SET nlink = $1 WHERE ino = $2", {p_int(nlink), p_int(ino)})));
    return ok();
  });
}

Result<void> PostgresMetadataStore::set_mode(std::int64_t ino, std::uint32_t perms) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // Only the low 12 bits change: mode & ~4095 keeps the file-type bits and perms is masked to
    // 07777. Example: a stored 0100644 with perms 0755 becomes 0100000 | 0755 = 0100755.
    VANTREL_TRY(
        lift(c.execute("UPDATE inode SET mode = (mode & ~4095) | $1, ctime = $2 WHERE ino = $3",
                       {p_u32(perms & 07777u), p_int(util::now_secs()), p_int(ino)})));
    return ok();
  });
}

Result<void> PostgresMetadataStore::set_owner(std::int64_t ino, std::optional<std::uint32_t> uid,
                                              std::optional<std::uint32_t> gid) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // An absent uid or gid travels as NULL, so COALESCE keeps the stored value; ctime is bumped
    // even when both are absent.
    VANTREL_TRY(lift(
        c.execute("UPDATE inode SET uid = COALESCE($1, uid), gid = COALESCE($2, gid), ctime = $3 "
                  "WHERE ino = $4",
                  {uid ? p_u32(*uid) : pg::Param::null(), gid ? p_u32(*gid) : pg::Param::null(),
                   p_int(util::now_secs()), p_int(ino)})));
    return ok();
  });
}

Result<void> PostgresMetadataStore::delete_inode(std::int64_t ino) {
  // One transaction, so a failure part-way never leaves an inode without its link target.
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // delete_inode_rows runs on c itself, so its statements fall inside txn; commit is reached
    // only when it returns ok.
    VANTREL_TRY(delete_inode_rows(c, ino));
    return lift(txn.commit());
  });
}

Result<std::optional<Inode>> PostgresMetadataStore::lookup_inode(std::int64_t parent,
                                                                 std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<Inode>> {
    // Resolving the name and reading the inode happen in one statement. A missing dentry makes the
    // subquery NULL, which matches no inode and yields an empty optional.
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt(std::string(kSelectInode) +
                             "WHERE ino = (SELECT ino FROM dentry WHERE parent_ino = $1 AND "
                             "name = $2)",
                         {p_int(parent), p_text(name)})));
    if (!row) return std::optional<Inode>();
    VANTREL_TRY_ASSIGN(Inode inode, row_to_inode(*row));
    return std::optional<Inode>(std::move(inode));
  });
}

// Reads only the dentry table, so it answers with an ino even when no inode row exists for it.
Result<std::optional<std::int64_t>> PostgresMetadataStore::lookup(std::int64_t parent,
                                                                  std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::int64_t>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT ino FROM dentry WHERE parent_ino = $1 AND name = $2",
                         {p_int(parent), p_text(name)})));
    if (!row) return std::optional<std::int64_t>();
    VANTREL_TRY_ASSIGN(std::int64_t ino, lift(row->int8(0)));
    return std::optional<std::int64_t>(ino);
  });
}

// The insert is not passed through lift so that its error can be inspected here before conversion.
Result<void> PostgresMetadataStore::add_dentry(std::int64_t parent, std::string_view name,
                                               std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    auto added = c.execute("INSERT INTO dentry(parent_ino, name, ino) VALUES ($1, $2, $3)",
                           {p_int(parent), p_text(name), p_int(ino)});
    if (!added.ok()) {
      // A unique violation becomes AlreadyExists naming the entry; every other failure goes
      // through pg_error.
      if (added.error().sqlstate == kUniqueViolation) {
        return VantrelError::AlreadyExists(std::string(name));
      }
      return pg_error(std::move(added).error());
    }
    return ok();
  });
}

// Removing a name that does not exist is not an error, since the deleted-row count is discarded;
// nlink is not touched here.
Result<void> PostgresMetadataStore::remove_dentry(std::int64_t parent, std::string_view name) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(lift(c.execute("DELETE FROM dentry WHERE parent_ino = $1 AND name = $2",
                               {p_int(parent), p_text(name)})));
    return ok();
  });
}

Result<std::vector<DirEntry>> PostgresMetadataStore::list_dir(std::int64_t dir) {
  return with_client([&](pg::Connection& c) { return select_dir(c, dir); });
}

// Keyset paging: after is the last name of the previous page, and up to limit names strictly
// greater than it come back in name order. Example: with a, b, c, d and limit 2, no after gives a,
// b, and after = "b" gives c, d.
Result<std::vector<DirEntry>> PostgresMetadataStore::list_dir_page(
    std::int64_t dir, std::optional<std::string_view> after, std::uint64_t limit) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<DirEntry>> {
    // The two branches number their parameters differently, so the limit is $3 with after and $2
    // without it.
    Result<pg::Rows> rows =
        after ? lift(c.query(std::string(kEntryColumns) +
                                 "         WHERE d.parent_ino = $1 AND d.name > $2\n"
                                 "         ORDER BY d.name LIMIT $3",
                             {p_int(dir), p_text(*after), p_u64(limit)}))
              : lift(c.query(std::string(kEntryColumns) + "         WHERE d.parent_ino = $1\n"
                                                          "         ORDER BY d.name LIMIT $2",
                             {p_int(dir), p_u64(limit)}));
    VANTREL_TRY_ASSIGN(pg::Rows got, std::move(rows));
    return read_entries(got);
  });
}

// An inode linked under parent by several names gets the alphabetically first one, so repeated
// calls return the same name.
Result<std::optional<std::string>> PostgresMetadataStore::dentry_name(std::int64_t parent,
                                                                      std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::string>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT name FROM dentry WHERE parent_ino = $1 AND ino = $2\n"
                         "         ORDER BY name LIMIT 1",
                         {p_int(parent), p_int(ino)})));
    if (!row) return std::optional<std::string>();
    VANTREL_TRY_ASSIGN(std::string name, lift(row->text(0)));
    return std::optional<std::string>(std::move(name));
  });
}

// One pair per matching dentry, in the server's order: an ino with several names under parent
// appears once per name, and an ino with none is simply absent.
Result<std::vector<std::pair<std::int64_t, std::string>>> PostgresMetadataStore::dentry_names(
    std::int64_t parent, std::span<const std::int64_t> inos) {
  using Names = std::vector<std::pair<std::int64_t, std::string>>;
  if (inos.empty()) return Names();
  return with_client([&](pg::Connection& c) -> Result<Names> {
    VANTREL_TRY_ASSIGN(
        pg::Rows rows,
        lift(c.query("SELECT ino, name FROM dentry WHERE parent_ino = $1 AND ino = ANY($2)",
                     {p_int(parent), pg::Param::int8_array(inos)})));
    Names out;
    out.reserve(static_cast<std::size_t>(rows.size()));
    for (const pg::Row& row : rows) {
      VANTREL_TRY_ASSIGN(std::int64_t ino, lift(row.int8(0)));
      VANTREL_TRY_ASSIGN(std::string name, lift(row.text(1)));
      out.emplace_back(ino, std::move(name));
    }
    return out;
  });
}

// With several links, LIMIT 1 and no ORDER BY leave which parent comes back up to the server.
Result<std::optional<std::int64_t>> PostgresMetadataStore::parent_of(std::int64_t ino) {
  return with_client([&](pg::Connection& c) -> Result<std::optional<std::int64_t>> {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> row,
        lift(c.query_opt("SELECT parent_ino FROM dentry WHERE ino = $1 LIMIT 1", {p_int(ino)})));
    if (!row) return std::optional<std::int64_t>();
    VANTREL_TRY_ASSIGN(std::int64_t parent, lift(row->int8(0)));
    return std::optional<std::int64_t>(parent);
  });
}

Result<std::uint64_t> PostgresMetadataStore::child_count(std::int64_t dir) {
  return with_client([&](pg::Connection& c) -> Result<std::uint64_t> {
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        lift(c.query_one("SELECT COUNT(*) FROM dentry WHERE parent_ino = $1", {p_int(dir)})));
    VANTREL_TRY_ASSIGN(std::int64_t n, lift(row.int8(0)));
    // COUNT(*) arrives as int8; a negative value is clamped to 0 before the conversion to
    // unsigned.
    return static_cast<std::uint64_t>(n < 0 ? 0 : n);
  });
}

Result<void> PostgresMetadataStore::set_symlink(std::int64_t ino, std::string_view target) {
  // A text value cannot hold NUL: the server's refusal would be a fatal backend error.
  VANTREL_TRY(engine::validate_symlink_target(target));
  // An upsert, so a second call for the same ino replaces the stored target instead of failing on
  // the key.
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO symlink(ino, target) VALUES ($1, $2)\n"
                       "         ON CONFLICT (ino) DO UPDATE SET target = EXCLUDED.target",
                       {p_int(ino), p_text(target)})));
    return ok();
  });
}

Result<std::optional<std::string>> PostgresMetadataStore::get_symlink(std::int64_t ino) {
  return with_client([&](pg::Connection& c) { return select_symlink(c, ino); });
}

namespace {

// A read walks a few entries: they travel as conditions on parameters, which the server plans
// several times faster than arrays taken apart (statements are planned on every call). A deep walk
// takes the arrays.
constexpr std::size_t kInlineWalk = 64;

}  // namespace

// Lists dir and, in the same statement, counts how many walked entries still exist with the same
// inode, and fetches the workspace's config value under key. The listing and value are filled only
// when every distinct walked entry still stands; otherwise a WalkedListing is returned before
// either is assigned.
Result<MetadataStore::WalkedListing> PostgresMetadataStore::list_dir_walked(
    std::string_view key, std::int64_t dir, std::span<const ReadSeen::Entry> walked) {
  using Listed = WalkedListing;
  // Each entry once (a key names one row); a walk that saw one name lead to two inodes moved.
  std::vector<const ReadSeen::Entry*> keys;
  // Deduplication matters because the count is compared with keys.size(): a repeated key would be
  // expected twice but can only match its row once. A repeat with the same ino is dropped.
  for (const ReadSeen::Entry& e : walked) {
    const auto same = std::find_if(keys.begin(), keys.end(), [&](const ReadSeen::Entry* k) {
      return k->parent == e.parent && k->name == e.name;
    });
    if (same == keys.end()) {
      keys.push_back(&e);
    } else if ((*same)->ino != e.ino) {
      return Listed();
    }
  }
  // $1, $2 and $3 are fixed; slot appends a parameter and returns its placeholder with a cast.
  // Example: the first slot call grows params to 4 and returns "$4::BIGINT".
  std::vector<pg::Param> params{p_int(dir), p_int(workspace_id_), p_text(key)};
  auto slot = [&](pg::Param param, std::string_view type) {
    params.push_back(std::move(param));
    return fmt("${}::{}", params.size(), type);
  };
  // With no walked entries the count is the constant 0, which equals keys.size(), so the check
  // passes on every row.
  std::string standing = "0::BIGINT";
  // Up to kInlineWalk keys, each becomes an OR'd equality triple of three parameters; two keys use
  // $4 to $9.
  if (!keys.empty() && keys.size() <= kInlineWalk) {
    standing = "(SELECT count(*) FROM dentry WHERE ";
    for (std::size_t i = 0; i < keys.size(); ++i) {
      standing += i == 0 ? "(" : " OR (";
      standing += "parent_ino = " + slot(p_int(keys[i]->parent), "BIGINT");
      standing += " AND name = " + slot(p_text(keys[i]->name), "TEXT");
      standing += " AND ino = " + slot(p_int(keys[i]->ino), "BIGINT") + ")";
    }
    standing += ")";
  } else if (!keys.empty()) {
    // Names hold no '/', so they travel as one text.
    std::vector<std::int64_t> parents, inos;
    std::string names;
    for (const ReadSeen::Entry* k : keys) {
      parents.push_back(k->parent);
      inos.push_back(k->ino);
      if (!names.empty()) names.push_back('/');
      names += k->name;
    }
    // Past the limit, three parameters in all: unnest zips the parent array, the names split back
    // by string_to_array, and the ino array row by row. Example: names a and b travel as "a/b".
    standing = "(SELECT count(*) FROM dentry d JOIN unnest(" +
               slot(pg::Param::int8_array(parents), "BIGINT[]") + ", string_to_array(" +
               slot(p_text(names), "TEXT") + ", '/'), " +
               slot(pg::Param::int8_array(inos), "BIGINT[]") +
               ") AS e(p, n, i) ON d.parent_ino = e.p AND d.name = e.n AND d.ino = e.i)";
  }
  // One statement, so the walk and the listing are of one snapshot. The walk's count rides on
  // every row, and on the one row an empty directory leaves.
  const std::string sql = "WITH w(n, g) AS (SELECT " + standing +
                          ",\n (SELECT value FROM config WHERE workspace_id = $2 AND key = $3))\n"
                          "SELECT d.name, d.ino, i.kind, w.n, w.g\n"
                          "  FROM w LEFT JOIN (dentry d JOIN inode i ON i.ino = d.ino)\n"
                          "       ON d.parent_ino = $1\n"
                          "  ORDER BY d.name";
  return with_client([&](pg::Connection& c) -> Result<Listed> {
    VANTREL_TRY_ASSIGN(const pg::Rows rows, lift(c.query(sql, params)));
    Listed out;
    std::vector<DirEntry> listing;
    listing.reserve(static_cast<std::size_t>(rows.size()));
    // Every row carries the same w.n and w.g, so a walk that no longer stands is caught on the
    // first row and returns with nothing filled.
    for (const pg::Row& row : rows) {
      VANTREL_TRY_ASSIGN(const std::int64_t stands, lift(row.int8(3)));
      if (stands != static_cast<std::int64_t>(keys.size())) return out;
      VANTREL_TRY_ASSIGN(out.value, lift(row.opt_text(4)));
      // A NULL name marks the single row an empty directory yields through the LEFT JOIN; it still
      // carries the count and the config value.
      if (row.is_null(0)) continue;
      VANTREL_TRY_ASSIGN(DirEntry e, row_to_dir_entry(row));
      listing.push_back(std::move(e));
    }
    out.listing = std::move(listing);
    return out;
  });
}

// Checks, in one statement, that everything a read saw (entries, whole listings, inodes) is still
// in the database, and fetches the config value under key. Contradictions within the read itself
// refuse before any query is made.
Result<MetadataStore::SeenConfirmed> PostgresMetadataStore::confirm_seen(std::string_view key,
                                                                         const ReadSeen& seen) {
  SeenConfirmed refused;
  refused.stands = false;
  // Each entry once (a key names one row), the entries of every listing with them; each inode
  // once, and a read that saw two rows of one inode saw it change.
  std::vector<std::pair<std::int64_t, std::int64_t>> entry_keys;  // (parent, ino) beside names
  std::vector<std::string_view> entry_names;
  // Returns false when (parent, name) was already noted with another ino; a repeat with the same
  // ino is absorbed and returns true.
  auto add_entry = [&](std::int64_t parent, std::string_view name, std::int64_t ino) {
    for (std::size_t i = 0; i < entry_names.size(); ++i)
      if (entry_keys[i].first == parent && entry_names[i] == name)
        return entry_keys[i].second == ino;
    entry_keys.emplace_back(parent, ino);
    entry_names.push_back(name);
    return true;
  };
  for (const ReadSeen::Entry& e : seen.entries)
    if (!add_entry(e.parent, e.name, e.ino)) return refused;
  // walked counts only the distinct entries from seen.entries; the listings' entries appended
  // after it are checked by the inline path through the listing text instead.
  const std::size_t walked = entry_keys.size();
  std::vector<std::int64_t> dirs;
  std::vector<const std::vector<DirEntry>*> listings;
  std::int64_t listed = 0;
  // find_if finds the first listing of this dir, so a later listing of the same dir that differs
  // from it refuses the read; identical repeats are skipped.
  for (const auto& [dir, listing] : seen.listings) {
    const auto again = std::find_if(seen.listings.begin(), seen.listings.end(),
                                    [dir = dir](const auto& l) { return l.first == dir; });
    if (again->second != listing) return refused;
    if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
    dirs.push_back(dir);
    listings.push_back(&listing);
    // listed sums the entry counts of distinct dirs, which the array path compares with the
    // current number of entries in those dirs.
    listed += static_cast<std::int64_t>(listing.size());
    for (const DirEntry& e : listing)
      if (!add_entry(dir, e.name, e.ino)) return refused;
  }
  std::vector<const Inode*> inodes;
  // Inodes are deduplicated by ino; two unequal copies of one ino mean the read saw it change, so
  // it is refused.
  for (const Inode& inode : seen.inodes) {
    const auto same = std::find_if(inodes.begin(), inodes.end(),
                                   [&](const Inode* n) { return n->ino == inode.ino; });
    if (same == inodes.end()) {
      inodes.push_back(&inode);
    } else if (!(**same == inode)) {
      return refused;
    }
  }
  // Names hold no '/', and no kind word or hash is empty, so each list travels as one text.
  auto joined = [](auto&& items, auto&& text_of) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out.push_back('/');
      out += text_of(item);
    }
    return out;
  };
  // Parallel int8 arrays for the array path, one element per distinct entry or inode; unsigned
  // fields are widened to int64.
  std::vector<std::int64_t> parents, inos, v_ino, v_mode, v_nlink, v_size, v_mtime, v_ctime, v_uid,
      v_gid;
  for (const auto& [parent, ino] : entry_keys) {
    parents.push_back(parent);
    inos.push_back(ino);
  }
  for (const Inode* n : inodes) {
    v_ino.push_back(n->ino);
    v_mode.push_back(static_cast<std::int64_t>(n->mode));
    v_nlink.push_back(n->nlink);
    v_size.push_back(static_cast<std::int64_t>(n->size));
    v_mtime.push_back(n->mtime);
    v_ctime.push_back(n->ctime);
    v_uid.push_back(static_cast<std::int64_t>(n->uid));
    v_gid.push_back(static_cast<std::int64_t>(n->gid));
  }
  const std::string names = joined(entry_names, [](std::string_view n) { return std::string(n); });
  const std::string kinds =
      joined(inodes, [](const Inode* n) { return std::string(to_string(n->kind)); });
  // An inode without content is written as "-", which the array query turns back into NULL with
  // NULLIF.
  const std::string hashes =
      joined(inodes, [](const Inode* n) { return n->content ? n->content->to_hex() : "-"; });
  // A read notes a few entries and inodes: they travel as conditions on parameters, which the
  // server plans several times faster than arrays taken apart (statements are planned on every
  // call). Many of them (a long listing) take the arrays.
  constexpr std::size_t kInlineEntries = 64;
  constexpr std::size_t kInlineInodes = 16;
  constexpr std::size_t kInlineListings = 4;
  // The inline form is used only when all three counts are within their limits; any one over them
  // sends the whole check through arrays.
  if (walked <= kInlineEntries && inodes.size() <= kInlineInodes &&
      dirs.size() <= kInlineListings) {
    // Result columns: 0 is the config value, 1 the matched walked entries, 2 the matched inodes,
    // then one column per distinct dir from 3 on.
    std::string sql = "SELECT (SELECT value FROM config WHERE workspace_id = $1 AND key = $2)";
    std::vector<pg::Param> params{p_int(workspace_id_), p_text(key)};
    auto slot = [&](pg::Param param, std::string_view type) {
      params.push_back(std::move(param));
      return fmt("${}::{}", params.size(), type);
    };
    if (walked == 0) {
      sql += ", 0::BIGINT";
    } else {
      sql += ",\n (SELECT count(*) FROM dentry WHERE ";
      for (std::size_t i = 0; i < walked; ++i) {
        sql += i == 0 ? "(" : " OR (";
        sql += "parent_ino = " + slot(p_int(entry_keys[i].first), "BIGINT");
        sql += " AND name = " + slot(p_text(entry_names[i]), "TEXT");
        sql += " AND ino = " + slot(p_int(entry_keys[i].second), "BIGINT") + ")";
      }
      sql += ")";
    }
    // A zero count for no inodes equals inodes.size(), so the inode check passes.
    if (inodes.empty()) {
      sql += ", 0::BIGINT";
    } else {
      sql += ",\n (SELECT count(*) FROM inode WHERE ";
      for (std::size_t i = 0; i < inodes.size(); ++i) {
        const Inode& n = *inodes[i];
        sql += i == 0 ? "(" : " OR (";
        sql += "ino = " + slot(p_int(n.ino), "BIGINT");
        sql += " AND kind = " + slot(p_text(to_string(n.kind)), "TEXT");
        sql += " AND mode = " + slot(p_u32(n.mode), "BIGINT");
        sql += " AND nlink = " + slot(p_int(n.nlink), "BIGINT");
        sql += " AND size = " + slot(p_u64(n.size), "BIGINT");
        // A NULL content_hash is compared as "-", so it matches a seen inode that had no content.
        sql += " AND COALESCE(content_hash, '-') = " +
               slot(p_text(n.content ? n.content->to_hex() : "-"), "TEXT");
        sql += " AND mtime = " + slot(p_int(n.mtime), "BIGINT");
        sql += " AND ctime = " + slot(p_int(n.ctime), "BIGINT");
        sql += " AND uid = " + slot(p_u32(n.uid), "BIGINT");
        sql += " AND gid = " + slot(p_u32(n.gid), "BIGINT") + ")";
      }
      sql += ")";
    }
    // A listing comes back whole, in the order a listing reads it ("{ino}/{name}" joined by '/').
    for (const std::int64_t dir : dirs) {
      // The server side reads "ino/name" pairs joined by '/', ordered by name, or '' for an empty
      // dir. Example: (7, a) and (9, b) give "7/a/9/b".
      sql +=
          ",\n (SELECT coalesce(string_agg(ino::TEXT || '/' || name, '/' ORDER BY name), '') "
          "FROM dentry WHERE parent_ino = " +
          slot(p_int(dir), "BIGINT") + ")";
    }
    return with_client([&](pg::Connection& c) -> Result<SeenConfirmed> {
      // One statement: everything it reads is of one snapshot.
      VANTREL_TRY_ASSIGN(const pg::Row row, lift(c.query_one(sql, params)));
      SeenConfirmed confirmed;
      VANTREL_TRY_ASSIGN(confirmed.value, lift(row.opt_text(0)));
      VANTREL_TRY_ASSIGN(const std::int64_t entries, lift(row.int8(1)));
      VANTREL_TRY_ASSIGN(const std::int64_t same_inodes, lift(row.int8(2)));
      // Each dentry and inode row is counted once however many OR branches it meets, so with
      // deduplicated inputs an exact count means every noted row still matches.
      confirmed.stands = entries == static_cast<std::int64_t>(walked) &&
                         same_inodes == static_cast<std::int64_t>(inodes.size());
      for (std::size_t i = 0; i < listings.size() && confirmed.stands; ++i) {
        VANTREL_TRY_ASSIGN(const std::string now, lift(row.text(static_cast<int>(3 + i))));
        // then is built in the seen listing's own order, so it equals now only if that listing was
        // read in the same name order.
        std::string then;
        for (const DirEntry& e : *listings[i]) {
          if (!then.empty()) then.push_back('/');
          then += fmt("{}/{}", e.ino, e.name);
        }
        confirmed.stands = now == then;
      }
      return confirmed;
    });
  }
  // Array path: $3 to $5 carry every distinct entry, including those from listings; $6 to $15
  // carry the inode fields in parallel; $16 the distinct dirs.
  return with_client([&](pg::Connection& c) -> Result<SeenConfirmed> {
    // One statement: everything it reads is of one snapshot.
    VANTREL_TRY_ASSIGN(
        const pg::Row row,
        lift(c.query_one(
            "WITH e(p, n, i) AS (SELECT * FROM unnest($3::BIGINT[], string_to_array($4, '/'),\n"
            "                                          $5::BIGINT[])),\n"
            "     v(i, k, m, l, s, h, mt, ct, u, g) AS (SELECT * FROM unnest($6::BIGINT[],\n"
            "         string_to_array($7, '/'), $8::BIGINT[], $9::BIGINT[], $10::BIGINT[],\n"
            "         string_to_array($11, '/'), $12::BIGINT[], $13::BIGINT[], $14::BIGINT[],\n"
            "         $15::BIGINT[]))\n"
            "SELECT (SELECT value FROM config WHERE workspace_id = $1 AND key = $2),\n"
            "       (SELECT count(*) FROM dentry d JOIN e\n"
            "            ON d.parent_ino = e.p AND d.name = e.n AND d.ino = e.i),\n"
            "       (SELECT count(*) FROM inode x JOIN v ON x.ino = v.i AND x.kind = v.k\n"
            "            AND x.mode = v.m AND x.nlink = v.l AND x.size = v.s\n"
            "            AND x.content_hash IS NOT DISTINCT FROM NULLIF(v.h, '-')\n"
            "            AND x.mtime = v.mt AND x.ctime = v.ct AND x.uid = v.u AND x.gid = v.g),\n"
            "       (SELECT count(*) FROM dentry WHERE parent_ino = ANY($16::BIGINT[]))",
            {p_int(workspace_id_), p_text(key), pg::Param::int8_array(parents), p_text(names),
             pg::Param::int8_array(inos), pg::Param::int8_array(v_ino), p_text(kinds),
             pg::Param::int8_array(v_mode), pg::Param::int8_array(v_nlink),
             pg::Param::int8_array(v_size), p_text(hashes), pg::Param::int8_array(v_mtime),
             pg::Param::int8_array(v_ctime), pg::Param::int8_array(v_uid),
             pg::Param::int8_array(v_gid), pg::Param::int8_array(dirs)})));
    SeenConfirmed confirmed;
    VANTREL_TRY_ASSIGN(confirmed.value, lift(row.opt_text(0)));
    VANTREL_TRY_ASSIGN(const std::int64_t entries, lift(row.int8(1)));
    VANTREL_TRY_ASSIGN(const std::int64_t same_inodes, lift(row.int8(2)));
    VANTREL_TRY_ASSIGN(const std::int64_t in_dirs, lift(row.int8(3)));
    // Listings are confirmed by counts: every listed entry must still match, and the dirs must
    // hold exactly listed entries. Example: listings of 3 and 2 give listed 5, and one added name
    // makes in_dirs 6.
    confirmed.stands = entries == static_cast<std::int64_t>(entry_keys.size()) &&
                       same_inodes == static_cast<std::int64_t>(inodes.size()) && in_dirs == listed;
    return confirmed;
  });
}

}  // namespace vantrel::postgres
