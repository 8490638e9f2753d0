/*
 * Keeps each step of the metadata schema as constant SQL text for SQLite and for PostgreSQL, and
 * lists the steps in version order in MIGRATIONS. Where one script works on both engines, a single
 * constant fills both slots. Otherwise the PostgreSQL form usually guards each change with IF NOT
 * EXISTS, which the SQLite form cannot do. Tables whose primary key changes are rebuilt in SQLite
 * but altered in place in PostgreSQL. sql_statements splits a SQLite script into statements that
 * can be run one at a time, and sql_placeholders builds numbered parameter names. All of it is
 * read-only data or pure functions with no shared state.
 */
#include "schema/migrations.h"

#include "core/text.h"

namespace vantrel::schema {

namespace {

// ---- SQLite scripts ------------------------------------------------------------------------

constexpr std::string_view kV1Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS inode (
    ino          INTEGER PRIMARY KEY AUTOINCREMENT,
    kind         TEXT NOT NULL,
    mode         INTEGER NOT NULL,
    nlink        INTEGER NOT NULL DEFAULT 1,
    size         INTEGER NOT NULL DEFAULT 0,
    content_hash TEXT,
    mtime        INTEGER NOT NULL,
    ctime        INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS dentry (
    parent_ino INTEGER NOT NULL,
    name       TEXT NOT NULL,
    ino        INTEGER NOT NULL,
    PRIMARY KEY (parent_ino, name)
);
CREATE INDEX IF NOT EXISTS idx_dentry_ino ON dentry(ino);
CREATE TABLE IF NOT EXISTS symlink (
    ino    INTEGER PRIMARY KEY,
    target TEXT NOT NULL
);
)sql";

// Shared by both engines: only TEXT columns and TEXT keys, which both accept as written. Version
// 11 later re-keys ref and config by workspace.
constexpr std::string_view kV2 = R"sql(
CREATE TABLE IF NOT EXISTS ref (
    name  TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS config (
    key   TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
)sql";

// BIGINT is valid in both engines, and SQLite gives it integer affinity because the type name
// contains INT, so one text serves both. Version 11 re-keys both tables by workspace.
constexpr std::string_view kV3 = R"sql(
CREATE TABLE IF NOT EXISTS conflict (
    path TEXT PRIMARY KEY,
    kind TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS file_lock (
    path        TEXT PRIMARY KEY,
    owner       TEXT NOT NULL,
    acquired_at BIGINT NOT NULL
);
)sql";

// The same tables as kV4Postgres. Here ids use INTEGER PRIMARY KEY AUTOINCREMENT, which makes the
// column SQLite's rowid and keeps it from reusing the id of a deleted row. edit_op gets one index
// on actor and one on session, so lookups by either column avoid a full scan.
constexpr std::string_view kV4Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS actor (
    id                  INTEGER PRIMARY KEY AUTOINCREMENT,
    kind                TEXT NOT NULL,
    display_name        TEXT NOT NULL,
    auth_subject        TEXT,
    agent_model         TEXT,
    agent_vendor        TEXT,
    controller_actor_id INTEGER,
    created_at          INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS session (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    actor_id   INTEGER NOT NULL,
    client     TEXT,
    started_at INTEGER NOT NULL,
    ended_at   INTEGER
);
CREATE TABLE IF NOT EXISTS tool_calls (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id   INTEGER,
    actor_id     INTEGER,
    name         TEXT NOT NULL,
    parameters   TEXT,
    result       TEXT,
    error        TEXT,
    started_at   INTEGER NOT NULL,
    completed_at INTEGER NOT NULL,
    duration_ms  INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS edit_op (
    id           INTEGER PRIMARY KEY AUTOINCREMENT,
    session_id   INTEGER,
    actor_id     INTEGER NOT NULL,
    tool_call_id INTEGER,
    ino          INTEGER NOT NULL,
    path         TEXT NOT NULL,
    op           TEXT NOT NULL,
    byte_start   INTEGER NOT NULL,
    byte_len     INTEGER NOT NULL,
    pre_hash     TEXT,
    post_hash    TEXT,
    ts           INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edit_op_actor ON edit_op(actor_id);
CREATE INDEX IF NOT EXISTS idx_edit_op_session ON edit_op(session_id);
CREATE TABLE IF NOT EXISTS line_blame (
    ino  INTEGER PRIMARY KEY,
    runs TEXT NOT NULL
);
)sql";

// AUTOINCREMENT hands out seq in increasing order, so every fs_event row with a seq above a known
// one was inserted after it. presence is keyed by session, which allows at most one row per
// session.
constexpr std::string_view kV5Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS fs_event (
    seq        INTEGER PRIMARY KEY AUTOINCREMENT,
    actor_id   INTEGER,
    session_id INTEGER,
    kind       TEXT NOT NULL,
    path       TEXT NOT NULL,
    detail     TEXT,
    ts         INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fs_event_seq ON fs_event(seq);
CREATE TABLE IF NOT EXISTS presence (
    session_id INTEGER PRIMARY KEY,
    actor_id   INTEGER NOT NULL,
    path       TEXT,
    last_seen  INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_presence_last_seen ON presence(last_seen);
)sql";

// SQLite has no IF NOT EXISTS form of ADD COLUMN. Unlike kV6Postgres, this statement therefore
// fails with a duplicate-column error if branch already exists, and the same holds for every
// SQLite ADD COLUMN below.
constexpr std::string_view kV6Sqlite = "ALTER TABLE fs_event ADD COLUMN branch TEXT;";

// Both engines create the same columns here. status and path each get their own index, and version
// 22 later adds a combined index on place.
constexpr std::string_view kV7Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS suggestion (
    id            INTEGER PRIMARY KEY AUTOINCREMENT,
    actor_id      INTEGER NOT NULL,
    session_id    INTEGER,
    branch        TEXT,
    path          TEXT NOT NULL,
    base_hash     TEXT,
    proposed_hash TEXT,
    summary       TEXT,
    status        TEXT NOT NULL,
    created_ts    INTEGER NOT NULL,
    resolved_ts   INTEGER,
    resolved_by   INTEGER
);
CREATE INDEX IF NOT EXISTS idx_suggestion_status ON suggestion(status);
CREATE INDEX IF NOT EXISTS idx_suggestion_path ON suggestion(path);
)sql";

// blob_blame starts keyed by content hash alone. Version 13 adds the workspace to the key and
// version 21 adds the inode.
constexpr std::string_view kV8 = R"sql(
CREATE TABLE IF NOT EXISTS blob_blame (
    content_hash TEXT PRIMARY KEY,
    runs         TEXT NOT NULL
);
)sql";

// Partial unique index: two actors may not share a non-null auth_subject, while any number may
// have none. For example, two rows with auth_subject NULL are accepted, but a second row with the
// same subject text is rejected.
constexpr std::string_view kV9 = R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_actor_auth_subject
    ON actor(auth_subject) WHERE auth_subject IS NOT NULL;
)sql";

// SQLite only accepts a NOT NULL added column when it has a non-null default. DEFAULT 0 is that
// default, and it also fills write_policy for every existing actor.
constexpr std::string_view kV10Sqlite =
    "ALTER TABLE actor ADD COLUMN write_policy INTEGER NOT NULL DEFAULT 0;";

// SQLite cannot change a table's primary key, so ref, config, conflict and file_lock are each
// rebuilt. Each gets a _v11 copy keyed by workspace, every row is copied in with workspace 1, the
// old table is dropped and the copy is renamed. The default workspace (id 1, root inode 1) is
// inserted first with OR IGNORE, so an existing row with id 1 or name 'default' is left as it is.
// The DEFAULT 1 on each new workspace_id column places all older data in that workspace.
constexpr std::string_view kV11Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS workspace (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    name       TEXT NOT NULL UNIQUE,
    root_ino   INTEGER NOT NULL,
    created_at INTEGER NOT NULL
);
INSERT OR IGNORE INTO workspace(id, name, root_ino, created_at) VALUES (1, 'default', 1, 0);
ALTER TABLE inode ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_inode_workspace ON inode(workspace_id);
CREATE TABLE ref_v11 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    name         TEXT NOT NULL,
    value        TEXT NOT NULL,
    PRIMARY KEY(workspace_id, name)
);
INSERT INTO ref_v11(workspace_id, name, value) SELECT 1, name, value FROM ref;
DROP TABLE ref;
ALTER TABLE ref_v11 RENAME TO ref;
CREATE TABLE config_v11 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    key          TEXT NOT NULL,
    value        TEXT NOT NULL,
    PRIMARY KEY(workspace_id, key)
);
INSERT INTO config_v11(workspace_id, key, value) SELECT 1, key, value FROM config;
DROP TABLE config;
ALTER TABLE config_v11 RENAME TO config;
CREATE TABLE conflict_v11 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    path         TEXT NOT NULL,
    kind         TEXT NOT NULL,
    PRIMARY KEY(workspace_id, path)
);
INSERT INTO conflict_v11(workspace_id, path, kind) SELECT 1, path, kind FROM conflict;
DROP TABLE conflict;
ALTER TABLE conflict_v11 RENAME TO conflict;
CREATE TABLE file_lock_v11 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    path         TEXT NOT NULL,
    owner        TEXT NOT NULL,
    acquired_at  BIGINT NOT NULL,
    PRIMARY KEY(workspace_id, path)
);
INSERT INTO file_lock_v11(workspace_id, path, owner, acquired_at)
    SELECT 1, path, owner, acquired_at FROM file_lock;
