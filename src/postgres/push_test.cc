// Push subscriptions against the real server: the change feed's EventSubscription and the
// co-editing relay (its table, publish, replay, prune and CoeditRelaySub).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/cancel.h"
#include "postgres/coedit_relay.h"
#include "postgres/event_subscription.h"
#include "postgres/test_util.h"

namespace vantrel::postgres {
namespace {

using namespace std::chrono_literals;
using testing::must;
using testing::PgStoreFixture;

// Long enough for a wake-up on a loaded machine; only reached when something is wrong.
constexpr auto kPatience = 20s;
// How long a call that must wait is given to (wrongly) return.
constexpr auto kQuiet = 200ms;

// Waits at most `within` for the future and reports whether it finished. Tests use it both ways:
// false within kQuiet shows a call is still blocked, and true within kPatience shows it woke.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds within) {
  return f.wait_for(within) == std::future_status::ready;
}

// Keeps the events' order, so comparing against an expected vector checks both which seqs arrived
// and their order.
std::vector<std::int64_t> seqs_of(const std::vector<Event>& events) {
  std::vector<std::int64_t> out;
  for (const Event& e : events)
    out.push_back(e.seq);
  return out;
}

// The relay counterpart of the event overload, in the notes' delivered order.
std::vector<std::int64_t> seqs_of(const std::vector<CoeditRelayNote>& notes) {
  std::vector<std::int64_t> out;
  for (const CoeditRelayNote& n : notes)
    out.push_back(n.seq);
  return out;
}

// Shared by the change feed tests. The fixture's own store is the workspace the tests treat as 1;
// `for_workspace(2)` gives another.
struct PushTest : PgStoreFixture {
  // The path is always "/" plus the kind and the timestamp is fixed. `to` picks another store
  // handle, and null means the fixture's. `must` fails the test on an error and yields the new
  // seq.
  std::int64_t append(const std::string& kind, std::optional<std::string> branch = std::nullopt,
                      MetadataStore* to = nullptr) {
    EventInit init;
    init.kind = kind;
    init.path = "/" + kind;
    init.branch = std::move(branch);
    return must((to ? to : store.get())->append_event(init, 1'700'000'000));
  }

  // Appends n events in one statement (each a row of the feed, in seq order).
  void append_many(int n) {
    // Bypasses append_event and writes the rows straight into fs_event for workspace 1 in one
    // statement. It is used to build a backlog larger than one batch.
    exec(
        "INSERT INTO fs_event(workspace_id, kind, path, ts) SELECT 1, 'bulk', '/b', 0 FROM "
        "generate_series(1, " +
        std::to_string(n) + ")");
  }

  // `after` is the seq the cursor starts past; 0 delivers the whole feed. A set branch limits
  // delivery to events of that branch.
  EventSubscription subscribe(std::int64_t after = 0,
                              std::optional<std::string> branch = std::nullopt) {
    return must(EventSubscription::open(*store, after, std::move(branch)));
  }

  // Kills a server backend by pid, so a subscription's connection can be ended from outside it.
  void terminate(int pid) { exec("SELECT pg_terminate_backend(" + std::to_string(pid) + ")"); }
};

// ---- change feed ---------------------------------------------------------------------------

TEST_F(PushTest, BacklogComesAtOnceThenRecvWaitsForTheNextAppend) {
  const std::int64_t a = append("one");
  const std::int64_t b = append("two");
  const std::int64_t c = append("three");
  // Opened after the three appends, so they are all backlog for the first recv.
  EventSubscription sub = subscribe();
  // A backlog is returned at once, without waiting for a notification.
  const std::vector<Event> first = must(sub.recv());
  EXPECT_EQ(seqs_of(first), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(first[1].kind, "two");
  EXPECT_EQ(first[1].path, "/two");

  // Runs on another thread so this thread can check that the call blocks and then wake it.
  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  ASSERT_FALSE(ready(next, kQuiet));
  const std::int64_t d = append("four");
  ASSERT_TRUE(ready(next, kPatience));
  EXPECT_EQ(seqs_of(must(next.get())), (std::vector<std::int64_t>{d}));
  // The cursor moves to the seq of the last event delivered.
  EXPECT_EQ(sub.cursor(), d);
}

TEST_F(PushTest, ABacklogBeyondOneBatchComesOverConsecutiveCallsWithoutWaiting) {
  // 2000 rows, more than one batch holds.
  append_many(2000);
  EventSubscription sub = subscribe();
  // Both recvs run on a worker so that a recv which wrongly waits fails the test after kPatience
  // instead of hanging it.
  auto batches = std::async(std::launch::async, [&] {
    std::vector<std::size_t> sizes;
    sizes.push_back(must(sub.recv()).size());
    sizes.push_back(must(sub.recv()).size());
    return sizes;
  });
  ASSERT_TRUE(ready(batches, kPatience));
  // Batches are capped at 1024: 2000 comes as 1024 and then 976, and the second call drains the
  // rest without waiting.
  EXPECT_EQ(batches.get(), (std::vector<std::size_t>{1024, 976}));
}

TEST_F(PushTest, AfterSeqSkipsWhatTheSubscriberAlreadyHas) {
  const std::int64_t a = append("a");
  const std::int64_t b = append("b");
  // The cursor starts at a, so only b is newer.
  EventSubscription sub = subscribe(a);
  EXPECT_EQ(seqs_of(must(sub.recv())), (std::vector<std::int64_t>{b}));
}

TEST_F(PushTest, ManyAppendsWhileNobodyWaitsComeAsOneBatch) {
  // Subscribed first, so the 50 appends notify while no recv is waiting.
  EventSubscription sub = subscribe();
  for (int i = 0; i < 50; ++i)
    append("burst");
  // One drain returns every pending event, up to the batch cap.
  EXPECT_EQ(must(sub.recv()).size(), 50u);
  // The rings of the burst collapsed into at most one: the next recv drains nothing and waits.
  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  ASSERT_FALSE(ready(next, kQuiet));
  append("late");
  ASSERT_TRUE(ready(next, kPatience));
  EXPECT_EQ(must(next.get()).size(), 1u);
}

TEST_F(PushTest, ABranchSubscriptionSeesOnlyItsBranchAndItsCursorPassesTheOthers) {
  append("m1", "main");
  append("d1", "dev");
  append("host");  // no branch: never delivered to a branch subscription
  append("m2", "main");
  const std::int64_t last = append("d2", "dev");
  // Only main's events are delivered, starting from the beginning of the feed.
  EventSubscription sub = subscribe(0, "main");
  std::vector<Event> got = must(sub.recv());
  // dev events and the event with no branch are both left out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].kind, "m1");
  EXPECT_EQ(got[1].kind, "m2");

  // The next drain finds nothing of main and moves the cursor to the head of the feed, where a
  // cancelled wait leaves it.
  rt::CancelToken token;
  // The recv runs under a CancelScope, so token.cancel ends its wait with a cancelled error.
  auto idle = std::async(std::launch::async, [&] {
    rt::CancelScope scope(token);
    return sub.recv();
  });
  ASSERT_FALSE(ready(idle, kQuiet));
  token.cancel();
  ASSERT_TRUE(ready(idle, kPatience));
  EXPECT_TRUE(idle.get().error().is_cancelled());
  // Although nothing was delivered, the cursor stands at d2, the feed's last seq, past every event
  // of the other branches.
  EXPECT_EQ(sub.cursor(), last);

  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  // d3 and d4 wake the wait but match no branch filter, so only m3 comes back.
  append("d3", "dev");
  append("d4");
  const std::int64_t m3 = append("m3", "main");
  ASSERT_TRUE(ready(next, kPatience));
  got = must(next.get());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].seq, m3);
  EXPECT_EQ(got[0].branch, "main");
}

TEST_F(PushTest, OtherWorkspacesWakeTheSubscriberButAreNeverReturned) {
  // A handle on workspace 2 of the same database.
  auto other = store->for_workspace(2);
  EventSubscription sub = subscribe();
  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  append("elsewhere", std::nullopt, other.get());
  // The other workspace's append may wake the waiter, but recv filters it out and keeps waiting.
  ASSERT_FALSE(ready(next, kQuiet));
  const std::int64_t mine = append("mine");
  ASSERT_TRUE(ready(next, kPatience));
  EXPECT_EQ(seqs_of(must(next.get())), (std::vector<std::int64_t>{mine}));
}

// What a receive on a subscription whose connection ended says: that it ended, and what to do.
constexpr std::string_view kEnded =
    "metadata store error: this subscription ended with its connection to the database";
// Checked as a substring anywhere in the message, while kEnded must be the message's start.
constexpr std::string_view kAgain = "subscribe again";

TEST_F(PushTest, AnEndedConnectionEndsTheWaitThenFailsTheNextDrain) {
  EventSubscription sub = subscribe();
  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  ASSERT_FALSE(ready(next, kQuiet));
  // Ends the subscription's connection while a recv is waiting on it.
  terminate(sub.backend_pid());
  ASSERT_TRUE(ready(next, kPatience));
  // The recv that was waiting returns an empty batch, not an error.
  EXPECT_TRUE(must(next.get()).empty());
  // The end of the connection is reported on the next recv, as a Metadata error.
  const Result<std::vector<Event>> after = sub.recv();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), ErrorKind::Metadata) << after.error().message();
  EXPECT_TRUE(after.error().message().starts_with(kEnded)) << after.error().message();
  EXPECT_NE(after.error().message().find(kAgain), std::string::npos) << after.error().message();
}

