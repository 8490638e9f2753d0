// Inode, directory-entry, symbolic-link, extended-attribute and usage operations of the store.
#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/clock.h"
#include "sqlite/test_util.h"

namespace vantrel::sqlite {
namespace {

using testing::must;
using testing::RawDb;
using testing::StoreFixture;

// A hash made from its text (the content never matters here).
Hash hash_of(char digit) {
  // Callers pass only hex digits, so from_hex is expected to succeed, and its result is
  // dereferenced without a check.
  return *Hash::from_hex(std::string(64, digit));
}

// Keeps listing order, so the tests can compare listings as plain string vectors.
std::vector<std::string> names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

TEST_F(StoreFixture, CreateAndReadInodes) {
  const std::int64_t before = util::now_secs();
  // A File kind with a directory mode is accepted: mode is not reconciled with kind.
  const std::int64_t a = must(store->create_inode(InodeKind::File, 040755, 7, 8));
  const std::int64_t b = must(store->create_inode(InodeKind::Symlink, 0120777, 0, 0));
  EXPECT_GT(b, a);
  const Inode ia = *must(store->get_inode(a));
  EXPECT_EQ(ia.kind, InodeKind::File);
  EXPECT_EQ(ia.mode, 040755u);  // stored as given
  // A new inode starts with one link, size 0 and no content hash.
  EXPECT_EQ(ia.nlink, 1);
  EXPECT_EQ(ia.size, 0u);
  EXPECT_EQ(ia.content, std::nullopt);
  EXPECT_EQ(ia.uid, 7u);
  EXPECT_EQ(ia.gid, 8u);
  EXPECT_GE(ia.mtime, before);
  // Both timestamps take the same creation time.
  EXPECT_EQ(ia.mtime, ia.ctime);
  EXPECT_EQ(must(store->get_inode(999)), std::nullopt);

  // Numbers are never reused, also after the highest one is deleted.
  ASSERT_OK(store->delete_inode(b));
  EXPECT_GT(must(store->create_inode(InodeKind::Dir, 040755, 0, 0)), b);
}

TEST_F(StoreFixture, GetInodesBatches) {
  // An empty id list returns an empty result without touching the table.
  EXPECT_TRUE(must(store->get_inodes({})).empty());
  std::vector<std::int64_t> inos;
  // The 1001 ids span more than one batch, so the results of every batch must be gathered.
  for (int i = 0; i < 1001; ++i)
    inos.push_back(must(store->create_inode(InodeKind::File, 0100644, 0, 0)));
  auto all = must(store->get_inodes(inos));
  ASSERT_EQ(all.size(), 1001u);
  std::set<std::int64_t> got;
  for (const auto& i : all)
    got.insert(i.ino);
  EXPECT_EQ(got, std::set<std::int64_t>(inos.begin(), inos.end()));

  const std::vector<std::int64_t> some = {inos[0], 123456, inos[0], inos[1]};
  // Of the four ids, the unknown one is skipped and the two copies of inos[0] sit in one batch and
  // yield one row, leaving 2.
  EXPECT_EQ(must(store->get_inodes(some)).size(), 2u);  // unknown skipped, duplicate once
  // A number repeated in two batches is returned once per batch.
  std::vector<std::int64_t> split(inos.begin(), inos.begin() + 500);
  split.push_back(inos[0]);
  // The second copy of inos[0] sits 500 places after the first, so with batches of at most 500 it
  // is fetched again. That gives 500 plus 1, or 501.
  EXPECT_EQ(must(store->get_inodes(split)).size(), 501u);
}

TEST_F(StoreFixture, RowReaderRefusesBadRows) {
  const std::int64_t a = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  const std::string id = std::to_string(a);
  RawDb raw(path);
  struct Case {
    std::string set;
    std::string message;
  };
  // Kind and hash must match exactly; a leading space, a capital letter, an empty hash or
  // upper-case hex are all refused. The last case shows the kind is checked before the hash.
  const Case cases[] = {
      {"kind = 'File'", "metadata store error: unknown inode kind \"File\""},
      {"kind = ' file'", "metadata store error: unknown inode kind \" file\""},
      {"kind = 'file', content_hash = ''", "metadata store error: bad content hash \"\""},
      {"content_hash = '" + std::string(64, 'A') + "'",
       "metadata store error: bad content hash \"" + std::string(64, 'A') + "\""},
      {"kind = 'dir?', content_hash = 'zz'", "metadata store error: unknown inode kind \"dir?\""},
  };
  for (const Case& c : cases) {
    raw.exec("UPDATE inode SET " + c.set + " WHERE ino = " + id);
    auto one = store->get_inode(a);
    ASSERT_FALSE(one.ok()) << c.set;
    EXPECT_EQ(one.error().message(), c.message);
    // The batch read also asks for inode 1. One bad row fails the whole batch with the same
    // message as the single read.
    const std::vector<std::int64_t> both = {1, a};
    EXPECT_EQ(store->get_inodes(both).error().message(), c.message);
    // The row is restored after each case, so every case fails only for its own damage.
    raw.exec("UPDATE inode SET kind = 'file', content_hash = NULL WHERE ino = " + id);
  }
  // A text in an integer column is a fatal backend error, not a silent zero.
  raw.exec("UPDATE inode SET mode = 'rw' WHERE ino = " + id);
  auto typed = store->get_inode(a);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(typed.error().error_class(), ErrorClass::Fatal);
  // Wide values keep their low 32 bits.
  raw.exec("UPDATE inode SET mode = 4294967296 + 33188, uid = 4294967297 WHERE ino = " + id);
  const Inode wide = *must(store->get_inode(a));
  EXPECT_EQ(wide.mode, 0100644u);
  EXPECT_EQ(wide.uid, 1u);
}

TEST_F(StoreFixture, ContentModeOwnerAndLinks) {
  const std::int64_t dir = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
  const Hash h = hash_of('b');
  // Content can be set on a directory; the kind is not checked.
  ASSERT_OK(store->set_content(dir, h, 4));
  Inode i = *must(store->get_inode(dir));
  EXPECT_EQ(i.content, std::optional<Hash>(h));
  EXPECT_EQ(i.size, 4u);
  // Clearing the content with nullopt and size 0 removes the hash.
  ASSERT_OK(store->set_content(dir, std::nullopt, 0));
  EXPECT_EQ(must(store->get_inode(dir))->content, std::nullopt);
  // Sizes beyond the signed range keep their bits.
  ASSERT_OK(store->set_content(dir, h, ~std::uint64_t{0}));
  EXPECT_EQ(must(store->get_inode(dir))->size, ~std::uint64_t{0});

  RawDb raw(path);
  // Pinning both timestamps to 5 shows which of them each later call touches.
  raw.exec("UPDATE inode SET mtime = 5, ctime = 5 WHERE ino = " + std::to_string(dir));
  ASSERT_OK(store->set_mode(dir, 0107600));  // type bits and anything above 12 bits are dropped
  i = *must(store->get_inode(dir));
  // The inode's type bits 040000 are kept and only the low 12 bits, 07600, are taken from 0107600,
  // giving 047600.
  EXPECT_EQ(i.mode, 047600u);
  EXPECT_EQ(i.mtime, 5);
  // set_mode bumps ctime but leaves mtime alone.
  EXPECT_GT(i.ctime, 5);

  raw.exec("UPDATE inode SET ctime = 5, uid = 3, gid = 4 WHERE ino = " + std::to_string(dir));
  // With both ids absent, nothing changes except ctime, which still advances.
  ASSERT_OK(store->set_owner(dir, std::nullopt, std::nullopt));
  i = *must(store->get_inode(dir));
  EXPECT_EQ(std::make_pair(i.uid, i.gid), std::make_pair(3u, 4u));
  EXPECT_GT(i.ctime, 5);
  // Only the gid is given, so the uid stays 3.
  ASSERT_OK(store->set_owner(dir, std::nullopt, 9u));
  i = *must(store->get_inode(dir));
  EXPECT_EQ(std::make_pair(i.uid, i.gid), std::make_pair(3u, 9u));

  raw.exec("UPDATE inode SET ctime = 5 WHERE ino = " + std::to_string(dir));
  ASSERT_OK(store->set_nlink(dir, 3));
  i = *must(store->get_inode(dir));
  EXPECT_EQ(i.nlink, 3);
  // Unlike mode and owner changes, set_nlink leaves ctime untouched.
  EXPECT_EQ(i.ctime, 5);

  // Missing inodes: only set_content reports it.
  ASSERT_OK(store->set_nlink(777, 1));
  ASSERT_OK(store->set_mode(777, 0644));
  ASSERT_OK(store->set_owner(777, 1u, 1u));
  ASSERT_OK(store->delete_inode(777));
  auto gone = store->set_content(777, h, 1);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(gone.error().text(), "inode 777 was removed before its content could be written");
}

TEST_F(StoreFixture, DeleteInodeTakesItsRowsButNotItsEntries) {
  const std::int64_t link = must(store->create_inode(InodeKind::Symlink, 0120777, 0, 0));
  // The entry lives in the root directory, inode 1, so it is not one of the link's own rows.
  ASSERT_OK(store->add_dentry(1, "l", link));
  ASSERT_OK(store->set_symlink(link, "target"));
  const std::uint8_t v[] = {1, 2};
  ASSERT_OK(store->set_xattr(link, "user.a", v));
  ASSERT_OK(store->delete_inode(link));
  EXPECT_EQ(must(store->get_inode(link)), std::nullopt);
  EXPECT_EQ(must(store->get_symlink(link)), std::nullopt);
  EXPECT_TRUE(must(store->list_xattrs(link)).empty());
  // lookup does not check that the target still exists, so the dangling name still resolves.
  EXPECT_EQ(must(store->lookup(1, "l")), std::optional<std::int64_t>(link));
  EXPECT_TRUE(must(store->list_dir(1)).empty());  // the dangling entry drops out of listings
}

TEST_F(StoreFixture, DeleteInodeIsAllOrNothing) {
  const std::int64_t link = must(store->create_inode(InodeKind::Symlink, 0120777, 0, 0));
  ASSERT_OK(store->set_symlink(link, "target"));
  {
    RawDb raw(path);
    // The trigger makes every inode delete abort. The symlink row surviving shows the delete's
    // steps are undone together.
    raw.exec("CREATE TRIGGER keep BEFORE DELETE ON inode BEGIN SELECT RAISE(ABORT, 'no'); END");
  }
  ASSERT_FALSE(store->delete_inode(link).ok());
  EXPECT_EQ(must(store->get_symlink(link)), std::optional<std::string>("target"));
  EXPECT_TRUE(must(store->get_inode(link)).has_value());
}

TEST_F(StoreFixture, DirectoryEntries) {
  std::map<std::string, std::int64_t> ino;
  // Mixing "B" with lower-case names shows byte order in listings: "B" sorts before "a".
  for (const char* n : {"b", "B", "a", "c"}) {
    ino[n] = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
    ASSERT_OK(store->add_dentry(1, n, ino[n]));
  }
  auto dup = store->add_dentry(1, "a", ino["b"]);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind(), ErrorKind::AlreadyExists);
  // The error text is the clashing name.
  EXPECT_EQ(dup.error().text(), "a");
  ASSERT_OK(store->add_dentry(ino["a"], "a", ino["b"]));   // the same name elsewhere
  ASSERT_OK(store->add_dentry(4242, "orphan", ino["c"]));  // parent not checked here

