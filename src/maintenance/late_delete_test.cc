// A collection on S3 whose DELETE of an old object the client gives up on (no answer within its
// time-out) and retries: the retry removes the object at once, and the attempt given up on reaches
// the service seconds later, as a request held up on the way would. A write of that object's bytes
// after the collection must still read back once the late attempt has arrived: the collection
// returns only once such an attempt can no longer land, and the service refuses one whose
// signature has expired. The deletions go through a proxy in front of the S3 emulator that holds
// the first attempt and applies the service's expiry rule (the emulator itself does not).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "core/engine.h"
#include "platform/objstore/config.h"
#include "platform/objstore/http.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_http_server.h"
#include "platform/objstore/timefmt.h"
#include "testing/aging_stores.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"

namespace vantrel {
namespace {

using engine_testing::MetaDb;
using engine_testing::MetaKind;
using engine_testing::must;
using engine_testing::pattern;
using engine_testing::TempDir;
using objstore::testing::TestHttpServer;
using objstore::testing::TestRequest;
using objstore::testing::TestResponse;

template <class T>
T must_client(objstore::Result<T> made) {
  if (!made.ok()) ADD_FAILURE() << made.error().message;
  return made.ok() ? std::move(*made) : T();
}

// The value of a query parameter of target, as sent; empty when absent.
std::string query_value(const std::string& target, const std::string& name) {
  const std::size_t at = target.find(name + "=");
  if (at == std::string::npos || (target[at - 1] != '?' && target[at - 1] != '&')) return {};
  const std::size_t from = at + name.size() + 1;
  return target.substr(from, target.find('&', from) - from);
}

// Whether the service would refuse the request as expired now (a signature in the query string
// whose validity has passed).
bool expired(const TestRequest& req) {
  const std::string date = query_value(req.target, "X-Amz-Date");
  const std::string expires = query_value(req.target, "X-Amz-Expires");
  if (date.size() != 16 || expires.empty()) return false;
  const std::string rfc = date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) +
                          "T" + date.substr(9, 2) + ":" + date.substr(11, 2) + ":" +
                          date.substr(13, 2) + "Z";
  const std::optional<objstore::SystemTime> signed_at = objstore::parse_rfc3339(rfc);
  return signed_at &&
         std::chrono::system_clock::now() > *signed_at + std::chrono::seconds(std::stoll(expires));
}

// Forwards requests to the emulator; the first one whose path is `held` is answered after the
// client has given up on it, and then forwarded (or refused, expired) on its own.
class LateProxy {
 public:
  LateProxy(std::string upstream, std::string held, std::chrono::milliseconds hold)
      : upstream_(std::move(upstream)),
        held_(std::move(held)),
        hold_(hold),
        http_(options(), objstore::RetryConfig{}),
        server_([this](const TestRequest& req) { return serve(req); }) {}

  std::string url() const { return server_.url(); }
  // Ready once the held attempt was forwarded (true) or refused as expired (false).
  std::shared_future<bool> landed() const { return landed_; }

 private:
  static objstore::ClientOptions options() {
    objstore::ClientOptions o;
    o.timeout = std::chrono::seconds(10);
    o.allow_http = true;
    return o;
  }

  TestResponse serve(const TestRequest& req) {
    bool hold = false;
    {
      std::lock_guard lk(mu_);
      const std::string path = req.target.substr(0, req.target.find('?'));
      if (!held_.empty() && path.ends_with(held_)) {
        hold = true;
        held_.clear();
      }
    }
    if (hold) {
      std::this_thread::sleep_for(hold_);
      const bool refused = expired(req);
      if (!refused) forward(req);
      arrived_.set_value(!refused);
      return TestResponse{refused ? 403 : 204, {}, ""};
    }
    return forward(req);
  }

  TestResponse forward(const TestRequest& req) {
    objstore::Headers headers;
    for (const auto& [name, value] : req.headers)
      if (name != "host" && name != "content-length" && name != "connection")
        headers.emplace_back(name, value);
    const objstore::HttpRequest out{req.method, upstream_ + req.target, headers, req.body, {}};
    objstore::Result<objstore::HttpResponse> r = http_.send_once(out);
    if (!r.ok()) return TestResponse{502, {}, ""};
    return TestResponse{static_cast<int>(r->status), {}, r->body};
  }

