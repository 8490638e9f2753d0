// The local directory store beyond the shared contract: its layout on disk, the refresh rule on
// modification times, listing filters, sidecar names and races, temporary names and failures.
#include "content/local_cas_store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "content/testing/temp_dir.h"
#include "core/text.h"

// Every fsync of this test binary passes through here, so a test can see which directories were
// flushed (a crash can lose a directory entry that was never flushed in its parent).
namespace {
std::mutex g_synced_mu;
std::vector<std::filesystem::path> g_synced;
}  // namespace

extern "C" int fsync(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n > 0) {
    std::lock_guard lk(g_synced_mu);
    g_synced.emplace_back(std::string(buf, static_cast<std::size_t>(n)));
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

// And every syncfs, by the device of the filesystem it was asked for.
namespace {
std::vector<dev_t> g_synced_filesystems;
}  // namespace

extern "C" int syncfs(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    std::lock_guard lk(g_synced_mu);
    g_synced_filesystems.push_back(st.st_dev);
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

namespace vantrel::content {
namespace {

namespace fs = std::filesystem;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Sets the file's modification time to now + delta seconds.
void set_mtime(const fs::path& p, std::int64_t delta) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec + delta, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

timespec mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mtim;
}

std::vector<std::string> temporaries_under(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().string());
  }
  return out;
}

class LocalCasStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store_ = LocalCasStore::open(root()).value(); }
  fs::path root() const { return dir_.path() / "a" / "b"; }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> store_;
};

TEST_F(LocalCasStoreTest, OpenCreatesTheObjectsDirectory) {
  EXPECT_TRUE(fs::is_directory(root() / "objects"));
  EXPECT_TRUE(store_->list().value().empty());
  EXPECT_TRUE(store_->ping().ok());

  write_file(dir_.path() / "file", "x");
  Result<std::shared_ptr<LocalCasStore>> blocked = LocalCasStore::open(dir_.path() / "file");
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().kind(), ErrorKind::Io);
}

TEST_F(LocalCasStoreTest, LayoutOnDisk) {
  const Bytes a = bytes("object bytes");
  const Hash h = store_->put(a).value();
  const std::string hex = h.to_hex();
  const fs::path file = root() / "objects" / hex.substr(0, 2) / hex.substr(2);
  EXPECT_EQ(store_->path_for(h), file);
  EXPECT_EQ(read_file(file), "object bytes");
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(store_->put_meta("format", bytes("descriptor")).ok());
  EXPECT_EQ(read_file(root() / "meta" / "format"), "descriptor");
  ASSERT_TRUE(store_->put_meta("a.b", bytes("dotted")).ok());
  EXPECT_EQ(read_file(root() / "meta" / "a.b"), "dotted");
  ASSERT_TRUE(store_->put_sidecar_if_absent("keysalt", bytes("salt")).ok());
  EXPECT_EQ(read_file(root() / "keysalt"), "salt");
  EXPECT_TRUE(temporaries_under(root()).empty());

  EXPECT_EQ(store_->size_of(h).value(), a.size());
  const Hash empty = store_->put(Bytes()).value();
  EXPECT_EQ(store_->size_of(empty).value(), std::optional<std::uint64_t>(0));
}

// A write is reported done only once every directory entry leading to it is on disk: the file
// in its shard, and a shard (or root/meta) created for it in its own parent.
TEST_F(LocalCasStoreTest, NewDirectoriesAreFlushedInTheirParents) {
  const fs::path real_root = fs::canonical(root());
  auto synced = [](const fs::path& dir) {
    std::lock_guard lk(g_synced_mu);
    return std::count(g_synced.begin(), g_synced.end(), dir);
  };
  auto forget = [] {
    std::lock_guard lk(g_synced_mu);
    g_synced.clear();
  };

  forget();
  const Hash h = store_->put(bytes("first in its shard")).value();
  const fs::path shard = real_root / "objects" / h.to_hex().substr(0, 2);
  EXPECT_GE(synced(shard), 1);
  EXPECT_GE(synced(real_root / "objects"), 1);

  forget();
  ASSERT_TRUE(store_->put_meta("format", bytes("descriptor")).ok());
  EXPECT_GE(synced(real_root / "meta"), 1);
  EXPECT_GE(synced(real_root), 1);

  // An existing shard is not flushed again in its parent.
  forget();
  ASSERT_TRUE(store_->replace_keyed(h, bytes("again")).ok());
  EXPECT_GE(synced(shard), 1);
  EXPECT_EQ(synced(real_root / "objects"), 0);
}

