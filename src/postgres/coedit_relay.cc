// PostgresMetadataStore: the co-editing relay's table, publish and replay; CoeditRelaySub.
#include "postgres/coedit_relay.h"

#include <utility>

#include "core/clock.h"
#include "core/text.h"
#include "core/util.h"
#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// Runs as one transaction that first takes a transaction-scoped advisory lock on kRelayLockKey.
// Concurrent inits therefore run one after another, and the lock is released at COMMIT. Every
// statement is guarded by IF NOT EXISTS, so running init again changes nothing. Rows of coedit_op
// inserted without a workspace get workspace 1.
std::string init_batch() {
  return fmt(
      "BEGIN;\n"
      "             SELECT pg_advisory_xact_lock({});\n"
      "             CREATE TABLE IF NOT EXISTS coedit_op (\n"
      "                 seq        BIGSERIAL PRIMARY KEY,\n"
      "                 path       TEXT   NOT NULL,\n"
      "                 origin     TEXT   NOT NULL,\n"
      "                 delta      BYTEA  NOT NULL,\n"
      "                 created_at BIGINT NOT NULL,\n"
      "                 workspace_id BIGINT NOT NULL DEFAULT 1\n"
      "             );\n"
      // Added to tables made before it, without taking the table's lock once it is there.
      "             DO $$ BEGIN\n"
      "               IF NOT EXISTS (SELECT 1 FROM pg_attribute WHERE attrelid = "
      "'coedit_op'::regclass AND attname = 'applied' AND NOT attisdropped) THEN\n"
      "                 ALTER TABLE coedit_op ADD COLUMN applied BIGINT;\n"
      "               END IF;\n"
      "             END $$;\n"
      "             CREATE INDEX IF NOT EXISTS coedit_op_created ON coedit_op (created_at);\n"
      "             CREATE INDEX IF NOT EXISTS coedit_op_room ON coedit_op (workspace_id, path, "
      "seq);\n"
      "             CREATE TABLE IF NOT EXISTS coedit_landed (\n"
      "                 workspace_id BIGINT NOT NULL,\n"
      "                 path       TEXT   NOT NULL,\n"
      "                 seq        BIGINT NOT NULL,\n"
      "                 PRIMARY KEY (workspace_id, path)\n"
      "             );\n"
      "             COMMIT;",
      kRelayLockKey);
}

}  // namespace

// Reads columns in the order coedit_replay and drain select them: seq, origin, path, delta,
// applied. applied may be null.
Result<CoeditRelayNote> row_to_relay_note(const pg::Row& row) {
  CoeditRelayNote n;
  VANTREL_TRY_ASSIGN(n.seq, lift(row.int8(0)));
  VANTREL_TRY_ASSIGN(n.origin, lift(row.text(1)));
  VANTREL_TRY_ASSIGN(n.path, lift(row.text(2)));
  VANTREL_TRY_ASSIGN(std::vector<std::uint8_t> delta, lift(row.bytea(3)));
  n.delta = Bytes(std::move(delta));
  VANTREL_TRY_ASSIGN(n.applied, lift(row.opt_int8(4)));
  return n;
}

// Sends the whole init script as one batch; its failure is turned into a Metadata error that
// carries only the message.
Result<void> PostgresMetadataStore::coedit_relay_init() {
  return with_client([&](pg::Connection& c) -> Result<void> {
    // A failure leaves the connection inside the aborted transaction block; the pool closes a
    // connection that comes back in a transaction instead of lending it again.
    if (auto st = c.batch(init_batch()); !st.ok())
      return VantrelError::Metadata(st.error().message);
    return ok();
  });
}

// In one transaction this serializes the workspace's publishers, inserts the row and queues a
// notification. The row and the notification become visible together at commit.
Result<void> PostgresMetadataStore::coedit_publish(std::string_view path, std::string_view origin,
                                                   std::span<const std::uint8_t> delta,
                                                   std::optional<std::int64_t> applied) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    const std::int64_t now = util::now_secs();
    VANTREL_TRY_ASSIGN(pg::Transaction txn, lift(c.begin()));
    // Keyed by class and workspace, this makes the workspace's rows commit in seq order. Without
    // it, seq 10 could commit before seq 9, and a subscriber whose cursor had already moved to 10
    // would never drain 9.
    VANTREL_TRY(lift(c.execute("SELECT pg_advisory_xact_lock($1, $2)",
                               {pg::Param::int4(kRelayPublishLockClass),
                                pg::Param::int4(static_cast<std::int32_t>(workspace_id_))})));
    VANTREL_TRY_ASSIGN(
        pg::Row row,
        lift(c.query_one("INSERT INTO coedit_op (workspace_id, path, origin, delta, created_at, "
                         "applied)\n"
                         "                 VALUES ($1, $2, $3, $4, $5, $6) RETURNING seq",
                         {p_int(workspace_id_), p_text(path), p_text(origin),
                          pg::Param::bytea(delta), p_int(now), p_opt_int(applied)})));
    // The new row's seq is used only to decide whether this publish also prunes.
    VANTREL_TRY_ASSIGN(const std::int64_t seq, lift(row.int8(0)));
    // Delivered at the commit, with the row.
    VANTREL_TRY(lift(c.execute("SELECT pg_notify($1, '')", {p_text(kCoeditChannel)})));
    VANTREL_TRY(lift(txn.commit()));
    // About one publish in kRelayPruneEvery prunes, and it does so after the commit, outside the
    // transaction, ignoring the result.
    if (seq % kRelayPruneEvery == 0) {
      // Best effort: a failed prune is retried by a later one. Only rows a landed state of their
      // path holds go: a worker that starts hosting later opens that state and replays the rest,
      // and a row nothing landed is all there is of its keystroke once its worker is gone.
      (void)c.execute(
          "DELETE FROM coedit_op o USING coedit_landed l\n"
          "                 WHERE o.created_at < $1 AND l.workspace_id = o.workspace_id AND "
          "l.path = o.path AND o.seq <= l.seq",
          {p_int(util::now_secs() - kRelayRetentionSecs)});
    }
    return ok();
  });
}