TEST_F(PushTest, ACancelledRecvKeepsTheCursorAndTheNextOneDelivers) {
  EventSubscription sub = subscribe();
  rt::CancelToken token;
  auto waiting = std::async(std::launch::async, [&] {
    rt::CancelScope scope(token);
    return sub.recv();
  });
  ASSERT_FALSE(ready(waiting, kQuiet));
  token.cancel();
  ASSERT_TRUE(ready(waiting, kPatience));
  const Result<std::vector<Event>> cancelled = waiting.get();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_TRUE(cancelled.error().is_cancelled());
  // A cancelled wait leaves the cursor where it was, so nothing is skipped.
  EXPECT_EQ(sub.cursor(), 0);
  const std::int64_t a = append("a");
  // A plain recv after the cancellation delivers the event appended since.
  EXPECT_EQ(seqs_of(must(sub.recv())), (std::vector<std::int64_t>{a}));
}

TEST_F(PushTest, AFailedConnectIsAMetadataErrorAndLeavesNothingRunning) {
  // Points at a database name that does not exist on the server.
  auto bad =
      PostgresMetadataStore::connect(testing::with_database(db->url(), "vantrel_no_such_database"));
  // The store handle is created without error; the failure shows only when open connects.
  ASSERT_TRUE(bad.ok());
  const Result<EventSubscription> sub = EventSubscription::open(**bad, 0, std::nullopt);
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().kind(), ErrorKind::Metadata);
  // The message names the database that could not be reached.
  EXPECT_NE(sub.error().message().find("vantrel_no_such_database"), std::string::npos)
      << sub.error().message();
}

