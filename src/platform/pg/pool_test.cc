/*
 * Checks Pool against a live PostgreSQL server: the transaction limit and turns, wait and create
 * timeouts, cancellation, reuse order, replacement of closed connections, dropping of connections
 * returned in a transaction, create errors, the statement timeout and the size bound under
 * concurrent use. Tests that need a request parked in a queue start it on another thread and poll
 * stats() until the waiting count shows it, so the release that follows really hands over to a
 * waiter. CreateTimeout needs no server, only a loopback socket that never answers.
 */
#include "platform/pg/pool.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "platform/pg/test_support.h"

namespace vantrel::pg {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::open_test_conn;
using testing::test_url;

// Builds a pool over the test URL, or `url` when given, with a 2 s create timeout and no TLS
// config, which the pool's contract allows only for settings that disable TLS.
std::shared_ptr<Pool> make_pool(std::uint64_t max, std::uint64_t wait_secs,
                                std::optional<std::string> statement_timeout = std::nullopt,
                                std::string url = "") {
  auto s = ConnectSettings::parse(url.empty() ? *test_url() : url);
  EXPECT_TRUE(s.ok());
  PoolSettings ps;
  ps.max_size = max;
  ps.wait_timeout_secs = wait_secs;
  ps.create_timeout_secs = 2;
  ps.statement_timeout_ms = std::move(statement_timeout);
  return Pool::create(*s, ps, nullptr);
}

TEST(Pool, TransactionsLeaveAQuarterOfThePoolToOtherRequests) {
  VANTREL_REQUIRE_PG();
  // Worked limits: size 1 keeps its one connection, 2 - max(1, 0) = 1, 16 - 4 = 12, and 4 - 1 = 3
  // below.
  EXPECT_EQ(make_pool(1, 1)->transaction_limit(), 1u);
  EXPECT_EQ(make_pool(2, 1)->transaction_limit(), 1u);
  EXPECT_EQ(make_pool(16, 1)->transaction_limit(), 12u);
  auto pool = make_pool(4, 1);
  ASSERT_EQ(pool->transaction_limit(), 3u);
  // These three take every turn, and their connections stay out until held is cleared.
  std::vector<PooledConnection> held;
  for (int i = 0; i < 3; ++i) {
    PG_ASSIGN_OR_FAIL(c, pool->acquire_for_transaction());
    held.push_back(std::move(c));
  }
  // A fourth transaction waits for a turn and gives up at the wait timeout, holding nothing...
  auto late = pool->acquire_for_transaction();
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, ErrorKind::kPoolWaitTimeout);
  // The timed-out transaction removed itself from the turn queue.
  EXPECT_EQ(pool->stats().transactions_waiting, 0u);
  // ...while any other request still finds the last connection.
  {
    PG_ASSIGN_OR_FAIL(other, pool->acquire());
    // acquire takes no turn, so a fourth connection is opened and all four count as open.
    EXPECT_EQ(pool->stats().open, 4u);
  }
  // Each destroyed connection releases its turn; with nobody waiting turns_ falls back to 0.
  held.clear();
  EXPECT_EQ(pool->stats().transactions, 0u);

  // A waiting transaction gets the turn a finished one hands back.
  auto pair = make_pool(2, 30);
  std::optional<PooledConnection> first;
  {
    PG_ASSIGN_OR_FAIL(c, pair->acquire_for_transaction());
    first.emplace(std::move(c));
  }
  std::future<bool> next = std::async(std::launch::async, [&] {
    auto c = pair->acquire_for_transaction();
    return c.ok();
  });
  // Polling until the second transaction is queued makes the reset below a hand-over rather than a
  // race with the turn check.
  while (pair->stats().transactions_waiting == 0)
    std::this_thread::sleep_for(milliseconds(1));
  // Returns the connection to the pool, then passes the turn straight to the waiter, which then
  // takes that idle connection.
  first.reset();
  EXPECT_TRUE(next.get());
  // The waiter's connection was destroyed at the end of its lambda, which returned the turn it had
  // been passed.
  EXPECT_EQ(pair->stats().transactions, 0u);
}