DROP TABLE file_lock;
ALTER TABLE file_lock_v11 RENAME TO file_lock;
)sql";

// Existing rows of these four tables join workspace 1 through the column default, and each table
// gets an index on workspace_id.
constexpr std::string_view kV12Sqlite = R"sql(
ALTER TABLE suggestion ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1;
ALTER TABLE edit_op ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1;
ALTER TABLE fs_event ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1;
ALTER TABLE presence ADD COLUMN workspace_id INTEGER NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_suggestion_workspace ON suggestion(workspace_id);
CREATE INDEX IF NOT EXISTS idx_edit_op_workspace ON edit_op(workspace_id);
CREATE INDEX IF NOT EXISTS idx_fs_event_workspace ON fs_event(workspace_id);
CREATE INDEX IF NOT EXISTS idx_presence_workspace ON presence(workspace_id);
)sql";

// The same rebuild as version 11, giving blob_blame the key (workspace_id, content_hash). Every
// existing map lands in workspace 1.
constexpr std::string_view kV13Sqlite = R"sql(
CREATE TABLE blob_blame_v13 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL,
    runs         TEXT NOT NULL,
    PRIMARY KEY(workspace_id, content_hash)
);
INSERT INTO blob_blame_v13(workspace_id, content_hash, runs)
    SELECT 1, content_hash, runs FROM blob_blame;