  EXPECT_EQ(must(store->lookup(1, "a")), std::optional<std::int64_t>(ino["a"]));
  // Name lookup is case-sensitive.
  EXPECT_EQ(must(store->lookup(1, "A")), std::nullopt);
  EXPECT_EQ(names(must(store->list_dir(1))), (std::vector<std::string>{"B", "a", "b", "c"}));
  // Each entry carries its child's kind, read from the child's inode.
  EXPECT_EQ(must(store->list_dir(1))[0], (DirEntry{"B", ino["B"], InodeKind::File}));
  EXPECT_TRUE(must(store->list_dir(ino["c"])).empty());
  EXPECT_TRUE(must(store->list_dir(999)).empty());

  struct Page {
    std::optional<std::string_view> after;
    std::uint64_t limit;
    std::vector<std::string> want;
  };
  // after is exclusive and need not be a real name, so "bb" resumes at "c". "" sorts before every
  // name and acts like no cursor. Limit 0 returns nothing, and the largest limit returns
  // everything.
  const Page pages[] = {
      {std::nullopt, 2, {"B", "a"}},
      {"a", 2, {"b", "c"}},
      {"bb", 2, {"c"}},
      {"c", 2, {}},
      {"", 2, {"B", "a"}},
      {std::nullopt, 0, {}},
      {std::nullopt, ~std::uint64_t{0}, {"B", "a", "b", "c"}},
  };
  for (const Page& p : pages) {
    EXPECT_EQ(names(must(store->list_dir_page(1, p.after, p.limit))), p.want)
        << (p.after ? std::string(*p.after) : "<none>") << " " << p.limit;
  }

