// The pack store over two local directory stores (each behind a fault-injecting wrapper): staging,
// sealing and its failures, reads of staged and sealed members, concurrency.
#include "content/pack_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "core/text.h"
#include "platform/runtime/test_util.h"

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

// Presence of sealed members is checked per pack: a pack this handle sealed lately answers for
// all its members without asking the data store, and a handle that has not seen a pack asks it
// once for its size, whatever the number of members it checks, at staging and before a commit.
TEST_F(PackStoreTest, PresenceIsCheckedOncePerPack) {
  std::vector<Bytes> members;
  std::vector<Hash> keys;
  for (int i = 0; i < 8; ++i) {
    members.push_back(bytes(fmt("member {}", i)));
    keys.push_back(pack_->put(members.back()).value());
  }
  ASSERT_TRUE(pack_->flush().ok());
  ASSERT_EQ(data_local_->list().value().size(), 1u);

  data_->reset_counts();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(pack_->put(members[i]).ok());
    EXPECT_TRUE(pack_->reuse(keys[i]).value());
  }
  EXPECT_EQ(data_->total_calls(), 0u);

  auto other = PackStore::with_target(data_, index_, PackStore::kDefaultTarget);
  data_->reset_counts();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_TRUE(other->put(members[i]).ok());
    EXPECT_TRUE(other->reuse(keys[i]).value());
  }
  EXPECT_EQ(other->staged_count(), 0u);
  EXPECT_EQ(data_->calls(Op::SizeOf), 1u);
  EXPECT_EQ(data_->total_calls(), 1u);

  // A member whose locator points past the pack's end is not served, known pack or not.
  PackLoc loc = locator(keys[0]);
  const std::uint64_t size = data_local_->size_of(loc.pack).value().value();
  loc.offset = static_cast<std::uint32_t>(size);
  ASSERT_TRUE(index_local_->replace_keyed(keys[0], loc.encode()).ok());
  EXPECT_FALSE(other->reuse(keys[0]).value());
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

  // A deleted staged object no longer counts towards the target: no seal until 4 MiB are staged.
  const Hash big = pack_->put(filled(3 << 20, 'x')).value();
  ASSERT_TRUE(pack_->delete_(big).ok());
  ASSERT_TRUE(pack_->put(filled(2 << 20, 'y')).ok());
  EXPECT_EQ(pack_->staged_count(), 1u);
  EXPECT_EQ(data_local_->list().value().size(), 1u);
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

// Puts landing while a seal writes do not count its bytes: they stage and return instead of
// queueing seals of their own, which would cut a stream of puts into tiny packs.
TEST_F(PackStoreTest, PutsDuringASealDoNotQueueSeals) {
  make(64 * 1024);
  auto object = [](int i) { return Bytes(fmt("object {} ", i) + std::string(4090, 'o')); };
  std::mutex mu;
  std::condition_variable cv;
  bool others_done = false;
  bool others_done_during_seal = false;
  data_->set_hook([&](Op op, const Hash*) {
    if (op != Op::ReplaceKeyed) return;
    std::unique_lock lk(mu);
    others_done_during_seal =
        cv.wait_for(lk, std::chrono::seconds(60), [&] { return others_done; });
  });
  std::thread sealer([&] {
    for (int i = 0; i < 16; ++i)  // the 16th crosses the target and seals
      ASSERT_TRUE(pack_->put(object(i)).ok());
  });
  while (pack_->staged_count() < 16)
    std::this_thread::yield();
  for (int i = 16; i < 24; ++i)
    ASSERT_TRUE(pack_->put(object(i)).ok());
  {
    std::lock_guard lk(mu);
    others_done = true;
  }
  cv.notify_all();
  sealer.join();
  data_->set_hook(nullptr);
  EXPECT_TRUE(others_done_during_seal);
  EXPECT_EQ(data_local_->list().value().size(), 1u);
  EXPECT_EQ(pack_->staged_count(), 8u);
}

TEST_F(PackStoreTest, ForwardsSlotsSidecarsAndPingToTheDataStore) {
  ASSERT_TRUE(pack_->put_meta("format", bytes("v")).ok());
  EXPECT_EQ(data_local_->get_meta("format").value(), bytes("v"));
  EXPECT_EQ(pack_->put_sidecar_if_absent("keysalt", bytes("s")).value(), bytes("s"));
  EXPECT_EQ(data_local_->get_sidecar("keysalt").value(), bytes("s"));
  ASSERT_TRUE(pack_->ping().ok());
  EXPECT_EQ(index_->total_calls(), 0u);
}

