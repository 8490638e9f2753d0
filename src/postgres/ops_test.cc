// PostgresMetadataStore's data operations against the real server: what the engine suites do not
// reach (stored values the store must refuse, whole-table export and import, counters, the
// workspace registry) and a dump of a SQLite store carried into PostgreSQL.
#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/text.h"
#include "postgres/test_util.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/table_statements.h"
#include "sqlite/test_util.h"

namespace vantrel::postgres {
namespace {

using testing::must;
using testing::PgStoreFixture;

// Exercises PostgresMetadataStore against a live server through PgStoreFixture, which supplies the
// store, exec for raw SQL and q for reading one text value back. Most tests first build rows
// through store operations, then corrupt or inspect them with exec and q, and check that reads
// fail with a clear error instead of crashing. Several tests open a second workspace with
// create_workspace and for_workspace to show that trash, refs, usage and truncation stay inside
// their own workspace. The last test fills a SQLite store, exports every dump table, imports them
// here, and compares the two stores' exports as order-free sets of rows built by row_text and
// table_text.
constexpr std::uint32_t kFile = 0100644;
// These are whole POSIX mode words, with the file-type bits above the permission bits, and
// get_inode reports them back in the same form.
constexpr std::uint32_t kDir = 040755;
constexpr std::uint32_t kLink = 0120777;

// Used only to add the error text to a failed EXPECT, so the output shows why a Backend-kind error
// arose.
std::string message_of(const VantrelError& e) {
  return e.message();
}

// Returns "<ok>" on success, so comparing the result with an expected message fails with a
// readable value instead of calling error() on a success.
template <class T>
std::string error_of(const Result<T>& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

struct PgOps : PgStoreFixture {
  // Creates the inode with uid and gid 0 and links it under parent. A failed add_dentry is only an
  // EXPECT failure, so the ino is still returned.
  std::int64_t make(InodeKind kind, std::uint32_t mode, std::int64_t parent, const char* name) {
    const std::int64_t ino = must(store->create_inode(kind, mode, 0, 0));
    EXPECT_TRUE(store->add_dentry(parent, name, ino).ok());
    return ino;
  }
};

// ---- inodes and entries --------------------------------------------------------------------

TEST_F(PgOps, InodesReadBackAsWritten) {
  // The arguments are kind, mode, uid and gid in that order, as the pair check below confirms with
  // 501 and 20.
  const std::int64_t d = must(store->create_inode(InodeKind::Dir, kDir, 501, 20));
  const Inode dir = must(store->get_inode(d)).value();
  EXPECT_EQ(dir.kind, InodeKind::Dir);
  EXPECT_EQ(dir.mode, kDir);
  EXPECT_EQ(dir.size, 0u);
  EXPECT_EQ(dir.nlink, 1);
  EXPECT_EQ(dir.content, std::nullopt);
  EXPECT_EQ(dir.mtime, dir.ctime);
  // mtime and ctime come from one creation timestamp in seconds. Only a lower bound is checked,
  // because the exact value depends on the clock.
  EXPECT_GT(dir.mtime, 1'700'000'000);
  EXPECT_EQ((std::pair{dir.uid, dir.gid}), (std::pair{501u, 20u}));

  const std::int64_t f = must(store->create_inode(InodeKind::File, kFile, 0, 7));
  // set_mode keeps the stored type bits. Passing 0170777 to a file therefore yields 0100777: the
  // argument's type digit is ignored and 0777 is kept.
  ASSERT_OK(store->set_mode(f, 0170777));  // the file-type bits of the argument are dropped
  EXPECT_EQ(must(store->get_inode(f))->mode, 0100777u);
  // The bits below the type, setuid included, pass through: 04755 on a file becomes 0104755.
  ASSERT_OK(store->set_mode(f, 04755));
  EXPECT_EQ(must(store->get_inode(f))->mode, 0104755u);
  // A nullopt gid leaves the stored gid alone, so gid 7 from creation survives.
  ASSERT_OK(store->set_owner(f, 0u, std::nullopt));
  EXPECT_EQ((std::pair{must(store->get_inode(f))->uid, must(store->get_inode(f))->gid}),
            (std::pair{0u, 7u}));
  const Hash h = Hash::of("body");
  // The largest unsigned size must read back unchanged, so the store's size column must cover the
  // whole unsigned 64-bit range.
  ASSERT_OK(store->set_content(f, h, std::numeric_limits<std::uint64_t>::max()));
  EXPECT_EQ(must(store->get_inode(f))->content, h);
  EXPECT_EQ(must(store->get_inode(f))->size, std::numeric_limits<std::uint64_t>::max());
  // Passing nullopt clears the content hash again. A file does not have to keep a hash once it has
  // had one.
  ASSERT_OK(store->set_content(f, std::nullopt, 0));
  EXPECT_EQ(must(store->get_inode(f))->content, std::nullopt);

  const std::vector<std::int64_t> none;
  EXPECT_TRUE(must(store->get_inodes(none)).empty());
  // get_inodes returns one Inode for each existing ino: the repeated f collapses and 999999 is
  // skipped, which leaves a single result.
  const std::vector<std::int64_t> some = {f, f, 999999};
  const std::vector<Inode> got = must(store->get_inodes(some));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ino, f);

  ASSERT_OK(store->delete_inode(f));
  // Deleting an inode that is already gone succeeds. Writing content to it afterwards reports
  // not-found and includes the ino in the message.
  ASSERT_OK(store->delete_inode(f));  // already gone: no error
  EXPECT_EQ(error_of(store->set_content(f, h, 1)),
            fmt("not found: inode {} was removed before its content could be written", f));
}

TEST_F(PgOps, StoredValuesOfTheWrongShapeFailTheOperationNotTheProcess) {
  const std::int64_t d = make(InodeKind::Dir, kDir, 1, "d");
  const std::int64_t f = make(InodeKind::File, kFile, d, "f");
  // A kind word the store does not know is refused on read instead of being mapped to some default
  // kind.
  exec(fmt("UPDATE inode SET kind = 'fifo' WHERE ino = {}", f));
  EXPECT_EQ(error_of(store->get_inode(f)), "metadata store error: unknown inode kind \"fifo\"");
  // Listings decode every child's inode row, so one bad child fails the whole listing and the
  // paged form as well.
  EXPECT_EQ(error_of(store->list_dir(d)), "metadata store error: unknown inode kind \"fifo\"");
  EXPECT_EQ(error_of(store->list_dir_page(d, std::nullopt, 10)),
            "metadata store error: unknown inode kind \"fifo\"");

  // The hash has the right length but is written in upper case. The store refuses it instead of
  // normalizing it.
  const std::string upper(64, 'A');
  exec(fmt("UPDATE inode SET kind = 'file', content_hash = '{}' WHERE ino = {}", upper, f));
  EXPECT_EQ(error_of(store->get_inode(f)),
            fmt("metadata store error: bad content hash \"{}\"", upper));

  // A column altered to another type, or a NULL where a value belongs: a fatal Backend error.
  exec(fmt("UPDATE inode SET content_hash = NULL WHERE ino = {}", f));
  // The NOT NULL constraint must be dropped first, or the server would refuse the NULL. After
  // that, the store's own read is what fails, with ErrorKind::Backend.
  exec("ALTER TABLE inode ALTER COLUMN uid DROP NOT NULL");
  exec(fmt("UPDATE inode SET uid = NULL WHERE ino = {}", f));
  Result<std::optional<Inode>> r = store->get_inode(f);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Backend) << message_of(r.error());
  // set_symlink accepts a file inode here, which gives the test a symlink row whose column type
  // can then be altered.
  ASSERT_OK(store->set_symlink(f, "/x"));
  // With target stored as BYTEA, reading it as text no longer matches the column type, and
  // get_symlink reports a Backend error.
  exec("ALTER TABLE symlink ALTER COLUMN target TYPE BYTEA USING target::bytea");
  auto link = store->get_symlink(f);
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().kind(), ErrorKind::Backend) << message_of(link.error());
}

TEST_F(PgOps, DirectoryEntries) {
  const std::int64_t d = make(InodeKind::Dir, kDir, 1, "d");
  const std::int64_t f = make(InodeKind::File, kFile, d, "b");
  // Adds a second name for f, making it a hard link. A duplicate name is refused below whatever
  // the target ino, even one with no inode row.
  ASSERT_OK(store->add_dentry(d, "a", f));
  EXPECT_EQ(error_of(store->add_dentry(d, "a", 424242)), "already exists: a");
  EXPECT_EQ(must(store->lookup(d, "a")), f);
  ASSERT_OK(store->add_dentry(1, "a", f));  // the same name under another parent
  EXPECT_EQ(must(store->dentry_name(d, f)), "a");
  {
    const std::vector<std::int64_t> inos{f, d, 424242};
    // dentry_names returns every (ino, name) pair under d for the listed inos. f yields both of
    // its names, d itself is not a child of d, and 424242 has none. The order is not fixed, hence
    // the sort.
    auto names = must(store->dentry_names(d, inos));
    std::sort(names.begin(), names.end());
    using Named = std::vector<std::pair<std::int64_t, std::string>>;
    EXPECT_EQ(names, (Named{{f, "a"}, {f, "b"}}));
    // An unknown parent yields an empty result, not an error.
    EXPECT_TRUE(must(store->dentry_names(424242, inos)).empty());
  }
  // The count is 2, for "a" and "b", which both point at f. Entries are counted, not distinct
  // inodes.
  EXPECT_EQ(must(store->child_count(d)), 2u);
  EXPECT_EQ(must(store->parent_of(d)), 1);
  // The workspace root (ino 1) has no parent entry.
  EXPECT_EQ(must(store->parent_of(1)), std::nullopt);

  make(InodeKind::File, kFile, d, "c");
  auto names = [](const std::vector<DirEntry>& es) {
    std::vector<std::string> out;
    for (const DirEntry& e : es)
      out.push_back(e.name);
    return out;
  };
  EXPECT_EQ(names(must(store->list_dir(d))), (std::vector<std::string>{"a", "b", "c"}));
  // list_dir_page starts strictly after the given name. After "a" with limit 1 only "b" comes
  // back; after "b" with limit 5 only "c" is left.
  EXPECT_EQ(names(must(store->list_dir_page(d, "a", 1))), (std::vector<std::string>{"b"}));
  EXPECT_EQ(names(must(store->list_dir_page(d, "b", 5))), (std::vector<std::string>{"c"}));
  // A limit of 0 yields no entries at all.
  EXPECT_TRUE(must(store->list_dir_page(d, std::nullopt, 0)).empty());
  // An entry whose inode row is gone is left out of listings, not of lookups and counts.
  ASSERT_OK(store->add_dentry(d, "ghost", 999999));
  EXPECT_EQ(must(store->list_dir(d)).size(), 3u);
  // The count of 4 is "a", "b", "c" and "ghost": the ghost entry counts even though listings skip
  // it.
  EXPECT_EQ(must(store->child_count(d)), 4u);

  const std::int64_t l = make(InodeKind::Symlink, kLink, d, "l");
  ASSERT_OK(store->set_symlink(l, "/one"));
  // A second set_symlink overwrites the target instead of failing or adding a row.
  ASSERT_OK(store->set_symlink(l, "/two"));
  EXPECT_EQ(must(store->get_symlink(l)), "/two");
  ASSERT_OK(store->set_xattr(l, "user.k", std::vector<std::uint8_t>{1}));
  // Deleting the inode also removes its symlink target and its xattrs, as the two reads below
  // show. Its directory entry stays.
  ASSERT_OK(store->delete_inode(l));
  EXPECT_EQ(must(store->get_symlink(l)), std::nullopt);
  EXPECT_TRUE(must(store->list_xattrs(l)).empty());
  EXPECT_EQ(must(store->lookup(d, "l")), l);  // the entry is the caller's to remove
  ASSERT_OK(store->remove_dentry(d, "l"));
  // Removing a name that is already gone is not an error.
  ASSERT_OK(store->remove_dentry(d, "l"));
  EXPECT_EQ(must(store->lookup(d, "l")), std::nullopt);
}

// ---- usage, attributes, trash ----------------------------------------------------------------

TEST_F(PgOps, UsageCountsInodesAndBytes) {
  // Usage is {inodes, bytes}. A fresh workspace holds only its root: {1, 0}.
  EXPECT_EQ(must(store->workspace_usage()), (Usage{1, 0}));
  const std::int64_t d = make(InodeKind::Dir, kDir, 1, "d");
  const std::int64_t f = make(InodeKind::File, kFile, d, "f");
  ASSERT_OK(store->add_dentry(d, "g", f));  // a hard link counts once
  ASSERT_OK(store->set_content(f, Hash::of("x"), 5));
  // d and f count once each although f has two names, giving 2 inodes and f's 5 bytes.
  EXPECT_EQ(must(store->subtree_usage(d)), (Usage{2, 5}));
  // A file's subtree is the file itself, and an unknown ino counts as nothing.
  EXPECT_EQ(must(store->subtree_usage(f)), (Usage{1, 5}));
  EXPECT_EQ(must(store->subtree_usage(999999)), (Usage{0, 0}));
  // The whole workspace adds the root to the subtree figure: 3 inodes and 5 bytes.
  EXPECT_EQ(must(store->workspace_usage()), (Usage{3, 5}));
  // A cycle of entries ends the walk.
  ASSERT_OK(store->add_dentry(f, "up", d));
  // Even with f linking back to d, the walk visits each inode once and the figure stays {2, 5}.
  EXPECT_EQ(must(store->subtree_usage(d)), (Usage{2, 5}));
  // Another workspace's figures are its own.
  const WorkspaceRoot other = must(store->create_workspace("other"));
  EXPECT_EQ(must(store->for_workspace(other.id)->workspace_usage()), (Usage{1, 0}));
}

TEST_F(PgOps, ExtendedAttributes) {
  const std::int64_t f = make(InodeKind::File, kFile, 1, "f");
  EXPECT_EQ(must(store->get_xattr(f, "user.a")), std::nullopt);
  ASSERT_OK(store->set_xattr(f, "user.b", std::vector<std::uint8_t>{0, 255}));
  // The second set replaces {0, 255} with {9}. Values are overwritten, not appended.
  ASSERT_OK(store->set_xattr(f, "user.b", std::vector<std::uint8_t>{9}));
  ASSERT_OK(store->set_xattr(f, "user.a", std::vector<std::uint8_t>{}));
  EXPECT_EQ(must(store->get_xattr(f, "user.b")), Bytes::copy_of(std::string_view("\x09")));
  // An empty value is stored and reads back as empty Bytes, which is different from nullopt for a
  // missing name.
  EXPECT_EQ(must(store->get_xattr(f, "user.a")), Bytes());
  // Names come back sorted, not in the order they were set.
  EXPECT_EQ(must(store->list_xattrs(f)), (std::vector<std::string>{"user.a", "user.b"}));
  // remove_xattr reports whether a value existed, so the second call returns false.
  EXPECT_TRUE(must(store->remove_xattr(f, "user.a")));
  EXPECT_FALSE(must(store->remove_xattr(f, "user.a")));
  EXPECT_TRUE(must(store->list_xattrs(999999)).empty());
}

TEST_F(PgOps, TrashEntries) {
  TrashInit link{"/l", InodeKind::Symlink, kLink,        2,  std::nullopt, "/target", 5,
                 6,    std::nullopt,       std::nullopt, 100};
  const std::int64_t l = must(store->push_trash(link));
  // The stored entry equals the one built from the same init with the assigned id, so every field
  // round-trips.
  EXPECT_EQ(must(store->get_trash(l)), TrashEntry::from_init(l, link));
  TrashInit file{"/f", InodeKind::File, kFile, 3, Hash::of("f"), std::nullopt, 0, 0, 7, 8, 200};
  const std::int64_t f1 = must(store->push_trash(file));
  const std::int64_t f2 = must(store->push_trash(file));
  std::vector<std::int64_t> order;
  for (const TrashEntry& e : must(store->list_trash()))
    order.push_back(e.id);
  // The list runs from the last push back to the first. f1 and f2 share timestamp 200 and still
  // come out as f2 before f1.
  EXPECT_EQ(order, (std::vector<std::int64_t>{f2, f1, l}));

  // A second workspace can neither read nor delete this workspace's entry l.
  auto other = store->for_workspace(must(store->create_workspace("other")).id);
  EXPECT_EQ(must(other->get_trash(l)), std::nullopt);
  EXPECT_FALSE(must(other->delete_trash(l)));
  ASSERT_OK(other->push_trash(file));
  // The count is 3 because the link has no hash, while f1, f2 and the other workspace's file each
  // give one, identical hashes included.
  EXPECT_EQ(must(store->trash_content_hashes()).size(), 3u);  // every workspace's

  // purge_trash_before removes entries older than its argument in this workspace only. At 200 it
  // removes just l (100); at 201 it removes f1 and f2, while the other workspace keeps its entry
  // stamped 200.
  EXPECT_EQ(must(store->purge_trash_before(200)), 1u);
  EXPECT_EQ(must(store->purge_trash_before(201)), 2u);
  EXPECT_TRUE(must(store->list_trash()).empty());
  EXPECT_EQ(must(other->list_trash()).size(), 1u);

  const std::int64_t bad = must(store->push_trash(file));
  // Corrupts the kind so that both the listing and the single-entry read must refuse the row.
  exec(fmt("UPDATE trash SET kind = 'pipe' WHERE id = {}", bad));
  EXPECT_EQ(error_of(store->list_trash()), "metadata store error: unknown trash kind \"pipe\"");
  EXPECT_EQ(error_of(store->get_trash(bad)), "metadata store error: unknown trash kind \"pipe\"");
  // A content hash that does not parse fails the read: the collector must not lose what the
  // entry keeps alive by skipping it.
  exec(fmt("UPDATE trash SET kind = 'file', content_hash = 'XYZ' WHERE id = {}", bad));
  const std::string bad_hash =
      fmt("metadata store error: bad content hash \"XYZ\" in trash entry {}", bad);
  EXPECT_EQ(error_of(store->list_trash()), bad_hash);
  EXPECT_EQ(error_of(store->trash_content_hashes()), bad_hash);
}

// ---- refs, configuration, workspaces ---------------------------------------------------------

TEST_F(PgOps, RefsCompareAndSet) {
  // A nullopt expected value means the ref must not exist yet, so the second create attempt fails.
  EXPECT_TRUE(must(store->cas_ref("refs/x", std::nullopt, "1")));
  EXPECT_FALSE(must(store->cas_ref("refs/x", std::nullopt, "2")));
  EXPECT_TRUE(must(store->cas_ref("refs/x", "1", "3")));
  // A stale expected value ("1" after the ref became "3") fails and leaves the ref unchanged.
  EXPECT_FALSE(must(store->cas_ref("refs/x", "1", "4")));
  EXPECT_EQ(must(store->get_ref("refs/x")), "3");
  // Expecting a value on a missing ref fails without creating the ref.
  EXPECT_FALSE(must(store->cas_ref("refs/none", "1", "2")));
  EXPECT_EQ(must(store->get_ref("refs/none")), std::nullopt);
  ASSERT_OK(store->set_ref("refs/a", "a"));
  // Deleting a ref that does not exist is not an error.
  ASSERT_OK(store->delete_ref("refs/none"));

  auto other = store->for_workspace(must(store->create_workspace("other")).id);
  ASSERT_OK(other->set_ref("refs/o", "o"));
  EXPECT_EQ(must(other->get_ref("refs/x")), std::nullopt);
  using Refs = std::vector<std::pair<std::string, std::string>>;
  // list_refs returns only this workspace's refs, sorted by name, so "refs/o" does not appear.
  EXPECT_EQ(must(store->list_refs()), (Refs{{"refs/a", "a"}, {"refs/x", "3"}}));
  EXPECT_EQ(must(other->list_refs()), (Refs{{"refs/o", "o"}}));
}

TEST_F(PgOps, CountersBumpAtomicallyAndRefuseWhatIsNoInteger) {
  // A missing counter key starts at 1.
  EXPECT_EQ(must(store->bump_counter("n")), 1);
  EXPECT_EQ(must(store->bump_counter("n")), 2);
  // Counters live in the config table as text, so a value set through set_config continues the
  // count and the new value is written back as text.
  ASSERT_OK(store->set_config("n", "41"));
  EXPECT_EQ(must(store->bump_counter("n")), 42);
  EXPECT_EQ(must(store->get_config("n")), "42");
  // "007" parses as 7, the bump gives 8, and the value is rewritten without leading zeros.
  ASSERT_OK(store->set_config("n", "007"));
  EXPECT_EQ(must(store->bump_counter("n")), 8);
  EXPECT_EQ(must(store->get_config("n")), "8");
  for (const std::string& bad :
       {std::string("abc"), std::to_string(std::numeric_limits<std::int64_t>::max())}) {
    ASSERT_OK(store->set_config("n", bad));
    EXPECT_EQ(error_of(store->bump_counter("n")),
              "invalid argument: config key \"n\" does not hold an integer, so it cannot be used "
              "as a counter");
    EXPECT_EQ(must(store->get_config("n")), bad);
  }

  // Four threads bumping one key: every value once, none lost.
  ASSERT_OK(store->set_config("m", "0"));
  // Each thread appends only to its own vector, so the store is the one object the threads share.
  std::vector<std::int64_t> seen[4];
  std::vector<std::thread> threads;
  for (auto& mine : seen) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i)
        mine.push_back(must(store->bump_counter("m")));
    });
  }
  for (std::thread& t : threads)
    t.join();
  std::set<std::int64_t> all;
  for (const auto& mine : seen)
    all.insert(mine.begin(), mine.end());
  // One hundred distinct values with a maximum of 100, starting from 0, means each of 1..100 came
  // out exactly once and no bump was lost.
  EXPECT_EQ(all.size(), 100u);
  EXPECT_EQ(*all.rbegin(), 100);
}

