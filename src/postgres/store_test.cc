// PostgresMetadataStore against the real server: connecting, schema initialisation under the
// migrations lock, the schema version, the pool's limits and time-outs, and TLS.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/runtime/cancel.h"
#include "platform/runtime/test_util.h"
#include "postgres/test_util.h"
#include "schema/migrations.h"

namespace vantrel::postgres {
namespace {

using rt::testing::eventually;
using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testing::env;
using testing::must;
using testing::PgStoreFixture;
using testing::ScopedEnv;
using testing::TempDatabase;

std::shared_ptr<PostgresMetadataStore> connect_ok(const std::string& url) {
  auto s = PostgresMetadataStore::connect(url);
  EXPECT_TRUE(s.ok()) << s.error().message();
  return s.ok() ? *s : nullptr;
}

void expect_backend(const VantrelError& e, ErrorClass c) {
  EXPECT_EQ(e.kind(), ErrorKind::Backend) << e.message();
  EXPECT_EQ(e.error_class(), c) << e.message();
  EXPECT_EQ(e.origin(), BackendOrigin::Metadata) << e.message();
}

// ---- connect -------------------------------------------------------------------------------

TEST(PgConnect, UnparsableStringIsFatalAndHidesThePassword) {
  auto s = PostgresMetadataStore::connect("password=s3cr3t-pw host=x bogus");
  ASSERT_FALSE(s.ok());
  expect_backend(s.error(), ErrorClass::Fatal);
  EXPECT_EQ(s.error().message().rfind("fatal metadata backend error: ", 0), 0u)
      << s.error().message();
  EXPECT_EQ(s.error().message().find("s3cr3t-pw"), std::string::npos) << s.error().message();
  EXPECT_NE(pg_source(s.error()), nullptr);
}

TEST(PgConnect, CaFileErrorsAreMetadataErrors) {
  {
    ScopedEnv ca("VANTREL_PG_CA_FILE", "");  // the empty path cannot be read
    auto s = PostgresMetadataStore::connect("host=127.0.0.1");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Metadata);
    EXPECT_EQ(
        s.error().message().rfind("metadata store error: VANTREL_PG_CA_FILE: cannot read ", 0), 0u)
        << s.error().message();
  }
  const std::string path =
      ::testing::TempDir() + "/vantrel-no-certs-" + std::to_string(::getpid()) + ".pem";
  { std::ofstream(path) << "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"; }
  ScopedEnv ca("VANTREL_PG_CA_FILE", path);
  auto s = PostgresMetadataStore::connect("host=127.0.0.1");
  std::filesystem::remove(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "metadata store error: VANTREL_PG_CA_FILE (" + path + ") contains no certificates");
}

TEST(PgConnect, DialsNothingAndAnUnreachableServerFailsLater) {
  ScopedEnv timeout("VANTREL_PG_CONNECT_TIMEOUT_SECS", "2");
  // Port 1 on loopback refuses at once.
  auto store =
      connect_ok("postgresql://postgres:hunter2-secret@127.0.0.1:1/postgres?sslmode=disable");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pool()->stats().open, 0u);
  EXPECT_EQ(store->workspace_id(), 1);
  auto v = store->schema_version();
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().kind(), ErrorKind::Backend);
  EXPECT_NE(v.error().message().find("Error occurred while creating a new object: "),
            std::string::npos)
      << v.error().message();
  EXPECT_EQ(v.error().message().find("hunter2-secret"), std::string::npos);
  EXPECT_EQ(store->pool()->stats().open, 0u);
}

TEST(PgConnect, StatementTimeoutGoesToPooledConnectionsOnly) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  ScopedEnv timeout("VANTREL_PG_STATEMENT_TIMEOUT_MS", "+250");
  auto store = connect_ok(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(store->url(), db.url());
  EXPECT_EQ(store->pool()->connect_settings().get("options"), "-c statement_timeout=+250");
  ASSERT_OK(store->init());

  // init waits for the migrations lock; the statement timeout ends that wait with 57014 (fatal).
  pg::Connection holder = db.raw();
  ASSERT_TRUE(
      holder
          .batch("BEGIN; SELECT pg_advisory_xact_lock(" + std::to_string(kMigrationsLockKey) + ")")
          .ok());
  const auto start = steady_clock::now();
  auto done = store->init();
  ASSERT_FALSE(done.ok());
  expect_backend(done.error(), ErrorClass::Fatal);
  EXPECT_EQ(sqlstate_of(done.error()), "57014");
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_TRUE(holder.batch("ROLLBACK").ok());
  ASSERT_OK(store->init());
}