  // Inode a now has three names in the root: "a", "y" and "x".
  ASSERT_OK(store->add_dentry(1, "y", ino["a"]));
  ASSERT_OK(store->add_dentry(1, "x", ino["a"]));
  // Returns the smallest name. After "a" is removed below, "x" wins, although "y" was added first.
  EXPECT_EQ(must(store->dentry_name(1, ino["a"])), std::optional<std::string>("a"));
  {
    const std::vector<std::int64_t> inos{ino["a"], ino["B"], 424242};
    // There is one pair per entry, so a yields three and 424242 none. No order is promised, so
    // both sides are sorted.
    auto names = must(store->dentry_names(1, inos));
    std::sort(names.begin(), names.end());
    using Named = std::vector<std::pair<std::int64_t, std::string>>;
    Named want{{ino["a"], "a"}, {ino["a"], "x"}, {ino["a"], "y"}, {ino["B"], "B"}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(names, want);
    // Only entries under the given parent are matched.
    EXPECT_TRUE(must(store->dentry_names(ino["c"], inos)).empty());
  }
  ASSERT_OK(store->remove_dentry(1, "a"));
  ASSERT_OK(store->remove_dentry(1, "a"));  // missing: no error
  EXPECT_EQ(must(store->dentry_name(1, ino["a"])), std::optional<std::string>("x"));
  EXPECT_EQ(must(store->parent_of(ino["B"])), std::optional<std::int64_t>(1));
  EXPECT_EQ(must(store->parent_of(1)), std::nullopt);
  // Entries, not distinct inodes, are counted: B, b, c, x and y remain after "a" is removed. The
  // orphan under 4242 belongs to another parent.
  EXPECT_EQ(must(store->child_count(1)), 5u);
  EXPECT_EQ(must(store->child_count(ino["c"])), 0u);
  EXPECT_EQ(must(store->child_count(999)), 0u);

  RawDb raw(path);
  // A bad kind on any child fails the whole listing, and also the page after "b", which reaches
  // "c".
  raw.exec("UPDATE inode SET kind = 'fifo' WHERE ino = " + std::to_string(ino["c"]));
  EXPECT_EQ(store->list_dir(1).error().message(),
            "metadata store error: unknown inode kind \"fifo\"");
  EXPECT_EQ(store->list_dir_page(1, "b", 1).error().message(),
            "metadata store error: unknown inode kind \"fifo\"");
}

TEST_F(StoreFixture, ExtendedAttributesAndLinks) {
  const std::int64_t f = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  const std::uint8_t one[] = {1};
  const std::uint8_t two[] = {0, 2};
  ASSERT_OK(store->set_xattr(f, "user.b", one));
  ASSERT_OK(store->set_xattr(f, "user.B", one));
  ASSERT_OK(store->set_xattr(f, "user.b", two));
  ASSERT_OK(store->set_xattr(f, "user.empty", std::span<const std::uint8_t>()));
  EXPECT_EQ(must(store->list_xattrs(f)),
            (std::vector<std::string>{"user.B", "user.b", "user.empty"}));
  EXPECT_EQ(must(store->get_xattr(f, "user.b")), std::optional<Bytes>(Bytes::copy_of(two)));
  auto empty = must(store->get_xattr(f, "user.empty"));
  ASSERT_TRUE(empty.has_value());  // present and empty, not absent
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(must(store->get_xattr(f, "user.none")), std::nullopt);
  EXPECT_TRUE(must(store->remove_xattr(f, "user.B")));
  EXPECT_FALSE(must(store->remove_xattr(f, "user.B")));
  EXPECT_TRUE(must(store->list_xattrs(999)).empty());
  RawDb raw(path);
  EXPECT_EQ(raw.scalar("SELECT typeof(value) FROM xattr WHERE name = 'user.empty'"), "blob");
  raw.exec("UPDATE xattr SET value = 'text' WHERE name = 'user.b'");
  auto typed = store->get_xattr(f, "user.b");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().error_class(), ErrorClass::Fatal);

