// Rename by path and by directory and name: moves, the replace rules, the cycle refusal and the
// ancestry limit, and a source that changes before the move's transaction.
#include <gtest/gtest.h>

#include "testing/engine_fixture.h"
#include "testing/staged_lookup.h"

namespace vantrel {
namespace {

using namespace engine_testing;

std::string error_of(const auto& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

class FsRename : public EngineTest {
 protected:
  Fs other() const { return Fs(meta_store, faulty, clock, std::make_shared<AclCache>(), kRootIno); }

  void link(std::string_view path, std::int64_t parent, std::string_view name) {
    const Inode inode = must(fs->stat(path));
    ASSERT_OK(meta_store->add_dentry(parent, name, inode.ino));
    ASSERT_OK(meta_store->set_nlink(inode.ino, inode.nlink + 1));
  }

  std::size_t names_of(std::int64_t ino) {
    return raw().rows(fmt("SELECT 1 FROM dentry WHERE ino = {}", ino)).size();
  }

  // A chain of `depth` directories below the root, made in one transaction; the deepest one's
  // inode and its path.
  std::pair<std::int64_t, std::string> chain(int depth) {
    auto txn = must(meta_store->begin());
    std::int64_t current = kRootIno;
    std::string path;
    for (int i = 0; i < depth; ++i) {
      const std::int64_t d = must(txn->create_inode(InodeKind::Dir, kDirMode, 0, 0));
      EXPECT_TRUE(txn->add_dentry(current, i == 0 ? "deep" : "d", d).ok());
      path += i == 0 ? "/deep" : "/d";
      current = d;
    }
    EXPECT_TRUE(txn->commit().ok());
    return {current, path};
  }
};

TEST_P(FsRename, MovesOneEntryAndKeepsTheInodeAsItWas) {
  ASSERT_OK(fs->mkdir_p("/a"));
  ASSERT_OK(fs->mkdir_p("/b"));
  ASSERT_OK(fs->write("/a/x", bytes_of("body")));
  const std::int64_t ino = must(fs->resolve("/a/x"));
  {
    RawSql db = raw();
    db.exec(fmt("UPDATE inode SET mtime = 5, ctime = 6 WHERE ino = {}", ino));
    db.exec("UPDATE inode SET mtime = 7, ctime = 7 WHERE kind = 'dir'");
  }
  const Inode before = must(fs->stat("/a/x"));
  ASSERT_OK(fs->rename("/a/x", "/a/y"));
  ASSERT_OK(fs->rename("/a/y", "/b/x"));
  EXPECT_EQ(must(fs->stat("/b/x")), before);
  EXPECT_EQ(names_of(ino), 1u);
  EXPECT_EQ(error_of(fs->stat("/a/x")), "not found: /a/x");
  EXPECT_EQ(must(fs->read("/b/x")).view(), "body");
  // Both directories are stamped; the moved inode is not.
  for (const char* d : {"/a", "/b"}) {
    EXPECT_GT(must(fs->stat(d)).mtime, 7) << d;
    EXPECT_GT(must(fs->stat(d)).ctime, 7) << d;
  }
}

TEST_P(FsRename, ADirectoryTakesItsSubtree) {
  ASSERT_OK(fs->mkdir_p("/d/e/f"));
  ASSERT_OK(fs->write("/d/e/f/g", bytes_of("deep")));
  ASSERT_OK(fs->mkdir_p("/z"));
  ASSERT_OK(fs->rename("/d", "/z/moved"));
  EXPECT_EQ(must(fs->read("/z/moved/e/f/g")).view(), "deep");
  EXPECT_EQ(error_of(fs->stat("/d/e")), "not found: /d/e");
}

TEST_P(FsRename, OntoItselfChangesNothing) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->write("/p", bytes_of("p")));
  link("/p", kRootIno, "q");
  int begins = 0;
  hooked->after_begin = [&] { ++begins; };
  ASSERT_OK(fs->rename("/d", "/d"));
  ASSERT_OK(fs->rename("/p", "/q"));
  ASSERT_OK(fs->rename("/p", "//p"));
  EXPECT_EQ(begins, 0);
  EXPECT_EQ(must(fs->resolve("/p")), must(fs->resolve("/q")));
  EXPECT_EQ(must(fs->stat("/q")).nlink, 2);
}

TEST_P(FsRename, RefusesToMoveADirectoryInsideItself) {
  ASSERT_OK(fs->mkdir_p("/d/e"));
  for (const char* to : {"/d/x", "/d/e/x"}) {
    EXPECT_EQ(error_of(fs->rename("/d", to)),
              "invalid argument: cannot move a directory inside itself")
        << to;
  }
  const std::int64_t d = must(fs->resolve("/d"));
  const std::int64_t e = must(fs->resolve("/d/e"));
  EXPECT_EQ(error_of(fs->vfs_rename(kRootIno, "d", d, "x")),
            "invalid argument: cannot move a directory inside itself");
  EXPECT_EQ(error_of(fs->vfs_rename(kRootIno, "d", e, "x")),
            "invalid argument: cannot move a directory inside itself");
  EXPECT_EQ(must(fs->resolve("/d/e")), e);
}

// The replace rules, one row per (source, destination) pair of kinds.
TEST_P(FsRename, ReplaceRules) {
  struct Case {
    const char* source;  // "file", "link", "dir"
    const char* dest;    // "file", "linked" (a file with a second name), "link", "empty", "full"
    const char* error;   // empty: replaced
  };
  const Case cases[] = {
      {"file", "file", ""},
      {"file", "linked", ""},
      {"file", "link", ""},
      {"link", "file", ""},
      {"dir", "empty", ""},
      {"file", "empty", "is a directory: /dst"},
      {"link", "empty", "is a directory: /dst"},
      {"dir", "file", "not a directory: /dst"},
      {"dir", "link", "not a directory: /dst"},
      {"dir", "full", "directory not empty: /dst"},
      {"file", "full", "is a directory: /dst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt("{} onto {}", c.source, c.dest));
    ASSERT_OK(fs->mkdir_p("/w"));
    const std::string s = c.source;
    if (s == "file") ASSERT_OK(fs->write("/src", bytes_of("source")));
    if (s == "link") ASSERT_OK(fs->symlink("t", "/src"));
    if (s == "dir") ASSERT_OK(fs->mkdir_p("/src/child"));
    const std::string d = c.dest;
    if (d == "file" || d == "linked") ASSERT_OK(fs->write("/dst", bytes_of("dest")));
    if (d == "linked") link("/dst", must(fs->resolve("/w")), "other");
    if (d == "link") ASSERT_OK(fs->symlink("u", "/dst"));
    if (d == "empty") ASSERT_OK(fs->mkdir_p("/dst"));
    if (d == "full") ASSERT_OK(fs->mkdir_p("/dst/child"));
    const std::int64_t moved = must(fs->resolve("/src"));
    const std::int64_t replaced = must(fs->resolve("/dst"));
    const Usage before = must(fs->usage());

    const Result<void> r = fs->rename("/src", "/dst");
    if (*c.error != '\0') {
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(must(fs->resolve("/src")), moved);
      EXPECT_EQ(must(fs->resolve("/dst")), replaced);
      EXPECT_EQ(must(fs->usage()), before);
      // The inode-addressed form follows the same rules and names the names.
      const Result<void> v = fs->vfs_rename(kRootIno, "src", kRootIno, "dst");
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().kind(), r.error().kind());
      std::string by_name = c.error;
      by_name.replace(by_name.find("/dst"), 4, "dst");
      EXPECT_EQ(v.error().message(), by_name);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(must(fs->resolve("/dst")), moved);
      EXPECT_EQ(error_of(fs->stat("/src")), "not found: /src");
      if (d == "linked") {
        const Inode kept = must(fs->stat("/w/other"));
        EXPECT_EQ(kept.ino, replaced);
        EXPECT_EQ(kept.nlink, 1);
        EXPECT_EQ(must(fs->read("/w/other")).view(), "dest");
      } else {
        EXPECT_EQ(must(meta_store->get_inode(replaced)), std::nullopt);
        EXPECT_EQ(must(meta_store->get_symlink(replaced)), std::nullopt);
      }
    }
    ASSERT_OK(meta_store->truncate_tree());
  }
}

TEST_P(FsRename, OntoItsOwnParent) {
  ASSERT_OK(fs->mkdir_p("/a/b"));
  EXPECT_EQ(error_of(fs->rename("/a/b", "/a")), "directory not empty: /a");
  ASSERT_OK(fs->mkdir_p("/c"));
  ASSERT_OK(fs->write("/c/f", Bytes()));
  EXPECT_EQ(error_of(fs->rename("/c/f", "/c")), "is a directory: /c");
}

TEST_P(FsRename, PathRefusals) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  ASSERT_OK(fs->mkdir_p("/d"));
  const std::int64_t f = must(fs->resolve("/f"));
  EXPECT_EQ(error_of(fs->rename("/f", "/f/x")), fmt("not a directory: ino {}", f));
  EXPECT_EQ(error_of(fs->rename("/f", "/missing/x")), "not found: /missing/x");
  EXPECT_EQ(error_of(fs->rename("/missing", "bad")), "not found: /missing");
  EXPECT_EQ(error_of(fs->rename("/missing/x", "/d/x")), "not found: /missing/x");
  EXPECT_EQ(error_of(fs->rename("/", "/d/x")), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->rename("/d", "/")), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->vfs_rename(kRootIno, "f", kRootIno, "a/b")),
            "invalid path: invalid path component: \"a/b\"");
  EXPECT_EQ(error_of(fs->vfs_rename(kRootIno, "nope", kRootIno, "x")), "not found: nope");
  EXPECT_EQ(error_of(fs->vfs_rename(kRootIno, "d", f, "x")), fmt("not a directory: ino {}", f));
  EXPECT_EQ(must(fs->read("/f")).view(), "x");
}

