// The file API's engine operations: streamed import and export against byte-exact round trips,
// their refusals and what each leaves behind; hard links; extended-attribute limits; path locks.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using namespace engine_testing;

// Turns a result into its error message, or <ok> on success, so refusals compare as whole strings.
std::string error_of(const auto& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

class FileApi : public EngineTest {
 protected:
  // Host files live under the fixture's temporary directory.
  std::string host_path(const std::string& name) const { return (tmp.path() / name).string(); }

  // Writes data raw to a host file, replacing any earlier one, and returns its path.
  std::string put_host(const std::string& name, const Bytes& data) const {
    const std::string path = host_path(name);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    return path;
  }

  // Reads a whole host file back as a string.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  Result<void> import(std::string_view path, const std::string& src) {
    // The host source is opened first. A failure there, such as a missing file, returns before the
    // engine sees the path.
    VANTREL_TRY_ASSIGN(HostFile f, engine::open_import_source(src));
    return engine::write_reader(*fs, path, std::move(f));
  }

  // Exports path to dest the way the Python layer does: the manifest first, then the open.
  Result<std::uint64_t> export_to(std::string_view path, const std::string& dest) {
    // Engine refusals for path happen here, before the destination is opened, so a refused export
    // never touches the host file.
    VANTREL_TRY_ASSIGN(std::optional<Manifest> manifest, fs->open_for_stream(path));
    VANTREL_TRY_ASSIGN(HostFile out, engine::open_export_destination(dest));
    // Returns the number of bytes written to the destination.
    return engine::write_body_to(*fs, std::move(manifest), out);
  }

  // Counts inode rows directly in SQL to show that a refused operation left none behind.
  std::size_t inode_rows() { return raw().rows("SELECT 1 FROM inode").size(); }
};

// ---- Streamed import and export ---------------------------------------------------------------

TEST_P(FileApi, ImportAndExportRoundTripByteExact) {
  // The last size spans three of the export's pieces: each piece's buffer is refilled once the
  // file has its bytes, so the file must hold them all as they were.
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{65537},
                        std::size_t{(1 << 20) + 13}, std::size_t{(17 << 20) + 5}}) {
    // Sizes cover empty, one byte, one past 64 KiB, just past 1 MiB and just past 17 MiB. Each
    // body is compared both by read and through a host export.
    const Bytes body = pattern(n, n + 3);
    const std::string src = put_host("in", body);
    ASSERT_OK(import("/f", src));
    const Inode st = must(fs->stat("/f"));
    EXPECT_EQ(st.size, n);
    // An empty file has no content reference, and every non-empty import records one.
    EXPECT_EQ(st.content.has_value(), n != 0);
    EXPECT_EQ(must(fs->read("/f")), body) << n;
    // The byte count returned by the export must equal the file size.
    EXPECT_EQ(must(export_to("/f", host_path("out"))), n);
    EXPECT_EQ(slurp(host_path("out")), std::string(body.view())) << n;
  }
}

TEST_P(FileApi, ImportReplacesInPlaceAndKeepsTheInode) {
  ASSERT_OK(fs->write("/f", bytes_of("old body")));
  const Inode before = must(fs->stat("/f"));
  // chmod to 0600 is applied before the import, so the mode seen afterwards tells whether the
  // inode was kept.
  ASSERT_OK(fs->vfs_chmod(before.ino, 0600));
  ASSERT_OK(import("/f", put_host("in", bytes_of("new"))));
  const Inode after = must(fs->stat("/f"));
  EXPECT_EQ(after.ino, before.ino);
  // 0100600 is the regular-file type bits plus 0600. The import rewrote the body of the same inode
  // rather than making a new one.
  EXPECT_EQ(after.mode, 0100600u);
  EXPECT_EQ(after.size, 3u);
  EXPECT_EQ(must(fs->read("/f")), bytes_of("new"));
}

