// The cross-worker co-editing relay on PostgreSQL: the table coedit_op, one row per already
// attributed document update (a y-sync frame) that a worker published for a path of a workspace,
// and the subscription that hands every worker the rows of its workspace in seq order.
//
// Table (created on demand by PostgresMetadataStore::coedit_relay_init, shared by every workspace
// of the database, not on the migration ladder):
//
//   seq          BIGSERIAL PRIMARY KEY   position in the relay, increasing
//   path         TEXT   NOT NULL         the document's path, as the publisher gave it
//   origin       TEXT   NOT NULL         the publishing worker's id, as it gave it
//   delta        BYTEA  NOT NULL         the frame, stored and returned unchanged
//   created_at   BIGINT NOT NULL         Unix seconds of the publisher's system clock
//   workspace_id BIGINT NOT NULL         the workspace the frame belongs to (replay and drains
//                                        read only their own workspace's rows)
//   applied      BIGINT NULL             the last seq the publishing worker's document had applied
//                                        when it made the frame; NULL from a worker that did not
//                                        say (and on every row of the build before)
//
// Indexes coedit_op_created (created_at; the prune) and coedit_op_room (workspace_id, path, seq;
// the replay). Every publish notifies the channel vantrel_coedit (empty payload) at its commit.
// Publishes of one workspace hold a transaction-scoped advisory lock of that workspace, so its
// rows commit in seq order and a subscriber's cursor never passes a row that commits later.
//
// Table coedit_landed (workspace_id, path, seq; primary key the first two): the highest seq of a
// path's rows that a landed state of the path holds, as the worker that landed it recorded it.
// Rows older than kRelayRetentionSecs are pruned by the publish that draws a seq divisible by
// kRelayPruneEvery, and only while a landed state holds them: a worker that starts hosting a path
// opens its landed state and replays the rows still held, and so has the whole document.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "platform/pg/types.h"
#include "postgres/listening_client.h"

namespace vantrel::postgres {

// The channel every publish notifies.
inline constexpr std::string_view kCoeditChannel = "vantrel_coedit";
// How long a published row is kept at least, and how often (in seqs) a publish prunes.
inline constexpr std::int64_t kRelayRetentionSecs = 300;
inline constexpr std::int64_t kRelayPruneEvery = 256;
// The first key of the two-key advisory lock that orders one workspace's publishes (the second is
// the workspace id, cut to 32 bits); two-key locks never meet the one-key locks of the table
// creation and the feed.
inline constexpr std::int32_t kRelayPublishLockClass = 0x5B17C0ED;

// One relayed update.
struct CoeditRelayNote {
  std::int64_t seq = 0;
  std::string origin;
  std::string path;
  Bytes delta;
  std::optional<std::int64_t> applied;
};

// From "seq, origin, path, delta, applied".
Result<CoeditRelayNote> row_to_relay_note(const pg::Row& row);

// One worker's subscription to the relay of one workspace: its own connection LISTENing on
// kCoeditChannel and a cursor (the highest seq returned, from 0). Threads: one recv at a time (the
// owner serialises them); the object may move between threads. Destroying it closes the
// connection.
class CoeditRelaySub {
 public:
  // The most notes one recv returns.
  static constexpr std::int64_t kBatchLimit = 1024;

  CoeditRelaySub(std::unique_ptr<ListeningClient> client, std::int64_t workspace_id)
      : client_(std::move(client)), workspace_id_(workspace_id) {}

  // The notes after the cursor, oldest first, at most kBatchLimit, waiting while there is none;
  // an empty list once the connection has ended while waiting. A failed drain is a Metadata error
  // and leaves the cursor unchanged; a cancelled wait returns the cancellation error.
  Result<std::vector<CoeditRelayNote>> recv();
  // As recv(), but a nudge (nudger()) ends the wait with none.
  Result<std::optional<std::vector<CoeditRelayNote>>> recv_or_nudged();
  // Nudges a recv_or_nudged() waiting now, or the next one to wait; any thread, any time.
  std::function<void()> nudger() const { return client_->nudger(); }
  // One drain without waiting; the cursor moves past what it returns.
  Result<std::vector<CoeditRelayNote>> drain();

  std::int64_t cursor() const { return cursor_; }
  int backend_pid() { return client_->backend_pid(); }

 private:
  std::unique_ptr<ListeningClient> client_;
  std::int64_t workspace_id_;
  std::int64_t cursor_ = 0;
};

}  // namespace vantrel::postgres