// Records that a landed state of the path holds every row up to seq. GREATEST keeps the mark from
// moving back when an older seq is reported later; the prune in coedit_publish deletes only rows
// at or below this mark.
Result<void> PostgresMetadataStore::coedit_covered(std::string_view path, std::int64_t seq) {
  return with_client([&](pg::Connection& c) -> Result<void> {
    VANTREL_TRY(
        lift(c.execute("INSERT INTO coedit_landed (workspace_id, path, seq) VALUES ($1, $2, $3)\n"
                       "                 ON CONFLICT (workspace_id, path) DO UPDATE SET seq = "
                       "GREATEST(coedit_landed.seq, EXCLUDED.seq)",
                       {p_int(workspace_id_), p_text(path), p_int(seq)})));
    return ok();
  });
}

// Returns every row still kept for the path, oldest first, whatever its applied value.
Result<std::vector<CoeditRelayNote>> PostgresMetadataStore::coedit_replay(std::string_view path) {
  return with_client([&](pg::Connection& c) -> Result<std::vector<CoeditRelayNote>> {
    VANTREL_TRY_ASSIGN(pg::Rows rows,
                       lift(c.query("SELECT seq, origin, path, delta, applied FROM coedit_op\n"
                                    "                 WHERE workspace_id = $1 AND path = $2 "
                                    "ORDER BY seq",
                                    {p_int(workspace_id_), p_text(path)})));
    return read_all<CoeditRelayNote>(rows, row_to_relay_note);
  });
}

// Makes sure the relay tables exist before opening a dedicated listening connection on
// kCoeditChannel, separate from the pool.
Result<CoeditRelaySub> PostgresMetadataStore::coedit_subscribe() {
  VANTREL_TRY(coedit_relay_init());
  VANTREL_TRY_ASSIGN(std::unique_ptr<ListeningClient> client,
                     ListeningClient::open(url_, tls_, kCoeditChannel));
  return CoeditRelaySub(std::move(client), workspace_id_);
}

// Fetches up to kBatchLimit rows of the workspace beyond cursor_, across all paths, in seq order.
// The cursor then moves to the last seq returned, so a full batch leaves the remaining rows for
// the next call.
Result<std::vector<CoeditRelayNote>> CoeditRelaySub::drain() {
  VANTREL_TRY_ASSIGN(pg::Rows rows,
                     client_->query("SELECT seq, origin, path, delta, applied FROM coedit_op\n"
                                    "                 WHERE workspace_id = $1 AND seq > $2 "
                                    "ORDER BY seq LIMIT $3",
                                    {p_int(workspace_id_), p_int(cursor_), p_int(kBatchLimit)}));
  VANTREL_TRY_ASSIGN(std::vector<CoeditRelayNote> notes,
                     read_all<CoeditRelayNote>(rows, row_to_relay_note));
  if (!notes.empty()) cursor_ = notes.back().seq;
  return notes;
}

// Blocks until notes arrive and treats a nudge as a reason to wait again. When the connection
// closes it returns an empty vector.
Result<std::vector<CoeditRelayNote>> CoeditRelaySub::recv() {
  for (;;) {
    VANTREL_TRY_ASSIGN(std::optional<std::vector<CoeditRelayNote>> got, recv_or_nudged());
    if (got) return std::move(*got);
  }
}

// Drains before every wait, so rows committed while nothing was listening are still picked up. It
// waits only when nothing is pending.
Result<std::optional<std::vector<CoeditRelayNote>>> CoeditRelaySub::recv_or_nudged() {
  using Got = std::optional<std::vector<CoeditRelayNote>>;
  for (;;) {
    VANTREL_TRY_ASSIGN(std::vector<CoeditRelayNote> notes, drain());
    if (!notes.empty()) return Got(std::move(notes));
    switch (client_->wait()) {
      // A notification was delivered, so drain again.
      case ListeningClient::Wake::kRung:
        continue;
      // Returns an empty optional so the caller can regain control without any notes.
      case ListeningClient::Wake::kNudged:
        return Got();
      // A closed connection ends the wait with an empty vector, which the caller cannot tell apart
      // from a batch that held no notes.
      case ListeningClient::Wake::kClosed:
        return Got(std::vector<CoeditRelayNote>());
      case ListeningClient::Wake::kCancelled:
        return VantrelError::cancelled();
    }
  }
}

}  // namespace vantrel::postgres
