// PostgresMetadataStore: connecting, the pool road, the schema ladder under the migrations lock,
// the schema version and begin.
#include "postgres/postgres_store.h"

#include <stop_token>

#include "core/clock.h"
#include "core/text.h"
#include "platform/pg/settings.h"
#include "platform/runtime/cancel.h"
#include "postgres/params.h"
#include "schema/migrations.h"

namespace vantrel::postgres {

namespace {

constexpr std::int64_t kRootMode = 040755;  // 16877: directory, permissions 755

constexpr const char* kUndefinedTable = "42P01";

// Moves the generator behind inode.ino past explicitly numbered inodes (the root), never back.
constexpr std::string_view kAdvanceInodeSequence =
    "SELECT setval(pg_get_serial_sequence('inode', 'ino'), (SELECT MAX(ino) FROM inode))\n"
    "         WHERE (SELECT MAX(ino) FROM inode)\n"
    "         > COALESCE(pg_sequence_last_value(pg_get_serial_sequence('inode', "
    "'ino')::regclass), 0)";

Result<void> migrate(pg::Connection& c, std::int64_t now) {
  VANTREL_TRY(lift(c.execute("SELECT pg_advisory_xact_lock($1)", {p_int(kMigrationsLockKey)})));
  VANTREL_TRY(lift(c.batch(schema::kSchemaMetaPostgres)));
  for (const schema::Migration& m : schema::MIGRATIONS) {
    VANTREL_TRY_ASSIGN(
        std::optional<pg::Row> applied,
        lift(c.query_opt("SELECT 1 FROM schema_meta WHERE version = $1", {p_int(m.version)})));
    if (applied) continue;
    VANTREL_TRY(lift(c.batch(m.postgres)));
    VANTREL_TRY(lift(c.execute("INSERT INTO schema_meta(version, applied_at) VALUES ($1, $2)",
                               {p_int(m.version), p_int(now)})));
  }
  VANTREL_TRY(lift(c.execute(
      "INSERT INTO inode(ino, workspace_id, kind, mode, nlink, size, content_hash, mtime, ctime)\n"
      "         VALUES (1, 1, 'dir', $1, 1, 0, NULL, $2, $2) ON CONFLICT (ino) DO NOTHING",
      {p_int(kRootMode), p_int(now)})));
  VANTREL_TRY(lift(c.execute(kAdvanceInodeSequence)));
  return ok();
}

}  // namespace

Result<std::shared_ptr<const pg::TlsConfig>> tls_connector() {
  auto tls = pg::TlsConfig::from_env();
  if (!tls.ok()) return VantrelError::Metadata(std::move(tls).error().message);
  return std::move(tls).value();
}

Result<std::shared_ptr<PostgresMetadataStore>> PostgresMetadataStore::connect(
    const std::string& url) {
  auto settings = pg::ConnectSettings::parse(url);
  if (!settings.ok()) return pg_error(std::move(settings).error());
  // The pool adds the statement timeout to its own connections' options; url stays as given.
  pg::PoolSettings pool_settings = pg::PoolSettings::from_env();
  VANTREL_TRY_ASSIGN(std::shared_ptr<const pg::TlsConfig> tls, tls_connector());
  auto pool = pg::Pool::create(std::move(settings).value(), std::move(pool_settings), tls);
  return std::make_shared<PostgresMetadataStore>(url, std::move(pool), std::move(tls), 1);
}

std::shared_ptr<PostgresMetadataStore> PostgresMetadataStore::for_workspace(
    std::int64_t workspace_id) const {
  return std::make_shared<PostgresMetadataStore>(url_, pool_, tls_, workspace_id);
}

std::shared_ptr<MetadataStore> PostgresMetadataStore::with_workspace(std::int64_t workspace_id) {
  return for_workspace(workspace_id);
}

Result<pg::PooledConnection> PostgresMetadataStore::client() {
  return acquire(false);
}

Result<pg::PooledConnection> PostgresMetadataStore::acquire(bool for_transaction) {
  // A wait for a free connection is a long wait: it ends early when the body is cancelled.
  const rt::CancelToken token = rt::CancelToken::current();
  if (token.is_cancelled()) return VantrelError::cancelled();
  std::stop_source stop;
  rt::CancelCallback on_cancel;
  if (token.can_be_cancelled()) on_cancel = token.on_cancel([&stop] { stop.request_stop(); });
  return lift(for_transaction ? pool_->acquire_for_transaction(stop.get_token())
                              : pool_->acquire(stop.get_token()));
}

Result<void> PostgresMetadataStore::init() {
  return with_client([&](pg::Connection& c) -> Result<void> {
    const std::int64_t now = util::now_secs();
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // On failure the transaction rolls back as it goes out of scope, so nothing of this run stays
    // and the connection is clean (or closed) before the pool lends it again.
    VANTREL_TRY(migrate(c, now));
    return lift(txn.commit());
  });
}

Result<std::int64_t> PostgresMetadataStore::schema_version() {
  return with_client([&](pg::Connection& c) -> Result<std::int64_t> {
    auto row = c.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_meta");
    if (!row.ok()) {
      if (row.error().sqlstate == kUndefinedTable) return std::int64_t{0};
      return pg_error(std::move(row).error());
    }
    return lift(row->int8(0));
  });
}

namespace {

// BEGIN and the workspace's transaction lock, in one round trip. The lock is taken before anything
// else, so a transaction waiting for it holds nothing another one could wait for.
std::string begin_sql(std::int64_t workspace_id, bool exclusive) {
  return fmt("BEGIN ISOLATION LEVEL READ COMMITTED; SELECT pg_advisory_xact_lock{}({}, {})",
             exclusive ? "" : "_shared", kWorkspaceTxnLockClass,
             static_cast<std::int32_t>(static_cast<std::uint64_t>(workspace_id) & 0xFFFFFFFFu));
}

// A BEGIN that failed. The only wait in it is for the workspace's transaction lock; a session
// setting that gives up such a wait (statement_timeout: query_canceled; lock_timeout:
// lock_not_available) says that another transaction held the workspace for long, not that this
// one can never run, so the attempt is worth running again.
VantrelError begin_failed(pg::Error e) {
  if (e.kind == pg::ErrorKind::kClient && (e.sqlstate == "57014" || e.sqlstate == "55P03")) {
    return VantrelError::Backend(ErrorClass::Retryable, BackendOrigin::Metadata,
                                 std::make_shared<const PgErrorSource>(std::move(e)));
  }
  return pg_error(std::move(e));
}

}  // namespace

Result<std::unique_ptr<MetaTxn>> PostgresMetadataStore::begin_with(bool exclusive) {
  return util::blocking_section([&]() -> Result<std::unique_ptr<MetaTxn>> {
    // A transaction's connection comes out of the transactions' share of the pool: one waiting
    // at BEGIN never takes the connections other calls need.
    VANTREL_TRY_ASSIGN(pg::PooledConnection conn, acquire(true));
    // On failure the connection goes back to the pool, which closes it if BEGIN left it unclean.
    pg::Status begun = conn->batch(begin_sql(workspace_id_, exclusive));
    if (!begun.ok()) return begin_failed(std::move(begun).error());
    return std::unique_ptr<MetaTxn>(std::make_unique<PostgresTxn>(std::move(conn), workspace_id_));
  });
}

Result<std::unique_ptr<MetaTxn>> PostgresMetadataStore::begin() {
  return begin_with(false);
}

Result<std::unique_ptr<MetaTxn>> PostgresMetadataStore::begin_exclusive() {
  return begin_with(true);
}

}  // namespace vantrel::postgres
