// Whole-table export, import and reset: the table list, the cells of every storage class, all or
// nothing imports with checked column names, and a dump of all eighteen tables that loads back into
// an identical database.
#include <cmath>
#include <limits>
#include <map>

#include "sqlite/table_statements.h"
#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::TwoWorkspaces;

using DumpTables = TwoWorkspaces;
using Snapshot = std::map<std::string, std::vector<std::vector<std::string>>>;

// Each name is first copied into a local string, so comparing data pointers shows that
// validated_dump_table returns a view into DUMP_TABLES itself and not into its argument.
TEST(DumpTableList, OnlyTheEighteenExactNames) {
  EXPECT_EQ(DUMP_TABLES.front(), "workspace");
  EXPECT_EQ(DUMP_TABLES.back(), "acl");
  for (std::string_view t : DUMP_TABLES) {
    const std::string copy(t);
    const std::string_view got = must(validated_dump_table(copy));
    EXPECT_EQ(got, t);
    EXPECT_EQ(got.data(), t.data());  // the list's own text, never the caller's
  }
  // Matching is exact. A change of case, a trailing space, the empty string and real tables that
  // are not dumped all fail with InvalidArgument.
  for (const char* bad : {"ACL", "Workspace", "fs_event", "presence", "live_doc", "schema_meta",
                          "sqlite_sequence", "acl ", ""}) {
    const VantrelError e = failure(validated_dump_table(bad));
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgument) << bad;
  }
  // The refusal message quotes the rejected name, so an empty name shows up as a pair of quotes.
  EXPECT_EQ(failure(validated_dump_table("")).message(),
            "invalid argument: \"\" is not a dumpable table");
}

// The cases trace real_to_text's fixed notation. 3.0 loses its point and gives "3", 1e21 is
// written out in full with no exponent, -0.0 keeps its sign, and the infinities come back as "inf"
// and "-inf".
TEST(RealText, ShortestFixedDecimal) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {
      {2.5, "2.5"},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {-1.25, "-1.25"},
      {-0.0, "-0"},
      {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(real_to_text(c.v), c.text) << c.v;
  // The extremes fit and read back.
  for (double v :
       {std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(), 1.0 / 3.0}) {
    // strtod must give back the very same double. This includes 1/3, whose decimal digits never
    // end, so the shortest form loses nothing.
    EXPECT_EQ(std::strtod(real_to_text(v).c_str(), nullptr), v);
  }
}

TEST_F(DumpTables, RefusedNamesTouchNothing) {
  // "Ref" differs from the dumpable "ref" only in case. Every name here is refused before the
  // connection is touched.
  for (const char* bad : {"fs_event", "schema_meta", "presence", "live_doc", "Ref"}) {
    EXPECT_EQ(failure(store->export_table(bad)).kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(failure(store->import_table(bad, {})).kind(), ErrorKind::InvalidArgument);
  }
  // No rows: done without the connection (this thread's open transaction would refuse any use).
  auto txn = must(store->begin());
  // The transaction left open by begin() would block the connection, so this passes only because
  // import_table returns early on an empty row list.
  ASSERT_OK(store->import_table("ref", {}));
  ASSERT_OK(txn->rollback());
  // After the rollback the connection works again, and the fresh fixture's acl table exports no
  // rows.
  EXPECT_TRUE(must(store->export_table("acl")).empty());
}

// Each storage class goes through sqlite_cell. REAL becomes text through real_to_text, bad UTF-8
// is replaced, an empty blob stays an empty Bytes and not null, and NULL becomes monostate.
TEST_F(DumpTables, ExportCellsOfEveryStorageClass) {
  RawDb raw(path);
  raw.exec("ALTER TABLE config ADD COLUMN extra");  // no affinity: values keep their class
  // Row 'e' casts a blob to TEXT to store bytes that are not valid UTF-8. Row 'f' pairs an empty
  // text with an empty blob.
  raw.exec(
      "INSERT INTO config(workspace_id, key, value, extra) VALUES "
      "(1, 'a', 'x', 2.5), (1, 'b', 'x', 3.0), (1, 'c', 'x', 1e20), (1, 'd', 'x', 1e-7), "
      "(1, 'e', CAST(x'66806f' AS TEXT), NULL), (1, 'f', '', x''), (1, 'g', 'é✓', x'00ff'), "
      "(1, 'h', 'x', -42)");
  const auto rows = must(store->export_table("config"));
  ASSERT_EQ(rows.size(), 8u);
  std::map<std::string, std::pair<Cell, Cell>> by_key;  // key -> (value, extra)
  for (const Row& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0].first, "workspace_id");
    EXPECT_EQ(row[1].first, "key");
    EXPECT_EQ(row[2].first, "value");
    EXPECT_EQ(row[3].first, "extra");
    // by_key maps each key to its (value, extra) cells, so the checks below do not depend on
    // export order.
    by_key[std::get<std::string>(row[1].second)] = {row[2].second, row[3].second};
  }
  EXPECT_EQ(by_key["a"].second, Cell(std::string("2.5")));
  EXPECT_EQ(by_key["b"].second, Cell(std::string("3")));
  EXPECT_EQ(by_key["c"].second, Cell(std::string("100000000000000000000")));
  EXPECT_EQ(by_key["d"].second, Cell(std::string("0.0000001")));
  EXPECT_EQ(by_key["e"].first, Cell(std::string("f\xEF\xBF\xBDo")));  // U+FFFD for the bad byte
  EXPECT_EQ(by_key["e"].second, Cell(std::monostate{}));
  EXPECT_EQ(by_key["f"].first, Cell(std::string()));
  EXPECT_EQ(by_key["f"].second, Cell(Bytes()));
  EXPECT_EQ(by_key["g"].first, Cell(std::string("é✓")));
  EXPECT_EQ(by_key["g"].second, Cell(Bytes::copy_of(std::string_view("\0\xff", 2))));
  EXPECT_EQ(by_key["h"].second, Cell(std::int64_t{-42}));

  // A REAL comes back as text; the column's affinity decides how it is stored.
  ASSERT_OK(store->reset_for_load());
  // The import runs after a reset, so these rows are the only ones. 2.5 was exported as the text
  // "2.5", and the untyped extra column stores it as text, while -42 stays an integer.
  ASSERT_OK(store->import_table("config", rows));
  EXPECT_EQ(
      raw.rows("SELECT typeof(extra), extra FROM config WHERE key IN ('a', 'h') ORDER BY key"),
      (std::vector<std::vector<std::string>>{{"text", "2.5"}, {"integer", "-42"}}));
}

