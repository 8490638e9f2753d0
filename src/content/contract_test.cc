// The ContentStore contract, run against every store: local, verifying over local, object over
// memory, pack over two local stores, tiered (local over memory and memory over local), encrypted
// over local, and object
// over moto's S3 and the GCS emulator when scripts/services exported their addresses (skipped
// otherwise).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <thread>

#include "content/encrypted_store.h"
#include "content/local_cas_store.h"
#include "content/object_content_store.h"
#include "content/pack_store.h"
#include "content/testing/temp_dir.h"
#include "content/tiered_store.h"
#include "content/verifying_store.h"
#include "core/text.h"

namespace vantrel::content {
namespace {

// Used as a length meaning "to the end", and also as an offset in GetRangeClampsToTheObject, where
// offset plus length would wrap past 2^64 and the contract still expects an empty result rather
// than an error.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// An exported but empty variable counts as unset, so SetUp skips the test or falls back to its
// default bucket and region.
const char* env_or_null(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Two random_device draws give each test its own key prefix in a shared bucket, so tests that
// expect list() to start empty see nothing from earlier runs.
std::string unique_prefix() {
  std::random_device rd;
  return fmt("contract-{}-{}/objects", rd(), rd());
}

Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// Describes one store under test: the store itself, plus the flags that tell each test which
// variant of the contract to expect from it.
struct Subject {
  ContentStoreRef store;
  // When false, size_of must answer none rather than a size.
  bool answers_size = false;  // the local and object stores answer size_of
  bool verifies = false;      // reads are checked against the address
  // The GCS emulator accepts ifGenerationMatch=0 without enforcing it, and refuses an empty media
  // upload; the real service does both.
  bool enforces_create_only = true;
  bool accepts_empty = true;
  // Bytes the store keeps beyond the object's own (counted by delete).
  std::uint64_t overhead = 0;
  // Keyed writes must use the content's own address (the encrypted store).
  bool content_keys_only = false;
  // The local store whose files carry the ages a sweep checks (for a packed store, the index).
  std::shared_ptr<LocalCasStore> dated;
  // Puts wait for the flush to reach their names, and deletion leaves them alone until then.
  bool holds_puts = false;
};

// Parameterised by the kind strings listed in INSTANTIATE_TEST_SUITE_P at the end. Each test gets
// a fresh TempDir and a store built over it in SetUp.
class ContractTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string& kind = GetParam();
    if (kind == "local") {
      // dated is the store itself, so the paused-sweep test runs against it.
      s_.dated = LocalCasStore::open(dir_.path() / "store").value();
      s_.store = s_.dated;
      s_.answers_size = true;
    } else if (kind == "local_at_flush") {
      // With AtFlush, puts are held until a flush, so holds_puts makes DeleteAndAgeGatedDelete
      // flush before it deletes.
      s_.dated = LocalCasStore::open(dir_.path() / "store", Durability::AtFlush).value();
      s_.store = s_.dated;
      s_.answers_size = true;
      s_.holds_puts = true;
    } else if (kind == "verifying_local") {
      s_.dated = LocalCasStore::open(dir_.path()).value();
      // Reads are hashed against their address, so bytes replaced under another key read back as
      // Corrupt in PutKeyedKeepsAndReplaceKeyedReplaces.
      s_.store = std::make_shared<VerifyingStore>(s_.dated);
      s_.verifies = true;
    } else if (kind == "object_memory") {
      // Leaves dated empty, so AWriteDuringAPausedSweepKeepsItsObject skips this kind.
      s_.store = ObjectContentStore::in_memory();
      s_.answers_size = true;
    } else if (kind == "pack_local") {
      // The index is the dated store, since sweep ages live on the locator files; pack data goes
      // to a separate directory.
      s_.dated = LocalCasStore::open(dir_.path() / "index").value();
      s_.store = PackStore::new_(LocalCasStore::open(dir_.path() / "data").value(), s_.dated);
    } else if (kind == "tiered_local_over_memory") {
      CacheLimits limits;
      // A 1 MiB cache limit, above the largest object these tests write (100000 bytes in
      // ConcurrentPutsOfTheSameBytes).
      limits.max_bytes = 1 << 20;
      s_.store = TieredStore::with_limits(LocalCasStore::open(dir_.path()).value(),
                                          ObjectContentStore::in_memory(), limits);
    } else if (kind == "tiered_memory_over_local") {
      CacheLimits limits;
      limits.max_bytes = 1 << 20;
      s_.dated = LocalCasStore::open(dir_.path()).value();
      // Of the two tiered kinds, only this one sets dated, so only it runs the paused-sweep test.
      s_.store = TieredStore::with_limits(ObjectContentStore::in_memory(), s_.dated, limits);
    } else if (kind == "encrypted_local") {
      // A fixed salt, well over the 8-byte minimum libargon2 takes, so the key is derived the same
      // way in every test.
      const std::string_view salt = "contract salt";
      s_.dated = LocalCasStore::open(dir_.path()).value();
      s_.store =
          EncryptedStore::from_passphrase(
              s_.dated, {}, {reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size()})
              .value();
      // delete reports the stored (sealed) size, so deletions are expected to free a.size() plus
      // this overhead. An empty object frees the overhead alone.
      s_.overhead = EncryptedStore::kSealOverhead;
      // Keyed writes under any address but the content's own are refused here.
      s_.content_keys_only = true;
    } else if (kind == "object_s3") {
      const char* endpoint = env_or_null("VANTREL_TEST_S3_ENDPOINT");
      // GTEST_SKIP in SetUp ends SetUp and skips the test body.
      if (endpoint == nullptr) GTEST_SKIP() << "VANTREL_TEST_S3_ENDPOINT unset (scripts/services)";
      S3Config c;
      c.bucket = env_or_null("VANTREL_TEST_S3_BUCKET") ? env_or_null("VANTREL_TEST_S3_BUCKET")
                                                       : "vantrel-test";
      c.region = env_or_null("VANTREL_TEST_S3_REGION") ? env_or_null("VANTREL_TEST_S3_REGION")
                                                       : "us-east-1";
      c.endpoint = endpoint;
      // Plain HTTP and fixed test credentials, meant for a local test service.
      c.allow_http = true;
      c.access_key_id = "testing";
      c.secret_access_key = "testing";
      c.prefix = unique_prefix();
      auto r = ObjectContentStore::s3(c);
      ASSERT_TRUE(r.ok()) << r.error();
      s_.store = *r;
      s_.answers_size = true;
    } else if (kind == "object_gcs") {
      const char* host = env_or_null("VANTREL_TEST_GCS_EMULATOR");
      if (host == nullptr) GTEST_SKIP() << "VANTREL_TEST_GCS_EMULATOR unset (scripts/services)";
      ::setenv("STORAGE_EMULATOR_HOST", host, 1);
      GcsConfig c;
      c.bucket = env_or_null("VANTREL_TEST_GCS_BUCKET") ? env_or_null("VANTREL_TEST_GCS_BUCKET")
                                                        : "vantrel-test";
      c.allow_http = true;
      c.prefix = unique_prefix();
      auto r = ObjectContentStore::gcs(c);
      ASSERT_TRUE(r.ok()) << r.error();
      s_.store = *r;
      s_.answers_size = true;
      // Skips ConcurrentSidecarCreatorsAgreeOnOneWinner and the second create-only check in
      // SidecarsAreWrittenOnce.
      s_.enforces_create_only = false;
      // Skips EmptyObject.
      s_.accepts_empty = false;
    }
  }