TEST_F(LocalCasStoreTest, TemporaryNames) {
  struct Case {
    const char* final_path;
    const char* want;
  };
  const Case cases[] = {
      {"root/objects/ab/cdef", "root/objects/ab/cdef.77.0.tmp"},
      {"root/meta/format", "root/meta/format.77.0.tmp"},
      {"root/meta/a.b", "root/meta/a.77.0.tmp"},
      {"root/keysalt", "root/keysalt.77.0.tmp"},
      {"root/.hidden", "root/.hidden.77.0.tmp"},
      {"root/x.y.z", "root/x.y.77.0.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(temp_path_for(c.final_path, 77, 0), fs::path(c.want)) << c.final_path;
  }
  EXPECT_EQ(temp_path_for("root/meta/a.b", 77, 5), fs::path("root/meta/a.77.5.tmp"));
}

TEST_F(LocalCasStoreTest, RefreshOnlyWhenSixtySecondsOld) {
  const Bytes a = bytes("refresh me");
  const Hash key = Hash::of(a.span());
  ASSERT_TRUE(store_->put_keyed(key, a).ok());
  const fs::path file = store_->path_for(key);

  // Younger than 60 s: neither put nor touch changes the file or its time.
  set_mtime(file, -59);
  const timespec young = mtime_of(file);
  ASSERT_TRUE(store_->put_keyed(key, bytes("other bytes")).ok());
  ASSERT_TRUE(store_->touch(key).ok());
  EXPECT_EQ(mtime_of(file).tv_sec, young.tv_sec);
  EXPECT_EQ(store_->age_of(key).value(), std::optional<std::uint64_t>(59));

  // 60 s or older: the time moves to now, the bytes stay.
  for (int op = 0; op < 3; ++op) {
    set_mtime(file, -61);
    EXPECT_EQ(store_->age_of(key).value(), std::optional<std::uint64_t>(61));
    Result<void> r = [&]() -> Result<void> {
      if (op == 0) return store_->put_keyed(key, bytes("other bytes"));
      if (op == 1) {
        VANTREL_TRY(store_->put(a));
        return ok();
      }
      return store_->touch(key);
    }();
    ASSERT_TRUE(r.ok()) << op;
    EXPECT_LT(store_->age_of(key).value().value(), 2u) << op;
    EXPECT_EQ(read_file(file), "refresh me");
  }
}

// Taking back an object to read it: one older than the reuse margin is dated now, a younger one
// keeps its date (asked of a new store value, which noted no dates), and each hands back its
// bytes; an absent one gives none.
TEST_F(LocalCasStoreTest, ReuseAndGetDatesWhatIsOldAndHandsBackTheBytes) {
  const Bytes a = bytes("a manifest, say");
  const Hash h = store_->put(a).value();
  const fs::path file = store_->path_for(h);
  for (const std::int64_t age : {-30, -10}) {
    SCOPED_TRACE(age);
    set_mtime(file, age);
    const timespec before = mtime_of(file);
    const auto fresh = LocalCasStore::open(root()).value();
    EXPECT_EQ(fresh->reuse_and_get(h).value(), std::optional<Bytes>(a));
    if (age == -30) {
      EXPECT_LT(fresh->age_of(h).value().value(), 2u);
    } else {
      EXPECT_EQ(mtime_of(file).tv_sec, before.tv_sec);
    }
  }
  EXPECT_EQ(store_->reuse_and_get(Hash::of(bytes("absent").span())).value(), std::nullopt);
}

TEST_F(LocalCasStoreTest, FutureModificationTimeHasNoAge) {
  const Bytes a = bytes("from the future");
  const Hash h = store_->put(a).value();
  const fs::path file = store_->path_for(h);
  set_mtime(file, 3600);
  const timespec future = mtime_of(file);

  EXPECT_EQ(store_->age_of(h).value(), std::nullopt);
  EXPECT_EQ(store_->list_with_age().value(), (std::vector<AgedHash>{{h, std::nullopt}}));
  ASSERT_TRUE(store_->touch(h).ok());
  EXPECT_EQ(mtime_of(file).tv_sec, future.tv_sec);
  EXPECT_EQ(store_->delete_if_older_than(h, 1).value(), std::nullopt);
  EXPECT_TRUE(store_->has(h).value());
  EXPECT_EQ(store_->delete_if_older_than(h, 0).value(), std::optional<std::uint64_t>(a.size()));
  EXPECT_FALSE(store_->has(h).value());
}

// An object file that cannot be opened (a link to itself, or, unless running as root, a file
// without permissions) cannot be locked for the sweep's age check: the sweep keeps it as undated.
// A put of its bytes, in either durability, writes the object again under its name.
TEST_F(LocalCasStoreTest, ObjectsThatCannotBeOpenedAreKeptUndatedAndWrittenAgain) {
  struct Case {
    const char* name;
    bool needs_non_root;  // root opens files whatever their mode
  };
  for (const Case c : {Case{"link to itself", false}, Case{"no permissions", true}}) {
    if (c.needs_non_root && ::geteuid() == 0) continue;
    for (const Durability durability : {Durability::EachPut, Durability::AtFlush}) {
      SCOPED_TRACE(
          fmt("{}, {}", c.name, durability == Durability::EachPut ? "each put" : "at flush"));
      const fs::path root = dir_.path() / fmt("{}-{}", c.name, static_cast<int>(durability));
      auto store = LocalCasStore::open(root, durability).value();
      const Bytes a = bytes(fmt("cannot be opened: {}", root.string()));
      const Hash h = Hash::of(a.span());
      const fs::path file = store->path_for(h);
      fs::create_directories(file.parent_path());
      if (c.needs_non_root) {
        write_file(file, "old bytes");
        ASSERT_EQ(::chmod(file.c_str(), 0), 0);
      } else {
        ASSERT_EQ(::symlink(file.filename().c_str(), file.c_str()), 0);
      }
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      const timespec old[2] = {{0, UTIME_OMIT}, {now.tv_sec - 3600, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);

      const Result<Swept> swept = store->sweep_if_older_than(h, 60);
      ASSERT_TRUE(swept.ok()) << swept.error().message();
      EXPECT_EQ(swept->outcome, Swept::Outcome::Undated);
      EXPECT_EQ(store->delete_if_older_than(h, 60).value(), std::nullopt);
      struct stat st {};
      EXPECT_EQ(::lstat(file.c_str(), &st), 0);

      const Result<Hash> put = store->put(a);
      ASSERT_TRUE(put.ok()) << put.error().message();
      ASSERT_TRUE(store->flush().ok());
      EXPECT_EQ(read_file(file), a.view());
      EXPECT_EQ(store->get(h).value(), a);
    }
  }
}

TEST_F(LocalCasStoreTest, ListingSkipsWhatIsNotAnObject) {
  const Hash h = store_->put(bytes("real")).value();
  const std::string hex = h.to_hex();
  const fs::path shard = root() / "objects" / hex.substr(0, 2);
  const Hash other = Hash::of(std::string_view("placed by hand"));
  const std::string ohex = other.to_hex();
  fs::create_directories(root() / "objects" / ohex.substr(0, 2));
  write_file(root() / "objects" / ohex.substr(0, 2) / ohex.substr(2), "placed by hand");

  write_file(shard / (hex.substr(2) + ".tmp"), "temporary");
  write_file(shard / "abc", "short name");
  write_file(root() / "objects" / hex, "directly under objects");
  std::string upper = hex.substr(2);
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != hex.substr(2)) write_file(shard / upper, "upper case");
  fs::create_directories(root() / "objects" / "ZZ");
  write_file(root() / "objects" / "ZZ" / hex.substr(2), "bad shard name");

  std::vector<Hash> listed = store_->list().value();
  std::sort(listed.begin(), listed.end());
  std::vector<Hash> want{h, other};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);
  EXPECT_EQ(store_->list_with_age().value().size(), 2u);
}