TEST(Pool, OneConnectionSecondRequestTimesOut) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(1, 1);
  EXPECT_EQ(pool->stats().open, 0u);  // nothing is dialled up front
  int pid = 0;
  {
    PG_ASSIGN_OR_FAIL(a, pool->acquire());
    pid = a->backend_pid();
    auto start = steady_clock::now();
    // With the only connection out and a 1 s wait timeout, this waits the whole timeout; the check
    // below leaves 100 ms of slack.
    auto b = pool->acquire();
    auto waited = steady_clock::now() - start;
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().kind, ErrorKind::kPoolWaitTimeout);
    EXPECT_EQ(b.error().message, "Timeout occurred while waiting for a slot to become available");
    EXPECT_EQ(b.error().classify(), ErrorClass::kUnavailable);
    EXPECT_GE(waited, milliseconds(900));
    // The timed-out request left the queue.
    EXPECT_EQ(pool->stats().waiting, 0u);
  }
  // `a` was returned idle at the end of the block, so this takes it rather than opening another.
  PG_ASSIGN_OR_FAIL(again, pool->acquire());
  EXPECT_EQ(again->backend_pid(), pid);  // reused, not reopened
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST(Pool, ZeroWaitAndZeroSize) {
  VANTREL_REQUIRE_PG();
  // A wait timeout of 0 puts the deadline at now, so the queued request gives up at once.
  auto pool = make_pool(1, 0);
  PG_ASSIGN_OR_FAIL(a, pool->acquire());
  auto start = steady_clock::now();
  auto b = pool->acquire();
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, ErrorKind::kPoolWaitTimeout);
  EXPECT_LT(steady_clock::now() - start,
            std::chrono::seconds(5));  // no wait, however slow the machine

  // Size 0: open_ < 0 never holds, so there is never room and every request queues and times out.
  auto empty = make_pool(0, 0);
  auto none = empty->acquire();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::kPoolWaitTimeout);
}

TEST(Pool, WaitersAreServedWhenAConnectionReturns) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(1, 10);
  // Held behind a unique_ptr so it can be given back while the waiter is parked.
  auto held = std::make_unique<Result<PooledConnection>>(pool->acquire());
  ASSERT_TRUE(held->ok());
  int pid = (**held)->backend_pid();
  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool->acquire();
    return c.ok() ? c.value()->backend_pid() : -1;
  });
  while (pool->stats().waiting == 0)
    std::this_thread::sleep_for(milliseconds(5));
  // give_back hands the connection directly to the queued request, hence the same backend pid.
  held.reset();
  EXPECT_EQ(waiter.get(), pid);
}

TEST(Pool, CancelledWaitEnds) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(1, 30);
  PG_ASSIGN_OR_FAIL(a, pool->acquire());
  std::stop_source stop;
  // Runs on another thread because acquire blocks until the stop token fires or the 30 s timeout
  // ends.
  auto waiter = std::async(std::launch::async, [&] { return pool->acquire(stop.get_token()); });
  while (pool->stats().waiting == 0)
    std::this_thread::sleep_for(milliseconds(5));
  // The condition_variable_any wait wakes on the stop request; the waiter leaves the queue and
  // reports kCancelled.
  stop.request_stop();
  auto r = waiter.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kCancelled);
}

TEST(Pool, OldestReturnedIsReusedFirst) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(3, 1);
  std::vector<int> pids;
  {
    std::vector<PooledConnection> held;
    for (int i = 0; i < 3; ++i) {
      PG_ASSIGN_OR_FAIL(c, pool->acquire());
      pids.push_back(c->backend_pid());
      held.push_back(std::move(c));
    }
    // Give back in the order 1, 0, 2.
    PooledConnection c1 = std::move(held[1]);
    { PooledConnection gone = std::move(c1); }
    { PooledConnection gone = std::move(held[0]); }
    { PooledConnection gone = std::move(held[2]); }
  }
  // The three connections sit in idle_ in return order, so reuse starts with held[1]'s connection
  // and then held[0]'s.
  EXPECT_EQ(pool->stats().idle, 3u);
  PG_ASSIGN_OR_FAIL(first, pool->acquire());
  EXPECT_EQ(first->backend_pid(), pids[1]);
  PG_ASSIGN_OR_FAIL(second, pool->acquire());
  EXPECT_EQ(second->backend_pid(), pids[0]);
}

TEST(Pool, ClosedIdleConnectionsAreReplaced) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(1, 1);
  int pid = 0;
  {
    PG_ASSIGN_OR_FAIL(c, pool->acquire());
    pid = c->backend_pid();
  }
  PG_ASSIGN_OR_FAIL(killer, open_test_conn());
  // Ends the idle connection's backend from another session; the second argument makes the call
  // wait up to 5000 ms for the backend to exit.
  PG_ASSERT_OK(killer.query("SELECT pg_terminate_backend($1, 5000)", {Param::int4(pid)}));
  // check_alive finds the connection closed; with no other idle one its unit becomes room, so a
  // new backend is opened and open stays 1.
  PG_ASSIGN_OR_FAIL(fresh, pool->acquire());
  EXPECT_NE(fresh->backend_pid(), pid);
  EXPECT_EQ(*fresh->query_one("SELECT 1::int8")->int8(0), 1);
  EXPECT_EQ(pool->stats().open, 1u);
}