// Builds a ref row whose workspace_id is an int64 cell and whose name and value are text cells.
// insert_dump_rows requires these kinds.
Row ref_row(std::int64_t ws, std::string name, std::string value) {
  return {{"workspace_id", ws}, {"name", std::move(name)}, {"value", std::move(value)}};
}

// The third row collides with the existing ref "main" of workspace 1. The first two rows go in and
// then the insert fails, and the DEFERRED transaction rolls them back, which the next checks show.
TEST_F(DumpTables, ImportIsAllOrNothing) {
  ASSERT_OK(ws1->set_ref("main", "keep"));
  const std::vector<Row> rows = {ref_row(1, "a", "1"), ref_row(2, "b", "2"),
                                 ref_row(1, "main", "clash"), ref_row(1, "c", "3"),
                                 ref_row(1, "d", "4")};
  expect_fatal_backend(failure(store->import_table("ref", rows)));
  EXPECT_EQ(must(ws1->list_refs()),
            (std::vector<std::pair<std::string, std::string>>{{"main", "keep"}}));
  EXPECT_TRUE(must(ws2->list_refs()).empty());
  // The store is usable afterwards: the failed import left no transaction open.
  ASSERT_OK(store->import_table("ref", {ref_row(2, "b", "2")}));
  EXPECT_EQ(must(ws2->get_ref("b")), std::optional<std::string>("2"));
}

// The bad rows are an unknown column, a name that carries SQL, "VALUE" (the names are compared
// exactly), a column named twice, and an empty row. The empty row gives an insert with no columns,
// so its prepare fails.
TEST_F(DumpTables, ImportChecksColumnNamesAndUsesDefaults) {
  RawDb raw(path);
  const std::vector<Row> bad_rows = {
      {{"workspace_id", std::int64_t{1}}, {"name", std::string("x")}, {"nope", std::string("v")}},
      {{"workspace_id", std::int64_t{1}},
       {"name", std::string("x")},
       {"value\") VALUES (1, 'y', 'z'); DROP TABLE ref; --", std::string("v")}},
      {{"workspace_id", std::int64_t{1}}, {"name", std::string("x")}, {"VALUE", std::string("v")}},
      {{"workspace_id", std::int64_t{1}},
       {"name", std::string("x")},
       {"name", std::string("y")},
       {"value", std::string("v")}},
      {},
  };
  for (const Row& row : bad_rows) {
    // A valid row comes before each bad one, so a count of zero proves the rollback removed the
    // row that had already gone in.
    const VantrelError e = failure(store->import_table("ref", {ref_row(1, "first", "1"), row}));
    expect_fatal_backend(e);
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM ref"), "0") << e.message();
  }
  // The ref table still exists, so the name carrying SQL was refused before any statement was
  // built.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM sqlite_master WHERE name = 'ref'"), "1");

  // Left-out columns take the table's defaults; a null cell stores NULL.
  const Row trash = {{"id", std::int64_t{40}},
                     {"workspace_id", std::int64_t{2}},
                     {"path", std::string("/t")},
                     {"kind", std::string("file")},
                     {"mode", std::int64_t{0100644}},
                     {"size", std::int64_t{0}},
                     {"symlink_target", std::monostate{}},
                     {"deleted_at", std::int64_t{9}}};
  // uid, gid and content_hash are left out and take the table's defaults. symlink_target is bound
  // as NULL through the monostate cell.
  ASSERT_OK(store->import_table("trash", {trash}));
  EXPECT_EQ(raw.rows("SELECT uid, gid, symlink_target, content_hash FROM trash WHERE id = 40"),
            (std::vector<std::vector<std::string>>{{"0", "0", "NULL", "NULL"}}));
  const Row suggestion = {{"actor_id", std::int64_t{1}},
                          {"path", std::string("/s")},
                          {"status", std::string("pending")},
                          {"created_ts", std::int64_t{1}}};
  ASSERT_OK(store->import_table("suggestion", {suggestion}));
  // workspace_id and kind are absent from the row, so the table's defaults fill in 1 and 'bytes'.
  EXPECT_EQ(raw.rows("SELECT workspace_id, kind FROM suggestion"),
            (std::vector<std::vector<std::string>>{{"1", "bytes"}}));
  // Ids continue above the imported ones.
  EXPECT_EQ(must(ws2->push_trash(TrashInit{})), 41);
}

