// Directories, links and remove: mkdir_p over existing directories and files, lost creator races,
// symlink and rmdir refusals, hard-link counting, and removes racing for one name.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "core/log.h"
#include "testing/engine_fixture.h"
#include "testing/staged_lookup.h"

namespace vantrel {
namespace {

using namespace engine_testing;

std::string error_of(const auto& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

class FsTree : public EngineTest {
 protected:
  // A handle on the same stores that bypasses the hooks: the "other writer" of staged races.
  Fs other() const { return Fs(meta_store, faulty, clock, std::make_shared<AclCache>(), root()); }
  std::int64_t root() const { return kRootIno; }

  // Gives the inode at path a second name (parent, name), as a hard link.
  void link(std::string_view path, std::int64_t parent, std::string_view name) {
    const Inode inode = must(fs->stat(path));
    ASSERT_OK(meta_store->add_dentry(parent, name, inode.ino));
    ASSERT_OK(meta_store->set_nlink(inode.ino, inode.nlink + 1));
  }

  std::size_t entry_rows() { return raw().rows("SELECT 1 FROM dentry").size(); }
};

// ---- mkdir_p ----------------------------------------------------------------------------------

TEST_P(FsTree, MkdirPCreatesOnceAndAdoptsAfterwards) {
  EXPECT_EQ(must(fs->mkdir_p("/")), kRootIno);
  const Usage empty = must(fs->usage());
  const std::int64_t b = must(fs->mkdir_p("/a/b"));
  const std::int64_t a = must(fs->resolve("/a"));
  EXPECT_EQ(must(fs->resolve("/a/b")), b);
  for (const char* p : {"/a", "/a/b"}) {
    const Inode st = must(fs->stat(p));
    EXPECT_EQ(st.kind, InodeKind::Dir);
    EXPECT_EQ(st.mode, 040755u);
    EXPECT_EQ(st.nlink, 1);
    EXPECT_EQ(st.uid, 0u);
    EXPECT_EQ(st.gid, 0u);
  }
  EXPECT_EQ(must(fs->usage()).inodes, empty.inodes + 2);
  // Existing directories are adopted without a transaction.
  int begins = 0;
  hooked->after_begin = [&] { ++begins; };
  EXPECT_EQ(must(fs->mkdir_p("/a/b")), b);
  EXPECT_EQ(must(fs->mkdir_p("//a//")), a);
  EXPECT_EQ(begins, 0);
  // Only the missing tail is made, one transaction per directory.
  const std::int64_t d = must(fs->mkdir_p("/a/b/c/d"));
  EXPECT_EQ(begins, 2);
  EXPECT_EQ(must(fs->resolve("/a/b/c/d")), d);
}

TEST_P(FsTree, MkdirPOverAFileInThePath) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  ASSERT_OK(fs->mkdir_p("/a"));
  ASSERT_OK(fs->write("/a/f", bytes_of("y")));
  const Usage before = must(fs->usage());
  EXPECT_EQ(error_of(fs->mkdir_p("/f")), "not a directory: /f");
  EXPECT_EQ(error_of(fs->mkdir_p("/f/x/y")), "not a directory: /f/x/y");
  EXPECT_EQ(error_of(fs->mkdir_p("/a/f")), "not a directory: /a/f");
  EXPECT_EQ(error_of(fs->mkdir_p("/p/../r")), "invalid path: invalid path component: \"..\"");
  EXPECT_EQ(must(fs->stat("/a")).kind, InodeKind::Dir);
  EXPECT_EQ(must(fs->read("/a/f")).view(), "y");
  EXPECT_EQ(must(fs->usage()), before);
}

TEST_P(FsTree, MkdirPKeepsWhatItMadeBeforeAFailure) {
  // /y and /y/z are made; then another writer puts a file at the next component just before it
  // is looked up.
  bool fired = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name == "late" && !fired) {
      fired = true;
      VANTREL_TRY(other().write("/y/z/late", bytes_of("file")));
    }
    return meta_store->lookup(parent, name);
  };
  EXPECT_EQ(error_of(fs->mkdir_p("/y/z/late/w")), "not a directory: /y/z/late/w");
  EXPECT_EQ(must(fs->stat("/y/z")).kind, InodeKind::Dir);
}

