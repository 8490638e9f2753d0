// The inode-addressed layer: entries by directory and name, resizes and writes at an offset
// checked byte for byte against a model, holes, the manifest editors, lost compare-and-sets.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <random>
#include <thread>

#include "core/chunk.h"
#include "core/hole_budget.h"
#include "platform/objstore/memory_client.h"
#include "platform/runtime/test_util.h"
#include "testing/engine_fixture.h"
#include "testing/staged_lookup.h"

namespace vantrel {
namespace {

using namespace engine_testing;

std::string error_of(const auto& r) {
  return r.ok() ? "<ok>" : r.error().message();
}

constexpr std::uint64_t kBlock = engine::kHoleBlock;

class FsVfs : public EngineTest {
 protected:
  Manifest manifest_of(std::string_view path) {
    const Inode st = must(fs->stat(path));
    if (!st.content) return Manifest{};
    return must(fs->load_manifest(*st.content));
  }

  // The front end's write loop over single attempts.
  Result<void> write_at(std::int64_t ino, std::uint64_t offset, const Bytes& data) {
    for (int i = 0; i < engine::kCasAttempts; ++i) {
      VANTREL_TRY_ASSIGN(bool done, fs->vfs_write_attempt(ino, offset, data));
      if (done) return {};
    }
    return VantrelError::Conflict("lost");
  }