// Fills every dumpable table in both workspaces, through the store where it has an operation.
void populate(MetadataStore& ws1, MetadataStore& ws2, std::int64_t ws2_root,
              const std::string& path) {
  ActorInit human;
  human.display_name = "Zoë";
  human.auth_subject = "zoe@example";
  const std::int64_t zoe = must(ws1.create_actor(human));
  ActorInit bot;
  bot.kind = ActorKind::Agent;
  bot.display_name = "bot";
  bot.agent_model = "m";
  bot.controller_actor_id = zoe;
  const std::int64_t agent = must(ws1.create_actor(bot));
  // Sets a write policy for the agent before its session and tool call are recorded.
  ASSERT_OK(ws1.set_write_policy(agent, WritePolicy::Propose));
  const std::int64_t session = must(ws1.create_session(agent, "cli", 10));
  must(ws1.create_session(zoe, std::nullopt, 11));
  ToolCallInit call;
  call.session_id = session;
  call.actor_id = agent;
  call.name = "edit";
  call.parameters = "{}";
  call.started_at = 1;
  call.completed_at = 2;
  call.duration_ms = 1000;
  must(ws1.record_tool_call(call));

  // Both workspaces get the same set of rows, with "1" or "2" in the keys and paths so they never
  // clash. The root inode is 1 in the first workspace and ws2_root in the second.
  int n = 0;
  for (MetadataStore* ws : {&ws1, &ws2}) {
    const std::string tag = std::to_string(++n);
    ASSERT_OK(ws->set_config("k" + tag, "v"));
    ASSERT_OK(ws->set_ref("HEAD", "ref: main" + tag));
    const std::int64_t root = n == 1 ? 1 : ws2_root;
    const std::int64_t file = must(ws->create_inode(InodeKind::File, 0100644, 1000, 1000));
    ASSERT_OK(ws->set_content(file, Hash::of(tag), 3));
    ASSERT_OK(ws->add_dentry(root, "f" + tag, file));
    const std::int64_t link = must(ws->create_inode(InodeKind::Symlink, 0120777, 0, 0));
    ASSERT_OK(ws->add_dentry(root, "l" + tag, link));
    ASSERT_OK(ws->set_symlink(link, "f" + tag));
    const std::uint8_t value[] = {0, 1, 0xff};
    ASSERT_OK(ws->set_xattr(file, "user.bin", value));
    ASSERT_OK(ws->set_xattr(file, "user.empty", {}));
    EditOpInit op;
    op.session_id = session;
    op.actor_id = agent;
    op.ino = file;
    op.path = "/f" + tag;
    op.op = "write";
    op.byte_len = 3;
    op.post_hash = Hash::of(tag).to_hex();
    op.ts = 5;
    must(ws->append_edit_op(op));
    ASSERT_OK(ws->set_blob_blame(Hash::of(tag), "runs " + tag));
    SuggestionInit s;
    s.actor_id = agent;
    s.path = "/f" + tag;
    s.proposed_hash = Hash::of("p").to_hex();
    s.kind = SuggestionKind::Crdt;
    const std::int64_t sid = must(ws->create_suggestion(s, 7));
    // Two suggestions are made and only the first is resolved, so both accepted and pending rows
    // reach the dump.
    must(ws->create_suggestion(s, 8));
    ASSERT_TRUE(must(ws->resolve_suggestion(sid, SuggestionStatus::Accepted, zoe, 9)));
    ASSERT_OK(ws->set_conflict("/c" + tag, "both-modified"));
    ASSERT_TRUE(must(ws->acquire_lock("/f" + tag, "me", 4)));
    TrashInit t;
    t.path = "/gone" + tag;
    t.mode = 0100600;
    t.size = 3;
    t.content_hash = Hash::of(tag);
    t.actor_id = zoe;
    t.deleted_at = 6;
    must(ws->push_trash(t));
    ASSERT_OK(ws->set_acl(agent, "/f" + tag, Perms{Perms::kRead}, 3, zoe));
  }
  RawDb raw(path);
  // line_blame is written straight into the file with raw SQL because no store operation is used
  // to fill it here.
  raw.exec("INSERT INTO line_blame(ino, runs) VALUES (2, 'legacy runs')");
}

