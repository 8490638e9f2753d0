#include "nfs/nfs_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "nfs/vantrel_nfs.h"
#include "platform/runtime/wait.h"

namespace vantrel::nfs {

// ---- Stop signal -------------------------------------------------------------------------------

void StopSignal::raise() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    raised_ = true;
    wake = wake_;
  }
  if (wake) wake();
}

bool StopSignal::raised() const {
  std::lock_guard lock(mu_);
  return raised_;
}

void StopSignal::set_waker(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

namespace {

// ---- Process signals -------------------------------------------------------------------------
//
// The handler only writes the signal's number to a pipe; a watcher thread reads the pipe, raises
// the stop of every registered server, waits until each has ended (its held writes durable), and
// only then calls the handler the signal had before, so a host that ends on the signal (an
// interpreter's interrupt) does not end before the servers' writes are out.

int g_pipe[2] = {-1, -1};
struct sigaction g_previous[2];
siginfo_t g_info[2];  // the last delivery of each signal, for the handler called later
constexpr int kSignals[2] = {SIGTERM, SIGINT};

void on_signal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  for (int i = 0; i < 2; ++i) {
    if (kSignals[i] == sig && info != nullptr) g_info[i] = *info;
  }
  const unsigned char byte = static_cast<unsigned char>(sig);
  ssize_t ignored = ::write(g_pipe[1], &byte, 1);
  (void)ignored;
  errno = saved;
}

// Calls the handler a signal had before ours, when it is a function.
void call_previous(const struct sigaction& prev, int sig, siginfo_t info) {
  if (prev.sa_flags & SA_SIGINFO) {
    if (prev.sa_sigaction != nullptr) prev.sa_sigaction(sig, &info, nullptr);
  } else if (prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
             prev.sa_handler != nullptr) {
    prev.sa_handler(sig);
  }
}

class SignalHub {
 public:
  static SignalHub& get() {
    static SignalHub* hub = new SignalHub();  // never destroyed: the watcher outlives exit
    return *hub;
  }

  void add(const std::shared_ptr<StopSignal>& stop) {
    std::lock_guard lock(mu_);
    if (!started_) start();
    if (stops_.empty()) install();
    stops_.insert(stop);
  }

  // Called once the server of stop has ended, held writes written out.
  void remove(const std::shared_ptr<StopSignal>& stop) {
    std::lock_guard lock(mu_);
    stops_.erase(stop);
    if (stops_.empty()) uninstall();
    removed_.notify_all();
  }

 private:
  void start() {
    started_ = true;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
      log::warn("cannot listen for SIGTERM; shutdown will not be graceful",
                {{"error", std::string(std::strerror(errno))}});
      return;
    }
    try {
      std::thread([this] { watch(); }).detach();
    } catch (const std::system_error& e) {
      // Nobody would read the pipe: the signals keep their own handlers.
      ::close(g_pipe[0]);
      ::close(g_pipe[1]);
      g_pipe[0] = g_pipe[1] = -1;
      log::warn("cannot listen for SIGTERM; shutdown will not be graceful",
                {{"error", std::string(e.what())}});
    }
  }

  void install() {
    if (g_pipe[1] < 0) return;
    for (int i = 0; i < 2; ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_signal;
      sa.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&sa.sa_mask);
      if (::sigaction(kSignals[i], &sa, &g_previous[i]) != 0) {
        log::warn(i == 0 ? "cannot listen for SIGTERM; shutdown will not be graceful"
                         : "cannot listen for SIGINT",
                  {{"error", std::string(std::strerror(errno))}});
      }
    }
    installed_ = true;
  }

  // Gives the signals back to the handlers they had, unless someone replaced ours meanwhile.
  void uninstall() {
    if (!installed_) return;
    for (int i = 0; i < 2; ++i) {
      struct sigaction current {};
      if (::sigaction(kSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
          current.sa_sigaction == on_signal) {
        ::sigaction(kSignals[i], &g_previous[i], nullptr);
      }
    }
    installed_ = false;
  }

  void watch() {
    for (;;) {
      unsigned char sig = 0;
      const ssize_t n = ::read(g_pipe[0], &sig, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      log::emit(log::Level::Info, sig == SIGINT ? "received SIGINT" : "received SIGTERM");
      const int i = sig == SIGINT ? 1 : 0;
      std::set<std::shared_ptr<StopSignal>> stops;
      struct sigaction previous {};
      siginfo_t info{};
      {
        std::lock_guard lock(mu_);
        stops = stops_;
        previous = g_previous[i];
        info = g_info[i];
      }
      for (const auto& s : stops)
        s->raise();
      {
        std::unique_lock lock(mu_);
        removed_.wait(lock, [&] {
          return std::none_of(stops.begin(), stops.end(),
                              [&](const auto& s) { return stops_.contains(s); });
        });
      }
      call_previous(previous, sig, info);
    }
  }

  std::mutex mu_;
  std::condition_variable removed_;
  bool started_ = false;
  bool installed_ = false;
  std::set<std::shared_ptr<StopSignal>> stops_;
};

bool loopback(const std::string& address) {
  return address.starts_with("127.") || address.starts_with("[::1]");
}

}  // namespace