  std::uint64_t fetches() { return faulty->calls(Op::Get) + faulty->calls(Op::GetRange); }
};

std::string zeros(std::size_t n) {
  return std::string(n, '\0');
}

// ---- Entries --------------------------------------------------------------------------------

TEST_P(FsVfs, CreateLookupAndAttributes) {
  const Inode f = must(fs->vfs_create(kRootIno, "f", 04755, 5, 6));
  EXPECT_EQ(f.kind, InodeKind::File);
  EXPECT_EQ(f.mode, 0104755u);
  EXPECT_EQ(f.uid, 5u);
  EXPECT_EQ(f.gid, 6u);
  EXPECT_EQ(f.nlink, 1);
  EXPECT_EQ(f.size, 0u);
  EXPECT_EQ(f.content, std::nullopt);
  EXPECT_EQ(must(fs->vfs_create(kRootIno, "g", 040755, 0, 0)).mode, 0100755u);
  EXPECT_EQ(must(fs->vfs_lookup(kRootIno, "f")), f);
  EXPECT_EQ(must(fs->vfs_lookup(kRootIno, "absent")), std::nullopt);
  EXPECT_EQ(must(fs->vfs_lookup(f.ino, "x")), std::nullopt);
  EXPECT_EQ(must(fs->vfs_getattr(f.ino)), f);
  EXPECT_EQ(error_of(fs->vfs_getattr(999999)), "not found: ino 999999");

  const Inode d = must(fs->vfs_mkdir(kRootIno, "d"));
  EXPECT_EQ(d.kind, InodeKind::Dir);
  EXPECT_EQ(d.mode, 040755u);
  const Inode l = must(fs->vfs_symlink(d.ino, "l", "../f"));
  EXPECT_EQ(l.mode, 0120777u);
  EXPECT_EQ(must(fs->readlink("/d/l")), "../f");

  // Mode and owner: the type bits stay, absent members keep their values.
  ASSERT_OK(fs->vfs_chmod(d.ino, 0600));
  EXPECT_EQ(must(fs->vfs_getattr(d.ino)).mode, 040600u);
  ASSERT_OK(fs->vfs_chmod(f.ino, 0170644));
  EXPECT_EQ(must(fs->vfs_getattr(f.ino)).mode, 0100644u);
  ASSERT_OK(fs->vfs_chown(f.ino, std::nullopt, 9));
  EXPECT_EQ(must(fs->vfs_getattr(f.ino)).uid, 5u);
  EXPECT_EQ(must(fs->vfs_getattr(f.ino)).gid, 9u);
  EXPECT_EQ(error_of(fs->vfs_chmod(999999, 0644)), "not found: ino 999999");
  EXPECT_EQ(error_of(fs->vfs_chown(999999, 1, 1)), "not found: ino 999999");
}

TEST_P(FsVfs, CreateRefusals) {
  const Inode f = must(fs->vfs_create(kRootIno, "f", 0644, 0, 0));
  const Usage before = must(fs->usage());
  EXPECT_EQ(error_of(fs->vfs_create(kRootIno, "f", 0644, 0, 0)), "already exists: f");
  EXPECT_EQ(error_of(fs->vfs_mkdir(kRootIno, "f")), "already exists: f");
  EXPECT_EQ(error_of(fs->vfs_create(kRootIno, ".", 0644, 0, 0)),
            "invalid path: invalid path component: \".\"");
  EXPECT_EQ(error_of(fs->vfs_symlink(kRootIno, "a/b", "t")),
            "invalid path: invalid path component: \"a/b\"");
  // Entries live only in directories.
  EXPECT_EQ(error_of(fs->vfs_create(f.ino, "x", 0644, 0, 0)),
            fmt("not a directory: ino {}", f.ino));
  EXPECT_EQ(error_of(fs->vfs_mkdir(999999, "x")), "not found: ino 999999");
  EXPECT_EQ(must(fs->usage()), before);

  // A directory removed between the checks and the insert: the insert's own refusal.
  ASSERT_OK(fs->mkdir_p("/d"));
  const std::int64_t d = must(fs->resolve("/d"));
  race_after_lookup_of(*hooked, "late", [&] {
    return Fs(meta_store, faulty, clock, std::make_shared<AclCache>(), kRootIno).rmdir("/d");
  });
  EXPECT_EQ(error_of(fs->vfs_create(d, "late", 0644, 0, 0)),
            fmt("not found: parent inode {} no longer exists", d));
  EXPECT_EQ(must(fs->usage()), before);
}

TEST_P(FsVfs, RemoveAndRenameByName) {
  ASSERT_OK(fs->mkdir_p("/d/full"));
  ASSERT_OK(fs->mkdir_p("/e"));
  ASSERT_OK(fs->write("/f", bytes_of("f")));
  EXPECT_EQ(error_of(fs->vfs_unlink(kRootIno, "d")), "is a directory: d");
  EXPECT_EQ(error_of(fs->vfs_rmdir(kRootIno, "f")), "not a directory: f");
  EXPECT_EQ(error_of(fs->vfs_rmdir(kRootIno, "d")), "directory not empty: d");
  EXPECT_EQ(error_of(fs->vfs_unlink(kRootIno, "nope")), "not found: nope");
  EXPECT_EQ(error_of(fs->vfs_rmdir(kRootIno, "nope")), "not found: nope");
  ASSERT_OK(fs->vfs_rmdir(kRootIno, "e"));
  ASSERT_OK(fs->vfs_rename(kRootIno, "f", must(fs->resolve("/d")), "g"));
  ASSERT_OK(fs->vfs_rename(must(fs->resolve("/d")), "g", must(fs->resolve("/d")), "g"));
  EXPECT_EQ(must(fs->read("/d/g")).view(), "f");
  ASSERT_OK(fs->vfs_unlink(must(fs->resolve("/d")), "g"));
  EXPECT_EQ(must(fs->ls("/d")).size(), 1u);
}

// A deadlock or serialization failure (PostgreSQL's, between crossed moves) is the backend asking
// for another attempt: every inode-addressed road that writes runs again, as the path roads do,
// rather than failing the client's call.
TEST_P(FsVfs, WritingRoadsRunAgainWhenTheBackendAsksForARetry) {
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->mkdir_p("/e"));
  ASSERT_OK(fs->write("/f", bytes_of("f")));
  ASSERT_OK(fs->write("/h", bytes_of("hello")));
  const std::int64_t d = must(fs->resolve("/d"));
  const std::int64_t h = must(fs->resolve("/h"));
  struct Road {
    std::string_view name;
    std::function<Result<void>()> call;
    std::function<void()> check;
  };
  auto done = [](auto r) -> Result<void> {
    if (!r.ok()) return std::move(r).error();
    return {};
  };
  const Road roads[] = {
      {"rename", [&] { return fs->vfs_rename(kRootIno, "f", d, "g"); },
       [&] { EXPECT_EQ(must(fs->read("/d/g")).view(), "f"); }},
      {"unlink", [&] { return fs->vfs_unlink(d, "g"); },
       [&] { EXPECT_FALSE(fs->stat("/d/g").ok()); }},
      {"rmdir", [&] { return fs->vfs_rmdir(kRootIno, "e"); },
       [&] { EXPECT_FALSE(fs->stat("/e").ok()); }},
      {"create", [&] { return done(fs->vfs_create(kRootIno, "c", 0644, 0, 0)); },
       [&] { EXPECT_TRUE(fs->stat("/c").ok()); }},
      {"create stamped", [&] { return done(fs->vfs_create_stamped(d, "s", 0644, 0, 0, 77)); },
       [&] { EXPECT_EQ(must(fs->stat("/d/s")).mtime, 77); }},
      {"mkdir", [&] { return done(fs->vfs_mkdir(kRootIno, "m")); },
       [&] { EXPECT_EQ(must(fs->stat("/m")).kind, InodeKind::Dir); }},
      {"symlink", [&] { return done(fs->vfs_symlink(kRootIno, "l", "t")); },
       [&] { EXPECT_EQ(must(fs->readlink("/l")), "t"); }},
      {"set mtime", [&] { return fs->vfs_set_mtime(h, 12345); },
       [&] { EXPECT_EQ(must(fs->vfs_getattr(h)).mtime, 12345); }},
      {"truncate", [&] { return fs->vfs_truncate(h, 3); },
       [&] { EXPECT_EQ(must(fs->read("/h")).view(), "hel"); }},
      {"chmod", [&] { return fs->vfs_chmod(d, 0700); },
       [&] { EXPECT_EQ(must(fs->vfs_getattr(d)).mode & 07777u, 0700u); }},
      {"chown", [&] { return fs->vfs_chown(d, 7, 8); },
       [&] { EXPECT_EQ(must(fs->vfs_getattr(d)).uid, 7u); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    int failed = 0;
    TxnFault once = [&](std::string_view op) -> Result<void> {
      if (op != "commit" && op != "set_mode" && op != "set_owner") return {};
      if (failed++ > 0) return {};
      return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                   "deadlock detected");
    };
    hooked->txn_fault = once;
    hooked->write_fault = once;
    Result<void> r = road.call();
    hooked->txn_fault = nullptr;
    hooked->write_fault = nullptr;
    EXPECT_EQ(error_of(r), "<ok>");
    EXPECT_EQ(failed, 2) << "one failed attempt, one that landed";
    road.check();
  }
}

// ---- Manifest editors -------------------------------------------------------------------------

TEST_P(FsVfs, ManifestEditors) {
  std::vector<ChunkRef> chunks;
  ASSERT_OK(fs->append_hole(chunks, 0));
  ASSERT_OK(fs->append_chunked(chunks, Bytes()));
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(must(fs->address_of(Manifest{{}, 0})), StoredBody{});
  EXPECT_EQ(faulty->total_calls(), 0u);

  const StoredBody sealed = must(fs->seal(Manifest{{}, 0}));
  EXPECT_EQ(sealed.content, must(fs->store_empty_manifest()));
  EXPECT_EQ(must(base->get(*sealed.content)).size(), 17u);

  // A hole stores each distinct zero block once, however long it is.
  faulty->reset_counts();
  ASSERT_OK(fs->append_hole(chunks, 2 * kBlock + 5));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0], chunks[1]);
  EXPECT_EQ(chunks[1].len, kBlock);
  EXPECT_EQ(chunks[2].len, 5u);
  EXPECT_EQ(faulty->calls(Op::Put), 2u);
  ASSERT_OK(fs->append_hole(chunks, 3 * kBlock));
  EXPECT_EQ(chunks.size(), 6u);
  EXPECT_EQ(chunks.back().len, kBlock);

  // More entries than a manifest holds: refused before anything is allocated or put.
  faulty->reset_counts();
  const std::uint64_t huge = (Manifest::kMaxEntries + 1) * kBlock;
  EXPECT_EQ(error_of(fs->append_hole(chunks, huge)),
            fmt("too large: hole of {} bytes needs {} chunks", huge, Manifest::kMaxEntries + 1));
  EXPECT_EQ(
      error_of(fs->append_hole(chunks, UINT64_MAX)),
      fmt("too large: hole of {} bytes needs {} chunks", UINT64_MAX, UINT64_MAX / kBlock + 1));
  EXPECT_EQ(chunks.size(), 6u);
  EXPECT_EQ(faulty->total_calls(), 0u);

