// Calls that look a path up and then act on the inode found, when that inode is replaced in
// between (as a checkout replaces a file or a directory that both trees hold): each acts on what
// the path names now, as some serial order of the two would. And an entry left naming no inode
// is removed by remove.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

class PathCalls : public EngineTest {
 protected:
  // Gives the entry naming ino a fresh inode of the same kind, mode, owner and body (a directory's
  // entries move under it), and deletes ino: what a checkout does to a path it rewrites.
  void replace(std::int64_t ino) {
    const Inode old = *must(meta_store->get_inode(ino));
    const std::int64_t parent = *must(meta_store->parent_of(ino));
    const std::string name = *must(meta_store->dentry_name(parent, ino));
    const std::int64_t fresh = must(meta_store->create_inode(old.kind, old.mode, old.uid, old.gid));
    if (old.kind == InodeKind::Dir) {
      for (const DirEntry& e : must(meta_store->list_dir(ino))) {
        must_ok(meta_store->remove_dentry(ino, e.name));
        must_ok(meta_store->add_dentry(fresh, e.name, e.ino));
      }
    } else if (old.content) {
      must_ok(meta_store->set_content(fresh, old.content, old.size));
    }
    must_ok(meta_store->remove_dentry(parent, name));
    must_ok(meta_store->add_dentry(parent, name, fresh));
    must_ok(meta_store->delete_inode(ino));
  }

  // Replaces the inode at path the first time a call reads it.
  void replace_when_read(std::string_view path) {
    const std::int64_t ino = must(fs->resolve(path));
    auto fired = std::make_shared<bool>(false);
    hooked->on_get_inode = [this, ino, fired](std::int64_t read) {
      if (read != ino || *fired) return;
      *fired = true;
      replace(ino);
    };
  }

  static void must_ok(Result<void> r) { ASSERT_TRUE(r.ok()) << r.error().message(); }
};

TEST_P(PathCalls, ActOnWhatThePathNamesAfterItsInodeWasReplaced) {
  struct Case {
    const char* call;
    const char* replaced;  // the path whose inode goes between the look-up and the act
    std::function<Result<void>(const Fs&)> run;
    std::function<void(const Fs&)> check;  // what the path shows afterwards
  };
  const Bytes xattr = bytes_of("v");
  const std::vector<Case> cases = {
      {"chmod", "/d/f",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY_ASSIGN(const Inode got, engine::chmod(f, "/d/f", 0600));
         EXPECT_EQ(got.mode & 07777u, 0600u);
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.stat("/d/f")).mode & 07777u, 0600u); }},
      {"chown", "/d/f",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(engine::chown(f, "/d/f", 7, 8));
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.stat("/d/f")).uid, 7u); }},
      {"setxattr", "/d/f",
       [&](const Fs& f) { return engine::setxattr(f, "/d/f", "user.k", xattr.span()); },
       [&](const Fs& f) { EXPECT_EQ(must(engine::getxattr(f, "/d/f", "user.k")), xattr); }},
      {"removexattr", "/d/f",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(engine::removexattr(f, "/d/f", "user.k"));
         return {};
       },
       [](const Fs& f) { EXPECT_TRUE(must(engine::listxattr(f, "/d/f")).empty()); }},
      {"getxattr", "/d/f",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(engine::getxattr(f, "/d/f", "user.k"));
         return {};
       },
       [](const Fs&) {}},
      {"link (source)", "/d/f",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(engine::link(f, "/d/f", "/d", "g"));
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.resolve("/d/g")), must(f.resolve("/d/f"))); }},
      {"link (new parent)", "/d",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(engine::link(f, "/d/f", "/d", "g"));
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.resolve("/d/g")), must(f.resolve("/d/f"))); }},
      {"remove", "/d/f", [](const Fs& f) { return f.remove("/d/f"); },
       [](const Fs& f) { EXPECT_EQ(must(f.ls("/d")).size(), 1u); }},
      {"rmdir", "/d/e", [](const Fs& f) { return f.rmdir("/d/e"); },
       [](const Fs& f) { EXPECT_FALSE(f.stat("/d/e").ok()); }},
      {"mkdir_p", "/d",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(f.mkdir_p("/d/e/x"));
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.stat("/d/e/x")).kind, InodeKind::Dir); }},
      {"symlink", "/d",
       [](const Fs& f) -> Result<void> {
         VANTREL_TRY(f.symlink("/t", "/d/l"));
         return {};
       },
       [](const Fs& f) { EXPECT_EQ(must(f.readlink("/d/l")), "/t"); }},
      {"rename", "/d", [](const Fs& f) { return f.rename("/d/f", "/d/h"); },
       [](const Fs& f) { EXPECT_EQ(must(f.read("/d/h")).view(), "body"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    for (const char* gone : {"/d/g", "/d/h", "/d/l"})
      if (fs->stat(gone).ok()) must_ok(fs->remove(gone));
    if (!fs->stat("/d/e").ok()) must(fs->mkdir_p("/d/e"));
    if (!fs->stat("/d/f").ok()) must_ok(fs->write("/d/f", bytes_of("body")));
    if (std::string_view(c.call) == "removexattr") {
      must_ok(engine::setxattr(*fs, "/d/f", "user.k", xattr.span()));
    }
    replace_when_read(c.replaced);
    Result<void> done = c.run(*fs);
    hooked->on_get_inode = nullptr;
    EXPECT_TRUE(done.ok()) << done.error().message();
    if (done.ok()) c.check(*fs);
  }
}

TEST_P(PathCalls, WriteCreatesInTheDirectoryThatReplacedItsParent) {
  must(fs->mkdir_p("/d"));
  const std::int64_t d = must(fs->resolve("/d"));
  bool raced = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    // The name is seen free, and then its directory is replaced before the creating transaction.
    if (name == "new" && !raced) {
      raced = true;
      replace(d);
      return std::optional<std::int64_t>();
    }
    return meta_store->lookup(parent, name);
  };
  Result<void> written = fs->write("/d/new", bytes_of("x"));
  hooked->on_lookup = nullptr;
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_TRUE(raced);
  EXPECT_EQ(must(fs->read("/d/new")).view(), "x");
}

TEST_P(PathCalls, RemoveTakesAwayAnEntryThatNamesNoInode) {
  must(fs->mkdir_p("/d"));
  ASSERT_TRUE(fs->write("/d/f", bytes_of("body")).ok());
  // Left so by a fault: the inode went, its entry stayed.
  must_ok(meta_store->delete_inode(must(fs->resolve("/d/f"))));
  Result<void> removed = fs->remove("/d/f");
  ASSERT_TRUE(removed.ok()) << removed.error().message();
  EXPECT_TRUE(must(fs->ls("/d")).empty());
  EXPECT_EQ(raw().scalar("SELECT COUNT(*) FROM dentry WHERE name = 'f'"), "0");
  // The path is free again, and a second remove answers as for any missing path.
  EXPECT_EQ(fs->remove("/d/f").error().kind(), ErrorKind::NotFound);
  ASSERT_TRUE(fs->write("/d/f", bytes_of("again")).ok());
  EXPECT_EQ(must(fs->read("/d/f")).view(), "again");
}

INSTANTIATE_TEST_SUITE_P(Stores, PathCalls,
                         ::testing::Values(StoreKind::Local, StoreKind::Postgres), store_name);

}  // namespace
}  // namespace vantrel