  ASSERT_OK(store->set_symlink(f, "first"));
  ASSERT_OK(store->set_symlink(f, "second"));
  EXPECT_EQ(must(store->get_symlink(f)), std::optional<std::string>("second"));
  EXPECT_EQ(must(store->get_symlink(999)), std::nullopt);
}

TEST_F(StoreFixture, UsageCountsEachInodeOnce) {
  // Usage pairs an inode count with a byte total. A fresh workspace holds only its root, with no
  // bytes.
  EXPECT_EQ(must(store->workspace_usage()), (Usage{1, 0}));
  EXPECT_EQ(must(store->subtree_usage(1)), (Usage{1, 0}));
  // An unknown start inode counts nothing.
  EXPECT_EQ(must(store->subtree_usage(999)), (Usage{0, 0}));

  // A deep chain of directories with a file at the bottom, linked twice.
  std::int64_t parent = 1;
  std::vector<std::int64_t> dirs;
  for (int depth = 0; depth < 400; ++depth) {
    const std::int64_t d = must(store->create_inode(InodeKind::Dir, 040755, 0, 0));
    ASSERT_OK(store->add_dentry(parent, "d", d));
    dirs.push_back(d);
    parent = d;
  }
  const std::int64_t file = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(store->set_content(file, hash_of('1'), 10));
  ASSERT_OK(store->add_dentry(parent, "f1", file));
  // Two names for one file still count its inode and its 10 bytes once.
  ASSERT_OK(store->add_dentry(parent, "f2", file));
  EXPECT_EQ(must(store->subtree_usage(file)), (Usage{1, 10}));
  // The bottom directory plus the file.
  EXPECT_EQ(must(store->subtree_usage(parent)), (Usage{2, 10}));
  // 400 directories, the root and the file make 402.
  EXPECT_EQ(must(store->subtree_usage(1)), (Usage{402, 10}));
  EXPECT_EQ(must(store->subtree_usage(1)), must(store->workspace_usage()));

  // A cycle of entries ends the walk (from the middle it reaches the whole ring of 400 directories
  // and the file once each); an entry to a deleted inode counts nothing.
  ASSERT_OK(store->add_dentry(parent, "loop", dirs[0]));
  // From dirs[10] the loop reaches all 400 directories and the file, but never the root, giving
  // 401.
  EXPECT_EQ(must(store->subtree_usage(dirs[10])), (Usage{401, 10}));
  const std::int64_t ghost = must(store->create_inode(InodeKind::File, 0100644, 0, 0));
  ASSERT_OK(store->set_content(ghost, hash_of('2'), 5));
  ASSERT_OK(store->add_dentry(parent, "ghost", ghost));
  ASSERT_OK(store->delete_inode(ghost));
  // The ghost's entry stays, but its deleted inode adds neither a count nor its 5 bytes.
  EXPECT_EQ(must(store->subtree_usage(parent)), (Usage{401, 10}));

  // Other workspaces' inodes do not count in this one.
  auto two = store->with_workspace(must(store->create_workspace("two")).id);
  ASSERT_OK(two->create_inode(InodeKind::File, 0100644, 0, 0));
  EXPECT_EQ(must(store->workspace_usage()), (Usage{402, 10}));
  // The second workspace holds its own root plus the new file.
  EXPECT_EQ(must(two->workspace_usage()), (Usage{2, 0}));
}

}  // namespace
}  // namespace vantrel::sqlite