TEST_P(FileApi, ImportRefusals) {
  ASSERT_OK(fs->mkdir_p("/dir"));
  ASSERT_OK(fs->write("/file", bytes_of("x")));
  ASSERT_OK(fs->symlink("/file", "/link"));
  const std::string src = put_host("in", bytes_of("body"));
  struct Case {
    const char* path;
    const char* message;
  };
  // The root has no basename, a relative path is refused before any lookup, and a missing parent
  // reports the whole path. A directory or symlink target is refused instead of replaced.
  for (const Case& c : {
           Case{"/", "invalid path: no basename in /"},
           Case{"rel", "invalid path: path must be absolute: rel"},
           Case{"/missing/f", "not found: /missing/f"},
           Case{"/dir", "is a directory: /dir"},
           Case{"/link", "invalid argument: /link is a symlink"},
       }) {
    EXPECT_EQ(error_of(import(c.path, src)), c.message);
  }
  // The parent itself is a file: named by its inode number.
  EXPECT_EQ(error_of(import("/file/x", src)),
            fmt("not a directory: ino {}", must(fs->stat("/file")).ino));
  // One level deeper, the walk reports the whole path as not found rather than naming the file.
  EXPECT_EQ(error_of(import("/file/x/y", src)), "not found: /file/x/y");
  // After all the refusals, the symlink and the file it names are unchanged.
  EXPECT_EQ(must(fs->readlink("/link")), "/file");
  EXPECT_EQ(must(fs->read("/file")), bytes_of("x"));
}

TEST_P(FileApi, ImportSourceMustBeARegularFile) {
  const std::string fifo = host_path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening does not wait for a writer; the import refuses before reading.
  EXPECT_EQ(error_of(import("/f", fifo)), "invalid argument: source of /f is not a regular file");
  // /dev/null is a character device and is refused by the same type check as the FIFO.
  EXPECT_EQ(error_of(import("/f", "/dev/null")),
            "invalid argument: source of /f is not a regular file");
  // A directory opens and fails on its first read.
  EXPECT_EQ(error_of(import("/f", tmp.path().string())),
            "content store error: chunker error: cannot read " + tmp.path().string() +
                ": Is a directory (os error 21)");
  // A missing source fails while opening, so the bare Io message comes back with no engine prefix.
  EXPECT_EQ(error_of(import("/f", host_path("absent"))), "No such file or directory (os error 2)");
  // No refused import left /f behind.
  EXPECT_FALSE(fs->stat("/f").ok());
}

TEST_P(FileApi, ImportChecksTheQuotaOnceTheSizeIsKnown) {
  ASSERT_OK(fs->write("/small", bytes_of("12345")));
  // /small holds 5 bytes under a 10-byte limit. A new 6-byte file would bring the total to 11, so
  // it is refused before any inode row is written.
  ASSERT_OK(meta_store->set_config(engine::kQuotaBytesKey, "10"));
  const std::size_t rows = inode_rows();
  auto over = import("/big", put_host("in", pattern(6)));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(inode_rows(), rows);
  // Replacing counts only the growth; reaching the limit is fine.
  ASSERT_OK(import("/small", put_host("in", pattern(10))));
  // With the inode limit at 2, even an empty new file is refused, because creating it needs an
  // inode whatever its size.
  ASSERT_OK(meta_store->set_config(engine::kQuotaInodesKey, "2"));
  EXPECT_EQ(import("/other", put_host("in", Bytes())).error().kind(), ErrorKind::TooLarge);
}

