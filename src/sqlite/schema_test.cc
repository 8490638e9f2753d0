// Opening, the schema ladder (from empty and from every intermediate version), schema_version,
// error classing across two connections, and online backup.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "schema/migrations.h"
#include "sqlite/test_util.h"

namespace vantrel::sqlite {

using namespace vantrel::schema;  // the migration ladder
namespace {

using testing::must;
using testing::RawDb;
using testing::StoreFixture;
using testing::TempDir;

// sql_statements cuts a script at each semicolon outside a single-quoted string, trims the
// whitespace around each piece and drops pieces left empty. A doubled quote inside a string does
// not end it, so 'it''s; fine' stays one statement.
TEST(SqlStatements, CutsAtSemicolonsOutsideQuotes) {
  struct Case {
    std::string_view script;
    std::vector<std::string_view> pieces;
  };
  // Each case pairs a script with the pieces expected; for example 'A; ;B;' gives only A and B,
  // because the blank piece between them is dropped.
  const Case cases[] = {
      {"SELECT 'a;b'; SELECT 2", {"SELECT 'a;b'", "SELECT 2"}},
      {"SELECT 'it''s; fine';", {"SELECT 'it''s; fine'"}},
      {"A;  \n ;B;", {"A", "B"}},
      {"  ;\n;\t; ", {}},
      {"\n  CREATE x\n  ;\n", {"CREATE x"}},
      {"no final semicolon", {"no final semicolon"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sql_statements(c.script), c.pieces) << c.script;
  }
}

// sql_placeholders(first, last) numbers ?first through ?last inclusive; a range whose first
// exceeds its last gives no placeholders.
TEST(SqlPlaceholders, NumbersTheRange) {
  EXPECT_EQ(sql_placeholders(1, 3), (std::vector<std::string>{"?1", "?2", "?3"}));
  EXPECT_EQ(sql_placeholders(7, 7), (std::vector<std::string>{"?7"}));
  EXPECT_TRUE(sql_placeholders(2, 1).empty());
  EXPECT_EQ(sql_placeholders(1, 500).back(), "?500");
}

// Walks the migration ladder. The entry at index i must be version i + 1, its SQLite script must
// split into counts[i] statements, and its PostgreSQL script must equal the SQLite one for exactly
// the versions in same_text. Adding a version means appending its count here and raising the 22
// used by the tests below.
TEST(Migrations, LadderShape) {
  const std::size_t counts[] = {4, 2, 2, 7, 4, 1, 3, 1, 1, 1, 20, 8, 4, 1, 1, 1, 2, 2, 3, 2, 5, 3};
  const std::set<std::int64_t> same_text = {2, 3, 8, 9, 15, 18, 20};
  for (std::size_t i = 0; i < MIGRATIONS.size(); ++i) {
    const Migration& m = MIGRATIONS[i];
    EXPECT_EQ(m.version, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(sql_statements(m.sqlite).size(), counts[i]) << "version " << m.version;
    EXPECT_EQ(same_text.count(m.version) == 1, m.sqlite == m.postgres) << "version " << m.version;
    // The PostgreSQL dialect: no INTEGER, no AUTOINCREMENT, every added column guarded.
    const std::string pg(m.postgres);
    EXPECT_EQ(pg.find("INTEGER"), std::string::npos) << "version " << m.version;
    EXPECT_EQ(pg.find("AUTOINCREMENT"), std::string::npos) << "version " << m.version;
    for (auto at = pg.find("ADD COLUMN"); at != std::string::npos;
         at = pg.find("ADD COLUMN", at + 1)) {
      // 24 is the length of 'ADD COLUMN IF NOT EXISTS', so each ADD COLUMN occurrence must
      // continue with the guard.
      EXPECT_EQ(pg.compare(at, 24, "ADD COLUMN IF NOT EXISTS"), 0) << "version " << m.version;
    }
  }
  // Version 11 (index 10) and version 13 (index 12) split differently per dialect: 17 PostgreSQL
  // statements against 20 SQLite ones, and 3 against 4.
  EXPECT_EQ(sql_statements(MIGRATIONS[10].postgres).size(), 17u);
  EXPECT_EQ(sql_statements(MIGRATIONS[12].postgres).size(), 3u);
}

// The schema as SQLite reports it: every table's columns (name, type, not null, default, key
// position) and every index with its columns and uniqueness.
std::map<std::string, std::vector<std::vector<std::string>>> schema_of(RawDb& raw) {
  std::map<std::string, std::vector<std::vector<std::string>>> out;
  for (const auto& t : raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                                "NOT LIKE 'sqlite_%' ORDER BY name")) {
    for (auto& col : raw.rows("SELECT name, type, \"notnull\", dflt_value, pk FROM "
                              "pragma_table_info('" +
                              t[0] + "')")) {
      out[t[0]].push_back(col);
    }
    for (auto& idx : raw.rows("SELECT name, \"unique\", partial FROM pragma_index_list('" + t[0] +
                              "') ORDER BY name")) {
      std::vector<std::string> entry = {"index", idx[0], idx[1], idx[2]};
      for (auto& c : raw.rows("SELECT name FROM pragma_index_info('" + idx[0] + "')")) {
        entry.push_back(c[0]);
      }
      out[t[0]].push_back(entry);
    }
  }
  return out;
}

// Initialises a fresh file, then checks every table's columns, the set of named indexes, one
// partial index and the AUTOINCREMENT keyword against written-out expectations.
TEST(Schema, FinalSchemaIsTheDocumentedOne) {
  TempDir dir;
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  ASSERT_TRUE(store->init().ok());
  RawDb raw(dir.file("m.db"));
  auto schema = schema_of(raw);

  // table -> columns as "name TYPE [NOT NULL] [DEFAULT x] [pk n]".
  const std::map<std::string, std::vector<std::string>> expected = {
      {"workspace",
       {"id INTEGER pk1", "name TEXT NOT NULL", "root_ino INTEGER NOT NULL",
        "created_at INTEGER NOT NULL"}},
      {"inode",
       {"ino INTEGER pk1", "kind TEXT NOT NULL", "mode INTEGER NOT NULL",
        "nlink INTEGER NOT NULL DEFAULT 1", "size INTEGER NOT NULL DEFAULT 0", "content_hash TEXT",
        "mtime INTEGER NOT NULL", "ctime INTEGER NOT NULL",
        "workspace_id INTEGER NOT NULL DEFAULT 1", "uid INTEGER NOT NULL DEFAULT 0",
        "gid INTEGER NOT NULL DEFAULT 0"}},
      {"dentry",
       {"parent_ino INTEGER NOT NULL pk1", "name TEXT NOT NULL pk2", "ino INTEGER NOT NULL"}},
      {"symlink", {"ino INTEGER pk1", "target TEXT NOT NULL"}},
      {"xattr", {"ino BIGINT NOT NULL pk1", "name TEXT NOT NULL pk2", "value BYTEA NOT NULL"}},
      {"ref",
       {"workspace_id INTEGER NOT NULL DEFAULT 1 pk1", "name TEXT NOT NULL pk2",
        "value TEXT NOT NULL"}},
      {"config",
       {"workspace_id INTEGER NOT NULL DEFAULT 1 pk1", "key TEXT NOT NULL pk2",
        "value TEXT NOT NULL"}},
      {"conflict",
       {"workspace_id INTEGER NOT NULL DEFAULT 1 pk1", "path TEXT NOT NULL pk2",
        "kind TEXT NOT NULL"}},
      {"file_lock",
       {"workspace_id INTEGER NOT NULL DEFAULT 1 pk1", "path TEXT NOT NULL pk2",
        "owner TEXT NOT NULL", "acquired_at BIGINT NOT NULL"}},
      {"actor",
       {"id INTEGER pk1", "kind TEXT NOT NULL", "display_name TEXT NOT NULL", "auth_subject TEXT",
        "agent_model TEXT", "agent_vendor TEXT", "controller_actor_id INTEGER",
        "created_at INTEGER NOT NULL", "write_policy INTEGER NOT NULL DEFAULT 0"}},
      {"session",
       {"id INTEGER pk1", "actor_id INTEGER NOT NULL", "client TEXT", "started_at INTEGER NOT NULL",
        "ended_at INTEGER"}},
      {"tool_calls",
       {"id INTEGER pk1", "session_id INTEGER", "actor_id INTEGER", "name TEXT NOT NULL",
        "parameters TEXT", "result TEXT", "error TEXT", "started_at INTEGER NOT NULL",
        "completed_at INTEGER NOT NULL", "duration_ms INTEGER NOT NULL"}},
      {"edit_op",
       {"id INTEGER pk1", "session_id INTEGER", "actor_id INTEGER NOT NULL", "tool_call_id INTEGER",
        "ino INTEGER NOT NULL", "path TEXT NOT NULL", "op TEXT NOT NULL",
        "byte_start INTEGER NOT NULL", "byte_len INTEGER NOT NULL", "pre_hash TEXT",
        "post_hash TEXT", "ts INTEGER NOT NULL", "workspace_id INTEGER NOT NULL DEFAULT 1"}},
      {"line_blame", {"ino INTEGER pk1", "runs TEXT NOT NULL"}},
      {"blob_blame",
       {"workspace_id INTEGER NOT NULL DEFAULT 1 pk1", "content_hash TEXT NOT NULL pk2",
        "ino INTEGER NOT NULL DEFAULT 0 pk3", "runs TEXT NOT NULL"}},
      {"fs_event",
       {"seq INTEGER pk1", "actor_id INTEGER", "session_id INTEGER", "kind TEXT NOT NULL",
        "path TEXT NOT NULL", "detail TEXT", "ts INTEGER NOT NULL", "branch TEXT",
        "workspace_id INTEGER NOT NULL DEFAULT 1"}},
      {"presence",
       {"session_id INTEGER pk1", "actor_id INTEGER NOT NULL", "path TEXT",
        "last_seen INTEGER NOT NULL", "workspace_id INTEGER NOT NULL DEFAULT 1"}},
      {"suggestion",
       {"id INTEGER pk1", "actor_id INTEGER NOT NULL", "session_id INTEGER", "branch TEXT",
        "path TEXT NOT NULL", "base_hash TEXT", "proposed_hash TEXT", "summary TEXT",
        "status TEXT NOT NULL", "created_ts INTEGER NOT NULL", "resolved_ts INTEGER",
        "resolved_by INTEGER", "workspace_id INTEGER NOT NULL DEFAULT 1",
        "kind TEXT NOT NULL DEFAULT 'bytes'", "place TEXT"}},
      {"live_doc",
       {"workspace_id BIGINT NOT NULL DEFAULT 1 pk1", "path TEXT NOT NULL pk2", "session_id BIGINT",
        "actor_id BIGINT NOT NULL", "content_hash TEXT", "since BIGINT NOT NULL",
        "checkpointed_at BIGINT"}},
      {"trash",
       {"id INTEGER pk1", "workspace_id INTEGER NOT NULL", "path TEXT NOT NULL",
        "kind TEXT NOT NULL", "mode INTEGER NOT NULL", "size INTEGER NOT NULL", "content_hash TEXT",
        "symlink_target TEXT", "uid INTEGER NOT NULL DEFAULT 0", "gid INTEGER NOT NULL DEFAULT 0",
        "actor_id INTEGER", "session_id INTEGER", "deleted_at INTEGER NOT NULL"}},
      {"acl",
       {"workspace_id BIGINT NOT NULL pk1", "actor_id BIGINT NOT NULL pk2",
        "path_prefix TEXT NOT NULL pk3", "perms BIGINT NOT NULL", "granted_at BIGINT NOT NULL",
        "granted_by BIGINT"}},
      {"schema_meta", {"version INTEGER pk1", "applied_at INTEGER NOT NULL"}},
  };
  // The table sets are compared first, so an extra or missing table is reported by name before any
  // column differences.
  std::set<std::string> tables;
  for (const auto& [table, entries] : schema)
    tables.insert(table);
  std::set<std::string> expected_tables;
  for (const auto& [table, cols] : expected)
    expected_tables.insert(table);
  EXPECT_EQ(tables, expected_tables);
  for (const auto& [table, cols] : expected) {
    std::vector<std::string> got;
    for (const auto& c : schema[table]) {
      // Index entries are skipped here; named indexes are checked as a set below.
      if (c[0] == "index") continue;
      std::string s = c[0] + " " + c[1];
      if (c[2] == "1") s += " NOT NULL";
      // A column with no default comes back as the text 'NULL', the same rendering RawDb gives
      // other NULL values, as the inode row in the next test shows.
      if (c[3] != "NULL") s += " DEFAULT " + c[3];
      // pk is the column's position in the primary key and 0 when it is not part of it; dentry's
      // key, for example, is parent_ino then name.
      if (c[4] != "0") s += " pk" + c[4];
      got.push_back(s);
    }
    EXPECT_EQ(got, cols) << table;
  }
  // Named indexes (SQLite's own autoindexes aside).
  std::set<std::string> indexes;
  for (const auto& row : raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name "
                                  "NOT LIKE 'sqlite_%'")) {
    indexes.insert(row[0]);
  }
  EXPECT_EQ(indexes,
            (std::set<std::string>{
                "idx_acl_actor", "idx_actor_auth_subject", "idx_blob_blame_file", "idx_dentry_ino",
                "idx_edit_op_actor", "idx_edit_op_session", "idx_edit_op_workspace",
                "idx_fs_event_seq", "idx_fs_event_workspace", "idx_inode_workspace",
                "idx_presence_last_seen", "idx_presence_workspace", "idx_suggestion_path",
                "idx_suggestion_place", "idx_suggestion_status", "idx_suggestion_workspace",
                "idx_trash_deleted_at", "idx_trash_ws", "idx_xattr_ino"}));
  // idx_actor_auth_subject must be a partial index, covering only actors that have an
  // auth_subject.
  EXPECT_EQ(raw.scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_actor_auth_subject'")
                    .find("WHERE auth_subject IS NOT NULL") != std::string::npos,
            true);
  // Every id the database assigns is AUTOINCREMENT.
  for (const char* t : {"inode", "workspace", "actor", "session", "tool_calls", "edit_op",
                        "fs_event", "suggestion", "trash"}) {
    // With AUTOINCREMENT, SQLite never hands out a rowid again after its row is deleted; the check
    // reads each table's CREATE text for the keyword.
    EXPECT_NE(raw.scalar(std::string("SELECT sql FROM sqlite_master WHERE name = '") + t + "'")
                  .find("AUTOINCREMENT"),
              std::string::npos)
        << t;
  }
}

// Before init the version reads as 0 without error. One init applies all 22 versions and records
// each in schema_meta with one shared applied_at, taken between the before and after clock
// readings. It also creates workspace 1 and root directory inode 1, whose mtime and ctime equal
// that applied_at.
TEST(Schema, InitOnEmptyFileAndAgain) {
  TempDir dir;
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  EXPECT_EQ(must(store->schema_version()), 0);  // no schema_meta yet
  const std::int64_t before = util::now_secs();
  ASSERT_TRUE(store->init().ok());
  const std::int64_t after = util::now_secs();
  EXPECT_EQ(must(store->schema_version()), 22);
  EXPECT_TRUE(store->ping().ok());

  RawDb raw(dir.file("m.db"));
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM schema_meta"), "22");
  EXPECT_EQ(raw.scalar("SELECT COUNT(DISTINCT applied_at) FROM schema_meta"), "1");
  const std::int64_t applied = std::stoll(raw.scalar("SELECT applied_at FROM schema_meta"));
  EXPECT_GE(applied, before);
  EXPECT_LE(applied, after);
  EXPECT_EQ(raw.rows("SELECT * FROM workspace"),
            (std::vector<std::vector<std::string>>{{"1", "default", "1", "0"}}));
  const std::string t = std::to_string(applied);
  EXPECT_EQ(raw.rows("SELECT * FROM inode"),
            (std::vector<std::vector<std::string>>{
                {"1", "dir", "16877", "1", "0", "NULL", t, t, "1", "0", "0"}}));

  const std::string changes_before = raw.scalar("PRAGMA data_version");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(store->init().ok());
  // Nothing was written by the second run: SQLite's data version for other connections is the same.
  EXPECT_EQ(raw.scalar("PRAGMA data_version"), changes_before);
  EXPECT_EQ(raw.scalar("SELECT mtime FROM inode WHERE ino = 1"), t);
}

// schema_meta exists here but holds no row, and the version still reads as 0, just as with no
// table.
TEST(Schema, VersionOfEmptySchemaMetaIsZero) {
  TempDir dir;
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  {
    RawDb raw(dir.file("m.db"));
    raw.exec(std::string(kSchemaMetaSqlite));
  }
  EXPECT_EQ(must(store->schema_version()), 0);
}

// The handle's workspace does not decide where the root goes: init through workspace 9 still
// creates inode 1 as a directory.
TEST(Schema, InitThroughAnotherWorkspaceStillWritesRootOne) {
  TempDir dir;
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  ASSERT_TRUE(store->with_workspace(9)->init().ok());
  auto root = must(store->get_inode(1));
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->kind, InodeKind::Dir);
}

// Openers racing on a new file (each with its own connection, as separate processes have) all
// succeed: a loser waits for the winner's entry and finds it recorded, instead of failing with
// "database is locked" or recording the same version twice.
TEST(Schema, ConcurrentFirstInitsAllSucceed) {
  // Runs four rounds on fresh files. In each, eight threads spin on the ready counter until all
  // have started, then each opens its own connection and runs init at once. Every slot of failures
  // must stay as constructed, and the file must end with one row per version and one root inode.
  constexpr int kOpeners = 8;
  for (int round = 0; round < 4; ++round) {
    TempDir dir;
    const std::string file = dir.file("m.db");
    std::vector<std::string> failures(kOpeners);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kOpeners; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kOpeners)
          std::this_thread::yield();
        auto store = SqliteMetadataStore::open(file);
        if (!store.ok()) {
          failures[i] = store.error().message();
          return;
        }
        auto done = (*store)->init();
        if (!done.ok()) failures[i] = done.error().message();
      });
    }
    for (auto& t : threads)
      t.join();
    EXPECT_EQ(failures, std::vector<std::string>(kOpeners)) << "round " << round;
    RawDb raw(file);
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM schema_meta"), "22");
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM inode"), "1");
  }
}

