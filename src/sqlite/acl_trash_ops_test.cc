// Permission grants and trash rows on a real file with two workspaces, including damaged rows.
#include "sqlite/tables_test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::expect_fatal_backend;
using testing::failure;
using testing::must;
using testing::RawDb;
using testing::TwoWorkspaces;

using AclTrashTables = TwoWorkspaces;

// Collects each grant's path_prefix in list order, so a test can check the order that list_acl
// returns with one vector comparison.
std::vector<std::string> prefixes(const std::vector<AclGrant>& grants) {
  std::vector<std::string> out;
  for (const AclGrant& g : grants)
    out.push_back(g.path_prefix);
  return out;
}

// Grants are keyed by workspace, actor and prefix. The second call on actor 5 and "/a/b" in ws1 is
// expected to replace perms, the fourth argument and the last. The same key in ws2 stays a
// separate row.
TEST_F(AclTrashTables, GrantsUpsertListAndRemove) {
  ASSERT_OK(ws1->set_acl(5, "/a/b", Perms{Perms::kRead}, 10, 1));
  ASSERT_OK(ws1->set_acl(5, "/a/b", Perms{Perms::kWrite}, 20, std::nullopt));  // replaces whole
  // The empty prefix is stored and listed like any other prefix.
  ASSERT_OK(ws1->set_acl(5, "", Perms{Perms::kAll}, 30, 2));
  ASSERT_OK(ws1->set_acl(6, "/a/bc", Perms{Perms::kPropose}, 40, 2));
  ASSERT_OK(ws2->set_acl(5, "/a/b", Perms{Perms::kRead}, 50, 3));

  const auto all = must(ws1->list_acl(std::nullopt));
  EXPECT_EQ(prefixes(all), (std::vector<std::string>{"/a/bc", "/a/b", ""}));
  EXPECT_EQ(all[1], (AclGrant{5, "/a/b", Perms{Perms::kWrite}, 20, std::nullopt}));
  // Filtering by actor 5 drops actor 6's "/a/bc" row and keeps the relative order of the rest.
  EXPECT_EQ(prefixes(must(ws1->list_acl(5))), (std::vector<std::string>{"/a/b", ""}));
  const auto other = must(ws2->list_acl(std::nullopt));
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0], (AclGrant{5, "/a/b", Perms{Perms::kRead}, 50, 3}));

  // remove_acl matches the prefix exactly. "/a" removes nothing although it begins "/a/b", and a
  // second removal of the same key reports false rather than failing.
  EXPECT_FALSE(must(ws1->remove_acl(5, "/a")));
  EXPECT_TRUE(must(ws1->remove_acl(5, "/a/b")));
  EXPECT_FALSE(must(ws1->remove_acl(5, "/a/b")));
  EXPECT_EQ(prefixes(must(ws1->list_acl(5))), (std::vector<std::string>{""}));
  // Removing the ws1 row leaves ws2's grant with the same actor and prefix in place.
  EXPECT_EQ(must(ws2->list_acl(5)).size(), 1u);
}

// The rows are written straight into the table, bypassing set_acl, so this exercises only the read
// side. Unknown bits are dropped on read, and a perms value that is not an integer fails the whole
// list instead of being skipped.
TEST_F(AclTrashTables, StoredPermsKeepOnlyTheKnownBits) {
  RawDb raw(path);
  raw.exec(
      "INSERT INTO acl(workspace_id, actor_id, path_prefix, perms, granted_at) VALUES "
      "(1, 1, '/x', 15, 0), (1, 2, '/yy', 9, 0)");
  const auto grants = must(ws1->list_acl(std::nullopt));
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].perms, Perms{Perms::kRead});  // 9
  EXPECT_EQ(grants[1].perms, Perms{Perms::kAll});   // 15
  // A text where an integer is expected. Statement::int64 refuses any storage class other than
  // INTEGER, and the test expects that refusal to surface as a fatal Backend error.
  raw.exec("UPDATE acl SET perms = 'all' WHERE actor_id = 1");
  expect_fatal_backend(failure(ws1->list_acl(std::nullopt)));
}