DROP TABLE blob_blame;
ALTER TABLE blob_blame_v13 RENAME TO blob_blame;
)sql";

// A map of one file's own, kept beside the map its bytes carry (ino 0), so that writing the same
// bytes elsewhere never moves the blame of another file that holds them.
constexpr std::string_view kV21Sqlite = R"sql(
CREATE TABLE blob_blame_v21 (
    workspace_id INTEGER NOT NULL DEFAULT 1,
    content_hash TEXT NOT NULL,
    ino          INTEGER NOT NULL DEFAULT 0,
    runs         TEXT NOT NULL,
    PRIMARY KEY(workspace_id, content_hash, ino)
);
INSERT INTO blob_blame_v21(workspace_id, content_hash, ino, runs)
    SELECT workspace_id, content_hash, 0, runs FROM blob_blame;
DROP TABLE blob_blame;
ALTER TABLE blob_blame_v21 RENAME TO blob_blame;
CREATE INDEX IF NOT EXISTS idx_blob_blame_file ON blob_blame(workspace_id, ino) WHERE ino <> 0;
)sql";

// Existing suggestions take kind 'bytes' from the default.
constexpr std::string_view kV14Sqlite =
    "ALTER TABLE suggestion ADD COLUMN kind TEXT NOT NULL DEFAULT 'bytes';";

// Shared by both engines. The key (workspace_id, path) allows at most one live_doc row per path in
// a workspace.
constexpr std::string_view kV15 = R"sql(
CREATE TABLE IF NOT EXISTS live_doc (
    workspace_id BIGINT NOT NULL DEFAULT 1,
    path         TEXT NOT NULL,
    session_id   BIGINT,
    actor_id     BIGINT NOT NULL,
    content_hash TEXT,
    since        BIGINT NOT NULL,
    PRIMARY KEY(workspace_id, path)
);
)sql";

// checkpointed_at is nullable, so existing live_doc rows read NULL.
constexpr std::string_view kV16Sqlite = "ALTER TABLE live_doc ADD COLUMN checkpointed_at BIGINT;";