TEST_F(PgOps, WorkspaceRegistry) {
  const WorkspaceRoot ws = must(store->create_workspace("team"));
  // The default workspace holds id 1, so a new workspace must get another id.
  EXPECT_NE(ws.id, 1);
  EXPECT_EQ(must(store->lookup_workspace("team")), ws);
  // Workspace names are matched case-sensitively.
  EXPECT_EQ(must(store->lookup_workspace("Team")), std::nullopt);
  // The list is ordered by id, and the default workspace's root is inode 1.
  EXPECT_EQ(must(store->list_workspaces()),
            (std::vector<WorkspaceInfo>{{1, "default", 1}, {ws.id, "team", ws.root_ino}}));
  const Inode root = must(store->get_inode(ws.root_ino)).value();
  EXPECT_EQ((std::tuple{root.kind, root.mode, root.nlink}), (std::tuple{InodeKind::Dir, kDir, 1}));
  // The workspace's created_at and its root inode's mtime come from the same timestamp.
  EXPECT_EQ(q(fmt("SELECT created_at::text FROM workspace WHERE id = {}", ws.id)),
            std::to_string(root.mtime));

  // The inode count is taken before the refused create, to show that a failed create leaves no
  // stray root inode behind.
  const std::string inodes = q("SELECT COUNT(*)::text FROM inode");
  EXPECT_EQ(error_of(store->create_workspace("default")), "already exists: workspace default");
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM inode"), inodes);
}