// The stack the workspace openers build: both inner stores hold their writes until a flush.
class PackStoreOnHeldStoresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_local_ = LocalCasStore::open(dir_.path() / "data", Durability::AtFlush).value();
    index_local_ = LocalCasStore::open(dir_.path() / "index", Durability::AtFlush).value();
    data_ = std::make_shared<FaultStore>(data_local_);
    index_ = std::make_shared<FaultStore>(index_local_);
    pack_ = PackStore::with_target(data_, index_, 64 * 1024);
  }

  // Whether the object is under its final name (a crash keeps it once its directory is synced;
  // a pending temporary it never keeps).
  static bool named(const std::shared_ptr<LocalCasStore>& store, const Hash& h) {
    return LocalCasStore::exists(store->path_for(h));
  }
  bool all_named(const std::shared_ptr<LocalCasStore>& store, const std::vector<Hash>& keys) {
    return std::all_of(keys.begin(), keys.end(), [&](const Hash& h) { return named(store, h); });
  }
  bool none_named(const std::shared_ptr<LocalCasStore>& store, const std::vector<Hash>& keys) {
    return std::none_of(keys.begin(), keys.end(), [&](const Hash& h) { return named(store, h); });
  }

  // Drops every handle (a store's drop unlinks the temporaries it still holds) and opens the two
  // directories again, as a restarted process would.
  std::shared_ptr<PackStore> close_and_reopen() {
    pack_.reset();
    data_.reset();
    index_.reset();
    data_local_.reset();
    index_local_.reset();
    return PackStore::new_(LocalCasStore::open(dir_.path() / "data").value(),
                           LocalCasStore::open(dir_.path() / "index").value());
  }

  // 40 distinct chunks of 4 KiB: the 64 KiB target seals twice while they are put.
  std::vector<Hash> put_chunks() {
    std::vector<Hash> keys;
    for (int i = 0; i < 40; ++i)
      keys.push_back(pack_->put(Bytes(fmt("chunk {} ", i) + std::string(4090, 'c'))).value());
    return keys;
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> data_local_, index_local_;
  std::shared_ptr<FaultStore> data_, index_;
  std::shared_ptr<PackStore> pack_;
};

// Seals that the target triggers write without syncing; the flush puts every pack under its name
// before any locator, and the locator of what was staged after a barrier (a manifest) only once
// the chunks' locators have theirs. Reopened over the same directories, every object is there.
TEST_F(PackStoreOnHeldStoresTest, PacksThenLocatorsThenWhatFollowsABarrier) {
  const std::vector<Hash> chunks = put_chunks();
  EXPECT_LT(pack_->staged_count(), chunks.size());  // sealed, yet nothing under a name
  EXPECT_FALSE(data_local_->list().value().empty());
  EXPECT_TRUE(none_named(data_local_, data_local_->list().value()));
  EXPECT_TRUE(none_named(index_local_, chunks));

  const Bytes manifest_bytes = bytes("a manifest naming the chunks");
  const Hash manifest = Hash::of(manifest_bytes.span());
  std::atomic<int> index_flushes{0}, packs_named_first{0}, chunks_named_first{0};
  index_->set_hook([&](Op op, const Hash* h) {
    if (op == Op::Flush) {
      ++index_flushes;
      if (all_named(data_local_, data_local_->list().value())) ++packs_named_first;
    }
    if (op == Op::ReplaceKeyed && h != nullptr && *h == manifest && all_named(index_local_, chunks))
      ++chunks_named_first;
  });
  ASSERT_TRUE(pack_->barrier().ok());
  ASSERT_EQ(pack_->put(manifest_bytes).value(), manifest);
  ASSERT_TRUE(pack_->flush().ok());
  index_->set_hook(nullptr);
  EXPECT_EQ(index_flushes.load(), 2);  // before the manifest's locator, and at the end
  EXPECT_EQ(packs_named_first.load(), 2);
  EXPECT_EQ(chunks_named_first.load(), 1);
  EXPECT_TRUE(all_named(index_local_, chunks));
  EXPECT_TRUE(named(index_local_, manifest));

  auto reopened = close_and_reopen();
  for (const Hash& h : chunks) {
    const Bytes got = reopened->get(h).value();
    EXPECT_EQ(Hash::of(got.span()), h);
  }
  EXPECT_EQ(reopened->get(manifest).value(), manifest_bytes);
}