  ContentStore& store() { return *s_.store; }

  testing::TempDir dir_;
  Subject s_;
};

// A second put of the same bytes must return the same address and add no second entry. A freshly
// written object must have a known age below kRefreshSecs. repack must report 0 when the store
// holds a single fresh object.
TEST_P(ContractTest, PutIsIdempotentAndReadsBack) {
  const Bytes a = bytes("the quick brown fox");
  const Hash h = store().put(a).value();
  EXPECT_EQ(h, Hash::of(a.span()));
  EXPECT_EQ(store().put(a).value(), h);
  EXPECT_EQ(store().get(h).value(), a);
  EXPECT_TRUE(store().has(h).value());

  std::vector<Hash> listed = store().list().value();
  EXPECT_EQ(std::count(listed.begin(), listed.end(), h), 1);
  std::vector<AgedHash> aged = store().list_with_age().value();
  ASSERT_EQ(aged.size(), 1u);
  EXPECT_EQ(aged[0].first, h);
  ASSERT_TRUE(aged[0].second.has_value());
  EXPECT_LT(*aged[0].second, kRefreshSecs);
  std::optional<std::uint64_t> age = store().age_of(h).value();
  ASSERT_TRUE(age.has_value());
  EXPECT_LT(*age, kRefreshSecs);
  EXPECT_TRUE(store().touch(h).ok());

  std::optional<std::uint64_t> size = store().size_of(h).value();
  // A store that does not answer sizes must say none rather than guess.
  if (s_.answers_size) {
    EXPECT_EQ(size, a.size());
  } else {
    EXPECT_FALSE(size.has_value());
  }
  EXPECT_TRUE(store().flush().ok());
  EXPECT_EQ(store().repack().value(), 0u);
  EXPECT_TRUE(store().ping().ok());
}

// The key is a's own address, so after replace_keyed with b the key holds bytes that do not hash
// to it.
TEST_P(ContractTest, PutKeyedKeepsAndReplaceKeyedReplaces) {
  const Bytes a = bytes("first value");
  const Bytes b = bytes("second value");
  const Hash key = Hash::of(a.span());
  ASSERT_TRUE(store().put_keyed(key, a).ok());
  // The encrypted store refuses b under a's address with a Content error, and a stays readable.
  if (s_.content_keys_only) {
    EXPECT_EQ(store().put_keyed(key, b).error().kind(), ErrorKind::Content);
    EXPECT_EQ(store().replace_keyed(key, b).error().kind(), ErrorKind::Content);
    EXPECT_EQ(store().get(key).value(), a);
    return;
  }
  ASSERT_TRUE(store().put_keyed(key, b).ok());
  EXPECT_EQ(store().get(key).value(), a);

  ASSERT_TRUE(store().replace_keyed(key, b).ok());
  Result<Bytes> got = store().get(key);
  // A verifying store hashes b, finds it differs from the key, and reports Corrupt instead of
  // returning it.
  if (s_.verifies) {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), ErrorKind::Corrupt);
  } else {
    EXPECT_EQ(got.value(), b);
  }
}