TEST_P(FsTree, MkdirPAdoptsTheWinnerOfARace) {
  // The component is missing at the lookup; another writer makes it before the insert.
  std::int64_t winner = 0;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name == "r" && winner == 0) {
      VANTREL_TRY_ASSIGN(winner, other().mkdir_p("/r"));
      return std::optional<std::int64_t>();
    }
    return meta_store->lookup(parent, name);
  };
  const Usage before = must(fs->usage());
  const std::int64_t got = must(fs->mkdir_p("/r/s"));
  EXPECT_EQ(must(fs->resolve("/r")), winner);
  EXPECT_EQ(must(fs->resolve("/r/s")), got);
  // The loser's own inode for /r was rolled back.
  EXPECT_EQ(must(fs->usage()).inodes, before.inodes + 2);

  // The winner's directory is gone again before the loser looks once more: NotFound.
  bool staged = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name != "gone") return meta_store->lookup(parent, name);
    if (!staged) {
      staged = true;
      VANTREL_TRY(other().mkdir_p("/gone"));
      return std::optional<std::int64_t>();
    }
    VANTREL_TRY(other().rmdir("/gone"));
    return std::optional<std::int64_t>();
  };
  EXPECT_EQ(error_of(fs->mkdir_p("/gone/x")), "not found: /gone/x");
}

TEST_P(FsTree, ConcurrentMkdirPAgree) {
  std::vector<std::thread> threads;
  std::vector<std::int64_t> got(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] { got[t] = must(fs->mkdir_p("/c/d/e")); });
  }
  for (auto& t : threads)
    t.join();
  for (std::int64_t g : got)
    EXPECT_EQ(g, got[0]);
  EXPECT_EQ(must(fs->ls("/c")).size(), 1u);
  EXPECT_EQ(must(fs->ls("/c/d")).size(), 1u);
}

// ---- symlink and rmdir ------------------------------------------------------------------------

TEST_P(FsTree, SymlinkStoresTheTargetAsGiven) {
  const std::int64_t l = must(fs->symlink("../x", "/l"));
  EXPECT_EQ(must(fs->resolve("/l")), l);
  EXPECT_EQ(must(fs->readlink("/l")), "../x");
  const Inode st = must(fs->stat("/l"));
  EXPECT_EQ(st.kind, InodeKind::Symlink);
  EXPECT_EQ(st.mode, 0120777u);
  EXPECT_EQ(st.size, 0u);
  ASSERT_OK(fs->symlink("", "/empty"));
  EXPECT_EQ(must(fs->readlink("/empty")), "");
}

template <class T>
Result<void> without_value(Result<T> r) {
  if (!r.ok()) return std::move(r).error();
  return {};
}

// A NUL byte cannot be kept by every store (PostgreSQL text refuses it), so no road takes one.
TEST_P(FsTree, SymlinkTargetsWithANulByteAreRefusedOnEveryRoad) {
  const std::string nul("a\0b", 3);
  const std::int64_t kept = must(fs->symlink("t", "/kept"));
  const Usage before = must(fs->usage());
  const std::string want = "invalid argument: symlink target must not contain a NUL byte";
  struct Road {
    const char* name;
    std::function<Result<void>()> call;
  };
  const std::vector<Road> roads = {
      {"symlink", [&]() -> Result<void> { return without_value(fs->symlink(nul, "/l")); }},
      {"vfs_symlink",
       [&]() -> Result<void> { return without_value(fs->vfs_symlink(fs->root, "l", nul)); }},
      {"store", [&] { return meta_store->set_symlink(kept, nul); }},
      {"transaction",
       [&]() -> Result<void> {
         VANTREL_TRY_ASSIGN(std::unique_ptr<MetaTxn> txn, meta_store->begin());
         return txn->set_symlink(kept, nul);
       }},
  };
  for (const Road& r : roads) {
    const auto got = r.call();
    ASSERT_FALSE(got.ok()) << r.name;
    EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument) << r.name;
    EXPECT_EQ(got.error().message(), want) << r.name;
  }
  EXPECT_EQ(error_of(fs->stat("/l")), "not found: /l");
  EXPECT_EQ(must(fs->readlink("/kept")), "t");
  EXPECT_EQ(must(fs->usage()), before);
}