TEST(Pool, ConnectionsInATransactionAreNotPooled) {
  VANTREL_REQUIRE_PG();
  auto pool = make_pool(2, 1);
  {
    PG_ASSIGN_OR_FAIL(c, pool->acquire());
    PG_ASSERT_OK(c->batch("BEGIN"));
    PG_ASSERT_OK(c->batch("CREATE TEMP TABLE never_seen(v int)"));
  }
  // The connection came back inside a transaction, so give_back closed it and released its unit
  // instead of pooling it.
  EXPECT_EQ(pool->stats().open, 0u);
  // A new connection is opened, with neither the temporary table nor an open transaction.
  PG_ASSIGN_OR_FAIL(c, pool->acquire());
  EXPECT_TRUE(c->is_idle());
  EXPECT_EQ(pool->stats().open, 1u);

  // detach releases the unit, so open drops to 0 while the Connection stays usable outside the
  // pool.
  Connection out = std::move(c).detach();
  EXPECT_EQ(pool->stats().open, 0u);
  EXPECT_EQ(*out.query_one("SELECT 2::int8")->int8(0), 2);  // still usable, no longer counted
}

TEST(Pool, CreateErrors) {
  VANTREL_REQUIRE_PG();
  auto s = ConnectSettings::parse(*test_url());
  ASSERT_TRUE(s.ok());
  // An unknown database name makes the server refuse the login, so the error comes from opening a
  // connection rather than from the wait.
  s->set("dbname", "vantrel_no_such_db");
  PoolSettings ps;
  auto pool = Pool::create(*s, ps, nullptr);
  auto r = pool->acquire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kPoolCreate);
  EXPECT_EQ(r.error().message.rfind("Error occurred while creating a new object: ", 0), 0u)
      << r.error().message;
  // The server's SQLSTATE is carried through the kPoolCreate error.
  EXPECT_EQ(r.error().sqlstate, "3D000");
  EXPECT_EQ(r.error().classify(), ErrorClass::kFatal);
  EXPECT_EQ(pool->stats().open, 0u);  // the room is given back

  auto refused =
      make_pool(1, 1, std::nullopt, "postgresql://u@127.0.0.1:1/db?sslmode=disable")->acquire();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().classify(), ErrorClass::kUnavailable);
}

// A server that accepts TCP but never answers: opening a connection runs into the create timeout.
TEST(Pool, CreateTimeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // A zeroed address with port 0 lets the kernel pick a free loopback port, which getsockname
  // reads back for the URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The listener never calls accept, yet the kernel completes handshakes for its backlog, so the
  // client connects and then waits for a reply until the 1 s create timeout.
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url =
      "postgresql://u@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/db?sslmode=disable";

  auto s = ConnectSettings::parse(url);
  ASSERT_TRUE(s.ok());
  PoolSettings ps;
  ps.create_timeout_secs = 1;
  auto pool = Pool::create(*s, ps, nullptr);
  auto start = steady_clock::now();
  auto r = pool->acquire();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::kPoolCreateTimeout);
  EXPECT_EQ(r.error().message, "Timeout occurred while creating a new object");
  EXPECT_EQ(r.error().classify(), ErrorClass::kUnavailable);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));
  // The failed open gave its unit back.
  EXPECT_EQ(pool->stats().open, 0u);
  ::close(fd);
}

TEST(Pool, StatementTimeoutAppliesToPooledConnections) {
  VANTREL_REQUIRE_PG();
  // The timeout text goes into the options parameter as given, '+' included.
  auto pool = make_pool(1, 1, std::string("+150"));
  EXPECT_EQ(pool->connect_settings().get("options"), "-c statement_timeout=+150");
  PG_ASSIGN_OR_FAIL(c, pool->acquire());
  // The server reads the value as milliseconds and reports it as 150ms.
  EXPECT_EQ(*c->query_one("SHOW statement_timeout")->text(0), "150ms");
  // pg_sleep(5) outlasts the 150 ms limit, so the server cancels the statement.
  auto slow = c->query("SELECT pg_sleep(5)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().sqlstate, "57014");
  EXPECT_EQ(slow.error().classify(), ErrorClass::kFatal);
}

TEST(Pool, NeverLendsMoreThanItsMaximum) {
  VANTREL_REQUIRE_PG();
  // Eight threads make 15 acquisitions each over three connections; the 30 s wait is long enough
  // that none should time out.
  auto pool = make_pool(3, 30);
  std::atomic<int> out{0};
  std::atomic<int> peak{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        auto c = pool->acquire();
        if (!c.ok()) {
          ++failures;
          continue;
        }
        // `out` counts the connections held at the same time across threads.
        int now = ++out;
        int p = peak.load();
        // Raises peak to now only while now is larger; a failed exchange reloads p and tries
        // again.
        while (now > p && !peak.compare_exchange_weak(p, now)) {
        }
        if (!(*c)->query("SELECT 1").ok()) ++failures;
        --out;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_LE(peak.load(), 3);
  // Every unit taken was returned, so at most three connections remain counted.
  EXPECT_LE(pool->stats().open, 3u);
}

}  // namespace
}  // namespace vantrel::pg
