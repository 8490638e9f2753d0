#include "platform/pg/connection.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/pg/test_support.h"

namespace vantrel::pg {
namespace {

using testing::open_conn;
using testing::open_test_conn;
using testing::test_url;

TEST(Connection, BinaryRoundTripsPerType) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(c, open_test_conn());

  for (std::int64_t v :
       {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1}, std::int64_t{0},
        std::int64_t{1} << 40, std::numeric_limits<std::int64_t>::max()}) {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1, $1 = $2::text::int8",
                                       {Param::int8(v), Param::text(std::to_string(v))}));
    EXPECT_EQ(*row.int8(0), v);
    EXPECT_TRUE(*row.boolean(1)) << "server read a different value than " << v;
  }
  for (std::int32_t v : {std::numeric_limits<std::int32_t>::min(), -7, 0,
                         std::numeric_limits<std::int32_t>::max()}) {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1", {Param::int4(v)}));
    EXPECT_EQ(*row.int4(0), v);
  }
  for (std::string v : {std::string(), std::string("plain"),
                        std::string("h\xc3\xa9llo \xe2\x9c\x93"), std::string(100000, 'x')}) {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1, length($1)", {Param::text(v)}));
    EXPECT_EQ(*row.text(0), v);
  }
  {
    std::string bytes("\0\x01\xff\x80 tail", 9);
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1, length($1)::int8", {Param::bytea(bytes)}));
    auto got = *row.bytea(0);
    EXPECT_EQ(std::string(got.begin(), got.end()), bytes);
    EXPECT_EQ(*row.int8(1), 9);
  }
  for (bool v : {true, false}) {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1, NOT $1", {Param::boolean(v)}));
    EXPECT_EQ(*row.boolean(0), v);
    EXPECT_EQ(*row.boolean(1), !v);
  }
  for (double v : {0.0, -0.0, 1.5, -1e308, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::denorm_min()}) {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1", {Param::float8(v)}));
    EXPECT_EQ(*row.float8(0), v);
    EXPECT_EQ(std::signbit(*row.float8(0)), std::signbit(v));
  }
  {
    PG_ASSIGN_OR_FAIL(row, c.query_one("SELECT $1", {Param::float8(std::nan(""))}));
    EXPECT_TRUE(std::isnan(*row.float8(0)));
  }
  {
    std::vector<std::int64_t> ids = {5, -1, std::numeric_limits<std::int64_t>::max()};
    PG_ASSIGN_OR_FAIL(
        row, c.query_one("SELECT cardinality($1), $1[3], 5 = ANY($1)", {Param::int8_array(ids)}));
    EXPECT_EQ(*row.int4(0), 3);
    EXPECT_EQ(*row.int8(1), std::numeric_limits<std::int64_t>::max());
    EXPECT_TRUE(*row.boolean(2));
    PG_ASSIGN_OR_FAIL(empty, c.query_one("SELECT cardinality($1)", {Param::int8_array({})}));
    EXPECT_EQ(*empty.int4(0), 0);
  }
  {
    PG_ASSIGN_OR_FAIL(
        row, c.query_one("SELECT $1::int8, $2::text, $3::bytea, $4::bool, $5::float8, $6::int4",
                         {Param::null(), Param::null(), Param::null(), Param::null(), Param::null(),
                          Param::null()}));
    EXPECT_EQ(*row.opt_int8(0), std::nullopt);
    EXPECT_EQ(*row.opt_text(1), std::nullopt);
    EXPECT_EQ(*row.opt_bytea(2), std::nullopt);
    EXPECT_EQ(*row.opt_boolean(3), std::nullopt);
    EXPECT_EQ(*row.opt_float8(4), std::nullopt);
    EXPECT_EQ(*row.opt_int4(5), std::nullopt);
    EXPECT_TRUE(row.is_null(0));
  }
}

