// A repack in one handle beside calls of other handles (other processes in production) over one
// object store whose deletions are not conditional: a call that names a member of a pack the repack
// is deleting is told it is stored only if the member can still be read afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "core/clock.h"
#include "platform/objstore/memory_client.h"
#include "sqlite/test_util.h"
#include "testing/forwarding_client.h"

namespace vantrel::content {
namespace {

using sqlite::testing::must;

// Forwards everything; runs a hook before the deletion of a key it names, as a network that holds
// that DELETE on its way would.
class HookedDeletes final : public engine_testing::ForwardingClient {
 public:
  explicit HookedDeletes(std::shared_ptr<objstore::ObjectClient> inner)
      : ForwardingClient(std::move(inner)) {}
  std::function<void(std::string_view key)> before_delete;
  std::function<void(std::string_view key)> before_range;
  std::function<void(std::string_view key)> before_head;

  objstore::Result<objstore::ObjectMeta> head(std::string_view key) override {
    if (before_head) before_head(key);
    return inner()->head(key);
  }

  objstore::Result<std::string> get_range(std::string_view key, uint64_t start,
                                          uint64_t end) override {
    if (before_range) before_range(key);
    return inner()->get_range(key, start, end);
  }
  objstore::Status delete_(std::string_view key) override {
    if (before_delete) before_delete(key);
    return inner()->delete_(key);
  }
};

struct Storage {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(util::now_secs());
  std::shared_ptr<objstore::MemoryClient> memory = std::make_shared<objstore::MemoryClient>(
      [c = clock] { return objstore::SystemTime(std::chrono::seconds(c->now_secs())); });

