// The pack store over two local directory stores (each behind a fault-injecting wrapper): staging,
// sealing and its failures, reads of staged and sealed members, concurrency.
#include "content/pack_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "core/text.h"

namespace vantrel::content {
namespace {

using testing::FaultStore;
using testing::Op;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

Bytes filled(std::size_t n, char c) {
  return Bytes(std::string(n, c));
}

class PackStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { make(PackStore::kDefaultTarget); }

  void make(std::uint64_t target) {
    data_local_ = LocalCasStore::open(dir_.path() / "data").value();
    index_local_ = LocalCasStore::open(dir_.path() / "index").value();
    data_ = std::make_shared<FaultStore>(data_local_);
    index_ = std::make_shared<FaultStore>(index_local_);
    pack_ = PackStore::with_target(data_, index_, target);
  }

  PackLoc locator(const Hash& key) {
    return PackLoc::decode(index_local_->get(key).value()).value();
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> data_local_, index_local_;
  std::shared_ptr<FaultStore> data_, index_;
  std::shared_ptr<PackStore> pack_;
};

TEST_F(PackStoreTest, FourMegabyteObjectsSealIntoOnePack) {
  std::vector<Hash> keys;
  for (char c : {'a', 'b', 'c', 'd'}) {
    keys.push_back(pack_->put(filled(1048576, c)).value());
    if (keys.size() < 4) {
      EXPECT_EQ(data_->calls(Op::ReplaceKeyed), 0u);
    }
  }
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(pack_->staged_bytes(), 0u);
  const std::vector<Hash> packs = data_local_->list().value();
  ASSERT_EQ(packs.size(), 1u);
  const Bytes pack = data_local_->get(packs[0]).value();
  ASSERT_EQ(pack.size(), 4194304u + 144 + 9);
  EXPECT_EQ(pack.view().substr(pack.size() - 13, 4), std::string("\x00\x00\x10\x00", 4));
  EXPECT_EQ(pack.view().substr(pack.size() - 9), std::string("\x90\0\0\0VNTP\x01", 9));
  for (std::size_t i = 0; i < 4; ++i) {
    const PackLoc loc = locator(keys[i]);
    EXPECT_EQ(loc.pack, packs[0]);
    EXPECT_EQ(loc.offset, i * 1048576);
    EXPECT_EQ(loc.len, 1048576u);
    EXPECT_EQ(loc.addressing, Addressing::Content);
    EXPECT_EQ(pack_->get(keys[i]).value(), filled(1048576, static_cast<char>('a' + i)));
  }
}

TEST_F(PackStoreTest, TargetZeroSealsEveryNonEmptyPut) {
  make(0);
  EXPECT_EQ(pack_->target(), 1u);
  const Hash empty = pack_->put(Bytes()).value();
  EXPECT_EQ(pack_->staged_count(), 1u);  // staged bytes stay 0: waits for the next seal
  const Hash a = pack_->put(bytes("a")).value();
  const Hash b = pack_->put(bytes("b")).value();
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(data_local_->list().value().size(), 2u);
  EXPECT_EQ(locator(empty).pack, locator(a).pack);
  EXPECT_EQ(locator(empty).len, 0u);
  EXPECT_NE(locator(a).pack, locator(b).pack);
  EXPECT_TRUE(pack_->get(empty).value().empty());
  EXPECT_EQ(pack_->get(b).value(), bytes("b"));
}

TEST_F(PackStoreTest, FlushWithNothingStagedWritesNothing) {
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(data_->total_calls(), 0u);
  EXPECT_EQ(index_->total_calls(), 0u);
}

TEST_F(PackStoreTest, DedupeBeforeAndAfterTheSeal) {
  const Bytes a = bytes("same bytes");
  const Hash h = pack_->put(a).value();
  ASSERT_TRUE(pack_->put(a).ok());
  EXPECT_EQ(pack_->staged_count(), 1u);
  EXPECT_EQ(pack_->staged_bytes(), a.size());
  ASSERT_TRUE(pack_->flush().ok());
  ASSERT_EQ(data_local_->list().value().size(), 1u);

  index_->reset_counts();
  ASSERT_TRUE(pack_->put(a).ok());
  EXPECT_EQ(index_->calls(Op::Touch), 1u);
  EXPECT_EQ(pack_->staged_count(), 0u);
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(data_local_->list().value().size(), 1u);
  EXPECT_EQ(pack_->get(h).value(), a);
}

TEST_F(PackStoreTest, KeyedPutsKeepTheFirstAndReplaceWins) {
  const Hash k = Hash::of(std::string_view("some key"));
  const Bytes a = bytes("value A");
  const Bytes b = bytes("value B");
  ASSERT_TRUE(pack_->put_keyed(k, a).ok());
  ASSERT_TRUE(pack_->put_keyed(k, b).ok());
  EXPECT_EQ(pack_->get(k).value(), a);
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->get(k).value(), a);
  EXPECT_EQ(locator(k).addressing, Addressing::Keyed);
  const Hash first_pack = locator(k).pack;

