// A collector that stands still as a whole (its process stopped, its host paused) between judging
// an object and sending its DELETE: its declaration is no longer kept alive meanwhile, so a write
// of the object's bytes may take the collection for dead and go on. Once the collector moves again,
// the DELETE it was about to send must not remove what that write was told is stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "content/object_content_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"
#include "testing/gcs_conditions_proxy.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;

template <class T>
T must_client(objstore::Result<T> made) {
  if (!made.ok()) ADD_FAILURE() << made.error().message;
  return made.ok() ? std::move(*made) : T();
}

// A write of body under its name, as a value written beside a collection does it: written again
// when settling finds it gone.
Result<void> write_keyed(content::ObjectContentStore& writer, const Hash& named,
                         const Bytes& body) {
  VANTREL_TRY(writer.put_keyed(named, body));
  VANTREL_TRY_ASSIGN(const std::vector<std::size_t> gone, writer.settle(std::span(&named, 1)));
  if (!gone.empty()) VANTREL_TRY(writer.replace_keyed(named, body));
  return ok();
}

// Whether `done` came true, looking again every few milliseconds, for two minutes at most: what a
// test waits for on a loaded machine and a shared service, never how long it may take.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

template <class Future>
bool ready(const Future& f) {
  return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

// Passes every request on; notes when its store first asks how old a collection's declaration is,
// which a call does only once it waits for the batch the declaration names.
class WaitWatch final : public engine_testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;

  bool waiting() const { return waiting_; }

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    if (key.ends_with(".meta/sweeping")) waiting_ = true;
    return ForwardingClient::head(key);
  }

 private:
  std::atomic<bool> waiting_{false};
};

// Every request of the collector stands still for `pause` once the deletion of `key` is about to
// go out, as if its whole process had been stopped there; then everything goes on as it was.
class Pausing final : public engine_testing::ForwardingClient {
 public:
  Pausing(std::shared_ptr<objstore::ObjectClient> inner, std::string key,
          std::chrono::seconds pause)
      : ForwardingClient(std::move(inner)), key_(std::move(key)), pause_(pause) {}

  std::shared_future<void> paused() const { return paused_; }

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    stand_still();
    return ForwardingClient::head(key);
  }
  objstore::Result<std::string> get(std::string_view key) override {
    stand_still();
    return ForwardingClient::get(key);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    stand_still();
    return ForwardingClient::put(key, body);
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    return delete_seen_while(key, seen, late_until, [] { return true; });
  }
  objstore::Result<bool> delete_seen_while(std::string_view key, const objstore::ObjectMeta& seen,
                                           std::optional<objstore::SystemTime>& late_until,
                                           const std::function<bool()>& may_send) override {
    if (key == key_ && !started_.exchange(true)) {
      {
        std::lock_guard lk(mu_);
        until_ = std::chrono::steady_clock::now() + pause_;
      }
      began_.set_value();
    }
    stand_still();
    return inner()->delete_seen_while(key, seen, late_until, may_send);
  }
  std::chrono::seconds late_deletion_window() const override {
    return inner()->late_deletion_window();
  }

 private:
  void stand_still() {
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lk(mu_);
      until = until_;
    }
    std::this_thread::sleep_until(until);
  }

  std::string key_;
  std::chrono::seconds pause_;
  std::atomic<bool> started_{false};
  std::mutex mu_;
  std::chrono::steady_clock::time_point until_{};
  std::promise<void> began_;
  std::shared_future<void> paused_ = began_.get_future().share();
};