// Subscribers and appenders at once: every subscriber receives every event exactly once, in
// order, although appends from several connections race.
TEST_F(PushTest, ConcurrentAppendersAndSubscribersLoseNothing) {
  constexpr int kAppenders = 4;
  constexpr int kEach = 150;
  constexpr int kSubscribers = 3;
  // Each subscription is opened before any append, so each starts at cursor 0.
  std::vector<EventSubscription> subs;
  for (int i = 0; i < kSubscribers; ++i)
    subs.push_back(subscribe());
  std::vector<std::future<std::vector<std::int64_t>>> readers;
  for (EventSubscription& s : subs) {
    // Reads until all 600 seqs are in. An empty batch means the connection ended; breaking then
    // lets the comparison fail instead of hanging.
    readers.push_back(std::async(std::launch::async, [&s] {
      std::vector<std::int64_t> seen;
      while (seen.size() < kAppenders * kEach) {
        std::vector<Event> batch = must(s.recv());
        if (batch.empty()) break;
        for (const Event& e : batch)
          seen.push_back(e.seq);
      }
      return seen;
    }));
  }
  std::vector<std::thread> appenders;
  for (int a = 0; a < kAppenders; ++a) {
    // Four threads append through the fixture's store at once.
    appenders.emplace_back([&] {
      for (int i = 0; i < kEach; ++i)
        append("w");
    });
  }
  for (std::thread& t : appenders)
    t.join();
  // Every seq of workspace 1 in order, joined by commas. Exact equality with each reader's list
  // rules out losses, duplicates and reordering.
  const std::string all =
      q("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM fs_event WHERE workspace_id = 1");
  for (auto& r : readers) {
    ASSERT_TRUE(ready(r, kPatience));
    std::string seen;
    for (std::int64_t s : r.get())
      seen += (seen.empty() ? "" : ",") + std::to_string(s);
    EXPECT_EQ(seen, all);
  }
}