// For each k from 0 to 21 a fresh file is taken to version k with migrate_to, then init finishes
// the ladder. The result must match the schema of a file initialised from empty, with 22
// schema_meta rows and no version recorded twice.
TEST(Schema, LadderFromEveryIntermediateVersion) {
  TempDir dir;
  auto reference = must(SqliteMetadataStore::open(dir.file("ref.db")));
  ASSERT_TRUE(reference->init().ok());
  RawDb ref_raw(dir.file("ref.db"));
  const auto want = schema_of(ref_raw);

  for (std::int64_t k = 0; k < 22; ++k) {
    const std::string file = dir.file("at" + std::to_string(k) + ".db");
    auto store = must(SqliteMetadataStore::open(file));
    ASSERT_TRUE(store->migrate_to(k).ok()) << k;
    EXPECT_EQ(must(store->schema_version()), k);
    ASSERT_TRUE(store->init().ok()) << "from version " << k;
    EXPECT_EQ(must(store->schema_version()), 22);
    RawDb raw(file);
    EXPECT_EQ(schema_of(raw), want) << "from version " << k;
    EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM schema_meta"), "22");
  }
}

// Rows written before later columns existed must survive init: the version 10 file gets rows whose
// VALUES omit workspace_id, and the version 12 file gets a blob_blame row naming only content_hash
// and runs.
TEST(Schema, RowsOfVersionTenLandInTheDefaultWorkspace) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto store = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(store->migrate_to(12).ok());
  {
    RawDb raw(file);
    raw.exec("INSERT INTO blob_blame(content_hash, runs) VALUES ('h', 'r')");
  }
  auto old = must(SqliteMetadataStore::open(dir.file("old.db")));
  ASSERT_TRUE(old->migrate_to(10).ok());
  {
    RawDb raw(dir.file("old.db"));
    raw.exec(
        "INSERT INTO ref VALUES ('HEAD', 'main'); INSERT INTO config VALUES ('k', 'v');"
        "INSERT INTO conflict VALUES ('/a', 'both'); INSERT INTO file_lock VALUES ('/l', 'o', 5);");
  }
  ASSERT_TRUE(old->init().ok());
  ASSERT_TRUE(store->init().ok());

  // Read back through the store, the old rows are found in the default workspace.
  EXPECT_EQ(must(old->get_ref("HEAD")), std::optional<std::string>("main"));
  EXPECT_EQ(must(old->get_config("k")), std::optional<std::string>("v"));
  EXPECT_EQ(must(old->list_conflicts()),
            (std::vector<std::pair<std::string, std::string>>{{"/a", "both"}}));
  EXPECT_EQ(must(old->list_locks()), (std::vector<LockInfo>{{"/l", "o", 5}}));
  RawDb raw(dir.file("old.db"));
  EXPECT_EQ(raw.rows("SELECT workspace_id, name, value FROM ref"),
            (std::vector<std::vector<std::string>>{{"1", "HEAD", "main"}}));
  // Each of the four tables ends with a two-column key led by workspace_id, and its one row sits
  // in workspace 1.
  for (const char* t : {"ref", "config", "conflict", "file_lock"}) {
    auto key = raw.rows(std::string("SELECT name FROM pragma_table_info('") + t +
                        "') WHERE pk > 0 ORDER BY pk");
    ASSERT_EQ(key.size(), 2u) << t;
    EXPECT_EQ(key[0][0], "workspace_id") << t;
    EXPECT_EQ(raw.scalar(std::string("SELECT COUNT(*) FROM ") + t + " WHERE workspace_id = 1"), "1")
        << t;
  }
  RawDb raw12(file);
  // The version 12 row ends up with workspace 1 and ino 0, the defaults the final schema gives
  // those columns.
  EXPECT_EQ(raw12.rows("SELECT * FROM blob_blame"),
            (std::vector<std::vector<std::string>>{{"1", "h", "0", "r"}}));
}