TEST_F(LocalCasStoreTest, MissingObjectsDirectory) {
  fs::remove_all(root() / "objects");
  EXPECT_TRUE(store_->list().value().empty());
  EXPECT_TRUE(store_->list_with_age().value().empty());
  Result<void> ping = store_->ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().kind(), ErrorKind::Io);
}

TEST_F(LocalCasStoreTest, ReadFailuresOtherThanAbsenceAreIo) {
  const Hash h = Hash::of(std::string_view("a directory in the way"));
  fs::create_directories(store_->path_for(h));
  Result<Bytes> got = store_->get(h);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);

  fs::create_directories(root() / "meta" / "format");
  Result<std::optional<Bytes>> meta = store_->get_meta("format");
  ASSERT_FALSE(meta.ok());
  EXPECT_EQ(meta.error().kind(), ErrorKind::Io);
}

TEST_F(LocalCasStoreTest, FailedWriteLeavesNoTemporary) {
  // The rename cannot replace a non-empty directory: the write fails after its temporary was
  // written and flushed, and the temporary goes.
  fs::create_directories(root() / "meta" / "format" / "inside");
  Result<void> r = store_->put_meta("format", bytes("value"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(temporaries_under(root()).empty());

  // A parent that cannot be created fails before anything is written.
  fs::remove_all(root() / "meta");
  write_file(root() / "meta", "a file where the directory belongs");
  r = store_->put_meta("format", bytes("value"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(temporaries_under(root()).empty());
}

TEST_F(LocalCasStoreTest, SidecarNameRule) {
  const std::string refused[] = {"",     ".",   "..",   "objects",
                                 "meta", "a/b", "a\\b", std::string("a\0b", 3)};
  for (const std::string& name : refused) {
    Result<Bytes> r = store_->put_sidecar_if_absent(name, bytes("x"));
    ASSERT_FALSE(r.ok()) << text::quote(name);
    EXPECT_EQ(r.error().message(), "invalid path: invalid sidecar name: " + text::quote(name));
    EXPECT_FALSE(store_->get_sidecar(name).ok());
  }
  for (std::string name : {"keysalt", "Objects", "packowner.v1"}) {
    EXPECT_EQ(store_->put_sidecar_if_absent(name, bytes(name)).value(), bytes(name)) << name;
  }
  EXPECT_TRUE(fs::is_directory(root() / "objects"));
}

TEST_F(LocalCasStoreTest, ExistingSidecarIsNeverReplaced) {
  write_file(root() / "keysalt", "written earlier");
  EXPECT_EQ(store_->put_sidecar_if_absent("keysalt", bytes("late")).value(),
            bytes("written earlier"));
  EXPECT_EQ(read_file(root() / "keysalt"), "written earlier");
  EXPECT_TRUE(temporaries_under(root()).empty());
}

TEST_F(LocalCasStoreTest, SidecarRaceHasOneWinner) {
  // Two store values over one directory, as two workspaces opened in one process would have.
  std::shared_ptr<LocalCasStore> second = LocalCasStore::open(root()).value();
  constexpr int kThreads = 16;
  std::vector<std::optional<Bytes>> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      LocalCasStore& s = i % 2 == 0 ? *store_ : *second;
      Result<Bytes> r = s.put_sidecar_if_absent("keysalt", bytes(fmt("salt of writer {}", i)));
      if (r.ok()) results[i] = *r;
    });
  }
  for (auto& t : threads)
    t.join();
  ASSERT_TRUE(results[0].has_value());
  for (const auto& r : results)
    EXPECT_EQ(r, results[0]);
  EXPECT_EQ(read_file(root() / "keysalt"), results[0]->view());
  EXPECT_TRUE(temporaries_under(root()).empty());
}

TEST_F(LocalCasStoreTest, ConcurrentReplacementsFromTwoStoreValues) {
  std::shared_ptr<LocalCasStore> second = LocalCasStore::open(root()).value();
  constexpr int kThreads = 8;
  std::set<std::string> written;
  for (int i = 0; i < kThreads; ++i)
    written.insert(fmt("value {}", i) + std::string(4096, 'v'));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      LocalCasStore& s = i % 2 == 0 ? *store_ : *second;
      for (int round = 0; round < 20; ++round) {
        if (!s.put_meta("format", bytes(fmt("value {}", i) + std::string(4096, 'v'))).ok()) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(written.count(read_file(root() / "meta" / "format")));
  EXPECT_TRUE(temporaries_under(root()).empty());
}

// Opened with Durability::AtFlush, a put leaves only its temporary; the object is served from it
// and reaches its name, complete, at the next flush.
TEST_F(LocalCasStoreTest, AtFlushObjectsReachTheirNamesAtFlush) {
  auto store = LocalCasStore::open(root(), Durability::AtFlush).value();
  const Bytes a = bytes("pending bytes");
  const Hash h = store->put(a).value();
  ASSERT_TRUE(store->put(a).ok());  // the same bytes are not written twice
  EXPECT_FALSE(fs::exists(store->path_for(h)));
  EXPECT_EQ(temporaries_under(root()).size(), 1u);
  EXPECT_TRUE(store->has(h).value());
  EXPECT_EQ(store->get(h).value(), a);
  EXPECT_EQ(store->get_range(h, 8, 100).value(), bytes("bytes"));
  EXPECT_EQ(store->size_of(h).value(), std::optional<std::uint64_t>(a.size()));
  EXPECT_EQ(store->age_of(h).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(store->list().value(), std::vector<Hash>{h});

  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store->path_for(h)), "pending bytes");
  EXPECT_TRUE(temporaries_under(root()).empty());
  EXPECT_EQ(store->pending_count(), 0u);
  EXPECT_EQ(store->list().value(), std::vector<Hash>{h});
  EXPECT_TRUE(store->flush().ok());  // nothing pending: nothing to do

  // A large object is written in pieces, each starting its writeback: it arrives whole.
  std::string large((1 << 20) + 300 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < large.size(); ++i)
    large[i] = static_cast<char>(i * 131 % 251);
  const Hash l = store->put(Bytes(large)).value();
  EXPECT_EQ(store->get(l).value(), Bytes(large));
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store->path_for(l)), large);
  ASSERT_TRUE(store->delete_(l).ok());

  // A pending object was put after whatever decided to delete it: deletion, with or without an
  // age gate, leaves it to its flush. Replacing one drops its temporary, so the flush publishes
  // only the replacement.
  const Hash b = store->put(bytes("kept for its flush")).value();
  EXPECT_EQ(store->delete_(b).value(), 0u);
  EXPECT_EQ(store->sweep_if_older_than(b, 0).value().outcome, Swept::Outcome::Young);
  const Hash k = Hash::of(bytes("key").span());
  ASSERT_TRUE(store->put_keyed(k, bytes("old")).ok());
  ASSERT_TRUE(store->replace_keyed(k, bytes("new")).ok());
  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store->path_for(b)), "kept for its flush");
  EXPECT_EQ(store->delete_(b).value(), 18u);
  EXPECT_EQ(read_file(store->path_for(k)), "new");
  EXPECT_TRUE(temporaries_under(root()).empty());

  // A store value that goes without flushing leaves no temporary behind.
  const Hash c = store->put(bytes("never flushed")).value();
  store.reset();
  EXPECT_FALSE(fs::exists(LocalCasStore::open(root()).value()->path_for(c)));
  EXPECT_TRUE(temporaries_under(root()).empty());
}