  std::string upstream_;
  std::mutex mu_;
  std::string held_;
  std::chrono::milliseconds hold_;
  objstore::HttpClient http_;
  std::promise<bool> arrived_;
  std::shared_future<bool> landed_ = arrived_.get_future().share();
  TestHttpServer server_;
};

// Everything straight to the emulator but deletions, which go through `deleter`.
class DeletingThrough final : public engine_testing::ForwardingClient {
 public:
  DeletingThrough(std::shared_ptr<objstore::ObjectClient> direct,
                  std::shared_ptr<objstore::ObjectClient> deleter)
      : ForwardingClient(std::move(direct)), deleter_(std::move(deleter)) {}

  objstore::Status delete_(std::string_view key) override { return deleter_->delete_(key); }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta& seen,
                                     std::optional<objstore::SystemTime>& late_until) override {
    return deleter_->delete_seen(key, seen, late_until);
  }

 private:
  std::shared_ptr<objstore::ObjectClient> deleter_;
};

// How long the first attempt is held, and what the deletion's signature allows beyond the
// client's one-second time-out: held past its expiry (the service refuses it), or delivered while
// still valid (before the collection returns).
struct Late {
  std::chrono::milliseconds hold;
  std::chrono::seconds slack;
};

class LateDeleteTest : public ::testing::TestWithParam<Late> {};

TEST_P(LateDeleteTest, ALateCopyOfACollectionsDeleteRemovesNothingAWriteWasToldIsStored) {
  const std::optional<content::S3Config> config = engine_testing::s3_test_config();
  if (!config) GTEST_SKIP() << engine_testing::kNoS3;
  TempDir tmp;
  auto clock = engine_testing::wall_manual_clock();
  auto direct = [&] {
    return std::shared_ptr<objstore::ObjectClient>(
        must_client(engine_testing::s3_test_client(*config)));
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
  auto writer_object = store_value(direct());
  auto writer = open_fs(meta.store(), writer_object);
  const Bytes old_body = pattern(3000, 21);
  ASSERT_OK(writer->write("/f", old_body));
  ASSERT_OK(writer->write("/f", pattern(2000, 22)));
  const Hash chunk = Hash::of(old_body.span());

  // The collector's deletions: a one-second time-out, retried at once.
  LateProxy proxy(*config->endpoint, writer_object->path_for(chunk), GetParam().hold);
  content::S3Config through = *config;
  through.endpoint = proxy.url();
  objstore::ClientOptions quick = objstore::client_options();
  quick.timeout = std::chrono::seconds(1);
  objstore::RetryConfig retry;
  retry.init_backoff = std::chrono::milliseconds(10);
  objstore::S3Client::Settings settings =
      must_client(objstore::make_s3_client(through, quick, retry))->settings();
  settings.delete_slack = GetParam().slack;
  auto sweeper_object = store_value(
      std::make_shared<DeletingThrough>(direct(), std::make_shared<objstore::S3Client>(settings)));
  auto sweeper = open_fs(meta.open_again(), sweeper_object);
  must(sweeper_object->list_with_age());
  must(writer_object->list_with_age());
  clock->advance(3600);

  const GcStats swept = must(sweeper->gc_with_grace(60));
  EXPECT_GE(swept.deleted, 2u);
  // Written again once the collection is over, and acknowledged; then the held attempt arrives.
  ASSERT_OK(writer->write("/g", old_body));
  ASSERT_EQ(proxy.landed().wait_for(std::chrono::seconds(15)), std::future_status::ready);

  auto reader = open_fs(meta.open_again(), store_value(direct()));
  Result<Bytes> got = reader->read("/g");
  ASSERT_TRUE(got.ok()) << got.error().message() << " (the late attempt "
                        << (proxy.landed().get() ? "landed" : "was refused") << ")";
  EXPECT_EQ(*got, old_body);
}

INSTANTIATE_TEST_SUITE_P(
    Deliveries, LateDeleteTest,
    ::testing::Values(Late{std::chrono::milliseconds(4000), std::chrono::seconds(1)},
                      Late{std::chrono::milliseconds(2500), std::chrono::seconds(3)}),
    [](const auto& p) { return p.param.hold > p.param.slack ? "PastItsExpiry" : "WhileValid"; });

// Passes every request on to a bucket in memory; the DELETEs whose numbers (from 1) are in
// `dropped` remove the object but answer as attempts given up on would: they might still land
// until a moment a little ahead.
class DroppingDeletes final : public engine_testing::ForwardingClient {
 public:
  DroppingDeletes(std::shared_ptr<objstore::ObjectClient> inner, std::set<int> dropped)
      : ForwardingClient(std::move(inner)), dropped_(std::move(dropped)) {}

  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta&,
                                     std::optional<objstore::SystemTime>& late_until) override {
    if (dropped_.contains(++deletes_)) {
      late_until = std::chrono::system_clock::now() + std::chrono::milliseconds(200);
    }
    objstore::Status done = inner()->delete_(key);
    if (!done.ok()) return std::move(done).error();
    return true;
  }

 private:
  std::set<int> dropped_;
  int deletes_ = 0;
};