// A blame map stored by hash at version 20 stays readable by hash after init, and reading it for
// inode 40 returns that same map. Writing a map for inode 40 changes only inode 40: inode 41 and
// the hash-level map still read '7,0,4'.
TEST(Schema, MapsOfVersionTwentyStayTheMapsOfTheirBodies) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto store = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(store->migrate_to(20).ok());
  const Hash h = Hash::of("body");
  {
    RawDb raw(file);
    raw.exec("INSERT INTO blob_blame(workspace_id, content_hash, runs) VALUES (1, '" + h.to_hex() +
             "', '7,0,4')");
  }
  ASSERT_TRUE(store->init().ok());
  EXPECT_EQ(must(store->get_blob_blame(h)), std::optional<std::string>("7,0,4"));
  // Every file holding those bytes is blamed by them until a write gives it a map of its own.
  EXPECT_EQ(must(store->get_file_blame(h, 40)), std::optional<std::string>("7,0,4"));
  {
    // set_file_blame is written through a store transaction and takes effect at its commit.
    auto txn = must(store->begin());
    ASSERT_OK(txn->set_file_blame(h, 40, "8,0,4"));
    ASSERT_OK(txn->commit());
  }
  EXPECT_EQ(must(store->get_file_blame(h, 40)), std::optional<std::string>("8,0,4"));
  EXPECT_EQ(must(store->get_file_blame(h, 41)), std::optional<std::string>("7,0,4"));
  EXPECT_EQ(must(store->get_blob_blame(h)), std::optional<std::string>("7,0,4"));
}