// ---- Serving -----------------------------------------------------------------------------------

oncrpc::Status serve_until(const Fs& fs, std::string_view addr,
                           const std::shared_ptr<StopSignal>& stop, const rt::CancelToken& token,
                           const ServeOptions& options) {
  // A cancelled caller is told so the moment it cancels, while the teardown below goes on: the
  // address is released in the cancellation itself (which waits for a bind under way), so
  // whatever the caller does next (serve there again) finds it free.
  struct Listener {
    std::mutex mu;
    oncrpc::Server* server = nullptr;
    bool cancelled = false;
  };
  auto listener = std::make_shared<Listener>();
  rt::CancelCallback release = token.on_cancel([listener] {
    std::lock_guard lock(listener->mu);
    listener->cancelled = true;
    if (listener->server != nullptr) listener->server->stop_listening();
  });
  std::unique_ptr<oncrpc::Server> server;
  auto nfs = std::make_shared<VantrelNfs>(fs, options.held);
  {
    std::lock_guard lock(listener->mu);
    if (listener->cancelled) return oncrpc::Status::ok();
    oncrpc::Status bound = oncrpc::Server::start(addr, nfs, options.server, &server);
    if (!bound.is_ok()) return bound;
    listener->server = server.get();
  }
  const std::string address = server->local_address();
  if (!loopback(address)) {
    log::warn(
        "NFS server listening on a non-loopback address; NFS has no authentication, so "
        "anyone who can reach it can read and change the workspace",
        {{"address", address}});
  }
  log::emit(log::Level::Info, "NFS server listening", {{"address", address}});
  if (options.on_bound) options.on_bound(*server);

  // The accept loop's end, seen by a thread of its own.
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    oncrpc::Status status;
  };
  auto ended = std::make_shared<Ended>();
  std::thread waiter;
  try {
    waiter = std::thread([ended, s = server.get()] {
      oncrpc::Status st = s->wait();
      std::lock_guard lock(ended->mu);
      ended->done = true;
      ended->status = std::move(st);
      ended->cv.notify_all();
    });
  } catch (const std::system_error& e) {
    release.reset();  // before the server it points at goes
    server->shutdown();
    return oncrpc::Status::other(std::string("cannot start a thread: ") + e.what());
  }

  stop->set_waker([ended] {
    { std::lock_guard g(ended->mu); }
    ended->cv.notify_all();
  });
  SignalHub::get().add(stop);

  oncrpc::Status result;
  {
    std::unique_lock lock(ended->mu);
    rt::wait(lock, ended->cv, token, [&] { return ended->done || stop->raised(); });
    if (ended->done) result = ended->status;
  }
  if (stop->raised()) {
    log::emit(log::Level::Info, "shutdown signal received; stopping the NFS listener");
  }
  stop->set_waker(nullptr);
  release.reset();
  server->shutdown();
  waiter.join();
  // Unstable writes the clients never committed still become durable, before a signal that
  // stopped the server reaches the handler it had before.
  nfs->flush_all();
  SignalHub::get().remove(stop);
  return result;
}

}  // namespace vantrel::nfs