// Values whose column type is known only at run time go without a type: the server reads the
// bytes as the column's type.
TEST(Connection, InferredParamsFollowTheColumnType) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(c, open_test_conn());
  PG_ASSERT_OK(c.batch("CREATE TEMP TABLE inferred(a BIGINT, b TEXT, c BYTEA, d INT)"));
  PG_ASSIGN_OR_FAIL(n, c.execute("INSERT INTO inferred(a, b, c) VALUES ($1, $2, $3), ($4, $5, $6)",
                                 {Param::int8(-3).inferred(), Param::text("t").inferred(),
                                  Param::bytea(std::string("\0b", 2)).inferred(), Param::null(),
                                  Param::null(), Param::null()}));
  EXPECT_EQ(n, 2u);
  PG_ASSIGN_OR_FAIL(rows, c.query("SELECT a, b, c FROM inferred ORDER BY a NULLS LAST"));
  ASSERT_EQ(rows.size(), 2);
  EXPECT_EQ(*rows[0].int8(0), -3);
  EXPECT_EQ(*rows[0].text(1), "t");
  EXPECT_EQ(rows[0].bytea(2)->size(), 2u);
  EXPECT_TRUE(rows[1].is_null(0));

  // Eight bytes into a 4-byte column is refused by the server, not misread.
  auto wrong = c.execute("INSERT INTO inferred(d) VALUES ($1)", {Param::int8(1).inferred()});
  ASSERT_FALSE(wrong.ok());
  EXPECT_FALSE(wrong.error().sqlstate.empty()) << wrong.error().message;
  // A typed parameter that does not suit the column fails the statement.
  auto typed = c.execute("INSERT INTO inferred(a) VALUES ($1)", {Param::text("12")});
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().sqlstate, "42804") << typed.error().message;
  EXPECT_EQ(typed.error().classify(), ErrorClass::kFatal);
  EXPECT_FALSE(typed.error().connection_closed);
}

TEST(Connection, ReadsCheckTheColumnType) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(c, open_test_conn());
  PG_ASSIGN_OR_FAIL(row,
                    c.query_one("SELECT 7::int4 AS small, 'x'::text AS name, NULL::int8 AS gone, "
                                "'\\x00'::bytea AS raw, 1.5::numeric AS num"));
  auto a = row.int8(0);
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().kind, ErrorKind::kType);
  EXPECT_EQ(a.error().message, "column 0 (\"small\") has type int4, expected int8");
  EXPECT_FALSE(row.bytea(1).ok());
  EXPECT_FALSE(row.int8(4).ok());
  auto gone = row.int8(2);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "column 2 (\"gone\") is NULL");
  EXPECT_FALSE(row.text(3).ok());
  EXPECT_FALSE(row.int8(9).ok());
  EXPECT_FALSE(row.int8(-1).ok());
  EXPECT_EQ(row.raw(3, {oid::kBytea})->value(), std::string_view("\0", 1));
  EXPECT_EQ(*row.int4(0), 7);  // the right getter still works after the failed ones
}

TEST(Connection, ResultShapes) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(c, open_test_conn());
  auto none = c.query_one("SELECT 1 WHERE false");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ErrorKind::kType);
  EXPECT_FALSE(c.query_one("SELECT generate_series(1, 2)").ok());
  auto opt = c.query_opt("SELECT 1 WHERE false");
  ASSERT_TRUE(opt.ok());
  EXPECT_FALSE(opt->has_value());
  auto one = c.query_opt("SELECT 7::int8");
  ASSERT_TRUE(one.ok() && one->has_value());
  EXPECT_EQ(*(*one)->int8(0), 7);
  EXPECT_FALSE(c.query_opt("SELECT generate_series(1, 2)").ok());
  PG_ASSIGN_OR_FAIL(rows, c.query("SELECT g::int8 FROM generate_series(1, 5) g ORDER BY g DESC"));
  std::vector<std::int64_t> seen;
  for (Row r : rows)
    seen.push_back(*r.int8(0));
  EXPECT_EQ(seen, (std::vector<std::int64_t>{5, 4, 3, 2, 1}));

  PG_ASSERT_OK(c.batch(
      "CREATE TEMP TABLE shapes(v BIGINT); INSERT INTO shapes SELECT generate_series(1, 3)"));
  PG_ASSIGN_OR_FAIL(updated, c.execute("UPDATE shapes SET v = v + $1 WHERE v >= $2",
                                       {Param::int8(10), Param::int8(2)}));
  EXPECT_EQ(updated, 2u);
  PG_ASSIGN_OR_FAIL(zero, c.execute("DELETE FROM shapes WHERE v < 0"));
  EXPECT_EQ(zero, 0u);

  // A batch stops at its first error and reports it; the connection stays usable.
  auto bad = c.batch("SELECT 1; SELEC 2; SELECT 3");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().sqlstate, "42601");
  EXPECT_TRUE(c.is_idle());
  EXPECT_EQ(*c.query_one("SELECT 1::int8")->int8(0), 1);
}