// replace_keyed_many over both modes: with EachPut every entry is under its name when the call
// returns; with AtFlush the replacements wait for the flush, yet reads already see them over the
// bytes still under the name. A key given twice keeps its last bytes either way.
TEST_F(LocalCasStoreTest, ReplaceKeyedManyInBothModes) {
  for (const Durability mode : {Durability::EachPut, Durability::AtFlush}) {
    SCOPED_TRACE(mode == Durability::EachPut ? "EachPut" : "AtFlush");
    fs::remove_all(root());
    auto store = LocalCasStore::open(root(), mode).value();
    std::vector<KeyedBytes> entries;
    for (int i = 0; i < 40; ++i) {
      const std::string key = "key " + std::to_string(i);
      entries.emplace_back(Hash::of(std::string_view(key)), bytes("old " + key));
    }
    ASSERT_TRUE(store->replace_keyed_many(entries).ok());
    ASSERT_TRUE(store->flush().ok());

    std::vector<KeyedBytes> again;
    for (int i = 0; i < 40; i += 2)
      again.emplace_back(entries[i].first, bytes("new " + std::to_string(i)));
    again.emplace_back(entries[0].first, bytes("newest 0"));
    ASSERT_TRUE(store->replace_keyed_many(again).ok());

    const bool held = mode == Durability::AtFlush;
    EXPECT_EQ(read_file(store->path_for(entries[2].first)), held ? "old key 2" : "new 2");
    EXPECT_EQ(store->get(entries[2].first).value(), bytes("new 2"));
    EXPECT_EQ(store->get_range(entries[2].first, 4, 10).value(), bytes("2"));
    EXPECT_EQ(store->size_of(entries[2].first).value(), std::optional<std::uint64_t>(5));
    EXPECT_EQ(store->get(entries[0].first).value(), bytes("newest 0"));
    EXPECT_EQ(store->get(entries[1].first).value(), bytes("old key 1"));
    EXPECT_EQ(store->list().value().size(), 40u);

    // Deleting a key whose replacement is pending leaves both copies: the flush publishes the
    // replacement, as a repack must not take a pack that was just sealed again. Published, the
    // key goes.
    if (held) {
      EXPECT_EQ(store->delete_(entries[4].first).value(), 0u);
      EXPECT_EQ(read_file(store->path_for(entries[4].first)), "old key 4");
    } else {
      EXPECT_GT(store->delete_(entries[4].first).value(), 0u);
    }
    EXPECT_EQ(store->has(entries[4].first).value(), held);

    ASSERT_TRUE(store->flush().ok());
    EXPECT_EQ(read_file(store->path_for(entries[2].first)), "new 2");
    EXPECT_EQ(read_file(store->path_for(entries[0].first)), "newest 0");
    EXPECT_EQ(read_file(store->path_for(entries[1].first)), "old key 1");
    if (held) {
      EXPECT_EQ(read_file(store->path_for(entries[4].first)), "new 4");
      EXPECT_EQ(store->delete_(entries[4].first).value(), 5u);
    }
    EXPECT_FALSE(fs::exists(store->path_for(entries[4].first)));
    EXPECT_TRUE(temporaries_under(root()).empty());
  }
}