// Every row of the dumpable tables (and their id counters), each value in SQLite's quoted form so
// that storage classes are compared too.
Snapshot snapshot(const std::string& path) {
  RawDb raw(path);
  Snapshot out;
  for (std::string_view t : DUMP_TABLES) {
    const std::string table(t);
    std::string cols;
    std::string order;
    int i = 0;
    // Each column is wrapped in quote(), so a text '3' and an integer 3 give different strings.
    // The query also orders by every column position, so row order is fixed.
    for (const auto& c : raw.rows("SELECT name FROM pragma_table_info('" + table + "')")) {
      cols += (i > 0 ? ", quote(\"" : "quote(\"") + c[0] + "\")";
      order += (i > 0 ? ", " : "") + std::to_string(i + 1);
      ++i;
    }
    out[table] = raw.rows("SELECT " + cols + " FROM \"" + table + "\" ORDER BY " + order);
  }
  // Comparing sqlite_sequence checks that the id counters carry over too. fs_event's counter is
  // left out because fs_event is not dumped.
  out["sqlite_sequence"] = raw.rows(
      "SELECT name, seq FROM sqlite_sequence WHERE name NOT IN ('fs_event') ORDER BY name");
  return out;
}

TEST_F(DumpTables, ResetEmptiesTheEighteenTablesOnly) {
  // Also fills fs_event, presence and live_doc, which reset_for_load must leave alone.
  populate(*ws1, *ws2, ws2_root, path);
  EventInit ev;
  ev.kind = "write";
  ev.path = "/x";
  must(ws2->append_event(ev, 1));
  ASSERT_OK(ws2->touch_presence(1, 1, "/x", 1));
  ASSERT_OK(ws2->set_live_doc("/x", 1, 1, std::nullopt, 1, std::nullopt));

  ASSERT_OK(store->reset_for_load());
  RawDb raw(path);
  for (std::string_view t : DUMP_TABLES) {
    EXPECT_EQ(raw.scalar("SELECT count(*) FROM \"" + std::string(t) + "\""), "0") << t;
  }
  for (const char* kept : {"fs_event", "presence", "live_doc"})
    EXPECT_EQ(raw.scalar(std::string("SELECT count(*) FROM ") + kept), "1") << kept;
  // schema_meta is not a dumpable table, so its rows survive the reset.
  EXPECT_EQ(raw.scalar("SELECT count(*) FROM schema_meta"), "22");
  // Running the reset again on already empty tables still succeeds, because deleting from an empty
  // table is not an error.
  ASSERT_OK(store->reset_for_load());  // already empty
}

TEST_F(DumpTables, DumpAndLoadGiveAnIdenticalDatabase) {
  populate(*ws1, *ws2, ws2_root, path);
  const Snapshot before = snapshot(path);
  for (std::string_view t : DUMP_TABLES) {
    // Every table needs at least one row; otherwise an empty table would match trivially and prove
    // nothing.
    EXPECT_FALSE(before.at(std::string(t)).empty()) << t << " has no rows to carry";
  }

  std::vector<std::vector<Row>> dump;
  for (std::string_view t : DUMP_TABLES)
    dump.push_back(must(store->export_table(t)));

  // Back into the same file.
  ASSERT_OK(store->reset_for_load());
  // Imports run in list order, the reverse of the order reset_for_load deletes in.
  for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i)
    ASSERT_OK(store->import_table(DUMP_TABLES[i], dump[i]));
  EXPECT_EQ(snapshot(path), before);

  // Into a new file, as a load does.
  const std::string copy_path = tmp.file("copy.db");
  auto copy = must(SqliteMetadataStore::open(copy_path));
  ASSERT_OK(copy->init());
  // The reset after init empties the dumped tables of the new file, so the import starts from
  // empty tables just as a load does.
  ASSERT_OK(copy->reset_for_load());
  for (std::size_t i = 0; i < DUMP_TABLES.size(); ++i)
    ASSERT_OK(copy->import_table(DUMP_TABLES[i], dump[i]));
  EXPECT_EQ(snapshot(copy_path), before);
}

}  // namespace
}  // namespace vantrel::sqlite
