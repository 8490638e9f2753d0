// What a commit asks of a bucket: each object it names is put at most once and dated again at
// most once more, however long its walk takes. The walk's reads cost time on the call's clock, so
// that a walk of a dozen directories lasts as long as one of thousands over the network.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "content/object_content_store.h"
#include "content/verifying_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "core/util.h"
#include "platform/objstore/config.h"
#include "platform/objstore/s3_client.h"
#include "sqlite/sqlite_store.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"
#include "versioning/history.h"

namespace vantrel {
namespace {

using engine_testing::must;
using engine_testing::TempDir;

// Tallies, per object key (not the store's meta slots), the puts and the re-datings; each read of
// an object moves the clock on by read_secs.
class CountingClient final : public engine_testing::ForwardingClient {
 public:
  CountingClient(std::shared_ptr<objstore::ObjectClient> inner, std::shared_ptr<ManualClock> clock)
      : ForwardingClient(std::move(inner)), clock_(std::move(clock)) {}

  objstore::Result<std::string> get(std::string_view key) override {
    if (object(key) && read_secs > 0) clock_->advance(read_secs);
    return inner()->get(key);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    if (object(key)) {
      tally(puts, key);
      spend();
    }
    return inner()->put(key, body);
  }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    if (object(key)) {
      tally(redates, key);
      spend();
    }
    return inner()->redate(key);
  }

  // The most any one key was put, and re-dated; all puts and re-datings.
  int most_puts() { return most(puts); }
  int most_redates() { return most(redates); }
  int all_writes() {
    const std::lock_guard lk(mu_);
    int n = 0;
    for (const auto* of : {&puts, &redates})
      for (const auto& [key, times] : *of)
        n += times;
    return n;
  }
  void reset() {
    const std::lock_guard lk(mu_);
    puts.clear();
    redates.clear();
  }

  std::int64_t read_secs = 0;
  // Every this many puts and re-datings of objects move the clock on by a second (0: never).
  std::atomic<int> writes_a_sec{0};

 private:
  void spend() {
    const int every = writes_a_sec.load();
    if (every > 0 && (writes.fetch_add(1) + 1) % every == 0) clock_->advance(1);
  }
  std::atomic<int> writes{0};
  static bool object(std::string_view key) {
    return key.find(".meta/") == std::string_view::npos &&
           key.find("-meta/") == std::string_view::npos;
  }
  int most(const std::unordered_map<std::string, int>& of) {
    const std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [key, times] : of)
      n = std::max(n, times);
    return n;
  }
  void tally(std::unordered_map<std::string, int>& into, std::string_view key) {
    const std::lock_guard lk(mu_);
    ++into[std::string(key)];
  }

  std::shared_ptr<ManualClock> clock_;
  std::mutex mu_;
  std::unordered_map<std::string, int> puts;     // guarded by mu_
  std::unordered_map<std::string, int> redates;  // guarded by mu_
};

class CommitRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    auto s3 = engine_testing::s3_test_client(*config);
    ASSERT_TRUE(s3.ok());
    bucket = std::make_shared<CountingClient>(std::move(*s3), clock);
    fs = std::make_unique<Fs>(
        must(sqlite::SqliteMetadataStore::open(tmp.file("ws.db"))),
        std::make_shared<content::VerifyingStore>(
            std::make_shared<content::ObjectContentStore>(bucket, *config->prefix, clock)),
        clock, std::make_shared<AclCache>(), kRootIno);
    ASSERT_TRUE(fs->init().ok());
  }
  void write_dirs(const std::string& top, int n) {
    for (int i = 0; i < n; ++i) {
      const std::string dir = top + "/d" + std::to_string(i);
      ASSERT_TRUE(fs->mkdir_p(dir).ok());
      const std::string body = dir + " body";
      ASSERT_TRUE(fs->write(dir + "/f", Bytes::copy_of(std::string_view(body))).ok());
    }
  }

  TempDir tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(util::now_secs());
  std::shared_ptr<CountingClient> bucket;
  std::unique_ptr<Fs> fs;
};

// Bodies written past the reuse margin before the commit, and new trees the commit puts, met by
// a walk that takes long: the walk and the confirmations before the landing date each object
// once between them, on a first commit and on one over a branch commit.
TEST_F(CommitRequests, ALongCommitDatesEachObjectAtMostOnceMore) {
  for (const std::string top : {"/first", "/second"}) {
    SCOPED_TRACE(top);
    write_dirs(top, 12);
    clock->advance(30);
    bucket->reset();
    bucket->read_secs = 2;
    ASSERT_TRUE(fs->commit("tester", top).ok());
    bucket->read_secs = 0;
    EXPECT_LE(bucket->most_redates(), 1);
    EXPECT_LE(bucket->most_puts(), 1);
  }
  // What it committed reads back on another branch.
  ASSERT_TRUE(fs->create_branch("again").ok());
  ASSERT_TRUE(fs->checkout("again").ok());
  EXPECT_EQ(std::string(must(fs->read("/second/d3/f")).view()), "/second/d3 body");
}

// A commit of many new directories whose puts and datings take longer than the landing's margin
// (as thousands do over the network): each tree it puts counts as dated by that put, so the
// confirmation dates the bodies first and a tree again only when its put is too old to land with,
// once; what it asks of the bucket per directory grows by that one dating at most.
TEST_F(CommitRequests, ACommitOfManyDirectoriesDatesEachTreeAtMostOnceMore) {
  auto per_dir = [&](const std::string& top, int dirs) {
    write_dirs(top, dirs);
    clock->advance(30);
    bucket->reset();
    bucket->writes_a_sec = 8;
    const Result<Hash> done = fs->commit("tester", top);
    bucket->writes_a_sec = 0;
    EXPECT_TRUE(done.ok()) << done.error().message();
    EXPECT_LE(bucket->most_redates(), 1) << dirs << " directories";
    EXPECT_LE(bucket->most_puts(), 1) << dirs << " directories";
    return static_cast<double>(bucket->all_writes()) / dirs;
  };
  const double few = per_dir("/few", 20);
  const double many = per_dir("/many", 160);
  EXPECT_LE(many, few + 1.0) << few << " puts and datings a directory at 20, " << many << " at 160";
  EXPECT_EQ(std::string(must(fs->read("/many/d100/f")).view()), "/many/d100 body");
}

// The same for a merge of a commit no branch reaches any more: its walk reads the commit's trees
// and manifests, and the confirmation before the landing dates what it met, each object once.
TEST_F(CommitRequests, ALongMergeDatesEachObjectAtMostOnceMore) {
  write_dirs("/base", 2);
  const Hash base = must(fs->commit("tester", "base"));
  ASSERT_TRUE(fs->create_branch("topic").ok());
  ASSERT_TRUE(fs->checkout("topic").ok());
  write_dirs("/topic", 12);
  const Hash theirs = must(fs->commit("tester", "topic"));
  ASSERT_TRUE(fs->checkout("main").ok());
  ASSERT_TRUE(must(fs->cas_branch("topic", theirs, base)));
  ASSERT_TRUE(fs->write("/ours", Bytes::copy_of("ours")).ok());
  must(fs->commit("tester", "ours"));
  clock->advance(30);
  bucket->reset();
  bucket->read_secs = 2;
  const Result<MergeOutcome> merged = fs->merge(theirs, "tester", "merge");
  bucket->read_secs = 0;
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_LE(bucket->most_redates(), 1);
  EXPECT_EQ(std::string(must(fs->read("/topic/d7/f")).view()), "/topic/d7 body");
}

}  // namespace
}  // namespace vantrel
