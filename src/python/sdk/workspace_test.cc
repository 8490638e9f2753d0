/*
 * Checks what the SDK's Workspace handle builds and how it behaves. The fixture opens a local
 * workspace over a SQLite database and a content directory, then checks the HEAD ref, the event
 * feed that writes and emit() append to, how sibling workspaces are named and shared, and
 * concurrent first use. The Stacks tests open each constructor and downcast its content store with
 * as<T>, peeling one layer at a time to check the order: a VerifyingStore outermost, then any
 * pack, encryption or cache tier, then a directory or object store. The object-store stacks skip
 * unless an emulator endpoint is set in the environment.
 */
#include "python/sdk/workspace.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/pack_store.h"
#include "content/tiered_store.h"
#include "content/verifying_store.h"
#include "core/text.h"
#include "sqlite/sqlite_store.h"
#include "sqlite/test_util.h"

namespace vantrel::sdk {
namespace {

using sqlite::testing::must;
using sqlite::testing::RawDb;
using sqlite::testing::TempDir;

// Members initialise in declaration order, so the temporary directory exists before the database
// path and the workspace are made from it; each test gets a fresh pair.
struct HandleTest : ::testing::Test {
  TempDir tmp;
  std::string db = tmp.file("meta/ws.db");
  Workspace ws = must(Workspace::open_local(db, tmp.file("cas")));

  // Reads the default workspace's feed from the start with events_since(0, 100), which is more
  // than any test here appends.
  std::vector<Event> events() { return must(ws.fs.meta->events_since(0, 100)); }
};

TEST_F(HandleTest, OpenLocalBuildsTheDatabaseAndTheObjectDirectory) {
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "cas" / "objects"));
  // The default workspace's tree root is inode 1, and a SQLite-backed handle carries no Postgres
  // store.
  EXPECT_EQ(ws.fs.root, 1);
  EXPECT_EQ(ws.pg, nullptr);
  EXPECT_EQ(must(ws.fs.meta->get_ref("HEAD")), std::optional<std::string>("ref:main"));
}

TEST_F(HandleTest, WriteAppendsOneEventWithTheBranchAfterCommit) {
  must(ws.write("//b.txt", Bytes::copy_of(std::string_view("x"))));
  std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].kind, "write");
  // The event keeps the path exactly as the caller gave it, with the doubled slash.
  EXPECT_EQ(got[0].path, "//b.txt");  // as passed, not normalised
  EXPECT_EQ(got[0].branch, std::optional<std::string>("main"));
  // A plain write carries no actor and no detail, so both fields stay empty.
  EXPECT_EQ(got[0].actor_id, std::nullopt);
  EXPECT_EQ(got[0].detail, std::nullopt);

  // A failed write appends nothing.
  EXPECT_FALSE(ws.write("/missing/dir/f", Bytes()).ok());
  EXPECT_EQ(events().size(), 1u);
}

TEST_F(HandleTest, EmitRecordsNoBranchForADetachedHead) {
  // A 64-character value without the "ref:" prefix makes HEAD detached, so emit() finds no branch
  // name to record.
  must(ws.fs.meta->set_ref("HEAD", std::string(64, 'a')));
  // Arguments are actor 7, session 9, kind, path and a detail; the detail here is the rename
  // target.
  ws.emit(7, 9, "rename", "/x", "/y");
  std::vector<Event> got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].branch, std::nullopt);
  EXPECT_EQ(got[0].actor_id, std::optional<std::int64_t>(7));
  EXPECT_EQ(got[0].session_id, std::optional<std::int64_t>(9));
  EXPECT_EQ(got[0].detail, std::optional<std::string>("/y"));
}

// Dropping the event table through a second connection makes every append fail, yet the write
// still succeeds and its content reads back, so a feed error is not passed on to the caller.
TEST_F(HandleTest, AFeedThatCannotBeAppendedDoesNotFailTheWrite) {
  RawDb raw(db);
  raw.exec("DROP TABLE fs_event");
  ASSERT_TRUE(ws.write("/f", Bytes::copy_of(std::string_view("kept"))).ok());
  EXPECT_EQ(std::string(must(ws.fs.read("/f")).view()), "kept");
}