// Trace for a 10-byte object: {8, 100} gives bytes 8 and 9, "89". An offset at or past 10 gives
// empty, not an error. A length of 0 gives empty. {kMax, kMax} must not wrap around into the
// object.
TEST_P(ContractTest, GetRangeClampsToTheObject) {
  const Hash h = store().put(bytes("0123456789")).value();
  struct Case {
    std::uint64_t offset, length;
    std::string_view want;
  };
  const Case cases[] = {
      {0, kMax, "0123456789"},
      {3, 4, "3456"},
      {8, 100, "89"},
      {9, kMax, "9"},
      {10, 1, ""},
      {11, 5, ""},
      {5, 0, ""},
      {kMax, kMax, ""},
  };
  for (const Case& c : cases) {
    Result<Bytes> got = store().get_range(h, c.offset, c.length);
    ASSERT_TRUE(got.ok()) << c.offset << "+" << c.length << ": " << got.error();
    EXPECT_EQ(got->view(), c.want) << c.offset << "+" << c.length;
  }
}

// An absent address must behave the same way in every store, down to the exact message text.
TEST_P(ContractTest, AbsentAddress) {
  const Hash h = Hash::of(std::string_view("never stored"));
  // Both whole reads and ranged reads report ContentMissing.
  for (Result<Bytes> r : {store().get(h), store().get_range(h, 0, 10)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ContentMissing);
    EXPECT_EQ(r.error().message(), "content missing for hash " + h.to_hex());
  }
  EXPECT_FALSE(store().has(h).value());
  EXPECT_FALSE(store().age_of(h).value().has_value());
  EXPECT_FALSE(store().size_of(h).value().has_value());
  EXPECT_EQ(store().delete_(h).value(), 0u);
  EXPECT_TRUE(store().touch(h).ok());
  EXPECT_FALSE(store().has(h).value());  // touch wrote nothing
  // For an absent object, delete_if_older_than answers 0 bytes freed when the threshold is 0, and
  // none when it is 120.
  EXPECT_EQ(store().delete_if_older_than(h, 0).value(), std::optional<std::uint64_t>(0));
  EXPECT_EQ(store().delete_if_older_than(h, 120).value(), std::nullopt);
}

// A threshold of 2^40 seconds (about 34,800 years) leaves a fresh object in place. A threshold of
// 0 removes it and reports the stored size. A second delete_ of the same address frees 0.
TEST_P(ContractTest, DeleteAndAgeGatedDelete) {
  const Bytes a = bytes("to be collected");
  const Hash h = store().put(a).value();
  // Deletion leaves held puts alone until they are flushed, so the flush must come first.
  if (s_.holds_puts) {
    ASSERT_TRUE(store().flush().ok());
  }
  EXPECT_EQ(store().delete_if_older_than(h, std::uint64_t{1} << 40).value(), std::nullopt);
  EXPECT_TRUE(store().has(h).value());
  EXPECT_EQ(store().delete_if_older_than(h, 0).value(),
            std::optional<std::uint64_t>(a.size() + s_.overhead));
  EXPECT_FALSE(store().has(h).value());

  ASSERT_TRUE(store().put(a).ok());
  if (s_.holds_puts) {
    ASSERT_TRUE(store().flush().ok());
  }
  EXPECT_EQ(store().delete_(h).value(), a.size() + s_.overhead);
  EXPECT_EQ(store().delete_(h).value(), 0u);
  EXPECT_TRUE(store().list().value().empty());
}