// Builds a file entry with every optional field filled. Its content hash comes from the path, so
// two entries with the same path carry equal hashes, which ContentHashesOfEveryWorkspace relies
// on.
TrashInit entry(std::string path, std::int64_t deleted_at) {
  TrashInit t;
  t.path = std::move(path);
  t.kind = InodeKind::File;
  t.mode = 0100644;
  t.size = 7;
  t.content_hash = Hash::of(t.path);
  t.uid = 1000;
  t.gid = 1001;
  t.actor_id = 3;
  t.session_id = 4;
  t.deleted_at = deleted_at;
  return t;
}

TEST_F(AclTrashTables, TrashEntriesReadBackAsPushed) {
  TrashInit file = entry("/f", 100);
  file.size = (std::uint64_t{1} << 63) + 5;  // stored negative, read back unsigned
  // The widest 32-bit mode value must also come back unchanged.
  file.mode = 0xFFFFFFFFu;
  // The symlink entry keeps its defaults everywhere else, so its unset optionals and zero numbers
  // must read back unchanged too.
  TrashInit link;
  link.path = "/l";
  link.kind = InodeKind::Symlink;
  link.mode = 0120777;
  link.symlink_target = "../target";
  link.deleted_at = 100;
  TrashInit empty = entry("/empty", 50);
  // Every nullable field is cleared, to check that NULL reads back as an empty optional and never
  // as a zero value.
  empty.content_hash.reset();
  empty.actor_id.reset();
  empty.session_id.reset();

  const std::int64_t a = must(ws1->push_trash(file));
  const std::int64_t b = must(ws1->push_trash(link));
  const std::int64_t c = must(ws1->push_trash(empty));
  // The first id in a fresh file is expected to be 1.
  EXPECT_EQ(a, 1);
  // from_init builds the expected entry from the pushed fields plus the assigned id, so this
  // equality covers every field.
  EXPECT_EQ(must(ws1->get_trash(a)), std::optional<TrashEntry>(TrashEntry::from_init(a, file)));
  EXPECT_EQ(must(ws1->get_trash(b)), std::optional<TrashEntry>(TrashEntry::from_init(b, link)));
  EXPECT_EQ(must(ws1->get_trash(c)), std::optional<TrashEntry>(TrashEntry::from_init(c, empty)));

  // Newest first; equal deletion times put the later capture first.
  const auto listed = must(ws1->list_trash());
  ASSERT_EQ(listed.size(), 3u);
  // b and a share deletion time 100, and b was pushed later, so b comes first. c, deleted at 50,
  // comes last.
  EXPECT_EQ(listed[0].id, b);
  EXPECT_EQ(listed[1].id, a);
  EXPECT_EQ(listed[2].id, c);

  // Ids are never reused, across workspaces too.
  EXPECT_TRUE(must(ws1->delete_trash(c)));
  // Deleting an id that is already gone is not an error; it returns false.
  EXPECT_FALSE(must(ws1->delete_trash(c)));
  // d is above c although c was deleted, so a freed id is not handed out again, and the ids are
  // shared by both workspaces.
  const std::int64_t d = must(ws2->push_trash(entry("/g", 1)));
  EXPECT_GT(d, c);
  // Through ws1, ws2's row behaves as absent: get finds nothing and delete returns false.
  EXPECT_EQ(must(ws1->get_trash(d)), std::nullopt);
  EXPECT_FALSE(must(ws1->delete_trash(d)));
  EXPECT_TRUE(must(ws2->get_trash(d)).has_value());
  EXPECT_EQ(must(ws2->list_trash()).size(), 1u);
}

// Only rows strictly earlier than the cutoff go: of times 8 to 11, rows 8 and 9 are removed,
// giving 2. A repeat removes 0. ws2's row at time 1 is below the cutoff but belongs to another
// workspace, so it stays.
TEST_F(AclTrashTables, PurgeKeepsTheCutoffAndOtherWorkspaces) {
  for (std::int64_t t : {8, 9, 10, 11})
    must(ws1->push_trash(entry("/p" + std::to_string(t), t)));
  must(ws2->push_trash(entry("/q", 1)));
  EXPECT_EQ(must(ws1->purge_trash_before(10)), 2u);
  EXPECT_EQ(must(ws1->purge_trash_before(10)), 0u);
  const auto left = must(ws1->list_trash());
  ASSERT_EQ(left.size(), 2u);
  // The list is newest first, so left[1] is the older survivor: the row at exactly the cutoff.
  EXPECT_EQ(left[1].deleted_at, 10);
  EXPECT_EQ(must(ws2->list_trash()).size(), 1u);
}

