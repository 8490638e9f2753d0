// Path resolution and the namespace reads, over a tree arranged through the metadata store.
#include <gtest/gtest.h>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

// Fixture whose helpers build the tree directly through meta_store, so setup bypasses the fs layer
// that each test then reads back; inode 1 is the root directory.
class FsResolve : public EngineTest {
 protected:
  // Creates an inode of kind with default_mode(kind) and ids 0, then links it under parent; a
  // failed dentry insert is only recorded as a test failure, and the inode number is still
  // returned.
  std::int64_t add(std::int64_t parent, std::string_view name, InodeKind kind) {
    const std::int64_t ino = must(meta_store->create_inode(kind, default_mode(kind), 0, 0));
    EXPECT_TRUE(meta_store->add_dentry(parent, name, ino).ok());
    return ino;
  }
  std::int64_t dir(std::int64_t parent, std::string_view name) {
    return add(parent, name, InodeKind::Dir);
  }
  std::int64_t file(std::int64_t parent, std::string_view name) {
    return add(parent, name, InodeKind::File);
  }
  // The symlink inode is linked first and given its target afterwards; the target is stored as
  // given and is never checked against the tree.
  std::int64_t link(std::int64_t parent, std::string_view name, std::string_view target) {
    const std::int64_t ino = add(parent, name, InodeKind::Symlink);
    EXPECT_TRUE(meta_store->set_symlink(ino, target).ok());
    return ino;
  }

  // Gives the error message, or "<ok>" on success, so an unexpected success shows as a readable
  // mismatch instead of throwing BadResultAccess from error().
  template <class T>
  static std::string error_of(const Result<T>& r) {
    return r.ok() ? "<ok>" : r.error().message();
  }
};

// Each component is matched as a plain entry: repeated and trailing slashes are skipped, and
// symlinks are not followed, so "/l/b" fails although l points at "/a".
TEST_P(FsResolve, WalksEntriesWithoutFollowingAnything) {
  const std::int64_t a = dir(1, "a");
  const std::int64_t b = file(a, "b");
  const std::int64_t f = file(1, "f");
  link(1, "l", "/a");

  for (const char* p : {"/", "//"})
    EXPECT_EQ(must(fs->resolve(p)), 1) << p;
  EXPECT_EQ(must(fs->resolve("/a//b/")), b);
  EXPECT_EQ(error_of(fs->resolve("/a//x/")), "not found: /a//x/");
  // Below a file or a link there are no entries.
  EXPECT_EQ(error_of(fs->resolve("/f/b")), "not found: /f/b");
  EXPECT_EQ(error_of(fs->resolve("/l/b")), "not found: /l/b");
  EXPECT_EQ(error_of(fs->resolve("a/b")), "invalid path: path must be absolute: a/b");

  // resolve_parent resolves only the parent; the basename need not exist ("/x"), but a missing
  // parent fails with the whole path quoted.
  EXPECT_EQ(error_of(fs->resolve_parent("/")), "invalid path: no basename in /");
  ParentName pn = must(fs->resolve_parent("/x"));
  EXPECT_EQ(pn.parent, 1);
  EXPECT_EQ(pn.name, "x");
  pn = must(fs->resolve_parent("/a/b/"));
  EXPECT_EQ(pn.parent, a);
  EXPECT_EQ(pn.name, "b");
  EXPECT_EQ(error_of(fs->resolve_parent("/missing/x")), "not found: /missing/x");

  // ensure_dir has no path to quote, so it reports by inode number: a file is "not a directory",
  // an unknown number is "not found".
  ASSERT_OK(fs->ensure_dir(a));
  EXPECT_EQ(error_of(fs->ensure_dir(f)), fmt("not a directory: ino {}", f));
  EXPECT_EQ(error_of(fs->ensure_dir(9999)), "not found: ino 9999");
}

// lookup_file separates create from replace: an existing non-directory gives its inode, a missing
// name gives nullopt, and a directory is refused.
TEST_P(FsResolve, LookupFileTellsCreateFromReplace) {
  const std::int64_t d = dir(1, "d");
  const std::int64_t f = file(d, "f");
  const std::int64_t l = link(d, "l", "/x");
  EXPECT_EQ(must(fs->lookup_file(d, "f", "/d/f")), f);
  EXPECT_EQ(must(fs->lookup_file(d, "l", "/d/l")), l);
  EXPECT_EQ(must(fs->lookup_file(d, "new", "/d/new")), std::nullopt);
  EXPECT_EQ(error_of(fs->lookup_file(1, "d", "/d")), "is a directory: /d");
  // An entry that outlived its inode.
  ASSERT_OK(meta_store->add_dentry(d, "ghost", 424242));
  EXPECT_EQ(error_of(fs->lookup_file(d, "ghost", "/d/ghost")), "not found: /d/ghost");
}

