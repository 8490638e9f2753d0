// The object-store content store over the memory client with injected clocks: ages, the refresh
// rule, the clock probe, request counts, key layout and listing rules, error conversion, and the
// construction of S3 and GCS stores from their settings records.
#include "content/object_content_store.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>

#include <array>
#include <map>
#include <thread>

#include "content/object_error.h"
#include "core/log.h"
#include "platform/objstore/gcs_client.h"
#include "platform/objstore/memory_client.h"
#include "platform/objstore/s3_client.h"
#include "platform/objstore/test_env.h"
#include "platform/runtime/cancel.h"

namespace vantrel::content {
namespace {

using objstore::ErrorKind;
using objstore::ObjectClient;
using objstore::ObjectMeta;

// The exact debug-level text expected when the clock probe is refused;
// RefusedProbeFallsBackOnceToTheLocalClock compares it verbatim and checks that it carries no
// fields.
constexpr std::string_view kProbeMessage =
    "could not measure this object store's clock offset; object ages fall back to the local "
    "clock, so a skewed host may date objects wrongly for garbage collection";

// Copies the view into an owning Bytes, so tests can pass string literals wherever the store takes
// Bytes.
Bytes bytes(std::string_view s) {
  return Bytes::copy_of(s);
}

// A memory client that counts requests per operation and key and fails the ones told to.
class ScriptedClient final : public ObjectClient {
 public:
  // The inner memory client dates objects by the given clock, which is remote_ in the fixture, not
  // by wall time. The lambda captures the shared_ptr by value, so the clock lives as long as the
  // client.
  explicit ScriptedClient(std::shared_ptr<const Clock> clock)
      : inner_([clock] { return objstore::SystemTime(std::chrono::seconds(clock->now_secs())); }) {}

  // Requests of `op` ("head", "get", "get_range", "put", "put_if_absent", "delete", "list",
  // "redate") whose key starts with key_prefix fail with kind.
  void fail(std::string op, std::string key_prefix, ErrorKind kind) {
    std::lock_guard lk(mu_);
    // Rules accumulate and are only dropped together by clear_failures. enter applies the first
    // matching rule in the order the rules were added.
    failures_.push_back({std::move(op), std::move(key_prefix), kind});
  }
  void clear_failures() {
    std::lock_guard lk(mu_);
    failures_.clear();
  }
  // Applies only to put, not put_if_absent, and takes effect after the request is counted.
  // ConcurrentFirstReadersShareOneProbe uses it to hold the first probe put in flight while other
  // readers arrive.
  void delay_puts(std::chrono::milliseconds d) { put_delay_ = d; }