TEST_P(FsTree, SymlinkRefusals) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->symlink("t", "/l"));
  const Usage before = must(fs->usage());
  for (const char* p : {"/f", "/d", "/l"}) {
    EXPECT_EQ(error_of(fs->symlink("other", p)), fmt("already exists: {}", p));
  }
  EXPECT_EQ(must(fs->readlink("/l")), "t");
  EXPECT_EQ(error_of(fs->symlink("t", "/")), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->symlink("t", "/missing/l")), "not found: /missing/l");
  EXPECT_EQ(error_of(fs->symlink("t", "/f/l")),
            fmt("not a directory: ino {}", must(fs->resolve("/f"))));
  // A name taken between the look-up and the insert is reported by its name alone.
  bool fired = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name == "race" && !fired) {
      fired = true;
      VANTREL_TRY(other().symlink("theirs", "/race"));
      return std::optional<std::int64_t>();
    }
    return meta_store->lookup(parent, name);
  };
  EXPECT_EQ(error_of(fs->symlink("mine", "/race")), "already exists: race");
  EXPECT_EQ(must(fs->readlink("/race")), "theirs");
  EXPECT_EQ(must(fs->usage()).inodes, before.inodes + 1);
}

TEST_P(FsTree, Rmdir) {
  ASSERT_OK(fs->mkdir_p("/d/sub"));
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  EXPECT_EQ(error_of(fs->rmdir("/")), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->rmdir("/f")), "not a directory: /f");
  EXPECT_EQ(error_of(fs->rmdir("/d")), "directory not empty: /d");
  EXPECT_EQ(error_of(fs->rmdir("/nope")), "not found: /nope");
  const std::int64_t sub = must(fs->resolve("/d/sub"));
  ASSERT_OK(meta_store->set_xattr(sub, "user.k", std::vector<std::uint8_t>{1}));
  ASSERT_OK(fs->rmdir("/d/sub"));
  EXPECT_EQ(error_of(fs->stat("/d/sub")), "not found: /d/sub");
  EXPECT_EQ(must(meta_store->get_inode(sub)), std::nullopt);
  EXPECT_TRUE(raw().rows(fmt("SELECT 1 FROM xattr WHERE ino = {}", sub)).empty());
  ASSERT_OK(fs->rmdir("/d"));
  EXPECT_EQ(must(fs->read("/f")).view(), "x");
}

// A parent replaced between rmdir's look-ups (removed and made again, as a checkout does): the
// path is looked up again and the directory it names now goes, as remove does it.
TEST_P(FsTree, RmdirLooksAReplacedParentUpAgain) {
  ASSERT_OK(fs->mkdir_p("/p/q"));
  const std::int64_t first = must(fs->resolve("/p"));
  bool staged = false;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (name == "q" && !staged) {
      staged = true;
      VANTREL_TRY(other().rmdir("/p/q"));
      VANTREL_TRY(other().rmdir("/p"));
      VANTREL_TRY(other().mkdir_p("/p/q"));
    }
    return meta_store->lookup(parent, name);
  };
  ASSERT_OK(fs->rmdir("/p/q"));
  hooked->on_lookup = nullptr;
  EXPECT_TRUE(staged);
  EXPECT_NE(must(fs->resolve("/p")), first);
  EXPECT_TRUE(must(fs->ls("/p")).empty());
}

// ---- remove -----------------------------------------------------------------------------------

TEST_P(FsTree, RemoveFileKeepsItsContentObjects) {
  const Bytes body = pattern(300000);
  ASSERT_OK(fs->write("/f", body));
  const Inode st = must(fs->stat("/f"));
  ASSERT_OK(meta_store->set_xattr(st.ino, "user.a", std::vector<std::uint8_t>{7}));
  {
    RawSql db = raw();
    db.exec("UPDATE inode SET mtime = 5, ctime = 5 WHERE ino = 1");
  }
  ASSERT_OK(fs->remove("/f"));
  EXPECT_EQ(error_of(fs->stat("/f")), "not found: /f");
  EXPECT_EQ(must(meta_store->get_inode(st.ino)), std::nullopt);
  EXPECT_TRUE(raw().rows(fmt("SELECT 1 FROM xattr WHERE ino = {}", st.ino)).empty());
  EXPECT_EQ(must(fs->content_bytes(*st.content)), body);
  // The directory that lost the entry is stamped (clients cache listings by its times).
  const Inode root_dir = must(meta_store->get_inode(kRootIno)).value();
  EXPECT_GT(root_dir.mtime, 5);
  EXPECT_EQ(root_dir.ctime, root_dir.mtime);
}