TEST_F(HandleTest, WorkspaceRefusesBadNamesBeforeAnyStoreAccess) {
  // The last name is three bytes with an embedded NUL, kept because the string_view has an
  // explicit length.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("a/b"), std::string_view("a\0b", 3)}) {
    Result<Workspace> r = ws.workspace(bad);
    ASSERT_FALSE(r.ok()) << bad;
    // The message quotes the name with {:?} debug formatting, so odd bytes such as the NUL appear
    // escaped.
    EXPECT_EQ(r.error().message(), fmt("invalid argument: invalid workspace name: {:?}", bad));
  }
  // Only the exact names "." and "..", the empty name, a slash and a NUL are refused: "..." and
  // names with spaces are accepted and each gets its own root.
  for (std::string_view good : {"...", " spaced "}) {
    Workspace sibling = must(ws.workspace(good));
    EXPECT_NE(sibling.fs.root, 1);
  }
  std::vector<WorkspaceInfo> all = must(ws.fs.meta->list_workspaces());
  // Three workspaces: the default plus the two accepted names, with the last one created listed
  // last.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].name, " spaced ");
}

TEST_F(HandleTest, SiblingsShareContentButNotTrees) {
  // "default" resolves to the handle's own tree, root 1, rather than creating a new one.
  Workspace same = must(ws.workspace("default"));
  EXPECT_EQ(same.fs.root, 1);
  Workspace other = must(ws.workspace("other"));
  // Siblings share the same content store object but each has its own access-control object.
  EXPECT_EQ(other.fs.content, ws.fs.content);
  EXPECT_NE(other.fs.acl, ws.fs.acl);
  must(other.write("/only-here", Bytes::copy_of(std::string_view("o"))));
  EXPECT_EQ(ws.fs.stat("/only-here").error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(must(same.fs.ls("/")).size(), 0u);
  // The sibling was initialised: it has its own HEAD, and its events are its own.
  EXPECT_EQ(must(other.fs.meta->get_ref("HEAD")), std::optional<std::string>("ref:main"));
  // The sibling's write lands only in the sibling's feed; the default feed stays empty.
  EXPECT_EQ(events().size(), 0u);
  EXPECT_EQ(must(other.fs.meta->events_since(0, 10)).size(), 1u);
}

// Eight threads race to create "team". A thread that fails leaves its root at 0, which breaks the
// equality check, so every thread must succeed and see one root.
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
  // Only one workspace was created: the default plus "team".
  EXPECT_EQ(must(ws.fs.meta->list_workspaces()).size(), 2u);
}

TEST_F(HandleTest, RequirePgNamesTheMethodOnSqlite) {
  // require_pg fails on a SQLite backend, and the message names the calling method.
  Result<std::shared_ptr<postgres::PostgresMetadataStore>> r = ws.require_pg("coedit_publish");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid argument: coedit_publish requires the Postgres backend (multi-worker); a "
            "single-worker deployment needs no cross-worker relay");
}

// open_object_memory keeps metadata in the database file but uses a fresh in-memory content store
// on each open.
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
  // The tree survives the reopen with the 4-byte size of "body", but the content is gone, so
  // reading it reports ContentMissing rather than NotFound.
  EXPECT_EQ(must(again.fs.stat("/f")).size, 4u);
  EXPECT_EQ(again.fs.read("/f").error().kind(), ErrorKind::ContentMissing);
}

// ---- Stacks ------------------------------------------------------------------------------------

template <class T>
std::shared_ptr<T> as(const content::ContentStoreRef& store) {
  // Records a non-fatal failure and returns null when the layer has another type, so callers
  // ASSERT_NE before dereferencing the result.
  auto typed = std::dynamic_pointer_cast<T>(store);
  EXPECT_NE(typed, nullptr);
  return typed;
}

Bytes text(std::string_view s) {
  return Bytes::copy_of(s);
}

TEST(Stacks, LocalIsAVerifiedDirectoryStore) {
  TempDir tmp;
  Workspace ws = must(Workspace::open_local(tmp.file("m.db"), tmp.file("cas")));
  auto verified = as<content::VerifyingStore>(ws.fs.content);
  ASSERT_NE(verified, nullptr);
  // The innermost store is rooted at the cas directory the caller passed.
  EXPECT_EQ(as<content::LocalCasStore>(verified->inner())->root(), tmp.path() / "cas");
}

TEST(Stacks, LocalPackedIsAVerifiedPackStoreOverTwoDirectories) {
  TempDir tmp;
  Workspace ws =
      must(Workspace::open_local_packed(tmp.file("m.db"), tmp.file("data"), tmp.file("index")));
  auto verified = as<content::VerifyingStore>(ws.fs.content);
  ASSERT_NE(verified, nullptr);
  auto packed = as<content::PackStore>(verified->inner());
  ASSERT_NE(packed, nullptr);
  // Pack data and pack index live in separate directory stores, each at the path given for it.
  EXPECT_EQ(as<content::LocalCasStore>(packed->data())->root(), tmp.path() / "data");
  EXPECT_EQ(as<content::LocalCasStore>(packed->index())->root(), tmp.path() / "index");
}