  ASSERT_TRUE(pack_->replace_keyed(k, b).ok());
  EXPECT_EQ(pack_->get(k).value(), b);  // staged and indexed: staging wins
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->get(k).value(), b);
  EXPECT_NE(locator(k).pack, first_pack);

  // A keyed put whose key is the content's digest is content-addressed.
  const Bytes c = bytes("content addressed");
  ASSERT_TRUE(pack_->put_keyed(Hash::of(c.span()), c).ok());
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(locator(Hash::of(c.span())).addressing, Addressing::Content);
}

TEST_F(PackStoreTest, RangesOfStagedAndSealedMembersAgree) {
  // Surrounded by other members, so a sealed range that strays would show.
  ASSERT_TRUE(pack_->put(bytes("before")).ok());
  const Hash h = pack_->put(bytes("0123456789")).value();
  ASSERT_TRUE(pack_->put(bytes("after")).ok());
  struct Case {
    std::uint64_t offset, length;
    std::string_view want;
  };
  const Case cases[] = {{8, 5, "89"}, {12, 5, ""},      {2, kMax, "23456789"},
                        {0, 0, ""},   {kMax, kMax, ""}, {3, 4, "3456"}};
  for (bool sealed : {false, true}) {
    if (sealed) {
      ASSERT_TRUE(pack_->flush().ok());
    }
    data_->reset_counts();
    for (const Case& c : cases) {
      EXPECT_EQ(pack_->get_range(h, c.offset, c.length).value().view(), c.want)
          << (sealed ? "sealed " : "staged ") << c.offset << "+" << c.length;
      // The same bytes straight into the caller's storage.
      std::string into(std::min<std::uint64_t>(c.length, 32), '?');
      const std::size_t n =
          pack_
              ->get_range_into(h, c.offset,
                               std::span(reinterpret_cast<std::uint8_t*>(into.data()), into.size()))
              .value();
      EXPECT_EQ(into.substr(0, n), c.want.substr(0, into.size()));
    }
    std::string whole(10, '?'), wrong(9, '?');
    auto span_of = [](std::string& s) {
      return std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
    };
    EXPECT_EQ(pack_->get_into(h, span_of(whole)).value(), 10u);
    EXPECT_EQ(whole, "0123456789");
    EXPECT_EQ(pack_->get_into(h, span_of(wrong)).value(), 10u) << "the size, nothing copied";
    // A sealed member is read by its range of the pack, never by fetching the pack.
    EXPECT_EQ(data_->calls(Op::Get), 0u);
  }
}

TEST_F(PackStoreTest, DeleteStagedAndSealed) {
  const Bytes a = bytes("staged then deleted");
  const Hash ha = pack_->put(a).value();
  EXPECT_EQ(pack_->delete_(ha).value(), a.size());
  EXPECT_TRUE(pack_->list().value().empty());
  EXPECT_EQ(pack_->staged_bytes(), 0u);

  const Hash hb = pack_->put(bytes("sealed then deleted")).value();
  ASSERT_TRUE(pack_->flush().ok());
  const std::vector<Hash> packs = data_local_->list().value();
  const Bytes before = data_local_->get(packs.at(0)).value();
  EXPECT_EQ(pack_->delete_(hb).value(), 0u);
  Result<Bytes> r = pack_->get(hb);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content missing for hash " + hb.to_hex());
  EXPECT_EQ(data_local_->get(packs[0]).value(), before);
}

TEST_F(PackStoreTest, AgesOfStagedAndSealedObjects) {
  const Hash h = pack_->put(bytes("young")).value();
  EXPECT_EQ(pack_->age_of(h).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(pack_->delete_if_older_than(h, 60).value(), std::nullopt);
  EXPECT_TRUE(pack_->has(h).value());
  EXPECT_EQ(index_->calls(Op::AgeOf), 0u);

  ASSERT_TRUE(pack_->flush().ok());
  const std::vector<AgedHash> aged = pack_->list_with_age().value();
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].first, h);
  ASSERT_TRUE(pack_->age_of(h).value().has_value());
  EXPECT_EQ(index_->calls(Op::AgeOf), 1u);
}

TEST_F(PackStoreTest, FailedSealsLeaveEverythingStaged) {
  const Hash a = pack_->put(bytes("first")).value();
  const Hash b = pack_->put(bytes("second")).value();

  data_->fail_nth(Op::ReplaceKeyed, 1, VantrelError::Content("injected pack write"));
  Result<void> r = pack_->flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content store error: injected pack write");
  EXPECT_EQ(index_->calls(Op::ReplaceKeyed), 0u);
  EXPECT_EQ(pack_->staged_count(), 2u);
  EXPECT_EQ(pack_->get(a).value(), bytes("first"));

  // The second locator write fails: the first locator stays, both stay staged.
  index_->fail_nth(Op::ReplaceKeyed, 2, VantrelError::Content("injected locator write"));
  ASSERT_FALSE(pack_->flush().ok());
  EXPECT_EQ(pack_->staged_count(), 2u);
  EXPECT_EQ(index_local_->list().value().size(), 1u);

  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->staged_count(), 0u);
  // The same members in the same order make the same pack, under the same key.
  EXPECT_EQ(data_local_->list().value().size(), 1u);
  EXPECT_EQ(locator(a).pack, locator(b).pack);
  EXPECT_EQ(pack_->get(b).value(), bytes("second"));
}