TEST_P(FsTree, RemoveCountsHardLinks) {
  ASSERT_OK(fs->write("/a", bytes_of("shared")));
  link("/a", kRootIno, "b");
  const std::int64_t ino = must(fs->resolve("/a"));
  {
    RawSql db = raw();
    db.exec(fmt("UPDATE inode SET mtime = 5, ctime = 6 WHERE ino = {}", ino));
  }
  ASSERT_OK(fs->remove("/a"));
  const Inode left = must(fs->stat("/b"));
  EXPECT_EQ(left.ino, ino);
  EXPECT_EQ(left.nlink, 1);
  EXPECT_EQ(left.mtime, 5);
  EXPECT_EQ(left.ctime, 6);
  EXPECT_EQ(must(fs->read("/b")).view(), "shared");
  ASSERT_OK(fs->remove("/b"));
  EXPECT_EQ(must(meta_store->get_inode(ino)), std::nullopt);
}

TEST_P(FsTree, RemoveLinksDirectoriesAndRefusals) {
  ASSERT_OK(fs->mkdir_p("/d/full"));
  ASSERT_OK(fs->mkdir_p("/e"));
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  const std::int64_t l = must(fs->symlink("/d", "/l"));
  ASSERT_OK(fs->remove("/l"));
  EXPECT_EQ(must(meta_store->get_symlink(l)), std::nullopt);
  EXPECT_EQ(must(fs->stat("/d")).kind, InodeKind::Dir);
  ASSERT_OK(fs->remove("/e"));
  EXPECT_EQ(error_of(fs->stat("/e")), "not found: /e");

  const Usage before = must(fs->usage());
  EXPECT_EQ(error_of(fs->remove("/d")), "directory not empty: /d");
  EXPECT_EQ(error_of(fs->remove("/")), "invalid path: no basename in /");
  EXPECT_EQ(error_of(fs->remove("/missing")), "not found: /missing");
  EXPECT_EQ(error_of(fs->remove("/missing/x")), "not found: /missing/x");
  EXPECT_EQ(error_of(fs->remove("/f/x")), "not found: /f/x");
  EXPECT_EQ(error_of(fs->remove("f")), "invalid path: path must be absolute: f");
  EXPECT_EQ(must(fs->usage()), before);
}

TEST_P(FsTree, RemoveRetriesATransientErrorFromTheStart) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  log::ScopedCapture logs;
  int calls = 0;
  hooked->on_lookup = [&](std::int64_t parent,
                          std::string_view name) -> Result<std::optional<std::int64_t>> {
    if (calls++ == 0) {
      // The removal's look-up fails transiently, and meanwhile another writer removes the name.
      VANTREL_TRY(other().remove("/f"));
      return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata, "busy");
    }
    return meta_store->lookup(parent, name);
  };
  EXPECT_EQ(error_of(fs->remove("/f")), "not found: /f");
  ASSERT_EQ(logs.events().size(), 1u);
  EXPECT_EQ(logs.events()[0].field("op")->text(), "remove");
}

TEST_P(FsTree, TwoRemovesOfOneNameLowerTheCountOnce) {
  // /a and /b name one inode. The first remover reads /a, then the second removes /a completely
  // before the first one's transaction: the first must not take the count of /b's inode to 0.
  ASSERT_OK(fs->write("/a", bytes_of("kept")));
  link("/a", kRootIno, "b");
  race_after_lookup_of(*hooked, "a", [&] { return other().remove("/a"); });
  EXPECT_EQ(error_of(fs->remove("/a")), "not found: /a");
  const Inode b = must(fs->stat("/b"));
  EXPECT_EQ(b.nlink, 1);
  EXPECT_EQ(must(fs->read("/b")).view(), "kept");
}

TEST_P(FsTree, RacingRemovesOfHardLinksKeepTheInode) {
  // Real threads: for each file, several threads remove the same one of its two names at once.
  // Exactly one succeeds, and the other name always still reads.
  constexpr int kFiles = 20;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_OK(fs->write(fmt("/a{}", i), bytes_of(fmt("body {}", i))));
    link(fmt("/a{}", i), kRootIno, fmt("b{}", i));
  }
  std::atomic<int> removed{0};
  std::atomic<int> not_found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFiles; ++i) {
        Result<void> r = fs->remove(fmt("/a{}", i));
        if (r.ok()) {
          ++removed;
        } else if (r.error().kind() == ErrorKind::NotFound) {
          ++not_found;
        } else {
          ADD_FAILURE() << r.error().message();
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(removed.load(), kFiles);
  EXPECT_EQ(not_found.load(), 3 * kFiles);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(must(fs->read(fmt("/b{}", i))).view(), fmt("body {}", i));
    EXPECT_EQ(must(fs->stat(fmt("/b{}", i))).nlink, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, FsTree, ::testing::Values(StoreKind::Local, StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