TEST(Stacks, LocalEncryptedIsVerifiedAndChecksThePassphrase) {
  TempDir tmp;
  const std::string db = tmp.file("m.db"), cas = tmp.file("cas");
  {
    Workspace ws = must(Workspace::open_local_encrypted(db, cas, "right"));
    auto verified = as<content::VerifyingStore>(ws.fs.content);
    ASSERT_NE(verified, nullptr);
    auto sealed = as<content::EncryptedStore>(verified->inner());
    ASSERT_NE(sealed, nullptr);
    // A bare as<> call only checks that the innermost layer is a directory store.
    as<content::LocalCasStore>(sealed->inner());
    must(ws.write("/f", text("secret")));
  }
  // A wrong passphrase is refused at open time as InvalidArgument, before any read is tried.
  Result<Workspace> wrong = Workspace::open_local_encrypted(db, cas, "wrong");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind(), ErrorKind::InvalidArgument);
  Workspace again = must(Workspace::open_local_encrypted(db, cas, "right"));
  EXPECT_EQ(std::string(must(again.fs.read("/f")).view()), "secret");
}

TEST(Stacks, OpenEncryptedRefusesAnEmptySaltAndWritesNothing) {
  TempDir tmp;
  auto inner = content::ObjectContentStore::in_memory();
  // An empty salt stored ahead of time must make open_encrypted refuse, and the checks below show
  // it wrote neither a "keycheck" sidecar nor any object.
  must(inner->put_sidecar_if_absent("keysalt", Bytes()));
  auto meta = must(sqlite::SqliteMetadataStore::open(tmp.file("m.db")));
  Result<Workspace> r = Workspace::open_encrypted(meta, inner, "pass");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "content store error: the stored encryption salt is empty (refusing to derive a key "
            "from it)");
  EXPECT_EQ(must(inner->get_sidecar("keycheck")), std::nullopt);
  EXPECT_TRUE(must(inner->list()).empty());
}

// Four threads, each with its own metadata database, open over one shared in-memory content store.
// The salt stored is 16 bytes, and an object sealed through one handle opens through every other,
// so all four derived the same key.
TEST(Stacks, OpenEncryptedSharesOneSaltAmongConcurrentFirstOpens) {
  TempDir tmp;
  auto inner = content::ObjectContentStore::in_memory();
  constexpr int kThreads = 4;
  std::vector<std::optional<Workspace>> opened(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto meta = sqlite::SqliteMetadataStore::open(tmp.file(fmt("m{}.db", i)));
      if (!meta.ok()) return;
      Result<Workspace> r = Workspace::open_encrypted(meta.value(), inner, "pass");
      if (r.ok()) opened[std::size_t(i)].emplace(std::move(r.value()));
    });
  }
  for (auto& t : threads)
    t.join();
  for (auto& ws : opened)
    ASSERT_TRUE(ws.has_value());
  EXPECT_EQ(must(inner->get_sidecar("keysalt"))->size(), 16u);
  // Every handle derived the one key: what one sealed, another opens.
  const Hash h = must(opened[0]->fs.content->put(text("shared")));
  for (auto& ws : opened)
    EXPECT_EQ(std::string(must(ws->fs.content->get(h)).view()), "shared");
}

TEST(Stacks, CachedContentIsAVerifiedTierOverTheRemote) {
  TempDir tmp;
  auto remote = content::ObjectContentStore::in_memory();
  content::CacheConfig cfg;
  // The parent directory "a" does not exist yet; cached_content creates the whole path and an
  // "objects" directory inside it.
  cfg.dir = tmp.path() / "a" / "cache";
  cfg.max_bytes = 1000;
  cfg.min_free_bytes = 0;
  auto verified = as<content::VerifyingStore>(must(Workspace::cached_content(remote, cfg)));
  ASSERT_NE(verified, nullptr);
  auto tiered = as<content::TieredStore>(verified->inner());
  ASSERT_NE(tiered, nullptr);
  // The tier's backend is the remote itself, with no extra wrapper between them.
  EXPECT_EQ(tiered->backend(), content::ContentStoreRef(remote));
  EXPECT_EQ(as<content::LocalCasStore>(tiered->cache())->root(), cfg.dir);
  EXPECT_TRUE(std::filesystem::is_directory(cfg.dir / "objects"));

  // A read fills the cache; the remote's loss is then invisible to cached objects.
  const Hash h = must(remote->put(text("cached body")));
  EXPECT_EQ(std::string(must(verified->get(h)).view()), "cached body");
  // After the first read fills the cache, deleting the object from the remote does not affect
  // later reads through the stack.
  must(remote->delete_(h));
  EXPECT_EQ(std::string(must(verified->get(h)).view()), "cached body");
}