  // A handle of its own over the shared storage, as another process opens it.
  std::shared_ptr<PackStore> open(std::shared_ptr<objstore::ObjectClient> data_client = nullptr) {
    if (!data_client) data_client = memory;
    return PackStore::with_target(
        std::make_shared<ObjectContentStore>(std::move(data_client), "data", clock),
        std::make_shared<ObjectContentStore>(memory, "index", clock), 1 << 20);
  }
};

// The repack judged a dead pack old and sent its DELETE; before it lands, another process seals the
// same member again (the same pack under the same key) and is killed before it settles, and a third
// finds the member's locator there and writes the same bytes: a dedup hit that seals nothing. The
// third settles and is told its bytes are stored: they must still read after the DELETE lands.
void dedup_hit_beside_repack(bool named_before) {
  Storage storage;
  // The writer: a handle that may have named the member once before, while its pack was live.
  const std::shared_ptr<PackStore> writer = storage.open();
  auto hooked = std::make_shared<HookedDeletes>(storage.memory);
  const std::shared_ptr<PackStore> repacker = storage.open(hooked);
  const Bytes bytes = Bytes::copy_of(std::string_view("a chunk three processes write"));

  // A pack whose one member was deleted: dead, and old enough to go.
  {
    const std::shared_ptr<PackStore> first = storage.open();
    const Hash key = must(first->put(bytes));
    must(first->seal(true));
    if (named_before) {
      must(writer->put(bytes));
      ASSERT_TRUE(must(writer->reuse(key)));
      const Hash one[] = {key};
      ASSERT_TRUE(must(writer->settle(one)).empty());
    }
    must(first->delete_(key));
    ASSERT_FALSE(must(first->has(key)));
  }
  storage.clock->advance(PackStore::kRepackGraceSecs + 5);

  const Hash key = Hash::of(bytes.span());
  bool held = false;
  std::thread calls;
  std::promise<void> named;
  hooked->before_delete = [&](std::string_view path) {
    if (held || path.find("data/") != 0) return;
    held = true;
    calls = std::thread([&] {
      // Killed after its seal: never settles, never seals again.
      const std::shared_ptr<PackStore> sealer = storage.open();
      must(sealer->put(bytes));
      must(sealer->seal(true));
      // The dedup hit: reuses the member, then settles before its metadata commit, while the
      // DELETE is still on its way; what settle reports gone it stores again.
      must(writer->put(bytes));
      const bool reused = must(writer->reuse(key));
      named.set_value();
      const Hash one[] = {key};
      if (!reused || !must(writer->settle(one)).empty()) {
        must(writer->put(bytes));
        must(writer->seal(true));
      }
    });
    named.get_future().wait();
  };
  must(repacker->repack());
  ASSERT_TRUE(held) << "the repack deleted no pack";
  calls.join();

  const std::shared_ptr<PackStore> reader = storage.open();
  Result<Bytes> got = reader->get(key);
  ASSERT_TRUE(got.ok()) << "acknowledged bytes lost: " << got.error().message();
  EXPECT_EQ(*got, bytes);
}

TEST(RepackBesideCalls, DedupHitOnAPackSealedAgainDuringItsDeletionStaysReadable) {
  dedup_hit_beside_repack(false);
}

// The same writer handle had named the member (and settled its pack) while the pack was live.
TEST(RepackBesideCalls, DedupHitByAHandleThatNamedThePackBeforeStaysReadable) {
  dedup_hit_beside_repack(true);
}

// Seals `live` beside a member then deleted: a partly dead pack, old enough for a repack to move
// `live` out of it. The live member's key.
Hash partly_dead_pack(Storage& storage, PackStore& repacker, const Bytes& live) {
  const Bytes dead = Bytes::copy_of(std::string_view("the member that was deleted"));
  const Hash key = must(repacker.put(live));
  const Hash gone = must(repacker.put(dead));
  must(repacker.seal(true));
  must(repacker.delete_(gone));
  storage.clock->advance(PackStore::kRepackGraceSecs + 5);
  return key;
}

// A read of a live member of a partly dead pack: the reader found its locator naming the old pack,
// then the repack wrote the member into a new pack, moved its locator and deleted the old one
// before the reader's range request. The member was never gone: the read serves it.
TEST(RepackBesideCalls, ReadOfAMemberMovedByTheRepackServesIt) {
  Storage storage;
  const std::shared_ptr<PackStore> repacker = storage.open();
  const Bytes live = Bytes::copy_of(std::string_view("the member that stays live"));
  const Hash key = partly_dead_pack(storage, *repacker, live);

  auto hooked = std::make_shared<HookedDeletes>(storage.memory);
  const std::shared_ptr<PackStore> reader = storage.open(hooked);
  bool repacked = false;
  hooked->before_range = [&](std::string_view) {
    if (repacked) return;
    repacked = true;
    EXPECT_GT(must(repacker->repack()), 0u);
  };
  Result<Bytes> got = reader->get(key);
  ASSERT_TRUE(repacked);
  ASSERT_TRUE(got.ok()) << "a live member read as missing during a repack: "
                        << got.error().message();
  EXPECT_EQ(*got, live);
}

// The same move met by a call that only asks whether the member is held (a dedup hit, a commit
// taking back what it names): the member was never gone, and the answer says so.
TEST(RepackBesideCalls, ReuseOfAMemberMovedByTheRepackFindsItHeld) {
  Storage storage;
  const std::shared_ptr<PackStore> repacker = storage.open();
  const Bytes live = Bytes::copy_of(std::string_view("the member that stays live"));
  const Hash key = partly_dead_pack(storage, *repacker, live);

  auto hooked = std::make_shared<HookedDeletes>(storage.memory);
  const std::shared_ptr<PackStore> asker = storage.open(hooked);
  bool repacked = false;
  auto repack_once = [&](std::string_view key_asked) {
    if (repacked || key_asked.find("data/") != 0) return;
    repacked = true;
    EXPECT_GT(must(repacker->repack()), 0u);
  };
  hooked->before_head = repack_once;
  hooked->before_range = repack_once;
  Result<bool> held = asker->reuse(key);
  ASSERT_TRUE(repacked);
  ASSERT_TRUE(held.ok()) << held.error().message();
  EXPECT_TRUE(*held) << "a live member answered as gone during a repack";
  const Hash one[] = {key};
  EXPECT_TRUE(must(asker->settle(one)).empty());
  EXPECT_EQ(must(asker->get(key)), live);
}

}  // namespace
}  // namespace vantrel::content
