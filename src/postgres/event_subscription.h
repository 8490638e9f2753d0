// EventSubscription: a push subscription to the change feed of one workspace on PostgreSQL.
//
// It owns a ListeningClient on the feed's channel; recv() drains the feed table after the cursor
// on that connection and, when nothing is new, waits for the doorbell and drains again. The
// notifications only wake it (their payload is not read), so coalesced or foreign wake-ups cost one
// empty drain. Appends commit in seq order (they hold the feed's advisory lock), so a cursor never
// passes an event that becomes visible later.
//
// A branch-scoped subscription delivers only the events of its branch. Its drain reads the
// workspace's highest seq in the same statement (one snapshot), and an empty drain moves the cursor
// there: later drains skip the other branches' events, and no event of the branch committed
// after the drain can lie below the new cursor.
//
// Threads: one recv at a time (the owner serialises them); the object may move between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records.h"
#include "core/result.h"
#include "postgres/listening_client.h"

namespace vantrel::postgres {

class PostgresMetadataStore;

class EventSubscription {
 public:
  // The most events one recv returns.
  static constexpr std::int64_t kBatchLimit = 1024;

  // Opens the subscription's own connection to the store's database and LISTENs; the cursor
  // starts at after_seq. Connection and LISTEN failures are Metadata errors with the client's
  // message.
  static Result<EventSubscription> open(const PostgresMetadataStore& store, std::int64_t after_seq,
                                        std::optional<std::string> branch);

  // The next batch of events after the cursor, oldest first, at most kBatchLimit; waits while
  // there is none. An empty list once the connection has ended while waiting. A failed drain is a
  // Metadata error and leaves the cursor where it was; a cancelled wait returns the cancellation
  // error.
  Result<std::vector<Event>> recv();
  // As recv(), but a nudge (nudger()) ends the wait with none.
  Result<std::optional<std::vector<Event>>> recv_or_nudged();
  // Nudges a recv_or_nudged() waiting now, or the next one to wait; any thread, any time.
  std::function<void()> nudger() const { return client_->nudger(); }

  std::int64_t cursor() const { return cursor_; }
  const std::optional<std::string>& branch() const { return branch_; }
  // The server process of the subscription's connection.
  int backend_pid() { return client_->backend_pid(); }

 private:
  EventSubscription(std::unique_ptr<ListeningClient> client, std::int64_t workspace_id,
                    std::int64_t after_seq, std::optional<std::string> branch)
      : client_(std::move(client)),
        workspace_id_(workspace_id),
        cursor_(after_seq),
        branch_(std::move(branch)) {}

  // One drain: the events after the cursor and, for a branch, the workspace's highest seq.
  struct Drained {
    std::vector<Event> events;
    std::optional<std::int64_t> head;
  };
  Result<Drained> drain();

  std::unique_ptr<ListeningClient> client_;
  std::int64_t workspace_id_;
  std::int64_t cursor_;
  std::optional<std::string> branch_;
};

}  // namespace vantrel::postgres