TEST_F(PackStoreTest, ReplaceDuringASealKeepsTheNewestBytes) {
  const Hash k = Hash::of(std::string_view("replaced mid-seal"));
  ASSERT_TRUE(pack_->put_keyed(k, bytes("old")).ok());
  std::atomic<bool> done{false};
  // Runs on the sealing thread after the snapshot, before the pack is written.
  data_->set_hook([&](Op op, const Hash*) {
    if (op == Op::ReplaceKeyed && !done.exchange(true)) {
      EXPECT_TRUE(pack_->replace_keyed(k, bytes("new")).ok());
    }
  });
  ASSERT_TRUE(pack_->flush().ok());
  data_->set_hook(nullptr);
  EXPECT_EQ(pack_->staged_count(), 1u);
  EXPECT_EQ(pack_->staged_bytes(), 3u);
  EXPECT_EQ(pack_->get(k).value(), bytes("new"));
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(pack_->get(k).value(), bytes("new"));
}

TEST_F(PackStoreTest, ConcurrentPutsAndSeals) {
  // In-memory inner stores: the point is the staging and seal locks, not the disk.
  data_ = std::make_shared<FaultStore>(ObjectContentStore::in_memory());
  index_ = std::make_shared<FaultStore>(ObjectContentStore::in_memory());
  pack_ = PackStore::with_target(data_, index_, 4096);
  constexpr int kThreads = 8;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every object is put by two threads, and every thread reads back what it put.
        const Bytes b = Bytes(fmt("object {} {}", (t / 2), i) + std::string(100, 'x'));
        Result<Hash> h = pack_->put(b);
        if (!h.ok() || !(pack_->get(*h).value_or(Bytes()) == b)) ++failures;
        if (i % 50 == 0 && !pack_->flush().ok()) ++failures;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(pack_->staged_bytes(), 0u);
  const std::vector<Hash> listed = pack_->list().value();
  EXPECT_EQ(listed.size(), std::size_t{kThreads / 2 * kPerThread});
  for (int g = 0; g < kThreads / 2; ++g) {
    for (int i = 0; i < kPerThread; ++i) {
      const Bytes b = Bytes(fmt("object {} {}", g, i) + std::string(100, 'x'));
      EXPECT_EQ(pack_->get(Hash::of(b.span())).value(), b);
    }
  }
}

TEST_F(PackStoreTest, MembersPastTheU32LimitAreRefusedAtStage) {
  // A view claiming 4 GiB + 1 bytes; the refusal comes before anything reads it.
  auto owner = std::make_shared<std::uint8_t>(0);
  const Bytes huge = Bytes::from_owner(owner, owner.get(), std::size_t{1} << 32 | 1);
  const Hash k = Hash::of(std::string_view("huge"));
  const std::string want =
      "too large: pack chunk is 4294967297 bytes, past the u32 the pack index can address "
      "(4294967295 max); lower the pack target or store this object unpacked";
  auto refused = [&](const auto& r) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), want);
  };
  refused(pack_->put(huge));
  refused(pack_->put_keyed(k, huge));
  refused(pack_->replace_keyed(k, huge));
  refused(pack_->stage(k, huge, StageMode::StagedOnly, Addressing::Keyed));
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(index_->total_calls(), 0u);
}

TEST_F(PackStoreTest, MalformedLocatorFailsReadsOnly) {
  const Hash k = Hash::of(std::string_view("bad locator"));
  ASSERT_TRUE(index_local_->replace_keyed(k, bytes("VNTI\x02 not a locator")).ok());
  Result<Bytes> r = pack_->get(k);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content store error: malformed pack index entry object");
  EXPECT_FALSE(pack_->get_range(k, 0, 1).ok());
  EXPECT_TRUE(pack_->has(k).value());
  EXPECT_EQ(pack_->list().value(), std::vector<Hash>{k});
  EXPECT_TRUE(pack_->touch(k).ok());
  EXPECT_TRUE(pack_->delete_(k).ok());
}

TEST_F(PackStoreTest, ForwardsSlotsSidecarsAndPingToTheDataStore) {
  ASSERT_TRUE(pack_->put_meta("format", bytes("v")).ok());
  EXPECT_EQ(data_local_->get_meta("format").value(), bytes("v"));
  EXPECT_EQ(pack_->put_sidecar_if_absent("keysalt", bytes("s")).value(), bytes("s"));
  EXPECT_EQ(data_local_->get_sidecar("keysalt").value(), bytes("s"));
  ASSERT_TRUE(pack_->ping().ok());
  EXPECT_EQ(index_->total_calls(), 0u);
}

}  // namespace
}  // namespace vantrel::content
