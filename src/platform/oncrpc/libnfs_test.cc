// The server driven by a real NFSv3 client (libnfs), against the in-memory filesystem. The URL
// options nfsport and mountport point the client at our port, so no system port mapper is used.
#include <fcntl.h>
#include <nfsc/libnfs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/oncrpc/memory_fs.h"
#include "platform/oncrpc/server.h"

// libnfs 4.0 leaks a small block of each MOUNT reply it decodes; the leak checker of sanitizer
// builds is told so. (Only the leak checker calls this hook.)
extern "C" const char* __lsan_default_suppressions() {
  // The pattern matches any leak with a frame in libnfs.so, not only the MOUNT reply block.
  return "leak:libnfs.so\n";
}

namespace vantrel::oncrpc {
namespace {

// Counts the directory pages the server asks for.
class CountingFs : public MemoryFs {
 public:
  // Counts the call, then answers exactly as MemoryFs does, so listings are unchanged.
  NfsResult<ReadDirResult> readdir(FileId dir, FileId cookie, size_t max_entries) override {
    ++pages;
    return MemoryFs::readdir(dir, cookie, max_entries);
  }
  // Atomic because it is incremented inside the server's handling of calls and read and reset from
  // the test body.
  std::atomic<int> pages{0};
};

class LibnfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_ = std::make_shared<CountingFs>();
    // Port 0 on loopback has the system pick a free port; mount() reads it back from server_.
    const Status st = Server::start("127.0.0.1:0", fs_, &server_);
    ASSERT_TRUE(st.is_ok()) << st.message();
    // Each test starts with this root mount, which TearDown destroys.
    nfs_ = mount("/");
    ASSERT_NE(nfs_, nullptr);
  }
  void TearDown() override {
    if (nfs_ != nullptr) nfs_destroy_context(nfs_);
  }

  // Points both NFS and MOUNT at the server's one port and disables reconnection, so a dropped
  // connection fails instead of being retried. EXPECT is used because gtest's ASSERT macros only
  // compile in functions returning void. On failure the context is destroyed and null returned.
  nfs_context* mount(const std::string& path) {
    nfs_context* nfs = nfs_init_context();
    const std::string port = std::to_string(server_->port());
    const std::string url =
        "nfs://127.0.0.1" + path + "?nfsport=" + port + "&mountport=" + port + "&autoreconnect=0";
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    EXPECT_NE(u, nullptr) << nfs_get_error(nfs);
    const int rc = u == nullptr ? -1 : nfs_mount(nfs, u->server, u->path);
    EXPECT_EQ(rc, 0) << nfs_get_error(nfs);
    if (u != nullptr) nfs_destroy_url(u);
    if (rc != 0) {
      nfs_destroy_context(nfs);
      return nullptr;
    }
    return nfs;
  }

  // Reads 100 bytes more than expected, so a file longer than size shows up as a mismatch rather
  // than being cut to fit. A failed open gives an empty vector.
  std::vector<uint8_t> read_file(const char* path, size_t size) {
    nfsfh* fh = nullptr;
    EXPECT_EQ(nfs_open(nfs_, path, O_RDONLY, &fh), 0) << nfs_get_error(nfs_);
    if (fh == nullptr) return {};
    std::vector<uint8_t> got(size + 100);
    const int n = nfs_pread(nfs_, fh, 0, got.size(), got.data());
    EXPECT_GE(n, 0) << nfs_get_error(nfs_);
    got.resize(static_cast<size_t>(std::max(n, 0)));
    nfs_close(nfs_, fh);
    return got;
  }

  std::shared_ptr<CountingFs> fs_;
  std::unique_ptr<Server> server_;
  nfs_context* nfs_ = nullptr;
};

