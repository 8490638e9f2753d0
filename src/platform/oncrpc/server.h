// Server: an NFSv3 server (with MOUNT v3 and a port mapper v2 answering for both) over TCP for
// one NfsFilesystem.
//
// Server::start binds the listener and starts the server's threads, a fixed set whatever the
// number of connections: one event loop that accepts connections and reads every one of them
// (waiting on all the sockets at once, so an idle connection holds no thread), and a pool of
// worker threads that run the calls and send their replies, taking calls from the connections in
// turns (a call waits behind at most one queued call of each other connection). A connection may
// have several calls in flight; their replies are written whole, one after another, in the order
// they complete. A call that would wait inside the filesystem for something a queue hands out (and
// that may be run again from its start) is put aside instead of holding a worker (rt::Deferral):
// it is queued again, in its connection's turn, once what it waits for is ready, and its answer is
// the one of that later run. At most max_connections are open: a new one closes the one that has
// been idle longest. A thread that cannot be started fails start(), never the process; after
// start() no thread is created.
//
// shutdown() (also run by the destructor) stops accepting, closes the listener and every
// connection, drops calls not yet started, waits for running ones, and joins every thread; when
// it returns the port is free and no thread of the server is left. Every method may be called
// from any thread but the server's own (a filesystem operation must not shut its server down);
// shutdown() and wait() may run at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/oncrpc/filesystem.h"
#include "platform/oncrpc/status.h"

namespace vantrel::oncrpc {

struct ServerOptions {
  // Worker threads running calls; 0 means the number of hardware threads, at least 4.
  size_t worker_threads = 0;
  // Calls read from one connection and not yet answered; reading pauses at this number.
  size_t max_calls_per_connection = 32;
  // Largest RPC record accepted; a connection that sends a larger one is closed.
  size_t max_record_size = 0;  // 0: room for the largest WRITE (wtmax) plus headers
  // Connections open at once; a new one beyond this closes the longest-idle one.
  size_t max_connections = 1024;
  // Reply bytes the server holds for all connections together: replies waiting for their client
  // to read them, and for each call in flight its record and room kept for its reply (a READ's
  // count, a listing's maxcount, a few KiB for any other call). Past it, a connection with a call
  // in flight reads no further one until its calls are answered and their replies taken, so
  // clients that stop reading (or a store that is slow to take WRITEs) cannot make the server
  // hold more; one that reads its replies goes on (one call at a time while the budget is full).
  // Each connection may always have one call, so the most held is this plus one call and its
  // reply per connection.
  size_t max_reply_bytes = size_t{256} << 20;
};

class Server {
 public:
  // Binds addr, the text "ip:port" (the host may be a name, "[v6]" or "auto", which binds the
  // loopback address; port 0 picks a free port), and starts serving fs. The address errors are
  // Status::other("IP Address must be of form ip:port") and
  // Status::other("Port not in range 0..=65535"); a failed bind is the system's errno.
  static Status start(std::string_view addr, std::shared_ptr<NfsFilesystem> fs,
                      const ServerOptions& options, std::unique_ptr<Server>* out);
  static Status start(std::string_view addr, std::shared_ptr<NfsFilesystem> fs,
                      std::unique_ptr<Server>* out) {
    return start(addr, std::move(fs), ServerOptions(), out);
  }

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port and address ("ip:port", "[ip]:port" for IPv6).
  uint16_t port() const;
  std::string local_address() const;

  // Calls read and waiting for a worker (not yet started), for tests that need to know a call has
  // been queued.
  size_t calls_waiting() const;

  // Blocks until the accept loop has ended: ok after shutdown(), else the failure that ended it
  // (connections already open keep being served until shutdown()).
  Status wait();

  // Closes the listener at once: no new connection is accepted and the address is free when this
  // returns; open connections are served until shutdown(). Idempotent; any thread, also one that
  // must not wait for calls in flight (a cancellation's callback).
  void stop_listening();

  // Idempotent; see above.
  void shutdown();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vantrel::oncrpc
