// Repacking over two local directory stores: dead, partly live and fully live packs, ownership of
// a shared data store, the grace period, version-1 locators and the integrity check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "content/local_cas_store.h"
#include "content/pack_store.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "core/log.h"

namespace vantrel::content {
namespace {

using testing::FaultStore;
using testing::Op;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

class RepackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_local_ = LocalCasStore::open(dir_.path() / "data").value();
    index_local_ = LocalCasStore::open(dir_.path() / "index").value();
    data_ = std::make_shared<FaultStore>(data_local_);
    pack_ = PackStore::new_(data_, index_local_);
  }

  // Puts the members and seals them into one pack; returns their keys.
  std::vector<Hash> sealed(std::initializer_list<std::string_view> members) {
    std::vector<Hash> keys;
    for (std::string_view m : members)
      keys.push_back(pack_->put(bytes(m)).value());
    EXPECT_TRUE(pack_->flush().ok());
    return keys;
  }

  PackLoc locator(const Hash& key) {
    return PackLoc::decode(index_local_->get(key).value()).value();
  }

  // Makes every object of the data store look older than the grace period.
  void age_packs() {
    const std::vector<Hash> packs = data_local_->list().value();
    for (const Hash& p : packs) {
      std::filesystem::last_write_time(
          data_local_->path_for(p),
          std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    }
  }

  std::uint64_t size_of_pack(const Hash& p) { return data_local_->size_of(p).value().value(); }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> data_local_, index_local_;
  std::shared_ptr<FaultStore> data_;
  std::shared_ptr<PackStore> pack_;
};

TEST_F(RepackTest, FreshPutsAreSealedAndFullyLive) {
  ASSERT_TRUE(pack_->put(bytes("one")).ok());
  ASSERT_TRUE(pack_->put(bytes("two")).ok());
  age_packs();
  EXPECT_EQ(pack_->repack().value(), 0u);
  EXPECT_EQ(pack_->staged_count(), 0u);
  EXPECT_EQ(data_local_->list().value().size(), 1u);
  // Ownership was claimed on both sides with the same identity.
  const Bytes claim = index_local_->get_sidecar("packowner").value().value();
  EXPECT_EQ(claim.size(), 32u);
  EXPECT_EQ(data_local_->get_sidecar("packowner").value(), claim);
}

TEST_F(RepackTest, DeadPackIsDeletedOnceOldEnough) {
  const std::vector<Hash> keys = sealed({"m1", "m2", "m3", "m4"});
  const Hash p = data_local_->list().value().at(0);
  const std::uint64_t size = size_of_pack(p);
  for (const Hash& k : keys)
    ASSERT_TRUE(pack_->delete_(k).ok());

  // Younger than the grace: it may be a pack some other seal has just written.
  EXPECT_EQ(pack_->repack().value(), 0u);
  EXPECT_TRUE(data_local_->has(p).value());

  age_packs();
  EXPECT_EQ(pack_->repack().value(), size);
  EXPECT_TRUE(data_local_->list().value().empty());
  EXPECT_EQ(pack_->repack().value(), 0u);
}

TEST_F(RepackTest, PartlyLivePackIsRewritten) {
  const std::vector<Hash> keys = sealed({"member one", "member two", "member three", "gone"});
  const Hash old_pack = data_local_->list().value().at(0);
  const std::uint64_t size = size_of_pack(old_pack);
  ASSERT_TRUE(pack_->delete_(keys[3]).ok());
  age_packs();

  EXPECT_EQ(pack_->repack().value(), size);
  const std::vector<Hash> packs = data_local_->list().value();
  ASSERT_EQ(packs.size(), 1u);
  EXPECT_NE(packs[0], old_pack);
  const char* want[] = {"member one", "member two", "member three"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(pack_->get(keys[i]).value(), bytes(want[i]));
    EXPECT_EQ(locator(keys[i]).pack, packs[0]);
  }
  Result<Bytes> r = pack_->get(keys[3]);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
}

TEST_F(RepackTest, AnotherIndexOwnsTheDataStore) {
  ASSERT_TRUE(data_local_->put_sidecar_if_absent("packowner", Bytes(std::string(32, 'o'))).ok());
  const std::vector<Hash> dead = sealed({"d1", "d2"});
  const Hash dead_pack = locator(dead[0]).pack;
  const std::vector<Hash> partly = sealed({"p1", "p2", "p3"});
  const Hash partly_pack = locator(partly[0]).pack;
  for (const Hash& k : dead)
    ASSERT_TRUE(pack_->delete_(k).ok());
  ASSERT_TRUE(pack_->delete_(partly[0]).ok());
  age_packs();

  log::ScopedCapture capture;
  EXPECT_EQ(pack_->repack().value(), 0u);
  EXPECT_TRUE(data_local_->has(dead_pack).value());
  EXPECT_TRUE(data_local_->has(partly_pack).value());
  EXPECT_EQ(pack_->get(partly[1]).value(), bytes("p2"));

  bool warned_dead = false;
  for (const log::Event& e : capture.events()) {
    EXPECT_EQ(e.level, log::Level::Warn);
    if (e.field("pack")->text() != dead_pack.to_hex()) continue;
    warned_dead = true;
    EXPECT_EQ(e.message,
              "not reclaiming a pack with no live chunks: this data store is claimed by a "
              "different pack index, so the pack may belong to another node rather than being "
              "garbage");
    EXPECT_EQ(e.field("members")->text(), "2");
  }
  EXPECT_TRUE(warned_dead);
  EXPECT_EQ(capture.events().size(), 2u);
}

TEST_F(RepackTest, KeyedMemberIsRewrittenWithoutAHashCheck) {
  const Hash k = Hash::of(std::string_view("a key that is not the digest"));
  ASSERT_TRUE(pack_->put_keyed(k, bytes("ciphertext")).ok());
  const std::vector<Hash> keys = sealed({"content member"});
  ASSERT_TRUE(pack_->delete_(keys[0]).ok());
  age_packs();
  EXPECT_GT(pack_->repack().value(), 0u);
  EXPECT_EQ(pack_->get(k).value(), bytes("ciphertext"));
  EXPECT_EQ(locator(k).addressing, Addressing::Keyed);
}

TEST_F(RepackTest, VersionOneLocators) {
  // Pack A: a v1 member whose bytes match its key, rewritten as v2 with addressing 0.
  const std::vector<Hash> a = sealed({"v1 good", "a dropped"});
  // Pack B: a v1 member whose bytes do not match (a keyed value): left untouched with a warning.
  const Hash k = Hash::of(std::string_view("keyed"));
  ASSERT_TRUE(pack_->put_keyed(k, bytes("not hashing to k")).ok());
  const std::vector<Hash> b = sealed({"b dropped"});
  const Hash pack_b = locator(k).pack;
  for (const Hash& key : {a[0], k}) {
    std::string v1(index_local_->get(key).value().view().substr(0, 45));
    v1[4] = 1;
    ASSERT_TRUE(index_local_->replace_keyed(key, Bytes(v1)).ok());
  }
  ASSERT_TRUE(pack_->delete_(a[1]).ok());
  ASSERT_TRUE(pack_->delete_(b[0]).ok());
  age_packs();

  log::ScopedCapture capture;
  ASSERT_TRUE(pack_->repack().ok());
  const Bytes rewritten = index_local_->get(a[0]).value();
  EXPECT_EQ(rewritten.size(), 46u);
  EXPECT_EQ(PackLoc::decode(rewritten).value().addressing, Addressing::Content);
  EXPECT_EQ(pack_->get(a[0]).value(), bytes("v1 good"));

  EXPECT_TRUE(data_local_->has(pack_b).value());
  EXPECT_EQ(index_local_->get(k).value().size(), 45u);
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message,
            "leaving a pack unrepacked: a v1 index entry's bytes do not hash to its key, which is "
            "either corruption or a value written by a transforming layer before the addressing "
            "flag existed");
  EXPECT_EQ(events[0].field("pack")->text(), pack_b.to_hex());
  EXPECT_EQ(events[0].field("chunk")->text(), k.to_hex());
}