// ---- init, schema_version, ping, backup_to -------------------------------------------------

TEST(PgInit, EmptyDatabaseComesUpToTheLadderTop) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  auto store = connect_ok(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(must(store->schema_version()), 0);  // no schema_meta yet
  ASSERT_OK(store->ping());
  ASSERT_OK(store->init());
  EXPECT_EQ(must(store->schema_version()), schema::kSchemaVersion);

  pg::Connection raw = db.raw();
  EXPECT_EQ(testing::scalar(raw,
                            "SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                            "schema_meta"),
            "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22");
  EXPECT_EQ(testing::scalar(raw, "SELECT COUNT(DISTINCT applied_at)::text FROM schema_meta"), "1");
  EXPECT_EQ(testing::scalar(raw,
                            "SELECT concat_ws(' ', workspace_id, kind, mode, nlink, size, "
                            "coalesce(content_hash, 'NULL'), uid, gid, mtime = ctime, "
                            "mtime > 0) FROM inode WHERE ino = 1"),
            "1 dir 16877 1 0 NULL 0 0 t t");

  auto txn = must(store->begin());
  EXPECT_EQ(must(txn->create_inode(InodeKind::File, 0100644, 0, 0)), 2);
  ASSERT_OK(txn->commit());
}

TEST(PgInit, SecondRunChangesNothingAndKeepsAnExistingRoot) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  auto store = connect_ok(db.url());
  ASSERT_TRUE(store);
  ASSERT_OK(store->init());
  pg::Connection raw = db.raw();
  ASSERT_TRUE(raw.batch("UPDATE inode SET mode = 16832, mtime = 7 WHERE ino = 1").ok());
  // The generator already handed out 57 while the largest ino is 40: it is never moved back.
  ASSERT_TRUE(raw.batch("SELECT setval(pg_get_serial_sequence('inode', 'ino'), 57);"
                        "INSERT INTO inode(ino, kind, mode, mtime, ctime) VALUES (40, 'file', "
                        "33188, 0, 0)")
                  .ok());
  const std::string meta_before =
      testing::scalar(raw,
                      "SELECT string_agg(version || ':' || applied_at, ',' ORDER BY "
                      "version) FROM schema_meta");
  ASSERT_OK(store->init());
  EXPECT_EQ(testing::scalar(raw,
                            "SELECT string_agg(version || ':' || applied_at, ',' ORDER BY "
                            "version) FROM schema_meta"),
            meta_before);
  EXPECT_EQ(testing::scalar(raw, "SELECT mode || ' ' || mtime FROM inode WHERE ino = 1"),
            "16832 7");
  EXPECT_EQ(testing::scalar(raw,
                            "SELECT pg_sequence_last_value(pg_get_serial_sequence('inode', "
                            "'ino')::regclass)::text"),
            "57");
}

// Brings a fresh database to version 12 by hand, each version stamped applied_at 5.
void build_version_12(pg::Connection& raw) {
  ASSERT_TRUE(raw.batch(schema::kSchemaMetaPostgres).ok());
  for (const schema::Migration& m : schema::MIGRATIONS) {
    if (m.version > 12) break;
    auto st = raw.batch(m.postgres);
    ASSERT_TRUE(st.ok()) << m.version << ": " << st.error().message;
    ASSERT_TRUE(raw.execute("INSERT INTO schema_meta(version, applied_at) VALUES ($1, 5)",
                            {pg::Param::int8(m.version)})
                    .ok());
  }
}

TEST(PgInit, AppliesOnlyTheMissingVersions) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  pg::Connection raw = db.raw();
  build_version_12(raw);
  const Hash body = Hash::of("body");
  ASSERT_TRUE(raw.batch("INSERT INTO blob_blame(content_hash, runs) VALUES ('" + body.to_hex() +
                        "', '7,0,4')")
                  .ok());
  auto store = connect_ok(db.url());
  ASSERT_TRUE(store);
  EXPECT_EQ(must(store->schema_version()), 12);
  ASSERT_OK(store->init());
  // A map stored before maps were kept per file too stays the map of every file with that body.
  EXPECT_EQ(must(store->get_blob_blame(body)), std::optional<std::string>("7,0,4"));
  EXPECT_EQ(must(store->get_file_blame(body, 40)), std::optional<std::string>("7,0,4"));
  EXPECT_EQ(must(store->schema_version()), 22);
  EXPECT_EQ(testing::scalar(raw, "SELECT COUNT(*)::text FROM schema_meta WHERE applied_at = 5"),
            "12");
  EXPECT_EQ(testing::scalar(raw,
                            "SELECT string_agg(version::text, ',' ORDER BY version) FROM "
                            "schema_meta WHERE applied_at <> 5"),
            "13,14,15,16,17,18,19,20,21,22");
}