// Suggestions stored before their place was recorded get it where their path is spelt in normal
// form; the others are still found by place (the caller compares those by place itself).
TEST(Schema, SuggestionsOfVersionTwentyAreFoundByPlace) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto store = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(store->migrate_to(20).ok());
  {
    RawDb raw(file);
    for (const char* path : {"/d/doc", "//d/doc", "/d/doc/", "/e", "/"}) {
      raw.exec(std::string("INSERT INTO suggestion(actor_id, path, status, created_ts) VALUES (1, "
                           "'") +
               path + "', 'pending', 1)");
    }
  }
  ASSERT_TRUE(store->init().ok());
  RawDb raw(file);
  // Of these five paths, the three already in normal form get a place equal to the path, while
  // '//d/doc' and '/d/doc/' are left with none.
  EXPECT_EQ(raw.rows("SELECT path, coalesce(place, 'none') FROM suggestion ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"/d/doc", "/d/doc"},
                                                   {"//d/doc", "none"},
                                                   {"/d/doc/", "none"},
                                                   {"/e", "/e"},
                                                   {"/", "/"}}));
  std::vector<std::string> found;
  for (const Suggestion& s : must(store->list_pending_suggestions_at("/d/doc")))
    found.push_back(s.path);
  // At place '/d/doc' the result is ids 3 and 2, which have no place, then id 1 found by place,
  // newest first; '/e' and '/' are not returned.
  EXPECT_EQ(found, (std::vector<std::string>{"/d/doc/", "//d/doc", "/d/doc"}));
  // A new row records its place in normal form.
  SuggestionInit init;
  init.actor_id = 1;
  init.path = "//e//";
  must(store->create_suggestion(init, 2));
  // The stored path keeps its spelling '//e//'; only place is normalised.
  EXPECT_EQ(raw.scalar("SELECT place FROM suggestion WHERE path = '//e//'"), "/e");
}