TEST_P(FileApi, ImportLosingTheCreationRaceReplacesTheWinner) {
  // A second handle on the same stores, with its own ACL cache, acts as another writer.
  const Fs other(meta_store, faulty, clock, std::make_shared<AclCache>(), kRootIno);
  bool raced = false;
  // The first lookup of f creates the file through the other handle but still reports the name as
  // free. The import's checks pass, and its transaction then meets the existing entry.
  hooked->on_lookup = [&](std::int64_t parent, std::string_view name) {
    if (name == "f" && !raced) {
      raced = true;
      // Seen as free, then taken by another writer before this import's transaction.
      must(other.write("/f", bytes_of("winner")));
      return Result<std::optional<std::int64_t>>(std::optional<std::int64_t>());
    }
    return meta_store->lookup(parent, name);
  };
  ASSERT_OK(import("/f", put_host("in", bytes_of("mine"))));
  // The hook is cleared so the reads below use the real lookup.
  hooked->on_lookup = nullptr;
  EXPECT_TRUE(raced);
  // The import replaced the winner instead of failing, leaving a single root entry holding the
  // importer's body.
  EXPECT_EQ(must(fs->read("/f")), bytes_of("mine"));
  EXPECT_EQ(must(fs->ls("/")).size(), 1u);
}

TEST_P(FileApi, ExportRefusesBeforeTouchingTheDestination) {
  ASSERT_OK(fs->mkdir_p("/dir"));
  ASSERT_OK(fs->symlink("/x", "/link"));
  const std::string dest = put_host("dest", bytes_of("keep me"));
  // Each engine refusal comes before the destination is opened. The existing host file keeps its
  // bytes, and a new destination path is never created.
  EXPECT_EQ(error_of(export_to("/missing", dest)), "not found: /missing");
  EXPECT_EQ(error_of(export_to("/dir", dest)), "is a directory: /dir");
  EXPECT_EQ(error_of(export_to("/", dest)), "is a directory: /");
  EXPECT_EQ(error_of(export_to("/link", dest)), "invalid argument: /link is a symlink");
  EXPECT_EQ(slurp(dest), "keep me");
  EXPECT_FALSE(export_to("/missing", host_path("new")).ok());
  EXPECT_FALSE(std::filesystem::exists(host_path("new")));
}