// Each SQLite ALTER TABLE adds one column, hence two statements. Existing inodes get uid and gid
// 0.
constexpr std::string_view kV17Sqlite = R"sql(
ALTER TABLE inode ADD COLUMN uid INTEGER NOT NULL DEFAULT 0;
ALTER TABLE inode ADD COLUMN gid INTEGER NOT NULL DEFAULT 0;
)sql";

// Shared by both engines. The key (ino, name) holds one value per attribute name per inode.
constexpr std::string_view kV18 = R"sql(
CREATE TABLE IF NOT EXISTS xattr (
    ino   BIGINT NOT NULL,
    name  TEXT NOT NULL,
    value BYTEA NOT NULL,
    PRIMARY KEY (ino, name)
);
CREATE INDEX IF NOT EXISTS idx_xattr_ino ON xattr(ino);
)sql";

// A trash row copies what is needed to describe and restore a deleted node (path, kind, mode,
// size, hash, link target, owner) instead of pointing at an inode. The two indexes match the
// filters used when listing by workspace and purging by deleted_at.
constexpr std::string_view kV19Sqlite = R"sql(
CREATE TABLE IF NOT EXISTS trash (
    id             INTEGER PRIMARY KEY AUTOINCREMENT,
    workspace_id   INTEGER NOT NULL,
    path           TEXT NOT NULL,
    kind           TEXT NOT NULL,
    mode           INTEGER NOT NULL,
    size           INTEGER NOT NULL,
    content_hash   TEXT,
    symlink_target TEXT,
    uid            INTEGER NOT NULL DEFAULT 0,
    gid            INTEGER NOT NULL DEFAULT 0,
    actor_id       INTEGER,
    session_id     INTEGER,
    deleted_at     INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trash_ws ON trash(workspace_id);
CREATE INDEX IF NOT EXISTS idx_trash_deleted_at ON trash(deleted_at);
)sql";

// Shared by both engines. The key allows one grant per actor and path prefix in a workspace, so
// setting a grant again overwrites it through an upsert.
constexpr std::string_view kV20 = R"sql(
CREATE TABLE IF NOT EXISTS acl (
    workspace_id BIGINT NOT NULL,
    actor_id     BIGINT NOT NULL,
    path_prefix  TEXT NOT NULL,
    perms        BIGINT NOT NULL,
    granted_at   BIGINT NOT NULL,
    granted_by   BIGINT,
    PRIMARY KEY (workspace_id, actor_id, path_prefix)
);
CREATE INDEX IF NOT EXISTS idx_acl_actor ON acl(workspace_id, actor_id);
)sql";

// A suggestion's place: its path's normal form (suggestion_place), so the pending suggestions of
// one place are found through an index, however their paths were spelled. Rows whose path may
// not be in normal form (doubled or trailing slashes) stay without one; readers by place take
// those too and compare them by place themselves.
constexpr std::string_view kV22Sqlite = R"sql(
ALTER TABLE suggestion ADD COLUMN place TEXT;
UPDATE suggestion SET place = path WHERE path NOT LIKE '%//%' AND (path = '/' OR path NOT LIKE '%/');
CREATE INDEX IF NOT EXISTS idx_suggestion_place ON suggestion(workspace_id, status, place);
)sql";

// ---- PostgreSQL scripts (where they differ) ------------------------------------------------

constexpr std::string_view kV1Postgres = R"sql(
CREATE TABLE IF NOT EXISTS inode (
    ino          BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    kind         TEXT NOT NULL,
    mode         BIGINT NOT NULL,
    nlink        BIGINT NOT NULL DEFAULT 1,
    size         BIGINT NOT NULL DEFAULT 0,
    content_hash TEXT,
    mtime        BIGINT NOT NULL,
    ctime        BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS dentry (
    parent_ino BIGINT NOT NULL,
    name       TEXT NOT NULL,
    ino        BIGINT NOT NULL,
    PRIMARY KEY (parent_ino, name)
);
CREATE INDEX IF NOT EXISTS idx_dentry_ino ON dentry(ino);
CREATE TABLE IF NOT EXISTS symlink (
    ino    BIGINT PRIMARY KEY,
    target TEXT NOT NULL
);
)sql";