// ---- whole tables ----------------------------------------------------------------------------

TEST_F(PgOps, ExportReadsEveryColumnKind) {
  // fs_event is refused by export, as it is not among the dumpable tables.
  EXPECT_EQ(error_of(store->export_table("fs_event")),
            "invalid argument: \"fs_event\" is not a dumpable table");
  EXPECT_TRUE(must(store->export_table("xattr")).empty());
  const std::int64_t f = make(InodeKind::File, kFile, 1, "f");
  ASSERT_OK(store->set_xattr(f, "user.e", std::vector<std::uint8_t>{}));
  const std::vector<Row> xattrs = must(store->export_table("xattr"));
  ASSERT_EQ(xattrs.size(), 1u);
  // A Row is a list of (column name, Cell) pairs in table order. The empty xattr value exports as
  // empty Bytes, not as NULL.
  EXPECT_EQ(xattrs[0][2], (std::pair<std::string, Cell>{"value", Bytes()}));

  for (const Row& row : must(store->export_table("inode"))) {
    // Only f's row is checked: a missing hash exports as monostate (NULL), and size exports as
    // int64 0.
    if (row[0].second != Cell(f)) continue;
    EXPECT_EQ(row[5], (std::pair<std::string, Cell>{"content_hash", std::monostate{}}));
    EXPECT_EQ(row[4], (std::pair<std::string, Cell>{"size", std::int64_t{0}}));
  }
}

