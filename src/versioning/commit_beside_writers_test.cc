// A commit whose objects take long to date again (an object store a request or two an object
// away) does that before its transaction: while the transaction is open (on SQLite it holds every
// writer of the workspace) the content store is asked nothing, and what the commit names is, when
// it lands, either still dated within the margin a commit relies on or a body the working tree
// names (which keeps it from every collection). Every kind of content store, on both metadata
// stores.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/content_store.h"
#include "core/engine.h"
#include "testing/engine_fixture.h"

namespace vantrel {
namespace {

using engine_testing::FaultStore;
using engine_testing::HookedStore;
using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::Op;
using engine_testing::TempDir;

enum class ContentKind { Memory, Local, Packed, S3, Gcs };

std::string name_of(const ::testing::TestParamInfo<std::tuple<MetaKind, ContentKind>>& info) {
  static const char* kinds[] = {"Memory", "Local", "Packed", "S3", "Gcs"};
  return std::string(std::get<0>(info.param) == MetaKind::Sqlite ? "Sqlite" : "Postgres") +
         kinds[static_cast<int>(std::get<1>(info.param))];
}

class CommitBesideWriters : public ::testing::TestWithParam<std::tuple<MetaKind, ContentKind>> {
 protected:
  void SetUp() override {
    const MetaKind meta_kind = std::get<0>(GetParam());
    if (meta_kind == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    std::string unavailable;
    std::optional<content::ContentStoreRef> store = content_store(unavailable);
    if (!store) GTEST_SKIP() << unavailable;
    meta_db = std::make_unique<MetaDb>(meta_kind, tmp.file("meta.db"));
    hooked = std::make_shared<HookedStore>(meta_db->store());
    faulty = std::make_shared<FaultStore>(*store);
    fs = std::make_unique<Fs>(hooked, faulty, clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(fs->init().ok());
  }

  // A fresh store of the parameter's kind; none, saying why, when its service is not running.
  std::optional<content::ContentStoreRef> content_store(std::string& unavailable) {
    std::random_device rd;
    const std::string prefix = "commit-" + std::to_string(rd()) + "-" + std::to_string(rd());
    switch (std::get<1>(GetParam())) {
      case ContentKind::Memory:
        return content::ObjectContentStore::in_memory();
      case ContentKind::Local:
        return must(content::LocalCasStore::open(tmp.path() / "content"));
      case ContentKind::Packed:
        return content::PackStore::new_(must(content::LocalCasStore::open(tmp.path() / "data")),
                                        must(content::LocalCasStore::open(tmp.path() / "index")));
      case ContentKind::S3: {
        std::optional<content::S3Config> c = engine_testing::s3_test_config();
        if (!c) {
          unavailable = engine_testing::kNoS3;
          return std::nullopt;
        }
        return content::ContentStoreRef(must(content::ObjectContentStore::s3(*c)));
      }
      case ContentKind::Gcs: {
        const std::optional<std::string> host = postgres::testing::env("VANTREL_TEST_GCS_EMULATOR");
        if (!host) {
          unavailable = "VANTREL_TEST_GCS_EMULATOR is unset (start scripts/services first)";
          return std::nullopt;
        }
        ::setenv("STORAGE_EMULATOR_HOST", host->c_str(), 1);
        content::GcsConfig c;
        c.bucket = postgres::testing::env("VANTREL_TEST_GCS_BUCKET").value_or("vantrel-test");
        c.allow_http = true;
        c.prefix = prefix;
        return content::ContentStoreRef(must(content::ObjectContentStore::gcs(c)));
      }
    }
    return std::nullopt;
  }

  // Forty files in directories of their own, then old enough that a commit takes each back into
  // use.
  void write_old_bodies() {
    for (int i = 0; i < 40; ++i) {
      must(fs->mkdir_p(fmt("/d{}", i)));
      ASSERT_TRUE(fs->write(fmt("/d{}/f", i), Bytes::copy_of(fmt("body {}", i))).ok());
    }
    clock->advance(60);
  }

  // What the content store saw of one commit.
  struct Watch {
    std::mutex m;
    bool open = false;
    int asked_inside = 0;
    int begins = 0;
    std::unordered_map<Hash, std::int64_t> dated;
    std::int64_t landed_at = 0;
    // Reads of where entries are (parents, listings, entry checks) in the commit's transactions.
    int place_reads = 0;
    // Run under the watch's lock: on each dating request, and at each transaction's start.
    std::function<void()> on_reuse;
    std::function<void()> on_begin;
    // Run on each dating request after the lock is let go (a writer beside the commit).
    std::function<void()> beside;
  };

  // Commits, noting each request to the store while a transaction is open, when each object was
  // dated, and when the transaction landed.
  Result<Hash> commit_watched(Watch& w) {
    // A tree taken back right after the commit put it is answered from the note that put left
    // in the store: it is dated then, but with no request to charge or to run a writer beside.
    std::unordered_set<Hash> just_put;
    faulty->set_hook([&](Op op, const Hash* hash) {
      {
        const std::lock_guard<std::mutex> lock(w.m);
        if (w.open) ++w.asked_inside;
        if (op == Op::Put && hash) just_put.insert(*hash);
        if (op != Op::Reuse) return;
        if (hash) w.dated[*hash] = clock->now_secs();
        if (hash && just_put.erase(*hash) != 0) return;
        if (w.on_reuse) w.on_reuse();
      }
      if (w.beside) w.beside();
    });
    hooked->after_begin = [&] {
      const std::lock_guard<std::mutex> lock(w.m);
      w.open = true;
      ++w.begins;
      if (w.on_begin) w.on_begin();
    };
    hooked->txn_fault = [&](std::string_view op) -> Result<void> {
      const std::lock_guard<std::mutex> lock(w.m);
      if (op == "commit" || op == "rollback") {
        w.open = false;
        w.landed_at = clock->now_secs();
      } else if (op == "parent_of" || op == "list_dir" || op == "entries_stand") {
        ++w.place_reads;
      }
      return {};
    };
    Result<Hash> made = fs->commit("t", "many");
    faulty->set_hook(nullptr);
    hooked->after_begin = nullptr;
    hooked->txn_fault = nullptr;
    return made;
  }

  // The manifests and chunks of the bodies the working tree's files hold now.
  std::unordered_set<Hash> named_by_working_tree() {
    std::unordered_set<Hash> named;
    for (int i = 0; i < 40; ++i) {
      const std::optional<Hash> body = must(fs->stat(fmt("/d{}/f", i))).content;
      if (!body) continue;
      named.insert(*body);
      for (const ChunkRef& c : must(fs->load_manifest(*body)).chunks)
        named.insert(c.hash);
    }
    return named;
  }

  // A collection whose mark began just before the landing finds everything younger than the
  // refresh floor: reuse's promise leaves this much room. A body the working tree names as the
  // commit lands is kept by the working tree until then, whenever it was dated.
  void expect_dated_within_room(const Watch& w) {
    const auto room = static_cast<std::int64_t>(content::kRefreshSecs - content::kReuseMarginSecs);
    const std::unordered_set<Hash> named = named_by_working_tree();
    for (const auto& [hash, at] : w.dated) {
      if (named.contains(hash)) continue;
      EXPECT_LT(w.landed_at - at, room)
          << hash.to_hex() << " dated " << w.landed_at - at << " s before";
    }
  }

  void expect_bodies_read_back() {
    for (int i = 0; i < 40; i += 13)
      EXPECT_EQ(must(fs->read(fmt("/d{}/f", i))).view(), fmt("body {}", i));
  }

  TempDir tmp;
  std::unique_ptr<MetaDb> meta_db;
  std::shared_ptr<HookedStore> hooked;
  std::shared_ptr<FaultStore> faulty;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000);
  std::unique_ptr<Fs> fs;
};

TEST_P(CommitBesideWriters, AsksTheStoreNothingWhileItsTransactionIsOpen) {
  ASSERT_NO_FATAL_FAILURE(write_old_bodies());
  // Every few requests date the store a second later: the commit's take-back and the
  // confirmation before its transaction each take longer than the commit may wait before it
  // dates again what it names.
  Watch w;
  int reuses = 0;
  w.on_reuse = [&] {
    if (++reuses % 4 == 0) clock->advance(1);
  };
  const Result<Hash> made = commit_watched(w);
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(w.asked_inside, 0);
  ASSERT_FALSE(w.dated.empty());
  expect_dated_within_room(w);
  expect_bodies_read_back();
}

TEST_P(CommitBesideWriters, DatesWhatAgedWhileItsTransactionWaitedOutsideIt) {
  // Each request as far away as an object service under load; the commit's transaction waits
  // long at its start (behind another writer), long enough for what the confirmation before it
  // dated to be too old to land with.
  ASSERT_NO_FATAL_FAILURE(write_old_bodies());
  faulty->set_default_latency(std::chrono::milliseconds(20));
  Watch w;
  bool waited = false;
  w.on_begin = [&] {
    if (!waited) {
      waited = true;
      clock->advance(40);
    }
  };
  const Result<Hash> made = commit_watched(w);
  faulty->clear_latency();
  ASSERT_TRUE(made.ok()) << made.error().message();
  EXPECT_EQ(w.asked_inside, 0) << "asked the store while a transaction was open";
  EXPECT_GE(w.begins, 2);
  ASSERT_FALSE(w.dated.empty());
  expect_dated_within_room(w);
  expect_bodies_read_back();
}

TEST_P(CommitBesideWriters, AsksTheStoreNothingInsideWhenOneDatingPassOutlastsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(write_old_bodies());
  // Every other request dates the store a second later: one pass over what the commit names
  // takes about a minute, as a commit of thousands of new directories does on a slow service.
  // Meanwhile a writer replaces one body the commit walked: the commit still names it, and the
  // working tree no longer keeps it. The writer has a handle of its own: the watch follows the
  // commit's transactions, and the commit's other datings go on while the writer's is open.
  const Hash replaced = *must(fs->stat("/d7/f")).content;
  Fs other(meta_db->store(), faulty, clock, std::make_shared<AclCache>(), kRootIno);
  Watch w;
  int reuses = 0;
  std::atomic<bool> due = false;
  std::atomic<bool> written = false;
  w.on_reuse = [&] {
    if (++reuses % 2 == 0) clock->advance(1);
    if (reuses == 10) due = true;
  };
  w.beside = [&] {
    if (!due.exchange(false)) return;
    ASSERT_TRUE(other.write("/d7/f", Bytes::copy_of("written beside")).ok());
    written = true;
  };
  const Result<Hash> made = commit_watched(w);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(written);
  EXPECT_EQ(w.asked_inside, 0) << "asked the store while a transaction was open";
  ASSERT_TRUE(w.dated.contains(replaced));
  expect_dated_within_room(w);
  EXPECT_EQ(must(fs->read("/d7/f")).view(), "written beside");
}

// A move of a directory above everything the commit walked, while the long dating runs, leaves
// every body in the working tree, only at another place: the commit still lands on the working
// tree's word and dates nothing again while its transaction is open.
TEST_P(CommitBesideWriters, AsksTheStoreNothingInsideWhenADirectoryMovesBesideALongDating) {
  for (int i = 0; i < 40; ++i) {
    must(fs->mkdir_p(fmt("/top/d{}", i)));
    ASSERT_TRUE(fs->write(fmt("/top/d{}/f", i), Bytes::copy_of(fmt("body {}", i))).ok());
  }
  clock->advance(60);
  // Another handle, whose transactions are not the commit's.
  Fs other(meta_db->store(), faulty, clock, std::make_shared<AclCache>(), kRootIno);
  Watch w;
  int reuses = 0;
  std::atomic<bool> due = false;
  std::atomic<bool> moved = false;
  w.on_reuse = [&] {
    if (++reuses % 2 == 0) clock->advance(1);
    if (reuses == 10) due = true;
  };
  w.beside = [&] {
    if (!due.exchange(false)) return;
    ASSERT_TRUE(other.rename("/top", "/moved").ok());
    moved = true;
  };
  const Result<Hash> made = commit_watched(w);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(moved);
  EXPECT_EQ(w.asked_inside, 0) << "asked the store while a transaction was open";
  for (int i = 0; i < 40; i += 13)
    EXPECT_EQ(must(fs->read(fmt("/moved/d{}/f", i))).view(), fmt("body {}", i));
}

INSTANTIATE_TEST_SUITE_P(Stores, CommitBesideWriters,
                         ::testing::Values(std::tuple{MetaKind::Sqlite, ContentKind::Memory},
                                           std::tuple{MetaKind::Sqlite, ContentKind::Local},
                                           std::tuple{MetaKind::Sqlite, ContentKind::Packed},
                                           std::tuple{MetaKind::Sqlite, ContentKind::S3},
                                           std::tuple{MetaKind::Sqlite, ContentKind::Gcs},
                                           std::tuple{MetaKind::Postgres, ContentKind::Memory}),
                         name_of);

// The same with many files in a few directories: the landing finds where the moved files are now
// a directory at a time and holds their places a statement at a time, not a file at a time (on
// PostgreSQL each is a round trip while the transaction is open).
TEST_P(CommitBesideWriters, FindsMovedFilesADirectoryAtATime) {
  constexpr int kFiles = 120;
  for (int i = 0; i < kFiles; ++i) {
    must(fs->mkdir_p(fmt("/top/d{}", i % 3)));
    ASSERT_TRUE(fs->write(fmt("/top/d{}/f{}", i % 3, i), Bytes::copy_of(fmt("body {}", i))).ok());
  }
  clock->advance(60);
  Fs other(meta_db->store(), faulty, clock, std::make_shared<AclCache>(), kRootIno);
  Watch w;
  int reuses = 0;
  std::atomic<bool> due = false;
  std::atomic<bool> moved = false;
  w.on_reuse = [&] {
    if (++reuses % 2 == 0) clock->advance(1);
    if (reuses == 10) due = true;
  };
  w.beside = [&] {
    if (!due.exchange(false)) return;
    ASSERT_TRUE(other.rename("/top", "/moved").ok());
    moved = true;
  };
  const Result<Hash> made = commit_watched(w);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_TRUE(moved);
  EXPECT_EQ(w.asked_inside, 0) << "asked the store while a transaction was open";
  EXPECT_LT(w.place_reads, kFiles / 4) << "reads of places for " << kFiles << " moved files";
  EXPECT_EQ(must(fs->read("/moved/d1/f7")).view(), "body 7");
}

}  // namespace
}  // namespace vantrel