TEST(PgInit, AFailingStepUndoesTheWholeRun) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  pg::Connection raw = db.raw();
  build_version_12(raw);
  // The root-inode insert comes after the ladder: make it fail.
  ASSERT_TRUE(raw.batch("CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                        "RAISE EXCEPTION 'refused' USING ERRCODE = 'check_violation'; END $$;"
                        "CREATE TRIGGER refuse BEFORE INSERT ON inode FOR EACH ROW EXECUTE "
                        "FUNCTION refuse()")
                  .ok());
  auto store = connect_ok(db.url());
  ASSERT_TRUE(store);
  auto done = store->init();
  ASSERT_FALSE(done.ok());
  expect_backend(done.error(), ErrorClass::Fatal);
  EXPECT_EQ(sqlstate_of(done.error()), "23514");
  EXPECT_EQ(must(store->schema_version()), 12);
  EXPECT_EQ(testing::scalar(raw, "SELECT (to_regclass('live_doc') IS NULL)::text"), "true");
  // The connection went back clean: the pool lends it again without a transaction left open.
  EXPECT_EQ(must(store->schema_version()), 12);
  ASSERT_TRUE(raw.batch("DROP TRIGGER refuse ON inode").ok());
  ASSERT_OK(store->init());
  EXPECT_EQ(must(store->schema_version()), 22);
}

TEST(PgInit, ConcurrentInitsFromSeparateStoresApplyEachVersionOnce) {
  VANTREL_REQUIRE_PG();
  TempDatabase db;
  constexpr int kStores = 8;
  std::vector<std::shared_ptr<PostgresMetadataStore>> stores;
  for (int i = 0; i < kStores; ++i)
    stores.push_back(connect_ok(db.url()));
  std::vector<Result<void>> results(kStores);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStores; ++i) {
    threads.emplace_back([&, i] { results[i] = stores[i]->init(); });
  }
  for (auto& t : threads)
    t.join();
  for (auto& r : results)
    ASSERT_OK(r);
  pg::Connection raw = db.raw();
  EXPECT_EQ(testing::scalar(raw, "SELECT COUNT(*)::text FROM schema_meta"), "22");
  EXPECT_EQ(testing::scalar(raw, "SELECT COUNT(*)::text FROM inode"), "1");
  EXPECT_EQ(testing::scalar(raw, "SELECT COUNT(*)::text FROM workspace"), "1");
}

TEST_F(PgStoreFixture, BackupIsRefusedAndTouchesNothing) {
  const std::string dest =
      ::testing::TempDir() + "/vantrel-pg-backup-" + std::to_string(::getpid()) + ".db";
  auto r = store->backup_to(dest);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid argument: this metadata backend has no built-in backup; use the backend's "
            "own tooling (for Postgres: pg_dump, or continuous archiving/PITR)");
  EXPECT_FALSE(std::filesystem::exists(dest));
}

// ---- pool ----------------------------------------------------------------------------------

struct PoolOfOne : ::testing::Test {
  void SetUp() override {
    VANTREL_REQUIRE_PG();
    db = std::make_unique<TempDatabase>();
    size.emplace("VANTREL_PG_POOL_SIZE", "1");
    wait.emplace("VANTREL_PG_WAIT_TIMEOUT_SECS", "1");
    store = connect_ok(db->url());
    ASSERT_TRUE(store);
    ASSERT_OK(store->init());
  }
  std::unique_ptr<TempDatabase> db;
  std::optional<ScopedEnv> size, wait;
  std::shared_ptr<PostgresMetadataStore> store;
};

TEST_F(PoolOfOne, AHeldConnectionMakesOthersWaitThenFailUnavailable) {
  EXPECT_EQ(store->pool()->pool_settings().max_size, 1u);
  auto txn = must(store->begin());
  auto other = store->for_workspace(7);  // shares the pool
  EXPECT_EQ(other->workspace_id(), 7);
  EXPECT_EQ(other->url(), store->url());
  for (auto* s : {store.get(), other.get()}) {
    const auto start = steady_clock::now();
    auto v = s->schema_version();
    ASSERT_FALSE(v.ok());
    expect_backend(v.error(), ErrorClass::Unavailable);
    EXPECT_EQ(v.error().message(),
              "unavailable metadata backend error: Timeout occurred while waiting for a slot to "
              "become available");
    EXPECT_GE(steady_clock::now() - start, milliseconds(900));
  }
  ASSERT_OK(txn->commit());
  EXPECT_EQ(must(other->schema_version()), 22);
  EXPECT_EQ(store->pool()->stats().open, 1u);
}

