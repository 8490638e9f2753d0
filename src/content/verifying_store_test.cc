// The verifying store over a local store with bytes rotted on disk, its forwarding rules (checked
// through the fault-injecting store), and the fault-injecting store itself.
#include "content/verifying_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "content/local_cas_store.h"
#include "content/testing/fault_store.h"
#include "content/testing/temp_dir.h"
#include "core/log.h"
#include "platform/runtime/cancel.h"

namespace vantrel::content {
namespace {

using testing::FaultStore;
using testing::Op;

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// Stacks the stores bottom-up: the local store on a temporary directory, then the fault store
// counting and failing calls, then the verifier under test. Tests rot files through local_ and
// count what the verifier forwards through faulty_.
class VerifyingStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    local_ = LocalCasStore::open(dir_.path()).value();
    faulty_ = std::make_shared<FaultStore>(local_);
    store_ = std::make_shared<VerifyingStore>(faulty_);
  }

  testing::TempDir dir_;
  std::shared_ptr<LocalCasStore> local_;
  std::shared_ptr<FaultStore> faulty_;
  std::shared_ptr<VerifyingStore> store_;
};

TEST_F(VerifyingStoreTest, FlippedBitOnDiskIsCorrupt) {
  const Hash h = store_->put(bytes("bytes that will rot on disk")).value();
  {
    // Flips the low bit of byte 5 directly in the object's file, bypassing every store, so the
    // next read returns bytes that no longer hash to h.
    std::fstream f(local_->path_for(h), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(5);
    char c = static_cast<char>(f.get());
    f.seekp(5);
    f.put(static_cast<char>(c ^ 0x01));
  }
  // Reads through the local store, which does not verify, to learn the digest of the rotted bytes
  // that the error message must quote.
  const Hash got = Hash::of(local_->get(h).value().span());

  // Only one event is expected, because the set_aside succeeds and adds no warning of its own.
  log::ScopedCapture capture;
  Result<Bytes> r = store_->get(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  // The error's message prefixes the text damaged builds with "corrupt object: ".
  EXPECT_EQ(r.error().message(), "corrupt object: content " + h.to_hex() +
                                     " failed its integrity check (got " + got.to_hex() + ")");
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].message, "content failed integrity verification");
  ASSERT_NE(events[0].field("hash"), nullptr);
  EXPECT_EQ(events[0].field("hash")->text(), h.to_hex());

  // The damaged object is out of service, kept beside its name; a put of the same bytes stores a
  // good copy again.
  EXPECT_FALSE(store_->has(h).value());
  // The local store keeps the damaged file at its own path instead of deleting it, while has and
  // get treat the hash as absent.
  EXPECT_TRUE(std::filesystem::exists(local_->damaged_path_for(h)));
  EXPECT_EQ(store_->get(h).error().kind(), ErrorKind::ContentMissing);
  // The same bytes give the same hash, and this put stores a fresh copy because the damaged one is
  // no longer held.
  ASSERT_EQ(store_->put(bytes("bytes that will rot on disk")).value(), h);
  EXPECT_EQ(store_->get(h).value().view(), "bytes that will rot on disk");

  // A range fails too, even one whose own bytes are intact.
  {
    // Byte 0 lies outside the range 10 to 13 read next, so that range's failure can only come from
    // verifying the whole object.
    std::fstream f(local_->path_for(h), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('B');
  }
  Result<Bytes> range = store_->get_range(h, 10, 4);
  ASSERT_FALSE(range.ok());
  EXPECT_EQ(range.error().kind(), ErrorKind::Corrupt);
  // So does a read that takes the object back into use first, which sets it aside too.
  ASSERT_EQ(store_->put(bytes("bytes that will rot on disk")).value(), h);
  {
    std::fstream f(local_->path_for(h), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('B');
  }
  Result<std::optional<Bytes>> taken = store_->reuse_and_get(h);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(taken.error().kind(), ErrorKind::Corrupt);
  // The failed reuse_and_get already set the object aside, so a second call finds nothing to reuse
  // and answers an empty optional, not an error.
  EXPECT_EQ(store_->reuse_and_get(h).value(), std::nullopt);
  ASSERT_EQ(store_->put(bytes("bytes that will rot on disk")).value(), h);
  EXPECT_EQ(store_->reuse_and_get(h).value(),
            std::optional<Bytes>(bytes("bytes that will rot on disk")));
}

// Empty content verifies like any other object, while objects stored under keys that are not their
// content's hash fail every get.
TEST_F(VerifyingStoreTest, EmptyObjectsAndForeignKeys) {
  const Hash empty = store_->put(Bytes()).value();
  EXPECT_TRUE(store_->get(empty).value().empty());

  const Hash other = Hash::of(std::string_view("not empty"));
  // This stores empty bytes under the hash of "not empty", so the digest the verifier computes
  // differs from the key.
  ASSERT_TRUE(store_->replace_keyed(other, Bytes()).ok());
  EXPECT_EQ(store_->get(other).error().kind(), ErrorKind::Corrupt);
  ASSERT_TRUE(store_->put_keyed(Hash::of(std::string_view("key")), bytes("value")).ok());
  EXPECT_EQ(store_->get(Hash::of(std::string_view("key"))).error().kind(), ErrorKind::Corrupt);
}

TEST_F(VerifyingStoreTest, AbsentObjectPassesThroughWithoutWarning) {
  log::ScopedCapture capture;
  const Hash h = Hash::of(std::string_view("absent"));
  Result<Bytes> r = store_->get(h);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
  EXPECT_EQ(r.error().text(), h.to_hex());
  EXPECT_TRUE(capture.events().empty());
}

TEST_F(VerifyingStoreTest, RangesComeFromAVerifiedWholeRead) {
  const Hash h = store_->put(bytes("0123456789")).value();
  EXPECT_EQ(store_->get_range(h, 2, 3).value(), bytes("234"));
  EXPECT_EQ(store_->get_range(h, 10, 1).value(), Bytes());
  EXPECT_EQ(store_->get_range(h, 4, 0).value(), Bytes());
  EXPECT_EQ(store_->get_range(h, 7, ~std::uint64_t{0}).value(), bytes("789"));
  // Each of the four ranges costs one wrapped get and no wrapped get_range. The put above is
  // counted under Op::Put, not Op::Get.
  EXPECT_EQ(faulty_->calls(Op::GetRange), 0u);
  EXPECT_EQ(faulty_->calls(Op::Get), 4u);
}

TEST_F(VerifyingStoreTest, ReadsIntoCallerStorageAreVerifiedToo) {
  const std::string text = "bytes read straight into the caller's buffer";
  const Hash h = store_->put(bytes(text)).value();
  // The buffer is sized exactly to the text, so get_into takes the in-place check path.
  std::string buf(text.size(), '?');
  auto span = [](std::string& s) {
    return std::span(reinterpret_cast<std::uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(store_->get_into(h, span(buf)).value(), text.size());
  EXPECT_EQ(buf, text);
  std::string part(5, '?');
  // Offset 6 of the text starts at "read "; the 5-byte buffer bounds the range.
  EXPECT_EQ(store_->get_range_into(h, 6, span(part)).value(), 5u);
  EXPECT_EQ(part, "read ");
  EXPECT_EQ(faulty_->calls(Op::GetRange), 0u) << "ranges come from a verified whole read";

  // Rotten bytes: the read into storage fails like get and takes the object out of service.
  {
    // This overwrites byte 3 but keeps the size equal to buf's, so the failure comes from the
    // in-place check over buf.
    std::fstream f(local_->path_for(h), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(3);
    f.put('X');
  }
  Result<std::uint64_t> r = store_->get_into(h, span(buf));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Corrupt);
  EXPECT_FALSE(store_->has(h).value());

  // A truncated object (its size no longer what the caller expects) is still found damaged.
  const Hash g = store_->put(bytes(text)).value();
  // The same text gives g equal to h, and this put restored the set-aside object. Truncating it to
  // 7 bytes against the 44-byte buffer sends get_into down the whole-read path, which still finds
  // the damage.
  std::filesystem::resize_file(local_->path_for(g), 7);
  Result<std::uint64_t> t = store_->get_into(g, span(buf));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind(), ErrorKind::Corrupt);
  // An intact object of another size answers its size and nothing else.
  const Hash k = store_->put(bytes("short")).value();
  // "short" is 5 bytes against a 44-byte buffer: it is verified through get, not copied, and only
  // its size is answered.
  EXPECT_EQ(store_->get_into(k, span(buf)).value(), 5u);
}

// The verifier's header declares neither size_of nor delete_if_older_than, so this test shows what
// it inherits. size_of never reaches the wrapped store, while each delete_if_older_than reaches it
// once.
TEST_F(VerifyingStoreTest, SizeIsNeverAskedAndAgeGatedDeleteIsForwarded) {
  const Hash h = store_->put(bytes("sized")).value();
  EXPECT_EQ(local_->size_of(h).value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(store_->size_of(h).value(), std::nullopt);
  EXPECT_EQ(faulty_->calls(Op::SizeOf), 0u);

  // h was just written, so a one-hour minimum age deletes nothing; a zero minimum deletes it and
  // answers its 5-byte size.
  EXPECT_EQ(store_->delete_if_older_than(h, 3600).value(), std::nullopt);
  EXPECT_EQ(faulty_->calls(Op::DeleteIfOlderThan), 1u);
  EXPECT_EQ(store_->delete_if_older_than(h, 0).value(), std::optional<std::uint64_t>(5));
  EXPECT_EQ(faulty_->calls(Op::DeleteIfOlderThan), 2u);
}

TEST_F(VerifyingStoreTest, WrappedErrorsPassUnchanged) {
  const Hash h = Hash::of(std::string_view("x"));
  const VantrelError busy =
      VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Content, "throttled");
  // fail_nth with 1 fails only the first call of that operation, which is why the second ping
  // below succeeds.
  faulty_->fail_nth(Op::Has, 1, busy);
  faulty_->fail_nth(Op::Get, 1, busy);
  faulty_->fail_nth(Op::Flush, 1, VantrelError::Io(EIO));
  const std::string want = "retryable content backend error: throttled";
  EXPECT_EQ(store_->has(h).error().message(), want);
  EXPECT_EQ(store_->get(h).error().message(), want);
  EXPECT_EQ(store_->flush().error().message(), VantrelError::Io(EIO).message());
  // has forwarded exactly one wrapped call, with the error unchanged.
  EXPECT_EQ(faulty_->calls(Op::Has), 1u);
  faulty_->fail_nth(Op::Ping, 1, busy);
  Result<void> ping = store_->ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().message(), "retryable content backend error: throttled");
  // The forwarded error keeps its retryable class as well as its message.
  EXPECT_TRUE(ping.error().is_retryable());
  EXPECT_TRUE(store_->ping().ok());
}

// ---- FaultStore ------------------------------------------------------------------------------

TEST(FaultStoreTest, FailsTheNthCallOnlyAndCountsEveryCall) {
  testing::TempDir dir;
  auto faulty = std::make_shared<FaultStore>(LocalCasStore::open(dir.path()).value());
  const Hash h = faulty->put(bytes("v")).value();
  // Only the second get fails; the first and third succeed, and total_calls counts the put plus
  // the three gets.
  faulty->fail_nth(Op::Get, 2, VantrelError::Io(EIO));
  EXPECT_TRUE(faulty->get(h).ok());
  EXPECT_EQ(faulty->get(h).error().kind(), ErrorKind::Io);
  EXPECT_TRUE(faulty->get(h).ok());
  EXPECT_EQ(faulty->calls(Op::Get), 3u);
  EXPECT_EQ(faulty->calls(Op::Put), 1u);
  EXPECT_EQ(faulty->total_calls(), 4u);

  // fail_from with 1 fails every put from the first on, until clear_faults.
  faulty->fail_from(Op::Put, 1, VantrelError::Content("full"));
  EXPECT_FALSE(faulty->put(bytes("a")).ok());
  EXPECT_FALSE(faulty->put(bytes("b")).ok());
  // The refused put of "a" never reached the local store, so has finds nothing.
  EXPECT_FALSE(faulty->has(Hash::of(std::string_view("a"))).value());  // never reached the store
  faulty->clear_faults();
  EXPECT_TRUE(faulty->put(bytes("a")).ok());
  faulty->reset_counts();
  EXPECT_EQ(faulty->total_calls(), 0u);

  // Transparent otherwise: the defaults of the wrapped store answer.
  EXPECT_EQ(faulty->size_of(h).value(), std::optional<std::uint64_t>(1));
}

TEST(FaultStoreTest, LatencyPerHashAndCancellation) {
  testing::TempDir dir;
  auto faulty = std::make_shared<FaultStore>(LocalCasStore::open(dir.path()).value());
  const Hash slow = faulty->put(bytes("slow")).value();
  const Hash fast = faulty->put(bytes("fast")).value();
  // Far apart, so a loaded machine cannot make the other hash look delayed.
  faulty->set_latency(slow, std::chrono::seconds(60));
  // slow gets a 60-second delay; the 30-second bound on reading fast fails only if that delay
  // leaks onto another hash.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(faulty->get(fast).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

  faulty->set_latency(slow, std::chrono::milliseconds(50));
  t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(faulty->get(slow).ok());
  // The lowered 50 ms latency is checked as a lower bound only.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  // A body cancelled while it waits ends with the cancellation error.
  faulty->set_latency(slow, std::chrono::hours(1));
  // The body runs get under a CancelScope bound to this token and waits on the one-hour latency
  // until token.cancel() ends the wait with a cancellation error.
  rt::CancelToken token;
  std::optional<VantrelError> err;
  std::thread body([&] {
    rt::CancelScope scope(token);
    Result<Bytes> r = faulty->get(slow);
    if (!r.ok()) err = r.error();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  token.cancel();
  body.join();
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is_cancelled());
}

TEST(FaultStoreTest, HookSeesEveryCallWithItsHash) {
  testing::TempDir dir;
  auto faulty = std::make_shared<FaultStore>(LocalCasStore::open(dir.path()).value());
  std::vector<std::pair<Op, std::optional<Hash>>> seen;
  // The hook gets a pointer to the call's hash when it has one and null otherwise. put reports the
  // hash it produced, and put_meta reports none.
  faulty->set_hook([&](Op op, const Hash* h) {
    seen.emplace_back(op, h ? std::optional<Hash>(*h) : std::nullopt);
  });
  const Hash h = faulty->put(bytes("hooked")).value();
  ASSERT_TRUE(faulty->put_meta("format", bytes("f")).ok());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::make_pair(Op::Put, std::optional<Hash>(h)));
  EXPECT_EQ(seen[1].first, Op::PutMeta);
  EXPECT_FALSE(seen[1].second.has_value());
  // Operation names print in the method's snake_case spelling.
  EXPECT_EQ(testing::to_string(Op::PutSidecarIfAbsent), "put_sidecar_if_absent");
  EXPECT_EQ(testing::to_string(Op::Ping), "ping");
}

}  // namespace
}  // namespace vantrel::content