TEST(StalledSweepTest,
     ADeletionSentAfterTheCollectorStoodStillRemovesNothingAWriteWasToldIsStored) {
  const std::optional<content::S3Config> config = engine_testing::s3_test_config();
  if (!config) GTEST_SKIP() << engine_testing::kNoS3;
  TempDir tmp;
  auto clock = engine_testing::wall_manual_clock();
  auto direct = [&](objstore::ClientOptions options) {
    return std::shared_ptr<objstore::ObjectClient>(
        must_client(objstore::make_s3_client(*config, options, objstore::retry_config())));
  };
  auto store_value = [&](std::shared_ptr<objstore::ObjectClient> client) {
    return std::make_shared<content::ObjectContentStore>(std::move(client), *config->prefix, clock);
  };
  auto open_fs = [&](std::shared_ptr<MetadataStore> meta, content::ContentStoreRef store) {
    auto fs = std::make_unique<Fs>(std::move(meta), std::move(store), clock,
                                   std::make_shared<AclCache>(), kRootIno);
    EXPECT_TRUE(fs->init().ok());
    return fs;
  };

  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  auto writer_object = store_value(direct(objstore::client_options()));
  auto writer = open_fs(meta.store(), writer_object);
  const Bytes old_body = pattern(3000, 31);
  ASSERT_OK(writer->write("/f", old_body));
  ASSERT_OK(writer->write("/f", pattern(2000, 32)));
  const Hash chunk = Hash::of(old_body.span());

  // A short request time-out keeps the collector's declaration lapse, and so this test, short.
  objstore::ClientOptions quick = objstore::client_options();
  quick.timeout = std::chrono::seconds(1);
  objstore::S3Client::Settings settings =
      must_client(objstore::make_s3_client(*config, quick, objstore::retry_config()))->settings();
  settings.delete_slack = std::chrono::seconds(0);
  auto pausing =
      std::make_shared<Pausing>(std::make_shared<objstore::S3Client>(std::move(settings)),
                                writer_object->path_for(chunk), std::chrono::seconds(15));
  auto sweeper_object = store_value(pausing);
  auto sweeper = open_fs(meta.open_again(), sweeper_object);
  must(sweeper_object->list_with_age());
  must(writer_object->list_with_age());
  clock->advance(3600);

  auto swept = std::async(std::launch::async, [&] { return sweeper->gc_with_grace(60); });
  ASSERT_EQ(pausing->paused().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // From here every object is dated as it really is: what the write below puts or re-dates is
  // young to the collector when it moves again.
  clock->advance(-3600);
  // Written while the collector stands still, and acknowledged.
  ASSERT_OK(writer->write("/g", old_body));
  ASSERT_TRUE(swept.get().ok());

  auto reader = open_fs(meta.open_again(), store_value(direct(objstore::client_options())));
  Result<Bytes> got = reader->read("/g");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, old_body);
}

// Passes every request on, and notes for each deletion attempt the collector allows the lapse its
// declaration then states in storage and how late the client says that attempt may land.
class DeclarationWatch final : public engine_testing::ForwardingClient {
 public:
  DeclarationWatch(std::shared_ptr<objstore::ObjectClient> inner, std::string slot)
      : ForwardingClient(std::move(inner)), slot_(std::move(slot)) {}

  struct Allowed {
    std::int64_t lapse = 0;
    std::int64_t window = 0;
  };
  std::vector<Allowed> allowed() {
    std::lock_guard lk(mu_);
    return allowed_;
  }

  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    return delete_seen_while(key, seen, late_until, [] { return true; });
  }
  objstore::Result<bool> delete_seen_while(std::string_view key, const objstore::ObjectMeta& seen,
                                           std::optional<objstore::SystemTime>& late_until,
                                           const std::function<bool()>& may_send) override {
    return inner()->delete_seen_while(key, seen, late_until, [&] {
      if (!may_send()) return false;
      Allowed noted;
      noted.window = inner()->late_deletion_window().count();
      if (auto text = inner()->get(slot_); text.ok()) {
        const std::size_t at = text->find("\nkept ");
        if (at != std::string::npos) noted.lapse = std::atoll(text->c_str() + at + 6);
      }
      std::lock_guard lk(mu_);
      allowed_.push_back(noted);
      return true;
    });
  }
  std::chrono::seconds late_deletion_window() const override {
    return inner()->late_deletion_window();
  }
  void set_clock_offset(std::chrono::seconds service_ahead,
                        std::chrono::seconds uncertain) override {
    inner()->set_clock_offset(service_ahead, uncertain);
  }

 private:
  std::string slot_;
  std::mutex mu_;
  std::vector<Allowed> allowed_;
};