// A failed sync stops the road where it is: packs that did not reach the disk get no locator
// under a name, and chunks whose locators did not get a manifest locator at all. The next flush
// finishes the work.
TEST_F(PackStoreOnHeldStoresTest, FailedSyncsKeepTheOrder) {
  const std::vector<Hash> chunks = put_chunks();
  ASSERT_TRUE(pack_->barrier().ok());
  const Hash manifest = pack_->put(bytes("a manifest naming the chunks")).value();

  data_->fail_nth(Op::Flush, 1, VantrelError::Content("injected pack sync"));
  ASSERT_FALSE(pack_->flush().ok());
  EXPECT_TRUE(none_named(index_local_, chunks));
  EXPECT_FALSE(index_local_->has(manifest).value());

  index_->fail_nth(Op::Flush, 1, VantrelError::Content("injected locator sync"));
  ASSERT_FALSE(pack_->flush().ok());
  EXPECT_TRUE(all_named(data_local_, data_local_->list().value()));
  EXPECT_TRUE(none_named(index_local_, chunks));
  EXPECT_FALSE(index_local_->has(manifest).value());
  EXPECT_EQ(pack_->get(manifest).value(), bytes("a manifest naming the chunks"));  // still staged

  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_TRUE(all_named(index_local_, chunks));
  EXPECT_TRUE(named(index_local_, manifest));
  EXPECT_EQ(pack_->staged_count(), 0u);
}

using rt::testing::Gate;
// Waits at a gate give up after this long, so a road that never reaches the opening fails its
// test instead of hanging it; far longer than a loaded machine takes to reach it.
constexpr std::chrono::seconds kGateLimit{60};

// Polls until pred holds (at most 30 s).
template <class Pred>
bool eventually(Pred pred) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The held stack with seals in the background, as the openers build it.
class PackStoreBackgroundTest : public PackStoreOnHeldStoresTest {
 protected:
  void use_background_seals(std::size_t seals) {
    pack_ = PackStore::with_target(data_, index_, 64 * 1024, seals);
  }
  static Bytes chunk(int i) { return Bytes(fmt("chunk {} ", i) + std::string(4090, 'c')); }
  // Puts chunks [from, to): every 16th crosses the 64 KiB target.
  std::vector<Hash> put_range(int from, int to) {
    std::vector<Hash> keys;
    for (int i = from; i < to; ++i)
      keys.push_back(pack_->put(chunk(i)).value());
    return keys;
  }
};

// The put that crosses the target returns while its seal writes. A second seal, holding a manifest
// staged after a barrier, writes its pack meanwhile but no locator until the first seal has
// written its own; every member stays readable, and a flush returns only once both seals ended.
// The order on disk is the one of seals run inside puts: packs, then chunks' locators, then the
// manifest's.
TEST_F(PackStoreBackgroundTest, SealsRunBehindThePutsInTheirOrder) {
  use_background_seals(2);
  Gate first_pack;
  std::atomic<int> pack_writes{0};
  std::atomic<bool> opened_in_time{true};
  data_->set_hook([&](Op op, const Hash*) {
    if (op == Op::ReplaceKeyed && pack_writes.fetch_add(1) == 0 &&
        !first_pack.wait_up_to(kGateLimit))
      opened_in_time = false;
  });
  const std::vector<Hash> chunks = put_range(0, 16);  // the first seal starts, and waits
  ASSERT_TRUE(eventually([&] { return pack_writes.load() == 1; }));
  ASSERT_TRUE(pack_->barrier().ok());
  const Bytes manifest_bytes = bytes("a manifest naming the chunks");
  const Hash manifest = pack_->put(manifest_bytes).value();
  const std::vector<Hash> later = put_range(16, 32);  // the second seal, with the manifest
  ASSERT_TRUE(eventually([&] { return pack_writes.load() == 2; }));

  std::atomic<int> chunks_named_first{0}, manifest_locators{0}, index_flushes{0},
      packs_named_first{0};
  index_->set_hook([&](Op op, const Hash* h) {
    if (op == Op::Flush) {
      ++index_flushes;
      if (all_named(data_local_, data_local_->list().value())) ++packs_named_first;
    }
    if (op == Op::ReplaceKeyed && h != nullptr && *h == manifest) {
      ++manifest_locators;
      if (all_named(index_local_, chunks)) ++chunks_named_first;
    }
  });
  EXPECT_EQ(pack_->staged_count(), 33u);
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(pack_->has(chunks[i]).value());
    EXPECT_EQ(pack_->get(later[i]).value(), chunk(16 + i));
  }
  EXPECT_EQ(pack_->get(manifest).value(), manifest_bytes);
  EXPECT_EQ(index_->calls(Op::ReplaceKeyed), 0u);

  std::atomic<bool> flushed{false};
  Result<void> flush_result = ok();
  std::thread flusher([&] {
    flush_result = pack_->flush();
    flushed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(flushed.load());
  first_pack.open();
  flusher.join();
  data_->set_hook(nullptr);
  index_->set_hook(nullptr);
  ASSERT_TRUE(flush_result.ok());
  EXPECT_TRUE(opened_in_time.load());
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(manifest_locators.load(), 1);
  EXPECT_EQ(chunks_named_first.load(), 1);
  EXPECT_EQ(packs_named_first.load(), index_flushes.load());
  EXPECT_TRUE(all_named(index_local_, chunks));
  EXPECT_TRUE(all_named(index_local_, later));
  EXPECT_TRUE(named(index_local_, manifest));

  pack_.reset();
  auto reopened = PackStore::new_(LocalCasStore::open(dir_.path() / "data").value(),
                                  LocalCasStore::open(dir_.path() / "index").value());
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(reopened->get(chunks[i]).value(), chunk(i));
    EXPECT_EQ(reopened->get(later[i]).value(), chunk(16 + i));
  }
  EXPECT_EQ(reopened->get(manifest).value(), manifest_bytes);
}

