// A damaged object set aside over an object store whose client may give up on a DELETE that still
// reaches the service later: the copy the caller puts next must survive that late attempt.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "content/object_content_store.h"
#include "platform/objstore/memory_client.h"
#include "sqlite/test_util.h"
#include "testing/forwarding_client.h"

namespace vantrel::content {
namespace {

using sqlite::testing::must;
using namespace std::chrono_literals;

// Every deletion is answered at once (a retry that succeeded) while its first attempt, given up
// on, lands 300 ms later. A deletion that tells the store so (delete_seen) reports that attempt
// as refused by the service from 400 ms on, as a signature's expiry does.
class LateDeletes final : public engine_testing::ForwardingClient {
 public:
  explicit LateDeletes(std::shared_ptr<objstore::MemoryClient> inner)
      : ForwardingClient(std::move(inner)) {}
  ~LateDeletes() override { land_all(); }

  void land_all() {
    std::vector<std::thread> late;
    {
      std::lock_guard lk(mu_);
      late.swap(late_);
    }
    for (std::thread& t : late)
      t.join();
  }

  objstore::Status delete_(std::string_view key) override {
    send_late(std::string(key));
    return inner()->delete_(key);
  }
  objstore::Result<bool> delete_seen(std::string_view key, const objstore::ObjectMeta&,
                                     std::optional<objstore::SystemTime>& late_until) override {
    send_late(std::string(key));
    late_until = std::chrono::system_clock::now() + 400ms;
    objstore::Status st = inner()->delete_(key);
    if (!st.ok()) return std::move(st).error();
    return true;
  }

 private:
  void send_late(std::string key) {
    std::lock_guard lk(mu_);
    late_.emplace_back([inner = inner(), key = std::move(key)] {
      std::this_thread::sleep_for(300ms);
      (void)inner->delete_(key);
    });
  }

  std::mutex mu_;
  std::vector<std::thread> late_;
};

TEST(SetAsideLateDelete, ACopyPutAfterASetAsideOutlivesItsLateDelete) {
  auto memory = std::make_shared<objstore::MemoryClient>();
  auto client = std::make_shared<LateDeletes>(memory);
  ObjectContentStore store(client, "objects");
  const Bytes bytes = Bytes::copy_of(std::string_view("bytes a read found damaged"));
  const Hash hash = must(store.put(bytes));

  // The stored copy goes bad.
  const std::string hex = hash.to_hex();
  const std::string key = "objects/" + hex.substr(0, 2) + "/" + hex.substr(2);
  ASSERT_TRUE(memory->head(key).ok());
  ASSERT_TRUE(memory->put(key, "damaged bytes").ok());

  must(store.set_aside(hash));
  // The caller stores the bytes again and is told they are stored.
  ASSERT_EQ(must(store.put(bytes)), hash);
  client->land_all();
  Result<Bytes> got = store.get(hash);
  ASSERT_TRUE(got.ok()) << "the late DELETE removed the copy put after the set-aside: "
                        << got.error().message();
  EXPECT_EQ(*got, bytes);
}

}  // namespace
}  // namespace vantrel::content