// A collector whose deletion connects later than its client allows after signing sends nothing;
// the client signs it again to live longer, and the collector first declares the batch again with
// the longer lapse: a call waiting on the batch never takes the collector for dead while a deletion
// of it may still land. The object is still collected.
TEST(StalledSweepTest, ADeletionSignedForLongerGoesOutOnlyUnderADeclarationAllowingForIt) {
  const std::optional<content::S3Config> config = engine_testing::s3_test_config();
  if (!config) GTEST_SKIP() << engine_testing::kNoS3;
  if (!objstore::HttpClient::abandons_late_connections()) GTEST_SKIP() << "libcurl older than 7.80";
  objstore::S3Client::Settings settings =
      must_client(
          objstore::make_s3_client(*config, objstore::client_options(), objstore::retry_config()))
          ->settings();
  // No connection comes within no time of the signing: the first attempt is always late.
  settings.connect_allowance = std::chrono::seconds(0);
  auto watch = std::make_shared<DeclarationWatch>(
      std::make_shared<objstore::S3Client>(std::move(settings)),
      *config->prefix + ".meta/" + std::string(content::ObjectContentStore::kSweepingSlot));
  auto clock = engine_testing::wall_manual_clock();
  auto sweeper = std::make_shared<content::ObjectContentStore>(watch, *config->prefix, clock);
  const Bytes body = pattern(1000, 43);
  const Hash named = must(sweeper->put(body));
  must(sweeper->list_with_age());
  clock->advance(3600);
  ASSERT_OK(sweeper->mark_collection(false));
  ASSERT_OK(sweeper->declare_sweep(std::span(&named, 1)));
  const content::Swept swept = must(sweeper->sweep_if_older_than(named, 60));
  EXPECT_EQ(swept.outcome, content::Swept::Outcome::Deleted);
  ASSERT_OK(sweeper->mark_collection(true));
  EXPECT_FALSE(must(sweeper->size_of(named)).has_value());

  const std::vector<DeclarationWatch::Allowed> allowed = watch->allowed();
  // Allowed once signed for the shorter window, sent nothing; then once for the longer one.
  ASSERT_GE(allowed.size(), 2u);
  EXPECT_GT(allowed.back().window, allowed.front().window);
  for (const DeclarationWatch::Allowed& a : allowed) {
    EXPECT_GE(a.lapse, 2 * content::ObjectContentStore::kDeclarationKeepSecs + a.window + 3)
        << "a deletion that may land " << a.window << " s late went out under a lapse of "
        << a.lapse << " s";
  }
}

// A sweep that died with its declaration in place holds a call that settles one of the objects it
// named only until no deletion of it can land any more (its lapse, a few seconds with these
// clients), on either service, and with the clients' usual time-outs too (S3Usual): once the
// service's clock is known, a deletion's signature outlives its send by seconds, not by the whole
// request time-out.
class DeadSweepTest : public ::testing::TestWithParam<const char*> {};

TEST_P(DeadSweepTest, ACallBesideTheDeclarationOfADeadSweepGoesOnSoon) {
  std::function<std::shared_ptr<objstore::ObjectClient>()> make_client;
  std::string prefix = "test-" + std::to_string(std::random_device()()) + "-" +
                       std::to_string(std::random_device()());
  objstore::ClientOptions quick = objstore::client_options();
  quick.timeout = std::chrono::seconds(1);
  const std::string service = GetParam();
  if (service == "S3Usual") quick = objstore::client_options();
  if (service.starts_with("S3")) {
    const std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    prefix = *config->prefix;
    make_client = [c = *config, quick, usual = service == "S3Usual"] {
      if (usual) {
        return std::shared_ptr<objstore::ObjectClient>(
            must_client(objstore::make_s3_client(c, quick, objstore::retry_config())));
      }
      objstore::S3Client::Settings settings =
          must_client(objstore::make_s3_client(c, quick, objstore::retry_config()))->settings();
      settings.delete_slack = std::chrono::seconds(0);
      return std::shared_ptr<objstore::ObjectClient>(
          std::make_shared<objstore::S3Client>(std::move(settings)));
    };
  } else {
    const char* host = std::getenv("VANTREL_TEST_GCS_EMULATOR");
    if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR is unset";
    ::setenv("STORAGE_EMULATOR_HOST", host, 1);
    content::GcsConfig c;
    const char* bucket = std::getenv("VANTREL_TEST_GCS_BUCKET");
    c.bucket = bucket != nullptr ? bucket : "vantrel-test";
    c.allow_http = true;
    // A deletion here is conditional on the generation it saw, so no attempt lands late and no
    // request time-out bears on the lapse: the usual ones, which a shared emulator under load
    // needs (it may not answer within a second for longer than the retries last).
    make_client = [c] {
      return std::shared_ptr<objstore::ObjectClient>(must_client(
          objstore::make_gcs_client(c, objstore::client_options(), objstore::retry_config())));
    };
  }
  auto clock = engine_testing::wall_manual_clock();
  const Bytes body = pattern(1000, 41);
  Hash named;
  {
    auto sweeper = std::make_shared<content::ObjectContentStore>(make_client(), prefix, clock);
    named = must(sweeper->put(body));
    ASSERT_OK(sweeper->mark_collection(false));
    ASSERT_OK(sweeper->declare_sweep(std::span(&named, 1)));
  }  // dies here, its declaration left as it was

  auto writer = std::make_shared<content::ObjectContentStore>(make_client(), prefix, clock);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_OK(writer->put_keyed(named, body));
  must(writer->settle(std::span(&named, 1)));
  // The lapse with the usual time-outs is some 13 s (over 20 s while the whole connect time-out
  // was counted in), and longer by twice the measured clock uncertainty a loaded machine adds;
  // counted from the request time-out it is over 90 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  EXPECT_EQ(must(writer->get(named)), body);
}