TEST_F(PgOps, ImportChecksRowsAgainstTheTableAndMovesItsSequence) {
  const std::string before = q("SELECT last_value::text FROM inode_ino_seq");
  // An empty import changes nothing, not even the inode sequence.
  ASSERT_OK(store->import_table("inode", {}));
  EXPECT_EQ(q("SELECT last_value::text FROM inode_ino_seq"), before);

  auto actor_row = [](std::int64_t id) {
    return Row{{"id", id},
               {"kind", std::string("human")},
               {"display_name", std::string("a")},
               {"created_at", std::int64_t{0}}};
  };
  // Ids are imported explicitly up to 40. create_actor then returns 41, which shows the import
  // moved the actor sequence past the largest loaded key.
  ASSERT_OK(store->import_table("actor", {actor_row(1), actor_row(2), actor_row(40)}));
  EXPECT_EQ(must(store->create_actor(ActorInit{ActorKind::Agent, "b", std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt})),
            41);

  // Refused rows leave nothing of their call behind.
  const std::vector<std::pair<Row, std::string>> refused = {
      {Row{{"id", std::int64_t{50}}, {"nope", std::string("x")}},
       "invalid argument: table actor has no column named \"nope\""},
      {Row{{"id", std::int64_t{50}}, {"kind\" text, \"x", std::string("x")}},
       "invalid argument: table actor has no column named \"kind\\\" text, \\\"x\""},
      {Row{{"id", std::string("12345678")}},
       "invalid argument: column \"id\" of table actor is of type int8 and cannot hold a text "
       "value"},
      {Row{{"id", std::int64_t{50}}, {"kind", Bytes::copy_of(std::string_view("human"))}},
       "invalid argument: column \"kind\" of table actor is of type text and cannot hold a bytes "
       "value"},
      {Row{{"id", std::int64_t{50}}, {"id", std::int64_t{51}}},
       "invalid argument: column \"id\" is named twice in a row of table actor"},
  };
  // Each refused row follows a valid actor_row(60). The check at the end shows that id 60 never
  // landed, so a refusal undoes the whole call, valid rows included. A column name containing
  // quotes is echoed back escaped instead of being placed into SQL.
  for (const auto& [row, message] : refused) {
    EXPECT_EQ(error_of(store->import_table("actor", {actor_row(60), row})), message);
  }
  // The server's own refusal (a duplicate key) also rolls the whole call back.
  Result<void> dup = store->import_table("actor", {actor_row(70), actor_row(1)});
  // The duplicate of id 1 is refused by the server, and id 70 from the same call is rolled back as
  // well.
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), ErrorKind::Backend);
  // Only the first import's 1, 2 and 40 remain, plus 41 from create_actor.
  EXPECT_EQ(q("SELECT string_agg(id::text, ',' ORDER BY id) FROM actor"), "1,2,40,41");
}