// The result spans both workspaces and has one hash per row that has one. Both "/same" hashes are
// kept and the directory adds nothing. Both vectors are sorted because no order is promised.
TEST_F(AclTrashTables, ContentHashesOfEveryWorkspace) {
  TrashInit dir = entry("/d", 1);
  dir.kind = InodeKind::Dir;
  dir.content_hash.reset();
  must(ws1->push_trash(entry("/same", 1)));
  must(ws1->push_trash(dir));
  must(ws2->push_trash(entry("/same", 2)));
  must(ws2->push_trash(entry("/x", 2)));
  auto hashes = must(ws1->trash_content_hashes());
  std::sort(hashes.begin(), hashes.end());
  std::vector<Hash> want = {Hash::of("/same"), Hash::of("/same"), Hash::of("/x")};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(hashes, want);
}

// A trash row whose hash text does not parse must not read as "no content": restoring it would
// write an empty file, and the collector would drop the body it still names.
TEST_F(AclTrashTables, DamagedTrashRowsFail) {
  // This row must stay readable after every damaged row has been handled.
  const std::int64_t good = must(ws1->push_trash(entry("/ok", 5)));
  RawDb raw(path);
  // The upper-case hex of a valid hash. It is expected to fail like unparseable text, so stored
  // hashes must be the lower-case hex that Param(Hash) writes.
  const std::string upper = "upper('" + Hash::of("u").to_hex() + "')";
  struct Case {
    std::string set;
    ErrorKind kind;
    std::string message;
  };
  // Each case damages one column. An unknown kind or bad hash text is a Metadata error. A path
  // cast from a blob or a REAL size fails in the typed column reads as a fatal Backend error.
  const Case cases[] = {
      {"kind = 'Dir'", ErrorKind::Metadata, "metadata store error: unknown trash kind \"Dir\""},
      {"content_hash = " + upper, ErrorKind::Metadata, ""},
      {"content_hash = 'abc'", ErrorKind::Metadata, ""},
      {"path = CAST(x'2f80' AS TEXT)", ErrorKind::Backend, ""},
      {"size = 2.5", ErrorKind::Backend, ""},
  };
  // Each iteration pushes, damages, checks and then deletes its own row, so at most one damaged
  // row exists at a time and no case is masked by an earlier one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const std::int64_t id = must(ws1->push_trash(entry("/bad", 5)));
    raw.exec("UPDATE trash SET " + c.set + " WHERE id = " + std::to_string(id));
    const VantrelError e = failure(ws1->get_trash(id));
    EXPECT_EQ(e.kind(), c.kind) << e.message();
    if (c.kind == ErrorKind::Backend) expect_fatal_backend(e);
    // An empty message in a case means only the kind is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(e.message(), c.message);
    }
    // rfind at position 0 is a starts-with test. A damaged hash must also fail
    // trash_content_hashes called through ws2, because that call reads the rows of every
    // workspace.
    if (c.set.rfind("content_hash", 0) == 0) {
      EXPECT_NE(e.message().find("bad content hash"), std::string::npos) << e.message();
      EXPECT_EQ(failure(ws2->trash_content_hashes()).kind(), ErrorKind::Metadata);
    }
    // A single damaged row fails the whole list; no partial result is returned.
    EXPECT_FALSE(ws1->list_trash().ok());  // no partial list
    // delete_trash must still remove the damaged row by its id.
    ASSERT_TRUE(must(ws1->delete_trash(id)));
  }
  // After cleanup only the good row remains, both in the list and among the hashes.
  EXPECT_EQ(must(ws1->list_trash()).size(), 1u);
  EXPECT_EQ(must(ws1->trash_content_hashes()).size(), 1u);
  EXPECT_TRUE(must(ws1->get_trash(good)).has_value());
}

}  // namespace
}  // namespace vantrel::sqlite