TEST(Connection, SqlStates) {
  VANTREL_REQUIRE_PG();
  const std::string tbl = "pg_sqlstate_" + std::to_string(::getpid());
  PG_ASSIGN_OR_FAIL(a, open_test_conn());
  PG_ASSIGN_OR_FAIL(b, open_test_conn());
  PG_ASSERT_OK(a.batch("DROP TABLE IF EXISTS " + tbl + "; CREATE TABLE " + tbl +
                       "(id BIGINT PRIMARY "
                       "KEY, v BIGINT);"
                       "INSERT INTO " +
                       tbl + " VALUES (1, 0), (2, 0)"));

  auto dup = a.execute("INSERT INTO " + tbl + " VALUES ($1, 0)", {Param::int8(1)});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().sqlstate, "23505");
  EXPECT_EQ(dup.error().classify(), ErrorClass::kFatal);
  EXPECT_EQ(dup.error().message.rfind("ERROR: duplicate key value", 0), 0u) << dup.error().message;

  {  // 40001: a repeatable-read transaction updates a row that another committed meanwhile.
    PG_ASSIGN_OR_FAIL(txn, a.begin("BEGIN ISOLATION LEVEL REPEATABLE READ"));
    PG_ASSERT_OK(txn->query("SELECT v FROM " + tbl + " WHERE id = 1"));
    PG_ASSERT_OK(b.execute("UPDATE " + tbl + " SET v = v + 1 WHERE id = 1"));
    auto lost = txn->execute("UPDATE " + tbl + " SET v = v + 1 WHERE id = 1");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().sqlstate, "40001");
    EXPECT_EQ(lost.error().classify(), ErrorClass::kRetryable);
    EXPECT_TRUE(a.in_failed_transaction());
    // COMMIT of the failed transaction answers ROLLBACK; that must not pass for success.
    auto committed = txn.commit();
    ASSERT_FALSE(committed.ok());
    EXPECT_TRUE(a.is_idle());
  }

  {  // 40P01: two transactions take two rows in opposite orders.
    PG_ASSERT_OK(a.batch("SET deadlock_timeout = '50ms'"));
    PG_ASSERT_OK(b.batch("SET deadlock_timeout = '50ms'"));
    PG_ASSIGN_OR_FAIL(ta, a.begin());
    PG_ASSIGN_OR_FAIL(tb, b.begin());
    PG_ASSERT_OK(ta->execute("UPDATE " + tbl + " SET v = 1 WHERE id = 1"));
    PG_ASSERT_OK(tb->execute("UPDATE " + tbl + " SET v = 2 WHERE id = 2"));
    auto first = std::async(std::launch::async, [&] {
      return ta->execute("UPDATE " + tbl + " SET v = 1 WHERE id = 2");
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto second = tb->execute("UPDATE " + tbl + " SET v = 2 WHERE id = 1");
    auto first_r = first.get();
    ASSERT_NE(first_r.ok(), second.ok()) << "exactly one side is chosen as the victim";
    const Error& victim = first_r.ok() ? second.error() : first_r.error();
    EXPECT_EQ(victim.sqlstate, "40P01") << victim.message;
    EXPECT_EQ(victim.classify(), ErrorClass::kRetryable);
    PG_ASSERT_OK(ta.rollback());
    PG_ASSERT_OK(tb.rollback());
  }
  PG_ASSERT_OK(a.batch("DROP TABLE " + tbl));
}

TEST(Connection, TransactionsCommitAndRollBack) {
  VANTREL_REQUIRE_PG();
  const std::string tbl = "pg_txn_" + std::to_string(::getpid());
  PG_ASSIGN_OR_FAIL(a, open_test_conn());
  PG_ASSIGN_OR_FAIL(b, open_test_conn());
  PG_ASSERT_OK(a.batch("DROP TABLE IF EXISTS " + tbl + "; CREATE TABLE " + tbl + "(v BIGINT)"));
  {
    PG_ASSIGN_OR_FAIL(t, a.begin());
    PG_ASSERT_OK(t->execute("INSERT INTO " + tbl + " VALUES (1)"));
    EXPECT_EQ(*b.query_one("SELECT count(*) FROM " + tbl)->int8(0), 0);
    PG_ASSERT_OK(t.commit());
  }
  {
    PG_ASSIGN_OR_FAIL(t, a.begin("BEGIN ISOLATION LEVEL READ COMMITTED"));
    PG_ASSERT_OK(t->execute("INSERT INTO " + tbl + " VALUES (2)"));
  }  // dropped unfinished: rolled back
  EXPECT_TRUE(a.is_idle());
  EXPECT_EQ(*b.query_one("SELECT count(*) FROM " + tbl)->int8(0), 1);
  PG_ASSERT_OK(a.batch("DROP TABLE " + tbl));
}

TEST(Connection, LossSetsTheClosedFlag) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(victim, open_test_conn());
  PG_ASSIGN_OR_FAIL(killer, open_test_conn());
  EXPECT_TRUE(victim.check_alive());
  PG_ASSERT_OK(
      killer.query("SELECT pg_terminate_backend($1)", {Param::int4(victim.backend_pid())}));
  auto r = victim.query("SELECT 1");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().connection_closed) << r.error().message;
  EXPECT_TRUE(victim.is_closed());
  EXPECT_FALSE(victim.check_alive());
  auto again = victim.query("SELECT 1");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().sqlstate.empty());
  EXPECT_EQ(again.error().classify(), ErrorClass::kUnavailable) << again.error().message;
}