// Version 17's two statements add uid and then gid to inode. With uid already present from a
// hand-made ALTER, init passes over the duplicate instead of failing, records version 17 once and
// still adds gid.
TEST(Schema, DuplicateColumnIsPassedOver) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto store = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(store->migrate_to(16).ok());
  {
    RawDb raw(file);
    raw.exec("ALTER TABLE inode ADD COLUMN uid INTEGER NOT NULL DEFAULT 7");
  }
  ASSERT_TRUE(store->init().ok());
  RawDb raw(file);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM schema_meta WHERE version = 17"), "1");
  // The existing column stays as it was; the second statement of the version still ran.
  EXPECT_EQ(raw.scalar("SELECT dflt_value FROM pragma_table_info('inode') WHERE name = 'uid'"),
            "7");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('inode') WHERE name = 'gid'"), "1");
}

// Version 11 fails part way, and its earlier statements must be undone with it: schema_meta stays
// at 10, the workspace table does not exist and inode has no workspace_id. The error is a fatal
// Backend one.
TEST(Schema, FailedVersionLeavesNothingAndIsRetried) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto store = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(store->migrate_to(10).ok());
  RawDb raw(file);
  raw.exec("CREATE TABLE ref_v11(x)");  // makes statement 5 of version 11 fail

  auto failed = store->init();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(failed.error().error_class(), ErrorClass::Fatal);
  EXPECT_EQ(raw.scalar("SELECT MAX(version) FROM schema_meta"), "10");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM sqlite_master WHERE name = 'workspace'"), "0");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM pragma_table_info('inode') WHERE name = "
                       "'workspace_id'"),
            "0");
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM inode"), "0");  // no root before the ladder ends

  // Once the obstacle is gone, the same store retries from version 11, reaches 22, and only then
  // creates the root inode.
  raw.exec("DROP TABLE ref_v11");
  ASSERT_TRUE(store->init().ok());
  EXPECT_EQ(must(store->schema_version()), 22);
  EXPECT_EQ(raw.scalar("SELECT COUNT(*) FROM inode"), "1");
}