// ---- co-editing relay ----------------------------------------------------------------------

std::string text_of(const Bytes& b) {
  // Copies by size, so NUL bytes inside the delta are kept.
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// A byte view over the string's characters. It is only valid while `s` is.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct RelayTest : PushTest {
  // ASSERT_OK inside a helper only ends the helper; the calling test carries on after a failure is
  // recorded.
  void publish(std::string_view path, std::string_view origin, std::string_view delta,
               PostgresMetadataStore* to = nullptr) {
    ASSERT_OK((to ? to : store.get())->coedit_publish(path, origin, bytes(delta)));
  }
  std::vector<std::string> deltas(const std::vector<CoeditRelayNote>& notes) {
    std::vector<std::string> out;
    for (const CoeditRelayNote& n : notes)
      out.push_back(text_of(n.delta));
    return out;
  }
};

// Four threads, each on its own connection, create the relay at the same time.
TEST_F(RelayTest, InitTwiceOrAtOnceLeavesOneTableAndItsIndexes) {
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 4; ++i) {
    workers.emplace_back([&] {
      auto other = must(PostgresMetadataStore::connect(db->url()));
      if (!other->coedit_relay_init().ok()) ++failures;
    });
  }
  for (std::thread& t : workers)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  // A fifth call, on a table that already exists, also succeeds.
  ASSERT_OK(store->coedit_relay_init());
  EXPECT_EQ(q("SELECT count(*)::text FROM pg_tables WHERE tablename = 'coedit_op'"), "1");
  // Exactly the primary key and the two named indexes; no duplicate of either.
  EXPECT_EQ(q("SELECT string_agg(indexname, ',' ORDER BY indexname) FROM pg_indexes WHERE "
              "tablename = 'coedit_op'"),
            "coedit_op_created,coedit_op_pkey,coedit_op_room");
}

TEST_F(RelayTest, PublishAndReplayNeedTheTableThatSubscribeCreates) {
  // Before any init the table is missing: publish fails with 42P01, undefined_table, classed as
  // Fatal.
  const Result<void> published = store->coedit_publish("/a.md", "w1", bytes("x"));
  ASSERT_FALSE(published.ok());
  EXPECT_EQ(published.error().kind(), ErrorKind::Backend);
  EXPECT_EQ(published.error().error_class(), ErrorClass::Fatal);
  EXPECT_EQ(sqlstate_of(published.error()), "42P01");
  EXPECT_EQ(sqlstate_of(store->coedit_replay("/a.md").error()), "42P01");
  // Neither the failed publish nor the replay created the table.
  EXPECT_EQ(q("SELECT count(*)::text FROM pg_tables WHERE tablename = 'coedit_op'"), "0");

  // Subscribing creates the table, after which publish works.
  CoeditRelaySub sub = must(store->coedit_subscribe());
  publish("/a.md", "w1", "x");
  EXPECT_EQ(deltas(must(sub.recv())), (std::vector<std::string>{"x"}));
}

TEST_F(RelayTest, ReplayMatchesThePathExactlyAndKeepsEveryOriginInOrder) {
  ASSERT_OK(store->coedit_relay_init());
  publish("/a.md", "w1", "1");
  // "a.md" without the slash is a separate room.
  publish("a.md", "w1", "other room");
  publish("/a.md", "w2", "");  // an empty delta is stored like any other
  // Arbitrary bytes, including NUL and 0xff, round-trip unchanged.
  publish("/a.md", "w1", std::string("\0\xff", 2));
  const std::vector<CoeditRelayNote> notes = must(store->coedit_replay("/a.md"));
  // The rows of "/a.md" from both origins, and none of "a.md".
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(deltas(notes), (std::vector<std::string>{"1", "", std::string("\0\xff", 2)}));
  EXPECT_EQ(notes[1].origin, "w2");
  EXPECT_EQ(notes[1].path, "/a.md");
  const std::vector<std::int64_t> seqs = seqs_of(notes);
  // Replay returns rows in ascending seq.
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_EQ(deltas(must(store->coedit_replay("a.md"))), (std::vector<std::string>{"other room"}));
  // A path with no rows gives an empty list, not an error.
  EXPECT_TRUE(must(store->coedit_replay("/nothing.md")).empty());
}

