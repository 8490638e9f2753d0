// A repack killed with SIGKILL in the middle of its run, as a crash or an out-of-memory kill ends
// it: a child process repacks a packed store whose dead pack is due for deletion and is killed as
// it reaches that deletion. What it held must not keep later repacks and collections out for
// long: they are refused while the dead run might still be deleting, and run once its hold has
// gone unrenewed for a repack's staleness, far sooner than a collection's own lease. On SQLite and
// PostgreSQL, with the packs in a local directory and on the S3 emulator.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <tuple>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/testing/fault_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/s3_client.h"
#include "platform/runtime/cancel.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "testing/killed_child.h"
#include "testing/tcp_proxy.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

enum class Packs { Local, S3 };

class KilledRepackTest : public ::testing::TestWithParam<std::tuple<MetaKind, Packs>> {
 protected:
  void SetUp() override {
    if (std::get<0>(GetParam()) == MetaKind::Postgres && !engine_testing::postgres_available())
      GTEST_SKIP() << engine_testing::kNoPostgres;
    if (std::get<1>(GetParam()) == Packs::S3) {
      s3 = engine_testing::s3_test_config();
      if (!s3) GTEST_SKIP() << engine_testing::kNoS3;
    }
    meta = std::make_unique<MetaDb>(std::get<0>(GetParam()), tmp.file("meta.db"));
  }

  // One process's view of the packs: its own store values over the shared data and index.
  content::ContentStoreRef data_store() {
    if (!s3) return must(content::LocalCasStore::open(tmp.path() / "data"));
    auto made = objstore::make_s3_client(*s3, objstore::client_options(), objstore::retry_config());
    EXPECT_TRUE(made.ok()) << "no S3 client";
    std::shared_ptr<objstore::ObjectClient> client = made.ok() ? *made : nullptr;
    auto store = std::make_shared<content::ObjectContentStore>(client, *s3->prefix, clock);
    must(store->list_with_age());  // measures the clock offset before the test's clock moves
    return store;
  }
  std::shared_ptr<content::PackStore> packed(content::ContentStoreRef data) {
    return content::PackStore::new_(std::move(data),
                                    must(content::LocalCasStore::open(tmp.path() / "index")));
  }
  std::unique_ptr<Fs> open_fs(std::shared_ptr<MetadataStore> rows, content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(std::move(rows), std::move(store), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }
  // Makes time pass for every object and for the test's clock alike.
  // (objects on S3 are dated by the clock; local files by their modification times).
  void pass(std::int64_t secs) {
    engine_testing::pass_time(engine_testing::AgingKind::Packed,
                              s3 ? tmp.path() / "index" : tmp.path(), *clock, secs);
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = engine_testing::wall_manual_clock();
  std::optional<content::S3Config> s3;
  std::unique_ptr<MetaDb> meta;
};

TEST_P(KilledRepackTest, ItsHoldIsTakenOverSoonAfterItDies) {
  auto fs = open_fs(meta->store(), packed(data_store()));
  const Bytes old_body = pattern(3000, 41);
  ASSERT_OK(fs->write("/f", old_body));
  ASSERT_OK(fs->write("/f", pattern(2000, 42)));
  ASSERT_OK(fs->write("/kept", pattern(1000, 43)));
  // The child's data store is made now, so that on S3 it measures its offset as the writer did.
  auto child_data = std::make_shared<content::testing::FaultStore>(data_store());
  pass(3600);
  ASSERT_GE(must(fs->gc_with_grace(60)).deleted, 2u);  // the old body's pack is dead now

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  child_data->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::DeleteIfOlderThan) return;
    (void)!::write(ready[1], "x", 1);
    for (;;)
      ::pause();
  });
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    auto repacker = open_fs(meta->open_again(), packed(child_data));
    (void)repacker->repack();
    ::_exit(0);  // it never got to the deletion: the parent sees no signal
  }
  ::close(ready[1]);
  ASSERT_TRUE(engine_testing::kill_when_signalled(child, ready[0]))
      << "the child's repack never reached its pack deletion";

  // Just after the kill the run may still be deleting, as far as anyone can tell.
  const Result<std::uint64_t> refused = fs->repack();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with(
      "conflict: a garbage collection or a repack is already running (held by repack-"))
      << refused.error().message();
  ASSERT_FALSE(fs->gc_with_grace(60).ok());

  pass(kRepackLeaseStaleSecs + 1);
  const Result<std::uint64_t> repacked = fs->repack();
  ASSERT_TRUE(repacked.ok()) << repacked.error().message();
  EXPECT_GT(*repacked, 0u) << "the dead pack was not reclaimed";
  const Result<GcStats> collected = fs->gc_with_grace(60);
  ASSERT_TRUE(collected.ok()) << collected.error().message();
  EXPECT_EQ(must(fs->read("/f")), pattern(2000, 42));
  EXPECT_EQ(must(fs->read("/kept")), pattern(1000, 43));
}