// A plain path gets its missing parent directories created. A 'file:' URI is passed on as a URI,
// so for the in-memory one no directory u appears, and init still completes to 22.
TEST(Open, CreatesMissingParentsButNotForUris) {
  TempDir dir;
  const std::string nested = dir.file("a/b/meta.db");
  ASSERT_TRUE(SqliteMetadataStore::open(nested).ok());
  EXPECT_TRUE(std::filesystem::exists(nested));

  const std::string uri = "file:" + dir.file("u/x.db") + "?mode=memory";
  auto mem = SqliteMetadataStore::open(uri);
  ASSERT_TRUE(mem.ok()) << mem.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.file("u")));
  ASSERT_TRUE((*mem)->init().ok());
  EXPECT_EQ(must((*mem)->schema_version()), 22);
}

TEST(Open, RefusesNulAndReportsMissingTables) {
  TempDir dir;
  // The path holds an embedded NUL byte after 'a', and opening is refused as a fatal Backend
  // error.
  auto nul = SqliteMetadataStore::open(dir.file("a") + std::string("\0b", 2));
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(nul.error().error_class(), ErrorClass::Fatal);

  // A directory: nothing a retry changes, and the text says which file and why.
  auto cant = SqliteMetadataStore::open(dir.path().string());
  ASSERT_FALSE(cant.ok());
  EXPECT_EQ(cant.error().error_class(), ErrorClass::Fatal) << cant.error().message();
  EXPECT_EQ(cant.error().message(), "fatal metadata backend error: unable to open database file " +
                                        dir.path().string() + ": Is a directory (os error 21)");

  // Opening does not create the schema: before init a read fails fatally with SQLite's 'no such
  // table'.
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  auto before_init = store->get_ref("HEAD");
  ASSERT_FALSE(before_init.ok());
  EXPECT_EQ(before_init.error().error_class(), ErrorClass::Fatal);
  EXPECT_NE(before_init.error().message().find("no such table"), std::string::npos);
}

