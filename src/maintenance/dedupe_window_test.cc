// A collection racing a write that deduplicates onto unreachable objects, on local, packed,
// encrypted and object stores, through every road a body is put by. Time is moved by dating the
// object files back (an object store's clock is moved instead) and the collection runs from the
// content store's hooks, so each race happens in exactly one order:
//  - objects 59 s old when the write finds them, the whole collection running between the write's
//    puts and its commit (a put leaves an object younger than the refresh floor as it is);
//  - objects 10 s old when the write finds them, the write committing while the collection's
//    listing runs after its marking, and 55 s passing before the sweep looks at ages.
// A write that reports success leaves its file readable; one that fails leaves the old body.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>

#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

namespace fs_ = std::filesystem;
using content::testing::FaultStore;
using content::testing::Op;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

using Kind = engine_testing::AgingKind;
enum class Road { Write, Import, NfsWrite, StagedAppend };

struct Race {
  const char* name;
  std::int64_t age_found;  // how old the unreachable objects are when the write finds them
  Op during;               // the store call of the write (Flush) or of the collection (ListWithAge)
};

// The collection runs inside the write, after its puts and before its commit.
constexpr Race kInsideWrite{"InsideWrite", 59, Op::Flush};
// The write runs inside the collection, after its marking; then 55 s pass.
constexpr Race kAfterMark{"AfterMark", 10, Op::ListWithAge};

class DedupeWindowTest : public ::testing::TestWithParam<std::tuple<Kind, Road, Race>> {
 protected:
  void SetUp() override {
    meta_db = std::make_unique<MetaDb>(MetaKind::Sqlite, tmp.file("meta.db"));
    const content::ContentStoreRef store =
        engine_testing::make_aging_store(kind(), tmp.path() / "store", clock);
    faulty = std::make_shared<FaultStore>(store);
    fs = std::make_unique<Fs>(meta_db->store(), faulty, clock, std::make_shared<AclCache>(),
                              kRootIno);
    ASSERT_OK(fs->init());
    faulty->set_hook([this](Op op, const Hash*) {
      if (op != std::get<2>(GetParam()).during || !armed.exchange(false)) return;
      if (op == Op::Flush) {
        pass(2);
        collected = fs->gc_with_grace(60).ok();
      } else {
        road_result = run_road();
        pass(55);
      }
    });
  }

  Kind kind() const { return std::get<0>(GetParam()); }
  Road road() const { return std::get<1>(GetParam()); }

  // secs pass: every stored object (and the clock the collection judges by) gets that much older.
  void pass(std::int64_t secs) {
    engine_testing::pass_time(kind(), tmp.path() / "store", *clock, secs);
  }

  Bytes expected() const {
    if (road() == Road::Write || road() == Road::Import) return body;
    BytesBuilder b;
    b.append(start);
    b.append(body);
    return std::move(b).freeze();
  }

  // Puts body into /f the road's way: the whole file, an import, an NFS write at the end or a
  // staged append and its publication.
  Result<void> run_road() const {
    switch (road()) {
      case Road::Write:
        return fs->write("/f", body);
      case Road::Import: {
        const std::string src = tmp.file("source");
        std::ofstream(src, std::ios::binary)
            .write(reinterpret_cast<const char*>(body.data()),
                   static_cast<std::streamsize>(body.size()));
        VANTREL_TRY_ASSIGN(HostFile file, engine::open_import_source(src));
        return engine::write_reader(*fs, "/f", std::move(file));
      }
      case Road::NfsWrite: {
        VANTREL_TRY_ASSIGN(Inode inode, fs->stat("/f"));
        VANTREL_TRY_ASSIGN(bool done, fs->vfs_write_attempt(inode.ino, inode.size, body));
        if (!done) return VantrelError::Conflict("raced");
        return ok();
      }
      case Road::StagedAppend: {
        VANTREL_TRY_ASSIGN(Inode inode, fs->stat("/f"));
        VANTREL_TRY_ASSIGN(Fs::StagedPiece piece, fs->vfs_stage_append(Bytes(), body));
        VANTREL_TRY_ASSIGN(bool done,
                           fs->vfs_publish_append_attempt(inode.ino, inode.content, inode.size,
                                                          piece.entries, piece.tail));
        if (!done) return VantrelError::Conflict("raced");
        return ok();
      }
    }
    return VantrelError::InvalidArgument("road");
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<FaultStore> faulty;
  std::unique_ptr<Fs> fs;
  const Bytes start = pattern(1000, 7);
  const Bytes body = pattern(400 << 10, 11);
  std::atomic<bool> armed{false};
  bool collected = false;
  Result<void> road_result = ok();
};

TEST_P(DedupeWindowTest, AcknowledgedWriteStaysReadable) {
  const Race race = std::get<2>(GetParam());
  // The objects the road stores, left unreachable: put by the road once, then the old body back.
  ASSERT_OK(fs->write("/f", start));
  ASSERT_OK(run_road());
  ASSERT_OK(fs->write("/f", start));
  pass(race.age_found);

  armed = true;
  Result<void> written = ok();
  if (race.during == Op::Flush) {
    written = run_road();
    EXPECT_TRUE(collected);
  } else {
    ASSERT_OK(fs->gc_with_grace(60));
    written = road_result;
  }
  EXPECT_FALSE(armed) << "the race did not happen";
  Result<Bytes> now = fs->read("/f");
  ASSERT_TRUE(now.ok()) << now.error().message() << "; the write reported "
                        << (written.ok() ? "success" : written.error().message());
  if (written.ok()) {
    EXPECT_TRUE(now->view() == expected().view());
  } else {
    // Only a write without the bytes in hand may fail, and then it changed nothing.
    EXPECT_EQ(written.error().kind(), ErrorKind::ContentMissing) << written.error().message();
    EXPECT_TRUE(road() == Road::Import || road() == Road::StagedAppend || road() == Road::NfsWrite);
    EXPECT_TRUE(now->view() == start.view());
  }
  // A later collection keeps what the file names.
  pass(120);
  ASSERT_OK(fs->gc_with_grace(60));
  Result<Bytes> later = fs->read("/f");
  ASSERT_OK(later);
  EXPECT_TRUE(later->view() == now->view());
}

std::string case_name(const ::testing::TestParamInfo<std::tuple<Kind, Road, Race>>& info) {
  static const char* roads[] = {"Write", "Import", "NfsWrite", "StagedAppend"};
  return std::string(engine_testing::aging_name(std::get<0>(info.param))) +
         roads[static_cast<int>(std::get<1>(info.param))] + std::get<2>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Stores, DedupeWindowTest,
                         ::testing::Combine(::testing::Values(Kind::Local, Kind::Packed,
                                                              Kind::Encrypted, Kind::Object),
                                            ::testing::Values(Road::Write, Road::Import,
                                                              Road::NfsWrite, Road::StagedAppend),
                                            ::testing::Values(kInsideWrite, kAfterMark)),
                         case_name);

}  // namespace
}  // namespace vantrel