// A repack whose deleting thread stalls between its last look at its hold and its deletion, while
// another run takes the store over (an operator cleared the row and the other run took it): the
// stalled thread, once it goes on, deletes nothing the new holder may rely on.
TEST_P(KilledRepackTest, AStalledDeletionAfterATakeoverDeletesNothing) {
  auto fs = open_fs(meta->store(), packed(data_store()));
  ASSERT_OK(fs->write("/f", pattern(3000, 51)));
  ASSERT_OK(fs->write("/f", pattern(2000, 52)));
  auto data = data_store();
  auto child_data = std::make_shared<content::testing::FaultStore>(data);
  pass(3600);
  ASSERT_GE(must(fs->gc_with_grace(60)).deleted, 2u);  // the first body's pack is dead now
  const std::size_t packs = must(data->list()).size();

  std::promise<rt::CancelToken> stalled;  // the token the stalled deletion runs under
  std::promise<void> go_on;
  std::shared_future<void> going_on = go_on.get_future().share();
  std::atomic<bool> once{false};
  child_data->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::DeleteIfOlderThan || once.exchange(true)) return;
    stalled.set_value(rt::CancelToken::current());
    going_on.wait();
  });
  auto repacker = open_fs(meta->open_again(), packed(child_data));
  Result<std::uint64_t> repacked = std::uint64_t{0};
  std::thread running([&] { repacked = repacker->repack(); });
  const rt::CancelToken run = stalled.get_future().get();
  {
    auto rows = fs->meta->with_workspace(1);
    for (const LockInfo& row : must(rows->list_locks()))
      if (row.path == kGcLeasePath) ASSERT_OK(rows->release_lock(kGcLeasePath, row.owner));
    ASSERT_TRUE(must(rows->acquire_lock(kGcLeasePath, "gc-taker", clock->now_secs())));
  }
  // The run learns at its next renewal that its hold went, and stops what it runs; a run that
  // never learns is let go after many renewals, for the checks below to judge.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10 * kRepackLeaseRenewSecs);
  while (!run.is_cancelled() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  go_on.set_value();
  running.join();
  EXPECT_FALSE(repacked.ok()) << "the run went on after its hold was taken over";
  EXPECT_EQ(must(data->list()).size(), packs) << "a pack was deleted after the takeover";
  EXPECT_EQ(must(fs->read("/f")), pattern(2000, 52));
}

// The repack's metadata connection goes silent (the network drops everything) while it deletes:
// its renewals get no answer, and once it went unrenewed for as long as a run may, it is stopped,
// long before another may take its row over, and says that it could not keep its lease.
TEST_P(KilledRepackTest, ARunThatCannotRenewStopsAndSaysSo) {
  if (!meta->on_postgres() || s3) GTEST_SKIP() << "a network to go silent: PostgreSQL, local packs";
  testing::TcpProxy proxy(testing::url_port(meta->url()));
  auto fs = open_fs(meta->store(), packed(data_store()));
  ASSERT_OK(fs->write("/f", pattern(3000, 61)));
  ASSERT_OK(fs->write("/f", pattern(2000, 62)));
  auto child_data = std::make_shared<content::testing::FaultStore>(data_store());
  pass(3600);
  ASSERT_GE(must(fs->gc_with_grace(60)).deleted, 2u);  // the first body's pack is dead now

  bool stopped = false;
  std::atomic<bool> once{false};
  child_data->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::DeleteIfOlderThan || once.exchange(true)) return;
    proxy.silence();
    clock->advance(kRepackLeaseGiveUpSecs + 1);
    // Long enough for a renewal that waits without end to show; far less than a takeover.
    stopped = !rt::CancelToken::current().wait_for(std::chrono::seconds(60));
    proxy.restore();
  });
  auto repacker =
      open_fs(must(postgres::PostgresMetadataStore::connect(proxy.url_through(meta->url()))),
              packed(child_data));
  const Result<std::uint64_t> repacked = repacker->repack();
  EXPECT_TRUE(stopped) << "the run went on while it could not renew its hold";
  ASSERT_FALSE(repacked.ok());
  EXPECT_EQ(repacked.error().kind(), ErrorKind::Conflict) << repacked.error().message();
  EXPECT_EQ(must(fs->read("/f")), pattern(2000, 62));
}

// A repack stopped (its process suspended) past the age at which its row is taken over, and
// resumed just before its last step: another run took the row meanwhile, and the run that
// finishes after it has no success to report.
TEST_P(KilledRepackTest, ARunThatLostItsHoldBeforeItFinishedSaysSo) {
  auto fs = open_fs(meta->store(), packed(data_store()));
  ASSERT_OK(fs->write("/f", pattern(3000, 71)));
  ASSERT_OK(fs->write("/f", pattern(2000, 72)));
  auto child_data = std::make_shared<content::testing::FaultStore>(data_store());
  pass(3600);
  ASSERT_GE(must(fs->gc_with_grace(60)).deleted, 2u);  // the first body's pack is dead now

  std::atomic<bool> once{false};
  auto rows = fs->meta->with_workspace(1);
  child_data->set_hook([&](content::testing::Op op, const Hash*) {
    if (op != content::testing::Op::DeleteIfOlderThan || once.exchange(true)) return;
    clock->advance(kRepackLeaseStaleSecs + 1);
    const std::int64_t now = clock->now_secs();
    ASSERT_TRUE(must(rows->claim_lock(kGcLeasePath, "gc-taker", now, now - kRepackLeaseStaleSecs)));
  });
  auto repacker = open_fs(meta->open_again(), packed(child_data));
  const Result<std::uint64_t> repacked = repacker->repack();
  ASSERT_FALSE(repacked.ok()) << "reported success after losing its hold";
  EXPECT_EQ(repacked.error().kind(), ErrorKind::Conflict) << repacked.error().message();
  const std::vector<LockInfo> held = must(rows->list_locks());
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].owner, "gc-taker");
  EXPECT_EQ(must(fs->read("/f")), pattern(2000, 72));
}

INSTANTIATE_TEST_SUITE_P(
    Stores, KilledRepackTest,
    ::testing::Combine(::testing::Values(MetaKind::Sqlite, MetaKind::Postgres),
                       ::testing::Values(Packs::Local, Packs::S3)),
    [](const auto& p) {
      return std::string(std::get<0>(p.param) == MetaKind::Sqlite ? "Sqlite" : "Postgres") +
             (std::get<1>(p.param) == Packs::Local ? "LocalPacked" : "S3Packed");
    });

}  // namespace
}  // namespace vantrel