// Flushes from many threads share the work; each returns only once every object its thread put
// is under its final name, whoever ran the sync.
TEST_F(LocalCasStoreTest, AtFlushConcurrentFlushersFindTheirObjectsDurable) {
  auto store = LocalCasStore::open(root(), Durability::AtFlush).value();
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::vector<Hash> mine;
        // Some objects are shared between threads, as common chunks are.
        for (int i = 0; i < 3; ++i)
          mine.push_back(store->put(bytes(fmt("object {} {} {}", t, round, i))).value());
        mine.push_back(store->put(bytes(fmt("shared {}", round))).value());
        if (!store->flush().ok()) ++failures;
        for (const Hash& h : mine) {
          if (!fs::exists(store->path_for(h))) ++failures;
        }
      }
    });
  }
  for (auto& th : threads)
    th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(store->pending_count(), 0u);
  EXPECT_EQ(store->list().value().size(), std::size_t{kThreads * kRounds * 3 + kRounds});
  EXPECT_TRUE(temporaries_under(root()).empty());
}

// Pending objects belong to the process that put them. A forked child neither sees, publishes nor
// removes the parent's (dropping the store value it inherited used to delete them, and every later
// flush of the parent then failed), while what the child puts itself is its own to publish.
TEST_F(LocalCasStoreTest, AtFlushForkedChildLeavesTheParentsPendingObjects) {
  auto store = LocalCasStore::open(root(), Durability::AtFlush).value();
  const Hash parents = store->put(bytes("the parent's")).value();
  const Hash childs = Hash::of(bytes("the child's").span());
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The exit code names the first check that failed.
    int code = 0;
    if (store->has(parents).value()) {
      code = 1;
    } else if (!store->put(bytes("the child's")).ok() || !store->flush().ok()) {
      code = 2;
    } else if (!fs::exists(store->path_for(childs))) {
      code = 3;
    } else if (fs::exists(store->path_for(parents))) {
      code = 4;
    } else if (!store->put(bytes("dropped by the child")).ok()) {
      code = 5;
    }
    store.reset();
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(store->flush().ok());
  EXPECT_EQ(read_file(store->path_for(parents)), "the parent's");
  const Hash later = store->put(bytes("later")).value();
  ASSERT_TRUE(store->flush().ok());
  EXPECT_TRUE(fs::exists(store->path_for(later)));
  // The child removed what it put and never flushed.
  EXPECT_TRUE(temporaries_under(root()).empty());
}