// Imports travel as multi-row statements: rows spanning several of them, with column sets that
// change from row to row, land as given, and a refusal in a later statement undoes the earlier
// ones.
TEST_F(PgOps, ImportOfManyRowsWithVaryingColumns) {
  // Runs of 1500 (two statements), 499, 11 and 590 rows naming the same columns.
  auto row_of = [](std::int64_t i) {
    // Columns are given out of table order. agent_model is present for ids 1 to 1500 (a value only
    // for multiples of 5, NULL otherwise), and write_policy is present for ids 2000 to 2010.
    Row row{{"created_at", i}, {"display_name", "a" + std::to_string(i)}, {"id", i}};
    if (i <= 1500) {
      row.emplace_back("agent_model",
                       i % 5 == 0 ? Cell("m" + std::to_string(i)) : Cell(std::monostate{}));
    }
    row.emplace_back("kind", std::string("agent"));
    if (i >= 2000 && i <= 2010) row.emplace_back("write_policy", std::int64_t{2});
    return row;
  };
  std::vector<Row> rows;
  for (std::int64_t i = 1; i <= 2600; ++i)
    rows.push_back(row_of(i));

  std::vector<Row> late_refusal = rows;
  // Index 2400 is id 2401, late in the batch. Its unknown column fails the whole import.
  late_refusal[2400].emplace_back("nope", std::int64_t{1});
  EXPECT_EQ(error_of(store->import_table("actor", late_refusal)),
            "invalid argument: table actor has no column named \"nope\"");
  std::vector<Row> late_duplicate = rows;
  // Index 2500, which is id 2501, becomes a second id 7. The server refuses it after earlier
  // statements have run, yet the count of 0 below shows those statements were undone too.
  late_duplicate[2500] = row_of(7);
  Result<void> dup = store->import_table("actor", late_duplicate);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM actor"), "0");

  ASSERT_OK(store->import_table("actor", rows));
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM actor"), "2600");
  // 1500 divided by 5 gives 300 rows with a model; every other row has NULL, whether the column
  // was named as NULL or left out.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM actor WHERE agent_model IS NOT NULL"), "300");
  EXPECT_EQ(q("SELECT string_agg(id::text, ',' ORDER BY id) FROM actor WHERE write_policy = 2"),
            "2000,2001,2002,2003,2004,2005,2006,2007,2008,2009,2010");
  // The chosen ids straddle the run boundaries at 1500 and 1501 and check that rows lacking a
  // column land with NULL.
  EXPECT_EQ(q("SELECT string_agg(display_name || '/' || coalesce(agent_model, '-'), ',' ORDER BY "
              "id) FROM actor WHERE id IN (1, 5, 1000, 1001, 1495, 1500, 1501, 2600)"),
            "a1/-,a5/m5,a1000/m1000,a1001/-,a1495/m1495,a1500/m1500,a1501/-,a2600/-");
  // The sequence follows the largest imported id, 2600.
  EXPECT_EQ(must(store->create_actor(ActorInit{ActorKind::Agent, "b", std::nullopt, std::nullopt,
                                               std::nullopt, std::nullopt})),
            2601);
}

