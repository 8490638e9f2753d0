// The engine handle: path splitting, first-open initialisation of both stores, rebind, probe.
#include <gtest/gtest.h>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

// Each case pairs a path with either the components split should yield or the whole error message.
// An empty error selects the success branch. Repeated slashes collapse, so "/" and "///" give no
// components and "//x//y/" gives x and y.
TEST(FsSplit, Cases) {
  struct Case {
    std::string path;
    std::vector<std::string> parts;  // when ok
    std::string error;               // the whole message when it fails
  };
  // The NUL case builds its string with an explicit length of 6 so the embedded zero byte
  // survives. The expected message shows it escaped inside quotes.
  const std::vector<Case> cases = {
      {"", {}, "invalid path: path must be absolute: "},
      {"a/b", {}, "invalid path: path must be absolute: a/b"},
      {"/", {}, ""},
      {"///", {}, ""},
      {"//x//y/", {"x", "y"}, ""},
      {"/a//b/", {"a", "b"}, ""},
      {"/a/./b", {}, "invalid path: invalid path component: \".\""},
      {"/a/../b", {}, "invalid path: invalid path component: \"..\""},
      {std::string("/a/b\0c", 6), {}, "invalid path: invalid path component: \"b\\0c\""},
  };
  for (const Case& c : cases) {
    auto r = Fs::split(c.path);
    // On failure, both the kind and the fully rendered message are compared, so message()'s
    // "invalid path: " prefix is part of each expectation.
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error().message();
      EXPECT_EQ(std::vector<std::string>(r->begin(), r->end()), c.parts) << c.path;
    } else {
      ASSERT_FALSE(r.ok()) << c.path;
      EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// Runs once per store kind listed in the instantiation at the end of the file.
class FsInit : public EngineTest {};

TEST_P(FsInit, FreshStoresGetDescriptorAndDefaults) {
  auto slot = must(base->get_meta("format"));
  ASSERT_TRUE(slot);
  EXPECT_EQ(*slot, StoreDescriptor::current().encode());
  EXPECT_EQ(slot->size(), 7u);
  EXPECT_EQ(must(meta_store->schema_version()), 22);
  EXPECT_EQ(must(meta_store->get_ref("HEAD")), "ref:main");
  EXPECT_EQ(must(meta_store->get_config("versioning")), "native");
  auto root = must(meta_store->get_inode(1));
  ASSERT_TRUE(root);
  EXPECT_EQ(root->kind, InodeKind::Dir);

  // A second opening writes nothing.
  ASSERT_OK(fs->init());
  EXPECT_EQ(faulty->calls(Op::PutMeta), 0u);
}

TEST_P(FsInit, StoredDescriptorVersions) {
  // desc(w, r) encodes a descriptor from a writer byte and a reader byte. The first case shows
  // this build stamps desc(1, 1).
  auto desc = [](std::uint8_t w, std::uint8_t r) { return StoreDescriptor{w, r}.encode(); };
  // An older writer's stamp is brought up to date.
  ASSERT_OK(base->put_meta("format", desc(0, 1)));
  ASSERT_OK(fs->init());
  EXPECT_EQ(*must(base->get_meta("format")), desc(1, 1));
  // A newer writer that this build can still read is left alone.
  ASSERT_OK(base->put_meta("format", desc(5, 1)));
  // The counts are reset so that the PutMeta check below covers this init only.
  faulty->reset_counts();
  ASSERT_OK(fs->init());
  EXPECT_EQ(*must(base->get_meta("format")), desc(5, 1));
  EXPECT_EQ(faulty->calls(Op::PutMeta), 0u);
  // A store that needs a newer reader is refused and untouched.
  ASSERT_OK(base->put_meta("format", desc(1, 2)));
  // Refusal depends on the reader byte: 2 is past the 1 this build reads, even though the writer
  // byte is current. The stored bytes stay as they were.
  auto refused = fs->init();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::UnsupportedFormat);
  EXPECT_EQ(refused.error().text(), "store");
  EXPECT_EQ(refused.error().found_version(), 2);
  EXPECT_EQ(refused.error().max_version(), 1);
  EXPECT_EQ(*must(base->get_meta("format")), desc(1, 2));
  // Bytes that are no descriptor at all.
  ASSERT_OK(base->put_meta("format", bytes_of("garbage")));
  // Bytes that do not decode give a Content error rather than UnsupportedFormat, since no version
  // could be read.
  EXPECT_EQ(fs->init().error().kind(), ErrorKind::Content);
}

TEST_P(FsInit, NewerSchemaIsRefusedWithoutMigrating) {
  // Each pair is a version inserted into schema_meta and the version the error reports. 300 does
  // not fit the error's one-byte field and is reported as 255.
  for (auto [stored, reported] : {std::pair{25, 25}, std::pair{300, 255}}) {
    {
      // The raw handle is scoped to this block so it ends before init runs.
      RawSql db = raw();
      db.exec("INSERT INTO schema_meta (version, applied_at) VALUES (" + std::to_string(stored) +
              ", 0)");
    }
    auto refused = fs->init();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(),
              fmt("unsupported metadata schema format version {} (this build reads up to v22): "
                  "the object was written by a newer vantrel \u2014 upgrade vantrel to read it",
                  reported));
    EXPECT_EQ(refused.error().text(), "metadata schema");
    EXPECT_EQ(refused.error().found_version(), reported);
    EXPECT_EQ(refused.error().max_version(), 22);
    // Deleting every version above 21 takes out the inserted row before the next pair runs.
    RawSql db = raw();
    db.exec("DELETE FROM schema_meta WHERE version > 21");
  }
}