  // A hole whose manifest would pass the engine's bound (well below the format's) is refused the
  // same way, counting the entries already there: the chunk list is built in memory first.
  const std::uint64_t room = engine::kMaxHoleEntries - chunks.size();
  EXPECT_EQ(error_of(fs->append_hole(chunks, (room + 1) * kBlock)),
            fmt("too large: hole of {} bytes needs {} chunks", (room + 1) * kBlock, room + 1));
  const std::uint64_t four_tib = std::uint64_t{4} << 40;
  EXPECT_EQ(error_of(fs->append_hole(chunks, four_tib)),
            fmt("too large: hole of {} bytes needs {} chunks", four_tib, four_tib / kBlock));
  EXPECT_EQ(chunks.size(), 6u);
  EXPECT_EQ(faulty->total_calls(), 0u);

  // Chunked bytes append in body order.
  const Bytes data = pattern(300000);
  ASSERT_OK(fs->append_chunked(chunks, data));
  Manifest m{chunks, 5 * kBlock + 5 + data.size()};
  const StoredBody body = must(fs->seal(m));
  EXPECT_EQ(must(fs->address_of(m)), body);
  const Bytes all = must(fs->content_bytes(*body.content));
  EXPECT_EQ(all.slice(0, 5 * kBlock + 5).view(), zeros(5 * kBlock + 5));
  EXPECT_EQ(all.slice_from(5 * kBlock + 5), data);
}

// ---- Resize -----------------------------------------------------------------------------------

TEST_P(FsVfs, TruncateCutsAndGrowsByteForByte) {
  const Bytes body = pattern(700000, 3);
  ASSERT_OK(fs->write("/f", body));
  const std::int64_t ino = must(fs->resolve("/f"));
  const Manifest m = manifest_of("/f");
  ASSERT_GE(m.chunks.size(), 4u);
  const std::uint64_t boundary = std::uint64_t{m.chunks[0].len} + m.chunks[1].len;

  // A cut on an entry boundary reads nothing and keeps the leading entries.
  faulty->reset_counts();
  ASSERT_OK(fs->vfs_truncate(ino, boundary + m.chunks[2].len));
  EXPECT_EQ(faulty->calls(Op::Get) + faulty->calls(Op::GetRange), 1u);  // the manifest
  EXPECT_EQ(manifest_of("/f").chunks,
            std::vector<ChunkRef>(m.chunks.begin(), m.chunks.begin() + 3));
  EXPECT_EQ(must(fs->read("/f")), body.slice(0, boundary + m.chunks[2].len));

  // A cut inside a chunk reads only that chunk's kept part.
  faulty->reset_counts();
  ASSERT_OK(fs->vfs_truncate(ino, boundary + 1000));
  EXPECT_EQ(faulty->calls(Op::GetRange), 1u);
  const Manifest cut = manifest_of("/f");
  EXPECT_EQ(std::vector<ChunkRef>(cut.chunks.begin(), cut.chunks.begin() + 2),
            std::vector<ChunkRef>(m.chunks.begin(), m.chunks.begin() + 2));
  EXPECT_EQ(must(fs->read("/f")), body.slice(0, boundary + 1000));
  EXPECT_EQ(must(fs->stat("/f")).size, boundary + 1000);

  // Growth appends zeros without reading a chunk.
  faulty->reset_counts();
  ASSERT_OK(fs->vfs_truncate(ino, boundary + 1000 + 2 * kBlock + 5));
  EXPECT_EQ(fetches(), 1u);
  const Bytes grown = must(fs->read("/f"));
  EXPECT_EQ(grown.slice(0, boundary + 1000), body.slice(0, boundary + 1000));
  EXPECT_EQ(grown.slice_from(boundary + 1000).view(), zeros(2 * kBlock + 5));

  // To the current size: the same hash, new times.
  {
    RawSql db = raw();
    db.exec(fmt("UPDATE inode SET mtime = 5, ctime = 5 WHERE ino = {}", ino));
  }
  const Inode before = must(fs->stat("/f"));
  ASSERT_OK(fs->vfs_truncate(ino, before.size));
  const Inode same = must(fs->stat("/f"));
  EXPECT_EQ(same.content, before.content);
  EXPECT_GT(same.mtime, 5);
  EXPECT_GT(same.ctime, 5);

  // To 0: no content, nothing stored.
  faulty->reset_counts();
  ASSERT_OK(fs->vfs_truncate(ino, 0));
  EXPECT_EQ(faulty->calls(Op::Put), 0u);
  EXPECT_EQ(must(fs->stat("/f")).content, std::nullopt);
  EXPECT_EQ(must(fs->read("/f")).size(), 0u);

  // A file without content grows into zeros.
  ASSERT_OK(fs->vfs_truncate(ino, 12345));
  EXPECT_EQ(must(fs->read("/f")).view(), zeros(12345));
}

TEST_P(FsVfs, GrowthTable) {
  // (old size, growth): the manifest is the old entries, whole zero blocks, then a remainder.
  const std::pair<std::uint64_t, std::uint64_t> cases[] = {
      {10, 2 * kBlock + 5}, {10, 2 * kBlock}, {0, kBlock}, {70000, 1}};
  for (const auto& [old_size, growth] : cases) {
    SCOPED_TRACE(fmt("{} + {}", old_size, growth));
    const Bytes body = pattern(old_size, old_size);
    ASSERT_OK(fs->write("/g", body));
    const Manifest m = manifest_of("/g");
    ASSERT_OK(fs->vfs_truncate(must(fs->resolve("/g")), old_size + growth));
    const Manifest grown = manifest_of("/g");
    const std::size_t blocks = growth / kBlock + (growth % kBlock ? 1 : 0);
    ASSERT_EQ(grown.chunks.size(), m.chunks.size() + blocks);
    EXPECT_EQ(std::vector<ChunkRef>(grown.chunks.begin(), grown.chunks.begin() + m.chunks.size()),
              m.chunks);
    EXPECT_EQ(grown.chunks.back().len, growth % kBlock ? growth % kBlock : kBlock);
    const Bytes read = must(fs->read("/g"));
    EXPECT_EQ(read.slice(0, old_size), body);
    EXPECT_EQ(read.slice_from(old_size).view(), zeros(growth));
  }
}