// a holds the write lock in an open transaction while b, a second connection to the same file,
// tries to write. b's write waits out the busy timeout (at least 4.5 seconds as measured) and then
// fails as Retryable; once a rolls back, the same write succeeds.
TEST(Open, BusyDatabaseIsRetryableAfterTheTimeout) {
  TempDir dir;
  const std::string file = dir.file("m.db");
  auto a = must(SqliteMetadataStore::open(file));
  ASSERT_TRUE(a->init().ok());
  auto b = must(SqliteMetadataStore::open(file));  // a second connection on the same file

  auto txn = must(a->begin());  // holds SQLite's write lock
  const auto start = std::chrono::steady_clock::now();
  auto blocked = b->set_ref("HEAD", "x");
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().error_class(), ErrorClass::Retryable);
  EXPECT_EQ(blocked.error().message().rfind("retryable metadata backend error: ", 0), 0u)
      << blocked.error().message();
  EXPECT_GE(waited, std::chrono::milliseconds(4500));  // the busy timeout was honoured
  // Readers still see the last committed state meanwhile.
  EXPECT_TRUE(b->get_ref("HEAD").ok());
  ASSERT_TRUE(txn->rollback().ok());
  EXPECT_TRUE(b->set_ref("HEAD", "x").ok());
}

// A connection belongs to the process that opened it. A forked child refuses to use the copy,
// opens the file afresh when the copy was idle at the fork, and refuses the file when the copy was
// in the middle of a transaction (closing it there would finish the parent's work).
TEST(Open, AForkedChildOpensAgainAndRefusesCopiedConnections) {
  TempDir dir;
  const std::string idle_file = dir.file("idle.db");
  const std::string busy_file = dir.file("busy.db");
  auto idle = must(SqliteMetadataStore::open(idle_file));
  ASSERT_TRUE(idle->init().ok());
  auto busy = must(SqliteMetadataStore::open(busy_file));
  ASSERT_TRUE(busy->init().ok());
  auto txn = must(busy->begin());  // held by this thread across the fork

  // The child checks three things and sets one bit of its exit code per failed check: the copied
  // connection is refused as fatal, the idle file opens again and takes a write, and the busy file
  // is refused with the exact message. alarm(20) turns a hang into a signal, and _exit ends the
  // child without the parent's exit-time handlers.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);
    int failures = 0;
    auto copied = idle->get_ref("HEAD");
    if (copied.ok() || copied.error().error_class() != ErrorClass::Fatal ||
        copied.error().message().find("cannot be used in process") == std::string::npos) {
      failures |= 1;
    }
    auto again = SqliteMetadataStore::open(idle_file);
    if (!again.ok() || !(*again)->set_ref("HEAD", "ref:child").ok()) failures |= 2;
    auto refused = SqliteMetadataStore::open(busy_file);
    if (refused.ok() ||
        refused.error().message() !=
            "fatal metadata backend error: " + busy_file +
                " was in use by another thread when this process was forked; it cannot be "
                "opened again in this process") {
      failures |= 4;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bit mask of the checks that failed in the child";
  // The transaction held across the fork is rolled back only after the child is reaped. The
  // child's write on the idle file is then visible to the parent, and the busy file takes writes
  // again.
  ASSERT_TRUE(txn->rollback().ok());
  EXPECT_EQ(must(idle->get_ref("HEAD")), std::optional<std::string>("ref:child"));
  EXPECT_TRUE(busy->set_ref("HEAD", "x").ok());
}

// The backup goes to a path whose parent directories do not exist yet. The report names the
// destination and its size in bytes, the file has mode 0600, and the destination directory ends up
// holding only backup.db.
TEST_F(StoreFixture, BackupWritesACompleteCopyOnlyUnderTheFinalName) {
  ASSERT_OK(store->set_ref("HEAD", "main"));
  const std::string dest = tmp.file("x/y/backup.db");
  auto report = store->backup_to(dest);
  ASSERT_TRUE(report.ok()) << report.error().message();
  const auto size = std::filesystem::file_size(dest);
  EXPECT_EQ(*report, "sqlite online backup -> " + dest + " (" + std::to_string(size) + " bytes)");
  struct stat st;
  ASSERT_EQ(::stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing else was left in the destination directory.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(tmp.file("x/y"))) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"backup.db"});

  // Opening the copy shows that the ref and all 22 versions were carried over.
  auto copy = must(SqliteMetadataStore::open(dest));
  EXPECT_EQ(must(copy->get_ref("HEAD")), std::optional<std::string>("main"));
  EXPECT_EQ(must(copy->schema_version()), 22);
}

