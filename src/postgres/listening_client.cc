/*
 * Implements the subscription client. open() makes a dedicated connection and hands it to a
 * pg::Listener, whose callbacks ring or close a shared Doorbell. query() borrows that connection
 * through the listener, and wait() sleeps on the Doorbell's condition variable. The Doorbell is
 * reached through shared_ptr copies held by both callbacks and by every nudger, as well as by the
 * client.
 */
#include "postgres/listening_client.h"

#include <utility>

#include "core/util.h"
#include "platform/pg/connection.h"
#include "platform/pg/settings.h"
#include "platform/runtime/cancel.h"
#include "platform/runtime/wait.h"

namespace vantrel::postgres {

namespace {

// Keeps only the message; the sqlstate and connection_closed fields of pg::Error are not carried
// over.
VantrelError client_error(const pg::Error& e) {
  return VantrelError::Metadata(e.message);
}

}  // namespace

// The flag is set under mu so wait()'s predicate reads it consistently; notifying after the lock
// is released spares woken waiters an immediate block on the mutex.
void ListeningClient::Doorbell::ring() {
  {
    std::lock_guard lock(mu);
    rung = true;
  }
  cv.notify_all();
}

void ListeningClient::Doorbell::nudge() {
  {
    std::lock_guard lock(mu);
    nudged = true;
  }
  cv.notify_all();
}

void ListeningClient::Doorbell::close() {
  {
    std::lock_guard lock(mu);
    closed = true;
  }
  cv.notify_all();
}

Result<std::unique_ptr<ListeningClient>> ListeningClient::open(
    const std::string& url, const std::shared_ptr<const pg::TlsConfig>& tls,
    std::string_view channel) {
  return util::blocking_section([&]() -> Result<std::unique_ptr<ListeningClient>> {
    auto settings = pg::ConnectSettings::parse(url);
    if (!settings.ok()) return client_error(settings.error());
    const pg::PoolSettings limits = pg::PoolSettings::from_env();
    auto conn =
        pg::Connection::connect(*settings, tls, pg::deadline_after(limits.create_timeout_secs));
    if (!conn.ok()) return client_error(conn.error());

    // Only the arrival of a notification matters here; its payload is discarded.
    auto bell = std::make_shared<Doorbell>();
    auto listener = pg::Listener::start(
        std::move(conn).value(), [bell](pg::Notification) { bell->ring(); },
        [bell](const pg::Error&) { bell->close(); });
    if (!listener.ok()) return client_error(listener.error());
    // On failure the listener is destroyed here, which stops it and closes the connection.
    if (auto st = (*listener)->listen(channel); !st.ok()) return client_error(st.error());
    return std::unique_ptr<ListeningClient>(
        new ListeningClient(std::move(bell), std::move(listener).value()));
  });
}

ListeningClient::~ListeningClient() = default;

Result<pg::Rows> ListeningClient::query(std::string_view sql,
                                        std::initializer_list<pg::Param> params) {
  return util::blocking_section([&]() -> Result<pg::Rows> {
    auto rows = listener_->with_connection([&](pg::Connection& c) { return c.query(sql, params); });
    // Either signal is enough: the error itself reports a closed connection, or the listener has
    // stopped, whatever this error says.
    if (!rows.ok() && (rows.error().connection_closed || !listener_->running())) {
      // Never opened again by itself: whoever holds it must, and knows where it stopped reading.
      return VantrelError::Metadata(
          "this subscription ended with its connection to the database (" + rows.error().message +
          "); subscribe again, from the last event (or note) received");
    }
    if (!rows.ok()) return client_error(rows.error());
    return std::move(rows).value();
  });
}

ListeningClient::Wake ListeningClient::wait() {
  Doorbell& b = *bell_;
  std::unique_lock lock(b.mu);
  // False means the current cancel token fired first; any flag set meanwhile stays set for the
  // next wait.
  if (!rt::wait(lock, b.cv, rt::CancelToken::current(),
                [&] { return b.nudged || b.rung || b.closed; }))
    return Wake::kCancelled;
  // closed is never cleared, so once the pending nudge and ring have been taken, every later wait
  // returns kClosed at once.
  if (b.nudged) {
    b.nudged = false;
    return Wake::kNudged;
  }
  if (b.rung) {
    b.rung = false;
    return Wake::kRung;
  }
  return Wake::kClosed;
}

std::function<void()> ListeningClient::nudger() const {
  // Captures the Doorbell, not this, so calling it after the client is destroyed only sets a flag.
  return [bell = bell_] { bell->nudge(); };
}

int ListeningClient::backend_pid() {
  return listener_->with_connection([](pg::Connection& c) { return c.backend_pid(); });
}

}  // namespace vantrel::postgres