TEST_F(RelayTest, ATableOfTheBuildBeforeGainsWhatEachFramesWorkerHadAppliedAndKeepsItsRows) {
  // The table as the build before made it, with a row of that build.
  exec(
      "CREATE TABLE coedit_op (seq BIGSERIAL PRIMARY KEY, path TEXT NOT NULL, origin TEXT NOT "
      "NULL, delta BYTEA NOT NULL, created_at BIGINT NOT NULL, workspace_id BIGINT NOT NULL "
      "DEFAULT 1)");
  // A row that has no applied value.
  exec(
      "INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at) VALUES (1, '/a', "
      "'old', 'x', 1)");
  // Subscribing upgrades the old table by adding the applied column; its existing row keeps.
  CoeditRelaySub sub = must(store->coedit_subscribe());
  // The final argument is stored as the row's applied value.
  ASSERT_OK(store->coedit_publish("/a", "w1", bytes("y"), 1));
  // A worker of the build before publishes beside this one, naming no column it does not know.
  exec(
      "INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at) VALUES (1, '/a', "
      "'old', 'z', 1)");
  // The helper passes no applied value, so this row's applied is null too.
  publish("/a", "w1", "w");
  // Replay and a subscription's first drain return the same rows with the same applied values.
  for (const std::vector<CoeditRelayNote>& notes :
       {must(store->coedit_replay("/a")), must(sub.recv())}) {
    ASSERT_EQ(deltas(notes), (std::vector<std::string>{"x", "y", "z", "w"}));
    EXPECT_EQ(notes[0].applied, std::nullopt);
    EXPECT_EQ(notes[1].applied, std::optional<std::int64_t>(1));
    EXPECT_EQ(notes[2].applied, std::nullopt);
    EXPECT_EQ(notes[3].applied, std::nullopt);
  }
  // Again: the column is there once.
  ASSERT_OK(store->coedit_relay_init());
  // Running init again does not add a second applied column.
  EXPECT_EQ(q("SELECT count(*)::text FROM information_schema.columns WHERE table_name = "
              "'coedit_op' AND column_name = 'applied'"),
            "1");
}

TEST_F(RelayTest, ANewSubscriberGetsWhatIsHeldThenWaitsForTheNextPublish) {
  ASSERT_OK(store->coedit_relay_init());
  publish("/a.md", "w1", "1");
  publish("/b.md", "w2", "2");
  publish("/a.md", "w2", "3");
  CoeditRelaySub sub = must(store->coedit_subscribe());
  // A new subscriber's first drain holds every stored row, across all paths, in seq order.
  EXPECT_EQ(deltas(must(sub.recv())), (std::vector<std::string>{"1", "2", "3"}));

  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  ASSERT_FALSE(ready(next, kQuiet));
  publish("/a.md", "w1", "4");
  ASSERT_TRUE(ready(next, kPatience));
  const std::vector<CoeditRelayNote> got = must(next.get());
  EXPECT_EQ(deltas(got), (std::vector<std::string>{"4"}));
  // The cursor ends at the seq of the last note delivered.
  EXPECT_EQ(sub.cursor(), got.back().seq);
}

TEST_F(RelayTest, ABacklogBeyondOneBatchComesOverTwoCalls) {
  ASSERT_OK(store->coedit_relay_init());
  // 1500 rows inserted directly, all dated now so no retention applies.
  exec(
      "INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at) SELECT 1, '/a', "
      "'w', '\\x00', extract(epoch FROM now())::bigint FROM generate_series(1, 1500)");
  CoeditRelaySub sub = must(store->coedit_subscribe());
  auto batches = std::async(std::launch::async, [&] {
    return std::vector<std::size_t>{must(sub.recv()).size(), must(sub.recv()).size()};
  });
  ASSERT_TRUE(ready(batches, kPatience));
  // The same 1024 cap as the feed: 1500 comes as 1024 and then 476.
  EXPECT_EQ(batches.get(), (std::vector<std::size_t>{1024, 476}));
}