TEST_F(PgOps, ResetEmptiesTheDumpTablesOnly) {
  ASSERT_OK(store->create_workspace("other"));
  ASSERT_OK(store->set_config("k", "v"));
  ASSERT_OK(store->append_event(
      EventInit{std::nullopt, std::nullopt, "write", "/f", std::nullopt, std::nullopt}, 1));
  // The workspace, the config value and the event are all created first, so the reset has rows to
  // clear.
  ASSERT_OK(store->reset_for_load());
  for (std::string_view t : sqlite::DUMP_TABLES) {
    // Table names are quoted in the SQL, in case a dump table name is a reserved word.
    EXPECT_EQ(q(fmt("SELECT COUNT(*)::text FROM \"{}\"", t)), "0") << t;
  }
  // The event log and schema_meta are outside the dump tables and keep their rows.
  EXPECT_EQ(q("SELECT COUNT(*)::text FROM fs_event"), "1");
  EXPECT_NE(q("SELECT COUNT(*)::text FROM schema_meta"), "0");
}

TEST_F(PgOps, TruncateTreeKeepsOnlyTheRoot) {
  const std::int64_t a = make(InodeKind::Dir, kDir, 1, "a");
  make(InodeKind::File, kFile, a, "b");
  ASSERT_OK(store->set_xattr(1, "user.root", std::vector<std::uint8_t>{1}));
  auto other = store->for_workspace(must(store->create_workspace("other")).id);
  // The other workspace's root ino is needed to link and look up "kept" inside it.
  const WorkspaceRoot o = must(store->lookup_workspace("other")).value();
  const std::int64_t kept = must(other->create_inode(InodeKind::File, kFile, 0, 0));
  ASSERT_OK(other->add_dentry(o.root_ino, "kept", kept));

  ASSERT_OK(store->truncate_tree());
  // Only the root inode 1 is left in workspace 1. Its entries and its own xattrs are cleared as
  // well, while the other workspace keeps its file.
  EXPECT_EQ(q("SELECT string_agg(ino::text, ',') FROM inode WHERE workspace_id = 1"), "1");
  EXPECT_TRUE(must(store->list_dir(1)).empty());
  EXPECT_TRUE(must(store->list_xattrs(1)).empty());
  EXPECT_EQ(must(other->lookup(o.root_ino, "kept")), kept);
  EXPECT_TRUE(must(other->get_inode(kept)).has_value());
}