// The accepted names include one at exactly 64 characters, while a 65-character name is refused.
TEST_P(ContractTest, MetaSlotNames) {
  const std::string longest(64, 'a');
  for (std::string name : {std::string("format"), longest, std::string("a.b_c-9")}) {
    EXPECT_TRUE(store().put_meta(name, bytes("v")).ok()) << name;
  }
  // The three-argument constructor keeps the embedded NUL, which a plain literal would cut off.
  const std::string refused[] = {"",    std::string(65, 'a'),   ".",     "..", "Format",
                                 "a/b", std::string("a\0b", 3), "sp ace"};
  for (const std::string& name : refused) {
    // put_meta and get_meta must both refuse the name with the same message, which quotes the name
    // via text::quote.
    const std::string want =
        "invalid argument: invalid content-store slot name: " + text::quote(name);
    Result<void> put = store().put_meta(name, bytes("v"));
    ASSERT_FALSE(put.ok()) << text::quote(name);
    EXPECT_EQ(put.error().message(), want);
    Result<std::optional<Bytes>> get = store().get_meta(name);
    ASSERT_FALSE(get.ok()) << text::quote(name);
    EXPECT_EQ(get.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(get.error().message(), want);
  }
}

// Meta slots are kept apart from content. They never appear in list or list_with_age, and deleting
// the hash of a slot's value frees nothing and leaves the slot in place.
TEST_P(ContractTest, MetaSlotsStayOutOfTheAddressSpace) {
  EXPECT_EQ(store().get_meta("format").value(), std::nullopt);
  const Bytes v1 = bytes("descriptor v1");
  ASSERT_TRUE(store().put_meta("format", v1).ok());
  EXPECT_EQ(store().get_meta("format").value(), v1);
  ASSERT_TRUE(store().put_meta("format", bytes("v2")).ok());
  EXPECT_EQ(store().get_meta("format").value(), bytes("v2"));

  EXPECT_TRUE(store().list().value().empty());
  EXPECT_TRUE(store().list_with_age().value().empty());
  EXPECT_EQ(store().delete_(Hash::of(std::string_view("v2"))).value(), 0u);
  EXPECT_EQ(store().get_meta("format").value(), bytes("v2"));
}

// Invalid names fail as InvalidPath on both put and get. A valid first put returns the bytes it
// stored. A second put returns the bytes already there (salt-1), not its own.
TEST_P(ContractTest, SidecarsAreWrittenOnce) {
  for (std::string name : {std::string(""), std::string("a/b"), std::string("a\0b", 3)}) {
    Result<Bytes> r = store().put_sidecar_if_absent(name, bytes("x"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidPath);
    EXPECT_EQ(r.error().message(), "invalid path: invalid sidecar name: " + text::quote(name));
    Result<std::optional<Bytes>> g = store().get_sidecar(name);
    ASSERT_FALSE(g.ok());
    EXPECT_EQ(g.error().kind(), ErrorKind::InvalidPath);
  }
  EXPECT_EQ(store().get_sidecar("keysalt").value(), std::nullopt);
  EXPECT_EQ(store().put_sidecar_if_absent("keysalt", bytes("salt-1")).value(), bytes("salt-1"));
  // Checked only where the backend enforces create-only puts.
  if (s_.enforces_create_only) {
    EXPECT_EQ(store().put_sidecar_if_absent("keysalt", bytes("salt-2")).value(), bytes("salt-1"));
  }
  EXPECT_EQ(store().get_sidecar("keysalt").value(), bytes("salt-1"));
  EXPECT_TRUE(store().list().value().empty());
  EXPECT_EQ(store().delete_(Hash::of(std::string_view("salt-1"))).value(), 0u);
}

// Eight threads race to create one sidecar, each with different bytes. Every result and the stored
// value must equal thread 0's answer, so all writers agree on a single winner.
TEST_P(ContractTest, ConcurrentSidecarCreatorsAgreeOnOneWinner) {
  if (!s_.enforces_create_only) GTEST_SKIP() << "this backend does not enforce create-only puts";
  constexpr int kThreads = 8;
  // Each slot is pre-filled with an error, so a thread that never assigned its slot fails at
  // value().
  std::vector<Result<Bytes>> results(kThreads, VantrelError::Content("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      results[i] = store().put_sidecar_if_absent("packowner", bytes(fmt("writer {}", i)));
    });
  }
  for (auto& t : threads)
    t.join();
  const Bytes winner = results[0].value();
  for (const auto& r : results)
    EXPECT_EQ(r.value(), winner);
  EXPECT_EQ(store().get_sidecar("packowner").value(), winner);
}

TEST_P(ContractTest, EmptyObject) {
  if (!s_.accepts_empty) GTEST_SKIP() << "this backend refuses empty uploads";
  const Hash h = store().put(Bytes()).value();
  EXPECT_EQ(h, Hash::of(std::string_view()));
  EXPECT_TRUE(store().get(h).value().empty());
  EXPECT_TRUE(store().get_range(h, 0, kMax).value().empty());
  // Plain stores free 0 bytes for an empty object; the encrypted store frees its seal overhead.
  EXPECT_EQ(store().delete_(h).value(), s_.overhead);
}

// Eight threads put the same 100000 bytes at once. Each must get the content's address, and the
// listing must show a single object.
TEST_P(ContractTest, ConcurrentPutsOfTheSameBytes) {
  const Bytes a = bytes(std::string(100000, 'z'));
  constexpr int kThreads = 8;
  std::vector<std::optional<Hash>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Result<Hash> r = store().put(a);
      // A failed put leaves its slot empty, which then fails the comparison below.
      if (r.ok()) got[i] = *r;
    });
  }
  for (auto& t : threads)
    t.join();
  for (const auto& h : got)
    EXPECT_EQ(h, Hash::of(a.span()));
  EXPECT_EQ(store().list().value(), std::vector<Hash>{Hash::of(a.span())});
  EXPECT_EQ(store().get(Hash::of(a.span())).value(), a);
}