TEST_F(LibnfsTest, WritesAndReadsBackByteExact) {
  // Larger than one WRITE (1 MiB), with an unaligned tail, so the client sends several at once.
  std::vector<uint8_t> data(5 * 1024 * 1024 + 12345);
  // A fixed seed gives the same data on every run.
  std::mt19937 rng(7);
  for (auto& b : data)
    b = static_cast<uint8_t>(rng());
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/data.bin", 0640, &fh), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_pwrite(nfs_, fh, 0, data.size(), data.data()), static_cast<int>(data.size()))
      << nfs_get_error(nfs_);
  // Overwrite a range in the middle.
  const std::vector<uint8_t> patch(3000, 0xab);
  ASSERT_EQ(nfs_pwrite(nfs_, fh, 1000000, patch.size(), patch.data()), 3000);
  // The expected buffer gets the same patch, so the readback comparison checks both the bulk write
  // and the overwrite.
  std::copy(patch.begin(), patch.end(), data.begin() + 1000000);
  // Flushes the client's writes before the file is read back.
  ASSERT_EQ(nfs_fsync(nfs_, fh), 0) << nfs_get_error(nfs_);
  ASSERT_EQ(nfs_close(nfs_, fh), 0);

  EXPECT_EQ(read_file("/data.bin", data.size()), data);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs_, "/data.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());
  // Only permission bits are compared here; S_ISREG checks the type bits.
  EXPECT_EQ(st.nfs_mode & 07777, 0640u);
  EXPECT_TRUE(S_ISREG(st.nfs_mode));
}

TEST_F(LibnfsTest, ListsAThousandEntriesAcrossPages) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/many"), 0) << nfs_get_error(nfs_);
  std::set<std::string> want;
  // The suffix is i % 40 letters long: file 41 is "file-41n", and file 79 is "file-79" plus 39
  // n's.
  for (int i = 0; i < 1000; ++i) {
    // Names of varying length so the pages hold varying numbers of entries.
    const std::string name = "file-" + std::to_string(i) + std::string(i % 40, 'n');
    nfsfh* fh = nullptr;
    ASSERT_EQ(nfs_creat(nfs_, ("/many/" + name).c_str(), 0644, &fh), 0) << nfs_get_error(nfs_);
    nfs_close(nfs_, fh);
    want.insert(name);
  }
  // Reset after the creates, so only the listing's directory pages are counted.
  fs_->pages = 0;
  nfsdir* dir = nullptr;
  ASSERT_EQ(nfs_opendir(nfs_, "/many", &dir), 0) << nfs_get_error(nfs_);
  // A multiset keeps duplicates, so the size check below catches an entry listed twice.
  std::multiset<std::string> got;
  while (nfsdirent* e = nfs_readdir(nfs_, dir)) {
    const std::string name = e->name;
    if (name == "." || name == "..") continue;
    got.insert(name);
    EXPECT_EQ(e->type, 1u) << name;  // regular file, from READDIRPLUS attributes
  }
  nfs_closedir(nfs_, dir);
  EXPECT_EQ(got.size(), 1000u);  // no entry twice
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  // More than two pages means the listing resumed from a cookie more than once.
  EXPECT_GT(fs_->pages.load(), 2);
}