TEST_P(FileApi, ExportRewritesInPlaceAndStopsAtAMissingChunk) {
  const Bytes body = pattern(600'000, 5);
  ASSERT_OK(fs->write("/f", body));
  const std::string dest = put_host("dest", pattern(900'000, 6));
  const std::string alias = host_path("alias");
  // A host hard link to the destination lets the alias show that the export rewrote the same host
  // inode. The inode is truncated from 900,000 bytes to the 600,000-byte body.
  ASSERT_EQ(::link(dest.c_str(), alias.c_str()), 0);
  EXPECT_EQ(must(export_to("/f", dest)), body.size());
  EXPECT_EQ(slurp(alias), std::string(body.view()));  // same inode, truncated first

  // A ContentMissing failure injected on a content Get stops the export partway. The error passes
  // through unchanged, and the destination then holds a strict prefix of the body.
  faulty->fail_nth(Op::Get, 2, VantrelError::ContentMissing("abc"));
  auto broken = export_to("/f", dest);
  EXPECT_EQ(error_of(broken), "content missing for hash abc");
  const std::string partial = slurp(dest);
  EXPECT_LT(partial.size(), body.size());
  EXPECT_EQ(partial, std::string(body.view().substr(0, partial.size())));
}

// ---- Hard links --------------------------------------------------------------------------------

TEST_P(FileApi, LinkAddsANameAndACount) {
  ASSERT_OK(fs->write("/a", bytes_of("shared")));
  ASSERT_OK(fs->mkdir_p("/d"));
  const Inode a = must(fs->stat("/a"));
  const Inode d = must(fs->stat("/d"));
  // vfs_link returns the shared inode with its link count raised to 2 and the ctime it had before
  // linking.
  const Inode linked = must(engine::vfs_link(*fs, a.ino, d.ino, "b"));
  EXPECT_EQ(linked.ino, a.ino);
  EXPECT_EQ(linked.nlink, 2);
  EXPECT_EQ(linked.ctime, a.ctime);
  EXPECT_EQ(must(fs->read("/d/b")), bytes_of("shared"));
  // Removing one name drops the count back to 1, and the other name still reads the body.
  ASSERT_OK(fs->remove("/a"));
  EXPECT_EQ(must(fs->stat("/d/b")).nlink, 1);
}

// A name longer than a commit's tree can record is refused on every road that gives an entry a
// name, with nothing made; one of the longest length is taken and commits. A file an older build
// let through under such a name can still be renamed to a shorter one.
TEST_P(FileApi, NamesNoCommitCanRecordAreRefusedOnEveryRoad) {
  // kMaxNameBytes is the longest name accepted, and one byte more must be refused.
  const std::string longest(engine::kMaxNameBytes, 'n');
  const std::string over(engine::kMaxNameBytes + 1, 'o');
  ASSERT_OK(fs->write("/a", Bytes::copy_of(std::string_view("a"))));
  ASSERT_OK(fs->mkdir_p("/d"));
  ActorInit init;
  init.display_name = "writer";
  const std::int64_t writer = must(fs->create_actor(init));
  // The writer actor gets read and write so that write_as fails on the name rather than on
  // permissions.
  ASSERT_OK(fs->meta->set_acl(writer, "", Perms{Perms::kRead | Perms::kWrite}, 1, std::nullopt));
  const WriteCtx ctx{writer, std::nullopt, std::nullopt};
  const std::int64_t a = must(fs->stat("/a")).ino;
  const std::int64_t d = must(fs->stat("/d")).ino;
  const std::string refusal =
      fmt("too large: name is {} bytes, past the {} a commit's tree can "
          "record",
          over.size(), engine::kMaxNameBytes);
  const std::size_t rows = inode_rows();
  struct Road {
    const char* name;
    std::function<std::string()> call;
  };
  const std::vector<Road> roads = {
      {"write", [&] { return error_of(fs->write("/d/" + over, Bytes())); }},
      {"write_as", [&] { return error_of(fs->write_as(ctx, "/d/" + over, Bytes())); }},
      {"mkdir_p", [&] { return error_of(fs->mkdir_p("/d/x/" + over)); }},
      {"symlink", [&] { return error_of(fs->symlink("a", "/d/" + over)); }},
      {"rename", [&] { return error_of(fs->rename("/a", "/d/" + over)); }},
      {"link", [&] { return error_of(engine::link(*fs, "/a", "/d", over)); }},
      {"vfs_create", [&] { return error_of(fs->vfs_create(d, over, 0644, 0, 0)); }},
      {"vfs_mkdir", [&] { return error_of(fs->vfs_mkdir(d, over)); }},
      {"vfs_symlink", [&] { return error_of(fs->vfs_symlink(d, over, "a")); }},
      {"vfs_rename", [&] { return error_of(fs->vfs_rename(kRootIno, "a", d, over)); }},
      {"vfs_link", [&] { return error_of(engine::vfs_link(*fs, a, d, over)); }},
  };
  // Each road is traced by name, so a failing expectation shows which entry point let the name
  // through.
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    EXPECT_EQ(road.call().substr(0, 200), refusal);
  }
  // Nothing was made on the way ("/d/x" of mkdir_p aside, made before the name it refused).
  EXPECT_EQ(inode_rows(), rows + 1);
  EXPECT_EQ(must(fs->ls("/d")).size(), 1u);
  EXPECT_EQ(must(fs->stat("/a")).ino, a);

  // A name of exactly the limit is created and commits.
  ASSERT_OK(fs->write("/d/" + longest, Bytes::copy_of(std::string_view("x"))));
  must(fs->commit("t", "the longest name"));

  // Stored under an over-long name by an older build: still renamed away, then committed.
  ASSERT_OK(fs->write("/legacy", Bytes::copy_of(std::string_view("l"))));
  const std::int64_t legacy = must(fs->stat("/legacy")).ino;
  // add_dentry and remove_dentry work on the metadata store directly, skipping the name check, so
  // the file ends up under the over-long name.
  ASSERT_OK(fs->meta->add_dentry(d, over, legacy));
  ASSERT_OK(fs->meta->remove_dentry(kRootIno, "legacy"));
  EXPECT_EQ(must(fs->stat("/d/" + over)).ino, legacy);
  // The commit is refused while that name is in the tree and succeeds once the entry is renamed to
  // a short name.
  EXPECT_FALSE(fs->commit("t", "cannot record it").ok());
  ASSERT_OK(fs->rename("/d/" + over, "/d/short"));
  must(fs->commit("t", "renamed"));
}

TEST_P(FileApi, LinkRefusalsChangeNothing) {
  ASSERT_OK(fs->write("/a", bytes_of("x")));
  ASSERT_OK(fs->mkdir_p("/d"));
  const std::int64_t a = must(fs->stat("/a")).ino;
  const std::int64_t d = must(fs->stat("/d")).ino;
  // Directories cannot be hard-linked, and a file given as the new parent is NotADirectory.
  EXPECT_EQ(error_of(engine::vfs_link(*fs, d, kRootIno, "d2")),
            fmt("denied: hard links to directories are not allowed (ino {})", d));
  EXPECT_EQ(error_of(engine::vfs_link(*fs, a, a, "x")), fmt("not a directory: ino {}", a));
  // An existing name, a ".." component and an unknown inode are each refused. The checks below
  // show the link count and root listing unchanged.
  EXPECT_EQ(error_of(engine::vfs_link(*fs, a, kRootIno, "a")), "already exists: a");
  EXPECT_EQ(error_of(engine::vfs_link(*fs, a, kRootIno, "..")),
            "invalid path: invalid path component: \"..\"");
  EXPECT_EQ(error_of(engine::vfs_link(*fs, 9999, kRootIno, "z")), "not found: ino 9999");
  EXPECT_EQ(must(fs->stat("/a")).nlink, 1);
  EXPECT_EQ(must(fs->ls("/")).size(), 2u);
}

TEST_P(FileApi, LinkOfAFileRemovedMeanwhileIsNotFound) {
  ASSERT_OK(fs->write("/a", bytes_of("x")));
  const std::int64_t a = must(fs->stat("/a")).ino;
  // A remover takes the file away between the link's checks and its transaction.
  hooked->on_lookup = [&](std::int64_t parent, std::string_view name) {
    // The hook clears itself first, so the remove's own lookups go to the real store.
    hooked->on_lookup = nullptr;
    EXPECT_TRUE(fs->remove("/a").ok());
    // The link's lookup of b then finds the name free, and its transaction finds the inode already
    // gone.
    return hooked->inner->lookup(parent, name);
  };
  EXPECT_EQ(error_of(engine::vfs_link(*fs, a, kRootIno, "b")), fmt("not found: ino {}", a));
  EXPECT_TRUE(must(fs->ls("/")).empty());
}

// ---- Extended attributes -----------------------------------------------------------------------

TEST_P(FileApi, XattrLimitsAndLifecycle) {
  ASSERT_OK(fs->write("/f", bytes_of("x")));
  const std::int64_t ino = must(fs->stat("/f")).ino;
  // A value of exactly kMaxXattrValue bytes is accepted. The 65537 in the refusal below is that
  // limit plus one.
  const Bytes max = pattern(engine::kMaxXattrValue);
  ASSERT_OK(engine::vfs_setxattr(*fs, ino, "user.b", max));
  ASSERT_OK(engine::vfs_setxattr(*fs, ino, "user.a", Bytes()));
  EXPECT_EQ(must(engine::vfs_getxattr(*fs, ino, "user.b")), max);
  EXPECT_EQ(must(engine::vfs_getxattr(*fs, ino, "user.a")), Bytes());
  // Names are listed in order, user.a before user.b, although they were set the other way round.
  EXPECT_EQ(must(engine::vfs_listxattr(*fs, ino)), (std::vector<std::string>{"user.a", "user.b"}));

  const Bytes over = pattern(engine::kMaxXattrValue + 1);
  EXPECT_EQ(error_of(engine::vfs_setxattr(*fs, ino, "user.b", over)),
            "too large: xattr \"user.b\" is 65537 bytes; the limit is 65536 — extended attributes "
            "live in the metadata store, which never holds large bytes");
  EXPECT_EQ(error_of(engine::vfs_setxattr(*fs, ino, "", bytes_of("v"))),
            "invalid argument: xattr name must not be empty");
  // The refused sets left the earlier value in place.
  EXPECT_EQ(must(engine::vfs_getxattr(*fs, ino, "user.b")), max);

  // removexattr reports whether a value was there: true the first time, false on repeat. A later
  // get gives nullopt rather than an error.
  EXPECT_TRUE(must(engine::vfs_removexattr(*fs, ino, "user.b")));
  EXPECT_FALSE(must(engine::vfs_removexattr(*fs, ino, "user.b")));
  EXPECT_EQ(must(engine::vfs_getxattr(*fs, ino, "user.b")), std::nullopt);

  ASSERT_OK(fs->remove("/f"));
  // Once the file is removed, xattr calls on its number are NotFound, and the empty xattr table
  // shows its attributes went with it.
  EXPECT_EQ(error_of(engine::vfs_getxattr(*fs, ino, "user.a")), fmt("not found: ino {}", ino));
  EXPECT_EQ(error_of(engine::vfs_setxattr(*fs, ino, "user.a", Bytes())),
            fmt("not found: ino {}", ino));
  EXPECT_EQ(raw().rows("SELECT 1 FROM xattr").size(), 0u);
}

// ---- Path locks --------------------------------------------------------------------------------

TEST_P(FileApi, LocksAreExclusiveAndReleasedOnlyByTheirOwner) {
  // The fixed clock makes the recorded lock time predictable.
  clock->set(1'700'000'123);
  // lock returns true only when it takes the lock. A second attempt, by the same owner or another,
  // returns false.
  EXPECT_TRUE(must(engine::lock(*fs, "/b", "alice")));
  EXPECT_FALSE(must(engine::lock(*fs, "/b", "alice")));
  EXPECT_FALSE(must(engine::lock(*fs, "/b", "bob")));
  // An empty owner string is accepted.
  EXPECT_TRUE(must(engine::lock(*fs, "/a", "")));
  // The listing is ordered by path, each entry with its owner and the clock time at locking.
  EXPECT_EQ(must(engine::locks(*fs)),
            (std::vector<LockInfo>{{"/a", "", 1'700'000'123}, {"/b", "alice", 1'700'000'123}}));
  // unlock by a non-owner returns false and keeps the lock. Releasing an already released path
  // also returns false.
  EXPECT_FALSE(must(engine::unlock(*fs, "/b", "bob")));
  EXPECT_TRUE(must(engine::unlock(*fs, "/b", "alice")));
  EXPECT_FALSE(must(engine::unlock(*fs, "/b", "alice")));

  // The empty string, a relative name and a name without a leading slash are all refused as not
  // absolute. The message quotes the path in debug form.
  for (std::string_view bad :
       {std::string_view(""), std::string_view("a"), std::string_view("vantrel:gc-lease")}) {
    EXPECT_EQ(error_of(engine::lock(*fs, bad, "x")),
              fmt("invalid path: lock path must be absolute: {:?}", bad));
  }
  // A NUL inside an otherwise absolute path is refused and shown escaped. The length of 4 keeps
  // the zero byte in the view.
  EXPECT_EQ(error_of(engine::unlock(*fs, std::string_view("/a\0b", 4), "x")),
            "invalid path: lock path contains a NUL byte: \"/a\\0b\"");
  // Only /a remains locked after the refusals.
  EXPECT_EQ(must(engine::locks(*fs)).size(), 1u);
}

// Every FileApi test runs against the local, in-memory and PostgreSQL stores.
INSTANTIATE_TEST_SUITE_P(Stores, FileApi,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

}  // namespace
}  // namespace vantrel