INSTANTIATE_TEST_SUITE_P(Services, DeadSweepTest, ::testing::Values("S3", "S3Usual", "Gcs"),
                         [](const auto& p) { return std::string(p.param); });

// Passes every request on, but for the renewals of a collection's declaration (its writes after
// the first): the first of them stands still until `hang` has passed, then fails as a request the
// client gave up on would.
class HungRenewal final : public engine_testing::ForwardingClient {
 public:
  HungRenewal(std::shared_ptr<objstore::ObjectClient> inner, std::chrono::seconds hang)
      : ForwardingClient(std::move(inner)), hang_(hang) {}

  std::shared_future<void> hung() const { return hung_; }

  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    if (hangs(key)) return objstore::Error::make(objstore::ErrorKind::Transport, "timed out", true);
    return ForwardingClient::put_if_absent(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    if (hangs(key)) return objstore::Error::make(objstore::ErrorKind::Transport, "timed out", true);
    return ForwardingClient::put_if_match(key, body, current);
  }

 private:
  bool hangs(std::string_view key) {
    if (!key.ends_with(".meta/sweeping") || ++declarations_ != 2) return false;
    began_.set_value();
    std::this_thread::sleep_for(hang_);
    return true;
  }

  std::chrono::seconds hang_;
  std::atomic<int> declarations_{0};
  std::promise<void> began_;
  std::shared_future<void> hung_ = began_.get_future().share();
};