TEST_F(LibnfsTest, RenamesRemovesAndLinksSymbolically) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/a.txt", 0644, &fh), 0);
  ASSERT_EQ(nfs_pwrite(nfs_, fh, 0, 5, "hello"), 5);
  nfs_close(nfs_, fh);
  ASSERT_EQ(nfs_mkdir(nfs_, "/dir"), 0);

  ASSERT_EQ(nfs_rename(nfs_, "/a.txt", "/dir/b.txt"), 0) << nfs_get_error(nfs_);
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_stat64(nfs_, "/a.txt", &st), -ENOENT);
  EXPECT_EQ(read_file("/dir/b.txt", 5), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));

  // The target is relative to the link's directory and is read back exactly as given.
  ASSERT_EQ(nfs_symlink(nfs_, "dir/b.txt", "/link"), 0) << nfs_get_error(nfs_);
  char target[64] = {};
  ASSERT_EQ(nfs_readlink(nfs_, "/link", target, sizeof(target)), 0) << nfs_get_error(nfs_);
  EXPECT_STREQ(target, "dir/b.txt");
  ASSERT_EQ(nfs_lstat64(nfs_, "/link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.nfs_mode));

  // REMOVE refuses a directory and RMDIR a file; a directory with an entry is not removed.
  EXPECT_EQ(nfs_unlink(nfs_, "/dir"), -EISDIR);
  // /link is a symlink, so RMDIR rejects it as not a directory.
  EXPECT_EQ(nfs_rmdir(nfs_, "/link"), -ENOTDIR);
  // /dir still holds b.txt at this point.
  EXPECT_EQ(nfs_rmdir(nfs_, "/dir"), -ENOTEMPTY);
  EXPECT_EQ(nfs_unlink(nfs_, "/dir/b.txt"), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(nfs_rmdir(nfs_, "/dir"), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(nfs_unlink(nfs_, "/link"), 0);
  EXPECT_EQ(nfs_stat64(nfs_, "/dir", &st), -ENOENT);

  // Exclusive creation of an existing name fails.
  ASSERT_EQ(nfs_creat(nfs_, "/once", 0644, &fh), 0);
  nfs_close(nfs_, fh);
  // O_CREAT with O_EXCL asks for exclusive creation, so the existing /once yields EEXIST.
  EXPECT_EQ(nfs_open2(nfs_, "/once", O_CREAT | O_EXCL | O_WRONLY, 0644, &fh), -EEXIST);
}

TEST_F(LibnfsTest, SetattrChangesSizeAndMode) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/f", 0644, &fh), 0);
  ASSERT_EQ(nfs_pwrite(nfs_, fh, 0, 10, "0123456789"), 10);
  nfs_close(nfs_, fh);

  ASSERT_EQ(nfs_truncate(nfs_, "/f", 4), 0) << nfs_get_error(nfs_);
  EXPECT_EQ(read_file("/f", 4), (std::vector<uint8_t>{'0', '1', '2', '3'}));
  // Growing back past the old end fills with zeros, not with the bytes that were cut off.
  ASSERT_EQ(nfs_truncate(nfs_, "/f", 6), 0);
  EXPECT_EQ(read_file("/f", 6), (std::vector<uint8_t>{'0', '1', '2', '3', 0, 0}));
  ASSERT_EQ(nfs_chmod(nfs_, "/f", 0600), 0) << nfs_get_error(nfs_);
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs_, "/f", &st), 0);
  EXPECT_EQ(st.nfs_mode & 07777, 0600u);
  EXPECT_EQ(st.nfs_size, 6u);
}

TEST_F(LibnfsTest, MountsASubdirectoryAndReportsFilesystemFigures) {
  ASSERT_EQ(nfs_mkdir(nfs_, "/sub"), 0);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs_, "/sub/inner", 0644, &fh), 0);
  nfs_close(nfs_, fh);
  // A second context mounted on /sub resolves paths from that directory, so /inner is /sub/inner.
  nfs_context* sub = mount("/sub");
  ASSERT_NE(sub, nullptr);
  nfs_stat_64 st{};
  EXPECT_EQ(nfs_stat64(sub, "/inner", &st), 0) << nfs_get_error(sub);
  struct statvfs vfs {};
  EXPECT_EQ(nfs_statvfs(sub, "/", &vfs), 0) << nfs_get_error(sub);
  EXPECT_GT(vfs.f_bavail, 0u);
  nfs_destroy_context(sub);
  // Checks against the mounted root that the server offers at least 1 MiB per READ and WRITE.
  EXPECT_GE(nfs_get_readmax(nfs_), 1024u * 1024u);
  EXPECT_GE(nfs_get_writemax(nfs_), 1024u * 1024u);
}

}  // namespace
}  // namespace vantrel::oncrpc