// GENERATED BY DEFAULT AS IDENTITY supplies an id unless the insert gives one. Integer columns are
// BIGINT here because SQLite's INTEGER already holds 64 bits, while PostgreSQL's INTEGER does not.
constexpr std::string_view kV4Postgres = R"sql(
CREATE TABLE IF NOT EXISTS actor (
    id                  BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    kind                TEXT NOT NULL,
    display_name        TEXT NOT NULL,
    auth_subject        TEXT,
    agent_model         TEXT,
    agent_vendor        TEXT,
    controller_actor_id BIGINT,
    created_at          BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS session (
    id         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    actor_id   BIGINT NOT NULL,
    client     TEXT,
    started_at BIGINT NOT NULL,
    ended_at   BIGINT
);
CREATE TABLE IF NOT EXISTS tool_calls (
    id           BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    session_id   BIGINT,
    actor_id     BIGINT,
    name         TEXT NOT NULL,
    parameters   TEXT,
    result       TEXT,
    error        TEXT,
    started_at   BIGINT NOT NULL,
    completed_at BIGINT NOT NULL,
    duration_ms  BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS edit_op (
    id           BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    session_id   BIGINT,
    actor_id     BIGINT NOT NULL,
    tool_call_id BIGINT,
    ino          BIGINT NOT NULL,
    path         TEXT NOT NULL,
    op           TEXT NOT NULL,
    byte_start   BIGINT NOT NULL,
    byte_len     BIGINT NOT NULL,
    pre_hash     TEXT,
    post_hash    TEXT,
    ts           BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_edit_op_actor ON edit_op(actor_id);
CREATE INDEX IF NOT EXISTS idx_edit_op_session ON edit_op(session_id);
CREATE TABLE IF NOT EXISTS line_blame (
    ino  BIGINT PRIMARY KEY,
    runs TEXT NOT NULL
);
)sql";

// The same tables as kV5Sqlite, with seq as an identity column and 64-bit integer columns.
constexpr std::string_view kV5Postgres = R"sql(
CREATE TABLE IF NOT EXISTS fs_event (
    seq        BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    actor_id   BIGINT,
    session_id BIGINT,
    kind       TEXT NOT NULL,
    path       TEXT NOT NULL,
    detail     TEXT,
    ts         BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_fs_event_seq ON fs_event(seq);
CREATE TABLE IF NOT EXISTS presence (
    session_id BIGINT PRIMARY KEY,
    actor_id   BIGINT NOT NULL,
    path       TEXT,
    last_seen  BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_presence_last_seen ON presence(last_seen);
)sql";

// IF NOT EXISTS makes this a no-op when branch is already there.
constexpr std::string_view kV6Postgres =
    "ALTER TABLE fs_event ADD COLUMN IF NOT EXISTS branch TEXT;";

constexpr std::string_view kV7Postgres = R"sql(
CREATE TABLE IF NOT EXISTS suggestion (
    id            BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    actor_id      BIGINT NOT NULL,
    session_id    BIGINT,
    branch        TEXT,
    path          TEXT NOT NULL,
    base_hash     TEXT,
    proposed_hash TEXT,
    summary       TEXT,
    status        TEXT NOT NULL,
    created_ts    BIGINT NOT NULL,
    resolved_ts   BIGINT,
    resolved_by   BIGINT
);
CREATE INDEX IF NOT EXISTS idx_suggestion_status ON suggestion(status);
CREATE INDEX IF NOT EXISTS idx_suggestion_path ON suggestion(path);
)sql";

// DEFAULT 0 fills write_policy for every existing actor, and IF NOT EXISTS makes a rerun harmless.
constexpr std::string_view kV10Postgres =
    "ALTER TABLE actor ADD COLUMN IF NOT EXISTS write_policy BIGINT NOT NULL DEFAULT 0;";

// PostgreSQL can swap a primary key in place. Each of the four tables gains workspace_id (1 for
// existing rows), loses the key constraint under its default name <table>_pkey, and gets the
// composite key. setval is needed because inserting id 1 explicitly does not advance the identity
// sequence; setting the sequence to the largest id, at least 1, makes the next generated id
// larger. Example: with only the default row, setval(..., 1) makes the next workspace id 2 instead
// of a clash on 1.
constexpr std::string_view kV11Postgres = R"sql(
CREATE TABLE IF NOT EXISTS workspace (
    id         BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    name       TEXT NOT NULL UNIQUE,
    root_ino   BIGINT NOT NULL,
    created_at BIGINT NOT NULL
);
INSERT INTO workspace(id, name, root_ino, created_at) VALUES (1, 'default', 1, 0)
    ON CONFLICT DO NOTHING;
SELECT setval(pg_get_serial_sequence('workspace', 'id'),
    GREATEST((SELECT MAX(id) FROM workspace), 1));
ALTER TABLE inode ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_inode_workspace ON inode(workspace_id);
ALTER TABLE ref ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE ref DROP CONSTRAINT IF EXISTS ref_pkey;
ALTER TABLE ref ADD PRIMARY KEY(workspace_id, name);
ALTER TABLE config ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE config DROP CONSTRAINT IF EXISTS config_pkey;
ALTER TABLE config ADD PRIMARY KEY(workspace_id, key);
ALTER TABLE conflict ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE conflict DROP CONSTRAINT IF EXISTS conflict_pkey;
ALTER TABLE conflict ADD PRIMARY KEY(workspace_id, path);
ALTER TABLE file_lock ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE file_lock DROP CONSTRAINT IF EXISTS file_lock_pkey;
ALTER TABLE file_lock ADD PRIMARY KEY(workspace_id, path);
)sql";

// Same change as kV12Sqlite, with every column addition guarded.
constexpr std::string_view kV12Postgres = R"sql(
ALTER TABLE suggestion ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE edit_op ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE fs_event ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE presence ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
CREATE INDEX IF NOT EXISTS idx_suggestion_workspace ON suggestion(workspace_id);
CREATE INDEX IF NOT EXISTS idx_edit_op_workspace ON edit_op(workspace_id);
CREATE INDEX IF NOT EXISTS idx_fs_event_workspace ON fs_event(workspace_id);
CREATE INDEX IF NOT EXISTS idx_presence_workspace ON presence(workspace_id);
)sql";