// With as many seals running as allowed, the put that would start one more waits for one to end,
// so staging stays bounded behind a slow store.
TEST_F(PackStoreBackgroundTest, APutWaitsWhileTheSealsAreBusy) {
  use_background_seals(1);
  Gate first_pack;
  std::atomic<int> pack_writes{0};
  data_->set_hook([&](Op op, const Hash*) {
    if (op == Op::ReplaceKeyed && pack_writes.fetch_add(1) == 0) first_pack.wait_up_to(kGateLimit);
  });
  std::atomic<bool> done{false};
  std::thread putter([&] {
    put_range(0, 40);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return pack_->staged_count() == 32; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_EQ(pack_->staged_count(), 32u);
  first_pack.open();
  putter.join();
  data_->set_hook(nullptr);
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_EQ(pack_->staged_count(), 0u);
  for (int i = 0; i < 40; ++i)
    EXPECT_EQ(pack_->get(Hash::of(chunk(i).span())).value(), chunk(i));
}

// A background seal that fails gives its members back, and so does a later seal already running
// (its manifest locator would otherwise precede the chunks' locators). The puts succeeded; the
// next flush seals everything in order and reports the failure; the one after has nothing to say.
TEST_F(PackStoreBackgroundTest, AFailedBackgroundSealIsReportedByTheFlush) {
  use_background_seals(2);
  Gate second_pack;
  std::atomic<int> pack_writes{0};
  data_->set_hook([&](Op op, const Hash*) {
    if (op != Op::ReplaceKeyed) return;
    // The first pack write fails only once the second seal has written its pack.
    if (pack_writes.fetch_add(1) == 0) {
      second_pack.wait_up_to(kGateLimit);
    } else {
      second_pack.open();
    }
  });
  data_->fail_nth(Op::ReplaceKeyed, 1, VantrelError::Content("injected pack write"));
  const std::vector<Hash> chunks = put_range(0, 16);
  ASSERT_TRUE(eventually([&] { return pack_writes.load() == 1; }));
  ASSERT_TRUE(pack_->barrier().ok());
  const Hash manifest = pack_->put(bytes("a manifest naming the chunks")).value();
  const std::vector<Hash> later = put_range(16, 32);

  std::atomic<int> manifest_locators{0}, chunks_named_first{0};
  index_->set_hook([&](Op op, const Hash* h) {
    if (op == Op::ReplaceKeyed && h != nullptr && *h == manifest) {
      ++manifest_locators;
      if (all_named(index_local_, chunks)) ++chunks_named_first;
    }
  });
  Result<void> r = pack_->flush();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content store error: injected pack write");
  data_->set_hook(nullptr);
  index_->set_hook(nullptr);
  EXPECT_EQ(manifest_locators.load(), 1);
  EXPECT_EQ(chunks_named_first.load(), 1);
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_TRUE(all_named(index_local_, chunks));
  EXPECT_TRUE(all_named(index_local_, later));
  EXPECT_TRUE(named(index_local_, manifest));
  ASSERT_TRUE(pack_->flush().ok());
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(pack_->get(chunks[i]).value(), chunk(i));
}

// A flush makes durable every put accepted before it, even when a put that lands once the flush
// has its turn reaches the target and starts a background seal: that seal takes only what the
// flush left staged, so nothing accepted earlier waits for a seal no one syncs.
TEST_F(PackStoreBackgroundTest, AFlushCoversEveryEarlierPutWhateverLandsDuringIt) {
  use_background_seals(1);
  const std::vector<Hash> accepted = put_range(0, 10);  // 40 KiB: below the target
  std::vector<Hash> during;
  std::atomic<bool> paused{false};
  pack_->set_turn_pause_for_testing([&] {
    if (!paused.exchange(true)) during = put_range(10, 16);  // would reach the target with them
  });
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_TRUE(paused.load());
  EXPECT_TRUE(all_named(index_local_, accepted));
  EXPECT_TRUE(all_named(data_local_, data_local_->list().value()));

  // What landed during the flush is the next flush's; after both, a reopened store has it all.
  ASSERT_TRUE(pack_->flush().ok());
  EXPECT_TRUE(all_named(index_local_, during));
  auto reopened = close_and_reopen();
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(reopened->get(Hash::of(chunk(i).span())).value(), chunk(i)) << "chunk " << i;
}

}  // namespace
}  // namespace vantrel::content