TEST_F(RepackTest, FlippedBitInALiveMemberIsCorrupt) {
  const std::vector<Hash> keys = sealed({"will rot", "dropped"});
  const Hash p = locator(keys[0]).pack;
  ASSERT_TRUE(pack_->delete_(keys[1]).ok());
  {
    std::fstream f(data_local_->path_for(p), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('W');
  }
  age_packs();
  Result<std::uint64_t> r = pack_->repack();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  EXPECT_EQ(r.error().message(), "corrupt object: pack " + p.to_hex() + " chunk " +
                                     keys[0].to_hex() +
                                     " failed its integrity check during "
                                     "repack (got " +
                                     Hash::of(std::string_view("Will rot")).to_hex() + ")");
  EXPECT_TRUE(data_local_->has(p).value());
}

TEST_F(RepackTest, ForeignObjectInTheDataStoreStopsTheRun) {
  ASSERT_TRUE(data_local_->put(Bytes(std::string(100, 'x'))).ok());
  Result<std::uint64_t> r = pack_->repack();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content store error: malformed pack object");
}

TEST_F(RepackTest, MalformedLocatorStopsTheRunBeforeAnyPackIsRead) {
  sealed({"fine"});
  ASSERT_TRUE(index_local_->replace_keyed(Hash::of(std::string_view("x")), bytes("junk")).ok());
  data_->reset_counts();
  Result<std::uint64_t> r = pack_->repack();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "content store error: malformed pack index entry object");
  EXPECT_EQ(data_->calls(Op::Get), 0u);
  EXPECT_EQ(data_->calls(Op::List), 0u);
}