TEST(Connection, ConnectFailures) {
  VANTREL_REQUIRE_PG();
  auto base = ConnectSettings::parse(*test_url());
  ASSERT_TRUE(base.ok());

  ConnectSettings no_db = *base;
  no_db.set("dbname", "vantrel_no_such_db");
  auto missing = Connection::connect(no_db, nullptr, deadline_after(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().sqlstate, "3D000") << missing.error().message;
  EXPECT_TRUE(missing.error().connection_closed);
  EXPECT_EQ(missing.error().classify(), ErrorClass::kFatal);
  EXPECT_EQ(missing.error().message.find("LOCATION"), std::string::npos) << missing.error().message;
  EXPECT_NE(missing.error().message.find("does not exist"), std::string::npos)
      << missing.error().message;

  // Nothing listens on port 1: unavailable, and the password never shows.
  auto refused = open_conn("postgresql://u:topsecretpw@127.0.0.1:1/db?sslmode=disable");
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().sqlstate.empty());
  EXPECT_EQ(refused.error().classify(), ErrorClass::kUnavailable);
  EXPECT_EQ(refused.error().message.find("topsecretpw"), std::string::npos);

  // TLS asked for but not configured: refused before dialling.
  ConnectSettings tls = *base;
  tls.set("sslmode", "require");
  auto no_tls = Connection::connect(tls, nullptr, deadline_after(10));
  ASSERT_FALSE(no_tls.ok());
  EXPECT_EQ(no_tls.error().kind, ErrorKind::kTls);
}

// A statement given a deadline: answered in time it runs as any other (and its error is the
// server's); unanswered by then it fails unavailable and the session is closed, so that no pool
// lends it again in a state nobody knows.
TEST(Connection, AStatementWithADeadlineGivesUpAtIt) {
  VANTREL_REQUIRE_PG();
  PG_ASSIGN_OR_FAIL(c, open_test_conn());
  auto in = [](int ms) { return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms); };
  auto n = c.execute_until(in(5000), "SELECT 1 FROM generate_series(1, $1)", {Param::int8(3)});
  ASSERT_TRUE(n.ok()) << n.error().message;
  EXPECT_EQ(*n, 3u);
  auto bad = c.execute_until(in(5000), "SELECT 1/0");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().sqlstate, "22012");
  EXPECT_TRUE(c.is_idle());
  auto slow = c.execute_until(in(200), "SELECT pg_sleep(5)");
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().kind, ErrorKind::kTimeout);
  EXPECT_EQ(slow.error().classify(), ErrorClass::kUnavailable);
  EXPECT_TRUE(c.is_closed());
  EXPECT_FALSE(c.is_idle());
}

}  // namespace
}  // namespace vantrel::pg