TEST(Stacks, CachedContentFailsWhenTheCacheDirectoryCannotBeMade) {
  TempDir tmp;
  content::CacheConfig cfg;
  cfg.dir = tmp.path() / "file";
  { std::ofstream(cfg.dir) << "x"; }  // a file where the directory should be
  Result<content::ContentStoreRef> r =
      Workspace::cached_content(content::ObjectContentStore::in_memory(), cfg);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// The object-store stacks need the emulators of scripts/services.
std::optional<content::S3Config> test_s3() {
  // Without an endpoint the S3 tests skip. The bucket has a default, and a random prefix keeps
  // separate runs apart when they share a bucket.
  const char* endpoint = std::getenv("VANTREL_TEST_S3_ENDPOINT");
  if (endpoint == nullptr) return std::nullopt;
  const char* bucket = std::getenv("VANTREL_TEST_S3_BUCKET");
  content::S3Config c;
  c.bucket = bucket != nullptr ? bucket : "vantrel-test";
  c.region = "us-east-1";
  c.endpoint = endpoint;
  c.allow_http = true;
  c.access_key_id = "testing";
  c.secret_access_key = "testing";
  c.prefix = fmt("sdk-{}", std::random_device()());
  return c;
}

TEST(Stacks, S3StacksHaveTheirShapes) {
  std::optional<content::S3Config> cfg = test_s3();
  if (!cfg) GTEST_SKIP() << "VANTREL_TEST_S3_ENDPOINT unset (scripts/services)";
  TempDir tmp;
  const std::string db = tmp.file("m.db");

  // The plain S3 stack places its objects under the configured prefix.
  auto plain = as<content::VerifyingStore>(must(Workspace::open_s3(db, *cfg)).fs.content);
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(as<content::ObjectContentStore>(plain->inner())->prefix(), *cfg->prefix);

  Workspace packed_ws = must(Workspace::open_s3_packed(db, *cfg, tmp.file("index")));
  auto packed = as<content::PackStore>(as<content::VerifyingStore>(packed_ws.fs.content)->inner());
  ASSERT_NE(packed, nullptr);
  as<content::ObjectContentStore>(packed->data());
  EXPECT_EQ(as<content::LocalCasStore>(packed->index())->root(), tmp.path() / "index");

  content::CacheConfig cache;
  cache.dir = tmp.path() / "cache";
  Workspace cached_ws = must(Workspace::open_s3_cached(db, *cfg, cache));
  auto tiered =
      as<content::TieredStore>(as<content::VerifyingStore>(cached_ws.fs.content)->inner());
  ASSERT_NE(tiered, nullptr);
  // The cached S3 stack has a single VerifyingStore, outermost, with the object store directly
  // under the tier.
  as<content::ObjectContentStore>(tiered->backend());  // no second VerifyingStore

  // Encryption starts only under a prefix that holds no plain objects.
  cfg->prefix = *cfg->prefix + "-sealed";
  // The encrypted stack also gets its own database file, e.db, besides its own prefix.
  Workspace sealed_ws = must(Workspace::open_s3_encrypted(tmp.file("e.db"), *cfg, "pass"));
  auto sealed =
      as<content::EncryptedStore>(as<content::VerifyingStore>(sealed_ws.fs.content)->inner());
  ASSERT_NE(sealed, nullptr);
  as<content::ObjectContentStore>(sealed->inner());
}

// A half-filled S3 config (an access key with no secret) is refused as InvalidArgument only after
// the metadata database and its "meta" parent have been created, while the pack index directory is
// never made.
TEST(Stacks, ARefusedClientFailsAfterTheDatabaseExists) {
  TempDir tmp;
  content::S3Config cfg;
  cfg.bucket = "b";
  cfg.region = "r";
  cfg.access_key_id = "only half";
  const std::string db = tmp.file("meta/m.db");
  Result<Workspace> r = Workspace::open_s3_packed(db, cfg, tmp.file("index"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidArgument);
  EXPECT_TRUE(std::filesystem::is_regular_file(db));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "index"));

  content::GcsConfig gcs;  // empty bucket name
  Result<Workspace> g = Workspace::open_gcs(db, gcs);
  ASSERT_FALSE(g.ok());
  // A GCS config with an empty bucket fails with Backend rather than InvalidArgument.
  EXPECT_EQ(g.error().kind(), ErrorKind::Backend);
}

}  // namespace
}  // namespace vantrel::sdk
