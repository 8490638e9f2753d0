// What a transfer reads: what the new commits bring, not the destination's history. Both sides
// count their store's reads (whole objects) while one transfer runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "content/verifying_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/util.h"
#include "maintenance/sync.h"
#include "platform/objstore/config.h"
#include "platform/objstore/s3_client.h"
#include "sqlite/sqlite_store.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"

namespace vantrel {
namespace {

using content::testing::FaultStore;
using content::testing::Op;
using engine_testing::must;
using engine_testing::TempDir;

struct Side {
  std::shared_ptr<FaultStore> store;
  std::unique_ptr<Fs> fs;

  void write(const std::string& path, const std::string& body) const {
    ASSERT_TRUE(fs->write(path, Bytes::copy_of(std::string_view(body))).ok()) << path;
  }
  Hash commit() const { return must(fs->commit("tester", "m")); }
};

class TransferCost : public ::testing::Test {
 protected:
  Side side(const std::string& name) {
    Side s;
    s.store = std::make_shared<FaultStore>(content::ObjectContentStore::in_memory());
    s.fs = std::make_unique<Fs>(must(sqlite::SqliteMetadataStore::open(tmp.file(name + ".db"))),
                                s.store, clock, std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(s.fs->init().ok());
    return s;
  }

  // Whole-object reads of both stores while src transfers head to dst.
  static std::uint64_t reads_to_transfer(const Side& src, const Side& dst, const Hash& head) {
    src.store->reset_counts();
    dst.store->reset_counts();
    const maintenance::TransferStats sent = must(maintenance::transfer(*src.fs, *dst.fs, head));
    EXPECT_GT(sent.objects, 0u);
    return src.store->calls(Op::Get) + dst.store->calls(Op::Get);
  }

  // A remote whose main has `history` commits of a few files; a local side that fetched it and
  // committed one change on top. What pushing that one commit reads.
  std::uint64_t reads_to_push_one_onto(int history) {
    const std::string tag = std::to_string(history);
    Side remote = side("remote" + tag), local = side("local" + tag);
    EXPECT_TRUE(remote.fs->mkdir_p("/d").ok());
    for (int i = 0; i < history; ++i) {
      remote.write("/d/" + std::to_string(i % 5), "v" + std::to_string(i));
      remote.commit();
    }
    EXPECT_TRUE(maintenance::resync(*local.fs, *remote.fs, "main", "tester", "m").ok());
    local.write("/d/new", "one more");
    return reads_to_transfer(local, remote, local.commit());
  }

  // A feature branch that merged main `merges` times, each side changing its own directory in
  // between, fetched into a workspace that holds main. What the fetch reads.
  std::uint64_t reads_to_fetch_merged(int merges) {
    const std::string tag = std::to_string(merges);
    Side src = side("src" + tag), dst = side("dst" + tag);
    EXPECT_TRUE(src.fs->mkdir_p("/m").ok());
    EXPECT_TRUE(src.fs->mkdir_p("/f").ok());
    for (int i = 0; i < 8; ++i)
      src.write("/m/" + std::to_string(i), "base " + std::to_string(i));
    src.commit();
    EXPECT_TRUE(src.fs->create_branch("feature").ok());
    for (int i = 0; i < merges; ++i) {
      EXPECT_TRUE(src.fs->checkout("main").ok());
      src.write("/m/" + std::to_string(i % 8), "main " + std::to_string(i));
      const Hash main = src.commit();
      EXPECT_TRUE(src.fs->checkout("feature").ok());
      src.write("/f/" + std::to_string(i % 8), "feature " + std::to_string(i));
      src.commit();
      EXPECT_TRUE(src.fs->merge(main, "tester", "merge main").ok());
    }
    const Hash feature = *must(src.fs->branch_head("feature"));
    const Hash main = *must(src.fs->branch_head("main"));
    EXPECT_TRUE(maintenance::transfer(*src.fs, *dst.fs, main).ok());
    EXPECT_TRUE(dst.fs->cas_branch("main", std::nullopt, main).ok());
    return reads_to_transfer(src, dst, feature);
  }

  // Whole-object reads of both stores while one resync after a change of one file runs, on a
  // tree of `dirs` directories of a session's files: pushed from home, then fetched back after
  // the other side changed one.
  struct ResyncReads {
    std::uint64_t push = 0;
    std::uint64_t fetch = 0;
  };
  static constexpr int kFilesPerDir = 8;
  ResyncReads reads_to_resync_one_change(int dirs) {
    const std::string tag = "resync" + std::to_string(dirs);
    Side home = side("home" + tag), other = side("other" + tag);
    const std::int64_t helper = must(home.fs->create_actor(
        ActorInit{ActorKind::Agent, "helper", std::nullopt, "m", std::nullopt, std::nullopt}));
    const WriteCtx ctx{helper, must(home.fs->create_session(helper, "cli")), std::nullopt};
    auto write_as = [&](const std::string& path, const std::string& body) {
      EXPECT_TRUE(home.fs->write_as(ctx, path, Bytes::copy_of(std::string_view(body))).ok());
    };
    for (int d = 0; d < dirs; ++d) {
      const std::string dir = "/d" + std::to_string(d);
      EXPECT_TRUE(home.fs->mkdir_p(dir).ok());
      for (int f = 0; f < kFilesPerDir; ++f)
        write_as(dir + "/" + std::to_string(f), dir + " file " + std::to_string(f));
    }
    home.commit();
    auto resync = [&](maintenance::ResyncOutcome expected) {
      home.store->reset_counts();
      other.store->reset_counts();
      const maintenance::ResyncReport r =
          must(maintenance::resync(*home.fs, *other.fs, "main", "tester", "m"));
      EXPECT_EQ(r.outcome, expected);
      return home.store->calls(Op::Get) + other.store->calls(Op::Get);
    };
    resync(maintenance::ResyncOutcome::Pushed);
    ResyncReads reads;
    write_as("/d0/0", "changed at home");
    home.commit();
    reads.push = resync(maintenance::ResyncOutcome::Pushed);
    other.write("/d1/1", "changed there");
    other.commit();
    reads.fetch = resync(maintenance::ResyncOutcome::FastForward);
    return reads;
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(util::now_secs());
};

// One new commit costs the same onto a short history and onto a long one.
TEST_F(TransferCost, PushingOneCommitReadsWhatItBringsNotTheHistory) {
  const std::uint64_t short_history = reads_to_push_one_onto(3);
  const std::uint64_t long_history = reads_to_push_one_onto(60);
  EXPECT_EQ(long_history, short_history);
}

// Each merge of main brings a few objects; comparing every new tree with every tree main had
// below them makes the fetch grow with the square of the merges.
TEST_F(TransferCost, FetchingABranchThatMergedMainOftenReadsInProportion) {
  const std::uint64_t few = reads_to_fetch_merged(4);
  const std::uint64_t many = reads_to_fetch_merged(16);
  EXPECT_LE(many, few * 5) << "4 merges: " << few << " reads; 16 merges: " << many;
}

// A resync that brings one changed file reads nothing per file of the tree, on either side: the
// carry of blame walks only what differs from the head already there. (The status checks still
// read each side's directories, a few reads per directory.)
TEST_F(TransferCost, AResyncOfOneChangeReadsNothingPerFileOfTheTree) {
  const ResyncReads few = reads_to_resync_one_change(3);
  const ResyncReads many = reads_to_resync_one_change(30);
  const std::uint64_t more_files = 27 * kFilesPerDir;
  EXPECT_LT(many.push - few.push, more_files) << few.push << " reads, then " << many.push;
  EXPECT_LT(many.fetch - few.fetch, more_files) << few.fetch << " reads, then " << many.fetch;
}

// Counts the whole-object reads of objects (not of the store's own meta slots).
class CountingClient final : public engine_testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;
  objstore::Result<std::string> get(std::string_view key) override {
    if (key.find(".meta/") == std::string_view::npos) {
      ++gets;
      const std::lock_guard lk(mu);
      ++per_key[std::string(key)];
    }
    return inner()->get(key);
  }
  // The most reads of any one object since the last reset.
  int most_reads_of_one() {
    const std::lock_guard lk(mu);
    int most = 0;
    for (const auto& [key, n] : per_key)
      most = std::max(most, n);
    return most;
  }
  void reset() {
    gets = 0;
    const std::lock_guard lk(mu);
    per_key.clear();
  }
  std::atomic<int> gets{0};
  std::mutex mu;
  std::unordered_map<std::string, int> per_key;  // guarded by mu
};

// A workspace over a directory of this host, and one over a bucket of the S3 service whose
// object reads are counted: transfers between them read the near side of what both hold.
class TransferAcrossTheNetwork : public TransferCost {
 protected:
  void SetUp() override {
    const std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    auto s3 = engine_testing::s3_test_client(*config);
    ASSERT_TRUE(s3.ok());
    bucket = std::make_shared<CountingClient>(std::move(*s3));
    local = open("local", must(content::LocalCasStore::open(tmp.file("local-objects"))));
    remote = open("remote", std::make_shared<content::ObjectContentStore>(bucket, *config->prefix));
  }
  std::unique_ptr<Fs> open(const std::string& name, content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(must(sqlite::SqliteMetadataStore::open(tmp.file(name + ".db"))),
                                   std::make_shared<content::VerifyingStore>(std::move(store)),
                                   clock, std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  }
  // Commits files spread over a few directories, one commit each; the hash of each.
  static std::vector<Hash> commit_files(Fs& fs, int n) {
    std::vector<Hash> commits;
    for (int i = 0; i < n; ++i) {
      const std::string dir = "/d" + std::to_string(i % 4);
      EXPECT_TRUE(fs.mkdir_p(dir).ok());
      const std::string body = "body " + std::to_string(i);
      EXPECT_TRUE(
          fs.write(dir + "/" + std::to_string(i), Bytes::copy_of(std::string_view(body))).ok());
      commits.push_back(must(fs.commit("tester", "m")));
    }
    return commits;
  }

  std::shared_ptr<CountingClient> bucket;
  std::unique_ptr<Fs> local;
  std::unique_ptr<Fs> remote;
};

// A bucket that already holds the commit (pushed as objects before, or reached by its branch
// below the head) is read nothing: the walk reads what both sides hold from the local one.
TEST_F(TransferAcrossTheNetwork, APushAgainReadsNothingFromTheBucket) {
  const std::vector<Hash> commits = commit_files(*local, 12);
  ASSERT_TRUE(maintenance::resync(*local, *remote, "main", "tester", "m").ok());
  ASSERT_TRUE(local->write("/d1/new", Bytes::copy_of(std::string_view("one more"))).ok());
  const Hash head = must(local->commit("tester", "m"));
  ASSERT_GT(must(maintenance::transfer(*local, *remote, head)).objects, 0u);
  // Later calls take back what nothing there reaches as before (a collection may have judged
  // it); only the bytes the walk reads come from the local side.
  clock->advance(120);

  struct Case {
    const char* name;
    std::function<Result<void>()> call;
  };
  const Case cases[] = {
      {"objects again",
       [&]() -> Result<void> {
         VANTREL_TRY(maintenance::transfer(*local, *remote, head));
         return ok();
       }},
      {"an ancestor of the branch",
       [&]() -> Result<void> {
         VANTREL_TRY(maintenance::transfer(*local, *remote, commits[2]));
         return ok();
       }},
      {"publishing it to the branch",
       [&]() -> Result<void> {
         maintenance::ResyncReport report = maintenance::ResyncReport::new_("main");
         maintenance::IdentityMap ids;
         VANTREL_TRY_ASSIGN(const bool moved,
                            maintenance::push(*local, *remote, report, ids, "main", head,
                                              *must(remote->branch_head("main")), false));
         if (!moved) return VantrelError::Conflict("the branch moved");
         return ok();
       }},
  };
  for (const Case& c : cases) {
    bucket->gets = 0;
    const Result<void> done = c.call();
    ASSERT_TRUE(done.ok()) << c.name << ": " << done.error().message();
    EXPECT_EQ(bucket->gets.load(), 0) << c.name;
  }
  EXPECT_EQ(*must(remote->branch_head("main")), head);
  ASSERT_TRUE(remote->create_branch("again").ok());
  ASSERT_TRUE(remote->checkout("again").ok());
  EXPECT_EQ(std::string(must(remote->read("/d1/new")).view()), "one more");
}

// A first fetch from the bucket reads each object it copies once: what the walk read to find
// what an object names is what the copy puts.
TEST_F(TransferAcrossTheNetwork, AFetchReadsEachObjectFromTheBucketOnce) {
  const std::vector<Hash> commits = commit_files(*remote, 8);
  bucket->reset();
  EXPECT_GT(must(maintenance::transfer(*remote, *local, commits.back())).objects, 0u);
  EXPECT_EQ(bucket->most_reads_of_one(), 1);
  ASSERT_TRUE(must(local->cas_branch("fetched", std::nullopt, commits.back())));
  ASSERT_TRUE(local->checkout("fetched").ok());
  EXPECT_EQ(std::string(must(local->read("/d3/7")).view()), "body 7");
}

// The mirror: a fetch again from the bucket of a commit the local store holds reads nothing from
// the bucket either, and a new commit on top still comes.
TEST_F(TransferAcrossTheNetwork, AFetchAgainReadsNothingFromTheBucket) {
  const std::vector<Hash> commits = commit_files(*remote, 8);
  ASSERT_GT(must(maintenance::transfer(*remote, *local, commits.back())).objects, 0u);
  clock->advance(120);
  for (const Hash& c : {commits.back(), commits[3]}) {
    bucket->gets = 0;
    EXPECT_EQ(must(maintenance::transfer(*remote, *local, c)).objects, 0u);
    EXPECT_EQ(bucket->gets.load(), 0);
  }
  ASSERT_TRUE(remote->write("/d2/new", Bytes::copy_of(std::string_view("one more"))).ok());
  const Hash head = must(remote->commit("tester", "m"));
  EXPECT_GT(must(maintenance::transfer(*remote, *local, head)).objects, 0u);
  ASSERT_TRUE(must(local->cas_branch("fetched", std::nullopt, head)));
  ASSERT_TRUE(local->checkout("fetched").ok());
  EXPECT_EQ(std::string(must(local->read("/d2/new")).view()), "one more");
}

// Tallies the re-datings of each object (not of the store's meta slots); each one makes
// redate_secs pass on the calls' clock, which the bucket's store dates by too, so that a walk of a
// few directories lasts as long as one of thousands over the network.
class DatingClient final : public engine_testing::ForwardingClient {
 public:
  DatingClient(std::shared_ptr<objstore::ObjectClient> inner, std::shared_ptr<ManualClock> clock)
      : ForwardingClient(std::move(inner)), clock_(std::move(clock)) {}
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    if (key.find(".meta/") == std::string_view::npos) {
      const std::lock_guard lk(mu_);
      ++redates_[std::string(key)];
    }
    if (redate_secs > 0) clock_->advance(redate_secs);
    return inner()->redate(key);
  }
  int most_redates() {
    const std::lock_guard lk(mu_);
    int most = 0;
    for (const auto& [key, n] : redates_)
      most = std::max(most, n);
    return most;
  }
  void reset() {
    const std::lock_guard lk(mu_);
    redates_.clear();
  }
  std::atomic<std::int64_t> redate_secs{0};