// A process forks while another of its threads makes the process's first lookup of pending
// objects: every child goes on to look up its own, whatever moment it was forked at (nothing the
// first lookup sets up comes along half done). The children use a store value of their own, so
// only what all values share is at stake. Run in a process of its own (the threadsafe death test
// style executes the binary again), where the lookup below is the first; a few rounds, since the
// moment a fork meets it varies.
using LocalCasStoreDeathTest = LocalCasStoreTest;
// The number of children, of up to 200 forked while another thread makes the first pending
// lookup of this process, that had not ended seconds after the last was forked.
int children_stuck_beside_first_lookup(const fs::path& at) {
  const Hash asked = Hash::of(bytes("looked up").span());
  auto first = LocalCasStore::open(at / "first", Durability::AtFlush).value();
  auto own = LocalCasStore::open(at / "own", Durability::AtFlush).value();
  std::atomic<bool> go{false};
  std::atomic<bool> done{false};
  std::thread looker([&] {
    while (!go.load()) {
    }
    (void)first->known_held(asked);
    done.store(true);
  });
  std::vector<pid_t> children;
  go.store(true);
  for (int i = 0; i < 200 && !done.load(); ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      (void)own->known_held(asked);
      ::_exit(0);
    }
    if (child > 0) children.push_back(child);
  }
  looker.join();
  // A child that has not ended within half a minute never will: it waits on itself.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int stuck = 0;
  for (const pid_t child : children) {
    bool ended = false;
    while (!(ended = ::waitpid(child, nullptr, WNOHANG) == child) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!ended) {
      ++stuck;
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
  }
  return stuck;
}