TEST_P(FsRename, AncestryLimitAndCycles) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  // A destination parent 4095 levels below the root is accepted; 4096 levels is not.
  const auto [deep, path] = chain(4096);
  const std::string above = path.substr(0, path.size() - 2);
  ASSERT_OK(fs->rename("/f", above + "/f"));
  EXPECT_EQ(must(fs->read(above + "/f")).view(), "x");
  EXPECT_EQ(
      error_of(fs->rename(above + "/f", path + "/f")),
      fmt("corrupt object: directory ancestry from inode {} exceeds 4096 levels (cycle?)", deep));
  EXPECT_EQ(must(fs->read(above + "/f")).view(), "x");

  // Two directories that hold each other and nothing else: the walk never reaches the root.
  const std::int64_t x = must(meta_store->create_inode(InodeKind::Dir, kDirMode, 0, 0));
  const std::int64_t y = must(meta_store->create_inode(InodeKind::Dir, kDirMode, 0, 0));
  ASSERT_OK(meta_store->add_dentry(x, "y", y));
  ASSERT_OK(meta_store->add_dentry(y, "x", x));
  ASSERT_OK(fs->write("/g", bytes_of("g")));
  EXPECT_EQ(
      error_of(fs->vfs_rename(kRootIno, "g", x, "g")),
      fmt("corrupt object: directory ancestry from inode {} exceeds 4096 levels (cycle?)", x));
  EXPECT_EQ(must(fs->read("/g")).view(), "g");
}