// backup_to refuses any existing destination with AlreadyExists and leaves its contents alone.
TEST_F(StoreFixture, BackupRefusesAnExistingDestination) {
  const std::string dest = tmp.file("taken.db");
  { std::ofstream(dest) << "keep me"; }
  auto refused = store->backup_to(dest);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(refused.error().message(),
            "already exists: " + dest + " already exists; choose another destination");
  std::ifstream in(dest);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
  // A dangling symbolic link counts as something there too.
  const std::string link = tmp.file("dangling.db");
  // A symbolic link to a missing target is refused as well, and nothing is written through it to
  // the target.
  std::filesystem::create_symlink(tmp.file("nowhere"), link);
  EXPECT_EQ(store->backup_to(link).error().kind(), ErrorKind::AlreadyExists);
  EXPECT_FALSE(std::filesystem::exists(tmp.file("nowhere")));

  // A parent that is a file: Io, and nothing written.
  auto io = store->backup_to(dest + "/inner.db");
  // A destination under a regular file fails as Io.
  ASSERT_FALSE(io.ok());
  EXPECT_EQ(io.error().kind(), ErrorKind::Io);
}

// Calls the MetadataStore base body of backup_to, bypassing the SQLite override; it refuses with
// InvalidArgument and creates no file.
TEST(DefaultBodies, BackupRefusesAndPingReadsTheVersion) {
  TempDir dir;
  auto store = must(SqliteMetadataStore::open(dir.file("m.db")));
  // ping before init: schema_version answers 0, so the probe succeeds.
  EXPECT_TRUE(store->ping().ok());
  auto refused = store->MetadataStore::backup_to(dir.file("b.db"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_EQ(refused.error().text(),
            "this metadata backend has no built-in backup; use the backend's own tooling (for "
            "Postgres: pg_dump, or continuous archiving/PITR)");
  EXPECT_FALSE(std::filesystem::exists(dir.file("b.db")));
}

}  // namespace
}  // namespace vantrel::sqlite