TEST_F(RepackTest, UnprovenOwnershipDeletesNoDeadPack) {
  const std::vector<Hash> keys = sealed({"x1"});
  ASSERT_TRUE(pack_->delete_(keys[0]).ok());
  age_packs();
  data_->fail_nth(Op::PutSidecarIfAbsent, 1, VantrelError::Content("injected claim failure"));
  log::ScopedCapture capture;
  EXPECT_EQ(pack_->repack().value(), 0u);
  EXPECT_EQ(data_local_->list().value().size(), 1u);
}

// Members deleted, then written again in the same order while a run is on the same handle: they
// seal into a pack byte for byte the dead one, under the same key. The run read its live map
// before their locators existed and judges the pack by the age of the old copy (the hook seals
// the new one right at that read, then dates the file back as if the read came first): the pack
// stays, in either durability, and every member reads back, also after reopening.
TEST(RepackBesideASealTest, APackSealedAgainDuringTheRunStays) {
  for (const Durability durability : {Durability::EachPut, Durability::AtFlush}) {
    SCOPED_TRACE(durability == Durability::EachPut ? "each put" : "at flush");
    testing::TempDir dir;
    auto data_local = LocalCasStore::open(dir / "data", durability).value();
    auto index_local = LocalCasStore::open(dir / "index", durability).value();
    auto data = std::make_shared<FaultStore>(data_local);
    const Bytes a = bytes("first member of the pack"), b = bytes("second member of the pack");
    // The second put reaches the target and seals inside the put.
    auto pack = PackStore::with_target(data, index_local, a.size() + b.size());
    const Hash ka = pack->put(a).value(), kb = pack->put(b).value();
    ASSERT_TRUE(pack->flush().ok());
    const Hash p = pack->locate(ka).value().value().pack;
    ASSERT_TRUE(pack->delete_(ka).ok());
    ASSERT_TRUE(pack->delete_(kb).ok());
    auto date_back = [&] {
      std::filesystem::last_write_time(
          data_local->path_for(p),
          std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    };
    date_back();

    bool sealed_again = false;
    data->set_hook([&](Op op, const Hash* h) {
      if (op != Op::AgeOf || h == nullptr || *h != p || sealed_again) return;
      sealed_again = true;
      ASSERT_TRUE(pack->put(a).ok());
      ASSERT_TRUE(pack->put(b).ok());
      ASSERT_EQ(pack->locate(ka).value().value().pack, p);
      date_back();
    });
    ASSERT_TRUE(pack->repack().ok());
    ASSERT_TRUE(sealed_again);
    ASSERT_TRUE(pack->flush().ok());
    EXPECT_EQ(pack->get(ka).value(), a);
    EXPECT_EQ(pack->get(kb).value(), b);

    data->set_hook(nullptr);
    pack.reset();
    data.reset();
    data_local.reset();
    index_local.reset();
    auto reopened = PackStore::new_(LocalCasStore::open(dir / "data").value(),
                                    LocalCasStore::open(dir / "index").value());
    EXPECT_EQ(reopened->get(ka).value(), a);
    EXPECT_EQ(reopened->get(kb).value(), b);
  }
}

// The same pack written again by a background seal that waits for its turn to write the locators
// (an earlier seal holds it): no locator names the pack yet, and the run, going straight to its
// walk, finds it dead by the old copy's age. The seal holds the pack until its locators are
// written, so the run leaves it.
TEST(RepackBesideASealTest, APackASealHoldsStays) {
  for (const Durability durability : {Durability::EachPut, Durability::AtFlush}) {
    SCOPED_TRACE(durability == Durability::EachPut ? "each put" : "at flush");
    testing::TempDir dir;
    auto data_local = LocalCasStore::open(dir / "data", durability).value();
    auto index_local = LocalCasStore::open(dir / "index", durability).value();
    const Bytes a = bytes("first member of the pack"), b = bytes("second member of the pack");
    auto pack = PackStore::with_target(data_local, index_local, a.size() + b.size(), 1);
    const Hash ka = pack->put(a).value(), kb = pack->put(b).value();
    ASSERT_TRUE(pack->flush().ok());
    const Hash p = pack->locate(ka).value().value().pack;
    ASSERT_TRUE(pack->delete_(ka).ok());
    ASSERT_TRUE(pack->delete_(kb).ok());
    auto date_back = [&] {
      std::filesystem::last_write_time(
          data_local->path_for(p),
          std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    };
    date_back();

    // A seal of something else takes its turn and holds it until released.
    std::promise<void> paused, release;
    std::shared_future<void> released = release.get_future().share();
    bool first = true;
    pack->set_turn_pause_for_testing([&] {
      if (!std::exchange(first, false)) return;
      paused.set_value();
      released.wait();
    });
    ASSERT_TRUE(pack->put(bytes("small")).ok());
    std::thread holder([&] { EXPECT_TRUE(pack->seal().ok()); });
    paused.get_future().wait();

    // The two members again reach the target: a background seal writes the pack, then waits.
    ASSERT_TRUE(pack->put(a).ok());
    ASSERT_TRUE(pack->put(b).ok());
    if (durability == Durability::AtFlush) {
      while (data_local->pending_count() == 0)
        std::this_thread::yield();
    } else {
      while (data_local->age_of(p).value() != std::optional<std::uint64_t>(0))
        std::this_thread::yield();
      date_back();  // as if the run read the age just before the write
    }
    EXPECT_EQ(pack->do_repack().value(), 0u);
    EXPECT_TRUE(data_local->has(p).value());

    release.set_value();
    holder.join();
    ASSERT_TRUE(pack->flush().ok());
    EXPECT_EQ(pack->get(ka).value(), a);
    EXPECT_EQ(pack->get(kb).value(), b);
    pack.reset();
    data_local.reset();
    index_local.reset();
    auto reopened = PackStore::new_(LocalCasStore::open(dir / "data").value(),
                                    LocalCasStore::open(dir / "index").value());
    EXPECT_EQ(reopened->get(ka).value(), a);
    EXPECT_EQ(reopened->get(kb).value(), b);
  }
}

}  // namespace
}  // namespace vantrel::content