  // Sums over every recorded key that starts with key_prefix, so the empty default counts all keys
  // of op. For example, count("put", "objects.meta/clockprobe") counts only probe writes.
  int count(const std::string& op, std::string_view key_prefix = "") const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [k, c] : counts_) {
      if (k.first == op && k.second.starts_with(key_prefix)) n += c;
    }
    return n;
  }
  // Failed requests are included, because enter counts a request before it checks the failure
  // rules.
  int total() const {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [k, c] : counts_)
      n += c;
    return n;
  }
  // Clears the counts only; failure rules and stored objects stay.
  void reset() {
    std::lock_guard lk(mu_);
    counts_.clear();
  }
  // Direct access to the inner client, bypassing counting and failure rules. Tests use it to
  // plant, inspect or delete objects without disturbing the counts.
  objstore::MemoryClient& memory() { return inner_; }

  // Each override follows the same pattern: enter records the request and may return a scripted
  // error, and only then is the call forwarded to the memory client.
  objstore::Result<ObjectMeta> head(std::string_view key) override {
    if (auto e = enter("head", key)) return *e;
    return inner_.head(key);
  }
  objstore::Result<std::string> get(std::string_view key) override {
    if (auto e = enter("get", key)) return *e;
    return inner_.get(key);
  }
  objstore::Result<std::string> get_range(std::string_view key, uint64_t start,
                                          uint64_t end) override {
    if (auto e = enter("get_range", key)) return *e;
    return inner_.get_range(key, start, end);
  }
  objstore::Result<objstore::PutResult> put(std::string_view key, std::string_view body) override {
    if (auto e = enter("put", key)) return *e;
    if (put_delay_.count() > 0) std::this_thread::sleep_for(put_delay_);
    return inner_.put(key, body);
  }
  objstore::Result<objstore::PutResult> put_if_absent(std::string_view key,
                                                      std::string_view body) override {
    if (auto e = enter("put_if_absent", key)) return *e;
    return inner_.put_if_absent(key, body);
  }
  objstore::Status delete_(std::string_view key) override {
    if (auto e = enter("delete", key)) return *e;
    return inner_.delete_(key);
  }
  // The service's answer to a deletion of what a head saw: kept because it changed since
  // (refuse), or removed with an attempt given up on that may land until `late` from now.
  std::atomic<bool> refuse_deletes{false};
  std::atomic<int> late_ms{0};
  // Counted under "delete", so a "delete" failure rule covers this too. late_until is cleared
  // first so every early return leaves it empty. The deadline uses the real system clock rather
  // than the ManualClock, so the store's wait for it passes in real time.
  objstore::Result<bool> delete_seen(std::string_view key, const ObjectMeta&,
                                     std::optional<objstore::SystemTime>& late_until) override {
    late_until.reset();
    if (auto e = enter("delete", key)) return *e;
    if (refuse_deletes) return false;
    if (late_ms > 0) {
      late_until = std::chrono::system_clock::now() + std::chrono::milliseconds(late_ms.load());
    }
    // An error from the inner delete is passed through unchanged as the result's error.
    if (auto st = inner_.delete_(key); !st.ok()) return std::move(st).error();
    return true;
  }
  objstore::Result<objstore::SystemTime> redate(std::string_view key) override {
    if (auto e = enter("redate", key)) return *e;
    return inner_.redate(key);
  }
  objstore::Result<objstore::ListPage> list_page(std::string_view raw_prefix,
                                                 std::string_view page_token,
                                                 uint32_t max_keys) override {
    // Failure rules match against the raw listing prefix, so a rule for "objects/" fails any
    // listing whose prefix starts with it.
    if (auto e = enter("list", raw_prefix)) return *e;
    return inner_.list_page(raw_prefix, page_token, max_keys);
  }

 private:
  struct Failure {
    std::string op;
    std::string key_prefix;
    ErrorKind kind;
  };
  // Counts under the lock before checking rules, then builds the first matching failure's message
  // as "scripted <op> failure for <key>". HeadFailureStillWrites expects that text inside the
  // converted error.
  std::optional<objstore::Error> enter(const std::string& op, std::string_view key) {
    std::lock_guard lk(mu_);
    ++counts_[{op, std::string(key)}];
    for (const Failure& f : failures_) {
      if (f.op == op && key.starts_with(f.key_prefix)) {
        return objstore::Error::make(f.kind, "scripted " + op + " failure for " + std::string(key));
      }
    }
    return std::nullopt;
  }

  objstore::MemoryClient inner_;
  mutable std::mutex mu_;
  // Keyed by operation and full key; count and total sum over this map.
  std::map<std::pair<std::string, std::string>, int> counts_;
  std::vector<Failure> failures_;
  std::chrono::milliseconds put_delay_{0};
};