struct Dropped {
  int objects;
  std::set<int> dropped;  // numbers of the DELETEs without an answer
  std::uint64_t waits;    // one per batch of the sweep that had such a DELETE
};

class UnansweredDeleteTest : public ::testing::TestWithParam<Dropped> {};

// A collection waits for its unanswered DELETEs to expire once per batch, for the latest of them,
// never one after another: the waits it takes are counted, not timed.
TEST_P(UnansweredDeleteTest, TheSweepWaitsOnceABatchForTheLatestExpiry) {
  TempDir tmp;
  auto clock = engine_testing::wall_manual_clock();
  auto memory = std::make_shared<objstore::MemoryClient>(
      [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });
  auto store = std::make_shared<content::ObjectContentStore>(
      std::make_shared<DroppingDeletes>(memory, GetParam().dropped), "objects", clock);
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  Fs fs(meta.store(), store, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs.init());
  for (int i = 0; i < GetParam().objects; ++i)
    must(store->put(Bytes::copy_of("unreachable " + std::to_string(i))));
  clock->advance(3600);

  const GcStats stats = must(fs.gc_with_grace(60));
  EXPECT_EQ(stats.deleted, static_cast<std::uint64_t>(GetParam().objects));
  EXPECT_EQ(store->late_waits(), GetParam().waits);
  EXPECT_TRUE(must(store->list()).empty());
}

INSTANTIATE_TEST_SUITE_P(Batches, UnansweredDeleteTest,
                         ::testing::Values(Dropped{30, {3, 17}, 1}, Dropped{30, {30}, 1},
                                           Dropped{150, {5, 60, 120, 150}, 2}),
                         [](const auto& p) {
                           return std::to_string(p.param.objects) + "Objects" +
                                  std::to_string(p.param.dropped.size()) + "Unanswered";
                         });

// A repack over S3 whose pack DELETEs all go unanswered: it waits for their expiry once, for the
// latest, beside its work, not once for every pack it deletes.
TEST(UnansweredPackDeleteTest, ARepackWaitsOnceForTheLatestExpiry) {
  TempDir tmp;
  auto clock = engine_testing::wall_manual_clock();
  auto memory = std::make_shared<objstore::MemoryClient>(
      [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });
  std::set<int> every;
  for (int i = 1; i <= 100; ++i)
    every.insert(i);
  auto data = std::make_shared<content::ObjectContentStore>(
      std::make_shared<DroppingDeletes>(memory, every), "objects", clock);
  auto packed =
      content::PackStore::new_(data, must(content::LocalCasStore::open(tmp.path() / "index")));
  MetaDb meta(MetaKind::Sqlite, tmp.file("meta.db"));
  Fs fs(meta.store(), packed, clock, std::make_shared<AclCache>(), kRootIno);
  ASSERT_OK(fs.init());
  constexpr int kPacks = 4;
  for (int i = 0; i < kPacks; ++i) {
    const std::string path = "/f" + std::to_string(i);
    ASSERT_OK(fs.write(path, pattern(1000 + i, 60 + i)));
    ASSERT_OK(fs.remove(path));
  }
  engine_testing::pass_time(engine_testing::AgingKind::Packed, tmp.path() / "index", *clock, 3600);
  must(fs.gc_with_grace(60));  // the files' members lose their locators: their packs are dead
  const std::uint64_t waited = data->late_waits();
  EXPECT_GT(must(fs.repack()), 0u);
  EXPECT_EQ(data->late_waits() - waited, 1u);
  EXPECT_TRUE(must(data->list()).empty()) << "a dead pack was left";
}

}  // namespace
}  // namespace vantrel