TEST_F(LocalCasStoreDeathTest, ChildrenForkedBesideTheFirstPendingLookupGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int round = 0; round < 5; ++round) {
    const fs::path at = root() / std::to_string(round);
    EXPECT_EXIT(std::exit(children_stuck_beside_first_lookup(at) == 0 ? 0 : 1),
                ::testing::ExitedWithCode(0), "")
        << "round " << round << ": a forked child never ended";
  }
}

// A batch is synced through the filesystem it was written into, which need not be the root's:
// here objects/ is a link onto another filesystem.
TEST_F(LocalCasStoreTest, AtFlushSyncsTheFilesystemOfTheObjects) {
  std::string elsewhere = "/dev/shm/vantrel-objects-XXXXXX";
  if (::mkdtemp(elsewhere.data()) == nullptr) GTEST_SKIP() << "no /dev/shm";
  struct Cleanup {
    std::string dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{elsewhere};
  const fs::path linked = dir_.path() / "linked";
  fs::create_directories(linked);
  struct stat root_st {
  }, objects_st{};
  ASSERT_EQ(::stat(linked.c_str(), &root_st), 0);
  ASSERT_EQ(::stat(elsewhere.c_str(), &objects_st), 0);
  if (root_st.st_dev == objects_st.st_dev) GTEST_SKIP() << "/dev/shm is on the root's filesystem";
  fs::create_directory_symlink(elsewhere, linked / "objects");

  auto store = LocalCasStore::open(linked, Durability::AtFlush).value();
  std::vector<Hash> put;
  for (int i = 0; i < 4; ++i)
    put.push_back(store->put(bytes(fmt("object {}", i))).value());
  {
    std::lock_guard lk(g_synced_mu);
    g_synced_filesystems.clear();
  }
  ASSERT_TRUE(store->flush().ok());
  for (const Hash& h : put)
    EXPECT_TRUE(fs::exists(store->path_for(h)));
  std::lock_guard lk(g_synced_mu);
  EXPECT_FALSE(g_synced_filesystems.empty());
  for (dev_t dev : g_synced_filesystems)
    EXPECT_EQ(dev, objects_st.st_dev);
}

// A child forked while an object is being re-dated shares the descriptor that holds the object's
// lock. The store releases the lock itself, so a collection later finds the object free; and a
// lock that nobody lets go holds a collection a couple of seconds at most (the object is kept).
TEST_F(LocalCasStoreTest, ObjectLocksAreReleasedByTheStoreAndWaitedForBoundedly) {
  const Bytes a = bytes("re-dated while a child is forked");
  const Hash h = store_->put(a).value();
  const fs::path file = store_->path_for(h);
  ASSERT_NO_FATAL_FAILURE(set_mtime(file, -3600));
  // Another value: the one that put it answers from the date it noted.
  auto other = LocalCasStore::open(root()).value();
  pid_t child = -1;
  other->set_dating_pause_for_testing([&](const Hash&) {
    child = ::fork();
    if (child == 0) {
      const timespec forever{3600, 0};
      ::nanosleep(&forever, nullptr);
      ::_exit(0);
    }
  });
  ASSERT_TRUE(other->reuse(h).value());
  other->set_dating_pause_for_testing(nullptr);
  ASSERT_GT(child, 0);
  ASSERT_NO_FATAL_FAILURE(set_mtime(file, -3600));
  auto sweep = std::async(std::launch::async, [&] { return store_->sweep_if_older_than(h, 600); });
  const bool ended = sweep.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(ended) << "the collection waited for a lock the forked child kept";
  const Result<Swept> swept = sweep.get();
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(swept->outcome, Swept::Outcome::Deleted) << "the child's copy kept the object locked";
  EXPECT_FALSE(store_->has(h).value());

  // A lock held through a descriptor of its own, and never let go while the sweep runs.
  const Hash b = store_->put(bytes("locked for good")).value();
  ASSERT_NO_FATAL_FAILURE(set_mtime(store_->path_for(b), -3600));
  const int fd = ::open(store_->path_for(b).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_SH), 0);
  auto held = std::async(std::launch::async, [&] { return store_->sweep_if_older_than(b, 600); });
  const bool gave_up = held.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  ::close(fd);
  ASSERT_TRUE(gave_up) << "the collection waited without bound for one object";
  EXPECT_EQ(held.get().value().outcome, Swept::Outcome::Young);
  EXPECT_TRUE(store_->has(b).value());
  EXPECT_EQ(store_->sweep_if_older_than(b, 600).value().outcome, Swept::Outcome::Deleted);
}