TEST_P(FsRename, ASourceThatChangedBeforeTheTransactionIsReadAgain) {
  ASSERT_OK(fs->write("/s", bytes_of("first")));
  ASSERT_OK(fs->mkdir_p("/d"));
  // Between the move's read of /s and its transaction, another writer replaces /s with a new file.
  race_after_lookup_of(*hooked, "t", [&]() -> Result<void> {
    VANTREL_TRY(other().remove("/s"));
    return other().write("/s", bytes_of("second"));
  });
  ASSERT_OK(fs->rename("/s", "/d/t"));
  // The second file moved; nothing was lost or left half moved.
  EXPECT_EQ(must(fs->read("/d/t")).view(), "second");
  EXPECT_EQ(error_of(fs->stat("/s")), "not found: /s");
  EXPECT_EQ(must(fs->ls("/")).size(), 1u);

  // The source vanishes instead: NotFound on the second reading.
  ASSERT_OK(fs->write("/s", bytes_of("third")));
  race_after_lookup_of(*hooked, "u", [&] { return other().remove("/s"); });
  EXPECT_EQ(error_of(fs->rename("/s", "/d/u")), "not found: /s");
  EXPECT_EQ(error_of(fs->stat("/d/u")), "not found: /d/u");
}

// A destination that another writer removes and makes again between the move's look-up and its
// transaction is replaced, as a rename after the other writer would replace it; of the kinds a
// serial rename refuses, the refusal names the destination.
TEST_P(FsRename, ADestinationMadeAgainBeforeTheTransactionIsReplaced) {
  struct Case {
    const char* source;  // "file", "dir"
    const char* remade;  // what the other writer makes at the destination: "file", "dir"
    const char* error;   // empty: replaced
  };
  const Case cases[] = {
      {"file", "file", ""},
      {"dir", "dir", ""},
      {"file", "dir", "is a directory: /x/t"},
      {"dir", "file", "not a directory: /x/t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt("{} onto a remade {}", c.source, c.remade));
    ASSERT_OK(fs->mkdir_p("/x"));
    const bool dir = std::string_view(c.source) == "dir";
    const bool remade_dir = std::string_view(c.remade) == "dir";
    if (dir) {
      ASSERT_OK(fs->mkdir_p("/x/s/child"));
    } else {
      ASSERT_OK(fs->write("/x/s", bytes_of("source")));
    }
    const std::int64_t moved = must(fs->resolve("/x/s"));
    auto make_t = [&](const Fs& by) -> Result<void> {
      if (!remade_dir) return by.write("/x/t", bytes_of("t"));
      VANTREL_TRY(by.mkdir_p("/x/t"));
      return {};
    };
    // The move's look-up of t finds nothing: the other writer removed it; before the move's
    // transaction begins it makes t again.
    bool staged = false;
    auto arm = [&] {
      staged = false;
      hooked->on_lookup = [&](std::int64_t parent,
                              std::string_view name) -> Result<std::optional<std::int64_t>> {
        if (name != "t" || staged) return meta_store->lookup(parent, name);
        staged = true;
        VANTREL_TRY(other().remove("/x/t"));
        Result<std::optional<std::int64_t>> seen = meta_store->lookup(parent, name);
        VANTREL_TRY(make_t(other()));
        return seen;
      };
    };
    ASSERT_OK(make_t(*fs));
    arm();
    const Result<void> r = fs->rename("/x/s", "/x/t");
    hooked->on_lookup = nullptr;
    EXPECT_TRUE(staged);
    if (*c.error != '\0') {
      EXPECT_EQ(error_of(r), c.error);
      EXPECT_EQ(must(fs->resolve("/x/s")), moved);
    } else {
      ASSERT_OK(r);
      EXPECT_EQ(must(fs->resolve("/x/t")), moved);
      EXPECT_EQ(error_of(fs->stat("/x/s")), "not found: /x/s");
      EXPECT_EQ(must(fs->ls("/x")).size(), 1u);
      // The inode-addressed form (the NFS server's) goes the same way.
      const std::int64_t x = must(fs->resolve("/x"));
      ASSERT_OK(fs->rename("/x/t", "/x/s"));
      ASSERT_OK(make_t(*fs));
      arm();
      ASSERT_OK(fs->vfs_rename(x, "s", x, "t"));
      hooked->on_lookup = nullptr;
      EXPECT_TRUE(staged);
      EXPECT_EQ(must(fs->resolve("/x/t")), moved);
    }
    ASSERT_OK(meta_store->truncate_tree());
  }
}

TEST_P(FsRename, CrossedDirectoryMovesCannotDetachBothFromTheTree) {
  // mv /a /b/a and mv /b /a/b race: each passes its own cycle check before the other commits.
  // Committing both would leave a and b holding each other, unreachable from the root.
  const std::int64_t a = must(fs->mkdir_p("/a"));
  const std::int64_t b = must(fs->mkdir_p("/b"));
  bool staged = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (parent == b && name == "a" && !staged) {
      staged = true;
      VANTREL_TRY(other().rename("/b", "/a/b"));
    }
    return meta_store->lookup(parent, name);
  };
  EXPECT_EQ(error_of(fs->rename("/a", "/b/a")),
            "invalid argument: cannot move a directory inside itself");
  EXPECT_TRUE(staged);
  EXPECT_EQ(must(fs->stat("/a/b")).ino, b);
  EXPECT_EQ(must(fs->stat("/a")).ino, a);
  EXPECT_EQ(names_of(a), 1u);
  EXPECT_EQ(names_of(b), 1u);
}

INSTANTIATE_TEST_SUITE_P(Stores, FsRename, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
