#include "python/sdk/workspace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "core/text.h"
#include "sqlite/test_util.h"

namespace vantrel::sdk {
namespace {

using sqlite::testing::must;
using sqlite::testing::RawDb;
using sqlite::testing::TempDir;

struct HandleTest : ::testing::Test {
  TempDir tmp;
  std::string db = tmp.file("meta/ws.db");
  Workspace ws = must(Workspace::open_local(db, tmp.file("cas")));

  std::vector<Event> events() { return must(ws.fs.meta->events_since(0, 100)); }
};

TEST_F(HandleTest, OpenLocalBuildsTheDatabaseAndTheObjectDirectory) {
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "cas" / "objects"));
  EXPECT_EQ(ws.fs.root, 1);
  EXPECT_EQ(ws.pg, nullptr);
  EXPECT_EQ(must(ws.fs.meta->get_ref("HEAD")), std::optional<std::string>("ref:main"));
}

TEST_F(HandleTest, WriteAppendsOneEventWithTheBranchAfterCommit) {
  must(ws.write("//b.txt", Bytes::copy_of(std::string_view("x"))));
  std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "write");
  EXPECT_EQ(got[0].path, "//b.txt");  // as passed, not normalised
  EXPECT_EQ(got[0].branch, std::optional<std::string>("main"));
  EXPECT_EQ(got[0].actor_id, std::nullopt);
  EXPECT_EQ(got[0].detail, std::nullopt);

  // A failed write appends nothing.
  EXPECT_FALSE(ws.write("/missing/dir/f", Bytes()).ok());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(HandleTest, EmitRecordsNoBranchForADetachedHead) {
  must(ws.fs.meta->set_ref("HEAD", std::string(64, 'a')));
  ws.emit(7, 9, "rename", "/x", "/y");
  std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].branch, std::nullopt);
  EXPECT_EQ(got[0].actor_id, std::optional<std::int64_t>(7));
  EXPECT_EQ(got[0].session_id, std::optional<std::int64_t>(9));
  EXPECT_EQ(got[0].detail, std::optional<std::string>("/y"));
}

TEST_F(HandleTest, AFeedThatCannotBeAppendedDoesNotFailTheWrite) {
  RawDb raw(db);
  raw.exec("DROP TABLE fs_event");
  ASSERT_TRUE(ws.write("/f", Bytes::copy_of(std::string_view("kept"))).ok());
  EXPECT_EQ(std::string(must(ws.fs.read("/f")).view()), "kept");
}

TEST_F(HandleTest, WorkspaceRefusesBadNamesBeforeAnyStoreAccess) {
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    Result<Workspace> r = ws.workspace(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), fmt("invalid argument: invalid workspace name: {:?}", bad));
  }
  for (std::string_view good : {"...", " spaced "}) {
    Workspace sibling = must(ws.workspace(good));
    EXPECT_NE(sibling.fs.root, 1);
  }
  std::vector<WorkspaceInfo> all = must(ws.fs.meta->list_workspaces());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, " spaced ");
}

TEST_F(HandleTest, SiblingsShareContentButNotTrees) {
  Workspace same = must(ws.workspace("default"));
  EXPECT_EQ(same.fs.root, 1);
  Workspace other = must(ws.workspace("other"));
  EXPECT_EQ(other.fs.content, ws.fs.content);
  EXPECT_NE(other.fs.acl, ws.fs.acl);
  must(other.write("/only-here", Bytes::copy_of(std::string_view("o"))));
  EXPECT_EQ(ws.fs.stat("/only-here").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(must(same.fs.ls("/")).size(), 0u);
  // The sibling was initialised: it has its own HEAD, and its events are its own.
  EXPECT_EQ(must(other.fs.meta->get_ref("HEAD")), std::optional<std::string>("ref:main"));
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(must(other.fs.meta->events_since(0, 10)).size(), 1u);
}

TEST_F(HandleTest, ConcurrentFirstUseConvergesOnOneWorkspace) {
  constexpr int kThreads = 8;
  std::vector<std::int64_t> roots(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<Workspace> r = ws.workspace("team");
      if (r.ok()) roots[std::size_t(i)] = r.value().fs.root;
    });
  }
  for (auto& t : threads)
    t.join();
  for (std::int64_t root : roots)
    EXPECT_EQ(root, roots[0]);
  EXPECT_GT(roots[0], 1);
  EXPECT_EQ(must(ws.fs.meta->list_workspaces()).size(), 2u);
}

TEST_F(HandleTest, RequirePgNamesTheMethodOnSqlite) {
  Result<std::shared_ptr<postgres::PostgresMetadataStore>> r = ws.require_pg("coedit_publish");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid argument: coedit_publish requires the Postgres backend (multi-worker); a "
            "single-worker deployment needs no cross-worker relay");
}

TEST(OpenObjectMemory, StartsEmptyAndVerifies) {
  TempDir tmp;
  const std::string db = tmp.file("m.db");
  {
    Workspace ws = must(Workspace::open_object_memory(db));
    must(ws.write("/f", Bytes::copy_of(std::string_view("body"))));
    EXPECT_EQ(std::string(must(ws.fs.read("/f")).view()), "body");
  }
  // A second open has a new, empty content store: the old body is gone, the tree is not.
  Workspace again = must(Workspace::open_object_memory(db));
  EXPECT_EQ(must(again.fs.stat("/f")).size, 4u);
  EXPECT_EQ(again.fs.read("/f").error().kind(), ErrorKind::ContentMissing);
}

}  // namespace
}  // namespace vantrel::sdk