// Taking back a young object dates nothing, so it waits for no lock: while a collection holds
// one (it keeps a file that young), reuse and reuse_and_get answer at once, from another value
// too, and the object stays. An old one still waits for the lock, then is dated.
TEST_F(LocalCasStoreTest, TakingBackAYoungObjectWaitsForNoLock) {
  const Bytes a = bytes("young, and locked by a collection");
  const Hash h = store_->put(a).value();
  // Another value: the one that put it answers from the date it noted.
  auto other = LocalCasStore::open(root()).value();
  const int fd = ::open(store_->path_for(h).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  auto taken = std::async(std::launch::async, [&] {
    const bool reused = other->reuse_with(h, a).value();
    const std::optional<Bytes> read = LocalCasStore::open(root()).value()->reuse_and_get(h).value();
    return reused && read && read->view() == a.view();
  });
  const bool answered = taken.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ::close(fd);
  ASSERT_TRUE(answered) << "taking back a young object waited for a collection's lock";
  EXPECT_TRUE(taken.get());

  ASSERT_NO_FATAL_FAILURE(set_mtime(store_->path_for(h), -3600));
  auto again = LocalCasStore::open(root()).value();
  ASSERT_TRUE(again->reuse(h).value());
  struct stat st;
  ASSERT_EQ(::stat(store_->path_for(h).c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, ::time(nullptr) - 60);
}

TEST(FreeBytes, ReportsUnprivilegedSpace) {
  testing::TempDir dir;
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  std::optional<std::uint64_t> got = free_bytes(dir.path());
  ASSERT_TRUE(got.has_value());
  // Other processes write meanwhile: compare in whole megabytes of slack.
  const std::uint64_t want = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  EXPECT_LT(*got > want ? *got - want : want - *got, std::uint64_t{64} << 20);

  EXPECT_EQ(free_bytes(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(free_bytes(fs::path(std::string("bad\0path", 8))), std::nullopt);
}

}  // namespace
}  // namespace vantrel::content