// init fills in only missing values, so a HEAD of 64 'a' characters and versioning off survive it
// unchanged.
TEST_P(FsInit, PresentValuesAreKept) {
  const std::string bare = std::string(64, 'a');
  ASSERT_OK(meta_store->set_ref("HEAD", bare));
  ASSERT_OK(meta_store->set_config("versioning", "off"));
  ASSERT_OK(fs->init());
  EXPECT_EQ(must(meta_store->get_ref("HEAD")), bare);
  EXPECT_EQ(must(meta_store->get_config("versioning")), "off");
}

TEST_P(FsInit, RebindGetsItsOwnCacheAndWorkspaceDefaults) {
  // An entry placed in the original cache lets the zero actor count below show that the rebound
  // handle does not see it.
  fs->acl->put(3, AclSettings{}, 7, ActorAcl());
  const WorkspaceRoot ws = must(meta_store->create_workspace("other"));
  // rebind keeps the content store and clock but builds its own ACL cache, which starts empty and
  // without a generation.
  Fs other = fs->rebind(meta_store->with_workspace(ws.id), ws.root_ino);
  EXPECT_EQ(other.root, ws.root_ino);
  EXPECT_EQ(other.content, fs->content);
  EXPECT_EQ(other.clock, fs->clock);
  EXPECT_NE(other.acl, fs->acl);
  EXPECT_EQ(other.acl->actor_count(), 0u);
  EXPECT_FALSE(other.acl->generation());
  // init on the rebound handle fills the new workspace's defaults, so its HEAD reads ref:main.
  ASSERT_OK(other.init());
  EXPECT_EQ(must(other.meta->get_ref("HEAD")), "ref:main");
  // Copies share everything.
  Fs copy = *fs;
  EXPECT_EQ(copy.acl, fs->acl);
  EXPECT_EQ(copy.meta, fs->meta);

  // new_ also builds a fresh cache and roots at inode 1.
  Fs fresh = Fs::new_(meta_store, base);
  EXPECT_EQ(fresh.root, 1);
  EXPECT_NE(fresh.acl, fs->acl);
}

TEST_P(FsInit, ProbeReportsEachSide) {
  ProbeReport healthy = fs->probe();
  EXPECT_TRUE(healthy.metadata.ok());
  EXPECT_TRUE(healthy.content.ok());

  faulty->reset_counts();
  // Every Ping from the first call on fails as Unavailable, with added latency on each call.
  faulty->fail_from(Op::Ping, 1,
                    VantrelError::Backend(ErrorClass::Unavailable, BackendOrigin::Content, "down"));
  faulty->set_default_latency(std::chrono::milliseconds(20));
  ProbeReport r = fs->probe();
  EXPECT_TRUE(r.metadata.ok());
  ASSERT_FALSE(r.content.ok());
  EXPECT_EQ(r.content.error().message(), "unavailable content backend error: down");
  // Only one Ping reaches the faulty wrapper, so probe does not repeat the failed call even though
  // Unavailable counts as retryable.
  EXPECT_EQ(faulty->calls(Op::Ping), 1u);
}

// Every FsInit test runs against the local, in-memory and PostgreSQL stores, labelled by
// store_name.
INSTANTIATE_TEST_SUITE_P(Stores, FsInit,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
