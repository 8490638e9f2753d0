/*
 * Implements the change-feed subscription: open makes a listening connection on the events channel
 * and wraps it with the store's workspace id. recv_or_nudged loops: it drains fs_event after the
 * cursor on that same connection, returns any events found, and otherwise waits on the listener
 * and drains again. recv wraps it and keeps waiting past nudges. A branch-scoped drain also
 * reports the workspace's highest seq, so an empty drain can move the cursor past other branches'
 * events. The cursor changes only in recv_or_nudged after a drain succeeds, so a failed drain
 * leaves it where it was.
 */
#include "postgres/event_subscription.h"

#include <algorithm>
#include <utility>

#include "postgres/params.h"
#include "postgres/postgres_store.h"
#include "postgres/row_readers.h"

namespace vantrel::postgres {

namespace {

// Parameters are the workspace id, the cursor and the batch limit. Rows come in seq order, so the
// last row's seq is the highest one returned.
constexpr std::string_view kDrain =
    "SELECT seq, actor_id, session_id, kind, path, detail, ts, branch\n"
    "                         FROM fs_event WHERE workspace_id = $1 AND seq > $2 ORDER BY seq "
    "LIMIT $3";

// The branch's events after the cursor and, in the same snapshot, the workspace's highest seq
// (the last column of every row; one row of NULL events when the branch has none).
constexpr std::string_view kBranchDrain =
    "SELECT e.seq, e.actor_id, e.session_id, e.kind, e.path, e.detail, e.ts, e.branch, h.head\n"
    "                         FROM (SELECT max(seq) AS head FROM fs_event WHERE workspace_id = "
    "$1) h\n"
    "                         LEFT JOIN LATERAL (\n"
    "                           SELECT seq, actor_id, session_id, kind, path, detail, ts, branch\n"
    "                           FROM fs_event WHERE workspace_id = $1 AND seq > $2 AND branch = "
    "$3\n"
    "                           ORDER BY seq LIMIT $4) e ON true\n"
    "                         ORDER BY e.seq";

// Zero-based index of h.head, the ninth column of kBranchDrain's select list, which row_to_event
// does not read.
constexpr int kHeadColumn = 8;

}  // namespace

Result<EventSubscription> EventSubscription::open(const PostgresMetadataStore& store,
                                                  std::int64_t after_seq,
                                                  std::optional<std::string> branch) {
  VANTREL_TRY_ASSIGN(std::unique_ptr<ListeningClient> client,
                     ListeningClient::open(store.url(), store.tls(), kEventsChannel));
  return EventSubscription(std::move(client), store.workspace_id(), after_seq, std::move(branch));
}

Result<EventSubscription::Drained> EventSubscription::drain() {
  if (!branch_) {
    VANTREL_TRY_ASSIGN(pg::Rows rows, client_->query(kDrain, {p_int(workspace_id_), p_int(cursor_),
                                                              p_int(kBatchLimit)}));
    Drained d;
    VANTREL_TRY_ASSIGN(d.events, read_all<Event>(rows, row_to_event));
    return d;
  }
  VANTREL_TRY_ASSIGN(pg::Rows rows,
                     client_->query(kBranchDrain, {p_int(workspace_id_), p_int(cursor_),
                                                   p_text(*branch_), p_int(kBatchLimit)}));
  Drained d;
  for (const pg::Row& row : rows) {
    // Every row carries the same head, so it is read from the first row only. With no branch
    // events, the single row of NULL events still supplies it, and a workspace with no events at
    // all gives a NULL head, which leaves d.head empty.
    if (!d.head) {
      VANTREL_TRY_ASSIGN(d.head, lift(row.opt_int8(kHeadColumn)));
    }
    if (row.is_null(0)) continue;  // the branch has nothing after the cursor
    VANTREL_TRY_ASSIGN(Event e, row_to_event(row));
    d.events.push_back(std::move(e));
  }
  return d;
}

Result<std::vector<Event>> EventSubscription::recv() {
  for (;;) {
    VANTREL_TRY_ASSIGN(std::optional<std::vector<Event>> got, recv_or_nudged());
    // A nudged wait returns nullopt, and recv simply waits again, so a nudge never ends a recv.
    if (got) return std::move(*got);
  }
}

Result<std::optional<std::vector<Event>>> EventSubscription::recv_or_nudged() {
  using Got = std::optional<std::vector<Event>>;
  for (;;) {
    VANTREL_TRY_ASSIGN(Drained d, drain());
    if (!d.events.empty()) {
      // Events arrive oldest first, so the back one holds the highest seq returned, e.g. a batch
      // of seqs 7, 9 and 12 moves the cursor to 12.
      cursor_ = d.events.back().seq;
      return Got(std::move(d.events));
    }
    // Nothing of the branch up to the head of this snapshot: skip the other branches' events.
    if (d.head) cursor_ = std::max(cursor_, *d.head);
    // kRung means new rows may exist, or the ring came from something else, so the loop drains
    // again. kClosed returns an empty list rather than an error, and recv passes that list on
    // unchanged.
    switch (client_->wait()) {
      case ListeningClient::Wake::kRung:
        continue;
      case ListeningClient::Wake::kNudged:
        return Got();
      case ListeningClient::Wake::kClosed:
        return Got(std::vector<Event>());
      case ListeningClient::Wake::kCancelled:
        return VantrelError::cancelled();
    }
  }
}

}  // namespace vantrel::postgres