TEST_F(PoolOfOne, AWaiterIsServedWhenTheHolderFinishes) {
  ScopedEnv long_wait("VANTREL_PG_WAIT_TIMEOUT_SECS", "60");
  auto patient = connect_ok(db->url());
  ASSERT_TRUE(patient);
  auto txn = must(patient->begin());
  Result<std::int64_t> got = std::int64_t{-1};
  std::thread waiter([&] { got = patient->schema_version(); });
  ASSERT_TRUE(eventually([&] { return patient->pool()->stats().waiting == 1; }));
  ASSERT_OK(txn->rollback());
  waiter.join();
  EXPECT_EQ(must(std::move(got)), 22);
}

TEST_F(PoolOfOne, WaitingForAConnectionWakesOnCancellation) {
  ScopedEnv long_wait("VANTREL_PG_WAIT_TIMEOUT_SECS", "30");
  auto patient = connect_ok(db->url());
  ASSERT_TRUE(patient);
  auto txn = must(patient->begin());
  rt::CancelToken token;
  Result<std::unique_ptr<MetaTxn>> second = VantrelError::Metadata("not run");
  std::thread waiter([&] {
    rt::CancelScope scope(token);
    second = patient->begin();
  });
  ASSERT_TRUE(eventually([&] {  // for a transaction's turn, or for the connection itself
    const auto stats = patient->pool()->stats();
    return stats.transactions_waiting + stats.waiting == 1;
  }));
  const auto start = steady_clock::now();
  token.cancel();
  waiter.join();
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().is_cancelled()) << second.error().message();
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(15));  // not the 30 s wait
}

TEST(PgPool, SizeZeroNeverLendsAndWaitZeroFailsAtOnce) {
  VANTREL_REQUIRE_PG();
  ScopedEnv size("VANTREL_PG_POOL_SIZE", "0");
  ScopedEnv wait("VANTREL_PG_WAIT_TIMEOUT_SECS", "0");
  auto store = connect_ok(*env("VANTREL_TEST_PG_URL"));
  ASSERT_TRUE(store);
  const auto start = steady_clock::now();
  auto r = store->ping();
  ASSERT_FALSE(r.ok());
  expect_backend(r.error(), ErrorClass::Unavailable);
  // A transaction too: of a pool of none, transactions may hold none (the size is taken as is, not
  // refused or raised), and the turn it waits for ends at the same wait timeout.
  EXPECT_EQ(store->pool()->transaction_limit(), 0u);
  auto txn = store->begin();
  ASSERT_FALSE(txn.ok());
  expect_backend(txn.error(), ErrorClass::Unavailable);
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(5));  // the default wait is 10 s
}

// ---- TLS -----------------------------------------------------------------------------------

struct PgTls : ::testing::Test {
  void SetUp() override {
    url = env("VANTREL_TEST_PG_TLS_URL");
    ca = env("VANTREL_TEST_PG_CA_FILE");
    if (!url || !ca) GTEST_SKIP() << "VANTREL_TEST_PG_TLS_URL / VANTREL_TEST_PG_CA_FILE unset";
  }
  std::optional<std::string> url, ca;
};

TEST_F(PgTls, TheThrowawayCaVerifiesTheServer) {
  ScopedEnv trust("VANTREL_PG_CA_FILE", *ca);
  auto store = connect_ok(*url);
  ASSERT_TRUE(store);
  ASSERT_OK(store->ping());
  auto conn = must(store->client());
  EXPECT_TRUE(conn->uses_tls());
}

TEST_F(PgTls, WithoutTheCaTheServerIsRefused) {
  ScopedEnv trust("VANTREL_PG_CA_FILE", std::nullopt);
  auto store = connect_ok(*url);  // the platform roots alone
  ASSERT_TRUE(store);
  auto r = store->ping();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Backend);
  EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos)
      << r.error().message();
}

TEST_F(PgTls, AnotherHostNameIsRefused) {
  ScopedEnv trust("VANTREL_PG_CA_FILE", *ca);
  std::string wrong = *url;
  if (wrong.find("localhost") == std::string::npos)
    GTEST_SKIP() << "the TLS URL names no localhost";
  wrong.replace(wrong.find("localhost"), 9, "wrong.example");
  wrong += "&hostaddr=127.0.0.1";
  auto store = connect_ok(wrong);
  ASSERT_TRUE(store);
  auto r = store->ping();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("does not match host name"), std::string::npos)
      << r.error().message();
}

}  // namespace
}  // namespace vantrel::postgres
