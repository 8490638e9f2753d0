// A removal tells every other value over the storage by writing a fresh token before the object
// goes and again after; a value that reads a token it has not seen drops what it noted. A write of
// that token given up on and delivered again later must not bring back a token a value already
// read: that value would keep believing in an object that is gone, and answer a write or a commit
// that reuses it without a request, so nothing stores it again.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>

#include "content/object_content_store.h"
#include "platform/objstore/config.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "testing/engine_fixture.h"
#include "testing/forwarding_client.h"
#include "testing/gcs_conditions_proxy.h"

namespace vantrel::content {
namespace {

using engine_testing::must;

// Passes every request on, keeping the first write of the removal token (with whatever condition
// it carries) to deliver again when told, as a request whose first attempt was given up on and
// reaches the service late; runs a function beside the first deletion of `key`.
class LateToken final : public engine_testing::ForwardingClient {
 public:
  using Send = std::function<objstore::Result<objstore::PutResult>()>;

  LateToken(std::shared_ptr<objstore::ObjectClient> inner, std::string key,
            std::function<void()> beside)
      : ForwardingClient(std::move(inner)), key_(std::move(key)), beside_(std::move(beside)) {}

  // The kept write reaches the service now; what it answers.
  objstore::Result<objstore::PutResult> land_late() { return late_(); }

  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    return keep(key, [this, k = std::string(key), b = std::string(body)] {
      return ForwardingClient::put(k, b);
    });
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    return keep(key, [this, k = std::string(key), b = std::string(body)] {
      return ForwardingClient::put_if_absent(k, b);
    });
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    return keep(key, [this, k = std::string(key), b = std::string(body), current] {
      return ForwardingClient::put_if_match(k, b, current);
    });
  }
  objstore::Status delete_(std::string_view key) override {
    if (key == key_ && beside_) std::exchange(beside_, nullptr)();
    return ForwardingClient::delete_(key);
  }

 private:
  objstore::Result<objstore::PutResult> keep(std::string_view key, Send send) {
    if (key.ends_with(".meta/removals") && !late_) late_ = send;
    return send();
  }

  std::string key_;
  std::function<void()> beside_;
  Send late_;
};

// The storage a case runs on: the service named by the parameter, under a prefix of its own.
struct Storage {
  std::shared_ptr<objstore::ObjectClient> service = std::make_shared<objstore::MemoryClient>();
  std::string prefix = "objects";
  std::optional<engine_testing::GcsConditionsProxy> proxy;
};

// Skips the case (the returned storage is then unusable) when its service is not running.
void open_storage(std::string_view which, Storage& out) {
  if (which == "Gcs") {
    const char* host = std::getenv("VANTREL_TEST_GCS_EMULATOR");
    if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR is unset";
    // The emulator ignores the generation a write names; the proxy holds it to it.
    out.proxy.emplace(std::string("http://") + host);
    ::setenv("STORAGE_EMULATOR_HOST", out.proxy->host().c_str(), 1);
    GcsConfig c;
    const char* bucket = std::getenv("VANTREL_TEST_GCS_BUCKET");
    c.bucket = bucket != nullptr ? bucket : "vantrel-test";
    c.allow_http = true;
    auto made = objstore::make_gcs_client(c, objstore::client_options(), objstore::retry_config());
    ::setenv("STORAGE_EMULATOR_HOST", host, 1);
    ASSERT_TRUE(made.ok()) << made.error().message;
    out.service = std::move(*made);
    out.prefix = "test-" + std::to_string(std::random_device()()) + "-" +
                 std::to_string(std::random_device()());
  } else if (which == "S3") {
    const std::optional<S3Config> config = engine_testing::s3_test_config();
    if (!config) GTEST_SKIP() << engine_testing::kNoS3;
    out.prefix = *config->prefix;
    auto made = engine_testing::s3_test_client(*config);
    ASSERT_TRUE(made.ok()) << made.error().message;
    out.service = std::move(*made);
  }
}

class LateRemovalTokenTest : public ::testing::TestWithParam<const char*> {};

// The token written before the removal lands once more after the one written once it is done: a
// value that read the first and found the object meanwhile must learn it is gone.
TEST_P(LateRemovalTokenTest, ATokenDeliveredAgainAfterTheRemovalStillTellsIt) {
  Storage storage;
  ASSERT_NO_FATAL_FAILURE(open_storage(GetParam(), storage));
  if (IsSkipped()) return;
  const std::shared_ptr<objstore::ObjectClient>& service = storage.service;
  const std::string& prefix = storage.prefix;
  const Bytes body = Bytes::copy_of(std::string_view("an object a repack removes"));
  const Hash hash = Hash::of(body.span());
  auto reader = std::make_shared<ObjectContentStore>(service, prefix);
  // Beside the deletion: the reader learns of the removal under way, then finds the object still
  // there and notes it.
  auto client =
      std::make_shared<LateToken>(service, ObjectContentStore(service, prefix).path_for(hash), [&] {
        ASSERT_OK(reader->see_removals());
        ASSERT_EQ(must(reader->put(body)), hash);
        ASSERT_TRUE(reader->known_held(hash));
      });
  ObjectContentStore remover(client, prefix);
  ASSERT_EQ(must(remover.put(body)), hash);
  ASSERT_EQ(must(remover.delete_(hash)), body.size());
  EXPECT_FALSE(client->land_late().ok()) << "the late token landed over the newer one";

  ASSERT_OK(reader->see_removals());
  EXPECT_FALSE(reader->known_held(hash)) << "the late token hid the removal";
  EXPECT_FALSE(must(reader->reuse(hash))) << "reused an object that is gone";
}

// Runs `before_token` before each conditional write of the removal token is passed on.
class TokenWrites : public engine_testing::ForwardingClient {
 public:
  using ForwardingClient::ForwardingClient;

  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    if (key.ends_with(".meta/removals")) before_token(key);
    return ForwardingClient::put_if_absent(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_match(std::string_view key, std::string_view body,
                                                     const objstore::PutResult& current) override {
    if (key.ends_with(".meta/removals")) before_token(key);
    return ForwardingClient::put_if_match(key, body, current);
  }

 protected:
  virtual void before_token(std::string_view key) = 0;
};

// Another process tells a removal of its own (a fresh token, over whatever is there) just before
// each token write of this value reaches the service, as many removing at once do.
class BusyRemovals final : public TokenWrites {
 public:
  using TokenWrites::TokenWrites;