// create_file_in writes through a caller-owned transaction, so the file is visible only after
// commit, and a refused duplicate leaves usage unchanged after rollback.
TEST_P(FsResolve, CreateFileInLivesAndDiesWithTheTransaction) {
  file(1, "taken");
  {
    auto txn = must(meta_store->begin());
    const std::int64_t ino = must(fs->create_file_in(*txn, 1, "n"));
    ASSERT_OK(txn->commit());
    const Inode made = must(fs->stat("/n"));
    EXPECT_EQ(made.ino, ino);
    EXPECT_EQ(made.kind, InodeKind::File);
    EXPECT_EQ(made.mode, 0100644u);
    EXPECT_EQ(made.nlink, 1);
    EXPECT_EQ(made.size, 0u);
    EXPECT_EQ(made.content, std::nullopt);
  }
  const Usage before = must(fs->usage());
  {
    auto txn = must(meta_store->begin());
    auto dup = fs->create_file_in(*txn, 1, "taken");
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error().message(), "already exists: taken");
    ASSERT_OK(txn->rollback());
  }
  EXPECT_EQ(must(fs->usage()), before);
}

// ls returns names in byte order, so "A" sorts before "a" and "b" whatever the creation order.
TEST_P(FsResolve, LsStatReadlink) {
  const std::int64_t d = dir(1, "d");
  for (const char* n : {"b", "A", "a"})
    file(d, n);
  const std::int64_t f = file(1, "f");
  link(1, "empty-link", "");
  link(1, "l", "/d/b");

  std::vector<std::string> names;
  for (const DirEntry& e : must(fs->ls("/d")))
    names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "b"}));
  const std::int64_t empty = dir(1, "empty");
  (void)empty;
  EXPECT_TRUE(must(fs->ls("/empty")).empty());
  EXPECT_EQ(error_of(fs->ls("/f")), fmt("not a directory: ino {}", f));
  EXPECT_EQ(error_of(fs->ls("/nope")), "not found: /nope");

  const Inode root = must(fs->stat("/"));
  EXPECT_EQ(root.ino, 1);
  EXPECT_EQ(root.kind, InodeKind::Dir);
  EXPECT_EQ(root.mode, 040755u);
  // A dangling entry makes stat fail as not found, and readlink reports it as not a symlink, like
  // a file or the root.
  ASSERT_OK(meta_store->add_dentry(1, "ghost", 424242));
  EXPECT_EQ(error_of(fs->stat("/ghost")), "not found: /ghost");

  EXPECT_EQ(must(fs->readlink("/l")), "/d/b");
  EXPECT_EQ(must(fs->readlink("/empty-link")), "");
  EXPECT_EQ(error_of(fs->readlink("/f")), "invalid argument: /f is not a symlink");
  EXPECT_EQ(error_of(fs->readlink("/")), "invalid argument: / is not a symlink");
  EXPECT_EQ(error_of(fs->readlink("/ghost")), "invalid argument: /ghost is not a symlink");
}

// stat must return exactly the stored inode row of the last component, and lookup_inode on the
// resolve_parent split must agree.
TEST_P(FsResolve, StatReadsTheLastEntryWithItsInode) {
  const std::int64_t d = dir(1, "d");
  const std::int64_t e = dir(d, "e");
  const std::int64_t f = file(e, "f");
  ASSERT_OK(meta_store->set_content(f, Hash::of("body"), 4));
  const std::int64_t l = link(e, "l", "/d");
  ASSERT_OK(meta_store->add_dentry(e, "ghost", 424242));

  // Every field as the inode read gives it, at each depth and kind.
  for (const auto& [path, ino] : std::vector<std::pair<std::string, std::int64_t>>{
           {"/d", d}, {"/d/e/", e}, {"//d/e/f", f}, {"/d/e/l", l}}) {
    EXPECT_EQ(must(fs->stat(path)), must(meta_store->get_inode(ino)).value()) << path;
    EXPECT_EQ(must(meta_store->lookup_inode(must(fs->resolve_parent(path)).parent,
                                            must(fs->resolve_parent(path)).name)),
              must(meta_store->get_inode(ino)))
        << path;
  }
  for (const char* path : {"/d/e/ghost", "/d/e/none", "/d/none/f", "/d/e/f/x", "/d/e/l/x"})
    EXPECT_EQ(error_of(fs->stat(path)), fmt("not found: {}", path)) << path;
  EXPECT_EQ(error_of(fs->stat("d/e")), "invalid path: path must be absolute: d/e");
  EXPECT_EQ(must(meta_store->lookup_inode(e, "ghost")), std::nullopt);
  EXPECT_EQ(must(meta_store->lookup_inode(e, "none")), std::nullopt);
}

// Every test runs once per store backend, named by store_name, so all three must give identical
// results and messages.
INSTANTIATE_TEST_SUITE_P(Stores, FsResolve,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