// Two workspaces of one database with a document at the same path: neither sees the other's
// frames, by replay or by subscription.
TEST_F(RelayTest, WorkspacesNeverSeeEachOthersFrames) {
  // Both workspaces publish to the same path in one table.
  auto second = store->for_workspace(2);
  CoeditRelaySub sub1 = must(store->coedit_subscribe());
  CoeditRelaySub sub2 = must(second->coedit_subscribe());
  publish("/doc.md", "w1", "one", store.get());
  publish("/doc.md", "w1", "two", second.get());
  publish("/doc.md", "w2", "one again", store.get());
  EXPECT_EQ(deltas(must(store->coedit_replay("/doc.md"))),
            (std::vector<std::string>{"one", "one again"}));
  EXPECT_EQ(deltas(must(second->coedit_replay("/doc.md"))), (std::vector<std::string>{"two"}));

  std::vector<std::string> got1;
  // Workspace 1's two frames may come over more than one drain, so this collects until both are
  // in.
  while (got1.size() < 2) {
    for (std::string& d : deltas(must(sub1.recv())))
      got1.push_back(std::move(d));
  }
  EXPECT_EQ(got1, (std::vector<std::string>{"one", "one again"}));
  // sub2 sees only workspace 2's frame.
  EXPECT_EQ(deltas(must(sub2.recv())), (std::vector<std::string>{"two"}));
  auto next = std::async(std::launch::async, [&] { return sub2.recv(); });
  publish("/doc.md", "w2", "three", store.get());
  ASSERT_FALSE(ready(next, kQuiet));  // woken by workspace 1's publish, nothing for workspace 2
  publish("/doc.md", "w2", "four", second.get());
  ASSERT_TRUE(ready(next, kPatience));
  EXPECT_EQ(deltas(must(next.get())), (std::vector<std::string>{"four"}));
}

// The publish that draws a multiple of 256 prunes what is past the retention and a landed state
// holds; everything a late joiner needs within the window, or that nothing landed, stays for its
// replay.
TEST_F(RelayTest, PruneKeepsWhatALateJoinerNeedsWithinTheRetention) {
  ASSERT_OK(store->coedit_relay_init());
  // Two rows on /a, 400 and 200 seconds old, and one row on /b, 400 seconds old.
  exec(
      "INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at) VALUES "
      "(1, '/a', 'w', '\\x6f6c64', extract(epoch FROM now())::bigint - 400), "
      "(1, '/a', 'w', '\\x6b656570', extract(epoch FROM now())::bigint - 200), "
      "(1, '/b', 'w', '\\x6f6c64', extract(epoch FROM now())::bigint - 400)");
  // Records a landed state for /a only; /b has none.
  ASSERT_OK(store->coedit_covered("/a", 2));
  // A publish whose seq is not a multiple of 256 prunes nothing.
  exec("SELECT setval(pg_get_serial_sequence('coedit_op', 'seq'), 300)");
  publish("/a", "w", "301");
  // All rows stay, including the 400-second-old one.
  EXPECT_EQ(deltas(must(store->coedit_replay("/a"))),
            (std::vector<std::string>{"old", "keep", "301"}));
  // The next publish draws 512, which is 2 × 256, and so prunes.
  exec("SELECT setval(pg_get_serial_sequence('coedit_op', 'seq'), 511)");
  publish("/a", "w", "512");
  // The 400-second-old row on /a is gone while the 200-second one stays, so the retention falls
  // between those ages.
  EXPECT_EQ(deltas(must(store->coedit_replay("/a"))),
            (std::vector<std::string>{"keep", "301", "512"}));
  // /b's old row stays because no landed state covers /b.
  EXPECT_EQ(deltas(must(store->coedit_replay("/b"))), (std::vector<std::string>{"old"}));
}

