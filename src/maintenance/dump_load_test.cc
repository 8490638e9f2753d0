// Dump and load over real SQLite files: a full store survives dump, load and dump byte for byte;
// the permission and pristine-store checks; refused and hostile dumps change nothing; a dump
// killed half-way leaves the file it would have replaced as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/dump_tables.h"
#include "core/engine.h"
#include "core/text.h"
#include "maintenance/dump.h"
#include "maintenance/dump_file.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

namespace vantrel {
namespace {

using sqlite::testing::must;
using sqlite::testing::TempDir;

// A DumpSink that keeps everything in memory and counts flush calls, so dumps compare as strings
// and a test can check that a dump flushes exactly once.
class StringSink final : public DumpSink {
 public:
  std::string text;
  int flushes = 0;
  Result<void> write(std::string_view bytes) override {
    text.append(bytes);
    return ok();
  }
  Result<void> flush() override {
    ++flushes;
    return ok();
  }
};

// A write context for the given actor id with both optional members left empty; dump_as checks
// permissions against that actor.
WriteCtx ctx_of(std::int64_t actor) {
  return WriteCtx{actor, std::nullopt, std::nullopt};
}

// Copies a string's bytes into a Bytes value, used for file bodies and content hashes.
Bytes text_bytes(std::string_view s) {
  return Bytes::copy_of(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Truncates and writes. It places a destination's previous content and the texts handed to load.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every test gets its own temporary directory. All stores in a test share one in-memory content
// store, so a body stored through one Fs can be read through another that loaded its dump.
class DumpLoad : public ::testing::Test {
 protected:
  TempDir tmp;
  content::ContentStoreRef content = content::ObjectContentStore::in_memory();
  std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  // Feeds both store file names and load input names, so no two files in a test collide.
  int stores = 0;

  // The file of the store fresh() made last.
  std::string last_db;

  // A freshly initialised store in a file of its own.
  Fs fresh() {
    // Store files are named s0.db, s1.db and so on. Each Fs gets its own AclCache and starts on
    // the root inode that init sets up.
    last_db = tmp.file("s" + std::to_string(stores++) + ".db");
    auto meta = must(sqlite::SqliteMetadataStore::open(last_db));
    Fs fs(meta, content, clock, std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs.init().ok());
    return fs;
  }

  // The line count is n records plus the header and the end record, e.g. n = 5 gives 7 line feeds.
  // This holds only because append_string escapes every line feed inside a value.
  std::string dump_text(const Fs& fs) {
    StringSink sink;
    const std::uint64_t n = must(fs.dump(sink));
    EXPECT_EQ(sink.flushes, 1);
    // The header, the records and the end record.
    EXPECT_EQ(static_cast<std::size_t>(std::count(sink.text.begin(), sink.text.end(), '\n')),
              n + 2);
    return sink.text;
  }

  // The same dump as written before dumps had an end record: a header that names none, and no
  // end record.
  static std::string undeclared(std::string dump) {
    // header_line writes end_record first, so the member starts at offset 1, right after the '{'.
    const std::string declared = "\"end_record\":\"dump_end\",";
    EXPECT_EQ(dump.find(declared), 1u);
    dump.erase(1, declared.size());
    // Dropping the final line feed lets rfind find the one ending the last data record; the substr
    // then cuts off the end record.
    dump.pop_back();
    return dump.substr(0, dump.rfind('\n') + 1);
  }

  // Loads text through a host file and the file reader, as the Python method does.
  Result<LoadReport> load_text(const Fs& fs, const std::string& text) {
    // Input names come from the same counter as store names, so an input never overwrites a store
    // file.
    const std::string path = tmp.file("in-" + std::to_string(stores++) + ".jsonl");
    write_file(path, text);
    maintenance::DumpFileReader in(must(HostFile::open_read(path)));
    return fs.load(in);
  }

  // Registers a human actor with an auth subject derived from its name and returns the new actor
  // id.
  std::int64_t actor(const Fs& fs, const std::string& name) {
    ActorInit init;
    init.display_name = name;
    init.auth_subject = "sub:" + name;
    return must(fs.create_actor(init));
  }

  // Something in every dumpable table, over two workspaces, with awkward values.
  void populate(const Fs& fs, const std::string& db) {
    ASSERT_OK(fs.mkdir_p("/docs/sub"));
    ASSERT_OK(fs.write("/docs/a.txt", text_bytes("hello\nworld\n")));
    // The quote, backslash and line feed in this path exercise append_string's escapes inside a
    // record.
    ASSERT_OK(fs.write("/we\"ird\\ name\n", text_bytes("x")));
    ASSERT_OK(fs.write("/empty", Bytes()));
    ASSERT_OK(fs.symlink("docs/a.txt", "/link"));
    const std::int64_t a_ino = must(fs.stat("/docs/a.txt")).ino;
    // An empty xattr value and a binary one holding 0x00 and 0xff give byte cells of zero and four
    // bytes.
    ASSERT_OK(engine::vfs_setxattr(fs, a_ino, "user.empty", {}));
    const std::uint8_t bin[] = {0, 1, 0xfe, 0xff};
    ASSERT_OK(engine::vfs_setxattr(fs, a_ino, "user.bin", bin));
    const std::int64_t alice = actor(fs, "alice");
    ActorInit bot = ActorInit::agent("bot", "model-x", alice);
    const std::int64_t agent = must(fs.create_actor(bot));
    const std::int64_t session = must(fs.create_session(agent, "cli"));
    ToolCallInit call;
    call.session_id = session;
    call.actor_id = agent;
    call.name = "write_file";
    call.parameters = "{\"path\":\"/docs/a.txt\"}";
    call.started_at = 1;
    call.completed_at = 2;
    call.duration_ms = 1000;
    // The tool call, edit op and suggestion below all refer to the session and the agent made
    // above, so their ids must survive the round trip together.
    const std::int64_t call_id = must(fs.meta->record_tool_call(call));
    EditOpInit op;
    op.session_id = session;
    op.actor_id = agent;
    op.tool_call_id = call_id;
    op.ino = a_ino;
    op.path = "/docs/a.txt";
    op.op = "write";
    op.byte_len = 12;
    op.post_hash = std::string(64, 'a');
    // A negative timestamp and, further down, a lock expiry at the int64 minimum exercise signed
    // integer cells.
    op.ts = -5;
    ASSERT_OK(fs.meta->append_edit_op(op));
    ASSERT_OK(fs.meta->set_blob_blame(Hash::of(text_bytes("b").span()), "1,0,12"));
    SuggestionInit sug;
    sug.actor_id = agent;
    sug.path = "/docs/a.txt";
    // A pending suggestion keeps its bodies, so the load takes them back: they must be stored.
    sug.proposed_hash = must(fs.store_body(text_bytes("proposal"))).content->to_hex();
    sug.summary = "line\nbreak";
    ASSERT_OK(fs.meta->create_suggestion(sug, 7));
    ASSERT_OK(fs.meta->set_conflict("/docs/a.txt", "content"));
    ASSERT_OK(fs.meta->acquire_lock("/docs", "owner", std::numeric_limits<std::int64_t>::min()));
    TrashInit gone;
    gone.path = "/gone";
    gone.mode = 0100644;
    gone.size = 3;
    gone.actor_id = alice;
    gone.deleted_at = 9;
    ASSERT_OK(fs.meta->push_trash(gone));
    // The empty path and missing grantor here, and the "/docs" grant made by alice below, give ACL
    // rows with both null and set optional cells.
    ASSERT_OK(fs.meta->set_acl(alice, "", Perms{Perms::kRead | Perms::kWrite}, 3, std::nullopt));
    ASSERT_OK(fs.meta->set_acl(agent, "/docs", Perms{Perms::kPropose}, 4, alice));
    ASSERT_OK(fs.bump_acl_generation());
    // The returned commit is unused; what matters is the branch row it leaves, naming a commit the
    // store holds.
    must(fs.commit("alice", "first"));  // a branch naming a commit the store holds
    const WorkspaceRoot second = must(fs.meta->create_workspace("second"));
    // The same store bound to the second workspace, so the dump holds rows from two workspaces.
    const Fs other = fs.rebind(fs.meta->with_workspace(second.id), second.root_ino);
    ASSERT_OK(other.write("/other.txt", text_bytes("second workspace")));
    ASSERT_OK(other.meta->set_config("versioning", "off"));
    // Nothing writes this table any more; stores that kept it from older versions still dump it.
    sqlite::testing::RawDb(db).exec("INSERT INTO line_blame(ino, runs) VALUES (2, '1,0,5')");
  }
};

TEST_F(DumpLoad, FullStoreSurvivesDumpLoadDumpByteForByte) {
  const Fs source = fresh();
  populate(source, last_db);
  const std::string first = dump_text(source);
  // Every dumpable table has rows, so the round trip covers them all.
  for (std::string_view table : DUMP_TABLES) {
    EXPECT_NE(first.find("\"t\":\"" + std::string(table) + "\"}"), std::string::npos) << table;
  }

  const Fs target = fresh();
  // The load goes into a second fresh store through a file, exercising DumpFileReader as well.
  const LoadReport report = must(load_text(target, first));
  // The report has one entry per dump table, in DUMP_TABLES order. workspace comes first with two
  // rows: the default workspace and "second".
  EXPECT_EQ(report.tables.size(), DUMP_TABLES.size());
  EXPECT_EQ(report.tables.front().first, "workspace");
  EXPECT_EQ(report.tables.front().second, 2u);
  // Adding the header and the end record to the loaded row count gives the dump's line count, so
  // every record was imported.
  EXPECT_EQ(report.total_rows() + 2,
            static_cast<std::uint64_t>(std::count(first.begin(), first.end(), '\n')));
  EXPECT_TRUE(report.skipped_tables.empty());
  // The version read from the header is that of a freshly made store, the highest this build
  // knows.
  EXPECT_EQ(report.source_schema_version, engine::kMaxSchemaVersion);

  // A second dump of the loaded store equals the first, so every row and cell, ids included, comes
  // back unchanged.
  EXPECT_EQ(dump_text(target), first);
  // The restored store works: files read back, and new rows get ids above the restored ones.
  EXPECT_EQ(must(target.read("/docs/a.txt")), text_bytes("hello\nworld\n"));
  ASSERT_OK(target.write("/new.txt", text_bytes("n")));
  // A new file's inode must come after the restored ones, so the load has to leave id allocation
  // past the highest restored id.
  EXPECT_GT(must(target.stat("/new.txt")).ino, must(target.stat("/docs/a.txt")).ino);
}

// After reset_for_load even init's rows are gone: the dump is the header plus an end record
// counting 0.
TEST_F(DumpLoad, EmptyTablesGiveOnlyTheHeaderAndTheEndRecord) {
  const Fs fs = fresh();
  ASSERT_OK(fs.meta->reset_for_load());
  StringSink sink;
  EXPECT_EQ(must(fs.dump(sink)), 0u);
  EXPECT_EQ(sink.text, dump::header_line(engine::kMaxSchemaVersion) + dump::end_line(0));
  EXPECT_EQ(dump::end_line(0), "{\"r\":{\"rows\":{\"i\":\"0\"}},\"t\":\"dump_end\"}\n");
}

TEST_F(DumpLoad, DumpAsNeedsARegisteredActorWithWriteAtEveryRoot) {
  const Fs fs = fresh();
  const std::int64_t writer = actor(fs, "writer");
  const std::int64_t reader = actor(fs, "reader");
  // The reader gets only read at the default workspace's root. Its refusal below reports exactly
  // that permission.
  ASSERT_OK(fs.meta->set_acl(reader, "", Perms{Perms::kRead}, 1, std::nullopt));
  ASSERT_OK(fs.bump_acl_generation());
  const WorkspaceRoot second = must(fs.meta->create_workspace("second"));
  const Fs other = fs.rebind(fs.meta->with_workspace(second.id), second.root_ino);

  StringSink sink;
  EXPECT_GT(must(fs.dump_as(ctx_of(writer), sink)), 0u);

  struct Case {
    std::int64_t actor;
    const char* message;
  };
  // The writer loses write at the root of the other workspace only.
  ASSERT_OK(other.meta->set_acl(writer, "/", Perms{Perms::kRead}, 1, std::nullopt));
  ASSERT_OK(other.bump_acl_generation());
  // The unknown id fails the actor lookup before any permission check. The reader and the writer
  // are refused at "/" with their effective permissions shown.
  const Case cases[] = {
      {999, "not found: actor 999"},
      {reader,
       "denied: actor 2 may not dump the metadata store (it affects the whole workspace) at / "
       "(effective permissions: read)"},
      {writer,
       "denied: actor 1 may not dump the metadata store (it affects the whole workspace) at / "
       "(effective permissions: read)"},
  };
  for (const Case& c : cases) {
    StringSink refused;
    const Result<std::uint64_t> r = fs.dump_as(ctx_of(c.actor), refused);
    ASSERT_FALSE(r.ok()) << c.actor;
    // rfind(prefix, 0) == 0 is a prefix test: only the message's start is fixed.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    // The refusal comes before the sink sees any bytes.
    EXPECT_TRUE(refused.text.empty());
  }

  // Through the file writer nothing is created at the destination.
  const std::string path = tmp.file("refused.jsonl");
  {
    // The refusal happens before the first write, so the writer never creates its private file.
    // open_failed stays false because no open was tried, and the destructor runs without commit.
    maintenance::DumpFileWriter out(path);
    EXPECT_FALSE(fs.dump_as(ctx_of(reader), out).ok());
    EXPECT_FALSE(out.open_failed());
  }
  // Neither the destination nor a private file derived from its name may exist in the directory.
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_EQ(entry.path().string().find(".jsonl"), std::string::npos) << entry.path();
  }
}

TEST_F(DumpLoad, LoadRefusesAStoreThatIsSetUp) {
  const Fs source = fresh();
  populate(source, last_db);
  const std::string dump = dump_text(source);

  struct Case {
    const char* name;
    std::function<void(const Fs&)> arrange;
    std::string message;
  };
  const std::string prefix = "invalid argument: refusing to load into a store that already ";
  // Each case puts one kind of setup into a fresh store. Cases in a second workspace show the
  // check covers every workspace. An ASSERT inside a lambda returns only from that lambda.
  const std::vector<Case> cases = {
      {"a file", [](const Fs& fs) { ASSERT_OK(fs.write("/f", text_bytes("x"))); },
       prefix + "holds 2 inodes; a load restores into an empty store, it does not merge (use "
                "`resync` to combine two live workspaces)"},
      {"a file in another workspace",
       [](const Fs& fs) {
         const WorkspaceRoot w = must(fs.meta->create_workspace("busy"));
         ASSERT_OK(fs.rebind(fs.meta->with_workspace(w.id), w.root_ino).mkdir_p("/a/b"));
       },
       prefix + "holds 3 inodes; a load restores into an empty store, it does not merge (use "
                "`resync` to combine two live workspaces)"},
      {"a branch", [](const Fs& fs) { ASSERT_OK(fs.meta->set_ref("dev", std::string(64, '0'))); },
       prefix + "has branches; a load restores into an empty store, it does not merge"},
      {"a branch in another workspace",
       [](const Fs& fs) {
         const WorkspaceRoot w = must(fs.meta->create_workspace("busy"));
         ASSERT_OK(fs.meta->with_workspace(w.id)->set_ref("dev", std::string(64, '0')));
       },
       prefix + "has branches; a load restores into an empty store, it does not merge"},
      {"an actor", [this](const Fs& fs) { actor(fs, "someone"); },
       prefix + "has 1 registered actor(s); a load replaces the whole identity registry and "
                "every ACL grant with the dump's, so restoring over a configured store would "
                "silently hand it the dump author's permissions. Load into a store that has not "
                "been set up yet, or use `resync` to combine two live workspaces"},
      {"a grant in another workspace",
       [](const Fs& fs) {
         const WorkspaceRoot w = must(fs.meta->create_workspace("busy"));
         ASSERT_OK(
             fs.meta->with_workspace(w.id)->set_acl(7, "/x", Perms{Perms::kRead}, 1, std::nullopt));
       },
       prefix + "has 1 ACL grant(s); a load replaces them with the dump's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fs target = fresh();
    c.arrange(target);
    // Comparing dumps before and after shows a refused load leaves the target as it was.
    const std::string before = dump_text(target);
    const Result<LoadReport> r = load_text(target, dump);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(dump_text(target), before);
  }
}

TEST_F(DumpLoad, RefusedAndHostileDumpsChangeNothing) {
  const Fs source = fresh();
  ASSERT_OK(source.write("/f", text_bytes("x")));
  const std::uint8_t value[] = {1, 2};
  ASSERT_OK(engine::vfs_setxattr(source, must(source.stat("/f")).ino, "user.v", value));
  const std::string dump = dump_text(source);
  // The header is the first line and the body everything after it.
  const std::string header = dump.substr(0, dump.find('\n') + 1);
  const std::string body = dump.substr(header.size());
  // Cuts out the whole line of the first inode record, from the line feed before it to the one
  // after, so it can be added again as an extra record.
  const std::string inode_row = [&] {
    const std::size_t at = body.find("\"t\":\"inode\"");
    const std::size_t start = body.rfind('\n', at) + 1;
    return body.substr(start, body.find('\n', at) + 1 - start);
  }();
  // Replaces the first occurrence, failing the test if it is absent. It then returns the text
  // unchanged, so that case fails rather than tests the wrong thing.
  auto replaced = [](std::string s, const std::string& from, const std::string& to) {
    const std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? s : s.replace(at, from.size(), to);
  };
  // The dump with one more record before its end record, counted.
  const std::size_t records = std::count(dump.begin(), dump.end(), '\n') - 2;
  // Inserts a line before the end record and raises the end record's count by one. The count check
  // then passes, and the failure comes from the added line itself.
  auto plus = [&](const std::string& line) {
    const std::string end = dump::end_line(records);
    EXPECT_TRUE(dump.ends_with(end));
    return dump.substr(0, dump.size() - end.size()) + line + dump::end_line(records + 1);
  };

  struct Case {
    const char* name;
    std::string text;
    std::string message;  // a prefix of the error's text
  };
  // The format tag is matched exactly, case and trailing space included. Cutting 10 bytes breaks
  // the end record's JSON. An extra '0' makes the first hex string odd in length; a leading space
  // breaks the first integer. Adding the same inode row again hits the store's UNIQUE constraint.
  // For the line that is not UTF-8, only the reader's "line " prefix is fixed.
  const std::vector<Case> cases = {
      {"empty file", "", "metadata store error: dump is empty"},
      {"blank header", "\n" + dump, "metadata store error: dump header is not JSON: "},
      {"other format", replaced(dump, "vantrel-metadata-dump", "vantrel-metadata-dump "),
       "metadata store error: not an vantrel metadata dump (bad format tag)"},
      {"format in other case", replaced(dump, "vantrel-metadata-dump", "Vantrel-metadata-dump"),
       "metadata store error: not an vantrel metadata dump (bad format tag)"},
      {"header not an object", "[]\n" + body,
       "metadata store error: not an vantrel metadata dump (bad format tag)"},
      {"newer schema", replaced(dump, "\"schema_version\":22", "\"schema_version\":23"),
       "metadata store error: dump was taken at schema version 23, but this build understands "
       "at most 22; upgrade vantrel before restoring"},
      {"record not an object", dump + "[]\n", "metadata store error: dump record has no table"},
      {"record without row", plus("{\"t\":\"inode\"}\n"),
       "metadata store error: dump record has no row"},
      {"truncated", dump.substr(0, dump.size() - 10), "metadata store error: bad dump record: "},
      {"bad cell", replaced(dump, "{\"b\":\"", "{\"b\":\"0"),
       "metadata store error: bad bytes cell"},
      {"bad integer", replaced(dump, "{\"i\":\"", "{\"i\":\" "),
       "metadata store error: bad integer cell"},
      {"column name with a quote", plus(replaced(inode_row, "\"size\"", "\"si\\\"ze\"")),
       "fatal metadata backend error: table inode has no column named \"si\\\"ze\""},
      {"cell of the wrong kind",
       plus(replaced(inode_row, "\"size\":{\"i\":\"0\"}", "\"size\":\"0\"")),
       "fatal metadata backend error: column \"size\" of table inode holds integer values, not a "
       "text"},
      {"row the store refuses", plus(inode_row), "fatal metadata backend error: UNIQUE constraint"},
      {"line not UTF-8", dump + "{\"r\":{},\"t\":\"x\xff\"}\n", "line "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fs target = fresh();
    const std::string before = dump_text(target);
    // Each case loads into a fresh store, so one case's partial import cannot affect the next.
    const Result<LoadReport> r = load_text(target, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    EXPECT_EQ(dump_text(target), before);
  }
}

TEST_F(DumpLoad, DumpCutShortIsRefusedAndOlderDumpsStillLoad) {
  const Fs source = fresh();
  ASSERT_OK(source.mkdir_p("/d"));
  for (int i = 0; i < 3; ++i)
    ASSERT_OK(source.write("/d/f" + std::to_string(i), text_bytes("body " + std::to_string(i))));
  const std::string dump = dump_text(source);
  // Splitting keeps each line's line feed, so joined pieces are valid dump text.
  std::vector<std::string> lines;  // each with its line feed
  for (std::size_t at = 0; at < dump.size();) {
    const std::size_t end = dump.find('\n', at) + 1;
    lines.push_back(dump.substr(at, end - at));
    at = end;
  }
  // The root, /d, three files and the other rows of a fresh store give more than ten lines.
  ASSERT_GT(lines.size(), 10u);
  // Concatenates lines[from, to).
  auto joined = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i)
      out += lines[i];
    return out;
  };

  // Cut after every line but the last (an interrupted copy, a full disk, a killed dump): refused,
  // the store as it was.
  for (std::size_t keep = 1; keep < lines.size(); ++keep) {
    // keep = 1 leaves only the header, i.e. 0 records. In general keep lines hold keep - 1
    // records, up to all records without the end record.
    SCOPED_TRACE(keep);
    const Fs target = fresh();
    const std::string before = dump_text(target);
    const Result<LoadReport> r = load_text(target, joined(0, keep));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              fmt("metadata store error: dump is cut short: it ends after {} records without the "
                  "end record \"dump_end\" its header declares",
                  keep - 1));
    EXPECT_EQ(dump_text(target), before);
  }

  const std::string last = lines.back();
  // The end record's count: every line except the header and the end record.
  const std::size_t records = lines.size() - 2;
  struct Case {
    const char* name;
    std::string text;
    std::string refusal;
  };
  // lines[3] is the third record, since lines[0] is the header. Dropping it leaves one record
  // fewer than the end record counts; repeating lines[2] leaves one more. A record after the end
  // record and an end record with an empty row are refused on their own.
  const std::vector<Case> cases = {
      {"a record dropped", joined(0, 3) + joined(4, lines.size()),
       fmt("metadata store error: dump end record counts {} records, but the dump holds {}",
           records, records - 1)},
      {"a record repeated", joined(0, 3) + lines[2] + joined(3, lines.size()),
       fmt("metadata store error: dump end record counts {} records, but the dump holds {}",
           records, records + 1)},
      {"a record past the end", dump + lines[2],
       "metadata store error: dump continues past its end record"},
      {"end record without a count",
       joined(0, lines.size() - 1) + "{\"r\":{},\"t\":\"dump_end\"}\n",
       "metadata store error: dump end record has no row count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fs target = fresh();
    const Result<LoadReport> r = load_text(target, c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.refusal);
  }

  // A dump from before the end record existed: its header declares none, and it loads whole.
  // An end record under a header that declares none is a table this build does not know, as
  // older readers take it.
  const std::string old = undeclared(dump);
  // The header names no end record, so reaching end of file is a complete dump.
  const LoadReport whole = must(load_text(fresh(), old));
  EXPECT_EQ(whole.total_rows(), records);
  EXPECT_TRUE(whole.skipped_tables.empty());
  // Under such a header, "dump_end" is just an unknown table name: skipped, and its row is not
  // counted.
  const LoadReport older = must(load_text(fresh(), old + last));
  EXPECT_EQ(older.skipped_tables, std::vector<std::string>{"dump_end"});
  EXPECT_EQ(older.total_rows(), records);

  const LoadReport report = must(load_text(fresh(), dump));
  EXPECT_EQ(report.total_rows(), records);
  EXPECT_TRUE(report.skipped_tables.empty());
}

TEST_F(DumpLoad, DirectoriesThatAreNotATreeAreRefusedBeforeTheStoreIsTouched) {
  const Fs source = fresh();
  ASSERT_OK(source.mkdir_p("/d/e"));
  ASSERT_OK(source.write("/f", text_bytes("x")));
  const std::int64_t d = must(source.stat("/d")).ino;
  const std::int64_t e = must(source.stat("/d/e")).ino;
  // Records are added at the end, which a dump with an end record does not allow.
  const std::string dump = undeclared(dump_text(source));
  // An integer cell as the writer renders it, for matching and replacing parent and inode ids.
  auto id = [](std::int64_t ino) { return "{\"i\":\"" + std::to_string(ino) + "\"}"; };
  // The dentry record naming `name`, and the dump with that record changed.
  auto entry = [&](const std::string& name) {
    const std::size_t at = dump.find("\"name\":\"" + name + "\"");
    EXPECT_NE(at, std::string::npos) << name;
    const std::size_t start = dump.rfind('\n', at) + 1;
    return dump.substr(start, dump.find('\n', at) + 1 - start);
  };
  auto with = [](std::string line, const std::string& from, const std::string& to) {
    const std::size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? line : line.replace(at, from.size(), to);
  };
  // Replaces the named record in place, so the record count does not change.
  auto changed = [&](const std::string& name, const std::string& from, const std::string& to) {
    std::string text = dump;
    const std::string line = entry(name);
    return text.replace(text.find(line), line.size(), with(line, from, to));
  };
  // d's entry names the root as its parent, and e's names d.
  const std::string d_parent = "\"parent_ino\":" + id(kRootIno);
  const std::string e_parent = "\"parent_ino\":" + id(d);

  struct Case {
    const char* name;
    std::string text;
    std::string refusal;  // empty: it loads
  };
  // d under itself, and d under e while e stays under d, are both reported as a cycle at d's
  // inode. A second name for directory e is refused, while a second name for file f loads. An
  // entry pointing at a missing inode and a directory under a missing parent also load, so the
  // check covers only cycles and directory names.
  const std::vector<Case> cases = {
      {"directory inside itself", changed("d", d_parent, "\"parent_ino\":" + id(d)),
       "invalid argument: the dump's directory entries form a cycle at inode " + std::to_string(d)},
      {"two directories inside each other", changed("d", d_parent, "\"parent_ino\":" + id(e)),
       "invalid argument: the dump's directory entries form a cycle at inode " + std::to_string(d)},
      {"directory with a second name",
       dump + with(with(entry("e"), "\"e\"", "\"alias\""), e_parent, d_parent),
       "invalid argument: directory inode " + std::to_string(e) +
           " has more than one name in the dump"},
      {"file with a second name",
       dump + with(with(entry("f"), "\"f\"", "\"g\""), d_parent, e_parent), ""},
      {"entry whose inode is missing",
       dump + with(with(entry("e"), "\"e\"", "\"ghost\""), "\"ino\":" + id(e),
                   "\"ino\":" + id(999999)),
       ""},
      {"directory whose parent is missing", changed("e", e_parent, "\"parent_ino\":" + id(777777)),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fs target = fresh();
    const std::string before = dump_text(target);
    const Result<LoadReport> r = load_text(target, c.text);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.refusal);
    EXPECT_EQ(dump_text(target), before);
  }
}

TEST_F(DumpLoad, RecordsInAnyOrderSkippedTablesAndBlankLines) {
  const Fs source = fresh();
  ASSERT_OK(source.write("/f", text_bytes("x")));
  // Without an end record, which ends a dump that names one wherever it stands.
  const std::string dump = undeclared(dump_text(source));
  std::vector<std::string> lines;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  // Records reversed (inodes before workspaces), CRLF endings, blank lines, unknown tables.
  std::string shuffled = lines[0] + "\r\n";
  // An unknown table's record is skipped without its row being read as cells, so [1] is never
  // refused. The whitespace-only line after it is ignored.
  shuffled += "{\"r\":{\"x\":[1]},\"t\":\"zeta\"}\n  \t\n";
  // Walks from the last line down to 1, skipping the header. With i unsigned, the i >= 1 test ends
  // the loop before i could wrap.
  for (std::size_t i = lines.size() - 1; i >= 1; --i)
    shuffled += lines[i] + "\r\n\n";
  // These records need neither a row nor an object row, because unknown tables are skipped
  // whatever they hold.
  shuffled += "{\"t\":\"alpha\"}\n{\"r\":5,\"t\":\"zeta\"}";  // last line without a line feed

  const Fs target = fresh();
  const LoadReport report = must(load_text(target, shuffled));
  // zeta, seen twice and first, is listed once and after alpha, so skipped names are not kept in
  // file order.
  EXPECT_EQ(report.skipped_tables, (std::vector<std::string>{"alpha", "zeta"}));
  ASSERT_FALSE(report.tables.empty());
  EXPECT_EQ(report.tables.front().first, "workspace");
  // Tables come back in dump order; rows within a table in file order, here reversed.
  std::string expected_tables;
  for (const auto& [table, n] : report.tables)
    expected_tables += table + " ";
  std::string dumped_tables;
  for (std::string_view t : DUMP_TABLES) {
    if (dump.find("\"t\":\"" + std::string(t) + "\"}") != std::string::npos) {
      dumped_tables += std::string(t) + " ";
    }
  }
  EXPECT_EQ(expected_tables, dumped_tables);
  EXPECT_EQ(must(target.read("/f")), text_bytes("x"));
}

TEST_F(DumpLoad, HeaderWithoutSchemaVersionOrWithOddOnesLoads) {
  const Fs source = fresh();
  const std::string dump = dump_text(source);
  const std::string body = dump.substr(dump.find('\n') + 1);
  struct Case {
    std::string header;
    std::int64_t version;
  };
  // A missing schema_version reads as 0, and -3 is taken as it stands. A fraction, a string, or a
  // value beyond int64 also gives 0. The string "25" therefore loads even though 23 as a number is
  // refused as newer.
  const Case cases[] = {
      {R"({"format":"vantrel-metadata-dump"})", 0},
      {R"({"format":"vantrel-metadata-dump","schema_version":20})", 20},
      {R"({"format":"vantrel-metadata-dump","schema_version":-3})", -3},
      {R"({"format":"vantrel-metadata-dump","schema_version":20.5})", 0},
      {R"({"format":"vantrel-metadata-dump","schema_version":"25"})", 0},
      {R"({"format":"vantrel-metadata-dump","schema_version":18446744073709551615})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    const Fs target = fresh();
    EXPECT_EQ(must(load_text(target, c.header + "\n" + body)).source_schema_version, c.version);
  }
  // A dump without records empties the store and imports nothing.
  const std::string empty = dump::header_line(engine::kMaxSchemaVersion) + dump::end_line(0);
  const Fs target = fresh();
  const LoadReport report = must(load_text(target, empty));
  EXPECT_TRUE(report.tables.empty());
  EXPECT_EQ(report.total_rows(), 0u);
  EXPECT_EQ(dump_text(target), empty);
}

TEST_F(DumpLoad, FileWriterReplacesOnlyWhenComplete) {
  const Fs fs = fresh();
  populate(fs, last_db);
  const std::string path = tmp.file("store.jsonl");
  write_file(path, "previous\n");
  {
    maintenance::DumpFileWriter out(path);
    ASSERT_OK(fs.dump(out));
    EXPECT_EQ(read_file(path), "previous\n");  // written, not yet committed
  }
  EXPECT_EQ(read_file(path), "previous\n");  // dropped without commit: nothing left behind
  {
    maintenance::DumpFileWriter out(path);
    ASSERT_OK(fs.dump(out));
    ASSERT_OK(out.commit());
  }
  // The committed file equals the in-memory dump of the same store.
  EXPECT_EQ(read_file(path), dump_text(fs));
  // commit keeps the private file's 0600 mode on the destination.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // Counts .jsonl files and private files together. Exactly one means the private file was renamed
  // over the destination and the discarded writer left nothing.
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    files += entry.path().extension() == ".jsonl" ||
             entry.path().string().find("dump-tmp") != std::string::npos;
  }
  EXPECT_EQ(files, 1u);

  // Destinations that cannot be opened are told apart from write failures.
  for (const std::string& bad : {tmp.file("missing/dir/x.jsonl"), tmp.path().string()}) {
    maintenance::DumpFileWriter out(bad);
    EXPECT_FALSE(fs.dump(out).ok()) << bad;
    EXPECT_TRUE(out.open_failed()) << bad;
  }
}

TEST_F(DumpLoad, DumpKilledHalfWayLeavesThePreviousFile) {
  const Fs fs = fresh();
  const std::string db = last_db;
  populate(fs, db);
  // The 200 directories push the dump past three buffers, so the file-size limit set below is
  // crossed before the dump finishes.
  for (int i = 0; i < 200; ++i)
    ASSERT_OK(fs.mkdir_p("/bulk/d" + std::to_string(i)));
  const std::string full = dump_text(fs);
  ASSERT_GT(full.size(), 3 * dump::kBufferSize);
  const std::string path = tmp.file("store.jsonl");
  write_file(path, "previous\n");

  // The child opens its own handle on the same store file instead of using the parent's. Exit
  // codes 2 to 4 mark ways it could end without the signal, shown by the assertion below.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child may write only a little: the write that crosses the limit kills it with SIGXFSZ,
    // in the middle of the dump.
    auto meta = sqlite::SqliteMetadataStore::open(db);
    if (!meta.ok()) ::_exit(2);
    const Fs mine(meta.value(), content, clock, std::make_shared<AclCache>(), kRootIno);
    // The limit is two buffers while the full dump exceeds three, so some write crosses it
    // mid-dump. Under SIGXFSZ's default action that write ends the process.
    struct rlimit lim {
      2 * dump::kBufferSize, 2 * dump::kBufferSize
    };
    ::setrlimit(RLIMIT_FSIZE, &lim);
    maintenance::DumpFileWriter out(path);
    if (!mine.dump(out).ok()) ::_exit(3);
    ::_exit(out.commit().ok() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
  EXPECT_EQ(read_file(path), "previous\n");
  // What the killed dump had written is under its private name only.
  bool partial = false;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    // A private name is a dot, the destination's file name, and a dot, followed by the rest of the
    // unique name.
    if (entry.path().filename().string().rfind(".store.jsonl.", 0) == 0) {
      partial = true;
      // The partial file must be a prefix of the full dump: the child got partway through the same
      // output.
      EXPECT_EQ(full.rfind(read_file(entry.path().string()), 0), 0u);
      // Cut short, so a load refuses it.
      EXPECT_FALSE(load_text(fresh(), read_file(entry.path().string())).ok());
    }
  }
  EXPECT_TRUE(partial);

  // The next dump to that destination removes what the dead writer left, and nothing a live one
  // is writing (this process's parent stands for one), nor the files of other destinations.
  const std::string live = tmp.file(fmt(".store.jsonl.{}.0.dump-tmp", ::getppid()));
  const std::string other = tmp.file(fmt(".other.jsonl.{}.0.dump-tmp", child));
  write_file(live, "live\n");
  write_file(other, "other\n");
  {
    maintenance::DumpFileWriter out(path);
    ASSERT_OK(fs.dump(out));
    ASSERT_OK(out.commit());
  }
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".dump-tmp")) left.push_back(entry.path().string());
  }
  std::sort(left.begin(), left.end());
  // Sorted, other's ".other" path comes before live's ".store" path. The dead child's leftover for
  // this destination is gone.
  EXPECT_EQ(left, (std::vector<std::string>{other, live}));
}

}  // namespace
}  // namespace vantrel
