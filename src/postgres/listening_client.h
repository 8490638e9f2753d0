// ListeningClient: a connection of its own (never from the pool, so without the pool's session
// options such as the statement timeout) that LISTENs on one channel, with a doorbell that readers
// wait on between their drain queries.
//
// A listener thread (platform/pg) drives the connection; every notification rings the doorbell,
// which holds at most one ring (rings while one is pending collapse into it, and the drain that
// follows reads everything they announced). Readers run their statements through query(), which
// shares the connection with the listener. When the connection ends by itself (server gone, the
// session terminated) the doorbell closes: a pending ring is still taken first, then waits report
// the close. Destroying the client stops the listener and closes the connection, which ends the
// LISTEN on the server.
//
// Failures of connecting, of LISTEN and of the readers' statements are Metadata errors carrying
// the client's message; a statement on a connection that has ended says that the subscription
// ended with it and must be made again (it never reconnects by itself: its owner knows where it
// stopped reading). Threads: wait() and query() may be called from any thread; the owner
// serialises its readers (one drain at a time).
//
// The owner may also wake its reader for a reason of its own (a nudge, which wait() reports
// apart from a ring): a nudge given while nobody waits is kept, as a ring is, for the next wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/pg/listener.h"
#include "platform/pg/tls.h"
#include "platform/pg/types.h"

namespace vantrel::postgres {

class ListeningClient {
 public:
  enum class Wake { kRung, kNudged, kClosed, kCancelled };

  // Connects to url with the trust store tls (waiting at most the pool's connect timeout of the
  // VANTREL_PG_CONNECT_TIMEOUT_SECS variable), starts the listener and LISTENs on channel. On
  // failure nothing is left running.
  static Result<std::unique_ptr<ListeningClient>> open(
      const std::string& url, const std::shared_ptr<const pg::TlsConfig>& tls,
      std::string_view channel);

  ~ListeningClient();
  ListeningClient(const ListeningClient&) = delete;
  ListeningClient& operator=(const ListeningClient&) = delete;

  // Runs one statement on the connection and returns its rows.
  Result<pg::Rows> query(std::string_view sql, std::initializer_list<pg::Param> params);

  // Waits for a nudge or a ring (taking it; a nudge first), the close of the doorbell, or the
  // cancellation of the calling body's token, whichever comes first.
  Wake wait();

  // What nudges this client's waiting reader: callable from any thread, also once the client is
  // gone (it then does nothing anyone sees).
  std::function<void()> nudger() const;

  // The server process of the connection (tests terminate it to end the connection).
  int backend_pid();

 private:
  struct Doorbell {
    std::mutex mu;
    std::condition_variable cv;
    bool rung = false;
    bool closed = false;
    bool nudged = false;
    void ring();
    void nudge();
    void close();
  };

  ListeningClient(std::shared_ptr<Doorbell> bell, std::unique_ptr<pg::Listener> listener)
      : bell_(std::move(bell)), listener_(std::move(listener)) {}

  std::shared_ptr<Doorbell> bell_;
  std::unique_ptr<pg::Listener> listener_;
};

}  // namespace vantrel::postgres