TEST_F(RelayTest, AnEndedConnectionEndsTheWaitThenFailsTheNextDrain) {
  CoeditRelaySub sub = must(store->coedit_subscribe());
  auto next = std::async(std::launch::async, [&] { return sub.recv(); });
  ASSERT_FALSE(ready(next, kQuiet));
  // As with the change feed: ending the connection ends the wait, and the next recv reports it.
  terminate(sub.backend_pid());
  ASSERT_TRUE(ready(next, kPatience));
  EXPECT_TRUE(must(next.get()).empty());
  const Result<std::vector<CoeditRelayNote>> after = sub.recv();
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().kind(), ErrorKind::Metadata);
  EXPECT_TRUE(after.error().message().starts_with(kEnded)) << after.error().message();
  EXPECT_NE(after.error().message().find(kAgain), std::string::npos) << after.error().message();
}

// A publisher whose transaction is still open holds back the next publish of its workspace, so the
// later seq cannot commit (and be passed by a cursor) first; another workspace is not held back.
TEST_F(RelayTest, APublishWaitsForTheOpenPublishOfItsWorkspace) {
  CoeditRelaySub sub = must(store->coedit_subscribe());
  // A connection outside the store, so its transaction can be held open by hand.
  pg::Connection slow = db->raw();
  ASSERT_TRUE(slow.batch("BEGIN").ok());
  // Takes the transaction-scoped advisory lock on kRelayPublishLockClass with key 1, the lock that
  // workspace 1's publishes wait on.
  ASSERT_TRUE(
      slow.query("SELECT pg_advisory_xact_lock($1, 1)", {pg::Param::int4(kRelayPublishLockClass)})
          .ok());
  // A row that is still uncommitted, written while the lock is held.
  ASSERT_TRUE(slow.batch("INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at) "
                         "VALUES (1, '/a', 'slow', '\\x31', 0)")
                  .ok());
  auto held = std::async(std::launch::async, [&] { publish("/a", "fast", "2"); });
  // Workspace 2's publish, which takes a different lock key.
  auto other = std::async(std::launch::async, [&] {
    publish("/a", "fast", "elsewhere", store->for_workspace(2).get());
  });
  // The other workspace's publish is not held back.
  ASSERT_TRUE(ready(other, kPatience));
  ASSERT_FALSE(ready(held, kQuiet));
  // The commit releases the advisory lock and lets the held publish go on.
  ASSERT_TRUE(slow.batch("COMMIT").ok());
  ASSERT_TRUE(ready(held, kPatience));
  std::vector<std::string> got;
  while (got.size() < 2) {
    for (std::string& d : deltas(must(sub.recv())))
      got.push_back(std::move(d));
  }
  // The slow row, with its earlier seq, is delivered before the held publish.
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
}

// Publishers racing on several connections: each subscriber receives every row once, in seq
// order (publishes of a workspace commit in seq order, so no cursor passes a late commit).
TEST_F(RelayTest, ConcurrentPublishersAndSubscribersLoseNothing) {
  constexpr int kPublishers = 4;
  constexpr int kEach = 100;
  // Two subscribers opened before any publish, so each reads from the start.
  CoeditRelaySub a = must(store->coedit_subscribe());
  CoeditRelaySub b = must(store->coedit_subscribe());
  auto read_all_notes = [](CoeditRelaySub& s) {
    std::vector<std::int64_t> seen;
    while (seen.size() < kPublishers * kEach) {
      std::vector<CoeditRelayNote> batch = must(s.recv());
      if (batch.empty()) break;
      for (const CoeditRelayNote& n : batch)
        seen.push_back(n.seq);
    }
    return seen;
  };
  auto ra = std::async(std::launch::async, [&] { return read_all_notes(a); });
  auto rb = std::async(std::launch::async, [&] { return read_all_notes(b); });
  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p] {
      // Each publisher uses its own connection, so the publishes really race on the server.
      auto own = must(PostgresMetadataStore::connect(db->url()));
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(own->coedit_publish("/a", "w" + std::to_string(p), bytes("d")).ok());
    });
  }
  for (std::thread& t : publishers)
    t.join();
  // Every row of the table in seq order, against which each subscriber's list must match exactly.
  const std::string all = q("SELECT string_agg(seq::text, ',' ORDER BY seq) FROM coedit_op");
  for (auto* r : {&ra, &rb}) {
    ASSERT_TRUE(ready(*r, kPatience));
    std::string seen;
    for (std::int64_t s : r->get())
      seen += (seen.empty() ? "" : ",") + std::to_string(s);
    EXPECT_EQ(seen, all);
  }
}

}  // namespace
}  // namespace vantrel::postgres