// A write that finds its bytes stored while a sweep has found them old and is about to delete
// them: the write is acknowledged only with the object in place, and young again.
TEST_P(ContractTest, AWriteDuringAPausedSweepKeepsItsObject) {
  // Needs a local store whose file times carry the ages a sweep reads.
  if (!s_.dated) GTEST_SKIP() << "ages kept by an object store";
  const Bytes a = bytes("found stored while swept");
  const Hash h = store().put(a).value();
  ASSERT_TRUE(store().flush().ok());
  const std::string file = s_.dated->path_for(h).string();
  // UTIME_OMIT leaves the access time as it is. The modification time is set 3600 seconds back,
  // older than the 600-second threshold used below.
  const timespec old_times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old_times, 0), 0);

  std::thread writer;
  bool paused = false;
  std::atomic<bool> written{false};
  // Runs while the sweep is paused on the hash. It starts a writer of the same bytes, then sleeps,
  // so the write lands between the sweep's age check and its deletion.
  s_.dated->set_sweep_pause_for_testing([&](const Hash&) {
    paused = true;
    writer = std::thread([&] {
      EXPECT_TRUE(store().put(a).ok());
      EXPECT_TRUE(store().flush().ok());
      written = true;
    });
    // Long enough for the write to reach the object, and to finish if nothing holds it back.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  });
  // At 3600 seconds old, the object qualifies for deletion under a 600-second threshold.
  const Result<std::optional<std::uint64_t>> swept = store().delete_if_older_than(h, 600);
  // The writer thread was created inside the hook, so it is joined only after the sweep has
  // returned.
  if (writer.joinable()) writer.join();
  s_.dated->set_sweep_pause_for_testing(nullptr);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(swept.ok());
  EXPECT_TRUE(written);
  // The object must still be in the dated store, and a second sweep at 600 seconds must find it
  // young again.
  EXPECT_TRUE(s_.dated->has(h).value());
  EXPECT_EQ(store().get(h).value(), a);
  EXPECT_EQ(store().delete_if_older_than(h, 600).value(), std::nullopt);
}

// The name generator uses each kind string as its test name suffix.
INSTANTIATE_TEST_SUITE_P(Stores, ContractTest,
                         ::testing::Values("local", "local_at_flush", "verifying_local",
                                           "object_memory", "pack_local",
                                           "tiered_local_over_memory", "tiered_memory_over_local",
                                           "encrypted_local", "object_s3", "object_gcs"),
                         [](const auto& p) { return p.param; });

}  // namespace
}  // namespace vantrel::content