class ObjectContentStoreTest : public ::testing::Test {
 protected:
  // Both clocks start at the same second, so the measured offset is 0 until a test moves remote_
  // alone. The client dates objects by remote_, while the store reads local_.
  ObjectContentStoreTest()
      : local_(std::make_shared<ManualClock>(1'700'000'000)),
        remote_(std::make_shared<ManualClock>(1'700'000'000)),
        client_(std::make_shared<ScriptedClient>(remote_)),
        store_(std::make_shared<ObjectContentStore>(client_, "objects", local_)) {}

  // Moves both clocks together, so object ages grow while the offset stays unchanged.
  void advance(std::int64_t secs) {
    local_->advance(secs);
    remote_->advance(secs);
  }
  std::string key_of(const Hash& h) const { return store_->path_for(h); }

  std::shared_ptr<ManualClock> local_;
  std::shared_ptr<ManualClock> remote_;
  std::shared_ptr<ScriptedClient> client_;
  std::shared_ptr<ObjectContentStore> store_;
};

// Content goes under "<prefix>/<first two hex digits>/<remaining hex>", meta records under
// "<prefix>.meta/" and sidecars under "<prefix>-meta/". sidecar_path keeps even ".." literally.
TEST_F(ObjectContentStoreTest, KeyLayout) {
  const Hash h = store_->put(bytes("object")).value();
  const std::string hex = h.to_hex();
  EXPECT_EQ(store_->path_for(h), "objects/" + hex.substr(0, 2) + "/" + hex.substr(2));
  EXPECT_EQ(client_->memory().get(store_->path_for(h)).value(), "object");
  ASSERT_TRUE(store_->put_meta("format", bytes("descriptor")).ok());
  EXPECT_EQ(client_->memory().get("objects.meta/format").value(), "descriptor");
  ASSERT_TRUE(store_->put_sidecar_if_absent("keysalt", bytes("salt")).ok());
  EXPECT_EQ(client_->memory().get("objects-meta/keysalt").value(), "salt");
  EXPECT_EQ(store_->sidecar_path("..").value(), "objects-meta/..");

  ObjectContentStore other(client_, "tenant/data", local_);
  EXPECT_EQ(other.path_for(h), "tenant/data/" + hex.substr(0, 2) + "/" + hex.substr(2));
  // The object lives under "objects/", so a store over "tenant/data" lists nothing.
  EXPECT_TRUE(other.list().value().empty());
}

// At 59 s the object is still fresh, so put, put_keyed and touch each cost one head and write
// nothing. StaleContentIsRewrittenAndItsAgeRestarts shows that 60 s is old enough to be rewritten.
TEST_F(ObjectContentStoreTest, FreshContentIsNotRewritten) {
  const Bytes a = bytes("fresh");
  const Hash h = store_->put(a).value();
  const std::string key = key_of(h);
  EXPECT_EQ(client_->count("put", key), 1);
  client_->reset();

  advance(59);
  ASSERT_TRUE(store_->put(a).ok());
  ASSERT_TRUE(store_->put_keyed(h, a).ok());
  ASSERT_TRUE(store_->touch(h).ok());
  EXPECT_EQ(client_->count("head", key), 3);
  EXPECT_EQ(client_->count("put", key), 0);
  EXPECT_EQ(client_->count("get", key), 0);
  // The first store-time reading measured the clock offset: one probe put and head, once.
  EXPECT_EQ(client_->count("put", "objects.meta/clockprobe"), 1);
  EXPECT_EQ(client_->count("head", "objects.meta/clockprobe"), 1);
  EXPECT_EQ(store_->age_of(h).value(), std::optional<std::uint64_t>(59));
}

TEST_F(ObjectContentStoreTest, StaleContentIsRewrittenAndItsAgeRestarts) {
  const Bytes a = bytes("stale");
  const Hash h = store_->put(a).value();
  const std::string key = key_of(h);
  // Exactly 60 s is stale: the next put rewrites the object once, and its age starts again from 0.
  advance(60);
  client_->reset();
  ASSERT_TRUE(store_->put(a).ok());
  EXPECT_EQ(client_->count("put", key), 1);
  EXPECT_EQ(store_->age_of(h).value(), std::optional<std::uint64_t>(0));

  // A touch re-dates it on the service: a head and a copy onto itself, no bytes either way.
  advance(100);
  client_->reset();
  ASSERT_TRUE(store_->touch(h).ok());
  EXPECT_EQ(client_->count("redate", key), 1);
  EXPECT_EQ(client_->count("get", key) + client_->count("put", key), 0);
  EXPECT_EQ(client_->memory().get(key).value(), "stale");
  EXPECT_EQ(store_->age_of(h).value(), std::optional<std::uint64_t>(0));
}

// A sweep's deletion that the service refuses (the object was written or re-dated since the
// sweep's check) keeps it; one with an attempt that may still land lets the collection say done
// only once that attempt can no longer land.
TEST_F(ObjectContentStoreTest, ASweepsDeletionIsJudgedByWhatTheServiceSays) {
  // Both objects are written at the same time and then made an hour old, well past the 60 s
  // threshold used below.
  const Hash refused = store_->put(bytes("written again since the check")).value();
  const Hash late = store_->put(bytes("deleted with an attempt given up on")).value();
  advance(3600);
  client_->refuse_deletes = true;
  // Deletion is refused while refuse_deletes is set: the sweep reports Young and the object stays.
  EXPECT_EQ(store_->sweep_if_older_than(refused, 60).value().outcome, Swept::Outcome::Young);
  EXPECT_TRUE(store_->has(refused).value());
  client_->refuse_deletes = false;

  client_->late_ms = 1000;
  const auto start = std::chrono::steady_clock::now();
  // mark_collection(false) opens a collection and mark_collection(true) ends it. The end must wait
  // for late_until, about 1000 ms after the delete, which the elapsed time and late_waits() == 1
  // confirm.
  ASSERT_TRUE(store_->mark_collection(false).ok());
  EXPECT_EQ(store_->sweep_if_older_than(late, 60).value().outcome, Swept::Outcome::Deleted);
  ASSERT_TRUE(store_->mark_collection(true).ok());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(store_->late_waits(), 1u);
  EXPECT_FALSE(store_->has(late).value());
}

// A process forked after a sweep copies the value but not the thread that kept its declaration
// alive: the child drops its copy and exits as it would without it.
TEST_F(ObjectContentStoreTest, AForkedChildDropsACopyOfASweepingValue) {
  const Hash h = store_->put(bytes("swept before the fork")).value();
  advance(3600);
  ASSERT_TRUE(store_->mark_collection(false).ok());
  // Declaring the sweep before it runs starts the keeping thread that the child's copy lacks after
  // the fork.
  ASSERT_TRUE(store_->declare_sweep(std::span(&h, 1)).ok());
  EXPECT_EQ(store_->sweep_if_older_than(h, 60).value().outcome, Swept::Outcome::Deleted);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the keeper waits by now
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::alarm(10);  // a child that hangs dies of the alarm instead
    store_.reset();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  // The parent's collection still closes normally after the child has exited.
  ASSERT_TRUE(store_->mark_collection(true).ok());
}

// Taking an object back into use, with or without its bytes in hand, costs at most one request
// and moves no bytes: one this value dated lately costs none; any other, whatever its age, is
// copied onto itself on the service (which also tells a gone one: false, nothing written, and the
// put that follows is the one request that stores it).
TEST_F(ObjectContentStoreTest, ReuseCostsOneRequestAndNeverMovesBytes) {
  const Bytes a = bytes("in hand");
  const Hash h = store_->put(a).value();
  const std::string key = key_of(h);
  // Collects the four request counts for this one key in the order head, get, put, redate.
  auto requests = [&] {
    return std::array{client_->count("head", key), client_->count("get", key),
                      client_->count("put", key), client_->count("redate", key)};
  };
  using Counts = std::array<int, 4>;  // head, get, put, redate
  for (const bool with_bytes : {false, true}) {
    SCOPED_TRACE(with_bytes ? "reuse_with" : "reuse");
    auto reuse = [&](ContentStore& s) {
      return with_bytes ? s.reuse_with(h, a).value() : s.reuse(h).value();
    };
    // replace_keyed writes the object and dates it in this store value, so an immediate reuse
    // costs no request at all.
    ASSERT_TRUE(store_->replace_keyed(h, a).ok());
    client_->reset();
    EXPECT_TRUE(reuse(*store_));
    EXPECT_EQ(requests(), (Counts{0, 0, 0, 0}));

    // 25 s later a put heads it and leaves it as it is; the reuse re-dates it with one copy.
    advance(25);
    client_->reset();
    ASSERT_TRUE(store_->put(a).ok());
    EXPECT_TRUE(reuse(*store_));
    EXPECT_EQ(requests(), (Counts{1, 0, 0, 1}));
    EXPECT_EQ(store_->age_of(h).value(), std::optional<std::uint64_t>(0));

    // A value that has not seen it: one copy, young or old.
    for (const std::int64_t age : {10, 30, 100}) {
      // A fresh store value has no record of the object, so reuse costs one redate whatever the
      // age. The advances accumulate on top of the earlier 25 s.
      ObjectContentStore other(client_, "objects", local_);
      advance(age);
      client_->reset();
      EXPECT_TRUE(reuse(other));
      EXPECT_EQ(requests(), (Counts{0, 0, 0, 1})) << age;
    }

    // Gone: false after the one copy, and nothing is written.
    ObjectContentStore third(client_, "objects", local_);
    // Removed through the memory client so that the deletion leaves no count and goes around any
    // failure rule.
    ASSERT_TRUE(client_->memory().delete_(key).ok());
    client_->reset();
    EXPECT_FALSE(reuse(third));
    EXPECT_EQ(requests(), (Counts{0, 0, 0, 1}));
    // Put again from the bytes in hand: the copy told it is gone, so the put asks nothing first.
    client_->reset();
    ASSERT_TRUE(third.put(a).ok());
    // The reuse has just learned the object is gone, so this put goes straight to one write with
    // no head first.
    EXPECT_EQ(requests(), (Counts{0, 0, 1, 0}));
    EXPECT_EQ(client_->memory().get(key).value(), "in hand");
  }
}

TEST_F(ObjectContentStoreTest, FutureDatedObjectsHaveNoAgeAndAreNotRewritten) {
  // Fixes the offset at 0 while both clocks agree, before remote_ jumps ahead by 500 s.
  store_->store_now();  // offset 0
  remote_->advance(500);
  const Bytes a = bytes("dated later");
  const Hash h = store_->put(a).value();
  // With remote_ rolled back, the object's date lies 500 s ahead of store time. Its age is
  // therefore absent, and put and touch leave it alone.
  remote_->advance(-500);
  client_->reset();
  ASSERT_TRUE(store_->put(a).ok());
  ASSERT_TRUE(store_->touch(h).ok());
  EXPECT_EQ(client_->count("put", key_of(h)), 0);
  EXPECT_EQ(store_->age_of(h).value(), std::nullopt);
  EXPECT_EQ(store_->list_with_age().value(), (std::vector<AgedHash>{{h, std::nullopt}}));
  // An unknown age never passes a threshold of 1 s, so nothing is deleted. A threshold of 0 still
  // deletes it and returns its size: 11 bytes for "dated later".
  EXPECT_EQ(store_->delete_if_older_than(h, 1).value(), std::nullopt);
  EXPECT_EQ(store_->delete_if_older_than(h, 0).value(), std::optional<std::uint64_t>(a.size()));
}

TEST_F(ObjectContentStoreTest, SkewedObjectStoreClockIsCorrected) {
  // The service clock runs 1000 s ahead. The first put probes it, so the object's own timestamp is
  // read back as age 0, and the second put finds it fresh.
  remote_->advance(1000);
  const Bytes a = bytes("written just now");
  const Hash h = store_->put(a).value();
  EXPECT_EQ(store_->clock_offset(), 1000);
  EXPECT_EQ(store_->age_of(h).value(), std::optional<std::uint64_t>(0));
  client_->reset();
  ASSERT_TRUE(store_->put(a).ok());
  EXPECT_EQ(client_->count("put", key_of(h)), 0);

  advance(90);
  EXPECT_EQ(store_->list_with_age().value(), (std::vector<AgedHash>{{h, 90}}));
  // After 90 s on both clocks the age is 90, past 60, so the delete returns the 16 bytes of
  // "written just now".
  EXPECT_EQ(store_->delete_if_older_than(h, 60).value(), std::optional<std::uint64_t>(a.size()));
}

TEST_F(ObjectContentStoreTest, ProbeMidpointRoundsTowardZero) {
  // The local clock moves by one second during the probe: the midpoint rounds toward zero.
  auto stepping = std::make_shared<ScriptedClient>(remote_);
  // Each reading returns the current value and then adds one, so consecutive reads see ..00, ..01,
  // ..02.
  class SteppingClock final : public Clock {
   public:
    std::int64_t now_secs() const override { return next_++; }
    mutable std::atomic<std::int64_t> next_{1'700'000'000};
  };
  auto clock = std::make_shared<SteppingClock>();
  ObjectContentStore s(stepping, "objects", clock);
  remote_->set(1'700'000'010);
  // store_now reads 1'700'000'000, the probe reads before = ..01 and after = ..02.
  EXPECT_EQ(s.store_now(), 1'700'000'000 + (1'700'000'010 - 1'700'000'001));
  // The probe's midpoint of ..01 and ..02 is ..01.5, rounded to ..01. The offset is then ..10 −
  // ..01 = 9, added to the first reading ..00.
  EXPECT_EQ(s.clock_offset(), 9);
  EXPECT_EQ(stepping->memory().get("objects.meta/clockprobe").value(), "1700000001");
}

TEST_F(ObjectContentStoreTest, RefusedProbeFallsBackOnceToTheLocalClock) {
  client_->fail("put", "objects.meta/clockprobe", ErrorKind::PermissionDenied);
  remote_->advance(1000);
  log::ScopedCapture capture;
  // Both readings fall back to local time. The second does not probe again: there is one probe put
  // and exactly one debug event.
  EXPECT_EQ(store_->store_now(), local_->now_secs());
  EXPECT_EQ(store_->store_now(), local_->now_secs());
  EXPECT_EQ(store_->clock_offset(), 0);
  EXPECT_EQ(client_->count("put", "objects.meta/clockprobe"), 1);
  std::vector<log::Event> events = capture.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(events[0].message, kProbeMessage);
  EXPECT_TRUE(events[0].fields.empty());
}

TEST_F(ObjectContentStoreTest, CancelledProberLeavesTheOffsetToTheNextReader) {
  // A body whose probe failed because it was being cancelled stores no offset and logs nothing.
  client_->fail("put", "objects.meta/clockprobe", ErrorKind::Transport);
  remote_->advance(30);
  log::ScopedCapture capture;
  {
    rt::CancelToken token;
    token.cancel();
    rt::CancelScope scope(token);
    // The token is already cancelled when store_now runs, so the transport failure is taken as
    // cancellation. No offset is kept and nothing is logged.
    EXPECT_EQ(store_->store_now(), local_->now_secs());
  }
  EXPECT_TRUE(capture.events().empty());
  client_->clear_failures();
  // With the rule cleared, this reading probes again (the second probe put) and measures the 30 s
  // offset.
  EXPECT_EQ(store_->clock_offset(), 30);
  EXPECT_EQ(client_->count("put", "objects.meta/clockprobe"), 2);
}

TEST_F(ObjectContentStoreTest, ConcurrentFirstReadersShareOneProbe) {
  client_->delay_puts(std::chrono::milliseconds(30));
  remote_->advance(42);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int i = 0; i < 16; ++i) {
    // Every thread must see local time plus 42. Any thread that got a fallback or a half-measured
    // offset adds to wrong.
    threads.emplace_back([&] {
      if (store_->store_now() != local_->now_secs() + 42) ++wrong;
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(wrong.load(), 0);
  // Only one probe put: the 16 concurrent first readers waited on the single probe instead of each
  // starting one.
  EXPECT_EQ(client_->count("put", "objects.meta/clockprobe"), 1);
}

TEST_F(ObjectContentStoreTest, HeadFailureStillWrites) {
  // The rule matches "objects/" keys only, so the probe under "objects.meta/" still succeeds. Only
  // content heads fail.
  client_->fail("head", "objects/", ErrorKind::PermissionDenied);
  const Hash h = store_->put(bytes("written blind")).value();
  EXPECT_EQ(client_->memory().get(key_of(h)).value(), "written blind");
  // touch ends quietly on any head failure; has and age_of report it.
  EXPECT_TRUE(store_->touch(h).ok());
  Result<bool> has = store_->has(h);
  ASSERT_FALSE(has.ok());
  EXPECT_EQ(has.error().kind(), vantrel::ErrorKind::Backend);
  EXPECT_EQ(has.error().message(),
            "fatal content backend error: scripted head failure for " + key_of(h));
  EXPECT_EQ(store_->age_of(h).error().kind(), vantrel::ErrorKind::Backend);
}

TEST_F(ObjectContentStoreTest, OversizedBodiesAreRefusedBeforeAnyRequest) {
  // A view of a 5 GiB + 1 body over one real byte: the size check must come before any read.
  static const std::uint8_t one = 0;
  // Bytes::from_owner is given a null owner over a single static byte but claims kMaxPutBytes + 1
  // = 5368709121 bytes. The message expected below quotes both numbers.
  const Bytes huge = Bytes::from_owner(nullptr, &one, ObjectContentStore::kMaxPutBytes + 1);
  const Hash key = Hash::of(std::string_view("k"));
  // put yields a Hash, so only its error is wrapped into Result<void>; that lets all three calls
  // share one loop.
  for (Result<void> r : {Result<void>(store_->put(huge).error()), store_->put_keyed(key, huge),
                         store_->replace_keyed(key, huge)}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), vantrel::ErrorKind::TooLarge);
    EXPECT_EQ(r.error().message(),
              "too large: object is 5368709121 bytes, past the 5368709120 byte single-PUT limit "
              "and this backend does not use multipart. Only a manifest reaches this size (~36 "
              "bytes per chunk), so the underlying file is on the order of 9 TiB; split it, or "
              "raise the chunk size to shrink the manifest");
  }
  // No request at all reaches the client, not even a clock probe.
  EXPECT_EQ(client_->total(), 0);
}

TEST_F(ObjectContentStoreTest, RangeRequests) {
  const Hash h = store_->put(bytes("0123456789")).value();
  const std::string key = key_of(h);
  client_->reset();
  // Both empty ranges (start 10 past end 5, and end 0) are answered after the head alone, without
  // a ranged get.
  EXPECT_EQ(store_->get_range(h, 10, 5).value(), Bytes());
  EXPECT_EQ(store_->get_range(h, 3, 0).value(), Bytes());
  EXPECT_EQ(client_->count("head", key), 2);
  EXPECT_EQ(client_->count("get_range", key), 0);
  // An end past the object's size still yields the bytes from start to the end of the 10-byte
  // object: "456789".
  EXPECT_EQ(store_->get_range(h, 4, ~std::uint64_t{0}).value(), bytes("456789"));
  EXPECT_EQ(client_->count("get_range", key), 1);

  // Deleted between the head and the ranged get: ContentMissing with the client's own text.
  class VanishingClient final : public ObjectClient {
   public:
    explicit VanishingClient(std::shared_ptr<ScriptedClient> c) : c_(std::move(c)) {}
    objstore::Result<ObjectMeta> head(std::string_view k) override { return c_->head(k); }
    objstore::Result<std::string> get(std::string_view k) override { return c_->get(k); }
    objstore::Result<std::string> get_range(std::string_view k, uint64_t, uint64_t) override {
      return objstore::Error::make(ErrorKind::NotFound, "gone: " + std::string(k));
    }
    objstore::Result<objstore::PutResult> put(std::string_view k, std::string_view b) override {
      return c_->put(k, b);
    }
    objstore::Result<objstore::PutResult> put_if_absent(std::string_view k,
                                                        std::string_view b) override {
      return c_->put_if_absent(k, b);
    }
    objstore::Status delete_(std::string_view k) override { return c_->delete_(k); }
    objstore::Result<objstore::SystemTime> redate(std::string_view k) override {
      return c_->redate(k);
    }
    objstore::Result<objstore::ListPage> list_page(std::string_view p, std::string_view t,
                                                   uint32_t m) override {
      return c_->list_page(p, t, m);
    }

   private:
    std::shared_ptr<ScriptedClient> c_;
  };
  ObjectContentStore vanishing(std::make_shared<VanishingClient>(client_), "objects", local_);
  Result<Bytes> r = vanishing.get_range(h, 0, 3);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), vantrel::ErrorKind::ContentMissing);
  // text() carries the client's message unchanged, while message() would add the ContentMissing
  // wording seen in ObjectErrorTest.
  EXPECT_EQ(r.error().text(), "gone: " + key);
}

// Only two keys yield hashes: h, and the key spelled in uppercase hex, which parses to the same
// hash as deep. The short, flat, nested, meta and sidecar keys are all skipped, as is the format
// record.
TEST_F(ObjectContentStoreTest, ListingRules) {
  const Hash h = store_->put(bytes("listed")).value();
  const Hash deep = Hash::of(std::string_view("deep"));
  const std::string dhex = deep.to_hex();
  std::string upper = dhex;
  for (char& c : upper)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto& mem = client_->memory();
  ASSERT_TRUE(mem.put("objects/ab/cd", "x").ok());
  ASSERT_TRUE(mem.put("objects/x", "x").ok());
  ASSERT_TRUE(mem.put("objects/" + upper.substr(0, 2) + "/" + upper.substr(2), "x").ok());
  ASSERT_TRUE(mem.put("objects/x/" + dhex.substr(0, 2) + "/" + dhex.substr(2), "x").ok());
  ASSERT_TRUE(mem.put("objects.meta/" + dhex.substr(0, 2) + "/" + dhex.substr(2), "x").ok());
  ASSERT_TRUE(mem.put("objects-meta/" + dhex.substr(0, 2) + "/" + dhex.substr(2), "x").ok());
  ASSERT_TRUE(store_->put_meta("format", bytes("f")).ok());

  std::vector<Hash> listed = store_->list().value();
  std::sort(listed.begin(), listed.end());
  std::vector<Hash> want{h, deep};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // Every entry is dated with the one store time read before the listing.
  advance(7);
  // h and the planted uppercase key were written at the same moment, so both are 7 s old after the
  // advance.
  const std::vector<AgedHash> aged = store_->list_with_age().value();
  ASSERT_EQ(aged.size(), 2u);
  for (const AgedHash& e : aged)
    EXPECT_EQ(e.second, std::optional<std::uint64_t>(7));

  // The listing error is converted to Backend both for list and for list_with_age.
  client_->fail("list", "objects/", ErrorKind::Transport);
  for (vantrel::ErrorKind kind :
       {store_->list().error().kind(), store_->list_with_age().error().kind()}) {
    EXPECT_EQ(kind, vantrel::ErrorKind::Backend);
  }
}

TEST_F(ObjectContentStoreTest, AbsenceAndPing) {
  const Hash h = Hash::of(std::string_view("absent"));
  EXPECT_TRUE(store_->ping().ok());
  // The object is absent, so deleting it returns 0 bytes and sends no delete request.
  EXPECT_EQ(store_->delete_(h).value(), 0u);
  EXPECT_EQ(client_->count("delete"), 0);
  ASSERT_TRUE(store_->touch(h).ok());
  // Touching an absent object writes nothing.
  EXPECT_EQ(client_->count("put"), 0);

  // ping goes through a head under "objects/", so this rule turns it into a fatal content backend
  // error.
  client_->fail("head", "objects/", ErrorKind::Transport);
  Result<void> ping = store_->ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().kind(), vantrel::ErrorKind::Backend);
  EXPECT_EQ(ping.error().error_class(), ErrorClass::Fatal);
  EXPECT_EQ(ping.error().origin(), BackendOrigin::Content);
}

TEST_F(ObjectContentStoreTest, SidecarThatVanishesAfterAConflict) {
  // The conflict is scripted, so nothing was stored: reading the sidecar back fails, and that
  // failure produces the message below.
  client_->fail("put_if_absent", "objects-meta/keysalt", ErrorKind::AlreadyExists);
  Result<Bytes> r = store_->put_sidecar_if_absent("keysalt", bytes("salt"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "content store error: sidecar keysalt exists but could not be read back");

  // Failures other than a conflict are converted like any other client error, to Backend.
  client_->fail("put_if_absent", "objects-meta/other", ErrorKind::PermissionDenied);
  EXPECT_EQ(store_->put_sidecar_if_absent("other", bytes("x")).error().kind(),
            vantrel::ErrorKind::Backend);
}

TEST(ObjectStoreCancel, AReadFromAHungServiceReturnsSoonAfterCancellation) {
  // A listening socket that never accepts: connections complete, requests go unanswered.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in the zeroed address lets the kernel pick a free loopback port, and getsockname reads
  // it back for the endpoint.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  S3Config c;
  c.bucket = "b";
  c.region = "us-east-1";
  c.endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  c.allow_http = true;
  c.access_key_id = "id";
  c.secret_access_key = "secret";
  auto store = ObjectContentStore::s3(c).value();

  rt::CancelToken token;
  // Cancels after 100 ms, while the get is waiting on the silent socket.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    token.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  Result<Bytes> r = [&] {
    rt::CancelScope scope(token);
    return store->get(Hash::of(std::string_view("never answered")));
  }();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is_cancelled()) << r.error().message();
  EXPECT_LT(elapsed, std::chrono::seconds(30));  // the request time-out is 60 s
}

TEST(ObjectErrorTest, Conversion) {
  // NotFound becomes ContentMissing, and its message puts the client text after "content missing
  // for hash ".
  VantrelError missing = from_object_error(objstore::Error::make(ErrorKind::NotFound, "no key k"));
  EXPECT_EQ(missing.kind(), vantrel::ErrorKind::ContentMissing);
  EXPECT_EQ(missing.message(), "content missing for hash no key k");

  VantrelError half =
      from_object_error(objstore::Error::make(ErrorKind::InvalidArgument, "half a key pair"));
  EXPECT_EQ(half.kind(), vantrel::ErrorKind::InvalidArgument);
  EXPECT_EQ(half.message(), "invalid argument: half a key pair");

  EXPECT_TRUE(from_object_error(objstore::Error::make(ErrorKind::Cancelled, "x")).is_cancelled());

  // Every other kind becomes a fatal content backend error. Its message adds only a prefix, and
  // its source keeps the original kind and HTTP status.
  for (ErrorKind kind : {ErrorKind::AlreadyExists, ErrorKind::PermissionDenied, ErrorKind::Config,
                         ErrorKind::Transport, ErrorKind::Service, ErrorKind::Protocol}) {
    VantrelError e = from_object_error(objstore::Error::make(kind, "client text", true, 503));
    EXPECT_EQ(e.kind(), vantrel::ErrorKind::Backend);
    EXPECT_EQ(e.error_class(), ErrorClass::Fatal);
    EXPECT_EQ(e.origin(), BackendOrigin::Content);
    EXPECT_EQ(e.message(), "fatal content backend error: client text");
    auto source = std::dynamic_pointer_cast<const ObjectStoreErrorSource>(e.source());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->error().kind, kind);
    EXPECT_EQ(source->error().http_status, 503);
  }
}

TEST(ObjectStoreConfigTest, S3SettingsRecord) {
  // The two environment variables give the 30 s timeout and 7 retries (the leading "+" is
  // accepted). The connect timeout stays at its 10 s default.
  objstore::testing::EnvGuard timeout("VANTREL_S3_TIMEOUT_SECS", "30");
  objstore::testing::EnvGuard retries("VANTREL_S3_MAX_RETRIES", "+7");
  S3Config c;
  c.bucket = "bucket";
  c.region = "eu-west-1";
  c.access_key_id = "AKID";
  c.secret_access_key = "secret";
  c.allow_http = true;  // no endpoint: the client's default (https only) stands

  auto store = ObjectContentStore::s3(c).value();
  EXPECT_EQ(store->prefix(), "objects");
  auto* s3 = dynamic_cast<objstore::S3Client*>(store->client().get());
  ASSERT_NE(s3, nullptr);
  EXPECT_EQ(s3->settings().options.timeout, std::chrono::seconds(30));
  EXPECT_EQ(s3->settings().options.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(s3->settings().retry.max_retries, 7u);
  // allow_http has no effect without an endpoint.
  EXPECT_FALSE(s3->settings().options.allow_http);

  c.endpoint = "http://127.0.0.1:9";
  c.prefix = "";
  store = ObjectContentStore::s3(c).value();
  // An empty prefix is kept as given rather than replaced by "objects".
  EXPECT_EQ(store->prefix(), "");
  s3 = dynamic_cast<objstore::S3Client*>(store->client().get());
  EXPECT_TRUE(s3->settings().options.allow_http);

  // Half of a static key pair is refused rather than silently replaced by ambient credentials.
  c.secret_access_key.reset();
  Result<std::shared_ptr<ObjectContentStore>> half = ObjectContentStore::s3(c);
  ASSERT_FALSE(half.ok());
  EXPECT_EQ(half.error().kind(), vantrel::ErrorKind::InvalidArgument);

  c.secret_access_key = "secret";
  // An endpoint that is not a URL fails while the store is being built, as a fatal Backend error.
  c.endpoint = "not a url";
  Result<std::shared_ptr<ObjectContentStore>> bad = ObjectContentStore::s3(c);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), vantrel::ErrorKind::Backend);
  EXPECT_EQ(bad.error().error_class(), ErrorClass::Fatal);
}

TEST(ObjectStoreConfigTest, GcsSettingsRecord) {
  objstore::testing::EnvGuard emulator("STORAGE_EMULATOR_HOST", "127.0.0.1:9");
  // The GCS client also reads this S3-named variable, giving a 3 s connect timeout.
  objstore::testing::EnvGuard timeout("VANTREL_S3_CONNECT_TIMEOUT_SECS", "3");
  GcsConfig c;
  c.bucket = "bucket";
  c.allow_http = true;
  c.prefix = "custom";
  auto store = ObjectContentStore::gcs(c).value();
  EXPECT_EQ(store->prefix(), "custom");
  auto* gcs = dynamic_cast<objstore::GcsClient*>(store->client().get());
  ASSERT_NE(gcs, nullptr);
  EXPECT_TRUE(gcs->settings().options.allow_http);
  EXPECT_EQ(gcs->settings().options.connect_timeout, std::chrono::seconds(3));
  EXPECT_EQ(gcs->settings().bucket, "bucket");
}

}  // namespace
}  // namespace vantrel::content
