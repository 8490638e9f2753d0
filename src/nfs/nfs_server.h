// Serving a workspace over NFSv3: one server bound to one address, running until something asks it
// to stop, and torn down completely before serve_until returns (the accept loop stopped, the
// listening socket and port released, every connection and worker thread gone).
//
// A server stops when its StopSignal is raised (by the caller), when the caller's cancellation
// token is cancelled (the listening socket is closed inside the cancellation, before the rest of
// the teardown), when the process receives SIGINT or SIGTERM (every running server stops), or
// when its accept loop fails. While at least one server runs, SIGINT and SIGTERM are caught: the
// handler that was installed before is still called when it is a function, so a host's own
// handler keeps working, but only once every server the signal stopped has ended with its held
// writes durable (an interpreter's interrupt does not end the host before); the default action
// (ending the process) gives way to the stop.
//
// Threads: serve_until blocks its calling thread; StopSignal may be raised from any thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/engine.h"
#include "nfs/vantrel_nfs.h"
#include "platform/oncrpc/server.h"
#include "platform/runtime/cancel.h"

namespace vantrel::nfs {

// A one-way flag that wakes a waiting serve_until.
class StopSignal {
 public:
  // Idempotent; any thread.
  void raise();
  bool raised() const;
  // Called by raise() (outside the lock) while set; serve_until sets it while it waits.
  void set_waker(std::function<void()> wake);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
  std::function<void()> wake_;  // set while a serve_until waits on this signal
};

struct ServeOptions {
  oncrpc::ServerOptions server;
  // Unstable writes held before they are written out.
  HeldLimits held;
  // Called once the listener is bound, with the server (its address and port), before serving.
  std::function<void(const oncrpc::Server&)> on_bound;
};

// Binds addr ("ip:port"; the host "auto" binds the loopback address) for the workspace of fs and
// serves it until one of the stops above. The bind's error, or the accept loop's, is returned; a
// requested stop returns ok. A non-loopback address is served with a warning: NFS here has no
// authentication.
oncrpc::Status serve_until(const Fs& fs, std::string_view addr,
                           const std::shared_ptr<StopSignal>& stop, const rt::CancelToken& token,
                           const ServeOptions& options = {});

}  // namespace vantrel::nfs