TEST_F(PgOps, SuggestionRowsWithUnknownWordsAreRefused) {
  const SuggestionInit init{1,    std::nullopt, std::nullopt,        "/s", std::nullopt,
                            "ab", std::nullopt, SuggestionKind::Crdt};
  const std::int64_t id = must(store->create_suggestion(init, 5));
  EXPECT_EQ(must(store->get_suggestion(id))->kind, SuggestionKind::Crdt);
  // Status words are matched exactly. Capitalized "Accepted" is unknown, while lowercase "pending"
  // below is accepted.
  exec(fmt("UPDATE suggestion SET status = 'Accepted' WHERE id = {}", id));
  EXPECT_EQ(
      error_of(store->get_suggestion(id)),
      fmt("metadata store error: unknown suggestion status \"Accepted\" in suggestion {}", id));
  // With the stored status not "pending", resolve_suggestion reports false instead of failing.
  EXPECT_FALSE(must(store->resolve_suggestion(id, SuggestionStatus::Rejected, 1, 6)));
  exec(fmt("UPDATE suggestion SET status = 'pending', kind = 'yjs' WHERE id = {}", id));
  // A bad kind fails the whole listing and names the suggestion id.
  EXPECT_EQ(error_of(store->list_suggestions(std::nullopt, std::nullopt)),
            fmt("metadata store error: unknown suggestion kind \"yjs\" in suggestion {}", id));
}

// ---- a SQLite dump carried over --------------------------------------------------------------