TEST_P(FsVfs, TruncateOfAnEmptyManifestDropsIt) {
  ASSERT_OK(fs->write("/e", Bytes()));
  const std::int64_t ino = must(fs->resolve("/e"));
  const Hash empty = must(fs->store_empty_manifest());
  ASSERT_OK(meta_store->set_content(ino, empty, 0));
  ASSERT_OK(fs->vfs_truncate(ino, 0));
  EXPECT_EQ(must(fs->stat("/e")).content, std::nullopt);
}

TEST_P(FsVfs, TruncateRefusals) {
  ASSERT_OK(fs->write("/f", pattern(1000)));
  ASSERT_OK(fs->mkdir_p("/d"));
  ASSERT_OK(fs->symlink("t", "/l"));
  const std::int64_t f = must(fs->resolve("/f"));
  const std::int64_t d = must(fs->resolve("/d"));
  const std::int64_t l = must(fs->resolve("/l"));
  EXPECT_EQ(error_of(fs->vfs_truncate(d, 10)), fmt("is a directory: ino {}", d));
  EXPECT_EQ(error_of(fs->vfs_truncate(l, 10)),
            fmt("invalid argument: ino {} is not a regular file", l));
  EXPECT_EQ(error_of(fs->vfs_write_attempt(d, 0, bytes_of("x"))), fmt("is a directory: ino {}", d));
  EXPECT_EQ(error_of(fs->vfs_write_attempt(l, 0, bytes_of("x"))),
            fmt("invalid argument: ino {} is not a regular file", l));
  EXPECT_EQ(error_of(fs->vfs_truncate(999999, 10)), "not found: ino 999999");
  EXPECT_EQ(error_of(fs->vfs_truncate(f, UINT64_MAX)),
            fmt("too large: hole of {} bytes needs {} chunks", UINT64_MAX - 1000,
                (UINT64_MAX - 1000) / kBlock + 1));
  EXPECT_EQ(error_of(fs->vfs_write_attempt(f, UINT64_MAX, bytes_of("x"))),
            fmt("too large: write end overflows u64 (ino {})", f));
  const std::uint64_t past_bound = (engine::kMaxHoleEntries + 1) * kBlock;
  EXPECT_EQ(fs->vfs_truncate(f, past_bound).error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(fs->vfs_write_attempt(f, past_bound, bytes_of("x")).error().kind(),
            ErrorKind::TooLarge);

  ASSERT_OK(meta_store->set_config(engine::kQuotaBytesKey, "5000"));
  const Inode before = must(fs->stat("/f"));
  EXPECT_EQ(fs->vfs_truncate(f, 6000).error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(fs->vfs_write_attempt(f, 4990, pattern(20)).error().kind(), ErrorKind::TooLarge);
  // An empty write past the end is checked as the body it would make.
  EXPECT_EQ(fs->vfs_write_attempt(f, 9000, Bytes()).error().kind(), ErrorKind::TooLarge);
  EXPECT_EQ(must(fs->stat("/f")), before);
  ASSERT_OK(fs->vfs_truncate(f, 5000));
}

// Holes built at once hold at most the hole budget between them (a hole larger than the whole
// budget alone), and every share is given back; a wait for room ends when the call is cancelled.
TEST_P(FsVfs, HolesBuiltAtOnceStayWithinTheBudget) {
  if (GetParam() != StoreKind::Memory) GTEST_SKIP() << "the budget is the process's, not a store's";
  using engine::HoleBudget;
  // Each hole takes more than a third of the budget: at most two fit at once.
  const std::uint64_t entries = HoleBudget::kBytes / HoleBudget::kBytesPerEntry * 2 / 5;
  constexpr int kFiles = 4;
  std::vector<std::int64_t> inos;
  for (int i = 0; i < kFiles; ++i)
    inos.push_back(must(fs->vfs_create(kRootIno, fmt("f{}", i), 0644, 0, 0)).ino);
  HoleBudget::reset_peak();
  std::vector<std::thread> threads;
  std::array<Result<void>, kFiles> results;
  for (int i = 0; i < kFiles; ++i) {
    threads.emplace_back([&, i] {
      results[i] = i % 2 == 0 ? fs->vfs_truncate(inos[i], entries * kBlock)
                              : write_at(inos[i], entries * kBlock - 1, bytes_of("x"));
    });
  }
  for (std::thread& t : threads)
    t.join();
  for (const Result<void>& r : results)
    ASSERT_OK(r);
  EXPECT_LE(HoleBudget::peak(), HoleBudget::kBytes);
  EXPECT_GE(HoleBudget::peak(), entries * HoleBudget::kBytesPerEntry);
  EXPECT_EQ(HoleBudget::in_use(), 0u);
  for (std::int64_t ino : inos)
    EXPECT_EQ(must(fs->vfs_getattr(ino)).size, entries * kBlock);
  EXPECT_EQ(must(fs->vfs_read(inos[1], entries * kBlock - 2, 2)), bytes_of(std::string("\0x", 2)));

  // A share larger than the budget waits until no other large one is held; a cancelled wait
  // gives up.
  HoleBudget::Share held =
      must(HoleBudget::take(HoleBudget::kSmall / HoleBudget::kBytesPerEntry + 1));
  rt::CancelToken token;
  std::thread waiter([&] {
    rt::CancelScope scope(token);
    const auto r = HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry + 1);
    EXPECT_FALSE(r.ok());
    if (!r.ok()) {
      EXPECT_TRUE(r.error().is_cancelled());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  token.cancel();
  waiter.join();
  held = HoleBudget::Share();
  EXPECT_EQ(HoleBudget::in_use(), 0u);
  // Small shares wait only for each other, within their pool.
  const std::uint64_t small = HoleBudget::kSmall / HoleBudget::kBytesPerEntry;
  std::vector<HoleBudget::Share> smalls;
  for (std::uint64_t i = 0; i < HoleBudget::kSmallPool / HoleBudget::kSmall; ++i)
    smalls.push_back(must(HoleBudget::take(small)));
  rt::CancelToken late;
  late.cancel();
  {
    rt::CancelScope scope(late);
    EXPECT_FALSE(HoleBudget::take(small).ok());
  }
  smalls.clear();
  const HoleBudget::Share whole = must(HoleBudget::take(HoleBudget::kBytes * 2));
  EXPECT_EQ(HoleBudget::in_use(), HoleBudget::kBytes * 2 * HoleBudget::kBytesPerEntry);
}

// A body change that adds no long hole never waits behind a hole being built far past the end of
// another file, whatever the size of the body it edits: the share of a huge hole (a one-byte write
// a tebibyte out) is not charged to others, and neither is the size of a sparse file.
TEST_P(FsVfs, AnEditIsNotMadeToWaitBehindAHugeHole) {
  if (GetParam() != StoreKind::Memory) GTEST_SKIP() << "the budget is the process's, not a store's";
  using engine::HoleBudget;
  // What such a hole holds while it is built: more than the whole budget.
  HoleBudget::Share hole = must(HoleBudget::take(HoleBudget::kBytes / HoleBudget::kBytesPerEntry));
  // 2 GiB: enough hole blocks for its body changes to take a share; 40 GiB: a body whose two
  // chunk lists (loaded and built) hold more than a short hole would.
  for (const std::uint64_t blocks : {std::uint64_t{8192}, std::uint64_t{163840}}) {
    SCOPED_TRACE(blocks);
    const std::int64_t f = must(fs->vfs_create(kRootIno, fmt("honest-{}", blocks), 0644, 0, 0)).ino;
    ASSERT_OK(fs->vfs_truncate(f, blocks * kBlock));
    std::future<Result<void>> done = std::async(std::launch::async, [&]() -> Result<void> {
      return write_at(f, blocks * kBlock / 2, bytes_of("honest"));
    });
    const bool prompt = done.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    if (!prompt) hole = HoleBudget::Share();  // lets the waiting call through: the test ends
    ASSERT_OK(done.get());
    EXPECT_TRUE(prompt) << "the write into the file waited for the hole";
    EXPECT_EQ(must(fs->vfs_read(f, blocks * kBlock / 2, 6)), bytes_of("honest"));
  }
  hole = HoleBudget::Share();
  EXPECT_EQ(HoleBudget::in_use(), 0u);
}

// Shares of a pool are granted oldest first: a later, smaller share that would fit now does not
// pass one waiting for more, so a large hole is never starved by a stream of smaller ones.
// An edit that adds nothing but loads more entries than the small pool holds (a byte written into
// a sparse file of a tebibyte) is a large call: the edits of ordinary and moderately sparse files
// do not wait behind it.
TEST_P(FsVfs, AnEditOfAHugeSparseFileIsNotMadeSmall) {
  if (GetParam() != StoreKind::Memory) GTEST_SKIP() << "the budget is the process's, not a store's";
  using engine::HoleBudget;
  // Both chunk lists of a 1 TiB sparse body, and of a 40 GiB one.
  const std::uint64_t huge = 2 * (std::uint64_t{1} << 40) / kBlock;
  const std::uint64_t moderate = 2 * (std::uint64_t{40} << 30) / kBlock;
  HoleBudget::Share big = must(HoleBudget::take(huge, 0));
  auto other = std::async(std::launch::async, [&] { return must(HoleBudget::take(moderate, 0)); });
  const bool prompt = other.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  big = HoleBudget::Share();  // lets a waiting call through, so the test ends either way
  other.get();
  EXPECT_TRUE(prompt) << "the edit of a 40 GiB file waited behind the edit of a huge sparse one";
  EXPECT_EQ(HoleBudget::in_use(), 0u);
}

TEST_P(FsVfs, HoleSharesAreGrantedOldestFirst) {
  if (GetParam() != StoreKind::Memory) GTEST_SKIP() << "the budget is the process's, not a store's";
  using engine::HoleBudget;
  const std::uint64_t tenth = HoleBudget::kBytes / HoleBudget::kBytesPerEntry / 10;
  HoleBudget::Share held = must(HoleBudget::take(6 * tenth));
  auto taker = [&](std::uint64_t entries) {
    return std::async(std::launch::async, [entries] { return must(HoleBudget::take(entries)); });
  };
  auto big = taker(6 * tenth);
  // Queued behind it for sure before the smaller one asks.
  ASSERT_TRUE(rt::testing::eventually([] { return HoleBudget::waiting() == 1; }));
  auto smaller = taker(3 * tenth);
  // Either it queues behind the older one, or it is let past it.
  bool passed = false;
  ASSERT_TRUE(rt::testing::eventually([&] {
    passed = smaller.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    return passed || HoleBudget::waiting() == 2;
  }));
  EXPECT_FALSE(passed) << "a later share passed one waiting before it";
  // Once the first holder is done, both fit: each is granted, the older one first.
  held = HoleBudget::Share();
  HoleBudget::Share a = big.get();
  HoleBudget::Share b = smaller.get();
  EXPECT_EQ(HoleBudget::in_use(), 9 * tenth * HoleBudget::kBytesPerEntry);
  a = HoleBudget::Share();
  b = HoleBudget::Share();
  EXPECT_EQ(HoleBudget::in_use(), 0u);
}

TEST_P(FsVfs, LostCompareAndSets) {
  ASSERT_OK(fs->write("/a", bytes_of("body a")));
  ASSERT_OK(fs->write("/b", bytes_of("body b")));
  ASSERT_OK(fs->write("/f", bytes_of("start")));
  const Hash a = must(fs->stat("/a")).content.value();
  const Hash b = must(fs->stat("/b")).content.value();
  const std::int64_t ino = must(fs->resolve("/f"));
  // Another writer changes the body between every read and compare-and-set.
  int flips = 0;
  faulty->set_hook([&](Op op, const Hash*) {
    if (op != Op::Flush) return;
    ++flips;
    ASSERT_OK(meta_store->set_content(ino, flips % 2 ? a : b, 6));
  });
  EXPECT_EQ(error_of(fs->vfs_truncate(ino, 100)),
            fmt("conflict: ino {}: truncate to 100 lost 16 compare-and-set races in a row; the "
                "file is under sustained concurrent modification",
                ino));
  EXPECT_EQ(flips, 16);
  // A write attempt that loses reports it and changes nothing of its own.
  EXPECT_FALSE(must(fs->vfs_write_attempt(ino, 0, bytes_of("mine"))));
  EXPECT_EQ(must(fs->stat("/f")).content, flips % 2 ? a : b);

  // The inode goes meanwhile: the next attempt finds it gone.
  faulty->set_hook([&](Op op, const Hash*) {
    if (op == Op::Flush) ASSERT_OK(meta_store->delete_inode(ino));
  });
  EXPECT_EQ(error_of(fs->vfs_truncate(ino, 50)), fmt("not found: ino {}", ino));
  faulty->set_hook(nullptr);
}

// ---- Writes at an offset ------------------------------------------------------------------------

TEST_P(FsVfs, WritesMatchAModelByteForByte) {
  const std::int64_t ino = must(fs->vfs_create(kRootIno, "m", 0644, 0, 0)).ino;
  std::string model;
  std::mt19937_64 rng(7);
  auto pick = [&](std::uint64_t n) { return n == 0 ? 0 : rng() % n; };
  for (int step = 0; step < 40; ++step) {
    const int what = static_cast<int>(pick(10));
    if (what == 0) {
      const std::uint64_t size = pick(model.size() + 200000);
      ASSERT_OK(fs->vfs_truncate(ino, size));
      model.resize(size, '\0');
    } else {
      // Inside, straddling the end, at the end, or past it.
      const std::uint64_t offset = what < 6   ? pick(model.size() + 1)
                                   : what < 8 ? model.size()
                                              : model.size() + pick(400000);
      const Bytes data = pattern(pick(what == 1 ? 300 : 150000), step + 10);
      ASSERT_OK(write_at(ino, offset, data));
      if (model.size() < offset + data.size()) model.resize(offset + data.size(), '\0');
      model.replace(offset, data.size(), data.view());
    }
    ASSERT_EQ(must(fs->vfs_getattr(ino)).size, model.size()) << step;
    ASSERT_EQ(must(fs->read("/m")).view(), model) << step;
  }
}

TEST_P(FsVfs, AWriteReChunksOnlyItsWindow) {
  const Bytes body = pattern(2 << 20, 5);
  ASSERT_OK(fs->write("/big", body));
  const std::int64_t ino = must(fs->resolve("/big"));
  const Manifest m = manifest_of("/big");
  ASSERT_GE(m.chunks.size(), 10u);
  std::uint64_t start = 0;
  for (std::size_t i = 0; i < 5; ++i)
    start += m.chunks[i].len;

  // Ten bytes in the middle of chunk 5: chunks 4 to 6 are fetched, the rest kept by reference.
  faulty->reset_counts();
  ASSERT_OK(write_at(ino, start + m.chunks[5].len / 2, bytes_of("0123456789")));
  EXPECT_EQ(faulty->calls(Op::Get), 1u + 3u);  // the manifest, then the window
  const Manifest after = manifest_of("/big");
  EXPECT_EQ(std::vector<ChunkRef>(after.chunks.begin(), after.chunks.begin() + 4),
            std::vector<ChunkRef>(m.chunks.begin(), m.chunks.begin() + 4));
  const std::size_t tail = m.chunks.size() - 7;
  EXPECT_EQ(
      std::vector<ChunkRef>(after.chunks.end() - static_cast<std::ptrdiff_t>(tail),
                            after.chunks.end()),
      std::vector<ChunkRef>(m.chunks.end() - static_cast<std::ptrdiff_t>(tail), m.chunks.end()));
  std::string want(body.view());
  want.replace(start + m.chunks[5].len / 2, 10, "0123456789");
  EXPECT_EQ(must(fs->read("/big")).view(), want);

  // An append at the end takes the last two chunks.
  faulty->reset_counts();
  ASSERT_OK(write_at(ino, body.size(), bytes_of("tail")));
  EXPECT_EQ(faulty->calls(Op::Get), 1u + 2u);
  EXPECT_EQ(must(fs->read("/big")).view(), want + "tail");

  // An empty write keeps the body and still succeeds.
  const Inode before = must(fs->stat("/big"));
  EXPECT_TRUE(must(fs->vfs_write_attempt(ino, 5, Bytes())));
  EXPECT_EQ(must(fs->stat("/big")).content, before.content);
}

TEST_P(FsVfs, ManyExtentsLandAsOneBodyChangeByteForByte) {
  // Each case: a body, then extents (offset, length) written at once; the result must equal
  // writing them one after another. Windows that meet are cut together, spans past the end get
  // holes between them, and a body larger than one cutting piece is cut in several.
  struct Case {
    std::uint64_t body;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> extents;
  };
  const std::uint64_t big = Fs::kSplicePiece + (5 << 20);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spread;
  for (std::uint64_t at = 1000; at + 4096 < big; at += 300'001)
    spread.emplace_back(at, 4096);
  const std::vector<Case> cases = {
      {0, {{0, 10}}},
      {0, {{5, 10}, {kBlock * 3, 7}}},
      {1 << 20, {{0, 1}, {2, 1}, {100'000, 5000}, {(1 << 20) - 3, 10}}},
      {1 << 20, {{(1 << 20), 10}, {(1 << 20) + 10, 20}, {(2 << 20), 5}}},
      {2 << 20, {{10, 0}, {500, 300'000}, {(2 << 20) + kBlock * 2 + 1, 99}}},
      {big, spread},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "/x" + std::to_string(n++);
    const Bytes body = pattern(c.body, n);
    ASSERT_OK(fs->write(name, body));
    const std::int64_t ino = must(fs->resolve(name));
    std::string want(body.view());
    std::vector<Fs::Extent> extents;
    for (const auto& [at, len] : c.extents) {
      const Bytes data = pattern(len, at + 3);
      extents.push_back(Fs::Extent{at, data});
      if (len == 0) continue;
      if (want.size() < at + len) want.resize(at + len, '\0');
      want.replace(at, len, data.view());
    }
    const std::uint64_t flushes = faulty->calls(Op::Flush);
    ASSERT_TRUE(must(fs->vfs_write_extents_attempt(ino, extents))) << name;
    EXPECT_LE(faulty->calls(Op::Flush) - flushes, 2u) << name;  // one seal
    EXPECT_EQ(must(fs->vfs_getattr(ino)).size, want.size()) << name;
    ASSERT_TRUE(must(fs->read(name)).view() == want) << name;
  }

  // Chunks outside every window are kept by reference.
  const Bytes body = pattern(4 << 20, 77);
  ASSERT_OK(fs->write("/keep", body));
  const Manifest m = manifest_of("/keep");
  ASSERT_GE(m.chunks.size(), 12u);
  std::uint64_t s5 = 0;
  for (std::size_t i = 0; i < 5; ++i)
    s5 += m.chunks[i].len;
  const Bytes a = bytes_of("aa");
  const Bytes b = bytes_of("bb");
  const Fs::Extent two[] = {{1, a}, {s5 + 1, b}};
  ASSERT_TRUE(must(fs->vfs_write_extents_attempt(must(fs->resolve("/keep")), two)));
  const Manifest after = manifest_of("/keep");
  EXPECT_EQ(after.chunks[3], m.chunks[3]);  // between the windows of chunk 0 and chunk 5
  EXPECT_EQ(after.chunks.back(), m.chunks.back());

  // Extents out of order or overlapping are refused; a write end past 2^64 is TooLarge.
  const std::int64_t k = must(fs->resolve("/keep"));
  const Fs::Extent backwards[] = {{10, a}, {5, b}};
  EXPECT_EQ(fs->vfs_write_extents_attempt(k, backwards).error().kind(), ErrorKind::InvalidArgument);
  const Fs::Extent overlap[] = {{10, a}, {11, b}};
  EXPECT_EQ(fs->vfs_write_extents_attempt(k, overlap).error().kind(), ErrorKind::InvalidArgument);
  const Fs::Extent past[] = {{UINT64_MAX - 1, a}};
  EXPECT_EQ(fs->vfs_write_extents_attempt(k, past).error().kind(), ErrorKind::TooLarge);
}

TEST_P(FsVfs, PublishingAStagedAppendWhoseChunkWasCollectedFails) {
  const Inode before = must(fs->vfs_create(kRootIno, "p", 0644, 0, 0));
  const Bytes whole = pattern(2'000'000, 31);
  Fs::StagedPiece piece = must(fs->vfs_stage_append(Bytes(), whole));
  ASSERT_GE(piece.entries.size(), 2u);
  ASSERT_TRUE(base->delete_(piece.entries[1].hash).ok());  // a sweep took it
  const Result<bool> r =
      fs->vfs_publish_append_attempt(before.ino, std::nullopt, 0, piece.entries, piece.tail);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(must(fs->vfs_getattr(before.ino)).content, std::nullopt);
}

TEST_P(FsVfs, StagedAppendCutsAsOneWriteAndPublishesOnlyOverItsBase) {
  const Bytes start = pattern(123'456, 8);
  ASSERT_OK(fs->write("/f", start));
  const Inode before = must(fs->stat("/f"));
  const std::int64_t ino = before.ino;
  const Bytes whole = pattern(5'000'000, 9);
  // Pieces smaller than a chunk, ones ending inside the uncut tail, and ones of several cutting
  // windows.
  const std::uint64_t flushes = faulty->calls(Op::Flush);
  std::vector<ChunkRef> entries;
  Bytes tail;
  std::uint64_t at = 0;
  for (std::uint64_t n : {1ull, 100ull, 70'000ull, 300'000ull, 4'300'000ull, 5ull, 1ull << 30}) {
    n = std::min<std::uint64_t>(n, whole.size() - at);
    Fs::StagedPiece piece = must(fs->vfs_stage_append(tail, whole.slice(at, n)));
    entries.insert(entries.end(), piece.entries.begin(), piece.entries.end());
    tail = piece.tail;
    at += n;
  }
  ASSERT_EQ(at, whole.size());
  // Cut as one write of the whole append: every chunk but the last put, the last held back.
  const std::vector<chunk::Bound> bounds = chunk::chunk_bounds(whole);
  ASSERT_EQ(entries.size() + 1, bounds.size());
  for (std::size_t i = 0; i < entries.size(); ++i)
    EXPECT_EQ(entries[i].len, bounds[i].length) << i;
  EXPECT_TRUE(tail == whole.slice(bounds.back().offset, bounds.back().length));
  // Nothing flushed, nothing named.
  EXPECT_EQ(faulty->calls(Op::Flush), flushes);
  EXPECT_EQ(must(fs->stat("/f")).content, before.content);

  // Over any other body than its start it does not land.
  EXPECT_FALSE(must(fs->vfs_publish_append_attempt(ino, std::nullopt, 0, entries, tail)));
  EXPECT_FALSE(
      must(fs->vfs_publish_append_attempt(ino, before.content, start.size() + 1, entries, tail)));
  EXPECT_EQ(must(fs->stat("/f")).content, before.content);
  ASSERT_TRUE(
      must(fs->vfs_publish_append_attempt(ino, before.content, start.size(), entries, tail)));
  EXPECT_TRUE(must(fs->read("/f")).view() == std::string(start.view()) + std::string(whole.view()));
  const Manifest m = manifest_of("/f");
  EXPECT_EQ(m.total, start.size() + whole.size());
  EXPECT_EQ(m.chunks.size(),
            must(fs->load_manifest(*before.content)).chunks.size() + bounds.size());
}

TEST_P(FsVfs, FirstWriteAndHoleBeforeIt) {
  const std::int64_t ino = must(fs->vfs_create(kRootIno, "w", 0644, 0, 0)).ino;
  ASSERT_OK(write_at(ino, 0, bytes_of("hello")));
  EXPECT_EQ(must(fs->read("/w")).view(), "hello");
  EXPECT_EQ(must(fs->vfs_getattr(ino)).size, 5u);
  ASSERT_OK(write_at(ino, kBlock + 10, bytes_of("far")));
  EXPECT_EQ(must(fs->read("/w")).view(), "hello" + zeros(kBlock + 5) + "far");
}

TEST_P(FsVfs, ConcurrentDisjointWritesBothLand) {
  const std::int64_t ino = must(fs->vfs_create(kRootIno, "c", 0644, 0, 0)).ino;
  ASSERT_OK(fs->vfs_truncate(ino, 400000));
  const Bytes left = pattern(100000, 1);
  const Bytes right = pattern(100000, 2);
  std::thread t1([&] { ASSERT_OK(write_at(ino, 0, left)); });
  std::thread t2([&] { ASSERT_OK(write_at(ino, 300000, right)); });
  t1.join();
  t2.join();
  const Bytes got = must(fs->read("/c"));
  ASSERT_EQ(got.size(), 400000u);
  EXPECT_EQ(got.slice(0, 100000), left);
  EXPECT_EQ(got.slice(100000, 200000).view(), zeros(200000));
  EXPECT_EQ(got.slice(300000, 100000), right);
}

INSTANTIATE_TEST_SUITE_P(Stores, FsVfs,
                         ::testing::Values(StoreKind::Local, StoreKind::Memory,
                                           StoreKind::Postgres),
                         store_name);

// ---- Requests of a staged append on an object store --------------------------------------------

// Counts the requests an object store receives.
class CountingClient final : public objstore::ObjectClient {
 public:
  std::atomic<int> heads{0}, gets{0}, puts{0}, redates{0};
  std::atomic<int> marker_gets{0};  // reads of the collection marker, counted apart from gets

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    ++heads;
    return inner_.head(key);
  }
  objstore::Result<std::string> get(std::string_view key) override {
    ++(key.find(".meta/") == std::string_view::npos ? gets : marker_gets);
    return inner_.get(key);
  }
  objstore::Result<std::string> get_range(std::string_view key, uint64_t start,
                                          uint64_t end) override {
    ++gets;
    return inner_.get_range(key, start, end);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    ++puts;
    return inner_.put(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    ++puts;
    return inner_.put_if_absent(key, body);
  }
  objstore::Status delete_(std::string_view key) override { return inner_.delete_(key); }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    ++redates;
    return inner_.redate(key);
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    return inner_.list_page(raw_prefix, page_token, max_keys);
  }
  void reset() { heads = gets = puts = redates = marker_gets = 0; }

  CountingClient() = default;
  explicit CountingClient(objstore::MemoryClient::Clock stamps) : inner_(std::move(stamps)) {}

 private:
  objstore::MemoryClient inner_;
};

TEST(ObjectStoreAppend, StagedAppendPaysWhatAWriteOfItsBytesPays) {
  // The same new bytes stored once as one whole-file write and once as a staged append and its
  // publication, each on a fresh object store: the append asks nothing more of the store than
  // the write (one head and one upload per chunk and for the manifest, no download).
  const Bytes body = pattern(3 << 20, 5);
  auto counts = [&](bool staged) {
    TempDir tmp;
    MetaDb db(MetaKind::Sqlite, tmp.file("meta.db"));
    auto client = std::make_shared<CountingClient>();
    auto store = std::make_shared<content::ObjectContentStore>(client);
    Fs fs(db.store(), store, std::make_shared<SystemClock>(), std::make_shared<AclCache>(),
          kRootIno);
    EXPECT_TRUE(fs.init().ok());
    EXPECT_TRUE(fs.write("/f", Bytes()).ok());
    EXPECT_TRUE(fs.write("/warm", Bytes(std::string("warm"))).ok());  // the store value in use
    const Inode inode = must(fs.stat("/f"));
    client->reset();
    if (staged) {
      const Fs::StagedPiece piece = must(fs.vfs_stage_append(Bytes(), body));
      EXPECT_TRUE(must(fs.vfs_publish_append_attempt(inode.ino, inode.content, inode.size,
                                                     piece.entries, piece.tail)));
    } else {
      EXPECT_TRUE(fs.write("/f", body).ok());
    }
    const std::array<int, 3> seen{client->heads.load(), client->gets.load(), client->puts.load()};
    // A write reads the collection marker (a tiny object) once, as it settles what it named; the
    // publication also reads it as it begins to take back what the stage put.
    EXPECT_EQ(client->marker_gets.load(), staged ? 3 : 1);
    EXPECT_TRUE(must(fs.read("/f")).view() == body.view());
    return seen;
  };
  const std::array<int, 3> write = counts(false);
  const std::array<int, 3> append = counts(true);
  EXPECT_GT(write[0], 10);
  EXPECT_EQ(write[1], 0);
  // The publication takes back chunks the stage put in an earlier call and downloads nothing.
  EXPECT_EQ(append, (std::array<int, 3>{write[0], 0, write[2]}))
      << "head/get/put: append " << append[0] << "/" << append[1] << "/" << append[2] << ", write "
      << write[0] << "/" << write[1] << "/" << write[2];
}

TEST(ObjectStoreReuse, AWriteOfHeldBytesNeverDownloadsThem) {
  // The same bytes written again 25 s later, past the reuse margin and within the refresh floor:
  // each object is headed by its put and written once more from the bytes in hand before the
  // commit names it; nothing is read back.
  const Bytes body = pattern(3 << 20, 9);
  TempDir tmp;
  MetaDb db(MetaKind::Sqlite, tmp.file("meta.db"));
  auto clock =
      std::make_shared<ManualClock>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
  auto client = std::make_shared<CountingClient>(
      [clock] { return objstore::SystemTime(std::chrono::seconds(clock->now_secs())); });
  auto store = std::make_shared<content::ObjectContentStore>(client, "objects", clock);
  Fs fs(db.store(), store, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_TRUE(fs.init().ok());
  ASSERT_TRUE(fs.write("/f", body).ok());
  const int objects = client->puts.load();  // the chunks and the manifest (and the clock probe)
  clock->advance(25);
  client->reset();
  ASSERT_TRUE(fs.write("/g", body).ok());
  EXPECT_EQ(client->gets.load(), 0);
  EXPECT_LE(client->heads.load(), objects);
  EXPECT_LE(client->puts.load(), objects);
  EXPECT_TRUE(must(fs.read("/g")).view() == body.view());
}

}  // namespace
}  // namespace vantrel