// A renewal of the declaration that does not answer holds a write of a declared object, in the
// collection's own process too, no longer than the lapse after the last renewal that landed.
TEST(HungRenewalTest, AWriteBesideAHungRenewalWaitsOnlyTheLapse) {
  auto client = std::make_shared<HungRenewal>(std::make_shared<objstore::MemoryClient>(),
                                              std::chrono::seconds(30));
  auto store = std::make_shared<content::ObjectContentStore>(client, "objects");
  const Bytes body = pattern(1000, 43);
  const Hash named = must(store->put(body));
  ASSERT_OK(store->mark_collection(false));
  ASSERT_OK(store->declare_sweep(std::span(&named, 1)));
  ASSERT_EQ(client->hung().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  const auto start = std::chrono::steady_clock::now();
  auto written = std::async(std::launch::async, [&]() -> Result<void> {
    VANTREL_TRY(store->put_keyed(named, body));
    VANTREL_TRY(store->settle(std::span(&named, 1)));
    return ok();
  });
  ASSERT_EQ(written.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_OK(written.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(must(store->get(named)), body);
}

// Passes every request on, but holds the first renewal of a collection's declaration until
// release() (or `hold` at most) before it lands (and is answered), as a request held up on the way
// would be; notes the batch the stored declaration names at each deletion.
class HeldRenewal final : public engine_testing::ForwardingClient {
 public:
  HeldRenewal(std::shared_ptr<objstore::ObjectClient> inner, std::chrono::seconds hold)
      : ForwardingClient(std::move(inner)), hold_(hold) {}

  std::shared_future<void> held() const { return held_; }
  std::shared_future<void> landed() const { return landed_; }
  void release() { released_.set_value(); }
  std::vector<std::string> batches_at_deletions() {
    std::lock_guard lk(mu_);
    return batches_;
  }

  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    return held(key, [&] { return ForwardingClient::put_if_absent(key, body); });
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    return held(key, [&] { return ForwardingClient::put_if_match(key, body, current); });
  }
  objstore::Status delete_(std::string_view key) override {
    auto declared = inner()->get("objects.meta/sweeping");
    {
      std::lock_guard lk(mu_);
      const std::string text = declared.ok() ? *declared : std::string();
      const std::size_t from = text.find('\n') + 1;
      batches_.push_back(text.substr(from, text.find('\n', from) - from));
    }
    return ForwardingClient::delete_(key);
  }

 private:
  template <typename Send>
  objstore::Result<objstore::PutResult> held(std::string_view key, Send send) {
    const bool renewal = key.ends_with(".meta/sweeping") && ++declarations_ == 2;
    if (renewal) {
      began_.set_value();
      (void)let_go_.wait_for(hold_);
    }
    auto put = send();
    if (renewal) arrived_.set_value();
    return put;
  }

  std::chrono::seconds hold_;
  std::atomic<int> declarations_{0};
  std::mutex mu_;
  std::vector<std::string> batches_;
  std::promise<void> began_;
  std::shared_future<void> held_ = began_.get_future().share();
  std::promise<void> released_;
  std::shared_future<void> let_go_ = released_.get_future().share();
  std::promise<void> arrived_;
  std::shared_future<void> landed_ = arrived_.get_future().share();
};

// A renewal that lands only after a write beside it took the collection for dead: the collection
// sends no deletion under the batch it renewed; it declares anew first.
TEST(HeldRenewalTest, ARenewalLandingAfterTheLapseLetsTheCollectionDeleteNothingUnderIt) {
  auto memory = std::make_shared<objstore::MemoryClient>();
  auto client = std::make_shared<HeldRenewal>(memory, std::chrono::seconds(60));
  auto store = std::make_shared<content::ObjectContentStore>(client, "objects");
  const Bytes body = pattern(1000, 44);
  const Hash named = must(store->put(body));
  const Hash other = must(store->put(pattern(1000, 45)));
  const Hash both[] = {named, other};
  ASSERT_OK(store->mark_collection(false));
  ASSERT_OK(store->declare_sweep(both));
  ASSERT_EQ(client->held().wait_for(std::chrono::seconds(20)), std::future_status::ready);

  auto writer = std::make_shared<content::ObjectContentStore>(memory, "objects");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_OK(writer->put_keyed(named, body));
  must(writer->settle(std::span(&named, 1)));
  // Done long before the renewal would land by itself: the write did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  client->release();
  ASSERT_EQ(client->landed().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // its answer reaches the keeper

  EXPECT_EQ(must(store->sweep_if_older_than(other, 1)).outcome, content::Swept::Outcome::Deleted);
  EXPECT_EQ(client->batches_at_deletions(), std::vector<std::string>{"2"});
}

// Passes every request on, handing each write to put_by as the request it may send now, later or
// never; holds the deletion of `held` until told (release).
class HeldDeletion : public engine_testing::ForwardingClient {
 public:
  HeldDeletion(std::shared_ptr<objstore::ObjectClient> inner, std::string held)
      : ForwardingClient(std::move(inner)), held_(std::move(held)) {}

  std::shared_future<void> deleting() const { return deleting_; }
  void release() { released_.set_value(); }

  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    return put_by(key, body, [this, k = std::string(key), b = std::string(body)] {
      return ForwardingClient::put(k, b);
    });
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    return put_by(key, body, [this, k = std::string(key), b = std::string(body)] {
      return ForwardingClient::put_if_absent(k, b);
    });
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    return put_by(key, body, [this, k = std::string(key), b = std::string(body), current] {
      return ForwardingClient::put_if_match(k, b, current);
    });
  }
  objstore::Status delete_(std::string_view key) override {
    if (key == held_) {
      began_.set_value();
      released_.get_future().wait();
    }
    return ForwardingClient::delete_(key);
  }

 protected:
  using Send = std::function<objstore::Result<objstore::PutResult>()>;
  virtual objstore::Result<objstore::PutResult> put_by(std::string_view key, std::string_view body,
                                                       Send send) = 0;

 private:
  std::string held_;
  std::promise<void> began_, released_;
  std::shared_future<void> deleting_ = began_.get_future().share();
};

// Passes every request on, but for the renewals of a collection's declaration until told
// (recover), which it answers as attempts the client gave up on, the first of them landing only
// when told (land_late); and for the deletion of `held`, which stands still until told (release).
class LateRenewal final : public HeldDeletion {
 public:
  using HeldDeletion::HeldDeletion;

  std::shared_future<void> given_up() const { return given_up_; }
  // The request given up on reaches the service now, as it was sent (its conditions too).
  void land_late() { (void)late_(); }
  void recover() { failing_ = false; }

 private:
  objstore::Result<objstore::PutResult> put_by(std::string_view key, std::string_view,
                                               Send send) override {
    if (key.ends_with(".meta/sweeping") && ++declarations_ >= 2 && failing_) {
      if (declarations_ == 2) {
        late_ = std::move(send);
        gave_up_.set_value();
      }
      return objstore::Error::make(objstore::ErrorKind::Transport, "timed out", true);
    }
    return send();
  }

  std::atomic<int> declarations_{0};
  std::atomic<bool> failing_{true};
  Send late_;
  std::promise<void> gave_up_;
  std::shared_future<void> given_up_ = gave_up_.get_future().share();
};

// A renewal the collection gave up on lands after the collection declared its batch anew and
// judged an object under it: a write of that object beside the deletion on its way reads the
// declaration, waits for the newer batch, and still finds its object stored once the deletion
// lands. In memory, on S3, and on GCS's emulator behind a proxy that enforces the generation the
// renewal names (the emulator itself ignores it).
class LateRenewalTest : public ::testing::TestWithParam<const char*> {};

TEST_P(LateRenewalTest, ARenewalLandingOverANewerDeclarationHoldsTheWriteForTheNewerBatch) {
  std::shared_ptr<objstore::ObjectClient> service = std::make_shared<objstore::MemoryClient>();
  std::string prefix = "objects";
  std::optional<engine_testing::GcsConditionsProxy> proxy;
  if (std::string_view(GetParam()) == "S3") {
    const std::optional<content::S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    prefix = *config->prefix;
    service = must_client(engine_testing::s3_test_client(*config));
  } else if (std::string_view(GetParam()) == "Gcs") {
    const char* host = std::getenv("VANTREL_TEST_GCS_EMULATOR");
    if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR is unset";
    // The emulator ignores the generation a write names; the proxy holds it to it.
    proxy.emplace(std::string("http://") + host);
    ::setenv("STORAGE_EMULATOR_HOST", proxy->host().c_str(), 1);
    content::GcsConfig c;
    const char* bucket = std::getenv("VANTREL_TEST_GCS_BUCKET");
    c.bucket = bucket != nullptr ? bucket : "vantrel-test";
    c.allow_http = true;
    service = must_client(
        objstore::make_gcs_client(c, objstore::client_options(), objstore::retry_config()));
    ::setenv("STORAGE_EMULATOR_HOST", host, 1);
    prefix = "test-" + std::to_string(std::random_device()()) + "-" +
             std::to_string(std::random_device()());
  }
  const Bytes body = pattern(1000, 46);
  const Hash named = Hash::of(body.span());
  const std::string held =
      content::ObjectContentStore(std::make_shared<objstore::MemoryClient>(), prefix)
          .path_for(named);
  auto client = std::make_shared<LateRenewal>(service, held);
  auto sweeper = std::make_shared<content::ObjectContentStore>(client, prefix);
  ASSERT_EQ(must(sweeper->put(body)), named);
  ASSERT_OK(sweeper->mark_collection(false));
  ASSERT_OK(sweeper->declare_sweep(std::span(&named, 1)));
  ASSERT_EQ(client->given_up().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Lost once no renewal landed for twice their interval: the sweep declares anew.
  std::this_thread::sleep_for(
      std::chrono::seconds(2 * content::ObjectContentStore::kDeclarationKeepSecs + 1));
  client->recover();
  // A service too slow for the sweep to keep its declaration alive (a shared emulator under load)
  // gets no deletion from it: the sweep keeps the object, and is run again.
  std::future<Result<content::Swept>> swept;
  for (int sweeps = 1;; ++sweeps) {
    swept = std::async(std::launch::async, [&] { return sweeper->sweep_if_older_than(named, 1); });
    const auto deleting = client->deleting();
    ASSERT_TRUE(eventually([&] { return ready(deleting) || ready(swept); }));
    if (ready(deleting)) break;
    const Result<content::Swept> kept = swept.get();
    ASSERT_OK(kept);
    ASSERT_NE(kept->outcome, content::Swept::Outcome::Deleted);
    ASSERT_LT(sweeps, 10) << "no sweep sent the deletion";
  }
  client->land_late();

  auto watch = std::make_shared<WaitWatch>(service);
  auto writer = std::make_shared<content::ObjectContentStore>(watch, prefix);
  auto written = std::async(std::launch::async, [&] { return write_keyed(*writer, named, body); });
  // A write that waits for the newer batch waits for the deletion on its way, and then for the
  // collection to end: the deletion goes on once the write waits (or is done without waiting).
  ASSERT_TRUE(eventually([&] { return watch->waiting() || ready(written); }));
  client->release();
  (void)swept.get();
  ASSERT_OK(sweeper->mark_collection(true));
  ASSERT_OK(written.get());
  Result<Bytes> got = writer->get(named);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, body);
}

INSTANTIATE_TEST_SUITE_P(Services, LateRenewalTest, ::testing::Values("Memory", "S3", "Gcs"),
                         [](const auto& p) { return std::string(p.param); });

// Passes every request on, keeping a copy of the first write of a collection's "done" marker that
// it delivers again when told (land_late), as a request sent twice (its first attempt given up on)
// would be; holds the deletion of `held` until told (release).
class LateMarker final : public HeldDeletion {
 public:
  using HeldDeletion::HeldDeletion;

  void land_late() { (void)late_(); }

 private:
  objstore::Result<objstore::PutResult> put_by(std::string_view key, std::string_view body,
                                               Send send) override {
    if (key.ends_with(".meta/sweeps") && body.starts_with("done ") && !late_) late_ = send;
    return send();
  }

  Send late_;
};

// A collection's "done" marker, sent twice, lands again once the next collection began and judged
// an object it is deleting: a write of that object, by a value that read the first "done", must
// not take the collection for over, and still finds its object stored once the deletion lands.
TEST(LateMarkerTest, ACollectionsDoneLandingAfterTheNextBeganHoldsTheWrite) {
  auto memory = std::make_shared<objstore::MemoryClient>();
  const Bytes body = pattern(1000, 47);
  const Hash named = Hash::of(body.span());
  auto client = std::make_shared<LateMarker>(
      memory, content::ObjectContentStore(memory, "objects").path_for(named));
  auto sweeper = std::make_shared<content::ObjectContentStore>(client, "objects");
  auto watch = std::make_shared<WaitWatch>(memory);
  auto writer = std::make_shared<content::ObjectContentStore>(watch, "objects");
  ASSERT_EQ(must(sweeper->put(body)), named);
  ASSERT_OK(sweeper->mark_collection(false));
  ASSERT_OK(sweeper->mark_collection(true));
  ASSERT_OK(writer->put_keyed(named, body));
  must(writer->settle(std::span(&named, 1)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // old enough for the next collection

  ASSERT_OK(sweeper->mark_collection(false));
  auto swept =
      std::async(std::launch::async, [&] { return sweeper->sweep_if_older_than(named, 1); });
  ASSERT_EQ(client->deleting().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  client->land_late();
  auto written = std::async(std::launch::async, [&] { return write_keyed(*writer, named, body); });
  ASSERT_TRUE(eventually([&] { return watch->waiting() || ready(written); }));
  client->release();
  (void)swept.get();
  ASSERT_OK(sweeper->mark_collection(true));
  ASSERT_OK(written.get());
  Result<Bytes> got = writer->get(named);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, body);
}

}  // namespace
}  // namespace vantrel