// A row as text, its columns in name order, so two stores' rows compare whatever their order.
std::string row_text(const Row& row) {
  // Columns are sorted by name, so the same row from two stores gives the same text whatever the
  // column order.
  Row sorted = row;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [name, cell] : sorted) {
    out += name + "=";
    // Cell alternatives are indexed as monostate, int64, string and Bytes. The i, t and b prefixes
    // keep the integer 5 apart from the text "5" or the bytes "5", and quoting keeps separators
    // inside values from merging fields.
    switch (cell.index()) {
      case 0:
        out += "NULL";
        break;
      case 1:
        out += "i" + std::to_string(std::get<std::int64_t>(cell));
        break;
      case 2:
        out += "t" + text::quote(std::get<std::string>(cell));
        break;
      default:
        out += "b" + text::quote(std::get<Bytes>(cell).view());
    }
    out += ";";
  }
  return out;
}

std::multiset<std::string> table_text(MetadataStore& s, std::string_view table) {
  // A multiset keeps duplicate rows while ignoring row order.
  std::multiset<std::string> out;
  for (const Row& row : must(s.export_table(table)))
    out.insert(row_text(row));
  return out;
}

TEST_F(PgOps, ASqliteDumpLoadedHereDumpsTheSameRows) {
  sqlite::testing::TempDir tmp;
  // The SQLite store lives in a temporary directory and must be initialized before use.
  auto lite = must(sqlite::SqliteMetadataStore::open(tmp.file("meta.db")));
  ASSERT_OK(lite->init());
  // A row in every dumpable table that has an operation, with NULLs, empty and binary values.
  const std::int64_t d = must(lite->create_inode(InodeKind::Dir, kDir, 1, 2));
  ASSERT_OK(lite->add_dentry(1, "d", d));
  const std::int64_t f = must(lite->create_inode(InodeKind::File, kFile, 0, 0));
  // The non-ASCII name and the relative symlink target check that text round-trips byte for byte.
  ASSERT_OK(lite->add_dentry(d, "f é", f));
  ASSERT_OK(lite->set_content(f, Hash::of("body"), 4));
  const std::int64_t l = must(lite->create_inode(InodeKind::Symlink, kLink, 0, 0));
  ASSERT_OK(lite->add_dentry(d, "l", l));
  ASSERT_OK(lite->set_symlink(l, "../f é"));
  // The binary value includes 0 and 255, and the empty value must stay empty, not turn into NULL.
  ASSERT_OK(lite->set_xattr(f, "user.bin", std::vector<std::uint8_t>{0, 1, 254, 255}));
  ASSERT_OK(lite->set_xattr(f, "user.empty", std::vector<std::uint8_t>{}));
  const std::int64_t actor = must(lite->create_actor(
      ActorInit{ActorKind::Agent, "bot", "sub", "m", std::nullopt, std::nullopt}));
  const std::int64_t session = must(lite->create_session(actor, std::nullopt, 5));
  const std::int64_t call = must(lite->record_tool_call(
      ToolCallInit{session, actor, "edit", "{}", std::nullopt, "boom", 1, 2, 3}));
  ASSERT_OK(lite->append_edit_op(
      EditOpInit{session, actor, call, f, "/d/f é", "write", 0, 4, std::nullopt, "ab", 9}));
  ASSERT_OK(lite->set_blob_blame(Hash::of("body"), "1,0,4"));
  ASSERT_OK(lite->create_suggestion(
      SuggestionInit{actor, session, "main", "/d/f é", std::nullopt, "cd", "why"}, 11));
  ASSERT_OK(lite->set_conflict("/d/f é", "both"));
  ASSERT_OK(lite->acquire_lock("/d", "me", 12));
  ASSERT_OK(lite->push_trash(TrashInit{"/gone", InodeKind::File, kFile, 4, Hash::of("body"),
                                       std::nullopt, 0, 0, actor, std::nullopt, 13}));
  ASSERT_OK(lite->set_acl(actor, "/d", Perms{Perms::kRead | Perms::kWrite}, 14, std::nullopt));
  ASSERT_OK(lite->set_ref("HEAD", "ref:main"));
  // An empty config value must arrive as empty text.
  ASSERT_OK(lite->set_config("quota.bytes", ""));
  const WorkspaceRoot team = must(lite->create_workspace("team"));
  // The second workspace reuses the ref name HEAD, so rows that differ only by workspace must both
  // survive.
  ASSERT_OK(lite->with_workspace(team.id)->set_ref("HEAD", "ref:dev"));

  // Empties the dump tables first, so that after the import they hold only the SQLite rows.
  ASSERT_OK(store->reset_for_load());
  for (std::string_view t : sqlite::DUMP_TABLES) {
    ASSERT_OK(store->import_table(t, must(lite->export_table(t))));
  }
  for (std::string_view t : sqlite::DUMP_TABLES) {
    // The table name is printed on failure to show which table's rows differ.
    EXPECT_EQ(table_text(*store, t), table_text(*lite, t)) << t;
  }
  // The sequences moved past the loaded keys: new rows get fresh ids.
  EXPECT_GT(must(store->create_inode(InodeKind::File, kFile, 0, 0)), l);
  EXPECT_GT(must(store->create_workspace("new")).id, team.id);
}

}  // namespace
}  // namespace vantrel::postgres
