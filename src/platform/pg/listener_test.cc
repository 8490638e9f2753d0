#include "platform/pg/listener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/pg/test_support.h"

namespace vantrel::pg {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::open_test_conn;

// Collects what a listener delivers, for the test thread to wait on.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Notification> got;
  std::optional<Error> ended;

  Listener::OnNotify on_notify() {
    return [this](Notification n) {
      std::lock_guard l(mu);
      got.push_back(std::move(n));
      cv.notify_all();
    };
  }
  Listener::OnEnd on_end() {
    return [this](const Error& e) {
      std::lock_guard l(mu);
      ended = e;
      cv.notify_all();
    };
  }
  bool wait_for_count(std::size_t n, seconds timeout = seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] { return got.size() >= n; });
  }
  bool wait_for_end(seconds timeout = seconds(10)) {
    std::unique_lock l(mu);
    return cv.wait_for(l, timeout, [&] { return ended.has_value(); });
  }
};

Status notify(Connection& c, const std::string& channel, const std::string& payload) {
  auto r = c.query("SELECT pg_notify($1, $2)", {Param::text(channel), Param::text(payload)});
  return r.ok() ? Status::Ok() : Status(std::move(r).error());
}

TEST(Listener, DeliversNotificationsInOrder) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(conn, open_test_conn());
  PG_ASSIGN_OR_FAIL(sender, open_test_conn());
  Inbox inbox;
  PG_ASSIGN_OR_FAIL(listener, Listener::start(std::move(conn), inbox.on_notify(), inbox.on_end()));
  PG_ASSERT_OK(listener->listen("vantrel_events"));
  PG_ASSERT_OK(listener->listen("MixedCase"));  // taken exactly as given

  PG_ASSERT_OK(notify(sender, "vantrel_events", "41"));
  ASSERT_TRUE(inbox.wait_for_count(1));
  {
    std::lock_guard l(inbox.mu);
    EXPECT_EQ(inbox.got[0].channel, "vantrel_events");
    EXPECT_EQ(inbox.got[0].payload, "41");
    EXPECT_EQ(inbox.got[0].sender_pid, sender.backend_pid());
  }

  PG_ASSIGN_OR_FAIL(txn, sender.begin());
  for (int i = 0; i < 50; ++i)
    PG_ASSERT_OK(notify(sender, "vantrel_events", std::to_string(100 + i)));
  PG_ASSERT_OK(notify(sender, "MixedCase", "m"));
  PG_ASSERT_OK(notify(sender, "mixedcase", "not listened"));
  PG_ASSERT_OK(txn.commit());
  ASSERT_TRUE(inbox.wait_for_count(52));
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard l(inbox.mu);
  ASSERT_EQ(inbox.got.size(), 52u);
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(inbox.got[1 + i].payload, std::to_string(100 + i));
  EXPECT_EQ(inbox.got[51].channel, "MixedCase");
}

// Statements run on the listening connection read notifications off the socket themselves; those
// must still reach the callback.
TEST(Listener, NotificationsReadByStatementsAreDelivered) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(conn, open_test_conn());
  Inbox inbox;
  PG_ASSIGN_OR_FAIL(listener, Listener::start(std::move(conn), inbox.on_notify()));
  PG_ASSERT_OK(listener->listen("self"));
  auto r = listener->with_connection(
      [](Connection& c) { return c.query_one("SELECT pg_notify('self', 'from me'), 5::int8"); });
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r->int8(1), 5);
  ASSERT_TRUE(inbox.wait_for_count(1));
  std::lock_guard l(inbox.mu);
  EXPECT_EQ(inbox.got[0].payload, "from me");
}

TEST(Listener, StopIsPromptAndFinal) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(conn, open_test_conn());
  PG_ASSIGN_OR_FAIL(sender, open_test_conn());
  Inbox inbox;
  PG_ASSIGN_OR_FAIL(listener, Listener::start(std::move(conn), inbox.on_notify(), inbox.on_end()));
  PG_ASSERT_OK(listener->listen("stopping"));
  EXPECT_TRUE(listener->running());
  auto start = std::chrono::steady_clock::now();
  listener->stop();
  // Without the wake-up the loop would wait in poll for ever; any bound tells the two apart.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(listener->running());
  listener->stop();  // idempotent
  PG_ASSERT_OK(notify(sender, "stopping", "late"));
  std::this_thread::sleep_for(milliseconds(100));
  std::lock_guard l(inbox.mu);
  EXPECT_TRUE(inbox.got.empty());
  EXPECT_FALSE(inbox.ended.has_value());  // on_end is for connections that end by themselves
}

TEST(Listener, ReportsTheEndOfItsConnection) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(conn, open_test_conn());
  PG_ASSIGN_OR_FAIL(killer, open_test_conn());
  int pid = conn.backend_pid();
  Inbox inbox;
  PG_ASSIGN_OR_FAIL(listener, Listener::start(std::move(conn), inbox.on_notify(), inbox.on_end()));
  PG_ASSERT_OK(listener->listen("doomed"));
  PG_ASSERT_OK(killer.query("SELECT pg_terminate_backend($1)", {Param::int4(pid)}));
  ASSERT_TRUE(inbox.wait_for_end());
  EXPECT_TRUE(inbox.ended->connection_closed) << inbox.ended->message;
  for (int i = 0; i < 100 && listener->running(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(listener->running());
  auto after = listener->with_connection([](Connection& c) { return c.query("SELECT 1"); });
  EXPECT_FALSE(after.ok());
}

}  // namespace
}  // namespace vantrel::pg