// Re-keys blob_blame in place instead of rebuilding it. Existing rows get workspace 1 from the
// default.
constexpr std::string_view kV13Postgres = R"sql(
ALTER TABLE blob_blame ADD COLUMN IF NOT EXISTS workspace_id BIGINT NOT NULL DEFAULT 1;
ALTER TABLE blob_blame DROP CONSTRAINT IF EXISTS blob_blame_pkey;
ALTER TABLE blob_blame ADD PRIMARY KEY(workspace_id, content_hash);
)sql";

// Existing suggestions take kind 'bytes' from the default.
constexpr std::string_view kV14Postgres =
    "ALTER TABLE suggestion ADD COLUMN IF NOT EXISTS kind TEXT NOT NULL DEFAULT 'bytes';";

// checkpointed_at stays NULL for existing rows.
constexpr std::string_view kV16Postgres =
    "ALTER TABLE live_doc ADD COLUMN IF NOT EXISTS checkpointed_at BIGINT;";

// Existing inodes get uid and gid 0. Both statements are guarded, so a rerun is harmless.
constexpr std::string_view kV17Postgres = R"sql(
ALTER TABLE inode ADD COLUMN IF NOT EXISTS uid BIGINT NOT NULL DEFAULT 0;
ALTER TABLE inode ADD COLUMN IF NOT EXISTS gid BIGINT NOT NULL DEFAULT 0;
)sql";

// Same columns and indexes as kV19Sqlite, with id as an identity column.
constexpr std::string_view kV19Postgres = R"sql(
CREATE TABLE IF NOT EXISTS trash (
    id             BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
    workspace_id   BIGINT NOT NULL,
    path           TEXT NOT NULL,
    kind           TEXT NOT NULL,
    mode           BIGINT NOT NULL,
    size           BIGINT NOT NULL,
    content_hash   TEXT,
    symlink_target TEXT,
    uid            BIGINT NOT NULL DEFAULT 0,
    gid            BIGINT NOT NULL DEFAULT 0,
    actor_id       BIGINT,
    session_id     BIGINT,
    deleted_at     BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_trash_ws ON trash(workspace_id);
CREATE INDEX IF NOT EXISTS idx_trash_deleted_at ON trash(deleted_at);
)sql";

// Existing maps get ino 0, the value the partial index leaves out, so only per-file maps are
// indexed by (workspace_id, ino). Example: a map kept for inode 7 is indexed under (ws, 7), while
// the shared map of its bytes stays out of the index.
constexpr std::string_view kV21Postgres = R"sql(
ALTER TABLE blob_blame ADD COLUMN IF NOT EXISTS ino BIGINT NOT NULL DEFAULT 0;
ALTER TABLE blob_blame DROP CONSTRAINT IF EXISTS blob_blame_pkey;
ALTER TABLE blob_blame ADD PRIMARY KEY(workspace_id, content_hash, ino);
CREATE INDEX IF NOT EXISTS idx_blob_blame_file ON blob_blame(workspace_id, ino) WHERE ino <> 0;
)sql";

