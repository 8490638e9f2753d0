// A listening connection: one dedicated (unpooled) connection driven by a thread of its own that
// waits on the socket with poll() and hands every notification to a callback.
//
// The listener owns the connection. Other threads run statements on it (LISTEN, the readers'
// drain queries) through `with_connection`, which serialises them with the listener thread;
// notifications that such statements read off the socket are delivered as well. Callbacks run on
// the listener thread without any lock held; they must not call stop() or destroy the listener
// (doing so from the listener thread only asks it to end). `on_end` runs once if the connection
// ends by itself (server gone, network failure), never after stop(). Destroying the listener stops
// the thread and closes the connection, which ends every LISTEN on the server.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/pg/connection.h"
#include "platform/pg/error.h"

namespace vantrel::pg {

class Listener {
 public:
  using OnNotify = std::function<void(Notification)>;
  using OnEnd = std::function<void(const Error&)>;

  // Starts the thread at once; it drives the connection from then on.
  static Result<std::unique_ptr<Listener>> start(Connection conn, OnNotify on_notify,
                                                 OnEnd on_end = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // LISTEN on `channel` (taken exactly as given).
  Status listen(std::string_view channel);

  // Runs `f(Connection&)` with the connection to itself and returns what f returns.
  template <typename F>
  decltype(auto) with_connection(F&& f) {
    Wake wake{this};  // after the lock is released: look for notifications f's statements read
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(conn_);
  }

  // Ends the thread (waking it from its wait) and waits for it; idempotent. The connection stays
  // open until the listener is destroyed.
  void stop();

  // False once the thread has ended, by stop() or because the connection ended.
  bool running() const { return running_.load(std::memory_order_acquire); }

 private:
  struct Wake {
    Listener* l;
    ~Wake() { l->wake(); }
  };
  Listener(Connection conn, OnNotify on_notify, OnEnd on_end, int wake_read, int wake_write);
  void wake();
  void run();

  std::mutex mu_;  // guards conn_
  Connection conn_;
  OnNotify on_notify_;
  OnEnd on_end_;
  int wake_read_;
  int wake_write_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{true};
  std::mutex stop_mu_;  // serialises stop()
  std::thread thread_;
};

}  // namespace vantrel::pg