 private:
  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, int> redates_;  // guarded by mu_
};

// A push dates in the bucket what it takes back into use once; the confirmation before the
// branch moves dates again only what that dating left too old for the landing.
class PushDating : public TransferCost {
 protected:
  void SetUp() override {
    const std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    auto s3 = engine_testing::s3_test_client(*config);
    ASSERT_TRUE(s3.ok());
    bucket = std::make_shared<DatingClient>(std::move(*s3), clock);
    local = side("local");
    remote = std::make_unique<Fs>(
        must(sqlite::SqliteMetadataStore::open(tmp.file("remote.db"))),
        std::make_shared<content::VerifyingStore>(
            std::make_shared<content::ObjectContentStore>(bucket, *config->prefix, clock)),
        clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(remote->init().ok());
  }
  std::shared_ptr<DatingClient> bucket;
  Side local;
  std::unique_ptr<Fs> remote;
};

// The bucket holds the commit's objects (an earlier transfer put them) but no branch reaches
// them: the walk takes each back, one second a request (23 in all: past the store's own reuse
// margin, short of what is too old to land with), and the branch moves within the margin of
// that dating, so nothing is dated twice.
TEST_F(PushDating, APushOfACommitTheBucketHoldsDatesEachObjectOnce) {
  for (int d = 0; d < 7; ++d) {
    ASSERT_TRUE(local.fs->mkdir_p("/d" + std::to_string(d)).ok());
    local.write("/d" + std::to_string(d) + "/f", "body " + std::to_string(d));
  }
  const Hash head = local.commit();
  ASSERT_GT(must(maintenance::transfer(*local.fs, *remote, head)).objects, 20u);
  clock->advance(120);
  bucket->reset();
  bucket->redate_secs = 1;
  maintenance::ResyncReport report = maintenance::ResyncReport::new_("main");
  maintenance::IdentityMap ids;
  const Result<bool> moved = maintenance::push(*local.fs, *remote, report, ids, "main", head,
                                               must(remote->branch_head("main")), false);
  bucket->redate_secs = 0;
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_TRUE(*moved);
  EXPECT_EQ(bucket->most_redates(), 1);
  ASSERT_TRUE(remote->create_branch("again").ok());
  ASSERT_TRUE(remote->checkout("again").ok());
  EXPECT_EQ(std::string(must(remote->read("/d5/f")).view()), "body 5");
}

}  // namespace
}  // namespace vantrel