  int beside() const { return beside_; }

 private:
  void before_token(std::string_view key) override {
    ++beside_;
    ASSERT_TRUE(inner()->put(key, "another " + std::to_string(std::random_device()())).ok());
  }

  int beside_ = 0;
};

// Whoever's token lands last, the slot changed after the removal's own reads of it, which is all a
// value that reads it needs: the removal goes, however busy the slot, and is told.
TEST_P(LateRemovalTokenTest, ARemovalBesideOthersGoesAndIsTold) {
  Storage storage;
  ASSERT_NO_FATAL_FAILURE(open_storage(GetParam(), storage));
  if (IsSkipped()) return;
  const Bytes body = Bytes::copy_of(std::string_view("an object removed beside other removals"));
  const Hash hash = Hash::of(body.span());
  auto reader = std::make_shared<ObjectContentStore>(storage.service, storage.prefix);
  auto client = std::make_shared<BusyRemovals>(storage.service);
  ObjectContentStore remover(client, storage.prefix);
  ASSERT_EQ(must(reader->put(body)), hash);
  ASSERT_OK(reader->see_removals());
  ASSERT_TRUE(reader->known_held(hash));
  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(must(remover.put(body)), hash);
    ASSERT_EQ(must(remover.delete_(hash)), body.size()) << "round " << round;
    EXPECT_FALSE(must(remover.has(hash)));
  }
  EXPECT_GE(client->beside(), 6);
  ASSERT_OK(reader->see_removals());
  EXPECT_FALSE(reader->known_held(hash)) << "the removal was not told";
  EXPECT_FALSE(must(reader->reuse(hash))) << "reused an object that is gone";
}

// Holds the first write of the removal token that reaches it until released.
class HeldToken final : public TokenWrites {
 public:
  using TokenWrites::TokenWrites;

  void wait_held() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  void before_token(std::string_view) override {
    std::unique_lock lk(mu_);
    if (held_ || ::getpid() != parent_) return;
    held_ = true;
    cv_.notify_all();
    cv_.wait(lk, [&] { return released_; });
  }

  const pid_t parent_ = ::getpid();
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A process forked while one of its threads waits on a token write removes through the same store
// value: the child's removal waits for nothing of the parent's thread, which does not run there.
TEST(RemovalTokenForkTest, AChildForkedBesideATokenWriteRemoves) {
  auto client = std::make_shared<HeldToken>(std::make_shared<objstore::MemoryClient>());
  ObjectContentStore store(client, "objects");
  const Hash a = must(store.put(Bytes::copy_of(std::string_view("removed by the parent"))));
  const Hash b = must(store.put(Bytes::copy_of(std::string_view("removed by the child"))));
  std::thread parent_removal([&] { EXPECT_TRUE(store.delete_(a).ok()); });
  client->wait_held();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(store.delete_(b).ok() ? 0 : 1);
  int status = -1;
  bool finished = false;
  for (int waited = 0; waited < 300 && !finished; ++waited) {
    finished = ::waitpid(child, &status, WNOHANG) == child;
    if (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!finished) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  client->release();
  parent_removal.join();
  ASSERT_TRUE(finished) << "the child's removal waited for the parent's thread";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Services, LateRemovalTokenTest, ::testing::Values("Memory", "S3", "Gcs"),
                         [](const auto& p) { return std::string(p.param); });

}  // namespace
}  // namespace vantrel::content