// The same backfill as the SQLite form. '/a/b' gets place '/a/b'. '/a//b' and '/a/' keep a NULL
// place. '/' gets place '/'.
constexpr std::string_view kV22Postgres = R"sql(
ALTER TABLE suggestion ADD COLUMN IF NOT EXISTS place TEXT;
UPDATE suggestion SET place = path WHERE path NOT LIKE '%//%' AND (path = '/' OR path NOT LIKE '%/');
CREATE INDEX IF NOT EXISTS idx_suggestion_place ON suggestion(workspace_id, status, place);
)sql";

}  // namespace

// Entries are listed in ascending order, each version equal to its position plus one. A list
// longer than kSchemaVersion would not compile. A script shared by both engines fills both slots
// of its entry.
const std::array<Migration, kSchemaVersion> MIGRATIONS = {{
    {kV1Sqlite, kV1Postgres, 1},
    {kV2, kV2, 2},
    {kV3, kV3, 3},
    {kV4Sqlite, kV4Postgres, 4},
    {kV5Sqlite, kV5Postgres, 5},
    {kV6Sqlite, kV6Postgres, 6},
    {kV7Sqlite, kV7Postgres, 7},
    {kV8, kV8, 8},
    {kV9, kV9, 9},
    {kV10Sqlite, kV10Postgres, 10},
    {kV11Sqlite, kV11Postgres, 11},
    {kV12Sqlite, kV12Postgres, 12},
    {kV13Sqlite, kV13Postgres, 13},
    {kV14Sqlite, kV14Postgres, 14},
    {kV15, kV15, 15},
    {kV16Sqlite, kV16Postgres, 16},
    {kV17Sqlite, kV17Postgres, 17},
    {kV18, kV18, 18},
    {kV19Sqlite, kV19Postgres, 19},
    {kV20, kV20, 20},
    {kV21Sqlite, kV21Postgres, 21},
    {kV22Sqlite, kV22Postgres, 22},
}};

// Example: "CREATE T(a); INSERT INTO T VALUES('x;y');" gives "CREATE T(a)" and "INSERT INTO T
// VALUES('x;y')". The text after the last semicolon is only white space, so once trimmed it is
// empty and dropped. An empty or all-space script gives no pieces.
std::vector<std::string_view> sql_statements(std::string_view script) {
  std::vector<std::string_view> pieces;
  // True between an opening quote and the quote that closes it. An unclosed quote keeps every
  // later semicolon inside it, so the rest of the script becomes one piece.
  bool quoted = false;
  std::size_t start = 0;
  // Takes the slice [start, end), trims it and drops it when empty, so ";;" or a blank line
  // between semicolons adds nothing.
  auto keep = [&](std::size_t end) {
    std::string_view piece = text::trim_white_space(script.substr(start, end - start));
    if (!piece.empty()) pieces.push_back(piece);
  };
  // Quote and semicolon are ASCII, and UTF-8 never reuses an ASCII byte inside a multi-byte
  // character, so a byte walk cuts exactly where a character walk would.
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\'') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      // The semicolon itself is left out of the piece, and the next piece begins just after it.
      keep(i);
      start = i + 1;
    }
  }
  // Flushes the text after the last semicolon, so a final statement with no semicolon is still
  // returned.
  keep(script.size());
  return pieces;
}

// Example: (3, 5) gives "?3", "?4", "?5". (5, 5) gives "?5". (5, 4) gives an empty vector.
std::vector<std::string> sql_placeholders(std::int64_t first, std::int64_t last) {
  std::vector<std::string> out;
  if (last < first) return out;
  // Here last >= first, so the count last - first + 1 is at least 1.
  out.reserve(static_cast<std::size_t>(last - first + 1));
  // The loop has no condition; it ends only at the break below, once n has reached last.
  for (std::int64_t n = first;; ++n) {
    std::string text = "?";
    text += std::to_string(n);
    out.push_back(std::move(text));
    if (n == last) break;  // stops before ++n could pass the largest int64
  }
  return out;
}

}  // namespace vantrel::schema
